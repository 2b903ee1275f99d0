// The HTTP layer of the engine client: plain request and response records, a
// client interface (so tests can put a fake in its place) and a libcurl client.
//
//   http::ClientOptions options;
//   options.timeout = std::chrono::seconds(30);
//   auto made = http::make_curl_client(options);
//   if (!made.client) { ... made.error ... }
//   http::Request req;
//   req.method = "POST"; req.url = url; req.headers = {{"content-type", "application/json"}}; req.body = body;
//   http::SendResult r = made.client->send(req);
//   if (!r.ok()) { ... r.error.to_string() ... } else { ... r.response.status ... }
//
// The libcurl client speaks HTTP/1.1 and HTTP/2 (ALPN), verifies the
// certificates of servers and of https proxies against the system roots
// (SSL_CERT_FILE / SSL_CERT_DIR name others), takes proxies from HTTP_PROXY /
// HTTPS_PROXY / ALL_PROXY / NO_PROXY (upper case first, then lower case) for
// each URL it requests, redirects included, follows up to 10 redirects over
// http and https only (hops.h: the Location as the URL parser resolves it; 301,
// 302 and 303 turn a POST into a GET; Authorization and Cookie do not leave the
// request's origin, and a Proxy-Authorization header goes only to the first
// hop's proxy), and bounds each request, redirects included, by a total timeout. A request whose
// method is not idempotent goes out at most once: when a connection ends
// after it went out and before any answer, the send fails instead of libcurl
// sending it again. An answer's fields are its final head's as libcurl
// parsed them, taken as that head ends; a head cut off before its end, an
// answer that ends after an interim (1xx) head, a status line not of RFC
// 9112's form, a field name that is not a token, a field line of the final
// head or the line that ends it with a CR that no LF follows (CRs right
// before a field line's end are read as blanks at its end), a
// Content-Length that is not one decimal number (or is past 2^63-1) where
// it frames the body, a Transfer-Encoding that applies chunked twice, and
// more than 100 field lines in one transfer (interim heads and trailers
// included) fail the send as a Request error. A kept HTTP/1.x connection
// that received bytes while idle, or that its peer closed or reset, is not
// used again: the request goes out on a new connection. A body's announced
// length reserves at most 128 MiB or three times the bytes that arrived,
// whichever is more, ahead of them; a longer body is held apart until its
// length may be reserved, then copied once into a buffer of exactly that
// length. Running out of memory for a body fails the send as a Body error
// that says how much had arrived. send() blocks the calling thread and may
// be called from several threads at once. A request URL is read by the
// module's URL parser (text/url.h) and libcurl gets its serialization; a URL
// that does not parse fails as a build failure with the parser's description.
// A caller that sends to one URL many times parses it once into a CheckedUrl
// and hands that over instead:
//
//   auto checked = http::CheckedUrl::parse(url);   // null: did not parse
//   req.checked_url = checked;                     // sent as it is, not parsed again
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo {
struct ParsedUrl;
}

namespace tavlo::http {

struct Header {
  std::string name;   // compared without regard to ASCII case
  std::string value;  // sent byte for byte

  bool operator==(const Header&) const = default;  // byte for byte, name too
};

using Headers = std::vector<Header>;

// First header of that name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// True when every byte is a horizontal tab or >= 0x20 and not 0x7F.
bool is_valid_header_value(std::string_view value);

// Where a successful response's body of announced length can go instead of
// Response::body: a buffer of the caller's (a Python bytes object, say), so
// that the body is not copied again after it arrived.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called at most once per request, for a 2xx body whose length is
  // announced and which has no content encoding: as its first bytes
  // arrive, or, when that length is past 128 MiB, once a quarter of it has
  // arrived or no more than 128 MiB is left to come (what came before is
  // copied into the buffer then). Returns a buffer of `size` bytes, or
  // nullptr to receive into Response::body.
  virtual char* buffer(std::size_t size) = 0;
};

// A URL the URL parser read: its serialization, the text libcurl is handed,
// and its scheme. Only a successful parse makes one. Its scheme is not
// judged here: send() refuses every scheme but http and https, checked or not.
class CheckedUrl {
 public:
  // Null when the text does not parse; then `error`, when given, gets the
  // parser's description.
  static std::shared_ptr<const CheckedUrl> parse(std::string_view text, std::string* error = nullptr);
  // The URL a redirect's Location names: the parser reads `location` with
  // `base` (the URL that answered) as its base URL, and the result keeps
  // the base's fragment when it has none of its own. Null as parse().
  static std::shared_ptr<const CheckedUrl> resolve_location(std::string_view location, const CheckedUrl& base,
                                                           std::string* error = nullptr);

  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // "<scheme>://<host>[:<port>]": equal for two URLs of the same origin.
  const std::string& origin() const { return origin_; }
  // Its user part has a non-empty password (which text() shows).
  bool has_password() const { return has_password_; }

