// Copying, equality, name sharing and the reference walkers of the model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsl/walk.h"
#include "expression_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;

// Records each reference the read-only walker visits as node.column, where an empty node name
// gives a leading dot as in ".a". Tests can then compare the visit order as a plain list.
std::vector<std::string> read_walk(const Expression& e) {
  std::vector<std::string> seen;
  visit_expression_node_refs_b(e, [&](const NodeRef& r) {
    seen.push_back(r.node_name.name.str() + "." + r.column_name.name.str());
  });
  return seen;
}

// The same recording for a condition, using the condition walker.
std::vector<std::string> read_walk(const Condition& c) {
  std::vector<std::string> seen;
  visit_condition_node_refs_b(c, [&](const NodeRef& r) {
    seen.push_back(r.node_name.name.str() + "." + r.column_name.name.str());
  });
  return seen;
}

using V = std::vector<std::string>;

// Numbered column cN; the number gives the position the walk tests expect it to be visited at.
Expression c(int i) { return col(std::string("c").append(std::to_string(i))); }

TEST(ExpressionWalk, SmallCases) {
  EXPECT_EQ(read_walk(add(col("a"), lit_int(1))), V{".a"});
  EXPECT_EQ(read_walk(eq(col("a"), col2("t", "b"))), (V{".a", "t.b"}));
  // A rule set with no rules still visits its default expression.
  EXPECT_EQ(read_walk(Expression(box(RuleSet{{}, col("d")}))), V{".d"});
  EXPECT_EQ(read_walk(Expression(Expression::Over{bx(col("i")), std::nullopt, std::nullopt,
                                                  WindowMapping::GroupsToRows})),
            V{".i"});
  EXPECT_EQ(read_walk(Condition(Condition::StartsWith{col("a"), "b", false})), V{".a"});
  // Literals other than Node, Len, RowNumber and field-less conditions hold no references, so the
  // walker is never called for them.
  for (const Expression& leaf :
       {agg(AggExpression::Len{}), Expression(Expression::RowNumber{0}), cond_expr(Condition(Condition::True{})),
        cond_expr(Condition(Condition::False{})), lit_int(1), lit_str("a"), lit_float(1.5), lit_bool(true),
        lit(PredicateValue::Null{DataType::Int}), lit(PredicateValue::Date{{2020, 1, 1}}),
        lit(PredicateValue::DateTime{{{2020, 1, 1}, 1, 2, 3, 4}})}) {
    EXPECT_TRUE(read_walk(leaf).empty());
  }
}

// Columns c1 to c37 are placed so that a depth-first walk in field order meets them in ascending
// order. The text "c99" in Contains and the separator "c98" are plain strings and must not be
// visited. The empty Or adds nothing to the walk.
TEST(ExpressionWalk, DeclarationOrderThroughEveryVariant) {
  std::vector<Rule> rules;
  rules.push_back(Rule{eq(c(16), c(17)), c(18), std::nullopt});
  rules.push_back(Rule{Condition(Condition::IsEmpty{c(19)}), c(20), 1});
  std::vector<Condition> conds;
  conds.push_back(Condition(Condition::Less{c(25), c(26)}));
  conds.push_back(Condition(Condition::Not{box(Condition(Condition::Contains{c(27), "c99", false}))}));
  conds.push_back(Condition(Condition::Or{}));
  Expression e(Expression::Coalesce{exprs(
      Expression(Expression::StringConcat{exprs(c(1), c(2)), "c98", false}),
      Expression(Expression::Null{bx(c(3))}),
      add(c(4), c(5)),
      math(MathFn::Pow{bx(c(6)), bx(c(7))}),
      math(MathFn::Rank{bx(c(8)), RankOptions{}, std::nullopt}),
      agg(AggExpression::Count{bx(c(9)), false}),
      Expression(Expression::Round{bx(c(10)), 1, RoundMode::HalfToEven}),
      Expression(Expression::Sort{bx(c(11)), SortOptions{}}),
      Expression(Expression::Over{bx(c(12)), exprs(c(13)), Expression::OrderBy{exprs(c(14), c(15)), SortOptions{}},
                                  WindowMapping::Explode}),
      Expression(box(RuleSet{std::move(rules), c(21)})),
      cond_expr(Condition(Condition::Between{c(22), c(23), c(24)})),
      cond_expr(Condition(Condition::And{std::move(conds)})),
      strfn(StringFn::ReplaceN{bx(c(28)), bx(c(29)), bx(c(30)), true, std::nullopt}),
      strfn(StringFn::Zfill{bx(c(31)), bx(c(32))}),
      strfn(StringFn::StripCharsEnd{bx(c(33)), bx(c(34))}),
      strfn(StringFn::StripSuffix{bx(c(35)), bx(c(36))}),
      strfn(StringFn::Lowercase{bx(c(37))}))});
  V expected;
  for (int i = 1; i <= 37; ++i) expected.push_back(".c" + std::to_string(i));
  EXPECT_EQ(read_walk(e), expected);

  // The renaming walk visits the same references in the same order.
  Expression renamed = e;
  int n = 0;
  visit_expression_node_refs(renamed, [&](NodeRef& r) {
    r = NodeRef{NodeName{SharedName("t")}, ColumnName{SharedName(std::string("r").append(std::to_string(++n)))}};
  });
  // Thirty-seven calls show that the mutable walker reaches every reference the read-only walker
  // does. The first and last new names, r1 and r37, show it visits them in the same order.
  EXPECT_EQ(n, 37);
  V after = read_walk(renamed);
  ASSERT_EQ(after.size(), 37u);
  EXPECT_EQ(after.front(), "t.r1");
  EXPECT_EQ(after.back(), "t.r37");
  // The source keeps its references.
  EXPECT_EQ(read_walk(e), expected);
  EXPECT_NE(renamed, e);
}

