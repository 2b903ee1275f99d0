/*
 * Converts Python arguments into a breakdown spec and implements the BreakdownBuilder Python
 * class. read_breakdown_arguments reads the positional arguments; start_breakdown checks the
 * aggregation types, parses the level operations and filter, then takes the table out of the slot
 * and wraps the built levels in a builder. Each method reaches the levels through holding(), which
 * raises once to_table_builder has moved them out and emptied the optional. modify_level and the
 * level-operation parsers call back into Python, so every value borrowed from a dict is given its
 * own reference before conversion.
 */
#include "breakdown_builder.h"

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "arg_lists.h"
#include "dsl/expression_builders.h"
#include "expressions.h"
#include "sort_keys.h"
#include "table_builder.h"

namespace tavlo::py {
namespace {

// Shared by both refusals: an item that is not a dict, and a dict without 'type'.
constexpr char kExpectedOperation[] = "Expected level operation dict with 'type' key (sort/filter/limit)";

// ---- plain conversions --------------------------------------------------------------

using namespace args;

// Read as int64 first; the range check then refuses values like -1 or 4294967296 with
// OverflowError.
std::uint32_t to_u32(PyObject* obj) {
  const std::int64_t v = to_i64(obj);
  if (v < 0 || v > 0xFFFFFFFFLL)
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

// A condition built from user input, refused past the nesting bound.
Condition bounded(Condition c) {
  // check_nesting_depth returns a message only when the condition nests too deep; it is raised as
  // ValueError.
  if (auto message = check_nesting_depth(c)) raise(PyExc_ValueError, *message);
  return c;
}

// ---- level operations ----------------------------------------------------------------

// dict[key] from the dict's own storage (no __getitem__ of a subclass);
// null when the key is missing.
PyObject* dict_item(PyObject* dict, const char* key) {
  Ref name = to_python(key);
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  // A null result means either a missing key or a raised error; PyErr_Occurred tells them apart.
  // The result is borrowed, so callers take a Ref before converting.
  if (value == nullptr && PyErr_Occurred()) raise_current();
  return value;
}

// A (start, end) tuple of two ints from 0 to 2**64 - 1; nothing for any other value.
std::optional<LevelRange> level_range(PyObject* obj) {
  // Anything but a 2-tuple yields no range, and the caller decides what follows.
  if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 2) return std::nullopt;
  std::uint64_t bounds[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    // Accepts any object with __index__; a failure is cleared so a bad range gives nothing instead
    // of raising.
    Ref index(PyNumber_Index(PyTuple_GetItem(obj, i)));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 doubles as PyLong_AsUnsignedLongLong's error value, so it counts as a failure only when
    // an error is set; e.g. (3, -1) gives nothing.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    bounds[i] = v;
  }
  return LevelRange{bounds[0], bounds[1]};
}

LevelOperation parse_level_operation(PyObject* obj) {
  if (!PyDict_Check(obj)) raise(PyExc_TypeError, kExpectedOperation);
  PyObject* type_value = dict_item(obj, "type");
  if (type_value == nullptr) raise(PyExc_TypeError, kExpectedOperation);
  Ref type_ref = Ref::borrowed(type_value);  // the dict may lose it while converting
  const std::string_view type = to_str(type_ref.get());
  // ASCII-only lowercasing, so "Sort" and "FILTER" match; the error below keeps the original
  // spelling.
  std::string lower(type);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');

  if (lower == "sort") {
    PyObject* by = dict_item(obj, "by");
    if (by == nullptr) raise(PyExc_TypeError, "Missing 'by' key for sort operation");
    Ref keep = Ref::borrowed(by);
    return LevelOperation{LevelOperation::Sort{parse_sort_by_list(keep.get())}};
  }
  if (lower == "filter") {
    PyObject* condition = dict_item(obj, "condition");
    if (condition == nullptr) raise(PyExc_TypeError, "Missing 'condition' key for filter operation");
    Ref keep = Ref::borrowed(condition);
    // The expression becomes a Condition through truth_condition and is then checked against the
    // nesting bound.
    Expression e = extract<ExpressionClass>(keep.get());
    return LevelOperation{LevelOperation::Filter{bounded(truth_condition(std::move(e)))}};
  }
  if (lower == "limit") {
    // Missing 'limit' or 'offset' keys keep the defaults of LevelOperation::Limit.
    LevelOperation::Limit limit;
    if (PyObject* n = dict_item(obj, "limit")) {
      Ref keep = Ref::borrowed(n);
      limit.limit = to_u32(keep.get());
    }
    if (PyObject* skip = dict_item(obj, "offset")) {
      Ref keep = Ref::borrowed(skip);
      limit.offset = to_i64(keep.get());
    }
    return LevelOperation{std::move(limit)};
  }
  raise(PyExc_ValueError, "Unknown level operation type: " + std::string(type));
}

LevelOperationEntry parse_level_operation_item(PyObject* item) {
  // A (levels, operation) pair; a None first item means no range.
  if (PyTuple_Check(item) && PyTuple_Size(item) == 2) {
    PyObject* levels = PyTuple_GetItem(item, 0);
    if (levels == Py_None) return {std::nullopt, parse_level_operation(PyTuple_GetItem(item, 1))};
    // A first item that is neither None nor a valid range sends the whole tuple on as the
    // operation.
    if (auto range = level_range(levels)) return {range, parse_level_operation(PyTuple_GetItem(item, 1))};
    return {std::nullopt, parse_level_operation(item)};  // a tuple is no dict: refused
  }
  if (PyDict_Check(item)) {
    Ref key = to_python("operation");
    // Membership goes through the dict's __contains__; a dict without 'operation' is itself the
    // operation, e.g. {"type": "limit", "limit": 5}.
    const int has_operation = PySequence_Contains(item, key.get());
    if (has_operation < 0) raise_current();
    if (has_operation == 0) return {std::nullopt, parse_level_operation(item)};
    PyObject* operation = dict_item(item, "operation");
    // Reached when the membership test reports 'operation' but the dict's storage does not hold
    // it.
    if (operation == nullptr) raise(PyExc_TypeError, "Missing 'operation' key");
    Ref keep_operation = Ref::borrowed(operation);
    std::optional<LevelRange> range;
    if (PyObject* levels = dict_item(item, "levels")) {
      Ref keep_levels = Ref::borrowed(levels);
      // An invalid 'levels' value silently gives no range.
      range = level_range(keep_levels.get());
    }
    return {range, parse_level_operation(keep_operation.get())};
  }
  return {std::nullopt, parse_level_operation(item)};
}

// A list of items, or one item alone.
std::vector<LevelOperationEntry> parse_level_operations(PyObject* obj) {
  std::vector<LevelOperationEntry> entries;
  // Only a real list is iterated; a tuple such as (None, {...}) is read as one item.
  if (!PyList_Check(obj)) {
    entries.push_back(parse_level_operation_item(obj));
    return entries;
  }
  // The items are snapshotted, so Python code run while parsing cannot change what is iterated.
  Ref items = Ref::checked(PyList_AsTuple(obj));
  const Py_ssize_t n = PyTuple_Size(items.get());
  entries.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) entries.push_back(parse_level_operation_item(PyTuple_GetItem(items.get(), i)));
  return entries;
}

// ---- BreakdownBuilder methods -----------------------------------------------------

BreakdownLevels& holding(std::optional<BreakdownLevels>& v) {
  // Every method goes through here, so any call after to_table_builder raises RuntimeError.
  if (!v) raise(PyExc_RuntimeError, "BreakdownBuilder already consumed");
  return *v;
}
const BreakdownLevels& holding(const std::optional<BreakdownLevels>& v) {
  if (!v) raise(PyExc_RuntimeError, "BreakdownBuilder already consumed");
  return *v;
}

std::size_t num_levels(std::optional<BreakdownLevels>& v) { return holding(v).levels.size(); }

PyObject* modify_level(PyObject* self, std::optional<BreakdownLevels>& v, Args& a) {
  const std::size_t index = a.index(0);
  PyObject* modifier = a.get(1);
  BreakdownLevels& levels = holding(v);
  const std::size_t n = levels.levels.size();
  if (index >= n)
    raise(PyExc_IndexError, "Level index " + std::to_string(index) + " out of range (0-" +
                                std::to_string(n - 1) + ")");
  // The modifier works on a copy; only the builder it returns counts.
  Ref level_builder = new_table_builder(levels.levels[index].table);
  // The table is read from the returned builder; if the call or conversion raises, the level keeps
  // its old table because the assignment comes last.
  Ref result = Ref::checked(PyObject_CallFunctionObjArgs(modifier, level_builder.get(), nullptr));
  TableGraph table = extract<TableBuilderClass>(result.get());
  levels.levels[index].table = std::move(table);
  return Py_NewRef(self);
}

// The literal of a scalar column: a bool, a 64-bit int, a float, or a str.
PredicateValue scalar_value(PyObject* obj) {
  // Each attempt's error is cleared before the next; the first converter that accepts the object
  // picks the variant, so the order bool, int, float decides for objects several would accept.
  try {
    return PredicateValue{PredicateValue::Bool{to_flag(obj)}};
  } catch (const PyErrSet&) {
    PyErr_Clear();
  }
  try {
    return PredicateValue{PredicateValue::Int{to_i64(obj)}};
  } catch (const PyErrSet&) {
    PyErr_Clear();
  }
  try {
    return PredicateValue{PredicateValue::Dec{to_f64(obj)}};
  } catch (const PyErrSet&) {
    PyErr_Clear();
  }
  // Strings are checked, not converted, so only real str objects become String.
  if (PyUnicode_Check(obj)) return PredicateValue{PredicateValue::String{std::string(to_str(obj))}};
  raise(PyExc_TypeError, "Scalar value must be int, float, str, or bool");
}

PyObject* add_scalar_column(PyObject* self, std::optional<BreakdownLevels>& v, Args& a) {
  ColumnName column{SharedName(a.str(0))};
  BreakdownLevels& levels = holding(v);
  PredicateValue value = scalar_value(a.get(1));
  levels.scalar_columns.emplace_back(std::move(column), std::move(value));
  return Py_NewRef(self);
}

Ref aggregation_names(const std::optional<BreakdownLevels>& v) {
  const auto& names = holding(v).aggregation_names;
  // PyList_SetItem takes over the reference, hence release().
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    Ref name = to_python(names[i].name.view());
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name.release()) < 0) raise_current();
  }
  return list;
}

