// The level tables of a breakdown: the hierarchy column expressions, the
// level column map and level operations of breakdowns that have them, and the
// two variants of the level loop.
#include <algorithm>
#include <limits>

#include "dsl/expression_builders.h"
#include "dsl/unique_name.h"
#include "dsl/walk.h"
#include "node_group_builders/breakdown.h"

namespace tavlo {

namespace {

constexpr std::string_view kRootText = "root";
constexpr std::string_view kNullKeyText = "NULL";
constexpr std::string_view kTotalsText = "totals";

Expression text(std::string_view t) { return string_literal(std::string(t)); }

// The whole NodeRef (node and column) is kept here, unlike col_expression, which refers by column
// name only.
Expression ref_expression(const NodeRef& ref) {
  return Expression(PredicateValue{PredicateValue::Node{ref}});
}

// K_i: the key's value, or "NULL" where it is null.
Expression key_term(const NodeRef& key) {
  std::vector<Expression> rest;
  rest.push_back(text(kNullKeyText));
  return coalesce_with(col_expression(key.column_name), std::move(rest));
}

// "root" followed by the terms of the first `count` keys.
std::vector<Expression> root_and_keys(const std::vector<NodeRef>& keys, std::size_t count) {
  // With keys {region, city} and count 2 this gives ["root", region or "NULL", city or "NULL"]; a
  // count beyond the keys stops at the last key.
  std::vector<Expression> parts;
  parts.reserve(count + 1);
  parts.push_back(text(kRootText));
  for (std::size_t i = 0; i < count && i < keys.size(); ++i) parts.push_back(key_term(keys[i]));
  return parts;
}

bool is_true(const Condition& c) noexcept { return c.is<Condition::True>(); }

// The name is the head, then the breakdown's name, then the tail, made unique by
// unique_shared_name.
NodeName name_from(std::string_view prefix_template_head, const NodeName& breakdown,
                   std::string_view tail) {
  std::string prefix(prefix_template_head);
  prefix += breakdown.name.view();
  prefix += tail;
  return NodeName{unique_shared_name(prefix)};
}

// Level L's key names are the columns of its first L keys, at most all of them.
std::vector<ColumnName> key_names_of(const std::vector<NodeRef>& keys, std::size_t level) {
  std::vector<ColumnName> names;
  for (std::size_t i = 0; i < level && i < keys.size(); ++i) names.push_back(keys[i].column_name);
  return names;
}

std::vector<ColumnName> aggregation_names_of(const std::vector<Aggregation>& aggs) {
  std::vector<ColumnName> names;
  names.reserve(aggs.size());
  for (const Aggregation& a : aggs) names.push_back(aggregation_value_column(a));
  return names;
}

void append(TableGraph& t, TableOperation::Payload op) {
  t.table.table_operations.push_back(TableOperation{std::move(op)});
}

ColumnName column(std::string_view name) { return ColumnName{SharedName(name)}; }

}  // namespace

// ---- hierarchy columns -------------------------------------------------------------

Expression coalesce_with(Expression first, std::vector<Expression> rest) {
  return coalesce_expression(std::move(first), std::move(rest));
}

Expression node_id_concat_expression(std::vector<Expression> parts, std::string_view separator,
                                     bool ignore_nulls) {
  return Expression(Expression::StringConcat{std::move(parts), std::string(separator), ignore_nulls});
}

// The level number becomes an integer literal, e.g. level 2 gives 2.
Expression level_value_expression(std::size_t level) {
  return int_literal(static_cast<std::int64_t>(level));
}

// Level 0 and any level past the keys are named "totals"; level L is named after the column of key
// L - 1.
Expression level_name_expression(const std::vector<NodeRef>& keys, std::size_t level) {
  if (level == 0 || level > keys.size()) return text(kTotalsText);
  return text(keys[level - 1].column_name.name.view());
}

// The node id joins the root with the first `level` key values and skips nulls. With ":", level 2
// where region is EU and city is null gives "root:EU:NULL", and level 0 gives "root".
Expression node_id_expression(const std::vector<NodeRef>& keys, std::size_t level,
                              std::string_view separator) {
  return node_id_concat_expression(root_and_keys(keys, level), separator, true);
}

// Level 0 gets a concatenation of a single null string with nulls not skipped. Level L gets the id
// of level L - 1 under the same separator, so level 2 points at "root:EU".
Expression parent_node_id_expression(const std::vector<NodeRef>& keys, std::size_t level,
                                     std::string_view separator) {
  if (level == 0) {
    std::vector<Expression> parts;
    parts.push_back(Expression(PredicateValue{PredicateValue::Null{DataType::String}}));
    return node_id_concat_expression(std::move(parts), separator, false);
  }
  return node_id_concat_expression(root_and_keys(keys, level - 1), separator, false);
}

// Level 0 and levels past the keys are named "root". Otherwise the name is the deepest key's value
// (or "NULL"), concatenated with "" so the result is a string expression.
Expression node_name_expression(const std::vector<NodeRef>& keys, std::size_t level) {
  if (level == 0 || level > keys.size()) return text(kRootText);
  std::vector<Expression> parts;
  parts.push_back(key_term(keys[level - 1]));
  parts.push_back(text(""));
  return node_id_concat_expression(std::move(parts), "", false);
}

// An aggregation writes into its operand's own column name, and a weighted one into its value's
// column, so the output keeps the input column's name.
const ColumnName& aggregation_value_column(const Aggregation& agg) noexcept {
  return std::visit(
      [](const auto& a) -> const ColumnName& {
        if constexpr (requires { a.weight; })
          return a.value.column_name;
        else
          return a.column.column_name;
      },
      agg.payload);
}

std::optional<Aggregation> breakdown_aggregation(std::string_view column, std::string_view type) {
  // The operand uses the column text as both node name and column name.
  const NodeRef ref{NodeName{SharedName(column)}, ColumnName{SharedName(column)}};
  if (type == "sum") return Aggregation{Aggregation::Sum{ref}};
  if (type == "avg") return Aggregation{Aggregation::Avg{ref}};
  if (type == "median") return Aggregation{Aggregation::Median{ref}};
  if (type == "unique") return Aggregation{Aggregation::Unique{ref}};
  return std::nullopt;
}

// ---- level column map ------------------------------------------------------------------

namespace {

Expression aggregation_expression(const Aggregation& agg) {
  // Weighted kinds aggregate the product of value and weight, so a weighted sum is sum(value *
  // weight).
  auto weighted = [](const NodeRef& v, const NodeRef& w) {
    return binary_expression(BinaryOperator::Multiply, ref_expression(v), ref_expression(w));
  };
  return std::visit(
      [&](const auto& a) -> Expression {
        using A = std::remove_cvref_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Aggregation::Sum>) return sum_aggregate(ref_expression(a.column));
        if constexpr (std::is_same_v<A, Aggregation::Avg>) return mean_aggregate(ref_expression(a.column));
        if constexpr (std::is_same_v<A, Aggregation::Median>)
          return median_aggregate(ref_expression(a.column));
        if constexpr (std::is_same_v<A, Aggregation::WeightedSum>)
          return sum_aggregate(weighted(a.value, a.weight));
        if constexpr (std::is_same_v<A, Aggregation::WeightedAvg>)
          return mean_aggregate(weighted(a.value, a.weight));
        if constexpr (std::is_same_v<A, Aggregation::WeightedMedian>)
          return median_aggregate(weighted(a.value, a.weight));
        // When the group has exactly one distinct value, that value is returned; otherwise the
        // result is a null of the value's type.
        if constexpr (std::is_same_v<A, Aggregation::Unique>) {
          // The value where the group has exactly one distinct value, else null.
          std::vector<Rule> rules;
          rules.push_back(Rule{Condition(Condition::Equals{n_unique_aggregate(ref_expression(a.column)),
                                                           int_literal(1), false}),
                               ref_expression(a.column), std::nullopt});
          return rule_set_expression(std::move(rules), null_expression(ref_expression(a.column)));
        }
      },
      agg.payload);
}

}  // namespace

