// The credentials record as YAML: the exact writer output and the reader.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "store.h"
#include "yaml_writer.h"

namespace cs = tavlo::credential_store;

namespace {

// Returns the written text, or records a test failure and returns an empty string so the calling
// test can go on.
std::string write(const cs::StoredCredentials& c) {
    auto r = cs::write_stored_credentials(c);
    if (auto* e = std::get_if<cs::YamlWriteError>(&r)) {
        ADD_FAILURE() << e->text();
        return {};
    }
    return std::get<std::string>(r);
}

// The accessToken entry alone.
std::string entry(const std::string& value) {
    // With refreshToken and expiresAt absent, the text always ends with two null entries; this
    // checks that ending and cuts it off.
    const std::string text = write({value, std::nullopt, std::nullopt});
    const std::string tail = "refreshToken: null\nexpiresAt: null\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    return text.substr(0, text.size() - tail.size());
}

// On error this records the failure and returns a default record, so the comparison that follows
// fails too.
cs::StoredCredentials read_ok(const std::string& text) {
    auto r = cs::parse_stored_credentials(text);
    if (auto* e = std::get_if<cs::YamlReadError>(&r)) {
        ADD_FAILURE() << e->text() << "\n" << text;
        return {};
    }
    return std::get<cs::StoredCredentials>(r);
}

std::string read_error(const std::string& text) {
    auto r = cs::parse_stored_credentials(text);
    if (auto* e = std::get_if<cs::YamlReadError>(&r)) return e->text();
    ADD_FAILURE() << "read succeeded: " << text;
    return {};
}

TEST(PlainSafe, Table) {
    struct Case {
        const char* value;
        bool safe;
    };
    // Null and boolean look-alikes are matched without regard to case and include y, n, yes, no,
    // on and off; "yess" and "infinity" are plain. Hex, octal and binary prefixes count as numbers
    // only with valid digits ("0xg", "0o8", "0b2" are plain), and so do "1e" and "1.2.3". A lone
    // "-" or "?", or one followed by a blank, is unsafe, while "-x" and "?x" are safe. Tabs are
    // fine inside a value but not at either end.
    const Case cases[] = {
        {"token", true}, {"eyJhbGciOi.J9.abc-_", true}, {"2026-12-14T13:00:00+00:00", true},
        {"a b c", true}, {"-x", true}, {"?x", true}, {"a:b", true}, {"http://x/y", true},
        {"a#", false}, {"#a", false}, {"a #b", false}, {"ünïcödé", true}, {"x\ty", true},
        {"", false}, {"~", false}, {"null", false}, {"NuLl", false}, {"true", false},
        {"FALSE", false}, {"y", false}, {"N", false}, {"Yes", false}, {"no", false},
        {"on", false}, {"OFF", false}, {"yess", true}, {"nan", false}, {"NaN", false},
        {"inf", false}, {"-Inf", false}, {"+INF", false}, {".inf", false}, {"-.INF", false},
        {".NaN", false}, {"+.nan", false}, {"infinity", true},
        {"0", false}, {"-12", false}, {"+7", false}, {"1_000", false}, {"0x1F", false},
        {"0xg", true}, {"0o17", false}, {"0o8", true}, {"0b101", false}, {"0b2", true},
        {"1.", false}, {"1.5", false}, {".5", false}, {"-.5e3", false}, {"1e9", false},
        {"1E+9", false}, {"1e", true}, {"1.2.3", true}, {".", true}, {"12abc", true},
        {" lead", false}, {"\tlead", false}, {"trail ", false}, {"trail\t", false},
        {"!tag", false}, {"\"q", false}, {"%p", false}, {"&a", false}, {"'q", false},
        {"*a", false}, {",c", false}, {":c", false}, {">f", false}, {"@a", false},
        {"[l", false}, {"]l", false}, {"`b", false}, {"{m", false}, {"}m", false}, {"|l", false},
        {"-", false}, {"?", false}, {"- x", false}, {"? x", false}, {"-\tx", false},
        {"a: b", false}, {"a:\tb", false}, {"key:", false}, {"a:b:", false},
        {"bell\x07", false}, {"del\x7F", false}, {"nel\xC2\x85", false},
        {"ls\xE2\x80\xA8", false}, {"bom\xEF\xBB\xBF", false}, {"line\nbreak", false},
        {"cr\rx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cs::yaml::is_plain_safe(c.value), c.safe) << c.value;
}

TEST(Writer, FullRecord) {
    EXPECT_EQ(write({"abc", std::string("ref"), std::string("2026-01-02T03:04:05+00:00")}),
              "accessToken: abc\nrefreshToken: ref\nexpiresAt: 2026-01-02T03:04:05+00:00\n");
    EXPECT_EQ(write({"abc", std::nullopt, std::nullopt}),
              "accessToken: abc\nrefreshToken: null\nexpiresAt: null\n");
}

TEST(Writer, ScalarStyles) {
    const std::string t80(80, 'a'), t81(81, 'a');
    struct Case {
        std::string value, expected;
    };
    // These cases fix the exact output for each value. The width counts characters, not bytes: 79
    // 'a' plus "é" is 81 bytes but 80 characters, so it stays plain. Double quotes escape the
    // quote, the backslash and control characters, using named escapes where they exist and \xNN
    // otherwise.
    const Case cases[] = {
        {t80, "accessToken: " + t80 + "\n"},
        {t81, "accessToken: >-\n  " + t81 + "\n"},
        {std::string(79, 'a') + "é", "accessToken: " + std::string(79, 'a') + "é\n"},  // 80 chars
        {"#", "accessToken: '#'\n"},
        {"-", "accessToken: '-'\n"},
        {".", "accessToken: '.'\n"},
        {"", "accessToken: \"\"\n"},
        {"null", "accessToken: \"null\"\n"},
        {"true", "accessToken: \"true\"\n"},
        {"123", "accessToken: \"123\"\n"},
        {"a: b", "accessToken: \"a: b\"\n"},
        {"say \"hi\" \\ ok #", "accessToken: \"say \\\"hi\\\" \\\\ ok #\"\n"},
        {std::string("c\0\a\b\t\v\f\r\x1B\x01\x7F", 11) + "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF",
         "accessToken: \"c\\0\\a\\b\\t\\v\\f\\r\\e\\x01\\x7F\\N\\L\\P\\uFEFF\"\n"},
        {"trail ", "accessToken: \"trail \"\n"},
        // Line breaks: literal when the text would be plain-safe, else double-quoted.
        {"a\nb", "accessToken: |-\n  a\n  b\n"},
        {"a\nb\n", "accessToken: |\n  a\n  b\n"},
        {"a\n\nb\n\n", "accessToken: |+\n  a\n\n  b\n\n"},
        {"#\nx", "accessToken: \"#\\nx\"\n"},
        {"a\nb\rc", "accessToken: \"a\\nb\\rc\"\n"},
        {std::string(90, '#') + "\nx", "accessToken: |-\n  " + std::string(90, '#') + "\n  x\n"},
        {" lead\n" + std::string(80, 'x'), "accessToken: |2-\n   lead\n  " + std::string(80, 'x') + "\n"},
        {"\ttab\n" + std::string(80, 'x'), "accessToken: |2-\n  \ttab\n  " + std::string(80, 'x') + "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry(c.value), c.expected) << c.value;
}

TEST(Writer, FoldedLinesBreakAtSingleSpaces) {
    const std::string w30(30, 'w'), w40(40, 'v'), w50(50, 'u');
    // 30 + 1 + 40 = 71 chars fit a line (2 + 71 <= 80); the next word does not.
    EXPECT_EQ(entry(w30 + " " + w40 + " " + w50),
              "accessToken: >-\n  " + w30 + " " + w40 + "\n  " + w50 + "\n");
    // A line of exactly 80 characters with its indentation stays whole.
    const std::string w78(78, 'z');
    // The plain limit applies to the value alone: 78 + 1 + 1 = 80 characters, so it stays on the
    // key's line.
    EXPECT_EQ(entry(w78 + " b"), "accessToken: " + w78 + " b\n");  // 80: plain
    // 81 characters must fold. The break goes at the space, giving 2 + 78 = 80 on the first line.
    EXPECT_EQ(entry(w78 + " bc"), "accessToken: >-\n  " + w78 + "\n  bc\n");
    // Here 77 + 1 + 2 = 80 characters would need 82 with the indent, so the break comes right
    // after the 77-character run.
    EXPECT_EQ(entry(std::string(77, 'z') + " bc d"),
              "accessToken: >-\n  " + std::string(77, 'z') + "\n  bc d\n");
    // Double spaces are never a break point.
    const std::string w85(85, 'q');
    EXPECT_EQ(entry(w85 + "  tail"), "accessToken: >-\n  " + w85 + "  tail\n");
    // A single space is always a break point, so the over-long run sits alone on its own line
    // between "ab" and "cd".
    EXPECT_EQ(entry("ab " + w85 + " cd"), "accessToken: >-\n  ab\n  " + w85 + "\n  cd\n");
    // Nor is a space next to a tab: the next line would start with a blank.
    EXPECT_EQ(entry("ab \tcd " + w85), "accessToken: >-\n  ab \tcd\n  " + w85 + "\n");
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Writer, RoundTripsThroughTheReader) {
    const std::string values[] = {
        std::string(81, 'a'), std::string(200, 't'), std::string("a b ").append(100, 'c').append(" d e"),
        "multi\nline\n", "\n\nlead", " x\n  y\n", "tab\there", std::string("nul\0x", 5),
        "\xE2\x80\xA8", "#\n", "\"", "'", "yes", "0x1F", std::string("a").append(90, ' ').append("b"),
        "trail\n\n\n", repeat("é", 85) + " " + repeat("ß", 85),
    };
    for (const auto& v : values) {
        // The same value goes into both token fields, so the writer's choice is checked for two
        // keys in one record.
        const cs::StoredCredentials c{v, v, std::nullopt};
        const std::string text = write(c);
        const auto back = read_ok(text);
        EXPECT_EQ(back.access_token, c.access_token) << text;
        EXPECT_EQ(back.refresh_token, c.refresh_token) << text;
    }
}

TEST(Writer, RandomValuesRoundTrip) {
    // Values mixing indicators, blanks, breaks and control characters, long
    // and short, must read back unchanged whatever style the writer picks.
    std::mt19937 rng(20261214);
    const std::string pieces[] = {"a", "Z", "0", "1", ".", "-", "?", ":", "#", "'", "\"", "\\",
                                  "|", ">", "!", "&", "*", "%", "@", "`", "[", "]", "{", "}",
                                  ",", "~", " ", " ", " ", "\t", "\n", "\r", "é", "\xC2\x85",
                                  "\xE2\x80\xA8", std::string(1, '\0'), "\x1B", "null",
                                  "true", "0x1F", "1e5", std::string(40, 'x')};
    for (int iter = 0; iter < 20000; ++iter) {
        std::string v;
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) v += pieces[rng() % std::size(pieces)];
        // expiresAt gets the value plus a trailing space, so every iteration also covers a
        // trailing-blank value, and refreshToken stays absent.
        const cs::StoredCredentials c{v, std::nullopt, v + " "};
        const std::string text = write(c);
        auto back = cs::parse_stored_credentials(text);
        ASSERT_TRUE(std::holds_alternative<cs::StoredCredentials>(back)) << text;
        ASSERT_EQ(std::get<cs::StoredCredentials>(back), c) << text;
    }
}

TEST(Writer, FoldsValuesAsLongAsAStoreFile) {
    // Megabytes of short words, with a run longer than a line in between:
    // every line but the long run's fits the width, and the text reads back.
    const std::string v = repeat("ab ", 700'000) + std::string(300, 'r') + " " +
                          repeat("é ", 700'000) + "end";
    const std::string text = entry(v);
    ASSERT_EQ(text.substr(0, 16), "accessToken: >-\n");
    std::size_t lines = 0, long_lines = 0;
    for (std::size_t pos = 16; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        const std::string_view line(text.data() + pos, nl - pos);
        ++lines;
        const auto chars = std::count_if(line.begin(), line.end(),
                                         [](char c) { return (c & 0xC0) != 0x80; });
        long_lines += chars > 80;
        pos = nl + 1;
    }
    EXPECT_EQ(long_lines, 1u);
    // Each "ab" line holds 26 words (2 + 26 × 3 − 1 = 79 ≤ 80), so 700,000 words make about 26,900
    // lines. The "é" half adds about as many again, which is well over 30,000.
    EXPECT_GT(lines, 30'000u);
    // A following key is appended to show that the folded block ends cleanly before it; the reader
    // needs only accessToken.
    EXPECT_EQ(read_ok(text + "refreshToken: null\n").access_token, v);
}

TEST(Writer, RefusesInvalidUtf8) {
    auto r = cs::write_stored_credentials({"ok", std::string("\xFF"), std::nullopt});
    ASSERT_TRUE(std::holds_alternative<cs::YamlWriteError>(r));
    // The error names the field that failed, here the second one.
    EXPECT_EQ(std::get<cs::YamlWriteError>(r).text(), "the value of `refreshToken` is not valid UTF-8");
}

TEST(Reader, Records) {
    EXPECT_EQ(read_ok("accessToken: a\n"), (cs::StoredCredentials{"a", std::nullopt, std::nullopt}));
    // Null may be spelled "~" or "NULL", and an unknown key holding nested collections is ignored.
    EXPECT_EQ(read_ok("accessToken: a\nrefreshToken: ~\nexpiresAt: NULL\nextra: [1, {x: y}]\n"),
              (cs::StoredCredentials{"a", std::nullopt, std::nullopt}));
    // An unquoted number is read as text, and single quotes are removed.
    EXPECT_EQ(read_ok("accessToken: 123\nrefreshToken: 'r'\n"),
              (cs::StoredCredentials{"123", std::string("r"), std::nullopt}));
    for (const char* empty : {"", "null", "~", "# nothing\n"})
        EXPECT_EQ(read_error(empty), "missing field `accessToken` at line 1, column 1") << empty;
    EXPECT_EQ(read_error("refreshToken: r\n"), "missing field `accessToken` at line 1, column 1");
    EXPECT_EQ(read_error("accessToken: a\nexpiresAt: ~\nexpiresAt: x\n"),
              "duplicate field `expiresAt` at line 3, column 1");
    // A required field given as null is refused, and so are a non-mapping top level, a sequence
    // value, a null key and a second document.
    EXPECT_NE(read_error("accessToken: ~\n").find("null"), std::string::npos);
    EXPECT_NE(read_error("accessToken: [a]\n").find("invalid type"), std::string::npos);
    EXPECT_NE(read_error("- accessToken: a\n").find("invalid type"), std::string::npos);
    EXPECT_NE(read_error("tok\n").find("invalid type"), std::string::npos);
    EXPECT_NE(read_error("~: x\naccessToken: a\n").find("invalid key"), std::string::npos);
    EXPECT_NE(read_error("accessToken: a\n---\naccessToken: b\n").find("second document"),
              std::string::npos);
}

}  // namespace
