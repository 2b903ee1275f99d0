// Walkers over the column references (NodeRef) of an Expression or Condition.
//
// Operands are visited depth first in declaration order (list elements in
// list order; a rule's condition before its value; a rule set's default
// last), and the callback is called once for every `Node` literal reached.
// Texts are never reported. The renaming form hands the callback a mutable
// NodeRef it may replace in place; the reading form a const one. Neither
// allocates. Recursion is one level per nesting level of the value, so the
// value must be within kMaxNestingDepth.
#pragma once

#include <type_traits>
#include <utility>

#include "dsl/expression.h"
#include "dsl/expression_children.h"

namespace tavlo {
namespace detail {

template <class E, class F>
void walk_expression(E& e, F& f);

template <class C, class F>
void walk_condition(C& c, F& f) {
  using Expr = like_const_t<C, Expression>;
  using Cond = like_const_t<C, Condition>;
  for_each_condition_child(
      PayloadAccess::payload(c), [&](Expr& child) { walk_expression(child, f); },
      [&](Cond& child) { walk_condition(child, f); });
}

template <class E, class F>
void walk_expression(E& e, F& f) {
  using Expr = like_const_t<E, Expression>;
  using Cond = like_const_t<E, Condition>;
  auto& payload = PayloadAccess::payload(e);
  if (auto* value = std::get_if<PredicateValue>(&payload)) {
    if (auto* node = std::get_if<PredicateValue::Node>(&value->payload)) f(node->node_ref);
    return;
  }
  for_each_expression_child(
      payload, [&](Expr& child) { walk_expression(child, f); },
      [&](Cond& child) { walk_condition(child, f); });
}

}  // namespace detail

// Renaming walk: `f(NodeRef&)` may replace either part of each reference.
template <class F>
void visit_expression_node_refs(Expression& e, F&& f) {
  detail::walk_expression(e, f);
}
template <class F>
void visit_condition_node_refs(Condition& c, F&& f) {
  detail::walk_condition(c, f);
}

// Reading walk: `f(const NodeRef&)`.
template <class F>
void visit_expression_node_refs_b(const Expression& e, F&& f) {
  detail::walk_expression(e, f);
}
template <class F>
void visit_condition_node_refs_b(const Condition& c, F&& f) {
  detail::walk_condition(c, f);
}

// Walks of the records that hold expressions, in field order.
template <class F>
void visit_rule_set_node_refs(RuleSet& r, F&& f) {
  for (Rule& rule : r.rules) {
    detail::walk_condition(rule.condition, f);
    detail::walk_expression(rule.on_match, f);
  }
  detail::walk_expression(r.default_value, f);
}
template <class F>
void visit_rule_set_node_refs_b(const RuleSet& r, F&& f) {
  for (const Rule& rule : r.rules) {
    detail::walk_condition(rule.condition, f);
    detail::walk_expression(rule.on_match, f);
  }
  detail::walk_expression(r.default_value, f);
}

}  // namespace tavlo
