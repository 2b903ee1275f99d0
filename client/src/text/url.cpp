// Absolute-URL parsing after the WHATWG URL Standard's basic URL parser,
// without a base URL, and the serialization of a parsed URL.
#include "text/url.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/utf8.h"

namespace tavlo {
namespace {

namespace u8 = utf8;

constexpr const char* kRelativeWithoutBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";
constexpr const char* kInvalidDomainCharacter = "invalid domain character";
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidIdna = "invalid international domain name";

// A failure carries its description.
struct Fault {
  const char* text;
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Forbidden host code points (opaque hosts of non-special URLs).
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Forbidden domain code points: the above, C0 controls, '%' and DEL.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address (decimal, 0x-hex or 0-octal); nullopt when it
// is not a number. Values above 2^32 are clamped, which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_ascii_hex(c)) return false;
    return true;
  }
  return false;
}

std::string parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw Fault{kInvalidIpv4};
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) throw Fault{kInvalidIpv4};
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw Fault{kInvalidIpv4};
  const std::size_t n = numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) throw Fault{kInvalidIpv4};
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

// ---- IPv6 ----

std::string parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') throw Fault{kInvalidIpv6};
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) throw Fault{kInvalidIpv6};
    if (in[p] == ':') {
      if (compress) throw Fault{kInvalidIpv6};
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_ascii_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) throw Fault{kInvalidIpv6};
      p -= length;
      if (piece > 6) throw Fault{kInvalidIpv6};
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) ++p;
          else throw Fault{kInvalidIpv6};
        }
        if (!is_ascii_digit(at(p))) throw Fault{kInvalidIpv6};
        while (is_ascii_digit(at(p))) {
          unsigned number = static_cast<unsigned>(in[p] - '0');
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) throw Fault{kInvalidIpv6};
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) throw Fault{kInvalidIpv6};
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) throw Fault{kInvalidIpv6};
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) throw Fault{kInvalidIpv6};
    } else if (p < in.size()) {
      throw Fault{kInvalidIpv6};
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    throw Fault{kInvalidIpv6};
  }
  // Serialise with the longest run (of two or more) of zero pieces as "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char* kHex = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string h;
    unsigned v = address[i];
    do {
      h.insert(h.begin(), kHex[v % 16]);
      v /= 16;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- International domain names ----

// Code points that no domain label may hold: the replacement character (also
// what undecodable percent-encoded bytes turn into), C1 controls,
// noncharacters and private use.
bool is_disallowed_in_domain(char32_t cp) {
  if (cp == 0xFFFD) return true;
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  if (cp >= 0xF0000) return true;
  return false;
}

// Decodes the Punycode of one label (RFC 3492); nullopt on malformed input.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::u32string out;
  std::size_t b = in.rfind('-');
  std::size_t start = 0;
  if (b != std::string_view::npos) {
    for (std::size_t i = 0; i < b; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(in[i]));
    }
    start = b + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  std::size_t p = start;
  while (p < in.size()) {
    std::uint32_t old_i = i, w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (p >= in.size()) return std::nullopt;
      char c = in[p++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0') + 26;
      else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
      else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
      else return std::nullopt;
      if (digit > (0xFFFFFFFFu - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
      if (digit < t) break;
      if (w > 0xFFFFFFFFu / (base - t)) return std::nullopt;
      w *= base - t;
    }
    std::uint32_t len = static_cast<std::uint32_t>(out.size()) + 1;
    std::uint32_t delta = old_i == 0 ? (i - old_i) / damp : (i - old_i) / 2;
    delta += delta / len;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    bias = k + (base - tmin + 1) * delta / (delta + skew);
    if (i / len > 0x10FFFF - n) return std::nullopt;
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// The ASCII form of a domain: dot-like characters become '.', ASCII letters
// are lower-cased, Punycode labels are checked, and labels with other
// characters are checked for code points no domain may hold.
std::string domain_to_ascii(std::string_view domain) {
  std::string mapped;
  mapped.reserve(domain.size());
  for (std::size_t pos = 0; pos < domain.size();) {
    char32_t cp;
    std::size_t len;
    if (!u8::decode(domain, pos, cp, len)) throw Fault{kInvalidIdna};
    pos += len;
    if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) cp = '.';
    if (cp == 0xAD || cp == 0x200B || cp == 0x2060 || cp == 0xFEFF) continue;  // ignored
    if (cp < 0x80) {
      mapped.push_back(ascii_lower(static_cast<char>(cp)));
      continue;
    }
    if (is_disallowed_in_domain(cp)) throw Fault{kInvalidIdna};
    u8::append(mapped, cp);
  }
  for (std::string_view label : split(mapped, '.')) {
    if (label.substr(0, 4) != "xn--") continue;
    auto decoded = punycode_decode(label.substr(4));
    if (!decoded || decoded->empty()) throw Fault{kInvalidIdna};
    bool non_ascii = false;
    for (char32_t cp : *decoded) {
      if (cp >= 0x80) non_ascii = true;
      if (is_disallowed_in_domain(cp)) throw Fault{kInvalidIdna};
    }
    if (!non_ascii) throw Fault{kInvalidIdna};
  }
  return mapped;
}

// ---- Hosts ----

std::string parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') throw Fault{kInvalidIpv6};
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) throw Fault{kInvalidDomainCharacter};
    return std::string(input);
  }
  std::string domain = u8::lossy(percent_decode(input));
  std::string ascii = domain_to_ascii(domain);
  if (ascii.empty()) throw Fault{kEmptyHost};
  for (char c : ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) throw Fault{kInvalidDomainCharacter};
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) throw Fault{kInvalidPort};
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) throw Fault{kInvalidPort};
  }
  return static_cast<std::uint16_t>(v);
}

