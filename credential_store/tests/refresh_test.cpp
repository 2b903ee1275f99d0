// Expiry rules: when a stored token needs a refresh, and the expiresAt text.
#include <limits>

#include <gtest/gtest.h>

#include "refresh.h"

namespace cs = tavlo::credential_store;

namespace {

// 2026-12-14T13:00:00Z
constexpr std::int64_t kBase = 1797253200;

// A Clock that always returns the same instant, which keeps every expiry comparison deterministic.
cs::Clock fixed(std::int64_t seconds, std::uint32_t nanos = 0) {
    return [=] { return cs::UtcTime{seconds, nanos}; };
}

// Builds a record with access token "t", no refresh token and the given expiresAt text, then asks
// whether it needs a refresh.
bool needs(std::optional<std::string> expires_at, const cs::Clock& clock) {
    return cs::token_needs_refresh({"t", std::nullopt, std::move(expires_at)}, clock);
}

// Lowercase t and z, a space separator and -00:00 are all accepted. The offset is subtracted to
// reach UTC. Fractions are cut to nine digits, so .123456789999 gives 123456789 ns, and second 60
// counts as the start of the next minute. For +23:59 the offset is 23*3600+59*60 = 86340 s taken
// off the last second of year 9999.
TEST(ExpiresAt, AcceptedForms) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::uint32_t nanos;
    };
    const Case cases[] = {
        {"2026-12-14T13:00:00Z", kBase, 0},
        {"2026-12-14t13:00:00z", kBase, 0},
        {"2026-12-14 13:00:00+00:00", kBase, 0},
        {"2026-12-14T13:00:00-00:00", kBase, 0},
        {"2026-12-14T13:00:00\xE2\x88\x92" "00:00", kBase, 0},
        {"2026-12-14T15:00:00+02:00", kBase, 0},
        {"2026-12-14T12:30:00\xE2\x88\x92" "00:30", kBase, 0},
        {"2026-12-14T13:00:00.5Z", kBase, 500'000'000},
        {"2026-12-14T13:00:00.123456789999Z", kBase, 123'456'789},
        {"2026-12-14T13:00:00.000000001+00:00", kBase, 1},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
        {"2016-12-31T23:59:60Z", 1483228800, 0},
        {"0000-01-01T00:00:00Z", -62167219200, 0},
        {"9999-12-31T23:59:59+23:59", 253402300799 - 86340, 0},
    };
    for (const auto& c : cases) {
        auto t = cs::parse_expires_at(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->seconds, c.seconds) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
    }
}

// Refused forms include impossible days, out-of-range fields, a missing or compact offset, a
// leading or trailing space, an empty fraction, an underscore separator, a two-digit or signed
// expanded year, offset hour 24 or minute 60, and a one-digit month.
TEST(ExpiresAt, RefusedForms) {
    for (const char* text : {
             "", "soon", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
             "2026-00-01T00:00:00Z", "2026-12-00T00:00:00Z", "2026-12-14T24:00:00Z",
             "2026-12-14T13:60:00Z", "2026-12-14T13:00:61Z", "2026-12-14T13:00:00",
             "2026-12-14T13:00:00+0200", "2026-12-14T13:00:00+02", "2026-12-14T13:00:00Z ",
             "2026-12-14T13:00:00Zjunk", "2026-12-14T13:00:00.Z", "2026-12-14_13:00:00Z",
             "26-12-14T13:00:00Z", "+12026-12-14T13:00:00+00:00", "2026-12-14T13:00:00+24:00",
             "2026-12-14T13:00:00+02:60", "2026-1-14T13:00:00Z", " 2026-12-14T13:00:00Z",
         })
        EXPECT_FALSE(cs::parse_expires_at(text)) << text;
}

