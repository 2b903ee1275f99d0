// URL parsing after the WHATWG URL Standard's basic URL parser, with or
// without a base URL (no state override), and the standard's serializer.
// Domains outside ASCII are mapped by ICU's UTS #46 implementation.
#include "text/url.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <atomic>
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

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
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

// ---- Percent-encoding ----

// Percent-encode sets: which bytes are written as %XX. Bytes below 0x20 and
// above 0x7E (every byte of a character outside ASCII) always are.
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
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto c = static_cast<unsigned char>(ch);
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += ch;
  }
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (char ch : s) append_encoded(out, ch, set);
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

// ---- Domains ----

std::atomic<bool> uts46_opened{false};  // uts46() has opened its processor (or failed to)

// ICU's UTS #46 processor with the URL Standard's settings: CheckBidi and
// CheckJoiners on, nontransitional processing; UseSTD3ASCIIRules,
// CheckHyphens and VerifyDnsLength are off (no options, and the errors they
// would raise are ignored below). Opened once, shared by all threads (ICU's
// UIDNA is immutable after opening).
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    uts46_opened.store(true, std::memory_order_release);
    return U_FAILURE(status) ? nullptr : idna;
  }();
  return instance;
}

// Errors ICU reports for checks the URL Standard turns off: CheckHyphens
// (leading, trailing and third-and-fourth-position hyphens; a label that
// decodes to "xn--..." is refused apart) and
// VerifyDnsLength (empty labels, label and name lengths). An empty name is
// refused on its own below.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// One of ICU's UTF-8 name conversions (uidna_nameToASCII_UTF8,
// uidna_nameToUnicodeUTF8) of `in` into `out`, sized to what it needs, with
// the errors found in `info`. False when ICU fails.
using IdnaConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);
bool idna_convert(IdnaConversion convert, const UIDNA* idna, std::string_view in, std::string& out,
                  UIDNAInfo& info) {
  out.assign(in.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo fresh = UIDNA_INFO_INITIALIZER;
    info = fresh;
    const int32_t length = convert(idna, in.data(), static_cast<int32_t>(in.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

// Whether `unicode` (valid UTF-8) holds a code point whose UTS #46 handling
// changed after the Unicode version of ICU's data, so that ICU accepts hosts
// holding it that UTS #46 now refuses: U+1171E AHOM CONSONANT SIGN MEDIAL RA
// is a spacing mark of bidi class L since Unicode 16.0 (a nonspacing mark
// before), which a right-to-left label may not hold. A host holding one is
// refused whole, also where UTS #46 accepts it, but only while ICU's data
// still has the old handling.
bool holds_code_point_changed_after_icu_data(std::string_view unicode) {
  return unicode.find("\xF0\x91\x9C\x9E") != std::string_view::npos &&  // U+1171E
         u_charDirection(0x1171E) == U_DIR_NON_SPACING_MARK;
}

// Whether the Unicode form of ICU's ASCII result holds what UTS #46 refuses
// and ICU lets through: a label that starts with "xn--" (refused when
// hyphens are not checked, since Unicode 15.1; ICU reports it only as a
// hyphen error), or a code point whose handling changed after ICU's data.
bool refused_beyond_icu(const UIDNA* idna, const std::string& ascii) {
  std::string unicode;
  UIDNAInfo info;
  if (!idna_convert(&uidna_nameToUnicodeUTF8, idna, ascii, unicode, info)) return true;
  for (std::size_t start = 0; start <= unicode.size();) {
    std::size_t dot = unicode.find('.', start);
    if (dot == std::string::npos) dot = unicode.size();
    if (std::string_view(unicode).substr(start, dot - start).starts_with("xn--")) return true;
    start = dot + 1;
  }
  return holds_code_point_changed_after_icu_data(unicode);
}

// UTS #46 ToASCII of a domain that is not all ASCII, by ICU.
std::string uts46_to_ascii(std::string domain) {
  // Unicode 15.1 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF, which
  // nontransitional processing keeps; older data (ICU before 74) maps it to
  // "ss". Mapping it first gives the current result with either.
  for (std::size_t at = domain.find("\xE1\xBA\x9E"); at != std::string::npos; at = domain.find("\xE1\xBA\x9E", at))
    domain.replace(at, 3, "\xC3\x9F");
  const UIDNA* idna = uts46();
  if (!idna || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) throw Fault{kInvalidIdna};
  std::string out;
  UIDNAInfo info;
  if (!idna_convert(&uidna_nameToASCII_UTF8, idna, domain, out, info) || (info.errors & ~kIgnoredIdnaErrors) != 0)
    throw Fault{kInvalidIdna};
  if (refused_beyond_icu(idna, out)) throw Fault{kInvalidIdna};
  return out;
}

// The standard's "domain to ASCII" (not strict): a domain that is all ASCII
// is only lower-cased, whatever its labels hold; any other goes through
// UTS #46. The result is refused when it is empty or holds a forbidden
// domain code point.
std::string domain_to_ascii(std::string domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string result;
  if (ascii) {
    result = std::move(domain);
    for (char& c : result) c = ascii_lower(c);
  } else {
    result = uts46_to_ascii(std::move(domain));
  }
  if (result.empty()) throw Fault{kInvalidIdna};
  for (char c : result)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) throw Fault{kInvalidDomainCharacter};
  return result;
}

// ---- Hosts ----

// The host parser: IPv6 in brackets, the opaque host of a non-special URL,
// or a domain (percent-decoded, mapped to ASCII) that may be an IPv4 address.
std::string parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') throw Fault{kInvalidIpv6};
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) throw Fault{kInvalidDomainCharacter};
    std::string out;
    append_encoded(out, input, EncodeSet::C0Control);
    return out;
  }
  std::string ascii = domain_to_ascii(u8::lossy(percent_decode(input)));
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---- The state machine ----

// Where the password lies in the cleaned input: [begin, end), right after
// the ':' and up to the '@'; empty when nothing stands between them.
struct PasswordSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What the mask needs to know of a parse, also of one that failed:
// whether the parser reached an authority, and where its password lies.
struct Tracking {
  bool authority = false;
  std::optional<PasswordSpan> password;
};

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

constexpr int kEof = -1;

// "C:" or "C|"; normalized only "C:".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// "C:", "C|", or either followed by '/', '\\', '?' or '#' and anything.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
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

// The path segments of a parsed URL that has no opaque path: its path is
// each segment after a '/' (a segment holds no '/', which the path state
// ends it at or percent-encodes), so "" is none and "/" one empty segment.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  if (path.front() == '/') path.remove_prefix(1);
  for (std::string_view segment : split(path, '/')) segments.emplace_back(segment);
  return segments;
}

