// The OpenID Connect client: finds the token endpoint (configured, or by
// discovery at the issuer) and runs the OAuth 2.0 client-credentials and
// refresh-token grants over the caller's HTTP client. It keeps no state;
// every call is independent and may run on any thread.
//
//   oidc::OidcClientConfig settings{.client_id = "svc", .issuer = "https://id.example"};
//   auto token = oidc::fetch_client_credentials_token(settings, *http_client);
//   if (!token) log(token.error().display());
//
// Tokens and secrets are never part of an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "oidc/client_config.h"
#include "oidc/form.h"
#include "oidc/oidc_error.h"

namespace tavlo::oidc {

// The result of a grant.
struct GrantedToken {
    std::string access_token;
    std::optional<std::uint64_t> expires_in;   // seconds
    std::optional<std::string> refresh_token;  // refresh grant only
};

// The token URL: the configured token endpoint; else the "token_endpoint"
// of the issuer's discovery document; else the authorize endpoint.
Result<std::string> discover_token_endpoint(const OidcClientConfig& settings, http::Client& http);

// The client-credentials grant, with the configured scopes.
Result<GrantedToken> fetch_client_credentials_token(const OidcClientConfig& settings,
                                                    http::Client& http);

// The refresh-token grant; sends no scope.
Result<GrantedToken> refresh_access_token(const OidcClientConfig& settings,
                                          std::string_view refresh_token, http::Client& http);

// ---- Pieces of the token request, exposed for tests ----

// The form fields of a token request: the grant's own fields, then "scope"
// (when `scopes` is given and not empty), then "client_id" when the settings
// carry no secret.
FormFields token_request_fields(const OidcClientConfig& settings, FormFields grant_fields,
                                const std::optional<std::vector<std::string>>& scopes);

// Reads a token endpoint's answer. On failure gives the failure text
// ("Server returned error response: ...", "Failed to parse server response",
// "Other error: ..."), which the caller wraps as FetchToken.
struct TokenAnswer {
    std::optional<GrantedToken> token;
    std::string failure;
};
TokenAnswer read_token_response(const http::Response& response);

}  // namespace tavlo::oidc