 private:
  // Only parse() and resolve_location() can name it, so only a successful
  // parse makes a CheckedUrl.
  struct Made {
    explicit Made() = default;
  };
  static std::shared_ptr<const CheckedUrl> make(const ParsedUrl& url);

 public:
  CheckedUrl(Made, std::string text, std::string scheme, std::string origin, bool has_password)
      : text_(std::move(text)), scheme_(std::move(scheme)), origin_(std::move(origin)), has_password_(has_password) {}

 private:
  std::string text_;
  std::string scheme_;
  std::string origin_;
  bool has_password_ = false;
};

struct Request {
  std::string method = "GET";
  // The URL: text that send() parses first, or, when checked_url is set, that
  // URL as it was parsed before (then `url` is not read).
  std::string url;
  std::shared_ptr<const CheckedUrl> checked_url;
  Headers headers;
  std::string body;
  // Total time for this request (connect, TLS, redirects, body); replaces the
  // client's timeout when present.
  std::optional<std::chrono::milliseconds> timeout;
  BodySink* body_sink = nullptr;  // not owned; used only by send()

  // The URL's text: the checked URL's serialization, or `url`.
  const std::string& url_text() const { return checked_url ? checked_url->text() : url; }
};

struct Response {
  int status = 0;
  Headers headers;  // of the final head, in arrival order, names as sent, values without blanks around them
  std::string body;  // empty when body_in_sink
  std::string url;   // the URL the body came from, after redirects
  bool body_in_sink = false;  // the whole body went to the request's BodySink

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// The kind of a failure, written at the start of its description.
enum class ErrorKind : std::uint8_t {
  Builder,   // "builder error": the request could not be built (bad URL, scheme, header)
  Request,   // "error sending request": connect, TLS, timeout, protocol
  Redirect,  // "error following redirect"
  Body,      // "request or response body error"
  Decode,    // "error decoding response body"
};

std::string_view error_kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Request;
  std::string url;     // the URL concerned, or empty (credentials in it are masked on display)
  std::string detail;  // the underlying reason, or empty
  bool timed_out = false;
  // When the response head had arrived before the failure (the body could
  // not be read): its status and headers; otherwise 0 and empty.
  int status = 0;
  Headers headers;

  // "<kind>[ for url (<url>)][: <detail>]"
  std::string to_string() const;
};

struct SendResult {
  std::optional<Response> response;  // set on success
  Error error;                       // meaningful when response is empty

  bool ok() const { return response.has_value(); }
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and reads the whole answer. Default headers of the
  // client are added where the request has no header of that name.
  virtual SendResult send(const Request& request) = 0;
};

struct ClientOptions {
  bool tls_no_verify = false;  // accept any certificate and host name
  std::optional<std::chrono::milliseconds> timeout;  // total, per request
  std::string user_agent;                            // empty: none sent
  Headers default_headers;
  long max_redirects = 10;
  std::chrono::seconds idle_timeout{90};  // pooled connections kept this long
};

struct ClientResult {
  std::shared_ptr<Client> client;  // null on failure
  std::string error;
};

// The libcurl client. Fails only when libcurl cannot be set up.
ClientResult make_curl_client(const ClientOptions& options);

// Sets up, once, what every client of the process shares: libcurl's global
// state and the encodings it decodes, the URL parser's UTS #46 processor and
// the registries our fork handlers keep. A fork() must not find any of it
// half made (the child would wait for ever on the lock of a set-up that no
// thread of its own is running), so call this before any other thread can
// use a client or fork: the Python module does at import, with the
// interpreter lock held. Later calls do nothing; a failure of libcurl's
// set-up is reported by make_curl_client.
void prepare_process();

// "404 Not Found", or "<code> <unknown status code>" for a code without a
// standard reason phrase.
std::string status_text(int status);
// The standard reason phrase, or empty.
std::string_view reason_phrase(int status);

// The URL with the password of its user part replaced by "***" (for logs and
// messages), found as the URL parser finds it; other text unchanged.
std::string mask_url_credentials(std::string_view url);

// The charset parameter of a Content-Type value, lower-cased, or empty.
std::string content_type_charset(std::string_view content_type);

// Decodes a text body (text_decode.h): a byte-order mark decides the encoding
// and is dropped; otherwise the encoding the charset label names decides, and
// UTF-8 applies to unknown or missing labels. Malformed input becomes U+FFFD.
std::string decode_text(std::string_view body, std::string_view charset_label);
// The same for a body that is no longer needed: valid UTF-8 without a
// byte-order mark under a UTF-8 (or unknown, or no) label is moved, not copied.
std::string decode_owned_text(std::string&& body, std::string_view charset_label);

}  // namespace tavlo::http
