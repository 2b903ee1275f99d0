// The level tables of a breakdown: hierarchy expressions, the level column
// map, the level operations and both variants of the level loop.
#include <gtest/gtest.h>

#include <limits>

#include "dsl/expression_builders.h"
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

// Both names are `c`; in expected JSON such a reference appears as a bare string.
NodeRef plain(std::string_view c) { return ref(c, c); }

// Serializes expressions and conditions to JSON text, so the tests can compare whole trees as
// strings.
std::string js(const Expression& e) { return expression_to_json(e); }
std::string js(const Condition& c) { return condition_to_json(c); }

// Two keys, so breakdowns built from them have levels 0, 1 and 2.
const std::vector<NodeRef> kRegionCity = {plain("region"), plain("city")};

// "@" and seven characters of A-Z, a-z, 0-9 at the end of `name`, after `prefix`.
bool has_unique_suffix(std::string_view name, std::string_view prefix) {
  // The total length fixes the suffix at exactly eight characters. A wrong length or prefix fails
  // before any character is inspected.
  if (name.size() != prefix.size() + 8 || name.substr(0, prefix.size()) != prefix) return false;
  if (name[prefix.size()] != '@') return false;
  // The cast to unsigned char keeps isalnum defined for characters with negative char values.
  for (char c : name.substr(prefix.size() + 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The kinds of the table's operations, in the order they were appended.
std::vector<TableOperation::Kind> kinds(const TableGraph& t) {
  std::vector<TableOperation::Kind> out;
  for (const TableOperation& op : t.table.table_operations) out.push_back(op.kind());
  return out;
}

template <class Op>
const Op& op_at(const TableGraph& t, std::size_t i) {
  const Op* op = std::get_if<Op>(&t.table.table_operations.at(i).payload);
  EXPECT_NE(op, nullptr) << "operation " << i;
  static const Op empty{};
  return op ? *op : empty;
}

// Column names of name/expression pairs, in their stored order.
std::vector<std::string> names_of(const std::vector<NamedExpression>& cols) {
  std::vector<std::string> out;
  for (const auto& [name, e] : cols) out.push_back(name.name.str());
  return out;
}

// ---- hierarchy expressions -----------------------------------------------------------

TEST(BreakdownHierarchy, LevelZero) {
  // At level 0 LEVEL_VALUE is 0 and LEVEL_NAME is "totals". NODE_ID concatenates only "root" with
  // ignore_nulls true. PARENT_NODE_ID concatenates a single typed null with ignore_nulls false.
  // NODE_NAME is the literal "root".
  EXPECT_EQ(js(level_value_expression(0)), R"({"Value":{"Int":0}})");
  EXPECT_EQ(js(level_name_expression(kRegionCity, 0)), R"({"Value":{"String":"totals"}})");
  EXPECT_EQ(js(node_id_expression(kRegionCity, 0, ":")),
            R"({"StringConcat":{"expressions":[{"Value":{"String":"root"}}],"separator":":","ignore_nulls":true}})");
  EXPECT_EQ(js(parent_node_id_expression(kRegionCity, 0, ":")),
            R"({"StringConcat":{"expressions":[{"Value":{"Null":"String"}}],"separator":":","ignore_nulls":false}})");
  EXPECT_EQ(js(node_name_expression(kRegionCity, 0)), R"({"Value":{"String":"root"}})");
}

TEST(BreakdownHierarchy, DeepestLevelWithKeys) {
  // Each key is wrapped in Coalesce with the string "NULL", so a missing key value still
  // contributes text to ids and names.
  const std::string region = R"({"Coalesce":[{"Value":{"Node":"region"}},{"Value":{"String":"NULL"}}]})";
  const std::string city = R"({"Coalesce":[{"Value":{"Node":"city"}},{"Value":{"String":"NULL"}}]})";
  const std::string root = R"({"Value":{"String":"root"}})";
  EXPECT_EQ(js(level_value_expression(2)), R"({"Value":{"Int":2}})");
  // LEVEL_NAME at level k is the column name of the k-th key, here city for level 2.
  EXPECT_EQ(js(level_name_expression(kRegionCity, 2)), R"({"Value":{"String":"city"}})");
  // The node id at level k joins "root" and the first k keys. The given separator, even an empty
  // one, is passed through unchanged.
  EXPECT_EQ(js(node_id_expression(kRegionCity, 2, "")),
            R"({"StringConcat":{"expressions":[)" + root + "," + region + "," + city +
                R"(],"separator":"","ignore_nulls":true}})");
  // The parent id joins "root" and the first k-1 keys, here region only, with ignore_nulls false.
  EXPECT_EQ(js(parent_node_id_expression(kRegionCity, 2, "/")),
            R"({"StringConcat":{"expressions":[)" + root + "," + region +
                R"(],"separator":"/","ignore_nulls":false}})");
  // NODE_NAME is the level's own key joined with an empty string literal and no separator.
  EXPECT_EQ(js(node_name_expression(kRegionCity, 2)),
            R"({"StringConcat":{"expressions":[)" + city +
                R"(,{"Value":{"String":""}}],"separator":"","ignore_nulls":false}})");
  // Keys are read by column name alone, whatever node they name.
  EXPECT_EQ(js(node_id_expression({ref("src", "region")}, 1, ":")),
            js(node_id_expression({plain("region")}, 1, ":")));
}

TEST(BreakdownHierarchy, AggregationNames) {
  // Each name maps to its Aggregation variant over plain(column).
  EXPECT_EQ(breakdown_aggregation("x", "sum"), (Aggregation{Aggregation::Sum{plain("x")}}));
  EXPECT_EQ(breakdown_aggregation("x", "avg"), (Aggregation{Aggregation::Avg{plain("x")}}));
  EXPECT_EQ(breakdown_aggregation("x", "median"), (Aggregation{Aggregation::Median{plain("x")}}));
  EXPECT_EQ(breakdown_aggregation("x", "unique"), (Aggregation{Aggregation::Unique{plain("x")}}));
  // Matching is exact and lowercase: capitalised forms, "average", "count" and the empty string
  // all give nullopt.
  for (std::string_view bad : {"Sum", "average", "SUM", "", "count"})
    EXPECT_EQ(breakdown_aggregation("x", bad), std::nullopt) << bad;
}

// ---- level column map ----------------------------------------------------------------------

std::vector<std::string> map_names(const LevelColumns& cols) {
  std::vector<std::string> out;
  for (const auto& [name, c] : cols) out.push_back(name.str());
  return out;
}

// With no keys the map has only level 0. There is nothing to partition by, so no column is wrapped
// in a window.
TEST(BreakdownColumnMap, NoKeysIsOneUnwindowedLevel) {
  Breakdown b;
  b.value_nodes = {Aggregation{Aggregation::Sum{plain("amount")}}};
  LevelColumnMap map = build_level_column_map(b);
  ASSERT_EQ(map.size(), 1u);
  const LevelColumns& level0 = map.at(0);
  EXPECT_EQ(map_names(level0), (std::vector<std::string>{"LEVEL_NAME", "LEVEL_VALUE", "NODE_ID",
                                                         "NODE_NAME", "PARENT_NODE_ID", "amount"}));
  // Every temporary is named LEVEL_<level>_<column>_<id>, with one id shared by all columns of the
  // map. Removing the NODE_ID prefix leaves that id, which the loop then checks against each
  // column.
  const std::string id = level0.at(SharedName("NODE_ID")).temporary_name.substr(std::string("LEVEL_0_NODE_ID_").size());
  EXPECT_TRUE(has_unique_suffix(id, ""));
  for (const auto& [name, c] : level0) {
    EXPECT_EQ(c.temporary_name, "LEVEL_0_" + name.str() + "_" + id);
    EXPECT_FALSE(c.expression.is<Expression::Over>()) << name.str();
  }
  // No separator is set here, so the node id uses ":".
  EXPECT_EQ(js(level0.at(SharedName("NODE_ID")).expression), js(node_id_expression({}, 0, ":")));
  EXPECT_EQ(js(level0.at(SharedName("amount")).expression),
            R"({"AggExpression":{"Sum":{"Value":{"Node":"amount"}}}})");

  // A fresh id per map.
  LevelColumnMap again = build_level_column_map(b);
  EXPECT_NE(again.at(0).at(SharedName("NODE_ID")).temporary_name,
            level0.at(SharedName("NODE_ID")).temporary_name);
}

// Level k wraps each column in an Over partitioned by the first k keys. The partition keeps the
// keys' node names (["src","region"]), while the id expression reads only their column names.
// There is no order_by, and the options are GroupsToRows.
TEST(BreakdownColumnMap, WindowsPartitionByTheLevelsKeys) {
  Breakdown b;
  b.attributes = {ref("src", "region"), plain("city")};
  b.node_id_separator = "";
  LevelColumnMap map = build_level_column_map(b);
  ASSERT_EQ(map.size(), 3u);
  const Expression& id1 = map.at(1).at(SharedName("NODE_ID")).expression;
  EXPECT_EQ(js(id1), R"({"Over":{"input":)" + js(node_id_expression(b.attributes, 1, "")) +
                         R"(,"partition_by":[{"Value":{"Node":["src","region"]}}],"order_by":null,"options":"GroupsToRows"}})");
  const Expression& value2 = map.at(2).at(SharedName("LEVEL_VALUE")).expression;
  EXPECT_EQ(js(value2), R"({"Over":{"input":{"Value":{"Int":2}},"partition_by":[{"Value":{"Node":["src","region"]}},)"
                        R"({"Value":{"Node":"city"}}],"order_by":null,"options":"GroupsToRows"}})");
  // Temporaries of deeper levels follow the same LEVEL_<level>_<column>_ pattern, and the id
  // starts with "@".
  EXPECT_TRUE(map.at(2).at(SharedName("NODE_ID")).temporary_name.starts_with("LEVEL_2_NODE_ID_@"));
}

TEST(BreakdownColumnMap, AggregationExpressionsAndReplacement) {
  Breakdown b;
  b.value_nodes = {Aggregation{Aggregation::Sum{plain("amount")}},
                   Aggregation{Aggregation::Median{plain("amount")}},
                   Aggregation{Aggregation::WeightedSum{plain("price"), ref("t", "qty")}},
                   Aggregation{Aggregation::Unique{plain("u")}},
                   Aggregation{Aggregation::Avg{plain("NODE_NAME")}}};
  const LevelColumnMap map = build_level_column_map(b);
  const LevelColumns& cols = map.at(0);
  // Eight columns: the five hierarchy columns plus amount, price and u. The two amount
  // aggregations share one entry, and the later Median replaces the Sum. The Avg named NODE_NAME
  // replaces the hierarchy column instead of adding one.
  EXPECT_EQ(cols.size(), 8u);
  EXPECT_EQ(js(cols.at(SharedName("amount")).expression),
            R"({"AggExpression":{"Median":{"Value":{"Node":"amount"}}}})");
  // A WeightedSum is keyed by its value column and sums value times weight, keeping the weight's
  // node name.
  EXPECT_EQ(js(cols.at(SharedName("price")).expression),
            R"({"AggExpression":{"Sum":{"BinaryExpression":{"operator":"Multiply","left":{"Value":{"Node":"price"}},)"
            R"("right":{"Value":{"Node":["t","qty"]}}}}}})");
  // Unique yields the value when exactly one distinct value exists in the group, and a typed null
  // otherwise.
  EXPECT_EQ(js(cols.at(SharedName("u")).expression),
            R"({"RuleSet":{"rules":[{"condition":{"Equals":[{"AggExpression":{"NUnique":{"Value":{"Node":"u"}}}},)"
            R"({"Value":{"Int":1}},false]},"on_match":{"Value":{"Node":"u"}},"priority":null}],)"
            R"("default":{"Null":{"Value":{"Node":"u"}}}}})");
  // An aggregation named like a hierarchy column takes its place.
  EXPECT_EQ(js(cols.at(SharedName("NODE_NAME")).expression),
            R"({"AggExpression":{"Mean":{"Value":{"Node":"NODE_NAME"}}}})");
}

// ---- level operations ------------------------------------------------------------------------

Breakdown with_ops(std::vector<LevelOperationEntry> ops, std::vector<NodeRef> keys = kRegionCity) {
  Breakdown b;
  b.attributes = std::move(keys);
  b.value_nodes = {Aggregation{Aggregation::Sum{plain("amount")}}};
  b.level_operations = std::move(ops);
  return b;
}

LevelOperation limit_op(std::optional<std::int64_t> offset, std::optional<std::uint32_t> limit) {
  return LevelOperation{LevelOperation::Limit{offset, limit}};
}
LevelOperation filter_op(Condition c) { return LevelOperation{LevelOperation::Filter{std::move(c)}}; }

// A plain table "in" with columns region, city and amount.
TableGraph input_table() { return testing::table_with_columns("in", {"region", "city", "amount"}); }

TEST(BreakdownLevelOperations, LimitExampleOperationOrder) {
  Breakdown b = with_ops({{LevelRange{1, 2}, limit_op(std::nullopt, 2)}});
  LevelColumnMap map = build_level_column_map(b);
  TableGraph t = apply_level_operations(b, input_table(), map);
  using K = TableOperation::Kind;
  // Levels are added deepest first. Each level's operations follow its own WithColumns. The range
  // 1..2 covers only level 1, so the limit's five operations sit between the level 1 and level 0
  // columns.
  EXPECT_EQ(kinds(t), (std::vector<K>{K::WithColumns, K::WithColumns, K::WithRowNumber, K::WithColumns,
                                      K::WithColumns, K::Filter, K::Select, K::WithColumns}));
  auto temps = [&](std::uint64_t level) {
    std::vector<std::string> out;
    for (const auto& [name, c] : map.at(level)) out.push_back(c.temporary_name);
    return out;
  };
  EXPECT_EQ(names_of(op_at<TableOperation::WithColumns>(t, 0).columns), temps(2));
  EXPECT_EQ(names_of(op_at<TableOperation::WithColumns>(t, 1).columns), temps(1));
  EXPECT_EQ(names_of(op_at<TableOperation::WithColumns>(t, 7).columns), temps(0));

  // The limit numbers rows, without an offset.
  const std::string rn = op_at<TableOperation::WithRowNumber>(t, 2).column_name.name.str();
  EXPECT_TRUE(has_unique_suffix(rn, "BRK_LIMIT_row_number"));
  EXPECT_EQ(op_at<TableOperation::WithRowNumber>(t, 2).offset, std::nullopt);
  const auto& mrn = op_at<TableOperation::WithColumns>(t, 3).columns.at(0);
  EXPECT_TRUE(has_unique_suffix(mrn.first.name.view(), "BRK_LIMIT_min_row_number"));
  const std::string t_id = map.at(1).at(SharedName("NODE_ID")).temporary_name;
  const std::string t_parent = map.at(1).at(SharedName("PARENT_NODE_ID")).temporary_name;
  // Each node takes the minimum row number over its rows, partitioned by the level's NODE_ID
  // temporary.
  EXPECT_EQ(js(mrn.second), R"({"Over":{"input":{"AggExpression":{"Min":{"input":{"Value":{"Node":")" + rn +
                                R"("}},"propagate_nans":false}}},"partition_by":[{"Value":{"Node":")" + t_id +
                                R"("}}],"order_by":null,"options":"GroupsToRows"}})");
  const auto& gr = op_at<TableOperation::WithColumns>(t, 4).columns.at(0);
  EXPECT_TRUE(has_unique_suffix(gr.first.name.view(), "BRK_LIMIT_group_rank"));
  // A dense rank of that minimum within PARENT_NODE_ID then orders sibling nodes. Rank 1 goes to
  // the sibling whose first row came earliest.
  EXPECT_EQ(js(gr.second), R"({"Over":{"input":{"MathFn":{"Rank":{"input":{"Value":{"Node":")" +
                               mrn.first.name.str() +
                               R"("}},"rank_options":{"method":"Dense","descending":false},"seed":null}}},)"
                               R"("partition_by":[{"Value":{"Node":")" + t_parent +
                               R"("}}],"order_by":null,"options":"GroupsToRows"}})");
  const std::string g = gr.first.name.str();
  // Keeps ranks strictly between the bounds. With no offset and a limit of 2 the bounds are 0 and
  // 3, so ranks 1 and 2 survive.
  EXPECT_EQ(js(op_at<TableOperation::Filter>(t, 5).condition),
            R"({"And":[{"Greater":[{"Value":{"Node":")" + g + R"("}},{"Value":{"Int":0}}]},)"
            R"({"Less":[{"Value":{"Node":")" + g + R"("}},{"Value":{"Int":3}}]}]})");
  // The limit's temporaries leave again; every level column stays.
  std::vector<std::string> expected = {"region", "city", "amount"};
  for (const std::string& c : temps(2)) expected.push_back(c);
  for (const std::string& c : temps(1)) expected.push_back(c);
  // The Select keeps the input columns and the level 2 and level 1 temporaries, dropping the row
  // number, minimum and rank columns.
  EXPECT_EQ(names_of(op_at<TableOperation::Select>(t, 6).columns), expected);
  for (const std::string& c : temps(0)) expected.push_back(c);
  EXPECT_EQ(column_names(output_columns(t)), expected);
  // The operations extend the given table in place of wrapping it: the name stays "in", and no
  // nodes are added.
  EXPECT_EQ(t.name, nn("in"));
  EXPECT_TRUE(t.nodes.empty());
}

