/*
 * Chooses the Authorization value of an engine request and keeps the two token providers' caches.
 * resolve_auth takes the first source present (call token, static token, OAuth provider, tavloctl
 * provider) and checks the result as an HTTP header value. OAuthTokenProvider measures its token's
 * lifetime on a monotonic clock. TavloctlCredentialsProvider caches its "Bearer" value against a
 * UTC expiry. On a miss it works through fresh file credentials, a refresh, a second read, a
 * client-credentials grant and finally an expired token.
 */
#include "auth.h"

#include <limits>
#include <utility>

#include "log/log.h"
#include "oidc/oidc_client.h"

namespace tavlo::api_client {
namespace cs = credential_store;
namespace {

constexpr const char* kBadHeaderValue = "failed to parse header value";

// A token is reused until this many seconds before the lifetime the server
// gave it.
constexpr std::uint64_t kOAuthMarginSeconds = 30;
// The lifetime of an OAuth token whose response gives none.
constexpr std::uint64_t kOAuthDefaultLifetimeSeconds = 270;
// A cached tavloctl value is used while its expiry lies more than this ahead.
constexpr std::int64_t kBearerMarginSeconds = 30;
// The expiry of a cached tavloctl value whose expiresAt is missing or unreadable.
constexpr std::int64_t kBearerDefaultLifetimeSeconds = 3600;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// `now + seconds`, held at the clock's end instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint64_t seconds) {
    using Clock = std::chrono::steady_clock;
    // The time left before the steady clock's maximum. Converting it to seconds truncates, so the
    // comparison below errs toward saturating.
    const auto room = Clock::time_point::max() - now;
    const auto room_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(room).count());
    // The deadline saturates instead of overflowing. For example, with 100 s of room and a 240 s
    // lifetime, the result is time_point::max().
    if (seconds >= room_seconds) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Nanoseconds from `a` to `b`.
__int128 nanos_between(cs::UtcTime a, cs::UtcTime b) {
    // A 128-bit result, because an int64 seconds difference times 1e9 can overflow int64. The
    // nanosecond difference may be negative: from {5 s, 900000000} to {6 s, 100000000} the result
    // is 1e9 − 8e8 = 2e8.
    return (static_cast<__int128>(b.seconds) - a.seconds) * kNanosPerSecond +
           (static_cast<__int128>(b.nanos) - a.nanos);
}

cs::UtcTime plus_seconds(cs::UtcTime t, std::int64_t seconds) {
    std::int64_t sum;
    // The sum saturates at the largest int64 second instead of wrapping.
    if (__builtin_add_overflow(t.seconds, seconds, &sum)) sum = std::numeric_limits<std::int64_t>::max();
    return cs::UtcTime{sum, t.nanos};
}

}  // namespace

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

std::string bearer_header_value(std::string_view token) {
    std::string value = "Bearer ";
    value += token;
    return value;
}

// ---- OAuth client credentials ----

OAuthTokenProvider::OAuthTokenProvider(oidc::OidcClientConfig settings,
                                       std::shared_ptr<http::Client> http, MonotonicClock clock)
    : settings_(std::move(settings)), http_(std::move(http)), clock_(std::move(clock)) {}

oidc::Result<std::string> OAuthTokenProvider::token() {
    // Held across the fetch: requests that wait here find the new token.
    sync::Lock lock(mutex_);
    // The deadline is strict. Since the monotonic clock never goes back, a token whose deadline
    // equals the time it was cached is never reused.
    if (cache_ && clock_() < cache_->deadline) return cache_->access_token;

    oidc::Result<oidc::GrantedToken> granted = oidc::fetch_client_credentials_token(settings_, *http_);
    // On failure the old cache entry is left as it was. It is already past its deadline, so the
    // next call fetches again.
    if (!granted) return granted.error();
    const std::optional<std::uint64_t>& expires_in = granted.value().expires_in;
    // No expires_in gives 270 s. An expires_in of 3600 gives 3570. An expires_in of 20 is below
    // the 30 s margin and gives 0, so the token serves this call only.
    const std::uint64_t lifetime =
        !expires_in ? kOAuthDefaultLifetimeSeconds
                    : (*expires_in < kOAuthMarginSeconds ? 0 : *expires_in - kOAuthMarginSeconds);
    // The clock is read after the fetch, so the lifetime counts from when the response arrived.
    cache_ = CachedToken{std::move(granted.value().access_token), deadline_after(clock_(), lifetime)};
    return cache_->access_token;
}

