/*
 * Writes graph nodes as JSON through a json::Writer. Each node becomes an object holding its name,
 * its spec and, when present, its metadata. A built-in spec is written as a "type" tag, taken from
 * kNodeTypeNames by the payload's variant index, followed by that kind's fields in a fixed order.
 * A node group writes itself through an ObjectRecordWriter. The list writers wrap the nodes in an
 * array and stop at the first group that fails, returning that failure as a GraphError. Node and
 * group equality reuse the writers by comparing the text two values produce.
 */
#include "node_serialization/graph_writer.h"

#include <type_traits>
#include <variant>

#include "dsl/expression_json.h"
#include "json/value.h"

namespace tavlo {

namespace {

// ---- model values -----------------------------------------------------------

void put_expression(json::Writer& w, const Expression& e) { serialize_expression(w, e); }
void put_condition(json::Writer& w, const Condition& c) { serialize_condition(w, c); }
void put_rule_set(json::Writer& w, const RuleSet& r) { serialize_rule_set(w, r); }
void put_node_ref(json::Writer& w, const NodeRef& ref) { serialize_node_ref(w, ref); }

// Writes the refs in vector order; an empty vector gives [].
void put_node_refs(json::Writer& w, const std::vector<NodeRef>& refs) {
  w.begin_array();
  for (const NodeRef& r : refs) put_node_ref(w, r);
  w.end_array();
}

void put_data_type(json::Writer& w, DataType t) { w.string(data_type_name(t)); }

void put_name(json::Writer& w, const SharedName& name) { w.string(name.view()); }

// An absent name becomes JSON null rather than an omitted member, so readers always find the key.
void put_optional_name(json::Writer& w, const SharedName* name) {
  if (name != nullptr)
    w.string(name->view());
  else
    w.null();
}

// Name is any wrapper with a SharedName member `name`. The key is always written, with null when
// the optional is empty.
template <class Name>
void optional_name_entry(json::Writer& w, std::string_view key, const std::optional<Name>& name) {
  w.key(key);
  put_optional_name(w, name ? &name->name : nullptr);
}

template <class Name>
void name_list_entry(json::Writer& w, std::string_view key, const std::vector<Name>& names) {
  w.key(key);
  w.begin_array();
  for (const Name& n : names) put_name(w, n.name);
  w.end_array();
}

void data_view_name_entry(json::Writer& w, const DataViewName& name) {
  w.key("data_view_name");
  put_name(w, name.name);
}

// Each column is written as a two-element array [name, expression], not as an object; for example
// [["total", <expr>]].
void put_named_expressions(json::Writer& w, const std::vector<NamedExpression>& columns) {
  w.begin_array();
  for (const auto& [name, expr] : columns) {
    w.begin_array();
    put_name(w, name.name);
    put_expression(w, expr);
    w.end_array();
  }
  w.end_array();
}

// Offsets are signed 64-bit and limits unsigned 32-bit; either one writes null when absent.
void put_optional_int(json::Writer& w, const std::optional<std::int64_t>& v) {
  if (v) w.integer(*v); else w.null();
}
void put_optional_uint(json::Writer& w, const std::optional<std::uint32_t>& v) {
  if (v) w.unsigned_integer(*v); else w.null();
}

// Writes an externally tagged object with a single key, the operation name picked by variant
// index. The order of kTableOperationNames must therefore follow the order of the payload's
// alternatives.
void put_table_operation(json::Writer& w, const TableOperation& op) {
  w.begin_object();
  w.key(kTableOperationNames[op.payload.index()]);
  std::visit(
      [&](const auto& o) {
        using O = std::remove_cvref_t<decltype(o)>;
        if constexpr (std::is_same_v<O, TableOperation::Sort>) {
          w.begin_array();
          for (const SortBy& key : o.keys) serialize_sort_by(w, key);
          w.end_array();
        } else if constexpr (std::is_same_v<O, TableOperation::Filter>) {
          put_condition(w, o.condition);
        } else if constexpr (std::is_same_v<O, TableOperation::Limit>) {
          // Both keys are always present. For example, no offset and a limit of 10 gives
          // {"offset":null,"limit":10}.
          w.begin_object();
          w.key("offset");
          put_optional_int(w, o.offset);
          w.key("limit");
          put_optional_uint(w, o.limit);
          w.end_object();
        } else if constexpr (std::is_same_v<O, TableOperation::Select> ||
                             std::is_same_v<O, TableOperation::WithColumns>) {
          put_named_expressions(w, o.columns);
        } else if constexpr (std::is_same_v<O, TableOperation::WithRowNumber>) {
          // Written as [column name, offset or null].
          w.begin_array();
          put_name(w, o.column_name.name);
          put_optional_uint(w, o.offset);
          w.end_array();
        }
      },
      op.payload);
  w.end_object();
}

// Gives {"source":{"ByName":ref}} or {"source":{"ByDataType":{...}}}, followed by "target_column".
// Any payload that is not ByName goes to the ByDataType branch.
void put_column_mapping(json::Writer& w, const ColumnMapping& m) {
  w.begin_object();
  w.key("source");
  w.begin_object();
  if (const auto* by_name = std::get_if<ColumnSource::ByName>(&m.source.payload)) {
    w.key("ByName");
    put_node_ref(w, by_name->column);
  } else {
    // std::get throws std::bad_variant_access if the payload holds neither of the two
    // alternatives.
    const auto& by_type = std::get<ColumnSource::ByDataType>(m.source.payload);
    w.key("ByDataType");
    w.begin_object();
    w.key("data_type");
    put_data_type(w, by_type.data_type);
    w.key("potential_sources");
    put_node_refs(w, by_type.potential_sources);
    w.end_object();
  }
  w.end_object();
  w.key("target_column");
  put_name(w, m.target_column.name);
  w.end_object();
}

// One overload per built-in kind writes that kind's members after "type". The std::visit in
// write_node_type picks the overload by the alternative's type.
void put_builtin_fields(json::Writer& w, const SqlValueNode& s) {
  w.member_string("sql_projection", s.sql_projection);
  data_view_name_entry(w, s.data_view_name);
  w.key("data_type");
  put_data_type(w, s.data_type);
  optional_name_entry(w, "column_name", s.column_name);
}

void put_builtin_fields(json::Writer& w, const GraphQlArrayParam& s) {
  w.member_string("param_name", s.param_name);
  w.member_string("value", s.value);
  data_view_name_entry(w, s.data_view_name);
  w.key("data_type");
  put_data_type(w, s.data_type);
  optional_name_entry(w, "column_name", s.column_name);
}

// Here column_name is required and written as a plain string, unlike the kinds whose column name
// may be null.
void put_builtin_fields(json::Writer& w, const HttpValueNode& s) {
  write_params_entry(w, s.params);
  data_view_name_entry(w, s.data_view_name);
  w.key("data_type");
  put_data_type(w, s.data_type);
  w.key("column_name");
  put_name(w, s.column_name.name);
}

void put_builtin_fields(json::Writer& w, const DerivedNode& s) {
  w.key("rule_set");
  put_rule_set(w, s.rule_set);
  name_list_entry(w, "depend_on", s.depend_on);
  optional_name_entry(w, "column_name", s.column_name);
}

// join_on is written as an array of [first, second] expression pairs, and an absent suffix becomes
// null.
void put_builtin_fields(json::Writer& w, const Join& s) {
  w.key("left");
  put_name(w, s.left.name);
  w.key("right");
  put_name(w, s.right.name);
  w.member_string("join_mode", join_mode_name(s.join_mode));
  w.key("join_on");
  w.begin_array();
  for (const JoinOn& on : s.join_on) {
    w.begin_array();
    put_expression(w, on.first);
    put_expression(w, on.second);
    w.end_array();
  }
  w.end_array();
  write_optional_string_entry(w, "suffix", s.suffix);
  optional_name_entry(w, "left_branch_name", s.left_branch_name);
  optional_name_entry(w, "right_branch_name", s.right_branch_name);
}

void put_builtin_fields(json::Writer& w, const Fork& s) {
  w.key("value_nodes");
  put_node_refs(w, s.value_nodes);
}

void put_builtin_fields(json::Writer& w, const GroupBy& s) {
  w.key("attributes");
  put_node_refs(w, s.attributes);
  w.key("value_nodes");
  w.begin_array();
  for (const Aggregation& agg : s.value_nodes) serialize_aggregation(w, agg);
  w.end_array();
  w.key("filter");
  put_condition(w, s.filter);
}

// An absent column list writes null, while a present but empty one writes [], so the two stay
// distinct.
void put_builtin_fields(json::Writer& w, const Union& s) {
  name_list_entry(w, "inputs", s.inputs);
  w.key("columns");
  if (s.columns) {
    w.begin_array();
    for (const ColumnName& c : *s.columns) put_name(w, c.name);
    w.end_array();
  } else {
    w.null();
  }
}

void put_builtin_fields(json::Writer& w, const Table& s) {
  w.key("value_nodes");
  put_node_refs(w, s.value_nodes);
  w.key("table_operations");
  w.begin_array();
  for (const TableOperation& op : s.table_operations) put_table_operation(w, op);
  w.end_array();
}

void put_builtin_fields(json::Writer& w, const Unpivot& s) {
  w.key("retained_columns");
  put_node_refs(w, s.retained_columns);
  w.key("column_mappings");
  w.begin_array();
  for (const ColumnMapping& m : s.column_mappings) put_column_mapping(w, m);
  w.end_array();
  optional_name_entry(w, "write_unpivoted_column_name", s.write_unpivoted_column_name);
  optional_name_entry(w, "write_unpivoted_column_type", s.write_unpivoted_column_type);
  optional_name_entry(w, "attribute_index_name", s.attribute_index_name);
  optional_name_entry(w, "index_name", s.index_name);
}

// The record is opened with the group's kind name and then filled by the group. finish() runs only
// on success; on failure the object is left open, and the caller discards the text.
std::optional<GraphError> put_group(json::Writer& w, const GenericNode& group) {
  // The record's fields are the members of the spec object, after "type".
  ObjectRecordWriter record(w, group.kind_name());
  if (std::optional<GroupWriteError> failure = group.write_json_fields(record))
    return GraphError{GraphError::Kind::Write, std::move(failure->message)};
  record.finish();
  return std::nullopt;
}

}  // namespace

// Keys follow the map's iteration order, and each value is written as a generic JSON value.
void write_params_entry(json::Writer& w, const HttpParams& params) {
  w.key("params");
  w.begin_object();
  for (const auto& [key, value] : params) {
    w.key(key);
    json::write_value(w, value);
  }
  w.end_object();
}

void write_optional_string_entry(json::Writer& w, std::string_view key,
                                 const std::optional<std::string>& text) {
  w.key(key);
  if (text)
    w.string(*text);
  else
    w.null();
}

// Groups return early: a handle that holds no group yields a Write error before anything is
// written. Built-in kinds cannot fail.
std::optional<GraphError> write_node_type(json::Writer& w, const NodeType& spec) {
  if (const auto* group = spec.get_if<GenericNodeHandle>()) {
    if (group->get() == nullptr)
      return GraphError{GraphError::Kind::Write, "node group has been moved out"};
    return put_group(w, **group);
  }
  w.begin_object();
  w.member_string("type", kNodeTypeNames[spec.payload.index()]);
  std::visit(
      [&](const auto& s) {
        // Excluding the handle at compile time is needed because it has no put_builtin_fields
        // overload; at run time it has already returned above.
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(s)>, GenericNodeHandle>)
          put_builtin_fields(w, s);
      },
      spec.payload);
  w.end_object();
  return std::nullopt;
}

