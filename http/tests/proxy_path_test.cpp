// Requests on every path: direct, through a proxy's CONNECT tunnel, as
// plain http through a proxy, and across redirects whose hops each take the
// proxy the environment names for them.
#include "http/http.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect_proxy.h"
#include "local_http_server.h"
#include "loopback_tls.h"

namespace {

using namespace tavlo::http;
using tavlo::testing::ConnectProxy;
using tavlo::testing::LoopbackAcceptor;
using tavlo::testing::LoopbackTls;
using tavlo::testing::read_request_with;
using tavlo::testing::ServedRequest;
using tavlo::testing::ServerStream;

// What the server does with the request it has just read.
struct Act {
  enum Kind { Answer, Close, Redirect } kind = Answer;
  std::string location;  // of a 307
};

struct Seen {
  ServedRequest request;
  int connection = 0;  // which accepted connection, from 0
};

// A keep-alive server on 127.0.0.1, plain http or https (HTTP/1.1, or
// HTTP/2 that refuses every stream). The n-th request it reads gets acts[n]
// (Answer past the end). One thread a connection.
class ScriptedServer {
 public:
  enum class Mode { Http, Https, Http2Refusing };

  explicit ScriptedServer(Mode mode, std::vector<Act> acts = {}) : mode_(mode), acts_(std::move(acts)) {
    if (mode != Mode::Http) tls_ = std::make_unique<LoopbackTls>(mode == Mode::Http2Refusing);
    acceptor_ = std::make_unique<LoopbackAcceptor>([this](int conn, int index) { serve_connection(conn, index); });
  }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(mode_ == Mode::Http ? "http" : "https") + "://" + host + ":" + std::to_string(acceptor_->port()) + path;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The path of each request read; a request that came through a proxy as
  // plain http names its absolute URL, of which the path is kept.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Seen& s : seen()) {
      const std::string& target = s.request.target;
      out.push_back(target.starts_with("http://") ? target.substr(target.find('/', 7)) : target);
    }
    return out;
  }

 private:
  void serve_connection(int conn, int index) {
    ServerStream stream(conn, tls_.get());
    if (!stream.ready()) return;
    if (mode_ == Mode::Http2Refusing && stream.protocol() == "h2")
      refuse_streams(stream, index);
    else
      serve(stream, index);
  }

  void serve(ServerStream& stream, int connection) {
    std::string buf;
    for (;;) {
      Seen s;
      if (!read_request_with([&](std::string& b) { return stream.read_more(b); }, buf, s.request)) return;
      s.connection = connection;
      Act act;
      const bool head = s.request.method == "HEAD";
      {
        std::lock_guard lock(mu_);
        if (seen_.size() < acts_.size()) act = acts_[seen_.size()];
        seen_.push_back(std::move(s));
      }
      if (act.kind == Act::Close) return;
      std::string out = act.kind == Act::Redirect ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + act.location +
                                                        "\r\nContent-Length: 0\r\n\r\n"
                                                  : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n") +
                                                        (head ? "" : "ok");
      if (!stream.write_all(out)) return;
    }
  }

  static std::string frame(unsigned char type, unsigned char flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    out += static_cast<char>((payload.size() >> 16) & 0xFF);
    out += static_cast<char>((payload.size() >> 8) & 0xFF);
    out += static_cast<char>(payload.size() & 0xFF);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xFF);
    out += payload;
    return out;
  }

  // HTTP/2: settings are exchanged, and each request stream is answered
  // with RST_STREAM REFUSED_STREAM, which tells the client that the server
  // did not process it. Each recorded request is "h2" with its stream id.
  void refuse_streams(ServerStream& stream, int connection) {
    if (!stream.write_all(frame(4, 0, 0, ""))) return;  // SETTINGS
    std::string buf;
    while (buf.size() < 24)
      if (!stream.read_more(buf)) return;
    buf.erase(0, 24);  // the client's preface
    for (;;) {
      while (buf.size() < 9)
        if (!stream.read_more(buf)) return;
      const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buf[i])); };
      const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      const std::uint32_t type = byte(3), flags = byte(4);
      const std::uint32_t id = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7FFFFFFFu;
      while (buf.size() < 9 + length)
        if (!stream.read_more(buf)) return;
      buf.erase(0, 9 + length);
      if (type == 4 && (flags & 1) == 0) {
        if (!stream.write_all(frame(4, 1, 0, ""))) return;  // SETTINGS ACK
      } else if (type == 1) {                                // HEADERS: a request
        Seen s;
        s.request.method = "h2";
        s.request.target = "stream " + std::to_string(id);
        s.connection = connection;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(std::move(s));
        }
        if (!stream.write_all(frame(3, 0, id, std::string("\0\0\0\x07", 4)))) return;
      }
    }
  }

  Mode mode_;
  std::vector<Act> acts_;
  std::unique_ptr<LoopbackTls> tls_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<LoopbackAcceptor> acceptor_;  // last: made once the TLS context is
};

