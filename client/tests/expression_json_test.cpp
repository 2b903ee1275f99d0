/*
 * Checks the exact text the expression serializer produces for every model variant. The main check
 * compares whole compact strings, and a few values are also checked in pretty layout. A shared
 * table from expression_cases feeds two tests: one compares compact output with the expected text,
 * and the other squeezes whitespace out of the pretty output and requires the same text, so each
 * case covers both layouts. Other tests drive a Writer directly through the lower-level serialize_
 * helpers for node references, aggregations, records, level operations and enumeration names. X
 * expands placeholders so the column-reference JSON in expected strings is written only once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsl/expression_json.h"
#include "expression_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;
using json::Layout;
using json::Writer;

// Compact JSON of a reference that has only a column name: the Node value is the bare column
// string, not a pair.
const char kA[] = R"({"Value":{"Node":"a"}})";
const char kB[] = R"({"Value":{"Node":"b"}})";

std::string X(const char* tpl) {
  // Replaces $a and $b with the JSON of col("a") / col("b").
  std::string s(tpl), out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The i + 1 < s.size() test keeps a trailing '$' from reading past the end. A '$' before any
    // letter other than a or b is copied unchanged, so "$c" stays literal.
    if (s[i] == '$' && i + 1 < s.size() && (s[i + 1] == 'a' || s[i + 1] == 'b')) {
      out += s[i + 1] == 'a' ? kA : kB;
      // Skips the placeholder letter so it is not copied again after the substituted JSON, e.g.
      // "[$a]" becomes "[" + kA + "]".
      ++i;
    } else {
      // Every character outside a placeholder is copied byte for byte, including quotes and braces
      // of the template.
      out += s[i];
    }
  }
  return out;
}

// The same expression in both layouts. Compact output has no spaces at all. Pretty output puts
// each key on its own line, indents two spaces per depth, adds one space after each colon and has
// no trailing newline after the closing brace.
TEST(ExpressionJson, WorkedExampleCompactAndPretty) {
  Expression e = add(col("a"), lit_int(1));
  EXPECT_EQ(expression_to_json(e),
            R"({"BinaryExpression":{"operator":"Add","left":{"Value":{"Node":"a"}},"right":{"Value":{"Int":1}}}})");
  EXPECT_EQ(expression_to_json(e, Layout::Pretty),
            "{\n"
            "  \"BinaryExpression\": {\n"
            "    \"operator\": \"Add\",\n"
            "    \"left\": {\n"
            "      \"Value\": {\n"
            "        \"Node\": \"a\"\n"
            "      }\n"
            "    },\n"
            "    \"right\": {\n"
            "      \"Value\": {\n"
            "        \"Int\": 1\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
}

// Over with partitions but no ordering writes order_by as null rather than leaving the key out.
// condition_to_json writes a condition bare, and embedding it in an expression wraps it under a
// Condition key. Equals and StartsWith are positional arrays ending in their boolean flag.
TEST(ExpressionJson, SecondWorkedExamples) {
  Expression over(Expression::Over{bx(col("x")), exprs(col("g")), std::nullopt,
                                   WindowMapping::GroupsToRows});
  EXPECT_EQ(expression_to_json(over),
            R"({"Over":{"input":{"Value":{"Node":"x"}},"partition_by":[{"Value":{"Node":"g"}}],"order_by":null,"options":"GroupsToRows"}})");
  Condition c = eq(col("a"), lit_str("x"));
  EXPECT_EQ(condition_to_json(c), R"({"Equals":[{"Value":{"Node":"a"}},{"Value":{"String":"x"}},false]})");
  EXPECT_EQ(expression_to_json(cond_expr(c)),
            R"({"Condition":{"Equals":[{"Value":{"Node":"a"}},{"Value":{"String":"x"}},false]}})");
  EXPECT_EQ(expression_to_json(cond_expr(Condition(Condition::StartsWith{col("a"), "x", false}))),
            R"({"Condition":{"StartsWith":[{"Value":{"Node":"a"}},"x",false]}})");
}

// One named expected serialization; the name is streamed into the failure message so a failing
// entry of the table can be identified.
struct Case {
  const char* name;
  Expression expr;
  std::string json;
};

// Builds the case table shared by the compact test and the pretty/compact agreement test, so any
// case added here is checked in both layouts. Expected texts use $a and $b, which X expands before
// the comparison.
std::vector<Case> expression_cases() {
  std::vector<Case> v;
  // Takes the expression and text by value and moves them into the new entry, so each call builds
  // fresh values.
  auto add_case = [&](const char* n, Expression e, std::string j) { v.push_back({n, std::move(e), std::move(j)}); };
  // Expression variants.
  add_case("StringConcat", Expression(Expression::StringConcat{exprs(col("a"), col("b")), "-", true}),
           X(R"({"StringConcat":{"expressions":[$a,$b],"separator":"-","ignore_nulls":true}})"));
  add_case("Coalesce", Expression(Expression::Coalesce{exprs(col("a"), col("b"))}), X(R"({"Coalesce":[$a,$b]})"));
  // A Coalesce with no inputs still writes an empty array, not null and not a missing value.
  add_case("CoalesceEmpty", Expression(Expression::Coalesce{}), R"({"Coalesce":[]})");
  add_case("Null", Expression(Expression::Null{bx(col("a"))}), X(R"({"Null":$a})"));
  add_case("BinaryDivide", bin(BinaryOperator::Divide, col("a"), col("b")),
           X(R"({"BinaryExpression":{"operator":"Divide","left":$a,"right":$b}})"));
  add_case("BinarySubtract", bin(BinaryOperator::Subtract, col("a"), col("b")),
           X(R"({"BinaryExpression":{"operator":"Subtract","left":$a,"right":$b}})"));
  add_case("BinaryMultiply", bin(BinaryOperator::Multiply, col("a"), col("b")),
           X(R"({"BinaryExpression":{"operator":"Multiply","left":$a,"right":$b}})"));
  // Round writes input, decimals and round_mode by name, with the mode as its enumerator name.
  add_case("Round", Expression(Expression::Round{bx(col("a")), 2, RoundMode::HalfToEven}),
           X(R"({"Round":{"input":$a,"decimals":2,"round_mode":"HalfToEven"}})"));
  // A ten-digit decimals value is written digit for digit as an unsigned number, with no sign or
  // exponent.
  add_case("RoundAway", Expression(Expression::Round{bx(col("a")), 4294967295u, RoundMode::HalfAwayFromZero}),
           X(R"({"Round":{"input":$a,"decimals":4294967295,"round_mode":"HalfAwayFromZero"}})"));
  // A negative offset keeps its sign in the output.
  add_case("RowNumber", Expression(Expression::RowNumber{-3}), R"({"RowNumber":{"offset":-3}})");
  add_case("Sort", Expression(Expression::Sort{bx(col("a")), SortOptions{true, false, true}}),
           X(R"({"Sort":{"input":$a,"sort_options":{"descending":true,"nulls_last":false,"maintain_order":true}}})"));
  // An empty partition list is written as [], unlike the null of OverBare. When order_by is
  // present it becomes a two-element array: the key list first, then the sort options object.
  add_case("OverOrdered",
           Expression(Expression::Over{bx(col("a")), std::vector<Expression>{},
                                       Expression::OrderBy{{}, SortOptions{false, true, false}},
                                       WindowMapping::Explode}),
           X(R"({"Over":{"input":$a,"partition_by":[],"order_by":[[],{"descending":false,"nulls_last":true,"maintain_order":false}],"options":"Explode"}})"));
  add_case("OverBare", Expression(Expression::Over{bx(col("a")), std::nullopt, std::nullopt, WindowMapping::GroupsToRows}),
           X(R"({"Over":{"input":$a,"partition_by":null,"order_by":null,"options":"GroupsToRows"}})"));
  {
    // The first rule has no priority and writes null. The second uses a field-less condition,
    // which is written as the bare string "False" instead of an object.
    std::vector<Rule> rules;
    rules.push_back(Rule{eq(col("a"), lit_int(1)), lit_str("one"), std::nullopt});
    rules.push_back(Rule{Condition(Condition::False{}), lit_str("two"), -7});
    // Rules keep their order, and the default expression follows the rules under the key default.
    add_case("RuleSet", Expression(box(RuleSet{std::move(rules), col("b")})),
             X(R"({"RuleSet":{"rules":[{"condition":{"Equals":[$a,{"Value":{"Int":1}},false]},"on_match":{"Value":{"String":"one"}},"priority":null},{"condition":"False","on_match":{"Value":{"String":"two"}},"priority":-7}],"default":$b}})"));
  }
  // A field-less condition inside an expression keeps the Condition wrapper around the bare
  // string.
  add_case("ConditionTrue", cond_expr(Condition(Condition::True{})), R"({"Condition":"True"})");
  // AggExpression variants.
  add_case("Min", agg(AggExpression::Min{bx(col("a")), false}), X(R"({"AggExpression":{"Min":{"input":$a,"propagate_nans":false}}})"));
  add_case("Max", agg(AggExpression::Max{bx(col("a")), true}), X(R"({"AggExpression":{"Max":{"input":$a,"propagate_nans":true}}})"));
  add_case("First", agg(AggExpression::First{bx(col("a"))}), X(R"({"AggExpression":{"First":$a}})"));
  add_case("Last", agg(AggExpression::Last{bx(col("a"))}), X(R"({"AggExpression":{"Last":$a}})"));
  add_case("Sum", agg(AggExpression::Sum{bx(col("a"))}), X(R"({"AggExpression":{"Sum":$a}})"));
  add_case("Product", agg(AggExpression::Product{bx(col("a"))}), X(R"({"AggExpression":{"Product":$a}})"));
  // Count, StandardDeviation and Variance carry a second value and are written as [input, value]
  // arrays. The values 1 and 255 show small unsigned numbers written unchanged.
  add_case("Count", agg(AggExpression::Count{bx(col("a")), false}), X(R"({"AggExpression":{"Count":[$a,false]}})"));
  add_case("Mean", agg(AggExpression::Mean{bx(col("a"))}), X(R"({"AggExpression":{"Mean":$a}})"));
  add_case("Median", agg(AggExpression::Median{bx(col("a"))}), X(R"({"AggExpression":{"Median":$a}})"));
  add_case("Std", agg(AggExpression::StandardDeviation{bx(col("a")), 1}), X(R"({"AggExpression":{"StandardDeviation":[$a,1]}})"));
  add_case("Var", agg(AggExpression::Variance{bx(col("a")), 255}), X(R"({"AggExpression":{"Variance":[$a,255]}})"));
  // Len has no input, so it is written as a bare string under AggExpression.
  add_case("Len", agg(AggExpression::Len{}), R"({"AggExpression":"Len"})");
  add_case("NUnique", agg(AggExpression::NUnique{bx(col("a"))}), X(R"({"AggExpression":{"NUnique":$a}})"));
  // MathFn variants.
  add_case("Abs", math(MathFn::Abs{bx(col("a"))}), X(R"({"MathFn":{"Abs":$a}})"));
  add_case("NaturalLog", math(MathFn::NaturalLog{bx(col("a"))}), X(R"({"MathFn":{"NaturalLog":$a}})"));
  add_case("Exp", math(MathFn::Exp{bx(col("a"))}), X(R"({"MathFn":{"Exp":$a}})"));
  // A whole-valued float base keeps its decimal point: 2.0, not 2.
  add_case("Log", math(MathFn::Log{bx(col("a")), 2.0}), X(R"({"MathFn":{"Log":{"input":$a,"base":2.0}}})"));
  // A NaN base is written as null, because JSON has no NaN literal.
  add_case("LogNaN", math(MathFn::Log{bx(col("a")), std::nan("")}), X(R"({"MathFn":{"Log":{"input":$a,"base":null}}})"));
  add_case("Pow", math(MathFn::Pow{bx(col("a")), bx(col("b"))}), X(R"({"MathFn":{"Pow":{"input":$a,"power":$b}}})"));
  add_case("Sqrt", math(MathFn::Sqrt{bx(col("a"))}), X(R"({"MathFn":{"Sqrt":$a}})"));
  add_case("Sin", math(MathFn::Sin{bx(col("a"))}), X(R"({"MathFn":{"Sin":$a}})"));
  add_case("Cos", math(MathFn::Cos{bx(col("a"))}), X(R"({"MathFn":{"Cos":$a}})"));
  add_case("Tan", math(MathFn::Tan{bx(col("a"))}), X(R"({"MathFn":{"Tan":$a}})"));
  add_case("ArcSin", math(MathFn::ArcSin{bx(col("a"))}), X(R"({"MathFn":{"ArcSin":$a}})"));
  add_case("ArcCos", math(MathFn::ArcCos{bx(col("a"))}), X(R"({"MathFn":{"ArcCos":$a}})"));
  add_case("ArcTan", math(MathFn::ArcTan{bx(col("a"))}), X(R"({"MathFn":{"ArcTan":$a}})"));
  // Rank options are written as a nested object, and a missing seed is null.
  add_case("Rank", math(MathFn::Rank{bx(col("a")), RankOptions{RankMethod::Dense, true}, std::nullopt}),
           X(R"({"MathFn":{"Rank":{"input":$a,"rank_options":{"method":"Dense","descending":true},"seed":null}}})"));
  // The largest uint64 seed must be written in full, without wrapping to a negative number.
  add_case("RankSeed",
           math(MathFn::Rank{bx(col("a")), RankOptions{RankMethod::Random, false}, std::numeric_limits<std::uint64_t>::max()}),
           X(R"({"MathFn":{"Rank":{"input":$a,"rank_options":{"method":"Random","descending":false},"seed":18446744073709551615}}})"));
  // StringFn variants.
  add_case("Zfill", strfn(StringFn::Zfill{bx(col("a")), bx(lit_int(5))}), X(R"({"StringFn":{"Zfill":{"input":$a,"len":{"Value":{"Int":5}}}}})"));
  add_case("Uppercase", strfn(StringFn::Uppercase{bx(col("a"))}), X(R"({"StringFn":{"Uppercase":$a}})"));
  add_case("Lowercase", strfn(StringFn::Lowercase{bx(col("a"))}), X(R"({"StringFn":{"Lowercase":$a}})"));
  // ReplaceN always writes all five keys; a missing n appears as null, as ReplaceOne's n of 1
  // shows by contrast.
  add_case("ReplaceAll", strfn(StringFn::ReplaceN{bx(col("a")), bx(lit_str("x")), bx(lit_str("y")), true, std::nullopt}),
           X(R"({"StringFn":{"ReplaceN":{"input":$a,"pattern":{"Value":{"String":"x"}},"value":{"Value":{"String":"y"}},"literal":true,"n":null}}})"));
  add_case("ReplaceOne", strfn(StringFn::ReplaceN{bx(col("a")), bx(lit_str("x")), bx(lit_str("y")), false, 1}),
           X(R"({"StringFn":{"ReplaceN":{"input":$a,"pattern":{"Value":{"String":"x"}},"value":{"Value":{"String":"y"}},"literal":false,"n":1}}})"));
  // The strip functions write their second operand under chars, prefix or suffix, depending on the
  // variant.
  add_case("StripChars", strfn(StringFn::StripChars{bx(col("a")), bx(col("b"))}), X(R"({"StringFn":{"StripChars":{"input":$a,"chars":$b}}})"));
  add_case("StripCharsEnd", strfn(StringFn::StripCharsEnd{bx(col("a")), bx(col("b"))}), X(R"({"StringFn":{"StripCharsEnd":{"input":$a,"chars":$b}}})"));
  add_case("StripCharsStart", strfn(StringFn::StripCharsStart{bx(col("a")), bx(col("b"))}), X(R"({"StringFn":{"StripCharsStart":{"input":$a,"chars":$b}}})"));
  add_case("StripPrefix", strfn(StringFn::StripPrefix{bx(col("a")), bx(col("b"))}), X(R"({"StringFn":{"StripPrefix":{"input":$a,"prefix":$b}}})"));
  add_case("StripSuffix", strfn(StringFn::StripSuffix{bx(col("a")), bx(col("b"))}), X(R"({"StringFn":{"StripSuffix":{"input":$a,"suffix":$b}}})"));
  // PredicateValue variants.
  add_case("NullInt", lit(PredicateValue::Null{DataType::Int}), R"({"Value":{"Null":"Int"}})");
  add_case("NullDateTime", lit(PredicateValue::Null{DataType::DateTime}), R"({"Value":{"Null":"DateTime"}})");
  add_case("Bool", lit_bool(true), R"({"Value":{"Bool":true}})");
  // The most negative int64 must be written exactly, digit for digit.
  add_case("IntMin", lit_int(std::numeric_limits<std::int64_t>::min()), R"({"Value":{"Int":-9223372036854775808}})");
  // A whole-valued float is written with a trailing .0, so 1.0 does not print as the integer 1.
  add_case("Dec", lit_float(1.0), R"({"Value":{"Dec":1.0}})");
  // NaN and negative infinity both serialize as null under Dec.
  add_case("DecNaN", lit_float(std::nan("")), R"({"Value":{"Dec":null}})");
  add_case("DecInf", lit_float(-INFINITY), R"({"Value":{"Dec":null}})");
  // 0.1 + 0.2 is not exactly 0.3 in binary floating point. The expected seventeen significant
  // digits show that floats are written with enough digits to round-trip, not rounded for display.
  add_case("DecSum", lit_float(0.1 + 0.2), R"({"Value":{"Dec":0.30000000000000004}})");
  add_case("String", lit_str("q\"b\\n\nt\t\x01/\xc3\xa9"), "{\"Value\":{\"String\":\"q\\\"b\\\\n\\nt\\t\\u0001/\xc3\xa9\"}}");
  // Dates are written as zero-padded YYYY-MM-DD strings.
  add_case("Date", lit(PredicateValue::Date{CivilDate{2025, 1, 31}}), R"({"Value":{"Date":"2025-01-31"}})");
  // The last field, 500000000, appears as .5, so it counts billionths of a second and trailing
  // zeros of the fraction are dropped.
  add_case("DateTime", lit(PredicateValue::DateTime{CivilDateTime{{2025, 1, 31}, 10, 30, 0, 500000000}}),
           R"({"Value":{"DateTime":"2025-01-31T10:30:00.5"}})");
  // A reference with a node name different from its column is written as a [node, column] pair.
  add_case("NodeLeft", col2("__LEFT__", "a"), R"({"Value":{"Node":["__LEFT__","a"]}})");
  return v;
}

// Compact output of every table entry must match its expected text exactly.
TEST(ExpressionJson, EveryExpressionVariantCompact) {
  for (const Case& c : expression_cases()) {
    EXPECT_EQ(expression_to_json(c.expr), c.json) << c.name;
  }
}

// Covers every Condition shape. Comparisons are two-element arrays, Equals and the string tests
// add a trailing flag, Between has three operands, field-less conditions are bare strings, And and
// Or hold arrays even when empty, and IsEmpty and Not wrap their single input directly.
TEST(ExpressionJson, EveryConditionVariantCompact) {
  struct CCase {
    Condition cond;
    std::string json;
  };
  std::vector<CCase> cases;
  // These lambdas give a fresh column each call, since each Condition takes its operands by value.
  auto a = [] { return col("a"); };
  auto b = [] { return col("b"); };
  cases.push_back({eq(a(), b()), X(R"({"Equals":[$a,$b,false]})")});
  cases.push_back({Condition(Condition::Equals{a(), b(), true}), X(R"({"Equals":[$a,$b,true]})")});
  cases.push_back({Condition(Condition::Less{a(), b()}), X(R"({"Less":[$a,$b]})")});
  cases.push_back({Condition(Condition::LessOrEqual{a(), b()}), X(R"({"LessOrEqual":[$a,$b]})")});
  cases.push_back({Condition(Condition::Greater{a(), b()}), X(R"({"Greater":[$a,$b]})")});
  cases.push_back({Condition(Condition::GreaterOrEqual{a(), b()}), X(R"({"GreaterOrEqual":[$a,$b]})")});
  cases.push_back({Condition(Condition::Between{a(), b(), lit_int(3)}), X(R"({"Between":[$a,$b,{"Value":{"Int":3}}]})")});
  cases.push_back({Condition(Condition::StartsWith{a(), "x", false}), X(R"({"StartsWith":[$a,"x",false]})")});
  cases.push_back({Condition(Condition::EndsWith{a(), "y", true}), X(R"({"EndsWith":[$a,"y",true]})")});
  // An empty search text is still written as "".
  cases.push_back({Condition(Condition::Contains{a(), "", false}), X(R"({"Contains":[$a,"",false]})")});
  cases.push_back({Condition(Condition::IsEmpty{a()}), X(R"({"IsEmpty":$a})")});
  cases.push_back({Condition(Condition::True{}), R"("True")"});
  cases.push_back({Condition(Condition::False{}), R"("False")"});
  // An And with no inputs writes an empty array.
  cases.push_back({Condition(Condition::And{}), R"({"And":[]})"});
  {
    std::vector<Condition> two;
    two.push_back(Condition(Condition::True{}));
    two.push_back(Condition(Condition::IsEmpty{a()}));
    // Inside Or, a field-less condition stays a bare string next to object-shaped siblings.
    cases.push_back({Condition(Condition::Or{std::move(two)}), X(R"({"Or":["True",{"IsEmpty":$a}]})")});
  }
  cases.push_back({Condition(Condition::Not{box(Condition(Condition::False{}))}), R"({"Not":"False"})"});
  for (const CCase& c : cases) EXPECT_EQ(condition_to_json(c.cond), c.json);
}

// A reference collapses to its column string when the node name is empty or equal to the column;
// otherwise it becomes a pair. So ("a","a") gives "a", ("","") gives "", and ("n","") stays a
// pair.
TEST(ExpressionJson, NodeRefForms) {
  struct R {
    const char* node;
    const char* column;
    const char* json;
  } cases[] = {
      {"", "a", R"("a")"},           {"a", "a", R"("a")"},
      {"n", "", R"(["n",""])"},      {"", "", R"("")"},
      {"__RIGHT__", "b", R"(["__RIGHT__","b"])"},
  };
  for (const R& r : cases) {
    // A default-constructed Writer is compact, so each node reference is written with no
    // whitespace.
    Writer w;
    serialize_node_ref(w, ref(r.node, r.column));
    EXPECT_EQ(w.str(), r.json) << r.node << "/" << r.column;
  }
  // Pretty: the pair's names on their own lines one level deeper.
  Writer w = Writer::pretty();
  w.begin_object();
  w.key("k");
  serialize_node_ref(w, ref("n", "c"));
  w.end_object();
  EXPECT_EQ(w.str(), "{\n  \"k\": [\n    \"n\",\n    \"c\"\n  ]\n}");
}

// Aggregations use the same short form for their references: Median of ("a","a") prints just "a".
// Weighted variants are objects with value and weight keys.
TEST(ExpressionJson, AggregationsAndRecords) {
  struct A {
    Aggregation agg;
    const char* json;
  } cases[] = {
      {Aggregation{Aggregation::Sum{ref("", "a")}}, R"({"Sum":"a"})"},
      {Aggregation{Aggregation::Avg{ref("t", "a")}}, R"({"Avg":["t","a"]})"},
      {Aggregation{Aggregation::Median{ref("a", "a")}}, R"({"Median":"a"})"},
      {Aggregation{Aggregation::WeightedSum{ref("", "v"), ref("", "w")}}, R"({"WeightedSum":{"value":"v","weight":"w"}})"},
      {Aggregation{Aggregation::WeightedAvg{ref("", "v"), ref("t", "w")}}, R"({"WeightedAvg":{"value":"v","weight":["t","w"]}})"},
      {Aggregation{Aggregation::WeightedMedian{ref("", "v"), ref("", "w")}}, R"({"WeightedMedian":{"value":"v","weight":"w"}})"},
      {Aggregation{Aggregation::Unique{ref("", "u")}}, R"({"Unique":"u"})"},
  };
  for (const A& a : cases) {
    Writer w;
    serialize_aggregation(w, a.agg);
    EXPECT_EQ(w.str(), a.json);
  }
  // Several helpers write into one array, so the commas between siblings are checked too. The
  // array holds a SortBy object, a data type name, a name with an escaped quote, null or
  // {start,end} for level ranges, null or text for optional strings, and null or a number for
  // optional int fields.
  Writer w;
  w.begin_array();
  serialize_sort_by(w, SortBy{col("a"), true, false});
  serialize_data_type(w, DataType::Date);
  serialize_name_via_display(w, SharedName("n\"1"));
  serialize_level_range(w, std::nullopt);
  serialize_level_range(w, LevelRange{0, 2});
  serialize_optional_string(w, std::nullopt);
  serialize_optional_string(w, std::string(":"));
  // write_optional_int_field writes only a key and its value, so the caller opens and closes the
  // enclosing object.
  w.begin_object();
  write_optional_int_field(w, "offset", std::nullopt);
  write_optional_int_field(w, "n", -5);
  w.end_object();
  w.end_array();
  EXPECT_EQ(w.str(),
            X(R"([{"by":$a,"descending":true,"nulls_last":false},"Date","n\"1",null,{"start":0,"end":2},null,":",{"offset":null,"n":-5}])"));
}

// Each entry is a [range-or-null, operation] pair. Limit writes offset and limit by name, Sort
// writes an array of SortBy objects, and Filter writes its condition, here the bare "True".
TEST(ExpressionJson, LevelOperations) {
  std::vector<LevelOperationEntry> entries;
  entries.push_back({std::nullopt, LevelOperation{LevelOperation::Limit{std::nullopt, 5u}}});
  std::vector<SortBy> keys;
  keys.push_back(SortBy{col("a"), true, false});
  entries.push_back({LevelRange{0, 2}, LevelOperation{LevelOperation::Sort{std::move(keys)}}});
  entries.push_back({LevelRange{1, 1}, LevelOperation{LevelOperation::Filter{Condition(Condition::True{})}}});
  Writer w;
  serialize_level_operation_entries(w, entries);
  EXPECT_EQ(w.str(),
            X(R"([[null,{"Limit":{"offset":null,"limit":5}}],[{"start":0,"end":2},{"Sort":[{"by":$a,"descending":true,"nulls_last":false}]}],[{"start":1,"end":1},{"Filter":"True"}]])"));
}

// Unit enumerations are written as their names. Data types and rank options are appended to one
// string and compared once at the end, while each binary operator is checked through a whole
// expression.
TEST(ExpressionJson, UnitEnumerationsByName) {
  std::string all;
  for (DataType t : {DataType::Int, DataType::Float, DataType::String, DataType::Bool, DataType::Date,
                     DataType::DateTime}) {
    Writer w;
    serialize_data_type(w, t);
    all += w.str();
  }
  for (auto [op, name] : {std::pair{BinaryOperator::Add, "Add"}, std::pair{BinaryOperator::Subtract, "Subtract"},
                          std::pair{BinaryOperator::Multiply, "Multiply"}, std::pair{BinaryOperator::Divide, "Divide"}})
    EXPECT_EQ(expression_to_json(bin(op, lit_int(1), lit_int(2))),
              std::string(R"({"BinaryExpression":{"operator":")") + name +
                  R"(","left":{"Value":{"Int":1}},"right":{"Value":{"Int":2}}}})");
  for (RankMethod m : {RankMethod::Average, RankMethod::Min, RankMethod::Max, RankMethod::Dense,
                       RankMethod::Ordinal, RankMethod::Random}) {
    Writer w;
    serialize_rank_options(w, RankOptions{m, false});
    all += w.str();
  }
  EXPECT_EQ(all,
            R"("Int""Float""String""Bool""Date""DateTime")"
            R"({"method":"Average","descending":false}{"method":"Min","descending":false})"
            R"({"method":"Max","descending":false}{"method":"Dense","descending":false})"
            R"({"method":"Ordinal","descending":false}{"method":"Random","descending":false})");
}

// In pretty layout an empty array stays as [] on one line, and null stays inline after its key.
TEST(ExpressionJson, PrettyLayoutEdgeCases) {
  Expression over(Expression::Over{bx(col("a")), std::vector<Expression>{}, std::nullopt,
                                   WindowMapping::GroupsToRows});
  EXPECT_EQ(expression_to_json(over, Layout::Pretty),
            "{\n"
            "  \"Over\": {\n"
            "    \"input\": {\n"
            "      \"Value\": {\n"
            "        \"Node\": \"a\"\n"
            "      }\n"
            "    },\n"
            "    \"partition_by\": [],\n"
            "    \"order_by\": null,\n"
            "    \"options\": \"GroupsToRows\"\n"
            "  }\n"
            "}");
  // Starting depth and a custom indent unit belong to the output.
  Writer w = Writer::pretty("\t", 1);
  serialize_condition(w, Condition(Condition::Not{box(Condition(Condition::True{}))}));
  EXPECT_EQ(w.str(), "{\n\t\t\"Not\": \"True\"\n\t}");
}

TEST(ExpressionJson, PrettyAndCompactAgreeOutsideWhitespace) {
  // Removing all whitespace outside strings from the pretty text gives the compact text.
  for (const Case& c : expression_cases()) {
    // Inside a string each character is kept, and a backslash also copies the next character, so
    // an escaped quote does not end the string. Outside strings only spaces and newlines are
    // dropped, so the test also fails if the default pretty layout adds any other whitespace.
    std::string pretty = expression_to_json(c.expr, Layout::Pretty), squeezed;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
      char ch = pretty[i];
      if (in_string) {
        squeezed += ch;
        if (ch == '\\') squeezed += pretty[++i];
        else if (ch == '"') in_string = false;
      } else if (ch == '"') {
        in_string = true;
        squeezed += ch;
      } else if (ch != ' ' && ch != '\n') {
        squeezed += ch;
      }
    }
    EXPECT_EQ(squeezed, c.json) << c.name;
  }
}

}  // namespace
}  // namespace tavlo
