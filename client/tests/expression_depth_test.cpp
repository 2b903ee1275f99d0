// Nesting depth: tracking, the bound, release of values of any depth, and the
// stack that each recursive pass needs per level.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "dsl/expression_debug.h"
#include "dsl/expression_json.h"
#include "dsl/walk.h"
#include "expression_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;

// ---- shapes of deep values --------------------------------------------------

enum class Shape {
  Binary,         // e + col
  MathPow,        // pow(col, e)
  StringReplace,  // replace(col, e, col)
  AggStd,         // std(e)
  OverOrderBy,    // over(col, order_by=[e])
  RuleSetMatch,   // when(True).then(e).otherwise(col)
  RuleSetDefault, // when(True).then(col).otherwise(e)
  CondIsEmpty,    // Condition(IsEmpty(e)): two levels per step
  CondNotAnd,     // Condition(And([Not(c)])) around e: three levels per step
  Coalesce,       // coalesce([col, e])
};

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Binary: return "binary";
    case Shape::MathPow: return "math-pow";
    case Shape::StringReplace: return "string-replace";
    case Shape::AggStd: return "agg-std";
    case Shape::OverOrderBy: return "over-order-by";
    case Shape::RuleSetMatch: return "rule-set-on-match";
    case Shape::RuleSetDefault: return "rule-set-default";
    case Shape::CondIsEmpty: return "condition-is-empty";
    case Shape::CondNotAnd: return "condition-and-not";
    case Shape::Coalesce: return "coalesce";
  }
  return "?";
}

constexpr Shape kShapes[] = {Shape::Binary,       Shape::MathPow,      Shape::StringReplace,
                             Shape::AggStd,       Shape::OverOrderBy,  Shape::RuleSetMatch,
                             Shape::RuleSetDefault, Shape::CondIsEmpty, Shape::CondNotAnd,
                             Shape::Coalesce};

Expression wrap(Shape s, Expression e) {
  switch (s) {
    case Shape::Binary:
      return add(std::move(e), col("x"));
    case Shape::MathPow:
      return math(MathFn::Pow{bx(col("x")), bx(std::move(e))});
    case Shape::StringReplace:
      return strfn(StringFn::ReplaceN{bx(col("x")), bx(std::move(e)), bx(col("y")), false, 1});
    case Shape::AggStd:
      return agg(AggExpression::StandardDeviation{bx(std::move(e)), 1});
    case Shape::OverOrderBy:
      return Expression(Expression::Over{bx(col("x")), std::nullopt,
                                         Expression::OrderBy{exprs(std::move(e)), SortOptions{}},
                                         WindowMapping::GroupsToRows});
    case Shape::RuleSetMatch: {
      std::vector<Rule> rules;
      rules.push_back(Rule{Condition(Condition::True{}), std::move(e), std::nullopt});
      return Expression(box(RuleSet{std::move(rules), col("x")}));
    }
    case Shape::RuleSetDefault:
      return Expression(box(RuleSet{{}, std::move(e)}));
    case Shape::CondIsEmpty:
      return cond_expr(Condition(Condition::IsEmpty{std::move(e)}));
    case Shape::CondNotAnd: {
      std::vector<Condition> list;
      list.push_back(Condition(Condition::Not{box(Condition(Condition::IsEmpty{std::move(e)}))}));
      return cond_expr(Condition(Condition::And{std::move(list)}));
    }
    case Shape::Coalesce:
      return Expression(Expression::Coalesce{exprs(col("x"), std::move(e))});
  }
  return e;
}

// An expression of exactly `depth` levels: the shape repeated, then padded
// with additions when a step adds several levels.
Expression build(Shape s, std::uint32_t depth) {
  const std::uint32_t step = wrap(s, col("a")).depth() - 1;
  Expression e = col("a");
  while (e.depth() + step <= depth) e = wrap(s, std::move(e));
  while (e.depth() < depth) e = add(std::move(e), col("p"));
  return e;
}

// ---- depth tracking and the bound ----------------------------------------------

