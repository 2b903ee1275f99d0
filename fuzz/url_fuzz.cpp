// libFuzzer target for the URL parser, its serialization and the masking of
// a URL's password: no input may crash any of them. A parsed URL serializes
// to printable ASCII that parses again and serializes to the same text.
// Masking again changes nothing. When the parser finds an empty password,
// the text comes back as it is; when it finds another, the masked text
// parses to the same URL with the password "***", and the masked text holds
// fewer copies of a password without '*' (and, being stored percent-encoded,
// without '%') than the input did (tabs and newlines, which the parser
// drops, not counted).
//
// The input up to its first newline is also tried as a base URL for the
// rest. A URL resolved against it serializes to printable ASCII likewise,
// which parses again, alone and against the base, to the same text. Text
// that parses alone to a URL whose scheme is not the base's special scheme
// gives that URL against the base too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/url.h"

namespace {

std::string without_tabs_and_newlines(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Occurrences of `needle` in `text`, overlapping ones included.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool same_except_password(const tavlo::ParsedUrl& a, const tavlo::ParsedUrl& b) {
  return a.scheme == b.scheme && a.special == b.special && a.host == b.host && a.username == b.username &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment;
}

// A serialization holds only printable ASCII, a space only in the opaque
// path of a non-special URL.
bool printable(const tavlo::ParsedUrl& url, std::string_view serialized) {
  for (char c : serialized)
    if (c < 0x20 || c >= 0x7F || (c == ' ' && (url.special || !url.opaque_path))) return false;
  return true;
}

void check_against_base(std::string_view text) {
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return;
  const tavlo::UrlParseResult base = tavlo::parse_url(text.substr(0, newline));
  if (!base.url) return;
  const std::string_view relative = text.substr(newline + 1);
  const tavlo::UrlParseResult resolved = tavlo::parse_url(relative, *base.url);
  if (resolved.url.has_value() == !resolved.error.empty()) std::abort();

  const tavlo::UrlParseResult alone = tavlo::parse_url(relative);
  if (alone.url && !(alone.url->special && alone.url->scheme == base.url->scheme) &&
      (!resolved.url || tavlo::serialize_url(*resolved.url) != tavlo::serialize_url(*alone.url)))
    std::abort();

  if (!resolved.url) return;
  const std::string serialized = tavlo::serialize_url(*resolved.url);
  if (!printable(*resolved.url, serialized)) std::abort();
  const tavlo::UrlParseResult reparsed = tavlo::parse_url(serialized);
  if (!reparsed.url || tavlo::serialize_url(*reparsed.url) != serialized) std::abort();
  const tavlo::UrlParseResult against_base = tavlo::parse_url(serialized, *base.url);
  if (!against_base.url || tavlo::serialize_url(*against_base.url) != serialized) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tavlo::UrlParseResult parsed = tavlo::parse_url(text);
  if (parsed.url.has_value() == !parsed.error.empty()) std::abort();

  if (parsed.url) {
    const std::string serialized = tavlo::serialize_url(*parsed.url);
    if (!printable(*parsed.url, serialized)) std::abort();
    const tavlo::UrlParseResult reparsed = tavlo::parse_url(serialized);
    if (!reparsed.url || tavlo::serialize_url(*reparsed.url) != serialized) std::abort();
  }

  check_against_base(text);

  const std::string masked = tavlo::mask_url_password(text);
  if (tavlo::mask_url_password(masked) != masked) std::abort();
  if (!parsed.url || !parsed.url->password) return 0;
  if (parsed.url->password->empty()) {
    if (masked != text) std::abort();
    return 0;
  }

  const tavlo::UrlParseResult again = tavlo::parse_url(masked);
  if (!again.url || again.url->password != "***" || !same_except_password(*parsed.url, *again.url)) std::abort();

  // The password is stored percent-encoded; one without '%' is as written.
  const std::string& password = *parsed.url->password;
  if (!password.empty() && password.find('*') == std::string::npos && password.find('%') == std::string::npos &&
      count(without_tabs_and_newlines(masked), password) >= count(without_tabs_and_newlines(text), password))
    std::abort();
  return 0;
}
