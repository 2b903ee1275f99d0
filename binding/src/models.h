// Source columns (sql_column / http_column and the SourceNode classes) and
// the NodeMetadata class.
#pragma once

#include <string>
#include <variant>

#include "dsl/source_nodes.h"
#include "glue.h"

namespace tavlo::py {

// The value behind the Python class SqlValueNode: the column name given to
// sql_column and the graph record.
struct SqlSourceEntry {
  std::string name;
  SqlValueNode node;
  friend bool operator==(const SqlSourceEntry&, const SqlSourceEntry&) = default;
};

// The value behind the Python class HttpValueNode.
struct HttpSourceEntry {
  std::string name;
  HttpValueNode node;
  friend bool operator==(const HttpSourceEntry&, const HttpSourceEntry&) = default;
};

// The value behind SourceNode objects; the variant picks the Python class
// (SourceNode_SqlNode or SourceNode_HttpNode).
using SourceColumn = std::variant<SqlSourceEntry, HttpSourceEntry>;

struct SourceNodeClass {
  using Value = SourceColumn;
  static constexpr const char* name = "SourceNode";
  static constexpr bool subclassable = true;
  static const ClassDef def;
  static PyTypeObject* instance_type(const Value& v);
};

struct SourceNodeSqlClass {
  using Value = SourceColumn;
  using Base = SourceNodeClass;
  static constexpr const char* name = "SourceNode_SqlNode";
  static constexpr const char* doc = "SourceNode_SqlNode(_0)\n--\n\n";
  static const ClassDef def;
};

struct SourceNodeHttpClass {
  using Value = SourceColumn;
  using Base = SourceNodeClass;
  static constexpr const char* name = "SourceNode_HttpNode";
  static constexpr const char* doc = "SourceNode_HttpNode(_0)\n--\n\n";
  static const ClassDef def;
};

struct SqlValueNodeClass {
  using Value = SqlSourceEntry;
  static constexpr const char* name = "SqlValueNode";
  static const ClassDef def;
};

struct HttpValueNodeClass {
  using Value = HttpSourceEntry;
  static constexpr const char* name = "HttpValueNode";
  static const ClassDef def;
};

struct NodeMetadataClass {
  using Value = NodeMetadata;
  static constexpr const char* name = "NodeMetadata";
  static constexpr const char* doc =
      "NodeMetadata(exclude_from_output=None, source=None)\n--\n\n"
      "Metadata associated with a node in the calculation graph.\n"
      "\n"
      "- exclude_from_output: when True, the node's column does not appear in the final\n"
      "  output (used for internal join columns that come from local nodes).\n"
      "- source: the origin of the node, such as \"user\", \"local_nodes\" or \"system\".\n"
      "\n"
      "Note: the engine uses this metadata mostly internally. Definitions in the Python\n"
      "interface set it automatically for local nodes of data-view configurations, so\n"
      "users rarely need to set it themselves.";
  static const ClassDef def;
};

// Module functions.
PyMethodDef* sql_column_method();
PyMethodDef* http_column_method();

// The debug form of HTTP params, as in the repr: {"k": Number(1), ...}.
std::string params_debug(const HttpParams& params);

}  // namespace tavlo::py
