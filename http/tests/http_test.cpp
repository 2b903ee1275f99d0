#include "http/http.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <thread>

#include "local_http_server.h"
#include "raw_reply_server.h"

namespace {

using namespace tavlo::http;
using tavlo::testing::LocalHttpServer;
using tavlo::testing::LoopbackAcceptor;
using tavlo::testing::ServedAnswer;
using tavlo::testing::ServedRequest;

Request make(std::string method, std::string url, Headers headers = {}, std::string body = {},
             std::optional<std::chrono::milliseconds> timeout = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

std::shared_ptr<Client> curl_client(ClientOptions options = {}) {
  ClientResult made = make_curl_client(options);
  EXPECT_TRUE(made.client) << made.error;
  return made.client;
}

TEST(HttpClient, PostSendsBodyHeadersAndDefaultsWhereAbsent) {
  LocalHttpServer server([](const ServedRequest&) {
    return ServedAnswer{201, "Created", {{"Content-Type", "text/plain"}, {"X-Thing", "a b"}}, "done"};
  });
  ClientOptions options;
  options.default_headers = {{"content-type", "application/json"}, {"x-default", "d"}};
  options.user_agent = "tavlo-test";
  auto client = curl_client(options);
  Request req = make("POST", server.base_url() + "/api/x?q=1",
                     {{"content-type", "text/csv"}, {"x-tenant-id", ""}, {"authorization", "\t"}, {"x-blank", "  \t "}},
                     std::string("a\0b", 3));
  SendResult r = client->send(req);
  ASSERT_TRUE(r.ok()) << r.error.to_string();
  EXPECT_EQ(r.response->status, 201);
  EXPECT_EQ(r.response->body, "done");
  ASSERT_NE(r.response->header("x-thing"), nullptr);
  EXPECT_EQ(*r.response->header("X-THING"), "a b");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/x?q=1");
  EXPECT_EQ(seen[0].body, std::string("a\0b", 3));
  EXPECT_EQ(*seen[0].header("content-type"), "text/csv");  // the request's own value wins
  EXPECT_EQ(*seen[0].header("x-default"), "d");
  // Empty values and values of blanks only are still sent, as empty values
  // (what a receiver reads once it trims the blanks).
  for (const char* name : {"x-tenant-id", "authorization", "x-blank"}) {
    ASSERT_NE(seen[0].header(name), nullptr) << name;
    EXPECT_EQ(*seen[0].header(name), "") << name;
  }
  EXPECT_EQ(*seen[0].header("accept"), "*/*");
  EXPECT_EQ(*seen[0].header("user-agent"), "tavlo-test");
  EXPECT_EQ(seen[0].header("expect"), nullptr);
}

// A body announced by Content-Length is received into a buffer reserved for
// it once, exactly, not grown as it arrives: also one past the 128 MiB that
// an announced length may reserve before any byte arrived, which is held
// apart until its length may be reserved.
TEST(HttpClient, BodyBufferIsReservedFromContentLength) {
  for (const std::size_t size : {std::size_t{3'000'001}, (std::size_t{148} << 20) + 12345}) {
    SCOPED_TRACE(size);
    std::string big(size, 'x');
    LocalHttpServer server([&](const ServedRequest&) { return ServedAnswer{200, "OK", {}, big}; });
    SendResult r = curl_client()->send(make("GET", server.base_url() + "/big"));
    ASSERT_TRUE(r.ok()) << r.error.to_string();
    EXPECT_TRUE(r.response->body == big);
    EXPECT_EQ(r.response->body.capacity(), big.size());
  }
}

// A sink that records the sizes it is asked for, and gives a buffer of its
// own unless told not to.
struct RecordingSink : BodySink {
  char* buffer(std::size_t size) override {
    asked.push_back(size);
    if (!accept) return nullptr;
    storage.assign(size, '\0');
    return storage.data();
  }
  bool accept = true;
  std::vector<std::size_t> asked;
  std::string storage;
};

// A 2xx body of announced length goes to the request's sink when it takes
// it, whole, also one past the 128 MiB that an announced length may reserve
// ahead of the bytes that arrived (the sink is asked once, for the whole
// length, and what arrived before is copied in); any other body goes to
// Response::body.
TEST(HttpClient, BodySinkTakesSuccessfulBodiesOfKnownLength) {
  for (const std::size_t size : {std::size_t{200'000}, (std::size_t{148} << 20) + 12345}) {
    SCOPED_TRACE(size);
    std::string big(size, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 8191) % 26);
    LocalHttpServer server([&](const ServedRequest& r) {
      if (r.target == "/missing") return ServedAnswer{404, "Not Found", {}, "no such thing"};
      return ServedAnswer{200, "OK", {}, big};
    });
    auto client = curl_client();
    RecordingSink sink;
    Request req = make("GET", server.base_url() + "/big");
    req.body_sink = &sink;
    SendResult r = client->send(req);
    ASSERT_TRUE(r.ok()) << r.error.to_string();
    EXPECT_TRUE(r.response->body_in_sink);
    EXPECT_TRUE(r.response->body.empty());
    EXPECT_TRUE(sink.storage == big);

    sink.accept = false;
    r = client->send(req);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.response->body_in_sink);
    EXPECT_TRUE(r.response->body == big);
    EXPECT_EQ(r.response->body.capacity(), big.size());

    sink.accept = true;
    req.url = server.base_url() + "/missing";
    r = client->send(req);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.response->body_in_sink);
    EXPECT_EQ(r.response->body, "no such thing");
    EXPECT_EQ(sink.asked, (std::vector<std::size_t>{big.size(), big.size()}));
  }
}

// The process's address space (VmSize), in KiB.
long address_space_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  return 0;
}