// The base URL as the parser reads it: the URL, and its path's segments.
struct Base {
  const ParsedUrl& url;
  std::vector<std::string> segments;
};

// The basic URL parser over the cleaned input, byte by byte: every code
// point the state machine tells apart is ASCII, and percent-encoding a code
// point is percent-encoding each byte of its UTF-8 form. `base` is null when
// there is no base URL.
ParsedUrl parse(const std::string& input, const Base* base, Tracking& tracking) {
  ParsedUrl url;
  std::vector<std::string> segments;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());

  auto shorten_path = [&] {
    if (url.scheme == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  };
  // At '?' or '#': an empty query or fragment starts and is read next.
  // False at any other code point.
  auto start_query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query.emplace();
      state = State::Query;
    } else if (c == '#') {
      url.fragment.emplace();
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  };
  // The base's user part, host and port, for a relative URL that has no
  // authority of its own.
  auto copy_authority = [&] {
    url.username = base->url.username;
    url.password = base->url.password;
    url.host = base->url.host;
    url.port = base->url.port;
  };
  // A relative URL without an authority or a path of its own from the root,
  // at `c` (relative and file states): it starts as the base's path and
  // query; a query or a fragment of its own follows, or a path relative to
  // the base's (`own_path`: one that replaces the base's).
  auto from_base_path = [&](int c, std::ptrdiff_t& p, bool own_path) {
    segments = base->segments;
    url.query = base->url.query;
    if (!start_query_or_fragment(c) && c != kEof) {
      url.query.reset();
      if (own_path)
        segments.clear();
      else
        shorten_path();
      state = State::Path;
      --p;
    }
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    const auto ch = static_cast<char>(c);
    auto next_is = [&](char want) { return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == want; };
    // The end of an authority, host or port.
    const bool host_end = c == kEof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(ch)) {
          buffer.push_back(ascii_lower(ch));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
          buffer.push_back(ascii_lower(ch));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          url.special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special && base && base->url.scheme == url.scheme) {
            // "http:x" against an http base is relative to it.
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special) {
            state = State::SpecialAuthoritySlashes;
          } else if (next_is('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // No scheme after all: read the text again from its start.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base || (base->url.opaque_path && c != '#')) throw Fault{kRelativeWithoutBase};
        if (base->url.opaque_path) {
          url.scheme = base->url.scheme;
          url.special = base->url.special;
          url.path = base->url.path;
          url.opaque_path = true;
          url.query = base->url.query;
          url.fragment.emplace();
          state = State::Fragment;
        } else if (base->url.scheme == "file") {
          url.scheme = "file";
          url.special = true;
          state = State::File;
          --p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && next_is('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->url.scheme;
        url.special = base->url.special;
        if (c == '/' || (url.special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority();
          from_base_path(c, p, false);
        }
        break;

      case State::RelativeSlash:
        if (url.special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is('/')) ++p;
        else --p;
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        tracking.authority = true;
        if (c == '@') {
          // The password runs from the first ':' of the whole user part to
          // its last '@'.
          const auto at = static_cast<std::size_t>(p);
          if (tracking.password) {
            tracking.password->end = at;
          } else if (std::size_t colon = buffer.find(':'); colon != std::string::npos) {
            const std::size_t begin = at - buffer.size() + colon + 1;
            tracking.password = PasswordSpan{begin, at};
          }
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              url.password.emplace();
              continue;
            }
            append_encoded(password_token_seen ? *url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (host_end) {
          if (at_sign_seen && buffer.empty()) throw Fault{kEmptyHost};
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(ch);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) throw Fault{kEmptyHost};
          url.host = parse_host(buffer, !url.special);
          buffer.clear();
          state = State::Port;
        } else if (host_end) {
          --p;
          if (url.special && buffer.empty()) throw Fault{kEmptyHost};
          url.host = parse_host(buffer, !url.special);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(ch);
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(ch)) {
          // Leading zeros are dropped; more than five digits are too many.
          if (buffer == "0") buffer.clear();
          buffer.push_back(ch);
          if (buffer.size() > 5) throw Fault{kInvalidPort};
        } else if (host_end) {
          if (!buffer.empty()) {
            const unsigned long port = std::stoul(buffer);
            if (port > 65535) throw Fault{kInvalidPort};
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme) == value) url.port.reset();
            else url.port = value;
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          throw Fault{kInvalidPort};
        }
        break;

      case State::File:
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->url.scheme == "file") {
          url.host = base->url.host;
          // A drive letter starts a path of its own.
          from_base_path(c, p,
                         starts_with_windows_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(p))));
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->url.scheme == "file") {
            // "/x" against a file base keeps the base's host, and its drive
            // letter unless the input names one.
            url.host = base->url.host;
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(static_cast<std::size_t>(p))) &&
                !base->segments.empty() && is_normalized_windows_drive_letter(base->segments.front()))
              segments.push_back(base->segments.front());
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter is the path's first segment: the buffer goes
            // on into the path state.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::PathStart;
          } else {
            std::string host = parse_host(buffer, false);
            if (host == "localhost") host.clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(ch);
        }
        break;

      case State::PathStart:
        if (url.special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!start_query_or_fragment(c) && c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (url.special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) segments.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) segments.emplace_back();
          } else {
            if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            segments.push_back(std::move(buffer));
          }
          buffer.clear();
          start_query_or_fragment(c);
        } else {
          append_encoded(buffer, ch, EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (start_query_or_fragment(c)) break;
        if (c == ' ') {
          // A space before a query or fragment is encoded, so that it is
          // not taken for trailing space when the URL is read again.
          if (next_is('?') || next_is('#')) url.path += "%20";
          else url.path += ' ';
        } else if (c != kEof) {
          append_encoded(url.path, ch, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url.query, ch, url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, ch, EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }
  if (!url.opaque_path) {
    for (const std::string& segment : segments) {
      url.path += '/';
      url.path += segment;
    }
  }
  return url;
}

// The text the parser reads: leading and trailing C0 controls and spaces go,
// and so do all tabs and newlines; invalid UTF-8 sequences become U+FFFD.
// `origin[i]` is the place in the original text of `input[i]`.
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
  for (std::size_t i = first; i < last;) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.input.push_back(c);
      out.origin.push_back(i);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len;
    const std::string_view rest = text.substr(0, last);
    if (u8::decode(rest, i, cp, len)) {
      out.input.append(text.substr(i, len));
    } else {
      out.input.append("\xEF\xBF\xBD");
      len = std::max<std::size_t>(len, 1);
    }
    while (out.origin.size() < out.input.size()) out.origin.push_back(i);
    i += len;
  }
  return out;
}

}  // namespace

