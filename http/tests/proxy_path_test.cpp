// Requests on every path: direct, through a proxy's CONNECT tunnel, as
// plain http through a proxy, and across redirects whose hops each take the
// proxy the environment names for them.
#include "http/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "connect_proxy.h"
#include "h2_frames.h"
#include "local_http_server.h"
#include "loopback_tls.h"

namespace {

using namespace tavlo::http;
using tavlo::testing::ConnectProxy;
using tavlo::testing::LoopbackAcceptor;
using tavlo::testing::LoopbackTls;
using tavlo::testing::ProxyEnvironment;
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

// A keep-alive server on 127.0.0.1, plain http, https (HTTP/1.1, or
// HTTP/2 that refuses every stream), or both on one port (a connection that
// opens with a TLS handshake gets https). The n-th request it reads gets
// acts[n] (Answer past the end). One thread a connection.
class ScriptedServer {
 public:
  enum class Mode { Http, Https, Http2Refusing, HttpAndHttps };

  explicit ScriptedServer(Mode mode, std::vector<Act> acts = {}) : mode_(mode), acts_(std::move(acts)) {
    if (mode != Mode::Http) tls_ = std::make_unique<LoopbackTls>(mode == Mode::Http2Refusing);
    acceptor_ = std::make_unique<LoopbackAcceptor>([this](int conn, int index) { serve_connection(conn, index); });
  }

  // `scheme`: "http" or "https"; empty for the one of the mode (http when both).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1", std::string scheme = "") const {
    if (scheme.empty()) scheme = mode_ == Mode::Http || mode_ == Mode::HttpAndHttps ? "http" : "https";
    return scheme + "://" + host + ":" + std::to_string(acceptor_->port()) + path;
  }

  // Starts again with these acts and nothing seen (for acts that name the
  // server's own URL or that of one made after it, or a server that serves
  // case after case).
  void script(std::vector<Act> acts) {
    std::lock_guard lock(mu_);
    acts_ = std::move(acts);
    seen_.clear();
  }

  // Its certificate's PEM text; empty for plain http.
  std::string certificate_pem() const { return tls_ ? tls_->certificate_pem() : std::string(); }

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
    const LoopbackTls* tls = tls_.get();
    if (mode_ == Mode::HttpAndHttps) {
      pollfd p{conn, POLLIN, 0};
      char first = 0;
      if (::poll(&p, 1, 5000) <= 0 || ::recv(conn, &first, 1, MSG_PEEK) != 1) {
        ::close(conn);
        return;
      }
      if (first != 0x16) tls = nullptr;  // not a TLS handshake record
    }
    ServerStream stream(conn, tls);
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

