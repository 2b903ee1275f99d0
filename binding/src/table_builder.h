// The Python class TableBuilder: one table under construction (a TableGraph)
// and the methods that add operations to it, combine it with other tables and
// write its graph JSON.
//
// The table methods are also offered as plain functions over a TableGraph
// (namespace table_ops), with their docstrings, so that other builder classes
// holding a table can offer the same methods with the same parameters:
//
//   PyObject* my_filter(PyObject* self, MyState& s, py::Args& a) {
//     table_ops::filter(s.table(), a);
//     return Py_NewRef(self);
//   }
//   py::method<MyClass, py::Exclusive, table_ops::kFilterDoc, &my_filter>()
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/graph_error.h"
#include "dsl/table.h"
#include "glue.h"

namespace tavlo::py {

struct TableBuilderClass {
  using Value = TableGraph;
  static constexpr const char* name = "TableBuilder";
  static constexpr const char* doc =
      "TableBuilder(source_nodes)\n--\n\nMain Python table builder with state management";
  static const ClassDef def;
};

namespace table_ops {

// Docstrings; each starts with the method's text signature.
inline constexpr char kFilterDoc[] =
    "filter($self, expr)\n--\n\n"
    "Keep the rows for which the expression holds (a comparison is used as is, any other\n"
    "expression must equal true).";
inline constexpr char kSortDoc[] =
    "sort($self, sort_by)\n--\n\n"
    "Sort the rows by one key or a list of keys: column names, expressions, or dicts with\n"
    "column/expression, sort_direction and nulls_last.";
inline constexpr char kLimitDoc[] = "limit($self, limit)\n--\n\nKeep at most `limit` rows.";
inline constexpr char kOffsetDoc[] = "offset($self, offset)\n--\n\nSkip the first `offset` rows.";
inline constexpr char kOffsetLimitDoc[] =
    "offset_limit($self, offset, limit)\n--\n\nSkip `offset` rows, then keep at most `limit` rows.";
inline constexpr char kDropDoc[] =
    "drop($self, columns)\n--\n\nRemove a column, or a list of columns, from the table.";
inline constexpr char kWithColumnDoc[] =
    "with_column($self, column_name, expression)\n--\n\n"
    "Add a computed column, or replace the column of that name (it moves to the end).";
inline constexpr char kWithRowNumberDoc[] =
    "with_row_number($self, column_name, offset=None)\n--\n\n"
    "Add a column numbering the rows, starting at `offset` (0 when None).";
inline constexpr char kRenameDoc[] =
    "rename($self, old_name, new_name)\n--\n\nRename one column, keeping its place.";
inline constexpr char kRenameMultipleDoc[] =
    "rename_multiple($self, rename_tuples)\n--\n\n"
    "Rename several columns at once, given (old_name, new_name) pairs.";
inline constexpr char kSelectColumnsDoc[] =
    "select_columns($self, columns)\n--\n\nKeep exactly these columns, in this order.";
inline constexpr char kSelectDoc[] =
    "select($self, selections)\n--\n\n"
    "Make the table's columns exactly these (expression or column name, output name) pairs.";
inline constexpr char kJoinDoc[] =
    "join($self, right_table, join_mode, join_on, suffix)\n--\n\n"
    "Join another table onto this one; clashing right-hand column names get `suffix`\n"
    "(\"_right\" when None).";
inline constexpr char kWithColumnsFromDoc[] =
    "with_columns_from($self, other, columns, join_mode, join_on)\n--\n\n"
    "Add columns computed over a join with another table; left_col and right_col name the\n"
    "two sides.";
inline constexpr char kGroupByDoc[] =
    "group_by($self, by, aggregations)\n--\n\n"
    "Group by one or more columns with (column, aggregation) pairs: sum, avg, median, unique.";
inline constexpr char kListCurrentColumnsDoc[] =
    "list_current_columns($self)\n--\n\nThe names of the table's current columns, in order.";
inline constexpr char kCurrentTableNameDoc[] =
    "current_table_name($self)\n--\n\nThe name of the table's node.";
inline constexpr char kDetachDoc[] =
    "detach($self, new_table_name)\n--\n\n"
    "Start a new table named `new_table_name` over the current table's columns, leaving\n"
    "the graph built so far behind.";
inline constexpr char kSetTableNameDoc[] =
    "set_table_name($self, name)\n--\n\nName the table's node.";
inline constexpr char kBuildJsonDoc[] =
    "build_json($self)\n--\n\nThe pipeline's graph as pretty-printed JSON.";

// The bodies. Each reads its arguments from `a` in the parameter order of its
// docstring and changes `t` only when every argument has been converted.
void filter(TableGraph& t, Args& a);
void sort(TableGraph& t, Args& a);
void limit(TableGraph& t, Args& a);
void offset(TableGraph& t, Args& a);
void offset_limit(TableGraph& t, Args& a);
void drop(TableGraph& t, Args& a);
void with_column(TableGraph& t, Args& a);
void with_row_number(TableGraph& t, Args& a);
void rename(TableGraph& t, Args& a);
void rename_multiple(TableGraph& t, Args& a);
void select_columns(TableGraph& t, Args& a);
void select(TableGraph& t, Args& a);
void join(TableGraph& t, Args& a);
void with_columns_from(TableGraph& t, Args& a);
// join and with_columns_from for builder classes that read their builder
// argument (argument 0) themselves: `other` is called once every other
// argument is converted and gives the table to join (or raises).
void join_other(TableGraph& t, Args& a, const std::function<TableGraph()>& other);
void with_columns_from_other(TableGraph& t, Args& a, const std::function<TableGraph()>& other);
// The arguments join_mode, join_on and suffix, read as join reads them from
// the arguments i, i + 1 and i + 2.
struct JoinArgs {
  JoinMode mode;
  std::vector<JoinOn> join_on;
  std::optional<std::string> suffix;
};
JoinArgs join_args(Args& a, std::size_t i);
void group_by(TableGraph& t, Args& a);
void detach(TableGraph& t, Args& a);
void set_table_name(TableGraph& t, Args& a);
Ref list_current_columns(const TableGraph& t);
Ref current_table_name(const TableGraph& t);
// The graph JSON of `t`: its flattened node list in pretty form. ValueError
// for two different nodes under one name, a plain Exception when a node group
// cannot write itself. The const form flattens a copy; the other writes the
// nodes in place when flattening would change none of them, and leaves `t`
// as it was.
Ref build_json(const TableGraph& t);
Ref build_json(TableGraph& t);

}  // namespace table_ops

// Raises a graph error: Value as ValueError, Index as IndexError, Write as a
// plain Exception.
[[noreturn]] void raise_graph_error(const GraphError& e);

// A new TableBuilder object owning `table`.
Ref new_table_builder(TableGraph table);

}  // namespace tavlo::py
