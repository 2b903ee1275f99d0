// One pipeline run on the engine: POST of the node list, the target node
// name, the parameters and an optional output writer to
// "<base>/api/v1/calculate/single", and the answer read in the requested
// format. No Python here; the bindings run `execute_request` through
// runtime::block_on_shared with the interpreter lock released, and turn a
// JSON answer's text into Python objects after taking the lock back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_client.h"
#include "dsl/node.h"
#include "dsl/source_nodes.h"

namespace tavlo::api_client {

enum class ResponseFormat : std::uint8_t { Json, Csv, Table, Parquet };

// "Json", "Csv", "Table", "Parquet".
std::string_view format_log_name(ResponseFormat format);
// "application/json", "text/csv", "text/plain", "application/parquet".
std::string_view format_accept(ResponseFormat format);

struct FormatResult {
  std::optional<ResponseFormat> format;
  std::string error;  // "Invalid response format: {}. Must be one of: json, csv, table, parquet"
};
// Case-insensitive, untrimmed: "json", "csv", "table", "parquet".
FormatResult parse_output_format(std::string_view text);

// Parameter name to value, in ascending byte order of the names.
using ParamMap = HttpParams;

// The answer of a successful request: the body as received (Json: JSON text,
// not yet read; Bytes), or the decoded body (Text: UTF-8). The response's
// buffer is moved in, never copied.
struct EngineResult {
  enum class Kind : std::uint8_t { Json, Text, Bytes };
  Kind kind = Kind::Json;
  std::string data;       // empty when in_sink
  bool in_sink = false;  // Bytes: the whole body went to the request's bytes sink
};

struct EngineOutcome {
  std::optional<EngineResult> result;
  std::string error;  // when result is empty

  bool ok() const { return result.has_value(); }
};

// The base URL without what the URL parser drops (C0 controls and spaces at
// either end, tabs and newlines anywhere), then without every trailing "/",
// then "/api/v1/calculate/single".
std::string request_url(std::string_view base_url);

struct BodyResult {
  std::optional<std::string> body;
  std::string error;  // a node that could not be written
};
// The compact request body: "graph_nodes", "target_node_name", "params"
// (always), then "output" when given.
BodyResult write_request_body(const std::vector<Node>& nodes, std::string_view target,
                              const ParamMap& params, const std::optional<std::string>& output);

// Runs one request to completion on the calling thread (blocking). Errors:
// the authentication chain's text; "Request failed: {}"; "API request failed
// with status {}: {}"; "Failed to parse JSON response: {}" (an unreadable
// body; the caller reports JSON text that does not parse the same way,
// kJsonParseFailed); "Failed to read response text: {}"; "Failed to read
// response bytes: {}".
// A Parquet answer of announced length goes to `bytes_sink` when given.
EngineOutcome execute_request(const std::shared_ptr<TavloApiClient>& client, std::vector<Node> nodes,
                              std::string target_node_name, ParamMap params,
                              std::optional<std::string> output, ResponseFormat format,
                              const ExecuteOptions& options, http::BodySink* bytes_sink = nullptr);

// The answer of a successful (2xx) response in the given format; the body is
// moved out of `response`.
EngineOutcome read_answer(http::Response&& response, ResponseFormat format);

// The prefix of the error for a JSON answer that cannot be read or parsed.
inline constexpr std::string_view kJsonParseFailed = "Failed to parse JSON response: ";

}  // namespace tavlo::api_client
