// The JSON reader: reads UTF-8 text in place, either as a whole document into
// a json::Value (`parse`), as a whole value handed piece by piece to a
// handler that builds what it likes (`Reader::read_value_with`, see
// "Handlers"), or step by step (`Reader`), so that a caller can read a large
// document piece by piece and report its own errors with the position where
// reading stopped. All three share one reading of the text: same values,
// same messages, same positions, same depth budget.
//
// Accepted text: standard JSON (RFC 8259). Whitespace is space, tab, line feed
// and carriage return. Strings must be valid UTF-8 and may not hold raw
// control characters; a \u escape of a lone surrogate is refused. Numbers:
// an integer without fraction and exponent is an unsigned 64-bit value, or a
// negative signed 64-bit value when it has a minus sign; every other number
// (-0, integers outside those ranges, fractions, exponents) is a double. A
// double that would be infinite is refused ("number out of range"); one that
// is too small to represent becomes zero of the same sign.
//
// Objects keep their members in text order. A key repeated within one object
// gives one member at the position of its first occurrence, holding the value
// of its last.
//
// Arrays and objects nest at most 127 levels deep (the depth budget of 128
// minus one): opening a 128th level fails with "recursion limit exceeded".
//
// Errors carry a message without position and the position where the reader
// stopped: the line, counted from 1 (lines end at line feeds), and the column,
// the number of bytes from the start of that line to the stopping point.
// `ReadError::to_string()` writes them as "{message} at line {} column {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tavlo::json {

struct ReadError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;

  // message + " at line {line} column {column}"
  std::string to_string() const;
};

// Position of a byte offset of `text`: line from 1, column in bytes.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_of(std::string_view text, std::size_t offset) noexcept;

inline constexpr int kDefaultDepthBudget = 128;

// ---------------------------------------------------------------------------
// Handlers
//
// A whole value is read in one pass and handed to a handler, which builds
// whatever it likes from it. The reader checks the text (syntax, UTF-8,
// numbers, depth budget) and reports every error itself, so all handlers see
// the same values and fail at the same positions. A handler that cannot go on
// (out of memory) throws; the reader is then abandoned.
//
//   struct Handler {
//     using Slot = ...;         // where a value goes, copied freely
//     using ArrayFrame = ...;   // per open array
//     using ObjectFrame = ...;  // per open object
//     void null(Slot);
//     void boolean(Slot, bool);
//     void uint(Slot, std::uint64_t);       // non-negative integer
//     void negint(Slot, std::int64_t);      // negative integer
//     void floating(Slot, double);          // finite double
//     void string(Slot, std::string_view);  // valid UTF-8, unescaped
//     ArrayFrame begin_array(Slot);
//     Slot element(ArrayFrame&);            // before each element
//     void end_array(ArrayFrame&, Slot);
//     ObjectFrame begin_object(Slot);
//     Slot member(ObjectFrame&, std::string_view key);  // before each value
//     void end_object(ObjectFrame&, Slot);  // keys may repeat; see below
//   };
//
// Viewed text is valid only during the call. A handler gives a repeated key
// one member, at its first position, holding its last value.

// Builds json::Value trees. Finished values wait on a stack until their
// container closes; each array and object is then made once at its final
// size.
class ValueBuilder {
 public:
  struct Slot {};
  using ArrayFrame = std::size_t;  // where its elements start on the stack
  struct ObjectFrame {
    std::size_t keys;
    std::size_t values;
  };
  void null(Slot) { values_.emplace_back(); }
  void boolean(Slot, bool b) { values_.emplace_back(b); }
  void uint(Slot, std::uint64_t u) { values_.emplace_back(u); }
  void negint(Slot, std::int64_t i) { values_.emplace_back(i); }
  void floating(Slot, double d) { values_.emplace_back(d); }
  void string(Slot, std::string_view text) { values_.emplace_back(std::string(text)); }
  ArrayFrame begin_array(Slot) { return values_.size(); }
  Slot element(ArrayFrame&) { return {}; }
  void end_array(ArrayFrame& start, Slot);
  ObjectFrame begin_object(Slot) { return {keys_.size(), values_.size()}; }
  Slot member(ObjectFrame&, std::string_view key) {
    keys_.emplace_back(key);
    return {};
  }
  void end_object(ObjectFrame& start, Slot);

  // The value read last (one read_value_with after another).
  Value take() {
    Value v = std::move(values_.back());
    values_.pop_back();
    return v;
  }
  // Drops what a failed read left, keeping the room for the next.
  void clear() noexcept {
    values_.clear();
    keys_.clear();
  }

 private:
  std::vector<Value> values_;
  std::vector<std::string> keys_;
};

// Keeps nothing: for values that only need to be well-formed.
struct SkipHandler {
  struct Slot {};
  struct ArrayFrame {};
  struct ObjectFrame {};
  void null(Slot) {}
  void boolean(Slot, bool) {}
  void uint(Slot, std::uint64_t) {}
  void negint(Slot, std::int64_t) {}
  void floating(Slot, double) {}
  void string(Slot, std::string_view) {}
  ArrayFrame begin_array(Slot) { return {}; }
  Slot element(ArrayFrame&) { return {}; }
  void end_array(ArrayFrame&, Slot) {}
  ObjectFrame begin_object(Slot) { return {}; }
  Slot member(ObjectFrame&, std::string_view) { return {}; }
  void end_object(ObjectFrame&, Slot) {}
};

