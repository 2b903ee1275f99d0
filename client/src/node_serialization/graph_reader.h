// The graph JSON reader: the node list of `execute_nodes` read back from text
// into nodes, and the readers of the built-in node kinds.
//
// The node list is read straight from the text: the outer array, each node
// (an object {"name", "spec", "metadata", "_priv"} or an array of the same in
// that order) and the metadata are read step by step, so that repeated node
// members are refused and every error carries the position where reading
// stopped (" at line {} column {}"). Each spec is read whole into a JSON
// value; its "type" picks the kind reader, which is given the remaining
// members in ascending byte order of their keys. A kind that is not built in
// goes to the node-group registry. Table and SqlValueNode specs in their
// usual form are read straight from the text instead, with the same result;
// any other form, and any error, takes the general way from the spec's
// start, so messages and positions do not depend on the shortcut.
#pragma once

#include <string_view>
#include <vector>

#include "dsl/node.h"
#include "dsl/read_support.h"
#include "json/reader.h"

namespace tavlo {

// Reads a whole node list. On failure the message ends with the position
// suffix, e.g. "Error deserializing Table: missing field `value_nodes` at
// line 1 column 58". An empty list is read successfully (the caller decides
// what an empty list means).
ReadResult<std::vector<Node>> read_node_list(std::string_view text);

// Step-by-step pieces of the list reader, on a reader placed before the
// value. They leave the reader after the value; on failure the reader holds
// the positioned error and false is returned.
bool read_node(json::Reader& r, Node& out);
bool read_node_type(json::Reader& r, NodeType& out);
bool read_node_metadata(json::Reader& r, std::optional<NodeMetadata>& out);

// A spec given as a JSON value: it must be an object with a string "type";
// the error carries no position. Built-in kind failures get the prefix
// "Error deserializing {kind}: ".
ReadResult<NodeType> node_type_from_value(json::Value spec);

// The kind readers, each given the kind object (the spec without "type"),
// or an array of the kind's fields in declaration order.
ReadResult<SqlValueNode> read_sql_value_node(json::Value v);
ReadResult<GraphQlArrayParam> read_graphql_array_param(json::Value v);
ReadResult<HttpValueNode> read_http_value_node(json::Value v);
ReadResult<DerivedNode> read_derived_node(json::Value v);
ReadResult<Join> read_join(json::Value v);
ReadResult<Fork> read_fork(json::Value v);
ReadResult<GroupBy> read_group_by(json::Value v);
ReadResult<Union> read_union(json::Value v);
ReadResult<Table> read_table(json::Value v);
ReadResult<Unpivot> read_unpivot(json::Value v);

// Parts of the kinds.
ReadResult<HttpParams> read_param_map(json::Value v);
ReadResult<std::vector<NodeName>> read_name_list(json::Value v);
ReadResult<std::vector<NodeRef>> read_node_ref_list(json::Value v);
ReadResult<std::vector<JoinOn>> read_join_on(json::Value v);
ReadResult<std::vector<ColumnMapping>> read_column_mapping_list(json::Value v);
ReadResult<ColumnSource> column_mapping_source_from_json(EnumValue&& e);
ReadResult<TableOperation> table_operation_from_json(EnumValue&& e);

}  // namespace tavlo
