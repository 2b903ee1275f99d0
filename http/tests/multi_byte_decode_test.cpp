// Every byte, and every lead and trail pair, of each multi-byte decoder,
// held against a second decoder written here from the algorithms of the
// WHATWG Encoding Standard. The second decoder reads the standard's own
// index files (TAVLO_WHATWG_ENCODING_DIR), not the tables generated from
// them, and shares nothing with the decoders under test.
#include "http/text_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#ifndef TAVLO_WHATWG_ENCODING_DIR
#error "TAVLO_WHATWG_ENCODING_DIR must name the directory of the Encoding Standard's index files"
#endif

using namespace std::literals;
using tavlo::http::decode_without_bom;
using tavlo::http::Encoding;
using tavlo::http::encoding_name;

namespace {

// ---------------------------------------------------------------------------
// The standard's indexes, read from its index-*.txt files.

using Index = std::unordered_map<std::uint32_t, char32_t>;

// Five pointer-to-code-point hash maps for the plain indexes, plus an ordered map for the gb18030
// ranges. The ranges need an ordered map because index_gb18030_ranges_code_point uses upper_bound
// to find the nearest range start at or below a pointer. SetUpTestSuite fills it once, and every
// reference decoder below reads it without changing it.
struct Indexes {
  Index jis0208, jis0212, euc_kr, gb18030, big5;
  std::map<std::uint32_t, char32_t> gb18030_ranges;
};

// Lines split on LF; empty lines and lines starting with "#" dropped; each
// line split on TAB into a decimal pointer and a hexadecimal code point.
bool read_index(const std::string& name, const std::function<void(std::uint32_t, char32_t)>& add,
                std::string& error) {
  // The file name is "index-" plus `name`, so "euc-kr" reads index-euc-kr.txt in the configured
  // directory.
  const std::filesystem::path path = std::filesystem::path(TAVLO_WHATWG_ENCODING_DIR) / ("index-" + name + ".txt");
  std::ifstream in(path);
  // A missing or unreadable file fills `error` with a hint naming the configure option; SetUp
  // prints it when it skips or fails.
  if (!in) {
    error = "cannot read " + path.string() +
            " (the Encoding Standard's data; configure with -DTAVLO_WHATWG_ENCODING_DIR=<dir>)";
    return false;
  }
  std::string line;
  std::size_t entries = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      error = path.string() + ": no tab in \"" + line + "\"";
      return false;
    }
    const std::string pointer = line.substr(0, tab);
    // The code point runs from after the first tab to the next tab. When there is no second tab,
    // npos - tab - 1 gives a huge count, which substr clamps to the end of the line. Any further
    // columns are ignored.
    const std::string code_point = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    // std::stoul throws when a field has no digits, and nothing here catches it, so such a line
    // ends set-up with an exception rather than an error message.
    add(static_cast<std::uint32_t>(std::stoul(pointer, nullptr, 10)),
        static_cast<char32_t>(std::stoul(code_point, nullptr, 16)));
    ++entries;
  }
  // A file that holds only comments counts as broken, so an empty index cannot quietly turn every
  // lookup into an error.
  if (entries == 0) {
    error = path.string() + ": no entries";
    return false;
  }
  return true;
}

