// The TOML 1.0 reader of the configuration file.
#include "config_toml.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "dsl/civil_time.h"
#include "text/utf8.h"

namespace tavlo::api_client::toml {
namespace {

// Table flags.
// kDefined: closed to [headers] and to dotted keys of later sections (set by a
// header, by [[ ]], and, from the next header on, on tables that dotted keys
// created or went through).
constexpr std::uint8_t kDefined = 1;
// kInline: an inline table, closed to everything once read.
constexpr std::uint8_t kInline = 2;

// Thrown where the document stops being TOML. `reason` is one of the texts
// below, or null when the position itself is the fault (an unexpected
// character, line end or end of file). No reason quotes the document.
struct Invalid {
  const char* reason;
};

static_assert(kMaxNesting == 256, "the text below names the limit");
constexpr const char* kTooDeep = "arrays and inline tables nested deeper than 256 levels";
constexpr const char* kDefinedTwice = "key or table defined twice";
constexpr const char* kBadEscape = "invalid escape sequence";
constexpr const char* kControl = "control character";
constexpr const char* kOutOfRange = "integer out of range";
constexpr const char* kBadDate = "invalid date or time";
constexpr const char* kTooLarge = "document too large";

bool is_bare_key_char(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Control characters other than tab; `newline_ok` lets '\n' through too.
bool is_illegal(int c, bool newline_ok) {
  if (c == '\t' || (newline_ok && c == '\n')) return false;
  return (c >= 0 && c < 0x20) || c == 0x7F;
}

}  // namespace

class Parser {
 public:
  Parser(std::string_view text, Document& doc) : t_(text), d_(doc) {}

  // Where reading stopped: the offset of the fault once document() threw.
  std::size_t position() const { return p_; }

  void document() {
    d_.nodes_.push_back(Node{});  // the root table
    NodeId current = Document::kRoot;
    for (;;) {
      skip_ws();
      if (end()) break;
      int c = peek();
      if (c == '\n') {
        ++p_;
        continue;
      }
      if (is_bare_key_char(c) || c == '"' || c == '\'') {
        key_value(current);
        skip_ws();
      } else if (c == '[') {
        for (NodeId id : pending_) d_.nodes_[id].flags |= kDefined;
        pending_.clear();
        current = peek(1) == '[' ? table_array_header() : table_header();
        skip_ws();
      } else if (c != '#') {
        fail();
      }
      skip_comment();
      if (end()) break;
      if (peek() != '\n') fail();
      ++p_;
    }
  }

 private:
  [[noreturn]] static void fail(const char* reason = nullptr) { throw Invalid{reason}; }
  // Fails with the fault at offset `at`.
  [[noreturn]] void fail_at(std::size_t at, const char* reason) {
    p_ = at;
    fail(reason);
  }
  // Fails on the character at the current position, one that may not stand
  // there: a control character, or the line's or file's end.
  [[noreturn]] void fail_illegal() { fail(peek() < 0 || peek() == '\n' ? nullptr : kControl); }