std::string serialize_url(const ParsedUrl& url) {
  std::string out = url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    const bool password = url.password && !url.password->empty();
    if (!url.username.empty() || password) {
      out += url.username;
      if (password) {
        out += ':';
        out += *url.password;
      }
      out += '@';
    }
    out += *url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  }
  // "/." keeps a path that starts with an empty segment from reading as an
  // authority when there is no host.
  if (!url.host && !url.opaque_path && url.path.starts_with("//")) out += "/.";
  out += url.path;
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

namespace {

UrlParseResult parse_text(std::string_view text, const Base* base) {
  UrlParseResult r;
  Tracking tracking;
  try {
    r.url = parse(clean(text).input, base, tracking);
  } catch (const Fault& f) {
    r.error = f.text;
  }
  return r;
}

}  // namespace

UrlParseResult parse_url(std::string_view text) { return parse_text(text, nullptr); }

UrlParseResult parse_url(std::string_view text, const ParsedUrl& base) {
  const Base b{base, base.opaque_path ? std::vector<std::string>() : path_segments(base.path)};
  return parse_text(text, &b);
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
  Tracking tracking;
  try {
    parse(cleaned.input, nullptr, tracking);
  } catch (const Fault&) {
    // The password's place is known once the authority was reached, also
    // when a later part of the URL is at fault.
  }
  std::optional<PasswordSpan> password = tracking.password;
  if (!tracking.authority) password = password_by_look(cleaned.input);
  // Nothing between the ':' and the '@' ("http://u:@h") is no password.
  if (!password || password->begin == password->end) return std::string(text);
  // Everything in the original text between the ':' and the '@' goes, the
  // tabs and newlines that the parser dropped included.
  std::size_t begin = cleaned.origin[password->begin - 1] + 1;
  std::size_t end = cleaned.origin[password->end];
  std::string out(text.substr(0, begin));
  out += "***";
  out += text.substr(end);
  return out;
}

void prepare_url_parser() { static_cast<void>(uts46()); }

bool url_parser_prepared() { return uts46_opened.load(std::memory_order_acquire); }

}  // namespace tavlo
