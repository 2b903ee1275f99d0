#include "text/debug_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tavlo {
namespace {

struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "text/unicode_tables.inc"

bool needs_brace_escape(std::uint32_t cp) {
  // Binary search for the last range starting at or before cp.
  auto it = std::upper_bound(std::begin(kDebugEscapedRanges), std::end(kDebugEscapedRanges), cp,
                             [](std::uint32_t c, const CodePointRange& r) { return c < r.first; });
  if (it == std::begin(kDebugEscapedRanges)) return false;
  --it;
  return cp <= it->last;
}

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void append_brace_escape(std::string& out, std::uint32_t cp) {
  out += "\\u{";
  append_hex(out, cp);
  out.push_back('}');
}

// A byte that does not start or continue a well-formed sequence is written
// as \x followed by two lowercase hex digits, so that no input byte is lost
// and the output stays valid UTF-8.
void append_byte_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// ASCII bytes that stand as they are.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Decodes one UTF-8 sequence at s[i]. Returns its length, or 0 when the
// bytes there are not well formed. Encoded surrogates (ED A0..BF xx) are
// accepted and decoded so that they show as \u{d8xx}; overlong forms, code
// points above U+10FFFF, stray continuation bytes and truncated sequences
// are not.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(1)) return 0;
    cp = (static_cast<std::uint32_t>(b0 & 0x1F) << 6) | byte(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    cp = (static_cast<std::uint32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (cp < 0x800) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (static_cast<std::uint32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Runs of plain ASCII are copied at once.
    std::size_t j = i;
    while (j < n && plain_ascii(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      out.append(text.data() + i, j - i);
      i = j;
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default: append_brace_escape(out, c);  // other C0 controls and DEL
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, i, cp);
    if (len == 0) {
      append_byte_escape(out, c);
      ++i;
      continue;
    }
    if (needs_brace_escape(cp))
      append_brace_escape(out, cp);
    else
      out.append(text.data() + i, len);
    i += len;
  }
  out.push_back('"');
}

}  // namespace tavlo
