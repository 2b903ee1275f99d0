// libFuzzer target for the response head as the libcurl client reads it: the
// input is a server's whole reply, raw bytes, which a loopback server writes
// to the real client for a GET before it closes the connection. Checks what
// the client promises of any reply: a success has a final (not 1xx) status
// of three digits and at most 100 header fields, each named by a token, with
// no blanks or line ends around its value, and a body framed by its length
// is as long as its Content-Length says; no success comes of a head that
// applies chunked twice, nor of a 2xx head (the reply's first) with a CR
// that no LF follows (but for CRs right before a field line's end); a
// failure says why, and carries fields only with the status of a head that
// arrived; and no request waits for the client's timeout, since every
// connection ends once its reply is written. The
// oracle's token rule is written out here, apart from the client's, so that
// a fault in the client's shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http/http.h"

namespace {

using namespace tavlo;

// Longer inputs are skipped: a head's faults show in far fewer bytes.
constexpr std::size_t kMaxInput = 64 * 1024;

// The answer to every target but the request's own (a redirect's, a CONNECT).
constexpr std::string_view kOtherReply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "response_head_fuzz: %s\n", what);
  std::abort();
}

// One thread on 127.0.0.1 that takes a connection at a time: it reads the
// request head, writes the reply (the current input for the request's URL,
// kOtherReply for any other target), shuts down writing and closes. The
// reply is written under the lock that set_reply takes, so the next input
// never replaces one still being written.
class ReplyServer {
 public:
  ReplyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      fail("cannot listen on 127.0.0.1");
    base_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    url_ = base_ + "/start";
    reply_.reserve(kMaxInput);
    std::thread([this] { serve(); }).detach();  // runs as long as the process
  }

  const std::string& base() const { return base_; }
  const std::string& url() const { return url_; }

  void set_reply(std::string_view reply) {
    std::lock_guard lock(mu_);
    reply_.assign(reply);
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      const timeval limit{1, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::size_t used = 0;
      while (used < sizeof head_ && std::string_view(head_, used).find("\r\n\r\n") == std::string_view::npos) {
        const ssize_t n = ::recv(conn, head_ + used, sizeof head_ - used, 0);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
      }
      // Every hop comes here as to its proxy: the target is the absolute URL
      // (host:port for a CONNECT), between the request line's first two spaces.
      const std::string_view head(head_, used);
      const std::size_t start = head.find(' ');
      const std::size_t end = start == std::string_view::npos ? start : head.find(' ', start + 1);
      const std::string_view target =
          end == std::string_view::npos ? std::string_view() : head.substr(start + 1, end - start - 1);
      {
        std::lock_guard lock(mu_);
        const std::string_view reply = target == url_ ? std::string_view(reply_) : kOtherReply;
        for (std::size_t sent = 0; sent < reply.size();) {
          const ssize_t n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
    }
  }

  int fd_ = -1;
  std::string base_;
  std::string url_;
  std::mutex mu_;
  std::string reply_;
  char head_[8192];
};

struct Scene {
  ReplyServer server;
  std::shared_ptr<http::Client> client;

  Scene() {
    http::prepare_process();
    // Every hop, the first included, goes through the server as its proxy,
    // so that a Location naming any host or port still reaches only it.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      ::setenv(name, server.base().c_str(), 1);
    for (const char* name : {"NO_PROXY", "no_proxy", "REQUEST_METHOD"}) ::unsetenv(name);
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(1);
    options.max_redirects = 2;
    client = http::make_curl_client(options).client;
    if (!client) fail("no libcurl client");
    // Every input then meets a handle that ran a transfer before, as a
    // pooled one does, and a fault found shows again with its input alone.
    http::Request warm_up;
    warm_up.url = server.base() + "/warm-up";
    if (!client->send(warm_up).ok()) fail("the first request failed");
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && (c == '\0' || std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)) return false;
  }
  return true;
}

