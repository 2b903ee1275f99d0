#include "oidc/url_check.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavlo::oidc {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp";
}

bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|': case '%':
            return true;
        default:
            return false;
    }
}

// One IPv4 part: decimal, 0x-hex or 0-octal. False when it is not a number.
bool ipv4_number(std::string_view part, std::uint64_t& out) {
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (const char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned d;
        if (is_digit(c)) d = c - '0';
        else if (base == 16 && is_hex(c)) d = (lower(ch) - 'a') + 10;
        else return false;
        if (d >= static_cast<unsigned>(base)) return false;
        v = v * base + d;
        if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate, still too large
    }
    out = v;
    return true;
}

// Whether the host's last label looks like a number, which makes the host
// an IPv4 address that must parse as one.
bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool all_digits = true;
    for (const char c : last) all_digits &= is_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (const char c : last.substr(2))
            if (!is_hex(static_cast<unsigned char>(c))) return false;
        return true;
    }
    return false;
}

bool valid_ipv4(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        const std::string_view part = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        std::uint64_t v;
        if (part.empty() || !ipv4_number(part, v)) return false;
        parts.push_back(v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 4) return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] > 255) return false;
    const std::uint64_t limit = 1ull << (8 * (5 - parts.size()));
    return parts.back() < limit;
}

bool valid_ipv6(std::string_view inside) {
    if (inside.empty()) return false;
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (inside.substr(0, 2) == "::") {
        compressed = true;
        i = 2;
    } else if (inside[0] == ':') {
        return false;
    }
    while (i < inside.size()) {
        if (inside[i] == ':') {
            if (compressed || i + 1 >= inside.size() || inside[i + 1] != ':') return false;
            compressed = true;
            i += 2;
            continue;
        }
        std::size_t j = i;
        while (j < inside.size() && j - i < 4 && is_hex(static_cast<unsigned char>(inside[j]))) ++j;
        if (j < inside.size() && inside[j] == '.') {
            // An embedded IPv4 address ends the text and counts as two groups.
            const std::string_view v4 = inside.substr(i);
            for (const char c : v4)
                if (!is_digit(static_cast<unsigned char>(c)) && c != '.') return false;
            int dots = 0;
            for (const char c : v4) dots += c == '.';
            if (dots != 3 || !valid_ipv4(v4)) return false;
            groups += 2;
            i = inside.size();
            break;
        }
        if (j == i) return false;
        ++groups;
        i = j;
        if (i < inside.size()) {
            if (inside[i] != ':') return false;
            if (i + 1 < inside.size() && inside[i + 1] == ':') continue;  // "::" next
            if (i + 1 >= inside.size()) return false;                    // trailing ':'
            ++i;
        }
    }
    return compressed ? groups < 8 : groups == 8;
}

}  // namespace

std::optional<std::string> absolute_url_error(std::string_view raw) {
    // Leading and trailing C0 controls and spaces are dropped, tabs and
    // newlines anywhere are ignored.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (const char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    const std::string relative = "relative URL without a base";
    if (text.empty() || !is_alpha(static_cast<unsigned char>(text[0]))) return relative;
    std::size_t i = 1;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') ++i;
        else break;
    }
    if (i >= text.size() || text[i] != ':') return relative;
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme += lower(text[k]);
    if (!is_special(scheme)) return std::nullopt;  // any other scheme has an opaque rest

    std::size_t p = i + 1;
    while (p < text.size() && (text[p] == '/' || text[p] == '\\')) ++p;
    std::size_t end = p;
    while (end < text.size() && text[end] != '/' && text[end] != '\\' && text[end] != '?' &&
           text[end] != '#')
        ++end;
    std::string_view authority = std::string_view(text).substr(p, end - p);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "invalid IPv6 address";
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "invalid domain character";
            has_port = true;
            port = after.substr(1);
        }
        if (!valid_ipv6(host.substr(1, host.size() - 2))) return "invalid IPv6 address";
    } else {
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            has_port = true;
        }
        if (host.empty()) return "empty host";
        for (const char c : host)
            if (forbidden_domain_byte(static_cast<unsigned char>(c))) return "invalid domain character";
        if (ends_in_number(host) && !valid_ipv4(host)) return "invalid IPv4 address";
    }
    if (has_port) {
        std::uint32_t value = 0;
        for (const char c : port) {
            if (!is_digit(static_cast<unsigned char>(c))) return "invalid port number";
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 65535) return "invalid port number";
        }
    }
    return std::nullopt;
}

}  // namespace tavlo::oidc
