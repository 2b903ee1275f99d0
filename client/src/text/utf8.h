// Small UTF-8 helpers for texts that are handled as bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo::utf8 {

// Decodes the code point at `pos`. On success returns true and sets `cp` and
// `len`; on an invalid or truncated sequence returns false and sets `len` to
// the number of bytes that form the maximal invalid prefix (at least 1).
bool decode(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& len);

bool is_valid(std::string_view s);

// Number of code points in valid UTF-8 text.
std::size_t count_chars(std::string_view s);

void append(std::string& out, char32_t cp);

// Invalid sequences become U+FFFD.
std::string lossy(std::string_view s);

}  // namespace tavlo::utf8
