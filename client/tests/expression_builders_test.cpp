/*
 * Pins down the values the expression builders produce by unwrapping the variant payloads they
 * return. It covers column references with empty, left or right node names, window and coalesce
 * lists, and the fixed fields of aggregates and rounding. It also covers how non-condition values
 * become conditions, how and/not nest, and the lowercase name parsers with their error messages.
 * Finally it checks the ordered range checks of civil dates and times and the nesting depth each
 * builder adds. Expressions are compared by value with ==, and depth() counts a leaf as 1.
 */
#include "dsl/expression_builders.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

// Unwraps a column expression down to its NodeRef; std::get throws std::bad_variant_access on any
// other payload, which fails the test instead of reading garbage.
const NodeRef& node_ref_of(const Expression& e) {
  return std::get<PredicateValue::Node>(std::get<PredicateValue>(e.payload()).payload).node_ref;
}

TEST(ExpressionBuilders, ColumnReferences) {
  const Expression a = col_expression("a");
  // A plain column reference has an empty node name and equals what make_column builds for the
  // same name.
  EXPECT_TRUE(node_ref_of(a).node_name.name.empty());
  EXPECT_EQ(node_ref_of(a).column_name.name, "a");
  EXPECT_EQ(a, make_column("a"));

  // Two left references with different columns are built so their node names can be checked for
  // sharing one buffer.
  const Expression l1 = left_col_expression("x");
  const Expression l2 = left_col_expression("y");
  EXPECT_EQ(node_ref_of(l1).node_name.name, "__LEFT__");
  EXPECT_EQ(node_ref_of(l1).column_name.name, "x");
  // the sentinel text is shared, not copied per reference
  EXPECT_TRUE(node_ref_of(l1).node_name.name.same_buffer(node_ref_of(l2).node_name.name));
  EXPECT_EQ(node_ref_of(right_col_expression("b")).node_name.name, "__RIGHT__");
}

TEST(ExpressionBuilders, OverKeepsListsAsGiven) {
  // With both lists absent the window has no partition and no order and falls back to
  // GroupsToRows.
  const Expression plain = over_expression(col_expression("a"), std::nullopt, std::nullopt);
  const auto& over = std::get<Expression::Over>(plain.payload());
  EXPECT_EQ(*over.input, col_expression("a"));
  EXPECT_FALSE(over.partition_by.has_value());
  EXPECT_FALSE(over.order_by.has_value());
  EXPECT_EQ(over.options, WindowMapping::GroupsToRows);

  std::vector<Expression> order;
  order.push_back(col_expression("d"));
  // An empty partition list stays present-but-empty rather than collapsing to nullopt; the first
  // SortOptions flag is descending.
  const Expression full =
      over_expression(sum_aggregate(col_expression("a")), std::vector<Expression>{},
                      Expression::OrderBy{std::move(order), SortOptions{true, false, false}},
                      WindowMapping::Explode);
  const auto& o = std::get<Expression::Over>(full.payload());
  ASSERT_TRUE(o.partition_by.has_value());
  EXPECT_TRUE(o.partition_by->empty());
  ASSERT_TRUE(o.order_by.has_value());
  EXPECT_EQ(o.order_by->expressions.size(), 1u);
  EXPECT_TRUE(o.order_by->sort_options.descending);
  EXPECT_EQ(o.options, WindowMapping::Explode);
  // Depth 3: the column is 1, the sum 2, the over 3; the order-by column sits at level 1 and adds
  // nothing more.
  EXPECT_EQ(full.depth(), 3u);

  // The _b variant builds the same value for the same arguments.
  EXPECT_EQ(over_expression_b(col_expression("a"), std::nullopt, std::nullopt), plain);
}

TEST(ExpressionBuilders, CoalescePutsTheReceiverFirst) {
  std::vector<Expression> others;
  others.push_back(col_expression("b"));
  others.push_back(int_literal(1));
  // The receiver goes first and the others follow in order; with an empty list the result still
  // holds the receiver alone.
  const Expression e = coalesce_expression(col_expression("a"), std::move(others));
  const auto& list = std::get<Expression::Coalesce>(e.payload()).expressions;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], col_expression("a"));
  EXPECT_EQ(list[1], col_expression("b"));
  EXPECT_EQ(list[2], int_literal(1));
  EXPECT_EQ(std::get<Expression::Coalesce>(coalesce_expression(col_expression("a"), {}).payload())
                .expressions.size(),
            1u);
}

