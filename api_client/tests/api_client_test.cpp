/*
 * Tests build_api_client and its client cache, using a factory that counts HTTP-client builds and
 * keeps their options, plus a temporary store directory holding a tavloctl config file. Copies of
 * one PyTavloConfig share the cached client, while a separately made configuration with equal
 * settings gets its own. The tests also cover the single creation log record and when it arrives
 * relative to the cache lock, one build under concurrent first calls, the provider chosen from the
 * settings and the store, and what a failing or throwing factory leaves behind.
 */
#include "api_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "auth.h"
#include "log/log.h"

namespace {

using namespace tavlo;
using namespace tavlo::api_client;

// Collects message texts for exact checks; on_record lets a test run code from inside the logging
// of one record.
class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level level, std::string_view) const noexcept override { return level <= log::Level::Info; }
  void log(const log::Record& r) override {
    {
      std::lock_guard lock(mu);
      messages.push_back(std::string(r.message));
    }
    // std::exchange empties on_record before the hook runs, so it fires for one record only. It
    // runs after mu is released, so a record logged from inside the hook can take mu again.
    if (auto hook = std::exchange(on_record, nullptr)) hook();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::function<void()> on_record;  // runs once, for the next record
};

CaptureSink& sink() {
  static CaptureSink* s = [] {
    auto* s = new CaptureSink;
    log::set_sink(s);
    log::set_max_level(log::LevelFilter::Trace);
    return s;
  }();
  return *s;
}

class NullHttp : public http::Client {
 public:
  http::SendResult send(const http::Request&) override { return {}; }
};

