// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread accepts, each
// connection gets one request and one answer (Connection: close). The handler
// sees the parsed request and returns the answer; every request is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavlo::testing {

struct ServedRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

struct ServedAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is written
};

// A listening socket on 127.0.0.1 at a port the system picks; sets `port`.
inline int listen_on_loopback(int& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Appends what the peer sends next to `buf`: false on end, error or 5 s of
// silence.
inline bool read_more(int conn, std::string& buf) {
  char chunk[65536];
  pollfd p{conn, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Reads one request into `req`: its head from what `buf` holds and what
// `more(buf)` appends, then as much of its Content-Length body as arrives.
// What follows the request stays in `buf`. False when no whole head arrived.
template <class ReadMore>
bool read_request_with(ReadMore&& more, std::string& buf, ServedRequest& req) {
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!more(buf)) return false;
  std::string head = buf.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    pos = e + 2;
  }
  const std::size_t body_start = head_end + 4;
  while (buf.size() < body_start + content_length)
    if (!more(buf)) break;
  req.body = buf.substr(body_start, content_length);
  buf.erase(0, std::min(buf.size(), body_start + content_length));
  return true;
}

// The same, reading from the socket `conn`.
inline bool read_request(int conn, std::string& buf, ServedRequest& req) {
  return read_request_with([conn](std::string& b) { return read_more(conn, b); }, buf, req);
}

// Listens on 127.0.0.1 and serves each accepted connection on a thread of
// its own, handing it the socket (the serve function closes it) and the
// connection's number, from 0 in order of arrival. Destroying it stops
// accepting and waits for every connection's thread: a server declares it
// as its last member, so that those threads end before the rest of it goes.
class LoopbackAcceptor {
 public:
  using Serve = std::function<void(int conn, int index)>;

  explicit LoopbackAcceptor(Serve serve) : serve_(std::move(serve)) {
    fd_ = listen_on_loopback(port_, 64);
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackAcceptor() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int port() const { return port_; }
  // True once destruction began: long-running serve functions return.
  bool stopping() const { return stop_; }

 private:
  void accept_loop() {
    int index = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      workers_.emplace_back([this, conn, n = index++] { serve_(conn, n); });
    }
  }

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched only by the accept thread until the destructor
};

class LocalHttpServer {
 public:
  using Handler = std::function<ServedAnswer(const ServedRequest&)>;

  explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {}

  int port() const { return acceptor_.port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::vector<ServedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(int conn) {
    std::string buf;
    ServedRequest req;
    if (!read_request(conn, buf, req)) {
      ::close(conn);
      return;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    ServedAnswer ans = handler_(req);
    if (ans.delay.count() > 0) std::this_thread::sleep_for(ans.delay);
    std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " " + ans.reason + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : ans.headers) {
      out += k + ": " + v + "\r\n";
      if (strcasecmp(k.c_str(), "content-length") == 0) has_length = true;
    }
    if (!has_length) out += "Content-Length: " + std::to_string(ans.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += ans.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
  }

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<ServedRequest> requests_;
  LoopbackAcceptor acceptor_{[this](int conn, int) { serve(conn); }};
};

}  // namespace tavlo::testing