// Each level from 0 to the number of keys gets the five hierarchy columns plus one per
// aggregation. At level L ≥ 1 each expression is windowed over the first L keys, so every input
// row carries its group's values; level 0 is left unwindowed, over the whole table. One unique id
// is shared by all temporary names of a call, e.g. "LEVEL_1_NODE_ID_<id>".
LevelColumnMap build_level_column_map(const Breakdown& b) {
  const std::string_view separator = node_id_separator_or_default(b.node_id_separator);
  const std::string id = unique_name("");
  const std::vector<NodeRef>& keys = b.attributes;
  LevelColumnMap map;
  for (std::size_t level = 0; level <= keys.size(); ++level) {
    std::vector<std::pair<SharedName, Expression>> entries;
    entries.emplace_back(SharedName(kNodeIdColumn), node_id_expression(keys, level, separator));
    entries.emplace_back(SharedName(kParentNodeIdColumn),
                         parent_node_id_expression(keys, level, separator));
    entries.emplace_back(SharedName(kLevelValueColumn), level_value_expression(level));
    entries.emplace_back(SharedName(kLevelNameColumn), level_name_expression(keys, level));
    entries.emplace_back(SharedName(kNodeNameColumn), node_name_expression(keys, level));
    for (const Aggregation& agg : b.value_nodes)
      entries.emplace_back(aggregation_value_column(agg).name, aggregation_expression(agg));

    LevelColumns columns;
    for (auto& [name, expression] : entries) {
      if (level >= 1) {
        std::vector<Expression> partition;
        partition.reserve(level);
        // Partition keys refer by full NodeRef, so they match the key columns the input table was
        // built from.
        for (std::size_t i = 0; i < level; ++i) partition.push_back(ref_expression(keys[i]));
        expression = over_expression(std::move(expression), std::move(partition), std::nullopt);
      }
      std::string temporary = "LEVEL_" + std::to_string(level) + "_";
      temporary += name.view();
      temporary += "_";
      temporary += id;
      // If an aggregation column is named like a hierarchy column or like another aggregation, the
      // later entry replaces the earlier one.
      columns.insert_or_assign(name, LevelColumn{std::move(temporary), std::move(expression)});
    }
    map.emplace(level, std::move(columns));
  }
  return map;
}

