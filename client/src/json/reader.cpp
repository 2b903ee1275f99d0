/*
 * Reads JSON from a string_view as a pull parser. Callers peek at the kind of the next value and
 * then read it whole, skip it, or walk arrays and objects step by step with begin_array/array_next
 * and begin_object/object_next. A string is a view of the text until its first escape; after that
 * it is built in scratch_, which the next escaped string overwrites. Every failure stores one
 * ReadError positioned by position_of, sets failed_ and returns false, and callers pass the false
 * on. parse() reads one value, allows only whitespace after it, and on failure returns an empty
 * value with the error.
 */
#include "json/reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/debug_quote.h"
#include "text/float_text.h"

namespace tavlo::json {
namespace {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex byte, and callers test for a negative result.
  return -1;
}

// Length of the well-formed UTF-8 sequence that starts at p[0] (a byte of
// 0x80 or more), or 0. Overlong forms, surrogates and code points above
// U+10FFFF are not well formed.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  // The lower bound 0xC2 rejects 0xC0 and 0xC1, which could only start overlong two-byte forms.
  // Continuation bytes 0x80-0xBF fall through to 0.
  const unsigned char b0 = p[0];
  auto cont = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return (left >= 2 && cont(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    // For example, E0 80 80 is overlong, and ED A0 80 would encode U+D800, which is a surrogate.
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // The caller passes code points up to 0x10FFFF with no surrogates. For example, 0xE9 gives
  // 0xC0|3 = C3 followed by 0x80|0x29 = A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The bytes of `w` (8 bytes of text, loaded little-endian) that end a plain
// run inside a string: a quote, a backslash, below 0x20, or 0x80 and above.
// The lowest set bit of the result is the high bit of the first such byte
// (bits above it may be set wrongly by borrows); zero when there is none.
inline std::uint64_t attention_mask(std::uint64_t w) {
  static_assert(std::endian::native == std::endian::little);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Subtracting 0x20 from each byte borrows into the high bit of exactly those bytes below 0x20.
  // The `& ~w` drops bytes whose high bit was already set, which `w` itself reports.
  const std::uint64_t below20 = (w - ones * 0x20) & ~w;
  const std::uint64_t q = w ^ (ones * '"');
  // XOR turns quote bytes into zero, and zero minus one sets the high bit. Borrows only travel
  // upward, so the lowest flagged byte is always correct.
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t b = w ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b;
  return (w | below20 | quote | backslash) & highs;
}

// Members of one object after a key has been repeated: one member per key, at
// the position of the first occurrence, with the value of the last. Small
// objects are checked pairwise; larger ones through a sort of member
// indices, which keeps the cost at n log n key comparisons whatever the keys
// are.
void merge_repeated_keys(std::vector<Object::Member>& members) {
  const std::size_t n = members.size();
  if (n < 2) return;
  constexpr std::size_t kPairwiseLimit = 12;
  // The pairwise pass only detects a repeat. When it finds one, control falls through to the
  // sorted merge below.
  if (n <= kPairwiseLimit) {
    bool repeated = false;
    for (std::size_t i = 1; i < n && !repeated; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (members[i].first == members[j].first) {
          repeated = true;
          break;
        }
    if (!repeated) return;
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // A stable sort keeps equal keys in text order, which the merge needs. For example, keys a, b, a
  // with values 1, 2, 3 give order 0, 2, 1; the first a takes 3, entry 2 is dropped, and the
  // result is a:3, b:2.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return members[a].first < members[b].first;
  });
  std::vector<bool> drop(n, false);
  bool any = false;
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && members[order[b]].first == members[order[a]].first) ++b;
    if (b - a > 1) {
      // Equal keys are in text order: order[a] is the first, order[b-1] the last.
      members[order[a]].second = std::move(members[order[b - 1]].second);
      for (std::size_t k = a + 1; k < b; ++k) drop[order[k]] = true;
      any = true;
    }
    a = b;
  }
  if (!any) return;
  std::size_t w = 0;
  // The compaction keeps the surviving members in their original relative order.
  for (std::size_t r = 0; r < n; ++r) {
    if (drop[r]) continue;
    if (w != r) members[w] = std::move(members[r]);
    ++w;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
}

}  // namespace

std::string ReadError::to_string() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

TextPosition position_of(std::string_view text, std::size_t offset) noexcept {
  // Offsets past the end are clamped. The line is advanced once for each newline before the
  // offset, and the column is a byte count from the last newline, not a character count.
  offset = std::min(offset, text.size());
  TextPosition pos;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    ++pos.line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  pos.column = offset - line_start;
  return pos;
}

void Reader::skip_ws_run() noexcept {
  const char* p = text_.data();
  const std::size_t n = text_.size();
#if defined(__SSE2__)
  // Indented text: a line feed and a run of spaces, sixteen bytes at a time.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i tab = _mm_set1_epi8('\t');
  while (pos_ + 16 <= n) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos_));
    // Each byte that is a space, LF, CR or tab is flagged. Inverting the 16-bit movemask leaves
    // the non-whitespace bytes, and the lowest set bit is the first one.
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, space), _mm_cmpeq_epi8(w, lf)),
                                    _mm_or_si128(_mm_cmpeq_epi8(w, cr), _mm_cmpeq_epi8(w, tab)));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other != 0) {
      pos_ += static_cast<std::size_t>(std::countr_zero(other));
      return;
    }
    pos_ += 16;
  }