// Reads a request, answers it with `parts` in order, waits `linger`, calls
// `then` once all was sent, and closes the connection.
void send_reply(int conn, std::initializer_list<std::string_view> parts, std::chrono::milliseconds linger = {},
                const std::function<void()>& then = {}) {
  std::string buf;
  tavlo::testing::ServedRequest req;
  bool sent = tavlo::testing::read_request(conn, buf, req);
  for (std::string_view part : parts) {
    while (sent && !part.empty()) {
      const ssize_t n = ::send(conn, part.data(), part.size(), MSG_NOSIGNAL);
      sent = n > 0;
      if (sent) part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (sent) {
    std::this_thread::sleep_for(linger);
    if (then) then();
  }
  ::close(conn);
}

// A length that a reply announces reserves at most 128 MiB (or three times
// what arrived) ahead of the bytes that arrived: one that announces
// gigabytes and sends 2 bytes grows the address space by less than 200 MiB,
// whether its body is a 2xx one meant for the sink (which is not asked for a
// buffer), an error's or a redirect's.
TEST(HttpClient, AnAnnouncedLengthReservesABoundedBuffer) {
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"a 201", "HTTP/1.1 201 OK\r\nContent-Length: 0000000000000000000004087668124\r\n\r\nok"},
      {"a 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4294967295\r\n\r\nok"},
      {"a 302", "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 3000000000\r\n\r\nok"},
  };
  auto client = curl_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<long> during{0};
    // Writes the reply, and reads the address space once the client has had
    // time to take the body's first bytes, before it closes.
    LoopbackAcceptor server([&](int conn, int) {
      send_reply(conn, {c.reply}, std::chrono::milliseconds(300), [&] { during = address_space_kib(); });
    });
    RecordingSink sink;
    Request req = make("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/start");
    req.body_sink = &sink;
    const long before = address_space_kib();
    SendResult r = client->send(req);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, ErrorKind::Body) << r.error.to_string();
    EXPECT_GT(during, 0);
    EXPECT_LT(during - before, 200 * 1024) << "KiB the address space grew by";
    EXPECT_TRUE(sink.asked.empty());
  }
}

// Answers a request with a 200 whose head announces `announced` bytes,
// then sends `body`, waits `linger` and calls `then`, and closes.
void answer_announced(int conn, std::size_t announced, std::string_view body,
                      std::chrono::milliseconds linger = {}, const std::function<void()>& then = {}) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
  send_reply(conn, {head, body}, linger, then);
}

// Past 128 MiB, a body's announced length is reserved whole as soon as that
// reserves no more than three times what arrived ahead of it, once a
// quarter of it has arrived, and not before: the sink is asked for it then,
// or `body` is reserved. Here 200 MiB are announced and 48 or 52 MiB sent.
TEST(HttpClient, ALongBodyIsReservedWholeOnceAQuarterOfItArrived) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string body(52 * kMiB, 'b');
  auto client = curl_client();
  for (const bool with_sink : {false, true}) {
    for (const std::size_t sent : {48 * kMiB, 52 * kMiB}) {
      SCOPED_TRACE(testing::Message() << (with_sink ? "with a sink, " : "") << sent / kMiB << " MiB sent");
      std::atomic<long> during{0};
      LoopbackAcceptor server([&](int conn, int) {
        answer_announced(conn, 200 * kMiB, std::string_view(body).substr(0, sent), std::chrono::milliseconds(300),
                         [&] { during = address_space_kib(); });
      });
      RecordingSink sink;
      Request req = make("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/long");
      if (with_sink) req.body_sink = &sink;
      const long before = address_space_kib();
      SendResult r = client->send(req);
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error.kind, ErrorKind::Body) << r.error.to_string();
      ASSERT_GT(during, 0);
      const long grown_mib = (during - before) / 1024;
      if (sent == 52 * kMiB) {
        EXPECT_GE(grown_mib, 190) << "MiB the address space grew by";
        EXPECT_EQ(sink.asked, with_sink ? std::vector<std::size_t>{200 * kMiB} : std::vector<std::size_t>{});
      } else {
        EXPECT_LT(grown_mib, 100) << "MiB the address space grew by";
        EXPECT_TRUE(sink.asked.empty());
      }
    }
  }
}

// What a long body is held in before its length is reserved goes back to
// the system, whether the body then arrives whole or is cut short: more
// such answers leave the address space as it was.
TEST(HttpClient, AHeldBodyGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed blocks in its quarantine";
#endif
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string body(200 * kMiB, 'h');
  auto client = curl_client();
  long before = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 2) before = address_space_kib();  // after one answer of each kind
    // A server for each answer, so that its threads are gone before the
    // next: even answers send the whole body, odd ones its first 48 MiB.
    const bool whole = i % 2 == 0;
    LoopbackAcceptor server([&](int conn, int) {
      answer_announced(conn, body.size(), std::string_view(body).substr(0, whole ? body.size() : 48 * kMiB));
    });
    SendResult r = client->send(make("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/long"));
    EXPECT_EQ(r.ok(), whole) << r.error.to_string();
    if (r.ok()) {
      EXPECT_EQ(r.response->body.size(), body.size());
    }
  }
  EXPECT_LT(address_space_kib() - before, 16 * 1024) << "KiB the address space grew by";
}

