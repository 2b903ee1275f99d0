// The authentication chain: the order of its sources and their messages, the
// OAuth provider's cache and deadlines (one fetch for concurrent requests),
// and the tavloctl provider's cache, file reads, refresh, client-credentials
// fallback and saving, against a scripted HTTP client, fake clocks and a
// temporary store directory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth.h"
#include "log/log.h"
#include "oidc/form.h"

namespace tavlo::api_client {
namespace {
namespace cs = credential_store;
using namespace std::chrono_literals;

// ---- Fakes ----

http::SendResult answer(int status, std::string body) {
    // Every fake answer carries a JSON content type, even an error status with an empty body.
    http::Response r;
    r.status = status;
    r.headers.push_back({"content-type", "application/json"});
    r.body = std::move(body);
    return http::SendResult{std::move(r), {}};
}

std::string token_body(const std::string& token, std::optional<int> expires_in,
                       std::optional<std::string> refresh = std::nullopt) {
    // The body is plain concatenation with no escaping: token_body("new", 3600, "r2") gives
    // {"access_token":"new","token_type":"Bearer","expires_in":3600,"refresh_token":"r2"}. A
    // caller that wants an escape in the JSON must pass it already escaped.
    std::string body = R"({"access_token":")" + token + R"(","token_type":"Bearer")";
    if (expires_in) body += ",\"expires_in\":" + std::to_string(*expires_in);
    if (refresh) body += R"(,"refresh_token":")" + *refresh + "\"";
    return body + "}";
}

class FakeHttp : public http::Client {
public:
    using Handler = std::function<http::SendResult(const http::Request&)>;
    explicit FakeHttp(Handler handler) : handler_(std::move(handler)) {}

    // The request is recorded under the mutex, and the handler runs after the mutex is released.
    // Handlers may therefore sleep, or run on several threads at once, without holding each other
    // up.
    http::SendResult send(const http::Request& request) override {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        return handler_(request);
    }
    std::vector<http::Request> requests() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so a test can read it while other threads keep sending.
        return requests_;
    }
    std::size_t count(const std::string& method) {
        std::size_t n = 0;
        for (const auto& r : requests()) n += r.method == method;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<http::Request> requests_;
    Handler handler_;
};

// Hands out successive tokens tok-1, tok-2, ... with the given lifetime.
std::shared_ptr<FakeHttp> token_server(std::optional<int> expires_in) {
    // Every copy of the handler shares this counter, and it is increased atomically, so each fetch
    // gets the next number even across threads.
    auto n = std::make_shared<std::atomic<int>>(0);
    return std::make_shared<FakeHttp>([n, expires_in](const http::Request&) {
        return answer(200, token_body("tok-" + std::to_string(++*n), expires_in));
    });
}

struct FakeSteadyClock {
    // The time sits behind a shared pointer that every clock handed out also holds, so advance()
    // moves clocks already given to a provider.
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
    MonotonicClock clock() const {
        auto s = seconds;
        return [s] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
    }
    void advance(std::int64_t by) { *seconds += by; }
};

// Fixed UTC time: 2030-01-01T00:00:00Z plus an offset the test moves.
constexpr std::int64_t kBase = 1893456000;
struct FakeUtcClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(kBase);
    cs::Clock clock() const {
        auto s = seconds;
        return [s] { return cs::UtcTime{s->load(), 0}; };
    }
    void advance(std::int64_t by) { *seconds += by; }
    // Gives the stored expiry text for now plus `by` seconds. It is used both to write credential
    // files and to compare what the provider saved.
    std::string in(std::int64_t by) const { return cs::format_expires_at(cs::UtcTime{*seconds + by, 0}); }
};

// Records every log record of the chain's target.
class CaptureSink : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const noexcept override { return true; }
    void log(const log::Record& r) override {
        // Only the chain's target is kept, so the exact record lists compared below never pick up
        // logging from other components.
        if (r.target != kAuthLogTarget) return;
        std::lock_guard lock(mutex_);
        records_.push_back({r.level, std::string(r.message)});
    }
    std::vector<std::pair<log::Level, std::string>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> records_;
};

CaptureSink& sink() {
    // Installed once for the process and never deleted; each test drains earlier records with
    // take().
    static CaptureSink* s = [] {
        auto* made = new CaptureSink;
        log::set_sink(made);
        log::set_max_level(log::LevelFilter::Trace);
        return made;
    }();
    return *s;
}