// Empty when the index has no entry for the pointer; each decoder turns that into an error.
std::optional<char32_t> index_code_point(const Index& index, std::uint32_t pointer) {
  const auto it = index.find(pointer);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::optional<char32_t> index_gb18030_ranges_code_point(const Indexes& ix, std::uint32_t pointer) {
  // Pointers between 39419 and 189000, and above 1237575, have no code point, and Gb18030::handler
  // turns them into errors. Pointer 7457 is answered directly, before any range lookup.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return 0xE7C7;
  // upper_bound finds the first range start above the pointer, and stepping back gives the range
  // holding it. For example, with starts 100 and 200 mapped to 0x500 and 0x700, pointer 150 gives
  // 0x500 + 50 = 0x532. The decrement needs some range to start at or below the pointer.
  auto it = ix.gb18030_ranges.upper_bound(pointer);  // the last range start <= pointer is the one before
  --it;
  return it->second + pointer - it->first;
}

// ---------------------------------------------------------------------------
// The standard's decoders. A handler takes the I/O queue and one item (a
// byte or end-of-queue) and returns finished, code points, error or continue.

constexpr int kEndOfQueue = -1;

// The byte input of one decode: read() yields each byte as 0-255, then kEndOfQueue on every
// further call. Items put back by restore() are read before the remaining bytes.
class IoQueue {
 public:
  explicit IoQueue(std::string_view bytes) : bytes_(bytes) {}

  int read() {
    // Restored items come first, taken from the top of the stack down.
    if (restored_size_ > 0) return restored_[--restored_size_];
    if (pos_ == bytes_.size()) return kEndOfQueue;
    return static_cast<unsigned char>(bytes_[pos_++]);
  }

  // The items go back to the front of the queue, in their order.
  void restore(std::initializer_list<int> items) {
    // Pushing from last to first leaves the first item on top, so restore({a, b}) makes the next
    // two reads return a, then b.
    for (auto it = items.end(); it != items.begin();) {
      --it;
      // Each handler call restores at most three items; this guard stops the fixed 16-slot stack
      // from overflowing.
      if (restored_size_ == restored_.size()) throw std::logic_error("restored too many items");
      restored_[restored_size_++] = *it;
    }
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::array<int, 16> restored_{};  // a stack: the next item on top
  std::size_t restored_size_ = 0;
};

// One handler outcome. `kind` tells standard_decode what to append; code_points and count (1 or 2)
// matter only for CodePoints.
struct Result {
  enum Kind { Finished, CodePoints, Error, Continue } kind;
  std::array<char32_t, 2> code_points{};
  int count = 0;
};

// Builders for each outcome; the two-value form exists for the four Big5 pointers that decode to a
// pair of code points.
Result finished() { return {Result::Finished}; }
Result error() { return {Result::Error}; }
Result continue_() { return {Result::Continue}; }
Result code_point(char32_t cp) { return {Result::CodePoints, {cp, 0}, 1}; }
Result code_points(char32_t a, char32_t b) { return {Result::CodePoints, {a, b}, 2}; }

// Both helpers take int, so kEndOfQueue (-1) is never ASCII and never falls in any byte range.
bool is_ascii_byte(int byte) { return byte >= 0x00 && byte <= 0x7F; }
bool in_range(int byte, int lo, int hi) { return byte >= lo && byte <= hi; }

// Decodes one-, two- and four-byte sequences. first_, second_ and third_ hold the bytes seen so
// far, with zero meaning not yet. That works because none of the bytes they accept (0x81-0xFE,
// 0x30-0x39) is zero.
class Gb18030 {
 public:
  explicit Gb18030(const Indexes& ix) : ix_(ix) {}

  Result handler(IoQueue& queue, int byte) {
    // End of queue with nothing pending finishes. With a partial sequence it gives one error and
    // clears the state; the next call reads end of queue again and finishes.
    if (byte == kEndOfQueue && first_ == 0 && second_ == 0 && third_ == 0) return finished();
    if (byte == kEndOfQueue) {
      first_ = second_ = third_ = 0;
      return error();
    }
    // A fourth byte outside 0x30-0x39 puts the second, third and that byte back, so the error
    // consumes only the lead.
    if (third_ != 0) {
      if (!in_range(byte, 0x30, 0x39)) {
        queue.restore({second_, third_, byte});
        first_ = second_ = third_ = 0;
        return error();
      }
      // The pointer is a mixed-radix number of 10, 126 and 10 places per byte. For example, 0x81
      // 0x30 0x81 0x30 gives 0, and 0x90 0x30 0x81 0x30 gives 15 * 12600 = 189000.
      const auto cp = index_gb18030_ranges_code_point(
          ix_, static_cast<std::uint32_t>((first_ - 0x81) * (10 * 126 * 10) + (second_ - 0x30) * (10 * 126) +
                                          (third_ - 0x81) * 10 + byte - 0x30));
      first_ = second_ = third_ = 0;
      if (!cp) return error();
      return code_point(*cp);
    }
    // After a lead and a digit, a third byte outside 0x81-0xFE puts the digit and that byte back.
    if (second_ != 0) {
      if (in_range(byte, 0x81, 0xFE)) {
        third_ = byte;
        return continue_();
      }
      queue.restore({second_, byte});
      first_ = second_ = 0;
      return error();
    }
    // A digit after the lead starts a four-byte sequence; any other byte is taken as the trail of
    // a two-byte one.
    if (first_ != 0) {
      if (in_range(byte, 0x30, 0x39)) {
        second_ = byte;
        return continue_();
      }
      const int leading = first_;
      first_ = 0;
      std::optional<std::uint32_t> pointer;
      // Trails 0x40-0x7E map to 0-62 and trails 0x80-0xFE to 63-189, skipping 0x7F. For example,
      // lead 0x82 with trail 0x80 gives 190 + (0x80 - 0x41) = 190 + 63 = 253.
      const int offset = byte < 0x7F ? 0x40 : 0x41;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE))
        pointer = static_cast<std::uint32_t>((leading - 0x81) * 190 + (byte - offset));
      const auto cp = pointer ? index_code_point(ix_.gb18030, *pointer) : std::nullopt;
      if (cp) return code_point(*cp);
      // Only an ASCII trail is put back, to be read as a character of its own; any other refused
      // trail is swallowed by the error.
      if (is_ascii_byte(byte)) queue.restore({byte});
      return error();
    }
    if (is_ascii_byte(byte)) return code_point(byte);
    if (byte == 0x80) return code_point(0x20AC);
    if (in_range(byte, 0x81, 0xFE)) {
      first_ = byte;
      return continue_();
    }
    return error();
  }

 private:
  const Indexes& ix_;
  int first_ = 0, second_ = 0, third_ = 0;
};

