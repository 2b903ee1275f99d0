// Sort keys given from Python: a column name, an Expression, a dict, an
// object with the attributes `column`/`expression`, `order`, `nulls_last`,
// or a SortBy object; and the sort direction that goes with them.
//
// The classes SortOrder and SortBy are not added to the module. Their type
// objects are made the first time a conversion asks for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dsl/expression.h"
#include "glue.h"

namespace tavlo::py {

enum class SortDirection : std::uint8_t { Ascending, Descending };

// SortOrder.ASC / SortOrder.DESC: int() gives 0 / 1, repr "SortOrder.ASC".
// No constructor; objects compare by identity.
struct SortOrderClass {
  using Value = SortDirection;
  static constexpr const char* name = "SortOrder";
  static const ClassDef def;
};

// Wraps one SortBy; no constructor and no members.
struct SortByClass {
  using Value = SortBy;
  static constexpr const char* name = "SortBy";
  static const ClassDef def;
};

// "a", "asc", "ascending", "d", "desc", "descending" after trimming Unicode
// white space and lower-casing ASCII letters; anything else gives nothing.
std::optional<SortDirection> parse_sort_direction(std::string_view text);

// A direction word, a SortOrder object, or any object whose `name` is a
// direction word (an enum member named ASC, Desc, ...).
// TypeError "Expected sort direction 'asc'/'desc' or SortOrder";
// ValueError "Invalid sort direction '{}'" for a `name` that is no direction.
SortDirection extract_sort_order(PyObject* obj);

// One sort key from any of the accepted forms (see above). Errors:
// TypeError "Missing 'column_name' or 'expression" for a dict naming neither;
// TypeError "Expected SortBy, str, or dict with keys: column_name/column[,
// sort_direction][, nulls_last]" for anything unaccepted; the conversion
// errors of the parts (no argument prefix).
SortBy extract_sort_by(PyObject* obj);

// `sort_by` of the sort methods: a list or a tuple gives one key per element,
// any other value one key. The first failure ends the conversion.
std::vector<SortBy> parse_sort_by_list(PyObject* obj);

}  // namespace tavlo::py