// Where the password lies in the cleaned input: [begin, end), right after
// the ':' and up to the '@'; empty when nothing stands between them.
struct PasswordSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Authority "userinfo@host:port": sets the user name, password, host and
// port. The user part runs to the last '@' and its first ':' starts the
// password, so both may hold further '@' and ':'. The password's place is
// recorded before the host is parsed, so that it is known even when the
// host then fails.
void parse_authority(std::string_view input, std::size_t begin, std::size_t end, bool special, ParsedUrl& url,
                     std::optional<PasswordSpan>& password) {
  std::string_view authority = input.substr(begin, end - begin);
  std::size_t at = authority.rfind('@');
  bool at_seen = at != std::string_view::npos;
  if (at_seen) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      url.password = std::string(userinfo.substr(colon + 1));
      password = PasswordSpan{begin + colon + 1, begin + at};
    }
  }
  std::string_view host_port = at_seen ? authority.substr(at + 1) : authority;
  if (at_seen && host_port.empty()) throw Fault{kEmptyHost};
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') inside_brackets = true;
    else if (c == ']') inside_brackets = false;
    else if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  if (host.empty() && (special || colon != std::string_view::npos)) throw Fault{kEmptyHost};
  url.host = host.empty() ? std::string() : parse_host(host, special);
  if (colon != std::string_view::npos) url.port = parse_port(host_port.substr(colon + 1));
}

void split_rest(std::string_view rest, ParsedUrl& url) {
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// "C:" or "C|", alone or followed by a path, query or fragment delimiter.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_ascii_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The text the parser reads: leading and trailing C0 controls and spaces go,
// and so do all tabs and newlines. `origin[i]` is the place in the original
// text of `input[i]`.
struct CleanedText {
  std::string input;
  std::vector<std::size_t> origin;
};

CleanedText clean(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  CleanedText out;
  out.input.reserve(last - first);
  out.origin.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.input.push_back(c);
    out.origin.push_back(i);
  }
  return out;
}

