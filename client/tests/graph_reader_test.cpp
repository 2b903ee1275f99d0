// The graph JSON reader: the node list read from text (node forms, metadata,
// positions), "type" dispatch and the registry, and the kind readers.
#include "node_serialization/graph_reader.h"

#include <gtest/gtest.h>

#include "dsl/expression_json.h"
#include "dsl/node_group.h"
#include "read_test_util.h"

namespace tavlo {
namespace {

using testing::MessageCase;
using testing::read_message;
using testing::read_ok;

// ---------------------------------------------------------------------------
// A node-group kind of the tests: {"refs": [NodeRef...]}.

class RefsGroup : public GenericNode {
 public:
  // A group that only carries references. It expands to no nodes, and both visit methods hand each
  // stored reference to the visitor, so renaming can reach them.
  explicit RefsGroup(std::vector<NodeRef> refs) : refs_(std::move(refs)) {}
  std::vector<Node> expand(const NodeName&) const override { return {}; }
  void debug_text(std::string& out) const override { out += "RefsGroup"; }
  void visit_node_refs(const NodeRefVisit& visit) const override {
    for (const auto& r : refs_) visit(r);
  }
  void visit_node_refs_mut(const NodeRefVisitorMut& visit) override {
    for (auto& r : refs_) visit(r);
  }
  // Copies the reference list into a new RefsGroup, so the clone and the original can change
  // independently.
  std::unique_ptr<GenericNode> clone_group() const override { return std::make_unique<RefsGroup>(refs_); }
  // Every RefsGroup returns the same constant pair, so all instances share one type identity.
  GroupTypeIdentity type_identity() const noexcept override { return {0x7465737467726f75, 1}; }
  // Writes a record named RefsGroup with a single refs field and never reports a failure.
  std::optional<GroupWriteError> write_json_fields(RecordWriter& out) const override {
    out.begin_record("RefsGroup", 1);
    serialize_node_refs(out.field("refs"), refs_);
    out.end_record();
    return std::nullopt;
  }
  std::string_view kind_name() const noexcept override { return "RefsGroup"; }
  const std::vector<NodeRef>& refs() const { return refs_; }

