// Breakdowns: hierarchical totals over an ordered list of grouping keys.
// Level 0 is the grand total, level L groups by the first L keys. Every level
// becomes a table with the aggregation columns and the hierarchy columns
// LEVEL_VALUE, LEVEL_NAME, NODE_ID, PARENT_NODE_ID and NODE_NAME; the levels
// are then united into one tree-ordered table with NODE_ORDER and
// NODE_ORDER_PATH.
//
// Two ways in:
//   * the `Breakdown` node group, read from graph JSON under the kind name
//     "Breakdown" (breakdown_from_value) and written back in its own form;
//     its `expand` gives the ordinary nodes it stands for;
//   * the Python BreakdownBuilder, which works on a builder's own table:
//
//       BreakdownSpec spec;
//       spec.breakdown_name = "sales_tree";
//       spec.grouping_keys = {"region", "city"};
//       spec.aggregations = {*breakdown_aggregation("amount", "sum")};
//       spec.filter = Condition();                       // True: no filter
//       spec.level_operations.push_back(
//           {LevelRange{1, 3}, LevelOperation{LevelOperation::Limit{std::nullopt, 5}}});
//       BreakdownLevels levels = build_breakdown_levels(take_table(builder_table), std::move(spec));
//       levels.levels.size();                            // num_levels: keys + 1
//       levels.levels[i].table = replaced_table;         // modify_level
//       levels.scalar_columns.push_back({ColumnName{SharedName("k")},
//                                        PredicateValue{PredicateValue::Int{3}}});
//       levels.breakdown_name = NodeName{SharedName("other")};  // with_breakdown_name
//       TableGraph result = assemble_breakdown(std::move(levels));  // to_table_builder
//
// Nothing here fails: the reader refuses bad JSON, and every accepted
// breakdown expands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsl/expression.h"
#include "dsl/graph.h"
#include "dsl/names.h"
#include "dsl/node.h"
#include "dsl/node_group.h"
#include "dsl/read_support.h"
#include "dsl/table.h"
#include "json/value.h"

namespace tavlo {

// ---- the record ------------------------------------------------------------------

// Fields in declaration order: the order of the debug text and the JSON form.
struct Breakdown {
  std::vector<NodeRef> attributes;          // grouping keys, outermost first
  std::vector<Aggregation> value_nodes;     // computed at every level
  Condition filter;                         // input rows covered; True: all
  std::optional<std::string> node_id_separator;  // absent: ":"
  std::vector<LevelOperationEntry> level_operations;
  friend bool operator==(const Breakdown&, const Breakdown&) = default;
};

inline constexpr std::string_view kBreakdownKindName = "Breakdown";
inline constexpr std::string_view kDefaultNodeIdSeparator = ":";

// The separator node ids are joined with: the given one (empty included) or ":".
std::string_view node_id_separator_or_default(const std::optional<std::string>& separator);

// Debug text: `Breakdown { attributes: [..], value_nodes: [..], filter: ..,
// node_id_separator: None, level_operations: [..] }`; the alternate form puts
// each field on its own line.
void fmt_debug_breakdown(std::string& out, const Breakdown& b, bool alternate = false);

// Every column reference of the breakdown, one call per occurrence: the
// attributes, each aggregation's operand (a weighted one's value, then its
// weight), the filter's references, then the sort keys and filter conditions
// of the level operations, in list order.
void visit_breakdown_node_refs(const Breakdown& b, const NodeRefVisit& visit);
void visit_breakdown_node_refs_mut(Breakdown& b, const NodeRefVisitorMut& visit);

// Writes the record "Breakdown" with its five fields (an absent separator as
// null, no level operations as []).
std::optional<GroupWriteError> write_breakdown_fields(RecordWriter& out, const Breakdown& b);

// Reads a breakdown from a spec object (unknown keys, "type" among them, are
// skipped) or from an array of its fields.
ReadResult<Breakdown> read_breakdown(json::Value value);

// ---- the node group ----------------------------------------------------------------

class BreakdownGroup final : public GenericNode {
 public:
  BreakdownGroup() = default;
  explicit BreakdownGroup(Breakdown breakdown) : breakdown(std::move(breakdown)) {}

  Breakdown breakdown;

  // The identity type_identity gives.
  static constexpr GroupTypeIdentity kIdentity{0x427265616b646f77, 0x6e47726f75700001};

