// Readers of math functions, rank options, aggregate expressions and
// column aggregations.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "dsl/expression_read.h"
#include "read_test_util.h"

namespace tavlo {
namespace {

using testing::MessageCase;
using testing::read_message;
using testing::read_ok;

// A minimal expression that reads node column `a`. It is a macro so that adjacent raw-string
// literals around it join at compile time, building each JSON text without runtime concatenation.
#define E R"({"Value":{"Node":"a"}})"

// Adapters that give `read_message` and `read_ok` a single callable taking a `json::Value`, one
// for each reader under test.
auto read_expr = [](json::Value v) { return expression_from_value(std::move(v)); };
auto read_agg = [](json::Value v) { return aggregation_from_value(std::move(v)); };

// Wraps a payload in the externally tagged form `{"MathFn":...}`, so the expression reader reaches
// the math-function branch.
std::string math(const std::string& inner) { return R"({"MathFn":)" + inner + "}"; }
// Wraps a payload in the externally tagged form `{"AggExpression":...}`, so the expression reader
// reaches the aggregate branch.
std::string agg(const std::string& inner) { return R"({"AggExpression":)" + inner + "}"; }
// `members` is spliced inside the `Rank` object after fixed `Dense` descending options, so it must
// start with a comma. For example, `rank_with(",\"seed\":0")` yields
// `{"MathFn":{"Rank":{"input":E,"rank_options":{...},"seed":0}}}`.
std::string rank_with(const std::string& members) {
  return math(R"({"Rank":{"input":)" E R"(,"rank_options":{"method":"Dense","descending":true})" + members + "}}");
}
// Here the options value itself varies, so `rank_options` can be given as an array, a string or a
// malformed object.
std::string rank_options(const std::string& opts) {
  return math(R"({"Rank":{"input":)" E R"(,"rank_options":)" + opts + "}}");
}

// Each pair holds JSON text and the message `read_message` should return, where an empty string
// means the read succeeded. The table shows several rules. A struct variant such as `Log` accepts
// only the object form. `base` must be present and numeric, so null is rejected. Unknown members
// such as `extra` are ignored. `seed` may be absent, null or any u64, but integral floats like
// `1.0` are still rejected. `RankOptions` accepts an exactly two-element array as well as an
// object. Variant names are case-sensitive.
TEST(MathFnReader, MessageTable) {
  const std::pair<std::string, const char*> cases[] = {
      {math(R"({"Log":{"input":)" E R"(,"base":10}})"), ""},
      {math(R"({"Log":{"input":)" E R"(,"base":null}})"), "invalid type: null, expected f64"},
      {math(R"({"Log":[)" E ",2]}"), "invalid type: sequence, expected struct variant"},
      {math(R"("Log")"), "invalid type: unit variant, expected struct variant"},
      {math(R"("Pow")"), "invalid type: unit variant, expected struct variant"},
      {math(R"("Rank")"), "invalid type: unit variant, expected struct variant"},
      {math(R"("Abs")"), "invalid type: unit variant, expected newtype variant"},
      {math(R"({"Log":{"base":"x"}})"), "invalid type: string \"x\", expected f64"},
      {math(R"({"Log":{"base":2}})"), "missing field `input`"},
      {math(R"({"Log":{"input":)" E R"(,"base":2,"extra":[1,2]}})"), ""},
      {math(R"({"Pow":{"input":)" E "}}"), "missing field `power`"},
      {rank_with(""), ""},
      {rank_with(R"(,"seed":null)"), ""},
      {rank_with(R"(,"seed":0)"), ""},
      {rank_with(R"(,"seed":18446744073709551615)"), ""},
      {rank_with(R"(,"seed":-1)"), "invalid value: integer `-1`, expected u64"},
      {rank_with(R"(,"seed":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {math(R"({"Rank":{"input":)" E "}}"), "missing field `rank_options`"},
      {rank_options(R"(["Ordinal",false])"), ""},
      {rank_options(R"(["Ordinal"])"), "invalid length 1, expected struct RankOptions with 2 elements"},
      {rank_options("[]"), "invalid length 0, expected struct RankOptions with 2 elements"},
      {rank_options(R"(["Ordinal",false,1])"), "invalid length 3, expected fewer elements in array"},
      {rank_options(R"("Ordinal")"), "invalid type: string \"Ordinal\", expected struct RankOptions"},
      {rank_options(R"({"method":{"Average":null},"descending":false})"), ""},
      {rank_options(R"({"method":{"Average":1},"descending":false})"), "invalid type: integer `1`, expected unit"},
      {rank_options(R"({"method":"average","descending":false})"),
       "unknown variant `average`, expected one of `Average`, `Min`, `Max`, `Dense`, `Ordinal`, `Random`"},
      {rank_options(R"({"method":"Min"})"), "missing field `descending`"},
      {math(R"("abs")"), "unknown variant `abs`, expected one of `Abs`, `NaturalLog`, `Exp`, `Log`, `Pow`, `Sqrt`, "
                         "`Sin`, `Cos`, `Tan`, `ArcSin`, `ArcCos`, `ArcTan`, `Rank`"},
  };
  // Streaming the JSON text names the failing case, since every row shares one assertion.
  for (const auto& c : cases) EXPECT_EQ(read_message(c.first, read_expr), c.second) << c.first;
}

// Checks the values actually read, not just acceptance. `log_of` reads a `Log` with the given base
// literal and pulls `base` out of the `MathFn` payload variant.
TEST(MathFnReader, Values) {
  auto log_of = [](const char* base) {
    auto r = read_ok(math(std::string(R"({"Log":{"input":)" E R"(,"base":)") + base + "}}"), read_expr);
    return std::get<MathFn::Log>(r.value().get_if<MathFn>()->payload).base;
  };
  EXPECT_EQ(log_of("10"), 10.0);
  EXPECT_EQ(log_of("-2"), -2.0);
  // 2^53+1 has no exact double, so it rounds to 2^53. This shows that integers are converted to
  // f64 with rounding rather than rejected.
  EXPECT_EQ(log_of("9007199254740993"), 9007199254740992.0);

  // `seed` at u64 max survives unchanged, which a read routed through double could not do.
  auto rank = read_ok(rank_with(R"(,"seed":18446744073709551615)"), read_expr);
  const auto& r = std::get<MathFn::Rank>(rank.value().get_if<MathFn>()->payload);
  EXPECT_EQ(r.seed, std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));
  // The options come from the object form `{"method":"Dense","descending":true}` that `rank_with`
  // always embeds.
  EXPECT_EQ(r.rank_options, (RankOptions{RankMethod::Dense, true}));
  // An explicit null `seed` leaves the optional empty, the same as omitting it.
  auto no_seed = read_ok(rank_with(R"(,"seed":null)"), read_expr);
  EXPECT_FALSE(std::get<MathFn::Rank>(no_seed.value().get_if<MathFn>()->payload).seed.has_value());
}

// `Count` is a tuple `[expression, bool]`. Note that an empty array reports a null type rather
// than a length error. The u8 argument of `StandardDeviation` and `Variance` accepts 255 and
// rejects 256, -1 and `1.0`. `Len` is a unit variant, given as a bare string or with a null
// payload. `Min` and `Max` require `propagate_nans`. `Sum` takes its expression directly as a
// newtype.
TEST(AggExpressionReader, MessageTable) {
  const std::pair<std::string, const char*> cases[] = {
      {agg(R"({"Count":[)" E ",true]}"), ""},
      {agg(R"({"Count":[)" E ",0]}"), "invalid type: integer `0`, expected a boolean"},
      {agg(R"({"Count":[]})"), "invalid type: null, expected tuple variant AggExpression::Count"},
      {agg(R"({"Count":[)" E "]}"), "invalid length 1, expected tuple variant AggExpression::Count with 2 elements"},
      {agg(R"("Count")"), "invalid type: unit variant, expected tuple variant"},
      {agg(R"({"StandardDeviation":[)" E ",255]}"), ""},
      {agg(R"({"StandardDeviation":[)" E ",256]}"), "invalid value: integer `256`, expected u8"},
      {agg(R"({"StandardDeviation":[)" E ",-1]}"), "invalid value: integer `-1`, expected u8"},
      {agg(R"({"Variance":[)" E ",1.0]}"), "invalid type: floating point `1.0`, expected u8"},
      {agg(R"({"Variance":[)" E ",1,2]}"), "invalid length 3, expected fewer elements in array"},
      {agg(R"({"Variance":[]})"), "invalid type: null, expected tuple variant AggExpression::Variance"},
      {agg(R"("Len")"), ""},
      {agg(R"({"Len":null})"), ""},
      {agg(R"({"Len":{}})"), "invalid type: map, expected unit"},
      {agg(R"({"Min":{"input":)" E "}}"), "missing field `propagate_nans`"},
      {agg(R"({"Min":{"propagate_nans":false}})"), "missing field `input`"},
      {agg(R"({"Max":{"input":)" E R"(,"propagate_nans":1}})"), "invalid type: integer `1`, expected a boolean"},
      {agg(R"({"Sum":)" E "}"), ""},
      {agg(R"("sum")"), "unknown variant `sum`, expected one of `Min`, `Max`, `First`, `Last`, `Sum`, `Product`, "
                        "`Count`, `Mean`, `Median`, `StandardDeviation`, `Variance`, `Len`, `NUnique`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.first, read_expr), c.second) << c.first;
}

// An `Aggregation` is read on its own, not wrapped in an expression. Its column is either a string
// or a `[node, column]` string pair, and every other shape gets the untagged-enum message. The
// weighted variants accept only the object form, and an empty object fails the single-key check.
TEST(AggregationReader, MessageTable) {
  const MessageCase cases[] = {
      {R"({"Sum":"a"})", ""},
      {R"({"Sum":["n","a"]})", ""},
      {R"({"Sum":5})", "data did not match any variant of untagged enum Raw"},
      {R"({"Sum":["a"]})", "data did not match any variant of untagged enum Raw"},
      {R"({"Sum":["n",1]})", "data did not match any variant of untagged enum Raw"},
      {R"("Sum")", "invalid type: unit variant, expected newtype variant"},
      {R"({"WeightedAvg":{"value":"v","weight":"w"}})", ""},
      {R"({"WeightedAvg":{}})", "missing field `value`"},
      {R"({"WeightedSum":{"value":"v"}})", "missing field `weight`"},
      {R"({"WeightedSum":["v","w"]})", "invalid type: sequence, expected struct variant"},
      {R"("WeightedAvg")", "invalid type: unit variant, expected struct variant"},
      {R"("sum")",
       "unknown variant `sum`, expected one of `Sum`, `Avg`, `Median`, `WeightedSum`, `WeightedAvg`, "
       "`WeightedMedian`, `Unique`"},
      {"{}", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.json, read_agg), c.message) << c.json;

  // The array form splits into node name `n` and column name `a`.
  auto sum = read_ok(R"({"Sum":["n","a"]})", read_agg);
  const auto& col = std::get<Aggregation::Sum>(sum.value().payload).column;
  EXPECT_EQ(col.node_name.name, "n");
  EXPECT_EQ(col.column_name.name, "a");
  // `weight` is listed before `value` here, showing that object member order does not affect which
  // field is filled.
  auto wavg = read_ok(R"({"WeightedAvg":{"weight":"w","value":"v"}})", read_agg);
  const auto& w = std::get<Aggregation::WeightedAvg>(wavg.value().payload);
  EXPECT_EQ(w.value.column_name.name, "v");
  EXPECT_EQ(w.weight.column_name.name, "w");
}

}  // namespace
}  // namespace tavlo
