/*
 * Checks and converts UTF-8 for text kept as bytes. decode reads one sequence and accepts only
 * well-formed byte ranges: no overlong forms, no surrogates, nothing above U+10FFFF. is_valid and
 * lossy both walk the text with decode, moving on by the length it reports. On a bad sequence
 * is_valid stops, while lossy writes one U+FFFD for the invalid prefix and carries on after it.
 * count_chars counts without decoding, and append encodes one code point.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace tavlo::utf8 {

// Needs pos < s.size(), because the lead byte is read without a check. On failure len is at least
// 1, so a caller that adds len always moves forward.
bool decode(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& len) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
        return true;
    }
    std::size_t need;
    char32_t value;
    // Only the second byte has a narrower range. E0 needs A0..BF so three-byte forms are not
    // overlong, ED allows 80..9F to keep out surrogates, F0 needs 90..BF, and F4 allows 80..8F so
    // the result stays at or below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        len = 1;
        return false;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // A sequence cut off by the end of the text fails here, with the bytes read so far counted
        // as its prefix.
        if (pos + i >= s.size()) break;
        const unsigned char b = byte(pos + i);
        const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        value = (value << 6) | (b & 0x3F);
    }
    // i is the index of the first byte that failed, so len covers the lead byte and the
    // continuation bytes already accepted. For E2 82 41, i is 2 and len is 2, so lossy writes one
    // U+FFFD and starts again at 0x41.
    if (i <= need) {
        len = i;
        return false;
    }
    cp = value;
    len = need + 1;
    return true;
}

bool is_valid(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Eight ASCII bytes at a time where it can.
        if (pos + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + pos, 8);
            // The mask keeps each byte's top bit, so zero means all eight bytes are ASCII. memcpy
            // reads the word without any alignment requirement.
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t cp;
        std::size_t len;
        if (!decode(s, pos, cp, len)) return false;
        pos += len;
    }
    return true;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Encodes cp in the shortest form. For example, U+20AC gives E2 82 AC: 0xE0|(0x20AC>>12),
// 0x80|(0x82&0x3F), 0x80|(0x20AC&0x3F).
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        std::size_t len;
        if (decode(s, pos, cp, len))
            out.append(s.substr(pos, len));
        else
            append(out, 0xFFFD);
        pos += len;
    }
    return out;
}

}  // namespace tavlo::utf8
