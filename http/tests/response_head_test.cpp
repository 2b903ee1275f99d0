// A response's header fields are its final head's as libcurl parsed it,
// taken as that head ends: no interim (1xx) head's field, a field line that
// starts like a status line is a field, a folded (obs-fold) line continues
// its field, a trailer line does not, a head with bare-LF line ends is read,
// and values have no blanks around them. Redirects act on those fields. A
// head cut off before its end, a status line that is not one and more field
// lines than a client reads fail the request.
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
  // `n` field lines "X-N: 1".
  auto lines = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-N: 1\r\n";
    return out;
  };
  Fields hundred(99, {"X-N", "1"});
  hundred.emplace_back("Content-Length", "2");
  const std::string cut = "error sending request: the response ended inside its head: the connection closed before the line "
                          "that ends it";
  const std::string too_many =
      "error sending request: the response has more than 100 header field lines (those of interim heads and trailers "
      "included)";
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
       cut},
      {"a 307 cut off before its blank line", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\n", {"/start"}, cut},
      {"a 100 before the final head",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\nok",
       {"/start"},
       "",
       200,
       {{"X-Final", "1"}},
       "ok"},
      {"a 103 before the final head",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\nok",
       {"/start"},
       "",
       200,
       {{"X-Final", "1"}},
       "ok"},
      {"a 199 before the final head",
       "HTTP/1.1 199 Misc\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\nok",
       {"/start"},
       "",
       200,
       {{"X-Final", "1"}},
       "ok"},
      {"a field line like a status line between two different Locations",
       "HTTP/1.1 302 Found\r\nLocation: /next\r\nHTTP/1.1 307 Y: z\r\nLocation: /wrong\r\nContent-Length: 0\r\n\r\n",
       {"/start"},
       "error following redirect: multiple Location headers"},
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
      {"a trailer line that starts with a tab after a Location",
       "HTTP/1.1 307 Temporary Redirect\r\nTransfer-Encoding: chunked\r\nLocation: /next\r\n\r\n0\r\n\t/../evil\r\n\r\n",
       {"/start", "/next"},
       "",
       200,
       {{"Content-Length", "4"}},
       "next"},
      {"an empty value continued by a folded line",
       "HTTP/1.1 200 OK\r\nX-A:\r\n 0\r\nX-B:\n\tb\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"X-A", "0"}, {"X-B", "b"}, {"Content-Length", "2"}},
       "ab"},
      {"a field without a name",
       "HTTP/1.1 200 OK\r\nX-Note: a\r\n: 3\r\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "error sending request: the response has a header field without a name"},
      // libcurl 7.88 would append it to the last field of the handle's
      // previous answer, which it has freed: the client's handle has served
      // the rows before this one.
      {"a folded line before any field",
       "HTTP/1.1 302 Found\r\n Location: /next\r\nContent-Length: 0\r\n\r\n",
       {"/start"},
       "error sending request: a line of the response's head is no header field: it has no colon, or it starts with a "
       "blank and no field comes before it"},
      {"empty and blank values",
       "HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Blank: \t \r\nX-Padded:  a b\t\r\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"X-Empty", ""}, {"X-Blank", ""}, {"X-Padded", "a b"}, {"Content-Length", "2"}},
       "ab"},
      {"a lower-case status line of an error",
       "http/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       {"/start"},
       "error sending request: the response's status line is not an HTTP/1.x status line: \"http/1.1 500 Internal "
       "Server Error\""},
      {"a lower-case status line of a redirect",
       "http/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
       {"/start"},
       "error sending request: the response's status line is not an HTTP/1.x status line: \"http/1.1 302 Found\""},
      {"a status line with two spaces before its code",
       "HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n",
       {"/start"},
       "error sending request: the response's status line is not an HTTP/1.x status line: \"HTTP/1.1  200 OK\""},
      {"a status line with a reason phrase right after its code",
       "HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n",
       {"/start"},
       "error sending request: the response's status line is not an HTTP/1.x status line: \"HTTP/1.1 200OK\""},
      {"a status line of HTTP/2 over HTTP/1.1",
       "HTTP/2 200 \r\nContent-Length: 0\r\n\r\n",
       {"/start"},
       "error sending request: the response's status line is not an HTTP/1.x status line: \"HTTP/2 200 \""},
      {"an interim head's lower-case status line",
       "http/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       {"/start"},
       "error sending request: the response's status line is not an HTTP/1.x status line: \"http/1.1 103 Early "
       "Hints\""},
      {"a status line without a reason phrase",
       "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nab",
       {"/start"},
       "",
       200,
       {{"Content-Length", "2"}},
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
      {"100 field lines", "HTTP/1.1 200 OK\r\n" + lines(99) + "Content-Length: 2\r\n\r\nab", {"/start"}, "", 200,
       hundred, "ab"},
      {"101 field lines", "HTTP/1.1 200 OK\r\n" + lines(100) + "Content-Length: 2\r\n\r\nab", {"/start"}, too_many},
      {"101 field lines, 60 of them an interim head's",
       "HTTP/1.1 103 Early Hints\r\n" + lines(60) + "\r\nHTTP/1.1 200 OK\r\n" + lines(40) +
           "Content-Length: 2\r\n\r\nab",
       {"/start"},
       too_many},
      {"101 field lines, 2 of them the trailer's",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + lines(98) + "\r\n2\r\nab\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n",
       {"/start"},
       too_many},
      {"fifty thousand field lines",
       "HTTP/1.1 200 OK\r\n" + lines(50000) + "Content-Length: 2\r\n\r\nab",
       {"/start"},
       too_many},
  };
  // One client for every row, as a program keeps one: its pooled handle has
  // served the rows before.
  auto client = make_curl_client({}).client;
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavlo::testing::RawReplyServer server([&](const std::string& target) {
      if (target == "/start") return c.start;
      if (target == "/next") return next;
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong");
    });
    Request request;
    request.url = server.base_url() + "/start";
    SendResult r = client->send(request);
    EXPECT_EQ(server.targets(), c.asked);
    if (!c.error.empty()) {
      const std::size_t colon = c.error.find(':');
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error.status, 0);  // no head arrived that the failure could carry
      EXPECT_TRUE(r.error.headers.empty());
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
