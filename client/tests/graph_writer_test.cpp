/*
 * Checks the exact JSON text written for node lists in compact and pretty layouts. node_list_json
 * returns a result holding either the text or an error with a kind and message, while
 * write_node_list_compact and write_node_list_pretty append to a caller's string and return an
 * optional error. The tests show that a reference is written as one string when its node part is
 * empty or equals its column, and as a [node, column] pair otherwise; optional fields are written
 * as null, and metadata is left out when absent. A node group writes its own fields through
 * write_json_fields, and a failure there fails the whole list.
 */
#include <gtest/gtest.h>

#include <limits>

#include "graph_test_group.h"
#include "graph_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;

std::string pretty(const std::vector<Node>& nodes) {
  return node_list_json(nodes, json::Layout::Pretty).value();
}

// The example document: a source column and a table with metadata.
std::vector<Node> example() {
  Node x = sql_node("x", std::nullopt, "s", "x", DataType::Float);
  Table t;
  // x.x prints as "x" because its node and column match, while s.y prints as ["s","y"].
  t.value_nodes = {ref("x", "x"), ref("s", "y")};
  t.table_operations.push_back(TableOperation{TableOperation::Limit{std::nullopt, 10}});
  Node tn = table_node("t", t);
  // Only source is set, so exclude_from_output is left out of the metadata object.
  tn.metadata = NodeMetadata{std::nullopt, "user"};
  return {x, tn};
}

TEST(GraphWriter, ExampleDocumentPretty) {
  const char* expected = R"([
  {
    "name": "x",
    "spec": {
      "type": "SqlValueNode",
      "sql_projection": "x",
      "data_view_name": "s",
      "data_type": "Float",
      "column_name": null
    }
  },
  {
    "name": "t",
    "spec": {
      "type": "Table",
      "value_nodes": [
        "x",
        [
          "s",
          "y"
        ]
      ],
      "table_operations": [
        {
          "Limit": {
            "offset": null,
            "limit": 10
          }
        }
      ]
    },
    "metadata": {
      "source": "user"
    }
  }
])";
  EXPECT_EQ(pretty(example()), expected);
  // The writer appends, so text already in out stays in front; an empty result means no error.
  std::string out = "prefix:";
  ASSERT_FALSE(write_node_list_pretty(example(), out).has_value());
  EXPECT_EQ(out, std::string("prefix:") + expected);
}

TEST(GraphWriter, ExampleDocumentCompact) {
  const char* expected =
      R"([{"name":"x","spec":{"type":"SqlValueNode","sql_projection":"x","data_view_name":"s","data_type":"Float","column_name":null}},{"name":"t","spec":{"type":"Table","value_nodes":["x",["s","y"]],"table_operations":[{"Limit":{"offset":null,"limit":10}}]},"metadata":{"source":"user"}}])";
  EXPECT_EQ(compact(example()), expected);
  std::string out;
  ASSERT_FALSE(write_node_list_compact(example(), out).has_value());
  EXPECT_EQ(out, expected);
}

// An empty list is "[]" with no newlines even in the pretty layout. An empty Sort writes [], a
// default Limit writes both fields as null, and empty metadata writes {}.
TEST(GraphWriter, EmptyListAndEmptyContainers) {
  EXPECT_EQ(compact({}), "[]");
  EXPECT_EQ(pretty({}), "[]");
  Table t;
  t.table_operations.push_back(TableOperation{TableOperation::Sort{}});
  t.table_operations.push_back(TableOperation{TableOperation::Limit{}});
  Node n = table_node("t", t);
  n.metadata = NodeMetadata{};
  EXPECT_EQ(pretty({n}), R"([
  {
    "name": "t",
    "spec": {
      "type": "Table",
      "value_nodes": [],
      "table_operations": [
        {
          "Sort": []
        },
        {
          "Limit": {
            "offset": null,
            "limit": null
          }
        }
      ]
    },
    "metadata": {}
  }
])");
}