TEST(ExpressionBuilders, FixedFieldsOfAggregates) {
  // The shorthand builders fix the extra fields: ddof 1 for std and var, flag false for count,
  // propagate_nans false for min; round keeps the given decimals and uses HalfAwayFromZero.
  const Expression sd = std_aggregate(col_expression("x"));
  EXPECT_EQ(std::get<AggExpression::StandardDeviation>(std::get<AggExpression>(sd.payload()).payload).ddof, 1);
  const Expression var = var_aggregate(col_expression("x"));
  EXPECT_EQ(std::get<AggExpression::Variance>(std::get<AggExpression>(var.payload()).payload).ddof, 1);
  const Expression count = count_aggregate(col_expression("x"));
  EXPECT_FALSE(std::get<AggExpression::Count>(std::get<AggExpression>(count.payload()).payload).flag);
  const Expression mn = min_aggregate(col_expression("x"));
  EXPECT_FALSE(std::get<AggExpression::Min>(std::get<AggExpression>(mn.payload()).payload).propagate_nans);
  const Expression r = round_expression(col_expression("x"), 7);
  const auto& round = std::get<Expression::Round>(r.payload());
  EXPECT_EQ(round.decimals, 7u);
  EXPECT_EQ(round.round_mode, RoundMode::HalfAwayFromZero);
}

TEST(ExpressionBuilders, TruthCondition) {
  // a condition expression gives its condition itself
  const Condition gt = comparison_condition(Comparison::Greater, col_expression("a"), int_literal(1));
  EXPECT_EQ(truth_condition(condition_expression(gt)), gt);
  // anything else is compared with the literal true
  EXPECT_EQ(truth_condition(col_expression("f")),
            Condition(Condition::Equals{col_expression("f"), bool_literal(true), false}));
  // A boolean literal gets no special case: even false is wrapped in an Equals against true.
  EXPECT_EQ(truth_condition(bool_literal(false)),
            Condition(Condition::Equals{bool_literal(false), bool_literal(true), false}));
}

TEST(ExpressionBuilders, LogicalOperatorsNestAsWritten) {
  // and_expression does not flatten, so (a and b) and c holds two conditions, the first being the
  // condition inside ab.
  const Expression ab = and_expression(col_expression("a"), col_expression("b"));
  const Expression abc = and_expression(ab, col_expression("c"));
  const auto& outer = std::get<Condition::And>(std::get<Box<Condition>>(abc.payload())->payload());
  ASSERT_EQ(outer.conditions.size(), 2u);
  EXPECT_EQ(condition_expression(outer.conditions[0]), ab);
  // ~(a == b) and a != b build the same value
  const Condition eq = comparison_condition(Comparison::Equals, col_expression("a"), col_expression("b"));
  EXPECT_EQ(not_expression(condition_expression(eq)),
            condition_expression(
                comparison_condition(Comparison::NotEquals, col_expression("a"), col_expression("b"))));
}

TEST(ExpressionBuilders, RankAndMappingNames) {
  // Matching is exact and case-sensitive; leading spaces or capitals give nullopt.
  EXPECT_EQ(rank_method_from_lowercase("average"), RankMethod::Average);
  EXPECT_EQ(rank_method_from_lowercase("random"), RankMethod::Random);
  EXPECT_EQ(rank_method_from_lowercase(" dense"), std::nullopt);
  EXPECT_EQ(rank_method_from_lowercase("Dense"), std::nullopt);  // callers lower-case first
  // The message quotes the input exactly as given, spaces and case kept, then lists every accepted
  // method.
  EXPECT_EQ(invalid_rank_method_message(" Dense"),
            "Invalid rank method ' Dense'. Use: average, min, max, dense, ordinal, or random");
  // The parsed form has no separators, while the message spells groups_to_rows with underscores.
  EXPECT_EQ(window_mapping_from_lowercase("groupstorows"), WindowMapping::GroupsToRows);
  EXPECT_EQ(window_mapping_from_lowercase("explode"), WindowMapping::Explode);
  EXPECT_EQ(window_mapping_from_lowercase("groups-to-rows"), std::nullopt);
  EXPECT_EQ(invalid_window_mapping_message("x"), "Invalid window mapping 'x'. Use: groups_to_rows or explode");
}

