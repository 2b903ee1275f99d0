// Expression reader: the accepted shapes and the exact messages.
#include <gtest/gtest.h>

#include "dsl/expression_read.h"
#include "read_test_util.h"

namespace tavlo {
namespace {

using testing::MessageCase;
using testing::read_message;
using testing::read_ok;

// Adapts expression_from_value to the one-argument callable that read_message and read_ok take,
// moving the json::Value in.
auto read_expr = [](json::Value v) { return expression_from_value(std::move(v)); };

// A minimal valid expression: a Value literal naming node "a". Adjacent literal concatenation
// splices it into the cases wherever an operand is needed.
#define E R"({"Value":{"Node":"a"}})"
// A sort-options map. The Over cases pair it with an expression array to form order_by's
// two-element tuple.
#define S R"({"descending":true,"nulls_last":false,"maintain_order":false})"

// The exact expected-names suffix of every unknown-variant message for expressions. Adding or
// reordering a variant changes all of these expectations.
constexpr const char* kAllNames =
    "one of `StringConcat`, `Coalesce`, `Null`, `BinaryExpression`, `MathFn`, `AggExpression`, `Value`, "
    "`Round`, `RowNumber`, `Sort`, `Over`, `RuleSet`, `Condition`, `StringFn`";

// Cases expecting an empty message are inputs the reader accepts. An expression is either a bare
// string naming a unit variant or a map with exactly one key. Zero or two keys give the same
// single-key message. Names match case-sensitively, so "round" and "" are unknown. A variant that
// needs a payload fails when written as a bare string.
TEST(ExpressionReader, MessageTable) {
  // Built at run time because they share kAllNames. The c_str() pointers stay valid because these
  // strings outlive the cases array.
  const std::string unknown_literal = std::string("unknown variant `Literal`, expected ") + kAllNames;
  const std::string unknown_round = std::string("unknown variant `round`, expected ") + kAllNames;
  const std::string unknown_empty = std::string("unknown variant ``, expected ") + kAllNames;
  // Round fields may come in any order, and unknown keys such as "note" are ignored with any
  // nested content. decimals must be an integer from 0 to 4294967295. A float or string fails by
  // type; -1 and 4294967296 fail by value. A bad present field is reported before a missing one,
  // so {"decimals":-1} gives the u32 error, not missing input. RowNumber's offset is i64, and
  // 9223372036854775808 is one past its maximum.
  const MessageCase cases[] = {
      // The enum form.
      {"5", "invalid type: integer `5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[1]", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Null":)" E R"(,"Sort":)" E "}", "invalid value: map, expected map with a single key"},
      {R"({"Literal":1})", unknown_literal.c_str()},
      {R"("round")", unknown_round.c_str()},
      {R"("")", unknown_empty.c_str()},
      // Payload kinds.
      {R"("Null")", "invalid type: unit variant, expected newtype variant"},
      {R"("Round")", "invalid type: unit variant, expected struct variant"},
      {R"({"Null":null})", "invalid type: null, expected string or map"},
      {R"({"Round":[1,2,3]})", "invalid type: sequence, expected struct variant"},
      // Coalesce.
      {R"({"Coalesce":[)" E "]}", ""},
      {R"({"Coalesce":[]})", "Expected vector to have at least one element"},
      {R"({"Coalesce":)" E "}", "invalid type: map, expected a sequence"},
      {R"({"Coalesce":[)" E ",7]}", "invalid type: integer `7`, expected string or map"},
      // StringConcat.
      {R"({"StringConcat":{"expressions":[],"separator":"-","ignore_nulls":false}})", ""},
      {R"({"StringConcat":{"expressions":[],"separator":1,"ignore_nulls":false}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"StringConcat":{"expressions":[],"separator":"-","ignore_nulls":0}})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"StringConcat":{"separator":"-"}})", "missing field `expressions`"},
      {R"({"StringConcat":{"expressions":[]}})", "missing field `separator`"},
      // Round: key order, widths, unknown keys.
      {R"({"Round":{"round_mode":"HalfToEven","decimals":2,"input":)" E "}}", ""},
      {R"({"Round":{"input":)" E R"(,"decimals":4294967296,"round_mode":"HalfToEven"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Round":{"input":)" E R"(,"decimals":-1,"round_mode":"HalfToEven"}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"Round":{"input":)" E R"(,"decimals":2.0,"round_mode":"HalfToEven"}})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"Round":{"input":)" E R"(,"decimals":"2","round_mode":"HalfToEven"}})",
       "invalid type: string \"2\", expected u32"},
      {R"({"Round":{"decimals":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"Round":{"decimals":1}})", "missing field `input`"},
      {R"({"Round":{"input":)" E R"(,"decimals":1,"round_mode":"HalfToEven","note":[1,{"x":null}]}})", ""},
      {R"({"Round":{"input":)" E R"(,"decimals":1,"round_mode":"halfToEven"}})",
       "unknown variant `halfToEven`, expected `HalfAwayFromZero` or `HalfToEven`"},
      // RowNumber.
      {R"({"RowNumber":{"offset":-5}})", ""},
      {R"({"RowNumber":{}})", "missing field `offset`"},
      {R"({"RowNumber":{"offset":9223372036854775808}})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"RowNumber":{"offset":1.5}})", "invalid type: floating point `1.5`, expected i64"},
      // Over.
      {R"({"Over":{"input":)" E R"(,"options":"GroupsToRows"}})", ""},
      {R"({"Over":{"input":)" E R"(,"partition_by":null,"order_by":null,"options":"GroupsToRows"}})", ""},
      {R"({"Over":{"input":)" E "}}", "missing field `options`"},
      {R"({"Over":{"input":)" E R"(,"order_by":[[)" E "]," S R"(],"options":"Explode"}})", ""},
      {R"({"Over":{"input":)" E R"(,"order_by":[],"options":"Explode"}})", "invalid length 0, expected a tuple of size 2"},
      {R"({"Over":{"input":)" E R"(,"order_by":[[)" E R"(]],"options":"Explode"}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"Over":{"input":)" E R"(,"order_by":[[)" E "]," S R"(,1],"options":"Explode"}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"Over":{"input":)" E R"(,"order_by":{},"options":"Explode"}})", "invalid type: map, expected a tuple of size 2"},
      {R"({"Over":{"input":)" E R"(,"order_by":[)" E "," S R"(],"options":"Explode"}})",
       "invalid type: map, expected a sequence"},
      {R"({"Over":{"options":"Sort","input":)" E "}}", "unknown variant `Sort`, expected `GroupsToRows` or `Explode`"},
      // BinaryExpression.
      {R"({"BinaryExpression":{"operator":{"Add":null},"left":)" E R"(,"right":)" E "}}", ""},
      {R"({"BinaryExpression":{"operator":"Sqrt","left":)" E R"(,"right":)" E "}}",
       "unknown variant `Sqrt`, expected one of `Add`, `Subtract`, `Multiply`, `Divide`"},
      {R"({"BinaryExpression":{}})", "missing field `operator`"},
      {R"({"BinaryExpression":{"operator":"Add","right":)" E "}}", "missing field `left`"},
      // Sort with its options as an array; RuleSet and Condition payloads.
      {R"({"Sort":{"input":)" E R"(,"sort_options":[true,false,false]}})", ""},
      {R"({"Sort":{"input":)" E "}}", "missing field `sort_options`"},
      {R"({"RuleSet":[[],)" E "]}", ""},
      {R"({"RuleSet":"x"})", "invalid type: string \"x\", expected struct RuleSet"},
      {R"({"Condition":"True"})", ""},
      {R"({"Condition":{"true":null}})",
       "unknown variant `true`, expected one of `Equals`, `Less`, `LessOrEqual`, `Greater`, `GreaterOrEqual`, "
       "`Between`, `StartsWith`, `EndsWith`, `Contains`, `IsEmpty`, `True`, `False`, `And`, `Or`, `Not`"},
      // Nested errors come back unchanged.
      {R"({"Null":{"Null":{"Null":7}}})", "invalid type: integer `7`, expected string or map"},
      {R"({"MathFn":"Abs"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"MathFn":5})", "invalid type: integer `5`, expected string or map"},
      {R"("MathFn")", "invalid type: unit variant, expected newtype variant"},
      {R"({"StringFn":{"Uppercase":)" E "}}", ""},
      {R"({"AggExpression":"Len"})", ""},
  };
  // Over's partition_by and order_by may be absent or null. order_by is exactly [expressions,
  // options]. Lengths 0 and 1 report "tuple of size 2", while length 3 reports "fewer elements".
  // BinaryExpression's operator also accepts the map form {"Add":null}. Errors from nested
  // expressions surface unchanged, with no path prefix.
  for (const auto& c : cases) EXPECT_EQ(read_message(c.json, read_expr), c.message) << c.json;
}

