// The Breakdown node group: its JSON form in both directions, the reader's
// messages, debug text, reference walks, copies and its registration.
#include <gtest/gtest.h>

#include "dsl/expression_json.h"
#include "graph_test_util.h"
#include "json/reader.h"
#include "node_group_builders/breakdown.h"
#include "node_serialization/graph_reader.h"
#include "node_serialization/graph_writer.h"
#include "read_test_util.h"

namespace tavlo {
namespace {

using testing::cn;
using testing::col;
using testing::lit;
using testing::MessageCase;
using testing::nn;
using testing::ref;

// Builds a reference whose node name and column name are both `c`. The writer emits such a
// reference as a bare string like "sales", while a reference with differing names becomes a
// two-element array like ["t","qty"].
NodeRef plain(std::string_view c) { return ref(c, c); }

// Wraps the breakdown in a BreakdownGroup owned by a GenericNodeHandle, so the node's spec takes
// the generic-group alternative rather than a built-in node type.
Node breakdown_node(std::string_view name, Breakdown b) {
  return Node{nn(name), NodeType{GenericNodeHandle(std::make_unique<BreakdownGroup>(std::move(b)))},
              std::nullopt};
}

// Reaches the Breakdown inside a node through its generic handle and as_breakdown. The two
// expectations record a failure when the spec is not a generic handle or the group is not a
// breakdown.
const Breakdown& breakdown_of(const Node& node) {
  const GenericNodeHandle* handle = node.spec.get_if<GenericNodeHandle>();
  EXPECT_NE(handle, nullptr);
  const Breakdown* b = as_breakdown(**handle);
  EXPECT_NE(b, nullptr);
  return *b;
}

// Serializes the nodes in compact layout. On a writer failure it records the failure and returns
// an empty string, so the caller's text comparison fails too.
std::string compact_list(const std::vector<Node>& nodes) {
  auto text = node_list_json(nodes, json::Layout::Compact);
  EXPECT_TRUE(text);
  return text ? text.value() : std::string();
}

// Keys region and city, Sum of sales, filter True, no separator, a limit of
// 5 rows per parent on levels 1 and 2.
Breakdown regional_sales() {
  Breakdown b;
  b.attributes = {plain("region"), plain("city")};
  b.value_nodes = {Aggregation{Aggregation::Sum{plain("sales")}}};
  // The range starts at 1 and ends at 3; per the comment above, that covers levels 1 and 2, so the
  // end is exclusive. The Limit has no offset and keeps 5.
  b.level_operations.push_back(
      {LevelRange{1, 3}, LevelOperation{LevelOperation::Limit{std::nullopt, 5}}});
  return b;
}

// The expected compact spec. Fields come in the order type, attributes, value_nodes, filter,
// node_id_separator, level_operations. Plain references appear as bare strings and the default
// filter as "True". An absent separator or offset appears as null, and a range as a start/end
// object.
constexpr const char* kRegionalSalesSpec =
    R"({"type":"Breakdown","attributes":["region","city"],"value_nodes":[{"Sum":"sales"}],)"
    R"("filter":"True","node_id_separator":null,"level_operations":[[{"start":1,"end":3},)"
    R"({"Limit":{"offset":null,"limit":5}}]]})";

TEST(BreakdownJson, WritesTheSpecObjectInFieldOrder) {
  // The writer nests the spec under "spec" next to the node's "name", inside a one-element array.
  EXPECT_EQ(compact_list({breakdown_node("b", regional_sales())}),
            std::string(R"([{"name":"b","spec":)") + kRegionalSalesSpec + "}]");
}

TEST(BreakdownJson, WritesEveryOperationKindAndPresentSeparator) {
  Breakdown b;
  // The weight names node "t", so it is written as a two-element array, while the value stays a
  // bare string.
  b.value_nodes = {Aggregation{Aggregation::WeightedAvg{plain("price"), ref("t", "qty")}}};
  b.filter = Condition(Condition::Greater{col("year"), lit(2000)});
  // An empty separator is present, so it is written as "" and not null; the reader keeps the two
  // apart.
  b.node_id_separator = "";
  // An entry without a range is written with null in the range slot. SortBy fields are written in
  // the order by, descending, nulls_last.
  b.level_operations.push_back({std::nullopt, LevelOperation{LevelOperation::Sort{{SortBy{col("NODE_NAME"), true, false}}}}});
  // A default-constructed Condition is written as the string "True".
  b.level_operations.push_back({LevelRange{0, 1}, LevelOperation{LevelOperation::Filter{Condition()}}});
  // A negative offset is written as is, and the absent limit as null.
  b.level_operations.push_back({std::nullopt, LevelOperation{LevelOperation::Limit{-2, std::nullopt}}});
  EXPECT_EQ(compact_list({breakdown_node("b", b)}),
            R"([{"name":"b","spec":{"type":"Breakdown","attributes":[],)"
            R"("value_nodes":[{"WeightedAvg":{"value":"price","weight":["t","qty"]}}],)"
            R"("filter":{"Greater":[{"Value":{"Node":"year"}},{"Value":{"Int":2000}}]},)"
            R"("node_id_separator":"","level_operations":[)"
            R"([null,{"Sort":[{"by":{"Value":{"Node":"NODE_NAME"}},"descending":true,"nulls_last":false}]}],)"
            R"([{"start":0,"end":1},{"Filter":"True"}],)"
            R"([null,{"Limit":{"offset":-2,"limit":null}}]]}}])");
}

TEST(BreakdownJson, PrettyWriterIndentsTheSameFields) {
  Breakdown b;
  b.attributes = {plain("k")};
  auto text = node_list_json({breakdown_node("b", b)}, json::Layout::Pretty);
  ASSERT_TRUE(text);
  // Pretty layout uses two-space indentation and ": " after keys. Empty arrays stay on one line as
  // [].
  EXPECT_EQ(text.value(),
            "[\n  {\n    \"name\": \"b\",\n    \"spec\": {\n      \"type\": \"Breakdown\",\n"
            "      \"attributes\": [\n        \"k\"\n      ],\n      \"value_nodes\": [],\n"
            "      \"filter\": \"True\",\n      \"node_id_separator\": null,\n"
            "      \"level_operations\": []\n    }\n  }\n]");
}

TEST(BreakdownJson, GraphReaderFindsTheRegisteredKindAndReadsBack) {
  // The graph reader dispatches on the spec's "type" string, so the kind must be found under
  // "Breakdown" in the registry.
  EXPECT_NE(node_group_registry().find("Breakdown"), nullptr);
  const std::string list = std::string(R"([{"name":"b","spec":)") + kRegionalSalesSpec + "}]";
  auto nodes = read_node_list(list);
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes.value().size(), 1u);
  EXPECT_EQ(breakdown_of(nodes.value()[0]), regional_sales());
  // Writing the read nodes again reproduces the input text exactly: the format round-trips.
  EXPECT_EQ(compact_list(nodes.value()), list);
}

TEST(BreakdownJson, ReadBackEqualsExceptEmptyNodeNames) {
  Breakdown b = regional_sales();
  // A reference with an empty node name is written by its column alone, as "year". It reads back
  // as plain("year"), so the expected value is adjusted before the comparison.
  b.attributes.push_back(NodeRef{NodeName{}, cn("year")});
  b.node_id_separator = "/";
  std::string text = compact_list({breakdown_node("b", b)});
  auto nodes = read_node_list(text);
  ASSERT_TRUE(nodes) << nodes.error().message;
  Breakdown expected = b;
  expected.attributes.back() = plain("year");
  EXPECT_EQ(breakdown_of(nodes.value()[0]), expected);
}

TEST(BreakdownJson, GraphReaderPassesTheMessageOnWithoutPrefix) {
  auto nodes = read_node_list(R"([{"name":"b","spec":{"type":"Breakdown","attributes":[]}}])");
  ASSERT_FALSE(nodes);
  // rfind with position 0 checks that the message starts with this text. Trailing context is
  // allowed, but no prefix may come before it.
  EXPECT_EQ(nodes.error().message.rfind("missing field `value_nodes`", 0), 0u) << nodes.error().message;
}

// Adapts read_breakdown to the function shape that read_ok and read_message take.
ReadResult<Breakdown> read(json::Value v) { return read_breakdown(std::move(v)); }

TEST(BreakdownReader, OptionalFieldsDefault) {
  auto r = testing::read_ok(R"({"type":"Breakdown","attributes":[],"value_nodes":[],"filter":"True"})", read);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().node_id_separator, std::nullopt);
  EXPECT_TRUE(r.value().level_operations.empty());
  EXPECT_EQ(compact_list({breakdown_node("b", r.value())}),
            R"([{"name":"b","spec":{"type":"Breakdown","attributes":[],"value_nodes":[],)"
            R"("filter":"True","node_id_separator":null,"level_operations":[]}}])");

