// The layered configuration loader and the process-wide default configuration.
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string_view>

#include "api_client.h"
#include "config_toml.h"
#include "log/log.h"
#include "store.h"
#include "text/utf8.h"

extern char** environ;

namespace tavlo::api_client {
namespace {

namespace cs = credential_store;

// ---- A small tree of configuration values ----

// Only the `engine` table's settings are ever read, so the layered document
// keeps no more than that: the root holds `engine`, the engine table holds
// the keys that name a setting, and a table found as a setting's value (or
// inside one) is kept empty, since all that matters about it is that it is a
// table. Merging a table over a table gives a table and anything else over
// anything gives the later value, so this loses nothing the reader can see,
// and no input builds a deep or wide tree: keys are looked up linearly in
// tables of at most a dozen entries, and nothing recurses with the depth of
// a dotted name.

// One configuration value from the file or the environment. Tables keep
// their keys in `keys`, parallel to `items`.
struct Value {
  enum class Kind { Bool, UInt, Int, Float, String, Array, Table, Other };
  Kind kind = Kind::Table;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<std::string> keys;
  std::vector<Value> items;
  // Where a setting's value came from, for the warning on a malformed one:
  // "environment variable NAME" or the file's path.
  std::string source;

  static Value table() { return Value{}; }
  static Value string(std::string text) {
    Value v;
    v.kind = Kind::String;
    v.s = std::move(text);
    return v;
  }

  bool is_table() const { return kind == Kind::Table; }
  const Value* find(std::string_view key) const {
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == key) return &items[k];
    return nullptr;
  }
  Value* find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
  }
  void set(std::string key, Value v) {
    if (Value* old = find(key)) {
      *old = std::move(v);
      return;
    }
    keys.push_back(std::move(key));
    items.push_back(std::move(v));
  }
};

// Lays `top` over `base`: tables merge key by key, anything else replaces.
void merge(Value& base, Value top) {
  if (!base.is_table() || !top.is_table()) {
    base = std::move(top);
    return;
  }
  for (std::size_t k = 0; k < top.keys.size(); ++k) {
    Value* old = base.find(top.keys[k]);
    if (old) merge(*old, std::move(top.items[k]));
    else base.set(std::move(top.keys[k]), std::move(top.items[k]));
  }
  if (!top.source.empty()) base.source = std::move(top.source);
}

// ---- Reading the record ----

bool read_text(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return false;
  out = v.s;
  return true;
}

bool read_opt_text(const Value& v, std::optional<std::string>& out) {
  std::string s;
  if (!read_text(v, s)) return false;
  out = std::move(s);
  return true;
}

bool read_u64(const Value& v, std::uint64_t& out) {
  if (v.kind == Value::Kind::UInt) {
    out = v.u;
    return true;
  }
  if (v.kind == Value::Kind::Int && v.i >= 0) {
    out = static_cast<std::uint64_t>(v.i);
    return true;
  }
  return false;
}

bool read_bool(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return false;
  out = v.b;
  return true;
}

bool read_scopes(const Value& v, std::optional<std::vector<std::string>>& out) {
  if (v.kind != Value::Kind::Array) return false;
  std::vector<std::string> scopes;
  for (const Value& item : v.items) {
    if (item.kind != Value::Kind::String) return false;
    scopes.push_back(item.s);
  }
  out = std::move(scopes);
  return true;
}

