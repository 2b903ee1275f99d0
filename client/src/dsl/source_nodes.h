// Records of the source columns and of node metadata.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "dsl/data_type.h"
#include "dsl/names.h"
#include "json/value.h"

namespace tavlo {

// A column computed by a SQL projection over a data view.
struct SqlValueNode {
  std::string sql_projection;
  DataViewName data_view_name;
  DataType data_type = DataType::Int;
  // Absent: the node's own name stands in wherever a column name is needed.
  std::optional<ColumnName> column_name;
  friend bool operator==(const SqlValueNode&, const SqlValueNode&) = default;
};

// Request parameters of an HTTP data view, iterated in ascending byte order of
// their keys (std::less<std::string> compares like memcmp).
using HttpParams = std::map<std::string, json::Value>;

// A column of an HTTP data view called with parameters.
struct HttpValueNode {
  HttpParams params;
  DataViewName data_view_name;
  DataType data_type = DataType::Int;
  ColumnName column_name;
  friend bool operator==(const HttpValueNode&, const HttpValueNode&) = default;
};

// A column bound to an array parameter of a data view. No builder makes one;
// it enters a graph only through the graph reader.
struct GraphQlArrayParam {
  std::string param_name;
  std::string value;
  DataViewName data_view_name;
  DataType data_type = DataType::Int;
  // Absent: the node's own name stands in wherever a column name is needed.
  std::optional<ColumnName> column_name;
  friend bool operator==(const GraphQlArrayParam&, const GraphQlArrayParam&) = default;
};

// The operations the three source kinds share. Results share the names they
// return; nothing copies text.

// The column name, or `fallback` when the value has none (an HttpValueNode
// always has one and ignores `fallback`).
inline ColumnName column_name_or(const SqlValueNode& v, const ColumnName& fallback) {
  return v.column_name ? *v.column_name : fallback;
}
inline ColumnName column_name_or(const GraphQlArrayParam& v, const ColumnName& fallback) {
  return v.column_name ? *v.column_name : fallback;
}
inline ColumnName column_name_or(const HttpValueNode& v, const ColumnName&) { return v.column_name; }

inline void set_column_name(SqlValueNode& v, ColumnName name) { v.column_name = std::move(name); }
inline void set_column_name(GraphQlArrayParam& v, ColumnName name) { v.column_name = std::move(name); }
inline void set_column_name(HttpValueNode& v, ColumnName name) { v.column_name = std::move(name); }

struct NodeMetadata {
  std::optional<bool> exclude_from_output;
  std::optional<std::string> source;
  friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

}  // namespace tavlo