// Two-byte decoder whose only state is the pending lead (zero when none is pending).
class Big5 {
 public:
  explicit Big5(const Indexes& ix) : ix_(ix) {}

  Result handler(IoQueue& queue, int byte) {
    if (byte == kEndOfQueue && leading_ != 0) {
      leading_ = 0;
      return error();
    }
    if (byte == kEndOfQueue) return finished();
    if (leading_ != 0) {
      const int leading = leading_;
      leading_ = 0;
      std::optional<std::uint32_t> pointer;
      // Trails 0x40-0x7E map to 0-62 and trails 0xA1-0xFE to 63-156. For example, lead 0x81 with
      // trail 0xA1 gives 0xA1 - 0x62 = 63.
      const int offset = byte < 0x7F ? 0x40 : 0x62;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0xA1, 0xFE))
        pointer = static_cast<std::uint32_t>((leading - 0x81) * 157 + (byte - offset));
      // These four pointers answer with two code points each, before the index is consulted. While
      // `pointer` is empty, comparing it with an unsigned value is false.
      if (pointer == 1133u) return code_points(0x00CA, 0x0304);
      if (pointer == 1135u) return code_points(0x00CA, 0x030C);
      if (pointer == 1164u) return code_points(0x00EA, 0x0304);
      if (pointer == 1166u) return code_points(0x00EA, 0x030C);
      const auto cp = pointer ? index_code_point(ix_.big5, *pointer) : std::nullopt;
      if (cp) return code_point(*cp);
      if (is_ascii_byte(byte)) queue.restore({byte});
      return error();
    }
    if (is_ascii_byte(byte)) return code_point(byte);
    if (in_range(byte, 0x81, 0xFE)) {
      leading_ = byte;
      return continue_();
    }
    return error();
  }

 private:
  const Indexes& ix_;
  int leading_ = 0;
};

// leading_ holds 0x8E, 0x8F or a lead in 0xA1-0xFE. After 0x8F, the next byte becomes the lead
// with jis0212_ set, so a three-byte sequence reuses the two-byte path against the other index.
class EucJp {
 public:
  explicit EucJp(const Indexes& ix) : ix_(ix) {}