// ---- tavloctl credentials ----

TavloctlCredentialsProvider::TavloctlCredentialsProvider(std::string context_name,
                                                         std::string store_dir,
                                                         std::optional<cs::ContextOidc> oidc,
                                                         std::shared_ptr<http::Client> http,
                                                         TavloctlServices services)
    : context_name_(std::move(context_name)),
      store_dir_(std::move(store_dir)),
      oidc_(std::move(oidc)),
      http_(std::move(http)),
      services_(std::move(services)) {}

cs::FileSystem& TavloctlCredentialsProvider::fs() const {
    // A null fs in the services means the real file system.
    return services_.fs ? *services_.fs : cs::FileSystem::system();
}

std::optional<std::string> TavloctlCredentialsProvider::cached_value() {
    sync::Lock lock(mutex_);
    if (!cache_) return std::nullopt;
    const cs::UtcTime now = services_.utc_clock();
    // The cached value is used only while its expiry is more than 30 s ahead. Expiry at now+31 s
    // counts as a hit; expiry at now+30 s counts as a miss.
    if (nanos_between(now, cache_->expiry) > static_cast<__int128>(kBearerMarginSeconds) * kNanosPerSecond)
        return cache_->value;
    return std::nullopt;
}

void TavloctlCredentialsProvider::cache_stored_token(const cs::StoredCredentials& credentials,
                                                     const std::string& value) {
    std::optional<cs::UtcTime> expiry;
    // An absent or unparsable expiresAt leaves expiry empty.
    if (credentials.expires_at) expiry = cs::parse_expires_at(*credentials.expires_at);
    // The fallback expiry is one hour from the UTC clock, with a saturating add.
    if (!expiry) expiry = plus_seconds(services_.utc_clock(), kBearerDefaultLifetimeSeconds);
    // Only the write is locked; parsing and reading the clock happen outside the lock.
    sync::Lock lock(mutex_);
    cache_ = CachedBearer{value, *expiry};
}

