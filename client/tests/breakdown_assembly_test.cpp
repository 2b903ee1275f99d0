// Assembly of breakdown levels into one tree-ordered table, and the
// expansion of a Breakdown node group into ordinary nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dsl/expression_json.h"
#include "graph_test_util.h"
#include "node_group_builders/breakdown.h"

namespace tavlo {
namespace {

using testing::cn;
using testing::col;
using testing::column_names;
using testing::nn;
using testing::ref;

// A reference whose two parts are both the column name, so plain("price") reads as "price.price"
// in the input's value nodes.
NodeRef plain(std::string_view c) { return ref(c, c); }
std::string js(const Expression& e) { return expression_to_json(e); }

// Accepts only prefix + '@' + exactly seven alphanumerics (prefix length plus 8 in all), as in
// "TMP_PARENT_@a1B2c3D".
bool has_unique_suffix(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 8 || !name.starts_with(prefix) || name[prefix.size()] != '@') return false;
  return std::all_of(name.begin() + prefix.size() + 1, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::vector<NodeType::Kind> node_kinds(const std::vector<Node>& nodes) {
  std::vector<NodeType::Kind> out;
  for (const Node& n : nodes) out.push_back(n.spec.kind());
  return out;
}

std::size_t count_kind(const std::vector<Node>& nodes, NodeType::Kind k) {
  return std::count_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.spec.kind() == k; });
}

std::vector<TableOperation::Kind> kinds(const TableGraph& t) {
  std::vector<TableOperation::Kind> out;
  for (const TableOperation& op : t.table.table_operations) out.push_back(op.kind());
  return out;
}

TableGraph input_table() { return testing::table_with_columns("in", {"region", "city", "amount"}); }

// A breakdown keyed by the given attributes, with one Sum of "amount" as its value. No keys gives
// a single level, and each key adds one more level.
Breakdown keyed(std::vector<std::string> keys) {
  Breakdown b;
  for (const std::string& k : keys) b.attributes.push_back(plain(k));
  b.value_nodes = {Aggregation{Aggregation::Sum{plain("amount")}}};
  return b;
}

// Columns of a level table in output order: the aggregated value first, then the level bookkeeping
// columns.
const std::vector<std::string> kLevelColumns = {"amount",         "LEVEL_VALUE", "LEVEL_NAME", "NODE_ID",
                                                "PARENT_NODE_ID", "NODE_NAME"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The operations appended after the last climbing step's join.
void expect_tail(const TableGraph& t, std::size_t steps) {
  using K = TableOperation::Kind;
  // Only the last four operations are checked: two WithColumns/Select pairs. The path expression
  // is the second from the end.
  const auto& ops = t.table.table_operations;
  ASSERT_GE(ops.size(), 4u);
  const std::vector<K> all = kinds(t);
  const std::vector<K> tail(all.end() - 4, all.end());
  EXPECT_EQ(tail, (std::vector<K>{K::WithColumns, K::Select, K::WithColumns, K::Select}));

  const auto& path = std::get<TableOperation::WithColumns>(ops[ops.size() - 2].payload).columns;
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].first, cn("NODE_ORDER_PATH"));
  std::string parts;
  // Counts down from steps to 1 and then adds NODE_ORDER. For steps = 2 the parts are
  // NODE_ORDER_2, NODE_ORDER_1, NODE_ORDER, joined with '.' while skipping nulls.
  for (std::size_t i = steps; i >= 1; --i) parts += R"({"Value":{"Node":"NODE_ORDER_)" + std::to_string(i) + R"("}},)";
  EXPECT_EQ(js(path[0].second), R"({"StringConcat":{"expressions":[)" + parts +
                                    R"({"Value":{"Node":"NODE_ORDER"}}],"separator":".","ignore_nulls":true}})");
}

