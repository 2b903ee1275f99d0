// The hops of one request: the request itself, then each redirect the
// client follows. What a hop sends (its URL, method, and which of the
// request's and the client's headers go to the server or to a proxy) and
// where a response leads next are decided here, apart from the transfers
// themselves, so that the rules read in one place:
//
//   Hop hop = first_hop(url, request.method);
//   for (;;) {
//     HopHeaders headers = hop_headers(request.headers, defaults, hop);
//     ... send it, read the response head ...
//     NextHop next = next_hop(hop, *url, status, response_headers, max_redirects, proxy_for);
//     if (next.error) fail with *next.error;
//     if (!next.hop) break;   // the response is the answer
//     hop = std::move(*next.hop);
//   }
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace tavlo::http {

// Which of the request's and the client's headers a hop sends.
struct HeaderRules {
  // The request's headers that describe its body go: false once a redirect
  // turned the request into a GET (its body went then too).
  bool body_headers = true;
  // Authorization and Cookie go, the request's or the client's defaults:
  // only while every hop so far was at the first URL's origin.
  bool origin_credentials = true;
  // A Proxy-Authorization header goes to this hop's proxy: only while the
  // proxy is the first hop's.
  bool proxy_authorization = true;

  bool operator==(const HeaderRules&) const = default;
};

struct Hop {
  std::shared_ptr<const CheckedUrl> url;
  // The request's own method, or "GET" once a redirect changed it.
  std::string_view method;
  HeaderRules sends;
  long redirects = 0;  // followed before this hop
};

Hop first_hop(std::shared_ptr<const CheckedUrl> url, std::string_view method);

// The headers a hop sends: the request's, then the client's defaults where
// the request sends none of that name, each where the hop's rules let it go.
// A Proxy-Authorization header is for the hop's proxy alone (`proxy`), never
// for the server (`origin`).
struct HopHeaders {
  Headers origin;
  Headers proxy;
};

HopHeaders hop_headers(const Headers& request, const Headers& defaults, const Hop& hop);

// The headers that describe a request's body ("Content-Type", ...), which go
// with the body when a redirect turns the request into a GET.
bool is_body_header(std::string_view name);

// The proxy a URL of this scheme goes through, "" for none (NO_PROXY is
// applied to the host by the transfer).
using ProxyFor = std::function<std::string(const std::string& scheme)>;

// Where a hop's response leads: a hop to follow, a redirect that cannot be
// followed (an error of kind Redirect), or neither, when the response is
// the answer.
struct NextHop {
  std::optional<Hop> hop;
  std::optional<Error> error;
};

// Redirects followed: 301, 302, 303, 307 and 308 with a Location, at most
// `max_redirects` of them (none when it is 0 or less); a response with two
// Location fields of different values is an error. The next URL is the
// Location as the URL parser reads it against the hop's URL, keeping the
// hop's fragment when it has none of its own; it must be http or https.
// 301 and 302 turn a POST into a GET, 303 every method but HEAD; 307 and
// 308 keep method and body. `first` is the request's own URL, whose origin
// the credentials stay with.
NextHop next_hop(const Hop& current, const CheckedUrl& first, long status, const Headers& response_headers,
                 long max_redirects, const ProxyFor& proxy_for);

// A request of this method goes out at most once: a request that may have
// reached the server is not sent again unless its method is idempotent.
bool goes_out_once(std::string_view method);

}  // namespace tavlo::http
