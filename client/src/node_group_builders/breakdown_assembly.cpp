// Assembly of a breakdown's level tables into one tree-ordered table, and the
// expansion of a Breakdown node group into ordinary nodes.
#include <algorithm>

#include "dsl/expression_builders.h"
#include "dsl/unique_name.h"
#include "dsl/walk.h"
#include "node_group_builders/breakdown.h"

namespace tavlo {

namespace {

ColumnName column(std::string_view name) { return ColumnName{SharedName(name)}; }

void append(TableGraph& t, TableOperation::Payload op) {
  t.table.table_operations.push_back(TableOperation{std::move(op)});
}

void append_with_column(TableGraph& t, ColumnName name, Expression e) {
  std::vector<NamedExpression> cols;
  cols.emplace_back(std::move(name), std::move(e));
  append(t, TableOperation::WithColumns{std::move(cols)});
}

std::vector<std::string> names_of(std::initializer_list<const ColumnName*> columns) {
  std::vector<std::string> out;
  for (const ColumnName* c : columns) out.push_back(c->name.str());
  return out;
}

}  // namespace

// Without branches the base table comes back untouched and no fork node is added. Otherwise the
// branches are unioned, and the base table's nodes plus a Fork node over the base columns are
// appended, so the nodes the branches were forked from travel with the united table.
TableGraph union_breakdown_levels(ForkState fork) {
  if (fork.branches.empty()) return std::move(fork.base_table);
  TableGraph united = union_tables(std::move(fork.branches));
  for (Node& node : flatten_keeping_name_clashes(std::move(fork.base_table)))
    united.nodes.push_back(std::move(node));
  united.nodes.push_back(
      Node{std::move(fork.name), NodeType{Fork{std::move(fork.base_columns)}}, std::nullopt});
  return united;
}

TableGraph assemble_breakdown(BreakdownLevels levels) {
  const std::size_t n = levels.levels.size();
  ForkState level_fork;
  level_fork.branches.reserve(n);
  for (BreakdownLevel& level : levels.levels) level_fork.branches.push_back(std::move(level.table));
  level_fork.base_table = std::move(levels.input_table);
  level_fork.base_columns = std::move(levels.input_columns);
  level_fork.name = std::move(levels.fork_name);
  TableGraph t = union_breakdown_levels(std::move(level_fork));

  {
    std::vector<Expression> partition;
    partition.push_back(col_expression(kParentNodeIdColumn));
    // NODE_ORDER numbers rows from 1 within each PARENT_NODE_ID, in union order, so each node gets
    // its position among its siblings; level-0 rows share a null parent.
    append_with_column(t, column(kNodeOrderColumn),
                       over_expression(row_number_expression(1), std::move(partition), std::nullopt));
  }

  // The names are made unique so they cannot clash with the aggregation or key columns already in
  // the table.
  const ColumnName jp = column(unique_name("JOINED_PARENT_ID_"));
  const ColumnName tp = column(unique_name("TMP_PARENT_"));
  const ColumnName jn = column(unique_name("JOINED_NODE_ID_"));
  // The temporary column starts at each row's parent id, and each step below moves it one ancestor
  // higher.
  append_with_column(t, tp, col_expression(kParentNodeIdColumn));

  std::vector<ColumnName> order_columns{column(kNodeOrderColumn)};
  // n tables hold at most n - 1 ancestors above a row, with at least one step even for a single
  // level. With keys {region, city}, n = 3 and steps = 2, so NODE_ORDER_1 is the parent's order
  // and NODE_ORDER_2 the grandparent's.
  const std::size_t steps = std::max<std::size_t>(n >= 1 ? n - 1 : 0, 1);
  for (std::size_t i = 1; i <= steps; ++i) {
    const ColumnName order_i = column("NODE_ORDER_" + std::to_string(i));
    ForkState fork;
    fork.base_columns = output_columns(t);
    fork.base_table = std::move(t);
    fork.name = NodeName{unique_shared_name("fork_")};

    // Branch 0 is the table itself, and branch 1 is a lookup of each node's id, parent and order.
    fork.branches.push_back(new_fork_branch(fork));
    TableGraph lookup = new_fork_branch(fork);
    TableOperation::Select picked;
    picked.columns.emplace_back(jn, col_expression(kNodeIdColumn));
    picked.columns.emplace_back(jp, col_expression(kParentNodeIdColumn));
    picked.columns.emplace_back(order_i, col_expression(kNodeOrderColumn));
    append(lookup, std::move(picked));
    fork.branches.push_back(std::move(lookup));

    std::vector<JoinOn> on;
    // A left join on the current ancestor id keeps rows that have no such ancestor; there
    // NODE_ORDER_i, the new ancestor id and the joined node id stay null.
    on.emplace_back(col_expression(tp), col_expression(jn));
    // Both indices exist and differ, so the join cannot be refused.
    (void)fork_join_branches(fork, 0, 1, JoinMode::Left, std::move(on), std::nullopt);

    t = union_breakdown_levels(std::move(fork));
    // This advances the ancestor pointer to the joined node's parent for the next step.
    append_with_column(t, tp, col_expression(jp));
    // The joined columns are dropped so the next step's lookup can reuse their names.
    append(t, TableOperation::Select{keep_columns_not_in_list(output_columns(t), names_of({&jn, &jp}))});
    order_columns.push_back(order_i);
  }

  // The most remote ancestor's order comes first in the path, and the rest follow from nearer
  // ancestors down to the row's own NODE_ORDER.
  const ColumnName deepest = order_columns.back();
  order_columns.pop_back();
  std::vector<Expression> rest;
  for (auto it = order_columns.rbegin(); it != order_columns.rend(); ++it)
    rest.push_back(col_expression(*it));
  // Nulls are skipped, so the path only has the ancestors that exist. For a city row under the
  // second region, with the root at order 1, the path is "1.2.<city order>".
  append_with_column(t, column(kNodeOrderPathColumn),
                     string_concat_expression(col_expression(deepest), ".", true, std::move(rest)));

  // Only NODE_ORDER and NODE_ORDER_PATH are kept; the per-step order columns and the ancestor
  // pointer are dropped.
  std::vector<std::string> drop;
  for (const ColumnName& c : order_columns)
    if (c.name != kNodeOrderColumn) drop.push_back(c.name.str());
  drop.push_back(tp.name.str());
  drop.push_back(deepest.name.str());
  append(t, TableOperation::Select{keep_columns_not_in_list(output_columns(t), drop)});

  // Each scalar column becomes a constant literal column on every row.
  for (auto& [name, value] : levels.scalar_columns)
    append_with_column(t, std::move(name), Expression(std::move(value)));

  t.name = std::move(levels.breakdown_name);
  return t;
}

// ---- expansion of the node group ---------------------------------------------------------

std::vector<Node> BreakdownGroup::expand(const NodeName& name) const {
  // The input table must supply every column the breakdown reads: the keys, each aggregation
  // operand (both parts of a weighted one) and the filter's references.
  std::vector<NodeRef> refs(breakdown.attributes);
  for (const Aggregation& agg : breakdown.value_nodes) {
    std::visit(
        [&](const auto& a) {
          // Only the weighted aggregation kinds have a weight member, so this picks the
          // two-operand case at compile time.
          if constexpr (requires { a.weight; }) {
            refs.push_back(a.value);
            refs.push_back(a.weight);
          } else {
            refs.push_back(a.column);
          }
        },
        agg.payload);
  }
  visit_condition_node_refs_b(breakdown.filter, [&](const NodeRef& r) { refs.push_back(r); });

  // The input table is built from the source nodes of the collected references, under a fresh name
  // derived from the group's name.
  TableGraph input = table_from_source_nodes(source_nodes_from_refs(SourceNodeSet{}, refs));
  input.name = NodeName{unique_shared_name("brk_input_" + name.name.str() + "_")};

  TableGraph assembled = assemble_breakdown(expand_breakdown_levels(breakdown, std::move(input), name));
  // Every node made here has a fresh name, so no two different nodes share
  // one and this equals the checked flattening, without a failure path.
  return flatten_keeping_name_clashes(std::move(assembled));
}

}  // namespace tavlo
