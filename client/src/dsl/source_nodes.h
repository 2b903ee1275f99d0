// Records of the source columns and of node metadata.
#pragma once

#include <map>
#include <optional>
#include <string>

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

struct NodeMetadata {
  std::optional<bool> exclude_from_output;
  std::optional<std::string> source;
  friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

}  // namespace tavlo
