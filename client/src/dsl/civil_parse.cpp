/*
 * Parses ISO 8601 style date and date-time text into CivilDate and CivilDateTime. A CivilParser
 * moves one cursor through the text: a date, then optionally a 'T', 't' or space and a time, then
 * an optional 'Z' or numeric offset, then bracketed annotations, and finally it demands that no
 * input is left. Offsets and annotations are checked for form and discarded; only a Zulu marker is
 * reported, and both public functions refuse it. Failures come back as message strings, each
 * chaining a context onto its cause.
 */
#include "dsl/civil_parse.h"

#include <algorithm>
#include <cstdint>

#include "text/debug_quote.h"

namespace tavlo {
namespace {

using Error = std::optional<std::string>;

std::string quoted(std::string_view s) { return debug_quoted(s); }

// The text read so far, escaped like a quoted text but without the quotes.
std::string unquoted(std::string_view s) {
  std::string q = debug_quoted(s);
  // Drops the first and last characters, the quotes debug_quoted adds.
  return q.substr(1, q.size() - 2);
}

// One byte as an "invalid digit" cause shows it: printable ASCII as itself,
// anything else as \x and two hex digits.
std::string byte_text(unsigned char b) {
  if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
  constexpr char kHex[] = "0123456789abcdef";
  // High nibble then low nibble: byte 0x0A becomes \x0a.
  return std::string{'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
}

std::string range_cause(std::string_view name, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  std::string out = "parameter '";
  out += name;
  out += "' with value ";
  out += std::to_string(value);
  out += " is not in the required range of ";
  out += std::to_string(lo);
  out += "..=";
  out += std::to_string(hi);
  return out;
}

// Reads *cause unchecked; every caller passes an Error it has just tested as set.
Error chain(std::string context, const Error& cause) { return context + ": " + *cause; }

// All bytes of `digits` must be 0-9.
Error parse_digits(std::string_view digits, std::int64_t& value) {
  // Callers pass two, four or six digits, so the value stays small; an empty string gives 0 with
  // no error.
  value = 0;
  for (char c : digits) {
    const auto b = static_cast<unsigned char>(c);
    if (b < '0' || b > '9') return "invalid digit, expected 0-9 but got " + byte_text(b);
    value = value * 10 + (b - '0');
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class CivilParser {
 public:
  explicit CivilParser(std::string_view text) : text_(text) {}

  // The flags are reset first; time is written only when a time separator follows the date.
  Error parse(CivilDate& date, bool& has_time, CivilDateTime& time, bool& zulu) {
    has_time = false;
    zulu = false;
    if (auto e = parse_date(date)) return e;
    // Anything else after the date is left for the annotation and leftover checks.
    if (pos_ < text_.size() && (text_[pos_] == 'T' || text_[pos_] == 't' || text_[pos_] == ' ')) {
      ++pos_;
      has_time = true;
      time = CivilDateTime{};
      // The time copies the date, so the CivilDateTime is complete even when minutes or seconds
      // are omitted.
      time.date = date;
      if (auto e = parse_time(time)) return e;
      if (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == 'Z' || c == 'z') {
          ++pos_;
          zulu = true;
        } else if (c == '+' || c == '-') {
          // The offset is validated and skipped, not stored; any other character falls through to
          // the annotation and leftover checks.
          if (auto e = parse_offset()) return e;
        }
      }
    }
    if (auto e = parse_annotations()) return e;
    // A complete date followed by a stray x fails here, naming the parsed prefix and the remaining
    // "x".
    if (pos_ < text_.size()) {
      return "parsed value '" + unquoted(text_.substr(0, pos_)) + "', but unparsed input " +
             quoted(text_.substr(pos_)) + " remains (expected no unparsed input)";
    }
    return std::nullopt;
  }

 private:
  std::size_t left() const { return text_.size() - pos_; }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // Two digits for `name` in lo..=hi; `what` names the component in the
  // "as {what} (a two digit integer)" context.
  Error two_digits(std::string_view name, std::string_view what, std::int64_t lo, std::int64_t hi,
                   std::int64_t& out, bool leap_second = false) {
    // Exactly two bytes are read; a single remaining digit counts as end of input.
    if (left() < 2) return "expected two digit " + std::string(what) + ", but found end of input";
    const std::string_view digits = text_.substr(pos_, 2);
    std::int64_t v;
    if (Error e = parse_digits(digits, v))
      return chain("failed to parse " + quoted(digits) + " as " + std::string(what) + " (a two digit integer)", e);
    pos_ += 2;
    // With leap_second set, 60 becomes 59 before the range check, so a leap second parses as the
    // last ordinary second.
    if (leap_second && v == 60) v = 59;
    // The digits are consumed before the range check, so the cursor has moved even on a range
    // error, which ends the parse anyway.
    if (v < lo || v > hi) return std::string(what) + " is not valid: " + range_cause(name, v, lo, hi);
    out = v;
    return std::nullopt;
  }

  Error parse_year(std::int64_t& year) {
    int sign = 0;
    if (next_is('+')) sign = 1;
    else if (next_is('-')) sign = -1;
    if (sign != 0) {
      ++pos_;
      // A sign demands exactly six digits: +012345 reads 12345 and is then rejected as above 9999.
      if (left() < 6) return "expected six digit year (because of a leading sign), but found end of input";
      const std::string_view digits = text_.substr(pos_, 6);
      std::int64_t v;
      if (Error e = parse_digits(digits, v))
        return chain("failed to parse " + quoted(digits) + " as year (a six digit integer)", e);
      pos_ += 6;
      if (v > 9999) return "year is not valid: " + range_cause("year", v, -9999, 9999);
      // -000000 is refused while +000000 gives year 0.
      if (v == 0 && sign < 0)
        return "year zero must be written without a sign or a positive sign, but not a negative sign";
      year = sign * v;
      return std::nullopt;
    }
    // Unsigned years take exactly four digits, 0000 to 9999; a fifth digit is left for the month.
    if (left() < 4) return "expected four digit year (or leading sign for six digit year), but found end of input";
    const std::string_view digits = text_.substr(pos_, 4);
    std::int64_t v;
    if (Error e = parse_digits(digits, v))
      return chain("failed to parse " + quoted(digits) + " as year (a four digit integer)", e);
    pos_ += 4;
    year = v;
    return std::nullopt;
  }

  Error parse_date(CivilDate& date) {
    // A quoted copy of the rest of the text, used in every error context below.
    const std::string original = quoted(text_.substr(pos_));
    std::int64_t year = 0, month = 0, day = 0;
    if (Error e = parse_year(year)) return chain("failed to parse year in date " + original, e);
    // The separator after the year fixes the form of the whole date: YYYY-MM-DD is extended,
    // YYYYMMDD basic.
    const bool extended = next_is('-');
    if (extended) ++pos_;
    if (Error e = two_digits("month", "month", 1, 12, month))
      return chain("failed to parse month in date " + original, e);
    if (extended) {
      if (left() == 0) return "failed to parse separator after month: expected '-' separator, but found end of input";
      if (!next_is('-'))
        return "failed to parse separator after month: expected '-' separator, but found \"" +
               byte_text(static_cast<unsigned char>(text_[pos_])) + "\" instead";
      ++pos_;
    } else if (next_is('-')) {
      return "failed to parse separator after month: expected no separator after month since none was found "
             "after the year, but found a '-' separator";
    }
    if (Error e = two_digits("day", "day", 1, 31, day)) return chain("failed to parse day in date " + original, e);
    // The year is within -9999..=9999 here, so it fits int32.
    const auto y = static_cast<std::int32_t>(year);
    const unsigned max_day = days_in_month(y, static_cast<unsigned>(month));
    // The month-specific limit after the generic 1..=31: day 30 in month 2 fails here with the
    // range 1..=max_day.
    if (day > static_cast<std::int64_t>(max_day))
      return "date parsed from " + original + " is not valid: " + range_cause("day", day, 1, max_day);
    date = CivilDate{y, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
    return std::nullopt;
  }

  // Whether a minute or second follows: in the extended form a ':' (which is
  // consumed), in the basic form two digits.
  bool component_follows(bool extended) {
    // The basic form only peeks at two digits; the extended form consumes just the ':'.
    if (!extended) return left() >= 2 && is_digit(text_[pos_]) && is_digit(text_[pos_ + 1]);
    if (next_is(':')) {
      ++pos_;
      return true;
    }
    return false;
  }

  // '.' or ',' and one to nine digits, as nanoseconds. `found_none` is set
  // when the separator has no digit after it.
  bool fraction(std::uint32_t& nanos, bool& found_none) {
    found_none = false;
    if (!(next_is('.') || next_is(','))) return false;
    ++pos_;
    std::uint32_t v = 0;
    int n = 0;
    // At most nine digits are taken; a tenth stays in the input and fails the leftover check in
    // parse.
    while (n < 9 && pos_ < text_.size() && is_digit(text_[pos_])) {
      v = v * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n == 0) {
      found_none = true;
      return false;
    }
    // Pads to nine digits: .5 is one digit, times 10^8, giving 500000000.
    for (int i = n; i < 9; ++i) v *= 10;
    nanos = v;
    return true;
  }

  Error parse_time(CivilDateTime& t) {
    const std::string original = quoted(text_.substr(pos_));
    std::int64_t hour = 0, minute = 0, second = 0;
    if (Error e = two_digits("hour", "hour", 0, 23, hour)) return chain("failed to parse hour in time " + original, e);
    t.hour = static_cast<std::uint8_t>(hour);
    // The character after the hour fixes the form for minute and second: 10:30 is extended, 1030
    // basic.
    const bool extended = next_is(':');
    // Minutes and seconds are optional; a bare hour is a complete time.
    if (!component_follows(extended)) return std::nullopt;
    if (Error e = two_digits("minute", "minute", 0, 59, minute))
      return chain("failed to parse minute in time " + original, e);
    t.minute = static_cast<std::uint8_t>(minute);
    if (!component_follows(extended)) return std::nullopt;
    if (Error e = two_digits("second", "second", 0, 59, second, /*leap_second=*/true))
      return chain("failed to parse second in time " + original, e);
    t.second = static_cast<std::uint8_t>(second);
    bool found_none = false;
    std::uint32_t nanos = 0;
    // nanosecond keeps its earlier value when no fraction follows.
    if (fraction(nanos, found_none)) t.nanosecond = nanos;
    if (found_none)
      return "failed to parse fractional nanoseconds in time " + original +
             ": found decimal after seconds component, but did not find any decimal digits after decimal";
    return std::nullopt;
  }

  // A numeric UTC offset: sign, hours, then optionally minutes, seconds and a
  // fraction in the extended (':') or basic form. Checked, not applied.
  Error parse_offset(bool allow_seconds = true) {
    const std::string original = quoted(text_.substr(pos_));
    const std::string context = "failed to parse UTC numeric offset " + original;
    // The caller has checked the sign character; neither the sign nor the offset's value is kept.
    ++pos_;  // sign
    std::int64_t v;
    if (left() < 2) return context + ": expected two digit hours after sign, but found end of input";
    if (Error e = two_digits("offset-hours", "offset hours", 0, 23, v)) return chain(context, e);
    const bool extended = next_is(':');
    if (!component_follows(extended)) return std::nullopt;
    if (Error e = two_digits("offset-minutes", "offset minutes", 0, 59, v)) return chain(context, e);
    // Inside annotations only hours and minutes are read; any seconds are left over and fail the
    // caller's position check.
    if (!allow_seconds) return std::nullopt;
    if (!component_follows(extended)) return std::nullopt;
    if (Error e = two_digits("offset-seconds", "offset seconds", 0, 59, v)) return chain(context, e);
    bool found_none = false;
    std::uint32_t nanos = 0;
    // The fraction's value is discarded; only its form is checked.
    fraction(nanos, found_none);
    if (found_none) return context + ": found decimal after seconds component, but did not find any decimal digits";
    return std::nullopt;
  }

  static bool is_key_start(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
  static bool is_key_char(char c) { return is_key_start(c) || is_digit(c) || c == '-'; }
  static bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // eq is the first '=', so any later '=' falls into the value and fails the alphanumeric test;
  // the key starts with a lower-case letter or '_'.
  static bool valid_key_value(std::string_view content, std::size_t eq) {
    const std::string_view key = content.substr(0, eq);
    const std::string_view value = content.substr(eq + 1);
    if (key.empty() || !is_key_start(key[0])) return false;
    for (char c : key)
      if (!is_key_char(c)) return false;
    // value: alphanumeric segments of at least one character, joined by '-'.
    if (value.empty() || value.front() == '-' || value.back() == '-') return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '-') {
        // i is above 0 here because a leading '-' was refused above, so this reads in range and
        // rejects a doubled '-'.
        if (value[i - 1] == '-') return false;
      } else if (!is_alnum(value[i])) {
        return false;
      }
    }
    return true;
  }

  static bool valid_zone_name(std::string_view name) {
    // IANA-style names: segments separated by '/', each starting with a
    // letter, '.' or '_' and made of letters, digits, '.', '_', '-' and '+'.
    std::size_t i = 0;
    // i runs to name.size() + 1, so a trailing '/' gives an empty last segment and fails, as does
    // an empty name.
    while (i <= name.size()) {
      const std::size_t end = std::min(name.find('/', i), name.size());
      const std::string_view seg = name.substr(i, end - i);
      if (seg.empty()) return false;
      const char f = seg[0];
      if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z') || f == '.' || f == '_')) return false;
      for (char c : seg)
        if (!(is_alnum(c) || c == '.' || c == '_' || c == '-' || c == '+')) return false;
      i = end + 1;
    }
    return true;
  }

  // Bracketed RFC 9557 annotations: checked for form and dropped.
  Error parse_annotations() {
    while (next_is('[')) {
      const std::size_t start = pos_;
      std::size_t p = pos_ + 1;
      // A '!' after '[' marks a critical annotation; it is skipped and the content is checked the
      // same way.
      if (p < text_.size() && text_[p] == '!') ++p;
      // The first ']' ends the annotation, so the content never contains ']'.
      const std::size_t close = text_.find(']', p);
      if (close == std::string_view::npos)
        return "failed to parse annotation " + quoted(text_.substr(start)) +
               ": expected closing ']', but found end of input";
      const std::string_view content = text_.substr(p, close - p);
      bool ok = false;
      // The content is classed by its first '=' or a leading sign: key=value, numeric offset, or
      // otherwise a time zone name.
      if (const std::size_t eq = content.find('='); eq != std::string_view::npos) {
        ok = valid_key_value(content, eq);
      } else if (!content.empty() && (content[0] == '+' || content[0] == '-')) {
        // A nested parser over the content alone checks the offset and that it used every byte.
        CivilParser offset(content);
        ok = !offset.parse_offset(/*allow_seconds=*/false) && offset.pos_ == content.size();
      } else {
        ok = valid_zone_name(content);
      }
      if (!ok)
        return "failed to parse annotation " + quoted(text_.substr(start, close + 1 - start)) +
               ": invalid annotation";
      // The annotation is dropped, and any number of them may follow one another.
      pos_ = close + 1;
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// A time part, offset or annotations are accepted and ignored; only the date is kept, and a Z is
// refused.
std::optional<std::string> parse_civil_date(std::string_view text, CivilDate& out) {
  CivilParser parser(text);
  CivilDate date;
  CivilDateTime time;
  bool has_time = false, zulu = false;
  if (Error e = parser.parse(date, has_time, time, zulu)) return e;
  if (zulu)
    return "cannot parse civil date from string with a Zulu offset, parse as a `Timestamp` and convert to a "
           "civil date instead";
  out = date;
  return std::nullopt;
}

std::optional<std::string> parse_civil_date_time(std::string_view text, CivilDateTime& out) {
  CivilParser parser(text);
  CivilDate date;
  CivilDateTime time;
  bool has_time = false, zulu = false;
  if (Error e = parser.parse(date, has_time, time, zulu)) return e;
  if (zulu)
    return "cannot parse civil date from string with a Zulu offset, parse as a `Timestamp` and convert to a "
           "civil datetime instead";
  // Date-only text gives a default-constructed CivilDateTime carrying that date.
  if (has_time) {
    out = time;
  } else {
    out = CivilDateTime{};
    out.date = date;
  }
  return std::nullopt;
}

}  // namespace tavlo