// The levels a range applies to, read off the operations appended.
std::vector<std::uint64_t> filtered_levels(std::optional<LevelRange> range, std::size_t keys) {
  std::vector<NodeRef> k;
  for (std::size_t i = 0; i < keys; ++i) k.push_back(plain(std::string("k").append(std::to_string(i))));
  Breakdown b = with_ops({{range, filter_op(Condition(Condition::IsEmpty{col("LEVEL_VALUE")}))}}, k);
  LevelColumnMap map = build_level_column_map(b);
  TableGraph t = apply_level_operations(b, TableGraph{}, map);
  std::vector<std::uint64_t> levels;
  std::uint64_t current = keys + 1;
  for (const TableOperation& op : t.table.table_operations) {
    if (op.kind() == TableOperation::Kind::WithColumns) --current;
    if (const auto* f = std::get_if<TableOperation::Filter>(&op.payload)) {
      // The filter reads the level's own LEVEL_VALUE column.
      const auto* empty = f->condition.get_if<Condition::IsEmpty>();
      // The condition's LEVEL_VALUE has been rewritten to that level's temporary.
      EXPECT_EQ(js(empty->input),
                R"({"Value":{"Node":")" + map.at(current).at(SharedName("LEVEL_VALUE")).temporary_name + R"("}})");
      levels.push_back(current);
    }
  }
  return levels;
}

