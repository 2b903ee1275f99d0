/*
 * Checks the debug text of expressions, conditions and breakdown pieces against literal strings in
 * the form Name(value) or Name { field: value }, with None and Some(...) for optional parts. A
 * helper expands $a in a template to the text of col("a") so long cases stay readable. A table
 * test builds one expression per variant family and compares it with debug_string. Further tests
 * cover condition variants, level operations with optional ranges, and the fmt_debug_* appenders
 * that spell a breakdown field by field.
 */
#include "dsl/expression_debug.h"

#include <gtest/gtest.h>

#include <cmath>

#include "expression_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;

// Debug text of an unqualified column reference, whose node name is empty.
const std::string kColA = R"(Value(Node(NodeRef(NodeName { name: "" }, ColumnName { name: "a" }))))";

// One pass over the template; a $ not followed by a, including a trailing one, is copied as is.
// Example: "Null($a)" becomes "Null(" + kColA + ")".
std::string A(std::string tpl) {
  // $a stands for the debug text of col("a").
  std::string out;
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '$' && i + 1 < tpl.size() && tpl[i + 1] == 'a') {
      out += kColA;
      // Skips the a so it is not copied after the column text.
      ++i;
    } else {
      out += tpl[i];
    }
  }
  return out;
}

TEST(ExpressionDebug, ColumnReferences) {
  EXPECT_EQ(debug_string(col("a")), kColA);
  // Read back from JSON, the same reference holds "a" twice; the debug text shows it.
  EXPECT_EQ(debug_string(col2("a", "a")),
            R"(Value(Node(NodeRef(NodeName { name: "a" }, ColumnName { name: "a" }))))");
  std::string names;
  // Vector elements are separated by comma and space inside brackets.
  fmt_debug_node_name_vec(names, {NodeName{SharedName("x")}, NodeName{SharedName("y")}});
  EXPECT_EQ(names, R"([NodeName { name: "x" }, NodeName { name: "y" }])");
}