// One field reader per field, in declaration order.
using FieldReader = bool (*)(const Value&, TavloClientConfig&);
struct Field {
  const char* name;
  FieldReader read;
};
const Field kFields[] = {
    {"url", [](const Value& v, TavloClientConfig& c) { return read_text(v, c.url); }},
    {"timeout_seconds", [](const Value& v, TavloClientConfig& c) { return read_u64(v, c.timeout_seconds); }},
    {"auth_token", [](const Value& v, TavloClientConfig& c) { return read_opt_text(v, c.auth_token); }},
    {"tenant", [](const Value& v, TavloClientConfig& c) { return read_opt_text(v, c.tenant); }},
    {"tls_no_verify", [](const Value& v, TavloClientConfig& c) { return read_bool(v, c.tls_no_verify); }},
    {"oauth_issuer", [](const Value& v, TavloClientConfig& c) { return read_opt_text(v, c.oauth_issuer); }},
    {"oauth_authorize_endpoint",
     [](const Value& v, TavloClientConfig& c) { return read_opt_text(v, c.oauth_authorize_endpoint); }},
    {"oauth_token_endpoint",
     [](const Value& v, TavloClientConfig& c) { return read_opt_text(v, c.oauth_token_endpoint); }},
    {"oauth_client_id", [](const Value& v, TavloClientConfig& c) { return read_opt_text(v, c.oauth_client_id); }},
    {"oauth_client_secret",
     [](const Value& v, TavloClientConfig& c) { return read_opt_text(v, c.oauth_client_secret); }},
    {"oauth_scopes", [](const Value& v, TavloClientConfig& c) { return read_scopes(v, c.oauth_scopes); }},
};

// ---- The TOML file ----

bool is_field_name(std::string_view key) {
  for (const Field& f : kFields)
    if (key == f.name) return true;
  return false;
}

// A value at or below a setting. Tables are kept empty, and so are arrays
// more than `levels` below it: the record reader looks into a setting's list
// and no deeper (one level more under a positional `engine` array), and all
// that matters about anything below is that it is not a text. So nothing
// here recurses with the file's nesting.
Value from_toml(const toml::Document& doc, toml::NodeId id, int levels) {
  const toml::Node& node = doc.node(id);
  Value v;
  switch (node.kind) {
    case toml::Kind::Table:
      v.kind = Value::Kind::Table;
      break;
    case toml::Kind::TableArray:
    case toml::Kind::Array:
      v.kind = Value::Kind::Array;
      if (levels > 0)
        for (toml::NodeId item : doc.items(id)) v.items.push_back(from_toml(doc, item, levels - 1));
      break;
    case toml::Kind::String:
      v.kind = Value::Kind::String;
      v.s = doc.text(id);
      break;
    case toml::Kind::Integer:
      v.kind = Value::Kind::Int;
      v.i = node.integer;
      break;
    case toml::Kind::Float:
      v.kind = Value::Kind::Float;
      v.d = node.number;
      break;
    case toml::Kind::Boolean:
      v.kind = Value::Kind::Bool;
      v.b = node.integer != 0;
      break;
    case toml::Kind::DateTime:  // fills no field
      v.kind = Value::Kind::Other;
      break;
  }
  return v;
}

// The file's `engine` value: a table keeps its settings, anything else is
// taken as it is (an array may hold the settings in field order).
Value engine_from_toml(const toml::Document& doc, toml::NodeId id, const std::string& path) {
  Value v;
  if (doc.node(id).kind == toml::Kind::Table) {
    for (const Field& f : kFields) {
      if (std::optional<toml::NodeId> child = doc.find(id, f.name)) {
        Value field = from_toml(doc, *child, 1);
        field.source = path;
        v.set(f.name, std::move(field));
      }
    }
  } else {
    v = from_toml(doc, id, 2);
  }
  v.source = path;
  return v;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The nearest regular file of a name: an absolute name as it is; a relative
// one in the working directory, then in each parent up to the root.
std::optional<std::string> find_file(const std::string& name, const ConfigEnvironment& env) {
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') {
    if (is_regular_file(name)) return name;
    return std::nullopt;
  }
  std::optional<std::string> cwd = env.working_dir ? env.working_dir() : std::nullopt;
  if (!cwd || cwd->empty() || cwd->front() != '/') return std::nullopt;
  std::string dir = *cwd;
  for (;;) {
    std::string candidate = join(dir, name);
    if (is_regular_file(candidate)) return candidate;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir == "/") return std::nullopt;
    std::size_t slash = dir.rfind('/');
    dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
  }
}

std::optional<std::string> first_variable(
    const std::vector<std::pair<std::string, std::string>>& vars, std::string_view name) {
  for (const auto& [n, v] : vars)
    if (n == name) return v;
  return std::nullopt;
}