// ---- level operations --------------------------------------------------------------------

namespace {

using RenameMap = std::map<SharedName, SharedName>;

// Each reference whose column is a level output name is redirected to that level's temporary
// column, named as both node and column.
auto renamer(const RenameMap& renames) {
  return [&renames](NodeRef& ref) {
    auto it = renames.find(ref.column_name.name);
    if (it == renames.end()) return;
    ref = NodeRef{NodeName{it->second}, ColumnName{it->second}};
  };
}

// The bound o + k + 1 of a limit, kept within the signed 64-bit range.
std::int64_t limit_upper_bound(std::int64_t offset, std::uint32_t limit) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t span = static_cast<std::int64_t>(limit) + 1;
  if (offset > kMax - span) return kMax;
  return offset + span;
}

void apply_limit(TableGraph& table, const LevelOperation::Limit& limit, const RenameMap& renames) {
  // A limit with neither offset nor count adds nothing. A missing offset counts as 0, and a
  // missing count as the largest uint32.
  if (!limit.offset && !limit.limit) return;
  const std::int64_t o = limit.offset.value_or(0);
  const std::uint32_t k = limit.limit.value_or(std::numeric_limits<std::uint32_t>::max());
  const ColumnName rn = column(unique_name("BRK_LIMIT_row_number"));
  const ColumnName mrn = column(unique_name("BRK_LIMIT_min_row_number"));
  const ColumnName gr = column(unique_name("BRK_LIMIT_group_rank"));

  // The row number records the table's current order, so that previous sorts decide which siblings
  // come first.
  append(table, TableOperation::WithRowNumber{rn, std::nullopt});

  const auto lookup = [&](std::string_view name) {
    auto it = renames.find(SharedName(name));
    return it != renames.end() ? ColumnName{it->second} : column(name);
  };
  // The level's temporary NODE_ID and PARENT_NODE_ID columns are used when present, otherwise the
  // plain names.
  const ColumnName t_id = lookup(kNodeIdColumn);
  const ColumnName t_parent = lookup(kParentNodeIdColumn);

  {
    std::vector<Expression> partition;
    partition.push_back(col_expression(t_id));
    Expression first_row(AggExpression{AggExpression::Min{box(col_expression(rn)), false}});
    std::vector<NamedExpression> cols;
    // The smallest row number per node id marks where each node first appears.
    cols.emplace_back(mrn, over_expression(std::move(first_row), std::move(partition), std::nullopt));
    append(table, TableOperation::WithColumns{std::move(cols)});
  }
  {
    std::vector<Expression> partition;
    partition.push_back(col_expression(t_parent));
    // A dense rank of those first appearances within each parent gives each node's position among
    // its siblings, the same for all of its rows.
    Expression rank(MathFn{MathFn::Rank{box(col_expression(mrn)), RankOptions{RankMethod::Dense, false},
                                        std::nullopt}});
    std::vector<NamedExpression> cols;
    cols.emplace_back(gr, over_expression(std::move(rank), std::move(partition), std::nullopt));
    append(table, TableOperation::WithColumns{std::move(cols)});
  }
  {
    std::vector<Condition> both;
    both.push_back(Condition(Condition::Greater{col_expression(gr), int_literal(o)}));
    both.push_back(Condition(Condition::Less{col_expression(gr), int_literal(limit_upper_bound(o, k))}));
    // Only rows whose sibling position lies strictly between o and o + k + 1 are kept, so the
    // first o siblings are skipped and up to k follow.
    append(table, TableOperation::Filter{Condition(Condition::And{std::move(both)})});
  }
  append(table, TableOperation::Select{keep_columns_not_in_list(
                    output_columns(table), {rn.name.str(), mrn.name.str(), gr.name.str()})});
}

