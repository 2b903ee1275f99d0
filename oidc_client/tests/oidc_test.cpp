// OpenID Connect client: token URL choice, discovery, the two grants' forms
// and client authentication, and the reading of token and error responses,
// all against a scripted HTTP client.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.h"
#include "oidc/form.h"
#include "oidc/oidc_client.h"
#include "text/url.h"

namespace tavlo::oidc {
namespace {

http::SendResult answer(int status, std::string body,
                        std::string content_type = "application/json") {
    http::Response r;
    r.status = status;
    if (!content_type.empty()) r.headers.push_back({"Content-Type", std::move(content_type)});
    r.body = std::move(body);
    return http::SendResult{std::move(r), {}};
}

http::SendResult failure(std::string url) {
    http::SendResult r;
    r.error.kind = http::ErrorKind::Request;
    r.error.url = std::move(url);
    r.error.detail = "connection refused";
    return r;
}

// Answers each request with the handler and keeps every request it saw.
class FakeHttp : public http::Client {
public:
    using Handler = std::function<http::SendResult(const http::Request&)>;
    explicit FakeHttp(Handler handler) : handler_(std::move(handler)) {}

    http::SendResult send(const http::Request& request) override {
        {
            std::lock_guard lock(mutex_);
            requests.push_back(request);
        }
        return handler_(request);
    }

    std::vector<http::Request> requests;

private:
    std::mutex mutex_;
    Handler handler_;
};

const char* kToken = R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600})";

// Discovery at any URL gives https://id.example/token; the token endpoint answers kToken.
FakeHttp::Handler issuer_handler() {
    return [](const http::Request& r) {
        if (r.method == "GET") return answer(200, R"({"token_endpoint":"https://id.example/token"})");
        return answer(200, kToken);
    };
}

std::string header(const http::Request& r, std::string_view name) {
    const std::string* v = http::find_header(r.headers, name);
    return v ? *v : "<none>";
}

TEST(OidcTokenUrl, ChoiceAmongConfiguredEndpointDiscoveryAndAuthorizeEndpoint) {
    FakeHttp http(issuer_handler());
    OidcClientConfig s{.client_id = "c"};
    EXPECT_EQ(discover_token_endpoint(s, http).error().display(),
              "No token endpoint configured: set token_endpoint, issuer, or authorize_endpoint");
    EXPECT_EQ(discover_token_endpoint(s, http).error().kind(), OidcError::Kind::NoTokenEndpoint);

    s.authorize_endpoint = "https://id.example/authorize";
    EXPECT_EQ(discover_token_endpoint(s, http).value(), "https://id.example/authorize");

    s.issuer = "https://id.example/realms/x///";
    EXPECT_EQ(discover_token_endpoint(s, http).value(), "https://id.example/token");
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].method, "GET");
    EXPECT_EQ(http.requests[0].url, "https://id.example/realms/x/.well-known/openid-configuration");
    EXPECT_TRUE(http.requests[0].headers.empty());

    // A configured token endpoint wins without any request, even a bad one.
    s.token_endpoint = "not a url";
    EXPECT_EQ(discover_token_endpoint(s, http).value(), "not a url");
    EXPECT_EQ(http.requests.size(), 1u);
}

TEST(OidcDiscovery, FailuresOfTheDocument) {
    struct Case {
        http::SendResult reply;
        std::string display;
    };
    const std::string url = "https://id.example/.well-known/openid-configuration";
    const std::vector<Case> cases = {
        {answer(404, "{}"), "OIDC discovery failed: OIDC discovery document missing 'token_endpoint' field"},
        {answer(200, R"({"token_endpoint":5})"),
         "OIDC discovery failed: OIDC discovery document missing 'token_endpoint' field"},
        {answer(200, R"({"token_endpoint":null})"),
         "OIDC discovery failed: OIDC discovery document missing 'token_endpoint' field"},
        {answer(200, R"(["token_endpoint"])"),
         "OIDC discovery failed: OIDC discovery document missing 'token_endpoint' field"},
        {answer(200, "<html></html>", "text/html"),
         "OIDC discovery failed: invalid OIDC discovery response from " + url +
             ": error decoding response body: expected value at line 1 column 1"},
        {failure(url), "OIDC discovery failed: failed to reach OIDC issuer at " + url +
                           ": error sending request for url (" + url + "): connection refused"},
    };
    for (const auto& c : cases) {
        FakeHttp http([&](const http::Request&) { return c.reply; });
        OidcClientConfig s{.client_id = "c", .issuer = "https://id.example/"};
        auto r = discover_token_endpoint(s, http);
        ASSERT_FALSE(r.ok()) << c.display;
        EXPECT_EQ(r.error().kind(), OidcError::Kind::Discovery);
        EXPECT_EQ(r.error().display(), c.display);
    }
}