  Result handler(IoQueue& queue, int byte) {
    if (byte == kEndOfQueue && leading_ != 0) {
      leading_ = 0;
      return error();
    }
    if (byte == kEndOfQueue) return finished();
    // 0x8E followed by 0xA1-0xDF maps in order from U+FF61: 0xA1 gives U+FF61 and 0xDF gives
    // U+FF9F.
    if (leading_ == 0x8E && in_range(byte, 0xA1, 0xDF)) {
      leading_ = 0;
      return code_point(0xFF61 - 0xA1 + byte);
    }
    // When 0x8F is followed by a byte outside 0xA1-0xFE, the branch below handles it; lead 0x8F
    // fails that branch's range check, so the result is an error.
    if (leading_ == 0x8F && in_range(byte, 0xA1, 0xFE)) {
      jis0212_ = true;
      leading_ = byte;
      return continue_();
    }
    if (leading_ != 0) {
      const int leading = leading_;
      leading_ = 0;
      std::optional<char32_t> cp;
      // Each lead covers 94 pointers. For example, lead 0xB0 with trail 0xA1 gives 15 * 94 = 1410.
      if (in_range(leading, 0xA1, 0xFE) && in_range(byte, 0xA1, 0xFE))
        cp = index_code_point(jis0212_ ? ix_.jis0212 : ix_.jis0208,
                              static_cast<std::uint32_t>((leading - 0xA1) * 94 + byte - 0xA1));
      // Cleared whether or not the lookup succeeds, so the pair after a JIS X 0212 sequence, or
      // after a refused one, is looked up in jis0208.
      jis0212_ = false;
      if (cp) return code_point(*cp);
      if (is_ascii_byte(byte)) queue.restore({byte});
      return error();
    }
    if (is_ascii_byte(byte)) return code_point(byte);
    if (byte == 0x8E || byte == 0x8F || in_range(byte, 0xA1, 0xFE)) {
      leading_ = byte;
      return continue_();
    }
    return error();
  }

 private:
  const Indexes& ix_;
  bool jis0212_ = false;
  int leading_ = 0;
};

// A state machine. state_ holds the current mode or how far an escape has progressed;
// output_state_ is the mode to return to after a refused escape; leading_ holds the pending byte
// of a pair or escape. output_ stays true after a mode-switching escape until a character or an
// error follows.
class Iso2022Jp {
 public:
  explicit Iso2022Jp(const Indexes& ix) : ix_(ix) {}

  Result handler(IoQueue& queue, int byte) {
    switch (state_) {
      case State::Ascii:
        if (byte == 0x1B) return escape_start();
        // 0x0E and 0x0F are refused in the ASCII and Roman modes, even though both are below 0x80.
        if (in_range(byte, 0x00, 0x7F) && byte != 0x0E && byte != 0x0F) return text(byte);
        if (byte == kEndOfQueue) return finished();
        // Any refused byte clears output_, so an escape sequence right after it gives no extra
        // error.
        output_ = false;
        return error();
      case State::Roman:
        if (byte == 0x1B) return escape_start();
        if (byte == 0x5C) return text(0x00A5);
        if (byte == 0x7E) return text(0x203E);
        if (in_range(byte, 0x00, 0x7F) && byte != 0x0E && byte != 0x0F) return text(byte);
        if (byte == kEndOfQueue) return finished();
        output_ = false;
        return error();
      case State::Katakana:
        if (byte == 0x1B) return escape_start();
        if (in_range(byte, 0x21, 0x5F)) return text(0xFF61 - 0x21 + byte);
        if (byte == kEndOfQueue) return finished();
        output_ = false;
        return error();
      case State::LeadingByte:
        if (byte == 0x1B) return escape_start();
        // output_ is cleared here because a leading byte counts as output before its pair
        // completes.
        if (in_range(byte, 0x21, 0x7E)) {
          output_ = false;
          leading_ = byte;
          state_ = State::TrailingByte;
          return continue_();
        }
        if (byte == kEndOfQueue) return finished();
        output_ = false;
        return error();
      case State::TrailingByte:
        // An escape in the middle of a pair gives an error for the lost lead and goes straight to
        // EscapeStart, consuming the escape byte.
        if (byte == 0x1B) {
          state_ = State::EscapeStart;
          return error();
        }
        // The state returns to LeadingByte before any outcome, so a refused trail never leaves the
        // decoder waiting for another one. For example, lead 0x30 with trail 0x21 gives 15 * 94 =
        // 1410.
        state_ = State::LeadingByte;
        if (in_range(byte, 0x21, 0x7E)) {
          const auto cp =
              index_code_point(ix_.jis0208, static_cast<std::uint32_t>((leading_ - 0x21) * 94 + byte - 0x21));
          if (!cp) return error();
          return code_point(*cp);
        }
        return error();  // end-of-queue and any other byte alike
      case State::EscapeStart:
        if (byte == 0x24 || byte == 0x28) {
          leading_ = byte;
          state_ = State::Escape;
          return continue_();
        }
        // A byte that does not continue the escape is put back and read again in the mode in force
        // before it. End of queue is not put back, because the next read returns it anyway.
        if (byte != kEndOfQueue) queue.restore({byte});
        output_ = false;
        state_ = output_state_;
        return error();
      case State::Escape: {
        const int leading = leading_;
        leading_ = 0;
        std::optional<State> state;
        if (leading == 0x28 && byte == 0x42) state = State::Ascii;
        if (leading == 0x28 && byte == 0x4A) state = State::Roman;
        if (leading == 0x28 && byte == 0x49) state = State::Katakana;
        if (leading == 0x24 && (byte == 0x40 || byte == 0x42)) state = State::LeadingByte;
        if (state) {
          // A valid escape sets output_. If output_ was already set, two escapes came with nothing
          // between them, and the second one is reported as an error.
          state_ = output_state_ = *state;
          const bool output = output_;
          output_ = true;
          return output ? error() : continue_();
        }
        // A refused escape puts back the $ or ( and the byte after it, so the error consumes only
        // ESC.
        if (byte == kEndOfQueue)
          queue.restore({leading});
        else
          queue.restore({leading, byte});
        output_ = false;
        state_ = output_state_;
        return error();
      }
    }
    // Reached only if state_ holds a value outside the enum.
    throw std::logic_error("unknown state");
  }

