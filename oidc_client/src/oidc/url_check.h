// A small check that a text parses as an absolute URL, following the WHATWG
// URL Standard's rules for the parts a token endpoint has (scheme, host,
// port). It gives the parser's fault description or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo::oidc {

// nullopt when `text` is an absolute URL; otherwise one of "relative URL
// without a base", "empty host", "invalid port number", "invalid IPv4
// address", "invalid IPv6 address", "invalid domain character".
std::optional<std::string> absolute_url_error(std::string_view text);

}  // namespace tavlo::oidc
