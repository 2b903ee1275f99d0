// Parsing of civil dates and date-times from ISO 8601 / RFC 9557 text, as the
// JSON readers of date and date-time literals need it.
//
// Accepted: a year of four digits, or a sign and six digits (-9999..9999; "-"
// with year zero is refused); then the month and day, either as -MM-DD
// (extended) or MMDD (basic). Optionally a time of day introduced by 'T', 't'
// or a space: HH, then optionally minutes and seconds (HH:MM[:SS] or
// HHMM[SS]), then after seconds an optional fraction ('.' or ',' and 1 to 9
// digits); second 60 is read as 59. After a time, an optional UTC offset
// (+HH[:MM[:SS[.fff]]] or -..., basic forms too) is checked and ignored; a
// Zulu offset ('Z' or 'z') is refused. Then optional bracketed annotations
// ([key=value], [time/zone], [+01:00], with an optional '!' critical flag),
// checked and ignored. Nothing else may follow.
//
// Errors are chains of contexts and causes written outermost first, joined
// by ": ", for example
//   failed to parse month in date "2021-13-01": month is not valid:
//   parameter 'month' with value 13 is not in the required range of 1..=12
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dsl/civil_time.h"

namespace tavlo {

// A civil date. A time of day in the text must be valid and is dropped.
// Returns the error message, or nothing on success.
std::optional<std::string> parse_civil_date(std::string_view text, CivilDate& out);

// A civil date-time; a text without a time of day gives midnight.
std::optional<std::string> parse_civil_date_time(std::string_view text, CivilDateTime& out);

}  // namespace tavlo
