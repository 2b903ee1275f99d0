// The Python class UnpivotBuilder: collects the retained columns, the column
// mappings and the names of the generated columns of one unpivot (wide rows
// to long ones), then turns the table it was given into a new table over an
// Unpivot node.
//
// Builders that hold a table offer `unpivot_builder()`: they move their table
// out (leaving the placeholder table) and wrap it with new_unpivot_builder.
#pragma once

#include <optional>
#include <vector>

#include "dsl/node.h"
#include "dsl/table.h"
#include "glue.h"

namespace tavlo::py {

// What an open UnpivotBuilder has collected, and the table it unpivots.
struct UnpivotState {
  std::vector<NodeRef> retained_columns;
  std::vector<ColumnMapping> column_mappings;
  std::optional<ColumnName> write_unpivoted_column_name;
  std::optional<ColumnName> write_unpivoted_column_type;
  std::optional<ColumnName> attribute_index_name;
  std::optional<ColumnName> index_name;
  TableGraph table;
};

struct UnpivotBuilderClass {
  // Absent once `into_table()` has consumed the builder.
  using Value = std::optional<UnpivotState>;
  static constexpr const char* name = "UnpivotBuilder";
  static constexpr const char* doc =
      "Python wrapper for UnPivotBuilder\n"
      "Transforms wide format data to long format by converting columns to rows.";
  static const ClassDef def;
};

// The docstring of the `unpivot_builder` method of the builder classes.
inline constexpr char kUnpivotBuilderDoc[] =
    "unpivot_builder($self)\n--\n\n"
    "Create an unpivot operation builder over the current table.\n"
    "\n"
    "The table moves into the returned UnpivotBuilder, and this builder keeps an empty\n"
    "placeholder table; UnpivotBuilder.into_table() returns a new TableBuilder.";

// A new, open UnpivotBuilder object over `table`.
Ref new_unpivot_builder(TableGraph table);

// `unpivot_builder()` over the table in `slot`: moves the table out (the
// placeholder table takes its place) into a new UnpivotBuilder.
Ref unpivot_builder(TableGraph& slot);

// The table over the Unpivot node that `state` describes (what into_table()
// builds): the input table's column references are qualified with its name,
// its own node and the Unpivot node are appended to its nodes, and the new
// table reads the unpivot's output columns.
TableGraph unpivot_table(UnpivotState state);

}  // namespace tavlo::py
