// The text of a finite double as the JSON writer and the reader messages show
// it: the shortest digits that read back as the same double, in plain
// notation with at least one fractional digit when the decimal exponent e
// (value = 0.d1...dn x 10^e) lies in -5 < e <= 16, else in exponent form
// without "+" and without leading zeros: 1.0, 12.25, 0.00001, 1e16, 1.5e-7.
// Zero is 0.0, negative zero -0.0.
#pragma once

#include <string>

namespace tavlo {

// `value` must be finite.
void append_float_text(std::string& out, double value);

inline std::string float_text(double value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

}  // namespace tavlo
