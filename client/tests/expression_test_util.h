// Short builders for model values in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dsl/expression.h"

namespace tavlo::testing {

// col makes a reference with only a column name; col2 also sets a node name, which is written as a
// pair in JSON.
inline Expression col(std::string_view name) { return make_column(name); }
inline Expression col2(std::string_view node, std::string_view column) {
  return make_column(node, column);
}
// All lit_ helpers wrap one PredicateValue payload directly in an Expression.
inline Expression lit(PredicateValue::Payload v) { return Expression(PredicateValue{std::move(v)}); }
inline Expression lit_int(std::int64_t v) { return lit(PredicateValue::Int{v}); }
inline Expression lit_str(std::string v) { return lit(PredicateValue::String{std::move(v)}); }
inline Expression lit_bool(bool v) { return lit(PredicateValue::Bool{v}); }
inline Expression lit_float(double v) { return lit(PredicateValue::Dec{v}); }

// Operands are taken by value and moved into Boxes, so callers can pass temporaries such as
// col("a").
inline Expression bin(BinaryOperator op, Expression a, Expression b) {
  return Expression(Expression::BinaryExpression{op, box(std::move(a)), box(std::move(b))});
}
inline Expression add(Expression a, Expression b) {
  return bin(BinaryOperator::Add, std::move(a), std::move(b));
}
// Embeds a condition in an expression through a Box.
inline Expression cond_expr(Condition c) { return Expression(box(std::move(c))); }
// Builds Equals with its trailing flag set to false.
inline Condition eq(Expression a, Expression b) {
  return Condition(Condition::Equals{std::move(a), std::move(b), false});
}
inline NodeRef ref(std::string_view node, std::string_view column) {
  return NodeRef{NodeName{SharedName(node)}, ColumnName{SharedName(column)}};
}
inline Expression agg(AggExpression::Payload p) { return Expression(AggExpression{std::move(p)}); }
inline Expression math(MathFn::Payload p) { return Expression(MathFn{std::move(p)}); }
inline Expression strfn(StringFn::Payload p) { return Expression(StringFn{std::move(p)}); }
inline Box<Expression> bx(Expression e) { return box(std::move(e)); }

// The fold expression pushes the arguments left to right, so the vector keeps call order; with no
// arguments it is empty.
template <class... E>
std::vector<Expression> exprs(E... e) {
  std::vector<Expression> v;
  (v.push_back(std::move(e)), ...);
  return v;
}

}  // namespace tavlo::testing
