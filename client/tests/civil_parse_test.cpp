/*
 * Tests the civil date and datetime parsers with two table-driven gtest suites. The first suite
 * gives each accepted string to both parse_civil_date_time and parse_civil_date. It checks the
 * full datetime and then checks that the date parser yields the same date part. The second suite
 * gives each rejected string to one parser, chosen per case, and compares the returned error
 * message exactly. Both parsers report failure by returning an engaged optional string and fill
 * their output argument on success.
 */
#include "dsl/civil_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavlo::CivilDate;
using tavlo::CivilDateTime;

// Builds an expected value. Omitted time fields default to zero, so dt(2021, 3, 4) is midnight on
// that day with no nanoseconds.
CivilDateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, unsigned ns = 0) {
  CivilDateTime t;
  // Year stays an int so signed six-digit forms can reach it, such as -1 from "-000001" or -9999.
  // Month and day are narrowed to uint8_t, and every table value here is at most 31.
  t.date = CivilDate{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)};
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  t.second = static_cast<std::uint8_t>(s);
  // Holds the fraction scaled to nine digits. For example, ",5" becomes 500000000 and ".000000001"
  // becomes 1.
  t.nanosecond = ns;
  return t;
}

struct OkCase {
  const char* text;
  // The same text is also parsed as a date only, so every accepted form must also be accepted by
  // parse_civil_date, even forms with a time part.
  CivilDateTime expected;  // for dates, the date part with midnight
};

class CivilDateTimeOk : public ::testing::TestWithParam<OkCase> {};

// Running both parsers on one input shows that the date parser accepts and ignores the same time,
// offset and annotation suffixes as the datetime parser.
TEST_P(CivilDateTimeOk, Parses) {
  const OkCase& c = GetParam();
  CivilDateTime t;
  auto err = tavlo::parse_civil_date_time(c.text, t);
  // An engaged optional means failure. The streamed message, including *err, is evaluated only
  // when the assertion fails, which is exactly when err holds a value.
  ASSERT_FALSE(err) << c.text << ": " << *err;
  EXPECT_EQ(t, c.expected) << c.text;
  CivilDate d;
  // err is reused and overwritten, so a success from the first call cannot hide a failure here.
  err = tavlo::parse_civil_date(c.text, d);
  ASSERT_FALSE(err) << c.text << ": " << *err;
  EXPECT_EQ(d, c.expected.date) << c.text;
}

// Worked cases from the table: second 60 is stored as 59, and a comma works as the decimal mark.
// Offsets such as "-0530" and bracketed annotations are consumed but discarded, so
// "10:11:12+02:00[Europe/Paris]" gives the same fields as "10:11:12". The basic forms "20210304"
// and "T101112" match their extended forms. The date and time may be separated by 'T', 't' or a
// space. Feb 29 is accepted in 2020 and 2000.
INSTANTIATE_TEST_SUITE_P(
    Forms, CivilDateTimeOk,
    ::testing::Values(
        OkCase{"2021-03-04", dt(2021, 3, 4)},
        OkCase{"20210304", dt(2021, 3, 4)},
        OkCase{"+002021-03-04", dt(2021, 3, 4)},
        OkCase{"-000001-03-04", dt(-1, 3, 4)},
        OkCase{"+000000-01-01", dt(0, 1, 1)},
        OkCase{"-009999-12-31", dt(-9999, 12, 31)},
        OkCase{"0001-01-01", dt(1, 1, 1)},
        OkCase{"2020-02-29", dt(2020, 2, 29)},
        OkCase{"2000-02-29", dt(2000, 2, 29)},
        OkCase{"2021-03-04T10", dt(2021, 3, 4, 10)},
        OkCase{"2021-03-04t10:11", dt(2021, 3, 4, 10, 11)},
        OkCase{"2021-03-04 10:11", dt(2021, 3, 4, 10, 11)},
        OkCase{"2021-03-04T101112", dt(2021, 3, 4, 10, 11, 12)},
        OkCase{"2021-03-04T10:11:12", dt(2021, 3, 4, 10, 11, 12)},
        OkCase{"2021-03-04T10:11:60", dt(2021, 3, 4, 10, 11, 59)},
        OkCase{"2021-03-04T10:11:12,5", dt(2021, 3, 4, 10, 11, 12, 500000000)},
        OkCase{"2021-03-04T10:11:12.123456789", dt(2021, 3, 4, 10, 11, 12, 123456789)},
        OkCase{"2025-01-31T10:30:00.000000001", dt(2025, 1, 31, 10, 30, 0, 1)},
        OkCase{"2021-03-04T10:11:12+02:00", dt(2021, 3, 4, 10, 11, 12)},
        OkCase{"2021-03-04T10:11:12-0530", dt(2021, 3, 4, 10, 11, 12)},
        OkCase{"2021-03-04T10:11:12+02:00[Europe/Paris]", dt(2021, 3, 4, 10, 11, 12)},
        OkCase{"2021-03-04T10:11[!u-ca=iso8601][+01:00]", dt(2021, 3, 4, 10, 11)},
        OkCase{"2021-03-04[America/Argentina/Buenos_Aires]", dt(2021, 3, 4)}));

