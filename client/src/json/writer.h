// The JSON writer of the whole system: one streaming output in either the
// compact layout (no whitespace) or the pretty layout (members on their own
// lines, indented by an indent unit per depth). Values are appended as they
// are visited; no document tree is built.
//
//   json::Writer w = json::Writer::pretty();   // or Writer::compact()
//   w.begin_object();
//   w.key("name"); w.string("x");
//   w.key("items"); w.begin_array(); w.integer(1); w.end_array();
//   w.end_object();
//   std::string text = std::move(w).take();
//
// Pretty layout: "{" / "[" opens a level; before the first member a line feed,
// before each later one "," and a line feed, then the indent unit repeated
// depth times; a member is the key, ": " and the value; closing a container
// that received members writes a line feed and the indent of the outer level
// first. Empty containers stay "{}" and "[]". Scalars read the same in both
// layouts. The writer does not check that calls are well nested.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dsl/civil_time.h"
#include "text/float_text.h"

namespace tavlo::json {

class Value;

enum class Layout : std::uint8_t { Compact, Pretty };

// A JSON string: quotes around the text; `"` and `\` escaped, \b \t \n \f \r,
// other bytes below 0x20 as \u00XX; everything else (slash, 0x7F, non-ASCII
// UTF-8) copied byte for byte.
void append_json_string(std::string& out, std::string_view text);


class Writer {
 public:
  // Compact output.
  Writer() = default;
  static Writer compact() { return Writer(); }
  // Pretty output with the given indent unit, starting at `start_depth`
  // (the depth of the surrounding text the output will be placed into).
  static Writer pretty(std::string_view indent_unit = "  ", std::size_t start_depth = 0);

