/*
 * Checks flatten_table_graph, which turns a TableGraph into a flat node list. The graph's nodes
 * keep their first-seen order, exact repeats are dropped, and the graph's own table node comes
 * last. Two different nodes under one name fail with a Value error naming that name, and sameness
 * is judged by the written graph JSON. Source nodes with one merge key collapse onto the first of
 * them, and references in later nodes of every kind are repointed to it.
 * flatten_keeping_name_clashes leaves clashes in place, so a later flattening reports them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_test_group.h"
#include "graph_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;
using Strings = std::vector<std::string>;

// Flattens and records a failing expectation with the error message when the result is not ok. In
// that case an empty vector is returned, so a following size or name check fails instead of
// reading a missing value.
std::vector<Node> flat(TableGraph g) {
  auto r = flatten_table_graph(std::move(g));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : std::vector<Node>{};
}

// Dereferences the Table alternative without a check, so callers pass only nodes whose spec holds
// a Table, such as the last node of a flattened graph.
const Table& table_of(const Node& n) { return *n.spec.get_if<Table>(); }

// With no extra nodes the output is the table alone: named after the graph's table, without
// metadata, and holding the very Table the graph was given, value_nodes included.
TEST(Flatten, EmptyGraphGivesTheTableNode) {
  TableGraph g = table_with_columns("t", {"a"});
  g.table.value_nodes = {ref("s", "a")};
  auto nodes = flat(g);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, nn("t"));
  EXPECT_EQ(nodes[0].spec.kind(), NodeType::Kind::Table);
  EXPECT_FALSE(nodes[0].metadata.has_value());
  EXPECT_EQ(table_of(nodes[0]), g.table);
}

TEST(Flatten, KeepsOrderAndDropsEqualRepeats) {
  TableGraph g = table_with_columns("t", {});
  g.nodes = {sql_node("a", "a", "v"), sql_node("b", "b", "v"), sql_node("a", "a", "v"),
             table_node("u", Table{}), sql_node("b", "b", "v")};
  // Input a, b, a, u, b: the later a and b equal earlier ones and are dropped, u keeps its place,
  // and the table t is appended, giving a, b, u, t.
  EXPECT_EQ(node_names(flat(g)), (Strings{"a", "b", "u", "t"}));
}

// Each case pairs nodes that share a name but differ in data view, kind or metadata, or that clash
// with the table's own name. All must fail with the same Value message naming the clash.
TEST(Flatten, TwoDifferentNodesUnderOneNameAreAnError) {
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::string table_name;
    std::string name;
  };
  std::vector<Case> cases;
  cases.push_back({"same column name from two data views",
                   {sql_node("id", "id", "orders"), sql_node("id", "id", "customers")}, "t", "id"});
  cases.push_back({"later node of another kind",
                   {sql_node("x", "x", "v"), table_node("x", Table{})}, "t", "x"});
  // A source node named x without a column name, beside a table also named x, collides with the
  // table node appended at the end.
  cases.push_back({"a table named like one of its source columns",
                   {sql_node("x", std::nullopt, "v")}, "x", "x"});
  cases.push_back({"metadata differs", {sql_node("x", "x", "v"), sql_node("x", "x", "v")}, "t", "x"});
  // An empty but present NodeMetadata differs from no metadata at all, which is enough for a
  // clash.
  cases.back().nodes[1].metadata = NodeMetadata{};
  for (Case& c : cases) {
    TableGraph g = table_with_columns(c.table_name, {"x"});
    g.nodes = std::move(c.nodes);
    auto r = flatten_table_graph(std::move(g));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, GraphError::Kind::Value) << c.what;
    EXPECT_EQ(r.error().message, "Node name '" + c.name + "' is used by two different nodes") << c.what;
  }
}

TEST(Flatten, ATableNodeEqualToAnEarlierOneIsDropped) {
  TableGraph g = table_with_columns("t", {"a"});
  // The second node repeats the graph's table under its own name and equals the table appended at
  // the end, so only one t remains after a.
  g.nodes = {sql_node("a", "a", "v"), table_node("t", g.table)};
  auto nodes = flat(g);
  EXPECT_EQ(node_names(nodes), (Strings{"a", "t"}));
}

// Builds a table node named u whose only operation adds column n holding the decimal literal v, so
// two such nodes differ only in how v is written.
Node node_with_literal(double v) {
  Table t;
  TableOperation::WithColumns w;
  w.columns.emplace_back(cn("n"), Expression(PredicateValue{PredicateValue::Dec{v}}));
  t.table_operations.push_back(TableOperation{std::move(w)});
  return table_node("u", t);
}

// Nodes are the same when they write the same graph JSON.
TEST(Flatten, SamenessFollowsTheWrittenJson) {
  // NaN compares unequal to itself as a double, yet two NaN literals write the same JSON, so the
  // second u is dropped as a repeat.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TableGraph g = table_with_columns("t", {});
  g.nodes = {node_with_literal(nan), node_with_literal(nan)};
  EXPECT_EQ(node_names(flat(g)), (Strings{"u", "t"}));

  // 0.0 and -0.0 compare equal as doubles but are written differently, so the two u nodes count as
  // different and the flattening fails.
  g.nodes = {node_with_literal(0.0), node_with_literal(-0.0)};
  EXPECT_FALSE(flatten_table_graph(g).ok());
}

TEST(Flatten, MergesSourceNodesWithOneKey) {
  TableGraph g = table_with_columns("t", {});
  // A, B and C share data view v and column x and differ only in projection and, for C, data type;
  // D uses view w. B and C merge into A, so the key ignores projection and data type.
  g.nodes = {sql_node("A", "x", "v", "pa"), sql_node("B", "x", "v", "pb"),
             sql_node("C", "x", "v", "pc", DataType::String), sql_node("D", "x", "w")};
  g.table.value_nodes = {ref("A", "x"), ref("B", "x"), ref("C", "x"), ref("D", "x")};
  TableOperation::Select s;
  s.columns.emplace_back(cn("y"), col("B", "x"));
  g.table.table_operations.push_back(TableOperation{std::move(s)});
  auto nodes = flat(g);
  EXPECT_EQ(node_names(nodes), (Strings{"A", "D", "t"}));
  EXPECT_EQ(nodes[0].spec.get_if<SqlValueNode>()->sql_projection, "pa");  // survivor's own content
  const Table& t = table_of(nodes.back());
  // Each of the four table references is rewritten: B.x and C.x become A.x while D.x stays, giving
  // A.x three times.
  EXPECT_EQ(texts(t.value_nodes), (Strings{"A.x", "A.x", "A.x", "D.x"}));
  const auto& sel = std::get<TableOperation::Select>(t.table_operations[0].payload);
  // The Select expression that named B.x now names A.x, which shows that the rewriting reaches
  // table operations too.
  EXPECT_EQ(refs_in(sel.columns[0].second), (Strings{"A.x"}));
}

TEST(Flatten, MergeKeyUsesTheOwnNameWhenNoColumnNameAndIgnoresKind) {
  TableGraph g = table_with_columns("t", {});
  // The SQL node x has no column name, so its own name x stands in as the key column. The HTTP
  // node h with column x on view v has the same key and is merged into x although its kind
  // differs.
  g.nodes = {sql_node("x", std::nullopt, "v"), http_node("h", "x", "v")};
  g.table.value_nodes = {ref("h", "x")};
  auto nodes = flat(g);
  EXPECT_EQ(node_names(nodes), (Strings{"x", "t"}));
  EXPECT_FALSE(nodes[0].spec.get_if<SqlValueNode>()->column_name.has_value());
  // The reference h.x follows the merge and becomes x.x.
  EXPECT_EQ(texts(table_of(nodes[1]).value_nodes), (Strings{"x.x"}));
}

// Every kind passes its references to the renaming; Union and the source
// kinds hold none, and depend_on keeps the merged name.
TEST(Flatten, RepointsReferencesOfEveryKind) {
  TableGraph g = table_with_columns("t", {});
  g.nodes = {sql_node("A", "x", "v"), sql_node("B", "x", "v")};
  // Makes a fresh B.x reference for each use in the nodes built below.
  const auto B = [] { return ref("B", "x"); };

  DerivedNode d;
  d.rule_set.rules.push_back(Rule{Condition(Condition::IsEmpty{col("B", "x")}), col("B", "x"), 1});
  d.rule_set.default_value = col("B", "x");
  // depend_on lists a node name rather than a reference, and the assertion below shows that it is
  // not renamed.
  d.depend_on = {nn("B")};
  g.nodes.push_back(Node{nn("d"), NodeType{d}, std::nullopt});

  // left, right and the branch names are node names, not references, so they keep B; only the
  // join_on expressions are repointed.
  Join j{nn("B"), nn("B"), JoinMode::Left, {}, "_r", nn("B"), std::nullopt};
  j.join_on.emplace_back(col("B", "x"), col("B", "x"));
  g.nodes.push_back(Node{nn("j"), NodeType{j}, std::nullopt});
  g.nodes.push_back(Node{nn("f"), NodeType{Fork{{B()}}}, std::nullopt});
  GroupBy gb{{B()}, {Aggregation{Aggregation::Sum{B()}}, Aggregation{Aggregation::WeightedAvg{B(), B()}}},
             Condition(Condition::IsEmpty{col("B", "x")})};
  g.nodes.push_back(Node{nn("g"), NodeType{gb}, std::nullopt});
  g.nodes.push_back(Node{nn("u"), NodeType{Union{{nn("B")}, std::vector<ColumnName>{cn("x")}}}, std::nullopt});
  Unpivot up;
  up.retained_columns = {B()};
  up.column_mappings.push_back(ColumnMapping{ColumnSource{ColumnSource::ByName{B()}}, cn("B")});
  up.column_mappings.push_back(
      ColumnMapping{ColumnSource{ColumnSource::ByDataType{DataType::Int, {B(), ref("q", "x")}}}, cn("c")});
  g.nodes.push_back(Node{nn("p"), NodeType{up}, std::nullopt});
  // A group node's references are reached through its own visit method, so they are renamed like
  // those of the built-in kinds.
  g.nodes.push_back(group_node("grp", {B(), ref("q", "x")}));
  Table inner;
  inner.value_nodes = {B()};
  inner.table_operations.push_back(TableOperation{TableOperation::Sort{{SortBy{col("B", "x"), false, false}}}});
  inner.table_operations.push_back(TableOperation{TableOperation::Filter{Condition(Condition::IsEmpty{col("B", "x")})}});
  TableOperation::WithColumns wc;
  wc.columns.emplace_back(cn("B"), col("B", "x"));
  inner.table_operations.push_back(TableOperation{std::move(wc)});
  // The WithColumns target and the row-number column are column names called B, not references;
  // the text check below finds WithRowNumber still naming B.
  inner.table_operations.push_back(TableOperation{TableOperation::WithRowNumber{cn("B"), 3}});
  g.nodes.push_back(table_node("inner", inner));

  auto nodes = flat(g);
  // B is gone, merged into A, and every other node keeps its input position before the table t.
  ASSERT_EQ(node_names(nodes), (Strings{"A", "d", "j", "f", "g", "u", "p", "grp", "inner", "t"}));
  // After renaming no reference names B; the names that are not references stay.
  std::string text = compact(nodes);
  // A reference to B.x is written as the pair ["B","x"], so its absence from the compact JSON
  // shows that no reference names B any more.
  EXPECT_EQ(text.find("[\"B\",\"x\"]"), std::string::npos) << text;
  const auto& dn = *nodes[1].spec.get_if<DerivedNode>();
  EXPECT_EQ(dn.depend_on, std::vector<NodeName>{nn("B")});
  EXPECT_EQ(refs_in(dn.rule_set.default_value), (Strings{"A.x"}));
  const auto& jn = *nodes[2].spec.get_if<Join>();
  EXPECT_EQ(jn.left, nn("B"));
  EXPECT_EQ(jn.left_branch_name, nn("B"));
  EXPECT_EQ(refs_in(jn.join_on[0].second), (Strings{"A.x"}));
  EXPECT_EQ(texts(nodes[3].spec.get_if<Fork>()->value_nodes), (Strings{"A.x"}));
  // The whole GroupBy is compared: the attributes, both aggregation arguments and the filter
  // condition all point to A.x now.
  EXPECT_EQ(nodes[4].spec, (NodeType{GroupBy{{ref("A", "x")},
                                             {Aggregation{Aggregation::Sum{ref("A", "x")}},
                                              Aggregation{Aggregation::WeightedAvg{ref("A", "x"), ref("A", "x")}}},
                                             Condition(Condition::IsEmpty{col("A", "x")})}}));
  EXPECT_EQ(nodes[5].spec.get_if<Union>()->inputs, std::vector<NodeName>{nn("B")});
  const auto& pn = *nodes[6].spec.get_if<Unpivot>();
  EXPECT_EQ(texts(pn.retained_columns), (Strings{"A.x"}));
  EXPECT_EQ(pn.column_mappings[0].target_column, cn("B"));
  EXPECT_EQ(texts(as_test_group(nodes[7]).refs), (Strings{"A.x", "q.x"}));
  const Table& it = table_of(nodes[8]);
  EXPECT_EQ(texts(it.value_nodes), (Strings{"A.x"}));
  EXPECT_NE(text.find("{\"WithRowNumber\":[\"B\",3]}"), std::string::npos);
}

TEST(Flatten, KeepingNameClashesLeavesThemForTheFinalFlattening) {
  TableGraph g = table_with_columns("t", {"id"});
  g.nodes = {sql_node("id", "id", "orders"), sql_node("id", "id", "customers"),
             sql_node("o", "id", "orders")};
  // This variant returns the node list itself, with no result to check, and does not refuse
  // clashing names.
  auto nodes = flatten_keeping_name_clashes(g);
  // Both clashing nodes stay, unmerged; the other source node is kept too.
  EXPECT_EQ(node_names(nodes), (Strings{"id", "id", "o", "t"}));
  TableGraph again = table_with_columns("t2", {});
  again.nodes = std::move(nodes);
  // Feeding the kept clash back into flatten_table_graph reports it with the same message as a
  // direct flattening.
  auto r = flatten_table_graph(std::move(again));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Node name 'id' is used by two different nodes");
}

TEST(Flatten, CopiedGroupsAreIndependent) {
  Node a = group_node("g", {ref("B", "x")});
  // Copying the node clones its group, so renaming inside the flattened copy must not reach a.
  Node b = a;
  TableGraph g = table_with_columns("t", {});
  g.nodes = {sql_node("A", "x", "v"), sql_node("B", "x", "v"), std::move(b)};
  auto nodes = flat(g);
  // nodes[1] is the copied group, because B was merged into A and dropped from the list.
  EXPECT_EQ(texts(as_test_group(nodes[1]).refs), (Strings{"A.x"}));
  EXPECT_EQ(texts(as_test_group(a).refs), (Strings{"B.x"}));
}

}  // namespace
}  // namespace tavlo
