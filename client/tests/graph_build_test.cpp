/*
 * Checks the builders that turn source nodes, joins, unions, group-bys and fork or partition
 * branches into a TableGraph: a node list plus a table of value nodes and table operations. Each
 * test builds inputs with helpers from graph_test_util.h, calls one builder and then inspects node
 * order, generated names, references and operations. Generated names are checked as a given prefix
 * plus a unique part with is_unique_name. join_tables and group_by_table change the graph they are
 * given in place. Failures come back as GraphError values carrying a kind and a message.
 */
#include <gtest/gtest.h>

#include <set>

#include "graph_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;
using Strings = std::vector<std::string>;

// std::get throws on a non-Select operation and .at() throws on a bad index, so a wrong shape
// makes the test fail with an error instead of reading the wrong entry.
const TableOperation::Select& select_at(const TableGraph& g, std::size_t i) {
  return std::get<TableOperation::Select>(g.table.table_operations.at(i).payload);
}

// Renders each selected column as name=reference, with '?' when the expression holds no reference
// or more than one.
Strings select_pairs(const TableOperation::Select& s) {
  Strings out;
  for (const auto& [name, expr] : s.columns) {
    Strings refs = refs_in(expr);
    out.push_back(name.name.str() + "=" + (refs.size() == 1 ? refs[0] : "?"));
  }
  return out;
}

// ---- tables over source nodes ------------------------------------------------

TEST(TableFromSourceNodes, ExistingColumnsOnly) {
  // With only existing columns, no new nodes are made. A single Select keeps each column's name,
  // and the output columns are qualified by the generated table name.
  TableGraph g = table_from_source_nodes(source_nodes_from_refs({}, {ref("n", "c1"), ref("n", "c2")}));
  EXPECT_TRUE(g.nodes.empty());
  EXPECT_EQ(texts(g.table.value_nodes), (Strings{"n.c1", "n.c2"}));
  ASSERT_EQ(g.table.table_operations.size(), 1u);
  EXPECT_EQ(select_pairs(select_at(g, 0)), (Strings{"c1=.c1", "c2=.c2"}));
  EXPECT_TRUE(is_unique_name(g.name.name.view(), "tbl_from_source_nodes_"));
  EXPECT_EQ(texts(output_columns(g)), (Strings{g.name.name.str() + ".c1", g.name.name.str() + ".c2"}));
}

TEST(TableFromSourceNodes, SourceAndDerivedColumns) {
  SourceNodeSet set;
  set.existing_columns = {ref("e", "old")};
  // The source node keeps its own name s. The derived node gets a generated name starting with
  // price_, and its value node uses the key price, not the node's own column_name ignored.
  set.source_nodes.emplace_back(ref("s", "s"), sql_node("s", std::nullopt, "v"));
  DerivedNode d;
  d.column_name = cn("ignored");
  set.derived_columns.emplace_back(cn("price"), d);
  // selection maps each output name to a source column name, in the order given.
  set.selection = {{cn("out"), cn("s")}, {cn("p"), cn("price")}};
  TableGraph g = table_from_source_nodes(std::move(set));

  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].name, nn("s"));
  const std::string derived = g.nodes[1].name.name.str();
  EXPECT_TRUE(is_unique_name(derived, "price_"));
  EXPECT_EQ(g.nodes[1].spec.kind(), NodeType::Kind::DerivedNode);
  EXPECT_FALSE(g.nodes[1].metadata.has_value());
  EXPECT_EQ(texts(g.table.value_nodes), (Strings{"e.old", "s.s", derived + ".price"}));
  EXPECT_EQ(select_pairs(select_at(g, 0)), (Strings{"out=.s", "p=.price"}));
  EXPECT_EQ(column_names(output_columns(g)), (Strings{"out", "p"}));
}

// Even an empty selection gives one Select, and two builds from the same set get different table
// names.
TEST(TableFromSourceNodes, EmptySelectionStillSelectsAndNamesDiffer) {
  SourceNodeSet set;
  set.existing_columns = {ref("n", "a")};
  TableGraph a = table_from_source_nodes(set);
  TableGraph b = table_from_source_nodes(set);
  ASSERT_EQ(a.table.table_operations.size(), 1u);
  EXPECT_TRUE(select_at(a, 0).columns.empty());
  EXPECT_TRUE(output_columns(a).empty());
  EXPECT_NE(a.name, b.name);
}

