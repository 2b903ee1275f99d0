/*
 * Runs the OAuth 2.0 token grants. The public grant functions call token_request, which finds the
 * token URL through discover_token_endpoint (fetching the issuer's discovery document when
 * needed), builds a form-encoded POST from token_request_fields, sends it on the caller's client
 * and hands the answer to read_token_response. That reader checks the status, then the
 * Content-Type, then the body, and parses the JSON through the anonymous helpers. Each failure
 * becomes an OidcError whose kind names the step that failed.
 */
#include "oidc/oidc_client.h"

#include <utility>

#include "json/reader.h"
#include "json/value.h"
#include "text/url.h"

namespace tavlo::oidc {
namespace {

// This is sent as the Accept value and compared, as a prefix, with the lower-cased Content-Type of
// a 200 answer, so "Application/JSON; charset=utf-8" passes.
constexpr std::string_view kJsonType = "application/json";

Result<std::string> discover_at_issuer(std::string_view issuer, http::Client& http) {
    while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
    std::string url(issuer);
    url += "/.well-known/openid-configuration";
    // Requested and reported as the URL parser serializes it; text that does
    // not parse is refused by the HTTP client.
    if (UrlParseResult parsed = parse_url(url); parsed.url) url = serialize_url(*parsed.url);
    // Error texts below show only this form of the URL, never `url` itself.
    const std::string shown = http::mask_url_credentials(url);

    http::Request request;
    request.method = "GET";
    request.url = url;
    const http::SendResult sent = http.send(request);
    if (!sent.ok()) {
        return OidcError::discovery("failed to reach OIDC issuer at " + shown + ": " +
                                    sent.error.to_string());
    }
    // The status is not looked at: an error page with a JSON body is judged
    // by its content like any other document.
    const json::ParseResult doc = json::parse(sent.response->body);
    if (!doc) {
        return OidcError::discovery("invalid OIDC discovery response from " + shown +
                                    ": error decoding response body: " + doc.error.to_string());
    }
    // A document that is not an object, or whose token_endpoint is absent or not a string, falls
    // through to the missing-field error.
    if (doc.value.is_object()) {
        const json::Value* endpoint = doc.value.as_object().find("token_endpoint");
        if (endpoint && endpoint->is_string()) return endpoint->as_string();
    }
    return OidcError::discovery("OIDC discovery document missing 'token_endpoint' field");
}

// A header value as a debug text: in double quotes, with quotes and bytes
// outside visible ASCII (tab aside) escaped as \xNN.
std::string quoted_header_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            out += "\\\"";
        } else if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            out += ch;
        } else {
            out += "\\x";
            // The hex is lower-case and has no leading zero: byte 0x0A gives "\xa", and 0x7F gives
            // "\x7f".
            if (c >= 16) out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out += '"';
    return out;
}

// Only A to Z change, byte by byte and whatever the locale; all other bytes stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An optional member that must be a string (or null) when present.
bool optional_string(const json::Object& object, std::string_view key,
                     std::optional<std::string>& out) {
    const json::Value* v = object.find(key);
    // Absent and null both count as absent and leave `out` untouched; only a present value of
    // another type returns false, and that makes the caller reject the whole body.
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->as_string();
    return true;
}

// The standard error response: "error" (required), "error_description",
// "error_uri". Gives its display text, or nothing when the body is not one.
std::optional<std::string> read_error_response(std::string_view body) {
    const json::ParseResult doc = json::parse(body);
    if (!doc || !doc.value.is_object()) return std::nullopt;
    const json::Object& object = doc.value.as_object();
    const json::Value* error = object.find("error");
    if (!error || !error->is_string()) return std::nullopt;
    std::optional<std::string> description, uri;
    // A description or URI of the wrong type means the body is not treated as an error response at
    // all.
    if (!optional_string(object, "error_description", description) ||
        !optional_string(object, "error_uri", uri))
        return std::nullopt;
    // {"error":"invalid_client","error_description":"bad secret","error_uri":"u"} gives
    // "invalid_client: bad secret (see u)".
    std::string text = error->as_string();
    if (description) text += ": " + *description;
    if (uri) text += " (see " + *uri + ")";
    return text;
}

// The standard token response. "access_token" and "token_type" are required;
// "expires_in" is an unsigned integer and "refresh_token" and "scope" are
// strings when present.
std::optional<GrantedToken> read_token_body(std::string_view body) {
    const json::ParseResult doc = json::parse(body);
    if (!doc || !doc.value.is_object()) return std::nullopt;
    const json::Object& object = doc.value.as_object();
    const json::Value* access = object.find("access_token");
    const json::Value* type = object.find("token_type");
    // token_type must be a string, but its value is not kept.
    if (!access || !access->is_string() || !type || !type->is_string()) return std::nullopt;
    GrantedToken token;
    token.access_token = access->as_string();
    if (const json::Value* expires = object.find("expires_in"); expires && !expires->is_null()) {
        // A value of any other kind, such as the string "3600", rejects the body.
        if (expires->kind() != json::Value::Kind::UInt) return std::nullopt;
        token.expires_in = expires->as_uint();
    }
    // scope is checked for its type and then dropped.
    std::optional<std::string> scope;
    if (!optional_string(object, "refresh_token", token.refresh_token) ||
        !optional_string(object, "scope", scope))
        return std::nullopt;
    return token;
}

