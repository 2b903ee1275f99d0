// Small makers shared by the graph tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/expression.h"
#include "dsl/graph.h"
#include "dsl/node.h"
#include "dsl/table.h"
#include "dsl/walk.h"
#include "node_serialization/graph_writer.h"

namespace tavlo::testing {

inline NodeName nn(std::string_view s) { return NodeName{SharedName(s)}; }
inline ColumnName cn(std::string_view s) { return ColumnName{SharedName(s)}; }
// Builds a reference from node and column names; ref("", c) gives an empty node part.
inline NodeRef ref(std::string_view node, std::string_view column) { return {nn(node), cn(column)}; }

// The one-argument form leaves the node part empty, which refs_in shows as ".c".
inline Expression col(std::string_view c) { return make_column(c); }
inline Expression col(std::string_view node, std::string_view c) { return make_column(node, c); }
inline Expression lit(std::int64_t v) { return Expression(PredicateValue{PredicateValue::Int{v}}); }

// With no column, the node's column_name stays unset, and the writer prints it as null. The
// projection defaults to "p" and the type to Int.
inline Node sql_node(std::string_view name, std::optional<std::string_view> column,
                     std::string_view view, std::string_view projection = "p",
                     DataType type = DataType::Int) {
  SqlValueNode v;
  v.sql_projection = std::string(projection);
  v.data_view_name = DataViewName{SharedName(view)};
  v.data_type = type;
  if (column) v.column_name = cn(*column);
  return into_node(std::move(v), nn(name));
}

inline Node http_node(std::string_view name, std::string_view column, std::string_view view) {
  HttpValueNode v;
  v.data_view_name = DataViewName{SharedName(view)};
  v.column_name = cn(column);
  return into_node(std::move(v), nn(name));
}

inline Node table_node(std::string_view name, Table table) {
  return Node{nn(name), NodeType{std::move(table)}, std::nullopt};
}

// A table named `name` with input columns (name, c) for each column and no
// operations.
inline TableGraph table_with_columns(std::string_view name, const std::vector<std::string>& columns) {
  TableGraph g;
  g.name = nn(name);
  // Each input reference uses the table's own name as its node part, for example t.a.
  for (const std::string& c : columns) g.table.value_nodes.push_back(ref(name, c));
  return g;
}

// "node.column" texts of references, for compact comparisons.
inline std::vector<std::string> texts(const std::vector<NodeRef>& refs) {
  std::vector<std::string> out;
  for (const NodeRef& r : refs) out.push_back(r.node_name.name.str() + "." + r.column_name.name.str());
  return out;
}

// Keeps only the column part and drops the node name.
inline std::vector<std::string> column_names(const std::vector<NodeRef>& refs) {
  std::vector<std::string> out;
  for (const NodeRef& r : refs) out.push_back(r.column_name.name.str());
  return out;
}

inline std::vector<std::string> node_names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.name.name.str());
  return out;
}

// The references an expression holds, as "node.column".
inline std::vector<std::string> refs_in(const Expression& e) {
  std::vector<std::string> out;
  // References are appended in the order the visitor hands them over, which the tests rely on, for
  // example .a, .b, .c.
  visit_expression_node_refs_b(e, [&](const NodeRef& r) {
    out.push_back(r.node_name.name.str() + "." + r.column_name.name.str());
  });
  return out;
}

inline std::string compact(const std::vector<Node>& nodes) {
  // value() takes the text out of the write result, so this is for node lists that are expected to
  // write.
  return node_list_json(nodes, json::Layout::Compact).value();
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
  // When s is shorter than prefix, substr returns all of s, which then cannot equal prefix.
  return s.substr(0, prefix.size()) == prefix;
}

// True when `name` is `prefix`, "@" and seven alphanumeric characters.
inline bool is_unique_name(std::string_view name, std::string_view prefix) {
  // The length check covers "@" plus seven characters: "default_uninit_table" has 20 characters,
  // so a match has 28.
  if (name.size() != prefix.size() + 8 || !starts_with(name, prefix) || name[prefix.size()] != '@')
    return false;
  // Uses plain ASCII ranges, so the result does not depend on locale.
  for (char c : name.substr(prefix.size() + 1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace tavlo::testing
