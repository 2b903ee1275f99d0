// A small HTTP proxy on 127.0.0.1 for tests. CONNECT opens a tunnel to the
// named port on this machine; a request for an absolute http URL is sent on,
// byte for byte, to the port it names. Either way the proxy then relays both
// directions until one side ends, and ends the other. Every request it was
// asked (CONNECT or absolute URL) is recorded with its Proxy-Authorization.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local_http_server.h"

namespace tavlo::testing {

class ConnectProxy {
 public:
  struct Seen {
    std::string method;  // "CONNECT", or the method of a request sent on
    std::string target;  // "127.0.0.1:<port>", or the absolute URL
    std::string proxy_authorization;  // empty when none
  };

  // "http://[<user part>@]127.0.0.1:<port>", for the *_PROXY variables.
  std::string url(const std::string& user_part = "") const {
    return "http://" + (user_part.empty() ? "" : user_part + "@") + "127.0.0.1:" + std::to_string(acceptor_.port());
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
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

  void serve(int client) {
    std::string buf;
    while (buf.find("\r\n\r\n") == std::string::npos)
      if (!read_more(client, buf)) {
        ::close(client);
        return;
      }
    // The head, parsed from a copy: a request sent on goes as it came.
    std::string head = buf;
    ServedRequest req;
    read_request_with([](std::string&) { return false; }, head, req);
    const std::string* auth = req.header("proxy-authorization");
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, auth ? *auth : std::string()});
    }
    int port = target_port(req.target);
    int upstream = port == 0 ? -1 : connect_to(port);
    bool ok = upstream >= 0;
    if (ok && req.method == "CONNECT") {
      buf.erase(0, buf.find("\r\n\r\n") + 4);
      ok = send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n", 39);
    }
    if (ok && send_all(upstream, buf.data(), buf.size())) relay(client, upstream);
    if (upstream >= 0) ::close(upstream);
    ::close(client);
  }

  // Copies each side's bytes to the other until one side ends or fails,
  // both are silent for 10 s, or the proxy stops.
  void relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char chunk[65536];
    for (int idle_ms = 0; !acceptor_.stopping() && idle_ms < 10000;) {
      int ready = ::poll(p, 2, 100);
      if (ready < 0) return;
      if (ready == 0) {
        idle_ms += 100;
        continue;
      }
      idle_ms = 0;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0 || !send_all(p[1 - i].fd, chunk, static_cast<std::size_t>(n))) return;
      }
    }
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  LoopbackAcceptor acceptor_{[this](int conn, int) { serve(conn); }};
};

}  // namespace tavlo::testing