  bool end() const { return p_ >= t_.size(); }
  int peek(std::size_t k = 0) const {
    return p_ + k < t_.size() ? static_cast<unsigned char>(t_[p_ + k]) : -1;
  }
  bool starts(std::string_view s) const { return t_.substr(p_, s.size()) == s; }
  void expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) fail();
    ++p_;
  }
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }
  void skip_comment() {
    if (peek() != '#') return;
    for (++p_; !end() && peek() != '\n'; ++p_)
      if (is_illegal(peek(), false)) fail_illegal();
  }
  // White space, newlines and comments between array items.
  void skip_array_space() {
    for (;;) {
      while (peek() == ' ' || peek() == '\t' || peek() == '\n') ++p_;
      if (peek() != '#') return;
      skip_comment();
    }
  }

  // ---- The tree ----

  NodeId add(Node n) {
    if (d_.nodes_.size() >= std::numeric_limits<NodeId>::max()) fail(kTooLarge);
    d_.nodes_.push_back(n);
    return static_cast<NodeId>(d_.nodes_.size() - 1);
  }
  NodeId add_table() { return add(Node{}); }
  static Node of(Kind kind) {
    Node n;
    n.kind = kind;
    return n;
  }
  std::optional<NodeId> find(NodeId table, std::string_view key) const { return d_.find(table, key); }
  void insert(NodeId table, std::string_view key, NodeId value) {
    if (!d_.insert(table, key, value)) fail(kTooLarge);
  }

  // ---- Keys ----

  // Reads one part of a key into part_. True when a dot and another part follow.
  bool key_part() {
    int c = peek();
    if (c == '"') {
      part_ = basic_string();
    } else if (c == '\'') {
      part_ = literal_string();
    } else {
      std::size_t start = p_;
      while (is_bare_key_char(peek())) ++p_;
      if (p_ == start) fail();
      part_.assign(t_.substr(start, p_ - start));
    }
    skip_ws();
    if (peek() != '.') return false;
    ++p_;
    skip_ws();
    return true;
  }

  // A dotted key's table part inside `table`: created when absent, or an
  // open table (not defined by a header or an earlier section, not inline).
  // `key_at` is where the key starts, for the error.
  NodeId dotted_table(NodeId table, std::size_t key_at) {
    std::optional<NodeId> child = find(table, part_);
    if (!child) {
      NodeId id = add_table();
      insert(table, part_, id);
      pending_.push_back(id);
      return id;
    }
    const Node& n = d_.nodes_[*child];
    if (n.kind != Kind::Table || (n.flags & (kDefined | kInline))) fail_at(key_at, kDefinedTwice);
    pending_.push_back(*child);
    return *child;
  }

  // The key of a key/value pair in `table`, up to and past its '=': the table
  // its last part goes into, that part, and where the key starts.
  struct Key {
    NodeId table;
    std::string stem;
    std::size_t at;
  };
  Key key(NodeId table) {
    Key k{table, {}, p_};
    while (key_part()) k.table = dotted_table(k.table, k.at);
    k.stem = std::move(part_);
    expect('=');
    skip_ws();
    return k;
  }

  void define(const Key& k, NodeId value) {
    if (find(k.table, k.stem)) fail_at(k.at, kDefinedTwice);
    insert(k.table, k.stem, value);
  }

  // key = value in a section's table.
  void key_value(NodeId table) {
    Key k = key(table);
    define(k, value());
  }

  // A header's table part inside `table`: created when absent (not defined);
  // an array of tables leads to its last table.
  NodeId header_table(NodeId table, std::size_t key_at) {
    std::optional<NodeId> child = find(table, part_);
    if (!child) {
      NodeId id = add_table();
      insert(table, part_, id);
      return id;
    }
    const Node& n = d_.nodes_[*child];
    if (n.kind == Kind::TableArray) return d_.lists_[n.ref].back();
    if (n.kind != Kind::Table || (n.flags & kInline)) fail_at(key_at, kDefinedTwice);
    return *child;
  }

  NodeId table_header() {
    ++p_;
    skip_ws();
    const std::size_t key_at = p_;
    NodeId table = Document::kRoot;
    while (key_part()) table = header_table(table, key_at);
    expect(']');
    std::optional<NodeId> child = find(table, part_);
    if (!child) {
      NodeId id = add_table();
      insert(table, part_, id);
      child = id;
    } else {
      const Node& n = d_.nodes_[*child];
      if (n.kind != Kind::Table || (n.flags & (kDefined | kInline))) fail_at(key_at, kDefinedTwice);
    }
    d_.nodes_[*child].flags |= kDefined;
    return *child;
  }

  NodeId table_array_header() {
    p_ += 2;
    skip_ws();
    const std::size_t key_at = p_;
    NodeId table = Document::kRoot;
    while (key_part()) table = header_table(table, key_at);
    expect(']');
    expect(']');
    std::optional<NodeId> child = find(table, part_);
    NodeId element = add_table();
    if (!child) {
      Node n;
      n.kind = Kind::TableArray;
      n.flags = kDefined;
      n.ref = new_list();
      NodeId id = add(n);
      insert(table, part_, id);
      child = id;
    } else if (d_.nodes_[*child].kind != Kind::TableArray) {
      fail_at(key_at, kDefinedTwice);
    }
    d_.lists_[d_.nodes_[*child].ref].push_back(element);
    return element;
  }

  std::uint32_t new_list() {
    d_.lists_.emplace_back();
    return static_cast<std::uint32_t>(d_.lists_.size() - 1);
  }

  // ---- Values ----

  // An array or inline table whose items are being read.
  struct Open {
    explicit Open(bool array) : is_array(array) {}
    bool is_array;
    std::vector<NodeId> items;  // an array's items so far
    NodeId table = 0;           // an inline table
    Key key{};                  // an inline table's key whose value is being read
  };

  // An inline table's next key, up to and past its '='.
  void next_key(Open& o) { o.key = key(o.table); }

  // Arrays and inline tables share one budget of kMaxNesting levels. They are
  // read with a stack of their own rather than by recursion, so the depth of
  // the input never reaches the call stack.
  NodeId value() {
    std::vector<Open> open;
    for (;;) {
      // One value: a scalar, an empty array or table, or the opening of a
      // non-empty one, whose first item is then read.
      NodeId v;
      int c = peek();
      if (c == '[' || c == '{') {
        if (open.size() >= static_cast<std::size_t>(kMaxNesting)) fail(kTooDeep);
        ++p_;
        if (c == '[') {
          open.emplace_back(true);
          skip_array_space();
          if (peek() != ']') continue;
        } else {
          open.emplace_back(false);
          open.back().table = add_table();
          skip_ws();
          if (peek() != '}') {
            next_key(open.back());
            continue;
          }
        }
        ++p_;
        v = close(open.back());
        open.pop_back();
      } else {
        v = scalar();
      }
      // Hand the value to the array or table it belongs to; each one the
      // value completes is in turn a value of the one around it.
      for (;;) {
        if (open.empty()) return v;
        Open& o = open.back();
        if (o.is_array) {
          o.items.push_back(v);
          skip_array_space();
          if (peek() == ',') {
            ++p_;
            skip_array_space();
          } else if (peek() != ']') {
            fail();
          }
          if (peek() != ']') break;  // the next item
        } else {
          define(o.key, v);
          skip_ws();
          if (peek() != '}') {
            expect(',');
            skip_ws();
            next_key(o);
            break;
          }
        }
        ++p_;  // ']' or '}'
        v = close(o);
        open.pop_back();
      }
    }
  }

  // The node of a completely read array or inline table.
  NodeId close(Open& o) {
    if (!o.is_array) {
      d_.nodes_[o.table].flags |= kInline;
      return o.table;
    }
    Node n;
    n.kind = Kind::Array;
    n.ref = new_list();
    d_.lists_[n.ref] = std::move(o.items);
    return add(n);
  }

  NodeId scalar() {
    int c = peek();
    if (c == '"' || c == '\'') {
      Node n;
      n.kind = Kind::String;
      n.ref = static_cast<std::uint32_t>(d_.strings_.size());
      if (c == '"') d_.strings_.push_back(starts("\"\"\"") ? multiline_basic_string() : basic_string());
      else d_.strings_.push_back(starts("'''") ? multiline_literal_string() : literal_string());
      return add(n);
    }
    if (starts("true") || starts("false")) {
      Node n;
      n.kind = Kind::Boolean;
      n.integer = c == 't';
      p_ += c == 't' ? 4 : 5;
      return add(n);
    }
    if (is_digit(c) && is_digit(peek(1)) && is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-') {
      date_time();
      return add(of(Kind::DateTime));
    }
    if (is_digit(c) && is_digit(peek(1)) && peek(2) == ':') {
      time();
      return add(of(Kind::DateTime));
    }
    return number();
  }

  // ---- Strings ----

  void escape(std::string& out) {
    const std::size_t at = p_;
    ++p_;  // the backslash
    int c = peek();
    ++p_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u':
      case 'U': {
        std::size_t digits = c == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          int h = peek();
          if (!is_hex(h)) fail_at(at, kBadEscape);
          cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++p_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail_at(at, kBadEscape);
        utf8::append(out, cp);
        return;
      }
      default:
        fail_at(at, kBadEscape);
    }
  }

  // One character or escape of a basic string; `multiline` lets newlines in.
  void basic_char(std::string& out, bool multiline) {
    int c = peek();
    if (c == '\\') return escape(out);
    if (c < 0 || is_illegal(c, multiline)) fail_illegal();
    out += static_cast<char>(c);
    ++p_;
  }

  std::string basic_string() {
    ++p_;
    std::string out;
    while (peek() != '"') basic_char(out, false);
    ++p_;
    return out;
  }

  std::string literal_string() {
    ++p_;
    std::size_t start = p_;
    for (; peek() != '\''; ++p_)
      if (peek() < 0 || is_illegal(peek(), false)) fail_illegal();
    std::string out(t_.substr(start, p_ - start));
    ++p_;
    return out;
  }

  // After the closing delimiter: up to two more quotes belong to the text.
  void closing_quotes(std::string& out, char quote) {
    p_ += 3;
    for (int k = 0; k < 2 && peek() == quote; ++k, ++p_) out += quote;
  }

  std::string multiline_basic_string() {
    p_ += 3;
    if (peek() == '\n') ++p_;
    std::string out;
    while (!starts("\"\"\"")) {
      if (peek() == '\\' && (peek(1) == ' ' || peek(1) == '\t' || peek(1) == '\n')) {
        // A line-ending backslash: drop the white space and newlines after it.
        ++p_;
        skip_ws();
        if (peek() != '\n') fail();
        while (peek() == ' ' || peek() == '\t' || peek() == '\n') ++p_;
        continue;
      }
      basic_char(out, true);
    }
    closing_quotes(out, '"');
    return out;
  }

  std::string multiline_literal_string() {
    p_ += 3;
    if (peek() == '\n') ++p_;
    std::size_t close = t_.find("'''", p_);
    if (close == std::string_view::npos) fail_at(t_.size(), nullptr);
    for (std::size_t k = p_; k < close; ++k)
      if (is_illegal(static_cast<unsigned char>(t_[k]), true)) fail_at(k, kControl);
    std::string out(t_.substr(p_, close - p_));
    p_ = close;
    closing_quotes(out, '\'');
    return out;
  }

  // ---- Numbers, dates and times ----

  // Digits with single underscores between them, appended to `out` without
  // the underscores. At least one digit.
  void digits(std::string& out, bool (*ok)(int)) {
    if (!ok(peek())) fail();
    for (;;) {
      out += static_cast<char>(peek());
      ++p_;
      if (peek() == '_' && ok(peek(1))) ++p_;
      else if (!ok(peek())) return;
    }
  }

  NodeId number() {
    const std::size_t at = p_;
    Node n;
    n.kind = Kind::Integer;
    std::string text;
    int base = 0;
    if (starts("0x")) base = 16;
    else if (starts("0o")) base = 8;
    else if (starts("0b")) base = 2;
    if (base) {
      p_ += 2;
      digits(text, base == 16 ? is_hex : base == 8 ? +[](int c) { return c >= '0' && c <= '7'; }
                                                   : +[](int c) { return c == '0' || c == '1'; });
      std::uint64_t u = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), u, base);
      if (r.ec != std::errc() || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail_at(at, kOutOfRange);
      n.integer = static_cast<std::int64_t>(u);
      return add(n);
    }
    if (peek() == '+' || peek() == '-') {
      if (peek() == '-') text += '-';
      ++p_;
    }
    if (starts("inf") || starts("nan")) {
      p_ += 3;
      n.kind = Kind::Float;
      n.number = t_[p_ - 3] == 'i' ? std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::quiet_NaN();
      if (!text.empty()) n.number = -n.number;
      return add(n);
    }
    if (peek() == '0') {
      text += '0';
      ++p_;
    } else {
      digits(text, is_digit);
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      text += '.';
      ++p_;
      digits(text, is_digit);
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      text += 'e';
      ++p_;
      if (peek() == '+' || peek() == '-') text += static_cast<char>(peek()), ++p_;
      digits(text, is_digit);
    }
    if (is_float) {
      n.kind = Kind::Float;
      auto r = std::from_chars(text.data(), text.data() + text.size(), n.number);
      if (r.ec == std::errc::result_out_of_range) n.number = 0;  // not read for any setting
      else if (r.ec != std::errc()) fail();
      return add(n);
    }
    auto r = std::from_chars(text.data(), text.data() + text.size(), n.integer);
    if (r.ec != std::errc()) fail_at(at, kOutOfRange);
    return add(n);
  }

  // `count` digits as a number within [lo, hi].
  int fixed(std::size_t count, int lo, int hi) {
    const std::size_t at = p_;
    int v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (!is_digit(peek())) fail();
      v = v * 10 + (peek() - '0');
      ++p_;
    }
    if (v < lo || v > hi) fail_at(at, kBadDate);
    return v;
  }

  // HH:MM:SS with optional fraction.
  void time() {
    fixed(2, 0, 23);
    expect(':');
    fixed(2, 0, 59);
    expect(':');
    fixed(2, 0, 59);
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) fail();
      while (is_digit(peek())) ++p_;
    }
  }

  // A date, optionally with a time and an offset.
  void date_time() {
    const std::size_t at = p_;
    int year = fixed(4, 0, 9999);
    expect('-');
    int month = fixed(2, 1, 12);
    expect('-');
    fixed(2, 1, static_cast<int>(days_in_month(year, static_cast<unsigned>(month))));
    // Year 0 is no year of the calendar the standard's dates use.
    if (year == 0) fail_at(at, kBadDate);
    int sep = peek();
    if (!(sep == 'T' || sep == 't' || sep == ' ') || !is_digit(peek(1)) || !is_digit(peek(2)) || peek(3) != ':')
      return;
    ++p_;
    time();
    if (peek() == 'Z' || peek() == 'z') {
      ++p_;
    } else if (peek() == '+' || peek() == '-') {
      ++p_;
      fixed(2, 0, 23);
      expect(':');
      fixed(2, 0, 59);
    }
  }

  std::string_view t_;
  Document& d_;
  std::size_t p_ = 0;
  std::string part_;
  std::vector<NodeId> pending_;  // tables dotted keys created or went through in this section
};