// The discovery request goes to the URL as the URL parser serializes it,
// and the failure text shows that URL (or, when it does not parse, the text
// as configured) with the password of its user part masked.
TEST(OidcDiscovery, RequestsTheParsersUrlAndMasksItsPassword) {
    struct Case {
        std::string issuer;
        std::string sent;   // the discovery URL the HTTP client is handed
        std::string shown;  // the discovery URL in the failure text
    } cases[] = {
        {"https://user:hunter2@id.example", "https://user:hunter2@id.example/.well-known/openid-configuration",
         "https://user:***@id.example/.well-known/openid-configuration"},
        {"http://127.0.0.1:9\\@example.com/", "http://127.0.0.1:9/@example.com/.well-known/openid-configuration",
         "http://127.0.0.1:9/@example.com/.well-known/openid-configuration"},
        {"HTTPS://u:hunter2\t@ID.example:443//", "https://u:hunter2@id.example/.well-known/openid-configuration",
         "https://u:***@id.example/.well-known/openid-configuration"},
        {"//u:hunter2@127.0.0.1:9/", "//u:hunter2@127.0.0.1:9/.well-known/openid-configuration",
         "//u:***@127.0.0.1:9/.well-known/openid-configuration"},
        {"file://u:hunter2@host/x", "file://u:hunter2@host/x/.well-known/openid-configuration",
         "file://u:***@host/x/.well-known/openid-configuration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issuer);
        FakeHttp http([](const http::Request& r) { return failure(r.url); });
        OidcClientConfig s{.client_id = "c", .issuer = c.issuer};
        auto r = discover_token_endpoint(s, http);
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(http.requests.size(), 1u);
        EXPECT_EQ(http.requests[0].url, c.sent);
        EXPECT_EQ(r.error().display(), "OIDC discovery failed: failed to reach OIDC issuer at " + c.shown +
                                           ": error sending request for url (" + c.shown + "): connection refused");
    }
}

// The token request goes to the token URL as the URL parser serializes it,
// wherever that URL came from (configured, discovered, authorize endpoint).
TEST(OidcGrant, TokenRequestGoesToTheParsersUrl) {
    struct Case {
        OidcClientConfig settings;
        std::string discovered;  // the discovery document's token_endpoint
        std::string sent;        // the token URL the HTTP client is handed
    } cases[] = {
        {{.client_id = "c", .token_endpoint = "http://example.com\\@127.0.0.1:9/token"}, "",
         "http://example.com/@127.0.0.1:9/token"},
        {{.client_id = "c", .issuer = "https://id.example"}, "http://127.0.0.1:9\\@example.com/token",
         "http://127.0.0.1:9/@example.com/token"},
        {{.client_id = "c", .authorize_endpoint = "HTTPS://ID.example:443/a/../token"}, "",
         "https://id.example/token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        FakeHttp http([&](const http::Request& r) {
            if (r.method == "POST") return answer(200, kToken);
            std::string json = R"({"token_endpoint":")";
            for (char ch : c.discovered) {
                if (ch == '\\') json += '\\';  // JSON-escaped
                json += ch;
            }
            return answer(200, json + "\"}");
        });
        ASSERT_TRUE(fetch_client_credentials_token(c.settings, http).ok());
        ASSERT_FALSE(http.requests.empty());
        EXPECT_EQ(http.requests.back().url, c.sent);
    }
}

