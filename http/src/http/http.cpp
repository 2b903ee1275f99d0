#include "http/http.h"

#include "text/utf8.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

std::string mask_url_credentials(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start));
  out += userinfo.substr(0, colon);
  out += ":***";
  out += url.substr(auth_start + at);
  return out;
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

namespace {

void append_utf8(std::string& out, std::uint32_t cp) { utf8::append(out, static_cast<char32_t>(cp)); }

constexpr std::uint32_t kReplacement = 0xFFFD;

// UTF-8 with each maximal ill-formed subpart replaced by U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool good = true;
    for (; k < static_cast<std::size_t>(len); ++k) {
      if (i + k >= n) {
        good = false;
        break;
      }
      unsigned char b = byte(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        good = false;
        break;
      }
    }
    if (good) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      append_utf8(out, kReplacement);
      i += k;
    }
  }
  return out;
}

std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto unit = [&](std::size_t k) -> std::uint32_t {
    auto a = static_cast<unsigned char>(in[k]), b = static_cast<unsigned char>(in[k + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  while (i + 1 < in.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        std::uint32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < in.size()) append_utf8(out, kReplacement);
  return out;
}

// windows-1252, which the Encoding Standard also uses for latin1,
// iso-8859-1 and us-ascii.
std::string decode_windows1252(std::string_view in) {
  static constexpr std::uint16_t k80[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c >= 0x80 && c < 0xA0)
      append_utf8(out, k80[c - 0x80]);
    else
      append_utf8(out, c);
  }
  return out;
}

enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

Charset charset_for_label(std::string_view label) {
  static constexpr std::string_view kUtf8[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                               "utf-8", "utf8", "x-unicode20utf8"};
  static constexpr std::string_view kUtf16Le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                                  "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view kUtf16Be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view k1252[] = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
      "windows-1252", "x-cp1252"};
  std::string l = lowered(trim(label));
  for (auto s : kUtf16Le)
    if (l == s) return Charset::Utf16Le;
  for (auto s : kUtf16Be)
    if (l == s) return Charset::Utf16Be;
  for (auto s : k1252)
    if (l == s) return Charset::Windows1252;
  (void)kUtf8;
  return Charset::Utf8;
}

// utf8::is_valid, eight ASCII bytes at a time where it can.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len;
    if (!utf8::decode(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

bool starts_with_bom(std::string_view body) {
  return body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF");
}

}  // namespace

std::string decode_owned_text(std::string&& body, std::string_view charset_label) {
  if (!starts_with_bom(body) && charset_for_label(charset_label) == Charset::Utf8 && is_valid_utf8(body))
    return std::move(body);
  return decode_text(body, charset_label);
}

std::string decode_text(std::string_view body, std::string_view charset_label) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(body.substr(3));
  if (body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE") return decode_utf16(body.substr(2), false);
  if (body.size() >= 2 && body.substr(0, 2) == "\xFE\xFF") return decode_utf16(body.substr(2), true);
  switch (charset_for_label(charset_label)) {
    case Charset::Utf16Le: return decode_utf16(body, false);
    case Charset::Utf16Be: return decode_utf16(body, true);
    case Charset::Windows1252: return decode_windows1252(body);
    case Charset::Utf8: break;
  }
  return decode_utf8(body);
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

std::string url_scheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return lowered(url.substr(0, colon));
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

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  std::string body;
  Headers headers;
  bool sized = false;  // the body's first bytes arrived and its buffer was chosen
  char* sink_buffer = nullptr;  // the sink's buffer while the body goes there
  std::size_t sink_size = 0;
  std::size_t sink_used = 0;
};

// A Content-Length above this is not used to reserve the buffer.
constexpr curl_off_t kMaxReserve = curl_off_t{1} << 32;

// Chooses where the body goes once its first bytes arrive: the sink's buffer
// for a 2xx body of announced length without content encoding, else `body`,
// reserved for the announced length (of the encoded body when a content
// encoding applies: a first guess then, growth does the rest).
void choose_body_buffer(Transfer& t, std::size_t first_chunk) {
  t.sized = true;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0 ||
      length > kMaxReserve)
    return;
  auto size = static_cast<std::size_t>(length);
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (t.sink != nullptr && status >= 200 && status <= 299 && find_header(t.headers, "content-encoding") == nullptr) {
    if (char* buffer = t.sink->buffer(size)) {
      t.sink_buffer = buffer;
      t.sink_size = size;
      return;
    }
  }
  try {
    t.body.reserve(std::max(size, first_chunk));
  } catch (const std::bad_alloc&) {
    // Only a hint: the body still grows as it arrives.
  }
}

