#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/value.h"

namespace tavlo::json {

// ---- Writer -------------------------------------------------------------------

Writer Writer::pretty(std::string_view indent_unit, std::size_t start_depth) {
  Writer w;
  w.layout_ = Layout::Pretty;
  w.indent_unit_.assign(indent_unit);
  w.depth_ = start_depth;
  w.base_depth_ = start_depth;
  w.indent_line_ = "\n";
  return w;
}

void Writer::clear() {
  out_.clear();
  state_ = State::Start;
  depth_ = base_depth_;
}

void Writer::newline_indent(std::size_t depth) {
  const std::size_t need = 1 + depth * indent_unit_.size();
  while (indent_line_.size() < need) indent_line_.append(indent_unit_);
  out_.append(indent_line_.data(), need);
}

void Writer::integer(std::int64_t v) {
  before_value();
  append_json_int(out_, v);
  after_value();
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  append_json_uint(out_, v);
  after_value();
}

void Writer::number(double v) {
  before_value();
  append_json_float(out_, v);
  after_value();
}

void Writer::date(const CivilDate& d) {
  before_value();
  char buf[kMaxIsoDateTimeChars + 2];
  buf[0] = '"';
  std::size_t n = format_iso_date(buf + 1, d);
  buf[n + 1] = '"';
  out_.append(buf, n + 2);
  after_value();
}

void Writer::date_time(const CivilDateTime& t) {
  before_value();
  char buf[kMaxIsoDateTimeChars + 2];
  buf[0] = '"';
  std::size_t n = format_iso_date_time(buf + 1, t);
  buf[n + 1] = '"';
  out_.append(buf, n + 2);
  after_value();
}

// ---- numbers --------------------------------------------------------------------

namespace {

// Lays out the shortest digits d1..dn of a finite, non-zero double whose value
// is 0.d1..dn x 10^e. `plain_min_e` is the smallest e written in plain
// notation (plain up to e == 16 in both forms).
std::size_t layout_float(char* buf, double v, int plain_min_e) noexcept {
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  // Scientific form never has trailing zeros in the shortest representation,
  // except the lone "0" which is handled by the callers.
  int x = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    for (; p < end; ++p) x = x * 10 + (*p - '0');
    if (neg) x = -x;
  }
  const int e = x + 1;
  if (e >= plain_min_e && e <= 16) {
    if (e >= n) {
      std::memcpy(o, digits, n);
      o += n;
      for (int i = n; i < e; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else if (e > 0) {
      std::memcpy(o, digits, e);
      o += e;
      *o++ = '.';
      std::memcpy(o, digits + e, n - e);
      o += n - e;
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -e; ++i) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    auto r = std::to_chars(o, o + 8, e - 1);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - buf);
}

std::size_t put(char* buf, const char* text) noexcept {
  std::size_t n = std::strlen(text);
  std::memcpy(buf, text, n);
  return n;
}

}  // namespace

std::size_t format_json_float(char* buf, double v) noexcept {
  if (!std::isfinite(v)) return put(buf, "null");
  if (v == 0) return put(buf, std::signbit(v) ? "-0.0" : "0.0");
  return layout_float(buf, v, -4);
}

std::size_t format_debug_float(char* buf, double v) noexcept {
  if (std::isnan(v)) return put(buf, "NaN");
  if (std::isinf(v)) return put(buf, v < 0 ? "-inf" : "inf");
  if (v == 0) return put(buf, std::signbit(v) ? "-0.0" : "0.0");
  return layout_float(buf, v, -3);
}

void append_json_float(std::string& out, double v) {
  char buf[kMaxFloatChars];
  out.append(buf, format_json_float(buf, v));
}

void append_debug_float(std::string& out, double v) {
  char buf[kMaxFloatChars];
  out.append(buf, format_debug_float(buf, v));
}

void append_json_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// ---- strings ----------------------------------------------------------------------

namespace {

// 0: copy; 'u': \u00XX; other: the letter after the backslash.
constexpr auto kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p < end; ++p) {
    const char esc = kEscapes[static_cast<unsigned char>(*p)];
    if (esc == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (esc == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      const unsigned char c = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char e[2] = {'\\', esc};
      out.append(e, 2);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

// ---- JSON values --------------------------------------------------------------------

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      w.null();
      return;
    case Value::Kind::Bool:
      w.boolean(v.as_bool());
      return;
    case Value::Kind::UInt:
      w.unsigned_integer(v.as_uint());
      return;
    case Value::Kind::NegInt:
      w.integer(v.as_negint());
      return;
    case Value::Kind::Float:
      w.number(v.as_float());
      return;
    case Value::Kind::String:
      w.string(v.as_string());
      return;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : v.as_array()) write_value(w, e);
      w.end_array();
      return;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      return;
  }
}

std::string to_compact_string(const Value& v) {
  Writer w;
  write_value(w, v);
  return std::move(w).take();
}

std::string to_pretty_string(const Value& v) {
  Writer w = Writer::pretty();
  write_value(w, v);
  return std::move(w).take();
}

}  // namespace tavlo::json