#endif
  // Handles the last 15 or fewer bytes, or the whole run when SSE2 is unavailable.
  while (pos_ < n) {
    const char c = p[pos_];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++pos_;
    } else {
      return;
    }
  }
}

// ---- errors ----

bool Reader::syntax_error_at(std::size_t offset, std::string message) {
  // The byte at `offset` has been looked at: the reader stopped after it.
  const std::size_t stop = offset < text_.size() ? offset + 1 : text_.size();
  // The error is placed just past the offending byte. In "[1,x]" the x at offset 3 gives offset 4,
  // reported as column 4.
  pos_ = stop;
  const TextPosition p = position_of(text_, stop);
  error_ = ReadError{std::move(message), p.line, p.column};
  failed_ = true;
  return false;
}

bool Reader::eof_error(std::string message) {
  // End-of-text errors are always reported at the very end of the text, whatever was being read.
  pos_ = text_.size();
  const TextPosition p = position_of(text_, pos_);
  error_ = ReadError{std::move(message), p.line, p.column};
  failed_ = true;
  return false;
}

bool Reader::fail(std::string message) {
  // Leaves pos_ where it is, for errors found after a value has been consumed, such as an
  // out-of-range number or a wrong type.
  const TextPosition p = position_of(text_, pos_);
  error_ = ReadError{std::move(message), p.line, p.column};
  failed_ = true;
  return false;
}

bool Reader::fail_at_next(std::string message) {
  skip_ws();
  return syntax_error_at(pos_, std::move(message));
}

