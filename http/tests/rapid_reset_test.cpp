// Many quick HTTP/2 calls on one client to nghttpx, whose HTTP/2 (nghttp2)
// defends against rapid resets (CVE-2023-44487). libcurl 7.88 resets the
// stream of each answer without a Content-Length after the server has ended
// it; past a burst of about 1,000 such resets on one connection, at more
// than about 33 a second, nghttp2 closes the connection with GOAWAY and the
// call in flight fails ("Error in the HTTP2 framing layer"). The client
// closes a pooled handle, and its connections, well before that.
//
// nghttpx (Debian: nghttp2-proxy) runs as a child process over TLS on
// 127.0.0.1, in front of a plain HTTP/1.1 backend of the test's own that
// answers every request with a chunked body; the suite skips when nghttpx is
// not installed (TAVLO_NGHTTPX names the program to run, if set).
#include "http/http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_http_server.h"
#include "loopback_tls.h"

extern char** environ;

namespace {

using namespace tavlo::http;
using tavlo::testing::listen_on_loopback;
using tavlo::testing::LoopbackAcceptor;
using tavlo::testing::LoopbackTls;
using tavlo::testing::read_request_with;
using tavlo::testing::ServedRequest;
namespace fs = std::filesystem;

// nghttpx as TAVLO_NGHTTPX names it, when set; else on PATH, else where
// Debian puts it (/usr/sbin, which a user's PATH may lack); nullopt, and
// why in `missing`, when it is not there.
std::optional<std::string> find_nghttpx(std::string& missing) {
  missing = "nghttpx is not installed (Debian package nghttp2-proxy)";
  if (const char* named = std::getenv("TAVLO_NGHTTPX"); named != nullptr && *named != '\0') {
    if (::access(named, X_OK) == 0) return std::string(named);
    missing = std::string("TAVLO_NGHTTPX names ") + named + ", where no nghttpx is";
    return std::nullopt;
  }
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');)
      if (!dir.empty()) dirs.push_back(dir);
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin"});
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/nghttpx";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A directory of the run's own, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavlo-rapid-reset-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string write(const std::string& name, const std::string& text) const {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

 private:
  fs::path root_;
};

// The private key of a loopback TLS context, PEM text.
std::string private_key_pem(const LoopbackTls& tls) {
  EVP_PKEY* key = SSL_CTX_get0_privatekey(tls.context());
  BIO* pem = BIO_new(BIO_s_mem());
  std::string out;
  if (key != nullptr && pem != nullptr && PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr)) {
    char* data = nullptr;
    long size = BIO_get_mem_data(pem, &data);
    out.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(pem);
  if (out.empty()) throw std::runtime_error("private key PEM");
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers every request 200
// with a chunked body (no Content-Length): the Via field of the request, as
// nghttpx names the protocol its client spoke ("2 nghttpx" for HTTP/2).
class ChunkedBackend {
 public:
  ~ChunkedBackend() { stop_ = true; }  // before acceptor_ waits for the connections' threads

  int port() const { return acceptor_.port(); }

 private:
  void serve(int conn) {
    // Waits for the next bytes in short steps, so that the connection's
    // thread ends with the server.
    auto more = [&](std::string& buf) {
      while (!stop_) {
        pollfd p{conn, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0) return false;
        if (ready == 0) continue;
        char chunk[16384];
        const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      return false;
    };
    std::string buf;
    for (ServedRequest req; read_request_with(more, buf, req); req = ServedRequest{}) {
      const std::string* via = req.header("via");
      const std::string body = via != nullptr ? *via : "no via";
      char size[20];
      std::snprintf(size, sizeof size, "%zx", body.size());
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
      if (::send(conn, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(conn);
  }

  std::atomic<bool> stop_{false};
  LoopbackAcceptor acceptor_{[this](int conn, int) { serve(conn); }};  // last: its threads end first
};

// nghttpx as a child process: TLS on 127.0.0.1 at a free port, in front of
// the backend at `backend_port`, one process, errors only, to a log file.
// Destroying it stops the process and reaps it.
class Nghttpx {
 public:
  Nghttpx(const std::string& program, const TempDir& dir, const LoopbackTls& tls, int backend_port)
      : log_(dir.path("nghttpx.log")) {
    const std::string key = dir.write("key.pem", private_key_pem(tls));
    const std::string cert = dir.write("cert.pem", tls.certificate_pem());
    int probe = listen_on_loopback(port_, 1);  // a port free now, for nghttpx to take
    ::close(probe);
    const std::vector<std::string> args = {
        program,
        "--conf=/dev/null",  // not the package's configuration, which listens on port 3000
        "--frontend=127.0.0.1," + std::to_string(port_),
        "--backend=127.0.0.1," + std::to_string(backend_port),
        "--single-process",
        "--workers=1",
        "--no-ocsp",
        "--log-level=ERROR",
        "--errorlog-file=" + log_,
        "--accesslog-file=/dev/null",
        key,
        cert,
    };
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) pid_ = -1;
  }

  ~Nghttpx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {  // 5 s at most
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Nghttpx(const Nghttpx&) = delete;
  Nghttpx& operator=(const Nghttpx&) = delete;

  // Waits, 10 s at most, until the port takes connections: empty then, or
  // why it does not (with the log).
  std::string wait_ready() {
    if (pid_ <= 0) return "nghttpx could not be started";
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "nghttpx exited (status " + std::to_string(status) + "); its log:\n" + read_file(log_);
      }
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "nghttpx did not listen on port " + std::to_string(port_) + " within 10 s; its log:\n" + read_file(log_);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string log() const { return read_file(log_); }

 private:
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Well past the ~1,000 resets nghttp2 lets one connection collect.
constexpr int kCalls = 3000;

TEST(RapidReset, QuickCallsWithoutContentLengthOverHttp2AllSucceed) {
  std::string missing;
  const std::optional<std::string> program = find_nghttpx(missing);
  if (!program) GTEST_SKIP() << missing;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);

  TempDir dir;
  LoopbackTls tls(true);
  ChunkedBackend backend;
  Nghttpx proxy(*program, dir, tls, backend.port());
  const std::string not_ready = proxy.wait_ready();
  ASSERT_TRUE(not_ready.empty()) << not_ready;

  ClientOptions options;
  options.tls_no_verify = true;  // the certificate is made for the run
  options.timeout = std::chrono::seconds(5);
  ClientResult made = make_curl_client(options);
  ASSERT_TRUE(made.client) << made.error;
  Client& client = *made.client;
  Request request;
  request.url = proxy.url("/stream");
  request.checked_url = CheckedUrl::parse(request.url);
  ASSERT_TRUE(request.checked_url);

  // The backend's answer names the protocol nghttpx's client spoke.
  const SendResult first = client.send(request);
  ASSERT_TRUE(first.ok()) << first.error.to_string();
  ASSERT_EQ(first.response->status, 200);
  ASSERT_EQ(first.response->header("content-length"), nullptr) << "the answer must come without a length";
  ASSERT_EQ(first.response->body, "2 nghttpx") << "not HTTP/2 between the client and nghttpx";

  struct Failure {
    int index;
    std::string what;
  };
  std::vector<Failure> failures;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const SendResult r = client.send(request);
    if (!r.ok())
      failures.push_back({i, r.error.to_string()});
    else if (r.response->status != 200 || r.response->body != first.response->body)
      failures.push_back({i, "status " + std::to_string(r.response->status) + ", body '" + r.response->body + "'"});
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string report;
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i)
    report += "\n  call " + std::to_string(failures[i].index) + ": " + failures[i].what;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kCalls << " calls failed, first:" << report
                                << "\nnghttpx's log:\n"
                                << proxy.log();
  // nghttp2 refills its allowance at about 33 resets a second: slower calls
  // would not reach its limit, and the run would show nothing.
  EXPECT_GT(kCalls / seconds, 100.0) << kCalls << " calls took " << seconds << " s";
}

}  // namespace
