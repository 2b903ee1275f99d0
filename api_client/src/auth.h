// The authentication chain of engine requests: which Authorization value a
// request carries. The first source that is there decides alone, in this
// order: the token given with the call, the configured static token, the
// OAuth client-credentials provider, the tavloctl provider (the credentials of
// the tavloctl store's current context). Failures are not followed by a
// fall-back to a later source.
//
// The two providers keep their token in memory between requests, each under
// its own lock. The OAuth provider holds its lock across the token fetch, so
// requests sharing a client fetch one token at a time; the tavloctl provider
// holds its lock only to read or replace its cache, and reads, refreshes and
// saves the context's credentials without it.
//
//   auto oauth = std::make_shared<OAuthTokenProvider>(settings, http_client);
//   AuthResult auth = resolve_auth(options.api_token, config.auth_token, oauth.get(), nullptr);
//   if (auth.is_error()) return auth.text;             // the request ends here
//   if (auth.is_header()) request.headers.push_back({"authorization", auth.text});
//
// All calls block the calling thread (file access and token requests); run
// them where an engine request runs. Token texts never appear in log records
// or error texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_system.h"
#include "http/http.h"
#include "oidc/client_config.h"
#include "oidc/oidc_error.h"
#include "refresh.h"
#include "store.h"
#include "sync/lock.h"

namespace tavlo::api_client {

inline constexpr const char* kAuthLogTarget = "_tavlo_rs::api_client";

// The monotonic clock of OAuth token deadlines; tests inject a fake one.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

// "Bearer " followed by the token.
std::string bearer_header_value(std::string_view token);

// The outcome of the chain: no Authorization header, a header value, or an
// error text that ends the request before anything is sent.
struct AuthResult {
    enum class Kind { None, Header, Error };
    Kind kind = Kind::None;
    std::string text;  // the header value or the error text

    static AuthResult none() { return {}; }
    static AuthResult header(std::string value) { return {Kind::Header, std::move(value)}; }
    static AuthResult error(std::string message) { return {Kind::Error, std::move(message)}; }
    bool is_none() const { return kind == Kind::None; }
    bool is_header() const { return kind == Kind::Header; }
    bool is_error() const { return kind == Kind::Error; }
};

// OAuth client credentials from the configured settings.
class OAuthTokenProvider {
public:
    OAuthTokenProvider(oidc::OidcClientConfig settings, std::shared_ptr<http::Client> http,
                       MonotonicClock clock = steady_now);

    const oidc::OidcClientConfig& settings() const { return settings_; }

    // The cached token while its deadline lies ahead, else a new one from the
    // client-credentials grant (the lock is held across the fetch). Without
    // the "Bearer " prefix.
    oidc::Result<std::string> token();

private:
    struct CachedToken {
        std::string access_token;
        std::chrono::steady_clock::time_point deadline;
    };

    oidc::OidcClientConfig settings_;
    std::shared_ptr<http::Client> http_;
    MonotonicClock clock_;
    sync::Mutex mutex_;
    std::optional<CachedToken> cache_;
};

// What a tavloctl provider reads besides the store files: tests replace the
// UTC clock and the file system.
struct TavloctlServices {
    credential_store::Clock utc_clock = credential_store::system_now;
    credential_store::FileSystem* fs = nullptr;  // nullptr: the real one
};

// The credentials of one tavloctl context: cached in memory, read from the
// context's credentials file, refreshed at its OpenID Connect issuer, or
// obtained by the client-credentials grant, and saved back to the store.
class TavloctlCredentialsProvider {
public:
    TavloctlCredentialsProvider(std::string context_name, std::string store_dir,
                                std::optional<credential_store::ContextOidc> oidc,
                                std::shared_ptr<http::Client> http, TavloctlServices services = {});

    const std::string& context_name() const { return context_name_; }
    const std::string& store_dir() const { return store_dir_; }
    const std::optional<credential_store::ContextOidc>& oidc() const { return oidc_; }

    // The complete Authorization value ("Bearer ..."), or in `error` the
    // step's error text.
    struct Outcome {
        std::optional<std::string> value;
        std::string error;
    };
    Outcome authorization();

    // Caches `value`, made from `credentials`, until the credentials'
    // expiresAt (or for an hour when it is absent or unreadable).
    void cache_stored_token(const credential_store::StoredCredentials& credentials,
                            const std::string& value);

private:
    struct CachedBearer {
        std::string value;
        credential_store::UtcTime expiry;
    };

    credential_store::FileSystem& fs() const;
    std::optional<std::string> cached_value();

    std::string context_name_;
    std::string store_dir_;
    std::optional<credential_store::ContextOidc> oidc_;
    std::shared_ptr<http::Client> http_;
    TavloctlServices services_;
    sync::Mutex mutex_;
    std::optional<CachedBearer> cache_;
};

// The Authorization value of one request. `api_token` is the per-call token,
// `static_token` the configured one; at most one provider is given.
AuthResult resolve_auth(const std::optional<std::string>& api_token,
                        const std::optional<std::string>& static_token, OAuthTokenProvider* oauth,
                        TavloctlCredentialsProvider* tavloctl);

}  // namespace tavlo::api_client