TEST(BreakdownLevelOperations, Ranges) {
  using V = std::vector<std::uint64_t>;
  // The end is exclusive: 1..3 covers levels 1 and 2, reported deepest first.
  EXPECT_EQ(filtered_levels(LevelRange{1, 3}, 2), (V{2, 1}));
  // A range with start equal to or greater than end covers no level.
  EXPECT_EQ(filtered_levels(LevelRange{2, 2}, 2), V{});
  EXPECT_EQ(filtered_levels(LevelRange{3, 1}, 2), V{});
  // An end past the deepest level is clipped, and a start past it covers nothing.
  EXPECT_EQ(filtered_levels(LevelRange{1, 100}, 2), (V{2, 1}));
  EXPECT_EQ(filtered_levels(LevelRange{5, 9}, 2), V{});
  EXPECT_EQ(filtered_levels(LevelRange{0, 1}, 2), (V{0}));
  // No range means every level, from the deepest down to 0; with no keys that is level 0 alone.
  EXPECT_EQ(filtered_levels(std::nullopt, 2), (V{2, 1, 0}));
  EXPECT_EQ(filtered_levels(std::nullopt, 0), (V{0}));
}

// The bounds of the one limit filter, or nothing when none was appended.
std::optional<std::pair<std::string, std::string>> limit_bounds(LevelOperation op) {
  Breakdown b = with_ops({{LevelRange{1, 2}, std::move(op)}}, {plain("k")});
  TableGraph t = apply_level_operations(b, input_table(), build_level_column_map(b));
  for (const TableOperation& o : t.table.table_operations)
    if (const auto* f = std::get_if<TableOperation::Filter>(&o.payload)) {
      const auto& both = f->condition.get_if<Condition::And>()->conditions;
      return std::pair{js(both.at(0).get_if<Condition::Greater>()->right),
                       js(both.at(1).get_if<Condition::Less>()->right)};
    }
  return std::nullopt;
}