PyObject* with_breakdown_name(PyObject* self, std::optional<BreakdownLevels>& v, Args& a) {
  NodeName name{SharedName(a.str(0))};
  holding(v).breakdown_name = std::move(name);
  return Py_NewRef(self);
}

Ref to_table_builder(std::optional<BreakdownLevels>& v) {
  if (!v) raise(PyExc_RuntimeError, "BreakdownBuilder already consumed");
  // Consumed from here on, whatever happens next.
  BreakdownLevels levels = std::move(*v);
  // A moved-from value would leave the optional engaged; reset empties it so holding() refuses
  // later calls.
  v.reset();
  return new_table_builder(assemble_breakdown(std::move(levels)));
}

}  // namespace

BreakdownArguments read_breakdown_arguments(Args& a) {
  BreakdownArguments args;
  // Argument order: 0 name, 1 grouping keys, 2 (column, type) aggregation pairs, 3 optional
  // filter, 4 level operations, 5 optional node id separator.
  args.breakdown_name = a.string(0);
  args.grouping_keys = a.conv(1, [](PyObject* o) { return to_list(o, to_string); });
  args.aggregations = a.conv(2, [](PyObject* o) { return to_list(o, to_string_pair); });
  args.filter = a.opt(3, [](PyObject* o) { return extract<ExpressionClass>(o); });
  // Kept as the raw object; parsing waits for start_breakdown.
  args.level_operations = a.is_none(4) ? nullptr : a.get(4);
  args.node_id_separator = a.opt_string(5);
  return args;
}