// HOME when set and not empty, else the user database's entry.
std::optional<std::string> home_dir(const std::vector<std::pair<std::string, std::string>>& vars,
                                    const ConfigEnvironment& env) {
  std::optional<std::string> home = first_variable(vars, "HOME");
  if (home && !home->empty()) return home;
  home = env.user_db_home ? env.user_db_home() : std::nullopt;
  if (home && !home->empty()) return home;
  return std::nullopt;
}

// Which file the loader reads, if any.
std::optional<std::string> choose_file(const std::optional<std::string>& config_path,
                                       const std::vector<std::pair<std::string, std::string>>& vars,
                                       const ConfigEnvironment& env) {
  if (config_path) return find_file(*config_path, env);
  std::optional<std::string> cwd = env.working_dir ? env.working_dir() : std::nullopt;
  if (cwd && entry_exists(join(*cwd, "tavlo.toml"))) return find_file("tavlo.toml", env);
  std::optional<std::string> home = home_dir(vars, env);
  if (!home) return std::nullopt;
  std::string path = join(join(*home, ".tavlo"), "config.toml");
  if (is_regular_file(path)) return path;
  return std::nullopt;
}

// A configuration file larger than this is not read: it is treated like an
// unreadable file. Real ones are a few hundred bytes.
constexpr std::size_t kMaxConfigFileBytes = 4u << 20;

// The system's description of an errno value.
std::string error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the description, which may or may not be buf.
  return strerror_r(code, buf, sizeof buf);
}

// The file's text, or nullopt and why it was not read in `why`.
std::optional<std::string> read_file(const std::string& path, std::string& why) {
  // Non-blocking, and checked again after opening, so that an entry replaced
  // by a FIFO or device after the lookup is not read (and cannot block).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = error_text(errno);
    return std::nullopt;
  }
  auto fail = [fd, &why](std::string text) -> std::optional<std::string> {
    ::close(fd);
    why = std::move(text);
    return std::nullopt;
  };
  constexpr const char* kTooLarge = "larger than 4 MiB";
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) return fail(kTooLarge);
  // The size is checked while reading too: the file may grow meanwhile.
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_text(errno));
    if (out.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) return fail(kTooLarge);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The file's `engine` value (nullopt inside when it has none), or nullopt
// when the file cannot be read or is not valid TOML. Either failure drops
// every configured setting, so it is logged: the path and the reason, with
// the place of a syntax error, but nothing of the file's text.
std::optional<std::optional<Value>> read_engine_from_file(const std::string& path) {
  std::string why;
  std::optional<std::string> text = read_file(path, why);
  if (!text) {
    TAVLO_LOG_WARN(kLogTarget, "Configuration file {} cannot be read ({}); using the default configuration", path,
                   why);
    return std::nullopt;
  }
  toml::SyntaxError error;
  std::optional<toml::Document> doc = toml::parse(*text, &error);
  if (!doc) {
    TAVLO_LOG_WARN(kLogTarget,
                   "Configuration file {} is not valid TOML ({} at line {}, column {}); using the default "
                   "configuration",
                   path, error.reason, error.line, error.column);
    return std::nullopt;
  }
  std::optional<toml::NodeId> engine = doc->find(toml::Document::kRoot, "engine");
  if (!engine) return std::optional<Value>();
  return std::optional<Value>(engine_from_toml(*doc, *engine, path));
}

// ---- The environment ----

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the Unicode white space at the start of `s` (any bytes;
// an invalid sequence is no white space).
std::size_t leading_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp;
    std::size_t len;
    if (!utf8::decode(s, pos, cp, len) || !is_unicode_space(cp)) break;
    pos += len;
  }
  return pos;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string trim_unicode(std::string_view s) {
  s.remove_prefix(leading_space(s));
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t len;
    if (!utf8::decode(s, start, cp, len) || !is_unicode_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return std::string(s);
}

// Lower-cases a variable name. Beyond ASCII only the Kelvin sign lower-cases
// to an ASCII letter; other letters cannot form a field name either way, so
// they are kept as they are.
std::string lower_name(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t cp;
    std::size_t len;
    utf8::decode(s, pos, cp, len);
    if (cp == 0x212A) out.push_back('k');
    else if (cp >= 'A' && cp <= 'Z') out.push_back(static_cast<char>(cp - 'A' + 'a'));
    else out.append(s.substr(pos, len));
    pos += len;
  }
  return out;
}

