// One pipeline run on the engine: POST of the node list, the target node
// name, the parameters and an optional output writer to
// "<base>/api/v1/calculate/single", and the answer read in the requested
// format. No Python here; the bindings run `execute_request` through
// runtime::block_on_shared with the interpreter lock released.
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
#include "json/value.h"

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

struct EngineResult {
  enum class Kind : std::uint8_t { Json, Text, Bytes };
  Kind kind = Kind::Json;
  json::Value json;  // Kind::Json
  std::string data;  // Kind::Text (UTF-8) or Kind::Bytes
};

struct EngineOutcome {
  std::optional<EngineResult> result;
  std::string error;  // when result is empty

  bool ok() const { return result.has_value(); }
};

// The base URL with every trailing "/" removed, then "/api/v1/calculate/single".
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
// with status {}: {}"; "Failed to parse JSON response: {}"; "Failed to read
// response text: {}"; "Failed to read response bytes: {}".
EngineOutcome execute_request(const std::shared_ptr<TavloApiClient>& client, std::vector<Node> nodes,
                              std::string target_node_name, ParamMap params,
                              std::optional<std::string> output, ResponseFormat format,
                              const ExecuteOptions& options);

// The answer of a successful (2xx) response in the given format.
EngineOutcome read_answer(const http::Response& response, ResponseFormat format);

}  // namespace tavlo::api_client