class TempStore {
public:
    TempStore() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavlo-auth-XXXXXX").string();
        // mkdtemp writes the generated name into tmpl's buffer, which is then kept as the path.
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempStore() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A file system whose renames fail, so that saving fails.
class NoRenameFileSystem : public cs::FileSystem {
public:
    int rename(const std::string&, const std::string&) override {
        // errno is set so the store has an error to report. Only the rename fails, so a new file
        // is written but never replaces the old one; the save-failure test checks this by reading
        // back the old token.
        errno = EACCES;
        return -1;
    }
};

// ---- The chain ----

TEST(ResolveAuth, OrderOfSourcesAndHeaderValueChecks) {
    auto http = token_server(3600);
    OAuthTokenProvider oauth({.client_id = "c", .token_endpoint = "https://id.example/t"}, http);
    const std::optional<std::string> none;
    struct Case {
        std::optional<std::string> api_token, static_token;
        bool with_oauth;
        AuthResult::Kind kind;
        std::string text;
    };
    // The api_token override comes first, then the static token, then OAuth, and both token
    // sources are used as given, with no "Bearer " prefix. A bad override is an error, not a
    // fall-through to the static token. Tab and non-ASCII bytes pass the header check, while
    // newline, DEL and CR do not. An empty static token still counts as a header.
    const std::vector<Case> cases = {
        {"abc", "static", true, AuthResult::Kind::Header, "abc"},
        {"a\nb", "static", true, AuthResult::Kind::Error,
         "Invalid auth token override: failed to parse header value"},
        {"a\x7f", none, false, AuthResult::Kind::Error,
         "Invalid auth token override: failed to parse header value"},
        {"tab\tand \xc3\xa9", none, false, AuthResult::Kind::Header, "tab\tand \xc3\xa9"},
        {none, "J\xc3\xb6rg", true, AuthResult::Kind::Header, "J\xc3\xb6rg"},
        {none, "bad\r", true, AuthResult::Kind::Error, "Invalid auth token: failed to parse header value"},
        {none, "", false, AuthResult::Kind::Header, ""},
        {none, none, false, AuthResult::Kind::None, ""},
    };
    for (const auto& c : cases) {
        AuthResult r = resolve_auth(c.api_token, c.static_token, c.with_oauth ? &oauth : nullptr, nullptr);
        EXPECT_EQ(r.kind, c.kind) << c.text;
        EXPECT_EQ(r.text, c.text);
    }
    // Neither token source went to the provider.
    EXPECT_TRUE(http->requests().empty());

    // Unlike the two token sources, the OAuth token gets the "Bearer " prefix.
    AuthResult r = resolve_auth(none, none, &oauth, nullptr);
    EXPECT_TRUE(r.is_header());
    EXPECT_EQ(r.text, "Bearer tok-1");
}

TEST(ResolveAuth, OAuthErrors) {
    const std::optional<std::string> none;
    {
        auto http = token_server(3600);
        // None of token_endpoint, issuer or authorize_endpoint is set, so the provider has no
        // endpoint to use.
        OAuthTokenProvider oauth({.client_id = "c"}, http);
        EXPECT_EQ(resolve_auth(none, none, &oauth, nullptr).text,
                  "OAuth token acquisition failed: No token endpoint configured: set token_endpoint, "
                  "issuer, or authorize_endpoint");
    }
    {
        auto http = std::make_shared<FakeHttp>([](const http::Request&) {
            // The answer is a 401 with an OAuth error body; its code and description are joined
            // with ": " inside the nested prefixes.
            return answer(401, R"({"error":"invalid_client","error_description":"wrong credentials"})");
        });
        OAuthTokenProvider oauth({.client_id = "c", .token_endpoint = "https://id.example/t"}, http);
        AuthResult r = resolve_auth(none, none, &oauth, nullptr);
        EXPECT_TRUE(r.is_error());
        EXPECT_EQ(r.text,
                  "OAuth token acquisition failed: Failed fetching token: Server returned error response: "
                  "invalid_client: wrong credentials");
    }
    {
        auto http = std::make_shared<FakeHttp>(
            [](const http::Request&) { return answer(200, token_body("line\\nfeed", 60)); });
        OAuthTokenProvider oauth({.client_id = "c", .token_endpoint = "https://id.example/t"}, http);
        EXPECT_EQ(resolve_auth(none, none, &oauth, nullptr).text,
                  "Invalid OAuth token value: failed to parse header value");
    }
}

// ---- OAuth provider ----

TEST(OAuthProvider, TokenLifetimeFromExpiresIn) {
    struct Case {
        std::optional<int> expires_in;
        std::int64_t reused_for;  // seconds during which the first token is reused
    };
    // The reuse window is expires_in minus a 30 s margin, floored at zero. So 3600 gives 3570 and
    // 31 gives 1, while 30 and 20 give 0, and the second call fetches again. Without expires_in
    // the window is 270 s, as a 300 s lifetime would give.
    for (const Case c : {Case{3600, 3570}, Case{20, 0}, Case{30, 0}, Case{31, 1}, Case{std::nullopt, 270}}) {
        auto http = token_server(c.expires_in);
        FakeSteadyClock clock;
        OAuthTokenProvider oauth({.client_id = "c", .token_endpoint = "https://id.example/t"}, http,
                                 clock.clock());
        EXPECT_EQ(oauth.token().value(), "tok-1");
        if (c.reused_for > 0) {
            // One second before the window ends, the first token still serves; the next second
            // crosses the end.
            clock.advance(c.reused_for - 1);
            EXPECT_EQ(oauth.token().value(), "tok-1") << c.reused_for;
            clock.advance(1);
        }
        EXPECT_EQ(oauth.token().value(), "tok-2") << c.reused_for;
        // Each case makes exactly two fetches: the first token and its replacement.
        EXPECT_EQ(http->count("POST"), 2u);
    }
}

TEST(OAuthProvider, HugeLifetimeDoesNotOverflowTheDeadline) {
    auto http = std::make_shared<FakeHttp>([](const http::Request&) {
        // An expires_in too large for any deadline must still leave the token cached, not produce
        // a deadline that has already passed.
        return answer(200, R"({"access_token":"t","token_type":"bearer","expires_in":18446744073709551615})");
    });
    OAuthTokenProvider oauth({.client_id = "c", .token_endpoint = "https://id.example/t"}, http);
    EXPECT_EQ(oauth.token().value(), "t");
    EXPECT_EQ(oauth.token().value(), "t");
    EXPECT_EQ(http->count("POST"), 1u);
}

TEST(OAuthProvider, FailedFetchKeepsTheCachedToken) {
    std::atomic<bool> fail{false};
    auto http = std::make_shared<FakeHttp>([&](const http::Request&) {
        if (fail) return answer(503, "");
        return answer(200, token_body("good", 60));
    });
    FakeSteadyClock clock;
    OAuthTokenProvider oauth({.client_id = "c", .token_endpoint = "https://id.example/t"}, http,
                             clock.clock());
    EXPECT_EQ(oauth.token().value(), "good");
    // With a 60 s lifetime the reuse window is 30 s, so 100 s later the token is due for renewal.
    clock.advance(100);  // expired
    fail = true;
    // The failed fetch comes back as an error; the expired token is not handed out in its place.
    auto r = oauth.token();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Failed fetching token: Other error: server returned empty error response");
    fail = false;
    // The failure is not remembered, so the next call fetches again. The three POSTs are the first
    // fetch, the failed one and this one.
    EXPECT_EQ(oauth.token().value(), "good");
    EXPECT_EQ(http->count("POST"), 3u);
}

TEST(OAuthProvider, ConcurrentRequestsShareOneFetch) {
    std::atomic<int> in_flight{0}, most{0};
    // Each call sleeps 30 ms while counted in in_flight, so sends that overlapped would push most
    // above 1.
    auto http = std::make_shared<FakeHttp>([&](const http::Request& r) {
        const int now = ++in_flight;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(30ms);
        --in_flight;
        if (r.method == "GET") return answer(200, R"({"token_endpoint":"https://id.example/token"})");
        return answer(200, token_body("shared", 3600));
    });
    // Only an issuer is given, so the token endpoint must first be found with a discovery GET.
    OAuthTokenProvider oauth({.client_id = "c", .issuer = "https://id.example"}, http);
    std::vector<std::thread> threads;
    std::vector<std::string> values(10);
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] { values[i] = resolve_auth({}, {}, &oauth, nullptr).text; });
    for (auto& t : threads) t.join();
    for (const auto& v : values) EXPECT_EQ(v, "Bearer shared");
    // Ten callers cause one discovery and one token fetch, never two requests at once, and all ten
    // share the token.
    EXPECT_EQ(http->count("GET"), 1u);
    EXPECT_EQ(http->count("POST"), 1u);
    EXPECT_EQ(most.load(), 1);
}

