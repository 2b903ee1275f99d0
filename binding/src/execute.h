// Running pipelines on the Tavlo Engine from Python: the body of
// TableBuilder.execute, the module function execute_nodes, and the
// conversion of engine results into Python objects.
//
// Both release the interpreter lock while the request runs on the calling
// thread and take it back before any Python object is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api_client.h"
#include "dsl/table.h"
#include "engine_request.h"
#include "glue.h"

namespace tavlo::py {

inline constexpr char kExecuteDoc[] =
    "execute($self, params=None, config=None, url=None, api_token=None, output_format=None, "
    "write_to=None, timeout_seconds=None)\n--\n\n"
    "Run the pipeline on the Tavlo Engine and return its answer: Python objects for \"json\"\n"
    "(the default), a str for \"csv\" and \"table\", bytes for \"parquet\". `url` and\n"
    "`timeout_seconds` apply to this call only; `write_to` names a server-side output writer.";

// The TableBuilder.execute method: argument conversion, then execute_table_body.
Ref table_builder_execute(TableGraph& table, Args& a);

// Runs a copy of `table`'s graph on the engine (the table is not changed).
// `params` is a dict or nullptr.
Ref execute_table_body(const TableGraph& table, PyObject* params, std::optional<api_client::PyTavloConfig> config,
                       std::optional<std::string> url, std::optional<std::string> api_token,
                       std::optional<std::string> output_format, std::optional<std::string> write_to,
                       std::optional<std::uint64_t> timeout_seconds);

// The module function execute_nodes, and the annotations it publishes.
PyMethodDef* execute_nodes_method();
inline constexpr Annotation kExecuteNodesAnnotations[] = {
    {"nodes_json", "str"},
    {"target_node_name", "str"},
    {"params", "typing.Any | None"},
    {"config", "TavloConfig | None"},
    {"output_format", "str | None"},
    {"output", "str | None"},
    {"api_token", "str | None"},
    {"return", "typing.Any"},
};

}  // namespace tavlo::py
