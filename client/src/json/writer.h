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

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dsl/civil_time.h"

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
    append_json_string(out_, k);
    if (layout_ == Layout::Pretty)
      out_.append(": ", 2);
    else
      out_.push_back(':');
    state_ = State::AfterKey;
  }

  void string(std::string_view s) {
    before_value();
    append_json_string(out_, s);
    after_value();
  }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // Shortest round-trip text (1.0, 0.5, 1e16, 1e-6); NaN and infinities as null.
  void number(double v);
  void boolean(bool v) {
    before_value();
    if (v)
      out_.append("true", 4);
    else
      out_.append("false", 5);
    after_value();
  }
  void null() {
    before_value();
    out_.append("null", 4);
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

  void reserve(std::size_t n) { out_.reserve(n); }
  const std::string& str() const noexcept { return out_; }
  std::string_view view() const noexcept { return out_; }
  std::string take() && { return std::move(out_); }
  // Empties the output and resets the layout state (keeps the capacity).
  void clear();

 private:
  enum class State : std::uint8_t { Start, First, Next, AfterKey };

  void before_value() {
    if (state_ == State::Next) out_.push_back(',');
    if (layout_ == Layout::Pretty && (state_ == State::First || state_ == State::Next))
      newline_indent(depth_);
  }
  void after_value() noexcept { state_ = State::Next; }
  void open(char c) {
    before_value();
    out_.push_back(c);
    ++depth_;
    state_ = State::First;
  }
  void close(char c) {
    if (depth_ > 0) --depth_;
    if (state_ == State::Next && layout_ == Layout::Pretty) newline_indent(depth_);
    out_.push_back(c);
    state_ = State::Next;
  }
  void newline_indent(std::size_t depth);

  std::string out_;
  Layout layout_ = Layout::Compact;
  State state_ = State::Start;
  std::size_t depth_ = 0;
  std::size_t base_depth_ = 0;
  std::string indent_unit_;
  // "\n" followed by the indent unit repeated as often as needed so far.
  std::string indent_line_;
};

// ---- scalar texts (shared by the writer, the model writers and debug text) ----

// Longest text of format_json_float / format_debug_float.
inline constexpr std::size_t kMaxFloatChars = 32;

// The JSON text of a double: NaN and infinities as "null"; zero as 0.0 or
// -0.0; otherwise the shortest round-trip digits laid out plainly for
// 1e-5 <= |v| < 1e16 (1.0, 12.25, 0.00001, 1000000000000000.0) and in
// exponent form outside (1e16, 1.5e-7, 5e-324). Returns the length.
std::size_t format_json_float(char* buf, double v) noexcept;
void append_json_float(std::string& out, double v);

// The debug text of a double: NaN, inf and -inf; plain notation for zero and
// 1e-4 <= |v| < 1e16, exponent form outside (1e-5, 1e16).
std::size_t format_debug_float(char* buf, double v) noexcept;
void append_debug_float(std::string& out, double v);

void append_json_int(std::string& out, std::int64_t v);
void append_json_uint(std::string& out, std::uint64_t v);


// ---- JSON values ------------------------------------------------------------

void write_value(Writer& w, const Value& v);
std::string to_compact_string(const Value& v);
std::string to_pretty_string(const Value& v);

}  // namespace tavlo::json