// column_name_or returns the node's own column name when it is set and the fallback otherwise.
// into_node writes defaults such as the empty projection and the Int data type.
TEST(SourceNodes, ColumnNameDefaultsAndReplacement) {
  HttpValueNode h;
  h.column_name = cn("hc");
  EXPECT_EQ(column_name_or(h, cn("fallback")), cn("hc"));
  SqlValueNode s;
  EXPECT_EQ(column_name_or(s, cn("fallback")), cn("fallback"));
  set_column_name(s, cn("z"));
  EXPECT_EQ(s.column_name, cn("z"));
  Node n = into_node(s, nn("node"));
  EXPECT_EQ(compact({n}),
            "[{\"name\":\"node\",\"spec\":{\"type\":\"SqlValueNode\",\"sql_projection\":\"\","
            "\"data_view_name\":\"\",\"data_type\":\"Int\",\"column_name\":\"z\"}}]");
}

// ---- joins ---------------------------------------------------------------------

struct JoinCase {
  const char* what;
  JoinMode mode;
  std::optional<std::string> suffix;
  Strings right_columns;
  Strings expected;  // joined column names
  std::string written_suffix;
};

// A right column whose name matches a left column gets the suffix: _right by default, or nothing
// when the suffix is empty, which leaves a duplicate id. Semi and anti joins keep only the left
// columns. The last case shows that only left names are checked: id_right does not clash, but id
// becomes id_right too, so the name appears twice.
TEST(JoinTables, JoinedColumns) {
  const JoinCase cases[] = {
      {"default suffix", JoinMode::Inner, std::nullopt, {"id", "b"}, {"id", "a", "id_right", "b"}, "_right"},
      {"given suffix", JoinMode::Left, "_r", {"id", "b"}, {"id", "a", "id_r", "b"}, "_r"},
      {"semi keeps only left", JoinMode::Semi, std::nullopt, {"id", "b"}, {"id", "a"}, "_right"},
      {"anti keeps only left", JoinMode::Anti, std::nullopt, {"id", "b"}, {"id", "a"}, "_right"},
      {"empty suffix is a suffix", JoinMode::Full, "", {"id"}, {"id", "a", "id"}, ""},
      {"right columns compare with left only", JoinMode::Inner, std::nullopt, {"id_right", "id"},
       {"id", "a", "id_right", "id_right"}, "_right"},
  };
  for (const JoinCase& c : cases) {
    TableGraph left = table_with_columns("A", {"id", "a"});
    TableGraph right = table_with_columns("B", c.right_columns);
    // join_tables rewrites left in place, so everything checked below reads from left.
    join_tables(left, right, c.mode, {}, c.suffix);

    const std::string join_name = left.nodes.back().name.name.str();
    EXPECT_TRUE(is_unique_name(join_name, "join_A_B")) << c.what;
    EXPECT_TRUE(is_unique_name(left.name.name.view(), join_name + "_table")) << c.what;
    EXPECT_EQ(column_names(left.table.value_nodes), c.expected) << c.what;
    // Every joined value node points at the join node, not at A or B.
    for (const NodeRef& r : left.table.value_nodes) EXPECT_EQ(r.node_name.name.str(), join_name);
    EXPECT_TRUE(left.table.table_operations.empty());
    // Flattened left, flattened right, then the join node.
    EXPECT_EQ(node_names(left.nodes), (Strings{"A", "B", join_name})) << c.what;
    const Join& j = *left.nodes.back().spec.get_if<Join>();
    EXPECT_EQ(j.left, nn("A"));
    EXPECT_EQ(j.right, nn("B"));
    EXPECT_EQ(j.join_mode, c.mode);
    EXPECT_EQ(j.suffix, c.written_suffix) << c.what;
    // A plain join sets neither branch name.
    EXPECT_FALSE(j.left_branch_name || j.right_branch_name);
  }
}

TEST(JoinTables, KeepsBothSidesNodesAndJoinOn) {
  TableGraph left = table_with_columns("A", {"x"});
  // Both sides hold a node named s with equal content. join_tables keeps both copies in place;
  // only flatten_table_graph merges the equal repeat.
  left.nodes = {sql_node("s", "s", "v")};
  TableGraph right = table_with_columns("B", {"y"});
  right.nodes = {sql_node("s", "s", "v"), sql_node("r", "r", "v")};
  std::vector<JoinOn> on;
  on.emplace_back(col("__LEFT__", "x"), col("__RIGHT__", "y"));
  join_tables(left, right, JoinMode::Inner, std::move(on), std::nullopt);
  Strings names = node_names(left.nodes);
  EXPECT_EQ(Strings(names.begin(), names.end() - 1), (Strings{"s", "A", "s", "r", "B"}));
  const Join& j = *left.nodes.back().spec.get_if<Join>();
  ASSERT_EQ(j.join_on.size(), 1u);
  EXPECT_EQ(refs_in(j.join_on[0].first), (Strings{"__LEFT__.x"}));
  // The final flattening drops the equal repeat of s.
  auto flat = flatten_table_graph(left);
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(flat.value().size(), 6u);
}

