/*
 * Writes one `key: value` entry of the store's YAML, choosing for each value a form that reads
 * back as the same string. append_entry first checks the value is UTF-8. It then picks plain text,
 * a folded block for long single lines, a literal block for text with line breaks, or a
 * double-quoted scalar as the fallback. plain_safe decides when unquoted text could be read back
 * as null, a boolean, a number or YAML syntax. printable decides which characters need escapes.
 */
#include "yaml_writer.h"

#include <array>
#include <cstdio>
#include <vector>

#include "text/utf8.h"

namespace tavlo::credential_store::yaml {
namespace {

constexpr std::size_t kWidth = 80;
constexpr std::string_view kIndent = "  ";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// Characters a scalar can hold without escapes. `allow_break` admits '\n'.
bool printable(char32_t cp, bool allow_break) {
    // Tab is allowed and '\n' only when allow_break is set. C0 and C1 controls, DEL, the line and
    // paragraph separators, U+FEFF, U+FFFE and U+FFFF are refused.
    if (cp == '\n') return allow_break;
    if (cp == '\t') return true;
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls, NEL included
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
        return false;
    return true;
}

bool all_printable(std::string_view s, bool allow_break) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp;
        std::size_t len;
        if (!utf8::decode(s, pos, cp, len) || !printable(cp, allow_break)) return false;
        pos += len;
    }
    return true;
}

// [0-9][0-9_]* (or the given digit set), starting at i; returns the end.
std::size_t digits(std::string_view s, std::size_t i, bool (*is_digit)(char)) {
    // Returns i unchanged when no digit starts there. Underscores are accepted only after the
    // first digit, so "1_000" is read to its end while "_1" gives no digits.
    if (i >= s.size() || !is_digit(s[i])) return i;
    ++i;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    return i;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

bool prefixed_digits(std::string_view rest, bool (*is_digit)(char)) {
    // At least one digit must follow the prefix: "0x" and "0x__" fail, "0x1_F" passes.
    bool any = false;
    for (char c : rest) {
        if (is_digit(c))
            any = true;
        else if (c != '_')
            return false;
    }
    return any;
}

bool looks_like_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view rest = s.substr(i);
    // A 0x, 0o or 0b prefix decides the answer on its own, so "0xZZ" is not a number and is not
    // retried as decimal.
    if (rest.size() >= 2 && rest[0] == '0') {
        if (rest[1] == 'x') return prefixed_digits(rest.substr(2), is_hex);
        if (rest[1] == 'o') return prefixed_digits(rest.substr(2), is_oct);
        if (rest[1] == 'b') return prefixed_digits(rest.substr(2), is_bin);
    }
    const std::size_t int_end = digits(s, i, is_dec);
    const bool has_int = int_end > i;
    i = int_end;
    // Accepts "5.", ".5" and "5.5". A dot needs digits on at least one side, so "." alone is not a
    // number.
    if (i < s.size() && s[i] == '.') {
        i = digits(s, i + 1, is_dec);
        if (!has_int && i == int_end + 1) return false;  // "." alone
    } else if (!has_int) {
        return false;
    }
    // An exponent needs at least one digit after an optional sign: "1e5" and "1E-2" count, "1e"
    // does not.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        const std::size_t end = digits(s, j, is_dec);
        if (end == j) return false;
        i = end;
    }
    return i == s.size();
}

void append_double_quoted(std::string& out, std::string_view v) {
    out += '"';
    std::size_t pos = 0;
    char buf[16];
    while (pos < v.size()) {
        char32_t cp;
        std::size_t len;
        utf8::decode(v, pos, cp, len);  // validated by the caller
        // Named escapes come first. Tab is written as \t here although printable admits it.
        switch (cp) {
            case 0: out += "\\0"; break;
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0B: out += "\\v"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x85: out += "\\N"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default:
                if (printable(cp, false)) {
                    out.append(v.substr(pos, len));
                } else {
                    if (cp <= 0xFF)
                        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
                    else
                        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
                    out += buf;
                }
        }
        pos += len;
    }
    out += '"';
}