TEST(ExpressionDebug, Table) {
  struct C {
    Expression e;
    std::string text;
  };
  std::vector<C> cases;
  // Every expected text goes through A, so texts without $a pass unchanged.
  auto add = [&](Expression e, std::string t) { cases.push_back({std::move(e), A(std::move(t))}); };
  add(tavlo::testing::add(col("a"), lit_int(1)), "BinaryExpression { operator: Add, left: $a, right: Value(Int(1)) }");
  // Floats always show a point or an exponent: 1.0 rather than 1, 0.0001 positional but 0.00001 as
  // 1e-5, 1e16 as an exponent, and -0.0 keeps its sign.
  add(lit_float(1.0), "Value(Dec(1.0))");
  add(lit_float(0.5), "Value(Dec(0.5))");
  add(lit_float(0.0001), "Value(Dec(0.0001))");
  add(lit_float(0.00001), "Value(Dec(1e-5))");
  add(lit_float(1e16), "Value(Dec(1e16))");
  add(lit_float(-0.0), "Value(Dec(-0.0))");
  // NaN and negative infinity use the spellings NaN and -inf.
  add(lit_float(std::nan("")), "Value(Dec(NaN))");
  add(lit_float(-INFINITY), "Value(Dec(-inf))");
  // String values are quoted like debug_quoted: quote, backslash and newline escaped, apostrophe
  // kept.
  add(lit_str("q\"b\\n\n'"), R"(Value(String("q\"b\\n\n'")))");
  add(lit_str("\xc3\xa9 e\xcc\x81 \xc2\xa0"), "Value(String(\"\xc3\xa9 e\\u{301} \\u{a0}\"))");
  // Dates print zero-padded as year-month-day; a date-time adds T and hh:mm:ss, shown here with
  // zero nanoseconds and no fraction.
  add(lit(PredicateValue::Date{{2025, 1, 31}}), "Value(Date(2025-01-31))");
  add(lit(PredicateValue::DateTime{{{2025, 1, 31}, 10, 30, 0, 0}}), "Value(DateTime(2025-01-31T10:30:00))");
  add(lit(PredicateValue::Null{DataType::Int}), "Value(Null(Int))");
  add(lit_bool(false), "Value(Bool(false))");
  add(cond_expr(Condition(Condition::True{})), "Condition(True)");
  add(agg(AggExpression::Len{}), "AggExpression(Len)");
  // Count, StandardDeviation and Sum print positionally while Min prints named fields; the
  // expected texts fix which form each uses.
  add(agg(AggExpression::Count{bx(col("a")), false}), "AggExpression(Count($a, false))");
  add(agg(AggExpression::StandardDeviation{bx(col("a")), 1}), "AggExpression(StandardDeviation($a, 1))");
  add(agg(AggExpression::Min{bx(col("a")), false}), "AggExpression(Min { input: $a, propagate_nans: false })");
  add(agg(AggExpression::Sum{bx(col("a"))}), "AggExpression(Sum($a))");
  // Absent lists print None; present ones print Some, with order_by as a tuple of the list and its
  // sort options.
  add(Expression(Expression::Over{bx(col("a")), std::nullopt, std::nullopt, WindowMapping::GroupsToRows}),
      "Over { input: $a, partition_by: None, order_by: None, options: GroupsToRows }");
  add(Expression(Expression::Over{bx(col("a")), exprs(col("a")), Expression::OrderBy{exprs(col("a")), SortOptions{}},
                                  WindowMapping::Explode}),
      "Over { input: $a, partition_by: Some([$a]), order_by: Some(([$a], SortOptions { descending: false, "
      "nulls_last: false, maintain_order: false })), options: Explode }");
  // An And with no conditions prints empty brackets.
  add(cond_expr(Condition(Condition::And{})), "Condition(And([]))");
  add(Expression(Expression::Coalesce{exprs(col("a"), lit_int(2))}), "Coalesce([$a, Value(Int(2))])");
  add(Expression(Expression::Null{bx(col("a"))}), "Null($a)");
  add(Expression(Expression::StringConcat{exprs(col("a")), ":", false}),
      R"(StringConcat { expressions: [$a], separator: ":", ignore_nulls: false })");
  add(Expression(Expression::Round{bx(col("a")), 2, RoundMode::HalfAwayFromZero}),
      "Round { input: $a, decimals: 2, round_mode: HalfAwayFromZero }");
  add(Expression(Expression::RowNumber{-1}), "RowNumber { offset: -1 }");
  add(Expression(Expression::Sort{bx(col("a")), SortOptions{true, true, false}}),
      "Sort { input: $a, sort_options: SortOptions { descending: true, nulls_last: true, maintain_order: false } }");
  add(math(MathFn::Log{bx(col("a")), 2.0}), "MathFn(Log { input: $a, base: 2.0 })");
  add(math(MathFn::Pow{bx(col("a")), bx(lit_int(2))}), "MathFn(Pow { input: $a, power: Value(Int(2)) })");
  add(math(MathFn::Abs{bx(col("a"))}), "MathFn(Abs($a))");
  // The seed passed as 7u prints as Some(7), so the field is optional.
  add(math(MathFn::Rank{bx(col("a")), RankOptions{RankMethod::Average, false}, 7u}),
      "MathFn(Rank { input: $a, rank_options: RankOptions { method: Average, descending: false }, seed: Some(7) })");
  // No count was given, so n prints None.
  add(strfn(StringFn::ReplaceN{bx(col("a")), bx(lit_str("x")), bx(lit_str("y")), true, std::nullopt}),
      R"(StringFn(ReplaceN { input: $a, pattern: Value(String("x")), value: Value(String("y")), literal: true, n: None }))");
  add(strfn(StringFn::Uppercase{bx(col("a"))}), "StringFn(Uppercase($a))");
  add(strfn(StringFn::StripPrefix{bx(col("a")), bx(lit_str("p"))}),
      R"(StringFn(StripPrefix { input: $a, prefix: Value(String("p")) }))");
  {
    std::vector<Rule> rules;
    // Priority -2 prints as Some(-2).
    rules.push_back(Rule{Condition(Condition::False{}), lit_int(1), -2});
    add(Expression(box(RuleSet{std::move(rules), lit_int(0)})),
        "RuleSet(RuleSet { rules: [Rule { condition: False, on_match: Value(Int(1)), priority: Some(-2) }], "
        "default: Value(Int(0)) })");
  }
  for (const C& c : cases) EXPECT_EQ(debug_string(c.e), c.text);
}