bool Reader::fail_invalid_type(std::string_view expected) {
  Next kind;
  if (!peek(kind)) return false;
  std::string found;
  // For containers only the bracket is consumed, so the error points just after it. A scalar is
  // read in full, so its text can appear in the message, and any error it raises itself is the one
  // reported.
  if (kind == Next::Array) {
    ++pos_;
    found = "sequence";
  } else if (kind == Next::Object) {
    ++pos_;
    found = "map";
  } else {
    Value v;
    if (!read_value(v)) return false;
    found = describe_found(v);
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail(std::move(message));
}

// ---- whole values ----

bool Reader::enter() {
  if (--depth_left_ <= 0) {
    // The counter is restored before failing so it stays balanced with the leave() calls of the
    // levels already open.
    ++depth_left_;
    return syntax_error_at(pos_, "recursion limit exceeded");
  }
  return true;
}

bool Reader::parse_literal(std::string_view word) {
  const std::size_t n = text_.size();
  for (std::size_t i = 0; i < word.size(); ++i) {
    // peek checked only the first letter. For example, "nul" at the end of the text is an EOF
    // error, and "nulx" is an invalid literal at the x.
    if (pos_ + i >= n) return eof_error("EOF while parsing a value");
    if (text_[pos_ + i] != word[i]) return syntax_error_at(pos_ + i, "invalid literal");
  }
  pos_ += word.size();
  return true;
}

bool Reader::parse_string_body(std::string_view& result) {
  const std::size_t n = text_.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = pos_;
  // pos_ is just past the opening quote, so `start` is the first content byte.
  std::size_t run = pos_;  // start of the bytes not yet copied
  // Until the first escape, the string is the text itself; from then on it
  // is built in scratch_.
  bool escaped = false;
  std::string& out = scratch_;
  for (;;) {
    while (pos_ + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + pos_, 8);
      if (const std::uint64_t mask = attention_mask(w)) {
        // The lowest set bit of the mask divided by 8 gives the index of the first byte that needs
        // attention. The byte loop below handles that byte.
        pos_ += static_cast<std::size_t>(std::countr_zero(mask)) / 8;
        break;
      }
      pos_ += 8;
    }
    if (pos_ >= n) return eof_error("EOF while parsing a string");
    const unsigned char c = p[pos_];
    if (c == '"') {
      if (escaped) {
        out.append(text_.data() + run, pos_ - run);
        // The result views scratch_ and stays valid only until the next escaped string is parsed.
        result = out;
      } else {
        // With no escape the result views the caller's text directly and stays valid as long as
        // that text does.
        result = text_.substr(start, pos_ - start);
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        escaped = true;
        // On the first escape the bytes since `start` are copied, because `run` still equals
        // `start` at this point.
        out.clear();
      }
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      if (pos_ >= n) return eof_error("EOF while parsing a string");
      const char e = text_[pos_];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Leaves pos_ on the fourth hex digit. The ++pos_ after the switch then steps past it.
          auto read_hex4 = [&](std::uint32_t& v) {
            v = 0;
            for (int i = 0; i < 4; ++i) {
              ++pos_;
              if (pos_ >= n) return eof_error("EOF while parsing a string");
              const int h = hex_value(p[pos_]);
              if (h < 0) return syntax_error_at(pos_, "invalid \\u escape");
              v = (v << 4) | static_cast<std::uint32_t>(h);
            }
            return true;
          };
          std::uint32_t cp;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax_error_at(pos_, "lone surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed at once by an escaped low one.
            if (pos_ + 2 >= n) {
              if (pos_ + 1 >= n) return eof_error("EOF while parsing a string");
              return syntax_error_at(pos_, "lone surrogate in \\u escape");
            }
            if (p[pos_ + 1] != '\\' || p[pos_ + 2] != 'u') return syntax_error_at(pos_, "lone surrogate in \\u escape");
            pos_ += 2;
            std::uint32_t low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return syntax_error_at(pos_, "lone surrogate in \\u escape");
            // For example, D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return syntax_error_at(pos_, "invalid escape");
      }
      ++pos_;
      run = pos_;
      continue;
    }
    // Raw control bytes must be escaped inside a JSON string.
    if (c < 0x20) return syntax_error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(p + pos_, n - pos_);
      if (len == 0) return syntax_error_at(pos_, "invalid UTF-8 in string");
      pos_ += len;
      continue;
    }
    ++pos_;
  }
}