TEST(BreakdownAssembly, OneLevel) {
  // Without keys there is one level, so that level's table is used directly and no Union node is
  // made.
  BreakdownLevels levels = expand_breakdown_levels(keyed({}), input_table(), nn("totals"));
  const NodeName level_name = levels.levels[0].table.name;
  const NodeName fork_name = levels.fork_name;
  TableGraph t = assemble_breakdown(std::move(levels));

  EXPECT_EQ(t.name, nn("totals"));
  EXPECT_EQ(column_names(output_columns(t)), plus(kLevelColumns, {"NODE_ORDER", "NODE_ORDER_PATH"}));
  expect_tail(t, 1);
  EXPECT_EQ(count_kind(t.nodes, NodeType::Kind::Union), 0u);
  EXPECT_EQ(count_kind(t.nodes, NodeType::Kind::Join), 1u);
  // One fork splits the input for the levels, and the single climbing step adds the other.
  EXPECT_EQ(count_kind(t.nodes, NodeType::Kind::Fork), 2u);

  // The level table itself stands for the union, with the level fork after
  // the flattened input table.
  const auto find = [&](const NodeName& n) {
    return std::find_if(t.nodes.begin(), t.nodes.end(), [&](const Node& x) { return x.name == n; });
  };
  auto level = find(level_name);
  ASSERT_NE(level, t.nodes.end());
  const Table* level_table = level->spec.get_if<Table>();
  ASSERT_NE(level_table, nullptr);
  // The second-last operation numbers each parent's children from 1 in no set order (NODE_ORDER).
  // The last one copies PARENT_NODE_ID into a uniquely suffixed TMP_PARENT_ column that the
  // climbing join matches on.
  const auto& order = std::get<TableOperation::WithColumns>(level_table->table_operations.at(level_table->table_operations.size() - 2).payload).columns;
  EXPECT_EQ(order[0].first, cn("NODE_ORDER"));
  EXPECT_EQ(js(order[0].second), R"({"Over":{"input":{"RowNumber":{"offset":1}},"partition_by":[{"Value":{"Node":)"
                                 R"("PARENT_NODE_ID"}}],"order_by":null,"options":"GroupsToRows"}})");
  const auto& tp = std::get<TableOperation::WithColumns>(level_table->table_operations.back().payload).columns;
  EXPECT_TRUE(has_unique_suffix(tp[0].first.name.view(), "TMP_PARENT_"));
  EXPECT_EQ(js(tp[0].second), R"({"Value":{"Node":"PARENT_NODE_ID"}})");

  auto input = find(nn("in"));
  auto fork = find(fork_name);
  ASSERT_NE(input, t.nodes.end());
  ASSERT_NE(fork, t.nodes.end());
  // The level fork must come right after the input table in the node list.
  EXPECT_EQ(fork - input, 1);
  EXPECT_EQ(testing::texts(fork->spec.get_if<Fork>()->value_nodes),
            (std::vector<std::string>{"in.region", "in.city", "in.amount"}));

  // The result flattens without clashes.
  auto flat = flatten_table_graph(std::move(t));
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_EQ(flat.value().back().name, nn("totals"));
}

TEST(BreakdownAssembly, ClimbingStepsPerDepth) {
  for (std::size_t keys = 1; keys <= 3; ++keys) {
    SCOPED_TRACE(keys);
    std::vector<std::string> names = {"region", "city", "amount"};
    // Keeps the first `keys` names, so with three keys "amount" is also a key.
    names.resize(keys);
    BreakdownLevels levels = expand_breakdown_levels(keyed(names), input_table(), nn("tree"));
    std::vector<NodeName> level_names;
    for (const BreakdownLevel& l : levels.levels) level_names.push_back(l.table.name);
    TableGraph t = assemble_breakdown(std::move(levels));

    EXPECT_EQ(t.name, nn("tree"));
    EXPECT_EQ(count_kind(t.nodes, NodeType::Kind::Union), 1u);
    EXPECT_EQ(count_kind(t.nodes, NodeType::Kind::Join), keys);
    // One Join per climbing step, one fork per step, plus the level fork.
    EXPECT_EQ(count_kind(t.nodes, NodeType::Kind::Fork), keys + 1);
    expect_tail(t, keys);
    const auto union_node = std::find_if(t.nodes.begin(), t.nodes.end(),
                                         [](const Node& n) { return n.spec.kind() == NodeType::Kind::Union; });
    // The union takes the level tables in the order expand_breakdown_levels produced them.
    EXPECT_EQ(union_node->spec.get_if<Union>()->inputs, level_names);

    const std::vector<std::string> columns = column_names(output_columns(t));
    EXPECT_EQ(columns, plus(kLevelColumns, {"NODE_ORDER", "NODE_ORDER_PATH"}));

    // Every step's join looks the ancestor up by TP = JN and brings its order.
    for (const Node& n : t.nodes) {
      const Join* join = n.spec.get_if<Join>();
      if (join == nullptr) continue;
      EXPECT_EQ(join->join_mode, JoinMode::Left);
      ASSERT_EQ(join->join_on.size(), 1u);
      // Both join sides are uniquely suffixed names, so this looks only at the prefix and the '@'.
      EXPECT_TRUE(js(join->join_on[0].first).find("TMP_PARENT_@") != std::string::npos);
      EXPECT_TRUE(js(join->join_on[0].second).find("JOINED_NODE_ID_@") != std::string::npos);
    }
    auto flat = flatten_table_graph(std::move(t));
    ASSERT_TRUE(flat) << flat.error().message;
  }
}