std::pair<std::string, std::string> bounds(std::int64_t low, std::int64_t high) {
  return {js(int_literal(low)), js(int_literal(high))};
}

TEST(BreakdownLevelOperations, LimitBounds) {
  // The lower bound is the offset, or 0 without one; the upper is lower + limit + 1. A limit of 0
  // gives 0 and 1, which no rank lies strictly between.
  EXPECT_EQ(limit_bounds(limit_op(std::nullopt, 0)), bounds(0, 1));
  EXPECT_EQ(limit_bounds(limit_op(std::nullopt, 5)), bounds(0, 6));
  // Without a limit the u32 maximum stands in: 3 + 4294967295 + 1 = 4294967299.
  EXPECT_EQ(limit_bounds(limit_op(3, std::nullopt)), bounds(3, 4294967299));
  // Negative offsets take part in the same sum: -4 + 2 + 1 = -1.
  EXPECT_EQ(limit_bounds(limit_op(-4, 2)), bounds(-4, -1));
  EXPECT_EQ(limit_bounds(limit_op(std::nullopt, std::nullopt)), std::nullopt);
  // An offset near the top of the range keeps the bound at the largest
  // integer instead of wrapping around to a negative one.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(limit_bounds(limit_op(kMax, 1)), bounds(kMax, kMax));
  EXPECT_EQ(limit_bounds(limit_op(kMax - 10, std::nullopt)), bounds(kMax - 10, kMax));
  // Near the bottom nothing saturates: the minimum + 7 + 1 gives the minimum + 8.
  EXPECT_EQ(limit_bounds(limit_op(std::numeric_limits<std::int64_t>::min(), 7)),
            bounds(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 8));
}