TavloctlCredentialsProvider::Outcome TavloctlCredentialsProvider::authorization() {
    const std::string& name = context_name_;
    // Every value obtained from stored, refreshed or acquired credentials goes through this
    // helper. It builds the header value and caches it against the credentials' expiry.
    auto use = [&](const cs::StoredCredentials& credentials) {
        std::string value = bearer_header_value(credentials.access_token);
        cache_stored_token(credentials, value);
        return Outcome{std::move(value), {}};
    };
    // An empty access token never counts as fresh, whatever its expiry.
    auto fresh = [&](const cs::StoredCredentials& credentials) {
        return !credentials.access_token.empty() &&
               !cs::token_needs_refresh(credentials, services_.utc_clock);
    };

    // A cache hit skips the file system and the network entirely.
    if (auto cached = cached_value()) {
        TAVLO_LOG_DEBUG(kAuthLogTarget, "Using cached tavloctl token for context '{}'", name);
        return Outcome{std::move(cached), {}};
    }

    auto first_read = cs::load_context_credentials(store_dir_, name, fs());
    // A failure to read the store ends the chain with an error. A missing credentials entry (empty
    // optional) instead continues below.
    if (!first_read) {
        return Outcome{std::nullopt,
                       "Failed to load tavloctl credentials: " + first_read.error().display()};
    }
    const std::optional<cs::StoredCredentials>& first = first_read.value();

    if (first && fresh(*first)) {
        TAVLO_LOG_DEBUG(kAuthLogTarget, "Using fresh tavloctl credentials from disk for context '{}'",
                        name);
        return use(*first);
    }

    // A refresh needs both a stored refresh token and the context's OIDC settings.
    if (first && first->refresh_token && oidc_) {
        TAVLO_LOG_DEBUG(kAuthLogTarget, "Refreshing expired token via OIDC for context '{}'", name);
        auto refreshed = cs::refresh_context_credentials(*oidc_, *first->refresh_token, *http_,
                                                         services_.utc_clock);
        if (refreshed) {
            auto saved = cs::save_context_credentials(store_dir_, name, refreshed.value(), fs());
            // Failing to save is only logged; the refreshed token is still used for this request.
            if (!saved) {
                TAVLO_LOG_WARN(kAuthLogTarget, "Failed to save refreshed credentials to disk: {}",
                               saved.error().display());
            }
            TAVLO_LOG_INFO(kAuthLogTarget, "Token refreshed successfully for context '{}'", name);
            return use(refreshed.value());
        }
        // A failed refresh falls through to the second read and the grant.
        TAVLO_LOG_WARN(kAuthLogTarget, "Token refresh failed for context '{}', trying fallbacks", name);
    }

    // Another request or process may have saved new credentials meanwhile.
    auto second_read = cs::load_context_credentials(store_dir_, name, fs());
    // An error on this second read is ignored, and the chain goes on.
    if (second_read && second_read.value() && fresh(*second_read.value())) {
        return use(*second_read.value());
    }

    // The client-credentials grant is tried only when the context's OIDC settings carry a client
    // secret.
    if (oidc_ && oidc_->client_secret) {
        TAVLO_LOG_DEBUG(kAuthLogTarget, "Attempting client_credentials grant for context '{}'", name);
        auto acquired = cs::acquire_context_credentials(*oidc_, *oidc_->client_secret, *http_,
                                                        services_.utc_clock);
        if (acquired) {
            auto saved = cs::save_context_credentials(store_dir_, name, acquired.value(), fs());
            if (!saved) {
                TAVLO_LOG_WARN(kAuthLogTarget, "Failed to save credentials to disk: {}",
                               saved.error().display());
            }
            TAVLO_LOG_INFO(kAuthLogTarget, "Acquired token via client_credentials for context '{}'",
                           name);
            return use(acquired.value());
        }
    }

    // The last resort is the first read's token, even when stale. It is not cached, so the next
    // call runs the whole chain again.
    if (first && !first->access_token.empty()) {
        TAVLO_LOG_WARN(kAuthLogTarget,
                       "Using expired token for context '{}' \xE2\x80\x94 server may reject it", name);
        return Outcome{bearer_header_value(first->access_token), {}};
    }
    return Outcome{std::nullopt, "No tavloctl credentials available for context '" + name +
                                     "' and no way to acquire them"};
}

// ---- The chain ----

AuthResult resolve_auth(const std::optional<std::string>& api_token,
                        const std::optional<std::string>& static_token, OAuthTokenProvider* oauth,
                        TavloctlCredentialsProvider* tavloctl) {
    // The per-call token is sent exactly as given, with no "Bearer " prefix. Only its validity as
    // a header value is checked.
    if (api_token) {
        if (!http::is_valid_header_value(*api_token))
            return AuthResult::error(std::string("Invalid auth token override: ") + kBadHeaderValue);
        return AuthResult::header(*api_token);
    }
    if (static_token) {
        if (!http::is_valid_header_value(*static_token))
            return AuthResult::error(std::string("Invalid auth token: ") + kBadHeaderValue);
        return AuthResult::header(*static_token);
    }
    if (oauth) {
        // May block on the provider's lock while another request fetches a token.
        oidc::Result<std::string> token = oauth->token();
        if (!token) return AuthResult::error("OAuth token acquisition failed: " + token.error().display());
        std::string value = bearer_header_value(token.value());
        // The check applies after "Bearer " is added, because the token text from the server is
        // what could hold bytes a header cannot carry.
        if (!http::is_valid_header_value(value))
            return AuthResult::error(std::string("Invalid OAuth token value: ") + kBadHeaderValue);
        return AuthResult::header(std::move(value));
    }
    if (tavloctl) {
        TavloctlCredentialsProvider::Outcome outcome = tavloctl->authorization();
        // The provider's step error is appended, after a fixed prefix.
        if (!outcome.value) return AuthResult::error("tavloctl token acquisition failed: " + outcome.error);
        if (!http::is_valid_header_value(*outcome.value))
            return AuthResult::error(std::string("Invalid tavloctl token value: ") + kBadHeaderValue);
        return AuthResult::header(std::move(*outcome.value));
    }
    // No source is present, so the request is sent without an Authorization header.
    return AuthResult::none();
}

}  // namespace tavlo::api_client
