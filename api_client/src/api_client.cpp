/*
 * Builds and caches the engine API client of one configuration. build_api_client takes the
 * configuration's cache lock and returns the cached client when there is one. Otherwise
 * build_locked makes the HTTP client through the factory and picks at most one token provider:
 * none with a static token, OAuth when a client id is configured, else the tavloctl store's
 * current context. A throw during the build poisons the cache, and cached_api_client only peeks at
 * it without waiting.
 */
#include "api_client.h"

#include <chrono>
#include <exception>
#include <utility>

#include "log/log.h"
#include "oidc/client_config.h"
#include "store.h"
#include "text/url.h"

#include "auth.h"

namespace tavlo::api_client {

http::ClientOptions http_options_for(const TavloClientConfig& config) {
  http::ClientOptions options;
  options.tls_no_verify = config.tls_no_verify;
  // The largest second count whose milliseconds still fit in int64 (9223372036854775). Clamping to
  // it before multiplying by 1000 keeps a huge configured timeout from overflowing.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  options.timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(config.timeout_seconds, kMaxSeconds)) * 1000);
  options.default_headers = {{"content-type", "application/json"}};
  options.max_redirects = 10;
  options.idle_timeout = std::chrono::seconds(90);
  return options;
}

// Built once as a function-local static and shared. Its store_dir turns any credential_store
// failure into nullopt, which means "no store".
const ClientFactory& ClientFactory::system() {
  static const ClientFactory factory{
      [](const http::ClientOptions& options) { return http::make_curl_client(options); },
      []() -> std::optional<std::string> {
        auto dir = credential_store::store_dir();
        if (!dir) return std::nullopt;
        return std::move(dir).value();
      },
  };
  return factory;
}

void prepare_process() {
  http::prepare_process();
  credential_store::prepare_process();
  // Only touches the factory so that its static is built now, before any later call could first
  // reach it.
  static_cast<void>(ClientFactory::system());
  prepare_config_statics();
}

// Checks the sources in the same order build_locked chose them, so the label matches the provider
// actually present.
std::string auth_mode_label(const TavloApiClient& client) {
  if (client.config().auth_token) return "static token";
  if (client.oauth_provider() != nullptr) return "OAuth";
  if (client.tavloctl_provider() != nullptr) return "tavloctl credentials";
  return "none";
}

namespace {

// The tavloctl provider of the store's current context, or none. Store
// errors are dropped.
std::shared_ptr<TavloctlCredentialsProvider> tavloctl_provider_for(const ClientFactory& factory,
                                                                   const std::shared_ptr<http::Client>& http) {
  // A factory without a store_dir function means there is no store, so there is no tavloctl
  // provider.
  std::optional<std::string> dir = factory.store_dir ? factory.store_dir() : std::nullopt;
  if (!dir) return nullptr;
  auto store = credential_store::load_store_config(*dir);
  if (!store) return nullptr;
  const credential_store::StoreConfig& config = store.value();
  if (!config.current_context) return nullptr;
  auto it = config.contexts.find(*config.current_context);
  if (it == config.contexts.end()) return nullptr;
  // The provider gets the context's name, the store directory, the context's OIDC settings and the
  // shared HTTP client.
  return std::make_shared<TavloctlCredentialsProvider>(it->first, *dir, it->second.oidc, http);
}

BuildResult build_locked(const PyTavloConfig& py_config, const ClientFactory& factory) {
  TavloClientConfig config = py_config.config;
  http::ClientResult made = factory.make_http(http_options_for(config));
  // No client is returned, and build_api_client caches nothing then, so the next call tries again.
  if (!made.client) return BuildResult{nullptr, "Failed to create HTTP client: " + made.error};

  std::shared_ptr<OAuthTokenProvider> oauth;
  std::shared_ptr<TavloctlCredentialsProvider> tavloctl;
  // A static token outranks both providers in resolve_auth, so neither is built.
  if (config.auth_token) {
    // The static token decides; no provider.
  } else if (config.oauth_client_id) {
    oidc::OidcClientConfig settings;
    settings.client_id = *config.oauth_client_id;
    settings.issuer = config.oauth_issuer;
    settings.token_endpoint = config.oauth_token_endpoint;
    settings.authorize_endpoint = config.oauth_authorize_endpoint;
    settings.client_secret = config.oauth_client_secret;
    settings.scopes = config.oauth_scopes;
    oauth = std::make_shared<OAuthTokenProvider>(std::move(settings), made.client);
  } else {
    tavloctl = tavloctl_provider_for(factory, made.client);
  }

  auto client = std::make_shared<TavloApiClient>(std::move(config), std::move(oauth), std::move(tavloctl),
                                                 std::move(made.client));
  // The URL's password is masked. tls_verify is logged as the inverse of tls_no_verify.
  TAVLO_LOG_INFO(kLogTarget, "Tavlo API client created \xE2\x80\x94 server={}, timeout={}s, auth={}, tls_verify={}",
                 mask_url_password(client->config().url), client->config().timeout_seconds, auth_mode_label(*client),
                 client->config().tls_no_verify ? "false" : "true");
  return BuildResult{client, {}};
}

}  // namespace

std::shared_ptr<TavloApiClient> cached_api_client(const PyTavloConfig& config) {
  ClientCache& cache = *config.cached_client;
  // Does not wait: while another thread holds the lock, for example during a build, the caller
  // gets null.
  sync::Lock lock(cache.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  return cache.client;
}

BuildResult build_api_client(const PyTavloConfig& config, const ClientFactory& factory) {
  ClientCache& cache = *config.cached_client;
  // Records of the build ("Tavlo API client created") reach the sink after
  // the lock is released: a handler that calls in again must not find it held.
  sync::Lock lock(cache.mutex);
  // Set when an earlier build threw while holding this lock.
  if (cache.poisoned)
    return BuildResult{nullptr, "Client cache lock poisoned: poisoned lock: another task failed inside"};
  // Once a client is built, every later call shares that same client and nothing is rebuilt.
  if (cache.client) return BuildResult{cache.client, {}};
  BuildResult built;
  try {
    built = build_locked(config, factory);
  } catch (...) {
    // An internal fault while holding the cache: later calls refuse it.
    cache.poisoned = true;
    throw;
  }
  // Only a success is cached; a failed build leaves the slot empty for a retry.
  if (built.client) cache.client = built.client;
  return built;
}

}  // namespace tavlo::api_client