// Sets the proxy variables for one case and clears them all again after it.
class ProxyEnvironment {
 public:
  ProxyEnvironment(std::initializer_list<std::pair<const char*, std::string>> vars) {
    clear();
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
  }
  ~ProxyEnvironment() { clear(); }

 private:
  static void clear() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(name);
  }
};

std::shared_ptr<Client> client() {
  ClientOptions options;
  options.tls_no_verify = true;  // the loopback servers' certificates are made for the run
  options.timeout = std::chrono::seconds(20);
  ClientResult made = make_curl_client(options);
  if (!made.client) throw std::runtime_error(made.error);
  return made.client;
}

Request make(const std::string& method, const std::string& url, const std::string& body = "") {
  Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  return r;
}

constexpr const char* kClosedHttps =
    "the connection or its HTTP/2 stream ended before a response arrived; the request was not sent again";
constexpr const char* kClosedHttp = "connection closed before a response arrived; the request was not sent again";

// A request that goes out at most once does so on every path: the server
// reads it on a kept connection and ends the connection without answering.
// Only the server's answer ends the wait for one; a proxy's answer to
// CONNECT does not. An idempotent request is sent again on a new connection.
TEST(ProxyPath, RequestThatMayHaveArrivedIsNotSentAgain) {
  enum class Path { Direct, Tunnel, PlainThroughProxy };
  enum class Script { PostDropped, GetDropped, PostDroppedAfter307 };
  for (Path path : {Path::Direct, Path::Tunnel, Path::PlainThroughProxy}) {
    for (Script script : {Script::PostDropped, Script::GetDropped, Script::PostDroppedAfter307}) {
      SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)) + ", script " +
                   std::to_string(static_cast<int>(script)));
      const bool tls = path != Path::PlainThroughProxy;
      std::vector<Act> acts{{Act::Answer, ""}};  // the first request leaves a kept connection
      if (script == Script::PostDroppedAfter307) acts.push_back({Act::Redirect, "/moved"});
      acts.push_back({Act::Close, ""});
      ScriptedServer server(tls ? ScriptedServer::Mode::Https : ScriptedServer::Mode::Http, acts);
      ConnectProxy proxy;
      ProxyEnvironment env{{tls ? "HTTPS_PROXY" : "HTTP_PROXY", path == Path::Direct ? "" : proxy.url()}};
      auto c = client();

      ASSERT_TRUE(c->send(make("GET", server.url("/1"))).ok());
      const bool post = script != Script::GetDropped;
      SendResult r = c->send(make(post ? "POST" : "GET", server.url("/2"), post ? "two" : ""));

      std::vector<std::string> expected{"/1", "/2"};
      if (script == Script::GetDropped) expected.push_back("/2");
      if (script == Script::PostDroppedAfter307) expected.push_back("/moved");
      EXPECT_EQ(server.paths(), expected);
      if (post) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error.kind, ErrorKind::Request);
        EXPECT_EQ(r.error.detail, tls ? kClosedHttps : kClosedHttp);
        EXPECT_EQ(server.seen().back().request.body, "two");
      } else {
        ASSERT_TRUE(r.ok()) << r.error.to_string();
        EXPECT_EQ(r.response->body, "ok");
      }
      if (path == Path::Direct) {
        EXPECT_TRUE(proxy.seen().empty());
      } else {
        ASSERT_FALSE(proxy.seen().empty());
        EXPECT_EQ(proxy.seen()[0].method, tls ? "CONNECT" : "GET");
      }
    }
  }
}

