// Requests on kept (keep-alive) connections: what happens when the server
// ends a connection that the client keeps, or writes on it while it is idle.
#include "http/http.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connect_proxy.h"
#include "local_http_server.h"
#include "loopback_tls.h"
#include "trailer_server.h"

namespace {

using namespace tavlo::http;
using tavlo::testing::ConnectProxy;
using tavlo::testing::listen_on_loopback;
using tavlo::testing::LoopbackAcceptor;
using tavlo::testing::LoopbackTls;
using tavlo::testing::ProxyEnvironment;
using tavlo::testing::read_request;
using tavlo::testing::read_request_with;
using tavlo::testing::ServedRequest;
using tavlo::testing::ServerStream;
using tavlo::testing::TrailerServer;

// What the server does with the request it has just read.
enum class Act {
  Answer,           // answers 200 and keeps the connection
  AnswerThenClose,  // answers 200, then closes the connection while it is idle
  Redirect,         // answers 307 to /moved and keeps the connection
  SeeOther,         // answers 303 to /moved and keeps the connection
  Close,            // closes the connection without answering
  Reset,            // resets the connection without answering
};

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  int connection = 0;  // which accepted connection, from 0
};

// A keep-alive HTTP/1.1 server on 127.0.0.1 serving one connection at a
// time. The n-th request it reads gets acts[n] (Answer past the end).
class KeptConnectionServer {
 public:
  explicit KeptConnectionServer(std::vector<Act> acts) : acts_(std::move(acts)) {
    fd_ = listen_on_loopback(port_, 16);
    thread_ = std::thread([this] { serve(); });
  }

