#include "http/http.h"

#include "http/hops.h"
#include "sync/lock.h"
#include "text/debug_quote.h"
#include "text/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace tavlo::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  return true;
}

namespace {

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!token || c == 0) return false;
  }
  return true;
}

}  // namespace

std::string_view error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Builder: return "builder error";
    case ErrorKind::Request: return "error sending request";
    case ErrorKind::Redirect: return "error following redirect";
    case ErrorKind::Body: return "request or response body error";
    case ErrorKind::Decode: return "error decoding response body";
  }
  return "error sending request";
}

std::string Error::to_string() const {
  std::string out(error_kind_text(kind));
  if (!url.empty()) {
    out += " for url (";
    out += mask_url_credentials(url);
    out += ")";
  }
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

std::string mask_url_credentials(std::string_view url) { return mask_url_password(url); }

std::shared_ptr<const CheckedUrl> CheckedUrl::make(const ParsedUrl& url) {
  bool has_password = url.password && !url.password->empty();
  std::string origin = url.scheme + "://" + url.host.value_or(std::string());
  if (url.port) {
    origin += ':';
    origin += std::to_string(*url.port);
  }
  return std::make_shared<const CheckedUrl>(Made{}, serialize_url(url), url.scheme, std::move(origin), has_password);
}

std::shared_ptr<const CheckedUrl> CheckedUrl::parse(std::string_view text, std::string* error) {
  UrlParseResult parsed = parse_url(text);
  if (!parsed.url) {
    if (error != nullptr) *error = std::move(parsed.error);
    return nullptr;
  }
  return make(*parsed.url);
}

std::shared_ptr<const CheckedUrl> CheckedUrl::resolve_location(std::string_view location, const CheckedUrl& base,
                                                               std::string* error) {
  // The base is a serialization of the parser's: it parses to the same URL.
  UrlParseResult base_url = parse_url(base.text());
  if (!base_url.url) {
    if (error != nullptr) *error = std::move(base_url.error);
    return nullptr;
  }
  UrlParseResult parsed = parse_url(location, *base_url.url);
  if (!parsed.url) {
    if (error != nullptr) *error = std::move(parsed.error);
    return nullptr;
  }
  // A Location without a fragment keeps the one of the URL it redirects from.
  if (!parsed.url->fragment && base_url.url->fragment) parsed.url->fragment = std::move(base_url.url->fragment);
  return make(*parsed.url);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(int status) {
  std::string out = std::to_string(status);
  std::string_view phrase = reason_phrase(status);
  out += ' ';
  out += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
  return out;
}

std::string content_type_charset(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return lowered(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// ---------------------------------------------------------------------------
// libcurl client

namespace {

std::once_flag g_curl_init_once;
CURLcode g_curl_init_code = CURLE_OK;

CURLcode curl_global() {
  std::call_once(g_curl_init_once, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_curl_init_code;
}

// The value of the first set, non-empty variable among `names`.
std::optional<std::string> env_first(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

// The proxy for a request URL of this scheme, from the environment. Upper-case
// names are read before lower-case ones. HTTP_PROXY is not read when
// REQUEST_METHOD is set (a CGI environment, where a client's "Proxy" header
// would arrive as HTTP_PROXY).
std::string proxy_for_scheme(const std::string& scheme) {
  std::optional<std::string> proxy;
  if (scheme == "http") {
    if (std::getenv("REQUEST_METHOD") == nullptr)
      proxy = env_first({"HTTP_PROXY", "http_proxy"});
    else
      proxy = env_first({"http_proxy"});
  } else if (scheme == "https") {
    proxy = env_first({"HTTPS_PROXY", "https_proxy"});
  }
  if (!proxy) proxy = env_first({"ALL_PROXY", "all_proxy"});
  return proxy.value_or(std::string());
}

// The sockets of every connection our clients have open, each with its
// owner (the transfer state of the pooled handle whose connections it
// serves). A forked child shares them with its parent: the child closes its
// copies at once (which sends nothing: the parent's are still open) and
// never uses, nor cleans up, the pooled handles that wrap them, so no
// request, reply or TLS alert of the child's can cross into the parent's
// connections, and nothing of those handles reaches the sockets the child
// opens later under the same numbers.
class OpenSockets {
 public:
  static OpenSockets& get() {
    static OpenSockets* s = [] {
      auto* made = new OpenSockets();  // never freed: sockets may close during static destruction
      pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *s;
  }

  // False when there is no memory to note it.
  bool add(curl_socket_t fd, const void* owner) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    try {
      open_.push_back(Open{.fd = fd, .owner = owner});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  void remove(curl_socket_t fd) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.fd == fd; });
    if (it != open_.end()) {
      *it = open_.back();
      open_.pop_back();
    }
  }

  // Notes the addresses of each of `owner`'s sockets that is connected and
  // not yet named. Called as a request goes out on a new connection, while
  // its socket is surely connected: once its peer has reset it, a socket's
  // peer address can no longer be read.
  void name_connected(const void* owner) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    for (Open& o : open_)
      if (o.owner == owner) name(o);
  }

  // The socket of `owner`'s whose own address is `local_ip` port
  // `local_port` and whose peer's is `peer_ip` port `peer_port`, as libcurl
  // writes them; CURL_SOCKET_BAD when there is none.
  curl_socket_t find(const void* owner, const char* local_ip, int local_port, const char* peer_ip,
                     int peer_port) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    for (Open& o : open_) {
      if (o.owner != owner || !name(o)) continue;
      if (address_is(o.local, local_ip, local_port) && address_is(o.peer, peer_ip, peer_port)) return o.fd;
    }
    return CURL_SOCKET_BAD;
  }

 private:
  struct Open {
    curl_socket_t fd;
    const void* owner;
    bool named = false;  // local and peer hold the socket's addresses
    sockaddr_storage local{};
    sockaddr_storage peer{};
  };

  // Whether `o` holds its socket's addresses, reading them first when it
  // does not yet; false while the socket is not connected (nor, once reset,
  // any more). A connected socket's addresses stay as they are.
  static bool name(Open& o) noexcept {
    if (o.named) return true;
    socklen_t local_size = sizeof o.local, peer_size = sizeof o.peer;
    if (::getsockname(o.fd, reinterpret_cast<sockaddr*>(&o.local), &local_size) != 0 ||
        ::getpeername(o.fd, reinterpret_cast<sockaddr*>(&o.peer), &peer_size) != 0)
      return false;
    o.named = true;
    return true;
  }

  // Whether `address` is `ip` port `port`.
  static bool address_is(const sockaddr_storage& address, const char* ip, int port) {
    if (ip == nullptr) return false;
    if (address.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
      in_addr want{};
      return ntohs(in->sin_port) == port && ::inet_pton(AF_INET, ip, &want) == 1 &&
             std::memcmp(&want, &in->sin_addr, sizeof want) == 0;
    }
    if (address.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
      in6_addr want{};
      return ntohs(in6->sin6_port) == port && ::inet_pton(AF_INET6, ip, &want) == 1 &&
             std::memcmp(&want, &in6->sin6_addr, sizeof want) == 0;
    }
    return false;
  }

  static void prepare() { get().mu_.lock(); }
  static void parent() { get().mu_.unlock(); }
  static void child() {
    OpenSockets& s = get();
    for (const Open& o : s.open_) ::close(o.fd);
    s.open_.clear();
    ::new (&s.mu_) std::mutex();
  }

  std::mutex mu_;
  std::vector<Open> open_;
};

curl_socket_t open_socket(void* owner, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD && !OpenSockets::get().add(fd, owner)) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void*, curl_socket_t fd) {
  OpenSockets::get().remove(fd);
  return ::close(fd);
}

// Owners of libcurl's objects, each freed by its own clean-up function.
template <auto Free>
struct CurlDeleter {
  template <class T>
  void operator()(T* p) const {
    static_cast<void>(Free(p));
  }
};
using Easy = std::unique_ptr<CURL, CurlDeleter<curl_easy_cleanup>>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter<curl_url_cleanup>>;
using Slist = std::unique_ptr<curl_slist, CurlDeleter<curl_slist_free_all>>;
using Share = std::unique_ptr<CURLSH, CurlDeleter<curl_share_cleanup>>;
using Multi = std::unique_ptr<CURLM, CurlDeleter<curl_multi_cleanup>>;

// The most field lines one transfer takes: the final head's, an interim
// (1xx) head's and the trailer's together, as Python's http.client (which
// refuses a head of more than 100) and hyper do. libcurl's lookup of each
// field walks all it stored, so reading k fields costs k times their number.
constexpr std::size_t kMaxFieldLines = 100;

// Where the header callback is in an attempt's answer.
enum class HeadState : std::uint8_t {
  StatusLine,  // a head's status line comes next (the first head's, or one after an interim head)
  Fields,      // a head's field lines, up to the line that ends it
  Ended,       // the final head ended: trailer lines may follow
};

// How much of a refused status line, field name or Content-Length a
// message quotes.
constexpr std::size_t kMaxQuoted = 200;

// Why the header callback stopped a transfer.
enum class HeadFault : std::uint8_t {
  None,
  TooManyFields,
  BadStatusLine,
  UnnamedField,
  BadFieldName,
  BareCr,
  BadContentLength,
  ContentLengthTooLarge,
  ChunkedTwice,
};

// What a body's announced length reserves ahead of the bytes that arrived
// is kept in proportion to them, for the number is the peer's to choose: at
// most kMaxReserve or three times what arrived, whichever is more, and never
// past that length. A body announced longer than the bound allows is held
// first (StagedBody), until a quarter of it has arrived or no more than
// kMaxReserve is left to come; then its whole length is reserved, once, and
// what was held is copied in. A Content-Length of 4 GB on a body of 2 bytes
// reserves one block of the staging, not 4 GB.
constexpr std::size_t kMaxReserve = std::size_t{128} << 20;

// The first bytes of a body whose length cannot be reserved yet, held in
// blocks mapped from the system one at a time. Each block is unmapped as
// soon as it has been copied on, the rest when the body is dropped: none
// stays with the process, as blocks of malloc's may after they are freed.
class StagedBody {
 public:
  static constexpr std::size_t kBlock = std::size_t{8} << 20;

  StagedBody() = default;
  StagedBody(StagedBody&& other) noexcept
      : blocks_(std::exchange(other.blocks_, {})), size_(std::exchange(other.size_, 0)) {}
  StagedBody& operator=(StagedBody&& other) noexcept {
    if (this != &other) {
      release();
      blocks_ = std::exchange(other.blocks_, {});
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~StagedBody() { release(); }

  std::size_t size() const { return size_; }

  // False when no memory is left for it.
  bool append(const char* data, std::size_t n) {
    while (n > 0) {
      const std::size_t used = size_ % kBlock;
      if (used == 0) {
        void* block = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return false;
        try {
          blocks_.push_back(static_cast<char*>(block));
        } catch (const std::bad_alloc&) {
          ::munmap(block, kBlock);
          return false;
        }
      }
      const std::size_t k = std::min(n, kBlock - used);
      std::memcpy(blocks_.back() + used, data, k);
      size_ += k;
      data += k;
      n -= k;
    }
    return true;
  }

  // Hands what is held to `take(data, n)`, block by block in order, and
  // unmaps each block once taken; empty afterwards. `take` may throw: what
  // is left is then still freed with this.
  template <class Take>
  void drain(Take take) {
    std::size_t left = size_;
    for (char*& block : blocks_) {
      const std::size_t k = std::min(left, kBlock);
      take(static_cast<const char*>(block), k);
      ::munmap(block, kBlock);
      block = nullptr;
      left -= k;
    }
    blocks_.clear();
    size_ = 0;
  }

 private:
  void release() noexcept {
    for (char* block : blocks_)
      if (block != nullptr) ::munmap(block, kBlock);
    blocks_.clear();
    size_ = 0;
  }

  std::vector<char*> blocks_;
  std::size_t size_ = 0;
};

struct Transfer {
  CURL* easy = nullptr;  // the handle this transfer runs on
  BodySink* sink = nullptr;
  std::string body;
  HeadState head = HeadState::StatusLine;
  // The final head's fields, taken as it ended (libcurl 7.88 later adds an
  // HTTP/2 trailer's fields to its store as header fields, and unfolds an
  // HTTP/1.1 trailer line that starts with a blank into the head's last field).
  Headers fields;
  std::size_t field_lines = 0;  // of the whole transfer, every attempt's
  HeadFault fault = HeadFault::None;
  // What the fault quotes: the status line, field name or Content-Length refused.
  std::string fault_text;
  bool interim_ended = false;  // an interim (1xx) head ended, and no status line came after it
  // A line of the current head has a CR that no LF follows; fault_text then
  // holds that line's text before its colon.
  bool bare_cr = false;
  bool https = false;  // the hop's URL is https (HTTP/2 only goes over TLS)
  bool bodiless = false;  // the hop's method is HEAD: no answer to it has a body
  bool sized = false;  // the body's first bytes arrived and its buffer was chosen
  // The body's announced length, once sized; 0 when unknown, and under a
  // content encoding (it is then the encoded body's).
  std::size_t announced = 0;
  std::size_t arrived = 0;  // bytes of the body handed over so far
  bool to_sink = false;  // the sink is yet to be asked for the body's buffer
  // The body goes to `staged` until its whole length may be reserved
  // (kMaxReserve).
  bool staging = false;
  StagedBody staged;
  char* sink_buffer = nullptr;  // the sink's buffer while the body goes there
  std::size_t sink_size = 0;
  std::size_t sink_used = 0;
  bool out_of_memory = false;  // the body could not be kept: the transfer was stopped
  // The request goes out at most once (its method is not idempotent):
  // libcurl sends it again on a new connection when a kept one ends before
  // any response, though the server may have read and acted on it.
  bool once = false;
  bool awaiting = false;  // the request went out and no response head arrived since
  bool resend_refused = false;  // the transfer was stopped instead of sending it again
  // The transfer was stopped before its request went out, on a kept
  // connection that was spoiled (kept_connection_spoiled).
  bool spoiled_connection = false;
  // The protocol ALPN chose for the connection the request went out on
  // ("h2", "http/1.1"), when it goes out at most once over TLS; empty when
  // unknown.
  std::string_view protocol;
};

// Whether the body's whole announced length may be reserved now, ahead of
// the bytes that arrived (kMaxReserve).
bool may_reserve_whole(const Transfer& t) {
  const std::size_t left = t.announced > t.arrived ? t.announced - t.arrived : 0;
  return left <= kMaxReserve || t.arrived >= left / 3 + (left % 3 != 0);
}

// Reserves the body's whole announced length, once: the sink's buffer when
// the body is meant for it and it gives one, else `body`. `body` is empty
// then, which makes its capacity exactly that length (a std::string that
// has outgrown its inline bytes takes at least twice its capacity when it
// is reserved for more).
void reserve_whole(Transfer& t) {
  if (t.to_sink) {
    t.to_sink = false;
    if (char* buffer = t.sink->buffer(t.announced)) {
      t.sink_buffer = buffer;
      t.sink_size = t.announced;
      t.sink_used = 0;
      return;
    }
  }
  t.body.reserve(t.announced);
}

// Chooses where the body goes once its first bytes arrive (counted in
// `arrived`). A body of announced length goes to the sink's buffer when it
// is a 2xx one, the request has a sink and the sink gives one, else to
// `body`; either is reserved for the whole length (reserve_whole), at once
// or after the staging. Under a content encoding the announced length is
// the encoded body's: `body` is reserved for it, up to kMaxReserve, as a
// first guess, and grows with what arrives.
void choose_body_buffer(Transfer& t) {
  t.sized = true;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0 ||
      static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max())
    return;
  const auto size = static_cast<std::size_t>(length);
  if (find_header(t.fields, "Content-Encoding") != nullptr) {
    try {
      t.body.reserve(std::max(std::min(size, kMaxReserve), t.arrived));
    } catch (const std::bad_alloc&) {
      // Only a guess: the body still grows as it arrives.
    }
    return;
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.announced = size;
  t.to_sink = t.sink != nullptr && status >= 200 && status <= 299;
  if (may_reserve_whole(t))
    reserve_whole(t);
  else
    t.staging = true;
}

// Moves what the sink holds into `body` (a body longer or shorter than
// announced).
void leave_sink(Transfer& t) {
  t.body.assign(t.sink_buffer, t.sink_used);
  t.sink_buffer = nullptr;
}

// Appends to the body's buffer: the sink's while the bytes fit it (past
// them, what it holds moves to `body`), else `body`.
void append_body(Transfer& t, const char* data, std::size_t n) {
  if (t.sink_buffer != nullptr) {
    if (n <= t.sink_size - t.sink_used) {
      std::memcpy(t.sink_buffer + t.sink_used, data, n);
      t.sink_used += n;
      return;
    }
    leave_sink(t);
  }
  t.body.append(data, n);
}

// Ends the staging: the body's buffer is reserved for its whole length, or,
// for a body that ended shorter than announced, `body` for what arrived;
// what was held is copied in.
void end_staging(Transfer& t, bool ended) {
  t.staging = false;
  if (ended)
    t.body.reserve(t.staged.size());
  else
    reserve_whole(t);
  t.staged.drain([&](const char* data, std::size_t n) { append_body(t, data, n); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->arrived += n;
  try {
    if (!t->sized) choose_body_buffer(*t);
    if (t->staging) {
      if (!may_reserve_whole(*t)) {
        if (t->staged.append(data, n)) return n;
        t->out_of_memory = true;
        return 0;
      }
      end_staging(*t, false);
    }
    append_body(*t, data, n);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is ending (the sink asked for the interpreter lock during its shutdown)
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  } catch (...) {
    return 0;
  }
  return n;
}

// Why a transfer stopped for want of memory for its body.
std::string out_of_memory_detail(std::size_t arrived, std::size_t announced) {
  std::string detail = "out of memory while the response body arrived: " + std::to_string(arrived);
  if (announced != 0) detail += " of its " + std::to_string(announced);
  return detail + " bytes had arrived";
}

std::string_view negotiated_protocol(CURL* easy);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `line` (with its line end) is a status line as RFC 9112 gives it:
// "HTTP/" DIGIT "." DIGIT SP 3DIGIT, then a space and the reason phrase, or
// the line's end; libcurl itself takes others (a lower-case one, say, as
// "HTTP/1.0 200"). With `h2`, libcurl's own line for an HTTP/2 answer,
// "HTTP/2 " 3DIGIT, is one too.
bool is_status_line(std::string_view line, bool h2) {
  std::size_t code = 0;  // where the status code starts
  if (line.size() >= 9 && line.starts_with("HTTP/") && is_digit(line[5]) && line[6] == '.' && is_digit(line[7]) &&
      line[8] == ' ')
    code = 9;
  else if (h2 && line.starts_with("HTTP/2 "))
    code = 7;
  else
    return false;
  if (line.size() < code + 3 || !is_digit(line[code]) || !is_digit(line[code + 1]) || !is_digit(line[code + 2]))
    return false;
  return line.size() == code + 3 || line[code + 3] == ' ' || line[code + 3] == '\r' || line[code + 3] == '\n';
}

// The final head's fields as libcurl parsed them, in arrival order, names as
// sent: neither an interim (1xx) head's, nor a proxy's answer to CONNECT, nor
// HTTP/2 pseudo-headers; a folded (obs-fold) line is part of the field it
// continues; each value as RFC 9110 gives it, without the blanks around it
// (libcurl 7.88 keeps the line end of an empty value, also when a folded
// line continues it). Read as the head ends, when libcurl holds no trailer
// field yet.
void take_fields(Transfer& t) {
  t.fields.clear();
  for (curl_header* h = nullptr; (h = curl_easy_nextheader(t.easy, CURLH_HEADER, -1, h)) != nullptr;)
    t.fields.push_back(Header{h->name, std::string(trim(h->value))});
}

// Calls `visit` with each member of the comma-separated list, without the
// blanks around it, empty ones included, until it returns false; false when
// it did.
template <class Visit>
bool each_member(std::string_view list, Visit visit) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (!visit(trim(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// What the Content-Length values of a head, joined as one list, say of the
// body's length.
enum class LengthVerdict : std::uint8_t {
  One,       // one length, as RFC 9112 section 6.3 lets a client take it
  NotOne,    // no length, or several
  TooLarge,  // one length, past 2^63-1
};

// Each member of the comma-separated list, without the blanks around it,
// is 1*DIGIT, and all are the same number ("8, 8" is 8, "08" is 8); empty
// members are ignored ("8," is 8, RFC 9110 section 5.6.1.2), but one
// member must be there. libcurl 7.88 reads only the number at the start of
// the last field ("4, 8", "4 8" and "+4" as 4), which would cut the body
// short, and takes a length past 2^63-1 as unknown, reading the body to the
// connection's end.
LengthVerdict length_verdict(std::string_view list) {
  std::string_view first;  // the first member's digits, without leading zeros
  bool any = false;
  const bool all_same = each_member(list, [&](std::string_view member) {
    if (member.empty()) return true;
    if (!std::all_of(member.begin(), member.end(), is_digit)) return false;
    member.remove_prefix(std::min(member.find_first_not_of('0'), member.size() - 1));  // "008" is 8
    if (any && member != first) return false;
    first = member;
    any = true;
    return true;
  });
  if (!all_same || !any) return LengthVerdict::NotOne;
  constexpr std::string_view kMax = "9223372036854775807";  // 2^63-1
  if (first.size() > kMax.size() || (first.size() == kMax.size() && first > kMax)) return LengthVerdict::TooLarge;
  return LengthVerdict::One;
}

// How many members of the comma-separated list are "chunked".
std::size_t chunked_count(std::string_view list) {
  std::size_t count = 0;
  each_member(list, [&](std::string_view member) {
    if (iequals(member, "chunked")) ++count;
    return true;
  });
  return count;
}

// Appends `value` to the comma-separated list `list`.
void join_list(std::string& list, bool& has_any, std::string_view value) {
  if (has_any) list += ", ";
  list += value;
  has_any = true;
}

// Why the final head's fields cannot be taken (what the fault quotes goes to
// t.fault_text), or HeadFault::None. No line of the head may hold a CR that
// no LF follows, but for CRs right before its line end (on_header reads
// those as blanks): libcurl cuts a field's value there ("Content-Length:
// 4\r8" is 4), and the rest of the value would be lost unseen (RFC 9112
// section 2.2). A field's name must be a token: libcurl files a line that
// starts with a colon as a field without a name, and "Transfer-Encoding :
// chunked" as a field named "Transfer-Encoding " that frames nothing, so
// that the chunks would be read as the body. Where the head frames a body
// (not an answer to HEAD, nor a 204 or 304): one framed by its length (no
// Transfer-Encoding) needs a Content-Length that names one length
// (length_verdict), and a Transfer-Encoding may apply chunked only once
// (RFC 9112 section 6.1): libcurl removes one layer and would hand the
// inner chunks on as the body.
HeadFault final_head_fault(Transfer& t, long status) {
  if (t.bare_cr) return HeadFault::BareCr;
  std::string lengths;  // the Content-Length fields' values, joined as one list
  std::string codings;  // the Transfer-Encoding fields' values, likewise
  bool has_length = false;
  bool transfer_coded = false;
  for (const Header& field : t.fields) {
    if (field.name.empty()) return HeadFault::UnnamedField;
    if (!is_valid_header_name(field.name)) {
      t.fault_text.assign(field.name, 0, kMaxQuoted);
      return HeadFault::BadFieldName;
    }
    if (iequals(field.name, "Transfer-Encoding"))
      join_list(codings, transfer_coded, field.value);
    else if (iequals(field.name, "Content-Length"))
      join_list(lengths, has_length, field.value);
  }
  if (t.bodiless || status == 204 || status == 304) return HeadFault::None;
  if (transfer_coded) {
    if (chunked_count(codings) <= 1) return HeadFault::None;
    t.fault_text.assign(codings, 0, kMaxQuoted);
    return HeadFault::ChunkedTwice;
  }
  if (!has_length) return HeadFault::None;
  const LengthVerdict verdict = length_verdict(lengths);
  if (verdict == LengthVerdict::One) return HeadFault::None;
  t.fault_text.assign(lengths, 0, kMaxQuoted);
  return verdict == LengthVerdict::TooLarge ? HeadFault::ContentLengthTooLarge : HeadFault::BadContentLength;
}

// The line without its line end (CRLF or LF).
std::string_view without_line_end(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

// libcurl hands each line of an answer's heads here once it has parsed it,
// and each trailer line. Any line shows that a response to the request
// arrived. Each head's status line must be one (is_status_line); the line
// that ends the final (not 1xx) head, one that starts with CR or LF as
// libcurl reads it, is where its fields are taken and judged
// (final_head_fault). Past kMaxFieldLines field lines the transfer stops.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  t->awaiting = false;
  try {
    if (t->head == HeadState::StatusLine) {
      const bool h2 = t->https && line.starts_with("HTTP/2 ") && negotiated_protocol(t->easy) != "http/1.1";
      if (!is_status_line(line, h2)) {
        t->fault = HeadFault::BadStatusLine;
        t->fault_text.assign(line.substr(0, kMaxQuoted));
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
      }
      t->head = HeadState::Fields;
      t->interim_ended = false;
      t->bare_cr = false;
      return n;
    }
    const bool ends_head = !line.empty() && (line[0] == '\r' || line[0] == '\n');
    if (t->head == HeadState::Fields && !t->bare_cr) {
      // CRs right before a field line's end are blanks at its end, which the
      // value loses (RFC 9112 section 2.2 lets a bare CR be read as a
      // space). Not so on the line that ends the head: libcurl takes any
      // line that starts with a CR as that, where a CR read as a space would
      // make it a folded line.
      std::string_view text = without_line_end(line);
      if (!ends_head)
        while (text.ends_with('\r')) text.remove_suffix(1);
      if (text.find('\r') != std::string_view::npos) {
        t->bare_cr = true;
        t->fault_text.assign(text.substr(0, std::min(text.find(':'), kMaxQuoted)));
      }
    }
    if (ends_head && t->head == HeadState::Fields) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status <= 199) {
        t->head = HeadState::StatusLine;
        t->interim_ended = true;
        t->bare_cr = false;
      } else {
        take_fields(*t);
        t->head = HeadState::Ended;
        t->fault = final_head_fault(*t, status);
        if (t->fault != HeadFault::None) return 0;
      }
    } else if (!ends_head && ++t->field_lines > kMaxFieldLines) {
      t->fault = HeadFault::TooManyFields;
      return 0;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return 0;  // out of memory: aborts the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

// Why the header callback failed a transfer, or why a transfer that libcurl
// ended without error conveys nothing (its head never ended: RFC 9112
// section 8); empty when neither.
std::string head_failure(const Transfer& t, CURLcode code) {
  switch (t.fault) {
    case HeadFault::TooManyFields:
      return "the response has more than " + std::to_string(kMaxFieldLines) +
             " header field lines (those of interim heads and trailers included)";
    case HeadFault::BadStatusLine: {
      std::string_view line = t.fault_text;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      return "the response's status line is not an HTTP/1.x status line: " + debug_quoted(line);
    }
    case HeadFault::UnnamedField: return "the response has a header field without a name";
    case HeadFault::BadFieldName:
      return "the response has a header field whose name is not a token: " + debug_quoted(t.fault_text);
    case HeadFault::BareCr:
      return "the response has a header line with a CR that no LF follows: " + debug_quoted(t.fault_text) +
             " (its text before the colon)";
    case HeadFault::BadContentLength:
      return "the response's Content-Length is not one decimal number: " + debug_quoted(t.fault_text);
    case HeadFault::ContentLengthTooLarge:
      return "the response's Content-Length is larger than 2^63-1: " + debug_quoted(t.fault_text);
    case HeadFault::ChunkedTwice:
      return "the response's Transfer-Encoding applies chunked more than once: " + debug_quoted(t.fault_text);
    case HeadFault::None: break;
  }
  // libcurl 7.88 says "Empty reply from server" of a connection that closes
  // after an interim head, or ends without error when it read the head as
  // the last it was to get (a 101 it did not ask for).
  if (t.interim_ended && (code == CURLE_OK || code == CURLE_GOT_NOTHING))
    return "the response ended after an interim (1xx) head, before its final head";
  if (code == CURLE_OK && t.head != HeadState::Ended)
    return "the response ended inside its head: the connection closed before the line that ends it";
  // What libcurl 7.88 says of a line it cannot file as a field: one without
  // a colon, or one that starts with a blank and so would continue a field
  // when none came before it.
  if (code == CURLE_BAD_FUNCTION_ARGUMENT && t.head != HeadState::StatusLine)
    return std::string("a line of the response's ") + (t.head == HeadState::Ended ? "trailer" : "head") +
           " is no header field: it has no colon, or it starts with a blank and no field comes before it";
  return {};
}

// OpenSSL's SSL_get0_alpn_selected, from the OpenSSL that libcurl loaded
// (nothing of OpenSSL is linked here), or null when there is none.
using AlpnSelected = void (*)(const void* ssl, const unsigned char** data, unsigned int* length);
AlpnSelected alpn_selected() {
  static const AlpnSelected fn = [] {
    AlpnSelected found = nullptr;
    for (const char* name : {"libssl.so.3", "libssl.so.1.1"}) {
      void* lib = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);  // only one already loaded, kept loaded
      void* symbol = lib != nullptr ? ::dlsym(lib, "SSL_get0_alpn_selected") : nullptr;
      if (symbol != nullptr) {
        static_assert(sizeof found == sizeof symbol);
        std::memcpy(&found, &symbol, sizeof found);
        break;
      }
    }
    return found;
  }();
  return fn;
}

// The protocol ALPN chose on the transfer's TLS connection: "h2" or
// "http/1.1" (also when ALPN chose none); empty when it is not known
// (another TLS library than OpenSSL, or no TLS). libcurl itself names the
// version only once a response arrived.
std::string_view negotiated_protocol(CURL* easy) {
  const AlpnSelected alpn = alpn_selected();
  curl_tlssessioninfo* info = nullptr;
  if (alpn == nullptr || curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return {};
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  alpn(info->internals, &data, &length);
  const std::string_view chosen(reinterpret_cast<const char*>(data), data == nullptr ? 0 : length);
  if (chosen == "h2") return "h2";
  if (chosen.empty() || chosen == "http/1.1") return "http/1.1";
  return {};
}

// Why a request that goes out at most once failed after libcurl would have
// sent it again: over HTTP/1.1 only because the connection ended; over
// HTTP/2 also because the server refused its stream, which libcurl does not
// tell apart from a connection that ended.
std::string not_sent_again(const std::string& scheme, std::string_view protocol) {
  if (scheme == "http" || protocol == "http/1.1")
    return "the HTTP/1.1 connection closed before a response arrived; the request was not sent again";
  if (protocol == "h2")
    return "the HTTP/2 connection or its stream ended before a response arrived; the request was not sent again";
  return "the connection or its HTTP/2 stream ended before a response arrived; the request was not sent again";
}

// Whether the attempt is about to go out on a kept HTTP/1.x connection that
// is not quiet as an idle one is: bytes arrived on it after its last answer
// ended (an answer nobody asked for, the rest of a body longer than its
// Content-Length said, a 408 sent before the server closed it, a TLS
// close_notify), or its peer closed or reset it. libcurl 7.88 would send
// on it and read those bytes as the start of this request's answer. A new
// connection, and an HTTP/2 one (frames arrive on an idle one by design),
// is left alone; a new one's socket is named then. The arguments
// are the connection's addresses as libcurl gives them to on_request_start.
bool kept_connection_spoiled(Transfer& t, const char* peer_ip, const char* local_ip, int peer_port,
                             int local_port) {
  long connects = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) return false;
  if (connects != 0) {
    // A new connection: its socket is named now, so that it is found when
    // the connection is about to be used again, whatever befell it meanwhile.
    OpenSockets::get().name_connected(&t);
    return false;
  }
  if (t.https && negotiated_protocol(t.easy) == "h2") return false;
  const curl_socket_t fd = OpenSockets::get().find(&t, local_ip, local_port, peer_ip, peer_port);
  if (fd == CURL_SOCKET_BAD) return false;
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

// Called as each attempt of a transfer is about to go out on its connection
// (after any proxy tunnel is set up): the first, and the one libcurl makes
// again on a new connection when a kept one ended, or an HTTP/2 stream was
// refused, without any response. Only the latter follows an attempt that got
// no response head; a request that goes out at most once is stopped there.
// (A kept connection that libcurl finds closed before it writes to it is
// replaced before the first call: nothing of the request went out on it.)
// An attempt about to go out on a kept connection that is spoiled
// (kept_connection_spoiled) is stopped before anything of it is sent: the
// connection closes, as libcurl closes an HTTP/1.x connection whose
// transfer was stopped, and send() makes the transfer again on a new one.
// Only the server's own status lines end the wait: the proxy's answers to
// CONNECT are kept from the header callback.
int on_request_start(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->once && t->awaiting) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (kept_connection_spoiled(*t, peer_ip, local_ip, peer_port, local_port)) {
    t->spoiled_connection = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->once) t->protocol = negotiated_protocol(t->easy);
  t->awaiting = true;
  t->head = HeadState::StatusLine;
  t->interim_ended = false;
  t->bare_cr = false;
  t->fields.clear();
  return CURL_PREREQFUNC_OK;
}

// A transfer handle of a client's pool, with what it keeps between
// requests. The options that are the same for every request of the client
// are set once, when it is made; send() sets those a request decides
// (method and body, timeout) every time, and the URL, the header list, and
// the proxy and CA settings (read from the environment for each request)
// whenever they differ from the ones the handle has.
struct PooledHandle {
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer transfer;  // the callbacks' target
  std::size_t transfers = 0;  // made with it (each its connections' streams), up to kMaxTransfersPerHandle
  // The request headers and the hop's rules (hops.h) the header lists were
  // built from (the client's defaults are the same for every request), and
  // the lists.
  Headers list_source;
  HeaderRules list_rules;
  Slist header_list;
  Slist proxy_header_list;  // the headers for the hop's proxy alone
  bool has_list = false;
  // The request URL as a URL handle that libcurl parsed, while the handle's
  // requests go to `url_text` (libcurl then does not parse it again).
  UrlHandle url;
  std::string url_text;
  bool has_url = false;
  // Proxy and CA settings as set on the handle; nullopt: libcurl's default.
  std::string proxy;
  std::string no_proxy;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  // What `easy` and the copies that replace it (renew_easy) keep between
  // transfers: the multi handle they run in holds the connections and the
  // DNS cache, the share the TLS sessions. Cleaned up after them.
  Share share;
  Multi multi;
  Easy easy;  // last, so that it is cleaned up before what it points to
};

// libcurl 7.88 frees a handle's header fields as its next transfer starts
// but keeps a pointer to the last one, and appends a line that starts with a
// blank to it when no field came before that line in the new answer: a
// write to freed memory that the answer chooses (fixed in libcurl 8.1.0).
// So no handle runs a second transfer: each transfer after the first runs
// on a copy with the same options, made afresh, in the same multi handle,
// which keeps the connections. False when out of memory.
bool renew_easy(PooledHandle& h) {
  CURL* fresh = curl_easy_duphandle(h.easy.get());
  if (fresh == nullptr || curl_easy_setopt(fresh, CURLOPT_SHARE, h.share.get()) != CURLE_OK) {
    if (fresh != nullptr) curl_easy_cleanup(fresh);
    return false;
  }
  h.easy.reset(fresh);
  h.transfer.easy = fresh;
  return true;
}

// Runs the handle's transfer to its end in the handle's multi handle, as
// curl_easy_perform runs one in a multi handle of its own (which would take
// the connections with it when the handle is replaced).
CURLcode perform(PooledHandle& h) {
  CURLM* multi = h.multi.get();
  CURL* easy = h.easy.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

// libcurl's built-in CA file and directory, which a handle goes back to when
// SSL_CERT_FILE or SSL_CERT_DIR is unset again.
struct CaDefaults {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};

CaDefaults ca_defaults(CURL* easy) {
  CaDefaults out;
  char* value = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) out.file = value;
  value = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) out.dir = value;
  return out;
}

// Sets a string option that may go back to libcurl's default.
void set_optional_string(CURL* easy, CURLoption option, const std::optional<std::string>& value) {
  curl_easy_setopt(easy, option, value ? value->c_str() : nullptr);
}

// The content encodings libcurl can decode, as libcurl itself names them
// when CURLOPT_ACCEPT_ENCODING is "", or empty when it decodes none. Sent
// in each handle's header list, so that libcurl does not write the header
// anew for every request.
const std::string& accepted_encodings() {
  static const std::string list = [] {
    std::string out;
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    auto add = [&](const char* name) {
      if (!out.empty()) out += ", ";
      out += name;
    };
    if (info != nullptr && (info->features & CURL_VERSION_LIBZ) != 0) {
      add("deflate");
      add("gzip");
    }
    if (info != nullptr && (info->features & CURL_VERSION_BROTLI) != 0) add("br");
#ifdef CURL_VERSION_ZSTD
    if (info != nullptr && (info->features & CURL_VERSION_ZSTD) != 0) add("zstd");
#endif
    return out;
  }();
  return list;
}

bool allowed_scheme(const CheckedUrl& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// A failure of TLS with the peer: its handshake, or its certificate. A CA
// file or folder (or a certificate or CRL file) of our own that cannot be
// loaded is a local fault, whoever the peer.
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// libcurl's verdict on the https proxy's certificate, from the handle's last
// TLS handshake with a proxy (0: verified); libcurl sets it anew as each
// such handshake starts.
long proxy_verify_result(CURL* easy) {
  long result = 0;
  curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &result);
  return result;
}

// Whether a transfer's TLS failure was the https proxy's: its handshake
// with the proxy did not end verified (handles that keep another
// transfer's failed verdict are not pooled), and the failure came before
// any TLS with the server (the hop is plain http, or no CONNECT was answered).
bool proxy_tls_failed(CURL* easy, std::string_view proxy, const std::string& scheme) {
  if (proxy.size() < 8 || !iequals(proxy.substr(0, 8), "https://")) return false;
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  return proxy_verify_result(easy) != 0 && (scheme == "http" || connect_code == 0);
}

// libcurl's account of a failed transfer of a hop that went through `proxy`
// ("" for none): a proxy URL it quotes has its password masked, and a TLS
// failure of the proxy's says so.
std::string proxy_failure_detail(CURL* easy, CURLcode code, const char* errbuf, const std::string& proxy,
                                 const std::string& scheme) {
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (proxy.empty()) return detail;
  // libcurl quotes a proxy URL it cannot use whole, password included.
  const std::string masked = mask_url_credentials(proxy);
  if (masked != proxy)
    for (std::size_t at = detail.find(proxy); at != std::string::npos; at = detail.find(proxy, at + masked.size()))
      detail.replace(at, proxy.size(), masked);
  if (is_tls_failure(code) && proxy_tls_failed(easy, proxy, scheme))
    detail = "TLS with the proxy " + masked + " failed: " + detail;
  return detail;
}

// The kind of a failed transfer: `status` is the response's (0 before a
// response head), `request_size` what went out of the request.
ErrorKind error_kind(CURLcode code, long status, long request_size) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what libcurl says of a reply without a valid HTTP/1.x status
      // line (HTTP/0.9, garbage); once the request went out and no head
      // arrived, it is the sending that failed.
      return request_size > 0 && status == 0 ? ErrorKind::Request : ErrorKind::Builder;
    case CURLE_WRITE_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return status != 0 ? ErrorKind::Body : ErrorKind::Request;
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::Decode;
    case CURLE_OPERATION_TIMEDOUT:
      return status != 0 ? ErrorKind::Body : ErrorKind::Request;
    default:
      return ErrorKind::Request;
  }
}

// Sets the method and body of the handle's next transfer (GET and HEAD send
// no body). Each transfer sets them all: POSTFIELDS also makes the method
// POST, so it comes before the option that names the method, and NOBODY
// (HEAD) is cleared before it.
void set_method(CURL* c, std::string_view method, const std::string& body) {
  const bool get = iequals(method, "GET");
  const bool head = !get && iequals(method, "HEAD");
  const bool custom = !get && !head && !iequals(method, "POST");
  // CUSTOMREQUEST keeps a pointer only until libcurl copies it (at once).
  std::string custom_method = custom ? std::string(method) : std::string();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom ? custom_method.c_str() : nullptr);
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  if (get || head) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
    if (head)
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  }
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {}

  // In a forked child, pooled handles made before the fork are let go
  // without libcurl's clean-up: it would close their connections (a TLS
  // shutdown reads and writes) on descriptor numbers that are no longer theirs.
  ~CurlClient() override {
    if (generation_ != sync::fork_generation())
      for (Handle& e : idle_) static_cast<void>(e.release());
  }

  SendResult send(const Request& request) override {
    SendResult result;
    auto fail = [&](ErrorKind kind, std::string detail, std::string url) {
      result.error.kind = kind;
      result.error.url = std::move(url);
      result.error.detail = std::move(detail);
      return result;
    };

    // The URL as our parser reads it is the one libcurl gets, in its
    // serialization, so that libcurl cannot read another host, port or user
    // part out of the same text. A checked URL was read so already.
    std::shared_ptr<const CheckedUrl> checked = request.checked_url;
    if (!checked) {
      std::string error;
      checked = CheckedUrl::parse(request.url, &error);
      if (!checked) return fail(ErrorKind::Builder, std::move(error), request.url);
    }
    if (!allowed_scheme(*checked)) return fail(ErrorKind::Builder, "URL scheme is not allowed", request.url_text());
    for (const Header& h : request.headers) {
      if (!is_valid_header_name(h.name)) return fail(ErrorKind::Builder, "invalid header name", request.url_text());
      if (!is_valid_header_value(h.value))
        return fail(ErrorKind::Builder, "failed to parse header value", request.url_text());
    }
    for (const Header& h : options_.default_headers) {
      if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value))
        return fail(ErrorKind::Builder, "invalid default header", request.url_text());
    }

    const std::uint64_t generation = sync::fork_generation();
    Handle handle = take_handle(generation);
    if (!handle) return fail(ErrorKind::Builder, "could not create a transfer handle", request.url_text());
    PooledHandle& h = *handle;
    CURL* c = h.easy.get();
    Transfer& transfer = h.transfer;

    // Time: one total for the request, redirects included; 0 is none.
    const std::optional<std::chrono::milliseconds> timeout = request.timeout ? request.timeout : options_.timeout;
    std::chrono::steady_clock::time_point deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + std::max(*timeout, std::chrono::milliseconds(1));

    // Certificates: SSL_CERT_FILE / SSL_CERT_DIR name others than libcurl's,
    // for servers and https proxies alike.
    if (!options_.tls_no_verify) {
      std::optional<std::string> file = env_first({"SSL_CERT_FILE"});
      if (!file) file = ca_defaults_.file;
      if (file != h.ca_file) {
        set_optional_string(c, CURLOPT_CAINFO, file);
        set_optional_string(c, CURLOPT_PROXY_CAINFO, file);
        h.ca_file = std::move(file);
      }
      std::optional<std::string> dir = env_first({"SSL_CERT_DIR"});
      if (!dir) dir = ca_defaults_.dir;
      if (dir != h.ca_dir) {
        set_optional_string(c, CURLOPT_CAPATH, dir);
        set_optional_string(c, CURLOPT_PROXY_CAPATH, dir);
        h.ca_dir = std::move(dir);
      }
    }
    std::string no_proxy = env_first({"NO_PROXY", "no_proxy"}).value_or(std::string());
    if (no_proxy != h.no_proxy) {
      curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
      h.no_proxy = std::move(no_proxy);
    }

    // Each hop of the request: the request itself, then each redirect we
    // follow, one transfer each, so that every hop goes through the proxy
    // the environment names for its own URL (hops.h decides what a hop
    // sends and where a response leads).
    Hop hop = first_hop(checked, request.method);
    // The URL a failure names: the request's as given, or the redirect's
    // once one was followed.
    auto hop_url = [&] { return hop.redirects == 0 ? request.url_text() : hop.url->text(); };
    CURLcode code = CURLE_OK;
    long status = 0;
    long request_size = 0;
    Headers response_headers;
    std::string head_detail;  // why the answer's head failed the call (head_failure)
    bool fresh_connection = false;  // the hop's next transfer goes out on a new connection
    for (;;) {
      if (h.transfers > 0) {
        if (!renew_easy(h)) {
          give_back(std::move(handle), generation);
          return fail(ErrorKind::Builder, "out of memory", hop_url());
        }
        c = h.easy.get();
      }
      h.errbuf[0] = '\0';
      transfer = Transfer{};
      transfer.easy = c;
      transfer.sink = request.body_sink;
      transfer.once = goes_out_once(hop.method);
      transfer.https = hop.url->scheme() == "https";
      transfer.bodiless = iequals(hop.method, "HEAD");

      if (!h.has_list || h.list_source != request.headers || h.list_rules != hop.sends) {
        if (!build_header_lists(h, request.headers, hop)) {
          give_back(std::move(handle), generation);
          return fail(ErrorKind::Builder, "out of memory", hop_url());
        }
      }
      if (!h.has_url || h.url_text != hop.url->text()) set_url(h, hop.url->text());
      set_method(c, hop.method, request.body);

      long timeout_ms = 0;
      if (timeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout_ms = static_cast<long>(std::clamp<std::int64_t>(left.count(), 1, 0x7fffffffL));
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);

      // Proxies: chosen here so that upper- and lower-case variables both
      // work (libcurl alone ignores HTTP_PROXY); "" disables libcurl's own
      // lookup. NO_PROXY is applied by libcurl to the hop's host.
      std::string proxy = proxy_for_scheme(hop.url->scheme());
      if (proxy != h.proxy) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        h.proxy = std::move(proxy);
      }

      // After a spoiled kept connection, a new one: the stopped attempt
      // sent nothing, so this is no second sending of the request.
      if (fresh_connection) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      code = perform(h);
      ++h.transfers;
      if (fresh_connection) {
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 0L);  // handles copied from this one reuse connections again
        fresh_connection = false;
      } else if (code == CURLE_ABORTED_BY_CALLBACK && transfer.spoiled_connection) {
        fresh_connection = true;
        continue;
      }
      // A status and fields only when the final head ended: what came of a
      // head cut short is not an answer.
      status = 0;
      if (transfer.head == HeadState::Ended) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      request_size = 0;
      curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size);
      response_headers = std::move(transfer.fields);
      head_detail = head_failure(transfer, code);
      if (code != CURLE_OK || !head_detail.empty()) break;
      NextHop next = next_hop(hop, *checked, status, response_headers, options_.max_redirects, &proxy_for_scheme);
      if (next.error) {
        transfer = Transfer{};
        transfer.easy = c;
        give_back(std::move(handle), generation);
        result.error = std::move(*next.error);
        return result;
      }
      if (!next.hop) break;
      hop = std::move(*next.hop);
    }

    // A body shorter than announced leaves the sink's buffer, or the
    // staging, for `body`.
    if (code == CURLE_OK) {
      try {
        if (transfer.staging) end_staging(transfer, true);
        if (transfer.sink_buffer != nullptr && transfer.sink_used != transfer.sink_size) leave_sink(transfer);
      } catch (const std::bad_alloc&) {
        transfer.out_of_memory = true;
        code = CURLE_WRITE_ERROR;
      }
    }
    // What arrived is taken out of the transfer (libcurl keeps its parse of
    // the head until the handle's next transfer).
    std::string body = std::move(transfer.body);
    const bool body_in_sink = transfer.sink_buffer != nullptr;
    const bool resend_refused = transfer.resend_refused;
    const std::string_view protocol = transfer.protocol;
    const bool out_of_memory = transfer.out_of_memory;
    const std::size_t arrived = transfer.arrived;
    const std::size_t announced = transfer.announced;
    transfer = Transfer{};
    transfer.easy = c;

    if (!head_detail.empty()) {
      give_back(std::move(handle), generation);
      return fail(ErrorKind::Request, std::move(head_detail), hop_url());
    }
    if (code != CURLE_OK) {
      std::string detail;
      if (code == CURLE_ABORTED_BY_CALLBACK && resend_refused)
        detail = not_sent_again(hop.url->scheme(), protocol);
      else if (code == CURLE_WRITE_ERROR && out_of_memory)
        detail = out_of_memory_detail(arrived, announced);
      else if (code == CURLE_OPERATION_TIMEDOUT && timeout)
        detail = "the request's total timeout of " + std::to_string(timeout->count()) + " milliseconds ran out";
      else
        detail = proxy_failure_detail(c, code, h.errbuf, h.proxy, hop.url->scheme());
      // A handle whose https proxy was not verified in this transfer is not
      // pooled: libcurl keeps that verdict until its next handshake with a
      // proxy, and proxy_failure_detail reads it.
      if (proxy_verify_result(c) == 0)
        give_back(std::move(handle), generation);
      else
        discard(std::move(handle), generation);

      result.error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
      const ErrorKind kind = error_kind(code, status, request_size);
      if (kind == ErrorKind::Body || kind == ErrorKind::Decode) {
        result.error.status = static_cast<int>(status);
        result.error.headers = std::move(response_headers);
      }
      return fail(kind, std::move(detail), hop_url());
    }
    give_back(std::move(handle), generation);

    Response response;
    response.status = static_cast<int>(status);
    response.headers = std::move(response_headers);
    response.body_in_sink = body_in_sink;
    response.body = std::move(body);
    response.url = hop.url->text();  // the URL the body came from: the last hop's
    result.response = std::move(response);
    return result;
  }

 private:
  using Handle = std::unique_ptr<PooledHandle>;

  // The header lists of a hop of a request with these headers (hops.h):
  // the hop's headers for the server, "accept: */*" when none is among
  // them, "accept-encoding" with every encoding libcurl decodes unless one
  // of them names it, and "Expect:" (no "Expect: 100-continue" round trip
  // before large bodies) unless one names it; and the headers for the
  // hop's proxy alone. A header whose value is empty or only blanks is sent
  // as "Name;", an empty value, because libcurl drops "Name:" with nothing
  // but blanks after it; a receiver trims the blanks anyway. False when out
  // of memory (the handle then has no lists).
  bool build_header_lists(PooledHandle& h, const Headers& headers, const Hop& hop) {
    CURL* c = h.easy.get();
    h.has_list = false;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXYHEADER, nullptr);
    h.header_list.reset();
    h.proxy_header_list.reset();
    Slist list, proxy_list;
    try {
      h.list_source = headers;
      const HopHeaders sent = hop_headers(headers, options_.default_headers, hop);
      std::string line;
      auto append = [&](Slist& to, curl_slist*& tail, const std::string& text) {
        curl_slist* next = curl_slist_append(tail, text.c_str());
        if (next == nullptr) return false;
        if (!to) to.reset(next);
        tail = tail == nullptr ? next : tail->next;
        return true;
      };
      auto add = [&](Slist& to, curl_slist*& tail, const Header& header) {
        bool blank = header.value.find_first_not_of(" \t") == std::string::npos;
        line.assign(header.name);
        if (blank) {
          line += ';';
        } else {
          line += ": ";
          line += header.value;
        }
        return append(to, tail, line);
      };
      curl_slist* tail = nullptr;
      bool has_accept = false, has_expect = false, has_encoding = false;
      for (const Header& header : sent.origin) {
        if (!add(list, tail, header)) return false;
        has_accept = has_accept || iequals(header.name, "accept");
        has_expect = has_expect || iequals(header.name, "expect");
        has_encoding = has_encoding || iequals(header.name, "accept-encoding");
      }
      if (!has_accept && !add(list, tail, Header{"accept", "*/*"})) return false;
      const std::string& encodings = accepted_encodings();
      if (!has_encoding && !encodings.empty() && !add(list, tail, Header{"accept-encoding", encodings})) return false;
      if (!has_expect && !append(list, tail, "Expect:")) return false;
      curl_slist* proxy_tail = nullptr;
      for (const Header& header : sent.proxy)
        if (!add(proxy_list, proxy_tail, header)) return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    h.header_list = std::move(list);
    h.proxy_header_list = std::move(proxy_list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.header_list.get());
    curl_easy_setopt(c, CURLOPT_PROXYHEADER, h.proxy_header_list.get());
    h.list_rules = hop.sends;
    h.has_list = true;
    return true;
  }

  // Hands libcurl the URL as the handle's URL handle, parsed once for the
  // requests that follow to the same URL; as text, which libcurl parses for
  // each request (and refuses as it would), when that cannot be made.
  static void set_url(PooledHandle& h, const std::string& url) {
    CURL* c = h.easy.get();
    h.has_url = false;
    curl_easy_setopt(c, CURLOPT_CURLU, nullptr);
    if (!h.url) h.url.reset(curl_url());
    if (h.url && curl_url_set(h.url.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      try {
        h.url_text = url;
        h.has_url = true;
      } catch (const std::bad_alloc&) {
        // Sent as text below.
      }
    }
    if (h.has_url)
      curl_easy_setopt(c, CURLOPT_CURLU, h.url.get());
    else
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  }

  // A new handle with the options every request of this client shares.
  Handle make_handle() {
    Handle h;
    try {
      h = std::make_unique<PooledHandle>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    h->multi.reset(curl_multi_init());
    h->share.reset(curl_share_init());
    if (!h->multi || !h->share ||
        curl_share_setopt(h->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
      return nullptr;
    h->easy.reset(curl_easy_init());
    if (!h->easy) return nullptr;
    CURL* c = h->easy.get();
    if (curl_easy_setopt(c, CURLOPT_SHARE, h->share.get()) != CURLE_OK) return nullptr;
    h->transfer.easy = c;
    {
      sync::Lock lock(mu_);
      if (!ca_defaults_read_) {
        ca_defaults_ = ca_defaults(c);
        ca_defaults_read_ = true;
      }
      h->ca_file = ca_defaults_.file;
      h->ca_dir = ca_defaults_.dir;
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by send(), one transfer a hop (libcurl would
    // keep the first hop's proxy for all of them).
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The headers of CURLOPT_PROXYHEADER go only to a proxy, and those of
    // CURLOPT_HTTPHEADER never on a CONNECT.
    curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    // A proxy's answer to CONNECT is not the server's response: kept from
    // the header callback, it cannot end the wait for one.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // libcurl 7.88 waits a second for each receive buffer's worth of an
    // HTTP/2 head beyond the first: its default 16 KiB made a 20 KiB head
    // cost a second on a kept connection. Its command-line tool's size.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    if (!options_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.tls_no_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &h->transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &h->transfer);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_request_start);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &h->transfer);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &h->transfer);  // the owner of the sockets it opens
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    return h;
  }

  // A pooled handle (with its connections), or a new one. In a forked
  // child the pool inherited from the parent is let go unused: its
  // connections are the parent's.
  Handle take_handle(std::uint64_t generation) {
    {
      sync::Lock lock(mu_);
      if (generation != generation_) {
        for (Handle& e : idle_) static_cast<void>(e.release());
        idle_.clear();
        generation_ = generation;
      }
      if (!idle_.empty()) {
        Handle e = std::move(idle_.back());
        idle_.pop_back();
        return e;  // keeps its connections, DNS and TLS session caches
      }
    }
    return make_handle();
  }

  // `generation`: the fork generation the handle was taken in. One taken
  // before a fork is not pooled (nor cleaned up) after it. Otherwise the
  // pool is of this generation too: only a take in it sets generation_.
  void give_back(Handle handle, std::uint64_t generation) {
    if (generation != sync::fork_generation()) {
      static_cast<void>(handle.release());
      return;
    }
    if (handle->transfers >= kMaxTransfersPerHandle) {
      discard(std::move(handle), generation);
      return;
    }
    sync::Lock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
  }

  // A handle that is not to be used again: cleaned up, unless it was taken
  // before a fork (see give_back).
  static void discard(Handle handle, std::uint64_t generation) {
    if (generation != sync::fork_generation()) static_cast<void>(handle.release());
  }

  static constexpr std::size_t kMaxIdleHandles = 32;
  static constexpr long kReceiveBuffer = 100 * 1024;  // each handle holds one of this size
  // After each HTTP/2 answer without a Content-Length, libcurl 7.88 resets
  // the stream that the server had already ended; servers that defend
  // against rapid resets (CVE-2023-44487; nghttp2's, after a burst of
  // 1,000) close a connection that collects too many, failing the request in
  // flight. A handle, and with it every connection it holds, is closed
  // after this many transfers, each at most two streams (one sent again).
  static constexpr std::size_t kMaxTransfersPerHandle = 400;
  ClientOptions options_;
  sync::Mutex mu_;
  std::uint64_t generation_ = sync::fork_generation();  // of the handles in idle_
  std::vector<Handle> idle_;
  bool ca_defaults_read_ = false;  // ca_defaults_ is set (under mu_)
  CaDefaults ca_defaults_;
};

}  // namespace

void prepare_process() {
  static_cast<void>(curl_global());
  static_cast<void>(accepted_encodings());
  OpenSockets::get();
  static_cast<void>(sync::fork_generation());
  prepare_url_parser();
  static_cast<void>(alpn_selected());
}

namespace {

// The oldest libcurl the client works with (CURLOPT_PROTOCOLS_STR is 7.85's),
// as the build also asks for it.
constexpr unsigned kMinLibcurl = 0x075500;

// Why the libcurl loaded at run time cannot serve: older than the build
// needs, without TLS, or built without its header API (the fields of an
// answer come from it: without it every answer would seem to have none);
// empty when it can.
std::string unusable_libcurl() {
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) return "libcurl gives no version information";
  const std::string version = info->version != nullptr ? info->version : "of unknown version";
  if (info->version_num < kMinLibcurl)
    return "libcurl " + version + " is older than 7.85.0, the oldest this module works with";
  if ((info->features & CURL_VERSION_SSL) == 0) return "libcurl was built without TLS support";
  // Without the header API it answers every call so; with it, a call
  // without a handle is a bad argument.
  curl_header* header = nullptr;
  if (curl_easy_header(nullptr, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_NOT_BUILT_IN)
    return "libcurl " + version + " was built without its header API (curl_easy_header), which this module needs";
  return {};
}

}  // namespace

ClientResult make_curl_client(const ClientOptions& options) {
  ClientResult out;
  CURLcode code = curl_global();
  if (code != CURLE_OK) {
    out.error = std::string("libcurl initialisation failed: ") + curl_easy_strerror(code);
    return out;
  }
  out.error = unusable_libcurl();
  if (!out.error.empty()) return out;
  try {
    out.client = std::make_shared<CurlClient>(options);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace tavlo::http
