/*
 * Turns Python arguments into Expression and Condition values and back into Python objects for the
 * Expression class, its operators, the when/then/otherwise builders and the module functions such
 * as col, lit_value, when_condition, row_index and len. Arguments are read through Args or the
 * helpers here (to_expression, to_expression_list, rule_value, date_from), passed to the dsl
 * builder functions, and wrapped by new_expression or new_condition, which check the nesting bound
 * before making the object. The builder chain runs WhenBuilder, then ThenBuilder, then optionally
 * ChainedWhenBuilder and ThenBuilder again, and ends with otherwise(). Each step copies the rules
 * it was given into a new object, so an earlier builder is never changed. The only shared state is
 * two cached datetime class pointers, filled on first use and kept for the life of the process.
 */
#include "expressions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dsl/expression_builders.h"
#ifdef TAVLO_EXPRESSION_TEST_HOOK
#include "dsl/expression_json.h"
#endif

namespace tavlo {
namespace {

using py::Args;
using py::Ref;

// ---------------------------------------------------------------------------
// Type tests and argument conversions

bool is_instance(PyObject* obj, PyTypeObject* type) {
  // Accepts the class and its subclasses. The exact-type comparison settles the common case before
  // the subtype walk.
  return Py_TYPE(obj) == type || PyObject_TypeCheck(obj, type);
}
// Both tests use the type objects registered for the bound classes, so Python subclasses of
// Expression or Condition pass too.
bool is_expression(PyObject* obj) { return is_instance(obj, py::type<ExpressionClass>()); }
bool is_condition(PyObject* obj) { return is_instance(obj, py::type<ConditionClass>()); }

// Does no type test of its own; any conversion failure comes from py::extract. Callers that must
// answer a wrong type differently, such as the operator slots, test is_expression first.
Expression to_expression(PyObject* obj) { return py::extract<ExpressionClass>(obj); }

// A list of expressions from any sequence but a str, element by element.
std::vector<Expression> to_expression_list(PyObject* obj) {
  // A str is a sequence of one-character strs, so it is refused here instead of being walked item
  // by item, which would fail on its first character with a less clear error.
  if (PyUnicode_Check(obj)) py::raise(PyExc_TypeError, "a 'str' is not accepted as a list of expressions");
  // Only objects that pass the sequence protocol check go on. A set or a generator is refused here
  // even though the iterator path below could read it.
  if (!PySequence_Check(obj)) py::raise_conversion_error(obj, "Sequence");
  std::vector<Expression> out;
  // Plain lists and tuples are read by index; anything else (subclasses
  // included, which may iterate differently) through its iterator.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    const bool list = PyList_CheckExact(obj);
    // Stops on the first round for an empty list or tuple, so the result is then an empty vector
    // and no reserve is made.
    for (Py_ssize_t i = 0;; ++i) {
      // Extraction runs no Python code, but the size is read each round anyway.
      Py_ssize_t n = list ? PyList_Size(obj) : PyTuple_Size(obj);
      if (i >= n) break;
      // Reserves once, on the first round, when the size is first known. Later rounds re-read the
      // size but never reserve again.
      if (i == 0) out.reserve(static_cast<std::size_t>(n));
      PyObject* item = list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
      // The borrowed get returns null only for an index out of range, with an error set, which is
      // passed on.
      if (item == nullptr) py::raise_current();
      out.push_back(to_expression(item));
    }
    return out;
  }
  // Subclasses of list or tuple and other sequences come here. Each item from PyIter_Next is a new
  // reference, so it is held in a Ref and released even when to_expression throws.
  Ref iter = Ref::checked(PyObject_GetIter(obj));
  while (PyObject* item = PyIter_Next(iter.get())) {
    Ref held(item);
    out.push_back(to_expression(item));
  }
  // PyIter_Next returns null both at the end and on failure, and the pending error tells the two
  // apart.
  if (PyErr_Occurred()) py::raise_current();
  return out;
}

[[noreturn]] void raise_out_of_range() {
  // Used by every narrowing check in this file, so all out-of-range integer fields fail with the
  // same OverflowError.
  py::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// The interpreter's signed 64-bit conversion, narrowed to [low, high].
std::int64_t to_ranged_int(PyObject* obj, std::int64_t low, std::int64_t high) {
  // The value is first read as a signed 64-bit integer, then checked against the bounds. For
  // to_u32, 4294967296 is above UINT32_MAX and -1 is below 0, and both raise OverflowError.
  std::int64_t v = py::to_i64(obj);
  if (v < low || v > high) raise_out_of_range();
  return v;
}

std::uint32_t to_u32(PyObject* obj) { return static_cast<std::uint32_t>(to_ranged_int(obj, 0, UINT32_MAX)); }
// Goes through py::to_index rather than to_ranged_int, so the range it accepts is that function's,
// and the result is then cast to unsigned.
std::uint64_t to_u64(PyObject* obj) { return static_cast<std::uint64_t>(py::to_index(obj)); }

// Lower-cases a text by the full Unicode mapping (str.lower); ASCII texts
// are handled here without a call into the interpreter.
std::string lowercase(PyObject* obj, std::string_view text) {
  // Any byte at 0x80 or above belongs to a multibyte UTF-8 sequence, and one such byte sends the
  // whole text to the interpreter's mapping.
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // ASCII fast path: only A to Z change, so "Dense" becomes "dense" without calling into Python.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Calls str.lower on the original object `obj`, not on `text`, so `text` must be that object's
  // UTF-8 form. Because the unbound str.lower is called, an override of lower on a str subclass is
  // not used.
  Ref lowered = Ref::checked(
      PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", obj));
  return std::string(py::to_str(lowered.get()));
}

// ---------------------------------------------------------------------------
// Dates and date-times, read through the datetime module's classes

PyTypeObject* datetime_class(const char* name, PyObject** slot) {
  // The class is loaded on the first call and read from the cache after that. Each class has its
  // own cache slot.
  if (*slot == nullptr) {
    Ref module = Ref::checked(PyImport_ImportModule("datetime"));
    Ref cls = Ref::checked(PyObject_GetAttrString(module.get(), name));
    // PyObject_TypeCheck needs a real type object, so anything else under that name ends the
    // process instead of raising.
    if (!PyType_Check(cls.get())) py::fatal(std::string("datetime.") + name + " is not a class");
    *slot = cls.release();  // kept for the life of the process
  }
  // The cached object was checked to be a type when it was stored, so this cast is sound.
  return reinterpret_cast<PyTypeObject*>(*slot);
}

// Cache slot for datetime.date. It is null until is_date first runs and never released afterwards.
PyObject* g_date_class = nullptr;
// Cache slot for datetime.datetime, filled the same way by is_datetime.
PyObject* g_datetime_class = nullptr;

// datetime.datetime is a subclass of datetime.date, so this returns true for datetimes as well.
// For that reason lit_value tests is_datetime first.
bool is_date(PyObject* obj) { return PyObject_TypeCheck(obj, datetime_class("date", &g_date_class)); }
bool is_datetime(PyObject* obj) {
  return PyObject_TypeCheck(obj, datetime_class("datetime", &g_datetime_class));
}

// Reads the attribute and narrows it to the given range. For example, year 2025 fits the 16-bit
// bounds, while a year attribute of 40000 raises OverflowError.
std::int64_t read_field(PyObject* obj, const char* name, std::int64_t low, std::int64_t high) {
  Ref value = Ref::checked(PyObject_GetAttrString(obj, name));
  return to_ranged_int(value.get(), low, high);
}

// The bounds only narrow each field to the width of a signed 8, 16 or 32-bit integer. Calendar
// checks, such as whether a month or day exists, are left to make_civil_date and
// make_civil_date_time.
constexpr std::int64_t kI8Min = INT8_MIN, kI8Max = INT8_MAX;
constexpr std::int64_t kI16Min = INT16_MIN, kI16Max = INT16_MAX;
constexpr std::int64_t kI32Min = INT32_MIN, kI32Max = INT32_MAX;

Expression date_from(PyObject* obj) {
  const std::int64_t year = read_field(obj, "year", kI16Min, kI16Max);
  const std::int64_t month = read_field(obj, "month", kI8Min, kI8Max);
  const std::int64_t day = read_field(obj, "day", kI8Min, kI8Max);
  CivilDate date;
  // The builder returns an optional error message. When one is present it becomes a ValueError
  // prefixed with "Invalid date: ".
  if (auto error = make_civil_date(year, month, day, date)) py::raise(PyExc_ValueError, "Invalid date: " + *error);
  return date_literal(date);
}

Expression date_time_from(PyObject* obj) {
  const std::int64_t year = read_field(obj, "year", kI16Min, kI16Max);
  const std::int64_t month = read_field(obj, "month", kI8Min, kI8Max);
  const std::int64_t day = read_field(obj, "day", kI8Min, kI8Max);
  const std::int64_t hour = read_field(obj, "hour", kI8Min, kI8Max);
  const std::int64_t minute = read_field(obj, "minute", kI8Min, kI8Max);
  const std::int64_t second = read_field(obj, "second", kI8Min, kI8Max);
  // Bounded to int32, so the conversion to nanoseconds below cannot overflow int64. For example,
  // 500 microseconds becomes 500000.
  const std::int64_t microsecond = read_field(obj, "microsecond", kI32Min, kI32Max);
  CivilDateTime value;
  if (auto error = make_civil_date_time(year, month, day, hour, minute, second, microsecond * 1000, value))
    py::raise(PyExc_ValueError, "Invalid datetime: " + *error);
  return date_time_literal(value);
}

// ---------------------------------------------------------------------------
// Literal tests that fail quietly (the next test is tried)

std::optional<bool> try_flag(PyObject* obj) {
  // Identity checks against the two singletons settle Python bools without any conversion. They
  // also run before any int test, because bool is a subclass of int.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  // Plain ints, floats and texts are never numpy booleans.
  if (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj)) return std::nullopt;
  try {
    return py::to_flag(obj);
  } catch (const py::PyErrSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

std::optional<std::int64_t> try_i64(PyObject* obj) {
  // -1 is a valid result, so only -1 together with a pending error means failure. An int wider
  // than 64 bits fails here with OverflowError, which is cleared so the float test can take it.
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

std::optional<double> try_f64(PyObject* obj) {
  // -1.0 is also a valid value, so the pending error decides here as well. An int too wide for
  // try_i64, such as 2**70, converts here and becomes a float literal.
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

std::optional<std::string_view> try_text(PyObject* obj) {
  // Only str and its subclasses. Other objects are left for the remaining tests without raising.
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t size = 0;
  // The UTF-8 form can fail, for example for a str holding lone surrogates. The view points into a
  // buffer the str object caches, so it stays valid only while that object is alive.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(text, static_cast<std::size_t>(size));
}

// The value of a rule (then / otherwise): an expression as it is, else a
// literal by the first kind that accepts the object.
std::optional<Expression> rule_value(PyObject* obj) {
  // Order matters. The flag test comes before the int test because bool is an int subclass, so
  // True becomes a bool literal and not 1, and "5" becomes a text literal because the text test
  // comes before the numbers.
  if (is_expression(obj)) return to_expression(obj);
  if (auto flag = try_flag(obj)) return bool_literal(*flag);
  if (auto text = try_text(obj)) return string_literal(std::string(*text));
  if (auto i = try_i64(obj)) return int_literal(*i);
  if (auto d = try_f64(obj)) return float_literal(*d);
  return std::nullopt;
}

// The condition of a when clause: a Condition object's condition, or the
// truth condition of an expression.
Condition when_argument(PyObject* obj) {
  // Default-constructed and then assigned in one of the two branches. The third branch raises, so
  // an unset Condition is never returned.
  Condition c;
  if (is_condition(obj)) {
    c = py::extract<ConditionClass>(obj);
  } else if (is_expression(obj)) {
    // An Expression, such as the result of col("a") == lit_int(1), is accepted by wrapping it in
    // its truth condition.
    c = truth_condition(to_expression(obj));
  } else {
    py::raise(PyExc_TypeError, "when() requires a Condition or boolean Expression");
  }
  // The condition is stored in a builder here without going through new_condition, so the nesting
  // bound is enforced at this point instead.
  if (!within_nesting_bound(c.depth())) py::raise(PyExc_ValueError, nesting_too_deep_message());
  return c;
}

// ---------------------------------------------------------------------------
// Expression methods

using Unary = Expression (*)(Expression);

// Each no-argument method binds its body function at compile time. The resulting Expression still
// goes through new_expression and its depth check.
template <Unary F>
Ref unary(const Expression& self) {
  return new_expression(F(self));
}

Ref round_(const Expression& self, Args& a) {
  // A negative or too-large decimals argument raises OverflowError through to_ranged_int before
  // any expression is built.
  std::uint32_t decimals = a.conv(0, to_u32);
  return new_expression(round_expression(self, decimals));
}

Ref coalesce(const Expression& self, Args& a) {
  PyObject* others = a[0];
  std::vector<Expression> list;
  // A single Expression is taken as a one-element list. For example, col("a").coalesce(col("b"))
  // and col("a").coalesce([col("b")]) build the same list.
  if (is_expression(others)) {
    list.push_back(to_expression(others));
  } else {
    // Any failure while reading the list, whether a str, a non-sequence or one bad element, is
    // replaced by a single TypeError naming the type of `others`. For example, coalesce("x")
    // reports a 'str' object.
    try {
      list = to_expression_list(others);
    } catch (const py::PyErrSet&) {
      PyErr_Clear();
      py::raise(PyExc_TypeError,
                "argument 'others': '" + py::type_name_of(others) + "' object cannot be converted to 'Expression'");
    }
  }
  return new_expression(coalesce_expression(self, std::move(list)));
}

template <Expression (*F)(Expression, std::string)>
Ref text_condition(const Expression& self, Args& a) {
  // Copied into a std::string before the builder call, because the view only borrows the
  // argument's buffer.
  std::string text(a.str(0));
  return new_expression(F(self, std::move(text)));
}

template <Expression (*F)(Expression, Expression)>
Ref with_operand(const Expression& self, Args& a) {
  Expression operand = a.value<ExpressionClass>(0);
  return new_expression(F(self, std::move(operand)));
}

enum class ReplaceCount { One, All, Given };

// One passes a count of 1, Given passes argument 3 (which may be absent), and All passes no count
// at all. All three go to the same builder.
template <ReplaceCount N>
Ref replace(const Expression& self, Args& a) {
  Expression pattern = a.value<ExpressionClass>(0);
  Expression value = a.value<ExpressionClass>(1);
  // `literal` is read for all three variants. Only replace_n reads a fourth argument.
  bool literal = a.flag(2);
  std::optional<std::int64_t> n;
  if constexpr (N == ReplaceCount::One) n = 1;
  if constexpr (N == ReplaceCount::Given) n = a.opt_i64(3);
  return new_expression(replace_n_expression(self, std::move(pattern), std::move(value), literal, n));
}

// Returns a Condition object, for use with when(). The comparison operators in richcompare_slot
// return the same comparison wrapped in an Expression instead.
template <Comparison Op>
Ref condition_method(const Expression& self, Args& a) {
  Expression other = a.value<ExpressionClass>(0);
  return new_condition(comparison_condition(Op, self, std::move(other)));
}

// Builds an IsEmpty condition directly. The is_null method returns an Expression built by
// is_null_expression instead.
Ref is_null_condition(const Expression& self) {
  return new_condition(Condition(Condition::IsEmpty{self}));
}

Ref rank(const Expression& self, Args& a) {
  // "average" is used only when the method is not given. A given text is lowercased from its
  // Python object, so "DENSE" is accepted as "dense".
  std::string_view method_text = a.given(0) ? a.str(0) : std::string_view("average");
  bool descending = a.given(1) ? a.flag(1) : false;
  std::optional<std::uint64_t> seed = a.opt(2, to_u64);
  std::optional<RankMethod> method = rank_method_from_lowercase(
      a.given(0) ? lowercase(a[0], method_text) : std::string(method_text));
  // The error message quotes the text as given, not its lowercased form.
  if (!method) py::raise(PyExc_ValueError, invalid_rank_method_message(method_text));
  return new_expression(rank_expression(self, RankOptions{*method, descending}, seed));
}

Ref sort(const Expression& self, Args& a) {
  SortOptions options;
  // Only flags that are given overwrite the defaults of SortOptions. An omitted flag keeps
  // whatever SortOptions starts with.
  if (a.given(0)) options.descending = a.flag(0);
  if (a.given(1)) options.nulls_last = a.flag(1);
  if (a.given(2)) options.maintain_order = a.flag(2);
  return new_expression(sort_expression(self, options));
}

Ref over(const Expression& self, Args& a) {
  auto partition_by = a.opt(0, to_expression_list);
  auto order_by = a.opt(1, to_expression_list);
  // order_descending and order_nulls_last are read in any case, but they only take effect when
  // order_by is given, because the ordering is built only then.
  bool descending = a.given(2) ? a.flag(2) : false;
  bool nulls_last = a.given(3) ? a.flag(3) : false;
  WindowMapping mapping = WindowMapping::GroupsToRows;
  if (a.given(4)) {
    std::string_view text = a.str(4);
    // The mapping text is lowercased like rank's method, so "Explode" and "explode" select the
    // same mapping. The error quotes the original text.
    auto parsed = window_mapping_from_lowercase(lowercase(a[4], text));
    if (!parsed) py::raise(PyExc_ValueError, invalid_window_mapping_message(text));
    mapping = *parsed;
  }
  std::optional<Expression::OrderBy> ordering;
  // maintain_order is always false for a window ordering. It is not a parameter of over().
  if (order_by) ordering = Expression::OrderBy{std::move(*order_by), SortOptions{descending, nulls_last, false}};
  return new_expression(over_expression(self, std::move(partition_by), std::move(ordering), mapping));
}

// ---------------------------------------------------------------------------
// Operators

template <class F>
PyObject* binary_slot(PyObject* left, PyObject* right, F&& build) {
  // Both operands must be Expressions. Otherwise NotImplemented lets Python try the reflected
  // operation, and then raise TypeError, so col("a") + 1 fails and literals must be wrapped with
  // lit_* first.
  return py::guard([&]() -> PyObject* {
    if (!is_expression(left) || !is_expression(right)) return Py_NewRef(Py_NotImplemented);
    Expression r = to_expression(right);
    Expression l = to_expression(left);
    // The slot hands the caller a new reference, so ownership leaves the Ref here.
    return new_expression(build(std::move(l), std::move(r))).release();
  });
}

template <BinaryOperator Op>
PyObject* arithmetic_slot(PyObject* left, PyObject* right) {
  // One instantiation per operator. The operands keep their Python order, so a - b builds
  // Subtract(a, b).
  return binary_slot(left, right,
                     [](Expression l, Expression r) { return binary_expression(Op, std::move(l), std::move(r)); });
}

// & and | combine Expressions, not Condition objects, because binary_slot accepts only
// Expressions.
PyObject* and_slot(PyObject* left, PyObject* right) { return binary_slot(left, right, and_expression); }
PyObject* or_slot(PyObject* left, PyObject* right) { return binary_slot(left, right, or_expression); }

PyObject* invert_slot(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    // A non-Expression operand gets NotImplemented, so ~ on it raises TypeError in Python.
    if (!is_expression(self)) return Py_NewRef(Py_NotImplemented);
    return new_expression(not_expression(to_expression(self))).release();
  });
}

PyObject* richcompare_slot(PyObject* left, PyObject* right, int op) {
  return py::guard([&]() -> PyObject* {
    // For == and != with a non-Expression operand, the NotImplemented result makes Python fall
    // back to its default comparison. col("a") == 1 therefore gives a plain bool and not an
    // expression.
    if (!is_expression(left) || !is_expression(right)) return Py_NewRef(Py_NotImplemented);
    Comparison cmp;
    switch (op) {
      case Py_LT: cmp = Comparison::Less; break;
      case Py_LE: cmp = Comparison::LessOrEqual; break;
      case Py_EQ: cmp = Comparison::Equals; break;
      case Py_NE: cmp = Comparison::NotEquals; break;
      case Py_GT: cmp = Comparison::Greater; break;
      case Py_GE: cmp = Comparison::GreaterOrEqual; break;
      // Python passes only the six comparison codes, so any other value cannot come from the
      // interpreter.
      default: py::fatal("invalid compareop");
    }
    Expression r = to_expression(right);
    Expression l = to_expression(left);
    // The comparison is wrapped as an Expression. when() later accepts it through truth_condition.
    return new_expression(condition_expression(comparison_condition(cmp, std::move(l), std::move(r)))).release();
  });
}

// ---------------------------------------------------------------------------
// The when/then/otherwise builders

[[noreturn]] void raise_bad_rule_value(const char* method) {
  // Shared by then and otherwise. Only the method name in the message differs.
  py::raise(PyExc_TypeError, std::string(method) + "() value must be Expression, str, int, float, or bool");
}

// Starts a fresh rule list holding one rule, built from the builder's condition and the value.
Ref when_then(const WhenState& self, Args& a) {
  std::optional<Expression> value = rule_value(a[0]);
  if (!value) raise_bad_rule_value("then");
  ThenState next;
  next.rules.push_back(make_rule(self.condition, std::move(*value)));
  return py::make<ThenBuilderClass>(std::move(next));
}

// `self` is const, so its rules are copied into the chained state. The ThenBuilder this was called
// on keeps its own rules and can be branched again.
Ref then_when(const ThenState& self, Args& a) {
  Condition condition = when_argument(a[0]);
  return py::make<ChainedWhenBuilderClass>(ChainedWhenState{self.rules, std::move(condition)});
}

// Ends the chain. The collected rules and the default value become one expression, and
// new_expression applies the nesting bound to the whole rule set.
Ref then_otherwise(const ThenState& self, Args& a) {
  std::optional<Expression> value = rule_value(a[0]);
  if (!value) raise_bad_rule_value("otherwise");
  return new_expression(rule_set_expression(self.rules, std::move(*value)));
}

// Copies the earlier rules and appends one. With two rules before, the new ThenBuilder holds
// three, in the order the when clauses were written.
Ref chained_then(const ChainedWhenState& self, Args& a) {
  std::optional<Expression> value = rule_value(a[0]);
  if (!value) raise_bad_rule_value("then");
  ThenState next;
  next.rules.reserve(self.rules.size() + 1);
  next.rules.insert(next.rules.end(), self.rules.begin(), self.rules.end());
  next.rules.push_back(make_rule(self.condition, std::move(*value)));
  return py::make<ThenBuilderClass>(std::move(next));
}

// ---------------------------------------------------------------------------
// Module functions

Ref col(Args& a) { return new_expression(col_expression(a.str(0))); }
// Reads the name as a text argument like col, but builds a left-table column reference.
Ref left_col(Args& a) { return new_expression(left_col_expression(a.str(0))); }
Ref right_col(Args& a) { return new_expression(right_col_expression(a.str(0))); }
Ref lit_str(Args& a) { return new_expression(string_literal(std::string(a.str(0)))); }
// The value goes through the Args int64 conversion, so it fails on non-integers instead of falling
// back to another kind as lit_value does.
Ref lit_int(Args& a) { return new_expression(int_literal(a.i64(0))); }
Ref lit_float(Args& a) { return new_expression(float_literal(a.f64(0))); }
Ref lit_bool(Args& a) { return new_expression(bool_literal(a.flag(0))); }

// A datetime passes this test because it subclasses date. date_from reads only year, month and
// day, so its time part is dropped.
Ref lit_date(Args& a) {
  if (!is_date(a[0])) py::raise(PyExc_TypeError, "lit_date() requires a datetime.date object");
  return new_expression(date_from(a[0]));
}

Ref lit_datetime(Args& a) {
  if (!is_datetime(a[0])) py::raise(PyExc_TypeError, "lit_datetime() requires a datetime.datetime object");
  return new_expression(date_time_from(a[0]));
}

// Order matters: datetime before date (subclass), flag before int (bool is an int), and int before
// float, so 3 stays an int and 2**70 becomes a float. Text comes last.
Ref lit_value(Args& a) {
  PyObject* v = a[0];
  if (is_datetime(v)) return new_expression(date_time_from(v));
  if (is_date(v)) return new_expression(date_from(v));
  if (auto flag = try_flag(v)) return new_expression(bool_literal(*flag));
  if (auto i = try_i64(v)) return new_expression(int_literal(*i));
  if (auto d = try_f64(v)) return new_expression(float_literal(*d));
  if (auto text = try_text(v)) return new_expression(string_literal(std::string(*text)));
  py::raise(PyExc_TypeError, "lit() accepts int, float, str, bool, date, or datetime");
}

// The condition is already depth-checked by when_argument, so the builder is made directly.
Ref when_condition(Args& a) { return py::make<WhenBuilderClass>(WhenState{when_argument(a[0])}); }

Ref row_index(Args& a) {
  // None or an omitted offset gives 0. Otherwise the value must convert to a signed 64-bit
  // integer.
  std::int64_t offset = a.is_none(0) ? 0 : a.i64(0);
  return new_expression(row_number_expression(offset));
}

// Takes no arguments; the length expression refers to no column.
Ref len() { return new_expression(len_expression()); }

#ifdef TAVLO_EXPRESSION_TEST_HOOK
// Test builds only: the compact JSON form of an expression.
std::string expression_json(const Expression& self) { return expression_to_json(self); }
#endif


}  // namespace

// ---------------------------------------------------------------------------

Ref new_expression(Expression value) {
  // Every Expression handed to Python passes through here, so a value nested past the bound raises
  // ValueError when it is made.
  if (!within_nesting_bound(value.depth())) py::raise(PyExc_ValueError, nesting_too_deep_message());
  return py::make<ExpressionClass>(std::move(value));
}

// Same bound for Condition objects made by the condition methods.
Ref new_condition(Condition value) {
  if (!within_nesting_bound(value.depth())) py::raise(PyExc_ValueError, nesting_too_deep_message());
  return py::make<ConditionClass>(std::move(value));
}

// Stringifies the method name into the "name($self)" signature line. The text before "\n--\n\n" is
// what Python reads as the text signature, and the macro binds the body function whose name is
// name##_body.
#define NO_ARGS(name, summary) \
  py::method<ExpressionClass, py::Shared, #name "($self)\n--\n\n" summary, &unary<name##_body>>()

namespace {
// These adapters exist so that NO_ARGS can paste name##_body. Renaming a Python method here means
// renaming its body function too.
Expression is_null_body(Expression e) { return is_null_expression(std::move(e)); }
Expression sum_body(Expression e) { return sum_aggregate(std::move(e)); }
Expression count_body(Expression e) { return count_aggregate(std::move(e)); }
Expression mean_body(Expression e) { return mean_aggregate(std::move(e)); }
Expression median_body(Expression e) { return median_aggregate(std::move(e)); }
Expression min_body(Expression e) { return min_aggregate(std::move(e)); }
Expression max_body(Expression e) { return max_aggregate(std::move(e)); }
Expression abs_body(Expression e) { return abs_expression(std::move(e)); }
Expression std_body(Expression e) { return std_aggregate(std::move(e)); }
Expression var_body(Expression e) { return var_aggregate(std::move(e)); }
Expression n_unique_body(Expression e) { return n_unique_aggregate(std::move(e)); }
Expression null_body(Expression e) { return null_expression(std::move(e)); }
Expression first_body(Expression e) { return first_aggregate(std::move(e)); }
Expression last_body(Expression e) { return last_aggregate(std::move(e)); }
Expression product_body(Expression e) { return product_aggregate(std::move(e)); }
Expression uppercase_body(Expression e) { return uppercase_expression(std::move(e)); }
Expression lowercase_body(Expression e) { return lowercase_expression(std::move(e)); }
}  // namespace

// Only + - * / & | ~ and the six comparisons have slots. Other operators, such as % or unary
// minus, raise TypeError in Python.
const py::ClassDef ExpressionClass::def = {
    .methods =
        {
            NO_ARGS(is_null, "True if the value is null or empty"),
            NO_ARGS(sum, "Sum aggregation"),
            NO_ARGS(count, "Count aggregation"),
            NO_ARGS(mean, "Average aggregation"),
            NO_ARGS(median, "Median aggregation"),
            NO_ARGS(min, "Minimum aggregation"),
            NO_ARGS(max, "Maximum aggregation"),
            NO_ARGS(abs, "Calculate absolute value"),
            NO_ARGS(std, "Standard deviation aggregation"),
            NO_ARGS(var, "Variance aggregation"),
            NO_ARGS(n_unique, "Returns the number of unique (distinct) values"),
            NO_ARGS(null, "Converts all values to null while preserving the datatype"),
            NO_ARGS(first, "First value in group"),
            NO_ARGS(last, "Last value in group"),
            NO_ARGS(product, "Product of values"),
            py::method<ExpressionClass, py::Shared,
                       "round($self, decimals)\n--\n\nRound to the specified number of decimal places", &round_>(),
            py::method<ExpressionClass, py::Shared,
                       "coalesce($self, others)\n--\n\n"
                       "Returns the first non-null value from the given expressions.\n"
                       "\n"
                       "# Arguments\n"
                       "* `others` - A single fallback expression or a list of fallback expressions to check "
                       "in order\n"
                       "\n"
                       "# Examples\n"
                       "```python\n"
                       "from tavlo import col, lit_int\n"
                       "col(\"a\").coalesce(col(\"b\"))\n"
                       "col(\"a\").coalesce([col(\"b\"), lit_int(0)])\n"
                       "```",
                       &coalesce>(),
            py::method<ExpressionClass, py::Shared,
                       "contains($self, other)\n--\n\nCheck if string contains substring",
                       &text_condition<contains_expression>>(),
            py::method<ExpressionClass, py::Shared,
                       "starts_with($self, other)\n--\n\nCheck if string starts with substring",
                       &text_condition<starts_with_expression>>(),
            py::method<ExpressionClass, py::Shared,
                       "ends_with($self, other)\n--\n\nCheck if string ends with substring",
                       &text_condition<ends_with_expression>>(),
            py::method<ExpressionClass, py::Shared,
                       "zfill($self, len)\n--\n\nPad string with leading zeros to reach specified length",
                       &with_operand<zfill_expression>>(),
            NO_ARGS(uppercase, "Convert string to uppercase"),
            NO_ARGS(lowercase, "Convert string to lowercase"),
            py::method<ExpressionClass, py::Shared,
                       "replace($self, pattern, value, literal)\n--\n\n"
                       "Replace the first occurrence of a pattern with a value",
                       &replace<ReplaceCount::One>>(),
            py::method<ExpressionClass, py::Shared,
                       "replace_n($self, pattern, value, literal, n)\n--\n\n"
                       "Replace n occurrences of a pattern with a value",
                       &replace<ReplaceCount::Given>>(),
            py::method<ExpressionClass, py::Shared,
                       "replace_all($self, pattern, value, literal)\n--\n\n"
                       "Replace all occurrences of a pattern with a value",
                       &replace<ReplaceCount::All>>(),
            py::method<ExpressionClass, py::Shared,
                       "strip_chars($self, chars)\n--\n\n"
                       "Remove leading and trailing occurrences of specified characters",
                       &with_operand<strip_chars_expression>>(),
            py::method<ExpressionClass, py::Shared,
                       "strip_chars_end($self, chars)\n--\n\nRemove trailing occurrences of specified characters",
                       &with_operand<strip_chars_end_expression>>(),
            py::method<ExpressionClass, py::Shared,
                       "strip_chars_start($self, chars)\n--\n\nRemove leading occurrences of specified characters",
                       &with_operand<strip_chars_start_expression>>(),
            py::method<ExpressionClass, py::Shared,
                       "strip_prefix($self, prefix)\n--\n\nRemove an exact substring prefix if present",
                       &with_operand<strip_prefix_expression>>(),
            py::method<ExpressionClass, py::Shared,
                       "strip_suffix($self, suffix)\n--\n\nRemove an exact substring suffix if present",
                       &with_operand<strip_suffix_expression>>(),
            py::method<ExpressionClass, py::Shared,
                       "eq_condition($self, other)\n--\n\nCreates an equality condition (for use with when())",
                       &condition_method<Comparison::Equals>>(),
            py::method<ExpressionClass, py::Shared,
                       "lt_condition($self, other)\n--\n\nCreates a less than condition (for use with when())",
                       &condition_method<Comparison::Less>>(),
            py::method<ExpressionClass, py::Shared,
                       "le_condition($self, other)\n--\n\n"
                       "Creates a less than or equal condition (for use with when())",
                       &condition_method<Comparison::LessOrEqual>>(),
            py::method<ExpressionClass, py::Shared,
                       "gt_condition($self, other)\n--\n\nCreates a greater than condition (for use with when())",
                       &condition_method<Comparison::Greater>>(),
            py::method<ExpressionClass, py::Shared,
                       "ge_condition($self, other)\n--\n\n"
                       "Creates a greater than or equal condition (for use with when())",
                       &condition_method<Comparison::GreaterOrEqual>>(),
            py::method<ExpressionClass, py::Shared,
                       "is_null_condition($self)\n--\n\nTrue if the value is null or empty", &is_null_condition>(),
            py::method<ExpressionClass, py::Shared,
                       "rank($self, method=\"average\", descending=False, seed=None)\n--\n\n"
                       "Rank values with flexible options\n"
                       "\n"
                       "# Arguments\n"
                       "* `method` - Ranking method: \"average\", \"min\", \"max\", \"dense\", \"ordinal\" or "
                       "\"random\" (default: \"average\")\n"
                       "* `descending` - Rank in descending order (default: False)\n"
                       "* `seed` - Optional seed for random ranking (default: None)\n"
                       "\n"
                       "# Examples\n"
                       "```python\n"
                       "from tavlo import col\n"
                       "col(\"score\").rank()\n"
                       "col(\"score\").rank(method=\"dense\", descending=True)\n"
                       "```",
                       &rank>(),
            py::method<ExpressionClass, py::Shared,
                       "sort($self, descending=False, nulls_last=False, maintain_order=False)\n--\n\n"
                       "Sort expression with flexible options\n"
                       "\n"
                       "# Arguments\n"
                       "* `descending` - Sort in descending order (default: False)\n"
                       "* `nulls_last` - Place null values last (default: False)\n"
                       "* `maintain_order` - Maintain order of equal elements (default: False)\n"
                       "\n"
                       "# Examples\n"
                       "```python\n"
                       "from tavlo import col\n"
                       "col(\"price\").sort(descending=True, nulls_last=True)\n"
                       "```",
                       &sort>(),
            py::method<ExpressionClass, py::Shared,
                       "over($self, partition_by=None, order_by=None, order_descending=False, "
                       "order_nulls_last=False, mapping=\"groups_to_rows\")\n--\n\n"
                       "Apply a window function over partitions with optional ordering\n"
                       "\n"
                       "# Arguments\n"
                       "* `partition_by` - List of expressions to partition by (default: None)\n"
                       "* `order_by` - List of expressions to order by within each partition (default: None)\n"
                       "* `order_descending` - Order in descending order (default: False)\n"
                       "* `order_nulls_last` - Place null values last in the ordering (default: False)\n"
                       "* `mapping` - Window mapping strategy: \"groups_to_rows\" or \"explode\" "
                       "(default: \"groups_to_rows\")\n"
                       "\n"
                       "# Examples\n"
                       "```python\n"
                       "from tavlo import col\n"
                       "col(\"sales\").sum().over(partition_by=[col(\"region\")])\n"
                       "col(\"sales\").sum().over(partition_by=[col(\"region\")], order_by=[col(\"date\")])\n"
                       "```",
                       &over>(),
#ifdef TAVLO_EXPRESSION_TEST_HOOK
            py::method<ExpressionClass, py::Shared, "_json($self)\n--\n\n", &expression_json>(),
#endif
        },
    .properties = {},
    .slots =
        {
            {Py_nb_add, reinterpret_cast<void*>(&arithmetic_slot<BinaryOperator::Add>)},
            {Py_nb_subtract, reinterpret_cast<void*>(&arithmetic_slot<BinaryOperator::Subtract>)},
            {Py_nb_multiply, reinterpret_cast<void*>(&arithmetic_slot<BinaryOperator::Multiply>)},
            {Py_nb_true_divide, reinterpret_cast<void*>(&arithmetic_slot<BinaryOperator::Divide>)},
            {Py_nb_and, reinterpret_cast<void*>(&and_slot)},
            {Py_nb_or, reinterpret_cast<void*>(&or_slot)},
            {Py_nb_invert, reinterpret_cast<void*>(&invert_slot)},
            {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_slot)},
        },
    .class_attrs = {},
};

#undef NO_ARGS

// Has no methods or operators. Condition objects are only read back through when_argument, by
// when_condition and by ThenBuilder.when.
const py::ClassDef ConditionClass::def = {.methods = {}, .properties = {}, .slots = {}, .class_attrs = {}};

// Holds one condition and offers only then(), so otherwise() cannot follow when() directly.
const py::ClassDef WhenBuilderClass::def = {
    .methods = {py::method<WhenBuilderClass, py::Shared,
                           "then($self, value)\n--\n\n"
                           "Specifies the value to return when the condition is true\n"
                           "\n"
                           "Accepts Expression, str, int, float, or bool",
                           &when_then>()},
    .properties = {},
    .slots = {},
    .class_attrs = {},
};

// The only builder that offers otherwise(), so a rule set always has at least one when/then pair.
const py::ClassDef ThenBuilderClass::def = {
    .methods =
        {
            py::method<ThenBuilderClass, py::Shared,
                       "when($self, condition)\n--\n\nAdds another conditional clause to the chain", &then_when>(),
            py::method<ThenBuilderClass, py::Shared,
                       "otherwise($self, value)\n--\n\n"
                       "Sets a default value and constructs the finished rule set\n"
                       "\n"
                       "Accepts Expression, str, int, float, or bool",
                       &then_otherwise>(),
        },
    .properties = {},
    .slots = {},
    .class_attrs = {},
};

// Holds the earlier rules plus one pending condition. then() is its only step, so a when cannot be
// left without a value.
const py::ClassDef ChainedWhenBuilderClass::def = {
    .methods = {py::method<ChainedWhenBuilderClass, py::Shared,
                           "then($self, value)\n--\n\n"
                           "Specifies the value to return when the current condition is true\n"
                           "\n"
                           "Accepts Expression, str, int, float, or bool",
                           &chained_then>()},
    .properties = {},
    .slots = {},
    .class_attrs = {},
};

// The PyMethodDef is built on the first call and kept in static storage, so the returned pointer
// stays valid for the process. Each of the module functions below follows the same pattern.
PyMethodDef* col_method() {
  static PyMethodDef def = py::function<"col(name)\n--\n\nCreate a column reference expression", &col>();
  return &def;
}

PyMethodDef* left_col_method() {
  // The same pattern as col_method, for a column of the left table in a join.
  static PyMethodDef def = py::function<"left_col(name)\n--\n\n"
                   "Create a column reference to a column from the left table in a join context.\n"
                   "\n"
                   "This function is meant for use with `with_columns_from()`. The table name \"__LEFT__\" is a\n"
                   "placeholder that is replaced with the actual left table name during the join operation.\n"
                   "\n"
                   "# Arguments\n"
                   "* `name` - The name of the column in the left table\n"
                   "\n"
                   "# Returns\n"
                   "An expression referencing the column of the left table",
                   &left_col>();
  return &def;
}

PyMethodDef* right_col_method() {
  // The same pattern, for a column of the right table in a join.
  static PyMethodDef def = py::function<"right_col(name)\n--\n\n"
                   "Create a column reference to a column from the right table in a join context.\n"
                   "\n"
                   "This function is meant for use with `with_columns_from()`. The table name \"__RIGHT__\" is a\n"
                   "placeholder that is replaced with the actual right table name during the join operation.\n"
                   "\n"
                   "# Arguments\n"
                   "* `name` - The name of the column in the right table\n"
                   "\n"
                   "# Returns\n"
                   "An expression referencing the column of the right table",
                   &right_col>();
  return &def;
}

PyMethodDef* lit_str_method() {
  static PyMethodDef def = py::function<"lit_str(value)\n--\n\nCreate a literal string expression", &lit_str>();
  return &def;
}

PyMethodDef* lit_int_method() {
  static PyMethodDef def = py::function<"lit_int(value)\n--\n\nCreate a literal integer expression", &lit_int>();
  return &def;
}

PyMethodDef* lit_float_method() {
  static PyMethodDef def = py::function<"lit_float(value)\n--\n\nCreate a literal float expression", &lit_float>();
  return &def;
}

PyMethodDef* lit_bool_method() {
  static PyMethodDef def = py::function<"lit_bool(value)\n--\n\nCreate a literal boolean expression", &lit_bool>();
  return &def;
}

PyMethodDef* lit_date_method() {
  static PyMethodDef def = py::function<"lit_date(value)\n--\n\n"
                   "Create a literal date expression from a Python date object\n"
                   "\n"
                   "# Arguments\n"
                   "* `value` - A Python `datetime.date` object\n"
                   "\n"
                   "# Example\n"
                   "```python\n"
                   "from datetime import date\n"
                   "from tavlo import lit_date\n"
                   "lit_date(date(2025, 1, 31))\n"
                   "```",
                   &lit_date>();
  return &def;
}

PyMethodDef* lit_datetime_method() {
  static PyMethodDef def = py::function<"lit_datetime(value)\n--\n\n"
                   "Create a literal datetime expression from a Python datetime object\n"
                   "\n"
                   "# Arguments\n"
                   "* `value` - A Python `datetime.datetime` object\n"
                   "\n"
                   "# Example\n"
                   "```python\n"
                   "from datetime import datetime\n"
                   "from tavlo import lit_datetime\n"
                   "lit_datetime(datetime(2025, 1, 31, 10, 30, 0))\n"
                   "```",
                   &lit_datetime>();
  return &def;
}

PyMethodDef* lit_value_method() {
  // Registers lit_value, whose accepted kinds and their order are decided in lit_value above.
  static PyMethodDef def = py::function<"lit_value(value)\n--\n\n"
                   "Create a literal expression from various Python types\n"
                   "\n"
                   "Accepts: int, float, str, bool, date, datetime",
                   &lit_value>();
  return &def;
}

PyMethodDef* when_condition_method() {
  // The chain this starts is driven by the WhenBuilder, ThenBuilder and ChainedWhenBuilder methods
  // defined above.
  static PyMethodDef def = py::function<"when_condition(condition)\n--\n\n"
                   "Creates a new conditional expression builder starting with a `when` clause\n"
                   "\n"
                   "# Example\n"
                   "```python\n"
                   "from tavlo import when, col, lit\n"
                   "\n"
                   "expr = (\n"
                   "    when(col(\"status\") == lit(\"active\"))\n"
                   "    .then(lit(\"Active User\"))\n"
                   "    .when(col(\"status\") == lit(\"inactive\"))\n"
                   "    .then(lit(\"Inactive User\"))\n"
                   "    .otherwise(lit(\"Unknown\"))\n"
                   ")\n"
                   "```",
                   &when_condition>();
  return &def;
}

PyMethodDef* row_index_method() {
  // The offset is optional. lit_value's conversions are not used, so only integers or None are
  // accepted.
  static PyMethodDef def = py::function<"row_index(offset=None)\n--\n\nCreate an expression containing the index of the current row",
                   &row_index>();
  return &def;
}

PyMethodDef* len_method() {
  // Registers len, which takes no arguments and builds the length expression.
  static PyMethodDef def = py::function<"len()\n--\n\n"
                   "Create an expression that returns the number of rows (length) in the current context.\n"
                   "\n"
                   "This is equivalent to `COUNT(*)` in SQL. It returns the total number of rows\n"
                   "without requiring any column reference.\n"
                   "\n"
                   "# Examples\n"
                   "```python\n"
                   "from tavlo import len, col\n"
                   "\n"
                   "# Number of rows\n"
                   "len()\n"
                   "\n"
                   "# Size of each category's group, as a window\n"
                   "len().over(partition_by=[col(\"category\")])\n"
                   "```",
                   &len>();
  return &def;
}

}  // namespace tavlo