// If the spec fails, the error returns at once and the node object stays open. Metadata is written
// only when present, and each member only when set, so metadata with neither member set writes {}.
std::optional<GraphError> write_node(json::Writer& w, const Node& node) {
  w.begin_object();
  w.key("name");
  put_name(w, node.name.name);
  w.key("spec");
  if (auto error = write_node_type(w, node.spec)) return error;
  if (node.metadata) {
    w.key("metadata");
    w.begin_object();
    if (node.metadata->exclude_from_output)
      w.member_bool("exclude_from_output", *node.metadata->exclude_from_output);
    if (node.metadata->source) w.member_string("source", *node.metadata->source);
    w.end_object();
  }
  w.end_object();
  return std::nullopt;
}

namespace {
// Stops at the first failing node without closing the array.
std::optional<GraphError> write_list(json::Writer& w, const std::vector<Node>& nodes) {
  w.begin_array();
  for (const Node& node : nodes)
    if (auto error = write_node(w, node)) return error;
  w.end_array();
  return std::nullopt;
}

// The writer is taken by value and its text is appended even on failure, which is why `out` can
// end up holding a partial document.
std::optional<GraphError> append_list(const std::vector<Node>& nodes, std::string& out,
                                      json::Writer w) {
  w.reserve(128);
  auto error = write_list(w, nodes);
  out += w.view();
  return error;
}
}  // namespace

