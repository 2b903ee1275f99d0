// The tavloctl credential store: the store directory under the user's home,
// its configuration file with the contexts, and one credentials file per
// context (with migration of the older single credentials file).
//
// Typical use by the engine client:
//
//   namespace cs = tavlo::credential_store;
//   auto dir = cs::store_dir();                      // ~/.tavloctl
//   if (!dir) return;                                // no home: no store
//   auto config = cs::load_store_config(dir.value());
//   if (!config || !config.value().current_context) return;
//   const std::string& name = *config.value().current_context;
//   auto it = config.value().contexts.find(name);    // server, oidc settings
//   auto creds = cs::load_context_credentials(dir.value(), name);
//   if (creds && creds.value() && cs::token_needs_refresh(*creds.value())) {
//       // refresh with cs::oidc_settings_for_context(*it->second.oidc, std::nullopt),
//       // then build a new record with cs::expires_at_from_now(expires_in) and
//       auto saved = cs::save_context_credentials(dir.value(), name, fresh);
//   }
//
// Errors come back as StoreError values (see store_error.h); show them with
// display(). Every file operation takes an optional FileSystem so tests can
// replace single system calls; the environment is likewise injectable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "file_system.h"
#include "oidc/client_config.h"
#include "store_error.h"

namespace tavlo::credential_store {

// ---- Store location ----

// Where the home directory comes from. The defaults read the process
// environment (HOME) and the user database entry of the real user id.
struct Environment {
    std::function<std::optional<std::string>(const char* name)> getenv;
    std::function<std::optional<std::string>()> user_db_home;

    static const Environment& system();
};

// Builds the process-wide Environment::system() and FileSystem::system()
// now. A fork() must find neither half built: a child that needs a static
// that another thread was building when the fork came waits for ever. The
// Python module calls this at import, before any call can run without the
// interpreter lock; later calls do nothing.
void prepare_process();

// The store directory: <home>/.tavloctl. Reads the environment on every
// call and touches no file. Fails with Message "cannot determine home directory".
Result<std::string> store_dir(const Environment& env = Environment::system());

// Joins one path component with "/", without doubling a trailing separator.
std::string join_path(std::string_view base, std::string_view component);

// Whether a context name can name a file directly inside the credentials
// directory: not empty, not "." or "..", no "/" and no NUL byte.
bool is_valid_context_name(std::string_view name);

// ---- Configuration file (<store>/config) ----

struct ContextAuth {
    std::optional<std::string> token;
    std::optional<std::string> token_command;
};

struct ContextOidc {
    std::string issuer;
    std::string client_id;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::string> client_secret;
};

struct ContextConfig {
    std::optional<std::string> server;
    std::optional<std::string> default_tenant;
    std::optional<ContextOidc> oidc;
    std::optional<ContextAuth> auth;
};

struct StoreConfig {
    std::optional<std::string> current_context;
    std::map<std::string, ContextConfig> contexts;  // ordered by name bytes
};

// Reads <store_dir>/config. A missing file gives an empty configuration.
Result<StoreConfig> load_store_config(const std::string& store_dir,
                                      FileSystem& fs = FileSystem::system());

// Parses the text of a configuration file (no byte-order mark); the error is
// the YAML reader's.
std::variant<StoreConfig, YamlReadError> parse_store_config(std::string_view text);

// The OpenID Connect settings for a context: issuer, client id and scopes
// from the record; the secret only from `client_secret`; no endpoints.
oidc::OidcClientConfig oidc_settings_for_context(const ContextOidc& oidc,
                                                 const std::optional<std::string>& client_secret);

// ---- Credentials ----

struct StoredCredentials {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> expires_at;  // RFC 3339 text, see refresh.h

    bool operator==(const StoredCredentials&) const = default;
};

// Reads a context's credentials, migrating an older single credentials file
// first. Gives nullopt when the context has no credentials file.
Result<std::optional<StoredCredentials>> load_context_credentials(
    const std::string& store_dir, std::string_view context, FileSystem& fs = FileSystem::system());

// Replaces a context's credentials file atomically (mode 0600) in a
// credentials directory of mode 0700 owned by the current user.
Result<void> save_context_credentials(const std::string& store_dir, std::string_view context,
                                      const StoredCredentials& credentials,
                                      FileSystem& fs = FileSystem::system());

// Creates <store_dir>/credentials (with missing parents), makes it 0700 and
// returns its path. Refuses a directory owned by another user.
Result<std::string> ensure_credentials_dir(const std::string& store_dir,
                                           FileSystem& fs = FileSystem::system());

// Converts an older single file <store_dir>/credentials into one file per
// context. Does nothing when there is no such regular file. On failure the
// older file stays in place.
Result<void> migrate_legacy_credentials(const std::string& store_dir,
                                        FileSystem& fs = FileSystem::system());

// The YAML text of one credentials record, as the store writes it.
std::variant<std::string, YamlWriteError> write_stored_credentials(const StoredCredentials& c);

// Parses the text of one credentials file (no byte-order mark).
std::variant<StoredCredentials, YamlReadError> parse_stored_credentials(std::string_view text);

// ---- Atomic replacement ----

// Writes `contents` to a fresh temporary file (mode 0600, created
// exclusively) in the target's directory, syncs it, renames it over `path`
// and syncs the directory. Changes no permission bits of the target.
Result<void> write_file_atomically(const std::string& path, std::string_view contents,
                                   FileSystem& fs = FileSystem::system());

}  // namespace tavlo::credential_store
