// The settings of the OpenID Connect client. The credential store fills them
// from a tavloctl context; the token client reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlo::oidc {

struct OidcClientConfig {
    std::string client_id = {};
    std::optional<std::string> issuer = {};
    std::optional<std::string> token_endpoint = {};
    std::optional<std::string> authorize_endpoint = {};
    std::optional<std::string> client_secret = {};
    std::optional<std::vector<std::string>> scopes = {};

    bool operator==(const OidcClientConfig&) const = default;
};

}  // namespace tavlo::oidc
