/*
 * Implements the out-of-line Writer members (buffer growth, indent lines, numbers, dates and the
 * escaping path for strings), free helpers that append JSON integers and strings to a std::string,
 * and a recursive walk that writes a Value tree through a Writer. Bytes of buf_ past len_ are
 * zero-filled room that grow extends and that str, take and reserve cut away before exposing or
 * reallocating the buffer. write_value only dispatches on Value::Kind; commas, line feeds and
 * indents come from the Writer's own state as the calls arrive.
 */
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/value.h"

namespace tavlo::json {

// ---- Writer -------------------------------------------------------------------

namespace {
// First allocation, and the most filled at a time ahead of the text: filling
// is a memset, and ahead by a chunk keeps the calls to grow few.
constexpr std::size_t kFirstRoom = 256;
// 64 KiB: grow never fills more than this beyond the current size, and never past the capacity.
constexpr std::size_t kFillAhead = std::size_t{64} << 10;
}  // namespace

Writer Writer::pretty(std::string_view indent_unit, std::size_t start_depth) {
  Writer w;
  w.layout_ = Layout::Pretty;
  w.indent_unit_.assign(indent_unit);
  w.depth_ = start_depth;
  w.base_depth_ = start_depth;
  w.indent_line_.push_back('\n');
  return w;
}

// Example: a fresh compact writer asked for 24 bytes has need 24 above its small capacity, so it
// reserves at least max(24, 2 * capacity, 256) and then fills up to min(capacity, max(24, 0 +
// 65536)), that is the whole new block.
void Writer::grow(std::size_t n) {
  const std::size_t need = len_ + n;
  if (need > buf_.capacity()) {
    buf_.resize(len_);  // only the text moves to the larger block
    buf_.reserve(std::max({need, 2 * buf_.capacity(), kFirstRoom}));
  }
  // The result is never below the current size and never above the capacity, so this resize only
  // zero-fills room and never reallocates.
  buf_.resize(std::min(buf_.capacity(), std::max(need, buf_.size() + kFillAhead)));
}

// The buffer is cut to the text first, so the new block receives only the text; the next token
// then finds no room and calls grow.
void Writer::reserve(std::size_t n) {
  if (n <= buf_.capacity()) return;
  buf_.resize(len_);
  buf_.reserve(n);
}

// buf_ is mutable so a const call can drop the filled room; the next token written after this goes
// through grow again.
const std::string& Writer::str() const {
  buf_.resize(len_);
  return buf_;
}

std::string Writer::take() && {
  buf_.resize(len_);
  len_ = 0;
  return std::move(buf_);
}

// The buffer keeps its size and capacity, so the old bytes simply become room for the next text.
void Writer::clear() {
  len_ = 0;
  state_ = State::Start;
  depth_ = base_depth_;
}

// With a unit, whole units are appended until `size` is reached, so the line may end up to one
// unit longer than asked.
void Writer::extend_indent_line(std::size_t size) {
  if (indent_unit_.empty()) {
    indent_line_.resize(size, ' ');  // never copied past the line feed
    return;
  }
  while (indent_line_.size() < size) indent_line_.append(indent_unit_);
}

void Writer::integer(std::int64_t v) {
  before_value();
  // 24 bytes hold the longest 64-bit integer text with its sign, so to_chars cannot run out of
  // room here.
  char* o = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(o, o + 24, v).ptr - o);
  after_value();
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char* o = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(o, o + 24, v).ptr - o);
  after_value();
}

void Writer::number(double v) {
  before_value();
  // format_json_float writes into the room and returns the byte count, which becomes the token's
  // length.
  len_ += format_json_float(room(kMaxFloatChars), v);
  after_value();
}

void Writer::date(const CivilDate& d) {
  before_value();
  // The ISO text is written one byte in, and its length n places the closing quote right after it.
  char* o = room(kMaxIsoDateTimeChars + 2);
  o[0] = '"';
  const std::size_t n = format_iso_date(o + 1, d);
  o[n + 1] = '"';
  len_ += n + 2;
  after_value();
}

void Writer::date_time(const CivilDateTime& t) {
  before_value();
  char* o = room(kMaxIsoDateTimeChars + 2);
  o[0] = '"';
  const std::size_t n = format_iso_date_time(o + 1, t);
  o[n + 1] = '"';
  len_ += n + 2;
  after_value();
}

// ---- integers -----------------------------------------------------------------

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

// The length of the longest prefix of [p, p + n) that needs no escape.
std::size_t clean_prefix(const char* p, std::size_t n) noexcept {
  // Whole words are tested first; at the first word that flags, the byte loop restarts at that
  // word's start and stops on the exact byte. Example: 11 bytes with a quote at index 9 give one
  // clean word, then bytes 8 and 9, and the result 9.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (detail::escape_bits(x) != 0) break;
  }
  while (i < n && !detail::kNeedsEscape[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// The escape of a byte that needs one: \b \t \n \f \r \" \\ or \u00XX.
// Returns its length.
std::size_t put_escape(char* o, unsigned char c) noexcept {
  char letter = 0;
  switch (c) {
    case '\b': letter = 'b'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\f': letter = 'f'; break;
    case '\r': letter = 'r'; break;
    case '"': letter = '"'; break;
    case '\\': letter = '\\'; break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(o, u, 6);
      return 6;
    }
  }
  o[0] = '\\';
  o[1] = letter;
  return 2;
}

}  // namespace

// Reached from put_string after it wrote an opening quote without counting it, so this put
// overwrites that byte and the string is written again from its start.
void Writer::put_escaped(std::string_view s) {
  put('"');
  const char* p = s.data();
  std::size_t left = s.size();
  while (true) {
    const std::size_t run = clean_prefix(p, left);
    // Room for the clean run and the longest escape, so the run can be copied before knowing
    // whether it ends the string.
    char* o = room(run + 6);
    std::memcpy(o, p, run);
    if (run == left) {
      len_ += run;
      break;
    }
    len_ += run + put_escape(o + run, static_cast<unsigned char>(p[run]));
    // The escaped byte is consumed along with the run.
    p += run + 1;
    left -= run + 1;
  }
  put('"');
}

// The same scan as put_escaped, appending to `out` and building each escape in a six-byte scratch
// array.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  std::size_t left = text.size();
  while (true) {
    const std::size_t run = clean_prefix(p, left);
    out.append(p, run);
    if (run == left) break;
    char e[6];
    out.append(e, put_escape(e, static_cast<unsigned char>(p[run])));
    p += run + 1;
    left -= run + 1;
  }
  out.push_back('"');
}

// ---- JSON values --------------------------------------------------------------------

void write_value(Writer& w, const Value& v) {
  // Recursion follows the nesting of the value; object members are written in their stored order.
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

// Two-space indent unit from depth 0; take returns the text cut to its length.
std::string to_pretty_string(const Value& v) {
  Writer w = Writer::pretty();
  write_value(w, v);
  return std::move(w).take();
}

}  // namespace tavlo::json