// Whether the reply's first head, when it is a 2xx one, has a line with a
// CR that no LF follows, but for CRs right before a field line's end, up to
// the line that ends it (one that starts with CR or LF, as libcurl reads it).
bool first_2xx_head_has_bare_cr(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 2") && !reply.starts_with("HTTP/1.0 2")) return false;
  std::size_t at = reply.find('\n');
  while (at != std::string_view::npos && at + 1 < reply.size()) {
    const std::size_t start = at + 1;
    at = reply.find('\n', start);
    std::string_view line = reply.substr(start, at == std::string_view::npos ? at : at - start);
    const bool ends_head = line.starts_with('\r') || at == start;
    if (at != std::string_view::npos) {
      if (line.ends_with('\r')) line.remove_suffix(1);  // the CR of CRLF
      // CRs right before a field line's end are blanks at its end.
      if (!ends_head)
        while (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.find('\r') != std::string_view::npos) return true;
    if (ends_head) return false;
  }
  return false;
}

// How many of the comma-separated list's members are "chunked", any case.
std::size_t chunked_members(std::string_view list) {
  std::size_t count = 0;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view member = list.substr(start, comma - start);
    while (!member.empty() && is_blank(member.front())) member.remove_prefix(1);
    while (!member.empty() && is_blank(member.back())) member.remove_suffix(1);
    if (http::iequals(member, "chunked")) ++count;
    start = comma + 1;
  }
  return count;
}

void check_fields(const http::Headers& fields) {
  if (fields.size() > 100) fail("more than 100 header fields");
  for (const http::Header& field : fields) {
    if (field.name.empty()) fail("a header field without a name");
    if (!is_token(field.name)) fail("a header field whose name is not a token");
    if (!field.value.empty() && (is_blank(field.value.front()) || is_blank(field.value.back())))
      fail("a header field value with blanks around it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  // Made once and never destroyed: the server's thread and the client's
  // pooled connections live as long as the process.
  static Scene* const scene = new Scene();
  scene->server.set_reply(std::string_view(reinterpret_cast<const char*>(data), size));

  http::Request request;
  request.url = scene->server.url();
  const http::SendResult r = scene->client->send(request);
  if (r.ok()) {
    const int status = r.response->status;
    if (status < 200 || status > 999) fail("a success whose status is not a final one");
    check_fields(r.response->headers);
    const http::Response& response = *r.response;
    if (first_2xx_head_has_bare_cr(std::string_view(reinterpret_cast<const char*>(data), size)))
      fail("a success of a head with a CR that no LF follows");
    std::string codings;
    for (const http::Header& field : response.headers)
      if (http::iequals(field.name, "Transfer-Encoding")) codings += "," + field.value;
    if (status != 204 && status != 304 && chunked_members(codings) > 1) fail("a success of a body chunked twice");
    // A body framed by its length is as long as the number its
    // Content-Length names (a list names one number, repeated).
    const std::string* length = response.header("Content-Length");
    if (length != nullptr && response.header("Transfer-Encoding") == nullptr &&
        response.header("Content-Encoding") == nullptr && status != 204 && status != 304) {
      // The first member that is not empty (empty members are ignored).
      std::string_view first(*length);
      while (!first.empty() && (first.front() == ',' || is_blank(first.front()))) first.remove_prefix(1);
      first = first.substr(0, first.find(','));
      while (!first.empty() && is_blank(first.back())) first.remove_suffix(1);
      if (first.empty()) fail("a success whose Content-Length is empty");
      std::uint64_t announced = 0;
      for (char c : first) {
        if (c < '0' || c > '9') fail("a success whose Content-Length is not a number");
        if (announced > kMaxInput) break;  // more than the whole reply
        announced = announced * 10 + static_cast<unsigned>(c - '0');
      }
      if (announced != response.body.size()) fail("a success whose body is not as long as its Content-Length");
    }
  } else {
    if (r.error.detail.empty()) fail("a failure that does not say why");
    if (r.error.timed_out) fail("a request waited for the timeout of the client");
    if (r.error.status == 0 && !r.error.headers.empty()) fail("a failure's header fields without a status");
    check_fields(r.error.headers);
  }
  return 0;
}
