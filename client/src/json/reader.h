// The JSON reader: reads UTF-8 text in place, either as a whole document into
// a json::Value (`parse`) or step by step (`Reader`), so that a caller can
// read a large document piece by piece and report its own errors with the
// position where reading stopped.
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
  // Reads one whole value of any kind and drops it; the text must still be
  // well-formed.
  bool skip_value();
  // Reads the literal null. Anything else fails with the invalid-type error
  // naming `expected`.
  bool read_null(std::string_view expected = "unit");
  // Reads a JSON string; anything else fails with the invalid-type error
  // naming `expected`.
  bool read_string(std::string& out, std::string_view expected = "a string");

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
  bool parse_any(Value& out);
  bool parse_string_body(std::string& out);
  bool skip_string_body();
  bool parse_number(Value& out);
  bool scan_number(std::size_t& end, bool& is_integer);
  bool parse_array(Value& out);
  bool parse_object(Value& out);
  bool parse_literal(std::string_view word);
  bool enter();
  void leave() noexcept { ++depth_left_; }
  bool skip_ws_expect_value();
  bool syntax_error_at(std::size_t offset, std::string message);
  bool syntax_error_here(std::string message) { return syntax_error_at(pos_, std::move(message)); }
  bool eof_error(std::string message);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_;
  bool failed_ = false;
  ReadError error_;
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

}  // namespace tavlo::json
