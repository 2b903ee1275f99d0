// Trailer fields, after a chunked HTTP/1.1 body or in an HTTP/2 answer's
// last HEADERS frame, are no header fields: a response's headers are those
// of its final head, and neither its redirect nor the reading of its body
// sees the trailer's.
#include "http/http.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect_proxy.h"
#include "trailer_server.h"

namespace {

using namespace tavlo::http;
using tavlo::testing::ConnectProxy;
using tavlo::testing::Fields;
using tavlo::testing::TrailedAnswer;
using tavlo::testing::TrailerServer;

TEST(TrailerFields, AreNotReadAsHeaderFields) {
  // An empty field's value is empty (libcurl 7.88 leaves a CR there).
  const TrailedAnswer moved{200, {{"Content-Type", "text/plain"}, {"X-Empty", ""}}, "moved", {{"X-Checksum", "1"}}};
  struct Case {
    const char* name;
    std::vector<TrailedAnswer> answers;
    const char* path;  // where the response comes from
    bool http1_only = false;
  } cases[] = {
      {"a 307 whose only Location is in its trailer", {{307, {}, "", {{"Location", "/trailer"}}}, moved}, "/start"},
      {"a 307 with a Location in its head and another in its trailer",
       {{307, {{"Location", "/head"}}, "", {{"Location", "/trailer"}}}, moved},
       "/head"},
      {"a CSV body with a charset in its trailer only",
       {{200, {}, "a\n1\n", {{"Content-Type", "text/csv; charset=utf-16le"}}}},
       "/start"},
      // A later head replaces an earlier one.
      {"a 103 before the final head",
       {{200, {{"Content-Type", "text/csv"}}, "a\n", {{"X-Checksum", "1"}}, {{"Link", "</a>"}}}},
       "/start"},
      // libcurl hands on a trailer line that has a colon as it came (one
      // without fails the transfer); over HTTP/2 no field name holds a space.
      {"a status line among the trailer fields",
       {{307, {{"Location", "/head"}}, "", {{"HTTP/1.1 307 Moved", "x"}, {"Location", "/trailer"}}}, moved},
       "/head",
       true},
  };
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  enum class Path { Http1, Http2, Http2ThroughTunnel };
  for (Path path : {Path::Http1, Path::Http2, Path::Http2ThroughTunnel}) {
    for (const Case& c : cases) {
      if (c.http1_only && path != Path::Http1) continue;
      SCOPED_TRACE(std::string(c.name) + (path == Path::Http1   ? ", HTTP/1.1"
                                          : path == Path::Http2 ? ", HTTP/2"
                                                                : ", HTTP/2 through a tunnel"));
      TrailerServer server(path == Path::Http1 ? TrailerServer::Protocol::Http1 : TrailerServer::Protocol::Http2,
                           c.answers);
      ConnectProxy proxy;
      if (path == Path::Http2ThroughTunnel)
        ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
      else
        ::unsetenv("HTTPS_PROXY");
      ClientOptions options;
      options.tls_no_verify = true;  // the server's certificate is made for the run
      auto client = make_curl_client(options).client;
      ASSERT_TRUE(client);

      Request request;
      request.url = server.url("/start");
      SendResult r = client->send(request);
      ::unsetenv("HTTPS_PROXY");
      EXPECT_TRUE(r.ok()) << r.error.to_string();
      if (!r.ok()) continue;
      const std::size_t asked = std::string_view(c.path) == "/start" ? 1 : 2;
      EXPECT_EQ(server.requests(), asked);
      EXPECT_EQ(proxy.seen().empty(), path != Path::Http2ThroughTunnel);
      const TrailedAnswer& last = c.answers[asked - 1];
      EXPECT_EQ(r.response->url, server.url(c.path));
      EXPECT_EQ(r.response->status, last.status);
      EXPECT_EQ(r.response->body, last.body);
      // The headers are the final head's fields, as they came.
      Fields expected;
      for (const auto& [name, value] : last.head) {
        std::string sent = name;
        if (path != Path::Http1)  // HTTP/2 sends names in lower case
          for (char& ch : sent) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        expected.emplace_back(sent, value);
      }
      if (path == Path::Http1) expected.emplace_back("Transfer-Encoding", "chunked");
      Fields got;
      for (const Header& h : r.response->headers) got.emplace_back(h.name, h.value);
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
