/*
 * Turns the token request's parts into wire text: append_form_encoded escapes one name or value,
 * encode_form joins pairs with it, base64_encode packs bytes three at a time into four alphabet
 * characters, and basic_authorization form-encodes the client id and secret, joins them with a
 * colon and Base64-encodes the result.
 */
#include "oidc/form.h"

namespace tavlo::oidc {

void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            // Each other byte becomes two upper-case hex digits, high nibble then low: '/' (0x2F)
            // gives "%2F", and a byte 0xE9 gives "%E9".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

std::string encode_form(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // No "&" goes before the first pair, and an empty list gives an empty string.
        if (!out.empty()) out += '&';
        append_form_encoded(out, name);
        out += '=';
        append_form_encoded(out, value);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // This reserves the exact output size: 4 input bytes give (4+2)/3*4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One or two leftover bytes fill a 24-bit group from the top, and each missing character
    // becomes "=": "ab" gives v = 0x616200 and then "YWI=".
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string basic_authorization(std::string_view client_id, std::string_view client_secret) {
    std::string credentials;
    append_form_encoded(credentials, client_id);
    credentials += ':';
    append_form_encoded(credentials, client_secret);
    return "Basic " + base64_encode(credentials);
}

}  // namespace tavlo::oidc
