// The Python class TavloConfig.
#include "config.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_client.h"  // base_url_fault
#include "log_bridge.h"
#include "text/url.h"

namespace tavlo::py {
namespace {

using api_client::PyTavloConfig;
using api_client::TavloClientConfig;

// A sequence of str (list, tuple, ...); a str itself is refused.
std::vector<std::string> to_scopes(PyObject* obj) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) raise_conversion_error(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) raise_current();
  std::vector<std::string> scopes;
  scopes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::checked(PySequence_GetItem(obj, i));
    scopes.emplace_back(to_str(item.get()));
  }
  return scopes;
}

PyTavloConfig config_new(Args& a) {
  // Arguments first, in parameter order, so that a wrong one fails before
  // anything is read.
  std::optional<std::string> url = a.opt_string(0);
  std::optional<std::size_t> timeout_seconds = a.opt_index(1);
  std::optional<std::string> auth_token = a.opt_string(2);
  std::optional<std::string> tenant = a.opt_string(3);
  std::optional<std::string> config_path = a.opt_string(4);
  std::optional<bool> tls_no_verify = a.opt_flag(5);
  std::optional<std::string> oauth_client_id = a.opt_string(6);
  std::optional<std::string> oauth_client_secret = a.opt_string(7);
  std::optional<std::string> oauth_issuer = a.opt_string(8);
  std::optional<std::string> oauth_authorize_endpoint = a.opt_string(9);
  std::optional<std::string> oauth_token_endpoint = a.opt_string(10);
  std::optional<std::vector<std::string>> oauth_scopes = a.opt(11, to_scopes);

  // The load may log (a malformed setting); a signal handler's exception
  // raised in a handler then is raised here.
  KeptInterrupts kept;
  TavloClientConfig c = kept.finish([&] { return api_client::load_config(config_path); });
  if (url) c.url = std::move(*url);
  if (timeout_seconds) c.timeout_seconds = *timeout_seconds;
  if (auth_token) c.auth_token = std::move(auth_token);
  if (tenant) c.tenant = std::move(tenant);
  if (tls_no_verify) c.tls_no_verify = *tls_no_verify;
  if (oauth_client_id) c.oauth_client_id = std::move(oauth_client_id);
  if (oauth_client_secret) c.oauth_client_secret = std::move(oauth_client_secret);
  if (oauth_issuer) c.oauth_issuer = std::move(oauth_issuer);
  if (oauth_authorize_endpoint) c.oauth_authorize_endpoint = std::move(oauth_authorize_endpoint);
  if (oauth_token_endpoint) c.oauth_token_endpoint = std::move(oauth_token_endpoint);
  if (oauth_scopes) c.oauth_scopes = std::move(oauth_scopes);

  // The URL is checked wherever it came from, and kept as it was written.
  if (std::optional<std::string> fault = api_client::base_url_fault(c.url))
    raise(PyExc_ValueError, "Invalid API URL: " + *fault);

  return PyTavloConfig{std::move(c), std::make_shared<api_client::ClientCache>()};
}

std::string_view get_url(const PyTavloConfig& v) { return v.config.url; }
std::uint64_t get_timeout_seconds(const PyTavloConfig& v) { return v.config.timeout_seconds; }
std::optional<std::string_view> get_auth_token(const PyTavloConfig& v) {
  if (!v.config.auth_token) return std::nullopt;
  return std::string_view(*v.config.auth_token);
}
std::optional<std::string_view> get_tenant(const PyTavloConfig& v) {
  if (!v.config.tenant) return std::nullopt;
  return std::string_view(*v.config.tenant);
}
bool get_tls_no_verify(const PyTavloConfig& v) { return v.config.tls_no_verify; }

// The token and the URL's password are shown as '***'; the client secret and
// the other OAuth settings are not shown at all.
std::string config_repr(const PyTavloConfig& v) {
  const TavloClientConfig& c = v.config;
  std::string out = "TavloConfig(url='";
  out += mask_url_password(c.url);
  out += "', timeout_seconds=";
  out += std::to_string(c.timeout_seconds);
  out += ", auth_token=";
  out += c.auth_token ? "'***'" : "None";
  out += ", tenant=";
  if (c.tenant) {
    out += '\'';
    out += *c.tenant;
    out += '\'';
  } else {
    out += "None";
  }
  out += ", tls_no_verify=";
  out += c.tls_no_verify ? "true" : "false";
  out += ", oauth=";
  out += c.oauth_client_id ? "configured" : "None";
  out += ")";
  return out;
}

}  // namespace

const ClassDef TavloConfigClass::def = {
    .properties =
        {
            property<TavloConfigClass, &get_url>("url", ""),
            property<TavloConfigClass, &get_timeout_seconds>("timeout_seconds", ""),
            property<TavloConfigClass, &get_auth_token>("auth_token", ""),
            property<TavloConfigClass, &get_tenant>("tenant", ""),
            property<TavloConfigClass, &get_tls_no_verify>("tls_no_verify", ""),
        },
    .slots = {ctor<TavloConfigClass, &config_new>(), repr<TavloConfigClass, &config_repr>()},
};

}  // namespace tavlo::py