void append_literal(std::string& out, std::string_view v) {
    // Counts trailing breaks to pick the chomping indicator: none gives |- (strip), one keeps the
    // default clip, more gives |+ (keep). v must be non-empty; append_entry only calls this for
    // text containing '\n'.
    std::size_t trailing = 0;
    while (trailing < v.size() && v[v.size() - 1 - trailing] == '\n') ++trailing;
    out += " |";
    // Content that starts with a blank or a break needs an explicit indentation.
    if (v[0] == ' ' || v[0] == '\t' || v[0] == '\n') out += '2';
    if (trailing == 0)
        out += '-';
    else if (trailing > 1)
        out += '+';
    out += '\n';
    // Splitting "a\nb\n\n" gives a, b, an empty line and a final empty piece. Dropping that last
    // piece writes "  a\n  b\n\n", which the |+ header reads back with both breaks.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = v.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(v.substr(start));
            break;
        }
        lines.push_back(v.substr(start, nl - start));
        start = nl + 1;
    }
    if (lines.back().empty()) lines.pop_back();  // the final break ends the last line
    for (auto line : lines) {
        // Empty lines are written without indentation.
        if (!line.empty()) {
            out += kIndent;
            out += line;
        }
        out += '\n';
    }
}

// Breaks at single spaces so that each line, indentation included, stays
// within the width when a space allows it. Each line looks at no more text
// than it writes, plus one width, so long values cost linear time.
void append_folded(std::string& out, std::string_view v) {
    // Strip chomping fits because the value holds no break of its own. With the 80-column width
    // and two-space indent, each line has room for 78 characters.
    out += " >-\n";
    const std::size_t room = kWidth - kIndent.size();
    std::size_t start = 0;
    while (true) {
        const std::string_view rest = v.substr(start);
        std::size_t best = std::string_view::npos, first_after = std::string_view::npos;
        std::size_t chars = 0, i = 0;
        for (; i < rest.size(); ++i) {
            // UTF-8 continuation bytes are skipped, so the width is measured in code points.
            if ((static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) continue;
            // Past the width with a break found: nothing further moves it.
            if (chars > room && best != std::string_view::npos) break;
            // A space between two non-blank characters; a line that began
            // with a blank would not be folded back into one.
            const bool single = rest[i] == ' ' && i > 0 && rest[i - 1] != ' ' &&
                                rest[i - 1] != '\t' && i + 1 < rest.size() &&
                                rest[i + 1] != ' ' && rest[i + 1] != '\t';
            if (single) {
                if (chars <= room)
                    best = i;
                else {
                    first_after = i;
                    break;
                }
            }
            ++chars;
        }
        const bool fits = i == rest.size() && chars <= room;
        // Prefers the last single space within room. If there is none, it uses the first one
        // beyond room, which gives an overlong line rather than no break at all.
        const std::size_t cut = best != std::string_view::npos ? best : first_after;
        // With no usable space left, the rest goes on one line however long it is.
        if (fits || cut == std::string_view::npos) {
            out += kIndent;
            out += rest;
            out += '\n';
            return;
        }
        out += kIndent;
        out += rest.substr(0, cut);
        out += '\n';
        // The space at the cut is dropped because the reader folds the line break back into one
        // space.
        start += cut + 1;
    }
}

}  // namespace

namespace {

// Declared ahead so the public is_plain_safe can be defined before it.
bool plain_safe(std::string_view v, bool for_block);

}  // namespace

bool is_plain_safe(std::string_view v) { return plain_safe(v, false); }

