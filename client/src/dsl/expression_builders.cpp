/*
 * Builds the nodes of the expression model from plain operands, one thin constructor per node
 * kind, for callers that assemble query expressions. Leaves are made first: column references,
 * literals, row numbers. Wrapper builders then move those leaves into boxed operands of
 * aggregates, string functions, windows, comparisons and rule sets. The date builders check each
 * field before writing the caller's output, so a failed check leaves that output untouched.
 * Boolean operators route every operand through truth_condition, so a plain value and a ready-made
 * condition can be mixed freely.
 */
#include "dsl/expression_builders.h"

#include <array>
#include <utility>

namespace tavlo {
namespace {

// The sentinel node names are shared by every reference that uses them.
// Only the Python module's left_col and right_col reach them, with the
// interpreter lock held, which a fork from another thread waits for: no
// fork finds them half built.
const SharedName& left_sentinel() {
  // A function-local static is built on the first call and then reused, so every left-table
  // reference holds this one SharedName and none makes its own copy from the sentinel text.
  static const SharedName name(kLeftTableSentinel);
  return name;
}
// Same scheme as the left sentinel, with a separate object, so the two sides never share a name.
const SharedName& right_sentinel() {
  static const SharedName name(kRightTableSentinel);
  return name;
}

// Wraps a node name and a column into the PredicateValue Node alternative. col_expression passes a
// default SharedName here, which the header describes as the empty node name.
Expression node_reference(SharedName node, std::string_view column) {
  return Expression(PredicateValue{
      PredicateValue::Node{NodeRef{NodeName{std::move(node)}, ColumnName{SharedName(column)}}}});
}

// Lets every aggregate builder below wrap any AggExpression alternative the same way, without a
// separate overload for each kind.
template <class Agg>
Expression aggregate(Agg agg) {
  return Expression(AggExpression{std::move(agg)});
}

// Formats the shared error text; for example out_of_range("month", 13, 1, 12) gives "month 13 is
// out of the range 1 to 12". The reserve only sizes the buffer up front for typical lengths.
std::string out_of_range(std::string_view field, std::int64_t value, std::int64_t low,
                         std::int64_t high) {
  std::string s;
  s.reserve(64);
  s.append(field);
  s.push_back(' ');
  s.append(std::to_string(value));
  s.append(" is out of the range ");
  s.append(std::to_string(low));
  s.append(" to ");
  s.append(std::to_string(high));
  return s;
}

}  // namespace

// ---- leaves -------------------------------------------------------------------

Expression col_expression(std::string_view name) { return node_reference(SharedName(), name); }
// Uses the cached sentinel so the join builder can find and replace this name later.
Expression left_col_expression(std::string_view name) { return node_reference(left_sentinel(), name); }
Expression right_col_expression(std::string_view name) { return node_reference(right_sentinel(), name); }

Expression string_literal(std::string text) {
  return Expression(PredicateValue{PredicateValue::String{std::move(text)}});
}
// Each literal builder wraps its value in the matching PredicateValue alternative; a double goes
// into Dec.
Expression int_literal(std::int64_t value) { return Expression(PredicateValue{PredicateValue::Int{value}}); }
Expression float_literal(double value) { return Expression(PredicateValue{PredicateValue::Dec{value}}); }
Expression bool_literal(bool value) { return Expression(PredicateValue{PredicateValue::Bool{value}}); }
Expression date_literal(CivilDate value) { return Expression(PredicateValue{PredicateValue::Date{value}}); }
Expression date_time_literal(CivilDateTime value) {
  return Expression(PredicateValue{PredicateValue::DateTime{value}});
}
// The offset is stored as given, without any check.
Expression row_number_expression(std::int64_t offset) { return Expression(Expression::RowNumber{offset}); }
// Len takes no operand, so it is the only aggregate here with no input to box.
Expression len_expression() { return aggregate(AggExpression::Len{}); }

// ---- civil dates and date-times --------------------------------------------------

std::optional<std::string> make_civil_date(std::int64_t year, std::int64_t month, std::int64_t day,
                                           CivilDate& out) {
  // The checks run in the order the header documents, and each returns on the first failure.
  // Bounding year and month first means the narrowing casts below cannot lose a value.
  if (year < kMinLiteralYear || year > kMaxLiteralYear)
    return out_of_range("year", year, kMinLiteralYear, kMaxLiteralYear);
  if (month < 1 || month > 12) return out_of_range("month", month, 1, 12);
  // The fixed 1..31 bound runs before the month-length lookup, so a day such as 40 is reported
  // against 31, not against the month's length.
  if (day < 1 || day > 31) return out_of_range("day", day, 1, 31);
  const auto y = static_cast<std::int32_t>(year);
  const auto m = static_cast<unsigned>(month);
  const unsigned last = days_in_month(y, m);
  // last is unsigned, so it is widened to a signed 64-bit value before the comparison with the
  // signed day. For example, when days_in_month gives 30, day 31 yields "day 31 is out of the
  // range 1 to 30 (month 4 of year …)".
  if (day > static_cast<std::int64_t>(last)) {
    return out_of_range("day", day, 1, last) + " (month " + std::to_string(month) + " of year " +
           std::to_string(year) + ")";
  }
  // out is written only on this success path; every error return leaves it as the caller passed
  // it.
  out = CivilDate{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(day)};
  return std::nullopt;
}

std::optional<std::string> make_civil_date_time(std::int64_t year, std::int64_t month,
                                                std::int64_t day, std::int64_t hour,
                                                std::int64_t minute, std::int64_t second,
                                                std::int64_t nanosecond, CivilDateTime& out) {
  CivilDate date;
  // Date errors win over time errors, and the local date is used only after it has been checked.
  if (auto error = make_civil_date(year, month, day, date)) return error;
  if (hour < 0 || hour > 23) return out_of_range("hour", hour, 0, 23);
  if (minute < 0 || minute > 59) return out_of_range("minute", minute, 0, 59);
  // The bound is 59, so a second value of 60 is rejected.
  if (second < 0 || second > 59) return out_of_range("second", second, 0, 59);
  if (nanosecond < 0 || nanosecond > 999'999'999)
    return out_of_range("nanosecond", nanosecond, 0, 999'999'999);
  // Every cast keeps its value because each field was range-checked above. out is assigned only
  // after all checks pass.
  out = CivilDateTime{date, static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                      static_cast<std::uint8_t>(second), static_cast<std::uint32_t>(nanosecond)};
  return std::nullopt;
}

// ---- aggregates and one-operand functions ------------------------------------------

Expression abs_expression(Expression input) { return Expression(MathFn{MathFn::Abs{box(std::move(input))}}); }
// The trailing false is the propagate_nans flag noted in the header.
Expression min_aggregate(Expression input) { return aggregate(AggExpression::Min{box(std::move(input)), false}); }
Expression max_aggregate(Expression input) { return aggregate(AggExpression::Max{box(std::move(input)), false}); }
Expression first_aggregate(Expression input) { return aggregate(AggExpression::First{box(std::move(input))}); }
Expression last_aggregate(Expression input) { return aggregate(AggExpression::Last{box(std::move(input))}); }
Expression sum_aggregate(Expression input) { return aggregate(AggExpression::Sum{box(std::move(input))}); }
Expression product_aggregate(Expression input) {
  return aggregate(AggExpression::Product{box(std::move(input))});
}
Expression count_aggregate(Expression input) { return aggregate(AggExpression::Count{box(std::move(input)), false}); }
Expression mean_aggregate(Expression input) { return aggregate(AggExpression::Mean{box(std::move(input))}); }
Expression median_aggregate(Expression input) { return aggregate(AggExpression::Median{box(std::move(input))}); }
Expression std_aggregate(Expression input) {
  // The 1 is the ddof noted in the header; var_aggregate uses the same value.
  return aggregate(AggExpression::StandardDeviation{box(std::move(input)), 1});
}
Expression var_aggregate(Expression input) { return aggregate(AggExpression::Variance{box(std::move(input)), 1}); }
Expression n_unique_aggregate(Expression input) {
  return aggregate(AggExpression::NUnique{box(std::move(input))});
}
Expression null_expression(Expression input) { return Expression(Expression::Null{box(std::move(input))}); }
Expression is_null_expression(Expression input) {
  // Built as a condition and then lifted to an expression, so truth_condition later unwraps it
  // rather than comparing it with true.
  return condition_expression(Condition(Condition::IsEmpty{std::move(input)}));
}

// ---- rounding, sorting, ranking, windows, coalescing --------------------------------

Expression round_expression(Expression input, std::uint32_t decimals) {
  // The rounding mode is fixed here, and decimals is passed through unchecked.
  return Expression(Expression::Round{box(std::move(input)), decimals, RoundMode::HalfAwayFromZero});
}

Expression sort_expression(Expression input, SortOptions options) {
  return Expression(Expression::Sort{box(std::move(input)), options});
}

Expression rank_expression(Expression input, RankOptions options, std::optional<std::uint64_t> seed) {
  return Expression(MathFn{MathFn::Rank{box(std::move(input)), options, seed}});
}

// The array index is cast straight to RankMethod, so this depends on the enum listing average,
// min, max, dense, ordinal and random as 0 to 5 in that order. Reordering either list silently
// maps names to the wrong method. Matching is exact, so "Average" gives nullopt.
std::optional<RankMethod> rank_method_from_lowercase(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"average", "min",     "max",
                                                             "dense",   "ordinal", "random"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<RankMethod>(i);
  return std::nullopt;
}

// Pairs with rank_method_from_lowercase; its list of names must be kept in step with kNames.
std::string invalid_rank_method_message(std::string_view given) {
  std::string s = "Invalid rank method '";
  s.append(given);
  s.append("'. Use: average, min, max, dense, ordinal, or random");
  return s;
}

std::optional<WindowMapping> window_mapping_from_lowercase(std::string_view name) {
  // Both spellings map to the same mapping. Any other text, including mixed case, gives nullopt.
  if (name == "groups_to_rows" || name == "groupstorows") return WindowMapping::GroupsToRows;
  if (name == "explode") return WindowMapping::Explode;
  return std::nullopt;
}

std::string invalid_window_mapping_message(std::string_view given) {
  std::string s = "Invalid window mapping '";
  s.append(given);
  s.append("'. Use: groups_to_rows or explode");
  return s;
}

// The only overload that builds the node. The other two delegate here, so a change to Over belongs
// in this one place.
Expression over_expression(Expression input, std::optional<std::vector<Expression>> partition_by,
                           std::optional<Expression::OrderBy> order_by, WindowMapping mapping) {
  return Expression(
      Expression::Over{box(std::move(input)), std::move(partition_by), std::move(order_by), mapping});
}

// Fixes the mapping to GroupsToRows.
Expression over_expression(Expression input, std::optional<std::vector<Expression>> partition_by,
                           std::optional<Expression::OrderBy> order_by) {
  return over_expression(std::move(input), std::move(partition_by), std::move(order_by),
                         WindowMapping::GroupsToRows);
}

// Forwards to the three-argument form, so it behaves identically.
Expression over_expression_b(Expression input, std::optional<std::vector<Expression>> partition_by,
                             std::optional<Expression::OrderBy> order_by) {
  return over_expression(std::move(input), std::move(partition_by), std::move(order_by));
}

// first always lands at index 0 and the others follow in their given order. The +1 in the reserve
// makes room for first. The elements of the by-value others are moved from.
Expression coalesce_expression(Expression first, std::vector<Expression> others) {
  std::vector<Expression> all;
  all.reserve(others.size() + 1);
  all.push_back(std::move(first));
  for (auto& e : others) all.push_back(std::move(e));
  return Expression(Expression::Coalesce{std::move(all)});
}

// ---- text functions and text conditions ---------------------------------------------

Expression uppercase_expression(Expression input) {
  return Expression(StringFn{StringFn::Uppercase{box(std::move(input))}});
}
Expression lowercase_expression(Expression input) {
  return Expression(StringFn{StringFn::Lowercase{box(std::move(input))}});
}
// Both operands are boxed expressions, so the length and the character set can be columns as well
// as literals.
Expression zfill_expression(Expression input, Expression len) {
  return Expression(StringFn{StringFn::Zfill{box(std::move(input)), box(std::move(len))}});
}
Expression strip_chars_expression(Expression input, Expression chars) {
  return Expression(StringFn{StringFn::StripChars{box(std::move(input)), box(std::move(chars))}});
}
Expression strip_chars_end_expression(Expression input, Expression chars) {
  return Expression(StringFn{StringFn::StripCharsEnd{box(std::move(input)), box(std::move(chars))}});
}
Expression strip_chars_start_expression(Expression input, Expression chars) {
  return Expression(StringFn{StringFn::StripCharsStart{box(std::move(input)), box(std::move(chars))}});
}
Expression strip_prefix_expression(Expression input, Expression prefix) {
  return Expression(StringFn{StringFn::StripPrefix{box(std::move(input)), box(std::move(prefix))}});
}
Expression strip_suffix_expression(Expression input, Expression suffix) {
  return Expression(StringFn{StringFn::StripSuffix{box(std::move(input)), box(std::move(suffix))}});
}

// pattern and value are boxed expressions, while literal and n are stored as given; an absent n is
// kept as nullopt and not replaced with a count.
Expression replace_n_expression(Expression input, Expression pattern, Expression value, bool literal,
                                std::optional<std::int64_t> n) {
  return Expression(StringFn{StringFn::ReplaceN{box(std::move(input)), box(std::move(pattern)),
                                                box(std::move(value)), literal, n}});
}

// The trailing false is stored in the condition, and the text stays a plain string, not an
// expression.
Expression contains_expression(Expression input, std::string text) {
  return condition_expression(Condition(Condition::Contains{std::move(input), std::move(text), false}));
}
Expression starts_with_expression(Expression input, std::string text) {
  return condition_expression(Condition(Condition::StartsWith{std::move(input), std::move(text), false}));
}
Expression ends_with_expression(Expression input, std::string text) {
  return condition_expression(Condition(Condition::EndsWith{std::move(input), std::move(text), false}));
}

// ---- operators and conditions -----------------------------------------------------------

Expression binary_expression(BinaryOperator op, Expression left, Expression right) {
  // The operator comes first in the node, then left, then right, with no check that op suits the
  // operands.
  return Expression(Expression::BinaryExpression{op, box(std::move(left)), box(std::move(right))});
}

// An expression that already holds a condition is unwrapped and not wrapped again. Without this, a
// & b would become Equals(And(...), true) instead of And(...).
Condition truth_condition(Expression e) {
  if (e.is<Box<Condition>>()) {
    // into_payload consumes e, which is why e is moved; e must not be used after this line.
    auto payload = std::move(e).into_payload();
    auto& held = std::get<Box<Condition>>(payload);
    // A Box that tests false yields a default-constructed Condition rather than being
    // dereferenced.
    if (held) return std::move(*held);
    return Condition();
  }
  // A non-condition operand counts as true only when it equals the literal true.
  return Condition(Condition::Equals{std::move(e), bool_literal(true), false});
}

// The inverse of the unwrapping in truth_condition: the condition is boxed as the expression's
// Condition variant.
Expression condition_expression(Condition c) { return Expression(box(std::move(c))); }

// Nothing is flattened, so (a & b) & c becomes And([And([a, b]), c]).
Expression and_expression(Expression left, Expression right) {
  std::vector<Condition> parts;
  parts.reserve(2);
  parts.push_back(truth_condition(std::move(left)));
  parts.push_back(truth_condition(std::move(right)));
  return condition_expression(Condition(Condition::And{std::move(parts)}));
}

Expression or_expression(Expression left, Expression right) {
  std::vector<Condition> parts;
  parts.reserve(2);
  parts.push_back(truth_condition(std::move(left)));
  parts.push_back(truth_condition(std::move(right)));
  return condition_expression(Condition(Condition::Or{std::move(parts)}));
}

// The operand goes through truth_condition first, so ~col becomes Not(Equals(col, true, false)).
Expression not_expression(Expression input) {
  return condition_expression(Condition(Condition::Not{box(truth_condition(std::move(input)))}));
}

// GreaterOrEqual breaks out of the switch to the final return. Any value outside the listed
// enumerators reaches that same return.
Condition comparison_condition(Comparison op, Expression left, Expression right) {
  switch (op) {
    case Comparison::Less:
      return Condition(Condition::Less{std::move(left), std::move(right)});
    case Comparison::LessOrEqual:
      return Condition(Condition::LessOrEqual{std::move(left), std::move(right)});
    case Comparison::Equals:
      return Condition(Condition::Equals{std::move(left), std::move(right), false});
    case Comparison::NotEquals:
      // The Equals is built with the same false flag as plain Equals and is then boxed inside Not.
      return Condition(
          Condition::Not{box(Condition(Condition::Equals{std::move(left), std::move(right), false}))});
    case Comparison::Greater:
      return Condition(Condition::Greater{std::move(left), std::move(right)});
    case Comparison::GreaterOrEqual:
      break;
  }
  return Condition(Condition::GreaterOrEqual{std::move(left), std::move(right)});
}

// ---- rule sets ------------------------------------------------------------------------------

Rule make_rule(Condition condition, Expression on_match) {
  // The priority slot is always left empty.
  return Rule{std::move(condition), std::move(on_match), std::nullopt};
}

// The rules keep the order given, and the whole RuleSet is boxed into the expression.
Expression rule_set_expression(std::vector<Rule> rules, Expression default_value) {
  return Expression(box(RuleSet{std::move(rules), std::move(default_value)}));
}

}  // namespace tavlo