constexpr std::string_view kEnvPrefix = "TAVLO_API_";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a variable's name, as bytes, begins with the prefix after leading
// white space: the same answer as for its decoded and trimmed name, without
// decoding the names of all the other variables.
bool has_env_prefix(std::string_view raw_name) {
  std::string_view rest = raw_name.substr(leading_space(raw_name));
  return rest.size() >= kEnvPrefix.size() && ascii_iequals(rest.substr(0, kEnvPrefix.size()), kEnvPrefix);
}

// Types an environment value: true/false, numbers, [lists], {tables} and
// "quoted text"; anything else, or anything left over, is the whole text.
class ValueParser {
 public:
  explicit ValueParser(std::string_view text) : t_(text) {}

  Value parse_whole() {
    std::optional<Value> v = value(false);
    skip_space();
    if (!v || p_ != t_.size()) return Value::string(std::string(t_));
    return *v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  void skip_space() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
      ++p_;
  }
  bool at(char c) const { return p_ < t_.size() && t_[p_] == c; }
  static bool ends_token(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
           c == '=';
  }

  std::optional<Value> value(bool nested) {
    skip_space();
    if (at('"')) return quoted();
    if (at('[')) return list();
    if (at('{')) return table();
    std::size_t start = p_;
    while (p_ < t_.size() && !ends_token(t_[p_])) ++p_;
    std::string_view token = t_.substr(start, p_ - start);
    if (std::optional<Value> v = scalar(token)) return v;
    if (!nested) return std::nullopt;
    // A bare word inside a list or table: the text up to the next separator.
    p_ = start;
    while (p_ < t_.size() && t_[p_] != ',' && t_[p_] != ']' && t_[p_] != '}') ++p_;
    std::string_view word = t_.substr(start, p_ - start);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t' || word.back() == '\n' ||
                             word.back() == '\r'))
      word.remove_suffix(1);
    if (word.empty()) return std::nullopt;
    return Value::string(std::string(word));
  }

  static std::optional<Value> scalar(std::string_view token) {
    Value v;
    if (token == "true" || token == "false") {
      v.kind = Value::Kind::Bool;
      v.b = token == "true";
      return v;
    }
    std::string_view body = token;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    if (token.find('.') != std::string_view::npos) {
      // digits, '.', digits, optional exponent; at least one mantissa digit
      std::size_t k = 0, digits = 0;
      while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++digits;
      if (k >= body.size() || body[k] != '.') return std::nullopt;
      ++k;
      while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++digits;
      if (digits == 0) return std::nullopt;
      if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
        ++k;
        if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
        std::size_t exp_digits = 0;
        while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
      }
      if (k != body.size()) return std::nullopt;
      double d = 0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), d);
      if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
      v.kind = Value::Kind::Float;
      v.d = negative ? -d : d;
      return v;
    }
    for (char c : body)
      if (c < '0' || c > '9') return std::nullopt;
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), u);
      if (r.ec == std::errc()) {
        v.kind = Value::Kind::UInt;
        v.u = u;
        return v;
      }
      return std::nullopt;  // beyond both integer ranges
    }
    std::int64_t i = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), i);
    if (r.ec != std::errc()) return std::nullopt;
    v.kind = Value::Kind::Int;
    v.i = i;
    return v;
  }

  std::optional<Value> quoted() {
    ++p_;  // opening quote
    std::string out;
    while (p_ < t_.size() && t_[p_] != '"') {
      if (t_[p_] == '\\' && p_ + 1 < t_.size() && (t_[p_ + 1] == '"' || t_[p_ + 1] == '\\')) ++p_;
      out.push_back(t_[p_++]);
    }
    if (!at('"')) return std::nullopt;
    ++p_;
    return Value::string(std::move(out));
  }

  std::optional<Value> list() {
    if (++depth_ > kMaxDepth) return std::nullopt;
    ++p_;  // '['
    Value v;
    v.kind = Value::Kind::Array;
    skip_space();
    while (!at(']')) {
      std::optional<Value> item = value(true);
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
      skip_space();
      if (at(',')) {
        ++p_;
        skip_space();
      } else if (!at(']')) {
        return std::nullopt;
      }
    }
    ++p_;
    --depth_;
    return v;
  }

  std::optional<Value> table() {
    if (++depth_ > kMaxDepth) return std::nullopt;
    ++p_;  // '{'
    Value v = Value::table();
    skip_space();
    while (!at('}')) {
      if (at('"')) {
        if (!quoted()) return std::nullopt;
      } else {
        std::size_t start = p_;
        while (p_ < t_.size() && !ends_token(t_[p_])) ++p_;
        if (p_ == start) return std::nullopt;
      }
      skip_space();
      if (!at('=')) return std::nullopt;
      ++p_;
      // The entries are checked but not kept (see the note on Value).
      if (!value(true)) return std::nullopt;
      skip_space();
      if (at(',')) {
        ++p_;
        skip_space();
      } else if (!at('}')) {
        return std::nullopt;
      }
    }
    ++p_;
    --depth_;
    return v;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  int depth_ = 0;
};