TEST(BreakdownLevelOperations, EmptyLimitAddsNothing) {
  Breakdown b = with_ops({{std::nullopt, limit_op(std::nullopt, std::nullopt)}});
  TableGraph t = apply_level_operations(b, input_table(), build_level_column_map(b));
  using K = TableOperation::Kind;
  // A Limit with neither field appends no operations, leaving only the three levels' columns.
  EXPECT_EQ(kinds(t), (std::vector<K>{K::WithColumns, K::WithColumns, K::WithColumns}));
}

TEST(BreakdownLevelOperations, SortAndFilterRewriteLevelColumns) {
  // All four operations cover only level 1. An empty Sort and a True filter are still appended.
  Breakdown b = with_ops(
      {{LevelRange{1, 2},
        LevelOperation{LevelOperation::Sort{{SortBy{col("amount"), true, false}, SortBy{col("t", "NODE_NAME"), false, true},
                                            SortBy{col("city"), false, false}}}}},
       {LevelRange{1, 2}, filter_op(Condition(Condition::Greater{col("amount"), col("region")}))},
       {LevelRange{1, 2}, LevelOperation{LevelOperation::Sort{}}},
       {LevelRange{1, 2}, filter_op(Condition())}});
  LevelColumnMap map = build_level_column_map(b);
  TableGraph t = apply_level_operations(b, input_table(), map);
  using K = TableOperation::Kind;
  EXPECT_EQ(kinds(t), (std::vector<K>{K::WithColumns, K::WithColumns, K::Sort, K::Filter, K::Sort, K::Filter,
                                      K::WithColumns}));
  const std::string amount = map.at(1).at(SharedName("amount")).temporary_name;
  const std::string name = map.at(1).at(SharedName("NODE_NAME")).temporary_name;
  const auto& keys = op_at<TableOperation::Sort>(t, 2).keys;
  ASSERT_EQ(keys.size(), 3u);
  // A sort key naming a level column is rewritten to that level's temporary. The descending flag
  // is kept.
  EXPECT_EQ(js(keys[0].by), R"({"Value":{"Node":")" + amount + R"("}})");
  EXPECT_TRUE(keys[0].descending);
  EXPECT_EQ(js(keys[1].by), R"({"Value":{"Node":")" + name + R"("}})");
  EXPECT_TRUE(keys[1].nulls_last);
  // The rewritten reference names the temporary as both node and column, even though the key was
  // written with node "t".
  EXPECT_EQ(keys[1].by.get_if<PredicateValue>()->payload, (PredicateValue::Payload{PredicateValue::Node{
                                                              ref(name, name)}}));
  // city is a key, not a level column, so it is left as written.
  EXPECT_EQ(js(keys[2].by), R"({"Value":{"Node":"city"}})");
  EXPECT_EQ(js(op_at<TableOperation::Filter>(t, 3).condition),
            R"({"Greater":[{"Value":{"Node":")" + amount + R"("}},{"Value":{"Node":"region"}}]})");
  EXPECT_TRUE(op_at<TableOperation::Sort>(t, 4).keys.empty());
  EXPECT_TRUE(op_at<TableOperation::Filter>(t, 5).condition.is<Condition::True>());
  // The breakdown itself is left as it was.
  EXPECT_EQ(js(std::get<LevelOperation::Sort>(b.level_operations[0].operation.payload).sort_by[0].by),
            R"({"Value":{"Node":"amount"}})");
}

