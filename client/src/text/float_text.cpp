#include "text/float_text.h"

#include <charconv>
#include <cmath>

namespace tavlo {

void append_float_text(std::string& out, double value) {
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int e = exp10 + 1;  // value = 0.d1...dn x 10^e

  if (negative) out.push_back('-');
  if (e >= n && e <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(e - n), '0');
    out += ".0";
  } else if (e > 0 && e < n) {
    out.append(digits, 0, static_cast<std::size_t>(e));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(e), std::string::npos);
  } else if (e > -5 && e <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(e - 1);
  }
}

}  // namespace tavlo
