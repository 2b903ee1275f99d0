// The layered configuration loader: file lookup, the environment's value
// grammar, precedence, fallback to the defaults and the store's server.
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "log/log.h"

namespace ac = tavlo::api_client;
namespace fs = std::filesystem;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Each test gets a fresh temporary tree with a home directory and a working directory three levels
// below the root (top/mid/work), so lookup in parent directories can be exercised. load() gives
// the loader only vars_ and work_, never the real process environment.
class ConfigLoad : public ::testing::Test {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the directory, so tmpl then names it. vars_
  // starts with HOME alone, so every test that appends variables begins from a known environment.
  void SetUp() override {
    char tmpl[] = "/tmp/tavlo-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    work_ = root_ / "top" / "mid" / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    vars_ = {{"HOME", home_.string()}};
  }
  // FileLookup also calls this together with SetUp between its cases, to rebuild the whole tree.
  void TearDown() override { fs::remove_all(root_); }

  // Missing parent directories are created first, so callers can write deep paths such as
  // home_/.tavlo/config.toml directly. The temporary ofstream is flushed and closed at the end of
  // the statement, before any load reads the file.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // The environment is three callbacks: the variable list, a second home source that returns
  // nothing here, and the working directory. StoreWithoutAUsableContext builds its own environment
  // in which the second callback supplies the home used when HOME is empty.
  ac::TavloClientConfig load(const std::optional<std::string>& path = std::nullopt) {
    ac::ConfigEnvironment env{
        [this] { return vars_; },
        [] { return std::optional<std::string>(); },
        [this] { return std::optional<std::string>(work_.string()); },
    };
    return ac::load_config(path, env);
  }

  void set_store(const std::string& current, const std::string& context, const std::string& server) {
    write(home_ / ".tavloctl" / "config", "currentContext: " + current + "\ncontexts:\n  " + context +
                                              ":\n    server: " + server + "\n");
  }

  // `text` with the temporary root's path replaced by "<root>": mkdtemp's
  // random suffix may hold whatever short text a check looks for.
  std::string outside_root(std::string text) const {
    const std::string root = root_.string(), shown = "<root>";
    // After each replacement the search resumes just past the inserted "<root>", so the inserted
    // text is never searched again.
    for (std::size_t at = 0; (at = text.find(root, at)) != std::string::npos; at += shown.size())
      text.replace(at, root.size(), shown);
    return text;
  }

  // root_ is the mkdtemp directory. home_ is what HOME points to. work_ is what the loader sees as
  // the working directory.
  fs::path root_, home_, work_;
  // The variable list handed to the loader, in order. Later entries are treated as set later.
  Vars vars_;
};

// A value-initialized record. Tests compare against it to check that the loader fell back to the
// defaults as a whole.
const ac::TavloClientConfig kDefaults{};

// The loader's log records, as "level target: message".
class Records : public tavlo::log::Sink {
 public:
  // The sink is created and installed once per process through the static's initializer, which C++
  // runs once even when callers race. The maximum level is raised to Trace so no record is
  // filtered out before reaching the sink. The object is never deleted because the logger keeps
  // the pointer.
  static Records& installed() {
    static Records* r = [] {
      auto* r = new Records;
      tavlo::log::set_sink(r);
      tavlo::log::set_max_level(tavlo::log::LevelFilter::Trace);
      return r;
    }();
    return *r;
  }
  // Every level and target is accepted, so the tests see all of the loader's records.
  bool enabled(tavlo::log::Level, std::string_view) const noexcept override { return true; }
  // The level is written as its integer value, which is why the warnings checked below begin with
  // "2 ". The mutex guards lines_ because records may arrive from any thread.
  void log(const tavlo::log::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::to_string(static_cast<int>(r.level)) + " " + std::string(r.target) + ": " +
                     std::string(r.message));
  }
  // The collected lines are returned and the buffer is emptied under one lock. Tests call this
  // before a load to drop earlier records and after it to get only that load's records.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigLoad, NothingConfiguredGivesTheDefaults) {
  ac::TavloClientConfig c = load();
  EXPECT_EQ(c, kDefaults);
  EXPECT_EQ(c.url, "https://engine.tavlo.io");
  EXPECT_EQ(c.timeout_seconds, 120u);
  // With nothing configured, every optional setting stays unset.
  EXPECT_FALSE(c.auth_token || c.tenant || c.oauth_issuer || c.oauth_authorize_endpoint ||
               c.oauth_token_endpoint || c.oauth_client_id || c.oauth_client_secret || c.oauth_scopes);
  EXPECT_FALSE(c.tls_no_verify);
}

