// The configuration file's TOML reader: which documents are TOML 1.0, the
// values it reads, and documents deep or large enough to break a recursive
// or quadratic reader.
#include "config_toml.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <string>
#include <string_view>

namespace toml = tavlo::api_client::toml;

namespace {

struct Case {
  const char* what;
  std::string text;
};

TEST(TomlReader, RefusesWhatIsNotToml) {
  const Case cases[] = {
      {"non-ASCII bare key", "\xC3\xA9 = 1\n"},
      {"two bytes C5 85", "\xC5\x85"},
      {"invalid UTF-8 in a string", "a = \"\xFF\"\n"},
      {"surrogate encoded in UTF-8", "a = \"\xED\xA0\x80\"\n"},
      {"NUL byte", std::string("a = 1\n\0", 7)},
      {"control character in a comment", "# \x01\n"},
      {"lone carriage return", "a = 1\r"},
      {"missing value", "a =\n"},
      {"two pairs on a line", "a = 1 b = 2\n"},
      {"duplicate key", "a = 1\na = 2\n"},
      {"duplicate quoted key", "a = 1\n\"a\" = 2\n"},
      {"table defined twice", "[a]\n[a]\n"},
      {"table after a value", "a = 1\n[a]\n"},
      {"header over dotted keys", "a.b = 1\n[a]\n"},
      {"header over a dotted sub-table", "[x]\na.b = 1\n[x.a]\n"},
      {"dotted keys into a header-defined table", "[a.b.c]\nz = 1\n[a]\nb.c.t = 2\n"},
      {"dotted keys into an inline table", "a = {b = 1}\na.c = 2\n"},
      {"header into an inline table", "a = {b = 1}\n[a.c]\n"},
      {"array of tables over a static array", "a = []\n[[a]]\n"},
      {"table over an array of tables", "[[a]]\n[a]\n"},
      {"array of tables over a table", "[a]\n[[a]]\n"},
      {"trailing comma in an inline table", "a = {b = 1,}\n"},
      {"newline in an inline table", "a = {b = 1,\nc = 2}\n"},
      {"leading zero", "a = 01\n"},
      {"double underscore", "a = 1__0\n"},
      {"integer beyond 64 bits", "a = 9223372036854775808\n"},
      {"hex beyond 64 bits", "a = 0x8000000000000000\n"},
      {"signed hex", "a = +0x1\n"},
      {"float without fraction digits", "a = 1.\n"},
      {"float without integer part", "a = .5\n"},
      {"bad escape", "a = \"\\x41\"\n"},
      {"surrogate escape", "a = \"\\uD800\"\n"},
      {"escape beyond Unicode", "a = \"\\U00110000\"\n"},
      {"newline in a basic string", "a = \"x\ny\"\n"},
      {"unterminated multi-line string", "a = \"\"\"x\n"},
      {"six quotes closing", "a = \"\"\"x\"\"\"\"\"\"\n"},
      {"February 30", "a = 2023-02-30\n"},
      {"February 29 off a leap year", "a = 1900-02-29\n"},
      {"hour 24", "a = 24:00:00\n"},
      {"time without seconds", "a = 07:32\n"},
      {"space inside [[", "[ [a]]\n"},
      {"empty header", "[]\n"},
      {"value at the top of a line", "= 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(toml::parse(c.text));
  }
}

TEST(TomlReader, AcceptsToml) {
  const Case cases[] = {
      {"empty", ""},
      {"byte order mark", "\xEF\xBB\xBF" "a = 1\n"},
      {"CRLF", "a = 1\r\n[b]\r\nc = 'x' # note\r\n"},
      {"non-ASCII in comments, strings and quoted keys", "# \xC3\xA9\n\"\xC3\xA9\" = '\xC5\x85'\n"},
      {"header implicitly created, defined later", "[a.b]\n[a]\n"},
      {"sub-table of a dotted-key table", "[f]\napple.color = 1\n[f.apple.texture]\n"},
      {"dotted keys into an implicit table", "[a.b.c]\n[a]\nb.d = 1\n"},
      {"array of tables with sub-tables", "[[a]]\n[a.b]\n[[a]]\n[a.b]\n"},
      {"inline table with dotted keys", "a = {b.c = 1, b.d = 2}\n"},
      {"array over lines with comments", "a = [ # one\n  1,\n  'two', # mixed\n]\n"},
      {"dates and times", "a = 1979-05-27T07:32:00.999-07:00\nb = 1979-05-27 07:32:00Z\nc = 1979-05-27\n"
                          "d = 07:32:00\ne = 2000-02-29T00:00:00\n"},
      {"special floats", "a = inf\nb = -nan\nc = +inf\nd = 1e400\n"},
      {"smallest integer", "a = -9223372036854775808\n"},
      {"keys that look like values", "true = 1\n1234 = 2\n-_- = 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(toml::parse(c.text));
  }
}

TEST(TomlReader, Values) {
  std::optional<toml::Document> doc = toml::parse(
      "[t]\n"
      "basic = \"tab\\t quote\\\" \\u00E9 \\U0001F600\"\n"
      "literal = 'C:\\path'\n"
      "ml = \"\"\"\nline one\\\n     still one\n\"two\"\"\"\"\n"
      "mll = '''\nraw \\n'''''\n"
      "dec = -1_000\n"
      "hex = 0xdead_BEEF\n"
      "oct = 0o17\n"
      "bin = 0b101\n"
      "flt = 6.25e-1\n"
      "yes = true\n"
      "arr = [1, [2, 3], {x = 4}]\n");
  ASSERT_TRUE(doc);
  toml::NodeId t = *doc->find(toml::Document::kRoot, "t");
  auto text = [&](const char* key) { return doc->text(*doc->find(t, key)); };
  auto node = [&](const char* key) { return doc->node(*doc->find(t, key)); };
  EXPECT_EQ(text("basic"), "tab\t quote\" \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(text("literal"), "C:\\path");
  EXPECT_EQ(text("ml"), "line onestill one\n\"two\"");
  EXPECT_EQ(text("mll"), "raw \\n''");
  EXPECT_EQ(node("dec").integer, -1000);
  EXPECT_EQ(node("hex").integer, 0xdeadbeef);
  EXPECT_EQ(node("oct").integer, 15);
  EXPECT_EQ(node("bin").integer, 5);
  EXPECT_EQ(node("flt").kind, toml::Kind::Float);
  EXPECT_EQ(node("flt").number, 0.625);
  EXPECT_EQ(node("yes").kind, toml::Kind::Boolean);
  toml::NodeId arr = *doc->find(t, "arr");
  ASSERT_EQ(doc->items(arr).size(), 3u);
  EXPECT_EQ(doc->items(doc->items(arr)[1]).size(), 2u);
  EXPECT_EQ(doc->node(doc->items(arr)[2]).kind, toml::Kind::Table);
  EXPECT_FALSE(doc->find(t, "missing"));
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

// `inner` inside n openings and their closings.
std::string nest(std::string_view open, std::string_view close, std::size_t n, std::string_view inner) {
  return repeat(open, n) + std::string(inner) + repeat(close, n);
}

// The key x with a value nested `levels` deep, in several mixes of arrays and
// inline tables.
struct Nesting {
  const char* what;
  std::string (*text)(std::size_t levels);
};
const Nesting kNestings[] = {
    {"arrays", [](std::size_t l) { return "x = " + nest("[", "]", l, "") + "\n"; }},
    {"inline tables", [](std::size_t l) { return "x = " + nest("{a = ", "}", l, "1") + "\n"; }},
    {"arrays of inline tables",
     [](std::size_t l) { return "x = " + nest("[{a = ", "}]", l / 2, l % 2 ? "[1]" : "1") + "\n"; }},
    {"inline tables of arrays",
     [](std::size_t l) { return "x = " + nest("{a = [", "]}", l / 2, l % 2 ? "{}" : "") + "\n"; }},
    // The count goes on from the enclosing levels for every key and item,
    // not only for the first.
    {"after an inline table's first key",
     [](std::size_t l) { return "x = {a = 1, b.c = " + nest("[", "]", l - 1, "") + "}\n"; }},
    {"after an array's first item", [](std::size_t l) { return "x = [1, " + nest("[", "]", l - 1, "") + "]\n"; }},
    {"inline tables in an array", [](std::size_t l) { return "x = [" + nest("{a = ", "}", l - 1, "1") + "]\n"; }},
};

// Arrays and inline tables share one budget of 256 levels, however they mix:
// 256 levels are read, 257 are refused at the 257th opening.
TEST(TomlReader, NestingBudget) {
  ASSERT_EQ(toml::kMaxNesting, 256);
  for (const Nesting& n : kNestings) {
    SCOPED_TRACE(n.what);
    const std::string ok = n.text(256), deep = n.text(257);
    EXPECT_TRUE(toml::parse(ok));
    toml::SyntaxError error;
    EXPECT_FALSE(toml::parse(deep, &error));
    EXPECT_STREQ(error.reason, "arrays and inline tables nested deeper than 256 levels");
    EXPECT_EQ(error.line, 1u);
    std::size_t opened = 0, column = 0;  // the 257th opening
    for (std::size_t k = 0; k < deep.size() && opened < 257; ++k)
      if (deep[k] == '[' || deep[k] == '{') ++opened, column = k + 1;
    EXPECT_EQ(error.column, column);
  }
}

// Hundreds of thousands of levels, closed or not: refused, without recursion.
TEST(TomlReader, VeryDeepValuesAreRefused) {
  const std::size_t kLevels = 400'000;
  const std::string cases[] = {
      "x = " + nest("{a = ", "}", kLevels, "1") + "\n",
      "x = " + nest("[{a = ", "}]", kLevels, "1") + "\n",
      "x = " + nest("[", "]", kLevels, "") + "\n",
      "x = " + repeat("{a = [", kLevels),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 12));
    EXPECT_FALSE(toml::parse(text));
  }
}

// Reading and releasing a document at the limit needs no stack in proportion
// to its nesting: it works on a thread with a 32 KiB stack (where a reader
// that recursed for each level would overflow).
TEST(TomlReader, NestingNeedsLittleStack) {
  struct Job {
    std::string text;
    bool parsed = false;
  } job{kNestings[2].text(256)};
  std::string second = kNestings[3].text(256);
  second[0] = 'y';
  job.text += second;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 32 * 1024), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->parsed = toml::parse(j->text).has_value();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.parsed);
}

// Why and where a text is not TOML: a fixed reason that never quotes the
// text, and the line and column (in characters) of the fault.
TEST(TomlReader, SyntaxErrorPlace) {
  struct Fault {
    std::string text;
    const char* reason;
    std::size_t line, column;
  };
  const Fault faults[] = {
      {"[engine\n", "unexpected end of line", 1, 8},
      {"a = 1\nb = \"x\ny\"\n", "unexpected end of line", 2, 7},
      {"a = 1\r\nb = \r\n", "unexpected end of line", 2, 5},
      {"a = 1 b = 2\n", "unexpected character", 1, 7},
      {"a = 1\r", "unexpected character", 1, 6},
      {"a = '''x", "unexpected end of file", 1, 9},
      {"\xEF\xBB\xBFx", "unexpected end of file", 1, 2},
      {"[t]\na = 1\n[t]\n", "key or table defined twice", 3, 2},
      {"a = 1\n  a = {b = 1}\n", "key or table defined twice", 2, 3},
      {"a.b = 1\na.b.c = 2\n", "key or table defined twice", 2, 1},
      {"x = {a = 1, a = 2}\n", "key or table defined twice", 1, 13},
      {"t = \"\xC3\xA9\\q\"\n", "invalid escape sequence", 1, 7},
      {"t = \"\\uD800\"\n", "invalid escape sequence", 1, 6},
      {"a = \"\x01\"\n", "control character", 1, 6},
      {"a = '''\n\x7F'''\n", "control character", 2, 1},
      {"a = 9223372036854775808\n", "integer out of range", 1, 5},
      {"a = 2023-02-30\n", "invalid date or time", 1, 13},
      {"a = 0000-01-01\n", "invalid date or time", 1, 5},
      {"a = 1\n# \xC3\xA9 \xFF\n", "invalid UTF-8", 2, 5},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.text);
    toml::SyntaxError error;
    EXPECT_FALSE(toml::parse(f.text, &error));
    EXPECT_STREQ(error.reason, f.reason);
    EXPECT_EQ(error.line, f.line);
    EXPECT_EQ(error.column, f.column);
  }
}

// Half a million levels of dotted keys or table headers: no recursion with the
// depth, in reading or in releasing the document.
TEST(TomlReader, DeepKeysAndHeaders) {
  std::string dotted, header = "[";
  for (int k = 0; k < 500'000; ++k) dotted += "a.";
  header += dotted + "a]\nx = 1\n";
  dotted += "a = 1\n";
  EXPECT_TRUE(toml::parse(dotted));
  EXPECT_TRUE(toml::parse(header));
  EXPECT_FALSE(toml::parse(header + header));  // the same table twice
}

TEST(TomlReader, ManyKeys) {
  std::string text = "[t]\n";
  for (int k = 0; k < 100'000; ++k)
    text.append("k").append(std::to_string(k)).append(" = ").append(std::to_string(k)).append("\n");
  std::optional<toml::Document> doc = toml::parse(text);
  ASSERT_TRUE(doc);
  toml::NodeId t = *doc->find(toml::Document::kRoot, "t");
  EXPECT_EQ(doc->node(*doc->find(t, "k99999")).integer, 99999);
  EXPECT_FALSE(toml::parse(text + "k5 = 0\n"));
}

}  // namespace