 private:
  std::vector<NodeRef> refs_;
};

// The reader registered for RefsGroup. A non-object spec or a missing refs field gives its own
// message, and a bad reference list passes on the list reader's message. Success returns the group
// with an empty message. These messages appear unprefixed in the SpecReader cases below.
NodeGroupReadResult read_refs_group(json::Value spec) {
  if (!spec.is_object()) return {nullptr, "not an object"};
  json::Value* refs = spec.as_object().find("refs");
  if (!refs) return {nullptr, "missing field `refs`"};
  auto r = read_node_ref_list(std::move(*refs));
  if (!r) return {nullptr, r.error().message};
  return {std::make_unique<RefsGroup>(std::move(r).value()), {}};
}

// Built while the program loads, so specs with type RefsGroup dispatch to read_refs_group in every
// test below.
const NodeGroupRegistration kRefsGroup("RefsGroup", read_refs_group);

// Empty on success; otherwise the node list reader's message, which carries a line and a column.
std::string list_message(std::string_view text) {
  auto r = read_node_list(text);
  return r ? std::string() : r.error().message;
}

// Reads one spec from an already parsed JSON tree, so its messages carry no position.
std::string spec_message(std::string_view spec) {
  return read_message(spec, [](json::Value v) { return node_type_from_value(std::move(v)); });
}

// A spec read as part of a node list's text (where Table specs take a shorter
// way) gives the node that its tree gives, or the tree's message with the
// position of the spec's end.
void expect_text_agrees_with_tree(const std::string& spec, std::string_view message) {
  const std::string prefix = R"([{"name":"n","spec":)";
  auto listed = read_node_list(prefix + spec + "}]");
  // An empty message means the spec must read both ways and give equal node types.
  if (message.empty()) {
    ASSERT_TRUE(listed) << spec << ": " << listed.error().message;
    auto tree = node_type_from_value(json::parse(spec).value);
    ASSERT_TRUE(tree) << spec;
    EXPECT_EQ(listed.value().at(0).spec, tree.value()) << spec;
  } else {
    ASSERT_FALSE(listed) << spec;
    // On failure the list message must be the tree's message followed by the position of the
    // spec's end.
    EXPECT_EQ(listed.error().message,
              std::string(message) + " at line 1 column " + std::to_string(prefix.size() + spec.size()));
  }
}

// ---------------------------------------------------------------------------
// The node list (execute_nodes' text) and its positions.

TEST(NodeListReader, MessageTable) {
  // An empty expected message means success. Nodes come as objects or as arrays of name, spec and
  // two trailing elements; arrays of two or four elements read, fewer report the four-element
  // struct and more report trailing characters. Unknown keys such as comment are skipped, _priv
  // must be null, duplicate keys fail, and an empty name is accepted. Empty input reports column
  // 0.
  const MessageCase cases[] = {
      {"[]", ""},
      {" [ ] \n", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"name":"t"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]]", "trailing characters at line 1 column 3"},
      {R"([{"name":"t","spec":{"type":"Table","table_operations":[]}}])",
       "Error deserializing Table: missing field `value_nodes` at line 1 column 58"},
      {R"([{"spec":{"type":"Fork","value_nodes":[]}}])", "missing field `name` at line 1 column 42"},
      {R"([{"name":"t"}])", "missing field `spec` at line 1 column 13"},
      {R"([{"name":"t","spec":{"type":"Fork","value_nodes":[]},"spec":1}])",
       "duplicate field `spec` at line 1 column 60"},
      {R"([{"name":"t","name":"u"}])", "duplicate field `name` at line 1 column 20"},
      {R"([{"name":5,"spec":{}}])", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"([{"name":"","spec":{"type":"Fork","value_nodes":[]},"comment":{"x":[1,2]}}])", ""},
      {R"([{"name":"t","spec":{"type":"Fork","value_nodes":[]},"_priv":null}])", ""},
      {R"([{"name":"t","spec":{"type":"Fork","value_nodes":[]},"_priv":1}])",
       "invalid type: integer `1`, expected unit at line 1 column 62"},
      {R"([["t",{"type":"Fork","value_nodes":[]}]])", ""},
      {R"([["t",{"type":"Fork","value_nodes":[]},null,null]])", ""},
      {R"([["t"]])", "invalid length 1, expected struct Node with 4 elements at line 1 column 6"},
      {R"([[]])", "invalid length 0, expected struct Node with 4 elements at line 1 column 3"},
      {R"([["t",{"type":"Fork","value_nodes":[]},null,null,5]])", "trailing characters at line 1 column 50"},
      {R"([5])", "invalid type: integer `5`, expected struct Node at line 1 column 2"},
      {R"([{"name":"t","spec":["Table"]}])", "invalid type: sequence, expected a map at line 1 column 21"},
      {"[{\"name\":\"t\",\n\"spec\":{\"type\":\"Union\"}}]",
       "Error deserializing Union: missing field `inputs` at line 2 column 23"},
      // Syntax errors of the text keep the reader's own messages and positions.
      {R"([{"name":"t",}])", "trailing comma at line 1 column 14"},
      {R"([{"name":"t")", "EOF while parsing an object at line 1 column 12"},
      {"[{\"name\":\"t\",\"spec\":{\"type\":\"Fork\",\"value_nodes\":[]}},", "EOF while parsing a value at line 1 column 54"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_message(c.json), c.message) << c.json;
}

TEST(NodeListReader, NestingIsBoundedOverTheWholeText) {
  // The outer array is the first level; a spec may hold the rest.
  auto nested = [](int levels_in_spec) {
    std::string open, close;
    for (int i = 0; i < levels_in_spec; ++i) {
      open += "[";
      close += "]";
    }
    return R"([{"name":"t","spec":{"type":"Fork","value_nodes":)" + open + close + "}}]";
  };
  // Levels: outer array 1, node 2, spec 3, then the arrays.
  EXPECT_EQ(list_message(nested(1)), "");
  // With three outer levels, 124 spec arrays make 127 levels. The parser accepts these, so the
  // Fork reader reports the bad value; one more array reaches 128 levels and the parser stops with
  // the recursion message.
  std::string at_limit = list_message(nested(124));
  // rfind with start 0 only matches at the beginning, so this checks the message's prefix.
  EXPECT_EQ(at_limit.rfind("Error deserializing Fork", 0), 0u) << at_limit;
  std::string over = list_message(nested(125));
  EXPECT_EQ(over.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << over;
}

// Three forms in one list: an object with metadata, an array whose third element {} is metadata,
// and an object with keys out of order whose null metadata means none.
TEST(NodeListReader, NodesComeBackInOrderWithMetadata) {
  auto nodes = read_node_list(R"([
    {"name": "a", "spec": {"type": "Fork", "value_nodes": ["x"]}, "metadata": {"source": "s", "exclude_from_output": true}},
    ["b", {"type": "Union", "inputs": ["a"]}, {}],
    {"metadata": null, "spec": {"type": "Union", "inputs": [], "columns": null}, "name": "c"}
  ])");
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes.value().size(), 3u);
  const Node& a = nodes.value()[0];
  EXPECT_EQ(a.name.name, "a");
  ASSERT_TRUE(a.metadata.has_value());
  EXPECT_EQ(a.metadata->exclude_from_output, std::optional<bool>(true));
  EXPECT_EQ(a.metadata->source, std::optional<std::string>("s"));
  ASSERT_NE(a.spec.get_if<Fork>(), nullptr);
  EXPECT_EQ(a.spec.get_if<Fork>()->value_nodes.at(0).node_name.name, "x");
  const Node& b = nodes.value()[1];
  ASSERT_TRUE(b.metadata.has_value());  // {} is metadata with both fields unset
  EXPECT_EQ(*b.metadata, NodeMetadata{});
  // A null metadata value reads as no metadata, unlike the {} of node b.
  EXPECT_FALSE(nodes.value()[2].metadata.has_value());
}

// Metadata may be null, an object whose unknown keys are skipped and whose fields may be null, or
// an array of exclude_from_output then source holding zero to two elements. A third element, a
// duplicate key, a wrong field type or a scalar fails, and the column counts from the start of the
// full list text.
TEST(NodeMetadataReader, MessageTable) {
  auto with_metadata = [](const std::string& m) {
    return R"([{"name":"t","spec":{"type":"Fork","value_nodes":[]},"metadata":)" + m + "}]";
  };
  const std::pair<std::string, const char*> cases[] = {
      {"null", ""},
      {"{}", ""},
      {R"({"exclude_from_output":null,"source":null,"other":[1]})", ""},
      {R"([true,"x"])", ""},
      {"[]", ""},
      {"[true]", ""},
      {R"([true,"x",1])", "trailing characters at line 1 column 75"},
      {R"({"source":"a","source":"b"})", "duplicate field `source` at line 1 column 87"},
      {R"({"exclude_from_output":1})", "invalid type: integer `1`, expected a boolean at line 1 column 88"},
      {R"({"source":5})", "invalid type: integer `5`, expected a string at line 1 column 75"},
      {"5", "invalid type: integer `5`, expected struct NodeMetadata at line 1 column 65"},
      {R"("x")", "invalid type: string \"x\", expected struct NodeMetadata at line 1 column 67"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_message(with_metadata(c.first)), c.second) << c.first;

  // The array form maps by position: [true,"x"] sets both fields, while [false] leaves source
  // unset.
  auto arr = read_node_list(with_metadata(R"([true,"x"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr.value()[0].metadata, (NodeMetadata{true, "x"}));
  auto short_arr = read_node_list(with_metadata("[false]"));
  ASSERT_TRUE(short_arr);
  EXPECT_EQ(short_arr.value()[0].metadata, (NodeMetadata{false, std::nullopt}));
}

// ---------------------------------------------------------------------------
// Specs: "type" dispatch and the registry.

TEST(SpecReader, MessageTable) {
  // Lowercase table is not the built-in Table, so it is treated as a group kind, and the message
  // lists every registered kind name.
  const std::string unregistered = "Node type variant 'table' has not been registered. Registered types are [" +
                                   node_group_registry().kind_names() + "]";
  // Table errors carry the Error deserializing Table prefix, while RefsGroup errors come straight
  // from its reader. With value_nodes given twice the last value is read: ["a"] then [1] fails,
  // and [1] then ["a"] succeeds.
  const MessageCase cases[] = {
      {R"({"value_nodes":[]})", "missing or non-string field \"type\""},
      {R"({"type":5,"value_nodes":[]})", "missing or non-string field \"type\""},
      {R"({"type":null})", "missing or non-string field \"type\""},
      {R"({"type":"table","value_nodes":[],"table_operations":[]})", unregistered.c_str()},
      {R"({"type":"Table","value_nodes":5,"table_operations":5})",
       "Error deserializing Table: invalid type: integer `5`, expected a sequence"},
      {R"({"type":"Table","table_operations":[{"Limit":[]}],"value_nodes":[7]})",
       "Error deserializing Table: invalid type: sequence, expected struct variant"},
      {R"({"type":"Table","value_nodes":["a"],"table_operations":[]})", ""},
      {R"({"type":"Table","value_nodes":["a"],"value_nodes":[1],"table_operations":[]})",
       "Error deserializing Table: data did not match any variant of untagged enum Raw"},
      {R"({"type":"Table","value_nodes":[1],"value_nodes":["a"],"table_operations":[]})", ""},
      {R"({"type":"RefsGroup","refs":["a",["n","c"]]})", ""},
      {R"({"type":"RefsGroup"})", "missing field `refs`"},
      {R"({"type":"RefsGroup","refs":[5]})", "data did not match any variant of untagged enum Raw"},
      {"[1]", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_message(c.json), c.message) << c.json;
  // The registration at load makes RefsGroup appear among the listed names.
  EXPECT_NE(node_group_registry().kind_names().find("RefsGroup"), std::string::npos);
}

TEST(SpecReader, RegisteredGroupsAreBuiltByTheirReader) {
  // The type key may follow the other fields, and the registered reader still builds the group.
  auto spec = read_ok(R"({"refs":["a",["n","c"]],"type":"RefsGroup"})",
                      [](json::Value v) { return node_type_from_value(std::move(v)); });
  ASSERT_TRUE(spec);
  const auto* handle = spec.value().get_if<GenericNodeHandle>();
  ASSERT_NE(handle, nullptr);
  // The cast throws unless the reader built a RefsGroup; the second reference, ["n","c"], keeps
  // node n.
  const auto& group = dynamic_cast<const RefsGroup&>(**handle);
  ASSERT_EQ(group.refs().size(), 2u);
  EXPECT_EQ(group.refs()[1].node_name.name, "n");
  // Through the node list, a group's failure keeps its message and gains the position.
  EXPECT_EQ(list_message(R"([{"name":"g","spec":{"type":"RefsGroup"}}])"), "missing field `refs` at line 1 column 40");
}

// ---------------------------------------------------------------------------
// Source kinds.

TEST(SourceKindReaders, MessageTable) {
  // data_type is a case-sensitive variant name, also accepted as a single-key map like
  // {"Int":null}. Unknown keys are skipped and a repeated sql_projection is accepted. A repeated
  // type takes the later value, which reads the spec as a Fork. HttpValueNode requires a non-null
  // column_name, while SqlValueNode accepts it absent or null.
  const MessageCase cases[] = {
      {R"({"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"Int"})", ""},
      {R"({"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"Int","column_name":null})", ""},
      {R"({"type":"SqlValueNode","data_view_name":"s"})", "Error deserializing SqlValueNode: missing field `sql_projection`"},
      {R"({"type":"SqlValueNode","sql_projection":"x","data_type":"Int"})",
       "Error deserializing SqlValueNode: missing field `data_view_name`"},
      {R"({"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","column_name":5})",
       "Error deserializing SqlValueNode: invalid type: integer `5`, expected a string"},
      {R"({"type":"SqlValueNode","sql_projection":"x","data_view_name":null,"data_type":"Int"})",
       "Error deserializing SqlValueNode: invalid type: null, expected a string"},
      {R"({"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"int"})",
       "Error deserializing SqlValueNode: unknown variant `int`, expected one of `Int`, `Float`, `String`, `Bool`, "
       "`Date`, `DateTime`"},
      {R"({"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":{"Int":null},"comment":[1]})", ""},
      {R"({"type":"SqlValueNode","column_name":"c","data_type":"Bool","data_view_name":"s","sql_projection":"x\ty"})", ""},
      {R"({"type":"SqlValueNode","sql_projection":"x","sql_projection":"y","data_view_name":"s","data_type":"Int"})", ""},
      {R"({"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"Int","type":"Fork"})",
       "Error deserializing Fork: missing field `value_nodes`"},
      {R"({"data_type":"Int","type":"SqlValueNode","sql_projection":"x","data_view_name":"s"})", ""},
      {R"({"type":"SqlValueNode","sql_projection":1,"data_view_name":"s","data_type":"Int"})",
       "Error deserializing SqlValueNode: invalid type: integer `1`, expected a string"},
      {R"({"type":"GraphQlArrayParam","param_name":"p","value":"v","data_view_name":"s","data_type":"Date"})", ""},
      {R"({"type":"GraphQlArrayParam","param_name":"p","data_view_name":"s","data_type":"Date"})",
       "Error deserializing GraphQlArrayParam: missing field `value`"},
      {R"({"type":"HttpValueNode","params":{},"data_view_name":"s","data_type":"Int","column_name":null})",
       "Error deserializing HttpValueNode: invalid type: null, expected a string"},
      {R"({"type":"HttpValueNode","params":{},"data_view_name":"s","data_type":"Int"})",
       "Error deserializing HttpValueNode: missing field `column_name`"},
      {R"({"type":"HttpValueNode","params":[],"data_view_name":"s","data_type":"Int","column_name":"c"})",
       "Error deserializing HttpValueNode: invalid type: sequence, expected a map"},
  };
  // Each case is read twice, from a parsed tree and inside a node list's text, and the two reads
  // must agree.
  for (const auto& c : cases) {
    EXPECT_EQ(spec_message(c.json), c.message) << c.json;
    expect_text_agrees_with_tree(c.json, c.message);
  }
}

