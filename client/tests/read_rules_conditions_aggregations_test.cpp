// The readers shared by the graph's node kinds and the breakdown reader:
// conditions, rules and rule sets, text functions, data types, rank methods,
// column aggregations and column references, each fed whole values.
#include <gtest/gtest.h>

#include "dsl/expression_read.h"
#include "read_test_util.h"

namespace tavlo {
namespace {

using testing::read_message;

// `E` is a minimal expression reading node column `a`. `C` is a `Less` condition comparing it with
// the integer 1. Both are macros so they join adjacent literals at compile time.
#define E R"({"Value":{"Node":"a"}})"
#define C R"({"Less":[{"Value":{"Node":"a"}},{"Value":{"Int":1}}]})"

// One table row. `what` names the reader to run, `json` is the input text, and `message` is the
// expected error, where an empty string means success.
struct Case {
  const char* what;
  std::string json;
  const char* message;
};

// Dispatches a case to the reader named by `what`. `drop` turns each reader's typed result into
// `ReadResult<bool>`, keeping only the error, so a single `read_message` call shape serves readers
// of different result types.
std::string run(const std::string& what, const std::string& text) {
  auto drop = [](auto r) -> ReadResult<bool> {
    // An error result is moved out as the error of the new result; a success becomes plain `true`,
    // since only the message is compared.
    if (!r) return std::move(r).error();
    return true;
  };
  if (what == "condition") return read_message(text, [&](json::Value v) { return drop(condition_from_value(std::move(v))); });
  if (what == "rule") return read_message(text, [&](json::Value v) { return drop(rule_from_value(std::move(v))); });
  if (what == "rule_set") return read_message(text, [&](json::Value v) { return drop(rule_set_from_value(std::move(v))); });
  if (what == "expression") return read_message(text, [&](json::Value v) { return drop(expression_from_value(std::move(v))); });
  if (what == "data_type") return read_message(text, [&](json::Value v) { return drop(data_type_from_value(std::move(v))); });
  if (what == "rank_method") return read_message(text, [&](json::Value v) { return drop(rank_method_from_value(std::move(v))); });
  if (what == "aggregation") return read_message(text, [&](json::Value v) { return drop(aggregation_from_value(std::move(v))); });
  if (what == "node_ref") return read_message(text, [&](json::Value v) { return drop(node_ref_from_value(std::move(v))); });
  // A misspelled `what` returns this text, which matches no expected message, so the row fails
  // visibly instead of passing silently.
  return "<unknown reader>";
}

TEST(SharedModelReaders, MessageTable) {
  // Held in a `std::string` that outlives the table, so the `c_str()` pointer stored in the row
  // stays valid while the loop runs.
  const std::string unknown_condition =
      "unknown variant `Like`, expected one of `Equals`, `Less`, `LessOrEqual`, `Greater`, `GreaterOrEqual`, "
      "`Between`, `StartsWith`, `EndsWith`, `Contains`, `IsEmpty`, `True`, `False`, `And`, `Or`, `Not`";
  // The rows pin down how variants fail. `Less:[]` names `Condition::Less`, while `Less:null` does
  // not. `Equals` needs three elements and `Less` two. A map with two keys fails even when each
  // key alone is valid. An unknown name fails before its payload is looked at. Empty `And` and
  // `Or` lists are accepted. A nested error surfaces with its own message and no path. The rule,
  // rule-set and string-function rows check boundaries: 2147483648 is 2^31, one past i32 max, and
  // 9223372036854775808 is 2^63, one past i64 max.
  const Case cases[] = {
      {"condition", R"({"Less":[]})", "invalid type: null, expected tuple variant Condition::Less"},
      {"condition", R"({"Less":null})", "invalid type: null, expected tuple variant"},
      {"condition", R"("Less")", "invalid type: unit variant, expected tuple variant"},
      {"condition", R"({"Equals":[)" E "," E "]}", "invalid length 2, expected tuple variant Condition::Equals with 3 elements"},
      {"condition", R"({"Less":[)" E "," E "," E "]}", "invalid length 3, expected fewer elements in array"},
      {"condition", R"("True")", ""},
      {"condition", R"({"True":null})", ""},
      {"condition", R"({"True":false})", "invalid type: boolean `false`, expected unit"},
      {"condition", "{}", "invalid value: map, expected map with a single key"},
      {"condition", R"({"And":[],"Or":[]})", "invalid value: map, expected map with a single key"},
      {"condition", "42", "invalid type: integer `42`, expected string or map"},
      {"condition", R"({"Like":{"anything":1}})", unknown_condition.c_str()},
      {"condition", R"({"And":[]})", ""},
      {"condition", R"({"Or":[]})", ""},
      {"condition", R"({"StartsWith":[)" E ",5,true]}", "invalid type: integer `5`, expected a string"},
      // Deep inside: the third element of an Equals inside an And.
      {"condition", R"({"And":["True",{"Equals":[)" E "," E R"(,"no"]}]})", "invalid type: string \"no\", expected a boolean"},
      {"rule", R"({"condition":)" C R"(,"on_match":{"Value":{"String":"b"}}})", ""},
      {"rule", "[" C R"(,{"Value":{"String":"b"}},null])", ""},
      {"rule", R"({"condition":)" C R"(,"on_match":)" E R"(,"extra":{"deep":[1,2,{}]}})", ""},
      {"rule", R"({"priority":1})", "missing field `condition`"},
      {"rule", "[" C "," E "]", "invalid length 2, expected struct Rule with 3 elements"},
      {"rule", R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"rule", R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":3.0})", "invalid type: floating point `3.0`, expected i32"},
      {"rule", R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":"high"})", "invalid type: string \"high\", expected i32"},
      {"rule_set", "[[]]", "invalid length 1, expected struct RuleSet with 2 elements"},
      {"rule_set", "[[]," E "," E "]", "invalid length 3, expected fewer elements in array"},
      {"rule_set", "null", "invalid type: null, expected struct RuleSet"},
      {"expression", R"({"StringFn":{"Zfill":[)" E "," E "]}}", "invalid type: sequence, expected struct variant"},
      {"expression", R"({"StringFn":"Zfill"})", "invalid type: unit variant, expected struct variant"},
      {"expression", R"({"StringFn":"Uppercase"})", "invalid type: unit variant, expected newtype variant"},
      {"expression", R"({"StringFn":{"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":false}}})", ""},
      {"expression", R"({"StringFn":{"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E "}}}", "missing field `literal`"},
      {"expression", R"({"StringFn":{"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":1}}})",
       "invalid type: integer `1`, expected a boolean"},
      {"expression", R"({"StringFn":{"ReplaceN":{"input":)" E R"(,"pattern":)" E R"(,"value":)" E R"(,"literal":true,"n":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"expression", R"({"AggExpression":{"Variance":[)" E ",256]}}", "invalid value: integer `256`, expected u8"},
      {"expression", R"({"AggExpression":{"Variance":[)" E ",-1]}}", "invalid value: integer `-1`, expected u8"},
      {"data_type", R"("int")", "unknown variant `int`, expected one of `Int`, `Float`, `String`, `Bool`, `Date`, `DateTime`"},
      {"data_type", R"({"Int":null})", ""},
      {"rank_method", R"("Top")", "unknown variant `Top`, expected one of `Average`, `Min`, `Max`, `Dense`, `Ordinal`, `Random`"},
      {"aggregation", R"({"WeightedSum":{"value":"v"}})", "missing field `weight`"},
      {"aggregation", R"({"WeightedSum":{}})", "missing field `value`"},
      {"aggregation", R"({"WeightedSum":["v","w"]})", "invalid type: sequence, expected struct variant"},
      {"aggregation", R"({"Sum":["n","c"]})", ""},
      {"aggregation", R"("Sum")", "invalid type: unit variant, expected newtype variant"},
      {"node_ref", R"("")", ""},
      {"node_ref", R"(["a","b"])", ""},
      {"node_ref", R"(["a"])", "data did not match any variant of untagged enum Raw"},
      {"node_ref", R"(["a","b","c"])", "data did not match any variant of untagged enum Raw"},
      {"node_ref", R"(["a",1])", "data did not match any variant of untagged enum Raw"},
      {"node_ref", "1", "data did not match any variant of untagged enum Raw"},
      {"node_ref", "null", "data did not match any variant of untagged enum Raw"},
      {"node_ref", R"({"a":"b"})", "data did not match any variant of untagged enum Raw"},
  };
  // Both the reader name and the JSON are streamed, since rows for different readers share the
  // same texts.
  for (const auto& c : cases) EXPECT_EQ(run(c.what, c.json), c.message) << c.what << ": " << c.json;
}

}  // namespace
}  // namespace tavlo