  // This object has no "type" key and is still accepted, so the reader does not require it.
  auto empty_sep = testing::read_ok(
      R"({"attributes":[],"value_nodes":[],"filter":"True","node_id_separator":""})", read);
  ASSERT_TRUE(empty_sep);
  EXPECT_EQ(empty_sep.value().node_id_separator, std::optional<std::string>(""));
}

TEST(BreakdownReader, LevelEntries) {
  // A Limit with neither key reads as the default Limit, with both fields absent.
  auto limit = testing::read_ok(
      R"({"attributes":["a"],"value_nodes":[],"filter":"True","level_operations":[[null,{"Limit":{}}]]})",
      read);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit.value().level_operations[0],
            (LevelOperationEntry{std::nullopt, LevelOperation{LevelOperation::Limit{}}}));

  auto by_array = testing::read_ok(
      R"({"attributes":[],"value_nodes":[],"filter":"True","level_operations":[[[1,3],{"Filter":"True"}]]})",
      read);
  auto by_object = testing::read_ok(
      R"({"attributes":[],"value_nodes":[],"filter":"True","level_operations":[[{"end":3,"start":1},{"Filter":"True"}]]})",
      read);
  ASSERT_TRUE(by_array && by_object);
  EXPECT_EQ(by_array.value().level_operations[0].levels, (LevelRange{1, 3}));
  EXPECT_EQ(by_array.value(), by_object.value());

  // Start may exceed end. The limit may reach the u32 maximum and the offset the i64 minimum. An
  // unknown key inside Limit ("other") is ignored, whereas an unknown key in a range is rejected
  // in the Messages cases.
  auto widest = testing::read_ok(
      R"({"attributes":[],"value_nodes":[],"filter":"True","level_operations":[[{"start":2,"end":1},)"
      R"({"Limit":{"limit":4294967295,"offset":-9223372036854775808,"other":[1]}}]]})",
      read);
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest.value().level_operations[0],
            (LevelOperationEntry{LevelRange{2, 1},
                                 LevelOperation{LevelOperation::Limit{INT64_MIN, 4294967295u}}}));
}

