#include "engine_request.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "json/writer.h"
#include "log/log.h"
#include "node_serialization/graph_writer.h"
#include "text/debug_quote.h"
#include "text/url.h"

#include "auth.h"

namespace tavlo::api_client {

std::string_view format_log_name(ResponseFormat format) {
  switch (format) {
    case ResponseFormat::Json: return "Json";
    case ResponseFormat::Csv: return "Csv";
    case ResponseFormat::Table: return "Table";
    case ResponseFormat::Parquet: return "Parquet";
  }
  return "Json";
}

std::string_view format_accept(ResponseFormat format) {
  switch (format) {
    case ResponseFormat::Json: return "application/json";
    case ResponseFormat::Csv: return "text/csv";
    case ResponseFormat::Table: return "text/plain";
    case ResponseFormat::Parquet: return "application/parquet";
  }
  return "application/json";
}

FormatResult parse_output_format(std::string_view text) {
  // Only ASCII letters can lower-case into the four names (no non-ASCII
  // character lower-cases to j, s, o, n, c, v, t, a, b, l, e, p, r, q or u
  // alone), so ASCII lower-casing decides the same as Unicode's.
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  FormatResult out;
  if (lowered == "json")
    out.format = ResponseFormat::Json;
  else if (lowered == "csv")
    out.format = ResponseFormat::Csv;
  else if (lowered == "table")
    out.format = ResponseFormat::Table;
  else if (lowered == "parquet")
    out.format = ResponseFormat::Parquet;
  else
    out.error = "Invalid response format: " + std::string(text) + ". Must be one of: json, csv, table, parquet";
  return out;
}

std::string request_url(std::string_view base_url) {
  // First what the URL parser drops before it reads a URL (so the base URL
  // that was checked is the one joined): C0 controls and spaces at either
  // end, and every tab and newline. Then the trailing slashes.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!base_url.empty() && c0_or_space(base_url.front())) base_url.remove_prefix(1);
  while (!base_url.empty() && c0_or_space(base_url.back())) base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + 24);
  for (char c : base_url)
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/v1/calculate/single";
  return url;
}

namespace {

// The request URL of a base URL as joined, not parsed: for text that does
// not parse, and for a base URL that is refused.
EngineUrl unparsed_engine_url(std::string_view base_url) {
  EngineUrl out;
  out.text = request_url(base_url);
  out.shown = http::mask_url_credentials(out.text);
  return out;
}

}  // namespace

EngineUrl engine_url(std::string_view base_url) {
  // Sent, logged and reported as the URL parser serializes it, so the host
  // shown is the host connected to; text that does not parse is kept and
  // fails as a build error when sent.
  EngineUrl out = unparsed_engine_url(base_url);
  out.checked = http::CheckedUrl::parse(out.text);
  if (!out.checked) return out;
  out.text = out.checked->text();
  // An http or https URL always has an authority, so without a password
  // there is nothing to mask; other text is masked as it looks.
  bool plain = !out.checked->has_password() && (out.checked->scheme() == "http" || out.checked->scheme() == "https");
  out.shown = plain ? out.text : http::mask_url_credentials(out.text);
  return out;
}

std::optional<std::string> base_url_fault(std::string_view base_url) {
  UrlParseResult parsed = parse_url(base_url);
  if (!parsed.url) return std::move(parsed.error);
  // "/api/v1/calculate/single" would be joined to the query or fragment, and
  // the request would go to the base URL's path.
  if (parsed.url->query) return std::string("a base URL cannot have a query");
  if (parsed.url->fragment) return std::string("a base URL cannot have a fragment");
  return std::nullopt;
}

BodyResult write_request_body(const std::vector<Node>& nodes, std::string_view target, const ParamMap& params,
                              const std::optional<std::string>& output) {
  json::Writer w = json::Writer::compact();
  w.begin_object();
  w.key("graph_nodes");
  w.begin_array();
  for (const Node& node : nodes) {
    if (auto error = write_node(w, node)) return BodyResult{std::nullopt, error->message};
  }
  w.end_array();
  w.member_string("target_node_name", target);
  write_params_entry(w, params);
  if (output) write_optional_string_entry(w, "output", output);
  w.end_object();
  return BodyResult{std::move(w).take(), {}};
}

namespace {

std::string param_names_list(const ParamMap& params) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, name);
  }
  out += "]";
  return out;
}

std::string response_charset(const http::Response& response) {
  const std::string* type = response.header("content-type");
  return type ? http::content_type_charset(*type) : std::string();
}

EngineOutcome failure(std::string text) {
  EngineOutcome out;
  out.error = std::move(text);
  return out;
}

}  // namespace

EngineOutcome read_answer(http::Response&& response, ResponseFormat format) {
  EngineResult result;
  switch (format) {
    case ResponseFormat::Json:
      result.kind = EngineResult::Kind::Json;
      result.data = std::move(response.body);
      break;
    case ResponseFormat::Csv:
    case ResponseFormat::Table:
      result.kind = EngineResult::Kind::Text;
      result.data = http::decode_owned_text(std::move(response.body), response_charset(response));
      break;
    case ResponseFormat::Parquet:
      result.kind = EngineResult::Kind::Bytes;
      result.data = std::move(response.body);
      result.in_sink = response.body_in_sink;
      break;
  }
  EngineOutcome out;
  out.result = std::move(result);
  return out;
}