TEST(ExpressionDebug, Conditions) {
  // Equals prints three positional fields, the last a boolean.
  EXPECT_EQ(debug_string(eq(col("a"), lit_int(1))), A("Equals($a, Value(Int(1)), false)"));
  EXPECT_EQ(debug_string(Condition(Condition::Between{col("a"), lit_int(1), lit_int(2)})),
            A("Between($a, Value(Int(1)), Value(Int(2)))"));
  // The Contains needle is quoted with escapes, so the tab shows as \t.
  EXPECT_EQ(debug_string(Condition(Condition::Contains{col("a"), "x\t", false})), A(R"(Contains($a, "x\t", false))"));
  EXPECT_EQ(debug_string(Condition(Condition::IsEmpty{col("a")})), A("IsEmpty($a)"));
  std::vector<Condition> two;
  two.push_back(Condition(Condition::True{}));
  two.push_back(Condition(Condition::Not{box(Condition(Condition::False{}))}));
  // Or lists its conditions in brackets; Not wraps its inner condition in parentheses.
  EXPECT_EQ(debug_string(Condition(Condition::Or{std::move(two)})), "Or([True, Not(False)])");
}

TEST(ExpressionDebug, BreakdownParts) {
  std::vector<LevelOperationEntry> entries;
  // Each entry pairs an optional level range with an operation; a range prints as Some(0..2) and
  // an absent one as None.
  entries.push_back({std::nullopt, LevelOperation{LevelOperation::Limit{std::nullopt, 5u}}});
  std::vector<SortBy> keys;
  keys.push_back(SortBy{col("a"), true, false});
  entries.push_back({LevelRange{0, 2}, LevelOperation{LevelOperation::Sort{std::move(keys)}}});
  entries.push_back({std::nullopt, LevelOperation{LevelOperation::Filter{Condition(Condition::True{})}}});
  std::string s;
  fmt_debug_level_operation_entries(s, entries);
  EXPECT_EQ(s, A("[(None, Limit { offset: None, limit: Some(5) }), (Some(0..2), Sort([SortBy { by: $a, "
                 "descending: true, nulls_last: false }])), (None, Filter(True))]"));

  // The pieces that the breakdown's debug text is made of.
  std::string b = "Breakdown { attributes: ";
  // The fmt_debug_* appenders write at the end of the string, so the breakdown text is assembled
  // between literal labels.
  fmt_debug_node_ref_vec(b, {ref("", "g")});
  b += ", value_nodes: ";
  fmt_debug_aggregation_vec(b, {Aggregation{Aggregation::Sum{ref("", "v")}}});
  b += ", filter: ";
  fmt_debug_condition(b, Condition(Condition::True{}));
  b += ", node_id_separator: ";
  // An absent separator prints None; a present one prints Some with the quoted string.
  fmt_debug_option_string(b, std::nullopt);
  b += ", level_operations: ";
  fmt_debug_level_operation_entries(b, {});
  b += " }";
  EXPECT_EQ(b,
            R"(Breakdown { attributes: [NodeRef(NodeName { name: "" }, ColumnName { name: "g" })], )"
            R"(value_nodes: [Sum(NodeRef(NodeName { name: "" }, ColumnName { name: "v" }))], filter: True, )"
            R"(node_id_separator: None, level_operations: [] })");
  std::string sep;
  fmt_debug_option_string(sep, std::string(":"));
  EXPECT_EQ(sep, R"(Some(":"))");
  std::string w;
  // WeightedAvg prints named value and weight fields, each a full NodeRef.
  fmt_debug_aggregation(w, Aggregation{Aggregation::WeightedAvg{ref("", "v"), ref("t", "w")}});
  EXPECT_EQ(w, R"(WeightedAvg { value: NodeRef(NodeName { name: "" }, ColumnName { name: "v" }), )"
               R"(weight: NodeRef(NodeName { name: "t" }, ColumnName { name: "w" }) })");
}

}  // namespace
}  // namespace tavlo