std::uint32_t Document::hash(NodeId table, std::string_view key) {
  std::uint64_t h = 14695981039346656037ull ^ table;  // FNV-1a
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::size_t Document::position(NodeId table, std::string_view key, std::uint32_t h) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t k = h & mask;; k = (k + 1) & mask) {
    std::uint32_t s = slots_[k];
    if (s == 0) return k;
    const Entry& e = entries_[s - 1];
    if (e.hash == h && e.table == table && std::string_view(key_text_).substr(e.offset, e.size) == key) return k;
  }
}

std::optional<NodeId> Document::find(NodeId table, std::string_view key) const {
  std::uint32_t s = slots_[position(table, key, hash(table, key))];
  if (s == 0) return std::nullopt;
  return entries_[s - 1].value;
}

bool Document::insert(NodeId table, std::string_view key, NodeId value) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max() / 2;
  if (key_text_.size() + key.size() > kMax || entries_.size() >= kMax) return false;
  if ((entries_.size() + 1) * 2 > slots_.size()) {  // keep at most half full
    slots_.assign(slots_.size() * 2, 0);
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      const Entry& e = entries_[k];
      slots_[position(e.table, std::string_view(key_text_).substr(e.offset, e.size), e.hash)] =
          static_cast<std::uint32_t>(k + 1);
    }
  }
  std::uint32_t h = hash(table, key);
  std::size_t at = position(table, key, h);
  entries_.push_back(Entry{table, h, static_cast<std::uint32_t>(key_text_.size()),
                           static_cast<std::uint32_t>(key.size()), value});
  key_text_.append(key);
  slots_[at] = static_cast<std::uint32_t>(entries_.size());
  return true;
}

