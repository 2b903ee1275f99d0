// The engine client's configuration: the record of settings, its layered
// loader (defaults, one TOML file, TAVLO_API_* environment variables, and the
// tavloctl store's server as the URL of last resort) and the process-wide
// default configuration.
//
//   namespace ac = tavlo::api_client;
//   ac::TavloClientConfig c = ac::load_config(std::nullopt);   // never fails
//   auto d = ac::default_config();                             // loaded once
//   if (!d.config) throw std::runtime_error(d.error);
//   std::shared_ptr<ac::ClientCache> cache = d.config->cached_client;
//
// The loader never fails: an unreadable, oversized or invalid file, or any
// malformed value, gives the built-in default record, with one warning on
// the api_client target that says why: the file and the reason (the line and
// column of a syntax error), or the malformed setting and its source. It
// never holds the file's text or a setting's value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/lock.h"

namespace tavlo::api_client {

// The built-in server URL, used when nothing configures one.
inline constexpr const char* kDefaultApiUrl = "https://engine.tavlo.io";
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 120;

// Every setting of the engine client. Fields in declaration order, which is
// also the order of the positional (array) form of the `engine` table.
struct TavloClientConfig {
  std::string url = kDefaultApiUrl;
  std::uint64_t timeout_seconds = kDefaultTimeoutSeconds;
  std::optional<std::string> auth_token;
  std::optional<std::string> tenant;
  bool tls_no_verify = false;
  std::optional<std::string> oauth_issuer;
  std::optional<std::string> oauth_authorize_endpoint;
  std::optional<std::string> oauth_token_endpoint;
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> oauth_client_secret;
  std::optional<std::vector<std::string>> oauth_scopes;

  bool operator==(const TavloClientConfig&) const = default;
};

// Defined with the API client (api_client.h).
class TavloApiClient;

// The lazily built API client of one configuration, shared by all copies of
// that configuration. Hold `mutex` while reading `client` and for the whole
// first build. `poisoned` is set (under the mutex) when a build stopped with
// an exception while holding it; later calls then refuse the cache.
struct ClientCache {
  sync::Mutex mutex;
  std::shared_ptr<TavloApiClient> client;
  bool poisoned = false;
};

// The value behind the Python class TavloConfig: the record and the client
// cache. Copying copies the record and shares the cache.
struct PyTavloConfig {
  TavloClientConfig config;
  std::shared_ptr<ClientCache> cached_client = std::make_shared<ClientCache>();
};

// Where the loader reads the process state from; tests replace it.
struct ConfigEnvironment {
  // A snapshot of the environment as (name, value) byte strings, in the
  // environment's order. Other variables than HOME and those beginning with
  // TAVLO_API_ may be left out; the system's snapshot leaves them out.
  std::function<std::vector<std::pair<std::string, std::string>>()> variables;
  // The current user's home directory from the user database, if any.
  std::function<std::optional<std::string>()> user_db_home;
  // The absolute working directory, if it can be determined.
  std::function<std::optional<std::string>()> working_dir;

  static const ConfigEnvironment& system();
};

// Builds the process-wide ConfigEnvironment::system() and the default
// configuration's slot (not the configuration: the first default_config()
// loads it). Part of prepare_process().
void prepare_config_statics();

// Loads the configuration afresh from the layered sources. `config_path`
// names the file (taken literally; a relative name is looked up in the
// working directory and then in each parent); without it "tavlo.toml" in the
// working directory, else ~/.tavlo/config.toml.
TavloClientConfig load_config(const std::optional<std::string>& config_path,
                              const ConfigEnvironment& env = ConfigEnvironment::system());

// The process-wide default configuration or, when its lock is poisoned, the
// error text "Default config lock poisoned: ...".
struct DefaultConfigResult {
  std::optional<PyTavloConfig> config;
  std::string error;
};

// A copy of the process-wide default configuration, loaded by the first call
// (under one process-wide lock) and never reloaded. Copies share its cache.
DefaultConfigResult default_config();

// The default configuration when it is already loaded, without waiting for
// any lock (nullopt otherwise: call default_config()).
std::optional<PyTavloConfig> loaded_default_config();

}  // namespace tavlo::api_client
