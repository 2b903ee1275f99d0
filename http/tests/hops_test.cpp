// The rules of a request's hops, without a server: where a response leads
// (next_hop) and which headers a hop sends (hop_headers).
#include "http/hops.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tavlo::http;

std::shared_ptr<const CheckedUrl> url(const std::string& text) {
  std::string error;
  auto parsed = CheckedUrl::parse(text, &error);
  if (!parsed) throw std::runtime_error(text + ": " + error);
  return parsed;
}

// Proxies by scheme, as the environment would name them.
ProxyFor proxies(std::map<std::string, std::string> by_scheme) {
  return [by_scheme](const std::string& scheme) {
    auto it = by_scheme.find(scheme);
    return it == by_scheme.end() ? std::string() : it->second;
  };
}

NextHop follow(const Hop& from, const CheckedUrl& first, long status, const std::string* location,
               long max_redirects = 10, const ProxyFor& proxy_for = proxies({})) {
  Headers response;
  if (location) response.push_back({"Location", *location});
  return next_hop(from, first, status, response, max_redirects, proxy_for);
}

// The Location as the URL parser reads it against the URL that answered,
// keeping that URL's fragment when the Location has none; a URL that is
// refused, or not http or https, is an error that names it.
TEST(NextHop, LocationIsResolvedAgainstTheHopUrl) {
  struct Case {
    const char* location;
    const char* next;   // the next hop's URL, or empty when refused
    const char* error;  // the refusal
  } cases[] = {
      {"#top", "http://a.test/dir/page#top", ""},
      {"http:host.test/p", "http://a.test/dir/host.test/p", ""},
      {"http:u:pw@host.test/p", "http://a.test/dir/u:pw@host.test/p", ""},
      {"\\\\host.test\\p", "http://host.test/p", ""},
      {"/p?a b", "http://a.test/p?a%20b", ""},
      {"/////mouse", "http://mouse/", ""},
      {"10.0.0.7:8080/foo.html", "http://a.test/dir/10.0.0.7:8080/foo.html", ""},
      {"../up", "http://a.test/up", ""},
      {"", "http://a.test/dir/page", ""},
      {"?q", "http://a.test/dir/page?q", ""},
      {"https://b.test/x#own", "https://b.test/x#own", ""},
      {"//b.test", "http://b.test/", ""},
      {"ftp://a.test/x", "", "error following redirect for url (ftp://a.test/x): URL scheme is not allowed"},
      {"data:,x", "", "error following redirect for url (data:,x): URL scheme is not allowed"},
      {"http://[::1/x", "", "error following redirect for url (http://[::1/x): invalid IPv6 address"},
      {"http://u:pw@h:99999/", "", "error following redirect for url (http://u:***@h:99999/): invalid port number"},
  };
  const auto first = url("http://a.test/dir/page");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string location = c.location;
    NextHop next = follow(first_hop(first, "GET"), *first, 302, &location);
    if (*c.next) {
      ASSERT_FALSE(next.error) << next.error->to_string();
      ASSERT_TRUE(next.hop);
      EXPECT_EQ(next.hop->url->text(), c.next);
    } else {
      EXPECT_FALSE(next.hop);
      ASSERT_TRUE(next.error);
      EXPECT_EQ(next.error->kind, ErrorKind::Redirect);
      EXPECT_EQ(next.error->to_string(), c.error);
    }
  }
  // A fragment of the request's URL stays with the hops that name none; a
  // Location's own fragment wins.
  const auto with_fragment = url("http://a.test/dir/page#here");
  for (auto [location, next_url] : {std::pair{"/other", "http://a.test/other#here"},
                                    std::pair{"/x#own", "http://a.test/x#own"}}) {
    const std::string text = location;
    NextHop next = follow(first_hop(with_fragment, "GET"), *with_fragment, 301, &text);
    ASSERT_TRUE(next.hop) << location;
    EXPECT_EQ(next.hop->url->text(), next_url);
  }
}

