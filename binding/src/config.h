// The Python class TavloConfig: the engine client's configuration with its
// lazily built, shared API client cache.
//
// Other code takes a configuration object's value with
// py::extract<TavloConfigClass>(obj) (record copied, client cache shared) and
// tests the type with py::type<TavloConfigClass>().
#pragma once

// The engine client's header of the same name, named by its path so that
// it is not taken for this file.
#include "../../api_client/src/config.h"
#include "glue.h"

namespace tavlo::py {

struct TavloConfigClass {
  using Value = api_client::PyTavloConfig;
  static constexpr const char* name = "TavloConfig";
  static constexpr const char* doc =
      "TavloConfig(url=None, timeout_seconds=None, auth_token=None, tenant=None, config_path=None, "
      "tls_no_verify=None, oauth_client_id=None, oauth_client_secret=None, oauth_issuer=None, "
      "oauth_authorize_endpoint=None, oauth_token_endpoint=None, oauth_scopes=None)\n"
      "--\n"
      "\n"
      "Python wrapper for `TavloClientConfig`, the settings of the Tavlo Engine client.\n"
      "\n"
      "Each argument that is not None overrides the configuration loaded from the TOML\n"
      "file (`config_path`, else `tavlo.toml`, else `~/.tavlo/config.toml`, table\n"
      "`[engine]`), the `TAVLO_API_*` environment variables and the built-in defaults.\n"
      "\n"
      "The `cached_client` field lazily holds the API client, so that the HTTP client,\n"
      "the asynchronous runtime and the OAuth token provider are reused across\n"
      "`execute()` calls. The cache handle has three layers:\n"
      "\n"
      "- an outer shared, reference-counted handle, shared by every copy of this\n"
      "  configuration;\n"
      "- a lock around an optional slot, filled once on first use and held for the\n"
      "  whole first build of the client;\n"
      "- inside the slot, a shared, reference-counted API client, so that several\n"
      "  callers can use the same client at once.\n"
      "\n"
      "**Note:** the cached client is not invalidated if the configuration is changed\n"
      "after construction. Users who need different settings should create a new\n"
      "`TavloConfig`.";
  static const ClassDef def;
};

}  // namespace tavlo::py
