// A server on 127.0.0.1 that answers each connection with raw bytes, not
// necessarily HTTP: it reads the request head, writes the reply (the same
// for every request, or chosen by the request's target), and closes, or,
// made with AfterReply::HoldOpen, keeps the connection open and silent until
// the server is destroyed (a reply that stalls).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local_http_server.h"

namespace tavlo::testing {

class RawReplyServer {
 public:
  using Replies = std::function<std::string(const std::string& target)>;
  enum class AfterReply { Close, HoldOpen };

  explicit RawReplyServer(std::string reply)
      : RawReplyServer([reply = std::move(reply)](const std::string&) { return reply; }) {}

  explicit RawReplyServer(Replies replies, AfterReply after = AfterReply::Close)
      : replies_(std::move(replies)), hold_open_(after == AfterReply::HoldOpen) {
    fd_ = listen_on_loopback(port_, 16);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawReplyServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The targets of the requests answered, in order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char chunk[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 5000) <= 0) break;
        ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      // The target: between the request line's first two spaces.
      const std::size_t start = head.find(' ');
      const std::size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
      const std::string target = end == std::string::npos ? std::string() : head.substr(start + 1, end - start - 1);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      const std::string reply = replies_(target);
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      while (hold_open_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
    }
  }

  Replies replies_;
  bool hold_open_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavlo::testing