// Two Location fields of different values (a split or tampered answer) are
// refused, naming the URL that answered; one value repeated is one Location.
TEST(NextHop, TwoDifferentLocationsAreNotFollowed) {
  struct Case {
    const char* name;
    Headers response;
    const char* next;  // the next hop's URL, or empty when refused
  } cases[] = {
      {"two values", {{"Location", "/a"}, {"Location", "http://b.test/"}}, ""},
      {"values differing in case", {{"Location", "/a"}, {"location", "/A"}}, ""},
      {"another field between", {{"location", "/a"}, {"X-Other", "1"}, {"LOCATION", "/b"}}, ""},
      {"one value repeated", {{"Location", "/a"}, {"location", "/a"}}, "http://a.test/a"},
      {"one field", {{"Location", "/a"}, {"Content-Location", "/b"}}, "http://a.test/a"},
  };
  const auto first = url("http://a.test/dir/page?q#f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextHop next = next_hop(first_hop(first, "POST"), *first, 307, c.response, 10, proxies({}));
    if (*c.next) {
      ASSERT_TRUE(next.hop);
      EXPECT_EQ(next.hop->url->text(), std::string(c.next) + "#f");
      continue;
    }
    EXPECT_FALSE(next.hop);
    ASSERT_TRUE(next.error);
    EXPECT_EQ(next.error->kind, ErrorKind::Redirect);
    EXPECT_EQ(next.error->to_string(),
              "error following redirect for url (http://a.test/dir/page?q#f): multiple Location headers");
  }

  // From a hop that a redirect reached (keeping the first URL's fragment),
  // the refusal names that hop, not the request's first URL. It comes before every other reason not to follow:
  // the redirect limit, and a first Location that cannot be followed (each
  // of which, alone, is the error).
  struct Later {
    const char* name;
    long max_redirects;
    const char* location;  // the first of two, "/b" the second
    const char* alone;     // the error with that Location alone
  } later_cases[] = {
      {"below the limit", 10, "/a", ""},
      {"at the limit", 1, "/a",
       "error following redirect for url (http://b.test/later#f): Maximum (1) redirects followed"},
      {"first unparsable", 10, "http://[::1/x", "error following redirect for url (http://[::1/x): invalid IPv6 address"},
      {"first not http(s)", 10, "ftp://b.test/x",
       "error following redirect for url (ftp://b.test/x#f): URL scheme is not allowed"},
  };
  const std::string to_later = "http://b.test/later";
  NextHop reached = follow(first_hop(first, "GET"), *first, 302, &to_later);
  ASSERT_TRUE(reached.hop);
  ASSERT_EQ(reached.hop->redirects, 1);
  for (const Later& c : later_cases) {
    SCOPED_TRACE(c.name);
    const Headers two{{"Location", c.location}, {"Location", "/b"}};
    NextHop next = next_hop(*reached.hop, *first, 302, two, c.max_redirects, proxies({}));
    EXPECT_FALSE(next.hop);
    ASSERT_TRUE(next.error);
    EXPECT_EQ(next.error->to_string(),
              "error following redirect for url (http://b.test/later#f): multiple Location headers");
    const std::string location = c.location;
    NextHop alone = follow(*reached.hop, *first, 302, &location, c.max_redirects);
    if (*c.alone) {
      EXPECT_FALSE(alone.hop);
      ASSERT_TRUE(alone.error);
      EXPECT_EQ(alone.error->to_string(), c.alone);
    } else {
      EXPECT_TRUE(alone.hop);
    }
  }
}