// Step-by-step reader over one text. Every fallible method returns false on
// failure and leaves the error in `error()`; after a failure the reader is
// not used further. Methods that read a value skip the whitespace before it.
//
// Reading an array:
//   if (!r.begin_array()) ...            // '[' (or an invalid-type error)
//   bool more;
//   while (r.array_next(more) && more) { read one element }
//   if (r.failed()) ...
// Reading an object:
//   if (!r.begin_object()) ...
//   std::string key; bool more;
//   while (r.object_next(key, more) && more) { read the value of `key` }
//   if (r.failed()) ...
// At the end of the document, `finish()` refuses anything but whitespace.
class Reader {
 public:
  enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object };

  explicit Reader(std::string_view text, int depth_budget = kDefaultDepthBudget) noexcept
      : text_(text), depth_left_(depth_budget) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips whitespace and tells what kind of value starts next, without
  // consuming it. Fails at the end of the text ("EOF while parsing a value")
  // and on a byte that starts no value ("expected value").
  bool peek(Next& kind);

  // Reads one whole value of any kind.
  bool read_value(Value& out);
  // Reads one whole value of any kind and hands it to `handler` piece by
  // piece (see "Handlers" below), as read_value does with a ValueBuilder.
  template <class Handler>
  bool read_value_with(Handler& handler, typename Handler::Slot slot);
  // Reads one whole value of any kind and drops it; the text must still be
  // well-formed.
  bool skip_value();
  // Reads the literal null. Anything else fails with the invalid-type error
  // naming `expected`.
  bool read_null(std::string_view expected = "unit");
  // Reads a JSON string; anything else fails with the invalid-type error
  // naming `expected`.
  bool read_string(std::string& out, std::string_view expected = "a string");
  // As above, viewing the string: the text itself when it holds no escape,
  // else the reader's own buffer. The view lasts until the next string or
  // key is read.
  bool read_string(std::string_view& out, std::string_view expected = "a string");

  // Consumes '[' (or '{'), using one level of the depth budget. A value of
  // another kind fails with the invalid-type error naming `expected`.
  bool begin_array(std::string_view expected = "a sequence");
  bool begin_object(std::string_view expected = "a map");
  // Before each element: sets `more` and returns true; after the closing
  // bracket has been consumed, `more` is false.
  bool array_next(bool& more);
  // Before each member: reads the key and the ':' and sets `more`; after the
  // closing brace has been consumed, `more` is false.
  bool object_next(std::string& key, bool& more);
  // As above, viewing the key (valid until the next string or key is read).
  bool object_next(std::string_view& key, bool& more);

  // A reading state to come back to: a caller may try a shortcut reading of
  // a value and, when the text is not in the form it expects, rewind and
  // read the value another way. Rewinding also forgets a failure met since
  // the mark was taken.
  struct Mark {
    std::size_t pos;
    int depth_left;
    int open;
    std::uint64_t first_bits[2];
  };
  Mark mark() const noexcept { return {pos_, depth_left_, open_, {first_bits_[0], first_bits_[1]}}; }
  void rewind(const Mark& m) noexcept {
    pos_ = m.pos;
    depth_left_ = m.depth_left;
    open_ = m.open;
    first_bits_[0] = m.first_bits[0];
    first_bits_[1] = m.first_bits[1];
    failed_ = false;
  }

  // Skips whitespace; fails with "trailing characters" unless the text ends.
  bool finish();

  // Errors made by the caller. `fail` reports the current position (after
  // the last byte consumed). `fail_at_next` first skips whitespace and counts
  // the next byte as read, as the reader does for its own syntax errors.
  // Both return false.
  bool fail(std::string message);
  bool fail_at_next(std::string message);
  // "invalid type: {found}, expected {expected}", where {found} describes the
  // value that starts next (null, boolean `true`, integer `5`, floating point
  // `1.5`, string "text", sequence, map). A scalar is read whole to describe
  // it; of an array or object only the opening bracket is consumed.
  bool fail_invalid_type(std::string_view expected);

  bool failed() const noexcept { return failed_; }
  const ReadError& error() const noexcept { return error_; }
  std::size_t offset() const noexcept { return pos_; }
  std::string_view text() const noexcept { return text_; }
  int depth_left() const noexcept { return depth_left_; }

 private:
  // A number as read: which form, and its value.
  struct Number {
    enum class Kind : std::uint8_t { UInt, NegInt, Float } kind = Kind::UInt;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;
  };

  template <class Handler>
  bool parse_value(Handler& h, typename Handler::Slot slot);
  template <class Handler>
  bool parse_array(Handler& h, typename Handler::Slot slot);
  template <class Handler>
  bool parse_object(Handler& h, typename Handler::Slot slot);
  // Reads the rest of a string whose opening quote has been consumed. `out`
  // views the text itself when the string holds no escape, else `scratch_`;
  // it stays valid until the next string is read.
  bool parse_string_body(std::string_view& out);
  bool parse_number(Number& out);
  bool parse_literal(std::string_view word);
  bool enter();
  void leave() noexcept { ++depth_left_; }
  // Skips whitespace. Compact text rarely has any; indented text has runs
  // of spaces, which the slow path passes sixteen bytes at a time.
  void skip_ws() noexcept {
    const std::size_t n = text_.size();
    if (pos_ >= n || static_cast<unsigned char>(text_[pos_]) > ' ') return;
    // One space between tokens, as in `"a": 1, "b": 2`.
    if (text_[pos_] == ' ' && pos_ + 1 < n && static_cast<unsigned char>(text_[pos_ + 1]) > ' ') {
      ++pos_;
      return;
    }
    skip_ws_run();
  }
  void skip_ws_run() noexcept;
  bool syntax_error_at(std::size_t offset, std::string message);
  bool syntax_error_here(std::string message) { return syntax_error_at(pos_, std::move(message)); }
  bool eof_error(std::string message);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;  // unescaped text of the last string that needed it
  ValueBuilder value_builder_;  // for read_value; its stacks keep their room
  // For the step-by-step interface: whether the innermost open container
  // has had an element yet, one bit per level.
  std::uint64_t first_bits_[2] = {0, 0};
  int open_ = 0;
};