namespace {

// The line and column (both from 1, the column in characters) of offset `at`.
void locate(std::string_view text, std::size_t at, SyntaxError& error) {
  at = std::min(at, text.size());
  std::string_view before = text.substr(0, at);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  error.line = 1;
  for (char c : before.substr(0, line_start)) error.line += c == '\n';
  error.column = 1;
  for (char c : before.substr(line_start)) error.column += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

}  // namespace

std::optional<Document> parse(std::string_view text, SyntaxError* error) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!utf8::is_valid(text)) {
    if (error) {
      std::size_t at = 0;
      for (char32_t cp; at < text.size();) {
        std::size_t len;
        if (!utf8::decode(text, at, cp, len)) break;
        at += len;
      }
      error->reason = "invalid UTF-8";
      locate(text, at, *error);
    }
    return std::nullopt;
  }
  // CRLF counts as one newline; a lone CR stays and is refused wherever it is.
  std::string normalized;
  if (text.find('\r') != std::string_view::npos) {
    normalized.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k)
      if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) normalized += text[k];
    text = normalized;
  }
  Document doc;
  Parser parser(text, doc);
  try {
    parser.document();
  } catch (const Invalid& invalid) {
    if (error) {
      const std::size_t at = parser.position();
      error->reason = invalid.reason ? invalid.reason
                      : at >= text.size() ? "unexpected end of file"
                      : text[at] == '\n' ? "unexpected end of line"
                                         : "unexpected character";
      locate(text, at, *error);
    }
    return std::nullopt;
  }
  return doc;
}

}  // namespace tavlo::api_client::toml