TEST(OidcGrant, ClientCredentialsWithSecretUsesBasicAndScopes) {
    FakeHttp http(issuer_handler());
    OidcClientConfig s{.client_id = "svc id", .issuer = "https://id.example",
                       .client_secret = "s3cr:t", .scopes = std::vector<std::string>{"a", "b"}};
    auto r = fetch_client_credentials_token(s, http);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().access_token, "tok-1");
    EXPECT_EQ(r.value().expires_in, 3600u);
    EXPECT_FALSE(r.value().refresh_token);

    ASSERT_EQ(http.requests.size(), 2u);
    const http::Request& post = http.requests[1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.url, "https://id.example/token");
    EXPECT_EQ(post.body, "grant_type=client_credentials&scope=a+b");
    EXPECT_EQ(header(post, "accept"), "application/json");
    EXPECT_EQ(header(post, "content-type"), "application/x-www-form-urlencoded");
    // base64("svc+id:s3cr%3At")
    EXPECT_EQ(header(post, "authorization"), "Basic c3ZjK2lkOnMzY3IlM0F0");
}

TEST(OidcGrant, FormFieldsByGrantAndClientAuthentication) {
    struct Case {
        bool refresh;
        std::optional<std::string> secret;
        std::optional<std::vector<std::string>> scopes;
        std::string body;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, std::nullopt, "grant_type=client_credentials&client_id=my+app%2F1"},
        {false, std::nullopt, std::vector<std::string>{}, "grant_type=client_credentials&client_id=my+app%2F1"},
        {false, std::nullopt, std::vector<std::string>{"openid", "x:y"},
         "grant_type=client_credentials&scope=openid+x%3Ay&client_id=my+app%2F1"},
        {true, std::nullopt, std::vector<std::string>{"openid"},
         "grant_type=refresh_token&refresh_token=r%2Bt%3D&client_id=my+app%2F1"},
        {true, "sec", std::vector<std::string>{"openid"}, "grant_type=refresh_token&refresh_token=r%2Bt%3D"},
    };
    for (const auto& c : cases) {
        FakeHttp http([](const http::Request&) { return answer(200, kToken); });
        OidcClientConfig s{.client_id = "my app/1", .token_endpoint = "https://id.example/t",
                           .client_secret = c.secret, .scopes = c.scopes};
        auto r = c.refresh ? refresh_access_token(s, "r+t=", http) : fetch_client_credentials_token(s, http);
        ASSERT_TRUE(r.ok()) << r.error().display();
        ASSERT_EQ(http.requests.size(), 1u);
        EXPECT_EQ(http.requests[0].body, c.body);
        EXPECT_EQ(header(http.requests[0], "authorization") != "<none>", c.secret.has_value());
    }
}

TEST(OidcGrant, AuthorizeEndpointServesAsTokenUrl) {
    FakeHttp http([](const http::Request&) { return answer(200, kToken); });
    OidcClientConfig s{.client_id = "c", .authorize_endpoint = "https://id.example/auth"};
    ASSERT_TRUE(fetch_client_credentials_token(s, http).ok());
    EXPECT_EQ(http.requests.at(0).url, "https://id.example/auth");
}

TEST(OidcGrant, RefreshKeepsTheNewRefreshTokenClientCredentialsDropsIt) {
    const char* body = R"({"access_token":"a","token_type":"bearer","refresh_token":"r2"})";
    FakeHttp http([&](const http::Request&) { return answer(200, body); });
    OidcClientConfig s{.client_id = "c", .token_endpoint = "https://id.example/t"};
    auto refreshed = refresh_access_token(s, "r1", http);
    ASSERT_TRUE(refreshed.ok());
    EXPECT_EQ(refreshed.value().refresh_token, "r2");
    EXPECT_FALSE(refreshed.value().expires_in);
    auto granted = fetch_client_credentials_token(s, http);
    ASSERT_TRUE(granted.ok());
    EXPECT_FALSE(granted.value().refresh_token);
}