// The unknown key is not an error here: every known field is still read from the same table.
TEST_F(ConfigLoad, EveryFieldFromTheEngineTable) {
  write(work_ / "tavlo.toml",
        "[engine]\nurl = 'https://e.example'\ntimeout_seconds = 7\nauth_token = 'tok'\n"
        "tenant = 'acme'\ntls_no_verify = true\noauth_issuer = 'https://id'\n"
        "oauth_authorize_endpoint = 'https://id/auth'\noauth_token_endpoint = 'https://id/token'\n"
        "oauth_client_id = 'cli'\noauth_client_secret = 's'\noauth_scopes = ['openid', 'x']\n"
        "unknown_key = 5\n");
  ac::TavloClientConfig c = load();
  EXPECT_EQ(c.url, "https://e.example");
  EXPECT_EQ(c.timeout_seconds, 7u);
  EXPECT_EQ(c.auth_token, "tok");
  EXPECT_EQ(c.tenant, "acme");
  EXPECT_TRUE(c.tls_no_verify);
  EXPECT_EQ(c.oauth_issuer, "https://id");
  EXPECT_EQ(c.oauth_authorize_endpoint, "https://id/auth");
  EXPECT_EQ(c.oauth_token_endpoint, "https://id/token");
  EXPECT_EQ(c.oauth_client_id, "cli");
  EXPECT_EQ(c.oauth_client_secret, "s");
  EXPECT_EQ(c.oauth_scopes, (std::vector<std::string>{"openid", "x"}));
}