// Over HTTP/2 a server that refuses a stream did not process the request,
// but libcurl does not tell that apart from a connection that ended: a POST
// still goes out once (not six times), directly and through a tunnel, and
// the failure says what may have happened.
TEST(ProxyPath, RefusedHttp2StreamIsNotSentAgain) {
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "tunnel" : "direct");
    ScriptedServer server(ScriptedServer::Mode::Http2Refusing);
    ConnectProxy proxy;
    ProxyEnvironment env{{"HTTPS_PROXY", tunnel ? proxy.url() : ""}};
    auto c = client();
    SendResult r = c->send(make("POST", server.url("/"), "body"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.detail, kClosedHttps);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].request.method, "h2");
    EXPECT_EQ(proxy.seen().empty(), !tunnel);
  }
}

// Each hop of a redirect goes through the proxy the environment names for
// its own URL (NO_PROXY included), as a first request to that URL would;
// each proxy gets its own credentials only, and Authorization stays with
// the first origin. The POST keeps its method and body across the 307.
TEST(ProxyPath, EachRedirectHopTakesItsOwnProxy) {
  enum Where { Direct, ViaP, ViaP2 };
  struct Case {
    const char* name;
    bool first_tls;
    bool second_tls;
    bool second_as_localhost;
    bool https_proxy;  // HTTPS_PROXY=P
    bool http_proxy;   // HTTP_PROXY=P2
    const char* no_proxy;
    Where first;
    Where second;
  } cases[] = {
      {"http to https, HTTPS_PROXY only", false, true, false, true, false, "", Direct, ViaP},
      {"https to http, both proxies", true, false, false, true, true, "", ViaP, ViaP2},
      {"https to http, HTTPS_PROXY only", true, false, false, true, false, "", ViaP, Direct},
      {"http to https on a NO_PROXY host", false, true, true, true, true, "localhost", ViaP2, Direct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Mode = ScriptedServer::Mode;
    ScriptedServer second(c.second_tls ? Mode::Https : Mode::Http);
    const std::string second_url = second.url("/moved", c.second_as_localhost ? "localhost" : "127.0.0.1");
    ScriptedServer first(c.first_tls ? Mode::Https : Mode::Http, {{Act::Redirect, second_url}});
    ConnectProxy p, p2;
    ProxyEnvironment env{{"HTTPS_PROXY", c.https_proxy ? p.url("p:one") : ""},
                         {"HTTP_PROXY", c.http_proxy ? p2.url("p2:two") : ""},
                         {"NO_PROXY", c.no_proxy}};
    auto client_ = client();
    Request req = make("POST", first.url("/start"), "body");
    req.headers = {{"authorization", "Bearer secret"}, {"content-type", "text/plain"}};
    SendResult r = client_->send(req);
    ASSERT_TRUE(r.ok()) << r.error.to_string();
    EXPECT_EQ(r.response->body, "ok");
    EXPECT_EQ(r.response->url, second_url);

    ASSERT_EQ(first.seen().size(), 1u);
    ASSERT_EQ(second.seen().size(), 1u);
    const ServedRequest hop = second.seen()[0].request;
    EXPECT_EQ(hop.method, "POST");
    EXPECT_EQ(hop.body, "body");
    EXPECT_EQ(hop.header("authorization"), nullptr);
    EXPECT_NE(first.seen()[0].request.header("authorization"), nullptr);

    // What each proxy was asked: the hops it carried, with its own credentials.
    auto asked = [](const ConnectProxy& proxy) {
      std::vector<std::string> out;
      for (const auto& s : proxy.seen()) out.push_back(s.method + " " + s.target + " [" + s.proxy_authorization + "]");
      return out;
    };
    std::vector<std::string> via_p, via_p2;
    auto expect_hop = [&](Where where, const ScriptedServer& server, const std::string& url, bool tls) {
      std::string port = std::to_string(std::stoi(url.substr(url.rfind(':') + 1)));
      std::string line = tls ? "CONNECT 127.0.0.1:" + port : "POST " + url;
      if (where == ViaP) via_p.push_back(line + " [Basic cDpvbmU=]");
      if (where == ViaP2) via_p2.push_back(line + " [Basic cDI6dHdv]");
      // A request that came through a proxy as plain http names its absolute URL.
      std::string target = server.seen()[0].request.target;
      EXPECT_EQ(target.starts_with("http://"), where != Direct && !tls) << target;
    };
    expect_hop(c.first, first, first.url("/start"), c.first_tls);
    expect_hop(c.second, second, second_url, c.second_tls);
    EXPECT_EQ(asked(p), via_p);
    EXPECT_EQ(asked(p2), via_p2);
  }
}

}  // namespace