// The metadata key is left out when absent, and inside it only set fields appear, with
// exclude_from_output before source.
TEST(GraphWriter, Metadata) {
  struct Case {
    std::optional<NodeMetadata> metadata;
    std::string expected_tail;
  };
  const Case cases[] = {
      {std::nullopt, "}}]"},
      {NodeMetadata{}, "},\"metadata\":{}}]"},
      {NodeMetadata{std::nullopt, "local_nodes"}, "},\"metadata\":{\"source\":\"local_nodes\"}}]"},
      {NodeMetadata{false, std::nullopt}, "},\"metadata\":{\"exclude_from_output\":false}}]"},
      {NodeMetadata{true, "system"}, "},\"metadata\":{\"exclude_from_output\":true,\"source\":\"system\"}}]"},
  };
  for (const Case& c : cases) {
    Node n = Node{nn("f"), NodeType{Fork{}}, c.metadata};
    // A default Fork writes value_nodes as []; only the tail after that differs between cases.
    EXPECT_EQ(compact({n}), "[{\"name\":\"f\",\"spec\":{\"type\":\"Fork\",\"value_nodes\":[]" + c.expected_tail);
  }
}

// Top-level params come out sorted by key (a, ab, b) although inserted as b, a, ab, while the
// nested object keeps its insertion order z, a. Infinity writes null, and 3.0 keeps its ".0".
TEST(GraphWriter, HttpParamsInKeyOrderNestedObjectsAsGiven) {
  HttpValueNode h;
  json::Object nested;
  nested.push_back_unique("z", 1);
  nested.push_back_unique("a", json::Array{true, nullptr, -2, 1.5, "s"});
  h.params.emplace("b", json::Value(std::move(nested)));
  h.params.emplace("a", 3.0);
  h.params.emplace("ab", std::numeric_limits<double>::infinity());
  h.data_view_name = DataViewName{SharedName("dv")};
  h.data_type = DataType::DateTime;
  h.column_name = cn("c");
  EXPECT_EQ(compact({into_node(h, nn("h"))}),
            R"([{"name":"h","spec":{"type":"HttpValueNode","params":{"a":3.0,"ab":null,"b":{"z":1,"a":[true,null,-2,1.5,"s"]}},"data_view_name":"dv","data_type":"DateTime","column_name":"c"}}])");
  h.params.clear();
  // Empty params write {} and are still followed by the next field.
  EXPECT_NE(pretty({into_node(h, nn("h"))}).find("\"params\": {},"), std::string::npos);
}

TEST(GraphWriter, NamesAreEscaped) {
  Node n = sql_node("q\"b\\n\nx\x1f\t/\x7f\xc3\xa9", "c", "v");
  std::string text = compact({n});
  const std::string expected = "[{\"name\":\"q\\\"b\\\\n\\nx\\u001f\\t/\x7f\xc3\xa9\",";
  // Only the text up to the end of the name is compared.
  EXPECT_EQ(text.substr(0, expected.size()), expected);
}

