// Encodings of the token request: the application/x-www-form-urlencoded
// serializer of the WHATWG URL Standard, and standard Base64 for HTTP Basic.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::oidc {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Appends one encoded name or value: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte becomes %XX (upper-case hex).
void append_form_encoded(std::string& out, std::string_view text);

// name=value pairs joined by "&", in the given order.
std::string encode_form(const FormFields& fields);

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// "Basic " + Base64(form(client_id) ":" form(secret)), as OAuth 2.0 asks for
// client credentials in the Authorization header.
std::string basic_authorization(std::string_view client_id, std::string_view client_secret);

}  // namespace tavlo::oidc