// ---- the level loops ---------------------------------------------------------------------------

TEST(BreakdownLevelsGrouping, TablesPerLevel) {
  // The grouping variant builds one table per level, each grouping a branch of the input.
  Breakdown b;
  b.attributes = {ref("src", "region"), plain("city")};
  b.value_nodes = {Aggregation{Aggregation::Sum{plain("amount")}}, Aggregation{Aggregation::Avg{plain("amount")}}};
  const NodeName name = nn("sales");
  BreakdownLevels levels = expand_breakdown_levels(b, input_table(), name);

  ASSERT_EQ(levels.levels.size(), 3u);
  // The fork's name is "brk_fork_", the breakdown name, "_" and a unique suffix.
  EXPECT_TRUE(has_unique_suffix(levels.fork_name.name.view(), "brk_fork_sales_"));
  EXPECT_EQ(levels.breakdown_name, name);
  EXPECT_EQ(levels.input_table, input_table());
  EXPECT_EQ(testing::texts(levels.input_columns), (std::vector<std::string>{"in.region", "in.city", "in.amount"}));
  // One entry per value node, named by its column; repeated names are kept.
  EXPECT_EQ(levels.aggregation_names, (std::vector<ColumnName>{cn("amount"), cn("amount")}));
  EXPECT_TRUE(levels.scalar_columns.empty());

  using K = TableOperation::Kind;
  for (std::size_t level = 0; level < 3; ++level) {
    SCOPED_TRACE(level);
    const BreakdownLevel& entry = levels.levels[level];
    const TableGraph& t = entry.table;
    EXPECT_TRUE(has_unique_suffix(t.name.name.view(), "brk_with_derived_sales_lvl" + std::to_string(level) + "_"));
    EXPECT_EQ(entry.key_names.size(), level);
    // The branch table read through the fork, then its GroupBy.
    ASSERT_EQ(t.nodes.size(), 2u);
    const GroupBy* group = t.nodes[0].spec.get_if<GroupBy>();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(has_unique_suffix(t.nodes[0].name.name.view(), "group_by"));
    const NodeName& branch = t.nodes[1].name;
    EXPECT_TRUE(has_unique_suffix(branch.name.view(),
                                  levels.fork_name.name.str() + "table_branch_" + std::to_string(level) + "_"));
    EXPECT_EQ(group->attributes.size(), level);
    // The GroupBy groups by the first `level` keys, each re-pointed at the branch node, with every
    // aggregation and a True filter.
    for (const NodeRef& a : group->attributes) EXPECT_EQ(a.node_name, branch);
    EXPECT_EQ(group->value_nodes.size(), 2u);
    EXPECT_TRUE(group->filter.is<Condition::True>());

    std::vector<K> expected_kinds = {K::WithColumns, K::Select};
    // Levels above 0 first sort by their deepest key, ascending with nulls last.
    if (level > 0) expected_kinds.insert(expected_kinds.begin(), K::Sort);
    EXPECT_EQ(kinds(t), expected_kinds);
    if (level > 0) {
      const auto& keys = op_at<TableOperation::Sort>(t, 0).keys;
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_EQ(js(keys[0].by), R"({"Value":{"Node":")" + std::string(level == 1 ? "region" : "city") + R"("}})");
      EXPECT_FALSE(keys[0].descending);
      EXPECT_TRUE(keys[0].nulls_last);
    }
    const auto& hierarchy = op_at<TableOperation::WithColumns>(t, level > 0 ? 1 : 0).columns;
    EXPECT_EQ(names_of(hierarchy),
              (std::vector<std::string>{"LEVEL_VALUE", "LEVEL_NAME", "NODE_ID", "PARENT_NODE_ID", "NODE_NAME"}));
    EXPECT_EQ(js(hierarchy[2].second), js(node_id_expression(b.attributes, level, ":")));
    // Output has the aggregations first, then the hierarchy columns; key columns do not appear.
    EXPECT_EQ(column_names(output_columns(t)),
              (std::vector<std::string>{"amount", "amount", "LEVEL_VALUE", "LEVEL_NAME", "NODE_ID",
                                        "PARENT_NODE_ID", "NODE_NAME"}));
  }
  EXPECT_EQ(levels.levels[0].key_names, std::vector<ColumnName>{});
  EXPECT_EQ(levels.levels[2].key_names, (std::vector<ColumnName>{cn("region"), cn("city")}));
}

