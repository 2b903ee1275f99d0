// Civil (time-zone-free) dates and date-times, as held by date and date-time
// literals, with their ISO 8601 texts.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace tavlo {

// The range of years a civil value may hold.
inline constexpr std::int32_t kMinCivilYear = -262143;
inline constexpr std::int32_t kMaxCivilYear = 262142;

struct CivilDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..days_in_month
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

struct CivilDateTime {
  CivilDate date;
  std::uint8_t hour = 0;         // 0..23
  std::uint8_t minute = 0;       // 0..59
  std::uint8_t second = 0;       // 0..59
  std::uint32_t nanosecond = 0;  // 0..999'999'999
  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
  friend auto operator<=>(const CivilDateTime&, const CivilDateTime&) = default;
};

constexpr bool is_leap_year(std::int32_t y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned days_in_month(std::int32_t y, unsigned m) noexcept {
  constexpr std::uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && is_leap_year(y) ? 29u : kDays[m - 1];
}

constexpr bool is_valid(const CivilDate& d) noexcept {
  return d.year >= kMinCivilYear && d.year <= kMaxCivilYear && d.month >= 1 && d.month <= 12 &&
         d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

constexpr bool is_valid(const CivilDateTime& t) noexcept {
  return is_valid(t.date) && t.hour < 24 && t.minute < 60 && t.second < 60 &&
         t.nanosecond < 1'000'000'000u;
}

// Appends YYYY-MM-DD: a year >= 0 in at least four digits, a negative year as
// "-" and six digits (-000001-01-01).
void append_iso_date(std::string& out, const CivilDate& d);

// Appends YYYY-MM-DDTHH:MM:SS, then "." and the nanoseconds (nine digits with
// trailing zeros removed) when the sub-second part is not zero.
void append_iso_date_time(std::string& out, const CivilDateTime& t);

// Writes the same texts into `buf`, which must hold at least
// kMaxIsoDateTimeChars bytes; returns the length.
inline constexpr std::size_t kMaxIsoDateTimeChars = 40;
std::size_t format_iso_date(char* buf, const CivilDate& d) noexcept;
std::size_t format_iso_date_time(char* buf, const CivilDateTime& t) noexcept;

}  // namespace tavlo