struct TempStore {
  std::string dir;
  // mkdtemp fills in the XXXXXX of the buffer and returns it; the directory and everything in it
  // are removed on destruction.
  TempStore() {
    char tmpl[] = "/tmp/tavlo-store-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempStore() { std::filesystem::remove_all(dir); }
  void config(const std::string& text) const { std::ofstream(dir + "/config") << text; }
};

// Both callbacks capture this, so a Factory must outlive every build that uses it. The first
// counts calls, keeps the last options and, with fail_http, returns an error and no client. The
// second returns store, which stays empty unless a test sets it.
struct Factory {
  std::atomic<int> http_made{0};
  std::optional<http::ClientOptions> options;
  std::optional<std::string> store;
  bool fail_http = false;
  ClientFactory get() {
    return ClientFactory{[this](const http::ClientOptions& o) {
                           ++http_made;
                           options = o;
                           if (fail_http) return http::ClientResult{nullptr, "no TLS backend"};
                           return http::ClientResult{std::make_shared<NullHttp>(), {}};
                         },
                         [this] { return store; }};
  }
};

TEST(BuildApiClient, BuildsOnceAndCopiesShareTheCache) {
  sink().take();
  Factory f;
  PyTavloConfig config;
  config.config.url = "https://e.example";
  config.config.timeout_seconds = 30;
  config.config.tls_no_verify = true;
  PyTavloConfig copy = config;
  auto a = build_api_client(config, f.get());
  // The copy gets a new ClientFactory from f.get(), yet http_made stays 1, so the copy is served
  // from the cache without calling it.
  auto b = build_api_client(copy, f.get());
  ASSERT_TRUE(a.client) << a.error;
  EXPECT_EQ(a.client, b.client);
  EXPECT_EQ(f.http_made.load(), 1);
  auto logs = sink().take();
  ASSERT_EQ(logs.size(), 1u);
  // auth=none because no token, OAuth setting or store directory is given; tls_verify=false
  // mirrors tls_no_verify.
  EXPECT_EQ(logs[0], "Tavlo API client created \xE2\x80\x94 server=https://e.example, timeout=30s, auth=none, tls_verify=false");
  ASSERT_TRUE(f.options);
  EXPECT_TRUE(f.options->tls_no_verify);
  EXPECT_EQ(f.options->timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(*http::find_header(f.options->default_headers, "content-type"), "application/json");
  // A separate configuration with the same settings gets its own client.
  PyTavloConfig other;
  other.config = config.config;
  EXPECT_NE(build_api_client(other, f.get()).client, a.client);
}

TEST(BuildApiClient, ItsRecordArrivesAfterTheCacheLockIsReleased) {
  // A sink that calls in again with the same configuration (a Python handler
  // making an engine call) finds the client built and its lock free.
  sink().take();
  Factory f;
  PyTavloConfig config;
  std::shared_ptr<TavloApiClient> seen_cached, seen_built;
  // Set before the build, so it runs on the creation record while build_api_client is still under
  // way.
  sink().on_record = [&] {
    seen_cached = cached_api_client(config);
    seen_built = build_api_client(config, f.get()).client;
  };
  auto built = build_api_client(config, f.get());
  ASSERT_TRUE(built.client);
  EXPECT_EQ(seen_cached, built.client);
  EXPECT_EQ(seen_built, built.client);
  // The nested build found the client already cached, so it neither logged again nor made a second
  // HTTP client.
  EXPECT_EQ(sink().take().size(), 1u);
  EXPECT_EQ(f.http_made.load(), 1);
}

TEST(BuildApiClient, ConcurrentFirstCallersGetOneClient) {
  Factory f;
  PyTavloConfig config;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<TavloApiClient>> got(8);
  // Eight threads race on a configuration that has no client yet; all must get the same pointer,
  // and the factory must run only once.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = build_api_client(config, f.get()).client; });
  for (auto& t : threads) t.join();
  for (auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(f.http_made.load(), 1);
}

TEST(BuildApiClient, ProviderChoiceAndLabel) {
  TempStore store;
  // The first file has a 'dev' context with OIDC settings. Cases with an empty store_config keep
  // whatever file is already there, so the first three must stay ahead of the cases that overwrite
  // it.
  store.config(
      "currentContext: dev\n"
      "contexts:\n"
      "  dev:\n"
      "    server: https://dev.example\n"
      "    oidc: {issuer: 'https://id.example', clientId: cli}\n");
  // Worked cases: 'issuer and secret without client id' has no OAuth client id, so the store's
  // 'dev' context gives the tavloctl provider. 'current context missing' names dev, but only prod
  // exists, so the label is none.
  struct Case {
    const char* name;
    std::function<void(TavloClientConfig&)> set;
    std::string store_config;
    const char* label;
  } cases[] = {
      {"static token wins over OAuth", [](auto& c) { c.auth_token = "t"; c.oauth_client_id = "id"; }, "", "static token"},
      {"OAuth without endpoints", [](auto& c) { c.oauth_client_id = "id"; }, "", "OAuth"},
      {"issuer and secret without client id", [](auto& c) { c.oauth_issuer = "i"; c.oauth_client_secret = "s"; }, "",
       "tavloctl credentials"},
      {"current context missing", [](auto&) {}, "currentContext: dev\ncontexts:\n  prod: {}\n", "none"},
      {"no current context", [](auto&) {}, "contexts:\n  prod: {}\n", "none"},
      {"unparsable store", [](auto&) {}, "currentContext: [\n", "none"},
      {"context without oidc", [](auto&) {}, "currentContext: dev\ncontexts:\n  dev: {}\n", "tavloctl credentials"},
  };
  for (const Case& c : cases) {
    if (!c.store_config.empty()) store.config(c.store_config);
    Factory f;
    f.store = store.dir;
    PyTavloConfig config;
    c.set(config.config);
    auto built = build_api_client(config, f.get());
    ASSERT_TRUE(built.client) << c.name;
    EXPECT_EQ(auth_mode_label(*built.client), c.label) << c.name;
  }
}

TEST(BuildApiClient, ProvidersCarryTheirSettings) {
  TempStore store;
  store.config("currentContext: dev\ncontexts:\n  dev:\n    oidc: {issuer: 'https://id.example', clientId: cli}\n");
  Factory f;
  f.store = store.dir;
  PyTavloConfig tavloctl;
  auto t = build_api_client(tavloctl, f.get()).client;
  // With no token or OAuth setting, the store's current context 'dev' supplies the tavloctl
  // provider, and no OAuth provider is made.
  ASSERT_NE(t->tavloctl_provider(), nullptr);
  EXPECT_EQ(t->oauth_provider(), nullptr);
  EXPECT_EQ(t->tavloctl_provider()->context_name(), "dev");
  EXPECT_EQ(t->tavloctl_provider()->store_dir(), store.dir);
  ASSERT_TRUE(t->tavloctl_provider()->oidc());
  EXPECT_EQ(t->tavloctl_provider()->oidc()->client_id, "cli");

  PyTavloConfig oauth;
  oauth.config.oauth_client_id = "svc";
  oauth.config.oauth_token_endpoint = "https://id.example/token";
  oauth.config.oauth_client_secret = "s3";
  // This is an empty list rather than an unset value, and it must come back as an empty list.
  oauth.config.oauth_scopes = std::vector<std::string>{};
  auto o = build_api_client(oauth, f.get()).client;
  ASSERT_NE(o->oauth_provider(), nullptr);
  EXPECT_EQ(o->oauth_provider()->settings().client_id, "svc");
  EXPECT_EQ(o->oauth_provider()->settings().token_endpoint, "https://id.example/token");
  EXPECT_EQ(o->oauth_provider()->settings().client_secret, "s3");
  EXPECT_EQ(o->oauth_provider()->settings().scopes, std::vector<std::string>{});
  EXPECT_FALSE(o->oauth_provider()->settings().issuer);
}

TEST(BuildApiClient, HttpFailureCachesNothingAndPoisonRepeats) {
  Factory f;
  f.fail_http = true;
  PyTavloConfig config;
  // The factory's error comes back as prefixed text and nothing is cached, so the next call runs
  // the factory again.
  auto failed = build_api_client(config, f.get());
  EXPECT_FALSE(failed.client);
  EXPECT_EQ(failed.error, "Failed to create HTTP client: no TLS backend");
  f.fail_http = false;
  EXPECT_TRUE(build_api_client(config, f.get()).client);  // tried again from the start

  PyTavloConfig poisoned;
  ClientFactory throwing{[](const http::ClientOptions&) -> http::ClientResult { throw std::runtime_error("fault"); },
                         [] { return std::optional<std::string>(); }};
  // The exception escapes build_api_client and leaves this configuration's cache lock poisoned.
  // After that, even f's working factory cannot build, and every later call returns the
  // poisoned-lock error.
  EXPECT_THROW(build_api_client(poisoned, throwing), std::runtime_error);
  for (int i = 0; i < 2; ++i) {
    auto r = build_api_client(poisoned, f.get());
    EXPECT_FALSE(r.client);
    EXPECT_EQ(r.error, "Client cache lock poisoned: poisoned lock: another task failed inside");
  }
}

}  // namespace
