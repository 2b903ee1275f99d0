// The Python class BreakdownBuilder and the `breakdown` method of the builder
// classes.
//
// `breakdown(...)` reads its arguments, moves the builder's table out (the
// placeholder table takes its place) and builds the level tables at once; the
// BreakdownBuilder it returns holds them, so that single levels can be
// changed and constant columns added, until `to_table_builder()` assembles
// the levels into one tree-ordered table in a new TableBuilder.
//
// A builder class whose table may be missing (a finished branch) reads the
// arguments first and checks its state before starting the breakdown:
//
//   BreakdownArguments args = read_breakdown_arguments(a);
//   if (!branch) raise(PyExc_RuntimeError, "... invalid state ...");
//   return start_breakdown(branch->table, std::move(args));
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsl/expression.h"
#include "dsl/table.h"
#include "glue.h"
#include "node_group_builders/breakdown.h"

namespace tavlo::py {

struct BreakdownBuilderClass {
  // Absent once `to_table_builder()` has consumed the builder.
  using Value = std::optional<BreakdownLevels>;
  static constexpr const char* name = "BreakdownBuilder";
  static constexpr const char* doc = "Python wrapper for BreakdownBuilder";
  static const ClassDef def;
};

// The docstring of the `breakdown` method of the builder classes.
inline constexpr char kBreakdownDoc[] =
    "breakdown($self, breakdown_name, grouping_keys, aggregations, filter=None, "
    "level_operations=None, node_id_separator=None)\n--\n\n"
    "Create a breakdown operation\n"
    "\n"
    "Hierarchical totals over the current table: level 0 is the grand total, level L\n"
    "groups by the first L grouping keys. Each aggregation is a (column, type) pair\n"
    "with the type \"sum\", \"avg\", \"median\" or \"unique\". `filter` selects the rows\n"
    "covered. `level_operations` is a list of operations, each a dict {\"type\":\n"
    "\"sort\", \"by\": ...}, {\"type\": \"filter\", \"condition\": ...} or {\"type\":\n"
    "\"limit\", \"limit\": ..., \"offset\": ...}, alone or as a (levels, operation) pair\n"
    "where levels is a (start, end) tuple (end excluded) or None for all levels.\n"
    "`node_id_separator` joins the parts of node ids (\":\" when None).\n"
    "\n"
    "The table moves into the returned BreakdownBuilder, and this builder keeps an empty\n"
    "placeholder table; BreakdownBuilder.to_table_builder() returns a new TableBuilder.";

// The arguments of `breakdown`, converted to their plain types. The aggregation
// types and the level operations are read later, by start_breakdown.
struct BreakdownArguments {
  std::string breakdown_name;
  std::vector<std::string> grouping_keys;
  std::vector<std::pair<std::string, std::string>> aggregations;  // (column, type)
  std::optional<Expression> filter;
  PyObject* level_operations = nullptr;  // borrowed from the call; null when None
  std::optional<std::string> node_id_separator;
};

// Converts the arguments of a `breakdown` call (its docstring's parameters),
// in parameter order.
BreakdownArguments read_breakdown_arguments(Args& a);

// Reads the aggregation types, the level operations and the filter, then moves
// the table out of `slot` (leaving the placeholder table), builds the levels
// and returns a new BreakdownBuilder. `slot` is unchanged when reading fails.
Ref start_breakdown(TableGraph& slot, BreakdownArguments args);

// `breakdown(...)` of a builder that always holds a table.
Ref breakdown(TableGraph& slot, Args& a);

// A new BreakdownBuilder object holding `levels`.
Ref new_breakdown_builder(BreakdownLevels levels);

}  // namespace tavlo::py