  ~KeptConnectionServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Waits until `n` connections were closed by the server, for at most 10 s;
  // false when they were not.
  bool wait_closed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_ >= n; });
  }

 private:
  void serve() {
    int connection = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      serve_connection(conn, connection++);
      ::close(conn);
      std::lock_guard lock(mu_);
      ++closed_;
      cv_.notify_all();
    }
  }

  void serve_connection(int conn, int connection) {
    std::string buf;
    for (;;) {
      ServedRequest req;
      if (!read_request(conn, buf, req)) return;
      const bool head = req.method == "HEAD";
      Seen s{std::move(req.method), std::move(req.target), std::move(req.body), connection};
      Act act;
      {
        std::lock_guard lock(mu_);
        act = seen_.size() < acts_.size() ? acts_[seen_.size()] : Act::Answer;
        seen_.push_back(std::move(s));
      }
      if (act == Act::Close) return;
      if (act == Act::Reset) {
        linger l{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      std::string out =
          act == Act::Redirect   ? "HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n"
          : act == Act::SeeOther ? "HTTP/1.1 303 See Other\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=utf-16le\r\n"
                                   "Content-Length: 2\r\n\r\nok";
      if (head) out.erase(out.find("\r\n\r\n") + 4);  // no body, Content-Length as for GET
      if (::send(conn, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
      if (act == Act::AnswerThenClose) return;
    }
  }

  std::vector<Act> acts_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int closed_ = 0;
};

// The first request is answered on a connection the client keeps; the
// second goes out on it and meets `second` (and its redirect, if any, meets
// `third`: after a Close, the request sent again meets it). A request that
// was read and not answered is not sent again
// unless its method is idempotent, the method of the hop that was cut off;
// a connection that ended while idle is replaced, and a 307 still carries
// the body.
TEST(KeptConnection, RequestThatMayHaveArrivedIsNotSentAgain) {
  struct Case {
    const char* name;
    const char* method;
    Act second;
    Act third;
    bool ok;
    std::vector<std::string> targets;  // of every request the server read
  } cases[] = {
      {"post, closed after reading", "POST", Act::Close, Act::Answer, false, {"/1", "/2"}},
      {"post, reset after reading", "POST", Act::Reset, Act::Answer, false, {"/1", "/2"}},
      {"patch, closed after reading", "PATCH", Act::Close, Act::Answer, false, {"/1", "/2"}},
      {"get, closed after reading", "GET", Act::Close, Act::Answer, true, {"/1", "/2", "/2"}},
      {"get, closed after reading, then redirected", "GET", Act::Close, Act::Redirect, true,
       {"/1", "/2", "/2", "/moved"}},
      {"put, closed after reading", "PUT", Act::Close, Act::Answer, true, {"/1", "/2", "/2"}},
      {"options, closed after reading", "OPTIONS", Act::Close, Act::Answer, true, {"/1", "/2", "/2"}},
      {"head, closed after reading", "HEAD", Act::Close, Act::Answer, true, {"/1", "/2", "/2"}},
      {"post, idle connection closed", "POST", Act::AnswerThenClose, Act::Answer, true, {"/1", "/2"}},
      {"post, 307 redirect", "POST", Act::Redirect, Act::Answer, true, {"/1", "/2", "/moved"}},
      {"post, 307, then closed after reading", "POST", Act::Redirect, Act::Close, false, {"/1", "/2", "/moved"}},
      {"post, 303, then the get closed after reading", "POST", Act::SeeOther, Act::Close, true,
       {"/1", "/2", "/moved", "/moved"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Act> acts{c.second == Act::AnswerThenClose ? Act::AnswerThenClose : Act::Answer};
    if (c.second != Act::AnswerThenClose) acts.push_back(c.second);
    if (c.third != Act::Answer) acts.push_back(c.third);
    KeptConnectionServer server(acts);
    ClientResult made = make_curl_client({});
    ASSERT_TRUE(made.client) << made.error;
    const bool with_body = std::string_view(c.method) != "GET" && std::string_view(c.method) != "HEAD";
    Request first;
    first.method = c.method;
    first.url = server.url("/1");
    first.body = with_body ? "one" : "";
    SendResult r1 = made.client->send(first);
    ASSERT_TRUE(r1.ok()) << r1.error.to_string();
    if (c.second == Act::AnswerThenClose) {
      ASSERT_TRUE(server.wait_closed(1)) << "the server did not close the first connection";
    }

    Request second = first;
    second.url = server.url("/2");
    second.body = with_body ? "two" : "";
    SendResult r2 = made.client->send(second);
    std::vector<Seen> seen = server.seen();
    std::vector<std::string> targets;
    for (const Seen& s : seen) targets.push_back(s.target);
    EXPECT_EQ(targets, c.targets);
    for (std::size_t i = 1; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].body, seen[i].method == "GET" ? "" : second.body) << seen[i].target;
    if (c.ok) {
      EXPECT_TRUE(r2.ok()) << r2.error.to_string();
      if (r2.ok()) {
        EXPECT_EQ(r2.response->status, 200);
        // The fields are the answer's, also when it answers a request sent again.
        const Headers fields{{"Content-Type", "text/csv; charset=utf-16le"}, {"Content-Length", "2"}};
        EXPECT_EQ(r2.response->headers, fields);
      }
    } else {
      EXPECT_FALSE(r2.ok());
      EXPECT_EQ(r2.error.kind, ErrorKind::Request);
      EXPECT_EQ(r2.error.to_string(), "error sending request for url (" + server.url(c.targets.back()) +
                                          "): the HTTP/1.1 connection closed before a response arrived; "
                                          "the request was not sent again");
    }
    if (c.second == Act::Redirect) {
      EXPECT_EQ(seen.back().connection, seen[1].connection);
    }
    if (c.second == Act::AnswerThenClose) {
      EXPECT_EQ(seen[1].connection, 1);
    }
  }
}

// What a server writes on its first connection 50 ms after answering the
// first request, while the client keeps that connection idle.
enum class Idle {
  UnaskedAnswer,    // a whole answer that nobody asked for
  StrayBytes,       // four bytes that are no answer
  TimeoutAndClose,  // a 408 with Connection: close, and then it closes the connection
  Reset,            // nothing: it resets the connection
  CloseNotify,      // a TLS close_notify, and the TCP connection stays open
};

// A keep-alive HTTP/1.1 server, plain or TLS, whose answer to each request
// is 200 with the request's target as its body.
class IdleWriterServer {
 public:
  IdleWriterServer(Idle idle, const LoopbackTls* tls)
      : idle_(idle), tls_(tls), acceptor_([this](int conn, int index) { serve(conn, index); }) {}

  std::string url(const std::string& path) const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor_.port()) +
           path;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static std::string answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void serve(int conn, int index) {
    // What it writes while the connection is idle goes out at once, not
    // held back until the client's next packet acknowledges the answer.
    int on = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ServerStream stream(conn, tls_);
    if (!stream.ready()) return;
    std::string buf;
    for (;;) {
      ServedRequest req;
      if (!read_request_with([&](std::string& b) { return stream.read_more(b); }, buf, req)) return;
      // A forward proxy sends the absolute URL on: its path is the target.
      if (req.target.starts_with("http://")) req.target.erase(0, req.target.find('/', 7));
      bool first = false;
      {
        std::lock_guard lock(mu_);
        first = seen_.empty();
        seen_.push_back(Seen{req.method, req.target, req.body, index});
      }
      if (!stream.write_all(answer(req.target))) return;
      if (!first) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      switch (idle_) {
        case Idle::UnaskedAnswer:
          if (!stream.write_all(answer("X\n6\n6\n6\n"))) return;
          break;
        case Idle::StrayBytes:
          if (!stream.write_all("abcd")) return;
          break;
        case Idle::TimeoutAndClose:
          stream.write_all("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
          return;
        case Idle::Reset: {
          linger l{1, 0};
          ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          return;  // the stream closes the socket, which sends the reset
        }
        case Idle::CloseNotify:
          if (!stream.close_notify()) return;
          break;  // what the client sends on it is read and answered as before
      }
    }
  }

  Idle idle_;
  const LoopbackTls* tls_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  LoopbackAcceptor acceptor_;  // last: its threads end before the rest goes
};

// Requests (GETs, unless `method` says otherwise) of `first` and then, 300
// ms later (the server has written on the idle connection by then), of
// `second`, on one client that verifies no certificate (the loopback
// servers' are made for the run); the client is gone, and its connections
// closed, when they return.
std::pair<SendResult, SendResult> two_calls(const std::string& first, const std::string& second,
                                            const char* method = "GET") {
  ClientOptions options;
  options.tls_no_verify = true;
  options.timeout = std::chrono::seconds(5);
  std::shared_ptr<Client> client = make_curl_client(options).client;
  if (!client) throw std::runtime_error("no client");
  Request request;
  request.method = method;
  request.url = first;
  SendResult one = client->send(request);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  request.url = second;
  return {std::move(one), client->send(request)};
}

// A kept HTTP/1.x connection that received bytes while idle, or that its
// server closed after writing or reset, is not used again: the next call
// goes out on a new connection, the server reads each request once, and
// each call gets its own answer, directly, over TLS, through a forward
// proxy and through a tunnel. The calls of the rows that end a connection
// without an answer are POSTs, which libcurl would not send again itself.
TEST(KeptConnection, AConnectionThatSpokeWhileIdleIsNotUsedAgain) {
  enum class Way { Plain, Tls, ForwardProxy, Tunnel };
  const struct {
    const char* name;
    Way way;
  } ways[] = {{"plain", Way::Plain}, {"TLS", Way::Tls}, {"through a forward proxy", Way::ForwardProxy},
              {"TLS through a tunnel", Way::Tunnel}};
  const struct {
    const char* name;
    Idle idle;
    const char* method = "GET";
    bool tls_only = false;
  } idles[] = {{"an unasked answer", Idle::UnaskedAnswer},
               {"stray bytes", Idle::StrayBytes},
               {"a 408, then the connection closes", Idle::TimeoutAndClose},
               {"a reset", Idle::Reset, "POST"},
               {"a TLS close_notify", Idle::CloseNotify, "POST", true}};
  LoopbackTls tls(/*h2=*/false);
  for (const auto& way : ways) {
    for (const auto& idle : idles) {
      const bool over_tls = way.way == Way::Tls || way.way == Way::Tunnel;
      if (idle.tls_only && !over_tls) continue;
      SCOPED_TRACE(std::string(way.name) + ", " + idle.name);
      IdleWriterServer server(idle.idle, over_tls ? &tls : nullptr);
      ConnectProxy proxy;
      const bool proxied = way.way == Way::ForwardProxy || way.way == Way::Tunnel;
      ProxyEnvironment env{{over_tls ? "HTTPS_PROXY" : "HTTP_PROXY", proxied ? proxy.url() : ""}};
      const auto [first, second] = two_calls(server.url("/1"), server.url("/2"), idle.method);
      ASSERT_TRUE(first.ok()) << first.error.to_string();
      EXPECT_EQ(first.response->body, "/1");
      EXPECT_TRUE(second.ok()) << second.error.to_string();
      if (second.ok()) {
        EXPECT_EQ(second.response->status, 200);
        EXPECT_EQ(second.response->body, "/2");
      }
      const std::vector<Seen> seen = server.seen();
      EXPECT_EQ(seen.size(), 2u);
      if (seen.size() == 2) {
        EXPECT_EQ(seen[0].target, "/1");
        EXPECT_EQ(seen[1].target, "/2");
        EXPECT_EQ(seen[1].connection, 1) << "the second request went out on the first connection";
      }
      if (proxied) {
        EXPECT_EQ(proxy.seen().size(), 2u) << "each connection's request or tunnel went through the proxy";
      }
    }
  }
}

// An HTTP/2 connection is used again though a frame (a PING) arrived on it
// while it was idle.
TEST(KeptConnection, AnHttp2ConnectionThatGotAFrameWhileIdleIsUsedAgain) {
  TrailerServer server(TrailerServer::Protocol::Http2, {{.status = 200, .body = "ok"}}, /*idle_ping=*/true);
  const auto [first, second] = two_calls(server.url("/1"), server.url("/2"));
  ASSERT_TRUE(first.ok()) << first.error.to_string();
  ASSERT_TRUE(second.ok()) << second.error.to_string();
  EXPECT_EQ(second.response->body, "ok");
  EXPECT_EQ(server.requests(), 2u);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