TEST(ExpressionDepth, LeavesAndNesting) {
  EXPECT_EQ(col("a").depth(), 1u);
  EXPECT_EQ(agg(AggExpression::Len{}).depth(), 1u);
  EXPECT_EQ(Condition().depth(), 1u);
  EXPECT_EQ(add(col("a"), lit_int(1)).depth(), 2u);
  EXPECT_EQ(add(add(col("a"), lit_int(1)), lit_int(2)).depth(), 3u);
  EXPECT_EQ(cond_expr(eq(col("a"), add(col("b"), col("c")))).depth(), 4u);
  EXPECT_EQ(wrap(Shape::RuleSetMatch, add(col("a"), col("b"))).depth(), 3u);
  EXPECT_EQ(wrap(Shape::CondNotAnd, col("a")).depth(), 5u);
  RuleSet rs{{}, add(col("a"), col("b"))};
  EXPECT_EQ(nesting_depth(rs), 3u);
  // Copies and moves keep the depth; a moved-from value is a leaf.
  Expression e = build(Shape::Binary, 50);
  Expression copy = e;
  EXPECT_EQ(copy.depth(), 50u);
  Expression moved = std::move(e);
  EXPECT_EQ(moved.depth(), 50u);
  EXPECT_EQ(e.depth(), 1u);  // NOLINT(bugprone-use-after-move)
}

TEST(ExpressionDepth, BoundIsCheckedOnBothSides) {
  for (Shape s : {Shape::Binary, Shape::CondIsEmpty}) {
    Expression at = build(s, kMaxNestingDepth - 1);
    while (at.depth() < kMaxNestingDepth) at = add(std::move(at), col("y"));
    ASSERT_EQ(at.depth(), kMaxNestingDepth);
    EXPECT_FALSE(check_nesting_depth(at).has_value()) << shape_name(s);
    EXPECT_TRUE(within_nesting_bound(at.depth()));

    Expression over = add(std::move(at), col("z"));
    EXPECT_EQ(over.depth(), kMaxNestingDepth + 1);
    auto err = check_nesting_depth(over);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "expression is nested too deeply (more than 256 levels)");
  }
  Condition deep(Condition::IsEmpty{build(Shape::Binary, kMaxNestingDepth)});
  EXPECT_TRUE(check_nesting_depth(deep).has_value());
  EXPECT_TRUE(check_nesting_depth(RuleSet{{}, build(Shape::Binary, kMaxNestingDepth)}).has_value());
  EXPECT_FALSE(check_nesting_depth(RuleSet{{}, build(Shape::Binary, kMaxNestingDepth - 1)}).has_value());
}

// ---- release of any depth -------------------------------------------------------

// Runs `fn` on a thread with a stack of `stack_size` bytes painted with a
// pattern; returns the deepest stack use seen.
__attribute__((no_sanitize_address)) std::size_t untouched_prefix(const unsigned char* p,
                                                                   std::size_t n) {
  std::size_t i = 0;
  while (i < n && p[i] == 0xA5) ++i;
  return i;
}

std::size_t run_on_small_stack(std::size_t stack_size, const std::function<void()>& fn) {
  void* mem = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
  EXPECT_NE(mem, MAP_FAILED);
  std::memset(mem, 0xA5, stack_size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, stack_size);
  pthread_t t;
  auto tramp = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&t, &attr, tramp, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  std::size_t used = stack_size - untouched_prefix(static_cast<unsigned char*>(mem), stack_size);
  munmap(mem, stack_size);
  return used;
}

constexpr std::size_t k2MiB = 2u << 20;