// Each field has one role. name becomes the gtest case suffix, date_time picks which parser runs,
// and message is compared whole against the parser's error text.
struct ErrCase {
  const char* name;
  bool date_time;
  const char* text;
  // Kept as std::string so EXPECT_EQ compares the text itself against *err.
  std::string message;
};

class CivilParseErr : public ::testing::TestWithParam<ErrCase> {};

TEST_P(CivilParseErr, Fails) {
  const ErrCase& c = GetParam();
  std::optional<std::string> err;
  // Choosing the parser per case lets the table cover messages that differ between them, such as
  // the Zulu message ending in "civil datetime" versus "civil date".
  if (c.date_time) {
    CivilDateTime t;
    err = tavlo::parse_civil_date_time(c.text, t);
  } else {
    CivilDate d;
    err = tavlo::parse_civil_date(c.text, d);
  }
  // This check must be fatal, because the next line dereferences err.
  ASSERT_TRUE(err) << c.name;
  EXPECT_EQ(*err, c.message) << c.name;
}

// Several cases pin down behaviour that is not obvious. "hour_on_date" goes through the date
// parser yet reports an hour range error, so a time suffix is still validated there. A 'Z' after a
// time gets its own Zulu message, but after a bare date it is reported as unparsed input. Only
// nine fraction digits are consumed, and any extra digit becomes leftover input. A missing
// separator after the month is reported without the date text, unlike the other field errors. Feb
// 29, 2100 is rejected as a non-leap century. The name lambda relies on every name being unique
// and made only of letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Messages, CivilParseErr,
    ::testing::Values(
        ErrCase{"empty", false, "",
                "failed to parse year in date \"\": expected four digit year (or leading sign for six digit year), "
                "but found end of input"},
        ErrCase{"short_signed_year", false, "+2021",
                "failed to parse year in date \"+2021\": expected six digit year (because of a leading sign), but "
                "found end of input"},
        ErrCase{"bad_year_digit", false, "20x1-01-01",
                "failed to parse year in date \"20x1-01-01\": failed to parse \"20x1\" as year (a four digit "
                "integer): invalid digit, expected 0-9 but got x"},
        ErrCase{"bad_six_digit_year", false, "+00202a-01-01",
                "failed to parse year in date \"+00202a-01-01\": failed to parse \"00202a\" as year (a six digit "
                "integer): invalid digit, expected 0-9 but got a"},
        ErrCase{"negative_zero_year", false, "-000000-03-04",
                "failed to parse year in date \"-000000-03-04\": year zero must be written without a sign or a "
                "positive sign, but not a negative sign"},
        ErrCase{"year_out_of_range", false, "+010000-01-01",
                "failed to parse year in date \"+010000-01-01\": year is not valid: parameter 'year' with value "
                "10000 is not in the required range of -9999..=9999"},
        ErrCase{"month_out_of_range", false, "2021-13-01",
                "failed to parse month in date \"2021-13-01\": month is not valid: parameter 'month' with value 13 "
                "is not in the required range of 1..=12"},
        ErrCase{"month_zero", false, "20210001",
                "failed to parse month in date \"20210001\": month is not valid: parameter 'month' with value 0 is "
                "not in the required range of 1..=12"},
        ErrCase{"month_end", false, "2021-1",
                "failed to parse month in date \"2021-1\": expected two digit month, but found end of input"},
        ErrCase{"month_digit", false, "2021-1a-01",
                "failed to parse month in date \"2021-1a-01\": failed to parse \"1a\" as month (a two digit "
                "integer): invalid digit, expected 0-9 but got a"},
        ErrCase{"missing_month_separator", false, "2021-0304",
                "failed to parse separator after month: expected '-' separator, but found \"0\" instead"},
        ErrCase{"separator_end", false, "2021-03",
                "failed to parse separator after month: expected '-' separator, but found end of input"},
        ErrCase{"unexpected_month_separator", false, "202103-04",
                "failed to parse separator after month: expected no separator after month since none was found "
                "after the year, but found a '-' separator"},
        ErrCase{"day_end", false, "2021-03-4",
                "failed to parse day in date \"2021-03-4\": expected two digit day, but found end of input"},
        ErrCase{"day_zero", false, "2021-03-00",
                "failed to parse day in date \"2021-03-00\": day is not valid: parameter 'day' with value 0 is not "
                "in the required range of 1..=31"},
        ErrCase{"feb_29_non_leap", false, "2021-02-29",
                "date parsed from \"2021-02-29\" is not valid: parameter 'day' with value 29 is not in the required "
                "range of 1..=28"},
        ErrCase{"feb_29_2100", true, "2100-02-29T00:00",
                "date parsed from \"2100-02-29T00:00\" is not valid: parameter 'day' with value 29 is not in the "
                "required range of 1..=28"},
        ErrCase{"april_31", false, "2021-04-31",
                "date parsed from \"2021-04-31\" is not valid: parameter 'day' with value 31 is not in the required "
                "range of 1..=30"},
        ErrCase{"hour_on_date", false, "2021-03-04T25:00",
                "failed to parse hour in time \"25:00\": hour is not valid: parameter 'hour' with value 25 is not "
                "in the required range of 0..=23"},
        ErrCase{"hour_end", true, "2021-03-04T1",
                "failed to parse hour in time \"1\": expected two digit hour, but found end of input"},
        ErrCase{"hour_digit", true, "2021-03-04Tx1",
                "failed to parse hour in time \"x1\": failed to parse \"x1\" as hour (a two digit integer): "
                "invalid digit, expected 0-9 but got x"},
        ErrCase{"minute_after_colon", true, "2021-03-04T10:",
                "failed to parse minute in time \"10:\": expected two digit minute, but found end of input"},
        ErrCase{"minute_range", true, "2021-03-04T10:60",
                "failed to parse minute in time \"10:60\": minute is not valid: parameter 'minute' with value 60 is "
                "not in the required range of 0..=59"},
        ErrCase{"second_range", true, "2021-03-04T10:11:61",
                "failed to parse second in time \"10:11:61\": second is not valid: parameter 'second' with value 61 "
                "is not in the required range of 0..=59"},
        ErrCase{"fraction_without_digits", true, "2021-03-04T10:11:12.",
                "failed to parse fractional nanoseconds in time \"10:11:12.\": found decimal after seconds "
                "component, but did not find any decimal digits after decimal"},
        ErrCase{"ten_fraction_digits", true, "2021-03-04T10:11:12.1234567891",
                "parsed value '2021-03-04T10:11:12.123456789', but unparsed input \"1\" remains (expected no "
                "unparsed input)"},
        ErrCase{"zulu_date_time", true, "2021-03-04T10:11:12Z",
                "cannot parse civil date from string with a Zulu offset, parse as a `Timestamp` and convert to a "
                "civil datetime instead"},
        ErrCase{"zulu_date", false, "2021-03-04T10:11:12z",
                "cannot parse civil date from string with a Zulu offset, parse as a `Timestamp` and convert to a "
                "civil date instead"},
        ErrCase{"zulu_after_date", false, "2021-03-04Z",
                "parsed value '2021-03-04', but unparsed input \"Z\" remains (expected no unparsed input)"},
        ErrCase{"trailing_text", true, "2021-03-04 10:11:12 x",
                "parsed value '2021-03-04 10:11:12', but unparsed input \" x\" remains (expected no unparsed "
                "input)"},
        ErrCase{"leftover_before_zulu", true, "2021-03-04T10:11:12Zx",
                "parsed value '2021-03-04T10:11:12Z', but unparsed input \"x\" remains (expected no unparsed "
                "input)"},
        ErrCase{"bad_offset", true, "2021-03-04T10:11:12+2",
                "failed to parse UTC numeric offset \"+2\": expected two digit hours after sign, but found end of "
                "input"},
        ErrCase{"unclosed_annotation", true, "2021-03-04T10[Europe/Paris",
                "failed to parse annotation \"[Europe/Paris\": expected closing ']', but found end of input"},
        ErrCase{"bad_annotation", true, "2021-03-04T10[a b]",
                "failed to parse annotation \"[a b]\": invalid annotation"},
        ErrCase{"non_ascii_shown_escaped", false, "2021-03-04\xe2\x80\x8b",
                "parsed value '2021-03-04', but unparsed input \"\\u{200b}\" remains (expected no unparsed input)"}),
    [](const ::testing::TestParamInfo<ErrCase>& info) { return std::string(info.param.name); });

}  // namespace