TEST(BreakdownAssembly, ScalarColumnsAndReplacedLevels) {
  // One key gives two levels, so levels[1] is the keyed level.
  BreakdownLevels levels = expand_breakdown_levels(keyed({"region"}), input_table(), nn("first"));
  // A level replaced by the builder: its extra column joins the union columns.
  table_with_column(levels.levels[1].table, "EXTRA", col("NODE_NAME"));
  levels.scalar_columns.push_back({cn("k"), PredicateValue{PredicateValue::Int{3}}});
  // This scalar shares its name with the value column "amount". The expected columns below have no
  // "amount" in front, only one at the end among the scalars.
  levels.scalar_columns.push_back({cn("amount"), PredicateValue{PredicateValue::String{"x"}}});
  levels.scalar_columns.push_back({cn("flag"), PredicateValue{PredicateValue::Bool{true}}});
  levels.breakdown_name = nn("second");
  TableGraph t = assemble_breakdown(std::move(levels));

  EXPECT_EQ(t.name, nn("second"));
  const auto& ops = t.table.table_operations;
  ASSERT_GE(ops.size(), 3u);
  std::vector<std::string> scalars;
  // Each scalar becomes its own single-column WithColumns, in the order it was pushed, at the end
  // of the table.
  for (std::size_t i = ops.size() - 3; i < ops.size(); ++i) {
    const auto& cols = std::get<TableOperation::WithColumns>(ops[i].payload).columns;
    ASSERT_EQ(cols.size(), 1u);
    scalars.push_back(cols[0].first.name.str() + "=" + js(cols[0].second));
  }
  EXPECT_EQ(scalars, (std::vector<std::string>{R"(k={"Value":{"Int":3}})", R"(amount={"Value":{"String":"x"}})",
                                                R"(flag={"Value":{"Bool":true}})"}));
  EXPECT_EQ(column_names(output_columns(t)),
            (std::vector<std::string>{"LEVEL_VALUE", "LEVEL_NAME", "NODE_ID", "PARENT_NODE_ID", "NODE_NAME",
                                      "EXTRA", "NODE_ORDER", "NODE_ORDER_PATH", "k", "amount", "flag"}));
}

TEST(BreakdownAssembly, ForkUnionWithoutBranchesGivesTheInput) {
  ForkState fork;
  fork.base_table = input_table();
  fork.base_columns = output_columns(fork.base_table);
  fork.name = nn("f");
  // With no branches, the union comes back as the base table itself.
  EXPECT_EQ(union_breakdown_levels(std::move(fork)), input_table());
}

// ---- expansion of the node group ------------------------------------------------------------

const Table& input_of(const std::vector<Node>& nodes, std::string_view group_name) {
  // The group's input table is named "brk_input_<group>_" plus a unique suffix.
  const std::string prefix = "brk_input_" + std::string(group_name) + "_";
  auto it = std::find_if(nodes.begin(), nodes.end(),
                         [&](const Node& n) { return has_unique_suffix(n.name.name.view(), prefix); });
  EXPECT_NE(it, nodes.end());
  return *it->spec.get_if<Table>();
}

std::vector<std::string> select_names(const Table& t) {
  std::vector<std::string> out;
  // The input's first operation is a Select in which each column only copies the same-named
  // column. This returns those names in order.
  for (const auto& [name, e] : std::get<TableOperation::Select>(t.table_operations.at(0).payload).columns) {
    EXPECT_EQ(js(e), R"({"Value":{"Node":")" + name.name.str() + R"("}})");
    out.push_back(name.name.str());
  }
  return out;
}

TEST(BreakdownExpand, EmptyGroup) {
  std::vector<Node> nodes = BreakdownGroup().expand(nn("g"));
  const Table& input = input_of(nodes, "g");
  // An empty breakdown still gets an input table, with an empty Select and one GroupBy, and the
  // last node carries the group's name.
  EXPECT_TRUE(input.value_nodes.empty());
  ASSERT_EQ(input.table_operations.size(), 1u);
  EXPECT_TRUE(select_names(input).empty());
  EXPECT_EQ(nodes.back().name, nn("g"));
  EXPECT_EQ(count_kind(nodes, NodeType::Kind::Union), 0u);
  EXPECT_EQ(count_kind(nodes, NodeType::Kind::GroupBy), 1u);
}

