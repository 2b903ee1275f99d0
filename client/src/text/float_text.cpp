#include "text/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tavlo {

namespace {

// Lays out the shortest digits d1..dn of a finite, non-zero double whose value
// is 0.d1..dn x 10^e. `plain_min_e` is the smallest e written in plain
// notation (plain up to e == 16 in both forms).
std::size_t layout_float(char* buf, double v, int plain_min_e) noexcept {
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // Scientific form never has trailing zeros in the shortest representation,
  // except the lone "0" which is handled by the callers.
  int x = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    for (; p < end; ++p) x = x * 10 + (*p - '0');
    if (neg) x = -x;
  }
  const int e = x + 1;
  if (e >= plain_min_e && e <= 16) {
    if (e >= n) {
      std::memcpy(o, digits, n);
      o += n;
      for (int i = n; i < e; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else if (e > 0) {
      std::memcpy(o, digits, e);
      o += e;
      *o++ = '.';
      std::memcpy(o, digits + e, n - e);
      o += n - e;
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -e; ++i) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    auto r = std::to_chars(o, o + 8, e - 1);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - buf);
}

std::size_t put(char* buf, const char* text) noexcept {
  std::size_t n = std::strlen(text);
  std::memcpy(buf, text, n);
  return n;
}

}  // namespace

std::size_t format_json_float(char* buf, double v) noexcept {
  if (!std::isfinite(v)) return put(buf, "null");
  if (v == 0) return put(buf, std::signbit(v) ? "-0.0" : "0.0");
  return layout_float(buf, v, -4);
}

std::size_t format_debug_float(char* buf, double v) noexcept {
  if (std::isnan(v)) return put(buf, "NaN");
  if (std::isinf(v)) return put(buf, v < 0 ? "-inf" : "inf");
  if (v == 0) return put(buf, std::signbit(v) ? "-0.0" : "0.0");
  return layout_float(buf, v, -3);
}

void append_json_float(std::string& out, double v) {
  char buf[kMaxFloatChars];
  out.append(buf, format_json_float(buf, v));
}

void append_debug_float(std::string& out, double v) {
  char buf[kMaxFloatChars];
  out.append(buf, format_debug_float(buf, v));
}

}  // namespace tavlo
