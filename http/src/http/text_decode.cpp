/*
 * Decodes response bodies from the encodings that charset labels name into UTF-8, turning
 * malformed input into U+FFFD. decode_text and decode_owned_text resolve a label through
 * encoding_for_label; decode checks for a byte-order mark; decode_without_bom picks a decoder.
 * Most decoders are small state machines driven by run(): each step takes one byte from Input,
 * writes code points or errors to Output, and may step Input back to reread bytes it already took.
 * The index tables come from encoding_tables.inc, included inside the anonymous namespace after
 * the types they use.
 */
#include "http/text_decode.h"

#include "http/http.h"
#include "text/utf8.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace tavlo::http {

namespace {

// One entry of kLabels. encoding_for_label binary-searches that array by `label`, so its entries
// must stay sorted by the byte values of their lower-case labels.
struct LabelEntry {
  std::string_view label;
  Encoding encoding;
};

// One index of pointers to code points, stored from its first pointer on; 0
// marks a pointer without a code point.
struct IndexTable {
  const std::uint16_t* code_points;
  std::uint32_t first;
  std::uint32_t size;

  char32_t operator[](std::uint32_t pointer) const {
    // The unsigned subtraction wraps for a pointer below `first`, so one comparison covers both
    // ends: with first 100 and size 10, pointer 50 gives a huge difference and returns 0, as does
    // pointer 110.
    return pointer - first < size ? code_points[pointer - first] : 0;
  }
};

#include "http/encoding_tables.inc"

constexpr int kEnd = -1;  // end of input
constexpr char32_t kNone = 0;

bool is_ascii(int byte) { return byte >= 0 && byte < 0x80; }
bool in_range(int byte, int lo, int hi) { return byte >= lo && byte <= hi; }

// The bytes being decoded. Every byte a decoder puts back to be read again is
// one of the bytes it read last, in their order, so putting back n bytes is
// stepping back n.
class Input {
 public:
  explicit Input(std::string_view bytes) : bytes_(bytes) {}
  // Bytes come back as 0-255 through unsigned char. Past the end, every call returns kEnd, so a
  // decoder can report an unfinished sequence at the end, return true, and stop on the following
  // step.
  int read() { return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : kEnd; }
  // There is no bounds check: n must not exceed the bytes read so far, which holds because every
  // decoder puts back only bytes it has just taken.
  void put_back(std::size_t n) { pos_ -= n; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

class Output {
 public:
  explicit Output(std::size_t size_hint) { text_.reserve(size_hint); }
  void code_point(char32_t cp) { utf8::append(text_, cp); }
  void error() { utf8::append(text_, 0xFFFD); }
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

// Each decoder's step handles one byte (or the end of input) and returns
// false once decoding is finished.
template <class Decoder>
std::string run(std::string_view bytes, Decoder decoder) {
  Input in(bytes);
  Output out(bytes.size());
  // The loop body is empty because each step consumes exactly one read, kEnd included, and only
  // the decoder decides when to stop.
  while (decoder.step(in.read(), in, out)) {
  }
  return std::move(out).take();
}

struct SingleByteDecoder {
  const std::uint16_t* index;  // code points of bytes 0x80-0xFF

  // Bytes below 0x80 map to themselves; 0x80 reads index[0] and 0xFF reads index[127], and a kNone
  // entry there becomes an error.
  bool step(int byte, Input&, Output& out) const {
    if (byte == kEnd) return false;
    if (is_ascii(byte)) {
      out.code_point(byte);
    } else if (char32_t cp = index[byte - 0x80]; cp != kNone) {
      out.code_point(cp);
    } else {
      out.error();
    }
    return true;
  }
};

// gb18030, and GBK, which shares this decoder.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // Pointers above 39419 and below 189000, or above 1237575, fall in no range, and pointer 7457 is
  // answered directly. upper_bound minus one finds the last range whose first pointer is not above
  // `pointer`; the code point is that range's first code point plus the distance into the range.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNone;
  if (pointer == 7457) return 0xE7C7;
  const auto* end = std::end(kGb18030RangePointers);
  const auto* it = std::upper_bound(std::begin(kGb18030RangePointers), end, pointer) - 1;
  const auto k = static_cast<std::size_t>(it - std::begin(kGb18030RangePointers));
  return kGb18030RangeCodePoints[k] + (pointer - *it);
}

struct Gb18030Decoder {
  // Zero marks an empty slot. first holds a lead byte 0x81-0xFE, second a digit 0x30-0x39, and
  // third another 0x81-0xFE byte of a four-byte sequence.
  int first = 0, second = 0, third = 0;

  bool step(int byte, Input& in, Output& out) {
    if (byte == kEnd) {
      // A sequence cut off at the end gives one error; the next kEnd finds every slot empty and
      // ends decoding.
      if (first == 0 && second == 0 && third == 0) return false;
      first = second = third = 0;
      out.error();
      return true;
    }
    if (third != 0) {
      if (!in_range(byte, 0x30, 0x39)) {
        // Only the lead byte is lost to the error: second, third and this byte are read again from
        // a clean state.
        in.put_back(3);  // second, third, byte
        first = second = third = 0;
        out.error();
        return true;
      }
      // The positions have 10, 126 and 10 values. So 0x81 0x30 0x81 0x30 is pointer 0, 0x81 0x30
      // 0x81 0x31 is pointer 1, and raising the lead by one adds 12600.
      const auto pointer = static_cast<std::uint32_t>((first - 0x81) * (10 * 126 * 10) +
                                                      (second - 0x30) * (10 * 126) +
                                                      (third - 0x81) * 10 + byte - 0x30);
      first = second = third = 0;
      const char32_t cp = gb18030_ranges_code_point(pointer);
      cp == kNone ? out.error() : out.code_point(cp);
      return true;
    }
    if (second != 0) {
      if (in_range(byte, 0x81, 0xFE)) {
        third = byte;
        return true;
      }
      // The digit held in `second` and this byte are read again on their own, so a lead followed
      // by a single digit costs one error.
      in.put_back(2);  // second, byte
      first = second = 0;
      out.error();
      return true;
    }
    if (first != 0) {
      if (in_range(byte, 0x30, 0x39)) {
        second = byte;
        return true;
      }
      const int leading = first;
      first = 0;
      // Trail bytes skip 0x7F, so 0x40-0x7E give 0-62 and 0x80-0xFE give 63-189: lead 0x81 with
      // trail 0x80 reads index 63.
      const int offset = byte < 0x7F ? 0x40 : 0x41;
      char32_t cp = kNone;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE))
        cp = kGb18030[static_cast<std::uint32_t>((leading - 0x81) * 190 + (byte - offset))];
      if (cp != kNone) {
        out.code_point(cp);
        return true;
      }
      // An ASCII trail is read again so that it still appears as text; any other failed trail is
      // swallowed into the one error.
      if (is_ascii(byte)) in.put_back(1);
      out.error();
      return true;
    }
    if (is_ascii(byte)) {
      out.code_point(byte);
    } else if (byte == 0x80) {
      out.code_point(0x20AC);
    } else if (in_range(byte, 0x81, 0xFE)) {
      first = byte;
    } else {
      out.error();
    }
    return true;
  }
};

char32_t big5_code_point(std::uint32_t pointer) {
  const char32_t cp = kBig5[pointer];
  // kBig5 holds 16-bit values. A set bit for the pointer in kBig5Plane2 moves the code point above
  // U+FFFF by OR-ing in 0x20000.
  if (cp != kNone && (kBig5Plane2[pointer / 32] >> (pointer % 32) & 1) != 0) return 0x20000 | cp;
  return cp;
}

// Writes a code point an index gave; false when it gave none.
bool found(Output& out, char32_t cp) {
  if (cp == kNone) return false;
  out.code_point(cp);
  return true;
}

// The decoders of Big5, EUC-JP, EUC-KR and Shift_JIS share their shape: a
// lead byte opens a pair, and a trail byte that does not complete a known
// pair gives an error, and is read again when it is ASCII. `Pairs::pair`
// decodes a pair (or, for EUC-JP's three-byte form, takes the byte as the
// next lead); `Pairs::single` handles a byte outside a pair.
template <class Pairs>
struct LeadTrailDecoder {
  Pairs pairs;
  int leading = 0;

