// The WHATWG URL Standard's basic URL parser (no state override), for an
// absolute URL alone or for a URL relative to a base URL, and its
// serializer. A parse fails with one of the standard's failures, described
// briefly:
//
//   "relative URL without a base", "empty host", "invalid port number",
//   "invalid domain character", "invalid IPv4 address",
//   "invalid IPv6 address", "invalid international domain name"
//
//   auto r = tavlo::parse_url(text);
//   if (!r.url) return "Invalid API URL: " + r.error;
//
// With a base URL, text without a scheme ("/v2/jobs", "../x", "?page=2",
// "#top", "//other.host/p") is resolved against the base, and so is text
// with the base's special scheme but no "//" after it ("http:x" against an
// http base, "file:x" against a file base); text with any other scheme is
// parsed as it would be alone:
//
//   auto r = tavlo::parse_url(href, *page.url);   // page: parse_url(...)
//
// The parsed URL is the standard's URL record: user name, password, path,
// query and fragment are percent-encoded, "." and ".." path segments are
// resolved, and the host is in its serialized form. A domain outside ASCII
// goes through UTS #46 processing (ICU) with the standard's settings and is
// stored as its ASCII form ("xn--" labels); a domain that is all ASCII is
// only lower-cased. Where ICU falls short of the current standard (code
// points newer than its Unicode data or whose handling changed since, labels
// of more than 1000 code points) the host is refused, never mapped to
// another. serialize_url gives the standard's serialization, the
// one text a transport should be handed:
//
//   auto r = tavlo::parse_url(text);
//   if (r.url) send_to(tavlo::serialize_url(*r.url));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

struct ParsedUrl {
  std::string scheme;                   // lower case, without ':'
  bool special = false;                 // http, https, ws, wss, ftp or file
  std::string username;                 // percent-encoded, or empty
  std::optional<std::string> password;  // percent-encoded, present when the user part has a ':'
  // The serialized host: an ASCII domain (lower case, "xn--" labels for
  // letters outside ASCII), a dotted IPv4 address, "[...]" for IPv6, the
  // percent-encoded opaque host of a non-special URL, or empty. None when the
  // URL has no host ("mailto:a@b").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  // The serialized path: "/a/b" (segments, each after a '/'), or the opaque
  // path of a non-special URL without "//" ("a@b" of "mailto:a@b").
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // percent-encoded, without '?'
  std::optional<std::string> fragment;  // percent-encoded, without '#'
};

struct UrlParseResult {
  std::optional<ParsedUrl> url;
  std::string error;  // the fault's description when `url` is empty
};

UrlParseResult parse_url(std::string_view text);

// `text` parsed against the base URL `base`, a URL that parse_url gave. A
// base with an opaque path ("mailto:a@b") takes only a fragment ("#x"); any
// other text without a scheme fails against it with "relative URL without a
// base". Against any other base, an empty text gives the base without its
// fragment.
UrlParseResult parse_url(std::string_view text, const ParsedUrl& base);

// The URL as the standard serializes it: scheme, ':', then "//", the user
// part, host and port when it has a host, then path, query and fragment.
// The result holds only printable ASCII (a space only in the opaque path of
// a non-special URL such as "mailto:a b") and parses again to the same URL.
std::string serialize_url(const ParsedUrl& url);

// The text with the password of its user part replaced by "***", found as
// parse_url finds it, whatever the spelling ("http://u:pw@h", "http:u:pw@h",
// "http:\\\\u:pw@h", tabs inside the password...), also when the host or port
// after it is at fault. Text in which the parser reaches no authority (it
// fails before one, or reads an opaque path or a file URL) is masked by its
// look alone: in the first part between slashes that holds an '@' (up to
// any '?' or '#'), whatever follows its first ':' up to its last '@' is the
// password, so "//u:pw@h", "u:pw@h:9" and "file://u:pw@h/x" all hide "pw".
// Everything else is kept as written; text without a password is returned
// unchanged.
std::string mask_url_password(std::string_view text);

// Opens, once, the UTS #46 processor that domains outside ASCII go through
// (it loads ICU's data under ICU's own locks). A process that may fork while
// other threads parse URLs calls this first, so that no child finds the
// opening half done; parse_url opens it on first need otherwise.
void prepare_url_parser();

// Whether the UTS #46 processor was opened (by prepare_url_parser or a
// parse); opens nothing itself.
bool url_parser_prepared();

}  // namespace tavlo