TEST(BreakdownLevelsGrouping, NoKeysNoAggregations) {
  // With no keys and no aggregations there is one level, grouping by nothing and yielding only the
  // five hierarchy columns.
  BreakdownLevels levels = expand_breakdown_levels(Breakdown{}, input_table(), nn("b"));
  ASSERT_EQ(levels.levels.size(), 1u);
  const TableGraph& t = levels.levels[0].table;
  EXPECT_TRUE(t.nodes[0].spec.get_if<GroupBy>()->attributes.empty());
  EXPECT_EQ(column_names(output_columns(t)),
            (std::vector<std::string>{"LEVEL_VALUE", "LEVEL_NAME", "NODE_ID", "PARENT_NODE_ID", "NODE_NAME"}));
}

TEST(BreakdownLevelsWindow, TablesPerLevel) {
  BreakdownSpec spec;
  spec.breakdown_name = "tree";
  spec.grouping_keys = {"region"};
  spec.aggregations = {*breakdown_aggregation("amount", "sum")};
  spec.filter = Condition(Condition::Greater{col("amount"), testing::lit(0)});
  // The range starts past the only level, so this limit adds no operations anywhere.
  spec.level_operations.push_back({LevelRange{5, 6}, limit_op(std::nullopt, 1)});  // covers no level
  spec.node_id_separator = "";
  BreakdownLevels levels = build_breakdown_levels(input_table(), std::move(spec));

  // The window variant: one key gives levels 0 and 1, and the fork's name starts with "fork_".
  ASSERT_EQ(levels.levels.size(), 2u);
  EXPECT_TRUE(has_unique_suffix(levels.fork_name.name.view(), "fork_"));
  EXPECT_EQ(levels.breakdown_name, nn("tree"));
  EXPECT_EQ(levels.aggregation_names, std::vector<ColumnName>{cn("amount")});
  EXPECT_EQ(levels.levels[1].key_names, std::vector<ColumnName>{cn("region")});

  // The input table: the filter first, then the level columns, deepest first.
  using K = TableOperation::Kind;
  const TableGraph& input = levels.input_table;
  // The input table applies the filter, then adds level 1's columns, then level 0's.
  EXPECT_EQ(kinds(input), (std::vector<K>{K::Filter, K::WithColumns, K::WithColumns}));
  EXPECT_EQ(js(op_at<TableOperation::Filter>(input, 0).condition),
            R"({"Greater":[{"Value":{"Node":"amount"}},{"Value":{"Int":0}}]})");
  EXPECT_EQ(column_names(levels.input_columns), column_names(output_columns(input)));
  const auto& level1_cols = op_at<TableOperation::WithColumns>(input, 1).columns;
  auto temporary = [&](std::size_t level, std::size_t i) {
    // Level k's columns sit at operation 2-k, and i indexes them in the map's sorted name order.
    return names_of(op_at<TableOperation::WithColumns>(input, 2 - level).columns).at(i);
  };
  // The separator reaches the node ids; keys are named (k, k).
  EXPECT_EQ(js(level1_cols.at(2).second),
            js(over_expression(node_id_expression({plain("region")}, 1, ""), std::vector<Expression>{col("region", "region")},
                               std::nullopt)));

  std::string rn;
  for (std::size_t level = 0; level < 2; ++level) {
    SCOPED_TRACE(level);
    const TableGraph& t = levels.levels[level].table;
    EXPECT_TRUE(has_unique_suffix(t.name.name.view(),
                                  levels.fork_name.name.str() + "table_branch_" + std::to_string(level) + "_"));
    // Branch tables here hold no nodes; each works on the fork's output by operations alone.
    EXPECT_TRUE(t.nodes.empty());
    EXPECT_EQ(kinds(t), (std::vector<K>{K::Select, K::Filter, K::WithColumns, K::Filter, K::Select, K::Select}));
    // LEVEL_VALUE sorts second: LEVEL_NAME, LEVEL_VALUE, NODE_ID, NODE_NAME, PARENT_NODE_ID, amount.
    EXPECT_EQ(js(op_at<TableOperation::Filter>(t, 1).condition),
              R"({"Equals":[{"Value":{"Node":")" + temporary(level, 1) + R"("}},{"Value":{"Int":)" +
                  std::to_string(level) + "}},false]}");
    const auto& numbered = op_at<TableOperation::WithColumns>(t, 2).columns.at(0);
    if (level == 0) rn = numbered.first.name.str();
    EXPECT_EQ(numbered.first.name.str(), rn);  // one name for every level
    EXPECT_TRUE(has_unique_suffix(rn, ""));
    // Numbers rows within each NODE_ID from 0. One column name is shared by every level.
    EXPECT_EQ(js(numbered.second), R"({"Over":{"input":{"RowNumber":{"offset":0}},"partition_by":[{"Value":{"Node":")" +
                                       temporary(level, 2) + R"("}}],"order_by":null,"options":"GroupsToRows"}})");
    // Keeping row number 0 leaves one row per node.
    EXPECT_EQ(js(op_at<TableOperation::Filter>(t, 3).condition),
              R"({"Equals":[{"Value":{"Node":")" + rn + R"("}},{"Value":{"Int":0}},false]})");
    const auto& picked = op_at<TableOperation::Select>(t, 5).columns;
    EXPECT_EQ(names_of(picked), (std::vector<std::string>{"LEVEL_NAME", "LEVEL_VALUE", "NODE_ID", "NODE_NAME",
                                                          "PARENT_NODE_ID", "amount"}));
    // The last Select maps each temporary back to its plain column name.
    for (std::size_t i = 0; i < picked.size(); ++i)
      EXPECT_EQ(js(picked[i].second), R"({"Value":{"Node":")" + temporary(level, i) + R"("}})");
  }
}