// ---- tavloctl provider ----

class TavloctlTest : public ::testing::Test {
protected:
    // Drains records left by earlier tests, so each test compares only its own.
    void SetUp() override { sink().take(); }

    void write_credentials(const cs::StoredCredentials& c) {
        // Written through the real credential store for context 'dev', the same way the provider
        // reads it.
        ASSERT_TRUE(cs::save_context_credentials(store.path(), "dev", c).ok());
    }
    std::optional<cs::StoredCredentials> read_credentials() {
        auto r = cs::load_context_credentials(store.path(), "dev");
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : std::nullopt;
    }
    std::unique_ptr<TavloctlCredentialsProvider> provider(std::optional<cs::ContextOidc> oidc,
                                                          cs::FileSystem* fs = nullptr) {
        // Context 'dev' over the fixture's store, HTTP fake and UTC clock, with fs passed through
        // as given.
        return std::make_unique<TavloctlCredentialsProvider>(
            "dev", store.path(), std::move(oidc), http, TavloctlServices{utc.clock(), fs});
    }
    // No token and no OAuth provider, so only the tavloctl provider can answer.
    AuthResult resolve(TavloctlCredentialsProvider& p) { return resolve_auth({}, {}, nullptr, &p); }
    std::vector<std::pair<log::Level, std::string>> logs() { return sink().take(); }