// Builds one node of each built-in kind with distinctive values and checks it against the whole
// compact text, then against the pretty text with its layout whitespace removed.
TEST(GraphWriter, EveryBuiltInKind) {
  std::vector<Node> nodes;
  GraphQlArrayParam g{"ids", "[1,2]", DataViewName{SharedName("dv")}, DataType::String, std::nullopt};
  nodes.push_back(into_node(g, nn("g")));
  DerivedNode d;
  d.rule_set.rules.push_back(Rule{Condition(Condition::IsEmpty{col("a")}), lit(1), std::nullopt});
  // Written under the key "default"; depend_on is written as [] even though it is never set.
  d.rule_set.default_value = lit(0);
  d.column_name = cn("dc");
  nodes.push_back(Node{nn("d"), NodeType{d}, std::nullopt});
  Join j{nn("L"), nn("R"), JoinMode::Anti, {}, std::nullopt, nn("lb"), std::nullopt};
  // Join references keep the sides' node names, so each one writes as a pair.
  j.join_on.emplace_back(col("__LEFT__", "k"), col("__RIGHT__", "k"));
  nodes.push_back(Node{nn("j"), NodeType{j}, std::nullopt});
  // t.t writes as "t" because its parts match, and the weight with an empty node part writes as
  // "w".
  GroupBy gb{{ref("t", "k")},
             {Aggregation{Aggregation::Unique{ref("t", "t")}},
              Aggregation{Aggregation::WeightedMedian{ref("t", "v"), ref("", "w")}}},
             Condition(Condition::True{})};
  nodes.push_back(Node{nn("gb"), NodeType{gb}, std::nullopt});
  nodes.push_back(Node{nn("u0"), NodeType{Union{{nn("a"), nn("b")}, std::nullopt}}, std::nullopt});
  // An absent column list writes null, and an empty one writes [].
  nodes.push_back(Node{nn("u1"), NodeType{Union{{}, std::vector<ColumnName>{}}}, std::nullopt});
  Unpivot up;
  up.retained_columns = {ref("t", "id")};
  up.column_mappings.push_back(ColumnMapping{ColumnSource{ColumnSource::ByName{ref("t", "a")}}, cn("val")});
  up.column_mappings.push_back(ColumnMapping{
      ColumnSource{ColumnSource::ByDataType{DataType::Float, {ref("t", "f")}}}, cn("num")});
  up.index_name = cn("idx");
  nodes.push_back(Node{nn("up"), NodeType{up}, std::nullopt});
  Table t;
  TableOperation::Select sel;
  sel.columns.emplace_back(cn("a"), col("a"));
  t.table_operations.push_back(TableOperation{std::move(sel)});
  TableOperation::WithColumns wc;
  wc.columns.emplace_back(cn("b"), lit(2));
  t.table_operations.push_back(TableOperation{std::move(wc)});
  t.table_operations.push_back(TableOperation{TableOperation::WithRowNumber{cn("rn"), std::nullopt}});
  // The row-number field writes null when unset and the number when set.
  t.table_operations.push_back(TableOperation{TableOperation::WithRowNumber{cn("rn1"), 1}});
  t.table_operations.push_back(TableOperation{TableOperation::Filter{Condition(Condition::False{})}});
  t.table_operations.push_back(TableOperation{TableOperation::Sort{{SortBy{col("a"), true, false}}}});
  // A negative offset is written as given.
  t.table_operations.push_back(TableOperation{TableOperation::Limit{-1, std::nullopt}});
  nodes.push_back(table_node("t", t));

  const std::string expected =
      R"([{"name":"g","spec":{"type":"GraphQlArrayParam","param_name":"ids","value":"[1,2]","data_view_name":"dv","data_type":"String","column_name":null}},)"
      R"({"name":"d","spec":{"type":"DerivedNode","rule_set":{"rules":[{"condition":{"IsEmpty":{"Value":{"Node":"a"}}},"on_match":{"Value":{"Int":1}},"priority":null}],"default":{"Value":{"Int":0}}},"depend_on":[],"column_name":"dc"}},)"
      R"({"name":"j","spec":{"type":"Join","left":"L","right":"R","join_mode":"Anti","join_on":[[{"Value":{"Node":["__LEFT__","k"]}},{"Value":{"Node":["__RIGHT__","k"]}}]],"suffix":null,"left_branch_name":"lb","right_branch_name":null}},)"
      R"({"name":"gb","spec":{"type":"GroupBy","attributes":[["t","k"]],"value_nodes":[{"Unique":"t"},{"WeightedMedian":{"value":["t","v"],"weight":"w"}}],"filter":"True"}},)"
      R"({"name":"u0","spec":{"type":"Union","inputs":["a","b"],"columns":null}},)"
      R"({"name":"u1","spec":{"type":"Union","inputs":[],"columns":[]}},)"
      R"({"name":"up","spec":{"type":"Unpivot","retained_columns":[["t","id"]],"column_mappings":[{"source":{"ByName":["t","a"]},"target_column":"val"},{"source":{"ByDataType":{"data_type":"Float","potential_sources":[["t","f"]]}},"target_column":"num"}],"write_unpivoted_column_name":null,"write_unpivoted_column_type":null,"attribute_index_name":null,"index_name":"idx"}},)"
      R"({"name":"t","spec":{"type":"Table","value_nodes":[],"table_operations":[{"Select":[["a",{"Value":{"Node":"a"}}]]},{"WithColumns":[["b",{"Value":{"Int":2}}]]},{"WithRowNumber":["rn",null]},{"WithRowNumber":["rn1",1]},{"Filter":"False"},{"Sort":[{"by":{"Value":{"Node":"a"}},"descending":true,"nulls_last":false}]},{"Limit":{"offset":-1,"limit":null}}]}}])";
  EXPECT_EQ(compact(nodes), expected);

  // The pretty text differs in whitespace alone.
  std::string p = pretty(nodes), stripped;
  bool in_string = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // The flag flips at each quote not preceded by a backslash, so escaped quotes inside names do
    // not end the string, and spaces inside strings are kept.
    if (c == '"' && (i == 0 || p[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && (c == ' ' || c == '\n')) continue;
    stripped += c;
  }
  EXPECT_EQ(stripped, expected);
  // The pretty text ends at the closing bracket, with no trailing newline.
  EXPECT_EQ(p.back(), ']');
  // depend_on sits three levels deep at two spaces each, and an empty array stays "[]" on its own
  // line.
  EXPECT_NE(p.find("\n      \"depend_on\": [],\n"), std::string::npos);
}

// NaN and both infinities write null, while 1e16 is written in exponent form.
TEST(GraphWriter, NonFiniteLiteralsAreNull) {
  Table t;
  TableOperation::WithColumns wc;
  wc.columns.emplace_back(cn("n"), Expression(PredicateValue{PredicateValue::Dec{std::numeric_limits<double>::quiet_NaN()}}));
  wc.columns.emplace_back(cn("i"), Expression(PredicateValue{PredicateValue::Dec{-std::numeric_limits<double>::infinity()}}));
  wc.columns.emplace_back(cn("f"), Expression(PredicateValue{PredicateValue::Dec{1e16}}));
  t.table_operations.push_back(TableOperation{std::move(wc)});
  EXPECT_EQ(compact({table_node("t", t)}),
            R"([{"name":"t","spec":{"type":"Table","value_nodes":[],"table_operations":[{"WithColumns":[["n",{"Value":{"Dec":null}}],["i",{"Value":{"Dec":null}}],["f",{"Value":{"Dec":1e16}}]]}]}}])");
}

TEST(GraphWriter, NodeGroupsWriteTheirFieldsAfterType) {
  Node g = group_node("grp", {ref("t", "a"), ref("", "b")}, "L");
  // The group's fields follow "type", which comes from kind_name; ref("", "b") writes as "b".
  EXPECT_EQ(compact({g}),
            R"([{"name":"grp","spec":{"type":"TestGroup","refs":[["t","a"],"b"],"label":"L"}}])");
  EXPECT_EQ(pretty({g}), R"([
  {
    "name": "grp",
    "spec": {
      "type": "TestGroup",
      "refs": [
        [
          "t",
          "a"
        ],
        "b"
      ],
      "label": "L"
    }
  }
])");
}