 private:
  enum class State { Ascii, Roman, Katakana, LeadingByte, TrailingByte, EscapeStart, Escape };

  // Enters EscapeStart without touching output_.
  Result escape_start() {
    state_ = State::EscapeStart;
    return continue_();
  }
  // Every character output clears output_, so an escape sequence after text gives no error.
  Result text(char32_t cp) {
    output_ = false;
    return code_point(cp);
  }

  const Indexes& ix_;
  State state_ = State::Ascii;
  State output_state_ = State::Ascii;
  int leading_ = 0;
  bool output_ = false;
};

class ShiftJis {
 public:
  explicit ShiftJis(const Indexes& ix) : ix_(ix) {}

  Result handler(IoQueue& queue, int byte) {
    if (byte == kEndOfQueue && leading_ != 0) {
      leading_ = 0;
      return error();
    }
    if (byte == kEndOfQueue) return finished();
    if (leading_ != 0) {
      const int leading = leading_;
      leading_ = 0;
      std::optional<std::uint32_t> pointer;
      const int offset = byte < 0x7F ? 0x40 : 0x41;
      // The offsets join leads 0x81-0x9F and 0xE0-0xFC into one run: 0x9F counts as 30 and 0xE0 as
      // 0xE0 - 0xC1 = 31, each lead covering 188 pointers.
      const int leading_offset = leading < 0xA0 ? 0x81 : 0xC1;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFC))
        pointer = static_cast<std::uint32_t>((leading - leading_offset) * 188 + byte - offset);
      // Pointers 8836-10715 map straight to code points from U+E000 without the index: 8836 gives
      // U+E000 and 10715 gives U+E757.
      if (pointer && *pointer >= 8836 && *pointer <= 10715) return code_point(0xE000 - 8836 + *pointer);
      const auto cp = pointer ? index_code_point(ix_.jis0208, *pointer) : std::nullopt;
      if (cp) return code_point(*cp);
      if (is_ascii_byte(byte)) queue.restore({byte});
      return error();
    }
    // 0x80 passes through as U+0080, and single bytes 0xA1-0xDF map to U+FF61-U+FF9F.
    if (is_ascii_byte(byte) || byte == 0x80) return code_point(byte);
    if (in_range(byte, 0xA1, 0xDF)) return code_point(0xFF61 - 0xA1 + byte);
    if (in_range(byte, 0x81, 0x9F) || in_range(byte, 0xE0, 0xFC)) {
      leading_ = byte;
      return continue_();
    }
    return error();
  }

 private:
  const Indexes& ix_;
  int leading_ = 0;
};