std::optional<GraphError> write_node_list_compact(const std::vector<Node>& nodes, std::string& out) {
  return append_list(nodes, out, json::Writer::compact());
}

std::optional<GraphError> write_node_list_pretty(const std::vector<Node>& nodes, std::string& out) {
  return append_list(nodes, out, json::Writer::pretty("  ", 0));
}

// Unlike append_list, a failure here returns only the error and drops the partial text.
GraphResult<std::string> node_list_json(const std::vector<Node>& nodes, json::Layout layout) {
  json::Writer w = layout == json::Layout::Pretty ? json::Writer::pretty("  ", 0)
                                                  : json::Writer::compact();
  w.reserve(128);
  if (auto error = write_list(w, nodes)) return std::move(*error);
  return std::move(w).take();
}

// A write failure on either side gives false, even for identical nodes. With `||`, b is not
// written when a already failed.
bool same_graph_json(const Node& a, const Node& b) {
  json::Writer wa, wb;
  if (write_node(wa, a) || write_node(wb, b)) return false;
  return wa.view() == wb.view();
}

// Handles with the same pointer, including two null ones, are equal, and exactly one null means
// unequal. Groups must share a type identity and then write identical text; a write failure gives
// false.
bool operator==(const GenericNodeHandle& a, const GenericNodeHandle& b) {
  if (a.get() == b.get()) return true;
  if (a.get() == nullptr || b.get() == nullptr) return false;
  if (!(a->type_identity() == b->type_identity())) return false;
  json::Writer wa, wb;
  if (put_group(wa, *a) || put_group(wb, *b)) return false;
  return wa.view() == wb.view();
}

}  // namespace tavlo