    static cs::ContextOidc oidc(std::optional<std::string> secret = std::nullopt) {
        return cs::ContextOidc{.issuer = "https://id.example",
                               .client_id = "cli",
                               .scopes = std::vector<std::string>{"openid"},
                               .client_secret = std::move(secret)};
    }

    TempStore store;
    FakeUtcClock utc;
    // Discovery, then the token endpoint answering `next_token`.
    std::string next_token = token_body("new", 3600, "r2");
    int token_status = 200;
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>([this](const http::Request& r) {
        if (r.method == "GET") return answer(200, R"({"token_endpoint":"https://id.example/token"})");
        return answer(token_status, next_token);
    });
};

using L = log::Level;

TEST_F(TavloctlTest, FreshTokenOnDiskThenCacheUntilMargin) {
    write_credentials({"disk", "r", utc.in(600)});
    auto p = provider(oidc());
    EXPECT_EQ(resolve(*p).text, "Bearer disk");
    EXPECT_EQ(logs(), (std::vector<std::pair<L, std::string>>{
                          {L::Debug, "Using fresh tavloctl credentials from disk for context 'dev'"}}));
    // The file is not read again while the cache holds: a new file goes unseen.
    write_credentials({"other", "r", utc.in(600)});
    // Both files expire 600 s after the start. At 569 s, 31 s remain, which is still outside the
    // 30 s margin, so the cache answers.
    utc.advance(569);
    EXPECT_EQ(resolve(*p).text, "Bearer disk");
    EXPECT_EQ(logs(), (std::vector<std::pair<L, std::string>>{
                          {L::Debug, "Using cached tavloctl token for context 'dev'"}}));
    utc.advance(1);  // 30 s before expiry: the cache no longer serves, the file does
    // Written again against the moved clock, so the file's token is 600 s from expiry rather than
    // 30 s.
    write_credentials({"other", "r", utc.in(600)});
    EXPECT_EQ(resolve(*p).text, "Bearer other");
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(TavloctlTest, MissingOrUnreadableExpiryIsCachedForAnHour) {
    // Covers both an absent expiry and one that cannot be parsed. Each pass writes its own file
    // and builds a new provider over the shared store and clock.
    for (std::optional<std::string> expires : {std::optional<std::string>{}, std::optional<std::string>{"soon"}}) {
        write_credentials({"forever", std::nullopt, expires});
        auto p = provider(std::nullopt);
        EXPECT_EQ(resolve(*p).text, "Bearer forever");
        write_credentials({"changed", std::nullopt, expires});
        // Such a token is served from cache for 3600 s minus the 30 s margin: at 3569 s the old
        // token comes back, and at 3570 s the file is read again.
        utc.advance(3569);
        EXPECT_EQ(resolve(*p).text, "Bearer forever");
        utc.advance(1);
        EXPECT_EQ(resolve(*p).text, "Bearer changed");
    }
}

TEST_F(TavloctlTest, ExpiredTokenIsRefreshedSavedAndCached) {
    write_credentials({"old", "r1", utc.in(-10)});
    // The answer has no refresh token, so the stored r1 must be kept.
    next_token = token_body("new", 600);  // no refresh token in the answer
    auto p = provider(oidc("ctx-secret"));
    EXPECT_EQ(resolve(*p).text, "Bearer new");
    EXPECT_EQ(logs(), (std::vector<std::pair<L, std::string>>{
                          {L::Debug, "Refreshing expired token via OIDC for context 'dev'"},
                          {L::Info, "Token refreshed successfully for context 'dev'"}}));
    const auto requests = http->requests();
    // One discovery GET and one refresh POST.
    ASSERT_EQ(requests.size(), 2u);
    // The context's secret is never sent with a refresh, nor any scope.
    EXPECT_EQ(requests[1].body, "grant_type=refresh_token&refresh_token=r1&client_id=cli");
    EXPECT_EQ(http::find_header(requests[1].headers, "authorization"), nullptr);
    // Saved with the old refresh token and an expiry 600 s after the time of the refresh.
    EXPECT_EQ(read_credentials(), (cs::StoredCredentials{"new", "r1", utc.in(600)}));
    EXPECT_EQ(resolve(*p).text, "Bearer new");
    // Served from the cache: still two requests.
    EXPECT_EQ(http->requests().size(), 2u);
}

TEST_F(TavloctlTest, EmptyAccessTokenIsRefreshedAndNewRefreshTokenKept) {
    // An empty access token is refreshed even though no expiry is stored.
    write_credentials({"", "r1", std::nullopt});
    auto p = provider(oidc());
    EXPECT_EQ(resolve(*p).text, "Bearer new");
    // The answer's refresh token r2 replaces r1, and expires_in 3600 sets the stored expiry.
    EXPECT_EQ(read_credentials(), (cs::StoredCredentials{"new", "r2", utc.in(3600)}));
}

TEST_F(TavloctlTest, FailedRefreshPicksUpCredentialsSavedMeanwhile) {
    write_credentials({"old", "r1", utc.in(-10)});
    // Another process saves a fresh token while the refresh is under way.
    auto other = std::make_shared<FakeHttp>([&](const http::Request& r) {
        if (r.method == "GET") return answer(200, R"({"token_endpoint":"https://id.example/token"})");
        write_credentials({"from-elsewhere", "r9", utc.in(900)});
        return answer(400, R"({"error":"invalid_grant"})");
    });
    TavloctlCredentialsProvider q("dev", store.path(), oidc("s"), other, TavloctlServices{utc.clock()});
    // After the failed refresh the file is read again and its newer token is used, so no
    // client-credentials attempt is logged or sent.
    EXPECT_EQ(resolve(q).text, "Bearer from-elsewhere");
    EXPECT_EQ(logs(), (std::vector<std::pair<L, std::string>>{
                          {L::Debug, "Refreshing expired token via OIDC for context 'dev'"},
                          {L::Warn, "Token refresh failed for context 'dev', trying fallbacks"}}));
    EXPECT_EQ(other->count("POST"), 1u);  // no client-credentials grant after the second read
}

TEST_F(TavloctlTest, ExpiredTokenWithoutOidcIsUsedWithWarningEveryTime) {
    write_credentials({"stale", "r1", utc.in(-10)});
    // With no OIDC settings no refresh is possible. The expired token is not served from cache
    // either, since each call logs the same warning again.
    auto p = provider(std::nullopt);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(resolve(*p).text, "Bearer stale");
        EXPECT_EQ(logs(), (std::vector<std::pair<L, std::string>>{
                              {L::Warn, "Using expired token for context 'dev' \xE2\x80\x94 server may reject it"}}));
    }
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(TavloctlTest, FailedRefreshAndFailedClientCredentialsFallBackToExpiredToken) {
    write_credentials({"stale", "r1", utc.in(-10)});
    // Both the refresh and the client-credentials grant get 401. The client secret is what allows
    // the second attempt, and once both fail the expired token is used anyway.
    token_status = 401;
    next_token = R"({"error":"invalid_client"})";
    auto p = provider(oidc("s"));
    EXPECT_EQ(resolve(*p).text, "Bearer stale");
    EXPECT_EQ(logs(), (std::vector<std::pair<L, std::string>>{
                          {L::Debug, "Refreshing expired token via OIDC for context 'dev'"},
                          {L::Warn, "Token refresh failed for context 'dev', trying fallbacks"},
                          {L::Debug, "Attempting client_credentials grant for context 'dev'"},
                          {L::Warn, "Using expired token for context 'dev' \xE2\x80\x94 server may reject it"}}));
    // One refresh POST and one client-credentials POST.
    EXPECT_EQ(http->count("POST"), 2u);
}

TEST_F(TavloctlTest, NoFileClientCredentialsGrantIsSaved) {
    // There is no credentials file, so with a client secret the client-credentials grant is tried
    // directly; the refresh token in its answer is not saved.
    next_token = token_body("granted", 120, "ignored");
    auto p = provider(oidc("top secret"));
    EXPECT_EQ(resolve(*p).text, "Bearer granted");
    EXPECT_EQ(logs(), (std::vector<std::pair<L, std::string>>{
                          {L::Debug, "Attempting client_credentials grant for context 'dev'"},
                          {L::Info, "Acquired token via client_credentials for context 'dev'"}}));
    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, "grant_type=client_credentials&scope=openid");
    // The secret is form-encoded before it is joined with the client id, so its space becomes "+"
    // ahead of Base64.
    EXPECT_EQ(*http::find_header(requests[1].headers, "authorization"),
              "Basic " + oidc::base64_encode("cli:top+secret"));
    // Saved without a refresh token, expiring 120 s from now.
    EXPECT_EQ(read_credentials(), (cs::StoredCredentials{"granted", std::nullopt, utc.in(120)}));
}

TEST_F(TavloctlTest, NothingToUse) {
    // No file and no client secret leave nothing to refresh or grant, so the provider fails
    // without any HTTP request.
    auto p = provider(oidc());
    AuthResult r = resolve(*p);
    EXPECT_TRUE(r.is_error());
    EXPECT_EQ(r.text,
              "tavloctl token acquisition failed: No tavloctl credentials available for context 'dev' "
              "and no way to acquire them");
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(TavloctlTest, UnreadableCredentialsFile) {
    std::filesystem::create_directories(store.path() + "/credentials");
    // A credentials file whose content cannot be read is a hard error; even with a client secret,
    // no grant is tried.
    std::ofstream(store.path() + "/credentials/dev") << "accessToken: [unclosed";
    auto p = provider(oidc("s"));
    AuthResult r = resolve(*p);
    EXPECT_TRUE(r.is_error());
    EXPECT_TRUE(r.text.starts_with("tavloctl token acquisition failed: Failed to load tavloctl credentials: "))
        << r.text;
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(TavloctlTest, SaveFailureIsLoggedAndTheTokenStillUsed) {
    write_credentials({"old", "r1", utc.in(-10)});
    NoRenameFileSystem fs;
    auto p = provider(oidc(), &fs);
    EXPECT_EQ(resolve(*p).text, "Bearer new");
    auto records = logs();
    // The records are the refresh notice, the save warning, then the success record: a failed save
    // does not fail the refresh.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].first, L::Warn);
    EXPECT_TRUE(records[1].second.starts_with("Failed to save refreshed credentials to disk: ")) << records[1].second;
    EXPECT_EQ(records[2], (std::pair<L, std::string>{L::Info, "Token refreshed successfully for context 'dev'"}));
    EXPECT_EQ(read_credentials()->access_token, "old");
    EXPECT_EQ(resolve(*p).text, "Bearer new");  // cached all the same
    logs();

    // The client-credentials path logs its own text.
    std::filesystem::remove(store.path() + "/credentials/dev");
    // With the file gone, a new provider takes the client-credentials path, whose save warning has
    // a different prefix.
    auto q = provider(oidc("s"), &fs);
    EXPECT_EQ(resolve(*q).text, "Bearer new");
    records = logs();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[1].second.starts_with("Failed to save credentials to disk: ")) << records[1].second;
}

TEST_F(TavloctlTest, InvalidStoredTokenIsRefusedAsHeaderValue) {
    // A control byte stored in the file is refused as a header value, with the tavloctl prefix,
    // instead of being sent.
    write_credentials({"bad\x01token", std::nullopt, std::nullopt});
    auto p = provider(std::nullopt);
    EXPECT_EQ(resolve(*p).text, "Invalid tavloctl token value: failed to parse header value");
}

TEST_F(TavloctlTest, NoTokenTextInAnyLogRecord) {
    write_credentials({"sekrit-old", "sekrit-refresh", utc.in(-10)});
    token_status = 400;
    next_token = R"({"error":"invalid_grant"})";
    // Every step fails here: the refresh, then the client-credentials grant, ending on the expired
    // token. No record may contain any part of the access token, the refresh token or the client
    // secret.
    auto p = provider(oidc("sekrit-client"));
    (void)resolve(*p);
    for (const auto& [level, text] : logs()) EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavlo::api_client
