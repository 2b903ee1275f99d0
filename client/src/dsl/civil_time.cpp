/*
 * Writes the ISO texts of civil dates and date-times into a caller's buffer, filling each
 * fixed-width digit field from its rightmost digit. put_date writes the shared date part, the
 * date-time writer adds the time and trimmed fraction, and the append functions format into a
 * stack buffer of kMaxIsoDateTimeChars before appending.
 */
#include "dsl/civil_time.h"

namespace tavlo {
namespace {

// Writes exactly `width` digits, padding with leading zeros; digits above `width` would be lost,
// so callers widen first.
char* put_digits(char* p, std::uint32_t v, int width) noexcept {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

char* put_date(char* p, const CivilDate& d) noexcept {
  // Negative years take at least six digits, others at least four; a year
  // outside the valid range still gets all its digits.
  std::int64_t y = d.year;
  int width = 4;
  if (y < 0) {
    *p++ = '-';
    y = -y;
    width = 6;
  }
  int digits = 1;
  // Counts the year's digits so a long year is never cut, e.g. year 12345 gives 5 digits and width
  // 5.
  for (std::int64_t t = y; t >= 10; t /= 10) ++digits;
  if (digits > width) width = digits;
  // The year was negated in 64 bits, so the magnitude of any int32 year fits in uint32.
  p = put_digits(p, static_cast<std::uint32_t>(y), width);
  *p++ = '-';
  p = put_digits(p, d.month, 2);
  *p++ = '-';
  return put_digits(p, d.day, 2);
}

}  // namespace

std::size_t format_iso_date(char* buf, const CivilDate& d) noexcept {
  return static_cast<std::size_t>(put_date(buf, d) - buf);
}

std::size_t format_iso_date_time(char* buf, const CivilDateTime& t) noexcept {
  char* p = put_date(buf, t.date);
  *p++ = 'T';
  p = put_digits(p, t.hour, 2);
  *p++ = ':';
  p = put_digits(p, t.minute, 2);
  *p++ = ':';
  p = put_digits(p, t.second, 2);
  if (t.nanosecond != 0) {
    *p++ = '.';
    std::uint32_t ns = t.nanosecond;
    int width = 9;
    // Drops trailing zeros, e.g. 500000000 becomes 5 with width 1, written ".5"; this ends because
    // the value is not zero.
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    p = put_digits(p, ns, width);
  }
  return static_cast<std::size_t>(p - buf);
}

void append_iso_date(std::string& out, const CivilDate& d) {
  char buf[kMaxIsoDateTimeChars];
  out.append(buf, format_iso_date(buf, d));
}

void append_iso_date_time(std::string& out, const CivilDateTime& t) {
  char buf[kMaxIsoDateTimeChars];
  out.append(buf, format_iso_date_time(buf, t));
}

}  // namespace tavlo
