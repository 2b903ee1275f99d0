// A small URL parser for absolute URLs, following the WHATWG URL Standard's
// parsing rules as far as this client needs them: the scheme, the host (with
// IPv4, IPv6 and international domain names checked), the port and the rest.
// Its errors are the standard's failures with short descriptions:
//
//   "relative URL without a base", "empty host", "invalid port number",
//   "invalid domain character", "invalid IPv4 address",
//   "invalid IPv6 address", "invalid international domain name"
//
//   auto r = tavlo::parse_url(text);
//   if (!r.url) return "Invalid API URL: " + r.error;
//
// User name, password, path, query and fragment are kept as the raw input texts (not
// percent-encoded, dot segments not resolved). Domain labels with non-ASCII
// letters are checked but kept as UTF-8, not converted to Punycode.
// serialize_url gives the standard's serialization of a parsed URL, the one
// text a transport should be handed:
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
  std::string scheme;                // lower case, without ':'
  bool special = false;              // http, https, ws, wss, ftp or file
  std::optional<std::string> host;   // lower-cased domain, dotted IPv4, or "[...]" IPv6
  std::string username;               // the user part's name as written, or empty
  std::optional<std::string> password;  // as written, when the user part has a ':'
  std::optional<std::uint16_t> port; // only when written in the URL
  std::string path;                  // raw text up to '?' or '#'
  std::optional<std::string> query;  // without '?'
  std::optional<std::string> fragment;  // without '#'
};

struct UrlParseResult {
  std::optional<ParsedUrl> url;
  std::string error;  // the fault's description when `url` is empty
};

UrlParseResult parse_url(std::string_view text);

// The URL as the standard serializes it: scheme, then "//", the user part,
// host and port when it has a host, then path, query and fragment. User
// name, password, path, query and fragment are percent-encoded by the
// standard's sets (a '%' stays as written), backslashes of special URLs are
// path separators, "." and ".." segments are resolved, a special URL's empty
// path is "/", the scheme's default port is left out, and non-ASCII domain
// labels are written in Punycode ("xn--"). The result holds only printable
// ASCII (a space only in the opaque path of a non-special URL such as
// "mailto:a b") and serializes the same when parsed again.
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

}  // namespace tavlo
