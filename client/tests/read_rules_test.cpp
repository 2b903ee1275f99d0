// Readers of rule sets, rules and sort options: object and array forms.
#include <gtest/gtest.h>

#include "dsl/expression_read.h"
#include "read_test_util.h"

namespace tavlo {
namespace {

using testing::MessageCase;
using testing::read_message;
using testing::read_ok;

// `E` is a minimal expression and `C` a `Less` condition built on it. Both are macros so they join
// adjacent raw-string literals.
#define E R"({"Value":{"Node":"a"}})"
#define C R"({"Less":[{"Value":{"Node":"a"}},{"Value":{"Int":1}}]})"

// Adapters giving `read_message` and `read_ok` one callable per reader.
auto read_rule_set = [](json::Value v) { return rule_set_from_value(std::move(v)); };
auto read_rule = [](json::Value v) { return rule_from_value(std::move(v)); };
auto read_sort_options = [](json::Value v) { return sort_options_from_value(std::move(v)); };

// A `RuleSet` is either `{rules, default}` or a two-element array. When both fields are missing,
// `rules` is reported first. A malformed nested rule, such as the second rule `[C]` with one
// element, fails the whole set with that rule's own message.
TEST(RuleSetReader, MessageTable) {
  const MessageCase cases[] = {
      {R"({"rules":[],"default":)" E "}", ""},
      {"[[]," E "]", ""},
      {"{}", "missing field `rules`"},
      {R"({"default":)" E "}", "missing field `rules`"},
      {R"({"rules":[]})", "missing field `default`"},
      {"[[]]", "invalid length 1, expected struct RuleSet with 2 elements"},
      {"[]", "invalid length 0, expected struct RuleSet with 2 elements"},
      {"[[]," E "," E "]", "invalid length 3, expected fewer elements in array"},
      {R"({"rules":{},"default":)" E "}", "invalid type: map, expected a sequence"},
      {R"("rules")", "invalid type: string \"rules\", expected struct RuleSet"},
      {"null", "invalid type: null, expected struct RuleSet"},
      {R"({"rules":[5],"default":)" E "}", "invalid type: integer `5`, expected struct Rule"},
      {R"({"rules":[[)" C "," E ",null],[" C "]],\"default\":" E "}",
       "invalid length 1, expected struct Rule with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.json, read_rule_set), c.message) << c.json;
}

// `priority` may be absent, null or an i32, with both ends tested: -2^31 is accepted, while 2^31
// and -2^31-1 are rejected. Floats are rejected even when integral, and so are numeric strings.
// The array form needs all three elements, with null standing for no priority. Unknown keys such
// as `weight` are ignored. `condition` is reported missing before `on_match`.
TEST(RuleReader, MessageTable) {
  const MessageCase cases[] = {
      {R"({"condition":)" C R"(,"on_match":)" E "}", ""},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":null})", ""},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":7})", ""},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":-2147483648})", ""},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":3.0})", "invalid type: floating point `3.0`, expected i32"},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"priority":"7"})", "invalid type: string \"7\", expected i32"},
      {"[" C "," E ",null]", ""},
      {"[" C "," E "]", "invalid length 2, expected struct Rule with 3 elements"},
      {"[" C "," E ",1,2]", "invalid length 4, expected fewer elements in array"},
      {R"({"on_match":)" E "}", "missing field `condition`"},
      {R"({"condition":)" C "}", "missing field `on_match`"},
      {"{}", "missing field `condition`"},
      {R"({"condition":)" C R"(,"on_match":)" E R"(,"weight":1})", ""},
      {"5", "invalid type: integer `5`, expected struct Rule"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.json, read_rule), c.message) << c.json;
}

// The array form with a null priority must equal the object form without one, so either spelling
// can be used interchangeably.
TEST(RuleReader, ObjectAndArrayFormsAgree) {
  auto a = read_ok(R"({"condition":)" C R"(,"on_match":{"Value":{"String":"b"}}})", read_rule);
  auto b = read_ok("[" C R"(,{"Value":{"String":"b"}},null])", read_rule);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.value(), b.value());
  EXPECT_FALSE(a.value().priority.has_value());
  // `"True"` is a condition given as a bare unit-variant string. The priority shown is the i32
  // minimum.
  EXPECT_EQ(read_ok(R"({"condition":"True","on_match":)" E R"(,"priority":-2147483648})", read_rule).value().priority,
            std::optional<std::int32_t>(-2147483648));
}

// `SortOptions` has three required booleans. The array form must have exactly three elements. In
// `[true,5]` the element's type error is reported rather than the short length, so elements are
// checked as they are read.
TEST(SortOptionsReader, MessageTable) {
  const MessageCase cases[] = {
      {R"({"descending":true,"nulls_last":false,"maintain_order":false})", ""},
      {"[true,false,false]", ""},
      {R"({"descending":1,"nulls_last":false,"maintain_order":false})", "invalid type: integer `1`, expected a boolean"},
      {"{}", "missing field `descending`"},
      {R"({"descending":true})", "missing field `nulls_last`"},
      {R"({"descending":true,"nulls_last":true})", "missing field `maintain_order`"},
      {"[true,false]", "invalid length 2, expected struct SortOptions with 3 elements"},
      {"[true,5]", "invalid type: integer `5`, expected a boolean"},
      {"[true,false,false,false]", "invalid length 4, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct SortOptions"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.json, read_sort_options), c.message) << c.json;
  // Both spellings of the same options must produce equal values.
  EXPECT_EQ(read_ok(R"({"descending":true,"nulls_last":false,"maintain_order":false})", read_sort_options).value(),
            read_ok("[true,false,false]", read_sort_options).value());
}

}  // namespace
}  // namespace tavlo
