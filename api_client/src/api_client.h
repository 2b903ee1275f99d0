// The engine API client of one configuration, and its per-configuration
// cache.
//
//   auto made = api_client::build_api_client(py_config);   // cached in py_config.cached_client
//   if (!made.client) throw std::runtime_error("Failed to create API client: " + made.error);
//
// A TavloApiClient is shared by reference count between the cache and the
// requests that run with it. After it is built only the token caches inside
// its providers change (each under its provider's own lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "http/http.h"

namespace tavlo::api_client {

// Defined with the authentication chain (auth.h).
class OAuthTokenProvider;
class TavloctlCredentialsProvider;

inline constexpr const char* kLogTarget = "_tavlo_rs::api_client";

// The per-call options of one engine request.
struct ExecuteOptions {
  std::optional<std::string> url;        // replaces the configured base URL
  std::optional<std::string> api_token;  // sent unchanged as the Authorization value
  std::optional<std::uint64_t> timeout;  // whole seconds, total; replaces the configured one
};

// The engine request URL of a base URL, read once: the text the HTTP client
// is handed, and the same with any password masked for records and errors.
struct EngineUrl {
  std::string text;   // the parser's serialization, or the text as joined when it does not parse
  std::string shown;  // `text` with the password of its user part masked
  std::shared_ptr<const http::CheckedUrl> checked;  // when it parsed
};

// The base URL with every trailing "/" removed, then "/api/v1/calculate/single",
// parsed and serialized.
EngineUrl engine_url(std::string_view base_url);

// Why `base_url` cannot be an engine base URL, or none when it can: the URL
// parser's description when it does not parse, else "a base URL cannot have
// a query" or "a base URL cannot have a fragment" when it has one, even an
// empty one ("http://h/?", "http://h/#"), since the request path would be
// joined after it. TavloConfig refuses a configured URL with a fault; a
// per-call URL with one fails its request before anything is sent.
std::optional<std::string> base_url_fault(std::string_view base_url);

class TavloApiClient {
 public:
  TavloApiClient(TavloClientConfig config, std::shared_ptr<OAuthTokenProvider> oauth,
                 std::shared_ptr<TavloctlCredentialsProvider> tavloctl, std::shared_ptr<http::Client> http)
      : config_(std::move(config)),
        oauth_(std::move(oauth)),
        tavloctl_(std::move(tavloctl)),
        http_(std::move(http)),
        engine_url_(engine_url(config_.url)) {}

  const TavloClientConfig& config() const { return config_; }
  // The request URL of the configured base URL, read when the client was built.
  const EngineUrl& configured_engine_url() const { return engine_url_; }
  // At most one provider is present; neither when the configuration has a
  // static token.
  OAuthTokenProvider* oauth_provider() const { return oauth_.get(); }
  TavloctlCredentialsProvider* tavloctl_provider() const { return tavloctl_.get(); }
  http::Client& http() const { return *http_; }
  const std::shared_ptr<http::Client>& http_shared() const { return http_; }

 private:
  TavloClientConfig config_;
  std::shared_ptr<OAuthTokenProvider> oauth_;
  std::shared_ptr<TavloctlCredentialsProvider> tavloctl_;
  std::shared_ptr<http::Client> http_;
  EngineUrl engine_url_;
};

// The HTTP client settings of a configuration: default header
// "content-type: application/json", the configured total timeout, certificate
// verification unless tls_no_verify.
http::ClientOptions http_options_for(const TavloClientConfig& config);

// Where build_api_client gets its HTTP client and the store from; tests
// replace them.
struct ClientFactory {
  std::function<http::ClientResult(const http::ClientOptions&)> make_http;
  std::function<std::optional<std::string>()> store_dir;  // nullopt: no store
  static const ClientFactory& system();
};

// Builds now every process-wide static that a call may first reach with the
// interpreter lock released: the HTTP layer's set-up (http::prepare_process),
// the store's environment and file system, the client factory, the
// configuration environment and the default configuration's slot. A fork()
// must find none of them half built: a child that needs a static another
// thread was building when the fork came waits for ever. The Python module
// calls this at import, with the interpreter lock held; later calls do
// nothing.
void prepare_process();

struct BuildResult {
  std::shared_ptr<TavloApiClient> client;  // null on failure
  std::string error;
};

// The configuration's cached client, built on the first call (under the
// cache's lock, which is held for the whole build). Errors:
// "Client cache lock poisoned: poisoned lock: another task failed inside",
// "Failed to create HTTP client: {}".
BuildResult build_api_client(const PyTavloConfig& config,
                             const ClientFactory& factory = ClientFactory::system());

// The configuration's cached client when it is built and its lock is free at
// once; null otherwise (then call build_api_client). Never waits.
std::shared_ptr<TavloApiClient> cached_api_client(const PyTavloConfig& config);

// The authentication mode label of the log record: "static token", "OAuth",
// "tavloctl credentials" or "none".
std::string auth_mode_label(const TavloApiClient& client);

}  // namespace tavlo::api_client
