// Absolute-URL parsing: accepted forms and each fault's description, and
// the masking of a URL's password.
#include "text/url.h"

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
      {"https://xn--a.com", "invalid international domain name"},
      {"https://xn--.com", "invalid international domain name"},
      {"https://xn--abc-.com", "invalid international domain name"},
      {"https://xn--99999999999999999999.com", "invalid international domain name"},
      {"https://%FF.com", "invalid international domain name"},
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
      {"https://engine.example.com", "https", "engine.example.com", std::nullopt, ""},
      {"HTTPS://Engine.Example.COM/", "https", "engine.example.com", std::nullopt, "/"},
      {"  https://h:8443/api/v1?x=1#f \n", "https", "h", 8443, "/api/v1"},
      {"https://h:/p", "https", "h", std::nullopt, "/p"},
      {"https://u:p@h:0", "https", "h", 0, ""},
      {"https:h", "https", "h", std::nullopt, ""},
      {"https:\\\\h\\p", "https", "h", std::nullopt, "\\p"},
      {"ht\ttps://h\n.example", "https", "h.example", std::nullopt, ""},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, ""},
      {"http://0x7f.1", "http", "127.0.0.1", std::nullopt, ""},
      {"http://2130706433", "http", "127.0.0.1", std::nullopt, ""},
      {"http://1.2.3.4.", "http", "1.2.3.4", std::nullopt, ""},
      {"http://[::1]:80", "http", "[::1]", 80, ""},
      {"http://[1:0:0:0:0:0:0:1]", "http", "[1::1]", std::nullopt, ""},
      {"http://[::ffff:1.2.3.4]", "http", "[::ffff:102:304]", std::nullopt, ""},
      {"http://xn--mnchen-3ya.de", "http", "xn--mnchen-3ya.de", std::nullopt, ""},
      {"http://m\xc3\xbcnchen.de", "http", "m\xc3\xbcnchen.de", std::nullopt, ""},
      {"http://a\xe3\x80\x82" "b", "http", "a.b", std::nullopt, ""},
      {"http://ex%41mple.com", "http", "example.com", std::nullopt, ""},
      {"http://1.2.3.x", "http", "1.2.3.x", std::nullopt, ""},
      {"localhost:8080", "localhost", std::nullopt, std::nullopt, "8080"},
      {"mailto:a@b", "mailto", std::nullopt, std::nullopt, "a@b"},
      {"foo://", "foo", "", std::nullopt, ""},
      {"foo://Host:12/x", "foo", "Host", 12, "/x"},
      {"file:///etc/x", "file", "", std::nullopt, "/etc/x"},
      {"file://localhost/x", "file", "", std::nullopt, "/x"},
      {"file://C:/x", "file", "", std::nullopt, "C:/x"},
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
      {"http://a@b:c:d@h", "a@b", "c:d", "h"},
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
      {"http://u:@host", "http://u:***@host"},
      {"foo://u:PW@host/x", "foo://u:***@host/x"},
      {"http://u:PW@bad host/", "http://u:***@bad host/"},
      {"http://u:PW@host:99999/", "http://u:***@host:99999/"},
      {"http://u:PW@", "http://u:***@"},
      {"https://host/p?a=b@c:d", "https://host/p?a=b@c:d"},
      {"http://u@host", "http://u@host"},
      {"mailto:u:PW@host", "mailto:u:PW@host"},
      {"u:PW@host", "u:PW@host"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tavlo::mask_url_password(c.input), c.masked);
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
    if (r.url && r.url->password) {
      tavlo::UrlParseResult masked = tavlo::parse_url(tavlo::mask_url_password(text));
      ASSERT_TRUE(masked.url) << text;
      EXPECT_EQ(masked.url->password, "***") << text;
    }
  }
}

}  // namespace