TEST(OidcGrant, InvalidTokenUrlIsReportedBeforeAnyRequest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/oauth/token", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"https://", "empty host"},
        {"http://:80/x", "empty host"},
        {"https://id.example:99999/t", "invalid port number"},
        {"https://id.example:8a/t", "invalid port number"},
        {"https://1.2.3.256/t", "invalid IPv4 address"},
        {"https://[::1/t", "invalid IPv6 address"},
        {"https://[1:2]/t", "invalid IPv6 address"},
        {"https://id exa.mple/t", "invalid domain character"},
    };
    for (const auto& [url, fault] : cases) {
        FakeHttp http([](const http::Request&) { return answer(200, kToken); });
        OidcClientConfig s{.client_id = "c", .token_endpoint = url};
        auto r = fetch_client_credentials_token(s, http);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().kind(), OidcError::Kind::InvalidTokenUrl);
        EXPECT_EQ(r.error().display(), "Token endpoint URL is invalid: " + fault) << url;
        EXPECT_TRUE(http.requests.empty());
    }
    for (const char* good : {"https://id.example/t", "http://127.0.0.1:8080/t", "https://[::1]:443/t",
                             "HTTPS://Id.Example", "https://u:p@id.example/t?x=1#f", "urn:x"}) {
        EXPECT_TRUE(parse_url(good).url) << good;
    }
}

TEST(OidcTokenResponse, FailureTexts) {
    struct Case {
        http::SendResult reply;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {answer(401, R"({"error":"invalid_client","error_description":"wrong credentials"})"),
         "Server returned error response: invalid_client: wrong credentials"},
        {answer(400, R"({"error":"slow_down","error_uri":"https://id.example/e"})"),
         "Server returned error response: slow_down (see https://id.example/e)"},
        {answer(400, R"({"error":"invalid_grant","error_description":"x","error_uri":"u"})"),
         "Server returned error response: invalid_grant: x (see u)"},
        {answer(500, "", ""), "Other error: server returned empty error response"},
        {answer(500, "oops", "text/plain"), "Failed to parse server response"},
        {answer(400, R"({"error":3})"), "Failed to parse server response"},
        {answer(200, kToken, "text/html"),
         "Other error: unexpected response Content-Type: \"text/html\", should be `application/json`"},
        {answer(200, ""), "Other error: server returned empty response body"},
        {answer(200, "{not json"), "Failed to parse server response"},
        {answer(200, R"({"token_type":"bearer"})"), "Failed to parse server response"},
        {answer(200, R"({"access_token":"a"})"), "Failed to parse server response"},
        {answer(200, R"({"access_token":"a","token_type":"bearer","expires_in":-5})"),
         "Failed to parse server response"},
        {answer(200, R"({"access_token":"a","token_type":"bearer","expires_in":"60"})"),
         "Failed to parse server response"},
        {failure("https://id.example/t"), "Request failed"},
    };
    for (const auto& c : cases) {
        FakeHttp http([&](const http::Request&) { return c.reply; });
        OidcClientConfig s{.client_id = "c", .token_endpoint = "https://id.example/t"};
        auto r = fetch_client_credentials_token(s, http);
        ASSERT_FALSE(r.ok()) << c.failure;
        EXPECT_EQ(r.error().kind(), OidcError::Kind::FetchToken);
        EXPECT_EQ(r.error().display(), "Failed fetching token: " + c.failure);
    }
}

TEST(OidcTokenResponse, AcceptedForms) {
    struct Case {
        http::SendResult reply;
        std::optional<std::uint64_t> expires_in;
    };
    const std::vector<Case> cases = {
        {answer(200, kToken, "Application/JSON; charset=utf-8"), 3600},
        {answer(200, kToken, ""), 3600},  // no Content-Type at all
        {answer(200, R"({"access_token":"tok-1","token_type":"x","expires_in":null,"scope":"a b","extra":[1]})"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        FakeHttp http([&](const http::Request&) { return c.reply; });
        OidcClientConfig s{.client_id = "c", .token_endpoint = "https://id.example/t"};
        auto r = fetch_client_credentials_token(s, http);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r.value().access_token, "tok-1");
        EXPECT_EQ(r.value().expires_in, c.expires_in);
    }
}

TEST(OidcForm, EncodingAndBase64) {
    EXPECT_EQ(encode_form({{"a b", "x*y-z._~!"}, {"é", ""}}), "a+b=x*y-z._%7E%21&%C3%A9=");
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("\xff\xfe\xfd\xfc"), "//79/A==");
}

}  // namespace
}  // namespace tavlo::oidc