// Two source nodes both named id that read different views are not equal, so flattening reports a
// Value error instead of merging them.
TEST(JoinTables, SameNamedSourceColumnsFromTwoViewsFailTheFinalFlattening) {
  TableGraph left = table_from_source_nodes([] {
    SourceNodeSet s;
    s.source_nodes.emplace_back(ref("id", "id"), sql_node("id", std::nullopt, "orders"));
    s.selection = {{cn("id"), cn("id")}};
    return s;
  }());
  TableGraph right = table_from_source_nodes([] {
    SourceNodeSet s;
    s.source_nodes.emplace_back(ref("id", "id"), sql_node("id", std::nullopt, "customers"));
    s.selection = {{cn("id"), cn("id")}};
    return s;
  }());
  join_tables(left, right, JoinMode::Inner, {}, std::nullopt);
  auto r = flatten_table_graph(left);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GraphError::Kind::Value);
  EXPECT_EQ(r.error().message, "Node name 'id' is used by two different nodes");
}

// After the join, __RIGHT__ references go to the join table, suffixed when they clash with a left
// name (id becomes id_right), and __LEFT__ references go to the join table unchanged. Other
// references are left alone. The final Select lists the left columns not given again (only id,
// since v is redefined), then the new columns in the order given.
TEST(TableWithColumnsFrom, RewritesSentinelsAndSelects) {
  TableGraph table = table_with_columns("A", {"id", "v"});
  TableGraph other = table_with_columns("B", {"id", "w"});
  std::vector<std::pair<std::string, Expression>> cols;
  cols.emplace_back("w2", col("__RIGHT__", "w"));
  Expression plus(Expression::BinaryExpression{BinaryOperator::Add, box(col("__LEFT__", "v")), box(lit(1))});
  cols.emplace_back("v", std::move(plus));
  cols.emplace_back("r", col("__RIGHT__", "id"));
  cols.emplace_back("keep", Expression(Expression::Coalesce{{col("n", "q"), col("q")}}));
  table_with_columns_from(table, other, std::move(cols), JoinMode::Left, {});

  const std::string T = table.name.name.str();
  EXPECT_TRUE(T.find("_table@") != std::string::npos);
  const Join& j = *table.nodes.back().spec.get_if<Join>();
  EXPECT_EQ(j.suffix, "_right");
  EXPECT_EQ(j.join_mode, JoinMode::Left);
  ASSERT_EQ(table.table.table_operations.size(), 2u);
  const auto& with = std::get<TableOperation::WithColumns>(table.table.table_operations[0].payload);
  ASSERT_EQ(with.columns.size(), 4u);
  EXPECT_EQ(refs_in(with.columns[0].second), (Strings{T + ".w"}));
  EXPECT_EQ(refs_in(with.columns[1].second), (Strings{T + ".v"}));
  EXPECT_EQ(refs_in(with.columns[2].second), (Strings{T + ".id_right"}));
  EXPECT_EQ(refs_in(with.columns[3].second), (Strings{"n.q", ".q"}));
  EXPECT_EQ(select_pairs(select_at(table, 1)), (Strings{"id=.id", "w2=.w2", "v=.v", "r=.r", "keep=.keep"}));
  EXPECT_EQ(column_names(output_columns(table)), (Strings{"id", "w2", "v", "r", "keep"}));
}

// ---- forks: joining branches ----------------------------------------------------

ForkState fork_with(std::vector<std::string> branch_names) {
  ForkState f;
  f.name = nn("F");
  for (const auto& n : branch_names) f.branches.push_back(table_with_columns(n, {"c"}));
  return f;
}

// The joined branch ends up at the smaller of the two indices and the other branch is removed, so
// later branches move down, as b1 or b2 lands at index 1.
TEST(ForkJoinBranches, JoinsInPlace) {
  ForkState f = fork_with({"b0", "b1", "b2"});
  ASSERT_FALSE(fork_join_branches(f, 2, 0, JoinMode::Inner, {}, std::nullopt).has_value());
  ASSERT_EQ(f.branches.size(), 2u);
  const Join& j = *f.branches[0].nodes.back().spec.get_if<Join>();
  EXPECT_EQ(j.left, nn("b2"));
  EXPECT_EQ(j.right, nn("b0"));
  EXPECT_EQ(f.branches[1].name, nn("b1"));

  ForkState g = fork_with({"b0", "b1", "b2"});
  ASSERT_FALSE(fork_join_branches(g, 0, 1, JoinMode::Left, {}, "_x").has_value());
  EXPECT_EQ(g.branches[0].nodes.back().spec.get_if<Join>()->left, nn("b0"));
  EXPECT_EQ(g.branches[1].name, nn("b2"));
}

