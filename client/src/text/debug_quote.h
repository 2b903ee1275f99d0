// The one routine that shows a text in debug forms (reprs, debug text of the
// model, the "string {}" shown values of reader messages): between double
// quotes, with `"` and `\` escaped, \t \r \n \0 spelled out, and non-printable
// characters and grapheme extenders written as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace tavlo {

// Appends `text` (UTF-8) quoted to `out`. The escaped characters are those
// of the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the space
// excepted) and the Grapheme_Extend characters, written as \u{hex} in
// lowercase without leading zeros. Bytes that are not well-formed UTF-8 are
// never dropped: each is written as \x followed by two lowercase hex digits
// (an encoded surrogate is shown as its code point, \u{d800}...).
void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace tavlo