  // pair() runs after leading is reset to 0, so it may store a new lead for the next byte, as
  // EUC-JP does after 0x8F.
  bool step(int byte, Input& in, Output& out) {
    if (byte == kEnd) {
      if (leading == 0) return false;
      leading = 0;
      out.error();
      return true;
    }
    if (leading != 0) {
      const int lead = leading;
      leading = 0;
      if (pairs.pair(lead, byte, out, leading)) return true;
      if (is_ascii(byte)) in.put_back(1);
      out.error();
      return true;
    }
    pairs.single(byte, out, leading);
    return true;
  }
};

struct Big5Pairs {
  static bool pair(int lead, int byte, Output& out, int&) {
    if (!in_range(byte, 0x40, 0x7E) && !in_range(byte, 0xA1, 0xFE)) return false;
    // Trails 0x40-0x7E give 0-62 and 0xA1-0xFE give 63-156, making 157 per lead: lead 0x81 with
    // trail 0xA1 is pointer 63.
    const int offset = byte < 0x7F ? 0x40 : 0x62;
    const auto pointer = static_cast<std::uint32_t>((lead - 0x81) * 157 + (byte - offset));
    // The four pointers that stand for two code points each.
    switch (pointer) {
      case 1133: out.code_point(0x00CA); out.code_point(0x0304); return true;
      case 1135: out.code_point(0x00CA); out.code_point(0x030C); return true;
      case 1164: out.code_point(0x00EA); out.code_point(0x0304); return true;
      case 1166: out.code_point(0x00EA); out.code_point(0x030C); return true;
      default: break;
    }
    return found(out, big5_code_point(pointer));
  }
  static void single(int byte, Output& out, int& leading) {
    if (is_ascii(byte))
      out.code_point(byte);
    else if (in_range(byte, 0x81, 0xFE))
      leading = byte;
    else
      out.error();
  }
};

struct EucKrPairs {
  static bool pair(int lead, int byte, Output& out, int&) {
    if (!in_range(byte, 0x41, 0xFE)) return false;
    return found(out, kEucKr[static_cast<std::uint32_t>((lead - 0x81) * 190 + (byte - 0x41))]);
  }
  static void single(int byte, Output& out, int& leading) { Big5Pairs::single(byte, out, leading); }
};

struct ShiftJisPairs {
  static bool pair(int lead, int byte, Output& out, int&) {
    if (!in_range(byte, 0x40, 0x7E) && !in_range(byte, 0x80, 0xFC)) return false;
    const int offset = byte < 0x7F ? 0x40 : 0x41;
    // Leads 0xA0-0xDF never open a pair, so leads from 0xE0 shift down to follow 0x9F. With 188
    // trails per lead, lead 0xF0 and trail 0x40 give (0xF0 - 0xC1) * 188 = 8836, which lands on
    // U+E000.
    const int lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
    const auto pointer = static_cast<std::uint32_t>((lead - lead_offset) * 188 + byte - offset);
    // Windows' end-user-defined characters, in the Private Use Area.
    if (pointer >= 8836 && pointer <= 10715) {
      out.code_point(0xE000 - 8836 + pointer);
      return true;
    }
    return found(out, kJis0208[pointer]);
  }
  static void single(int byte, Output& out, int& leading) {
    // Byte 0x80 passes through unchanged, and 0xA1-0xDF map one to one from U+FF61, so 0xA1 gives
    // U+FF61 and 0xDF gives U+FF9F.
    if (is_ascii(byte) || byte == 0x80)
      out.code_point(byte);
    else if (in_range(byte, 0xA1, 0xDF))
      out.code_point(0xFF61 - 0xA1 + byte);
    else if (in_range(byte, 0x81, 0x9F) || in_range(byte, 0xE0, 0xFC))
      leading = byte;
    else
      out.error();
  }
};

struct EucJpPairs {
  bool jis0212 = false;  // the pair follows 0x8F