// Range checks come before the self-join check, as {5,5} reports Index and not Value. Every
// failure leaves the fork unchanged: still three branches, with no node added to the first one.
TEST(ForkJoinBranches, RefusesBadIndices) {
  struct Case {
    std::size_t left, right;
    GraphError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, GraphError::Kind::Value, "Cannot join branch 0 with itself"},
      {3, 0, GraphError::Kind::Index, "Branch index 3 is out of range: the fork has 3 finished branches"},
      {1, 7, GraphError::Kind::Index, "Branch index 7 is out of range: the fork has 3 finished branches"},
      {5, 5, GraphError::Kind::Index, "Branch index 5 is out of range: the fork has 3 finished branches"},
  };
  for (const Case& c : cases) {
    ForkState f = fork_with({"b0", "b1", "b2"});
    auto err = fork_join_branches(f, c.left, c.right, JoinMode::Inner, {}, std::nullopt);
    ASSERT_TRUE(err.has_value()) << c.left << "," << c.right;
    EXPECT_EQ(err->kind, c.kind);
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(node_names(f.branches[0].nodes), Strings{});
    EXPECT_EQ(f.branches.size(), 3u);
    EXPECT_EQ(f.branches[2].name, nn("b2"));
  }
}

// ---- unions --------------------------------------------------------------------

TEST(UnionTables, SingleTableIsReturnedUntouched) {
  TableGraph a = table_with_columns("A", {"x"});
  a.nodes = {sql_node("s", "s", "v")};
  TableGraph copy = a;
  EXPECT_EQ(union_tables({a}), copy);
}

// Each input's own nodes come first, then the input table itself as a node, then the Union node.
// Value nodes repeat for each input, while output columns list x and y once.
TEST(UnionTables, NodesValueNodesAndNames) {
  TableGraph a = table_with_columns("A", {"x", "y"});
  a.nodes = {sql_node("s", "s", "v")};
  TableGraph b = table_with_columns("B", {"x", "y"});
  b.nodes = {sql_node("r", "r", "v")};
  TableGraph u = union_tables({a, b});

  const std::string U = u.nodes.back().name.name.str();
  EXPECT_TRUE(is_unique_name(U, "union_"));
  EXPECT_TRUE(is_unique_name(u.name.name.view(), "table_"));
  EXPECT_EQ(node_names(u.nodes), (Strings{"s", "A", "r", "B", U}));
  EXPECT_EQ(*u.nodes[1].spec.get_if<Table>(), a.table);
  const Union& un = *u.nodes.back().spec.get_if<Union>();
  EXPECT_EQ(un.inputs, (std::vector<NodeName>{nn("A"), nn("B")}));
  EXPECT_FALSE(un.columns.has_value());
  EXPECT_EQ(texts(u.table.value_nodes), (Strings{U + ".x", U + ".y", U + ".x", U + ".y"}));
  EXPECT_EQ(column_names(output_columns(u)), (Strings{"x", "y"}));
  EXPECT_TRUE(u.table.table_operations.empty());
}

// A union of one table with itself lists the input twice but yields only one set of value nodes.
// An empty input list still gives a Union node, with no inputs and no value nodes.
TEST(UnionTables, SameTableTwiceAndNone) {
  TableGraph a = table_with_columns("A", {"x", "y"});
  TableGraph u = union_tables({a, a});
  const std::string U = u.nodes.back().name.name.str();
  EXPECT_EQ(texts(u.table.value_nodes), (Strings{U + ".x", U + ".y"}));
  EXPECT_EQ(u.nodes.back().spec.get_if<Union>()->inputs, (std::vector<NodeName>{nn("A"), nn("A")}));

  TableGraph none = union_tables({});
  ASSERT_EQ(none.nodes.size(), 1u);
  EXPECT_TRUE(none.nodes[0].spec.get_if<Union>()->inputs.empty());
  EXPECT_TRUE(none.table.value_nodes.empty());
}

// ---- group-bys -------------------------------------------------------------------

