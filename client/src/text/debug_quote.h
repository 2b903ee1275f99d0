// The one routine that shows a text in debug forms (reprs, debug text of the
// model, the "string {}" shown values of reader messages): between double
// quotes, with `"` and `\` escaped, \t \r \n \0 spelled out, and non-printable
// characters and grapheme extenders written as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace tavlo {

// Appends `text` (UTF-8) quoted to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace tavlo