  bool pair(int lead, int byte, Output& out, int& leading) {
    if (lead == 0x8E && in_range(byte, 0xA1, 0xDF)) {
      out.code_point(0xFF61 - 0xA1 + byte);
      return true;
    }
    // After 0x8F, the trail becomes the next lead and jis0212 selects kJis0212 for the pair it
    // opens, so three bytes make one character.
    if (lead == 0x8F && in_range(byte, 0xA1, 0xFE)) {
      jis0212 = true;
      leading = byte;
      return true;
    }
    char32_t cp = kNone;
    if (in_range(lead, 0xA1, 0xFE) && in_range(byte, 0xA1, 0xFE)) {
      // Rows of 94 from 0xA1: 0xA1 0xA1 is pointer 0 and 0xA2 0xA1 is pointer 94.
      const auto pointer = static_cast<std::uint32_t>((lead - 0xA1) * 94 + byte - 0xA1);
      cp = jis0212 ? kJis0212[pointer] : kJis0208[pointer];
    }
    // The flag is cleared on every pair that gets this far, decoded or not, so it covers exactly
    // one pair. A 0x8F followed by a byte outside 0xA1-0xFE also ends here, as an error.
    jis0212 = false;
    return found(out, cp);
  }
  static void single(int byte, Output& out, int& leading) {
    if (is_ascii(byte))
      out.code_point(byte);
    else if (byte == 0x8E || byte == 0x8F || in_range(byte, 0xA1, 0xFE))
      leading = byte;
    else
      out.error();
  }
};

struct Iso2022JpDecoder {
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  State state = State::Ascii;
  // The text state the last valid escape selected; after a bad escape, the decoder returns to it.
  State output_state = State::Ascii;
  int leading = 0;
  bool output = false;  // an escape sequence was the last thing decoded

