// libFuzzer target for the OpenID Connect client's readers: the issuer's
// discovery document and the token endpoint's answer (status, Content-Type,
// body), driven through the real grant code over a scripted HTTP client.
// Checks that a grant succeeds exactly when both documents are good, that
// the token is the body's, and that the client's secret and refresh token
// never show in an error text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "json/reader.h"
#include "oidc/oidc_client.h"
#include "text/url.h"

namespace {

using namespace tavlo;

constexpr std::string_view kSecret = "s3cret-Zq9w";
constexpr std::string_view kRefreshToken = "rt-Qx7pLm";

struct Reply {
    bool reached = true;
    int status = 200;
    std::optional<std::string> content_type;
    std::string body;
};

Reply consume_reply(FuzzedDataProvider& in, bool last) {
    Reply r;
    r.reached = in.ConsumeIntegralInRange<int>(0, 15) != 0;
    r.status = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange<int>(100, 599);
    if (in.ConsumeBool()) r.content_type = in.ConsumeRandomLengthString(64);
    r.body = last ? in.ConsumeRemainingBytesAsString() : in.ConsumeRandomLengthString(4096);
    return r;
}

http::SendResult send_result(const Reply& r, const std::string& url) {
    http::SendResult out;
    if (!r.reached) {
        out.error.kind = http::ErrorKind::Request;
        out.error.url = url;
        out.error.detail = "connection refused";
        return out;
    }
    http::Response response;
    response.status = r.status;
    if (r.content_type) response.headers.push_back({"Content-Type", *r.content_type});
    response.body = r.body;
    response.url = url;
    out.response = std::move(response);
    return out;
}

class ScriptedHttp : public http::Client {
public:
    ScriptedHttp(Reply discovery, Reply token) : discovery_(std::move(discovery)), token_(std::move(token)) {}

    http::SendResult send(const http::Request& request) override {
        if (request.method == "GET") {
            ++gets;
            return send_result(discovery_, request.url);
        }
        ++posts;
        return send_result(token_, request.url);
    }

    int gets = 0, posts = 0;

private:
    Reply discovery_, token_;
};

// The discovery document's "token_endpoint" string, read independently.
std::optional<std::string> endpoint_of(const std::string& body) {
    const json::ParseResult doc = json::parse(body);
    if (!doc || !doc.value.is_object()) return std::nullopt;
    const json::Value* v = doc.value.as_object().find("token_endpoint");
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    FuzzedDataProvider in(data, size);
    const bool refresh = in.ConsumeBool();
    const bool with_secret = in.ConsumeBool();
    Reply discovery = consume_reply(in, false);
    Reply token = consume_reply(in, true);

    oidc::OidcClientConfig settings;
    settings.client_id = "client";
    settings.issuer = "https://id.example/realms/x";
    if (with_secret) settings.client_secret = std::string(kSecret);
    settings.scopes = std::vector<std::string>{"openid"};

    ScriptedHttp http(discovery, token);
    const oidc::Result<oidc::GrantedToken> result =
        refresh ? oidc::refresh_access_token(settings, kRefreshToken, http)
                : oidc::fetch_client_credentials_token(settings, http);

    if (http.gets != 1 || http.posts > 1) std::abort();
    const std::optional<std::string> endpoint =
        discovery.reached ? endpoint_of(discovery.body) : std::nullopt;
    if (!endpoint) {
        if (result || result.error().kind() != oidc::OidcError::Kind::Discovery) std::abort();
    } else if (!parse_url(*endpoint).url) {
        if (result || result.error().kind() != oidc::OidcError::Kind::InvalidTokenUrl) std::abort();
    } else if (http.posts != 1) {
        std::abort();
    }

    if (result) {
        // The token endpoint's own reader agrees, and the token is the body's.
        if (!token.reached || token.status != 200) std::abort();
        const json::ParseResult doc = json::parse(token.body);
        if (!doc || !doc.value.is_object()) std::abort();
        const json::Value* access = doc.value.as_object().find("access_token");
        if (!access || !access->is_string() || access->as_string() != result.value().access_token)
            std::abort();
        if (!refresh && result.value().refresh_token) std::abort();
    } else {
        const std::string shown = result.error().display();
        // The server may echo them; the client never adds them.
        if (!contains(input, kSecret) && contains(shown, kSecret)) std::abort();
        if (!contains(input, kRefreshToken) && contains(shown, kRefreshToken)) std::abort();
    }

    if (token.reached) {
        // The reader alone gives a token or a failure text, and decides the grant.
        const http::Response response = *send_result(token, "https://id.example/token").response;
        const oidc::TokenAnswer answer = oidc::read_token_response(response);
        if (answer.token.has_value() == !answer.failure.empty()) std::abort();
        if (http.posts == 1 && result.ok() != answer.token.has_value()) std::abort();
    }
    return 0;
}
