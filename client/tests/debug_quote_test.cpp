#include "text/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// input is a std::string rather than a C string, so the embedded NUL in the named_controls case
// survives into the call.
struct Case {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

class DebugQuoteTest : public ::testing::TestWithParam<Case> {};

TEST_P(DebugQuoteTest, Quotes) {
  const Case& c = GetParam();
  // The quotes are added here, so an empty input must produce exactly two quote characters.
  EXPECT_EQ(tavlo::debug_quoted(c.input), "\"" + c.expected + "\"") << c.name;
}

using namespace std::string_literals;

// The last argument names each generated test after Case::name, so every name must be unique and
// usable as a test identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugQuoteTest,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"plain", "abc xyz", "abc xyz"},
        Case{"quote_backslash_apostrophe", "a\"b\\c'd", "a\\\"b\\\\c'd"},
        Case{"named_controls", "\t\r\n"s + '\0' + "x"s, "\\t\\r\\n\\0x"},
        Case{"other_c0", "\x01\x1f", "\\u{1}\\u{1f}"},
        Case{"del", "\x7f", "\\u{7f}"},
        Case{"c1_control", "\xc2\x85", "\\u{85}"},
        Case{"accented_letter", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        Case{"combining_acute", "e\xcc\x81", "e\\u{301}"},
        Case{"no_break_space", "a\xc2\xa0" "b", "a\\u{a0}b"},
        Case{"soft_hyphen_cf", "\xc2\xad", "\\u{ad}"},
        Case{"zwj_cf", "\xe2\x80\x8d", "\\u{200d}"},
        Case{"line_separator", "\xe2\x80\xa8", "\\u{2028}"},
        Case{"paragraph_separator", "\xe2\x80\xa9", "\\u{2029}"},
        Case{"ideographic_space", "\xe3\x80\x80", "\\u{3000}"},
        Case{"private_use", "\xee\x80\x80", "\\u{e000}"},
        Case{"supplementary_private_use", "\xf3\xb0\x80\x80", "\\u{f0000}"},
        Case{"unassigned_bmp", "\xcd\xb8", "\\u{378}"},
        Case{"noncharacter", "\xef\xbf\xbf", "\\u{ffff}"},
        Case{"unassigned_plane_3_end", "\xf3\xa0\x80\x80", "\\u{e0000}"},
        Case{"max_code_point", "\xf4\x8f\xbf\xbf", "\\u{10ffff}"},
        Case{"bom_cf", "\xef\xbb\xbf", "\\u{feff}"},
        Case{"tag_character", "\xf3\xa0\x80\xa1", "\\u{e0021}"},
        Case{"variation_selector_16", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\\u{fe0f}"},
        Case{"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        Case{"cjk", "\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
        // Spacing marks (Mc) without Grapheme_Extend stand unchanged.
        Case{"spacing_mark", "\xe0\xa4\x95\xe0\xa4\xbe", "\xe0\xa4\x95\xe0\xa4\xbe"},
        Case{"grapheme_extend_zwnj", "\xe2\x80\x8c", "\\u{200c}"},
        // Not well-formed UTF-8: each offending byte is shown, nothing is lost.
        Case{"stray_continuation", "a\x80" "b", "a\\x80b"},
        Case{"truncated", "\xe2\x80", "\\xe2\\x80"},
        Case{"overlong", "\xc0\xaf", "\\xc0\\xaf"},
        Case{"above_max", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        Case{"invalid_lead", "\xff", "\\xff"},
        Case{"encoded_surrogate", "\xed\xa0\x80", "\\u{d800}"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// append_debug_quoted adds to what the string already holds instead of replacing it, and the
// newline becomes \n inside the added quotes.
TEST(DebugQuote, AppendsToExistingText) {
  std::string out = "String(";
  tavlo::append_debug_quoted(out, "a\nb");
  out += ")";
  EXPECT_EQ(out, "String(\"a\\nb\")");
}

}  // namespace