// Parses one whole document: optional whitespace, one value of any kind,
// optional whitespace.
struct ParseResult {
  Value value;
  bool ok = false;
  ReadError error;
  explicit operator bool() const noexcept { return ok; }
};
ParseResult parse(std::string_view text, int depth_budget = kDefaultDepthBudget);

// Describes a value as reader messages show it: "null", "boolean `true`",
// "integer `-5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_found(const Value& value);

template <class Handler>
bool Reader::read_value_with(Handler& handler, typename Handler::Slot slot) {
  return parse_value(handler, slot);
}

template <class Handler>
bool Reader::parse_value(Handler& h, typename Handler::Slot slot) {
  skip_ws();
  if (pos_ >= text_.size()) return eof_error("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{':
      return parse_object(h, slot);
    case '[':
      return parse_array(h, slot);
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_string_body(s)) return false;
      h.string(slot, s);
      return true;
    }
    case 't':
      if (!parse_literal("true")) return false;
      h.boolean(slot, true);
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      h.boolean(slot, false);
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      h.null(slot);
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number num;
      if (!parse_number(num)) return false;
      switch (num.kind) {
        case Number::Kind::UInt: h.uint(slot, num.u); break;
        case Number::Kind::NegInt: h.negint(slot, num.i); break;
        case Number::Kind::Float: h.floating(slot, num.d); break;
      }
      return true;
    }
    default:
      return syntax_error_at(pos_, "expected value");
  }
}

template <class Handler>
bool Reader::parse_array(Handler& h, typename Handler::Slot slot) {
  if (!enter()) return false;
  ++pos_;
  typename Handler::ArrayFrame frame = h.begin_array(slot);
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return eof_error("EOF while parsing a list");
  if (text_[pos_] == ']') {
    ++pos_;
    leave();
    h.end_array(frame, slot);
    return true;
  }
  for (;;) {
    if (!parse_value(h, h.element(frame))) return false;
    skip_ws();
    if (pos_ >= n) return eof_error("EOF while parsing a list");
    const char c = text_[pos_];
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (pos_ < n && text_[pos_] == ']') return syntax_error_at(pos_, "trailing comma");
      continue;
    }
    if (c == ']') {
      ++pos_;
      leave();
      h.end_array(frame, slot);
      return true;
    }
    return syntax_error_at(pos_, "expected `,` or `]`");
  }
}

template <class Handler>
bool Reader::parse_object(Handler& h, typename Handler::Slot slot) {
  if (!enter()) return false;
  ++pos_;
  typename Handler::ObjectFrame frame = h.begin_object(slot);
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return eof_error("EOF while parsing an object");
  if (text_[pos_] == '}') {
    ++pos_;
    leave();
    h.end_object(frame, slot);
    return true;
  }
  for (;;) {
    if (text_[pos_] != '"') return syntax_error_at(pos_, "key must be a string");
    ++pos_;
    std::string_view key;
    if (!parse_string_body(key)) return false;
    skip_ws();
    if (pos_ >= n) return eof_error("EOF while parsing an object");
    if (text_[pos_] != ':') return syntax_error_at(pos_, "expected `:`");
    ++pos_;
    if (!parse_value(h, h.member(frame, key))) return false;
    skip_ws();
    if (pos_ >= n) return eof_error("EOF while parsing an object");
    const char c = text_[pos_];
    if (c == ',') {
      ++pos_;
      skip_ws();
      if (pos_ >= n) return eof_error("EOF while parsing an object");
      if (text_[pos_] == '}') return syntax_error_at(pos_, "trailing comma");
      continue;
    }
    if (c == '}') {
      ++pos_;
      leave();
      h.end_object(frame, slot);
      return true;
    }
    return syntax_error_at(pos_, "expected `,` or `}`");
  }
}

}  // namespace tavlo::json
