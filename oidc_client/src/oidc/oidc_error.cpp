/*
 * Builds OidcError values through one named factory per kind, each recording the caller's source
 * location, and turns them into display text by kind.
 */
#include "oidc/oidc_error.h"

namespace tavlo::oidc {

OidcError OidcError::invalid_token_url(std::string message, SourceLocation where) {
    return OidcError(Kind::InvalidTokenUrl, std::move(message), where);
}

OidcError OidcError::fetch_token(std::string message, SourceLocation where) {
    return OidcError(Kind::FetchToken, std::move(message), where);
}

OidcError OidcError::discovery(std::string message, SourceLocation where) {
    return OidcError(Kind::Discovery, std::move(message), where);
}

OidcError OidcError::no_token_endpoint(SourceLocation where) {
    // No message is stored; display gives a fixed hint naming the three settings instead.
    return OidcError(Kind::NoTokenEndpoint, {}, where);
}

std::string OidcError::display() const {
    switch (kind_) {
        case Kind::InvalidTokenUrl: return message_;
        case Kind::FetchToken: return "Failed fetching token: " + message_;
        case Kind::Discovery: return "OIDC discovery failed: " + message_;
        case Kind::NoTokenEndpoint:
            return "No token endpoint configured: set token_endpoint, issuer, or authorize_endpoint";
    }
    // This is reached only for a kind value outside the four enumerators, and it returns the bare
    // message.
    return message_;
}

}  // namespace tavlo::oidc