TEST(BreakdownLevelsWindow, TrueFilterAddsNoFilter) {
  BreakdownSpec spec;
  spec.breakdown_name = "b";
  spec.level_operations.push_back({std::nullopt, LevelOperation{LevelOperation::Sort{}}});
  BreakdownLevels levels = build_breakdown_levels(input_table(), std::move(spec));
  using K = TableOperation::Kind;
  // A True filter appends no Filter. With no keys only level 0's columns are added, followed by
  // the Sort that covers every level.
  EXPECT_EQ(kinds(levels.input_table), (std::vector<K>{K::WithColumns, K::Sort}));
}

TEST(BreakdownLevels, BuildingTwiceDiffersOnlyInSuffixes) {
  Breakdown b = with_ops({});
  BreakdownLevels one = expand_breakdown_levels(b, input_table(), nn("x"));
  BreakdownLevels two = expand_breakdown_levels(b, input_table(), nn("x"));
  // Separate builds draw new suffixes, so the fork names differ while the operation kinds per
  // level match.
  EXPECT_NE(one.fork_name, two.fork_name);
  ASSERT_EQ(one.levels.size(), two.levels.size());
  for (std::size_t i = 0; i < one.levels.size(); ++i)
    EXPECT_EQ(kinds(one.levels[i].table), kinds(two.levels[i].table));
}

}  // namespace
}  // namespace tavlo
