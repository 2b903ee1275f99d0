/*
 * Decides what each hop of a request sends and whether a redirect is followed. first_hop starts
 * the chain, hop_headers splits a hop's headers between the server and the proxy, and next_hop
 * derives the following hop from a response. Each of next_hop's send flags is ANDed with the
 * current hop's, so once a hop drops body headers, origin credentials or proxy authorization,
 * every later hop does too.
 */
#include "http/hops.h"

#include <utility>

namespace tavlo::http {

namespace {

bool is_origin_credential(std::string_view name) { return iequals(name, "authorization") || iequals(name, "cookie"); }

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error redirect_error(std::string url, std::string detail) {
  Error e;
  e.kind = ErrorKind::Redirect;
  e.url = std::move(url);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

bool is_body_header(std::string_view name) {
  for (std::string_view body_header :
       {"content-type", "content-length", "content-encoding", "content-language", "content-location"})
    if (iequals(name, body_header)) return true;
  return false;
}

// True for any method outside the listed idempotent ones, compared without case: POST and PATCH
// give true, while get gives false.
bool goes_out_once(std::string_view method) {
  for (std::string_view idempotent : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (iequals(method, idempotent)) return false;
  return true;
}

Hop first_hop(std::shared_ptr<const CheckedUrl> url, std::string_view method) {
  Hop hop;
  hop.url = std::move(url);
  hop.method = method;
  return hop;
}

// Request headers come first, and a default is added only when no header of its name is already in
// the origin list. Proxy-Authorization never goes to the origin; the request's first one wins over
// the defaults', and it goes to the proxy only when the hop allows it.
HopHeaders hop_headers(const Headers& request, const Headers& defaults, const Hop& hop) {
  HopHeaders out;
  // Whether a header of the request or of the defaults goes to the server.
  auto goes = [&](const Header& header) {
    return (hop.sends.origin_credentials || !is_origin_credential(header.name)) && !iequals(header.name, "proxy-authorization");
  };
  const std::string* proxy_authorization = nullptr;
  for (const Header& header : request) {
    if (iequals(header.name, "proxy-authorization") && proxy_authorization == nullptr)
      proxy_authorization = &header.value;
    if (!hop.sends.body_headers && is_body_header(header.name)) continue;
    if (goes(header)) out.origin.push_back(header);
  }
  for (const Header& header : defaults) {
    if (find_header(out.origin, header.name) != nullptr) continue;
    if (iequals(header.name, "proxy-authorization")) {
      if (proxy_authorization == nullptr) proxy_authorization = &header.value;
      continue;
    }
    if (goes(header)) out.origin.push_back(header);
  }
  if (proxy_authorization != nullptr && hop.sends.proxy_authorization)
    out.proxy.push_back(Header{"Proxy-Authorization", *proxy_authorization});
  return out;
}

NextHop next_hop(const Hop& current, const CheckedUrl& first, long status, const Headers& response_headers,
                 long max_redirects, const ProxyFor& proxy_for) {
  NextHop out;
  // An empty NextHop, with neither hop nor error, means this response ends the chain.
  if (max_redirects <= 0 || !is_followed_redirect(status)) return out;
  const std::string* location = find_header(response_headers, "location");
  if (location == nullptr) return out;  // no Location: the redirect's own response is the answer
  // Two different Locations mean the answer was split or tampered with:
  // neither is followed (as browsers refuse it). One value repeated is one.
  for (const Header& header : response_headers)
    if (iequals(header.name, "location") && header.value != *location) {
      out.error = redirect_error(current.url->text(), "multiple Location headers");
      return out;
    }
  // With max_redirects 2, the first hop has 0 redirects and its successors have 1 and 2, so a
  // third redirect gives this error.
  if (current.redirects >= max_redirects) {
    out.error = redirect_error(current.url->text(), "Maximum (" + std::to_string(max_redirects) + ") redirects followed");
    return out;
  }
  std::string error;
  std::shared_ptr<const CheckedUrl> next_url = CheckedUrl::resolve_location(*location, *current.url, &error);
  if (!next_url) {
    out.error = redirect_error(*location, std::move(error));
    return out;
  }
  if (next_url->scheme() != "http" && next_url->scheme() != "https") {
    out.error = redirect_error(next_url->text(), "URL scheme is not allowed");
    return out;
  }

  Hop next;
  // A 301 or 302 turns only POST into GET, and a 303 turns every method but GET and HEAD into GET.
  // Body headers then stop for this hop and all later ones.
  const bool to_get = ((status == 301 || status == 302) && iequals(current.method, "POST")) ||
                      (status == 303 && !iequals(current.method, "GET") && !iequals(current.method, "HEAD"));
  next.method = to_get ? std::string_view("GET") : current.method;
  next.sends.body_headers = current.sends.body_headers && !to_get;
  // Comparing with the first URL, not the current one, keeps credentials off once the chain leaves
  // the first origin, even if it later returns.
  next.sends.origin_credentials = current.sends.origin_credentials && next_url->origin() == first.origin();
  next.sends.proxy_authorization =
      current.sends.proxy_authorization && proxy_for(next_url->scheme()) == proxy_for(first.scheme());
  next.redirects = current.redirects + 1;
  next.url = std::move(next_url);
  out.hop = std::move(next);
  return out;
}

}  // namespace tavlo::http