  bool step(int byte, Input& in, Output& out) {
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        if (byte == 0x1B) {
          state = State::EscapeStart;
          return true;
        }
        // End of input in a text or lead-byte state ends decoding without an error.
        if (byte == kEnd) return false;
        // Any decoded or failed byte clears `output`, so only escapes with nothing between them
        // count as back to back.
        output = false;
        if (state == State::LeadByte) {
          if (in_range(byte, 0x21, 0x7E)) {
            leading = byte;
            state = State::TrailByte;
          } else {
            out.error();
          }
        } else if (const long cp = text_code_point(byte); cp >= 0) {
          out.code_point(static_cast<char32_t>(cp));
        } else {
          out.error();
        }
        return true;
      case State::TrailByte:
        // An ESC in place of a trail byte reports the unfinished pair, then starts the escape.
        if (byte == 0x1B) {
          state = State::EscapeStart;
          out.error();
          return true;
        }
        // At kEnd this path reports the half pair and moves to LeadByte, whose next step sees kEnd
        // again and stops.
        state = State::LeadByte;
        if (in_range(byte, 0x21, 0x7E)) {
          // Rows of 94 from 0x21: 0x21 0x21 is pointer 0 and 0x22 0x21 is pointer 94.
          const char32_t cp = kJis0208[static_cast<std::uint32_t>((leading - 0x21) * 94 + byte - 0x21)];
          cp == kNone ? out.error() : out.code_point(cp);
        } else {
          out.error();
        }
        return true;
      case State::EscapeStart:
        if (byte == 0x24 || byte == 0x28) {
          leading = byte;
          state = State::Escape;
          return true;
        }
        // Only the ESC is lost to the error; the byte after it is read again in the previous text
        // state.
        if (byte != kEnd) in.put_back(1);
        output = false;
        state = output_state;
        out.error();
        return true;
      case State::Escape: {
        const int lead = leading;
        leading = 0;
        std::optional<State> next;
        if (lead == 0x28 && byte == 0x42) next = State::Ascii;
        if (lead == 0x28 && byte == 0x4A) next = State::Roman;
        if (lead == 0x28 && byte == 0x49) next = State::Katakana;
        if (lead == 0x24 && (byte == 0x40 || byte == 0x42)) next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          // Two escape sequences in a row are an error.
          if (std::exchange(output, true)) out.error();
          return true;
        }
        // At the end the read did not advance, so stepping back one rereads the $ or ( byte.
        // Otherwise both that byte and this one are read again in the restored state, and only the
        // ESC is lost.
        in.put_back(byte == kEnd ? 1 : 2);  // lead, and byte unless at the end
        output = false;
        state = output_state;
        out.error();
        return true;
      }
    }
    return false;
  }

  // The code point of a byte other than ESC in the ASCII, Roman or katakana
  // state, or -1 for an error.
  long text_code_point(int byte) const {
    const bool plain = byte <= 0x7F && byte != 0x0E && byte != 0x0F;
    switch (state) {
      case State::Roman:
        if (byte == 0x5C) return 0x00A5;
        if (byte == 0x7E) return 0x203E;
        return plain ? byte : -1;
      case State::Katakana:
        // 0x21 gives U+FF61 and 0x5F gives U+FF9F; every other byte, ASCII letters included, is an
        // error.
        return in_range(byte, 0x21, 0x5F) ? 0xFF61 - 0x21 + byte : -1;
      default:
        return plain ? byte : -1;
    }
  }
};

struct Utf16Decoder {
  bool big_endian;
  int leading_byte = -1;
  int leading_surrogate = -1;

  bool step(int byte, Input& in, Output& out) {
    if (byte == kEnd) {
      if (leading_byte < 0 && leading_surrogate < 0) return false;
      leading_byte = leading_surrogate = -1;
      out.error();
      return true;
    }
    if (leading_byte < 0) {
      leading_byte = byte;
      return true;
    }
    // Big-endian, bytes 0xD8 0x3D give the unit 0xD83D; little-endian, the same bytes give 0x3DD8.
    const int unit = big_endian ? (leading_byte << 8) + byte : (byte << 8) + leading_byte;
    leading_byte = -1;
    if (leading_surrogate >= 0) {
      const int lead = leading_surrogate;
      leading_surrogate = -1;
      if (in_range(unit, 0xDC00, 0xDFFF)) {
        // Example: lead 0xD83D with unit 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        out.code_point(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        return true;
      }
      // The lead surrogate becomes one error, and the unit is decoded again from a clean state,
      // where it may start a new pair or be a plain character.
      in.put_back(2);  // the unit's two bytes, read again on their own
      out.error();
      return true;
    }
    // A lone trail surrogate is an error; an odd final byte or a lead surrogate left at the end
    // gives one error at kEnd.
    if (in_range(unit, 0xD800, 0xDBFF))
      leading_surrogate = unit;
    else if (in_range(unit, 0xDC00, 0xDFFF))
      out.error();
    else
      out.code_point(unit);
    return true;
  }
};