// A refresh is needed when expiry is less than 30 s after now, compared to the nanosecond. An
// absent or unparsable expiresAt never asks for a refresh. With now at kBase, expiry at kBase+30
// is not due, kBase+29.999999999 is due, and moving now forward by 1 ns makes kBase+30 due.
TEST(TokenNeedsRefresh, Boundary) {
    const auto now = fixed(kBase, 0);
    EXPECT_FALSE(needs(std::nullopt, now));
    EXPECT_FALSE(needs("not a time", now));
    EXPECT_FALSE(needs("2026-02-30T00:00:00Z", now));
    EXPECT_FALSE(needs("2026-12-14T13:00:30+0000", now));
    EXPECT_FALSE(needs("2026-12-14T13:00:30Z trailing", now));

    EXPECT_FALSE(needs("2026-12-14T13:00:30Z", now));             // exactly 30 s ahead
    EXPECT_TRUE(needs("2026-12-14T13:00:29.999999999Z", now));    // one nanosecond less
    // With now one nanosecond before kBase, expiry at kBase+30 is 30.000000001 s ahead, so no
    // refresh is needed.
    EXPECT_FALSE(needs("2026-12-14T13:00:30Z", fixed(kBase - 1, 999'999'999)));
    EXPECT_TRUE(needs("2026-12-14T13:00:30Z", fixed(kBase, 1)));
    EXPECT_TRUE(needs("2026-12-14T12:00:00Z", now));              // in the past
    EXPECT_TRUE(needs("2026-12-14T13:00:00Z", fixed(kBase, 500'000'000)));  // -0.5 s
    EXPECT_FALSE(needs("2026-12-14T15:00:30+02:00", now));        // compared in UTC
    EXPECT_TRUE(needs("2026-12-14T15:00:29+02:00", now));
    EXPECT_FALSE(needs("2026-12-14 13:00:30z", now));
    // Any clock value is compared without overflow.
    EXPECT_TRUE(needs("2026-12-14T13:00:30Z", fixed(std::numeric_limits<std::int64_t>::max())));
    EXPECT_FALSE(needs("2026-12-14T13:00:30Z", fixed(std::numeric_limits<std::int64_t>::min())));
}

// The lifetime is added to the clock, and std::nullopt means 3600 s, so kBase plus one hour. The
// fraction is written in groups of 3, 6 or 9 digits, so 500000000 ns gives .500 and 1000 ns gives
// .000001. Years outside 0 to 9999 get a sign. Sums that would overflow stop at the largest or
// smallest writable instant, whether from the lifetime or from the clock.
TEST(ExpiresAtFromNow, WrittenForm) {
    struct Case {
        std::optional<std::int64_t> lifetime;
        std::int64_t now;
        std::uint32_t nanos;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, kBase, 0, "2026-12-14T14:00:00+00:00"},
        {0, kBase, 0, "2026-12-14T13:00:00+00:00"},
        {-60, kBase, 0, "2026-12-14T12:59:00+00:00"},
        {300, kBase, 500'000'000, "2026-12-14T13:05:00.500+00:00"},
        {300, kBase, 123'456'000, "2026-12-14T13:05:00.123456+00:00"},
        {300, kBase, 123'456'789, "2026-12-14T13:05:00.123456789+00:00"},
        {300, kBase, 1'000, "2026-12-14T13:05:00.000001+00:00"},
        {0, 0, 0, "1970-01-01T00:00:00+00:00"},
        {0, -62167219201, 0, "-0001-12-31T23:59:59+00:00"},
        {0, 253402300800, 0, "+10000-01-01T00:00:00+00:00"},
        {std::numeric_limits<std::int64_t>::max(), kBase, 5, "+262142-12-31T23:59:59.999999999+00:00"},
        {9'223'372'036'854'775, kBase, 0, "+262142-12-31T23:59:59.999999999+00:00"},
        {std::numeric_limits<std::int64_t>::min(), kBase, 5, "-262143-01-01T00:00:00+00:00"},
        {1, std::numeric_limits<std::int64_t>::max(), 0, "+262142-12-31T23:59:59.999999999+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cs::expires_at_from_now(c.lifetime, fixed(c.now, c.nanos)), c.expected);
}

// Text written with a 30 s lifetime parses back to exactly now+30, and it sits right on the
// refresh boundary. Because the parser refuses a leading + on the year, a saturated far-future
// expiry is unparsable and so never due.
TEST(ExpiresAtFromNow, ReadBackByTheRefreshRule) {
    const auto now = fixed(kBase, 123'456'789);
    const std::string text = cs::expires_at_from_now(30, now);
    auto parsed = cs::parse_expires_at(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (cs::UtcTime{kBase + 30, 123'456'789}));
    EXPECT_FALSE(needs(text, now));
    EXPECT_TRUE(needs(cs::expires_at_from_now(29, now), now));
    // After the year 9999 the signed form is written, which is never refreshed.
    EXPECT_FALSE(needs(cs::expires_at_from_now(std::numeric_limits<std::int64_t>::max(), now),
                       fixed(std::numeric_limits<std::int64_t>::max())));
}

// Uses the real clock. A default one-hour lifetime is not due for a refresh, while 10 s falls
// inside the 30 s margin and is.
TEST(SystemClock, IsNearNow) {
    const auto a = cs::system_now();
    EXPECT_GT(a.seconds, 1'700'000'000);
    EXPECT_LT(a.nanos, 1'000'000'000u);
    EXPECT_FALSE(needs(cs::expires_at_from_now(std::nullopt), cs::system_now));
    EXPECT_TRUE(needs(cs::expires_at_from_now(10), cs::system_now));
}

}  // namespace