  Layout layout() const noexcept { return layout_; }
  bool is_pretty() const noexcept { return layout_ == Layout::Pretty; }
  std::size_t depth() const noexcept { return depth_; }
  std::string_view indent_unit() const noexcept { return indent_unit_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next object member; the member's value follows.
  void key(std::string_view k) {
    before_value();
    put_string(k);
    if (layout_ == Layout::Pretty) {
      char* o = room(2);
      o[0] = ':';
      o[1] = ' ';
      len_ += 2;
    } else {
      put(':');
    }
    state_ = State::AfterKey;
  }

  void string(std::string_view s) {
    before_value();
    put_string(s);
    after_value();
  }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // Shortest round-trip text (1.0, 0.5, 1e16, 1e-6); NaN and infinities as null.
  void number(double v);
  void boolean(bool v) {
    before_value();
    if (v)
      put_raw("true", 4);
    else
      put_raw("false", 5);
    after_value();
  }
  void null() {
    before_value();
    put_raw("null", 4);
    after_value();
  }
  // A date or date-time as a JSON string of its ISO text.
  void date(const CivilDate& d);
  void date_time(const CivilDateTime& t);

  // Convenience: key followed by a value.
  void member_string(std::string_view k, std::string_view v) { key(k); string(v); }
  void member_bool(std::string_view k, bool v) { key(k); boolean(v); }
  void member_integer(std::string_view k, std::int64_t v) { key(k); integer(v); }
  void member_unsigned(std::string_view k, std::uint64_t v) { key(k); unsigned_integer(v); }
  void member_null(std::string_view k) { key(k); null(); }

  // Makes room for an output of `n` bytes in all.
  void reserve(std::size_t n);
  const std::string& str() const;
  std::string_view view() const noexcept { return {buf_.data(), len_}; }
  std::string take() &&;
  // Bytes the output buffer holds allocated.
  std::size_t capacity() const noexcept { return buf_.capacity(); }
  // Empties the output and resets the layout state (keeps the capacity).
  void clear();

 private:
  enum class State : std::uint8_t { Start, First, Next, AfterKey };

  // Bytes of an indent line copied at a time; the indent line and the room
  // asked for it carry this much slack, so that the copies have a fixed size.
  static constexpr std::size_t kIndentChunk = 32;

  // The text is buf_[0, len_). The bytes of buf_ past len_ are room already
  // allocated and filled: a token is written there through a plain pointer
  // and counted by advancing len_. str() and take() cut buf_ to the text.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put_raw(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  // `s` in quotes, escaped as append_json_string does.
  void put_string(std::string_view s);
  void put_escaped(std::string_view s);

  void before_value() {
    if (state_ == State::Next) {
      if (layout_ == Layout::Pretty)
        newline_indent(depth_, 1);
      else
        put(',');
    } else if (state_ == State::First && layout_ == Layout::Pretty) {
      newline_indent(depth_, 0);
    }
  }
  void after_value() noexcept { state_ = State::Next; }
  void open(char c) {
    before_value();
    put(c);
    ++depth_;
    state_ = State::First;
  }
  void close(char c) {
    if (depth_ > 0) --depth_;
    if (state_ == State::Next && layout_ == Layout::Pretty) newline_indent(depth_, 0);
    put(c);
    state_ = State::Next;
  }
  // `comma` (0 or 1) commas, a line feed and the indent of `depth`.
  void newline_indent(std::size_t depth, std::size_t comma) {
    const std::size_t n = 1 + depth * indent_unit_.size();
    if (indent_line_.size() < n + kIndentChunk) extend_indent_line(n + kIndentChunk);
    char* o = room(1 + n + kIndentChunk);
    *o = ',';
    o += comma;
    const char* line = indent_line_.data();
    for (std::size_t i = 0; i < n; i += kIndentChunk) std::memcpy(o + i, line + i, kIndentChunk);
    len_ += comma + n;
  }
  void extend_indent_line(std::size_t size);

  mutable std::string buf_;
  std::size_t len_ = 0;
  // Kept apart from layout_: a test of both would otherwise be merged into
  // one wider load, which stalls on the narrower store of state_ just before.
  State state_ = State::Start;
  std::size_t depth_ = 0;
  std::size_t base_depth_ = 0;
  Layout layout_ = Layout::Compact;
  std::string indent_unit_;
  // "\n" followed by the indent unit repeated as often as needed so far.
  std::string indent_line_;
};

namespace detail {

// Nonzero when some byte of `x` must be escaped in a JSON string (`"`, `\\`,
// below 0x20). The usual word-at-a-time tests: bit 7 of such a byte is set,
// and bits above it may be set by the borrow, never bits below it.
template <class W>
constexpr W escape_bits(W x) noexcept {
  constexpr W ones = static_cast<W>(~W{0}) / 0xFF;
  constexpr W highs = ones * 0x80;
  const W quote = x ^ (ones * '"');
  const W backslash = x ^ (ones * '\\');
  return (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) &
         highs;
}

// 1 for a byte that must be escaped, else 0: bytes rather than bools, so
// that put_string can combine several lookups with `|` and no branches.
inline constexpr auto kNeedsEscape = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

}  // namespace detail

// Fast path: the bytes are copied a word at a time (overlapping words at the
// end) while the words are checked; a string that needs any escape is written
// again by put_escaped.
inline void Writer::put_string(std::string_view s) {
  const std::size_t n = s.size();
  const char* p = s.data();
  char* o = room(n + 2);
  *o++ = '"';
  if (n >= 8) {
    std::uint64_t x;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, p + i, 8);
      if (detail::escape_bits(x) != 0) return put_escaped(s);
      std::memcpy(o + i, &x, 8);
    }
    std::memcpy(&x, p + n - 8, 8);
    if (detail::escape_bits(x) != 0) return put_escaped(s);
    std::memcpy(o + n - 8, &x, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    if ((detail::escape_bits(a) | detail::escape_bits(b)) != 0) return put_escaped(s);
    std::memcpy(o, &a, 4);
    std::memcpy(o + n - 4, &b, 4);
  } else if (n > 0) {
    const unsigned char first = static_cast<unsigned char>(p[0]);
    const unsigned char mid = static_cast<unsigned char>(p[n / 2]);
    const unsigned char last = static_cast<unsigned char>(p[n - 1]);
    if (detail::kNeedsEscape[first] | detail::kNeedsEscape[mid] | detail::kNeedsEscape[last])
      return put_escaped(s);
    o[0] = static_cast<char>(first);
    o[n / 2] = static_cast<char>(mid);
    o[n - 1] = static_cast<char>(last);
  }
  o[n] = '"';
  len_ += n + 2;
}

// ---- integer texts (float texts: text/float_text.h) --------------------------

void append_json_int(std::string& out, std::int64_t v);
void append_json_uint(std::string& out, std::uint64_t v);

// ---- JSON values ------------------------------------------------------------

void write_value(Writer& w, const Value& v);
std::string to_compact_string(const Value& v);
std::string to_pretty_string(const Value& v);

}  // namespace tavlo::json