TEST(SourceKindReaders, ArrayFormsAndValues) {
  // SqlValueNode arrays read three or four elements, the fourth being column_name; fewer report
  // the four-element struct and more report too many.
  const MessageCase sql[] = {
      {R"(["x","s","Int"])", ""},
      {R"(["x","s","Int","c"])", ""},
      {R"(["x","s"])", "invalid length 2, expected struct SqlValueNode with 4 elements"},
      {R"(["x","s","Int","c",1])", "invalid length 5, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct SqlValueNode"},
  };
  for (const auto& c : sql) EXPECT_EQ(read_message(c.json, read_sql_value_node), c.message) << c.json;
  // GraphQlArrayParam arrays need five elements, although a null fifth is accepted, and
  // HttpValueNode arrays need four.
  EXPECT_EQ(read_message(R"(["p","v","s","Int"])", read_graphql_array_param),
            "invalid length 4, expected struct GraphQlArrayParam with 5 elements");
  EXPECT_EQ(read_message(R"(["p","v","s","Int",null])", read_graphql_array_param), "");
  EXPECT_EQ(read_message(R"([{},"s","Int"])", read_http_value_node),
            "invalid length 3, expected struct HttpValueNode with 4 elements");

  auto sql_node = read_ok(R"({"sql_projection":"x","data_view_name":"s","data_type":"Float","column_name":null})",
                          read_sql_value_node);
  // A null column_name reads as nullopt.
  EXPECT_EQ(sql_node.value(), (SqlValueNode{"x", DataViewName{SharedName("s")}, DataType::Float, std::nullopt}));

  auto http = read_ok(R"({"params":{"b":{"z":1,"a":2},"a":[true]},"data_view_name":"s","data_type":"Int","column_name":"c"})",
                      read_http_value_node);
  ASSERT_EQ(http.value().params.size(), 2u);
  // Top-level param keys come back ordered by name, a before b, even though b is written first.
  EXPECT_EQ(http.value().params.begin()->first, "a");
  const json::Object& inner = http.value().params.at("b").as_object();
  EXPECT_EQ(inner.members().front().first, "z");  // nested objects keep text order
  // An empty object gives an empty param map.
  EXPECT_EQ(read_ok("{}", read_param_map).value().size(), 0u);
}