// Moves what the sink holds into `body` (a body longer than announced).
void leave_sink(Transfer& t) {
  t.body.assign(t.sink_buffer, t.sink_used);
  t.sink_buffer = nullptr;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  try {
    if (!t->sized) choose_body_buffer(*t, n);
    if (t->sink_buffer != nullptr) {
      if (n <= t->sink_size - t->sink_used) {
        std::memcpy(t->sink_buffer + t->sink_used, data, n);
        t->sink_used += n;
        return n;
      }
      leave_sink(*t);
    }
    t->body.append(data, n);
  } catch (...) {
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      t->headers.clear();  // a new response (redirect, 100 Continue): keep only the final one's
    } else {
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        t->headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1)))});
      }
    }
  } catch (...) {
    return 0;
  }
  return n;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {}

  ~CurlClient() override = default;

  SendResult send(const Request& request) override {
    SendResult result;
    auto fail = [&](ErrorKind kind, std::string detail, bool with_url = true) {
      result.error.kind = kind;
      result.error.url = with_url ? request.url : std::string();
      result.error.detail = std::move(detail);
      return result;
    };

    // Validation that libcurl would not do, or would do with less clear errors.
    std::string scheme = url_scheme(request.url);
    if (scheme.empty()) return fail(ErrorKind::Builder, "relative URL without a base");
    if (scheme != "http" && scheme != "https") return fail(ErrorKind::Builder, "URL scheme is not allowed");
    for (const Header& h : request.headers) {
      if (!is_valid_header_name(h.name)) return fail(ErrorKind::Builder, "invalid header name");
      if (!is_valid_header_value(h.value)) return fail(ErrorKind::Builder, "failed to parse header value");
    }
    for (const Header& h : options_.default_headers) {
      if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value))
        return fail(ErrorKind::Builder, "invalid default header");
    }

    Easy easy = take_handle();
    if (!easy) return fail(ErrorKind::Builder, "could not create a transfer handle");
    CURL* c = easy.get();

    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    Transfer transfer;
    transfer.easy = c;
    transfer.sink = request.body_sink;

    // Request headers, then the client's defaults where the request has none
    // of that name. A header without a value is sent as "Name;" so that
    // libcurl sends it empty instead of dropping it.
    Slist list;
    auto append_line = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return false;
      if (!list) list.reset(next);
      return true;
    };
    auto add = [&](const Header& h) { return append_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value); };
    bool has_accept = false, has_expect = false;
    for (const Header& h : request.headers) {
      if (!add(h)) return fail(ErrorKind::Builder, "out of memory");
      has_accept = has_accept || iequals(h.name, "accept");
      has_expect = has_expect || iequals(h.name, "expect");
    }
    for (const Header& h : options_.default_headers) {
      if (find_header(request.headers, h.name) != nullptr) continue;
      if (!add(h)) return fail(ErrorKind::Builder, "out of memory");
      has_accept = has_accept || iequals(h.name, "accept");
    }
    if (!has_accept && !add(Header{"accept", "*/*"})) return fail(ErrorKind::Builder, "out of memory");
    // No "Expect: 100-continue" round trip before large bodies.
    if (!has_expect && !append_line("Expect:")) return fail(ErrorKind::Builder, "out of memory");

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (!options_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());

    // Method and body.
    if (iequals(request.method, "GET")) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (iequals(request.method, "HEAD")) {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (!iequals(request.method, "POST")) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Time.
    std::optional<std::chrono::milliseconds> timeout = request.timeout ? request.timeout : options_.timeout;
    if (timeout) {
      long ms = timeout->count() <= 0 ? 1L : static_cast<long>(std::min<std::int64_t>(timeout->count(), 0x7fffffffL));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    }

    // TLS.
    if (options_.tls_no_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    } else {
      if (auto file = env_first({"SSL_CERT_FILE"})) curl_easy_setopt(c, CURLOPT_CAINFO, file->c_str());
      if (auto dir = env_first({"SSL_CERT_DIR"})) curl_easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
    }
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    // Proxies: chosen here so that upper- and lower-case variables both work
    // (libcurl alone ignores HTTP_PROXY); "" disables libcurl's own lookup.
    std::string proxy = proxy_for_scheme(scheme);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    std::optional<std::string> no_proxy = env_first({"NO_PROXY", "no_proxy"});
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

    CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string final_url = effective != nullptr ? effective : request.url;
    // The header list and the error buffer live on this stack frame.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    give_back(std::move(easy));

    if (code != CURLE_OK) {
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      ErrorKind kind = ErrorKind::Request;
      switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
          kind = ErrorKind::Builder;
          break;
        case CURLE_TOO_MANY_REDIRECTS:
          kind = ErrorKind::Redirect;
          break;
        case CURLE_WRITE_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
          kind = status != 0 ? ErrorKind::Body : ErrorKind::Request;
          break;
        case CURLE_BAD_CONTENT_ENCODING:
          kind = ErrorKind::Decode;
          break;
        default:
          break;
      }
      result.error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
      if (result.error.timed_out && status != 0) kind = ErrorKind::Body;
      if (kind == ErrorKind::Body || kind == ErrorKind::Decode) {
        result.error.status = static_cast<int>(status);
        result.error.headers = std::move(transfer.headers);
      }
      return fail(kind, std::move(detail), true);
    }

    Response response;
    response.status = static_cast<int>(status);
    response.headers = std::move(transfer.headers);
    if (transfer.sink_buffer != nullptr && transfer.sink_used != transfer.sink_size) leave_sink(transfer);
    response.body_in_sink = transfer.sink_buffer != nullptr;
    response.body = std::move(transfer.body);
    response.url = std::move(final_url);
    result.response = std::move(response);
    return result;
  }

 private:
  Easy take_handle() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Easy e = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(e.get());  // keeps its connections, DNS and TLS session caches
        return e;
      }
    }
    return Easy(curl_easy_init());
  }

  void give_back(Easy easy) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(easy));
  }

  static constexpr std::size_t kMaxIdleHandles = 32;
  ClientOptions options_;
  std::mutex mu_;
  std::vector<Easy> idle_;
};

}  // namespace

ClientResult make_curl_client(const ClientOptions& options) {
  ClientResult out;
  CURLcode code = curl_global();
  if (code != CURLE_OK) {
    out.error = std::string("libcurl initialisation failed: ") + curl_easy_strerror(code);
    return out;
  }
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    out.error = "libcurl was built without TLS support";
    return out;
  }
  try {
    out.client = std::make_shared<CurlClient>(options);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace tavlo::http
