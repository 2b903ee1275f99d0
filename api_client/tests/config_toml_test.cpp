// The configuration file's TOML reader: which documents are TOML 1.0, the
// values it reads, and documents deep or large enough to break a recursive
// or quadratic reader.
#include "config_toml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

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
      {"arrays nested too deep", "a = " + std::string(toml::kMaxNesting + 1, '[') +
                                     std::string(toml::kMaxNesting + 1, ']') + "\n"},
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
      {"arrays nested to the limit", "a = " + std::string(toml::kMaxNesting, '[') +
                                         std::string(toml::kMaxNesting, ']') + "\n"},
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
  for (int k = 0; k < 100'000; ++k) text += "k" + std::to_string(k) + " = " + std::to_string(k) + "\n";
  std::optional<toml::Document> doc = toml::parse(text);
  ASSERT_TRUE(doc);
  toml::NodeId t = *doc->find(toml::Document::kRoot, "t");
  EXPECT_EQ(doc->node(*doc->find(t, "k99999")).integer, 99999);
  EXPECT_FALSE(toml::parse(text + "k5 = 0\n"));
}

}  // namespace