bool Reader::parse_number(Number& out) {
  const std::size_t n = text_.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = pos_;
  bool negative = false;
  // peek has already seen '-' or a digit here, so reading p[pos_] is in range.
  if (p[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return eof_error("EOF while parsing a value");
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::size_t int_digits = 0;
  if (p[pos_] == '0') {
    ++pos_;
    int_digits = 1;
    // A leading zero may not be followed by another digit, so "01" is rejected.
    if (pos_ < n && is_digit(p[pos_])) return syntax_error_at(pos_, "invalid number");
  } else if (is_digit(p[pos_])) {
    while (pos_ < n && is_digit(p[pos_])) {
      const std::uint64_t d = p[pos_] - '0';
      // Once the value passes UINT64_MAX, scanning continues but accumulation stops. The flag then
      // sends the number to the floating-point path; for example, 18446744073709551616 becomes a
      // Float.
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      else magnitude = magnitude * 10 + d;
      ++pos_;
      ++int_digits;
    }
  } else {
    return syntax_error_at(pos_, "invalid number");
  }
  bool is_integer = true;
  if (pos_ < n && p[pos_] == '.') {
    is_integer = false;
    ++pos_;
    if (pos_ >= n) return eof_error("EOF while parsing a value");
    if (!is_digit(p[pos_])) return syntax_error_at(pos_, "invalid number");
    while (pos_ < n && is_digit(p[pos_])) ++pos_;
  }
  const std::size_t mantissa_end = pos_;
  std::int64_t exponent = 0;
  if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) {
      exp_negative = p[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n) return eof_error("EOF while parsing a value");
    if (!is_digit(p[pos_])) return syntax_error_at(pos_, "invalid number");
    while (pos_ < n && is_digit(p[pos_])) {
      // The exponent stops growing once it passes a billion, which keeps the int64 from
      // overflowing. Such exponents are far outside the double range anyway.
      if (exponent < 1000000000) exponent = exponent * 10 + (p[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }

  if (is_integer && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::UInt;
      out.u = magnitude;
      return true;
    }
    // "-0" is kept as a Float so its sign is not lost.
    if (magnitude == 0) {
      out.kind = Number::Kind::Float;
      out.d = -0.0;
      return true;
    }
    // Magnitudes up to 2^63 are negated in unsigned arithmetic. For example, 2^63 becomes
    // INT64_MIN, and anything larger goes to the Float path.
    if (magnitude <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::NegInt;
      out.i = static_cast<std::int64_t>(~magnitude + 1);
      return true;
    }
  }

  double d = 0.0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // The whole lexeme, including the sign, is parsed, and it must be consumed completely and give a
  // finite double.
  const auto res = std::from_chars(first, last, d);
  out.kind = Number::Kind::Float;
  if (res.ec == std::errc() && res.ptr == last && std::isfinite(d)) {
    out.d = d;
    return true;
  }
  if (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) return syntax_error_at(start, "invalid number");
  // Out of range: find the decimal magnitude of the value (value =
  // 0.d... x 10^m with d the first non-zero digit) to tell overflow from
  // underflow.
  std::int64_t first_nonzero = -1;
  std::int64_t index = 0;
  for (std::size_t i = start + (negative ? 1 : 0); i < mantissa_end; ++i) {
    if (p[i] == '.') continue;
    if (p[i] != '0') {
      first_nonzero = index;
      break;
    }
    ++index;
  }
  if (first_nonzero >= 0) {
    const std::int64_t m = static_cast<std::int64_t>(int_digits) - first_nonzero + exponent;
    if (m > 0) return fail("number out of range");
  }
  // Underflow, or a mantissa that is all zeros, becomes zero with the sign of the text.
  out.d = negative ? -0.0 : 0.0;
  return true;
}

// ---- step by step ----

bool Reader::peek(Next& kind) {
  const std::size_t n = text_.size();
  skip_ws();
  // Leading whitespace is skipped, and pos_ is left on the first byte of the value without
  // consuming it.
  if (pos_ >= n) return eof_error("EOF while parsing a value");
  switch (text_[pos_]) {
    case '{': kind = Next::Object; return true;
    case '[': kind = Next::Array; return true;
    case '"': kind = Next::String; return true;
    case 't': case 'f': kind = Next::Bool; return true;
    case 'n': kind = Next::Null; return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      kind = Next::Number;
      return true;
    default:
      return syntax_error_at(pos_, "expected value");
  }
}

bool Reader::read_value(Value& out) {
  // The builder is reused across calls and cleared first, so nothing from an earlier failed read
  // carries over.
  value_builder_.clear();
  if (!parse_value(value_builder_, {})) return false;
  out = value_builder_.take();
  return true;
}

bool Reader::skip_value() {
  // Checks the same grammar as a read but builds nothing.
  SkipHandler skipper;
  return parse_value(skipper, {});
}

bool Reader::read_null(std::string_view expected) {
  Next kind;
  if (!peek(kind)) return false;
  if (kind != Next::Null) return fail_invalid_type(expected);
  return parse_literal("null");
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view view;
  // The view may point into scratch_, so it is copied before any other read can overwrite it.
  if (!read_string(view, expected)) return false;
  out.assign(view);
  return true;
}

bool Reader::read_string(std::string_view& out, std::string_view expected) {
  Next kind;
  if (!peek(kind)) return false;
  if (kind != Next::String) return fail_invalid_type(expected);
  ++pos_;
  return parse_string_body(out);
}

bool Reader::begin_array(std::string_view expected) {
  Next kind;
  if (!peek(kind)) return false;
  if (kind != Next::Array) return fail_invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  // One bit per open level. A set bit means no element has been read yet, so the next array_next
  // or object_next call expects no comma.
  first_bits_[open_ / 64] |= std::uint64_t{1} << (open_ % 64);
  ++open_;
  return true;
}

bool Reader::begin_object(std::string_view expected) {
  Next kind;
  if (!peek(kind)) return false;
  if (kind != Next::Object) return fail_invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  first_bits_[open_ / 64] |= std::uint64_t{1} << (open_ % 64);
  ++open_;
  return true;
}

bool Reader::array_next(bool& more) {
  more = false;
  // Calling without an open container is reported as an error instead of reading the bit array at
  // level -1.
  if (open_ <= 0) return fail("no open array");
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return eof_error("EOF while parsing a list");
  const int level = open_ - 1;
  const std::uint64_t bit = std::uint64_t{1} << (level % 64);
  const bool first = (first_bits_[level / 64] & bit) != 0;
  // The bit is cleared on every call, including the one that closes the level, so a reused level
  // starts fresh only through begin_array or begin_object.
  first_bits_[level / 64] &= ~bit;
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    // leave() gives back the depth taken by enter(), and then the level is closed.
    leave();
    --open_;
    return true;
  }
  if (!first) {
    if (c != ',') return syntax_error_at(pos_, "expected `,` or `]`");
    ++pos_;
    skip_ws();
    // At the end of the text the element's reader reports it.
    if (pos_ < n && text_[pos_] == ']') return syntax_error_at(pos_, "trailing comma");
  }
  more = true;
  return true;
}

bool Reader::object_next(std::string& key, bool& more) {
  std::string_view view;
  if (!object_next(view, more)) return false;
  // The key is copied only when a member follows, because on '}' the view is not set.
  if (more) key.assign(view);
  return true;
}

bool Reader::object_next(std::string_view& key, bool& more) {
  more = false;
  if (open_ <= 0) return fail("no open object");
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return eof_error("EOF while parsing an object");
  const int level = open_ - 1;
  const std::uint64_t bit = std::uint64_t{1} << (level % 64);
  const bool first = (first_bits_[level / 64] & bit) != 0;
  first_bits_[level / 64] &= ~bit;
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    leave();
    --open_;
    return true;
  }
  if (!first) {
    if (c != ',') return syntax_error_at(pos_, "expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= n) return eof_error("EOF while parsing an object");
    c = text_[pos_];
    if (c == '}') return syntax_error_at(pos_, "trailing comma");
  }
  // After '{' or ',' only a quoted key may come next.
  if (c != '"') return syntax_error_at(pos_, "key must be a string");
  ++pos_;
  if (!parse_string_body(key)) return false;
  skip_ws();
  if (pos_ >= n) return eof_error("EOF while parsing an object");
  if (text_[pos_] != ':') return syntax_error_at(pos_, "expected `:`");
  ++pos_;
  more = true;
  return true;
}

bool Reader::finish() {
  const std::size_t n = text_.size();
  skip_ws();
  // Only whitespace may follow the value.
  if (pos_ < n) return syntax_error_at(pos_, "trailing characters");
  return true;
}

ParseResult parse(std::string_view text, int depth_budget) {
  ParseResult result;
  Reader reader(text, depth_budget);
  if (reader.read_value(result.value) && reader.finish()) {
    result.ok = true;
  } else {
    result.error = reader.error();
    // On failure a partly built value is never returned to the caller.
    result.value = Value();
  }
  return result;
}

void ValueBuilder::end_array(ArrayFrame& start, Slot) {
  // values_ is a flat stack, and the array's elements are the entries from `start` to the top.
  // They are moved into one Array, which then replaces them on the stack.
  const auto first = values_.begin() + static_cast<std::ptrdiff_t>(start);
  Array items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
  values_.erase(first, values_.end());
  values_.emplace_back(std::move(items));
}

void ValueBuilder::end_object(ObjectFrame& start, Slot) {
  const std::size_t n = keys_.size() - start.keys;
  Object object;
  std::vector<Object::Member>& members = object.members();
  members.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    members.emplace_back(std::move(keys_[start.keys + i]), std::move(values_[start.values + i]));
  keys_.resize(start.keys);
  values_.resize(start.values);
  // Repeated keys are merged only after the members are paired, so the last value for a key wins
  // while the key keeps its first position.
  merge_repeated_keys(members);
  values_.emplace_back(std::move(object));
}

std::string describe_found(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::UInt:
      return "integer `" + std::to_string(value.as_uint()) + "`";
    case Value::Kind::NegInt:
      return "integer `" + std::to_string(value.as_negint()) + "`";
    case Value::Kind::Float: {
      std::string out = "floating point `";
      append_json_float(out, value.as_float());
      out.push_back('`');
      return out;
    }
    case Value::Kind::String: {
      std::string out = "string ";
      append_debug_quoted(out, value.as_string());
      return out;
    }
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  // Reached only when the kind matches no case above.
  return "value";
}

}  // namespace tavlo::json