std::string decode_x_user_defined(std::string_view bytes) {
  Output out(bytes.size());
  // Bytes 0x80-0xFF map to U+F780-U+F7FF, so 0x80 gives U+F780 and 0xFF gives U+F7FF; every byte
  // yields one code point and none is an error.
  for (unsigned char b : bytes) out.code_point(b < 0x80 ? b : 0xF780 + b - 0x80);
  return std::move(out).take();
}

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// Surrounding ASCII whitespace is trimmed and only A-Z are lower-cased, so " UTF-8\t" is looked up
// as "utf-8". No match returns nullopt.
std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string key(label);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto* it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                                    [](const LabelEntry& e, const std::string& k) { return e.label < k; });
  // lower_bound gives the first entry not below the key, so the exact comparison rejects a label
  // that only sorts next to one.
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  return it->encoding;
}

// Indexes kEncodingNames by the enumerator's value, so that array must list the names in the
// enum's order.
std::string_view encoding_name(Encoding encoding) { return kEncodingNames[static_cast<int>(encoding)]; }

std::string decode_without_bom(std::string_view bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8:
      return utf8::lossy(bytes);  // U+FFFD for each maximal ill-formed subpart, as the standard asks
    case Encoding::Gbk:
    case Encoding::Gb18030:
      return run(bytes, Gb18030Decoder{});
    case Encoding::Big5:
      return run(bytes, LeadTrailDecoder<Big5Pairs>{});
    case Encoding::EucJp:
      return run(bytes, LeadTrailDecoder<EucJpPairs>{});
    case Encoding::Iso2022Jp:
      return run(bytes, Iso2022JpDecoder{});
    case Encoding::ShiftJis:
      return run(bytes, LeadTrailDecoder<ShiftJisPairs>{});
    case Encoding::EucKr:
      return run(bytes, LeadTrailDecoder<EucKrPairs>{});
    case Encoding::Replacement:
      // One error for any input at all, and nothing after it.
      return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Encoding::Utf16Be:
      return run(bytes, Utf16Decoder{true});
    case Encoding::Utf16Le:
      return run(bytes, Utf16Decoder{false});
    case Encoding::XUserDefined:
      return decode_x_user_defined(bytes);
    default:
      break;
  }
  // Encodings not handled above index kSingleByte by their distance from Ibm866 in the enum, so
  // those enumerators must be contiguous and in the table's order.
  const int row = static_cast<int>(encoding) - static_cast<int>(Encoding::Ibm866);
  return run(bytes, SingleByteDecoder{kSingleByte[row]});
}

std::string decode(std::string_view bytes, Encoding fallback) {
  // substr clamps its length, so input shorter than a mark simply fails these tests; a matched
  // mark is cut off before decoding.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_without_bom(bytes.substr(3), Encoding::Utf8);
  if (bytes.substr(0, 2) == "\xFE\xFF") return decode_without_bom(bytes.substr(2), Encoding::Utf16Be);
  if (bytes.substr(0, 2) == "\xFF\xFE") return decode_without_bom(bytes.substr(2), Encoding::Utf16Le);
  return decode_without_bom(bytes, fallback);
}

std::string decode_text(std::string_view body, std::string_view charset_label) {
  return decode(body, encoding_for_label(charset_label).value_or(Encoding::Utf8));
}

std::string decode_owned_text(std::string&& body, std::string_view charset_label) {
  // All three marks are checked because decode() would strip any of them, so a body that starts
  // with one cannot be returned as it is.
  bool has_bom = body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE");
  const Encoding encoding = encoding_for_label(charset_label).value_or(Encoding::Utf8);
  // Only this case moves the body; every other case decodes from it into a new string, and `body`
  // keeps its contents.
  if (!has_bom && encoding == Encoding::Utf8 && utf8::is_valid(body)) return std::move(body);
  return decode(body, encoding);
}

}  // namespace tavlo::http
