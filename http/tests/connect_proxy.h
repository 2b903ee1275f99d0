// A small HTTP proxy on 127.0.0.1 for tests, plain or, made with a TLS
// context, an https proxy (the client speaks TLS to it). CONNECT opens a
// tunnel to the named port on this machine and relays both directions
// until one side ends. A request for an absolute http URL is sent on to the
// port it names without its Proxy-Authorization (the proxy's own
// credentials), otherwise byte for byte, and so is each later request on
// that connection; the answers come back as they are. Every request it is
// asked (CONNECT or absolute URL) is recorded with its headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "local_http_server.h"
#include "loopback_tls.h"

namespace tavlo::testing {

class ConnectProxy {
 public:
  struct Seen {
    std::string method;  // "CONNECT", or the method of a request sent on
    std::string target;  // "127.0.0.1:<port>", or the absolute URL
    std::string proxy_authorization;  // empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // all of them, names lower-cased

    const std::string* header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (k == name) return &v;
      return nullptr;
    }
  };

  // `tls`: an https proxy with that context (not owned; outlives the proxy).
  explicit ConnectProxy(const LoopbackTls* tls = nullptr) : tls_(tls) {}

  // "http[s]://[<user part>@]127.0.0.1:<port>", for the *_PROXY variables.
  std::string url(const std::string& user_part = "") const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://" + (user_part.empty() ? "" : user_part + "@") +
           "127.0.0.1:" + std::to_string(acceptor_.port());
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Forgets what it was asked so far (a proxy that serves case after case).
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // The port of "127.0.0.1:<port>", "localhost:<port>" or an http URL with
  // such an authority; 0 when it names another host.
  static int target_port(std::string target) {
    if (target.starts_with("http://")) {
      target.erase(0, 7);
      target = target.substr(0, target.find('/'));
    }
    for (const char* host : {"127.0.0.1:", "localhost:"})
      if (target.starts_with(host)) return std::atoi(target.c_str() + std::strlen(host));
    return 0;
  }

  static int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void record(const ServedRequest& req) {
    const std::string* auth = req.header("proxy-authorization");
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, auth ? *auth : std::string(), req.headers});
  }

  void serve(int conn) {
    ServerStream client(conn, tls_);
    if (!client.ready()) return;
    std::string buf;
    while (buf.find("\r\n\r\n") == std::string::npos)
      if (!client.read_more(buf)) return;
    int upstream = -1;
    if (buf.starts_with("CONNECT ")) {
      std::string head = buf;
      ServedRequest req;
      read_request_with([](std::string&) { return false; }, head, req);
      record(req);
      const int port = target_port(req.target);
      upstream = port == 0 ? -1 : connect_to(port);
      buf.erase(0, buf.find("\r\n\r\n") + 4);
      if (upstream >= 0 && client.write_all("HTTP/1.1 200 Connection established\r\n\r\n") &&
          send_all(upstream, buf.data(), buf.size()))
        relay(client, upstream, nullptr);
    } else {
      int upstream_port = 0;
      if (send_requests(buf, upstream, upstream_port)) relay(client, upstream, [&](std::string& got) {
        return send_requests(got, upstream, upstream_port);
      });
    }
    if (upstream >= 0) ::close(upstream);
  }

  // Sends on each whole request at the start of `buf` (its head and its
  // Content-Length body) and takes it out; a request for another port than
  // the last one goes on a new upstream connection. False when one cannot
  // be sent.
  bool send_requests(std::string& buf, int& upstream, int& upstream_port) {
    for (;;) {
      const std::size_t head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) return true;
      std::string head = buf.substr(0, head_end + 4);
      ServedRequest req;
      read_request_with([](std::string&) { return false; }, head, req);
      const std::string* length = req.header("content-length");
      const std::size_t size = head_end + 4 + (length ? std::stoul(*length) : 0);
      if (buf.size() < size) return true;
      record(req);
      std::string out;
      for (std::size_t pos = 0; pos < head_end + 2;) {
        const std::size_t end = buf.find("\r\n", pos) + 2;
        std::string line = buf.substr(pos, end - pos);
        for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i)
          line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        if (!line.starts_with("proxy-authorization:")) out.append(buf, pos, end - pos);
        pos = end;
      }
      out.append(buf, head_end + 2, size - head_end - 2);
      buf.erase(0, size);
      const int port = target_port(req.target);
      if (port != upstream_port) {
        if (upstream >= 0) ::close(upstream);
        upstream = port == 0 ? -1 : connect_to(port);
        upstream_port = port;
      }
      if (upstream < 0 || !send_all(upstream, out.data(), out.size())) return false;
    }
  }

  // Copies the upstream's bytes to the client, and the client's to the
  // upstream, or to `requests` when given (it sends them on, perhaps to
  // another upstream, and keeps what is not yet a whole request), until one
  // side ends or fails, both are silent for 10 s, or the proxy stops.
  template <class Requests>
  void relay(ServerStream& client, int& upstream, Requests&& requests) {
    std::string from_client;
    char chunk[65536];
    for (int idle_ms = 0; !acceptor_.stopping() && idle_ms < 10000;) {
      // What TLS already holds of the client's is read without waiting.
      const bool pending = client.pending();
      pollfd p[2] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
      const int ready = ::poll(p, 2, pending ? 0 : 100);
      if (ready < 0) return;
      if (ready == 0 && !pending) {
        idle_ms += 100;
        continue;
      }
      idle_ms = 0;
      // The upstream first: `requests` may put another in its place.
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(upstream, chunk, sizeof chunk, 0);
        if (n <= 0 || !client.write_all(std::string_view(chunk, static_cast<std::size_t>(n)))) return;
      }
      if (pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::string got;
        if (!client.read_more(got)) return;
        if constexpr (std::is_same_v<std::decay_t<Requests>, std::nullptr_t>) {
          if (!send_all(upstream, got.data(), got.size())) return;
        } else {
          from_client += got;
          if (!requests(from_client)) return;
        }
      }
    }
  }

  const LoopbackTls* tls_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  LoopbackAcceptor acceptor_{[this](int conn, int) { serve(conn); }};
};

// Sets the proxy and certificate variables for one case and clears them all
// again after it.
class ProxyEnvironment {
 public:
  ProxyEnvironment(std::initializer_list<std::pair<const char*, std::string>> vars) {
    clear();
    for (const auto& [name, value] : vars) ::setenv(name, value.c_str(), 1);
  }
  ~ProxyEnvironment() { clear(); }

 private:
  static void clear() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      ::unsetenv(name);
  }
};

}  // namespace tavlo::testing
