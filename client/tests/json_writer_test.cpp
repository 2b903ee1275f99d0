/*
 * Tests the JSON text writer at two levels: the free append_* formatters, and the Writer class
 * that builds whole documents. Each formatter case appends to a fresh std::string and compares the
 * complete text. Each Writer case makes begin/end calls in nesting order and then reads str(). The
 * float tests pin exact text for chosen values. They also require a bit-exact round trip through
 * std::from_chars for random bit patterns, so the shortest digits chosen must still identify the
 * value exactly.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "json/value.h"

namespace tavlo::json {
namespace {

// Appends to an empty string so each result holds only this value's text.
std::string jf(double v) {
  std::string s;
  append_json_float(s, v);
  return s;
}
// In the table below, the debug formatter differs from jf in two ways: it switches to exponent
// form one decade earlier, at 1e-5, and it spells out NaN and infinities instead of writing null.
std::string df(double v) {
  std::string s;
  append_debug_float(s, v);
  return s;
}

// The rows pin the thresholds. JSON text stays plain from 1e-5 up to 1e15, and debug text stays
// plain from 1e-4. Above and below those bounds, the shortest digits get an exponent with no '+'
// and no leading zeros. Plain integral values keep ".0". 9007199254740993.0 is not representable
// and is stored as 9007199254740992, which is what gets written. -0.0 keeps its sign.
TEST(JsonFloat, Table) {
  struct C {
    double v;
    const char* json;
    const char* debug;
  } cases[] = {
      {1.0, "1.0", "1.0"},
      {100.0, "100.0", "100.0"},
      {12.25, "12.25", "12.25"},
      {0.5, "0.5", "0.5"},
      {0.001234, "0.001234", "0.001234"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5"},
      {0.000015, "0.000015", "1.5e-5"},
      {1e-6, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e16"},
      {1.5e16, "1.5e16", "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17", "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992.0"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
      {-2.5, "-2.5", "-2.5"},
      {-1e-7, "-1e-7", "-1e-7"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {std::nan(""), "null", "NaN"},
      {INFINITY, "null", "inf"},
      {-INFINITY, "null", "-inf"},
  };
  for (const C& c : cases) {
    // Streaming the expected text into the failure message shows which row failed.
    EXPECT_EQ(jf(c.v), c.json) << c.json;
    EXPECT_EQ(df(c.v), c.debug) << c.debug;
  }
}

// Random 64-bit patterns reinterpreted as doubles reach subnormals, huge exponents and both signs.
// A hand-written table cannot enumerate these.
TEST(JsonFloat, RoundTripsRandomDoubles) {
  // The fixed seed makes any failing pattern reproduce on rerun.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and the infinities are written as "null", which cannot read back to the same bits, so
    // they are skipped.
    if (!std::isfinite(v)) continue;
    std::string s = jf(v);
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    // The reader must report no error and consume every character. Trailing text would leave r.ptr
    // short of the end.
    ASSERT_EQ(r.ec, std::errc()) << s;
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    // Comparing bits rather than using == makes -0.0 fail if it comes back as 0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    ASSERT_NE(s.find_first_of(".e"), std::string::npos) << s;  // never a bare integer
  }
}

TEST(JsonString, Escapes) {
  struct C {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const C& c : cases) {
    // A fresh string per case shows that even empty input produces the two quote marks.
    std::string s;
    append_json_string(s, c.in);
    EXPECT_EQ(s, c.out);
  }
}

// INT64_MIN has no positive int64 counterpart, and UINT64_MAX is above every int64, so these two
// values test the sign and unsigned paths. Zero must still write one digit. All three calls append
// to one string, so none may overwrite earlier text.
TEST(JsonIntegers, Extremes) {
  std::string s;
  append_json_int(s, std::numeric_limits<std::int64_t>::min());
  s += ' ';
  append_json_uint(s, std::numeric_limits<std::uint64_t>::max());
  s += ' ';
  append_json_int(s, 0);
  EXPECT_EQ(s, "-9223372036854775808 18446744073709551615 0");
}

// Years 0 to 9999 are padded to four digits. Negative years get '-' and at least six digits, and
// larger years are written in full. Fractional nanoseconds drop trailing zeros: 500000000 becomes
// ".5", 1000 becomes ".000001", 1 becomes ".000000001", and 0 gives no fraction at all.
TEST(CivilText, DatesAndDateTimes) {
  struct D {
    CivilDate d;
    const char* text;
  } dates[] = {
      {{2025, 1, 31}, "2025-01-31"}, {{1, 1, 1}, "0001-01-01"},   {{0, 12, 31}, "0000-12-31"},
      {{-1, 1, 1}, "-000001-01-01"}, {{12345, 6, 7}, "12345-06-07"}, {{-262143, 1, 1}, "-262143-01-01"},
      // Outside the valid range: every digit still written.
      {{-2147483647 - 1, 1, 1}, "-2147483648-01-01"}, {{2147483647, 1, 1}, "2147483647-01-01"},
  };
  for (const D& d : dates) {
    std::string s;
    append_iso_date(s, d.d);
    EXPECT_EQ(s, d.text);
  }
  struct T {
    CivilDateTime t;
    const char* text;
  } times[] = {
      {{{2025, 1, 31}, 10, 30, 0, 0}, "2025-01-31T10:30:00"},
      {{{2025, 1, 31}, 10, 30, 0, 500000000}, "2025-01-31T10:30:00.5"},
      {{{2025, 1, 31}, 10, 30, 0, 1000}, "2025-01-31T10:30:00.000001"},
      {{{2025, 1, 31}, 23, 59, 59, 123456000}, "2025-01-31T23:59:59.123456"},
      {{{2025, 1, 31}, 0, 0, 5, 120000000}, "2025-01-31T00:00:05.12"},
      {{{2025, 1, 31}, 0, 0, 0, 1}, "2025-01-31T00:00:00.000000001"},
  };
  for (const T& t : times) {
    std::string s;
    append_iso_date_time(s, t.t);
    EXPECT_EQ(s, t.text);
  }
  // The default Writer is compact. date and date_time write the same text as the free functions,
  // quoted as JSON strings and separated by bare commas.
  Writer w;
  w.begin_array();
  w.date({2025, 1, 31});
  w.date_time({{2025, 1, 31}, 10, 30, 0, 0});
  w.end_array();
  EXPECT_EQ(w.str(), R"(["2025-01-31","2025-01-31T10:30:00"])");
}

// The leap rule is: divisible by 4, except centuries not divisible by 400. So 1900 is rejected and
// 2000 accepted. Hour 24 and a nanosecond value of 1000000000 are both out of range.
TEST(CivilText, Validity) {
  EXPECT_TRUE(is_valid(CivilDate{2024, 2, 29}));
  EXPECT_FALSE(is_valid(CivilDate{2023, 2, 29}));
  EXPECT_FALSE(is_valid(CivilDate{1900, 2, 29}));
  EXPECT_TRUE(is_valid(CivilDate{2000, 2, 29}));
  EXPECT_FALSE(is_valid(CivilDate{2024, 13, 1}));
  EXPECT_FALSE(is_valid(CivilDate{2024, 4, 31}));
  EXPECT_FALSE(is_valid(CivilDateTime{{2024, 1, 1}, 24, 0, 0, 0}));
  EXPECT_FALSE(is_valid(CivilDateTime{{2024, 1, 1}, 0, 0, 0, 1000000000}));
}

// The value has one member of each kind: a negative integer; an array mixing float, null, bool and
// a string needing an escape; an empty object; an empty array; and the largest uint64. The
// expected text lists members a to e in the order they were set.
Value sample_value() {
  Object o;
  o.set("a", Value(std::int64_t{-3}));
  o.set("b", Value(Array{Value(1.5), Value(nullptr), Value(true), Value("s\n")}));
  o.set("c", Value(Object{}));
  o.set("d", Value(Array{}));
  o.set("e", Value(std::uint64_t{18446744073709551615u}));
  return Value(std::move(o));
}

// Compact output has no whitespace. Pretty output indents two spaces per level and puts ": " after
// keys. It writes empty containers as {} or [] on one line and adds no trailing newline. A
// top-level scalar is written bare.
TEST(JsonWriter, ValuesCompactAndPretty) {
  Value v = sample_value();
  EXPECT_EQ(to_compact_string(v),
            R"({"a":-3,"b":[1.5,null,true,"s\n"],"c":{},"d":[],"e":18446744073709551615})");
  EXPECT_EQ(to_pretty_string(v),
            "{\n"
            "  \"a\": -3,\n"
            "  \"b\": [\n"
            "    1.5,\n"
            "    null,\n"
            "    true,\n"
            "    \"s\\n\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": 18446744073709551615\n"
            "}");
  EXPECT_EQ(to_pretty_string(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty_string(Value("x")), R"("x")");
}

// Writer::pretty takes the indent unit, four spaces here. After balanced begin/end calls depth()
// is back to 0. clear() empties the buffer so the same writer can produce a new top-level value.
TEST(JsonWriter, CallerDrivenStructureAndReuse) {
  Writer w = Writer::pretty("    ");
  w.begin_array();
  w.begin_object();
  w.member_integer("n", 1);
  w.end_object();
  w.begin_array();
  w.end_array();
  w.number(0.25);
  w.end_array();
  EXPECT_EQ(w.str(), "[\n    {\n        \"n\": 1\n    },\n    [],\n    0.25\n]");
  EXPECT_EQ(w.depth(), 0u);
  w.clear();
  w.null();
  EXPECT_EQ(w.str(), "null");
}

}  // namespace
}  // namespace tavlo::json
