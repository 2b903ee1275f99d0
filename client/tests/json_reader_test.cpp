/*
 * Checks the JSON reader's whole-document parse, its error messages with line and column, and its
 * step-by-step Reader interface. parse returns a result with ok, value and error, and
 * error.to_string() gives the message followed by "at line L column C". Numbers are sorted into
 * UInt, NegInt and Float by form and range; objects keep each key at its first position with its
 * last value; nesting is capped by a depth budget. read_value_with drives a handler with each
 * piece in text order, while the step-by-step calls walk containers through begin_array/array_next
 * and begin_object/object_next, using mark and rewind to retry an element.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using tavlo::json::Array;
using tavlo::json::Object;
using tavlo::json::parse;
using tavlo::json::Reader;
using tavlo::json::Value;
using namespace std::string_literals;

// Records a failure but still returns the value, so later checks in the same test keep running.
Value parse_ok(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok) << text << ": " << r.error.to_string();
  return std::move(r.value);
}

// Returns the full message with its position, for comparison as exact text.
std::string parse_err(std::string_view text) {
  auto r = parse(text);
  EXPECT_FALSE(r.ok) << text;
  return r.error.to_string();
}

// ---- numbers ----

struct NumberCase {
  const char* text;
  Value::Kind kind;
  // Only the field that matches kind is read; the others stay zero.
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ReadsForm) {
  const NumberCase& c = GetParam();
  Value v = parse_ok(c.text);
  ASSERT_EQ(v.kind(), c.kind) << c.text;
  // Checks the accessor that matches the expected kind, and any other kind fails the test.
  switch (c.kind) {
    case Value::Kind::UInt: EXPECT_EQ(v.as_uint(), c.u) << c.text; break;
    case Value::Kind::NegInt: EXPECT_EQ(v.as_negint(), c.i) << c.text; break;
    case Value::Kind::Float:
      EXPECT_EQ(v.as_float(), c.d) << c.text;
      // Needed because -0.0 == 0.0 holds, so only the sign bit tells the negative zeros apart.
      EXPECT_EQ(std::signbit(v.as_float()), std::signbit(c.d)) << c.text;
      break;
    default: FAIL();
  }
}

// Integers with no fraction or exponent are UInt up to UINT64_MAX and NegInt down to INT64_MIN,
// and one past either limit becomes Float. "-0" becomes Float -0.0, and any "." or exponent gives
// Float, even for 1.0. Underflow rounds to a zero that keeps its sign, zero digits with a huge
// exponent stay 0.0, and a 30-digit integer becomes the nearest double.
INSTANTIATE_TEST_SUITE_P(
    Forms, NumberTest,
    ::testing::Values(
        NumberCase{"0", Value::Kind::UInt, 0},
        NumberCase{"7", Value::Kind::UInt, 7},
        NumberCase{"18446744073709551615", Value::Kind::UInt, UINT64_MAX},
        NumberCase{"18446744073709551616", Value::Kind::Float, 0, 0, 18446744073709551616.0},
        NumberCase{"-1", Value::Kind::NegInt, 0, -1},
        NumberCase{"-9223372036854775808", Value::Kind::NegInt, 0, INT64_MIN},
        NumberCase{"-9223372036854775809", Value::Kind::Float, 0, 0, -9223372036854775809.0},
        NumberCase{"-0", Value::Kind::Float, 0, 0, -0.0},
        NumberCase{"-0.0", Value::Kind::Float, 0, 0, -0.0},
        NumberCase{"0.0", Value::Kind::Float, 0, 0, 0.0},
        NumberCase{"1.0", Value::Kind::Float, 0, 0, 1.0},
        NumberCase{"1e2", Value::Kind::Float, 0, 0, 100.0},
        NumberCase{"1E+2", Value::Kind::Float, 0, 0, 100.0},
        NumberCase{"2.5e-1", Value::Kind::Float, 0, 0, 0.25},
        NumberCase{"0.1", Value::Kind::Float, 0, 0, 0.1},
        NumberCase{"1.7976931348623157e308", Value::Kind::Float, 0, 0, 1.7976931348623157e308},
        NumberCase{"5e-324", Value::Kind::Float, 0, 0, 5e-324},
        // Exact rounding: the halfway point between the two smallest
        // subnormals' neighbours, and a long digit string.
        NumberCase{"2.4703282292062328e-324", Value::Kind::Float, 0, 0, 5e-324},
        NumberCase{"0.30000000000000004", Value::Kind::Float, 0, 0, 0.30000000000000004},
        NumberCase{"1.5e-400", Value::Kind::Float, 0, 0, 0.0},
        NumberCase{"-1.5e-400", Value::Kind::Float, 0, 0, -0.0},
        NumberCase{"0.000e999999999999999999", Value::Kind::Float, 0, 0, 0.0},
        NumberCase{"123456789012345678901234567890", Value::Kind::Float, 0, 0, 1.2345678901234568e29}));

// Overflow to infinity is an error, not a value. The column is that of the number's last
// character, for example 9 for the "8" that ends -1.8e308.
TEST(JsonReader, OutOfRangeDoubleIsRefused) {
  EXPECT_EQ(parse_err("1e400"), "number out of range at line 1 column 5");
  EXPECT_EQ(parse_err("[-1.8e308]"), "number out of range at line 1 column 9");
  EXPECT_EQ(parse_err("1e99999999999999999999"), "number out of range at line 1 column 22");
}

// ---- strings ----

TEST(JsonReader, Strings) {
  EXPECT_EQ(parse_ok(R"("")").as_string(), "");
  EXPECT_EQ(parse_ok(R"("a\"b\\c\/d\b\f\n\r\t")").as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(parse_ok(R"("\u0041\u00e9\u20AC")").as_string(), "A\xc3\xa9\xe2\x82\xac");
  // The "s" suffix keeps the NUL byte; a plain "\0" would compare as an empty string.
  EXPECT_EQ(parse_ok(R"("\u0000")").as_string(), "\0"s);
  EXPECT_EQ(parse_ok(R"("\ud83d\ude00")").as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_ok("\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\"").as_string(), "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
  // Long plain runs go through the word-at-a-time scan.
  std::string long_text(1000, 'x');
  // Traced: 1000 x's with a backslash at 500, and an "n" inserted at 501, make 1001 characters.
  // The \n escape turns those two characters into one, so 1000 remain.
  long_text[500] = '\\';
  long_text.insert(501, "n");
  EXPECT_EQ(parse_ok(std::string("\"").append(long_text).append("\"")).as_string().size(), 1000u);
}

// name becomes each case's test-name suffix, so every name must be a distinct identifier.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string expected;
};

class ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTest, Reports) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(parse_err(c.text), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTest,
    ::testing::Values(
        ErrorCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"blank", " \n\t", "EOF while parsing a value at line 2 column 1"},
        ErrorCase{"trailing", "[1] x", "trailing characters at line 1 column 5"},
        ErrorCase{"trailing_value", "1 2", "trailing characters at line 1 column 3"},
        ErrorCase{"trailing_after_lines", "{\n}\n\n  ]", "trailing characters at line 4 column 3"},
        ErrorCase{"crlf_counts_lf", "[\r\n1,\r\n?]", "expected value at line 3 column 1"},
        ErrorCase{"bad_value", "[1, ?]", "expected value at line 1 column 5"},
        ErrorCase{"trailing_comma_array", "[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{"trailing_comma_object", "{\"a\":1 ,}", "trailing comma at line 1 column 9"},
        ErrorCase{"missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        ErrorCase{"missing_colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"unclosed_array", "[1, 2", "EOF while parsing a list at line 1 column 5"},
        ErrorCase{"unclosed_object", "{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        ErrorCase{"unclosed_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"bad_literal", "nul", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"wrong_literal", "trux", "invalid literal at line 1 column 4"},
        ErrorCase{"leading_zero", "01", "invalid number at line 1 column 2"},
        ErrorCase{"plus_sign", "+1", "expected value at line 1 column 1"},
        ErrorCase{"dot_no_digit", "1.", "EOF while parsing a value at line 1 column 2"},
        ErrorCase{"dot_then_e", "1.e5", "invalid number at line 1 column 3"},
        ErrorCase{"exp_no_digit", "1e+", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"minus_alone", "-x", "invalid number at line 1 column 2"},
        ErrorCase{"nan", "NaN", "expected value at line 1 column 1"},
        ErrorCase{"raw_control", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        ErrorCase{"raw_newline", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ErrorCase{"bad_escape", R"("\x")", "invalid escape at line 1 column 3"},
        ErrorCase{"bad_hex", R"("\u12G4")", "invalid \\u escape at line 1 column 6"},
        ErrorCase{"lone_low", R"("\udc00")", "lone surrogate in \\u escape at line 1 column 7"},
        ErrorCase{"lone_high_end", R"("\ud800")", "lone surrogate in \\u escape at line 1 column 7"},
        ErrorCase{"lone_high_text", R"("\ud800x")", "lone surrogate in \\u escape at line 1 column 7"},
        ErrorCase{"high_high", R"("\ud800\ud800")", "lone surrogate in \\u escape at line 1 column 13"},
        ErrorCase{"invalid_utf8", "\"a\xff\"", "invalid UTF-8 in string at line 1 column 3"},
        ErrorCase{"encoded_surrogate", "\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        ErrorCase{"overlong", "\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
        ErrorCase{"truncated_utf8", "\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// ---- objects ----

TEST(JsonReader, ObjectsKeepOrder) {
  // Members keep the order they have in the text; they are not sorted.
  Value v = parse_ok(R"({"b": 1, "a": [true, false, null], "c": {}})");
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].first, "b");
  EXPECT_EQ(o.members()[1].first, "a");
  EXPECT_EQ(o.members()[2].first, "c");
  EXPECT_EQ(o.members()[1].second, Value(Array{Value(true), Value(false), Value()}));
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  // A repeated key keeps its first position but takes the last value, so a ends with 5 and stays
  // first.
  Value v = parse_ok(R"({"a": 1, "b": 2, "a": 3, "c": 4, "a": 5})");
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].first, "a");
  EXPECT_EQ(o.members()[0].second, Value(5));
  EXPECT_EQ(o.members()[1].first, "b");
  EXPECT_EQ(o.members()[2].first, "c");
  // Keys compare after unescaping.
  Value w = parse_ok(R"({"a": 1, "\u0061": 2})");
  ASSERT_EQ(w.as_object().size(), 1u);
  EXPECT_EQ(w.as_object().members()[0].second, Value(2));
}

TEST(JsonReader, RepeatedKeysInLargeObject) {
  // Past the pairwise-check size: 2000 keys, each given twice, plus one
  // given three times; the order of first occurrences stays.
  std::string text = "{";
  // Round 0 gives k0 to k1999 the values 0 to 1999, and round 1 gives them 10000 + i. Each entry
  // ends with a comma, which the final k7 member follows.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 2000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(round * 10000 + i) + ",";
  text += "\"k7\":-1}";
  Value v = parse_ok(text);
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(o.members()[i].first, std::string("k").append(std::to_string(i)));
    // k7's third value, -1, replaces both earlier ones; every other key keeps its round-1 value.
    if (i == 7) EXPECT_EQ(o.members()[i].second, Value(-1));
    else EXPECT_EQ(o.members()[i].second, Value(10000 + i));
  }
}

// ---- nesting ----

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, DepthLimit) {
  // 127 nested arrays parse, and the 128th bracket is refused at its own column.
  EXPECT_TRUE(parse(nested(127)).ok);
  EXPECT_EQ(parse_err(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects.append("1").append(127, '}');
  EXPECT_TRUE(parse(objects).ok);
  // Wrapping adds one level, so the 127th "{" now opens level 128. It sits at column 2 + 5 × 126 =
  // 632, since "[" takes column 1 and each {"a": prefix takes five.
  EXPECT_EQ(parse_err("[" + objects + "]"), "recursion limit exceeded at line 1 column 632");
  // Deep but rejected documents do not exhaust the stack.
  EXPECT_EQ(parse_err(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

// ---- handlers ----

// Writes down what it is handed, with each container's nesting level.
struct RecordingHandler {
  using Slot = int;  // the level
  using ArrayFrame = int;
  using ObjectFrame = int;
  std::string log;
  void null(Slot) { log += "null "; }
  void boolean(Slot, bool b) { log += b ? "true " : "false "; }
  void uint(Slot, std::uint64_t u) { log += "u" + std::to_string(u) + " "; }
  void negint(Slot, std::int64_t i) { log += "i" + std::to_string(i) + " "; }
  void floating(Slot, double d) { log += "d" + std::to_string(d) + " "; }
  void string(Slot, std::string_view s) { log += "s:" + std::string(s) + " "; }
  // Hands back level + 1 as the frame, which element and member then pass to the children, so
  // nested containers log one level deeper.
  ArrayFrame begin_array(Slot level) {
    log.append("[").append(std::to_string(level)).append(" ");
    return level + 1;
  }
  Slot element(ArrayFrame& level) { return level; }
  void end_array(ArrayFrame&, Slot) { log += "] "; }
  ObjectFrame begin_object(Slot level) {
    log.append("{").append(std::to_string(level)).append(" ");
    return level + 1;
  }
  Slot member(ObjectFrame& level, std::string_view key) {
    log += "k:" + std::string(key) + " ";
    return level;
  }
  void end_object(ObjectFrame&, Slot) { log += "} "; }
};

TEST(JsonReader, HandlerIsHandedEachPieceInTextOrder) {
  const std::string text = R"( {"a": [1, -2, 0.5, "x\ty", null, true], "b": {}, "a": [[]]} )";
  Reader r(text);
  RecordingHandler h;
  // Starts at level 0. The log's d0.500000 is std::to_string's six-decimal form of 0.5, and the
  // tab reaches the handler already unescaped.
  ASSERT_TRUE(r.read_value_with(h, 0)) << r.error().to_string();
  EXPECT_TRUE(r.finish());
  // Repeated keys reach the handler as they come; merging them is its task.
  EXPECT_EQ(h.log, "{0 k:a [1 u1 i-2 d0.500000 s:x\ty null true ] k:b {1 } k:a [1 [2 ] ] } ");
  // Every container was closed, so the depth budget is whole again.
  EXPECT_EQ(r.depth_left(), tavlo::json::kDefaultDepthBudget);

  // Errors are the reader's own: the same message and position whatever the
  // handler.
  for (const char* bad : {"[1, {\"a\": tru}]", "{\"a\": [1,]}", "[[[", "\"\\ud800\"", "[1e400]"}) {
    Reader with_handler(bad);
    RecordingHandler ignored;
    EXPECT_FALSE(with_handler.read_value_with(ignored, 0));
    EXPECT_EQ(with_handler.error().to_string(), parse_err(bad));
  }
}

// ---- step by step ----

TEST(JsonReader, StepByStepArrayOfObjects) {
  Reader r(R"( [ {"name": "a", "x": [1, {"y": 2}]}, ["b"] ] )");
  ASSERT_TRUE(r.begin_array());
  bool more = false;
  std::vector<std::string> names;
  // array_next returns false on failure and sets more to false at the closing bracket, so the loop
  // stops for either; failed() below tells which one happened.
  while (r.array_next(more) && more) {
    Reader::Next kind;
    // peek reports the next value's kind without consuming it, so the matching begin call can
    // follow.
    ASSERT_TRUE(r.peek(kind));
    if (kind == Reader::Next::Object) {
      ASSERT_TRUE(r.begin_object());
      std::string key;
      while (r.object_next(key, more) && more) {
        if (key == "name") {
          std::string name;
          ASSERT_TRUE(r.read_string(name));
          names.push_back(name);
        } else {
          // Members other than name are skipped whole, nested arrays and objects included, before
          // the next object_next.
          ASSERT_TRUE(r.skip_value());
        }
      }
    } else {
      ASSERT_TRUE(r.begin_array());
      ASSERT_TRUE(r.array_next(more) && more);
      std::string name;
      ASSERT_TRUE(r.read_string(name));
      names.push_back(name);
      // This array_next meets the closing bracket and sets more to false.
      ASSERT_TRUE(r.array_next(more));
      EXPECT_FALSE(more);
    }
    more = true;
  }
  ASSERT_FALSE(r.failed()) << r.error().to_string();
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.depth_left(), tavlo::json::kDefaultDepthBudget);
}

TEST(JsonReader, RewindGoesBackToTheMarkAndForgetsAFailure) {
  // A shortcut tried on [{"k": "a\"b"}, 2], given up inside the object, then
  // the same element read whole.
  Reader r(R"([{"k": "a\"b", "x": tru}, 2])");
  ASSERT_TRUE(r.begin_array());
  bool more = false;
  ASSERT_TRUE(r.array_next(more) && more);
  // The mark is taken after array_next, so a rewind returns to the start of this element.
  const Reader::Mark mark = r.mark();
  ASSERT_TRUE(r.begin_object());
  std::string_view key, text;
  ASSERT_TRUE(r.object_next(key, more) && more);
  EXPECT_EQ(key, "k");
  ASSERT_TRUE(r.read_string(text));
  EXPECT_EQ(text, "a\"b");  // unescaped into the reader's buffer
  ASSERT_TRUE(r.object_next(key, more) && more);
  // x's value tru is not a literal, so the skip fails and the reader records the error.
  EXPECT_FALSE(r.skip_value());
  EXPECT_TRUE(r.failed());
  // Rewinding restores the position and clears the failure; the depth budget is again one below
  // full, which is the outer array's share.
  r.rewind(mark);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.depth_left(), tavlo::json::kDefaultDepthBudget - 1);
  EXPECT_FALSE(r.skip_value());
  // Reading the element again meets the same literal, reported at column 24, the "}" right after
  // tru.
  EXPECT_EQ(r.error().to_string(), "invalid literal at line 1 column 24");

  // This reader rewinds after entering the object without closing it.
  Reader ok(R"([{"k": "v"}, 2])");
  ASSERT_TRUE(ok.begin_array());
  ASSERT_TRUE(ok.array_next(more) && more);
  const Reader::Mark before = ok.mark();
  ASSERT_TRUE(ok.begin_object());
  ASSERT_TRUE(ok.object_next(key, more) && more);
  ok.rewind(before);
  // Skips the whole object from the mark and leaves the reader just after it.
  ASSERT_TRUE(ok.skip_value());
  // The array's state came back too: a comma is now needed before 2.
  ASSERT_TRUE(ok.array_next(more) && more);
  ASSERT_TRUE(ok.skip_value());
  ASSERT_TRUE(ok.array_next(more));
  EXPECT_FALSE(more);
  EXPECT_TRUE(ok.finish());
}

// Type mismatches name what was found and what was expected; begin_object takes the expected
// description for the message.
TEST(JsonReader, StepByStepErrors) {
  {
    Reader r(R"({"name": "a"})");
    EXPECT_FALSE(r.begin_array());
    // Reported at column 1, the "{" found instead of "[".
    EXPECT_EQ(r.error().to_string(), "invalid type: map, expected a sequence at line 1 column 1");
  }
  {
    Reader r("");
    EXPECT_FALSE(r.begin_array());
    EXPECT_EQ(r.error().to_string(), "EOF while parsing a value at line 1 column 0");
  }
  {
    Reader r("[ \"a\\tb\" ]");
    ASSERT_TRUE(r.begin_array());
    EXPECT_FALSE(r.begin_object("struct Node"));
    // The found string is shown escaped again, with the column at its closing quote.
    EXPECT_EQ(r.error().to_string(), "invalid type: string \"a\\tb\", expected struct Node at line 1 column 8");
  }
  {
    struct Shown { const char* text; const char* error; };
    // The column is the last byte of the scalar found, or only the opening bracket for an array.
    // An out-of-range number gives the range error, not the type error.
    const Shown cases[] = {
        {"[1.5]", "invalid type: floating point `1.5`, expected a string at line 1 column 4"},
        {"[ -3]", "invalid type: integer `-3`, expected a string at line 1 column 4"},
        {"[18446744073709551615]", "invalid type: integer `18446744073709551615`, expected a string at line 1 column 21"},
        {"[true]", "invalid type: boolean `true`, expected a string at line 1 column 5"},
        {"[null]", "invalid type: null, expected a string at line 1 column 5"},
        {"[[1]]", "invalid type: sequence, expected a string at line 1 column 2"},
        {"[1e400]", "number out of range at line 1 column 6"},
    };
    for (const Shown& c : cases) {
      Reader r(c.text);
      bool more;
      ASSERT_TRUE(r.begin_array());
      ASSERT_TRUE(r.array_next(more) && more);
      std::string s;
      EXPECT_FALSE(r.read_string(s));
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  {
    // Caller errors: at the current position, or after the next byte.
    Reader r("[\n  {\"a\": 1}\n  , 5]");
    ASSERT_TRUE(r.begin_array());
    bool more;
    ASSERT_TRUE(r.array_next(more) && more);
    ASSERT_TRUE(r.skip_value());
    EXPECT_FALSE(r.fail("missing field `name`"));
    EXPECT_EQ(r.error().to_string(), "missing field `name` at line 2 column 10");
    EXPECT_FALSE(r.fail_at_next("trailing characters"));
    EXPECT_EQ(r.error().to_string(), "trailing characters at line 3 column 3");
  }
  {
    // With a depth budget of 2, the outer array fits but the inner one is refused at its bracket,
    // column 2.
    Reader r("[[1]]", 2);
    ASSERT_TRUE(r.begin_array());
    bool more;
    ASSERT_TRUE(r.array_next(more) && more);
    EXPECT_FALSE(r.begin_array());
    EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 2");
  }
}

TEST(JsonReader, DescribeFound) {
  using tavlo::json::describe_found;
  EXPECT_EQ(describe_found(Value(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_found(Value(1e20)), "floating point `1e20`");
  EXPECT_EQ(describe_found(Value(1.5e-7)), "floating point `1.5e-7`");
  EXPECT_EQ(describe_found(Value(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(describe_found(Value(1e15)), "floating point `1000000000000000.0`");
  EXPECT_EQ(describe_found(Value(1e16)), "floating point `1e16`");
  EXPECT_EQ(describe_found(Value(12.25)), "floating point `12.25`");
  EXPECT_EQ(describe_found(Value(0.00001)), "floating point `0.00001`");
  EXPECT_EQ(describe_found(Value(1e-6)), "floating point `1e-6`");
  EXPECT_EQ(describe_found(Value(5e-324)), "floating point `5e-324`");
  EXPECT_EQ(describe_found(Value(1.7976931348623157e308)), "floating point `1.7976931348623157e308`");
  EXPECT_EQ(describe_found(Value(std::int64_t{-5})), "integer `-5`");
  EXPECT_EQ(describe_found(Value("e\xcc\x81")), "string \"e\\u{301}\"");
  // Containers are named by kind only, without their contents.
  EXPECT_EQ(describe_found(Value(Object())), "map");
  EXPECT_EQ(describe_found(Value(Array())), "sequence");
}

}  // namespace
