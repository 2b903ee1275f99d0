// Readers of literal values, conditions, text functions and the small unit
// enumerations.
#include <gtest/gtest.h>

#include "dsl/expression_read.h"
#include "read_test_util.h"

namespace tavlo {
namespace {

using testing::MessageCase;
using testing::read_message;
using testing::read_ok;

// Each adapter forwards a moved json::Value to one reader, so read_message and read_ok can call
// them all the same way.
auto read_expr = [](json::Value v) { return expression_from_value(std::move(v)); };
auto read_cond = [](json::Value v) { return condition_from_value(std::move(v)); };
auto read_literal = [](json::Value v) { return predicate_value_from_value(std::move(v)); };
auto read_data_type = [](json::Value v) { return data_type_from_value(std::move(v)); };

// The operand wherever a condition, literal or text function needs an expression: a Value literal
// naming node "a".
#define E R"({"Value":{"Node":"a"}})"

// The exact expected-names list for unknown condition names. The expression tests' Condition case
// repeats it.
constexpr const char* kConditionNamesText =
    "one of `Equals`, `Less`, `LessOrEqual`, `Greater`, `GreaterOrEqual`, `Between`, `StartsWith`, `EndsWith`, "
    "`Contains`, `IsEmpty`, `True`, `False`, `And`, `Or`, `Not`";

// A data type is accepted as a bare string or as a single-key map whose value is null. Any other
// payload fails with "expected unit". Names are case sensitive, so "int" is unknown.
TEST(UnitEnumReaders, MessageTable) {
  const MessageCase data_types[] = {
      {R"("Int")", ""},
      {R"({"Int":null})", ""},
      {R"({"Int":1})", "invalid type: integer `1`, expected unit"},
      {R"("int")", "unknown variant `int`, expected one of `Int`, `Float`, `String`, `Bool`, `Date`, `DateTime`"},
  };
  for (const auto& c : data_types) EXPECT_EQ(read_message(c.json, read_data_type), c.message) << c.json;

  // These readers are passed to read_message directly. Their map form {"Explode":null} is accepted
  // like the bare name, and read_ok yields WindowMapping::Explode.
  EXPECT_EQ(read_message(R"("HalfToEven")", round_mode_from_value), "");
  EXPECT_EQ(read_message(R"("halftoeven")", round_mode_from_value),
            "unknown variant `halftoeven`, expected `HalfAwayFromZero` or `HalfToEven`");
  EXPECT_EQ(read_message(R"({"Explode":null})", window_mapping_from_value), "");
  EXPECT_EQ(read_message(R"("Divide")", binary_operator_from_value), "");
  EXPECT_EQ(read_ok(R"({"Explode":null})", window_mapping_from_value).value(), WindowMapping::Explode);
}

// Null carries a data type in either string or map form, and its map must have exactly one key.
// Bare "Null" or "Int" fail because they need a payload. Int accepts exactly the i64 range: one
// past the maximum fails by value, while 1.0 and "1" fail by type. Dec takes an integer but not a
// boolean. Node takes a string or a two-string array. Anything else gives the untagged-enum
// message.
TEST(LiteralReader, MessageTable) {
  const MessageCase cases[] = {
      {R"({"Null":"Date"})", ""},
      {R"({"Null":{"Date":null}})", ""},
      {R"({"Null":{}})", "invalid value: map, expected map with a single key"},
      {R"({"Null":{"Int":null,"Float":null}})", "invalid value: map, expected map with a single key"},
      {R"({"Null":0})", "invalid type: integer `0`, expected string or map"},
      {R"("Null")", "invalid type: unit variant, expected newtype variant"},
      {R"("Int")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Int":-9223372036854775808})", ""},
      {R"({"Int":9223372036854775807})", ""},
      {R"({"Int":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"Int":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"Int":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"Dec":3})", ""},
      {R"({"Dec":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"Bool":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"String":1})", "invalid type: integer `1`, expected a string"},
      {R"({"Date":20210304})", "invalid type: integer `20210304`, expected a date string"},
      {R"({"DateTime":null})", "invalid type: null, expected a datetime string"},
      {R"({"Node":"a"})", ""},
      {R"({"Node":["n","c"]})", ""},
      {R"({"Node":["a"]})", "data did not match any variant of untagged enum Raw"},
      {R"({"Node":["a","b","c"]})", "data did not match any variant of untagged enum Raw"},
      {R"({"Node":[1,2]})", "data did not match any variant of untagged enum Raw"},
      {R"({"Node":5})", "data did not match any variant of untagged enum Raw"},
      {R"({"Str":"x"})",
       "unknown variant `Str`, expected one of `Null`, `Bool`, `Int`, `Dec`, `String`, `Date`, `DateTime`, `Node`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.json, read_literal), c.message) << c.json;
}

// An integer given for Dec becomes a double with its sign kept: 3 becomes 3.0 and -3 becomes -3.0.
TEST(LiteralReader, Values) {
  using P = PredicateValue;
  EXPECT_EQ(read_ok(R"({"Null":{"Date":null}})", read_literal).value(), (P{P::Null{DataType::Date}}));
  EXPECT_EQ(read_ok(R"({"Dec":3})", read_literal).value(), (P{P::Dec{3.0}}));
  EXPECT_EQ(read_ok(R"({"Dec":-3})", read_literal).value(), (P{P::Dec{-3.0}}));
  auto node = read_ok(R"({"Node":["n","c"]})", read_literal);
  // std::get throws if payload holds another alternative. A wrong kind therefore fails loudly
  // instead of reading a wrong field.
  const auto& ref = std::get<P::Node>(node.value().payload).node_ref;
  // The first array element becomes node_name and the second becomes column_name.
  EXPECT_EQ(ref.node_name.name, "n");
  EXPECT_EQ(ref.column_name.name, "c");
}

// Through the expression reader, date errors carry the full parser text. A month of 13 fails while
// parsing. A day past the month's end fails after parsing, with the allowed range. Empty text
// fails at the year. A trailing Z is refused for both Date and DateTime, and the message points to
// a timestamp type. A date-time with a space separator and no seconds is accepted.
TEST(LiteralReader, DatesAndDateTimes) {
  const MessageCase cases[] = {
      {R"({"Value":{"Date":"2021-13-01"}})",
       "failed to parse month in date \"2021-13-01\": month is not valid: parameter 'month' with value 13 is not in "
       "the required range of 1..=12"},
      {R"({"Value":{"Date":"2021-02-29"}})",
       "date parsed from \"2021-02-29\" is not valid: parameter 'day' with value 29 is not in the required range of "
       "1..=28"},
      {R"({"Value":{"Date":""}})",
       "failed to parse year in date \"\": expected four digit year (or leading sign for six digit year), but found "
       "end of input"},
      {R"({"Value":{"Date":"2021-03-04T10:11:12Z"}})",
       "cannot parse civil date from string with a Zulu offset, parse as a `Timestamp` and convert to a civil date "
       "instead"},
      {R"({"Value":{"DateTime":"2021-03-04T10:11:12Z"}})",
       "cannot parse civil date from string with a Zulu offset, parse as a `Timestamp` and convert to a civil "
       "datetime instead"},
      {R"({"Value":{"Date":"2021-03-04"}})", ""},
      {R"({"Value":{"Date":20210304}})", "invalid type: integer `20210304`, expected a date string"},
      {R"({"Value":{"DateTime":"2021-03-04 10:11"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.json, read_expr), c.message) << c.json;

  using P = PredicateValue;
  // Builds a Date literal from the text, reads it, and extracts the CivilDate. The accepted forms
  // include the basic form without dashes, a signed six-digit year, and a trailing time that is
  // dropped.
  auto date = [](const char* text) {
    auto r = read_ok(std::string(R"({"Date":")") + text + "\"}", read_literal);
    return std::get<P::Date>(r.value().payload).value;
  };
  EXPECT_EQ(date("2021-03-04"), (CivilDate{2021, 3, 4}));
  EXPECT_EQ(date("20210304"), (CivilDate{2021, 3, 4}));
  EXPECT_EQ(date("+002021-03-04"), (CivilDate{2021, 3, 4}));
  EXPECT_EQ(date("2021-03-04T10:11:12"), (CivilDate{2021, 3, 4}));
  // A bare date gives midnight with zero nanoseconds. A comma works as the decimal separator, so
  // ",5" becomes 500000000 ns. A numeric offset is accepted and dropped, and the clock fields are
  // kept as written, unlike Z, which is refused.
  auto date_time = [](const char* text) {
    auto r = read_ok(std::string(R"({"DateTime":")") + text + "\"}", read_literal);
    return std::get<P::DateTime>(r.value().payload).value;
  };
  EXPECT_EQ(date_time("2021-03-04"), (CivilDateTime{{2021, 3, 4}, 0, 0, 0, 0}));
  EXPECT_EQ(date_time("2021-03-04T10:11:12,5"), (CivilDateTime{{2021, 3, 4}, 10, 11, 12, 500000000}));
  EXPECT_EQ(date_time("2021-03-04T10:11:12+02:00"), (CivilDateTime{{2021, 3, 4}, 10, 11, 12, 0}));
}

// Each tuple variant needs its exact element count. Equals and Between take three elements,
// Less-style comparisons take two, and StartsWith, EndsWith and Contains take three: expression,
// text, flag. Too few elements reports the variant and its expected count. Too many reports
// "expected fewer elements".
TEST(ConditionReader, MessageTable) {
  const std::string unknown_and = std::string("unknown variant `Nope`, expected ") + kConditionNamesText;
  // Less's second element is an expression, so the unknown "Nope" lists expression names. True and
  // False are unit variants, bare or with a null payload; a boolean payload is refused. And and Or
  // need a sequence, and an empty one is allowed. Not takes one condition and IsEmpty one
  // expression. An unknown name inside And surfaces unchanged.
  const MessageCase cases[] = {
      {R"({"Equals":[)" E "," E ",false]}", ""},
      {R"({"Equals":[)" E "," E "]}", "invalid length 2, expected tuple variant Condition::Equals with 3 elements"},
      {R"({"Equals":[)" E "," E ",false,1]}", "invalid length 4, expected fewer elements in array"},
      {R"({"Equals":[]})", "invalid type: null, expected tuple variant Condition::Equals"},
      {R"("Equals")", "invalid type: unit variant, expected tuple variant"},
      {R"({"Equals":{}})", "invalid type: map, expected tuple variant"},
      {R"({"Less":[]})", "invalid type: null, expected tuple variant Condition::Less"},
      {R"({"Less":null})", "invalid type: null, expected tuple variant"},
      {R"({"Less":[)" E "," E "," E "]}", "invalid length 3, expected fewer elements in array"},
      {R"({"Less":[)" E R"(,"Nope"]})",
       "unknown variant `Nope`, expected one of `StringConcat`, `Coalesce`, `Null`, `BinaryExpression`, `MathFn`, "
       "`AggExpression`, `Value`, `Round`, `RowNumber`, `Sort`, `Over`, `RuleSet`, `Condition`, `StringFn`"},
      {R"({"GreaterOrEqual":[)" E "]}",
       "invalid length 1, expected tuple variant Condition::GreaterOrEqual with 2 elements"},
      {R"({"Between":[)" E "," E "]}", "invalid length 2, expected tuple variant Condition::Between with 3 elements"},
      {R"({"StartsWith":[)" E R"(,"x",true]})", ""},
      {R"({"StartsWith":[)" E R"(,5,true]})", "invalid type: integer `5`, expected a string"},
      {R"({"StartsWith":[)" E R"(,"x",0]})", "invalid type: integer `0`, expected a boolean"},
      {R"({"Contains":[)" E R"(,"x"]})", "invalid length 2, expected tuple variant Condition::Contains with 3 elements"},
      {R"("True")", ""},
      {R"({"False":null})", ""},
      {R"({"True":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"True":false})", "invalid type: boolean `false`, expected unit"},
      {R"({"And":[]})", ""},
      {R"({"Or":{"True":null}})", "invalid type: map, expected a sequence"},
      {R"({"Not":"False"})", ""},
      {R"({"And":["True","Nope"]})", unknown_and.c_str()},
      {R"({"IsEmpty":)" E "}", ""},
      {R"("IsEmpty")", "invalid type: unit variant, expected newtype variant"},
      {"42", "invalid type: integer `42`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Nope":[1,2]})", unknown_and.c_str()},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.json, read_cond), c.message) << c.json;
}

// Checks built values. Not holds its operand behind input. An empty And has no conditions.
// EndsWith takes text and flag from the second and third tuple elements.
TEST(ConditionReader, Values) {
  auto not_false = read_ok(R"({"Not":"False"})", read_cond);
  const auto* n = not_false.value().get_if<Condition::Not>();
  ASSERT_NE(n, nullptr);
  // is<> checks which alternative is held without extracting it.
  EXPECT_TRUE(n->input->is<Condition::False>());
  auto and_empty = read_ok(R"({"And":[]})", read_cond);
  ASSERT_NE(and_empty.value().get_if<Condition::And>(), nullptr);
  EXPECT_TRUE(and_empty.value().get_if<Condition::And>()->conditions.empty());
  auto sw = read_ok(R"({"EndsWith":[)" E R"(,"xyz",true]})", read_cond);
  const auto* e = sw.value().get_if<Condition::EndsWith>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text, "xyz");
  EXPECT_TRUE(e->flag);
}

// sf wraps each case in {"StringFn": ...} so the full expression reader parses it. Struct variants
// need maps, and unknown keys such as "other" are ignored. ReplaceN's n may be absent, null or an
// integer, even negative, but not a float. When several fields are missing, Zfill reports input
// and ReplaceN reports pattern. Uppercase needs its expression payload.
TEST(StringFnReader, MessageTable) {
  auto sf = [](const char* inner) { return std::string(R"({"StringFn":)") + inner + "}"; };
  const MessageCase cases[] = {
      {R"({"Zfill":{"input":)" E R"(,"len":)" E "}}", ""},
      {R"({"Zfill":[)" E "," E "]}", "invalid type: sequence, expected struct variant"},
      {R"("Zfill")", "invalid type: unit variant, expected struct variant"},
      {R"({"Zfill":{}})", "missing field `input`"},
      {R"({"Zfill":{"input":)" E "}}", "missing field `len`"},
      {R"({"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":true}})", ""},
      {R"({"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":true,"n":null}})", ""},
      {R"({"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":true,"n":-1}})", ""},
      {R"({"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":true,"n":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"ReplaceN":{"input":)" E R"(,"value":)" E "}}", "missing field `pattern`"},
      {R"({"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E "}}", "missing field `literal`"},
      {R"({"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"StripPrefix":{"input":)" E R"(,"prefix":)" E R"(,"other":[1]}})", ""},
      {R"({"StripPrefix":{"input":)" E R"(,"suffix":)" E "}}", "missing field `prefix`"},
      {R"({"StripCharsEnd":{"input":)" E "}}", "missing field `chars`"},
      {R"({"Uppercase":)" E "}", ""},
      {R"("Uppercase")", "invalid type: unit variant, expected newtype variant"},
      {R"("upper")", "unknown variant `upper`, expected one of `Zfill`, `Uppercase`, `Lowercase`, `ReplaceN`, "
                     "`StripChars`, `StripCharsEnd`, `StripCharsStart`, `StripPrefix`, `StripSuffix`"},
  };
  // The failure message shows only the inner text, without the wrapper.
  for (const auto& c : cases) EXPECT_EQ(read_message(sf(c.json), read_expr), c.message) << c.json;

  // With n absent, the read gives an empty optional rather than a default count.
  auto r = read_ok(sf(R"({"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":true}})"),
                   read_expr);
  // The StringFn alternative of the expression holds a StringFn whose payload is itself a variant
  // over the functions.
  const auto* fn = r.value().get_if<StringFn>();
  ASSERT_NE(fn, nullptr);
  EXPECT_FALSE(std::get<StringFn::ReplaceN>(fn->payload).n.has_value());
}

}  // namespace
}  // namespace tavlo