TEST(ExpressionBuilders, CivilDateChecksInOrder) {
  // make_civil_date returns nullopt and fills d on success, or returns a message naming the first
  // field out of range.
  CivilDate d;
  EXPECT_EQ(make_civil_date(2024, 2, 29, d), std::nullopt);
  EXPECT_EQ(d, (CivilDate{2024, 2, 29}));
  EXPECT_EQ(make_civil_date(-9999, 1, 1, d), std::nullopt);
  // Checks run year, then month, then day, so with every field bad only the year is reported.
  EXPECT_EQ(make_civil_date(10000, 13, 40, d), "year 10000 is out of the range -9999 to 9999");
  EXPECT_EQ(make_civil_date(2025, 0, 40, d), "month 0 is out of the range 1 to 12");
  EXPECT_EQ(make_civil_date(2025, 4, 32, d), "day 32 is out of the range 1 to 31");
  // February's bound follows the leap-year rule: 2024 and 2000 allow 29, while 2023 and 1900 allow
  // only 28.
  EXPECT_EQ(make_civil_date(2023, 2, 29, d), "day 29 is out of the range 1 to 28 (month 2 of year 2023)");
  EXPECT_EQ(make_civil_date(1900, 2, 29, d), "day 29 is out of the range 1 to 28 (month 2 of year 1900)");
  EXPECT_EQ(make_civil_date(2000, 2, 29, d), std::nullopt);
}

TEST(ExpressionBuilders, CivilDateTimeChecksInOrder) {
  CivilDateTime t;
  EXPECT_EQ(make_civil_date_time(2025, 1, 31, 10, 30, 0, 123'456'000, t), std::nullopt);
  EXPECT_EQ(t, (CivilDateTime{CivilDate{2025, 1, 31}, 10, 30, 0, 123'456'000}));
  // The date is checked before the time, so the bad day hides hour 24.
  EXPECT_EQ(make_civil_date_time(2025, 2, 30, 24, 0, 0, 0, t),
            "day 30 is out of the range 1 to 28 (month 2 of year 2025)");
  EXPECT_EQ(make_civil_date_time(2025, 1, 1, 24, 60, 0, 0, t), "hour 24 is out of the range 0 to 23");
  EXPECT_EQ(make_civil_date_time(2025, 1, 1, 0, 60, 0, 0, t), "minute 60 is out of the range 0 to 59");
  EXPECT_EQ(make_civil_date_time(2025, 1, 1, 0, 0, -1, 0, t), "second -1 is out of the range 0 to 59");
  // The message shows the value as passed, 5000000000, so it reaches the range check untruncated.
  EXPECT_EQ(make_civil_date_time(2025, 1, 1, 0, 0, 0, 5'000'000'000, t),
            "nanosecond 5000000000 is out of the range 0 to 999999999");
  EXPECT_EQ(make_civil_date_time(2025, 1, 1, 0, 0, 0, -1000, t),
            "nanosecond -1000 is out of the range 0 to 999999999");
}

TEST(ExpressionBuilders, DepthGrowsOneLevelPerBuilder) {
  Expression e = col_expression("a");
  EXPECT_EQ(e.depth(), 1u);
  // Each abs adds one level: 1 + 5 = 6.
  for (int i = 0; i < 5; ++i) e = abs_expression(std::move(e));
  EXPECT_EQ(e.depth(), 6u);
  // a comparison wraps two levels: the condition and the expression holding it
  EXPECT_EQ(condition_expression(comparison_condition(Comparison::Less, e, int_literal(1))).depth(), 8u);
  // The rule set is one level above its deepest part: column at 1, the Equals from truth_condition
  // at 2, rule set at 3; the rule itself adds no level.
  EXPECT_EQ(rule_set_expression({make_rule(truth_condition(col_expression("f")), int_literal(1))},
                                int_literal(0))
                .depth(),
            3u);
}

}  // namespace
}  // namespace tavlo