// One failing group fails the whole write in both layouts, even though a writable node comes
// before it. The result carries the kind Write and the group's own message.
TEST(GraphWriter, AFailingGroupFailsTheWrite) {
  Node g = group_node("grp", {});
  // as_test_group returns a const reference, so the test casts the const away to set the flag on
  // the group inside the node.
  auto& group = const_cast<TestGroup&>(as_test_group(g));
  group.fail_writing = true;
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    auto r = node_list_json({sql_node("a", "a", "v"), g}, layout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, GraphError::Kind::Write);
    EXPECT_EQ(r.error().message, "test group cannot be written");
  }
  std::string out;
  // The appending form reports the same failure as an error value.
  EXPECT_TRUE(write_node_list_compact({g}, out).has_value());
}

TEST(GraphWriter, RenamedGroupReferencesShowInTheJson) {
  Node g = group_node("grp", {ref("B", "x")});
  Node copy = g;
  visit_node_refs_mut(g.spec, [](NodeRef& r) { r.node_name = NodeName{SharedName("A")}; });
  EXPECT_NE(compact({g}).find(R"("refs":[["A","x"]])"), std::string::npos);
  // The copy keeps its references at B after g is repointed, so the two nodes hold separate groups
  // and compare unequal.
  EXPECT_NE(compact({copy}).find(R"("refs":[["B","x"]])"), std::string::npos);
  EXPECT_FALSE(g == copy);
  EXPECT_TRUE(copy == Node(copy));
}

TEST(GraphWriter, RequestBodyEntries) {
  json::Writer w;
  w.begin_object();
  // Params come out sorted, with a before z. An absent optional string writes null, and a present
  // one writes its text.
  write_params_entry(w, HttpParams{{"z", 1}, {"a", "x"}});
  write_optional_string_entry(w, "output", std::nullopt);
  write_optional_string_entry(w, "suffix", std::string("_r"));
  w.end_object();
  EXPECT_EQ(w.view(), R"({"params":{"a":"x","z":1},"output":null,"suffix":"_r"})");
}

}  // namespace
}  // namespace tavlo
