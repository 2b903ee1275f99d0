/*
 * Converts between expiresAt text and a UTC instant held as seconds plus nanoseconds. From that
 * instant it decides whether a stored token is due for a refresh, and it runs the two OpenID
 * Connect grants that produce new credential records. Date arithmetic works on day counts from
 * 1970-01-01 in the proleptic Gregorian calendar, and a small cursor parses the fixed-width
 * fields. Both grant functions build the new expiresAt through expires_at_from_now, which clamps
 * the instant into the years format_expires_at can write. The expiry and grant functions read the
 * time through a Clock argument.
 */
#include "refresh.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "oidc/oidc_client.h"

namespace tavlo::credential_store {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Treats March as the first month, so February and its leap day end the year; January and
    // February therefore count in the previous year.
    y -= m <= 2;
    // Floor division by 400 for negative years keeps yoe in 0..399. Trace for 1970-01-01: y
    // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 = 719468, which
    // the final subtraction turns into day 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Inverse of days_from_civil: shifts day 0 back to the same March-based origin, splits off whole
// eras with floor division, then recovers the year, the day of the year and the month; m <= 2
// moves January and February into the following calendar year.
constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{y + (m <= 2), m, d};
}

// Bounds in seconds of the instants expires_at_from_now may hand to format_expires_at; the maximum
// includes the last second of the last day.
constexpr std::int64_t kMinSeconds = days_from_civil(-262143, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil(262142, 12, 31) * kSecondsPerDay + 86399;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be in 1..12; parse_expires_at checks the month before calling this.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Forward-only reader over the text: each method either consumes what it matched and returns true,
// or leaves the position untouched and returns false.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    // Reads exactly n decimal digits into out; too few characters or any non-digit fails without
    // consuming anything. i_ never exceeds the size, so the subtraction cannot wrap.
    bool digits(std::size_t n, unsigned& out) {
        if (s_.size() - i_ < n) return false;
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s_[i_ + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        i_ += n;
        out = v;
        return true;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool eat(std::string_view t) {
        if (s_.substr(i_, t.size()) == t) {
            i_ += t.size();
            return true;
        }
        return false;
    }
    bool peek_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
    bool done() const { return i_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// Splits the nanosecond count with floor semantics, so nanos stays in 0..999999999: a clock at -1
// ns gives seconds -1 and nanos 999999999, not seconds 0 and nanos -1.
UtcTime system_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::int64_t secs = ns / kNanosPerSecond;
    std::int64_t rem = ns % kNanosPerSecond;
    if (rem < 0) {
        rem += kNanosPerSecond;
        --secs;
    }
    return UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

// The fields are fixed width, so 2024-1-5 is rejected; the day is checked against the real month
// length, so Feb 29 passes only in a leap year.
std::optional<UtcTime> parse_expires_at(std::string_view text) {
    Cursor c(text);
    unsigned year, month, day, hour, minute, second;
    if (!c.digits(4, year) || !c.eat('-') || !c.digits(2, month) || !c.eat('-') ||
        !c.digits(2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
    if (!c.digits(2, hour) || !c.eat(':') || !c.digits(2, minute) || !c.eat(':') ||
        !c.digits(2, second))
        return std::nullopt;
    // A second of 60 is accepted and simply adds 60 seconds, so 23:59:60Z reads as 00:00:00Z of
    // the next day.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::uint32_t nanos = 0;
    // Each fraction digit is weighted by a falling power of ten: ".25" gives 2*100000000 +
    // 5*10000000 = 250000000 ns. After nine digits the weight is 0, so further digits are read but
    // add nothing.
    if (c.eat('.')) {
        if (!c.peek_digit()) return std::nullopt;
        std::uint32_t scale = 100'000'000;
        unsigned d;
        while (c.peek_digit()) {
            (void)c.digits(1, d);
            nanos += d * scale;
            scale /= 10;  // becomes 0 after the ninth digit
        }
    }
    std::int64_t offset = 0;
    if (!(c.eat('Z') || c.eat('z'))) {
        // Either of the two minus forms gives a negative offset; an offset without any sign fails
        // the parse.
        int sign;
        if (c.eat('+'))
            sign = 1;
        else if (c.eat('-') || c.eat("\xE2\x88\x92"))
            sign = -1;
        else
            return std::nullopt;
        unsigned oh, om;
        if (!c.digits(2, oh) || !c.eat(':') || !c.digits(2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00Z, and
        // 12:00:00-02:00 becomes 14:00:00Z.
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
    // Trailing characters of any kind fail the whole parse.
    if (!c.done()) return std::nullopt;
    const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay +
                               hour * 3600 + minute * 60 + second;
    return UtcTime{local - offset, nanos};
}

std::string format_expires_at(UtcTime t) {
    // Uses the same floor split as system_now, so instants before 1970 land on the previous day
    // with a non-negative time of day.
    std::int64_t days = t.seconds / kSecondsPerDay;
    std::int64_t secs = t.seconds % kSecondsPerDay;
    if (secs < 0) {
        secs += kSecondsPerDay;
        --days;
    }
    const Civil date = civil_from_days(days);
    char buf[96];
    int n;
    // Years 0..9999 print as four digits; other years get an explicit sign and at least four
    // digits, e.g. -1 as -0001 and 10000 as +10000.
    if (date.year >= 0 && date.year <= 9999)
        n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(date.year));
    else
        n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(date.year));
    std::string out(buf, static_cast<std::size_t>(n));
    n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", date.month, date.day,
                      static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
                      static_cast<unsigned>(secs % 60));
    out.append(buf, static_cast<std::size_t>(n));
    const std::uint32_t ns = t.nanos;
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns prints .500,
    // 123456000 prints .123456 and 5 prints .000000005; a zero fraction prints nothing.
    if (ns != 0) {
        if (ns % 1'000'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06u", ns / 1'000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09u", ns);
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The instant is already in UTC, so the offset written is always +00:00.
    out += "+00:00";
    return out;
}

bool token_needs_refresh(const StoredCredentials& credentials, const Clock& clock) {
    // An absent or unparseable expiresAt never triggers a refresh.
    if (!credentials.expires_at) return false;
    const auto expiry = parse_expires_at(*credentials.expires_at);
    if (!expiry) return false;
    const UtcTime now = clock();
    // 128-bit arithmetic: any clock value is compared without overflow.
    const __int128 diff_ns =
        (static_cast<__int128>(expiry->seconds) - now.seconds) * kNanosPerSecond +
        (static_cast<__int128>(expiry->nanos) - now.nanos);
    // Truncation toward zero counts 29.9 s left as 29 (refresh), 30.5 s as 30 (no refresh) and
    // -0.5 s as 0 (refresh).
    const __int128 whole_seconds = diff_ns / kNanosPerSecond;  // truncates toward zero
    return whole_seconds < kRefreshMarginSeconds;
}

std::string expires_at_from_now(std::optional<std::int64_t> lifetime, const Clock& clock) {
    const UtcTime now = clock();
    const std::int64_t add = lifetime.value_or(kDefaultLifetimeSeconds);
    std::int64_t secs;
    UtcTime sum{0, now.nanos};
    // An overflowing sum is pinned to the int64 end in the lifetime's direction, then clamped
    // below like any other out-of-range value.
    if (__builtin_add_overflow(now.seconds, add, &secs)) secs = add > 0 ? INT64_MAX : INT64_MIN;
    // Clamping to the latest instant also sets the fraction to 999999999, the last nanosecond of
    // the range; clamping to the earliest uses fraction 0. Within range the clock's nanoseconds
    // are kept.
    if (secs > kMaxSeconds) {
        sum = UtcTime{kMaxSeconds, 999'999'999};
    } else if (secs < kMinSeconds) {
        sum = UtcTime{kMinSeconds, 0};
    } else {
        sum.seconds = secs;
    }
    return format_expires_at(sum);
}

namespace {

// Converts the unsigned expires_in to a signed lifetime. Values above INT64_MAX are capped at
// INT64_MAX, so a huge value stays positive and saturates later instead of turning negative.
std::optional<std::int64_t> lifetime_of(const std::optional<std::uint64_t>& expires_in) {
    if (!expires_in) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(*expires_in > kMax ? kMax : *expires_in);
}

}  // namespace

Result<StoredCredentials> refresh_context_credentials(const ContextOidc& oidc,
                                                      std::string_view refresh_token,
                                                      http::Client& http, const Clock& clock) {
    // No secret is passed, so the refresh request never includes the context's clientSecret.
    const oidc::OidcClientConfig settings = oidc_settings_for_context(oidc, std::nullopt);
    oidc::Result<oidc::GrantedToken> granted = oidc::refresh_access_token(settings, refresh_token, http);
    if (!granted) return StoreError::oidc("token refresh failed", granted.error().display());
    oidc::GrantedToken& token = granted.value();
    StoredCredentials fresh;
    fresh.access_token = std::move(token.access_token);
    // When the answer omits a refresh token, the record keeps a copy of the one that was sent.
    fresh.refresh_token = token.refresh_token ? std::move(token.refresh_token)
                                              : std::optional<std::string>(std::string(refresh_token));
    fresh.expires_at = expires_at_from_now(lifetime_of(token.expires_in), clock);
    return fresh;
}

Result<StoredCredentials> acquire_context_credentials(const ContextOidc& oidc,
                                                      const std::string& client_secret,
                                                      http::Client& http, const Clock& clock) {
    const oidc::OidcClientConfig settings = oidc_settings_for_context(oidc, client_secret);
    oidc::Result<oidc::GrantedToken> granted = oidc::fetch_client_credentials_token(settings, http);
    if (!granted)
        return StoreError::oidc("client credentials token exchange failed", granted.error().display());
    // For this grant the record's refresh_token stays empty.
    StoredCredentials fresh;
    fresh.access_token = std::move(granted.value().access_token);
    fresh.expires_at = expires_at_from_now(lifetime_of(granted.value().expires_in), clock);
    return fresh;
}

}  // namespace tavlo::credential_store