// Which responses are followed: the five redirect codes with a Location, up
// to the client's maximum; with a maximum of 0 or less, none.
TEST(NextHop, OnlyRedirectsWithALocationAreFollowedUpToTheMaximum) {
  const auto first = url("http://a.test/");
  const std::string to = "/next";
  for (long status : {200L, 300L, 304L, 305L, 400L})
    EXPECT_FALSE(follow(first_hop(first, "GET"), *first, status, &to).hop) << status;
  for (long status : {301L, 302L, 303L, 307L, 308L}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(follow(first_hop(first, "GET"), *first, status, &to).hop);
    // Without a Location the redirect's own response is the answer.
    NextHop none = follow(first_hop(first, "GET"), *first, status, nullptr);
    EXPECT_FALSE(none.hop);
    EXPECT_FALSE(none.error);
  }
  for (long max : {0L, -1L}) {
    NextHop none = follow(first_hop(first, "GET"), *first, 302, &to, max);
    EXPECT_FALSE(none.hop) << max;
    EXPECT_FALSE(none.error) << max;
  }
  Hop tenth = first_hop(url("http://a.test/10"), "GET");
  tenth.redirects = 10;
  NextHop over = follow(tenth, *first, 302, &to, 10);
  EXPECT_FALSE(over.hop);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->to_string(), "error following redirect for url (http://a.test/10): Maximum (10) redirects followed");
  tenth.redirects = 9;
  NextHop last = follow(tenth, *first, 302, &to, 10);
  ASSERT_TRUE(last.hop);
  EXPECT_EQ(last.hop->redirects, 10);
}

// 301 and 302 turn a POST into a GET, 303 every method but HEAD (the body
// and its headers go); 307 and 308 keep both. Once the body went, a later
// 307 does not bring its headers back.
TEST(NextHop, MethodAndBodyByRedirectCode) {
  struct Case {
    const char* method;
    long status;
    const char* next_method;
  } cases[] = {
      {"POST", 301, "GET"},   {"POST", 302, "GET"},   {"POST", 303, "GET"},  {"POST", 307, "POST"},
      {"POST", 308, "POST"},  {"PATCH", 301, "PATCH"}, {"PATCH", 302, "PATCH"}, {"PATCH", 303, "GET"},
      {"PUT", 303, "GET"},    {"HEAD", 303, "HEAD"},  {"GET", 303, "GET"},   {"DELETE", 308, "DELETE"},
      {"post", 302, "GET"},
  };
  const auto first = url("http://a.test/");
  const std::string to = "/next";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    NextHop next = follow(first_hop(first, c.method), *first, c.status, &to);
    ASSERT_TRUE(next.hop);
    EXPECT_EQ(next.hop->method, c.next_method);
    const bool changed = std::string_view(c.next_method) != c.method;
    EXPECT_EQ(next.hop->sends.body_headers, !changed);
    // The rule that a request goes out at most once is the hop's own.
    EXPECT_EQ(goes_out_once(next.hop->method), !changed && goes_out_once(c.method));
    NextHop then = follow(*next.hop, *first, 307, &to);
    ASSERT_TRUE(then.hop);
    EXPECT_EQ(then.hop->method, c.next_method);
    EXPECT_EQ(then.hop->sends.body_headers, !changed);
  }
}

