// A response's header fields are its final head's as libcurl parsed it: no
// interim (1xx) head's field, a field line that starts like a status line
// is a field, a folded (obs-fold) line continues its field, and a head with
// a lower-case status line or bare-LF line ends is read. Redirects act on
// those fields.
#include "http/http.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "raw_reply_server.h"

namespace {

using namespace tavlo::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ResponseHead, FieldsAreTheFinalHeadsAsLibcurlReadsThem) {
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
  struct Case {
    const char* name;
    std::string start;  // the reply to /start
    std::vector<std::string> asked;  // the targets requested, in order
    std::string error;  // after "<kind> for url (<base>/start): "; empty when the request succeeds
    int status = 0;
    Fields headers;
    std::string body;
  } cases[] = {
      {"a 103 with a Location, then a 302 cut off before its blank line",
       "HTTP/1.1 103 Early Hints\r\nLocation: /evil\r\n\r\nHTTP/1.1 302 Found\r\nX-Cut: 1\r\n",
       {"/start"},
       "",
       302,
       {{"X-Cut", "1"}},
       ""},
      {"a field line like a status line between two different Locations",
       "HTTP/1.1 302 Found\r\nLocation: /next\r\nHTTP/1.1 307 Y: z\r\nLocation: /wrong\r\nContent-Length: 0\r\n\r\n",
       {"/start"},
       "error following redirect: multiple Location headers",
       0,
       {},
       ""},
      {"a field line like a status line between one Location given twice",
       "HTTP/1.1 302 Found\r\nLocation: /next\r\nHTTP/1.1 307 Y: z\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
       {"/start", "/next"},
       "",
       200,
       {{"Content-Length", "4"}},
       "next"},
      {"a folded line that looks like a Location",
       "HTTP/1.1 302 Found\r\nX-Note: a\r\n\tLocation: /evil\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
       {"/start", "/next"},
       "",
       200,
       {{"Content-Length", "4"}},
       "next"},
      {"a Content-Type folded before its charset",
       "HTTP/1.1 200 OK\r\nContent-Type: text/csv;\r\n charset=latin1\r\nX-Note: a\r\n\tb\r\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"Content-Type", "text/csv; charset=latin1"}, {"X-Note", "a\tb"}, {"Content-Length", "2"}},
       "ab"},
      {"a lower-case status line",
       "http/1.1 200 OK\r\nContent-Type: text/csv; charset=latin1\r\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"Content-Type", "text/csv; charset=latin1"}, {"Content-Length", "2"}},
       "ab"},
      {"a redirect whose lines end in a bare LF",
       "HTTP/1.1 302 Found\nLocation: /next\nContent-Length: 0\n\n",
       {"/start", "/next"},
       "",
       200,
       {{"Content-Length", "4"}},
       "next"},
      {"an answer whose lines end in a bare LF",
       "HTTP/1.1 200 OK\nContent-Type: text/csv; charset=latin1\nContent-Length: 2\n\nab",
       {"/start"},
       "",
       200,
       {{"Content-Type", "text/csv; charset=latin1"}, {"Content-Length", "2"}},
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavlo::testing::RawReplyServer server([&](const std::string& target) {
      if (target == "/start") return c.start;
      if (target == "/next") return next;
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong");
    });
    auto client = make_curl_client({}).client;
    ASSERT_TRUE(client);
    Request request;
    request.url = server.base_url() + "/start";
    SendResult r = client->send(request);
    EXPECT_EQ(server.targets(), c.asked);
    if (!c.error.empty()) {
      const std::size_t colon = c.error.find(':');
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error.to_string(),
                c.error.substr(0, colon) + " for url (" + server.base_url() + "/start)" + c.error.substr(colon));
      continue;
    }
    EXPECT_TRUE(r.ok()) << r.error.to_string();
    if (!r.ok()) continue;
    EXPECT_EQ(r.response->status, c.status);
    EXPECT_EQ(r.response->url, server.base_url() + c.asked.back());
    EXPECT_EQ(r.response->body, c.body);
    Fields got;
    for (const Header& h : r.response->headers) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, c.headers);
  }
}

}  // namespace
