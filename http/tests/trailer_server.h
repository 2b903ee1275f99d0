// A server on 127.0.0.1 whose answers end with trailer fields: plain
// HTTP/1.1 with a chunked body and its trailer section, or HTTP/2 over TLS
// (offered by ALPN) with the head in a HEADERS frame, the body in a DATA
// frame and the trailer fields in a last HEADERS frame that ends the stream
// (HPACK literals without indexing, no Huffman coding). The n-th request it
// reads gets the n-th answer (the last one again past the end), whatever it
// asks for. Connections are kept; one thread a connection. Made with
// `idle_ping`, it sends an HTTP/2 PING 50 ms after its first answer, while
// the client keeps the connection idle.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "h2_frames.h"
#include "local_http_server.h"
#include "loopback_tls.h"

namespace tavlo::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct TrailedAnswer {
  int status = 200;
  Fields head = {};
  std::string body = {};
  Fields trailer = {};
  Fields interim = {};  // when not empty: a 103 head with these fields comes first
};

class TrailerServer {
 public:
  enum class Protocol { Http1, Http2 };

  TrailerServer(Protocol protocol, std::vector<TrailedAnswer> answers, bool idle_ping = false)
      : protocol_(protocol), answers_(std::move(answers)), idle_ping_(idle_ping) {
    if (protocol == Protocol::Http2) tls_ = std::make_unique<LoopbackTls>(true);
    acceptor_ = std::make_unique<LoopbackAcceptor>([this](int conn, int index) {
      {
        std::lock_guard lock(mu_);
        connections_ = std::max(connections_, index + 1);
      }
      serve(conn);
    });
  }

  std::string url(std::string_view path) const {
    return (protocol_ == Protocol::Http2 ? "https" : "http") + std::string("://127.0.0.1:") +
           std::to_string(acceptor_->port()) + std::string(path);
  }

  // How many requests it read.
  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // How many connections it accepted.
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  const TrailedAnswer& next_answer() {
    std::lock_guard lock(mu_);
    const std::size_t n = requests_++;
    return answers_[n < answers_.size() ? n : answers_.size() - 1];
  }

  void serve(int conn) {
    ServerStream stream(conn, tls_.get());
    if (!stream.ready()) return;
    if (protocol_ == Protocol::Http2 && stream.protocol() == "h2")
      serve_http2(stream);
    else
      serve_http1(stream);
  }

  void serve_http1(ServerStream& stream) {
    std::string buf;
    for (;;) {
      ServedRequest req;
      if (!read_request_with([&](std::string& b) { return stream.read_more(b); }, buf, req)) return;
      const TrailedAnswer& a = next_answer();
      auto fields = [](const Fields& f) {
        std::string out;
        for (const auto& [name, value] : f) out += name + ": " + value + "\r\n";
        return out;
      };
      std::string out;
      if (!a.interim.empty()) out += "HTTP/1.1 103 Early Hints\r\n" + fields(a.interim) + "\r\n";
      out += "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\n" + fields(a.head) +
             "Transfer-Encoding: chunked\r\n\r\n";
      if (!a.body.empty()) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", a.body.size());
        out += size + a.body + "\r\n";
      }
      out += "0\r\n" + fields(a.trailer) + "\r\n";
      if (!stream.write_all(out)) return;
    }
  }

  // An HPACK string literal: its length (a 7-bit prefix integer) and its bytes.
  static void hpack_string(std::string& out, std::string_view s) {
    std::size_t n = s.size();
    if (n < 127) {
      out += static_cast<char>(n);
    } else {
      out += static_cast<char>(127);
      for (n -= 127; n >= 128; n /= 128) out += static_cast<char>((n % 128) | 128);
      out += static_cast<char>(n);
    }
    out += s;
  }

  // A header block of ":status" and the fields (names lower-cased), each a
  // literal without indexing.
  static std::string header_block(int status, const Fields& fields) {
    std::string out;
    auto add = [&](std::string_view name, std::string_view value) {
      out += '\0';
      hpack_string(out, name);
      hpack_string(out, value);
    };
    if (status != 0) add(":status", std::to_string(status));
    for (const auto& [name, value] : fields) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      add(lower, value);
    }
    return out;
  }

  // Settings are exchanged (none of ours), and each request stream is
  // answered once it has ended.
  void serve_http2(ServerStream& stream) {
    using namespace h2;
    std::string buf;
    if (!start(stream, buf)) return;
    for (Frame f; next_frame(stream, buf, f);) {
      if (f.type == kGoaway) return;
      if (f.type == kSettings && (f.flags & kAck) == 0) {
        if (!stream.write_all(frame(kSettings, kAck, 0, ""))) return;
      } else if ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream) != 0) {
        const TrailedAnswer& a = next_answer();
        std::string out;
        if (!a.interim.empty()) out += frame(kHeaders, kEndHeaders, f.stream, header_block(103, a.interim));
        out += frame(kHeaders, kEndHeaders, f.stream, header_block(a.status, a.head));
        if (!a.body.empty()) out += frame(kData, 0, f.stream, a.body);
        out += frame(kHeaders, kEndHeaders | kEndStream, f.stream, header_block(0, a.trailer));
        if (!stream.write_all(out)) return;
        if (idle_ping_ && requests() == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (!stream.write_all(frame(kPing, 0, 0, std::string(8, '\0')))) return;
        }
      }
    }
  }


  Protocol protocol_;
  std::vector<TrailedAnswer> answers_;
  bool idle_ping_ = false;
  std::unique_ptr<LoopbackTls> tls_;
  mutable std::mutex mu_;
  std::size_t requests_ = 0;
  int connections_ = 0;
  std::unique_ptr<LoopbackAcceptor> acceptor_;  // last: its threads end before the rest goes
};

}  // namespace tavlo::testing
