/*
 * Checks the text decoder against expected results, with one test per encoding family and tests
 * for byte order marks, label lookup and label-driven decoding. Most tests hand a list of byte and
 * expected-text pairs to check, which decodes through decode_without_bom so that a mark reaches
 * the decoder unchanged. Expected text is written as UTF-8 string literals, and R stands for each
 * decoder error. The single-byte tables are also compared against an included oracle list that is
 * looked up by label.
 */
#include "http/http.h"
#include "http/text_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace std::literals;
using tavlo::http::decode;
using tavlo::http::decode_text;
using tavlo::http::decode_without_bom;
using tavlo::http::Encoding;
using tavlo::http::encoding_for_label;
using tavlo::http::encoding_name;
using tavlo::http::kEncodingCount;

namespace {

// Expected strings join R with literals, so a row such as R + "a" means one error followed by the
// letter a.
const std::string R = "\uFFFD";  // what every decoder error becomes

// One expectation: decoding bytes with encoding must give exactly text.
struct Case {
  Encoding encoding;
  std::string bytes;
  std::string text;
};

// Bytes as \x escapes, for failure messages.
std::string shown(std::string_view bytes) {
  // Each byte becomes four characters; for example, 0xc3 gives "\xc3" because 0xc3 >> 4 is 12
  // ('c') and 0xc3 & 15 is 3.
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// It uses EXPECT rather than ASSERT, so every row runs even after a failure, and each failure
// message names the encoding and the escaped input.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(decode_without_bom(c.bytes, c.encoding), c.text)
        << encoding_name(c.encoding) << " \"" << shown(c.bytes) << "\"";
}

// A malformed lead or continuation costs one R per byte, as the overlong, surrogate and
// out-of-range rows show, while a valid prefix cut off at the end costs a single R.
TEST(TextDecode, Utf8) {
  check({
      {Encoding::Utf8, "caf\xc3\xa9", "caf\u00e9"},
      {Encoding::Utf8, "\xf0\x9f\x92\xa9", "\U0001F4A9"},
      {Encoding::Utf8, "\xef\xbb\xbf", "\uFEFF"},      // no BOM handling in the decoder itself
      {Encoding::Utf8, "\xf0\x9f\x92", R},             // truncated at the end: one error
      {Encoding::Utf8, "\xe2\x82" "a", R + "a"s},      // the breaking byte is read again
      {Encoding::Utf8, "\xe0\x80\x80", R + R + R},    // overlong
      {Encoding::Utf8, "\xed\xa0\x80", R + R + R},    // surrogate
      {Encoding::Utf8, "\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {Encoding::Utf8, "\xc0\xaf\xff\x80", R + R + R + R},
  });
}

// These rows spot-check single-byte tables: bytes with no code point give R, C1 bytes map to
// themselves where the table says so, and bytes below 0x80 pass through unchanged.
TEST(TextDecode, SingleByteByHand) {
  check({
      {Encoding::Windows1251, "\xc0", "\u0410"},
      {Encoding::Windows1252, "\x80\x81\x9f", "\u20AC\u0081\u0178"},  // 0x81: a C1 control, not an error
      {Encoding::Iso8859_2, "\xa1", "\u0104"},
      {Encoding::Iso8859_3, "a\xa5" "b", "a"s + R + "b"},              // a byte without a code point
      {Encoding::Iso8859_6, "\xa1", R},
      {Encoding::Iso8859_8I, "\xe0", "\u05D0"},                        // ISO-8859-8's index
      {Encoding::Iso8859_15, "\xa4", "\u20AC"},
      {Encoding::Koi8R, "\xc1", "\u0430"},
      {Encoding::Koi8U, "\xae\xbe", "\u045E\u040E"},
      {Encoding::Macintosh, "\x80\xf0", "\u00C4\uF8FF"},
      {Encoding::XMacCyrillic, "\xff", "\u20AC"},
      {Encoding::Ibm866, "\x80", "\u0410"},
      {Encoding::Windows874, "\xdb", R},
      {Encoding::Windows1253, "\xaa", R},
      {Encoding::Windows1255, "\xca", "\u05BA"},
      {Encoding::Windows1252, "\x00\x7f"s, "\x00\x7f"s},              // ASCII passes through
  });
}

// Independent check of every single-byte table: Python's codecs decode the
// listed bytes as the standard does.
struct SingleByteOracle {
  // The encoding label, resolved with encoding_for_label rather than by enum value.
  std::string_view name;
  std::string_view bytes;
  std::string_view text;
};
#include "single_byte_oracle.inc"

// ASSERT_TRUE ends the test before *encoding is read from an empty result.
TEST(TextDecode, SingleByteAgainstPythonCodecs) {
  int encodings = 0;
  for (const auto& o : kSingleByteOracle) {
    auto encoding = encoding_for_label(o.name);
    ASSERT_TRUE(encoding) << o.name;
    EXPECT_EQ(decode_without_bom(o.bytes, *encoding), o.text) << o.name;
    ++encodings;
  }
  // The entry count must equal the inclusive enum span from Ibm866 to XMacCyrillic, so the oracle
  // must have exactly that many entries.
  EXPECT_EQ(encodings, static_cast<int>(Encoding::XMacCyrillic) - static_cast<int>(Encoding::Ibm866) + 1);
}

// In four-byte sequences, on failure only the first byte is consumed and the rest is decoded
// again. For example, "\x81\x30\x41" gives R, then "0" and "A" as ASCII.
TEST(TextDecode, Gb18030AndGbk) {
  check({
      {Encoding::Gb18030, "\x81\x40\x80", "\u4E02\u20AC"},
      {Encoding::Gb18030, "\xa3\xa0", "\u3000"},
      {Encoding::Gb18030, "\x81\x30\x81\x30", "\u0080"},            // four bytes: first range
      {Encoding::Gb18030, "\x81\x35\xf4\x37", "\uE7C7"},            // pointer 7457
      {Encoding::Gb18030, "\x84\x31\xa4\x39", "\uFFFF"},            // last BMP pointer
      {Encoding::Gb18030, "\x90\x30\x81\x30", "\U00010000"},
      {Encoding::Gb18030, "\xe3\x32\x9a\x35", "\U0010FFFF"},
      {Encoding::Gb18030, "\x84\x31\xa5\x30", R},                   // pointer between the ranges
      {Encoding::Gb18030, "\xe3\x32\x9a\x36", R},                   // past U+10FFFF
      {Encoding::Gb18030, "\x81\x30\x81\x41", R + "0\u4E04"s},      // second, third and byte read again
      {Encoding::Gb18030, "\x81\x30\x41", R + "0A"s},               // second and byte read again
      {Encoding::Gb18030, "\x81\x7f", R + "\x7f"s},                 // an ASCII trail byte is read again
      {Encoding::Gb18030, "\x81\xff" "a", R + "a"s},
      {Encoding::Gb18030, "\x81\x30\x81", R},                       // truncated: one error
      {Encoding::Gb18030, "\xff", R},
      {Encoding::Gbk, "\x81\x30\x81\x30\x80", "\u0080\u20AC"},      // GBK decodes as gb18030
  });
}

// Some pointers yield two code points, a base letter followed by a combining mark. An invalid
// ASCII trail byte is decoded again, but a non-ASCII trail byte is consumed with the error.
TEST(TextDecode, Big5) {
  check({
      {Encoding::Big5, "\xa4\x40", "\u4E00"},
      {Encoding::Big5, "\x87\x45", "\U00027267"},                   // beyond the BMP
      {Encoding::Big5, "\x88\x62\x88\x64", "\u00CA\u0304\u00CA\u030C"},
      {Encoding::Big5, "\x88\xa3\x88\xa5", "\u00EA\u0304\u00EA\u030C"},
      {Encoding::Big5, "\x88\x63", "\u1EBE"},
      {Encoding::Big5, "\x81\x40", R + "@"s},                       // pointer without code point
      {Encoding::Big5, "\xa4\x30", R + "0"s},
      {Encoding::Big5, "\xa4\x80", R},                              // not a trail byte, not ASCII
      {Encoding::Big5, "\xa4", R},
      {Encoding::Big5, "\x80\xff", R + R},
  });
}

// 0x8f marks the next pair as a JIS X 0212 pair, and 0x8e leads a one-byte katakana pair. The rows
// show that a failed pair is consumed unless its trail byte is ASCII.
TEST(TextDecode, EucJp) {
  check({
      {Encoding::EucJp, "\xa4\xa2", "\u3042"},
      {Encoding::EucJp, "\x8e\xb1", "\uFF71"},
      {Encoding::EucJp, "\x8f\xb0\xa1\x8f\xa2\xaf", "\u4E02\u02D8"},  // JIS X 0212
      {Encoding::EucJp, "\x8f\xa1\xa1\xa4\xa2", R + "\u3042"s},       // the 0212 flag ends with the pair
      {Encoding::EucJp, "\x8e\xe0", R},
      {Encoding::EucJp, "\x8f\x41", R + "A"s},
      {Encoding::EucJp, "\xa4\x41", R + "A"s},
      {Encoding::EucJp, "\x8f\xa1", R},
      {Encoding::EucJp, "\xa4", R},
      {Encoding::EucJp, "\x80", R},
  });
}

// The decoder is stateful: escape sequences switch between the ASCII, Roman, katakana and two-byte
// modes. An escape that directly follows another escape, or an unknown escape, gives R. A bad
// escape leaves the current mode in place, as the last row shows with Roman "\x5c" still giving
// U+00A5.
TEST(TextDecode, Iso2022Jp) {
  check({
      {Encoding::Iso2022Jp, "a\x1b$B\x24\x22\x1b(Bb", "a\u3042b"},
      {Encoding::Iso2022Jp, "\x1b$@\x24\x22", "\u3042"},
      {Encoding::Iso2022Jp, "\x1b(J\x5c\x7e" "a", "\u00A5\u203Ea"},
      {Encoding::Iso2022Jp, "\x1b(I\x31", "\uFF71"},
      {Encoding::Iso2022Jp, "\x1b(Ba", "a"},
      {Encoding::Iso2022Jp, "\x1b(B\x1b(Ja", R + "a"s},             // two escapes in a row
      {Encoding::Iso2022Jp, "\x1b" "A", R + "A"s},
      {Encoding::Iso2022Jp, "\x1b(Z", R + "(Z"s},                   // both bytes read again
      {Encoding::Iso2022Jp, "\x1b(", R + "("s},
      {Encoding::Iso2022Jp, "\x1b", R},
      {Encoding::Iso2022Jp, "\x1b$B\x24", R},
      {Encoding::Iso2022Jp, "\x1b$B\x24\x1b(Ba", R + "a"s},         // ESC ends a pair with an error
      {Encoding::Iso2022Jp, "\x1b$B\n", R},
      {Encoding::Iso2022Jp, "\x1b$B\x22\x2f", R},                   // pointer without code point
      {Encoding::Iso2022Jp, "\x1b(I\x60", R},
      {Encoding::Iso2022Jp, "\x0e\x80", R + R},
      {Encoding::Iso2022Jp, "\x1b(J\x1b" "A\x5c", R + "A\u00A5"s},  // a bad escape keeps the state
  });
}

// Lead bytes that take a trail byte behave like the other double-byte decoders: an ASCII trail
// byte is decoded again, and a lead byte at the end gives one R.
TEST(TextDecode, ShiftJis) {
  check({
      {Encoding::ShiftJis, "\x82\xa0\xb1\x80" "a", "\u3042\uFF71\u0080a"},
      {Encoding::ShiftJis, "\xf0\x40\xf9\xfc", "\uE000\uE757"},     // end-user-defined area
      {Encoding::ShiftJis, "\x82\x20", R + " "s},
      {Encoding::ShiftJis, "\x81\x7f", R + "\x7f"s},
      {Encoding::ShiftJis, "\x82", R},
      {Encoding::ShiftJis, "\xa0\xfd", R + R},
  });
}

// Both bytes of a failed pair are consumed unless the trail byte is ASCII.
TEST(TextDecode, EucKr) {
  check({
      {Encoding::EucKr, "\xb0\xa1\x81\x41", "\uAC00\uAC02"},
      {Encoding::EucKr, "\xb0\x30", R + "0"s},
      {Encoding::EucKr, "\xb0", R},
      {Encoding::EucKr, "\x80\xff", R + R},
  });
}

// The replacement encoding turns any non-empty input into a single R and empty input into empty
// output. For UTF-16, a lone surrogate gives R, and trailing odd bytes add at most one more error.
TEST(TextDecode, ReplacementUtf16AndUserDefined) {
  check({
      {Encoding::Replacement, "", ""},
      {Encoding::Replacement, "text\xff", R},
      {Encoding::Utf16Le, "a\0\x3d\xd8\xa9\xdc"s, "a\U0001F4A9"},
      {Encoding::Utf16Be, "\0a\xd8\x3d\xdc\xa9"s, "a\U0001F4A9"},
      {Encoding::Utf16Le, "\x3d\xd8" "a\0"s, R + "a"s},             // the unit after a lone lead is kept
      {Encoding::Utf16Le, "\x3d\xd8\x3d\xd8\xa9\xdc", R + "\U0001F4A9"s},
      {Encoding::Utf16Le, "\xa9\xdc", R},
      {Encoding::Utf16Le, "a\0b"s, "a"s + R},                         // odd length
      {Encoding::Utf16Le, "\x3d\xd8" "a", R},                        // lone lead and odd byte: one error
      {Encoding::Utf16Be, "\xd8\x3d", R},
      {Encoding::XUserDefined, "a\x80\xff", "a\uF780\uF7FF"},
  });
}

// decode checks for a byte order mark before it uses the label. A whole mark selects UTF-8,
// UTF-16BE or UTF-16LE and is removed. In the last row, FE FF overrides the Utf16Le label and
// leaves nothing to decode.
TEST(TextDecode, ByteOrderMarkWinsOverTheLabel) {
  EXPECT_EQ(decode("\xEF\xBB\xBF" "a\xc3\xa9", Encoding::Windows1252), "a\u00e9");
  EXPECT_EQ(decode("\xFE\xFF\0a"s, Encoding::ShiftJis), "a");
  EXPECT_EQ(decode("\xFF\xFE" "a\0"s, Encoding::Utf8), "a");
  EXPECT_EQ(decode("\xFF\xFE", Encoding::Replacement), "");
  EXPECT_EQ(decode("\xEF\xBB\xBF\xEF\xBB\xBF", Encoding::Utf8), "\uFEFF");  // only one mark is dropped
  EXPECT_EQ(decode("\xEF\xBB", Encoding::Windows1252), "\u00EF\u00BB");     // not a whole mark
  EXPECT_EQ(decode("\xFE\xFF", Encoding::Utf16Le), "");
}

// Lookup trims space, tab, form feed, CR and LF but not vertical tab, and it ignores ASCII case
// only, so the KELVIN SIGN form of "koi8-r" fails. Many labels map to one encoding.
TEST(TextDecode, Labels) {
  struct LabelCase {
    std::string_view label;
    std::string_view name;  // empty: no encoding
  };
  // A label containing an embedded NUL is built with the sv literal so that its length includes
  // the NUL, and lookup must fail for it.
  static constexpr LabelCase kCases[] = {
      {"utf-8", "UTF-8"},           {" UTF8\t", "UTF-8"},          {"unicode-1-1-utf-8", "UTF-8"},
      {"cp866", "IBM866"},          {"L2", "ISO-8859-2"},          {"\fISO_8859-2:1987\r\n", "ISO-8859-2"},
      {"csisolatin9", "ISO-8859-15"}, {"Arabic", "ISO-8859-6"},    {"visual", "ISO-8859-8"},
      {"logical", "ISO-8859-8-I"},  {"koi", "KOI8-R"},             {"KOI8-RU", "KOI8-U"},
      {"mac", "macintosh"},         {"x-mac-ukrainian", "x-mac-cyrillic"}, {"tis-620", "windows-874"},
      {"CP1251", "windows-1251"},   {"latin1", "windows-1252"},    {"US-ASCII", "windows-1252"},
      {"iso-8859-9", "windows-1254"}, {"chinese", "GBK"},          {"x-gbk", "GBK"},
      {"GB18030", "gb18030"},       {"big5-hkscs", "Big5"},        {"x-x-big5", "Big5"},
      {"x-euc-jp", "EUC-JP"},       {"csiso2022jp", "ISO-2022-JP"}, {"ms932", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"}, {"ks_c_5601-1987", "EUC-KR"},  {"windows-949", "EUC-KR"},
      {"iso-2022-kr", "replacement"}, {"HZ-GB-2312", "replacement"}, {"csiso2022kr", "replacement"},
      {"utf-16", "UTF-16LE"},       {"unicodefffe", "UTF-16BE"},   {"x-user-defined", "x-user-defined"},
      {"", ""},                     {"utf-7", ""},                 {"replacement", "replacement"},
      {"utf -8", ""},               {"\vutf-8", ""},               {"\xe2\x84\xaaoi8-r", ""},  // KELVIN SIGN
      {"utf-8\0"sv, ""},
  };
  for (const auto& c : kCases) {
    auto encoding = encoding_for_label(c.label);
    // A failed lookup becomes an empty view so that it compares equal to the empty name.
    EXPECT_EQ(encoding ? encoding_name(*encoding) : std::string_view(), c.name) << shown(c.label);
  }
  // Every encoding's name is one of its labels.
  for (int i = 0; i < kEncodingCount; ++i) {
    // The test casts each index below kEncodingCount to an Encoding and checks that looking up its
    // name gives back that same value.
    const auto e = static_cast<Encoding>(i);
    EXPECT_EQ(encoding_for_label(encoding_name(e)), e) << encoding_name(e);
  }
}

// decode_text resolves the label, trimming and ignoring case as lookup does, and falls back to
// UTF-8 when the label is unknown or empty.
TEST(TextDecode, DecodeTextUsesTheLabel) {
  EXPECT_EQ(decode_text("\xc0", "windows-1251"), "\u0410");
  EXPECT_EQ(decode_text("\xc0", " Windows-1251 "), "\u0410");
  EXPECT_EQ(decode_text("caf\xc3\xa9", "no-such-label"), "caf\u00e9");  // unknown: UTF-8
  EXPECT_EQ(decode_text("caf\xc3\xa9", ""), "caf\u00e9");
  // This label resolves to the replacement encoding, so non-empty input collapses to one R.
  EXPECT_EQ(decode_text("abc", "iso-2022-kr"), R);
  EXPECT_EQ(decode_text("\x82\xa0", "shift_jis"), "\u3042");
}

}  // namespace