bool applies_to(const LevelOperationEntry& entry, std::uint64_t level) noexcept {
  // An entry with no range applies to every level; a range is half-open, so {1, 3} covers levels 1
  // and 2.
  return !entry.levels || (entry.levels->start <= level && level < entry.levels->end);
}

}  // namespace

// Levels run deepest first on one shared table. Each level appends its windowed temporary columns
// and then its operations, so a shallower level's totals are computed after deeper levels' filters
// and limits and cover only the rows left by them.
TableGraph apply_level_operations(const Breakdown& b, TableGraph table, const LevelColumnMap& map) {
  const std::uint64_t n = b.attributes.size();
  for (std::uint64_t step = 0; step <= n; ++step) {
    const std::uint64_t level = n - step;
    auto found = map.find(level);
    // build_level_column_map adds every level from 0 to the number of keys, so this skip only
    // matters for a map without that level.
    if (found == map.end()) continue;
    const LevelColumns& columns = found->second;

    TableOperation::WithColumns with;
    RenameMap renames;
    for (const auto& [name, entry] : columns) {
      with.columns.emplace_back(column(entry.temporary_name), entry.expression);
      renames.emplace(name, SharedName(entry.temporary_name));
    }
    append(table, std::move(with));

    for (const LevelOperationEntry& entry : b.level_operations) {
      if (!applies_to(entry, level)) continue;
      std::visit(
          [&](const auto& op) {
            using Op = std::remove_cvref_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, LevelOperation::Sort>) {
              std::vector<SortBy> keys = op.sort_by;
              for (SortBy& key : keys) visit_expression_node_refs(key.by, renamer(renames));
              append(table, TableOperation::Sort{std::move(keys)});
            } else if constexpr (std::is_same_v<Op, LevelOperation::Filter>) {
              Condition condition = op.condition;
              visit_condition_node_refs(condition, renamer(renames));
              append(table, TableOperation::Filter{std::move(condition)});
            } else {
              apply_limit(table, op, renames);
            }
          },
          entry.operation.payload);
    }
  }
  return table;
}

// ---- the level loops --------------------------------------------------------------------