class EucKr {
 public:
  explicit EucKr(const Indexes& ix) : ix_(ix) {}

  Result handler(IoQueue& queue, int byte) {
    if (byte == kEndOfQueue && leading_ != 0) {
      leading_ = 0;
      return error();
    }
    if (byte == kEndOfQueue) return finished();
    if (leading_ != 0) {
      const int leading = leading_;
      leading_ = 0;
      std::optional<std::uint32_t> pointer;
      // One trail range (0x41-0xFE) with 190 pointers per lead; lead 0x81 with trail 0x41 gives
      // pointer 0.
      if (in_range(byte, 0x41, 0xFE)) pointer = static_cast<std::uint32_t>((leading - 0x81) * 190 + (byte - 0x41));
      const auto cp = pointer ? index_code_point(ix_.euc_kr, *pointer) : std::nullopt;
      if (cp) return code_point(*cp);
      if (is_ascii_byte(byte)) queue.restore({byte});
      return error();
    }
    if (is_ascii_byte(byte)) return code_point(byte);
    if (in_range(byte, 0x81, 0xFE)) {
      leading_ = byte;
      return continue_();
    }
    return error();
  }

 private:
  const Indexes& ix_;
  int leading_ = 0;
};

// Picks the byte count by magnitude. For example, U+20AC is below 0x10000, so it becomes the three
// bytes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Processes the queue in replacement mode: every error becomes U+FFFD.
template <class Decoder>
std::string standard_decode(std::string_view bytes, const Indexes& ix) {
  // A fresh decoder and queue for each call, so no state carries over between inputs. The loop
  // ends only on Finished, which the handlers return once end of queue arrives with nothing
  // pending.
  Decoder decoder(ix);
  IoQueue queue(bytes);
  std::string out;
  for (;;) {
    const Result result = decoder.handler(queue, queue.read());
    switch (result.kind) {
      case Result::Finished:
        return out;
      case Result::CodePoints:
        for (int i = 0; i < result.count; ++i) append_utf8(out, result.code_points[i]);
        break;
      case Result::Error:
        append_utf8(out, 0xFFFD);
        break;
      case Result::Continue:
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Comparison.

std::string shown_bytes(std::string_view bytes) {
  // Space-separated hex, so the bytes 0x8F 0xA1 show as "8F A1".
  std::string out;
  char buf[8];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

// UTF-8 text (both decoders write valid UTF-8) as a list of code points.
std::string shown_text(std::string_view text) {
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length, and the mask 0x7F >> n keeps its payload bits:
    // 0x1F, 0x0F or 0x07 for two, three or four bytes. The inner loop stops at the end of the
    // text.
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n && i + k < text.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    std::snprintf(buf, sizeof buf, "%sU+%04X", out.empty() ? "" : " ", static_cast<unsigned>(cp));
    out += buf;
    i += n;
  }
  // "(nothing)" marks an empty decode in failure messages.
  return out.empty() ? "(nothing)" : out;
}

// Runs the decoder under test and the reference decoder on the same bytes for one encoding, using
// inputs built by the two generators below.
class Comparison {
 public:
  Comparison(Encoding encoding, const Indexes& ix) : encoding_(encoding), ix_(ix) {}

  template <class Decoder>
  bool same(std::string_view bytes) {
    // decode_without_bom is the decoder under test; standard_decode is the reference built here
    // from the index files.
    const std::string got = decode_without_bom(bytes, encoding_);
    const std::string want = standard_decode<Decoder>(bytes, ix_);
    if (got == want) return true;
    // Only the first eight mismatches of a Comparison are reported; later ones still return false.
    if (++mismatches_ <= 8)
      ADD_FAILURE() << encoding_name(encoding_) << " [" << shown_bytes(bytes) << "]: decoded to "
                    << shown_text(got) << ", the standard gives " << shown_text(want);
    return false;
  }

  // `prefix` followed by every byte, and by every two bytes.
  template <class Decoder>
  void bytes_and_pairs(std::string_view prefix = {}) {
    each_byte_after<Decoder>(prefix);
    // Two placeholder bytes follow the prefix and are overwritten in place, giving 65536 inputs
    // per call on top of the 256 single bytes.
    std::string in(prefix);
    in += "..";
    for (int a = 0; a < 256; ++a) {
      in[prefix.size()] = static_cast<char>(a);
      for (int b = 0; b < 256; ++b) {
        in[prefix.size() + 1] = static_cast<char>(b);
        same<Decoder>(in);
      }
    }
  }

  // `prefix` followed by each byte.
  template <class Decoder>
  void each_byte_after(std::string_view prefix) {
    // A single slot after the prefix, set to each of the 256 byte values in turn.
    std::string in(prefix);
    in += '\0';
    for (int b = 0; b < 256; ++b) {
      in.back() = static_cast<char>(b);
      same<Decoder>(in);
    }
  }

 private:
  Encoding encoding_;
  const Indexes& ix_;
  int mismatches_ = 0;
};

// The indexes are loaded once per suite into the static ix_. A failed load leaves ix_ null and
// records the reason in load_error_ for SetUp to report.
class MultiByteDecoders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ix = std::make_unique<Indexes>();
    const std::pair<const char*, Index*> plain[] = {{"jis0208", &ix->jis0208}, {"jis0212", &ix->jis0212},
                                                    {"euc-kr", &ix->euc_kr},   {"gb18030", &ix->gb18030},
                                                    {"big5", &ix->big5}};
    // Loading stops at the first file that fails.
    for (const auto& [name, index] : plain)
      if (!read_index(name, [index](std::uint32_t p, char32_t cp) { index->emplace(p, cp); }, load_error_))
        return;
    if (!read_index("gb18030-ranges",
                    [&ix](std::uint32_t p, char32_t cp) { ix->gb18030_ranges.emplace(p, cp); }, load_error_))
      return;
    // Moved in only after all six files have loaded, so ix_ is either null or complete.
    ix_ = std::move(ix);
  }
  static void TearDownTestSuite() { ix_.reset(); }

  // Without the data directory at all (a clone away from the shared files)
  // the comparison cannot run; a directory with missing or broken files fails.
  void SetUp() override {
    // Skips only when the directory itself is missing; otherwise a null ix_ fails the test with
    // the recorded message.
    if (!ix_ && !std::filesystem::is_directory(TAVLO_WHATWG_ENCODING_DIR)) GTEST_SKIP() << load_error_;
    ASSERT_TRUE(ix_) << load_error_;
  }

  static std::unique_ptr<Indexes> ix_;
  static std::string load_error_;
};

std::unique_ptr<Indexes> MultiByteDecoders::ix_;
std::string MultiByteDecoders::load_error_;

// Every single byte and every two-byte pair: 256 + 65536 inputs.
TEST_F(MultiByteDecoders, ShiftJis) {
  Comparison c(Encoding::ShiftJis, *ix_);
  c.bytes_and_pairs<ShiftJis>();
}

TEST_F(MultiByteDecoders, EucKr) {
  Comparison c(Encoding::EucKr, *ix_);
  c.bytes_and_pairs<EucKr>();
}

TEST_F(MultiByteDecoders, Big5) {
  Comparison c(Encoding::Big5, *ix_);
  c.bytes_and_pairs<Big5>();
}

TEST_F(MultiByteDecoders, EucJp) {
  Comparison c(Encoding::EucJp, *ix_);
  c.bytes_and_pairs<EucJp>();
  // The JIS X 0212 pairs, after 0x8F.
  c.bytes_and_pairs<EucJp>("\x8f");
  // A JIS X 0212 character, or a refused one, leaves the next pair to JIS X 0208.
  for (std::string_view prefix : {"\x8f\xb0\xa1\xa1"sv, "\x8f\xa1\x41\xa1"sv, "\x8f\xa1\xa1\xb0"sv})
    c.each_byte_after<EucJp>(prefix);
}

TEST_F(MultiByteDecoders, Gb18030AndGbk) {
  // Gbk is held to the same reference decoder as Gb18030 for every byte and pair.
  for (Encoding e : {Encoding::Gb18030, Encoding::Gbk}) {
    Comparison c(e, *ix_);
    c.bytes_and_pairs<Gb18030>();
  }
  Comparison c(Encoding::Gb18030, *ix_);
  // Four-byte sequences. Their pointers below 50400 (leads 0x81-0x84) hold
  // every range of the index but the last, and all are tried; above that,
  // the ranges are none, then the one range from U+10000 (pointer 189000,
  // 0x90 0x30 0x81 0x30) to U+10FFFF (pointer 1237575, 0xE3 0x32 0x9A 0x35),
  // then none again: every lead, second and fourth byte is tried there with
  // a few third bytes.
  std::string in = "....";
  // Overwrites `in` with one four-byte input and compares the two decoders on it.
  auto four = [&](int first, int second, int third, int fourth) {
    in = {static_cast<char>(first), static_cast<char>(second), static_cast<char>(third), static_cast<char>(fourth)};
    c.same<Gb18030>(in);
  };
  for (int first = 0x81; first <= 0xFE; ++first)
    for (int second = 0x30; second <= 0x39; ++second)
      for (int third = 0x81; third <= 0xFE; ++third) {
        // From lead 0x85 on, only third bytes 0x81, 0x9A and 0xFE are tried, cutting each
        // lead-and-second pair from 126 third bytes to 3.
        if (first > 0x84 && third != 0x81 && third != 0x9A && third != 0xFE) continue;
        for (int fourth = 0x30; fourth <= 0x39; ++fourth) four(first, second, third, fourth);
      }
  // Every third byte, and every fourth byte, after a spread of beginnings
  // (a third or fourth byte out of range puts the bytes after the lead back).
  for (int first : {0x81, 0x84, 0x85, 0x8F, 0x90, 0xE3, 0xE4, 0xFE})
    for (int second = 0x30; second <= 0x39; ++second) {
      // These prefixes stop one or two bytes short of a four-byte sequence, so the following byte
      // reaches both the continuing path and the put-back paths.
      c.each_byte_after<Gb18030>(std::string{static_cast<char>(first), static_cast<char>(second)});
      for (int third : {0x81, 0xA0, 0xFE})
        c.each_byte_after<Gb18030>(
            std::string{static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)});
    }
}

