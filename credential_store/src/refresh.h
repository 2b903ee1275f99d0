// Expiry rules of stored tokens: when a token needs a refresh, and the
// expiresAt text written for a new token. Times are RFC 3339 in UTC. Also the
// two grants that give a context new credentials from its OpenID Connect
// settings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "store.h"

namespace tavlo::credential_store {

// A point in time: seconds since 1970-01-01T00:00:00Z plus nanoseconds.
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0 .. 999'999'999

    auto operator<=>(const UtcTime&) const = default;
};

// The clock the rules read; tests inject a fixed one.
using Clock = std::function<UtcTime()>;

// The system's real-time clock, nanosecond resolution.
UtcTime system_now();

// A token expiring less than this many seconds from now is refreshed.
inline constexpr std::int64_t kRefreshMarginSeconds = 30;
// The lifetime used when a token response gives none.
inline constexpr std::int64_t kDefaultLifetimeSeconds = 3600;

// Parses expiresAt: YYYY-MM-DD, "T"/"t"/" ", hh:mm:ss, optional fraction
// (digits after the ninth ignored), and "Z"/"z" or a +hh:mm / -hh:mm /
// U+2212 hh:mm offset, with nothing after it. Gives the instant in UTC.
std::optional<UtcTime> parse_expires_at(std::string_view text);

// Writes an instant as expiresAt: YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]+00:00.
// Years outside 0..9999 get a sign and at least four digits.
std::string format_expires_at(UtcTime t);

// True when expiresAt is present, parses, and lies less than 30 seconds
// after the clock's time (or in the past).
bool token_needs_refresh(const StoredCredentials& credentials, const Clock& clock = system_now);

// The clock's time plus `lifetime` seconds (3600 when absent), written as
// expiresAt. Sums beyond the representable years (-262143 .. 262142)
// saturate at the nearest end.
std::string expires_at_from_now(std::optional<std::int64_t> lifetime,
                                const Clock& clock = system_now);

// ---- New credentials from the context's OpenID Connect settings ----

// The refresh-token grant for a context. The context's clientSecret is never
// sent: the client identifies itself by client_id. The new record keeps the
// sent refresh token when the answer carries none; expiresAt comes from the
// answer's expires_in (3600 seconds when absent). Fails with Oidc "token
// refresh failed".
Result<StoredCredentials> refresh_context_credentials(const ContextOidc& oidc,
                                                      std::string_view refresh_token,
                                                      http::Client& http,
                                                      const Clock& clock = system_now);

// The client-credentials grant with the context's secret. The new record has
// no refresh token. Fails with Oidc "client credentials token exchange failed".
Result<StoredCredentials> acquire_context_credentials(const ContextOidc& oidc,
                                                      const std::string& client_secret,
                                                      http::Client& http,
                                                      const Clock& clock = system_now);

}  // namespace tavlo::credential_store
