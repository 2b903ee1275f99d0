// Constructors for the expression values that the Python expression classes,
// the graph builders and the breakdown builder make. Each takes its operands
// by value (moving them into the new node) and adds nothing else: no
// simplification, no flattening, no folding. The shape of the call is the
// shape of the value.
//
// None of them checks the nesting bound; whoever hands the result to a caller
// that may nest it further checks `within_nesting_bound(result.depth())`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/civil_time.h"
#include "dsl/expression.h"

namespace tavlo {

// ---- leaves -------------------------------------------------------------------

// The column `name` of no particular node (empty node name), as `col` makes it.
Expression col_expression(std::string_view name);
// The column `name` of the left or right table of a with-columns join; the
// sentinel node names are replaced when the join is built.
inline constexpr std::string_view kLeftTableSentinel = "__LEFT__";
inline constexpr std::string_view kRightTableSentinel = "__RIGHT__";
Expression left_col_expression(std::string_view name);
Expression right_col_expression(std::string_view name);

Expression string_literal(std::string text);
Expression int_literal(std::int64_t value);
Expression float_literal(double value);
Expression bool_literal(bool value);
Expression date_literal(CivilDate value);
Expression date_time_literal(CivilDateTime value);
Expression row_number_expression(std::int64_t offset);
Expression len_expression();

// ---- civil dates and date-times --------------------------------------------------

// Years a date literal may carry.
inline constexpr std::int32_t kMinLiteralYear = -9999;
inline constexpr std::int32_t kMaxLiteralYear = 9999;

// Checks, in order, the year range, the month range, the day range 1..31 and
// the day against the length of the month. On success fills `out` and returns
// nothing; otherwise returns a description of the first failed check that
// names the field, its value and the allowed range.
std::optional<std::string> make_civil_date(std::int64_t year, std::int64_t month, std::int64_t day,
                                           CivilDate& out);
// The date checks, then hour, minute, second and nanosecond, in this order.
std::optional<std::string> make_civil_date_time(std::int64_t year, std::int64_t month,
                                                std::int64_t day, std::int64_t hour,
                                                std::int64_t minute, std::int64_t second,
                                                std::int64_t nanosecond, CivilDateTime& out);

// ---- aggregates and one-operand functions ------------------------------------------

Expression abs_expression(Expression input);
Expression min_aggregate(Expression input);  // propagate_nans false
Expression max_aggregate(Expression input);  // propagate_nans false
Expression first_aggregate(Expression input);
Expression last_aggregate(Expression input);
Expression sum_aggregate(Expression input);
Expression product_aggregate(Expression input);
Expression count_aggregate(Expression input);  // flag false
Expression mean_aggregate(Expression input);
Expression median_aggregate(Expression input);
Expression std_aggregate(Expression input);  // ddof 1
Expression var_aggregate(Expression input);  // ddof 1
Expression n_unique_aggregate(Expression input);
Expression null_expression(Expression input);
// The condition IsEmpty(input) as an expression.
Expression is_null_expression(Expression input);

// ---- rounding, sorting, ranking, windows, coalescing --------------------------------

// Always HalfAwayFromZero.
Expression round_expression(Expression input, std::uint32_t decimals);
Expression sort_expression(Expression input, SortOptions options);
Expression rank_expression(Expression input, RankOptions options, std::optional<std::uint64_t> seed);

// The method for an already lower-cased name ("average", "min", "max",
// "dense", "ordinal", "random"), compared exactly.
std::optional<RankMethod> rank_method_from_lowercase(std::string_view name);
// "Invalid rank method '{}'. Use: average, min, max, dense, ordinal, or random"
std::string invalid_rank_method_message(std::string_view given);

// The mapping for an already lower-cased name: "groups_to_rows" and
// "groupstorows" give GroupsToRows, "explode" gives Explode.
std::optional<WindowMapping> window_mapping_from_lowercase(std::string_view name);
// "Invalid window mapping '{}'. Use: groups_to_rows or explode"
std::string invalid_window_mapping_message(std::string_view given);

// Over{input, partition_by, order_by, GroupsToRows}. The lists are moved in
// unchanged: an empty list stays an empty list, not an absent one.
Expression over_expression(Expression input, std::optional<std::vector<Expression>> partition_by,
                           std::optional<Expression::OrderBy> order_by);
// The same constructor under its second name, for the breakdown builder.
Expression over_expression_b(Expression input, std::optional<std::vector<Expression>> partition_by,
                             std::optional<Expression::OrderBy> order_by);
// Over with an explicit window mapping.
Expression over_expression(Expression input, std::optional<std::vector<Expression>> partition_by,
                           std::optional<Expression::OrderBy> order_by, WindowMapping mapping);

// Coalesce([first, others...]).
Expression coalesce_expression(Expression first, std::vector<Expression> others);

// ---- text functions and text conditions ---------------------------------------------

Expression uppercase_expression(Expression input);
Expression lowercase_expression(Expression input);
Expression zfill_expression(Expression input, Expression len);
Expression strip_chars_expression(Expression input, Expression chars);
Expression strip_chars_end_expression(Expression input, Expression chars);
Expression strip_chars_start_expression(Expression input, Expression chars);
Expression strip_prefix_expression(Expression input, Expression prefix);
Expression strip_suffix_expression(Expression input, Expression suffix);
// ReplaceN; an absent `n` replaces every occurrence.
Expression replace_n_expression(Expression input, Expression pattern, Expression value, bool literal,
                                std::optional<std::int64_t> n);
// The conditions Contains / StartsWith / EndsWith(input, text, false) as
// expressions.
Expression contains_expression(Expression input, std::string text);
Expression starts_with_expression(Expression input, std::string text);
Expression ends_with_expression(Expression input, std::string text);

// ---- operators and conditions -----------------------------------------------------------

Expression binary_expression(BinaryOperator op, Expression left, Expression right);

// The condition an expression stands for in a boolean context: the condition
// itself for an expression of the variant Condition, else Equals(e, true, false).
Condition truth_condition(Expression e);

// The expression variant Condition holding `c`.
Expression condition_expression(Condition c);

// And([T(left), T(right)]), Or([T(left), T(right)]) and Not(T(input)), each as
// an expression, T being the truth condition.
Expression and_expression(Expression left, Expression right);
Expression or_expression(Expression left, Expression right);
Expression not_expression(Expression input);

// The comparisons, left operand first. Equals gets the flag false; NotEquals
// is Not(Equals(left, right, false)), the model having no inequality.
enum class Comparison : std::uint8_t { Less, LessOrEqual, Equals, NotEquals, Greater, GreaterOrEqual };
Condition comparison_condition(Comparison op, Expression left, Expression right);

// ---- rule sets ------------------------------------------------------------------------------

// A rule without priority.
Rule make_rule(Condition condition, Expression on_match);
// The expression variant RuleSet{rules, default}.
Expression rule_set_expression(std::vector<Rule> rules, Expression default_value);

}  // namespace tavlo