EngineOutcome execute_request(const std::shared_ptr<TavloApiClient>& client, std::vector<Node> nodes,
                              std::string target_node_name, ParamMap params, std::optional<std::string> output,
                              ResponseFormat format, const ExecuteOptions& options, http::BodySink* bytes_sink) {
  // 1. URL: the configured one was checked when its configuration was made
  // and read when the client was built; a per-call one is checked and read
  // here. A per-call URL that is refused fails as a build error before
  // anything is sent; the error names it as the caller gave it (the URL
  // joined from it is never requested), the log records as joined.
  std::optional<EngineUrl> per_call;
  std::optional<std::string> failed;
  if (options.url) {
    if (std::optional<std::string> fault = base_url_fault(*options.url)) {
      per_call = unparsed_engine_url(*options.url);
      http::Error refused;
      refused.kind = http::ErrorKind::Builder;
      refused.url = *options.url;
      refused.detail = std::move(*fault);
      failed = refused.to_string();
    } else {
      per_call = engine_url(*options.url);
    }
  }
  const EngineUrl& url = per_call ? *per_call : client->configured_engine_url();
  const std::string& shown_url = url.shown;

  // 2. Log records.
  TAVLO_LOG_INFO(kLogTarget, "POST {} \xE2\x80\x94 target={}, nodes={}, format={}", shown_url, target_node_name,
                 nodes.size(), format_log_name(format));
  if (!params.empty() && log::enabled(log::Level::Debug, kLogTarget))
    log::write(log::Level::Debug, kLogTarget, "  params: " + param_names_list(params), __FILE__, __LINE__);

  // 3-5. Request, body, timeout. A failure here is kept and reported when
  // the request would be sent.
  http::Request request;
  request.method = "POST";
  if (url.checked)
    request.checked_url = url.checked;
  else
    request.url = url.text;
  if (format == ResponseFormat::Parquet) request.body_sink = bytes_sink;
  BodyResult body = write_request_body(nodes, target_node_name, params, output);
  if (body.body) {
    request.body = std::move(*body.body);
  } else if (!failed) {
    failed = "builder error: " + body.error;
  }
  request.headers.reserve(4);
  request.headers.push_back({"content-type", "application/json"});
  if (options.timeout) {
    constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*options.timeout, kMaxSeconds)) * 1000);
  }

  // 6. Authorization, always asked, even for a request that cannot be sent.
  AuthResult auth = resolve_auth(options.api_token, client->config().auth_token, client->oauth_provider(),
                                 client->tavloctl_provider());
  if (auth.is_error()) return failure(std::move(auth.text));
  if (auth.is_header()) request.headers.push_back({"authorization", std::move(auth.text)});

  // 7-8. Tenant and Accept. The HTTP client refuses an invalid tenant value
  // as a build failure when sending.
  if (client->config().tenant) request.headers.push_back({"x-tenant-id", *client->config().tenant});
  request.headers.push_back({"accept", std::string(format_accept(format))});

  // 10. Send.
  http::SendResult sent;
  std::string failure_text;
  if (failed) {
    failure_text = *failed;
  } else {
    sent = client->http().send(request);
    bool head_arrived = sent.ok() || sent.error.status != 0;
    if (!head_arrived) failure_text = sent.error.to_string();
  }
  if (!failure_text.empty()) {
    TAVLO_LOG_WARN(kLogTarget, "Request to {} failed: {}", shown_url, failure_text);
    return failure("Request failed: " + failure_text);
  }

  int status = sent.ok() ? sent.response->status : sent.error.status;
  TAVLO_LOG_DEBUG(kLogTarget, "Response from {} \xE2\x80\x94 status={}", shown_url, http::status_text(status));

  // 12. Status.
  if (status < 200 || status > 299) {
    std::string status_text = http::status_text(status);
    std::string text = sent.ok() ? http::decode_text(sent.response->body, response_charset(*sent.response))
                                 : std::string("Unknown error");
    TAVLO_LOG_WARN(kLogTarget, "API request failed \xE2\x80\x94 url={}, status={}, body={}", shown_url, status_text,
                   text);
    return failure("API request failed with status " + status_text + ": " + text);
  }

  // 13. Answer by format; a body that could not be read fails by format.
  if (!sent.ok()) {
    std::string reason = sent.error.to_string();
    switch (format) {
      case ResponseFormat::Json: return failure(std::string(kJsonParseFailed) + reason);
      case ResponseFormat::Csv:
      case ResponseFormat::Table: return failure("Failed to read response text: " + reason);
      case ResponseFormat::Parquet: return failure("Failed to read response bytes: " + reason);
    }
  }
  return read_answer(std::move(*sent.response), format);
}

}  // namespace tavlo::api_client