TEST(GroupByTable, QualifiesReferencesAndOrdersNodes) {
  TableGraph t = table_with_columns("T", {"k", "v", "p", "w"});
  t.nodes = {sql_node("s", "s", "v")};
  t.table.table_operations.push_back(TableOperation{TableOperation::Limit{std::nullopt, 5}});
  Table old_table = t.table;
  GroupSpec g;
  g.attributes = {ref("", "k")};
  g.value_nodes = {Aggregation{Aggregation::Sum{ref("", "v")}},
                   Aggregation{Aggregation::WeightedAvg{ref("x", "p"), ref("", "w")}}};
  g.filter = Condition(Condition::And{{Condition(Condition::IsEmpty{col("k")}),
                                       Condition(Condition::IsEmpty{col("other", "v")})}});
  group_by_table(t, std::move(g));

  const std::string G = t.nodes[1].name.name.str();
  EXPECT_TRUE(is_unique_name(G, "group_by"));
  EXPECT_EQ(node_names(t.nodes), (Strings{"s", G, "T"}));
  EXPECT_EQ(*t.nodes[2].spec.get_if<Table>(), old_table);
  EXPECT_EQ(texts(t.table.value_nodes), (Strings{G + ".k", G + ".v", G + ".p"}));
  EXPECT_TRUE(t.table.table_operations.empty());
  EXPECT_TRUE(is_unique_name(t.name.name.view(), "table_"));
  const GroupBy& gb = *t.nodes[1].spec.get_if<GroupBy>();
  EXPECT_EQ(texts(gb.attributes), (Strings{"T.k"}));
  EXPECT_EQ(gb.value_nodes[0], (Aggregation{Aggregation::Sum{ref("T", "v")}}));
  EXPECT_EQ(gb.value_nodes[1], (Aggregation{Aggregation::WeightedAvg{ref("T", "p"), ref("T", "w")}}));
  Strings filter_refs;
  visit_condition_node_refs_b(gb.filter, [&](const NodeRef& r) { filter_refs.push_back(texts({r})[0]); });
  EXPECT_EQ(filter_refs, (Strings{"T.k", "T.v"}));
}

// ---- branches --------------------------------------------------------------------

TEST(Branches, ForkBranchNames) {
  ForkState f;
  f.name = nn("fork_@abcdefg");
  f.base_columns = {ref("base", "a"), ref("base", "b")};
  TableGraph b0 = new_fork_branch(f);
  EXPECT_TRUE(is_unique_name(b0.name.name.view(), "fork_@abcdefgtable_branch_0_"));
  EXPECT_EQ(texts(b0.table.value_nodes), (Strings{"fork_@abcdefg.a", "fork_@abcdefg.b"}));
  EXPECT_EQ(select_pairs(select_at(b0, 0)), (Strings{"a=.a", "b=.b"}));
  EXPECT_TRUE(b0.nodes.empty());
  f.branches.push_back(std::move(b0));
  // branch_table_name builds the name for the next branch from the current branch count, here 1
  // after one branch was added.
  TableGraph b1 = branch_table_name(f);
  EXPECT_TRUE(is_unique_name(b1.name.name.view(), "fork_@abcdefgtable_branch_1_"));
}

// Partition branch names carry no unique suffix. Each branch selects the base columns and then
// filters by its condition. After the two calls, two conditions are recorded, the first being
// cond.
TEST(Branches, PartitionBranchNamesAndFilter) {
  PartitionState p;
  p.name = nn("P");
  p.base_columns = {ref("base", "a")};
  Condition cond(Condition::IsEmpty{col("a")});
  auto [t0, n0] = partition_branch_name(p, cond);
  EXPECT_EQ(n0, 0u);
  EXPECT_EQ(t0.name, nn("Ppartition_branch_0"));
  ASSERT_EQ(t0.table.table_operations.size(), 2u);
  EXPECT_EQ(select_pairs(select_at(t0, 0)), (Strings{"a=.a"}));
  EXPECT_EQ(t0.table.table_operations[1], (TableOperation{TableOperation::Filter{cond}}));
  EXPECT_EQ(texts(t0.table.value_nodes), (Strings{"P.a"}));
  p.branches.push_back(std::move(t0));
  auto [t1, n1] = new_partition_branch(p, Condition());
  EXPECT_EQ(n1, 1u);
  EXPECT_EQ(t1.name, nn("Ppartition_branch_1"));
  EXPECT_EQ(p.conditions.size(), 2u);
  EXPECT_EQ(p.conditions[0], cond);
}

}  // namespace
}  // namespace tavlo