// ---------------------------------------------------------------------------
// Tables, forks, unions and table operations.

TEST(TableForkUnionReaders, MessageTable) {
  // Wraps the given operations in a Table spec whose only value node is a.
  auto table_with = [](const std::string& ops) {
    return R"({"type":"Table","value_nodes":["a"],"table_operations":[)" + ops + "]}";
  };
  // A column expression naming node a, reused across the cases.
  const std::string e = R"({"Value":{"Node":"a"}})";
  // limit reads as u32 and offset as i64, so -1 and 4294967296 fail for limit, and 1.5 and
  // 9223372036854775808 fail for offset. Operations are single-key maps, and a bare string fails
  // as a unit variant. Select and WithColumns entries are [name, expression] pairs, WithRowNumber
  // is [name, offset or null], and Sort entries are objects or three-element arrays. For Union
  // with inputs 5 and columns [5], the columns error is reported, since columns sorts first.
  const std::pair<std::string, const char*> cases[] = {
      {table_with(R"({"Limit":{}})"), ""},
      {table_with(R"({"Limit":{"limit":-1}})"), "Error deserializing Table: invalid value: integer `-1`, expected u32"},
      {table_with(R"({"Limit":{"offset":1.5}})"), "Error deserializing Table: invalid type: floating point `1.5`, expected i64"},
      {table_with(R"({"Limit":{"offset":9223372036854775808}})"),
       "Error deserializing Table: invalid value: integer `9223372036854775808`, expected i64"},
      {table_with(R"({"Limit":{"limit":4294967296}})"), "Error deserializing Table: invalid value: integer `4294967296`, expected u32"},
      {table_with(R"({"Limit":["x"]})"), "Error deserializing Table: invalid type: sequence, expected struct variant"},
      {table_with(R"("Limit")"), "Error deserializing Table: invalid type: unit variant, expected struct variant"},
      {table_with(R"({"Select":[["b",)" + e + "]]}"), ""},
      {table_with(R"({"Select":[[)" + e + R"(,"b"]]})"), "Error deserializing Table: invalid type: map, expected a string"},
      // Column reads take a shorter way; what they accept and refuse stays.
      {table_with(R"({"Select":[["b",{"Value":{"Node":["t","c"]}}]]})"), ""},
      {table_with(R"({"Select":[["b",{"Value":{"Node":5}}]]})"),
       "Error deserializing Table: data did not match any variant of untagged enum Raw"},
      {table_with(R"({"Select":[["b",{"Value":{"Node":"a","Int":1}}]]})"),
       "Error deserializing Table: invalid value: map, expected map with a single key"},
      {table_with(R"({"Select":[["b",{"Value":{"Node":"a"},"x":1}]]})"),
       "Error deserializing Table: invalid value: map, expected map with a single key"},
      {table_with(R"({"Select":[["b",{"Value":{"Int":1}}]]})"), ""},
      {table_with(R"({"WithColumns":[["b"]]})"), "Error deserializing Table: invalid length 1, expected a tuple of size 2"},
      {table_with(R"({"WithColumns":[[]]})"), "Error deserializing Table: invalid length 0, expected a tuple of size 2"},
      {table_with(R"({"WithColumns":[["b",)" + e + "," + e + "]]}"),
       "Error deserializing Table: invalid length 3, expected fewer elements in array"},
      {table_with(R"({"WithColumns":["b"]})"), "Error deserializing Table: invalid type: string \"b\", expected a tuple of size 2"},
      {table_with(R"({"WithRowNumber":["rn",null]})"), ""},
      {table_with(R"({"WithRowNumber":["rn",4]})"), ""},
      {table_with(R"({"WithRowNumber":["rn"]})"),
       "Error deserializing Table: invalid length 1, expected tuple variant TableOperation::WithRowNumber with 2 elements"},
      {table_with(R"({"WithRowNumber":[]})"),
       "Error deserializing Table: invalid type: null, expected tuple variant TableOperation::WithRowNumber"},
      {table_with(R"({"WithRowNumber":"rn"})"), "Error deserializing Table: invalid type: string \"rn\", expected tuple variant"},
      {table_with(R"({"WithRowNumber":["rn",1,2]})"), "Error deserializing Table: invalid length 3, expected fewer elements in array"},
      {table_with(R"("WithRowNumber")"), "Error deserializing Table: invalid type: unit variant, expected tuple variant"},
      {table_with(R"("Filter")"), "Error deserializing Table: invalid type: unit variant, expected newtype variant"},
      {table_with(R"("Sort")"), "Error deserializing Table: invalid type: unit variant, expected newtype variant"},
      {table_with(R"({"Filter":"True"})"), ""},
      {table_with(R"({"Join":5})"),
       "Error deserializing Table: unknown variant `Join`, expected one of `Sort`, `Filter`, `Limit`, `Select`, "
       "`WithColumns`, `WithRowNumber`"},
      {table_with(R"({"Sort":[{"by":)" + e + R"(,"descending":true,"nulls_last":false}]})"), ""},
      {table_with(R"({"Sort":[[)" + e + ",true,false]]}"), ""},
      {table_with(R"({"Sort":[[)" + e + ",true]]}"),
       "Error deserializing Table: invalid length 2, expected struct SortBy with 3 elements"},
      {table_with(R"({"Sort":[[)" + e + ",true,false,1]]}"),
       "Error deserializing Table: invalid length 4, expected fewer elements in array"},
      {table_with(R"({"Sort":["x"]})"), "Error deserializing Table: invalid type: string \"x\", expected struct SortBy"},
      {table_with(R"({"Sort":[{"descending":true}]})"), "Error deserializing Table: missing field `by`"},
      {R"({"type":"Table"})", "Error deserializing Table: missing field `value_nodes`"},
      {R"({"type":"Table","value_nodes":[]})", "Error deserializing Table: missing field `table_operations`"},
      {R"({"type":"Union","inputs":["a","a"]})", ""},
      {R"({"type":"Union","inputs":["a"],"columns":null})", ""},
      {R"({"type":"Union","inputs":["a"],"columns":["c"]})", ""},
      {R"({"type":"Union","columns":["c"]})", "Error deserializing Union: missing field `inputs`"},
      {R"({"type":"Union","inputs":[1]})", "Error deserializing Union: invalid type: integer `1`, expected a string"},
      {R"({"type":"Union","inputs":["a"],"columns":"c"})", "Error deserializing Union: invalid type: string \"c\", expected a sequence"},
      {R"({"type":"Union","inputs":5,"columns":[5]})", "Error deserializing Union: invalid type: integer `5`, expected a string"},
      {R"({"type":"Fork","value_nodes":[["a","b","c"]]})", "Error deserializing Fork: data did not match any variant of untagged enum Raw"},
      {R"({"type":"Fork"})", "Error deserializing Fork: missing field `value_nodes`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spec_message(c.first), c.second) << c.first;
    expect_text_agrees_with_tree(c.first, c.second);
  }

  // In array form Fork has one element and Table and Union two; more elements report too many.
  EXPECT_EQ(read_message("[]", read_fork), "invalid length 0, expected struct Fork with 1 element");
  EXPECT_EQ(read_message(R"([["a"],[],1])", read_table), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_message(R"([["a"]])", read_table), "invalid length 1, expected struct Table with 2 elements");
  EXPECT_EQ(read_message(R"([["a"]])", read_union), "invalid length 1, expected struct Union with 2 elements");
}

TEST(TableForkUnionReaders, Values) {
  auto table = read_ok(R"({"value_nodes":["a"],"table_operations":[{"Limit":{}},{"WithRowNumber":["rn",null]}]})",
                       read_table);
  const Table& t = table.value();
  ASSERT_EQ(t.value_nodes.size(), 1u);
  EXPECT_EQ(t.value_nodes[0].node_name.name, "a");
  EXPECT_EQ(t.value_nodes[0].column_name.name, "a");
  ASSERT_EQ(t.table_operations.size(), 2u);
  EXPECT_EQ(t.table_operations[0], (TableOperation{TableOperation::Limit{std::nullopt, std::nullopt}}));
  const auto& rn = std::get<TableOperation::WithRowNumber>(t.table_operations[1].payload);
  EXPECT_EQ(rn.column_name.name, "rn");
  EXPECT_FALSE(rn.offset.has_value());

  // Without a columns key a Union reads columns as absent.
  auto u = read_ok(R"({"inputs":["a","b"]})", read_union);
  EXPECT_FALSE(u.value().columns.has_value());
  ASSERT_EQ(u.value().inputs.size(), 2u);
}

TEST(TableForkUnionReaders, TableSpecsFromTextMatchTheirTrees) {
  // Table specs in a node list are read without a tree when they have the
  // usual form; every other form, and every error, gives what the tree gives.
  const std::string e = R"({"Value":{"Node":"a"}})";
  // An Add of column a and integer 1, to check nested expressions on both paths.
  const std::string sum =
      R"({"BinaryExpression":{"operator":"Add","left":{"Value":{"Node":"a"}},"right":{"Value":{"Int":1}}}})";
  // Unicode escapes in keys and values, keys in any order, repeated keys where the last wins,
  // unknown keys and repeated operation keys all read as the tree reads them. A trailing type of 5
  // overrides the first type, so the whole spec lacks a string type.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"type":"Table","value_nodes":["a",["t","b"]],"table_operations":[{"Select":[["a",)" + e +
           R"(],["b",{"Value":{"Node":["t","b"]}}],["c",)" + sum + R"(]]},{"WithColumns":[["a",)" + e +
           R"(]]},{"Limit":{"limit":3}}]})",
       ""},
      {R"({"table_operations":[{"WithColumns":[]}],"value_nodes":[],"type":"Table"})", ""},
      {R"({"type":"T\u0061ble","v\u0061lue_nodes":["\u0061"],"table_operations":[{"Select":[["\u0061",)" + e +
           "]]}]}",
       ""},
      // Repeated keys: the last value wins; other keys are left aside.
      {R"({"type":"Table","value_nodes":[1],"value_nodes":["a"],"table_operations":[]})", ""},
      {R"({"type":"Fork","type":"Table","value_nodes":[],"table_operations":[],"note":{"x":[1]}})", ""},
      {R"({"type":"Table","value_nodes":[],"table_operations":[{"Select":[["a",{"Value":{"Node":"a","Node":"b"}}]]}]})",
       ""},
      {R"({"type":"Table","value_nodes":[],"table_operations":[{"Select":[],"Select":[["a",)" + e + "]]}]}", ""},
      // Errors found deep inside a list.
      {R"({"type":"Table","value_nodes":["a"],"table_operations":[{"Select":[["a",)" + e + R"(],["b",{"Value":{"Node":"a"},"x":1}]]}]})",
       "Error deserializing Table: invalid value: map, expected map with a single key"},
      {R"({"type":"Table","value_nodes":["a"],"table_operations":[{"Select":[["a",)" + e + R"(]],"Limit":{}}]})",
       "Error deserializing Table: invalid value: map, expected map with a single key"},
      {R"({"type":"Table","value_nodes":["a",5],"table_operations":[]})",
       "Error deserializing Table: data did not match any variant of untagged enum Raw"},
      {R"({"type":"Table","value_nodes":["a"],"table_operations":[{"Select":[["a",{"Value":{"Node":"a"}},1]]}]})",
       "Error deserializing Table: invalid length 3, expected fewer elements in array"},
      {R"({"type":"Table","value_nodes":"a","table_operations":[]})",
       "Error deserializing Table: invalid type: string \"a\", expected a sequence"},
      {R"({"type":"Table","value_nodes":["a"],"table_operations":[{"Select":[["a",{"Value":{"Node":"a"}}]]}],"type":5})",
       "missing or non-string field \"type\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spec_message(c.first), c.second) << c.first;
    expect_text_agrees_with_tree(c.first, c.second);
  }

  // Syntax errors inside a Table spec keep their own positions.
  EXPECT_EQ(list_message(R"([{"name":"n","spec":{"type":"Table","value_nodes":["a"],"table_operations":[{"Select":[["a",{"Value":{"Node":"a"}]]}]}}])"),
            "expected `,` or `}` at line 1 column 114");
  EXPECT_EQ(list_message(R"([{"name":"n","spec":{"type":"Table","value_nodes":["a",],"table_operations":[]}}])"),
            "trailing comma at line 1 column 56");
}