// Authorization and Cookie stay while every hop is at the first URL's
// origin: its scheme, host and port (a default port written out is the
// same origin). Once a hop left it, none after it has them.
TEST(NextHop, OriginCredentialsStayWithTheFirstOrigin) {
  struct Case {
    const char* first;
    const char* location;
    bool same_origin;
  } cases[] = {
      {"https://a.test/x", "/y", true},
      {"https://a.test/x", "https://a.test:443/y", true},
      {"http://a.test:80/x", "http://a.test/y", true},
      {"https://a.test/x", "http://a.test/y", false},
      {"https://a.test:8443/x", "http://a.test:8443/y", false},
      {"http://a.test/x", "http://a.test:8080/y", false},
      {"http://a.test/x", "http://b.test/y", false},
      {"http://a.test/x", "http://A.TEST/y", true},
      {"http://a.test/x", "http://u:pw@a.test/y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " -> " + c.location);
    const auto first = url(c.first);
    const std::string location = c.location;
    NextHop next = follow(first_hop(first, "GET"), *first, 302, &location);
    ASSERT_TRUE(next.hop);
    EXPECT_EQ(next.hop->sends.origin_credentials, c.same_origin);
    // Back to the first URL: what was withheld stays withheld.
    const std::string back = c.first;
    NextHop again = follow(*next.hop, *first, 302, &back);
    ASSERT_TRUE(again.hop);
    EXPECT_EQ(again.hop->sends.origin_credentials, c.same_origin);
  }
}

// A Proxy-Authorization header stays with the first hop's proxy: a hop
// through another proxy, or through none, and every hop after it, has none.
TEST(NextHop, ProxyAuthorizationStaysWithTheFirstHopsProxy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> proxies;
    const char* location;
    bool kept;
  } cases[] = {
      {"same proxy for both schemes", {{"http", "http://p:1"}, {"https", "http://p:1"}}, "https://b.test/", true},
      {"same scheme", {{"http", "http://p:1"}}, "http://b.test/", true},
      {"another proxy", {{"http", "http://p:1"}, {"https", "http://p2:1"}}, "https://a.test/", false},
      {"no proxy for the next scheme", {{"http", "http://p:1"}}, "https://a.test/", false},
      {"no proxy before either", {}, "https://b.test/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = url("http://a.test/");
    const std::string location = c.location;
    NextHop next = follow(first_hop(first, "GET"), *first, 307, &location, 10, proxies(c.proxies));
    ASSERT_TRUE(next.hop);
    EXPECT_EQ(next.hop->sends.proxy_authorization, c.kept);
    const std::string back = "http://a.test/";
    NextHop again = follow(*next.hop, *first, 307, &back, 10, proxies(c.proxies));
    ASSERT_TRUE(again.hop);
    EXPECT_EQ(again.hop->sends.proxy_authorization, c.kept);
  }
}

std::vector<std::string> names(const Headers& headers) {
  std::vector<std::string> out;
  for (const Header& h : headers) out.push_back(h.name + ": " + h.value);
  return out;
}

// What a hop sends, from the request's headers and the client's defaults:
// the request's win; a withheld credential is not replaced by a default; a
// body header withheld after a change to GET is (the client's defaults
// describe every request); Proxy-Authorization goes only to the proxy, the
// first one when there are two.
TEST(HopHeaders, RulesApplyToTheRequestsHeadersAndTheDefaults) {
  const Headers request{{"Content-Type", "text/plain"}, {"CONTENT-LENGTH", "3"}, {"Authorization", "Bearer r"},
                        {"x-kept", "k"}, {"PROXY-AUTHORIZATION", "Basic r"}, {"Proxy-Authorization", "Basic r2"}};
  const Headers defaults{{"content-type", "application/json"}, {"cookie", "c=d"}, {"authorization", "Bearer d"},
                         {"proxy-authorization", "Basic d"}, {"x-default", "d"}};
  struct Case {
    const char* name;
    bool body_headers, origin_credentials, proxy_authorization;
    std::vector<std::string> origin;
    std::vector<std::string> proxy;
  } cases[] = {
      {"first hop", true, true, true,
       {"Content-Type: text/plain", "CONTENT-LENGTH: 3", "Authorization: Bearer r", "x-kept: k", "cookie: c=d",
        "x-default: d"},
       {"Proxy-Authorization: Basic r"}},
      {"after a change to GET", false, true, true,
       {"Authorization: Bearer r", "x-kept: k", "content-type: application/json", "cookie: c=d", "x-default: d"},
       {"Proxy-Authorization: Basic r"}},
      {"away from the first origin", true, false, true,
       {"Content-Type: text/plain", "CONTENT-LENGTH: 3", "x-kept: k", "x-default: d"},
       {"Proxy-Authorization: Basic r"}},
      {"through another proxy", true, true, false,
       {"Content-Type: text/plain", "CONTENT-LENGTH: 3", "Authorization: Bearer r", "x-kept: k", "cookie: c=d",
        "x-default: d"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hop hop = first_hop(url("http://a.test/"), "POST");
    hop.sends.body_headers = c.body_headers;
    hop.sends.origin_credentials = c.origin_credentials;
    hop.sends.proxy_authorization = c.proxy_authorization;
    HopHeaders sent = hop_headers(request, defaults, hop);
    EXPECT_EQ(names(sent.origin), c.origin);
    EXPECT_EQ(names(sent.proxy), c.proxy);
  }
  // The defaults' Proxy-Authorization when the request has none.
  HopHeaders sent = hop_headers({}, defaults, first_hop(url("http://a.test/"), "GET"));
  EXPECT_EQ(names(sent.proxy), std::vector<std::string>{"Proxy-Authorization: Basic d"});
}

}  // namespace