TEST(ExpressionReader, ValuesAreBuiltAsWritten) {
  // Sort options are given here as a three-boolean array instead of S's map, and they read into
  // SortOptions{true, false, true}.
  auto over = read_ok(R"({"Over":{"input":)" E R"(,"order_by":[[)" E R"(],[true,false,true]],"options":"Explode"}})",
                      read_expr);
  ASSERT_TRUE(over);
  // get_if returns null for any other variant, so the assert stops the test before it
  // dereferences.
  const auto* o = over.value().get_if<Expression::Over>();
  ASSERT_NE(o, nullptr);
  // An absent partition_by stays an empty optional rather than becoming an empty list.
  EXPECT_FALSE(o->partition_by.has_value());
  ASSERT_TRUE(o->order_by.has_value());
  EXPECT_EQ(o->order_by->expressions.size(), 1u);
  EXPECT_EQ(o->order_by->sort_options, (SortOptions{true, false, true}));
  EXPECT_EQ(o->options, WindowMapping::Explode);
  // The single-string Node form compares equal to make_column("a", "a").
  EXPECT_EQ(*o->input, make_column("a", "a"));

  // A repeated key in the text keeps its last value.
  auto row = read_ok(R"({"RowNumber":{"offset":1,"offset":2}})", read_expr);
  // Success is checked before value() is used.
  ASSERT_TRUE(row);
  EXPECT_EQ(row.value().get_if<Expression::RowNumber>()->offset, 2);

  // Fields arrive in reverse order and still land in the right members. expressions keeps both
  // entries in order.
  auto concat = read_ok(R"({"StringConcat":{"ignore_nulls":true,"separator":"/","expressions":[)" E "," E "]}}",
                        read_expr);
  ASSERT_TRUE(concat);
  const auto* sc = concat.value().get_if<Expression::StringConcat>();
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->expressions.size(), 2u);
  EXPECT_EQ(sc->separator, "/");
  EXPECT_TRUE(sc->ignore_nulls);
}

}  // namespace
}  // namespace tavlo