namespace {

// Branch L becomes level L, paired with the columns of its first L keys.
BreakdownLevels finish_levels(ForkState fork, const Breakdown& b, const NodeName& breakdown_name) {
  BreakdownLevels out;
  out.levels.reserve(fork.branches.size());
  for (std::size_t level = 0; level < fork.branches.size(); ++level)
    out.levels.push_back({std::move(fork.branches[level]), key_names_of(b.attributes, level)});
  out.input_table = std::move(fork.base_table);
  out.input_columns = std::move(fork.base_columns);
  out.aggregation_names = aggregation_names_of(b.value_nodes);
  out.breakdown_name = breakdown_name;
  out.fork_name = std::move(fork.name);
  return out;
}

ForkState fork_of(TableGraph input, NodeName name) {
  ForkState fork;
  // The output columns are taken before the table is moved into the fork.
  fork.base_columns = output_columns(input);
  fork.base_table = std::move(input);
  fork.name = std::move(name);
  return fork;
}

// Used when there are no level operations. Each level groups the filtered input by its first L
// keys and sorts by the deepest key. It then adds the hierarchy columns and selects the
// aggregations followed by the five hierarchy columns, so all branches share one column order for
// the union.
BreakdownLevels grouping_levels(const Breakdown& b, TableGraph input, const NodeName& breakdown_name) {
  const std::string_view separator = node_id_separator_or_default(b.node_id_separator);
  const std::vector<NodeRef>& keys = b.attributes;
  ForkState fork = fork_of(std::move(input), name_from("brk_fork_", breakdown_name, "_"));

  for (std::size_t level = 0; level <= keys.size(); ++level) {
    TableGraph branch = new_fork_branch(fork);
    group_by_table(branch, GroupSpec{std::vector<NodeRef>(keys.begin(), keys.begin() + level),
                                     b.value_nodes, b.filter});
    if (level >= 1)
      append(branch, TableOperation::Sort{{SortBy{col_expression(keys[level - 1].column_name), false, true}}});

    std::vector<NamedExpression> hierarchy;
    hierarchy.emplace_back(column(kLevelValueColumn), level_value_expression(level));
    hierarchy.emplace_back(column(kLevelNameColumn), level_name_expression(keys, level));
    hierarchy.emplace_back(column(kNodeIdColumn), node_id_expression(keys, level, separator));
    hierarchy.emplace_back(column(kParentNodeIdColumn), parent_node_id_expression(keys, level, separator));
    hierarchy.emplace_back(column(kNodeNameColumn), node_name_expression(keys, level));
    append(branch, TableOperation::WithColumns{std::move(hierarchy)});

    branch.name = name_from("brk_with_derived_", breakdown_name, "_lvl" + std::to_string(level) + "_");

    TableOperation::Select select;
    for (const Aggregation& agg : b.value_nodes) {
      const ColumnName& value = aggregation_value_column(agg);
      select.columns.emplace_back(value, col_expression(value));
    }
    for (std::string_view h : {kLevelValueColumn, kLevelNameColumn, kNodeIdColumn, kParentNodeIdColumn,
                               kNodeNameColumn})
      select.columns.emplace_back(column(h), col_expression(h));
    append(branch, std::move(select));

    fork.branches.push_back(std::move(branch));
  }
  return finish_levels(std::move(fork), b, breakdown_name);
}

// Used with level operations. The filter runs once on the row-level input, then all levels' window
// columns and operations are applied to that single table before it is forked.
BreakdownLevels window_levels(const Breakdown& b, TableGraph input, const NodeName& breakdown_name) {
  if (!is_true(b.filter)) append(input, TableOperation::Filter{b.filter});
  const LevelColumnMap map = build_level_column_map(b);
  input = apply_level_operations(b, std::move(input), map);
  ForkState fork = fork_of(std::move(input), NodeName{unique_shared_name("fork_")});
  const ColumnName rn = column(unique_name(""));

  for (const auto& level_entry : map) {
    const std::uint64_t level = level_entry.first;
    const LevelColumns& columns = level_entry.second;
    TableGraph branch = new_fork_branch(fork);
    const auto temporary = [&](std::string_view name) {
      auto it = columns.find(SharedName(name));
      return it != columns.end() ? col_expression(it->second.temporary_name) : col_expression(name);
    };
    // Each branch keeps rows whose temporary LEVEL_VALUE equals its level.
    append(branch, TableOperation::Filter{Condition(Condition::Equals{
                       temporary(kLevelValueColumn), int_literal(static_cast<std::int64_t>(level)), false})});
    std::vector<Expression> partition;
    partition.push_back(temporary(kNodeIdColumn));
    std::vector<NamedExpression> numbered;
    // Row numbers from 0 within each node id let the next filter keep only one row per node, since
    // every row of a group carries the same windowed values.
    numbered.emplace_back(rn, over_expression(row_number_expression(0), std::move(partition), std::nullopt));
    append(branch, TableOperation::WithColumns{std::move(numbered)});
    append(branch, TableOperation::Filter{Condition(Condition::Equals{col_expression(rn), int_literal(0), false})});
    drop_column(branch, rn);

    TableOperation::Select select;
    // Temporary columns are renamed back to their output names, in ascending byte order of those
    // names.
    for (const auto& [name, entry] : columns)
      select.columns.emplace_back(ColumnName{name}, col_expression(entry.temporary_name));
    append(branch, std::move(select));

    fork.branches.push_back(std::move(branch));
  }
  return finish_levels(std::move(fork), b, breakdown_name);
}

}  // namespace

BreakdownLevels expand_breakdown_levels(const Breakdown& b, TableGraph input,
                                        const NodeName& breakdown_name) {
  // Breakdowns without level operations use plain group-bys; those with them use the window-based
  // path.
  if (b.level_operations.empty()) return grouping_levels(b, std::move(input), breakdown_name);
  return window_levels(b, std::move(input), breakdown_name);
}

BreakdownLevels build_breakdown_levels(TableGraph input, BreakdownSpec spec) {
  Breakdown b;
  b.attributes.reserve(spec.grouping_keys.size());
  // Each grouping key k becomes NodeRef(k, k); the remaining spec fields are moved into the
  // breakdown as given.
  for (const std::string& key : spec.grouping_keys) {
    // Node and column part share one text.
    SharedName name(key);
    b.attributes.push_back(NodeRef{NodeName{name}, ColumnName{name}});
  }
  b.value_nodes = std::move(spec.aggregations);
  b.filter = std::move(spec.filter);
  b.node_id_separator = std::move(spec.node_id_separator);
  b.level_operations = std::move(spec.level_operations);
  return expand_breakdown_levels(b, std::move(input), NodeName{SharedName(spec.breakdown_name)});
}

}  // namespace tavlo