// The stateful decoder: every byte and pair in each state an escape
// sequence selects, every escape sequence after each state, and the states
// after text, after a leading byte and after a refused escape sequence.
TEST_F(MultiByteDecoders, Iso2022Jp) {
  // Each prefix below leaves the decoder in the state its comment names before the escape bytes
  // and the tried byte follow.
  Comparison c(Encoding::Iso2022Jp, *ix_);
  static constexpr std::string_view kPrefixes[] = {
      "",                  // ASCII, before any output
      "\x1b(B",            // ASCII, right after an escape sequence
      "\x1b(J",            // Roman
      "\x1b(I",            // katakana
      "\x1b$@",            // JIS X 0208 (both designations)
      "\x1b$B",
      "\x1b$@\x30",        // a leading byte waiting for its trail, each designation
      "\x1b$B\x30",
      "\x1b(Ja",           // Roman after text
      "\x1b$B\x30\x21",    // JIS X 0208 after a character
      "\x1b(I\x1b" "A",    // a refused escape sequence keeps the state
      "\x1b$B\x30\x1b",    // escape start from the trail byte state
  };
  // 12 prefixes, times four escape starts, times 256 bytes: 12288 inputs, each escape byte tried
  // after each state.
  for (std::string_view prefix : kPrefixes)
    for (std::string_view escape : {""sv, "\x1b"sv, "\x1b$"sv, "\x1b("sv})
      c.each_byte_after<Iso2022Jp>(std::string(prefix) + std::string(escape));
  // Every leading and trailing byte pair of JIS X 0208.
  c.bytes_and_pairs<Iso2022Jp>("\x1b$B");
}

}  // namespace