TEST(BreakdownReader, ArrayForm) {
  // The positional form lists attributes, value_nodes, filter, separator and level_operations. A
  // four-element array leaves level_operations empty.
  auto four = testing::read_ok(R"([["a"],[{"Avg":"x"}],"True",";"])", read);
  ASSERT_TRUE(four);
  EXPECT_EQ(four.value().node_id_separator, std::optional<std::string>(";"));
  EXPECT_TRUE(four.value().level_operations.empty());
  auto five = testing::read_ok(R"([[],[],"True",null,[[null,{"Limit":{"limit":1}}]]])", read);
  ASSERT_TRUE(five);
  EXPECT_EQ(five.value().level_operations.size(), 1u);
}

TEST(BreakdownReader, Messages) {
  const std::string prefix = R"({"attributes":[],"value_nodes":[],"filter":"True","level_operations":[)";
  // Wraps one level entry in an otherwise valid object, so each case's message comes from that
  // entry alone.
  auto entry = [&](std::string e) { return prefix + e + "]}"; };
  // Missing fields are reported in field order: with only attributes present, value_nodes is named
  // before filter. Keys are case-sensitive. A non-string "type" gives no message of its own. The
  // positional form names 5 elements even though 4 are accepted. Short range arrays say "expected
  // struct Range", while overlong ones say "expected fewer elements". A level operation must be a
  // one-key map. Limit takes only the struct form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"attributes":[],"filter":"True"})", "missing field `value_nodes`"},
      {R"({"attributes":[]})", "missing field `value_nodes`"},
      {R"({"attributes":[],"value_nodes":[]})", "missing field `filter`"},
      {R"({"Attributes":[],"value_nodes":[],"filter":"True"})", "missing field `attributes`"},
      {R"({"type":5})", "missing field `attributes`"},
      {R"({"attributes":5,"value_nodes":[],"filter":"True"})", "invalid type: integer `5`, expected a sequence"},
      {R"({"attributes":[5],"value_nodes":[],"filter":"True"})",
       "data did not match any variant of untagged enum Raw"},
      {R"({"attributes":[["a","b","c"]],"value_nodes":[],"filter":"True"})",
       "data did not match any variant of untagged enum Raw"},
      {R"({"attributes":[],"value_nodes":"x","filter":"True"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"attributes":[],"value_nodes":[],"filter":"True","node_id_separator":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"attributes":[],"value_nodes":[],"filter":"True","level_operations":{}})",
       "invalid type: map, expected a sequence"},
      {entry("5"), "invalid type: integer `5`, expected a tuple of size 2"},
      {entry("[]"), "invalid length 0, expected a tuple of size 2"},
      {entry("[null]"), "invalid length 1, expected a tuple of size 2"},
      {entry(R"([null,{"Limit":{}},1])"), "invalid length 3, expected fewer elements in array"},
      {entry(R"([[1],{"Limit":{}}])"), "invalid length 1, expected struct Range"},
      {entry(R"([[],{"Limit":{}}])"), "invalid length 0, expected struct Range"},
      {entry(R"([[1,2,3],{"Limit":{}}])"), "invalid length 3, expected fewer elements in array"},
      {entry(R"([{"start":0,"end":2,"step":1},{"Limit":{}}])"),
       "unknown field `step`, expected `start` or `end`"},
      {entry(R"([{"start":0},{"Limit":{}}])"), "missing field `end`"},
      {entry(R"([{"end":0},{"Limit":{}}])"), "missing field `start`"},
      {entry(R"(["1..3",{"Limit":{}}])"), "invalid type: string \"1..3\", expected struct Range"},
      {entry(R"([{"start":-1,"end":2},{"Limit":{}}])"), "invalid value: integer `-1`, expected u64"},
      {entry(R"([{"start":1.5,"end":2},{"Limit":{}}])"),
       "invalid type: floating point `1.5`, expected u64"},
      {entry(R"([null,"Sort"])"), "invalid type: unit variant, expected newtype variant"},
      {entry(R"([null,"Filter"])"), "invalid type: unit variant, expected newtype variant"},
      {entry(R"([null,"Limit"])"), "invalid type: unit variant, expected struct variant"},
      {entry(R"([null,"Top"])"), "unknown variant `Top`, expected one of `Sort`, `Filter`, `Limit`"},
      {entry(R"([null,{"sort":[]}])"), "unknown variant `sort`, expected one of `Sort`, `Filter`, `Limit`"},
      {entry(R"([null,{}])"), "invalid value: map, expected map with a single key"},
      {entry(R"([null,{"Sort":[],"Limit":{}}])"), "invalid value: map, expected map with a single key"},
      {entry(R"([null,5])"), "invalid type: integer `5`, expected string or map"},
      {entry(R"([null,{"Sort":5}])"), "invalid type: integer `5`, expected a sequence"},
      {entry(R"([null,{"Sort":[[{"Value":{"Int":1}}]]}])"),
       "invalid length 1, expected struct SortBy with 3 elements"},
      {entry(R"([null,{"Limit":[1,2]}])"), "invalid type: sequence, expected struct variant"},
      {entry(R"([null,{"Limit":{"limit":4294967296}}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {entry(R"([null,{"Limit":{"limit":-1}}])"), "invalid value: integer `-1`, expected u32"},
      {entry(R"([null,{"Limit":{"offset":"1"}}])"), "invalid type: string \"1\", expected i64"},
      {R"([[],[]])", "invalid length 2, expected struct Breakdown with 5 elements"},
      {R"([])", "invalid length 0, expected struct Breakdown with 5 elements"},
      {R"([[],[],"True",null,[],1])", "invalid length 6, expected fewer elements in array"},
      {R"("Breakdown")", "invalid type: string \"Breakdown\", expected struct Breakdown"},
      {R"(null)", "invalid type: null, expected struct Breakdown"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(testing::read_message(text, read), message) << text;
    // The registered reader gives the same message and no group.
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok) << text;
    // The registered reader takes an already parsed value. It reports the same text through its
    // error string, and its group pointer is null.
    NodeGroupReadResult group = breakdown_from_value(std::move(parsed.value));
    EXPECT_EQ(group.group, nullptr);
    EXPECT_EQ(group.error, message);
  }
}

// Repeated keys cannot come from JSON text (the parser keeps one), so these
// objects are built by hand.
TEST(BreakdownReader, RepeatedKeys) {
  // Builds an object with the members in the given order. The duplicate-field assertions below
  // rely on both copies of a repeated key reaching the reader.
  auto object = [](std::vector<std::pair<std::string, json::Value>> members) {
    json::Object o;
    for (auto& [k, v] : members) o.push_back_unique(std::move(k), std::move(v));
    return json::Value(std::move(o));
  };
  // A complete breakdown object whose level_operations holds one [levels, op] pair.
  auto entry = [&](json::Value levels, json::Value op) {
    return object({{"attributes", json::Array{}},
                   {"value_nodes", json::Array{}},
                   {"filter", "True"},
                   {"level_operations", json::Array{json::Value(json::Array{std::move(levels), std::move(op)})}}});
  };
  // The repeated key is reported even though value_nodes and filter are also missing, so
  // duplicates are detected before missing fields.
  EXPECT_EQ(read_breakdown(object({{"attributes", json::Array{}}, {"attributes", json::Array{}}})).error().message,
            "duplicate field `attributes`");
  EXPECT_EQ(read_breakdown(entry(object({{"start", 1}, {"start", 2}, {"end", 3}}),
                                 object({{"Limit", object({})}})))
                .error()
                .message,
            "duplicate field `start`");
  // nullptr becomes JSON null, meaning no range; the repeated key sits inside the Limit object.
  EXPECT_EQ(read_breakdown(entry(nullptr, object({{"Limit", object({{"offset", 1}, {"offset", 2}})}})))
                .error()
                .message,
            "duplicate field `offset`");
}

// ---- the GenericNode operations ------------------------------------------------------

TEST(BreakdownGroup, KindAndIdentity) {
  BreakdownGroup g(regional_sales());
  EXPECT_EQ(g.kind_name(), "Breakdown");
  EXPECT_EQ(g.type_identity(), BreakdownGroup::kIdentity);
  // as_breakdown returns the address of the group's own breakdown member, not of a copy.
  EXPECT_EQ(as_breakdown(g), &g.breakdown);
}

TEST(BreakdownGroup, DebugText) {
  Breakdown b;
  b.node_id_separator = "";
  b.level_operations.push_back(
      {LevelRange{1, 1}, LevelOperation{LevelOperation::Limit{std::nullopt, 5}}});
  b.level_operations.push_back({std::nullopt, LevelOperation{LevelOperation::Filter{Condition()}}});
  std::string out;
  // The one-line debug form prints optionals as Some(...) or None, ranges as start..end, and
  // operations as tuples of (range, operation).
  BreakdownGroup(b).debug_text(out);
  EXPECT_EQ(out,
            "Breakdown { attributes: [], value_nodes: [], filter: True, node_id_separator: Some(\"\"), "
            "level_operations: [(Some(1..1), Limit { offset: None, limit: Some(5) }), (None, Filter(True))] }");

  b.node_id_separator.reset();
  b.level_operations.clear();
  b.attributes = {ref("t", "a")};
  std::string pretty;
  // Passing true selects the multi-line form: four-space indentation and a trailing comma after
  // the last field.
  fmt_debug_breakdown(pretty, b, true);
  EXPECT_EQ(pretty,
            "Breakdown {\n    attributes: [NodeRef(NodeName { name: \"t\" }, ColumnName { name: \"a\" })],\n"
            "    value_nodes: [],\n    filter: True,\n    node_id_separator: None,\n"
            "    level_operations: [],\n}");
}

// Places eleven references across every field, with a1 appearing twice. The walk count below
// therefore shows that repeats are not merged.
Breakdown every_reference() {
  Breakdown b;
  b.attributes = {plain("a1"), plain("a2")};
  b.value_nodes = {Aggregation{Aggregation::Sum{plain("s")}},
                   Aggregation{Aggregation::WeightedAvg{plain("price"), plain("qty")}},
                   Aggregation{Aggregation::Unique{plain("a1")}}};
  b.filter = Condition(Condition::Less{col("f1"), col("f2")});
  b.level_operations.push_back(
      {std::nullopt, LevelOperation{LevelOperation::Sort{{SortBy{col("s1"), false, false},
                                                          SortBy{col("s2"), true, true}}}}});
  b.level_operations.push_back({LevelRange{0, 9}, LevelOperation{LevelOperation::Limit{1, 1}}});
  b.level_operations.push_back(
      {std::nullopt, LevelOperation{LevelOperation::Filter{Condition(Condition::IsEmpty{col("l1")})}}});
  return b;
}

TEST(BreakdownGroup, WalksEveryReferenceInFieldOrder) {
  BreakdownGroup g(every_reference());
  std::vector<std::string> seen;
  // The walk order is attributes, then value nodes (a WeightedAvg's value before its weight), then
  // the filter's left and right sides, then the level operations in entry order. Ranges and Limit
  // contribute no references.
  g.visit_node_refs([&](const NodeRef& r) { seen.push_back(r.column_name.name.str()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "s", "price", "qty", "a1", "f1", "f2", "s1",
                                            "s2", "l1"}));

  // The mutable walk reaches the same eleven references, so every node name becomes "T".
  g.visit_node_refs_mut([](NodeRef& r) { r.node_name = NodeName{SharedName("T")}; });
  std::vector<std::string> nodes;
  g.visit_node_refs([&](const NodeRef& r) { nodes.push_back(r.node_name.name.str()); });
  EXPECT_EQ(nodes, std::vector<std::string>(11, "T"));
}

TEST(BreakdownGroup, CloneIsDeepAndEqual) {
  Node a = breakdown_node("b", every_reference());
  Node b = a;  // clones the group
  EXPECT_EQ(a, b);
  EXPECT_NE(a.spec.get_if<GenericNodeHandle>()->get(), b.spec.get_if<GenericNodeHandle>()->get());
  (*b.spec.get_if<GenericNodeHandle>())->visit_node_refs_mut(
      [](NodeRef& r) { r.column_name = ColumnName{SharedName("z")}; });
  EXPECT_NE(a, b);
  EXPECT_EQ(breakdown_of(a), every_reference());
}

TEST(BreakdownGroup, FlatteningKeepsTheGroupAndRewritesItsReferences) {
  // Two equal source columns merge into the first; the group's reference to
  // the dropped one follows.
  TableGraph g;
  g.name = nn("out");
  g.nodes.push_back(testing::sql_node("src1", "amount", "view"));
  g.nodes.push_back(testing::sql_node("src2", "amount", "view"));
  Breakdown b;
  b.attributes = {ref("src2", "amount")};
  g.nodes.push_back(breakdown_node("brk", b));
  // Flattening drops src2 in favour of src1 and keeps the breakdown node. The graph's own name
  // comes last in the node list.
  auto flat = flatten_table_graph(std::move(g));
  ASSERT_TRUE(flat);
  EXPECT_EQ(testing::node_names(flat.value()), (std::vector<std::string>{"src1", "brk", "out"}));
  // The attribute that named src2 now names src1, with its column unchanged.
  EXPECT_EQ(breakdown_of(flat.value()[1]).attributes[0], ref("src1", "amount"));
}

}  // namespace
}  // namespace tavlo
