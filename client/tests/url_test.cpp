// URL parsing, alone and against a base URL: accepted forms and each
// fault's description, and the masking of a URL's password.
#include "text/url.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(ParseUrl, Faults) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"/api/v1", "relative URL without a base"},
      {"engine.example.com", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"ht tp://x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https:", "empty host"},
      {"https:///", "empty host"},
      {"https://:443", "empty host"},
      {"https://user@", "empty host"},
      {"https://user@/path", "empty host"},
      {"foo://:80", "empty host"},
      {"https://host:port", "invalid port number"},
      {"https://host:65536", "invalid port number"},
      {"https://host:99999999999999999999", "invalid port number"},
      {"https://host:-1", "invalid port number"},
      {"foo://host:x", "invalid port number"},
      {"https://exa mple.com", "invalid domain character"},
      {"https://a<b", "invalid domain character"},
      {"https://a^b", "invalid domain character"},
      {"https://a|b", "invalid domain character"},
      {"https://ex%2541.com", "invalid domain character"},
      {"https://ex%20ample", "invalid domain character"},
      {"https://a[b", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
      {"file://host:80/x", "invalid domain character"},
      {"https://1.2.3.256", "invalid IPv4 address"},
      {"https://256.0.0.1", "invalid IPv4 address"},
      {"https://1.2.3.4.5", "invalid IPv4 address"},
      {"https://0x100000000", "invalid IPv4 address"},
      {"https://09", "invalid IPv4 address"},
      {"https://a.1..2", "invalid IPv4 address"},
      {"https://[::1", "invalid IPv6 address"},
      {"https://[1:2:3]", "invalid IPv6 address"},
      {"https://[::1::2]", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"https://[::1.2.3.256]", "invalid IPv6 address"},
      {"https://[g::]", "invalid IPv6 address"},
      {"https://[]", "invalid IPv6 address"},
      {"https://%FF.com", "invalid international domain name"},
      {"https://%C2%AD", "invalid international domain name"},
      {"https://a\xff.com", "invalid international domain name"},
      {"https://\xc2\x80.com", "invalid international domain name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    tavlo::UrlParseResult r = tavlo::parse_url(c.input);
    EXPECT_FALSE(r.url.has_value());
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ParseUrl, Accepted) {
  struct Case {
    const char* input;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* path;
  };
  const Case cases[] = {
      {"https://engine.example.com", "https", "engine.example.com", std::nullopt, "/"},
      {"HTTPS://Engine.Example.COM/", "https", "engine.example.com", std::nullopt, "/"},
      {"  https://h:8443/api/v1?x=1#f \n", "https", "h", 8443, "/api/v1"},
      {"https://h:/p", "https", "h", std::nullopt, "/p"},
      {"https://u:p@h:0", "https", "h", 0, "/"},
      {"https://h:00443", "https", "h", std::nullopt, "/"},
      {"https:h", "https", "h", std::nullopt, "/"},
      {"https:\\\\h\\p", "https", "h", std::nullopt, "/p"},
      {"ht\ttps://h\n.example", "https", "h.example", std::nullopt, "/"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "/"},
      {"http://0x7f.1", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://2130706433", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://1.2.3.4.", "http", "1.2.3.4", std::nullopt, "/"},
      {"http://[::1]:80", "http", "[::1]", std::nullopt, "/"},
      {"http://[1:0:0:0:0:0:0:1]", "http", "[1::1]", std::nullopt, "/"},
      {"http://[::ffff:1.2.3.4]", "http", "[::ffff:102:304]", std::nullopt, "/"},
      {"http://xn--mnchen-3ya.de", "http", "xn--mnchen-3ya.de", std::nullopt, "/"},
      {"http://m\xc3\xbcnchen.de", "http", "xn--mnchen-3ya.de", std::nullopt, "/"},
      {"http://a\xe3\x80\x82" "b", "http", "a.b", std::nullopt, "/"},
      {"http://ex%41mple.com", "http", "example.com", std::nullopt, "/"},
      {"http://1.2.3.x", "http", "1.2.3.x", std::nullopt, "/"},
      // A domain that is all ASCII is only lower-cased, whatever its "xn--"
      // labels hold.
      {"https://XN--a", "https", "xn--a", std::nullopt, "/"},
      {"https://xn--abc-.com", "https", "xn--abc-.com", std::nullopt, "/"},
      {"localhost:8080", "localhost", std::nullopt, std::nullopt, "8080"},
      {"mailto:a@b", "mailto", std::nullopt, std::nullopt, "a@b"},
      {"foo://", "foo", "", std::nullopt, ""},
      {"foo://Host:12/x", "foo", "Host", 12, "/x"},
      {"file:///etc/x", "file", "", std::nullopt, "/etc/x"},
      {"file://localhost/x", "file", "", std::nullopt, "/x"},
      {"file://C:/x", "file", "", std::nullopt, "/C:/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    tavlo::UrlParseResult r = tavlo::parse_url(c.input);
    ASSERT_TRUE(r.url.has_value()) << r.error;
    EXPECT_EQ(r.url->scheme, c.scheme);
    EXPECT_EQ(r.url->host, c.host);
    EXPECT_EQ(r.url->port, c.port);
    EXPECT_EQ(r.url->path, c.path);
  }
}

// Domains outside ASCII are mapped by UTS #46 with the URL Standard's
// settings, and the host is the ASCII result; a refusal is the mapping's
// ("invalid international domain name"), or a forbidden code point's that
// the mapping produced.
TEST(ParseUrl, InternationalDomains) {
  struct Case {
    std::string input;
    std::optional<std::string> host;  // none: refused with `error`
    const char* error = "";
    bool refused_before_unicode_15_1 = false;  // ICU's Unicode data may be older
  };
  const std::string long_label(4369, 'a');
  const Case cases[] = {
      {"\xEF\xBC\xA7\xEF\xBD\x8F.com", "go.com"},                          // fullwidth "Go"
      {"\xEF\xBC\xA1\xEF\xBC\xB0\xEF\xBC\xA9.example.com", "api.example.com"},  // fullwidth "API"
      {"B\xC3\x9C" "CHER.DE", "xn--bcher-kva.de"},
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD1\x80\xD1\x84", "xn--e1afmkfd.xn--p1ai"},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x91",
       "127.0.0.1"},                                                              // fullwidth digits and dots
      {"look\xE2\x81\xA0out.net", "lookout.net"},                                // U+2060 is ignored
      {"look\xE1\xA0\x8Eout.net", "lookout.net", "", true},                       // U+180E, ignored since 15.1
      {"FA\xE1\xBA\x9E.de", "xn--fa-hia.de"},                                    // capital sharp s is ß
      {"\xE1\xBA\x9E\xE1\xBA\x9E.de", "xn--zcaa.de"},                                // each of them
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},                                         // nontransitional
      {"<\xCC\xB8.com", "xn--gdh.com"},                                           // NFC: U+226E
      {"xn--a", "xn--a"},                                                          // all ASCII: lower-cased only
      {"xn--0.com", "xn--0.com"},
      {"a\xC3\xBC..b.", "xn--a-eha..b."},                                         // empty labels kept
      {"-\xC3\xBC-", "xn-----xka"},                                                // hyphens not checked
      {"www\xE2\x80\xA5lookout.net", std::nullopt, "invalid international domain name"},  // U+2025
      {"\xE2\x80\x8D.example", std::nullopt, "invalid international domain name"},      // joiner
      {"a.b.\xCC\x88" "c.d", std::nullopt, "invalid international domain name"},        // leading mark
      {"xn--a.\xC3\x9F", std::nullopt, "invalid international domain name"},            // bad Punycode
      {"xn--xn--a-ova.\xC3\xBC", std::nullopt, "invalid international domain name"},    // decodes to "xn--a\u00FC"
      {"\xC3\xBC.xn--xn--a-ova", std::nullopt, "invalid international domain name"},    // in any label
      {"xn-\xC3\xBC.com", "xn--xn--joa.com"},                                         // "xn-" is not "xn--"
      {"ab--c.\xC3\xBC", "ab--c.xn--tda"},                                            // hyphens 3 and 4
      {"a\xD7\x90.com", std::nullopt, "invalid international domain name"},               // bidi rule
      // U+1171E is of bidi class L since Unicode 16.0 (a nonspacing mark
      // before): no longer allowed after U+05D0, also when Punycode holds it.
      {"\xD7\x90\xF0\x91\x9C\x9E", std::nullopt, "invalid international domain name"},
      {"\xF0\x91\x9C\x80.com", "xn--bh2d.com"},  // U+11700, another Ahom letter: unchanged
      {"\xC3\xBC.xn--4db6401l", std::nullopt, "invalid international domain name"},
      {"%C2%AD", std::nullopt, "invalid international domain name"},                   // maps to nothing
      // Longer in ASCII than the first output buffer for ICU (about twice the input).
      {"\xE3\x8C\x96.\xE3\x8C\x96.\xE3\x8C\x96.com", "xn--nckucudvbh5g.xn--nckucudvbh5g.xn--nckucudvbh5g.com"},
      {"www\xC2\xA0.lookout.net", std::nullopt, "invalid domain character"},           // NBSP maps to space
      {"a\xEF\xBC\x8F" "b.com", std::nullopt, "invalid domain character"},               // fullwidth '/'
      // Punycode of this label would overflow (RFC 3492); the code point is
      // unassigned anyway.
      {long_label + "\xF3\xAF\xBF\xBD", std::nullopt, "invalid international domain name"},
  };
  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  const bool unicode_15_0_or_older = unicode[0] < 15 || (unicode[0] == 15 && unicode[1] == 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size() > 80 ? c.input.substr(0, 16) + "..." : c.input);
    tavlo::UrlParseResult r = tavlo::parse_url("https://" + c.input + "/x");
    if (c.refused_before_unicode_15_1 && unicode_15_0_or_older && !r.url) {
      EXPECT_EQ(r.error, "invalid international domain name");
      continue;
    }
    if (c.host) {
      ASSERT_TRUE(r.url) << r.error;
      EXPECT_EQ(r.url->host, c.host);
      EXPECT_EQ(tavlo::serialize_url(*r.url), "https://" + *c.host + "/x");
    } else {
      EXPECT_FALSE(r.url);
      EXPECT_EQ(r.error, c.error);
    }
  }
}