TEST(BreakdownExpand, InputColumnsInReferenceOrder) {
  Breakdown b;
  b.attributes = {ref("src", "region")};
  b.value_nodes = {Aggregation{Aggregation::Sum{plain("region")}},
                   Aggregation{Aggregation::WeightedAvg{plain("price"), plain("qty")}}};
  b.filter = Condition(Condition::Greater{col("year"), testing::lit(2000)});
  b.level_operations.push_back(
      {std::nullopt, LevelOperation{LevelOperation::Sort{{SortBy{col("elsewhere"), false, false}}}}});
  const BreakdownGroup group(b);
  std::vector<Node> nodes = group.expand(nn("g"));
  const Table& input = input_of(nodes, "g");
  // Value nodes follow where the references appear: attributes, then each aggregation's columns,
  // then the filter. Repeats such as "region" are kept, and the sort column "elsewhere" is not
  // taken in.
  EXPECT_EQ(testing::texts(input.value_nodes),
            (std::vector<std::string>{"src.region", "region.region", "price.price", "qty.qty", ".year"}));
  EXPECT_EQ(select_names(input), (std::vector<std::string>{"region", "region", "price", "qty", "year"}));
  EXPECT_EQ(group.breakdown, b);  // expand only reads the group
  auto flat_names = testing::node_names(nodes);
  // Names made inside the expansion never clash with each other.
  EXPECT_EQ(std::set<std::string>(flat_names.begin(), flat_names.end()).size(), flat_names.size());
}

TEST(BreakdownExpand, NodeListOfTwoLevels) {
  Breakdown b = keyed({"region"});
  b.node_id_separator = "";
  std::vector<Node> nodes = BreakdownGroup(b).expand(nn("g"));
  using K = NodeType::Kind;
  // The climbing step's two branches and join; then the table it forked:
  // the two grouped levels, their union, the input table and the level
  // fork, and the united table itself; the step's fork; the result table.
  EXPECT_EQ(node_kinds(nodes), (std::vector<K>{K::Table, K::Table, K::Join, K::GroupBy, K::Table, K::Table,
                                               K::GroupBy, K::Table, K::Table, K::Union, K::Table, K::Fork,
                                               K::Table, K::Fork, K::Table}));
  EXPECT_TRUE(has_unique_suffix(nodes[5].name.name.view(), "brk_with_derived_g_lvl0_"));
  EXPECT_TRUE(has_unique_suffix(nodes[8].name.name.view(), "brk_with_derived_g_lvl1_"));
  EXPECT_TRUE(has_unique_suffix(nodes[10].name.name.view(), "brk_input_g_"));
  EXPECT_TRUE(has_unique_suffix(nodes[11].name.name.view(), "brk_fork_g_"));
  EXPECT_TRUE(has_unique_suffix(nodes[13].name.name.view(), "fork_"));
  EXPECT_EQ(nodes[2].spec.get_if<Join>()->left, nodes[0].name);
  EXPECT_EQ(nodes[2].spec.get_if<Join>()->right, nodes[1].name);
  EXPECT_EQ(nodes.back().name, nn("g"));
  // The separator reaches the node ids.
  const auto& with = std::get<TableOperation::WithColumns>(
      nodes[8].spec.get_if<Table>()->table_operations.at(1).payload);
  EXPECT_EQ(js(with.columns[2].second), R"({"StringConcat":{"expressions":[{"Value":{"String":"root"}},)"
                                        R"({"Coalesce":[{"Value":{"Node":"region"}},{"Value":{"String":"NULL"}}]}],)"
                                        R"("separator":"","ignore_nulls":true}})");
}

TEST(BreakdownExpand, DefaultSeparatorAndWindowVariant) {
  Breakdown b = keyed({"region"});
  // A Limit on levels 1 to 2 makes the expansion use window steps instead of GroupBy nodes.
  b.level_operations.push_back({LevelRange{1, 2}, LevelOperation{LevelOperation::Limit{std::nullopt, 3}}});
  std::vector<Node> nodes = BreakdownGroup(b).expand(nn("w"));
  EXPECT_EQ(count_kind(nodes, NodeType::Kind::GroupBy), 0u);
  EXPECT_EQ(nodes.back().name, nn("w"));
  const Table& input = input_of(nodes, "w");
  const auto& level1 = std::get<TableOperation::WithColumns>(input.table_operations.at(1).payload).columns;
  // Without a set separator, node ids are joined with ':'.
  EXPECT_NE(js(level1.at(2).second).find(R"("separator":":")"), std::string::npos);
  // The limit's steps follow level 1's columns on the input table.
  using TK = TableOperation::Kind;
  std::vector<TK> ops;
  for (const TableOperation& op : input.table_operations) ops.push_back(op.kind());
  // Level 1's columns, then the limit's row numbering, derived columns, Filter, and a Select
  // followed by one more WithColumns.
  EXPECT_EQ(ops, (std::vector<TK>{TK::Select, TK::WithColumns, TK::WithRowNumber, TK::WithColumns, TK::WithColumns,
                                  TK::Filter, TK::Select, TK::WithColumns}));
}

}  // namespace
}  // namespace tavlo