Result<GrantedToken> token_request(const OidcClientConfig& settings, FormFields grant_fields,
                                   const std::optional<std::vector<std::string>>& scopes,
                                   http::Client& http) {
    Result<std::string> url = discover_token_endpoint(settings, http);
    // Discovery and NoTokenEndpoint errors are passed on unchanged.
    if (!url) return url.error();
    UrlParseResult token_url = parse_url(url.value());
    // The URL is parsed so the request goes to its serialized form; text that does not parse
    // becomes InvalidTokenUrl with the parser's message.
    if (!token_url.url)
        return OidcError::invalid_token_url("Token endpoint URL is invalid: " + token_url.error);

    http::Request request;
    request.method = "POST";
    request.url = serialize_url(*token_url.url);
    request.headers.push_back({"accept", std::string(kJsonType)});
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    // With a secret, the client authenticates by a Basic header, and token_request_fields then
    // leaves client_id out of the form.
    if (settings.client_secret) {
        request.headers.push_back(
            {"authorization", basic_authorization(settings.client_id, *settings.client_secret)});
    }
    request.body = encode_form(token_request_fields(settings, std::move(grant_fields), scopes));

    const http::SendResult sent = http.send(request);
    // The HTTP client's error text is not carried into this error.
    if (!sent.ok()) return OidcError::fetch_token("Request failed");
    TokenAnswer answer = read_token_response(*sent.response);
    if (!answer.token) return OidcError::fetch_token(std::move(answer.failure));
    return std::move(*answer.token);
}

}  // namespace

Result<std::string> discover_token_endpoint(const OidcClientConfig& settings, http::Client& http) {
    // The order decides the result. A configured token_endpoint skips discovery, and an issuer is
    // discovered even when authorize_endpoint is set. authorize_endpoint becomes the token URL
    // only when neither is present.
    if (settings.token_endpoint) return *settings.token_endpoint;
    if (settings.issuer) return discover_at_issuer(*settings.issuer, http);
    if (settings.authorize_endpoint) return *settings.authorize_endpoint;
    return OidcError::no_token_endpoint();
}

FormFields token_request_fields(const OidcClientConfig& settings, FormFields grant_fields,
                                const std::optional<std::vector<std::string>>& scopes) {
    FormFields fields = std::move(grant_fields);
    // A missing or empty list sends no scope; {"read","write"} becomes "read write", and form
    // encoding later turns the space into "+".
    if (scopes && !scopes->empty()) {
        std::string joined;
        for (const auto& scope : *scopes) {
            if (!joined.empty()) joined += ' ';
            joined += scope;
        }
        fields.emplace_back("scope", std::move(joined));
    }
    // Without a secret, the client identifies itself in the form instead of in a Basic header.
    if (!settings.client_secret) fields.emplace_back("client_id", settings.client_id);
    return fields;
}

TokenAnswer read_token_response(const http::Response& response) {
    TokenAnswer answer;
    // A non-200 answer is judged by its body alone: empty, a standard error object, or anything
    // else.
    if (response.status != 200) {
        if (response.body.empty()) {
            answer.failure = "Other error: server returned empty error response";
        } else if (auto error = read_error_response(response.body)) {
            answer.failure = "Server returned error response: " + *error;
        } else {
            answer.failure = "Failed to parse server response";
        }
        return answer;
    }
    // A missing Content-Type is accepted; only a present one must start with the JSON type,
    // compared without regard to case.
    if (const std::string* type = response.header("content-type")) {
        if (!ascii_lower(*type).starts_with(kJsonType)) {
            answer.failure = "Other error: unexpected response Content-Type: " +
                             quoted_header_value(*type) + ", should be `" +
                             std::string(kJsonType) + "`";
            return answer;
        }
    }
    if (response.body.empty()) {
        answer.failure = "Other error: server returned empty response body";
        return answer;
    }
    // A 200 JSON body that lacks access_token or token_type, or has a member of the wrong type,
    // reads as a parse failure.
    answer.token = read_token_body(response.body);
    if (!answer.token) answer.failure = "Failed to parse server response";
    return answer;
}

Result<GrantedToken> fetch_client_credentials_token(const OidcClientConfig& settings,
                                                    http::Client& http) {
    Result<GrantedToken> token = token_request(
        settings, {{"grant_type", "client_credentials"}}, settings.scopes, http);
    // Any refresh_token the server returned is discarded for this grant.
    if (token) token.value().refresh_token.reset();
    return token;
}

Result<GrantedToken> refresh_access_token(const OidcClientConfig& settings,
                                          std::string_view refresh_token, http::Client& http) {
    // No scopes are passed, so the form holds grant_type, refresh_token and, when there is no
    // secret, client_id.
    return token_request(settings,
                         {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}},
                         std::nullopt, http);
}

}  // namespace tavlo::oidc