TEST(ExpressionDepth, ReleaseOfVeryDeepValuesUsesLittleStack) {
  // Far past the bound: a loop in Python could build such a value before the
  // check refuses it, and it must still be released safely.
  for (Shape s : kShapes) {
    std::size_t used = run_on_small_stack(k2MiB, [s] {
      Expression e = build(s, 30000);
      Expression copy_of_moved = std::move(e);
      Expression other = col("q");
      other = std::move(copy_of_moved);  // the deep value dies with `other`
    });
    EXPECT_LT(used, 256u * 1024) << shape_name(s);
  }
  // Deep conditions held directly (And / Not chains), and a wide list.
  std::size_t used = run_on_small_stack(k2MiB, [] {
    Condition c;
    for (int i = 0; i < 30000; ++i) c = Condition(Condition::Not{box(std::move(c))});
    Condition a;
    for (int i = 0; i < 30000; ++i) {
      std::vector<Condition> v;
      v.push_back(std::move(a));
      a = Condition(Condition::And{std::move(v)});
    }
    Expression wide(Expression::Coalesce{});
    std::vector<Expression> many;
    for (int i = 0; i < 30000; ++i) many.push_back(add(col("a"), col("b")));
    wide = Expression(Expression::Coalesce{std::move(many)});
  });
  EXPECT_LT(used, 256u * 1024);
}

// ---- stack per level of the recursive passes ------------------------------------

struct Pass {
  const char* name;
  std::function<void(const Expression&)> run;
};

std::vector<Pass> passes() {
  return {
      {"copy", [](const Expression& e) { Expression c = e; (void)c; }},
      {"equality", [](const Expression& e) { Expression c = e; EXPECT_TRUE(c == e); }},
      {"walk-read", [](const Expression& e) {
         std::size_t n = 0;
         visit_expression_node_refs_b(e, [&](const NodeRef&) { ++n; });
         EXPECT_GT(n, 0u);
       }},
      {"walk-rename", [](const Expression& e) {
         Expression c = e;
         visit_expression_node_refs(c, [](NodeRef& r) { r.node_name = NodeName{SharedName("t")}; });
       }},
      {"json-compact", [](const Expression& e) { EXPECT_FALSE(expression_to_json(e).empty()); }},
      {"json-pretty", [](const Expression& e) {
         EXPECT_FALSE(expression_to_json(e, json::Layout::Pretty).empty());
       }},
      {"debug", [](const Expression& e) { EXPECT_FALSE(debug_string(e).empty()); }},
  };
}

// Measures the stack each recursive pass needs per level for every shape
// (larger in sanitizer and debug builds), then runs every pass over values at
// the bound on a 2 MiB stack, which must keep at least half of it spare.
TEST(ExpressionDepth, EveryPassAtTheBoundFitsHalfOfA2MiBStack) {
  constexpr std::uint32_t kLow = 20, kHigh = 220;
  std::size_t worst_per_level = 0;
  std::string worst;
  for (Shape s : kShapes) {
    Expression shallow = build(s, kLow);
    Expression deeper = build(s, kHigh);
    for (const Pass& p : passes()) {
      std::size_t low = run_on_small_stack(k2MiB, [&] { p.run(shallow); });
      std::size_t high = run_on_small_stack(k2MiB, [&] { p.run(deeper); });
      std::size_t per_level = high > low ? (high - low + (kHigh - kLow) - 1) / (kHigh - kLow) : 0;
      if (std::getenv("TAVLO_PRINT_STACK")) std::printf("%-20s %-13s %5zu bytes/level\n", shape_name(s), p.name, per_level);
      if (per_level > worst_per_level) {
        worst_per_level = per_level;
        worst = std::string(shape_name(s)) + "/" + p.name;
      }
    }
  }
  std::printf("deepest stack per level: %zu bytes (%s); at the bound of %u levels: ~%zu KiB\n",
              worst_per_level, worst.c_str(), kMaxNestingDepth,
              worst_per_level * kMaxNestingDepth / 1024);
  ASSERT_LT(worst_per_level * kMaxNestingDepth, k2MiB / 2);

  for (Shape s : kShapes) {
    Expression deep = build(s, kMaxNestingDepth);
    ASSERT_FALSE(check_nesting_depth(deep).has_value());
    for (const Pass& p : passes()) {
      std::size_t used = run_on_small_stack(k2MiB, [&] { p.run(deep); });
      EXPECT_LT(used, k2MiB / 2) << shape_name(s) << " " << p.name;
    }
  }
}

}  // namespace
}  // namespace tavlo
