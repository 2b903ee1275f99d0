// The texts of a double, shared by the JSON writer, the model writers, debug
// texts and error messages: the shortest digits that read back as the same
// double, laid out in plain notation within a range of decimal exponents and
// in exponent form (without "+" and leading zeros) outside it.
#pragma once

#include <cstddef>
#include <string>

namespace tavlo {

// Longest text of format_json_float / format_debug_float.
inline constexpr std::size_t kMaxFloatChars = 32;

// The JSON text of a double: NaN and infinities as "null"; zero as 0.0 or
// -0.0; otherwise the shortest round-trip digits laid out plainly for
// 1e-5 <= |v| < 1e16 (1.0, 12.25, 0.00001, 1000000000000000.0) and in
// exponent form outside (1e16, 1.5e-7, 5e-324). Writes at most
// kMaxFloatChars bytes to `buf`; returns the length.
std::size_t format_json_float(char* buf, double v) noexcept;
void append_json_float(std::string& out, double v);

// The debug text of a double: NaN, inf and -inf; plain notation for zero and
// 1e-4 <= |v| < 1e16, exponent form outside (1e-5, 1e16).
std::size_t format_debug_float(char* buf, double v) noexcept;
void append_debug_float(std::string& out, double v);

}  // namespace tavlo