// Each case rebuilds the tree and runs its setup. Only the tenant is checked, because it tells
// which file was read, and nullopt means none was.
TEST_F(ConfigLoad, FileLookup) {
  const std::string home_file = "[engine]\ntenant = 'home'\n";
  struct Case {
    const char* what;
    std::function<void(ConfigLoad&)> setup;
    std::optional<std::string> config_path;
    std::optional<std::string> tenant;
  };
  // By default the working directory's tavlo.toml is read, else home's .tavlo/config.toml. Parents
  // are searched only when a tavlo.toml entry exists here but is not a regular file, and then home
  // is not consulted. A dangling link counts as absent. An explicit config_path replaces this
  // lookup and is tried in work_ and then its parents.
  const Case cases[] = {
      {"home file alone", [&](ConfigLoad& t) { write(t.home_ / ".tavlo" / "config.toml", home_file); }, {},
       "home"},
      {"working directory wins over home",
       [&](ConfigLoad& t) {
         write(t.home_ / ".tavlo" / "config.toml", home_file + "timeout_seconds = 1\n");
         write(t.work_ / "tavlo.toml", "[engine]\ntenant = 'cwd'\n");
       },
       {}, "cwd"},
      {"tavlo.toml directory, none in parents: home not read either",
       [&](ConfigLoad& t) {
         write(t.home_ / ".tavlo" / "config.toml", home_file);
         // A directory named tavlo.toml exists here, but it is not a file the loader can read.
         fs::create_directories(t.work_ / "tavlo.toml");
       },
       {}, std::nullopt},
      {"tavlo.toml directory here, regular file in a parent",
       [&](ConfigLoad& t) {
         fs::create_directories(t.work_ / "tavlo.toml");
         // The grandparent of work_ is "top", so the search climbs two levels to find this file.
         write(t.work_.parent_path().parent_path() / "tavlo.toml", "[engine]\ntenant = 'top'\n");
       },
       {}, "top"},
      {"tavlo.toml only in a parent is not looked for",
       [&](ConfigLoad& t) {
         write(t.home_ / ".tavlo" / "config.toml", home_file);
         write(t.work_.parent_path() / "tavlo.toml", "[engine]\ntenant = 'mid'\n");
       },
       {}, "home"},
      {"symbolic link to a file counts",
       [&](ConfigLoad& t) {
         write(t.root_ / "elsewhere.toml", "[engine]\ntenant = 'link'\n");
         // create_symlink takes the target first and the link second.
         fs::create_symlink(t.root_ / "elsewhere.toml", t.work_ / "tavlo.toml");
       },
       {}, "link"},
      {"dangling link does not count",
       [&](ConfigLoad& t) {
         write(t.home_ / ".tavlo" / "config.toml", home_file);
         fs::create_symlink(t.root_ / "missing.toml", t.work_ / "tavlo.toml");
       },
       {}, "home"},
      {"home entry that is a directory",
       [&](ConfigLoad& t) { fs::create_directories(t.home_ / ".tavlo" / "config.toml"); }, {}, std::nullopt},
      {"relative config_path found in a parent",
       [&](ConfigLoad& t) {
         write(t.work_ / "tavlo.toml", "[engine]\ntenant = 'cwd'\n");
         // This file is found under mid/conf even though work_ holds a tavlo.toml, which shows the
         // explicit path wins over the default lookup.
         write(t.work_.parent_path() / "conf" / "my.toml", "[engine]\ntenant = 'given'\n");
       },
       "conf/my.toml", "given"},
      {"relative config_path nearest first",
       [&](ConfigLoad& t) {
         write(t.work_ / "my.toml", "[engine]\ntenant = 'near'\n");
         write(t.work_.parent_path() / "my.toml", "[engine]\ntenant = 'far'\n");
       },
       "my.toml", "near"},
      {"config_path found nowhere: no file, no fallback",
       [&](ConfigLoad& t) { write(t.work_ / "tavlo.toml", "[engine]\ntenant = 'cwd'\n"); }, "nope.toml",
       std::nullopt},
      {"absolute config_path",
       [&](ConfigLoad& t) { write(t.root_ / "abs.toml", "[engine]\ntenant = 'abs'\n"); },
       std::nullopt /* set below */, "abs"},
      {"config_path is not expanded",
       [&](ConfigLoad& t) { write(t.home_ / "x.toml", "[engine]\ntenant = 'tilde'\n"); }, "~/x.toml",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Tearing down first also discards the tree the fixture made before the first case.
    TearDown();
    SetUp();
    c.setup(*this);
    std::optional<std::string> path = c.config_path;
    // The absolute path depends on root_, which is known only after SetUp, so it is filled in here
    // by matching the case's description.
    if (std::string(c.what) == "absolute config_path") path = (root_ / "abs.toml").string();
    EXPECT_EQ(load(path).tenant, c.tenant);
  }
}

// Keys at the top level or in other tables are ignored, so nothing is configured and the defaults
// come back unchanged.
TEST_F(ConfigLoad, OnlyTheEngineTableIsRead) {
  write(work_ / "tavlo.toml", "url = 'https://top.example'\ntenant = 'x'\n[other]\nurl = 'https://o'\n");
  EXPECT_EQ(load(), kDefaults);
}

// The environment overrides the file one key at a time. The tenant survives from the file, while a
// list from the environment replaces the file's list rather than merging with it.
TEST_F(ConfigLoad, EnvironmentOverFileKeyByKey) {
  write(work_ / "tavlo.toml", "[engine]\ntimeout_seconds = 60\ntenant = 'acme'\noauth_scopes = ['a', 'b']\n");
  vars_.push_back({"TAVLO_API_TIMEOUT_SECONDS", "30"});
  vars_.push_back({"TAVLO_API_URL", "https://env.example"});
  vars_.push_back({"TAVLO_API_OAUTH_SCOPES", "[c]"});
  ac::TavloClientConfig c = load();
  EXPECT_EQ(c.timeout_seconds, 30u);
  EXPECT_EQ(c.tenant, "acme");
  EXPECT_EQ(c.url, "https://env.example");
  EXPECT_EQ(c.oauth_scopes, std::vector<std::string>{"c"});  // replaced whole
}

// One variable at a time: the field it sets, or the defaults as a whole.
TEST_F(ConfigLoad, EnvironmentValueGrammar) {
  using Check = std::function<bool(const ac::TavloClientConfig&)>;
  // Each helper returns a check for a single field. defaults checks the whole record, which is
  // what a malformed value produces.
  auto defaults = [](const ac::TavloClientConfig& c) { return c == kDefaults; };
  auto tenant = [](std::string t) { return [t](const ac::TavloClientConfig& c) { return c.tenant == t; }; };
  auto scopes = [](std::vector<std::string> s) {
    return [s](const ac::TavloClientConfig& c) { return c.oauth_scopes == s; };
  };
  auto timeout = [](std::uint64_t t) {
    return [t](const ac::TavloClientConfig& c) { return c.timeout_seconds == t; };
  };
  struct Case {
    std::string name, value;
    Check check;
  };
  // A value that parses as a typed value is taken as typed, so "42" is an integer, becomes a
  // malformed tenant and yields the defaults. Quoting makes it text. Other text is kept whole.
  // Timeouts accept 0 up to 18446744073709551615 (2^64-1); one more, a sign, a fraction or quotes
  // are refused. Names are matched without regard to case and after trimming. A dotted name below
  // a setting turns it into a table. Unknown names are ignored.
  const Case cases[] = {
      {"TAVLO_API_TLS_NO_VERIFY", "true", [](const ac::TavloClientConfig& c) { return c.tls_no_verify; }},
      {"TAVLO_API_TLS_NO_VERIFY", " false ", defaults},
      {"TAVLO_API_TLS_NO_VERIFY", "True", defaults},
      {"TAVLO_API_TLS_NO_VERIFY", "1", defaults},
      {"TAVLO_API_TENANT", "42", defaults},
      {"TAVLO_API_TENANT", "\"42\"", tenant("42")},
      {"TAVLO_API_TENANT", "acme corp", tenant("acme corp")},
      {"TAVLO_API_TENANT", "", tenant("")},
      {"TAVLO_API_TENANT", "1e5", tenant("1e5")},
      {"TAVLO_API_TENANT", "1.2.3", tenant("1.2.3")},
      {"TAVLO_API_TENANT", "1.5", defaults},
      {"TAVLO_API_TENANT", "true x", tenant("true x")},
      {"TAVLO_API_TENANT", "\"a\" b", tenant("\"a\" b")},
      {"TAVLO_API_TENANT", "\"unterminated", tenant("\"unterminated")},
      {"TAVLO_API_TENANT", "{a = 1}", defaults},
      {"TAVLO_API_TENANT", "[a]", defaults},
      {"TAVLO_API_OAUTH_SCOPES", "[openid,profile]", scopes({"openid", "profile"})},
      {"TAVLO_API_OAUTH_SCOPES", " [ openid , \"a b\", x y ] ", scopes({"openid", "a b", "x y"})},
      {"TAVLO_API_OAUTH_SCOPES", "[]", scopes({})},
      {"TAVLO_API_OAUTH_SCOPES", "openid", defaults},
      {"TAVLO_API_OAUTH_SCOPES", "[openid, 1]", defaults},
      {"TAVLO_API_OAUTH_SCOPES", "[openid", defaults},
      {"TAVLO_API_TIMEOUT_SECONDS", " 30 ", timeout(30)},
      {"TAVLO_API_TIMEOUT_SECONDS", "+30", timeout(30)},
      {"TAVLO_API_TIMEOUT_SECONDS", "0", timeout(0)},
      {"TAVLO_API_TIMEOUT_SECONDS", "18446744073709551615", timeout(18446744073709551615u)},
      {"TAVLO_API_TIMEOUT_SECONDS", "18446744073709551616", defaults},
      {"TAVLO_API_TIMEOUT_SECONDS", "-1", defaults},
      {"TAVLO_API_TIMEOUT_SECONDS", "30.0", defaults},
      {"TAVLO_API_TIMEOUT_SECONDS", "\"30\"", defaults},
      {"tavlo_api_tenant", "lower", tenant("lower")},
      {"Tavlo_Api_TENANT", "mixed", tenant("mixed")},
      {" TAVLO_API_TENANT ", "trimmed", tenant("trimmed")},
      {"TAVLO_API_AUTH_TO\u212AEN", "kelvin",
       [](const ac::TavloClientConfig& c) { return c.auth_token == "kelvin"; }},
      {"TAVLO_API_", "x", defaults},
      {"TAVLO_API_TENANT.", "x", defaults},
      {"TAVLO_API_.TENANT", "x", defaults},
      {"TAVLO_API_UNKNOWN", "42", defaults},
      {"TAVLO_APITENANT", "x", defaults},
      {"TAVLO_API_URL.X", "1", defaults},
      {"TAVLO_API_TENANT", "bad\xff", tenant("bad\xef\xbf\xbd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    // Each case starts from HOME plus a single variable, so nothing leaks from the previous case.
    vars_ = {{"HOME", home_.string()}, {c.name, c.value}};
    EXPECT_TRUE(c.check(load()));
  }
}

// The two names match the same key because names are compared without regard to case, and the one
// later in the list wins.
TEST_F(ConfigLoad, LaterVariableWinsAcrossLetterCase) {
  vars_.push_back({"TAVLO_API_TENANT", "first"});
  vars_.push_back({"tavlo_api_tenant", "second"});
  EXPECT_EQ(load().tenant, "second");
}

// One wrongly typed key drops both the file's tenant and the environment's token. In the last body
// the value is a TOML date, not text.
TEST_F(ConfigLoad, MalformedValuesGiveTheWholeDefaultRecord) {
  const char* bodies[] = {
      "url = 5",
      "tls_no_verify = 'yes'",
      "timeout_seconds = '60'",
      "timeout_seconds = -1",
      "timeout_seconds = 1.5",
      "oauth_scopes = 'openid'",
      "oauth_scopes = ['a', 1]",
      "tenant = 2024-01-01",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    write(work_ / "tavlo.toml", std::string("[engine]\ntenant = 'lost'\n") + body + "\n");
    vars_ = {{"HOME", home_.string()}, {"TAVLO_API_AUTH_TOKEN", "lost too"}};
    EXPECT_EQ(load(), kDefaults);
  }
}

// Items are taken by position: url, timeout, auth_token, tenant, tls_no_verify, issuer, authorize
// endpoint, token endpoint, client id, client secret, scopes. So index 3 'ten' is the tenant and
// index 8 'cli' is the client id.
TEST_F(ConfigLoad, PositionalEngineArray) {
  write(work_ / "tavlo.toml",
        "engine = ['https://a', 5, 't', 'ten', true, 'iss', 'auth', 'tok', 'cli', 'sec', ['s']]\n");
  ac::TavloClientConfig c = load();
  EXPECT_EQ(c.timeout_seconds, 5u);
  EXPECT_EQ(c.oauth_client_id, "cli");
  EXPECT_EQ(c.oauth_scopes, std::vector<std::string>{"s"});
  // No text URL under "engine.url", so the store's server takes the URL's place.
  EXPECT_EQ(c.url, "https://a");
  set_store("dev", "dev", "https://store.example");
  EXPECT_EQ(load().url, "https://store.example");
  // With the store present, the tenant still comes from the array; only the URL is replaced.
  EXPECT_EQ(load().tenant, "ten");

  // With ten items the scopes are missing, so the record falls back to the defaults: no tenant and
  // the 120-second timeout.
  write(work_ / "tavlo.toml", "engine = ['https://a', 5, 't', 'ten', true, 'iss', 'auth', 'tok', 'cli', 'sec']\n");
  ac::TavloClientConfig short_array = load();
  EXPECT_EQ(short_array.tenant, std::nullopt);
  EXPECT_EQ(short_array.timeout_seconds, 120u);
}

TEST_F(ConfigLoad, InvalidFileLosesTheEnvironmentToo) {
  set_store("dev", "dev", "https://store.example");
  vars_.push_back({"TAVLO_API_URL", "https://env.example"});
  vars_.push_back({"TAVLO_API_TENANT", "acme"});
  // An unclosed table header makes the file invalid, which drops the environment's URL and tenant.
  // The store's server is still used.
  write(work_ / "tavlo.toml", "[engine\nurl = 'x'\n");
  ac::TavloClientConfig c = load();
  EXPECT_EQ(c.url, "https://store.example");
  EXPECT_EQ(c.tenant, std::nullopt);

  fs::remove(work_ / "tavlo.toml");
  write(work_ / "tavlo.toml", "[engine]\ntenant = 'x'\n");
  ::chmod((work_ / "tavlo.toml").c_str(), 0);
  if (::geteuid() != 0) {  // root reads it anyway
    EXPECT_EQ(load().tenant, std::nullopt);
  }
}

TEST_F(ConfigLoad, StoreSuppliesTheUrlOnlyWhenNoneIsConfigured) {
  set_store("dev", "dev", "https://store.example");
  EXPECT_EQ(load().url, "https://store.example");

  // A URL that is not text does not count as configured; the record falls
  // back to the defaults and the store's server is still taken.
  vars_.push_back({"TAVLO_API_URL", "42"});
  // "42" parses as an integer, so the URL is malformed, the record falls back to the defaults and
  // the store is consulted.
  EXPECT_EQ(load().url, "https://store.example");

  // A configured text URL with another key malformed: defaults, store not asked.
  vars_.back() = {"TAVLO_API_URL", "https://env.example"};
  // "yes" is not a boolean, so the record falls back to the defaults. Because a text URL was
  // configured, the store is not asked and the default URL results.
  vars_.push_back({"TAVLO_API_TLS_NO_VERIFY", "yes"});
  EXPECT_EQ(load().url, "https://engine.tavlo.io");

  // Removing the bad variable leaves the text URL from the environment in force.
  vars_.pop_back();
  EXPECT_EQ(load().url, "https://env.example");
}

TEST_F(ConfigLoad, StoreWithoutAUsableContext) {
  // The current context names a context the store does not hold. The following writes give a
  // context with no server and then a store that does not parse. Each time the default URL
  // remains.
  set_store("dev", "prod", "https://prod.example");
  EXPECT_EQ(load().url, "https://engine.tavlo.io");
  write(home_ / ".tavloctl" / "config", "currentContext: dev\ncontexts:\n  dev: {}\n");
  EXPECT_EQ(load().url, "https://engine.tavlo.io");
  write(home_ / ".tavloctl" / "config", "currentContext: [unclosed\n");
  EXPECT_EQ(load().url, "https://engine.tavlo.io");
  // The user database's home is used when HOME is empty.
  set_store("dev", "dev", "https://store.example");
  // With HOME empty, the store is looked up under the home supplied by the second callback.
  vars_ = {{"HOME", ""}};
  ac::ConfigEnvironment env{[this] { return vars_; },
                            [this] { return std::optional<std::string>(home_.string()); },
                            [this] { return std::optional<std::string>(work_.string()); }};
  EXPECT_EQ(ac::load_config(std::nullopt, env).url, "https://store.example");
}

// Random values in the grammar's characters end in a record, never a crash.
TEST_F(ConfigLoad, RandomEnvironmentValues) {
  const std::string alphabet = "[]{}\",= .0123abtrue-+e\\";
  // The fixed seed makes the 3000 values the same on every run. Each value is 0 to 19 characters
  // from an alphabet chosen to hit the grammar's brackets, quotes, numbers and booleans.
  std::mt19937 rng(11);
  for (int n = 0; n < 3000; ++n) {
    std::string value;
    std::size_t len = rng() % 20;
    for (std::size_t i = 0; i < len; ++i) value.push_back(alphabet[rng() % alphabet.size()]);
    vars_ = {{"HOME", home_.string()}, {"TAVLO_API_TENANT", value}};
    ac::TavloClientConfig c = load();
    // Text without quotes is either typed (and refused here) or kept whole.
    if (c.tenant && value.find('"') == std::string::npos) {
      EXPECT_EQ(*c.tenant, value);
    }
    // The tenant is the only variable set, so if it is absent the tenant must have been malformed
    // and the whole record must be the defaults.
    if (!c.tenant) {
      EXPECT_EQ(c, kDefaults) << value;
    }
  }
  // 10000 unclosed brackets are not a valid value, so they are kept as text, without failing on
  // their depth.
  vars_ = {{"HOME", home_.string()}, {"TAVLO_API_TENANT", std::string(10000, '[')}};
  EXPECT_EQ(load().tenant, std::string(10000, '['));
}

// Names of tens of thousands of dotted levels, two of them differing only
// in case: nothing recurses with the depth, and the rules still hold.
TEST_F(ConfigLoad, DeeplyDottedNames) {
  std::string levels;
  for (int k = 0; k < 40'000; ++k) levels += "a.";
  // Both names reach the same key once case is ignored. The later table replaces the integer, and
  // since neither is a known setting the tenant still loads.
  vars_.push_back({"TAVLO_API_" + levels + "a", "1"});
  vars_.push_back({"tavlo_api_" + levels + "A", "{b = 2}"});
  vars_.push_back({"TAVLO_API_TENANT", "kept"});
  EXPECT_EQ(load().tenant, "kept");

  // Below a setting, the setting becomes a table, which it cannot hold...
  std::string deeper;
  for (int k = 0; k < 400'000; ++k) deeper += "x.";
  // url.x...x makes url a table instead of text, so the record falls back to the defaults.
  vars_.push_back({"TAVLO_API_URL." + deeper + "x", "1"});
  EXPECT_EQ(load(), kDefaults);
  // ...until a later variable sets it again.
  vars_.push_back({"TAVLO_API_URL", "https://later.example"});
  ac::TavloClientConfig c = load();
  EXPECT_EQ(c.url, "https://later.example");
  EXPECT_EQ(c.tenant, "kept");
}

TEST_F(ConfigLoad, DeeplyNestedFile) {
  std::string levels;
  for (int k = 0; k < 300'000; ++k) levels += "a.";
  // 300000 dotted levels in a key and in a table header are accepted, and [engine] is still read.
  write(work_ / "tavlo.toml", levels + "a = 1\n[" + levels + "b]\n[engine]\ntenant = 'deep'\n");
  EXPECT_EQ(load().tenant, "deep");
  // The deep header below engine.url makes url a table, so the record falls back to the defaults.
  write(work_ / "tavlo.toml", "[engine]\ntenant = 'lost'\n[engine.url." + levels + "a]\n");
  EXPECT_EQ(load(), kDefaults);

  // Arrays and inline tables: 256 levels are a valid document, 257 or
  // hundreds of thousands are not.
  auto nest = [](std::string_view open, std::string_view close, int n, std::string_view inner) {
    std::string out;
    for (int k = 0; k < n; ++k) out += open;
    out += inner;
    for (int k = 0; k < n; ++k) out += close;
    return out;
  };
  // "[{a = " adds two levels per repetition, so 128 repetitions make 256 levels and a "[]" inside
  // makes 257. The scopes cases are valid documents at 256 levels, but their items are not texts,
  // so the record falls back to the defaults and the tenant is lost.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"x = " + nest("[{a = ", "}]", 128, "1"), "kept"},
      {"x = " + nest("{a = ", "}", 256, "1"), "kept"},
      {"x = " + nest("[{a = ", "}]", 128, "[]"), std::nullopt},
      {"x = " + nest("{a = ", "}", 257, "1"), std::nullopt},
      {"x = " + nest("{a = ", "}", 300'000, "1"), std::nullopt},
      {"x = " + nest("[{a = ", "}]", 200'000, "1"), std::nullopt},
      {"x = " + nest("[", "]", 500'000, ""), std::nullopt},
      // Deep values where the reader looks: a list of scopes, and the
      // positional form, whose items below the scopes are not texts.
      {"oauth_scopes = ['a', " + nest("[", "]", 255, "'b'") + "]", std::nullopt},
      {"oauth_scopes = ['a', " + nest("{a = ", "}", 255, "1") + "]", std::nullopt},
  };
  for (const auto& [value, tenant] : cases) {
    SCOPED_TRACE(value.substr(0, 24));
    write(work_ / "tavlo.toml", "[engine]\ntenant = 'kept'\n" + value + "\n");
    EXPECT_EQ(load().tenant, tenant);
  }
  // Engine array, scopes array and 253 more arrays make a valid document, but one scope item is
  // not text, so the result is the defaults.
  write(work_ / "tavlo.toml",
        "engine = ['u', 5, 't', 'x', true, 'i', 'a', 't', 'c', 's', ['o', " + nest("[", "]", 253, "'p'") + "]]\n");
  EXPECT_EQ(load(), kDefaults);
  // A twelfth positional item, past the scopes, is ignored even when deeply nested, so the scopes
  // stay ["o"].
  write(work_ / "tavlo.toml",
        "engine = ['u', 5, 't', 'x', true, 'i', 'a', 't', 'c', 's', ['o'], " + nest("[", "]", 254, "'p'") + "]\n");
  EXPECT_EQ(load().oauth_scopes, std::vector<std::string>{"o"});
}

// 100000 unknown file keys and 40000 unknown variables holding arrays and tables are all ignored,
// while the known tenant and token still load.
TEST_F(ConfigLoad, ManyKeysAndVariables) {
  std::string text = "[engine]\n";
  for (int k = 0; k < 100'000; ++k)
    text.append("k").append(std::to_string(k)).append(" = ").append(std::to_string(k)).append("\n");
  text += "tenant = 'file'\n";
  for (int k = 0; k < 40'000; ++k) vars_.push_back({"TAVLO_API_K" + std::to_string(k), "[1, {a = 2}]"});
  vars_.push_back({"TAVLO_API_AUTH_TOKEN", "env"});
  write(work_ / "tavlo.toml", text);
  ac::TavloClientConfig c = load();
  EXPECT_EQ(c.tenant, "file");
  EXPECT_EQ(c.auth_token, "env");
  write(work_ / "tavlo.toml", text + "k99999 = 0\n");  // a duplicate key: not TOML
  EXPECT_EQ(load(), kDefaults);
}

// Up to 4 MiB is read; a larger file counts as unreadable, which loses the
// environment too, and the store still supplies the URL.
TEST_F(ConfigLoad, FileSizeBound) {
  set_store("dev", "dev", "https://store.example");
  vars_.push_back({"TAVLO_API_AUTH_TOKEN", "env"});
  std::string text = "[engine]\ntenant = 'big'\n#";
  text.resize((4u << 20) - 1, 'x');
  text += '\n';
  write(work_ / "tavlo.toml", text);
  EXPECT_EQ(load().tenant, "big");
  write(work_ / "tavlo.toml", text + "\n");
  ac::TavloClientConfig c = load();
  EXPECT_EQ(c.tenant, std::nullopt);
  EXPECT_EQ(c.auth_token, std::nullopt);
  EXPECT_EQ(c.url, "https://store.example");

  // A sparse file of 1 GiB is not read at all.
  write(work_ / "tavlo.toml", "[engine]\ntenant = 'sparse'\n");
  // truncate extends the file to 1 << 30 bytes without writing data. The size alone makes the
  // loader refuse it.
  ASSERT_EQ(::truncate((work_ / "tavlo.toml").c_str(), off_t{1} << 30), 0);
  EXPECT_EQ(load().tenant, std::nullopt);
}

TEST_F(ConfigLoad, NonAsciiFiles) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\xC3\xA9 = 1\n[engine]\ntenant = 'x'\n", std::nullopt},
      {"\xC5\x85", std::nullopt},
      {"[engine]\ntenant = 'x'\n\xC5\x85 = 1\n", std::nullopt},
      {"\"\xC3\xA9\" = 1 # \xC5\x85\n[engine]\ntenant = '\xC3\xA9'\n", "\xC3\xA9"},
      {"[engine]\ntenant = \"\\u00e9\"\n", "\xC3\xA9"},
  };
  for (const auto& [text, tenant] : cases) {
    SCOPED_TRACE(text);
    write(work_ / "tavlo.toml", text);
    EXPECT_EQ(load().tenant, tenant);
  }
}

// Falling back to the defaults because of one malformed setting drops every
// configured one, so a warning names the setting and where it came from,
// never its value.
TEST_F(ConfigLoad, MalformedSettingIsNamedInAWarning) {
  Records& records = Records::installed();
  const std::string file = (work_ / "tavlo.toml").string();
  const std::string tail = " is malformed; using the default configuration";
  struct Case {
    std::string file_text;
    Vars vars;
    std::optional<std::string> warning;  // after "2 _tavlo_rs::api_client: Configuration setting "
  };
  // The warning names the setting and where it came from. A variable is named as written after
  // trimming, with its case kept. A positional array that is too short is named "engine", while a
  // bad item in it is named by its field. Quoted "42" is valid text, so that case has no warning.
  const Case cases[] = {
      {"", {{"TAVLO_API_TENANT", "42"}}, "tenant from environment variable TAVLO_API_TENANT"},
      {"[engine]\ntenant = 'ok'\n", {{" tavlo_api_tls_no_verify ", "secret"}},
       "tls_no_verify from environment variable tavlo_api_tls_no_verify"},
      {"", {{"TAVLO_API_URL.X", "1"}}, "url from environment variable TAVLO_API_URL.X"},
      {"[engine]\ntimeout_seconds = 'secret'\n", {}, "timeout_seconds from " + file},
      {"[engine]\ntimeout_seconds = 5\n", {{"TAVLO_API_TIMEOUT_SECONDS", "secret"}},
       "timeout_seconds from environment variable TAVLO_API_TIMEOUT_SECONDS"},
      {"engine = 5\n", {}, "engine from " + file},
      {"engine = ['u', 5]\n", {}, "engine from " + file},
      {"engine = ['u', 'secret', 't', 'x', true, 'i', 'a', 't', 'c', 's', ['o']]\n", {},
       "timeout_seconds from " + file},
      // Nothing malformed: no warning.
      {"[engine]\ntenant = 'ok'\n", {{"TAVLO_API_TENANT", "\"42\""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_text);
    write(work_ / "tavlo.toml", c.file_text);
    vars_ = c.vars;
    vars_.push_back({"HOME", home_.string()});
    // Records from earlier cases, or from other tests sharing the sink, are discarded before this
    // load.
    records.take();
    load();
    std::vector<std::string> got = records.take();
    if (!c.warning) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "2 _tavlo_rs::api_client: Configuration setting " + *c.warning + tail);
    // The root path is masked so that mkdtemp's random suffix cannot produce or hide a match for
    // "secret" or "42".
    const std::string text = outside_root(got[0]);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("42"), std::string::npos) << text;
  }
}

// A file that cannot be read or is not TOML drops every configured setting,
// the environment's too, so a warning names the file and the reason (with
// the place of a syntax error); it never holds the file's text, and the
// malformed variable lost with the rest is not reported.
TEST_F(ConfigLoad, BrokenFileIsNamedInAWarning) {
  Records& records = Records::installed();
  const std::string file = (work_ / "tavlo.toml").string();
  std::string big = "[engine]\ntenant = 'secret'\n#";
  // The text is resized to exactly 4 MiB, then the newline makes it one byte over the bound.
  big.resize(4u << 20, 'x');
  big += '\n';
  std::string deep = "[engine]\nx = ";
  // The column below is 5 + 128*6: "x = " takes columns 1-4, and each "[{a = " is six characters.
  // So the 129th repetition, whose '[' is the 257th opening, starts at column 773.
  for (int k = 0; k < 300'000; ++k) deep += "[{a = ";
  struct Case {
    std::string text;
    std::optional<std::string> path;  // config_path
    std::string warning;              // after "Configuration file "
  };
  const Case cases[] = {
      {"[engine]\ntenant = 'secret\n", std::nullopt,
       file + " is not valid TOML (unexpected end of line at line 2, column 17)"},
      {"[engine]\nurl = 'https://secret.example'\nurl = 'https://secret.example'\n", std::nullopt,
       file + " is not valid TOML (key or table defined twice at line 3, column 1)"},
      {"[engine]\ntenant = \"\\secret\"\n", std::nullopt,
       file + " is not valid TOML (invalid escape sequence at line 2, column 11)"},
      // The 257th opening is the '[' of the 129th "[{a = ".
      {deep, std::nullopt,
       file + " is not valid TOML (arrays and inline tables nested deeper than 256 levels at line 2, column " +
           std::to_string(5 + 128 * 6) + ")"},
      {big, std::nullopt, file + " cannot be read (larger than 4 MiB)"},
      // A regular file whose reading fails.
      {"", "/proc/self/mem", "/proc/self/mem cannot be read (" + std::string(std::strerror(EIO)) + ")"},
  };
  // These variables are lost along with everything else. The malformed tenant "42" must not add a
  // second warning, since only one record is expected.
  vars_.push_back({"TAVLO_API_TENANT", "42"});
  vars_.push_back({"TAVLO_API_AUTH_TOKEN", "secret"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    write(work_ / "tavlo.toml", c.text);
    records.take();
    // Each broken file yields exactly the defaults and exactly one warning.
    EXPECT_EQ(load(c.path), kDefaults);
    std::vector<std::string> got = records.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "2 _tavlo_rs::api_client: Configuration file " + c.warning +
                          "; using the default configuration");
    EXPECT_EQ(outside_root(got[0]).find("secret"), std::string::npos) << got[0];
  }

  // fs::perms::none removes every permission bit, so an ordinary user gets EACCES and the warning
  // carries that error's text.
  if (::geteuid() != 0) {  // root reads it anyway
    write(work_ / "tavlo.toml", "[engine]\ntenant = 'x'\n");
    fs::permissions(work_ / "tavlo.toml", fs::perms::none);
    records.take();
    EXPECT_EQ(load(), kDefaults);
    EXPECT_EQ(records.take(), std::vector<std::string>{"2 _tavlo_rs::api_client: Configuration file " + file +
                                                       " cannot be read (" + std::strerror(EACCES) +
                                                       "); using the default configuration"});
  }
}

// Two threads race on the first call. Both must see the same cached_client and equal records,
// which shows the configuration is loaded once and shared.
TEST(DefaultConfig, LoadedOnceAndSharedAcrossThreads) {
  std::optional<ac::PyTavloConfig> a, b;
  std::thread t1([&] { a = ac::default_config().config; });
  std::thread t2([&] { b = ac::default_config().config; });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cached_client, b->cached_client);
  EXPECT_EQ(a->config, b->config);
  // Copies share the cache, records are copied.
  ac::PyTavloConfig c = *a;
  c.config.tenant = "changed";
  EXPECT_EQ(c.cached_client, a->cached_client);
  EXPECT_NE(ac::default_config().config->config.tenant, std::optional<std::string>("changed"));
}

}  // namespace
