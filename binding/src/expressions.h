// The Python expression classes (Expression, Condition and the
// when/then/otherwise builders) and the module functions that start
// expressions (col, the lit_ functions, when_condition, row_index, len).
//
// Other classes take expression arguments with
//   a.value<ExpressionClass>(i)   /  py::extract<ExpressionClass>(obj)
// and return new ones with new_expression(value), which refuses values
// nested past the model's bound.
#pragma once

#include <vector>

#include "dsl/expression.h"
#include "glue.h"

namespace tavlo {

// The pending clause of `when_condition(c)`: then() completes it into a rule.
struct WhenState {
  Condition condition;
};

// The finished rules of a chain; `when` or `otherwise` continue it.
struct ThenState {
  std::vector<Rule> rules;
};

// Rules so far plus the condition of a `when` that waits for its `then`.
struct ChainedWhenState {
  std::vector<Rule> rules;
  Condition condition;
};

struct ExpressionClass {
  using Value = Expression;
  static constexpr const char* name = "Expression";
  static constexpr const char* doc = "Python wrapper for expressions with full operation support";
  static const py::ClassDef def;
};

struct ConditionClass {
  using Value = Condition;
  static constexpr const char* name = "Condition";
  static constexpr const char* doc = "Python wrapper for Condition";
  static const py::ClassDef def;
};

struct WhenBuilderClass {
  using Value = WhenState;
  static constexpr const char* name = "WhenBuilder";
  static constexpr const char* doc = "Builder that requires a `then` clause after a `when` clause";
  static const py::ClassDef def;
};

struct ThenBuilderClass {
  using Value = ThenState;
  static constexpr const char* name = "ThenBuilder";
  static constexpr const char* doc =
      "Builder that allows chaining more `when` clauses or finishing with `otherwise`";
  static const py::ClassDef def;
};

struct ChainedWhenBuilderClass {
  using Value = ChainedWhenState;
  static constexpr const char* name = "ChainedWhenBuilder";
  static constexpr const char* doc = "Builder for chained when clauses that requires a `then` clause";
  static const py::ClassDef def;
};

// A new Expression object owning `value`. A value nested deeper than the
// model allows raises ValueError instead.
py::Ref new_expression(Expression value);
// The same for a Condition object.
py::Ref new_condition(Condition value);

// The module functions of the expression interface, each a method definition
// made once; the module adds them in this order.
PyMethodDef* col_method();
PyMethodDef* left_col_method();
PyMethodDef* right_col_method();
PyMethodDef* lit_str_method();
PyMethodDef* lit_int_method();
PyMethodDef* lit_float_method();
PyMethodDef* lit_bool_method();
PyMethodDef* lit_date_method();
PyMethodDef* lit_datetime_method();
PyMethodDef* lit_value_method();
PyMethodDef* when_condition_method();
PyMethodDef* row_index_method();
PyMethodDef* len_method();

}  // namespace tavlo