namespace {

// `for_block` checks the text of a block scalar with its breaks read as
// spaces, where trailing blanks are kept by the block form.
bool plain_safe(std::string_view v, bool for_block) {
    // Empty text would read back as null.
    if (v.empty()) return false;
    if (!all_printable(v, false)) return false;
    const std::string low = lower(v);
    // These whole-text checks run on a lower-cased copy, so null and boolean spellings are caught
    // in any case, such as "TRUE".
    if (low == "~" || low == "null" || low == "true" || low == "false") return false;
    std::string_view trimmed = low;
    while (!trimmed.empty() && is_blank_char(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_blank_char(trimmed.back())) trimmed.remove_suffix(1);
    static constexpr std::array<std::string_view, 8> kBools = {"y",  "n",   "yes",  "no",
                                                               "on", "off", "true", "false"};
    // Boolean words are also refused when surrounded by blanks, such as " Yes ".
    if (one_of(trimmed, kBools)) return false;
    static constexpr std::array<std::string_view, 10> kSpecial = {
        "inf", "+inf", "-inf", "nan", ".inf", "+.inf", "-.inf", ".nan", "+.nan", "-.nan"};
    if (one_of(std::string_view(low), kSpecial)) return false;
    // Number-like text such as "-1.5e3" or "0b101" would read back as a number.
    if (looks_like_number(v)) return false;
    const char first = v.front();
    if (is_blank_char(first)) return false;
    // A leading blank or indicator character would change how the scalar is parsed.
    if (std::string_view("!\"#%&'*,:>@[]`{|}").find(first) != std::string_view::npos) return false;
    // "-" or "?" followed by a blank starts a sequence item or complex key, so "- a" is refused
    // while "-a" is kept.
    if ((first == '-' || first == '?') && (v.size() == 1 || is_blank_char(v[1]))) return false;
    // A colon followed by a blank would start a mapping value, and so would a final colon before
    // any trailing blanks.
    if (v.find(": ") != std::string_view::npos || v.find(":\t") != std::string_view::npos)
        return false;
    std::string_view end = v;
    while (!end.empty() && is_blank_char(end.back())) end.remove_suffix(1);
    if (!end.empty() && end.back() == ':') return false;
    // Any '#' is refused, not only one that follows a blank.
    if (v.find('#') != std::string_view::npos) return false;
    // A plain scalar loses trailing blanks when it is read back.
    if (!for_block && (v.back() == ' ' || v.back() == '\t')) return false;
    return true;
}

}  // namespace

std::optional<YamlWriteError> append_entry(std::string& out, std::string_view key,
                                           const std::optional<std::string>& value) {
    out += key;
    out += ':';
    if (!value) {
        out += " null\n";
        return std::nullopt;
    }
    const std::string& v = *value;
    if (!utf8::is_valid(v))
        return YamlWriteError{YamlWriteError::Kind::Message,
                              "the value of `" + std::string(key) + "` is not valid UTF-8"};
    // These three exact values are written single-quoted and skip the checks below.
    if (v == "#" || v == "-" || v == ".") {
        out += " '" + v + "'\n";
        return std::nullopt;
    }
    const std::size_t length = utf8::count_chars(v);
    // Text with breaks uses a literal block only when every character is printable. It must also
    // be longer than the width, or plain-safe with its breaks read as spaces; otherwise it falls
    // through to double quotes.
    if (v.find('\n') != std::string::npos) {
        std::string spaced = v;
        for (char& c : spaced)
            if (c == '\n') c = ' ';
        if (all_printable(v, true) && (length > kWidth || plain_safe(spaced, true))) {
            append_literal(out, v);
            return std::nullopt;
        }
    } else if (is_plain_safe(v)) {
        // Single-line plain text over 80 characters is folded across lines; shorter text stays on
        // the key's line.
        if (length > kWidth) {
            append_folded(out, v);
        } else {
            out += ' ';
            out += v;
            out += '\n';
        }
        return std::nullopt;
    }
    // Everything else is double-quoted, including short multi-line text that fails the plain
    // check.
    out += ' ';
    append_double_quoted(out, v);
    out += '\n';
    return std::nullopt;
}

}  // namespace tavlo::credential_store::yaml
