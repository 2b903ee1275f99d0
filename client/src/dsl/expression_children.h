// Visits the direct Expression and Condition children of a model value in
// declaration order (list elements in list order). The one place that knows
// where sub-values sit; the walkers, the depth computation and teardown are
// built on it. Empty (moved-from) boxes are skipped.
#pragma once

#include <type_traits>
#include <variant>

#include "dsl/expression.h"

namespace tavlo::detail {

struct PayloadAccess {
  static Expression::Payload& payload(Expression& e) noexcept { return e.mutable_payload(); }
  static const Expression::Payload& payload(const Expression& e) noexcept { return e.payload(); }
  static Condition::Payload& payload(Condition& c) noexcept { return c.mutable_payload(); }
  static const Condition::Payload& payload(const Condition& c) noexcept { return c.payload(); }
  static void set_depth(Expression& e, std::uint32_t d) noexcept { e.depth_ = d; }
  static void set_depth(Condition& c, std::uint32_t d) noexcept { c.depth_ = d; }
};

// Copies the constness of From onto To.
template <class From, class To>
using like_const_t = std::conditional_t<std::is_const_v<std::remove_reference_t<From>>, const To, To>;

template <class B, class F>
inline void visit_box(B& b, F& f) {
  if (b) f(*b);
}

template <class R, class FE, class FC>
void for_each_rule_set_child(R& rs, FE& fe, FC& fc) {
  for (auto& rule : rs.rules) {
    fc(rule.condition);
    fe(rule.on_match);
  }
  fe(rs.default_value);
}

// `P` is (const) Expression::Payload; fe takes (const) Expression&, fc takes
// (const) Condition&.
template <class P, class FE, class FC>
void for_each_expression_child(P& payload, FE&& fe, FC&& fc) {
  std::visit(
      [&](auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Expression::StringConcat> ||
                      std::is_same_v<T, Expression::Coalesce>) {
          for (auto& e : v.expressions) fe(e);
        } else if constexpr (std::is_same_v<T, Expression::Null> ||
                             std::is_same_v<T, Expression::Round> ||
                             std::is_same_v<T, Expression::Sort>) {
          visit_box(v.input, fe);
        } else if constexpr (std::is_same_v<T, Expression::BinaryExpression>) {
          visit_box(v.left, fe);
          visit_box(v.right, fe);
        } else if constexpr (std::is_same_v<T, MathFn>) {
          std::visit(
              [&](auto& m) {
                using M = std::remove_cvref_t<decltype(m)>;
                visit_box(m.input, fe);
                if constexpr (std::is_same_v<M, MathFn::Pow>) visit_box(m.power, fe);
              },
              v.payload);
        } else if constexpr (std::is_same_v<T, AggExpression>) {
          std::visit(
              [&](auto& a) {
                using A = std::remove_cvref_t<decltype(a)>;
                if constexpr (!std::is_same_v<A, AggExpression::Len>) visit_box(a.input, fe);
              },
              v.payload);
        } else if constexpr (std::is_same_v<T, PredicateValue> ||
                             std::is_same_v<T, Expression::RowNumber>) {
          // leaves
        } else if constexpr (std::is_same_v<T, Expression::Over>) {
          visit_box(v.input, fe);
          if (v.partition_by)
            for (auto& e : *v.partition_by) fe(e);
          if (v.order_by)
            for (auto& e : v.order_by->expressions) fe(e);
        } else if constexpr (std::is_same_v<T, Box<RuleSet>>) {
          if (v) for_each_rule_set_child(*v, fe, fc);
        } else if constexpr (std::is_same_v<T, Box<Condition>>) {
          visit_box(v, fc);
        } else if constexpr (std::is_same_v<T, StringFn>) {
          std::visit(
              [&](auto& s) {
                using S = std::remove_cvref_t<decltype(s)>;
                visit_box(s.input, fe);
                if constexpr (std::is_same_v<S, StringFn::Zfill>) {
                  visit_box(s.len, fe);
                } else if constexpr (std::is_same_v<S, StringFn::ReplaceN>) {
                  visit_box(s.pattern, fe);
                  visit_box(s.value, fe);
                } else if constexpr (std::is_same_v<S, StringFn::StripChars> ||
                                     std::is_same_v<S, StringFn::StripCharsEnd> ||
                                     std::is_same_v<S, StringFn::StripCharsStart>) {
                  visit_box(s.chars, fe);
                } else if constexpr (std::is_same_v<S, StringFn::StripPrefix>) {
                  visit_box(s.prefix, fe);
                } else if constexpr (std::is_same_v<S, StringFn::StripSuffix>) {
                  visit_box(s.suffix, fe);
                }
              },
              v.payload);
        } else {
          static_assert(sizeof(T) == 0, "unhandled Expression variant");
        }
      },
      payload);
}

template <class P, class FE, class FC>
void for_each_condition_child(P& payload, FE&& fe, FC&& fc) {
  std::visit(
      [&](auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Condition::Equals> || std::is_same_v<T, Condition::Less> ||
                      std::is_same_v<T, Condition::LessOrEqual> ||
                      std::is_same_v<T, Condition::Greater> ||
                      std::is_same_v<T, Condition::GreaterOrEqual>) {
          fe(v.left);
          fe(v.right);
        } else if constexpr (std::is_same_v<T, Condition::Between>) {
          fe(v.first);
          fe(v.second);
          fe(v.third);
        } else if constexpr (std::is_same_v<T, Condition::StartsWith> ||
                             std::is_same_v<T, Condition::EndsWith> ||
                             std::is_same_v<T, Condition::Contains> ||
                             std::is_same_v<T, Condition::IsEmpty>) {
          fe(v.input);
        } else if constexpr (std::is_same_v<T, Condition::True> ||
                             std::is_same_v<T, Condition::False>) {
          // leaves
        } else if constexpr (std::is_same_v<T, Condition::And> || std::is_same_v<T, Condition::Or>) {
          for (auto& c : v.conditions) fc(c);
        } else if constexpr (std::is_same_v<T, Condition::Not>) {
          visit_box(v.input, fc);
        } else {
          static_assert(sizeof(T) == 0, "unhandled Condition variant");
        }
      },
      payload);
}

}  // namespace tavlo::detail