// `authority` tells whether the parser reached an authority (and so knows
// where a password would be).
ParsedUrl parse(const std::string& input, std::optional<PasswordSpan>& password, bool& authority) {
  ParsedUrl url;
  if (input.empty() || !is_ascii_alpha(input[0])) throw Fault{kRelativeWithoutBase};
  std::size_t i = 1;
  while (i < input.size() &&
         (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
          input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') throw Fault{kRelativeWithoutBase};
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(ascii_lower(input[k]));
  url.special = is_special_scheme(url.scheme);
  std::string_view rest = std::string_view(input).substr(i + 1);

  auto authority_end = [&](std::string_view s) {
    std::size_t e = 0;
    while (e < s.size() && !is_slash(s[e], url.special) && s[e] != '?' && s[e] != '#') ++e;
    return e;
  };

  if (url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
      rest.remove_prefix(2);
      std::size_t e = authority_end(rest);
      std::string_view host = rest.substr(0, e);
      if (starts_with_windows_drive_letter(rest)) {
        url.host = std::string();
      } else {
        rest.remove_prefix(e);
        std::string h = host.empty() ? std::string() : parse_host(host, true);
        url.host = h == "localhost" ? std::string() : h;
      }
    } else {
      url.host = std::string();
    }
  } else if (url.special) {
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    std::size_t e = authority_end(rest);
    std::size_t begin = static_cast<std::size_t>(rest.data() - input.data());
    authority = true;
    parse_authority(input, begin, begin + e, true, url, password);
    rest.remove_prefix(e);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    std::size_t e = authority_end(rest);
    std::size_t begin = static_cast<std::size_t>(rest.data() - input.data());
    authority = true;
    parse_authority(input, begin, begin + e, false, url, password);
    rest.remove_prefix(e);
  }
  split_rest(rest, url);
  return url;
}

// ---- Serialization ----

// Percent-encode sets: which bytes are written as %XX. Bytes below 0x20 and
// above 0x7E (every byte of a non-ASCII character) always are.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// Punycode of one label's code points (RFC 3492).
std::string punycode_encode(const std::u32string& input) {
  constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint64_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (char32_t cp : input)
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
  const std::uint64_t basic = out.size();
  std::uint64_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint64_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    std::uint64_t m = 0x110000;
    for (char32_t cp : input)
      if (cp >= n && cp < m) m = cp;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t cp : input) {
      if (cp < n) ++delta;
      if (cp != n) continue;
      std::uint64_t q = delta;
      for (std::uint64_t k = base;; k += base) {
        std::uint64_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// A parsed domain (checked, ASCII lower-cased, maybe with UTF-8 labels) in
// its ASCII form: each label with a non-ASCII character becomes "xn--" and
// its Punycode.
std::string ascii_domain(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(domain);
  std::string out;
  std::vector<std::string_view> labels = split(domain, '.');
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += '.';
    std::u32string points;
    bool plain = true;
    for (std::size_t pos = 0; pos < labels[i].size();) {
      char32_t cp;
      std::size_t len;
      if (!u8::decode(labels[i], pos, cp, len)) cp = 0xFFFD;  // not reached: the parser checked the domain
      points.push_back(cp);
      plain = plain && cp < 0x80;
      pos += len;
    }
    if (plain) {
      out += labels[i];
    } else {
      out += "xn--";
      out += punycode_encode(points);
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

// The path's segments: split at '/' (and '\' in special URLs) after the
// leading separator, "." dropped and ".." taking the segment before it away;
// a "." or ".." at the end leaves an empty last segment.
std::vector<std::string> path_segments(std::string_view path, bool special) {
  std::vector<std::string> segments;
  if (!path.empty() && is_slash(path.front(), special)) path.remove_prefix(1);
  for (;;) {
    std::size_t e = 0;
    while (e < path.size() && !is_slash(path[e], special)) ++e;
    std::string_view segment = path.substr(0, e);
    bool last = e == path.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) return segments;
    path.remove_prefix(e + 1);
  }
}

}  // namespace

std::string serialize_url(const ParsedUrl& url) {
  std::string out = url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    if (!url.username.empty() || (url.password && !url.password->empty())) {
      append_encoded(out, url.username, EncodeSet::Userinfo);
      if (url.password && !url.password->empty()) {
        out += ':';
        append_encoded(out, *url.password, EncodeSet::Userinfo);
      }
      out += '@';
    }
    if (url.special && !url.host->starts_with('['))
      out += ascii_domain(*url.host);
    else
      append_encoded(out, *url.host, EncodeSet::C0Control);
    if (url.port && url.port != default_port(url.scheme)) {
      out += ':';
      out += std::to_string(*url.port);
    }
  }
  const bool opaque = !url.special && !url.host && !url.path.starts_with('/');
  if (opaque) {
    append_encoded(out, url.path, EncodeSet::C0Control);
  } else if (!url.special && url.path.empty()) {
    // A non-special URL's empty path stays empty.
  } else {
    std::vector<std::string> segments = path_segments(url.path, url.special);
    // "/." keeps a path that starts with an empty segment from reading as
    // an authority when there is no host.
    if (!url.host && segments.size() > 1 && segments.front().empty()) out += "/.";
    for (const std::string& segment : segments) {
      out += '/';
      out += segment;
    }
  }
  if (url.query) {
    out += '?';
    append_encoded(out, *url.query, url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (url.fragment) {
    out += '#';
    append_encoded(out, *url.fragment, EncodeSet::Fragment);
  }
  return out;
}

UrlParseResult parse_url(std::string_view text) {
  UrlParseResult r;
  std::optional<PasswordSpan> password;
  bool authority = false;
  try {
    r.url = parse(clean(text).input, password, authority);
  } catch (const Fault& f) {
    r.error = f.text;
  }
  return r;
}

namespace {

// Where a password would be in text the parser reads no authority in: the
// first part between slashes (or backslashes) that holds an '@', before any
// '?' or '#'; its user part runs to its last '@', the password from the
// user part's first ':'.
std::optional<PasswordSpan> password_by_look(std::string_view input) {
  std::size_t end = input.find_first_of("?#");
  if (end == std::string_view::npos) end = input.size();
  std::size_t start = 0;
  while (start <= end) {
    std::size_t stop = start;
    while (stop < end && input[stop] != '/' && input[stop] != '\\') ++stop;
    std::string_view part = input.substr(start, stop - start);
    std::size_t at = part.rfind('@');
    if (at != std::string_view::npos) {
      std::size_t colon = part.substr(0, at).find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      return PasswordSpan{start + colon + 1, start + at};
    }
    start = stop + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string mask_url_password(std::string_view text) {
  CleanedText cleaned = clean(text);
  std::optional<PasswordSpan> password;
  bool authority = false;
  try {
    parse(cleaned.input, password, authority);
  } catch (const Fault&) {
    // The password's place is known once the authority was reached, also
    // when a later part of the URL is at fault.
  }
  if (!authority) password = password_by_look(cleaned.input);
  if (!password) return std::string(text);
  // Everything in the original text between the ':' and the '@' goes, the
  // tabs and newlines that the parser dropped included.
  std::size_t begin = cleaned.origin[password->begin - 1] + 1;
  std::size_t end = cleaned.origin[password->end];
  std::string out(text.substr(0, begin));
  out += "***";
  out += text.substr(end);
  return out;
}

}  // namespace tavlo