// The TAVLO_API_* variables as one table rooted at the top of the document:
// {"engine": {setting: value}}. A name with more dots than "engine.<key>"
// sets <key> to a table (see the note on Value).
Value environment_layer(const std::vector<std::pair<std::string, std::string>>& vars) {
  Value root = Value::table();
  for (const auto& [raw_name, raw_value] : vars) {
    if (!has_env_prefix(raw_name)) continue;
    std::string name = trim_unicode(utf8::lossy(raw_name));
    std::string path = trim_unicode("engine." + lower_name(std::string_view(name).substr(kEnvPrefix.size())));
    // Every "."-separated segment must be non-empty.
    if (path.back() == '.' || path.find("..") != std::string::npos) continue;
    std::size_t key_start = std::string_view("engine.").size();
    std::size_t key_end = path.find('.', key_start);
    std::string key = path.substr(key_start, key_end == std::string::npos ? std::string::npos : key_end - key_start);

    Value engine = Value::table();
    if (is_field_name(key)) {
      Value v = key_end == std::string::npos ? ValueParser(utf8::lossy(raw_value)).parse_whole() : Value::table();
      v.source = "environment variable " + name;
      engine.set(std::move(key), std::move(v));
    }
    Value top = Value::table();
    top.set("engine", std::move(engine));
    merge(root, std::move(top));
  }
  return root;
}

// The malformed setting that made the reader give up: its key ("engine" for
// the table itself) and where its value came from.
struct Malformed {
  std::string_view key;
  std::string_view source;
};

// The record from the `engine` value: a table by field name, or an array of
// at least 11 values in field order. Nothing, and the setting at fault in
// `bad`, when any value is malformed.
std::optional<TavloClientConfig> read_record(const Value& engine, Malformed& bad) {
  TavloClientConfig c;
  if (engine.kind == Value::Kind::Table) {
    for (const Field& f : kFields) {
      if (const Value* v = engine.find(f.name); v && !f.read(*v, c)) {
        bad = {f.name, v->source};
        return std::nullopt;
      }
    }
    return c;
  }
  bad = {"engine", engine.source};
  if (engine.kind == Value::Kind::Array && engine.items.size() >= std::size(kFields)) {
    for (std::size_t k = 0; k < std::size(kFields); ++k) {
      if (!kFields[k].read(engine.items[k], c)) {
        bad.key = kFields[k].name;
        return std::nullopt;
      }
    }
    return c;
  }
  return std::nullopt;
}