  // HTTP/2: settings are exchanged, and each request stream is answered
  // with RST_STREAM REFUSED_STREAM, which tells the client that the server
  // did not process it. Each recorded request is "h2" with its stream id.
  void refuse_streams(ServerStream& stream, int connection) {
    using namespace tavlo::testing::h2;
    std::string buf;
    if (!start(stream, buf)) return;
    for (Frame f; next_frame(stream, buf, f);) {
      if (f.type == kSettings && (f.flags & kAck) == 0) {
        if (!stream.write_all(frame(kSettings, kAck, 0, ""))) return;
      } else if (f.type == kHeaders) {  // a request
        Seen s;
        s.request.method = "h2";
        s.request.target = "stream " + std::to_string(f.stream);
        s.connection = connection;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(std::move(s));
        }
        if (!stream.write_all(frame(kRstStream, 0, f.stream, std::string("\0\0\0\x07", 4)))) return;  // REFUSED_STREAM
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

// `options.tls_no_verify` is set unless `verify`: the loopback servers'
// certificates are made for the run.
std::shared_ptr<Client> client(ClientOptions options = {}, bool verify = false) {
  options.tls_no_verify = !verify;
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

// Why a request that goes out at most once failed, by the protocol of its connection.
constexpr const char* kClosedHttp1 =
    "the HTTP/1.1 connection closed before a response arrived; the request was not sent again";
constexpr const char* kEndedHttp2 =
    "the HTTP/2 connection or its stream ended before a response arrived; the request was not sent again";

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
        EXPECT_EQ(r.error.detail, kClosedHttp1);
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
// the failure names the protocol and what may have happened.
TEST(ProxyPath, RefusedHttp2StreamIsNotSentAgain) {
  for (bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "tunnel" : "direct");
    ScriptedServer server(ScriptedServer::Mode::Http2Refusing);
    ConnectProxy proxy;
    ProxyEnvironment env{{"HTTPS_PROXY", tunnel ? proxy.url() : ""}};
    auto c = client();
    SendResult r = c->send(make("POST", server.url("/"), "body"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.detail, kEndedHttp2);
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

// Where credentials go across redirects, each header from the request, from
// the client's defaults, or from both (the request's then wins, and once it
// is withheld no default takes its place). Authorization and Cookie go only
// while every hop so far was at the first URL's origin; Proxy-Authorization
// goes only to the proxy of a hop that uses one, and only while that is the
// first hop's proxy setting. Hop n is requested at "/n"; a receiver is "/n"
// (the server of hop n), or "<proxy>>/n" and "<proxy>>CONNECT" for what a
// proxy was asked (the proxy takes Proxy-Authorization off what it sends on).
TEST(ProxyPath, CredentialsGoOnlyWhereTheyBelong) {
  struct HopAt {
    int server;  // 0 or 1, both serving http and https on their port
    const char* scheme;
    const char* host;
  };
  struct Row {
    const char* name;
    std::vector<HopAt> hops;
    const char* http_proxy;   // "", "P" or "P2"
    const char* https_proxy;  // "" or "P"
    const char* no_proxy;
    const char* origin_credentials;  // receivers of Authorization and Cookie
    const char* proxy_credentials;   // receivers of Proxy-Authorization
  };
  const HopAt first{0, "http", "127.0.0.1"};
  const Row rows[] = {
      {"same origin", {first, first}, "", "", "", "/1 /2", ""},
      {"other port", {first, {1, "http", "127.0.0.1"}}, "", "", "", "/1", ""},
      {"other host", {first, {0, "http", "localhost"}}, "", "", "", "/1", ""},
      {"other scheme", {first, {0, "https", "127.0.0.1"}}, "", "", "", "/1", ""},
      {"away and back", {first, {1, "http", "127.0.0.1"}, first}, "", "", "", "/1", ""},
      {"other port through one proxy", {first, {1, "http", "127.0.0.1"}}, "P", "", "", "/1 P>/1", "P>/1 P>/2"},
      {"into NO_PROXY", {first, {0, "http", "localhost"}}, "P", "", "localhost", "/1 P>/1", "P>/1"},
      {"within a CONNECT tunnel", {{0, "https", "127.0.0.1"}, {0, "https", "127.0.0.1"}}, "", "P", "", "/1 /2",
       "P>CONNECT"},
      {"to another proxy", {first, {0, "https", "127.0.0.1"}}, "P2", "P", "", "/1 P2>/1", "P2>/1"},
  };
  enum class From { Request, Defaults, Both };
  const char* const names[] = {"Authorization", "Cookie", "Proxy-Authorization"};
  auto split = [](const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.insert(word);
    return out;
  };
  // The servers and proxies serve every case; each case has a client of its own.
  ScriptedServer servers[2] = {ScriptedServer(ScriptedServer::Mode::HttpAndHttps),
                               ScriptedServer(ScriptedServer::Mode::HttpAndHttps)};
  ConnectProxy p, p2;
  for (const Row& row : rows) {
    for (From from : {From::Request, From::Defaults, From::Both}) {
      SCOPED_TRACE(std::string(row.name) + (from == From::Request    ? ", from the request"
                                            : from == From::Defaults ? ", from the defaults"
                                                                     : ", from both"));
      p.forget();
      p2.forget();
      auto proxy_url = [&](const std::string& name) { return name.empty() ? "" : name == "P" ? p.url() : p2.url(); };
      ProxyEnvironment env{{"HTTP_PROXY", proxy_url(row.http_proxy)},
                           {"HTTPS_PROXY", proxy_url(row.https_proxy)},
                           {"NO_PROXY", row.no_proxy}};
      auto hop_url = [&](std::size_t i) {
        const HopAt& at = row.hops[i];
        return servers[at.server].url("/" + std::to_string(i + 1), at.host, at.scheme);
      };
      // Each hop but the last redirects to the next.
      std::vector<Act> acts[2];
      for (std::size_t i = 0; i + 1 < row.hops.size(); ++i)
        acts[row.hops[i].server].push_back({Act::Redirect, hop_url(i + 1)});
      for (int i = 0; i < 2; ++i) servers[i].script(acts[i]);

      ClientOptions options;
      Request req = make("GET", hop_url(0));
      for (const char* name : names) {
        if (from != From::Defaults) req.headers.push_back({name, std::string(name) + " from the request"});
        if (from != From::Request) options.default_headers.push_back({name, std::string(name) + " by default"});
      }
      auto c = client(options);
      SendResult r = c->send(req);
      ASSERT_TRUE(r.ok()) << r.error.to_string();
      EXPECT_EQ(r.response->url, hop_url(row.hops.size() - 1));

      for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string lower(name);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::string value = std::string(name) + (from == From::Defaults ? " by default" : " from the request");
        std::set<std::string> receivers;
        auto note = [&](const std::string* got, const std::string& receiver) {
          if (got == nullptr) return;
          EXPECT_EQ(*got, value) << receiver;
          receivers.insert(receiver);
        };
        // A request through a proxy as plain http names its absolute URL.
        auto path_of = [](const std::string& target) {
          return target.starts_with("http://") ? target.substr(target.find('/', 7)) : target;
        };
        for (const ScriptedServer& server : servers)
          for (const Seen& seen : server.seen()) note(seen.request.header(lower), path_of(seen.request.target));
        for (const auto& [proxy_name, proxy] : {std::pair<std::string, const ConnectProxy*>{"P", &p}, {"P2", &p2}})
          for (const ConnectProxy::Seen& seen : proxy->seen())
            note(seen.header(lower), proxy_name + ">" + (seen.method == "CONNECT" ? "CONNECT" : path_of(seen.target)));
        const bool proxy_credential = lower == "proxy-authorization";
        EXPECT_EQ(receivers, split(proxy_credential ? row.proxy_credentials : row.origin_credentials));
      }
    }
  }
}

// Files of certificates for SSL_CERT_FILE and SSL_CERT_DIR, in a directory
// of their own that goes with them.
class CertificateFiles {
 public:
  CertificateFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavlo-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~CertificateFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  CertificateFiles(const CertificateFiles&) = delete;
  CertificateFiles& operator=(const CertificateFiles&) = delete;

  // A file of these PEM certificates, one after another.
  std::string file(const std::string& name, const std::vector<std::string>& pems) const {
    const std::filesystem::path path = root_ / name;
    std::ofstream out(path);
    for (const std::string& pem : pems) out << pem;
    return path.string();
  }

  // A directory as OpenSSL looks certificates up in: each under the hash of
  // its subject name.
  std::string directory(const std::string& name, const std::vector<std::string>& pems) const {
    const std::filesystem::path dir = root_ / name;
    std::filesystem::create_directory(dir);
    for (const std::string& pem : pems) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (cert == nullptr) throw std::runtime_error("PEM");
      char hash[16];
      std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(cert));
      X509_free(cert);
      std::ofstream(dir / hash) << pem;
    }
    return dir.string();
  }

 private:
  std::filesystem::path root_;
};

// A listener on 127.0.0.1 that speaks no TLS, for an https proxy URL: it
// reads what the client sends first (its TLS handshake), answers in clear
// text, and closes once the client has.
class ClearTextListener {
 public:
  std::string https_url(const std::string& user_part) const {
    return "https://" + user_part + "@127.0.0.1:" + std::to_string(acceptor_.port());
  }

 private:
  static void serve(int conn) {
    pollfd p{conn, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 5000) > 0 && ::recv(conn, buf, sizeof buf, 0) > 0) {
      const std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
      // Read to the end, so that closing does not reset what the client reads.
      while (::poll(&p, 1, 5000) > 0 && ::recv(conn, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(conn);
  }

  LoopbackAcceptor acceptor_{[](int conn, int) { serve(conn); }};
};

// An https proxy's certificate is verified as a server's is, against
// SSL_CERT_FILE / SSL_CERT_DIR, and not at all with tls_no_verify; when it
// does not verify, or the handshake with the proxy fails before any
// certificate (an https proxy URL of a listener that answers in clear
// text), the failure says that it was the proxy's (its URL shown without
// the password) and names the request's URL. A server's own certificate
// that does not verify behind a verified proxy is not blamed on the proxy,
// nor is a CA file that cannot be loaded.
TEST(ProxyPath, HttpsProxyIsVerifiedAsServersAre) {
  enum class Trust { ProxyAndServer, ProxyOnly, Unrelated, Directory, NoVerify, MissingFile, MissingDirectory };
  enum class Outcome { Ok, ProxyFails, ProxySpeaksClearText, ServerFails, LocalFails };
  struct Case {
    const char* name;
    bool https_server;
    Trust trust;
    Outcome outcome;
  } cases[] = {
      {"http, SSL_CERT_FILE names the proxy's", false, Trust::ProxyAndServer, Outcome::Ok},
      {"http, SSL_CERT_DIR holds the proxy's", false, Trust::Directory, Outcome::Ok},
      {"http, an unrelated certificate", false, Trust::Unrelated, Outcome::ProxyFails},
      {"http, no verification", false, Trust::NoVerify, Outcome::Ok},
      {"https, SSL_CERT_FILE names both", true, Trust::ProxyAndServer, Outcome::Ok},
      {"https, SSL_CERT_DIR holds both", true, Trust::Directory, Outcome::Ok},
      {"https, the proxy's only", true, Trust::ProxyOnly, Outcome::ServerFails},
      {"https, an unrelated certificate", true, Trust::Unrelated, Outcome::ProxyFails},
      {"https, no verification", true, Trust::NoVerify, Outcome::Ok},
      {"http, SSL_CERT_FILE names nothing", false, Trust::MissingFile, Outcome::LocalFails},
      {"https, SSL_CERT_FILE names nothing", true, Trust::MissingFile, Outcome::LocalFails},
      // OpenSSL looks a folder up only when it verifies: one that names
      // nothing holds no roots, and the proxy's certificate is not verified.
      {"http, SSL_CERT_DIR names nothing", false, Trust::MissingDirectory, Outcome::ProxyFails},
      {"http, the proxy answers in clear text", false, Trust::ProxyAndServer, Outcome::ProxySpeaksClearText},
      {"https, the proxy answers in clear text", true, Trust::ProxyAndServer, Outcome::ProxySpeaksClearText},
      {"http, no verification, the proxy answers in clear text", false, Trust::NoVerify,
       Outcome::ProxySpeaksClearText},
  };
  LoopbackTls proxy_tls(false), unrelated(false);
  ClearTextListener clear_text;
  CertificateFiles files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.https_server ? ScriptedServer::Mode::Https : ScriptedServer::Mode::Http);
    ConnectProxy proxy(&proxy_tls);
    std::vector<std::string> trusted{proxy_tls.certificate_pem()};
    if (c.https_server) trusted.push_back(server.certificate_pem());
    if (c.trust == Trust::ProxyOnly) trusted.resize(1);
    if (c.trust == Trust::Unrelated || c.trust == Trust::NoVerify) trusted = {unrelated.certificate_pem()};
    const bool in_dir = c.trust == Trust::Directory || c.trust == Trust::MissingDirectory;
    const std::string name = std::to_string(&c - cases);
    std::string roots = in_dir ? files.directory(name, trusted) : files.file(name + ".pem", trusted);
    if (c.trust == Trust::MissingFile || c.trust == Trust::MissingDirectory) {
      std::filesystem::remove_all(roots);
      roots += "-missing";
    }
    auto proxy_url = [&](const std::string& user_part) {
      return c.outcome == Outcome::ProxySpeaksClearText ? clear_text.https_url(user_part) : proxy.url(user_part);
    };
    ProxyEnvironment env{{c.https_server ? "HTTPS_PROXY" : "HTTP_PROXY", proxy_url("u:s3cret")},
                         {in_dir ? "SSL_CERT_DIR" : "SSL_CERT_FILE", roots}};
    auto client_ = client({}, c.trust != Trust::NoVerify);
    const std::string url = server.url("/");
    SendResult r = client_->send(make("GET", url));

    if (c.outcome == Outcome::Ok) {
      ASSERT_TRUE(r.ok()) << r.error.to_string();
      EXPECT_EQ(r.response->body, "ok");
      EXPECT_EQ(proxy.seen().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, ErrorKind::Request);
    EXPECT_EQ(r.error.url, url);
    EXPECT_TRUE(server.seen().empty());
    const std::string blamed = "TLS with the proxy " + proxy_url("u:***") + " failed: ";
    if (c.outcome == Outcome::ProxyFails) {
      EXPECT_TRUE(r.error.detail.starts_with(blamed + "SSL certificate problem: ")) << r.error.detail;
      EXPECT_TRUE(proxy.seen().empty());
    } else if (c.outcome == Outcome::ProxySpeaksClearText) {
      // OpenSSL's account of a reply that is no TLS record, after the TLS
      // library's name and version as libcurl gives them.
      EXPECT_EQ(r.error.detail, blamed + curl_version_info(CURLVERSION_NOW)->ssl_version +
                                    ": error:0A00010B:SSL routines::wrong version number");
    } else if (c.outcome == Outcome::LocalFails) {
      // A CA file that cannot be loaded is our fault, not the proxy's: the
      // text is libcurl's, as without a proxy, and names the file.
      EXPECT_EQ(r.error.detail, "error setting certificate file: " + roots);
      EXPECT_TRUE(proxy.seen().empty());
    } else {
      // libcurl's text varies (behind an https proxy, libcurl 7.88 reports
      // the refused certificate as an SSL_ERROR_SYSCALL).
      EXPECT_FALSE(r.error.detail.empty());
      EXPECT_FALSE(r.error.detail.starts_with("TLS with the proxy")) << r.error.detail;
      EXPECT_EQ(proxy.seen().size(), 1u);
    }
    EXPECT_EQ(r.error.to_string().find("s3cret"), std::string::npos) << r.error.to_string();
  }
}

// A proxy URL from the environment that libcurl cannot use is quoted in the
// failure with its password masked.
TEST(ProxyPath, UnusableProxyUrlIsShownWithoutItsPassword) {
  ProxyEnvironment env{{"HTTP_PROXY", "http://user:s3cret@127.0.0.1:99999"}};
  auto c = client();
  SendResult r = c->send(make("GET", "http://127.0.0.1:9/"));
  ASSERT_FALSE(r.ok());
  const std::string text = r.error.to_string();
  EXPECT_NE(text.find("http://user:***@127.0.0.1:99999"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

}  // namespace