  std::vector<Node> expand(const NodeName& name) const override;
  void debug_text(std::string& out) const override { fmt_debug_breakdown(out, breakdown); }
  void visit_node_refs(const NodeRefVisit& visit) const override {
    visit_breakdown_node_refs(breakdown, visit);
  }
  void visit_node_refs_mut(const NodeRefVisitorMut& visit) override {
    visit_breakdown_node_refs_mut(breakdown, visit);
  }
  std::unique_ptr<GenericNode> clone_group() const override {
    return std::make_unique<BreakdownGroup>(breakdown);
  }
  GroupTypeIdentity type_identity() const noexcept override { return kIdentity; }
  std::optional<GroupWriteError> write_json_fields(RecordWriter& out) const override {
    return write_breakdown_fields(out, breakdown);
  }
  std::string_view kind_name() const noexcept override { return kBreakdownKindName; }
};

// The registered reader of the kind "Breakdown": a new BreakdownGroup, or the
// reader's message.
NodeGroupReadResult breakdown_from_value(json::Value spec);

// The breakdown inside a node group, when the group is one; else null.
const Breakdown* as_breakdown(const GenericNode& group) noexcept;
Breakdown* as_breakdown(GenericNode& group) noexcept;

// ---- hierarchy columns ------------------------------------------------------------

inline constexpr std::string_view kLevelValueColumn = "LEVEL_VALUE";
inline constexpr std::string_view kLevelNameColumn = "LEVEL_NAME";
inline constexpr std::string_view kNodeIdColumn = "NODE_ID";
inline constexpr std::string_view kParentNodeIdColumn = "PARENT_NODE_ID";
inline constexpr std::string_view kNodeNameColumn = "NODE_NAME";
inline constexpr std::string_view kNodeOrderColumn = "NODE_ORDER";
inline constexpr std::string_view kNodeOrderPathColumn = "NODE_ORDER_PATH";

// The hierarchy expressions of level `level` over `keys` (level <= keys.size()).
Expression level_value_expression(std::size_t level);
Expression level_name_expression(const std::vector<NodeRef>& keys, std::size_t level);
Expression node_id_expression(const std::vector<NodeRef>& keys, std::size_t level,
                              std::string_view separator);
Expression parent_node_id_expression(const std::vector<NodeRef>& keys, std::size_t level,
                                     std::string_view separator);
Expression node_name_expression(const std::vector<NodeRef>& keys, std::size_t level);
// Coalesce of `first` followed by `rest`.
Expression coalesce_with(Expression first, std::vector<Expression> rest);
// StringConcat over `parts` with the separator and flag.
Expression node_id_concat_expression(std::vector<Expression> parts, std::string_view separator,
                                     bool ignore_nulls);

// The column an aggregation writes: its operand's column (a weighted one's value).
const ColumnName& aggregation_value_column(const Aggregation& agg) noexcept;

// The aggregation of `column` for a breakdown type name given from Python:
// exactly "sum", "avg", "median" or "unique" (case matters); else none.
// The operand names `column` as both node and column.
std::optional<Aggregation> breakdown_aggregation(std::string_view column, std::string_view type);

// ---- level column map (breakdowns with level operations) ---------------------------

struct LevelColumn {
  std::string temporary_name;  // "LEVEL_{level}_{column}_{id}"
  Expression expression;       // windowed over the level's keys for level >= 1
  friend bool operator==(const LevelColumn&, const LevelColumn&) = default;
};
// Per level (ascending), per output column name (ascending byte order).
using LevelColumns = std::map<SharedName, LevelColumn>;
using LevelColumnMap = std::map<std::uint64_t, LevelColumns>;

LevelColumnMap build_level_column_map(const Breakdown& b);

// Appends every level's window columns to `table` (deepest level first) and
// each level's operations after them, references rewritten to the level's
// temporary columns.
TableGraph apply_level_operations(const Breakdown& b, TableGraph table, const LevelColumnMap& map);

// ---- level tables ---------------------------------------------------------------------

struct BreakdownLevel {
  TableGraph table;
  std::vector<ColumnName> key_names;  // the columns of keys 1..L
};

struct BreakdownLevels {
  std::vector<BreakdownLevel> levels;  // level 0 first; keys + 1 entries
  TableGraph input_table;              // the table the levels were forked from
  std::vector<NodeRef> input_columns;  // its output columns at the fork
  std::vector<ColumnName> aggregation_names;
  std::vector<std::pair<ColumnName, PredicateValue>> scalar_columns;
  NodeName breakdown_name;  // the assembled table's name
  NodeName fork_name;
};

// What the Python `breakdown` call gathers.
struct BreakdownSpec {
  std::string breakdown_name;
  std::vector<std::string> grouping_keys;  // each key k becomes NodeRef(k, k)
  std::vector<Aggregation> aggregations;
  Condition filter;  // default: True
  std::vector<LevelOperationEntry> level_operations;
  std::optional<std::string> node_id_separator;  // absent: ":"
};

// The node group's level loop: reads `b`, takes over `input`.
BreakdownLevels expand_breakdown_levels(const Breakdown& b, TableGraph input,
                                        const NodeName& breakdown_name);
// The Python builder's level loop over a builder's own table.
BreakdownLevels build_breakdown_levels(TableGraph input, BreakdownSpec spec);

// ---- assembly --------------------------------------------------------------------------

// Unions the fork's finished branches (none: its input table) and appends the
// flattened input table and the fork's node.
TableGraph union_breakdown_levels(ForkState fork);

// Unites the levels into one table named `breakdown_name` with NODE_ORDER,
// NODE_ORDER_PATH and the scalar columns; consumes the levels.
TableGraph assemble_breakdown(BreakdownLevels levels);

}  // namespace tavlo