TEST(TableForkUnionReaders, LongListsReadWhole) {
  // The reservation for a long list is capped; the list still reads whole.
  std::string text = "[";
  // Writes 70000 copies of "n", the first without a leading comma.
  for (int i = 0; i < 70000; ++i) text += i ? ",\"n\"" : "\"n\"";
  text += "]";
  auto names = read_ok(text, read_name_list);
  EXPECT_EQ(names.value().size(), 70000u);
  // Each plain name also reads as a reference, so the reference list reader accepts the same text.
  auto refs = read_ok(text, read_node_ref_list);
  EXPECT_EQ(refs.value().size(), 70000u);
}

// ---------------------------------------------------------------------------
// Joins, group-bys, unpivots, derived nodes.

TEST(JoinGroupByUnpivotDerivedReaders, MessageTable) {
  const std::string e = R"({"Value":{"Node":"a"}})";
  // join_base stops before join_on and leaves the object open, so each case adds the rest.
  const std::string join_base = R"({"type":"Join","left":"l","right":"r","join_mode":"Inner")";
  // Join needs left, right, join_mode and join_on, while suffix and the branch names may be null.
  // join_mode is a variant name or a single-key map with a null value, and join_on entries are
  // two-element arrays of expressions. GroupBy requires filter and takes aggregations as
  // single-key maps. Unpivot mappings are objects or [source, target] pairs with ByName or
  // ByDataType sources. DerivedNode requires rule_set, and depend_on must be a list of strings.
  const std::pair<std::string, const char*> cases[] = {
      {join_base + R"(,"join_on":[]})", ""},
      {join_base + R"(,"join_on":[],"suffix":null,"left_branch_name":null,"right_branch_name":null})", ""},
      {join_base + "}", "Error deserializing Join: missing field `join_on`"},
      {R"({"type":"Join"})", "Error deserializing Join: missing field `left`"},
      {R"({"type":"Join","left":5,"right":"r","join_mode":"Inner","join_on":[]})",
       "Error deserializing Join: invalid type: integer `5`, expected a string"},
      {R"({"type":"Join","left":"l","right":"r","join_mode":"inner","join_on":[]})",
       "Error deserializing Join: unknown variant `inner`, expected one of `Left`, `Right`, `Inner`, `Cross`, `Full`, "
       "`Semi`, `Anti`"},
      {R"({"type":"Join","left":"l","right":"r","join_mode":{"Inner":true},"join_on":[]})",
       "Error deserializing Join: invalid type: boolean `true`, expected unit"},
      {R"({"type":"Join","left":"l","right":"r","join_mode":{"Inner":null,"Left":null},"join_on":[]})",
       "Error deserializing Join: invalid value: map, expected map with a single key"},
      // The smaller key is read first: join_mode before left.
      {R"({"type":"Join","left":5,"join_mode":"nope"})",
       "Error deserializing Join: unknown variant `nope`, expected one of `Left`, `Right`, `Inner`, `Cross`, `Full`, "
       "`Semi`, `Anti`"},
      {join_base + R"(,"join_on":[[)" + e + "]]}", "Error deserializing Join: invalid length 1, expected a tuple of size 2"},
      {join_base + R"(,"join_on":[{}]})", "Error deserializing Join: invalid type: map, expected a tuple of size 2"},
      {join_base + R"(,"join_on":[[)" + e + "," + e + "," + e + "]]}",
       "Error deserializing Join: invalid length 3, expected fewer elements in array"},
      {join_base + R"(,"join_on":[[5,)" + e + "," + e + "]]}",
       "Error deserializing Join: invalid type: integer `5`, expected string or map"},
      {join_base + R"(,"join_on":5})", "Error deserializing Join: invalid type: integer `5`, expected a sequence"},
      {R"({"type":"GroupBy","attributes":["a"],"value_nodes":[{"Sum":"v"}],"filter":"True"})", ""},
      {R"({"type":"GroupBy","attributes":["a"],"value_nodes":[]})", "Error deserializing GroupBy: missing field `filter`"},
      {R"({"type":"GroupBy","attributes":["a"],"value_nodes":["Sum"],"filter":"True"})",
       "Error deserializing GroupBy: invalid type: unit variant, expected newtype variant"},
      {R"({"type":"GroupBy","attributes":["a"],"value_nodes":[{}],"filter":"True"})",
       "Error deserializing GroupBy: invalid value: map, expected map with a single key"},
      {R"({"type":"GroupBy","attributes":["a"],"value_nodes":[5],"filter":"True"})",
       "Error deserializing GroupBy: invalid type: integer `5`, expected string or map"},
      {R"({"type":"GroupBy","attributes":["a"],"value_nodes":{},"filter":"True"})",
       "Error deserializing GroupBy: invalid type: map, expected a sequence"},
      {R"({"type":"Unpivot","retained_columns":["a"],"column_mappings":[]})", ""},
      {R"({"type":"Unpivot","retained_columns":["a"]})", "Error deserializing Unpivot: missing field `column_mappings`"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[{"source":{"ByName":"a"},"target_column":null}]})",
       "Error deserializing Unpivot: invalid type: null, expected a string"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[{}]})", "Error deserializing Unpivot: missing field `source`"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[[{"ByName":"a"},"t"]]})", ""},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[null]})",
       "Error deserializing Unpivot: invalid type: null, expected struct ColumnMapping"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[["ByDataType","t"]]})",
       "Error deserializing Unpivot: invalid type: unit variant, expected struct variant"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[[{"ByDataType":["Int",[]]},"t"]]})",
       "Error deserializing Unpivot: invalid type: sequence, expected struct variant"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[[{"DataType":1},"t"]]})",
       "Error deserializing Unpivot: unknown variant `DataType`, expected `ByName` or `ByDataType`"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[["ByName","t"]]})",
       "Error deserializing Unpivot: invalid type: unit variant, expected newtype variant"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[[{"ByDataType":{"data_type":"Int"}},"t"]]})",
       "Error deserializing Unpivot: missing field `potential_sources`"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[[{"ByDataType":{"data_type":"int","potential_sources":[]}},"t"]]})",
       "Error deserializing Unpivot: unknown variant `int`, expected one of `Int`, `Float`, `String`, `Bool`, `Date`, "
       "`DateTime`"},
      {R"({"type":"Unpivot","retained_columns":[],"column_mappings":[[{"ByName":"a"}]]})",
       "Error deserializing Unpivot: invalid length 1, expected struct ColumnMapping with 2 elements"},
      {R"({"type":"DerivedNode","rule_set":{"rules":[],"default":)" + e + "}}", ""},
      {R"({"type":"DerivedNode","depend_on":["a"],"column_name":"c"})", "Error deserializing DerivedNode: missing field `rule_set`"},
      {R"({"type":"DerivedNode","rule_set":[[],)" + e + R"(],"depend_on":[7]})",
       "Error deserializing DerivedNode: invalid type: integer `7`, expected a string"},
      {R"({"type":"DerivedNode","rule_set":[[],)" + e + R"(],"depend_on":null})",
       "Error deserializing DerivedNode: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_message(c.first), c.second) << c.first;

  // The array form of a rule set: an empty rule list, then the default expression.
  const std::string rs = "[[]," + e + "]";
  // DerivedNode arrays hold rule_set, then optional depend_on and column_name. One to three
  // elements read, none reports the three-element struct, four report too many, and a null
  // depend_on fails.
  const std::pair<std::string, const char*> arrays[] = {
      {"[]", "invalid length 0, expected struct DerivedNode with 3 elements"},
      {"[" + rs + "]", ""},
      {"[" + rs + ",[\"a\"]]", ""},
      {"[" + rs + ",[\"a\"],\"c\"]", ""},
      {"[" + rs + ",[\"a\"],\"c\",1]", "invalid length 4, expected fewer elements in array"},
      {"[" + rs + ",null]", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : arrays) EXPECT_EQ(read_message(c.first, read_derived_node), c.second) << c.first;
  // Join arrays need all seven elements, even when the last three are null.
  EXPECT_EQ(read_message(R"(["l","r","Inner",[]])", read_join), "invalid length 4, expected struct Join with 7 elements");
  EXPECT_EQ(read_message(R"(["l","r","Inner",[],null,null,null,1])", read_join),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(read_message(R"(["l","r","Inner",[],null,null,null])", read_join), "");
  // GroupBy arrays need three elements and Unpivot arrays six.
  EXPECT_EQ(read_message(R"([[],[]])", read_group_by), "invalid length 2, expected struct GroupBy with 3 elements");
  EXPECT_EQ(read_message(R"([[],[],null,null,null])", read_unpivot),
            "invalid length 5, expected struct Unpivot with 6 elements");
  EXPECT_EQ(read_message("5", read_join), "invalid type: integer `5`, expected struct Join");
}

TEST(JoinGroupByUnpivotDerivedReaders, Values) {
  // An omitted depend_on reads as an empty list and an omitted column_name as absent.
  auto d = read_ok(R"({"rule_set":{"rules":[],"default":{"Value":{"Int":1}}}})", read_derived_node);
  EXPECT_TRUE(d.value().depend_on.empty());
  EXPECT_FALSE(d.value().column_name.has_value());

  // join_mode given as {"Left":null} reads as Left, and a column given only by node name x reads
  // as column x of node x.
  auto j = read_ok(R"({"join_on":[[{"Value":{"Node":"x"}},{"Value":{"Node":"y"}}]],"join_mode":{"Left":null},"left":"l","right":"r","suffix":"_r"})",
                   read_join);
  EXPECT_EQ(j.value().join_mode, JoinMode::Left);
  EXPECT_EQ(j.value().suffix, std::optional<std::string>("_r"));
  ASSERT_EQ(j.value().join_on.size(), 1u);
  EXPECT_EQ(j.value().join_on[0].first, make_column("x", "x"));
  EXPECT_EQ(j.value().join_on[0].second, make_column("y", "y"));
  EXPECT_FALSE(j.value().left_branch_name.has_value());

  // The ByDataType object is read with potential_sources before data_type in the text, and an
  // omitted index_name is absent.
  auto u = read_ok(R"({"retained_columns":["a"],"column_mappings":[{"target_column":"t","source":{"ByDataType":{"potential_sources":[["n","c"]],"data_type":"Float"}}}]})",
                   read_unpivot);
  ASSERT_EQ(u.value().column_mappings.size(), 1u);
  // std::get throws unless the source holds the ByDataType alternative.
  const auto& by_type = std::get<ColumnSource::ByDataType>(u.value().column_mappings[0].source.payload);
  EXPECT_EQ(by_type.data_type, DataType::Float);
  EXPECT_EQ(by_type.potential_sources.at(0).node_name.name, "n");
  EXPECT_FALSE(u.value().index_name.has_value());
}

}  // namespace
}  // namespace tavlo
