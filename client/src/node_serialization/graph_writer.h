// The graph JSON writers: a node list as a JSON array of node objects
// {"name", "spec", optional "metadata"}, each spec with its "type" tag first
// and the kind's fields in declaration order. Compact (no whitespace; the
// engine request body) and pretty (two-space indent; build_json) differ in
// whitespace only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/graph_error.h"
#include "dsl/node.h"
#include "json/writer.h"

namespace tavlo {

// Appends the document to `out`. The only failure is a node group that fails
// to write itself (a Write error carrying the group's message); `out` then
// holds an incomplete text that the caller discards.
std::optional<GraphError> write_node_list_compact(const std::vector<Node>& nodes, std::string& out);
std::optional<GraphError> write_node_list_pretty(const std::vector<Node>& nodes, std::string& out);

// The whole document as text, compact or pretty.
GraphResult<std::string> node_list_json(const std::vector<Node>& nodes, json::Layout layout);

// Writes one node object / one spec object where a value belongs.
std::optional<GraphError> write_node(json::Writer& w, const Node& node);
std::optional<GraphError> write_node_type(json::Writer& w, const NodeType& spec);

// Member writers shared with the engine request body.
// "params": the parameters as an object, keys in ascending byte order.
void write_params_entry(json::Writer& w, const HttpParams& params);
// `key`: the text as a string, or null when absent.
void write_optional_string_entry(json::Writer& w, std::string_view key,
                                 const std::optional<std::string>& text);

// True when both nodes write the same compact graph JSON.
bool same_graph_json(const Node& a, const Node& b);

}  // namespace tavlo
