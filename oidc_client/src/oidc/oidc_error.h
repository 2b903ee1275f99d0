// The error of the OpenID Connect client, and the small result type its
// operations return.
#pragma once

#include "text/source_location.h"
#include <string>
#include <utility>
#include <variant>

namespace tavlo::oidc {

class OidcError {
public:
    enum class Kind { InvalidTokenUrl, FetchToken, Discovery, NoTokenEndpoint };

    static OidcError invalid_token_url(std::string message,
                                       SourceLocation where = SourceLocation::current());
    static OidcError fetch_token(std::string message,
                                 SourceLocation where = SourceLocation::current());
    static OidcError discovery(std::string message,
                               SourceLocation where = SourceLocation::current());
    static OidcError no_token_endpoint(SourceLocation where = SourceLocation::current());

    Kind kind() const { return kind_; }
    // The carried message (empty for NoTokenEndpoint).
    const std::string& message() const { return message_; }
    // Where the error was raised; not part of the display text.
    const SourceLocation& where() const { return where_; }

    // InvalidTokenUrl: the message alone; FetchToken: "Failed fetching token: <m>";
    // Discovery: "OIDC discovery failed: <m>"; NoTokenEndpoint: a fixed text.
    std::string display() const;

private:
    OidcError(Kind kind, std::string message, SourceLocation where)
        : kind_(kind), message_(std::move(message)), where_(where) {}

    Kind kind_;
    std::string message_;
    SourceLocation where_;
};

// Either a value or an OidcError.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(OidcError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const OidcError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, OidcError> v_;
};

}  // namespace tavlo::oidc