// Running out of memory while a body arrives fails the send, saying so and
// how much of how much had arrived. The address space is bounded in a child
// process: a body of 400 MiB, held apart until a quarter of it arrived,
// then finds no room for its whole length.
TEST(HttpClient, RunningOutOfMemoryForABodyIsNamed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory past any address-space limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto answer = [] {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::string body(400 * kMiB, 'm');
    LoopbackAcceptor server([&](int conn, int) { answer_announced(conn, body.size(), body); });
    auto client = curl_client();
    const rlimit limit{static_cast<rlim_t>(address_space_kib() + 250 * 1024) * 1024, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    SendResult r = client->send(make("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/long"));
    std::fprintf(stderr, "%s\n", r.ok() ? "arrived" : r.error.to_string().c_str());
    std::_Exit(r.ok() || r.error.kind != ErrorKind::Body || r.error.status != 200 ? 1 : 0);
  };
  EXPECT_EXIT(answer(), testing::ExitedWithCode(0),
              "request or response body error for url \\(http://127\\.0\\.0\\.1:[0-9]+/long\\): out of memory "
              "while the response body arrived: [0-9]+ of its 419430400 bytes had arrived");
}

TEST(HttpClient, BuildFailuresNameTheUrl) {
  auto client = curl_client();
  struct Case {
    std::string url;
  } cases[] = {{"/api/v1/calculate/single"}, {""}, {"ftp://example.invalid/x"}, {"file:///etc/passwd"}};
  for (const Case& c : cases) {
    SendResult r = client->send(make("POST", c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error.kind, ErrorKind::Builder) << c.url;
    EXPECT_TRUE(r.error.to_string().starts_with("builder error")) << r.error.to_string();
  }
  SendResult bad_header = client->send(make("GET", "http://127.0.0.1:1/", {{"x-tenant-id", "a\nb"}}));
  ASSERT_FALSE(bad_header.ok());
  EXPECT_EQ(bad_header.error.kind, ErrorKind::Builder);
}

// A header name must be a non-empty token; anything else is refused before a
// connection is tried (nothing listens on port 1, so a request that got that
// far would fail as a send error instead).
TEST(HttpClient, HeaderNamesThatAreNotTokensAreRefused) {
  const std::string names[] = {"", " ", "x tenant", "x:y", ":authority", "x\r\ny", "x\ty", "caf\xc3\xa9",
                               std::string("x\0y", 3), "(x)", "x/y", "x\"y"};
  for (const std::string& name : names) {
    SendResult r = curl_client()->send(make("GET", "http://127.0.0.1:1/", {{name, "v"}}));
    ASSERT_FALSE(r.ok()) << "\"" << name << "\"";
    EXPECT_EQ(r.error.kind, ErrorKind::Builder) << "\"" << name << "\"";
    EXPECT_EQ(r.error.to_string(), "builder error for url (http://127.0.0.1:1/): invalid header name") << name;

    ClientOptions options;
    options.default_headers = {{name, "v"}};
    SendResult d = curl_client(options)->send(make("GET", "http://127.0.0.1:1/"));
    ASSERT_FALSE(d.ok()) << "\"" << name << "\"";
    EXPECT_EQ(d.error.kind, ErrorKind::Builder) << "\"" << name << "\"";
  }
  // Every token character is allowed.
  SendResult ok = curl_client()->send(make("GET", "http://127.0.0.1:1/", {{"!#$%&'*+-.^_`|~09azAZ", "v"}}));
  EXPECT_EQ(ok.error.kind, ErrorKind::Request) << ok.error.to_string();
}

TEST(HttpClient, ConnectionRefusedIsASendError) {
  auto client = curl_client();
  // Port 1 on loopback: nothing listens there.
  SendResult r = client->send(make("GET", "http://127.0.0.1:1/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, ErrorKind::Request);
  EXPECT_TRUE(r.error.to_string().starts_with("error sending request for url (http://127.0.0.1:1/x)"))
      << r.error.to_string();
}

// A reply that is not HTTP/1.x (no status line, HTTP/0.9, a broken status
// line, an unknown version) fails the sending, not the building; a body cut
// short after a valid head fails the body, and keeps the head.
TEST(HttpClient, GarbageRepliesAreSendErrors) {
  auto client = curl_client();
  struct Case {
    std::string reply;
    ErrorKind kind;
    int status;
  } cases[] = {{"garbage\r\n\r\n", ErrorKind::Request, 0},
               {"hello world", ErrorKind::Request, 0},
               {std::string("\0\x01\x02", 3), ErrorKind::Request, 0},
               {"HTTP/1.1 abc OK\r\n\r\n", ErrorKind::Request, 0},
               {"HTTP/9.9 200 OK\r\n\r\n", ErrorKind::Request, 0},
               {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", ErrorKind::Body, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    tavlo::testing::RawReplyServer server(c.reply);
    SendResult r = client->send(make("POST", server.base_url() + "/x", {}, "{}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, c.kind);
    EXPECT_EQ(r.error.status, c.status);
    const std::string kind = c.kind == ErrorKind::Body ? "request or response body error" : "error sending request";
    EXPECT_TRUE(r.error.to_string().starts_with(kind + " for url (" + server.base_url() + "/x)"))
        << r.error.to_string();
  }
}

TEST(HttpClient, TotalTimeoutAndPerRequestOverride) {
  LocalHttpServer server([](const ServedRequest&) {
    return ServedAnswer{200, "OK", {}, "late", std::chrono::milliseconds(1500)};
  });
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  auto client = curl_client(options);
  SendResult r = client->send(make("GET", server.base_url() + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error.timed_out) << r.error.to_string();
  // A longer per-request timeout replaces the client's.
  SendResult r2 = client->send(make("GET", server.base_url() + "/", {}, {}, std::chrono::seconds(10)));
  ASSERT_TRUE(r2.ok()) << r2.error.to_string();
  EXPECT_EQ(r2.response->body, "late");
}

TEST(HttpClient, FollowsRedirectsUpToTen) {
  LocalHttpServer server([](const ServedRequest& req) {
    int n = std::stoi(req.target.substr(1));
    if (n == 0) return ServedAnswer{200, "OK", {}, "end"};
    return ServedAnswer{307, "Temporary Redirect", {{"Location", "/" + std::to_string(n - 1)}}, ""};
  });
  auto client = curl_client();
  SendResult ok = client->send(make("GET", server.base_url() + "/10"));
  ASSERT_TRUE(ok.ok()) << ok.error.to_string();
  EXPECT_EQ(ok.response->body, "end");
  SendResult too_many = client->send(make("GET", server.base_url() + "/11"));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error.kind, ErrorKind::Redirect);
  // A request to a URL that redirected before starts from that URL again.
  for (int round = 0; round < 2; ++round) {
    std::size_t before = server.requests().size();
    SendResult again = client->send(make("GET", server.base_url() + "/1"));
    ASSERT_TRUE(again.ok()) << again.error.to_string();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].target, "/1");
    EXPECT_EQ(seen[before + 1].target, "/0");
  }
}

// Across a redirect: 301 and 302 turn a POST (only) into a GET, 303 every
// method but HEAD, and the body goes with the headers that describe it;
// 307 and 308 keep method and body. Authorization stays with the request's
// origin: a hop to another origin has none, nor has any hop after it, back
// at the first origin included. A Location the parser refuses, or of
// another scheme, is not followed.
TEST(HttpClient, RedirectsChangeMethodAndHeadersAsBrowsersDo) {
  std::string first_base, other_base;  // set before any request
  auto redirect = [](const std::string& target, const std::string& to) -> std::optional<ServedAnswer> {
    // "/<code>/<where>": answers <code> with Location <to> + "/end".
    if (target.size() < 5 || target[0] != '/' || target[4] != '/') return std::nullopt;
    int code = std::stoi(target.substr(1, 3));
    return ServedAnswer{code, std::string(reason_phrase(code)), {{"Location", to + "/end"}}, ""};
  };
  LocalHttpServer other([&](const ServedRequest& req) {
    if (req.target == "/back") return ServedAnswer{307, "Temporary Redirect", {{"Location", first_base + "/end"}}, ""};
    return ServedAnswer{200, "OK", {}, "other"};
  });
  LocalHttpServer first([&](const ServedRequest& req) {
    if (req.target.ends_with("/same")) return *redirect(req.target, first_base);
    if (req.target.ends_with("/other")) return *redirect(req.target, other_base);
    if (req.target == "/bounce") return ServedAnswer{307, "Temporary Redirect", {{"Location", other_base + "/back"}}, ""};
    if (req.target == "/ftp") return ServedAnswer{302, "Found", {{"Location", "ftp://127.0.0.1/x"}}, ""};
    if (req.target == "/bad") return ServedAnswer{302, "Found", {{"Location", "http://[::1/x"}}, ""};
    return ServedAnswer{200, "OK", {}, "first"};
  });
  first_base = first.base_url();
  other_base = other.base_url();

  struct Case {
    const char* method;
    const char* path;
    const char* final_method;
    bool keeps_body;  // body and content-type
    bool keeps_auth;
    const char* final_path;  // on `first`, or "other:<path>"
  } cases[] = {
      {"POST", "/301/same", "GET", false, true, "/end"},
      {"POST", "/302/same", "GET", false, true, "/end"},
      {"POST", "/303/same", "GET", false, true, "/end"},
      {"POST", "/307/same", "POST", true, true, "/end"},
      {"POST", "/308/other", "POST", true, false, "other:/end"},
      {"PATCH", "/302/same", "PATCH", true, true, "/end"},
      {"PATCH", "/303/other", "GET", false, false, "other:/end"},
      {"HEAD", "/303/same", "HEAD", false, true, "/end"},
      {"POST", "/bounce", "POST", true, false, "/end"},
  };
  auto client = curl_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const bool head = std::string_view(c.method) == "HEAD";
    Headers headers{{"authorization", "Bearer secret"}, {"x-kept", "k"}};
    if (!head) headers.push_back({"content-type", "text/plain"});
    SendResult r = client->send(make(c.method, first_base + c.path, headers, head ? "" : "payload"));
    ASSERT_TRUE(r.ok()) << r.error.to_string();
    std::string_view final_path(c.final_path);
    const bool on_other = final_path.starts_with("other:");
    if (on_other) final_path.remove_prefix(6);
    const ServedRequest seen = (on_other ? other : first).requests().back();
    EXPECT_EQ(r.response->url, (on_other ? other_base : first_base) + std::string(final_path));
    EXPECT_EQ(seen.target, final_path);
    EXPECT_EQ(seen.method, c.final_method);
    EXPECT_EQ(seen.body, c.keeps_body ? "payload" : "");
    EXPECT_EQ(seen.header("content-type") != nullptr, c.keeps_body);
    EXPECT_EQ(seen.header("authorization") != nullptr, c.keeps_auth);
    EXPECT_NE(seen.header("x-kept"), nullptr);
  }

  struct Refused {
    const char* path;
    std::string error;
  } refused[] = {
      {"/ftp", "error following redirect for url (ftp://127.0.0.1/x): URL scheme is not allowed"},
      {"/bad", "error following redirect for url (http://[::1/x): invalid IPv6 address"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.path);
    SendResult r = client->send(make("GET", first_base + c.path));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, ErrorKind::Redirect);
    EXPECT_EQ(r.error.to_string(), c.error);
  }
}

// Credentials in a Location's user part go to that URL's origin, also on a
// hop that the URL Standard resolves against it, and to no other origin.
TEST(HttpClient, LocationCredentialsStayWithTheirOrigin) {
  std::string base, other;  // set before any request
  LocalHttpServer server([&](const ServedRequest& req) {
    if (req.target == "/one") return ServedAnswer{302, "Found", {{"Location", other + "/two"}}, ""};
    if (req.target == "/two") return ServedAnswer{302, "Found", {{"Location", "/three"}}, ""};
    if (req.target == "/three") return ServedAnswer{302, "Found", {{"Location", base + "/four"}}, ""};
    return ServedAnswer{200, "OK", {}, "end"};
  });
  base = server.base_url();
  other = "http://u:pw@localhost:" + base.substr(base.rfind(':') + 1);
  SendResult r = curl_client()->send(make("GET", base + "/one"));
  ASSERT_TRUE(r.ok()) << r.error.to_string();
  std::vector<std::string> seen;
  for (const ServedRequest& req : server.requests()) {
    const std::string* auth = req.header("authorization");
    seen.push_back(req.target + (auth ? " " + *auth : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/one", "/two Basic dTpwdw==", "/three Basic dTpwdw==", "/four"}));
}

// The total timeout bounds the request with all its redirects.
TEST(HttpClient, TimeoutCoversEveryRedirect) {
  LocalHttpServer server([](const ServedRequest& req) {
    int n = std::stoi(req.target.substr(1));
    ServedAnswer slow{307, "Temporary Redirect", {{"Location", "/" + std::to_string(n + 1)}}, ""};
    slow.delay = std::chrono::milliseconds(150);
    return slow;
  });
  auto client = curl_client();
  SendResult r = client->send(make("GET", server.base_url() + "/0", {}, {}, std::chrono::milliseconds(500)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error.timed_out) << r.error.to_string();
  EXPECT_LE(server.requests().size(), 4u);
  // The failure names the total and the hop it cut short.
  const std::string last = server.requests().back().target;
  EXPECT_EQ(r.error.to_string(), "error sending request for url (" + server.base_url() + last +
                                     "): the request's total timeout of 500 milliseconds ran out");
}

// The next hop is the Location as the URL parser reads it against the URL
// that answered: the request goes where a browser would go, and the
// response names that URL (with the fragment, which is never sent).
TEST(HttpClient, LocationIsReadAsTheUrlParserReadsIt) {
  struct Case {
    std::string location;  // "{authority}" is the server's "127.0.0.1:<port>"
    std::string target;    // what the second request asks for
    std::string url;       // of the response, after "http://{authority}"
  } cases[] = {
      {"#top", "/dir/page", "/dir/page#top"},
      {"http:host.test/p", "/dir/host.test/p", "/dir/host.test/p"},
      {"http:u:pw@host.test/p", "/dir/u:pw@host.test/p", "/dir/u:pw@host.test/p"},
      {"\\\\{authority}\\p", "/p", "/p"},
      {"/p?a b", "/p?a%20b", "/p?a%20b"},
      {"/////{authority}/mouse", "/mouse", "/mouse"},
      {"10.0.0.7:8080/foo.html", "/dir/10.0.0.7:8080/foo.html", "/dir/10.0.0.7:8080/foo.html"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::atomic<int> served{0};
    std::string location;
    LocalHttpServer server([&](const ServedRequest&) {
      if (served++ == 0) return ServedAnswer{302, "Found", {{"Location", location}}, ""};
      return ServedAnswer{200, "OK", {}, "there"};
    });
    const std::string authority = server.base_url().substr(7);
    location = c.location;
    if (auto at = location.find("{authority}"); at != std::string::npos) location.replace(at, 11, authority);
    SendResult r = curl_client()->send(make("GET", server.base_url() + "/dir/page"));
    ASSERT_TRUE(r.ok()) << r.error.to_string();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, c.target);
    EXPECT_EQ(seen[1].header("authorization"), nullptr);
    EXPECT_EQ(r.response->url, server.base_url() + c.url);
  }
}

TEST(HttpClient, ProxyFromUpperCaseHttpProxyAndNoProxy) {
  // The "proxy" is a plain server that answers whatever it is asked: a
  // request that went through it has an absolute URL as its target.
  LocalHttpServer proxy([](const ServedRequest&) { return ServedAnswer{200, "OK", {}, "via proxy"}; });
  auto client = curl_client();
  ::setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  SendResult r = client->send(make("GET", "http://engine.example.invalid/x"));
  ASSERT_TRUE(r.ok()) << r.error.to_string();
  EXPECT_EQ(r.response->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://engine.example.invalid/x");

  // NO_PROXY sends matching hosts direct (to a local server here, so that
  // nothing is looked up or sent off this machine).
  LocalHttpServer direct_server([](const ServedRequest&) { return ServedAnswer{200, "OK", {}, "direct"}; });
  ::setenv("NO_PROXY", "example.com,127.0.0.1", 1);
  SendResult direct = client->send(make("GET", direct_server.base_url() + "/x"));
  ASSERT_TRUE(direct.ok()) << direct.error.to_string();
  EXPECT_EQ(direct.response->body, "direct");
  EXPECT_EQ(direct_server.requests()[0].target, "/x");
  EXPECT_EQ(proxy.requests().size(), 1u);
  // Lower-case names work too.
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ASSERT_TRUE(client->send(make("GET", "http://engine.example.invalid/y")).ok());
  EXPECT_EQ(proxy.requests().size(), 2u);
  ::unsetenv("http_proxy");
  // Under CGI (REQUEST_METHOD set) HTTP_PROXY may come from a client's
  // "Proxy:" header and is not used.
  ::setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
  ::setenv("REQUEST_METHOD", "GET", 1);
  ASSERT_TRUE(client->send(make("GET", direct_server.base_url() + "/cgi")).ok());
  EXPECT_EQ(proxy.requests().size(), 2u);
  ::unsetenv("REQUEST_METHOD");
  ::unsetenv("HTTP_PROXY");
}

// libcurl is handed the URL as our parser reads and serializes it: the
// host, port, user and password it connects with are the parser's, however
// libcurl would read the raw text. A recording proxy on 127.0.0.1 sees each
// request's absolute URL, so nothing is looked up or sent off this machine.
TEST(HttpClient, LibcurlGetsTheParsersUrl) {
  LocalHttpServer proxy([](const ServedRequest&) { return ServedAnswer{200, "OK", {}, "ok"}; });
  ::setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  struct Case {
    std::string url;
    std::string target;         // the absolute URL the proxy was asked for
    std::string authorization;  // the Authorization header, or empty
  } cases[] = {
      {"http://example.com\\@127.0.0.1:9/", "http://example.com/@127.0.0.1:9/", ""},
      {"http://127.0.0.1:9\\@example.com/", "http://127.0.0.1:9/@example.com/", ""},
      {"http://h.invalid\\u:Secret6@127.0.0.1:9/", "http://h.invalid/u:Secret6@127.0.0.1:9/", ""},
      {"http://u:P\tW@h.invalid/", "http://h.invalid/", "Basic dTpQVw=="},
      {"http://a@b:c:d@h.invalid/", "http://h.invalid/", "Basic YUBiOmM6ZA=="},
      {"HTTP:\\\\H.invalid:80\\a/./b/../c d?x y'#frag", "http://h.invalid/a/c%20d?x%20y%27", ""},
      {"http://M\xC3\xBCnchen.invalid:8080/", "http://xn--mnchen-3ya.invalid:8080/", ""},
  };
  auto client = curl_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::size_t before = proxy.requests().size();
    SendResult r = client->send(make("GET", c.url));
    ASSERT_TRUE(r.ok()) << r.error.to_string();
    ASSERT_EQ(proxy.requests().size(), before + 1);
    const ServedRequest seen = proxy.requests().back();
    EXPECT_EQ(seen.target, c.target);
    const std::string* auth = seen.header("authorization");
    EXPECT_EQ(auth ? *auth : std::string(), c.authorization);
  }

  // Text the parser refuses goes nowhere: the failure is a build failure with
  // the parser's description, and the URL in it shows no password.
  struct Refused {
    std::string url;
    std::string error;  // the failure text, or its start where libcurl words it
  } refused[] = {
      {"//u:Secret1@127.0.0.1:9/", "builder error for url (//u:***@127.0.0.1:9/): relative URL without a base"},
      {"http://u:Secret1@127.0.0.1:99999/",
       "builder error for url (http://u:***@127.0.0.1:99999/): invalid port number"},
      {"http://exa mple.com\\@127.0.0.1:9/",
       "builder error for url (http://exa mple.com\\@127.0.0.1:9/): invalid domain character"},
      {"file://u:Secret1@host/x", "builder error for url (file://u:***@host/x): invalid domain character"},
      {"u:Secret1@127.0.0.1:9", "builder error for url (u:***@127.0.0.1:9): URL scheme is not allowed"},
      // The parser reads user "127.0.0.1" and password "9\0:pw" for host
      // example.com; libcurl will not send a NUL in credentials.
      {std::string("http://127.0.0.1:9\0:pw@example.com/", 35), "builder error for url (http://127.0.0.1:***@example.com/)"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.url);
    SendResult r = client->send(make("GET", c.url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, ErrorKind::Builder);
    EXPECT_TRUE(r.error.to_string().starts_with(c.error)) << r.error.to_string();
  }
  EXPECT_EQ(proxy.requests().size(), std::size(cases));
  ::unsetenv("HTTP_PROXY");
}

// Every encoding libcurl decodes is asked for, once, and answers in them
// arrive decoded; a request may ask for others itself.
TEST(HttpClient, CompressedAnswersArriveDecoded) {
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\x48\xca\x4f\xa9"
                         "\x04\x00\x81\x21\x6f\xed\x0c\x00\x00\x00", 32);
  const std::string deflate("\x78\x9c\x4b\x49\x4d\xce\x4f\x49\x4d\x51\x48\xca\x4f\xa9\x04\x00\x1d\xc9\x04\x97", 20);
  LocalHttpServer server([&](const ServedRequest& req) {
    const std::string& encoding = req.target.substr(1);
    return ServedAnswer{200, "OK", {{"Content-Encoding", encoding}}, encoding == "gzip" ? gzip : deflate};
  });
  auto client = curl_client();
  struct Case {
    const char* encoding;  // of the answer
    Headers headers;       // of the request
    const char* sent;      // the accept-encoding sent; null: every encoding libcurl decodes
  } cases[] = {
      {"gzip", {}, nullptr},
      {"deflate", {}, nullptr},
      {"gzip", {{"Accept-Encoding", "gzip"}}, "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + (c.sent ? " asked for" : ""));
    SendResult r = client->send(make("GET", server.base_url() + "/" + c.encoding, c.headers));
    ASSERT_TRUE(r.ok()) << r.error.to_string();
    EXPECT_EQ(r.response->body, "decoded body");
    const ServedRequest seen = server.requests().back();
    std::size_t count = 0;
    for (const auto& [name, value] : seen.headers) count += name == "accept-encoding";
    EXPECT_EQ(count, 1u);
    ASSERT_NE(seen.header("accept-encoding"), nullptr);
    if (c.sent) {
      EXPECT_EQ(*seen.header("accept-encoding"), c.sent);
    } else {
      EXPECT_NE(seen.header("accept-encoding")->find("gzip"), std::string::npos);
      EXPECT_NE(seen.header("accept-encoding")->find("deflate"), std::string::npos);
    }
  }
}

// Requests of one client share its pooled handle one after another; each is
// sent with its own URL, method, body, headers and timeout, whatever the
// earlier requests set, and its answer names the URL it came from.
TEST(HttpClient, PooledHandleKeepsNothingOfAnEarlierRequest) {
  LocalHttpServer server([](const ServedRequest& req) {
    if (req.target == "/redirect") return ServedAnswer{307, "Temporary Redirect", {{"Location", "/target"}}, ""};
    auto delay = std::chrono::milliseconds(req.target == "/slow" ? 500 : 0);
    return ServedAnswer{200, "OK", {}, "ok", delay};
  });
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto client = curl_client(options);
  const std::string base = server.base_url();
  const Headers custom = {{"x-custom", "1"}, {"authorization", "Bearer t"}, {"accept", "text/csv"},
                          {"content-type", "text/plain"}};
  // The same names with other values.
  const Headers other_values = {{"x-custom", "2"}, {"authorization", "Bearer u"}, {"accept", "text/html"},
                                {"content-type", "text/plain"}};
  // Our parser takes this host; libcurl refuses it, so nothing is looked up.
  const std::string refused_by_libcurl = "http://a!b.invalid/";
  struct Step {
    Request request;
    bool succeeds;               // a failure is a timeout, or for refused_by_libcurl a build failure
    std::string method;          // as the server saw it
    std::string body;
    std::string accept;          // the accept header sent
    bool has_custom;             // x-custom and authorization were sent
    std::string redirected_to = {};  // the path the answer came from, when not the request's URL
  } steps[] = {
      {make("POST", base + "/slow", custom, "payload", std::chrono::seconds(5)), true, "POST", "payload", "text/csv", true},
      // No body, no headers, and the client's 300 ms again.
      {make("GET", base + "/slow"), false, "", "", "", false},
      {make("GET", base + "/fast"), true, "GET", "", "*/*", false},
      {make("PUT", base + "/fast", custom, "put body"), true, "PUT", "put body", "text/csv", true},
      {make("PUT", base + "/fast", other_values, "put body"), true, "PUT", "put body", "text/html", true},
      {make("GET", base + "/fast"), true, "GET", "", "*/*", false},
      {make("HEAD", base + "/fast"), true, "HEAD", "", "*/*", false},
      {make("POST", base + "/fast", {}, "after head"), true, "POST", "after head", "*/*", false},
      {make("GET", refused_by_libcurl), false, "", "", "", false},
      {make("DELETE", base + "/fast"), true, "DELETE", "", "*/*", false},
      {make("GET", base + "/redirect"), true, "GET", "", "*/*", false, "/target"},
      {make("GET", base + "/target"), true, "GET", "", "*/*", false},
      {make("POST", base + "/fast", {}, ""), true, "POST", "", "*/*", false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.request.method + " " + step.request.url);
    std::size_t before = server.requests().size();
    SendResult r = client->send(step.request);
    ASSERT_EQ(r.ok(), step.succeeds) << r.error.to_string();
    if (!step.succeeds) {
      if (step.request.url == refused_by_libcurl)
        EXPECT_EQ(r.error.kind, ErrorKind::Builder) << r.error.to_string();
      else
        EXPECT_TRUE(r.error.timed_out) << r.error.to_string();
      continue;
    }
    EXPECT_EQ(r.response->url, step.redirected_to.empty() ? step.request.url : base + step.redirected_to);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + (step.redirected_to.empty() ? 1 : 2));
    const ServedRequest& got = seen.back();
    EXPECT_EQ(got.method, step.method);
    EXPECT_EQ(got.body, step.body);
    // Every method but GET and HEAD sends its body, an empty one included.
    const std::string* length = got.header("content-length");
    if (step.method == "GET" || step.method == "HEAD")
      EXPECT_EQ(length, nullptr);
    else
      EXPECT_EQ(length ? *length : "", std::to_string(step.body.size()));
    const std::string* type = got.header("content-type");
    EXPECT_EQ(type != nullptr && *type == "text/plain", step.has_custom);
    EXPECT_EQ(got.header("x-custom") != nullptr, step.has_custom);
    EXPECT_EQ(got.header("authorization") != nullptr, step.has_custom);
    ASSERT_NE(got.header("accept"), nullptr);
    EXPECT_EQ(*got.header("accept"), step.accept);
  }

  // A client without a timeout of its own: after a request with one, the
  // next has none.
  auto unbounded = curl_client();
  SendResult bounded = unbounded->send(make("GET", base + "/slow", {}, {}, std::chrono::milliseconds(200)));
  ASSERT_FALSE(bounded.ok());
  EXPECT_TRUE(bounded.error.timed_out);
  SendResult waited = unbounded->send(make("GET", base + "/slow"));
  EXPECT_TRUE(waited.ok()) << waited.error.to_string();
}

// Proxy and certificate settings come from the environment of each request;
// a pooled handle that had others before does not keep them.
TEST(HttpClient, PooledHandleFollowsProxyAndCertificateSettings) {
  LocalHttpServer proxy([](const ServedRequest&) { return ServedAnswer{200, "OK", {}, "via proxy"}; });
  LocalHttpServer direct([](const ServedRequest&) { return ServedAnswer{200, "OK", {}, "direct"}; });
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
    ::unsetenv(name);
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(1000);
  auto client = curl_client(options);
  auto body = [&](const std::string& url) {
    SendResult r = client->send(make("GET", url));
    return r.ok() ? r.response->body : r.error.to_string();
  };
  ::setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
  EXPECT_EQ(body(direct.base_url() + "/a"), "via proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(body(direct.base_url() + "/b"), "direct");
  ::setenv("ALL_PROXY", proxy.base_url().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  EXPECT_EQ(body(direct.base_url() + "/c"), "direct");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(body(direct.base_url() + "/d"), "via proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(body(direct.base_url() + "/e"), "direct");

  // A certificate file that does not exist fails the TLS set-up; once
  // SSL_CERT_FILE is gone again, the handshake is tried (with a server that
  // speaks no TLS, so it fails otherwise).
  tavlo::testing::RawReplyServer plain("HTTP/1.1 400 Bad Request\r\n\r\n");
  const std::string https = "https" + plain.base_url().substr(4) + "/";
  ::setenv("SSL_CERT_FILE", "/nonexistent/tavlo-test-ca.pem", 1);
  SendResult bad = client->send(make("GET", https));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error.detail.find("/nonexistent/tavlo-test-ca.pem"), std::string::npos) << bad.error.to_string();
  ::unsetenv("SSL_CERT_FILE");
  SendResult after = client->send(make("GET", https));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error.detail.find("tavlo-test-ca.pem"), std::string::npos) << after.error.to_string();
  EXPECT_EQ(after.error.detail.find("certificate file"), std::string::npos) << after.error.to_string();
}

// A checked URL is sent as it was parsed; `url` is then not read. Its scheme
// is judged like any other.
TEST(HttpClient, CheckedUrlIsSentAsParsed) {
  LocalHttpServer proxy([](const ServedRequest&) { return ServedAnswer{200, "OK", {}, "ok"}; });
  ::setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto client = curl_client();

  std::shared_ptr<const CheckedUrl> checked = CheckedUrl::parse("HTTP://U:P@Engine.invalid:80/a/../b c");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->text(), "http://U:P@engine.invalid/b%20c");
  EXPECT_EQ(checked->scheme(), "http");
  EXPECT_TRUE(checked->has_password());
  Request req = make("GET", "not a url at all");
  req.checked_url = checked;
  SendResult r = client->send(req);
  ASSERT_TRUE(r.ok()) << r.error.to_string();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://engine.invalid/b%20c");

  std::string error;
  EXPECT_FALSE(CheckedUrl::parse("http://u:Secret1@127.0.0.1:99999/", &error));
  EXPECT_EQ(error, "invalid port number");
  std::shared_ptr<const CheckedUrl> ftp = CheckedUrl::parse("ftp://u:Secret1@127.0.0.1/x");
  ASSERT_TRUE(ftp);
  req.checked_url = ftp;
  SendResult refused = client->send(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.to_string(), "builder error for url (ftp://u:***@127.0.0.1/x): URL scheme is not allowed");
  EXPECT_EQ(proxy.requests().size(), 1u);
  ::unsetenv("HTTP_PROXY");
}

TEST(HttpText, StatusTextAndHeaderValues) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_TRUE(is_valid_header_value("a\tb \x80\xff"));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
  EXPECT_EQ(mask_url_credentials("https://user:secret@host/p"), "https://user:***@host/p");
  EXPECT_EQ(mask_url_credentials("https://host/p?a=b@c"), "https://host/p?a=b@c");
}

TEST(HttpText, DecodesByCharsetAndByteOrderMark) {
  EXPECT_EQ(content_type_charset("text/csv; charset=\"ISO-8859-1\""), "iso-8859-1");
  EXPECT_EQ(content_type_charset("text/csv"), "");
  EXPECT_EQ(decode_text("caf\xe9", "latin1"), "caf\xc3\xa9");
  EXPECT_EQ(decode_text("\x80", "windows-1252"), "\xe2\x82\xac");
  EXPECT_EQ(decode_text("caf\xc3\xa9", "no-such-label"), "caf\xc3\xa9");
  EXPECT_EQ(decode_text("\xEF\xBB\xBF" "a", "latin1"), "a");  // the mark wins over the label
  EXPECT_EQ(decode_text(std::string("\xFF\xFE" "a\0", 4), ""), "a");
  EXPECT_EQ(decode_text(std::string("a\0", 2), "utf-16le"), "a");
  EXPECT_EQ(decode_text("a\xff" "b\xe2\x82", ""), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// A body that needs no decoding is moved; any other is decoded as above.
TEST(HttpText, OwnedTextIsMovedWhenAlreadyUtf8) {
  struct Case {
    std::string body;
    const char* label;
    bool moved;
    std::string expected;
  } cases[] = {
      {"plain ASCII text, long enough to live on the heap", "", true, ""},
      {"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80 and more text after it", "utf-8", true, ""},
      {"caf\xc3\xa9 under an unknown label stays as it is", "no-such-label", true, ""},
      {"caf\xe9 in latin1, which is decoded to UTF-8 text", "latin1", false,
       "caf\xc3\xa9 in latin1, which is decoded to UTF-8 text"},
      {"\xEF\xBB\xBF" "a byte-order mark that is dropped", "", false, "a byte-order mark that is dropped"},
      {"eight bytes then a bad one \xff and a cut one \xe2\x82", "", false,
       "eight bytes then a bad one \xef\xbf\xbd and a cut one \xef\xbf\xbd"},
  };
  for (Case& c : cases) {
    std::string expected = c.moved ? c.body : c.expected;
    const char* buffer = c.body.data();
    std::string out = decode_owned_text(std::move(c.body), c.label);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.data() == buffer, c.moved) << expected;
  }
}

}  // namespace