// The rule-set walker visits each rule's condition and then its on_match value, rule by rule, and
// the default last.
TEST(ExpressionWalk, RecordWalkers) {
  std::vector<Rule> rules;
  rules.push_back(Rule{eq(c(1), c(2)), c(3), std::nullopt});
  RuleSet rs{std::move(rules), c(4)};
  V seen;
  visit_rule_set_node_refs_b(rs, [&](const NodeRef& r) { seen.push_back(r.column_name.name.str()); });
  EXPECT_EQ(seen, (V{"c1", "c2", "c3", "c4"}));
  visit_rule_set_node_refs(rs, [](NodeRef& r) { r.node_name = NodeName{SharedName("n")}; });
  Condition cond = eq(col("a"), col("b"));
  // Both operands of Equals are visited, so both column names become z.
  visit_condition_node_refs(cond, [](NodeRef& r) { r.column_name = ColumnName{SharedName("z")}; });
  EXPECT_EQ(read_walk(cond), (V{".z", ".z"}));
}

// Copying shares SharedName buffers and raises their use counts, while owned strings and boxed
// children are allocated anew.
TEST(ExpressionCopy, SharesNamesAndDuplicatesEverythingElse) {
  SharedName node("node"), column("column");
  Expression src(Expression::StringConcat{
      exprs(Expression(PredicateValue{PredicateValue::Node{NodeRef{NodeName{node}, ColumnName{column}}}}),
            lit_str("text")),
      "sep", true});
  // Baseline counts are taken after src holds its references, so the copy should add exactly one
  // per name, and destroying it at the end of the block should restore them.
  const std::size_t node_refs = node.use_count(), column_refs = column.use_count();
  {
    Expression copy = src;
    EXPECT_EQ(copy, src);
    EXPECT_EQ(node.use_count(), node_refs + 1);
    EXPECT_EQ(column.use_count(), column_refs + 1);
    const auto& sc = std::get<Expression::StringConcat>(copy.payload());
    const auto& ss = std::get<Expression::StringConcat>(src.payload());
    const auto& ref_copy = std::get<PredicateValue::Node>(sc.expressions[0].get_if<PredicateValue>()->payload).node_ref;
    EXPECT_TRUE(ref_copy.node_name.name.same_buffer(node));
    EXPECT_TRUE(ref_copy.column_name.name.same_buffer(column));
    // Owned texts are separate buffers.
    EXPECT_NE(sc.separator.data(), ss.separator.data());
    const auto& text_copy = std::get<PredicateValue::String>(sc.expressions[1].get_if<PredicateValue>()->payload);
    const auto& text_src = std::get<PredicateValue::String>(ss.expressions[1].get_if<PredicateValue>()->payload);
    EXPECT_NE(text_copy.value.data(), text_src.value.data());
  }
  EXPECT_EQ(node.use_count(), node_refs);
  EXPECT_EQ(column.use_count(), column_refs);

  // Boxed sub-values are new allocations.
  Expression sum = add(col("a"), col("b"));
  Expression sum_copy = sum;
  EXPECT_NE(std::get<Expression::BinaryExpression>(sum.payload()).left.get(),
            std::get<Expression::BinaryExpression>(sum_copy.payload()).left.get());
}

// Assignment also covers two hard cases: assigning b to itself, and assigning a child of the
// target, where the child lives inside the payload being replaced. Both must leave the expected
// value.
TEST(ExpressionCopy, AssignmentAndEquality) {
  Expression a = add(col("a"), lit_int(1));
  Expression b = a;
  EXPECT_EQ(a, b);
  b = add(col("a"), lit_int(2));
  EXPECT_NE(a, b);
  // Self-assignment and assignment from a part of itself.
  Expression& same = b;
  b = same;
  EXPECT_EQ(b, add(col("a"), lit_int(2)));
  Condition nested(Condition::Not{box(eq(col("a"), col("b")))});
  nested = *std::get<Condition::Not>(nested.payload()).input;
  EXPECT_EQ(nested, eq(col("a"), col("b")));
  Expression outer = add(add(col("x"), col("y")), col("z"));
  outer = *std::get<Expression::BinaryExpression>(outer.payload()).left;
  EXPECT_EQ(outer, add(col("x"), col("y")));
  // into_payload on an rvalue moves the payload out and leaves b equal to a default-constructed
  // Expression.
  Expression::Payload p = std::move(b).into_payload();
  EXPECT_EQ(b, Expression());
  Expression again(std::move(std::get<Expression::BinaryExpression>(p)));
  EXPECT_EQ(again, add(col("a"), lit_int(2)));
  Condition c1 = eq(col("a"), col("b"));
  Condition c2 = c1;
  EXPECT_EQ(c1, c2);
  c2 = Condition(Condition::Not{box(c1)});
  EXPECT_NE(c1, c2);
  // Not over Equals over column operands gives a depth of 3.
  EXPECT_EQ(c2.depth(), 3u);
  // Lists of records copy element by element.
  std::vector<SortBy> keys{SortBy{col("a"), true, false}, SortBy{col("b"), false, true}};
  auto keys_copy = keys;
  EXPECT_EQ(keys_copy, keys);
  // A LevelOperationEntry holding a copied key list must compare equal to its own copy.
  LevelOperationEntry entry{LevelRange{0, 1}, LevelOperation{LevelOperation::Sort{keys}}};
  LevelOperationEntry entry_copy = entry;
  EXPECT_EQ(entry_copy, entry);
}

}  // namespace
}  // namespace tavlo