Ref start_breakdown(TableGraph& slot, BreakdownArguments args) {
  BreakdownSpec spec;
  spec.aggregations.reserve(args.aggregations.size());
  for (const auto& [column, type] : args.aggregations) {
    // An unknown type name gives nothing here and raises ValueError.
    std::optional<Aggregation> aggregation = breakdown_aggregation(column, type);
    if (!aggregation) raise(PyExc_ValueError, "Unknown aggregation type: " + type);
    spec.aggregations.push_back(std::move(*aggregation));
  }
  if (args.level_operations != nullptr) spec.level_operations = parse_level_operations(args.level_operations);
  // With no filter, a default Condition is used.
  spec.filter = args.filter ? bounded(truth_condition(std::move(*args.filter))) : Condition();
  spec.breakdown_name = std::move(args.breakdown_name);
  spec.grouping_keys = std::move(args.grouping_keys);
  spec.node_id_separator = std::move(args.node_id_separator);
  // Every check above runs before take_table(slot), so a refused argument raises before the slot
  // is touched.
  BreakdownLevels levels = build_breakdown_levels(take_table(slot), std::move(spec));
  return new_breakdown_builder(std::move(levels));
}

Ref breakdown(TableGraph& slot, Args& a) { return start_breakdown(slot, read_breakdown_arguments(a)); }

