// Text decoding with the encodings and labels of the WHATWG Encoding
// Standard: every decoder error becomes U+FFFD, and the output is UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::http {

// Every encoding of the standard, in its order.
enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

inline constexpr int kEncodingCount = static_cast<int>(Encoding::XUserDefined) + 1;

// The encoding a label names, matched ASCII case-insensitively once leading
// and trailing ASCII whitespace is removed; none for an unknown label.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The encoding's name as the standard spells it ("UTF-8", "Shift_JIS"...).
std::string_view encoding_name(Encoding encoding);

// The bytes decoded with the encoding's decoder; a byte-order mark is text
// like any other.
std::string decode_without_bom(std::string_view bytes, Encoding encoding);

// A leading byte-order mark (UTF-8, UTF-16BE or UTF-16LE) chooses the
// encoding and is dropped; otherwise `fallback` decodes the bytes.
std::string decode(std::string_view bytes, Encoding fallback);

}  // namespace tavlo::http