// The server of the tavloctl store's current context, if any.
std::optional<std::string> store_server(const std::vector<std::pair<std::string, std::string>>& vars,
                                        const ConfigEnvironment& env) {
  cs::Environment store_env{
      [&vars](const char* name) { return first_variable(vars, name); },
      env.user_db_home,
  };
  auto dir = cs::store_dir(store_env);
  if (!dir) return std::nullopt;
  auto config = cs::load_store_config(dir.value());
  if (!config || !config.value().current_context) return std::nullopt;
  auto it = config.value().contexts.find(*config.value().current_context);
  if (it == config.value().contexts.end()) return std::nullopt;
  return it->second.server;
}

}  // namespace

const ConfigEnvironment& ConfigEnvironment::system() {
  static const ConfigEnvironment env{
      []() {
        // Only the variables the loader reads are copied.
        std::vector<std::pair<std::string, std::string>> vars;
        for (char** e = environ; e && *e; ++e) {
          std::string_view entry(*e);
          std::size_t eq = entry.find('=');
          if (eq == std::string_view::npos) continue;
          std::string_view name = entry.substr(0, eq);
          if (name == "HOME" || has_env_prefix(name))
            vars.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
        }
        return vars;
      },
      cs::Environment::system().user_db_home,
      []() -> std::optional<std::string> {
        std::vector<char> buf(4096);
        for (;;) {
          if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
          if (errno != ERANGE || buf.size() >= (1u << 20)) return std::nullopt;
          buf.resize(buf.size() * 2);
        }
      },
  };
  return env;
}

TavloClientConfig load_config(const std::optional<std::string>& config_path, const ConfigEnvironment& env) {
  const std::vector<std::pair<std::string, std::string>> vars =
      env.variables ? env.variables() : std::vector<std::pair<std::string, std::string>>{};

  // 1. The layered document: the file's `engine` value, then the environment.
  bool unusable = false;
  Value root = Value::table();
  if (std::optional<std::string> file = choose_file(config_path, vars, env)) {
    std::optional<std::optional<Value>> engine = read_engine_from_file(*file);
    if (!engine) unusable = true;
    else if (*engine) root.set("engine", std::move(**engine));
  }
  merge(root, environment_layer(vars));

  // 2. Whether a URL is configured as text.
  const Value* engine = unusable ? nullptr : root.find("engine");
  bool url_configured = false;
  if (engine && engine->is_table()) {
    const Value* url = engine->find("url");
    url_configured = url && url->kind == Value::Kind::String;
  }

  // 3. The record, or the defaults as a whole. The fallback drops every
  // configured setting, so say which one caused it (never its value).
  TavloClientConfig record;
  if (engine) {
    Malformed bad;
    if (std::optional<TavloClientConfig> read = read_record(*engine, bad)) record = std::move(*read);
    else
      TAVLO_LOG_WARN(kLogTarget, "Configuration setting {} from {} is malformed; using the default configuration",
                     bad.key, bad.source);
  }

  // 4. The tavloctl store's current context supplies a missing URL.
  if (!url_configured) {
    if (std::optional<std::string> server = store_server(vars, env)) record.url = std::move(*server);
  }
  return record;
}

namespace {

struct DefaultSlot {
  sync::Mutex mutex;
  std::optional<PyTavloConfig> value;
  bool poisoned = false;

  static DefaultSlot& get() {
    static DefaultSlot* slot = new DefaultSlot();  // never freed: used until the process ends
    return *slot;
  }
};

}  // namespace

void prepare_config_statics() {
  static_cast<void>(ConfigEnvironment::system());
  static_cast<void>(DefaultSlot::get());
}

std::optional<PyTavloConfig> loaded_default_config() {
  DefaultSlot& slot = DefaultSlot::get();
  sync::Lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock() || slot.poisoned) return std::nullopt;
  return slot.value;
}

DefaultConfigResult default_config() {
  DefaultSlot& slot = DefaultSlot::get();
  sync::Lock lock(slot.mutex);
  if (slot.poisoned)
    return {std::nullopt, "Default config lock poisoned: poisoned lock: another task failed inside"};
  if (!slot.value) {
    try {
      slot.value = PyTavloConfig{load_config(std::nullopt), std::make_shared<ClientCache>()};
    } catch (...) {
      slot.poisoned = true;
      throw;
    }
  }
  return {*slot.value, {}};
}

}  // namespace tavlo::api_client