Ref new_breakdown_builder(BreakdownLevels levels) {
  // An engaged optional is the state holding() accepts.
  return make<BreakdownBuilderClass>(std::optional<BreakdownLevels>(std::move(levels)));
}

// aggregation_names is registered as Shared; every other method is Exclusive.
const ClassDef BreakdownBuilderClass::def = {
    .methods =
        {
            method<BreakdownBuilderClass, Exclusive,
                   "add_scalar_column($self, column_name, value)\n--\n\n"
                   "Add a scalar column with a constant value to the breakdown result\n"
                   "\n"
                   "The value is a bool, an int, a float or a str; every row of every level\n"
                   "gets it.",
                   &add_scalar_column>(),
            method<BreakdownBuilderClass, Exclusive,
                   "with_breakdown_name($self, name)\n--\n\n"
                   "Set/change the breakdown name\n"
                   "\n"
                   "The name is the assembled result table's name.",
                   &with_breakdown_name>(),
            method<BreakdownBuilderClass, Shared,
                   "aggregation_names($self)\n--\n\n"
                   "Get the list of aggregation column names\n"
                   "\n"
                   "One name for each aggregation, in aggregation order.",
                   &aggregation_names>(),
            method<BreakdownBuilderClass, Exclusive,
                   "modify_level($self, level_index, modifier)\n--\n\n"
                   "Modify a specific breakdown level\n"
                   "\n"
                   "`modifier` is called with a TableBuilder over a copy of the level's table and\n"
                   "must return a TableBuilder, whose table replaces the level's table. The table\n"
                   "must keep the columns NODE_ID and PARENT_NODE_ID.",
                   &modify_level>(),
            method<BreakdownBuilderClass, Exclusive,
                   "num_levels($self)\n--\n\n"
                   "Get the number of breakdown levels\n"
                   "\n"
                   "That is the number of grouping keys plus one.",
                   &num_levels>(),
            method<BreakdownBuilderClass, Exclusive,
                   "to_table_builder($self)\n--\n\n"
                   "Convert the breakdown builder back to a table builder",
                   &to_table_builder>(),
        },
    .properties = {},
    .slots = {},
    .class_attrs = {},
};

}  // namespace tavlo::py
