// The table under construction (TableGraph), its output columns and the
// column operations that append a Select or WithColumns to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsl/expression.h"
#include "dsl/expression_builders.h"
#include "dsl/names.h"
#include "dsl/node.h"

namespace tavlo {

// A table being built: the nodes it reads from (directly or indirectly; its
// own Table node is not among them), its input columns and operations, and
// the name its own node will bear. It becomes a node list by flattening.
struct TableGraph {
  std::vector<Node> nodes;
  Table table;
  NodeName name;
  friend bool operator==(const TableGraph&, const TableGraph&) = default;
};

// The columns a table offers, each qualified by `table_name`, in order:
// the input columns (first of each column name wins), then each operation
// applied in turn (Select replaces, WithColumns removes then appends,
// WithRowNumber appends, Sort/Filter/Limit keep).
std::vector<NodeRef> output_columns(const Table& table, const NodeName& table_name);
inline std::vector<NodeRef> output_columns(const TableGraph& graph) {
  return output_columns(graph.table, graph.name);
}

// The expression reading column `column` of the current table: a column
// reference with an empty node name, sharing the given name. (The text form
// col_expression and over_expression live in dsl/expression_builders.h.)
Expression col_expression(const ColumnName& column);

// StringConcat of `first` followed by `rest`.
Expression string_concat_expression(Expression first, std::string_view separator,
                                    bool ignore_nulls, std::vector<Expression> rest);

// A reference walker callback that re-points every visited reference at
// `node`, keeping its column part.
NodeRefVisitorMut repoint_refs_to(NodeName node);

// For each column of `columns` whose name is not in `drop`, in order, the
// pair (name, column expression of the name).
std::vector<NamedExpression> keep_columns_not_in_list(const std::vector<NodeRef>& columns,
                                                      const std::vector<std::string>& drop);
inline std::vector<NamedExpression> keep_columns_not_in_list_b(const std::vector<NodeRef>& columns,
                                                               const std::vector<std::string>& drop) {
  return keep_columns_not_in_list(columns, drop);
}

// ---- column operations: each appends one Select or WithColumns -------------

// Appends WithColumns holding (column, expression).
TableGraph with_column(TableGraph graph, std::string_view column, Expression expression);
inline TableGraph with_named_column(TableGraph graph, std::string_view column, Expression expression) {
  return with_column(std::move(graph), column, std::move(expression));
}
void table_with_column(TableGraph& graph, std::string_view column, Expression expression);

// Select of (alias, expression) for each (expression, alias) pair.
void table_select(TableGraph& graph, std::vector<std::pair<Expression, std::string>> columns);
// Select of (N, column expression of N) for each name N.
void table_select_columns(TableGraph& graph, const std::vector<std::string>& columns);
// Select of every output column whose name is not in `columns`.
void table_drop(TableGraph& graph, const std::vector<std::string>& columns);
// Select of every output column whose name differs from `column`.
void drop_column(TableGraph& graph, const ColumnName& column);
// Select of every output column, renamed where the map says (the last pair
// for an old name wins); names that are no column are ignored.
void table_rename_multiple(TableGraph& graph,
                           const std::vector<std::pair<std::string, std::string>>& renames);
void table_rename(TableGraph& graph, std::string_view old_name, std::string_view new_name);

// A table with no nodes, columns or operations, named by a unique name with
// the prefix "default_uninit_table".
TableGraph placeholder_table();
// Moves the table out of `slot`, leaving a placeholder table there.
TableGraph take_table(TableGraph& slot);
inline TableGraph take_table_graph(TableGraph& slot) { return take_table(slot); }

}  // namespace tavlo
