/*
 * Builds a table step by step by appending operations to its TableGraph, and works out which
 * columns the table offers after them. output_columns replays the input columns and then each
 * operation in order. The select, drop and rename helpers read that list and append a Select made
 * of column expressions, so each call sees the effect of every earlier call on the same graph.
 * take_table and placeholder_table move a table out of a slot and leave an empty table with a
 * freshly drawn name in its place.
 */
#include "dsl/table.h"

#include <map>
#include <unordered_set>

#include "dsl/unique_name.h"

namespace tavlo {

std::vector<NodeRef> output_columns(const Table& table, const NodeName& table_name) {
  std::vector<NodeRef> out;
  // Duplicates are removed only among the input columns, by shared name. Later operations can
  // still add a name that is already listed.
  std::unordered_set<SharedName> seen;
  for (const NodeRef& ref : table.value_nodes)
    if (seen.insert(ref.column_name.name).second) out.push_back({table_name, ref.column_name});

  for (const TableOperation& op : table.table_operations) {
    if (const auto* select = std::get_if<TableOperation::Select>(&op.payload)) {
      // Select drops everything listed so far, including columns added by earlier WithColumns or
      // WithRowNumber.
      out.clear();
      for (const auto& [name, expr] : select->columns) out.push_back({table_name, name});
    } else if (const auto* with = std::get_if<TableOperation::WithColumns>(&op.payload)) {
      for (const auto& named : with->columns) {
        const ColumnName& name = named.first;
        // Removing and then appending moves a redefined column to the end. With inputs a, b, a
        // WithColumns of a yields b, a.
        std::erase_if(out, [&](const NodeRef& r) { return r.column_name == name; });
        out.push_back({table_name, name});
      }
    } else if (const auto* row = std::get_if<TableOperation::WithRowNumber>(&op.payload)) {
      // Appended without removing any earlier column of the same name. Sort, Filter and Limit
      // match no branch and leave the list unchanged.
      out.push_back({table_name, row->column_name});
    }
  }
  return out;
}

Expression col_expression(const ColumnName& column) {
  // The empty node name makes the reference point at the current table rather than at any named
  // node.
  return Expression(PredicateValue{PredicateValue::Node{NodeRef{NodeName{}, column}}});
}

Expression string_concat_expression(Expression first, std::string_view separator,
                                    bool ignore_nulls, std::vector<Expression> rest) {
  Expression::StringConcat concat;
  // The extra slot is for `first`, which goes ahead of `rest`.
  concat.expressions.reserve(rest.size() + 1);
  concat.expressions.push_back(std::move(first));
  for (Expression& e : rest) concat.expressions.push_back(std::move(e));
  concat.separator = std::string(separator);
  concat.ignore_nulls = ignore_nulls;
  return Expression(std::move(concat));
}

NodeRefVisitorMut repoint_refs_to(NodeName node) {
  // The name is captured by value, so the callback stays usable after the caller's NodeName is
  // gone, and every visited reference receives a copy of it.
  return [node = std::move(node)](NodeRef& ref) { ref.node_name = node; };
}

std::vector<NamedExpression> keep_columns_not_in_list(const std::vector<NodeRef>& columns,
                                                      const std::vector<std::string>& drop) {
  std::vector<NamedExpression> out;
  for (const NodeRef& ref : columns) {
    bool dropped = false;
    for (const std::string& d : drop)
      if (ref.column_name.name == std::string_view(d)) {
        dropped = true;
        break;
      }
    if (!dropped) out.emplace_back(ref.column_name, col_expression(ref.column_name));
  }
  return out;
}

namespace {
void append_select(TableGraph& graph, std::vector<NamedExpression> columns) {
  graph.table.table_operations.push_back(
      TableOperation{TableOperation::Select{std::move(columns)}});
}
}  // namespace

void table_with_column(TableGraph& graph, std::string_view column, Expression expression) {
  std::vector<NamedExpression> columns;
  // A single-column WithColumns. If the name already exists, output_columns moves that column to
  // the end.
  columns.emplace_back(ColumnName{SharedName(column)}, std::move(expression));
  graph.table.table_operations.push_back(
      TableOperation{TableOperation::WithColumns{std::move(columns)}});
}

TableGraph with_column(TableGraph graph, std::string_view column, Expression expression) {
  table_with_column(graph, column, std::move(expression));
  return graph;
}

void table_select(TableGraph& graph, std::vector<std::pair<Expression, std::string>> columns) {
  std::vector<NamedExpression> pairs;
  pairs.reserve(columns.size());
  for (auto& [expr, alias] : columns)
    pairs.emplace_back(ColumnName{SharedName(alias)}, std::move(expr));
  append_select(graph, std::move(pairs));
}

void table_select_columns(TableGraph& graph, const std::vector<std::string>& columns) {
  std::vector<NamedExpression> pairs;
  pairs.reserve(columns.size());
  for (const std::string& c : columns) {
    ColumnName name{SharedName(c)};
    // The expression is built from `name` before `name` is moved into the pair. Reversing these
    // two steps would read a moved-from name.
    Expression expr = col_expression(name);
    pairs.emplace_back(std::move(name), std::move(expr));
  }
  append_select(graph, std::move(pairs));
}

void table_drop(TableGraph& graph, const std::vector<std::string>& columns) {
  // Because the Select lists every surviving column explicitly, the current column order is also
  // fixed at this point.
  append_select(graph, keep_columns_not_in_list(output_columns(graph), columns));
}

void drop_column(TableGraph& graph, const ColumnName& column) {
  std::vector<NamedExpression> pairs;
  for (const NodeRef& ref : output_columns(graph))
    if (!(ref.column_name == column)) pairs.emplace_back(ref.column_name, col_expression(ref.column_name));
  append_select(graph, std::move(pairs));
}

void table_rename_multiple(TableGraph& graph,
                           const std::vector<std::pair<std::string, std::string>>& renames) {
  // The views point into `renames`, which outlives the map. Assigning through the map lets the
  // last pair for an old name win.
  std::map<std::string_view, std::string_view> map;
  for (const auto& [old_name, new_name] : renames) map[old_name] = new_name;
  std::vector<NamedExpression> pairs;
  // Every lookup uses the column's current name, so renames apply all at once: a→b together with
  // b→a swaps the two columns instead of merging them.
  for (const NodeRef& ref : output_columns(graph)) {
    auto it = map.find(ref.column_name.name.view());
    ColumnName alias = it == map.end() ? ref.column_name : ColumnName{SharedName(it->second)};
    pairs.emplace_back(std::move(alias), col_expression(ref.column_name));
  }
  append_select(graph, std::move(pairs));
}

void table_rename(TableGraph& graph, std::string_view old_name, std::string_view new_name) {
  // The single pair is wrapped in a temporary vector, which lives until the call returns, so the
  // views built from it stay valid.
  table_rename_multiple(graph, {{std::string(old_name), std::string(new_name)}});
}

TableGraph placeholder_table() {
  TableGraph t;
  // Each call draws a new random suffix, so two placeholders differ in name and will not compare
  // equal.
  t.name = NodeName{unique_shared_name("default_uninit_table")};
  return t;
}

TableGraph take_table(TableGraph& slot) {
  // The placeholder is built first because unique_name can throw. If it does, `slot` is still
  // untouched.
  TableGraph placeholder = placeholder_table();
  TableGraph taken = std::move(slot);
  slot = std::move(placeholder);
  return taken;
}

}  // namespace tavlo