TEST(ParseUrl, QueryAndFragment) {
  auto r = tavlo::parse_url("https://h/p?a=1?b#frag#x");
  ASSERT_TRUE(r.url);
  EXPECT_EQ(r.url->query, "a=1?b");
  EXPECT_EQ(r.url->fragment, "frag#x");
  EXPECT_TRUE(r.url->special);
}

TEST(ParseUrl, UserPart) {
  struct Case {
    const char* input;
    const char* username;
    std::optional<std::string> password;
    const char* host;
  };
  const Case cases[] = {
      {"https://u:pw@h/p", "u", "pw", "h"},
      {"http:u:pw@h", "u", "pw", "h"},
      {"http:\\\\u:pw@h", "u", "pw", "h"},
      {"http://a@b:c:d@h", "a%40b", "c%3Ad", "h"},
      {"http://u\xc3\xbc:p w@h", "u%C3%BC", "p%20w", "h"},
      {"http://u@h", "u", std::nullopt, "h"},
      {"http://u:@h", "u", "", "h"},
      {"http://:pw@h", "", "pw", "h"},
      {"http://u:p\tw@h", "u", "pw", "h"},
      {"foo://u:pw@h", "u", "pw", "h"},
      {"http://h/p@x:y", "", std::nullopt, "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    tavlo::UrlParseResult r = tavlo::parse_url(c.input);
    ASSERT_TRUE(r.url.has_value()) << r.error;
    EXPECT_EQ(r.url->username, c.username);
    EXPECT_EQ(r.url->password, c.password);
    EXPECT_EQ(r.url->host, c.host);
  }
}

// The password goes wherever the parser finds it; everything else stays as
// written, also when the URL is at fault after the user part.
TEST(MaskUrlPassword, EverySpelling) {
  struct Case {
    const char* input;
    const char* masked;
  };
  const Case cases[] = {
      {"https://user:secret@host/p", "https://user:***@host/p"},
      {"http:u:PW@host/api/v1/calculate/single", "http:u:***@host/api/v1/calculate/single"},
      {"HTTP:u:PW@host", "HTTP:u:***@host"},
      {"http:/u:PW@host", "http:/u:***@host"},
      {"http:\\\\u:PW@host", "http:\\\\u:***@host"},
      {"http:\\/u:PW@host", "http:\\/u:***@host"},
      {" \thttp://u:P\tW\n@host ", " \thttp://u:***@host "},
      {"http://a@b:c:d@host", "http://a@b:***@host"},
      {"http://u:se@cret@host", "http://u:***@host"},
      {"foo://u:PW@host/x", "foo://u:***@host/x"},
      {"http://u:PW@bad host/", "http://u:***@bad host/"},
      {"http://u:PW@host:99999/", "http://u:***@host:99999/"},
      {"http://u:PW@", "http://u:***@"},
      {"https://host/p?a=b@c:d", "https://host/p?a=b@c:d"},
      {"http://u@host", "http://u@host"},
      // An empty password is none: the text stays as it is.
      {"http://u:@host", "http://u:@host"},
      {"http://:@h/", "http://:@h/"},
      {"http://u:\t@h/", "http://u:\t@h/"},
      {"u:@127.0.0.1:9", "u:@127.0.0.1:9"},
      {"", ""},
      // No authority read: the first part between slashes with an '@' is
      // masked after its first ':', whatever the rest of the text.
      {"u:PW@127.0.0.1:9", "u:***@127.0.0.1:9"},
      {"mailto:u:PW@host", "mailto:***@host"},
      {"//u:PW@127.0.0.1:9/", "//u:***@127.0.0.1:9/"},
      {"\\\\u:PW@host", "\\\\u:***@host"},
      {"1http://u:PW@host", "1http://u:***@host"},
      {"file://u:PW@host/x", "file://u:***@host/x"},
      {"file:///C:/u:PW@x", "file:///C:/u:***@x"},
      {"x/y/u:P\tW@h?a:b@c", "x/y/u:***@h?a:b@c"},
      {"//a@b/u:PW@host", "//a@b/u:PW@host"},
      {"mailto:a@b", "mailto:***@b"},
      {"mailto:a", "mailto:a"},
      {"/p?u:PW@host", "/p?u:PW@host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tavlo::mask_url_password(c.input), c.masked);
  }
}

// The standard's serialization: what a transport is handed.
TEST(SerializeUrl, EverySpelling) {
  struct Case {
    std::string input;
    const char* serialized;
  };
  const Case cases[] = {
      {"https://engine.example.com", "https://engine.example.com/"},
      {"HTTPS://Engine.Example.COM:443/", "https://engine.example.com/"},
      {"http://h:8080?x", "http://h:8080/?x"},
      {"http://example.com\\@127.0.0.1:9/", "http://example.com/@127.0.0.1:9/"},
      {"http://127.0.0.1:9\\@example.com/", "http://127.0.0.1:9/@example.com/"},
      {"http://h\\u:Secret6@127.0.0.1:9/", "http://h/u:Secret6@127.0.0.1:9/"},
      {std::string("http://127.0.0.1:9\0:pw@example.com/", 35), "http://127.0.0.1:9%00%3Apw@example.com/"},
      {"http:u:p\tw@h", "http://u:pw@h/"},
      {"http://a@b:c:d@h", "http://a%40b:c%3Ad@h/"},
      {"http://u:@h", "http://u@h/"},
      {"http://:@h", "http://h/"},
      {"http://u\"<>`{}|^:p;=[]@h", "http://u%22%3C%3E%60%7B%7D%7C%5E:p%3B%3D%5B%5D@h/"},
      {"http://h/a/./b/../c/%2e%2E/d/.", "http://h/a/d/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a b\"<>`{}%zz\x01/c?q r\"'<>`?#f g\"<>`#", "http://h/a%20b%22%3C%3E%60%7B%7D%zz%01/c?q%20r%22%27%3C%3E`?#f%20g%22%3C%3E%60#"},
      {"foo://h/p?q'", "foo://h/p?q'"},
      {"http://h/\xC3\xBC?\xC3\xBC#\xC3\xBC", "http://h/%C3%BC?%C3%BC#%C3%BC"},
      {"http://M\xC3\xBCnchen.DE", "http://xn--mnchen-3ya.de/"},
      {"http://\xE4\xBE\x8B\xE3\x81\x88.test/", "http://xn--r8jz45g.test/"},
      {"http://ex%41mple.com", "http://example.com/"},
      {"http://0x7f.1:80", "http://127.0.0.1/"},
      {"http://[1:0:0:0:0:0:0:1]:8080", "http://[1::1]:8080/"},
      {"ws://h:80", "ws://h/"},
      {"wss://h:443", "wss://h/"},
      {"ftp://h:21", "ftp://h/"},
      {"foo://Host:12/x", "foo://Host:12/x"},
      {"foo://", "foo://"},
      {"foo:/a//b", "foo:/a//b"},
      {"foo:/..//b", "foo:/.//b"},
      {"mailto:a b@c\x7F", "mailto:a b@c%7F"},
      {"file:///etc/x", "file:///etc/x"},
      {"file://localhost/x", "file:///x"},
      {"file://C:/x", "file:///C:/x"},
      {"file:x", "file:///x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    tavlo::UrlParseResult r = tavlo::parse_url(c.input);
    ASSERT_TRUE(r.url.has_value()) << r.error;
    std::string serialized = tavlo::serialize_url(*r.url);
    EXPECT_EQ(serialized, c.serialized);
    tavlo::UrlParseResult again = tavlo::parse_url(serialized);
    ASSERT_TRUE(again.url.has_value()) << again.error;
    EXPECT_EQ(tavlo::serialize_url(*again.url), serialized);
  }
}

// Text resolved against a base URL: relative forms, the base's own scheme
// without "//", file bases with drive letters, and an opaque-path base,
// which takes only a fragment.
TEST(ParseUrlWithBase, Resolved) {
  struct Case {
    const char* base;
    const char* input;
    const char* href;   // nullptr: refused with `error`
    const char* error = "";
  };
  const char* page = "http://a.test/dir/page";
  const char* query = "http://u:pw@a.test:81/dir/page?q#f";
  const char* drive = "file:///C:/dir/f?q";
  const char* opaque = "mailto:a@b?s#f";
  const Case cases[] = {
      {page, "http:host.test/p", "http://a.test/dir/host.test/p"},
      {page, "http:u:pw@host.test/p", "http://a.test/dir/u:pw@host.test/p"},
      {page, "HTTP://host.test/p", "http://host.test/p"},
      {page, "https:host.test/p", "https://host.test/p"},
      {page, "\\\\host.test\\p", "http://host.test/p"},
      {page, "/p?a b", "http://a.test/p?a%20b"},
      {page, "/////mouse", "http://mouse/"},
      {page, "10.0.0.7:8080/foo.html", "http://a.test/dir/10.0.0.7:8080/foo.html"},
      {page, "#top", "http://a.test/dir/page#top"},
      {page, "../../../x/./y/..", "http://a.test/x/"},
      {page, "foo:x", "foo:x"},
      {page, "//[::1", nullptr, "invalid IPv6 address"},
      {page, "http:", "http://a.test/dir/page"},
      {query, "", "http://u:pw@a.test:81/dir/page?q"},
      {query, "#x", "http://u:pw@a.test:81/dir/page?q#x"},
      {query, "?n", "http://u:pw@a.test:81/dir/page?n"},
      {query, "x", "http://u:pw@a.test:81/dir/x"},
      {query, "/x", "http://u:pw@a.test:81/x"},
      {query, "//h/x", "http://h/x"},
      {"foo://h/a/b?q", "..//c", "foo://h//c"},
      {"foo:/a/b", "..//c", "foo:/.//c"},
      {drive, "x", "file:///C:/dir/x"},
      {drive, "../../..", "file:///C:/"},
      {drive, "/x", "file:///C:/x"},
      {drive, "D|/x", "file:///D:/x"},
      {drive, "/D|/x", "file:///D:/x"},
      {drive, "file:x", "file:///C:/dir/x"},
      {drive, "", "file:///C:/dir/f?q"},
      {"file://host/a/b", "/x", "file://host/x"},
      {"file://host/a/b", "C|x", "file://host/a/C|x"},
      {"file://host/a/b", "//other/x", "file://other/x"},
      {opaque, "#x", "mailto:a@b?s#x"},
      {opaque, "", nullptr, "relative URL without a base"},
      {opaque, "?x", nullptr, "relative URL without a base"},
      {opaque, "x", nullptr, "relative URL without a base"},
      {opaque, "http://h", "http://h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " against " + c.base);
    tavlo::UrlParseResult base = tavlo::parse_url(c.base);
    ASSERT_TRUE(base.url) << base.error;
    tavlo::UrlParseResult r = tavlo::parse_url(c.input, *base.url);
    if (!c.href) {
      EXPECT_FALSE(r.url);
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    ASSERT_TRUE(r.url) << r.error;
    EXPECT_EQ(tavlo::serialize_url(*r.url), c.href);
  }
}

// Random texts made of the characters the parser treats specially: every
// input ends in a URL or in one of the descriptions, never in a crash.
TEST(ParseUrl, RandomInputs) {
  const std::string alphabet = "hts:/\\@[]%.0x19fF:?#-+ \t\xc3\xbcxn--aZ";
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text = n % 2 ? "https://" : "";
    std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    tavlo::UrlParseResult r = tavlo::parse_url(text);
    EXPECT_NE(r.url.has_value(), !r.error.empty()) << text;
    if (r.url) {
      std::string serialized = tavlo::serialize_url(*r.url);
      tavlo::UrlParseResult again = tavlo::parse_url(serialized);
      ASSERT_TRUE(again.url) << text;
      EXPECT_EQ(tavlo::serialize_url(*again.url), serialized) << text;
    }
    if (r.url && r.url->password && r.url->password->empty()) {
      EXPECT_EQ(tavlo::mask_url_password(text), text);
    }
    if (r.url && r.url->password && !r.url->password->empty()) {
      tavlo::UrlParseResult masked = tavlo::parse_url(tavlo::mask_url_password(text));
      ASSERT_TRUE(masked.url) << text;
      EXPECT_EQ(masked.url->password, "***") << text;
    }
  }
}

}  // namespace
