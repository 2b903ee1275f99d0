/*
 * Turns serialized node graphs from JSON into typed node specs, either from a parsed tree or by
 * streaming over the text. The tree readers each take a `Value`, collect fields into optionals
 * through `read_record`, enum splitting or sequence readers, then check required fields and build
 * the struct. `node_type_from_value` removes the "type" member of a spec and hands the rest to a
 * built-in reader or to a reader from the node group registry. `read_node_list` walks the text
 * with a `json::Reader` and reads each node in array or object form. For Table and SqlValueNode
 * specs it first tries a direct reader; if that gives up, it rewinds to a saved mark and reads the
 * same value through the tree readers.
 */
#include "node_serialization/graph_reader.h"

#include <algorithm>

#include "dsl/expression_read.h"
#include "dsl/node_group.h"

namespace tavlo {

namespace {

using json::Value;

// In each field table, a name's index is the `i` passed to that record's callback, so the order
// here must match the switch cases and `if` tests in the readers below.
constexpr std::string_view kSqlValueNodeFields[] = {"sql_projection", "data_view_name", "data_type",
                                                    "column_name"};
constexpr std::string_view kGraphQlArrayParamFields[] = {"param_name", "value", "data_view_name", "data_type",
                                                         "column_name"};
constexpr std::string_view kHttpValueNodeFields[] = {"params", "data_view_name", "data_type", "column_name"};
constexpr std::string_view kDerivedNodeFields[] = {"rule_set", "depend_on", "column_name"};
constexpr std::string_view kJoinFields[] = {"left",     "right",  "join_mode",        "join_on",
                                            "suffix",   "left_branch_name", "right_branch_name"};
constexpr std::string_view kForkFields[] = {"value_nodes"};
constexpr std::string_view kGroupByFields[] = {"attributes", "value_nodes", "filter"};
constexpr std::string_view kUnionFields[] = {"inputs", "columns"};
constexpr std::string_view kTableFields[] = {"value_nodes", "table_operations"};
constexpr std::string_view kUnpivotFields[] = {"retained_columns",          "column_mappings",
                                               "write_unpivoted_column_name", "write_unpivoted_column_type",
                                               "attribute_index_name",      "index_name"};
constexpr std::string_view kColumnMappingFields[] = {"source", "target_column"};
constexpr std::string_view kByDataTypeFields[] = {"data_type", "potential_sources"};
constexpr std::string_view kLimitFields[] = {"offset", "limit"};
// Index 0 selects the ByName branch in `column_mapping_source_from_json`; any other matched index
// is read as ByDataType.
constexpr std::string_view kColumnSourceNames[] = {"ByName", "ByDataType"};
// The index of a key here is its slot in `seen[]` and its switch case in the object form of
// `read_node`; "_priv" must hold null.
constexpr std::string_view kNodeFields[] = {"name", "spec", "metadata", "_priv"};

// Used as the expected description when an array-form Node ends before its name or spec.
constexpr std::string_view kStructNodeWith4 = "struct Node with 4 elements";

// Only a JSON string is accepted; any other kind fails naming "a string".
ReadResult<DataViewName> read_data_view_name(Value v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return DataViewName{SharedName(v.as_string())};
}

ReadResult<std::optional<ColumnName>> read_optional_column_name(Value v) {
  return read_optional(std::move(v), read_column_name);
}

ReadResult<std::optional<NodeName>> read_optional_node_name(Value v) {
  return read_optional(std::move(v), read_node_name);
}

// A list of column names, each from a string.
ReadResult<std::vector<ColumnName>> read_column_name_list(Value v) {
  return read_list<ColumnName>(std::move(v), read_column_name);
}

// The pairs of Select and WithColumns: [column name, expression].
ReadResult<NamedExpression> named_expression_from_value(Value v) {
  // The usual form, [name, expression], without the sequence reader (same
  // result, same errors).
  if (v.is_array() && v.as_array().size() == 2 && v.as_array()[0].is_string()) {
    // The fast branch handles only a two-element array whose first element is a string; every
    // other shape goes to the sequence reader below.
    ColumnName name{SharedName(v.as_array()[0].as_string())};
    auto expr = expression_from_value(std::move(v.as_array()[1]));
    if (!expr) return std::move(expr).error();
    return NamedExpression{std::move(name), std::move(expr).value()};
  }
  // `SeqReader` is built empty here and then replaced by the one `pair_elements` returns, so
  // malformed pairs get that reader's errors.
  SeqReader seq({}, {});
  TAVLO_READ_ASSIGN(seq, pair_elements(std::move(v)));
  Value e;
  std::optional<ColumnName> name;
  TAVLO_READ_ASSIGN(e, seq.next());
  TAVLO_READ_CHECK(store(name, read_column_name(std::move(e))));
  TAVLO_READ_ASSIGN(e, seq.next());
  auto expr = expression_from_value(std::move(e));
  if (!expr) return std::move(expr).error();
  // `finish` is checked only after both elements are read, so an extra third element is reported
  // after any error in the expression.
  TAVLO_READ_CHECK(seq.finish());
  return NamedExpression{std::move(*name), std::move(expr).value()};
}

// `payload` is the content of a Select or WithColumns enum entry; `newtype_payload` unwraps it
// before each element is read as a [name, expression] pair.
ReadResult<std::vector<NamedExpression>> named_expression_list(std::optional<Value>&& payload) {
  Value v;
  TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
  return read_list<NamedExpression>(std::move(v), named_expression_from_value);
}

// "Error deserializing {kind}: {message}"
ReadError kind_error(std::string_view kind, ReadError&& inner) {
  // For example, kind "Join" with the inner message "missing field `left`" gives "Error
  // deserializing Join: missing field `left`".
  std::string m = "Error deserializing ";
  m += kind;
  m += ": ";
  m += inner.message;
  return {std::move(m)};
}

// On success, the kind reader's struct is wrapped in a `NodeType`; on failure, the error message
// is prefixed with the kind through `kind_error`.
template <class T, class F>
ReadResult<NodeType> built_in(std::string_view kind, Value kind_object, F&& reader) {
  ReadResult<T> r = reader(std::move(kind_object));
  if (!r) return kind_error(kind, std::move(r).error());
  return NodeType{std::move(r).value()};
}

}  // namespace

// ---------------------------------------------------------------------------
// Source kinds

ReadResult<SqlValueNode> read_sql_value_node(Value v) {
  // Each field starts empty so that an absent one can be found after `read_record`. In `column`,
  // the outer optional records whether the key appeared and the inner one whether it held a name.
  std::optional<std::string> projection;
  std::optional<DataViewName> view;
  std::optional<DataType> type;
  std::optional<std::optional<ColumnName>> column;
  TAVLO_READ_CHECK(read_record(
      std::move(v), "SqlValueNode", kSqlValueNodeFields,
      [&](std::size_t i, Value&& f) {
        switch (i) {
          case 0: return store(projection, read_string(std::move(f)));
          case 1: return store(view, read_data_view_name(std::move(f)));
          case 2: return store(type, data_type_from_value(std::move(f)));
          default: return store(column, read_optional_column_name(std::move(f)));
        }
      },
      3));
  // These three are required, and they are checked in table order, so the first one missing is the
  // one reported.
  if (!projection) return missing_field("sql_projection");
  if (!view) return missing_field("data_view_name");
  if (!type) return missing_field("data_type");
  // An absent "column_name" and a null one both end as `std::nullopt`.
  return SqlValueNode{std::move(*projection), std::move(*view), *type, column ? std::move(*column) : std::nullopt};
}

// Four fields are required here; "column_name" is optional and collapses to `std::nullopt` as in
// `read_sql_value_node`.
ReadResult<GraphQlArrayParam> read_graphql_array_param(Value v) {
  std::optional<std::string> param_name, value;
  std::optional<DataViewName> view;
  std::optional<DataType> type;
  std::optional<std::optional<ColumnName>> column;
  TAVLO_READ_CHECK(read_record(std::move(v), "GraphQlArrayParam", kGraphQlArrayParamFields,
                               [&](std::size_t i, Value&& f) {
                                 switch (i) {
                                   case 0: return store(param_name, read_string(std::move(f)));
                                   case 1: return store(value, read_string(std::move(f)));
                                   case 2: return store(view, read_data_view_name(std::move(f)));
                                   case 3: return store(type, data_type_from_value(std::move(f)));
                                   default: return store(column, read_optional_column_name(std::move(f)));
                                 }
                               }));
  if (!param_name) return missing_field("param_name");
  if (!value) return missing_field("value");
  if (!view) return missing_field("data_view_name");
  if (!type) return missing_field("data_type");
  return GraphQlArrayParam{std::move(*param_name), std::move(*value), std::move(*view), *type,
                           column ? std::move(*column) : std::nullopt};
}

// Members are moved out of the object. `insert_or_assign` means a later value for an equal key
// replaces an earlier one.
ReadResult<HttpParams> read_param_map(Value v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  HttpParams params;
  for (auto& member : v.as_object().members()) params.insert_or_assign(std::move(member.first), std::move(member.second));
  return params;
}

// Unlike the other source kinds, "column_name" here is a required plain name, with no null form.
ReadResult<HttpValueNode> read_http_value_node(Value v) {
  std::optional<HttpParams> params;
  std::optional<DataViewName> view;
  std::optional<DataType> type;
  std::optional<ColumnName> column;
  TAVLO_READ_CHECK(read_record(std::move(v), "HttpValueNode", kHttpValueNodeFields, [&](std::size_t i, Value&& f) {
    switch (i) {
      case 0: return store(params, read_param_map(std::move(f)));
      case 1: return store(view, read_data_view_name(std::move(f)));
      case 2: return store(type, data_type_from_value(std::move(f)));
      default: return store(column, read_column_name(std::move(f)));
    }
  }));
  if (!params) return missing_field("params");
  if (!view) return missing_field("data_view_name");
  if (!type) return missing_field("data_type");
  if (!column) return missing_field("column_name");
  return HttpValueNode{std::move(*params), std::move(*view), *type, std::move(*column)};
}

// ---------------------------------------------------------------------------
// Shared parts

ReadResult<std::vector<NodeName>> read_name_list(Value v) { return read_list<NodeName>(std::move(v), read_node_name); }

// Each element goes through `node_ref_from_value`, so a reference may take any form that function
// accepts.
ReadResult<std::vector<NodeRef>> read_node_ref_list(Value v) {
  return read_list<NodeRef>(std::move(v), node_ref_from_value);
}

// ---------------------------------------------------------------------------
// Derived nodes, joins, group-bys, unpivots

ReadResult<DerivedNode> read_derived_node(Value v) {
  // Only "rule_set" is required. An absent "depend_on" becomes an empty list, and an absent or
  // null "column_name" becomes `std::nullopt`.
  std::optional<RuleSet> rule_set;
  std::optional<std::vector<NodeName>> depend_on;
  std::optional<std::optional<ColumnName>> column;
  TAVLO_READ_CHECK(read_record(
      std::move(v), "DerivedNode", kDerivedNodeFields,
      [&](std::size_t i, Value&& f) {
        switch (i) {
          case 0: return store(rule_set, rule_set_from_value(std::move(f)));
          case 1: return store(depend_on, read_name_list(std::move(f)));
          default: return store(column, read_optional_column_name(std::move(f)));
        }
      },
      1));
  if (!rule_set) return missing_field("rule_set");
  return DerivedNode{std::move(*rule_set), depend_on ? std::move(*depend_on) : std::vector<NodeName>{},
                     column ? std::move(*column) : std::nullopt};
}

ReadResult<std::vector<JoinOn>> read_join_on(Value v) {
  // Each join_on entry must be a pair of two expressions; `seq.finish` rejects a pair with more
  // elements.
  return read_list<JoinOn>(std::move(v), [](Value pair) -> ReadResult<JoinOn> {
    SeqReader seq({}, {});
    TAVLO_READ_ASSIGN(seq, pair_elements(std::move(pair)));
    Value e;
    std::optional<Expression> first, second;
    TAVLO_READ_ASSIGN(e, seq.next());
    TAVLO_READ_CHECK(store(first, expression_from_value(std::move(e))));
    TAVLO_READ_ASSIGN(e, seq.next());
    TAVLO_READ_CHECK(store(second, expression_from_value(std::move(e))));
    TAVLO_READ_CHECK(seq.finish());
    return JoinOn{std::move(*first), std::move(*second)};
  });
}

ReadResult<Join> read_join(Value v) {
  std::optional<NodeName> left, right;
  std::optional<JoinMode> mode;
  std::optional<std::vector<JoinOn>> join_on;
  // Both layers of optional are kept so that a key that is absent leaves the `Join` member at its
  // default, while a present null is assigned.
  std::optional<std::optional<std::string>> suffix;
  std::optional<std::optional<NodeName>> left_branch, right_branch;
  TAVLO_READ_CHECK(read_record(std::move(v), "Join", kJoinFields, [&](std::size_t i, Value&& f) {
    switch (i) {
      case 0: return store(left, read_node_name(std::move(f)));
      case 1: return store(right, read_node_name(std::move(f)));
      case 2: return store(mode, join_mode_from_value(std::move(f)));
      case 3: return store(join_on, read_join_on(std::move(f)));
      case 4: return store(suffix, read_optional(std::move(f), read_string));
      case 5: return store(left_branch, read_optional_node_name(std::move(f)));
      default: return store(right_branch, read_optional_node_name(std::move(f)));
    }
  }));
  if (!left) return missing_field("left");
  if (!right) return missing_field("right");
  if (!mode) return missing_field("join_mode");
  if (!join_on) return missing_field("join_on");
  // The optional members are assigned only when their key appeared; otherwise they keep whatever a
  // default-constructed `Join` holds.
  Join j;
  j.left = std::move(*left);
  j.right = std::move(*right);
  j.join_mode = *mode;
  j.join_on = std::move(*join_on);
  if (suffix) j.suffix = std::move(*suffix);
  if (left_branch) j.left_branch_name = std::move(*left_branch);
  if (right_branch) j.right_branch_name = std::move(*right_branch);
  return j;
}

// All three fields are required, including "filter".
ReadResult<GroupBy> read_group_by(Value v) {
  std::optional<std::vector<NodeRef>> attributes;
  std::optional<std::vector<Aggregation>> value_nodes;
  std::optional<Condition> filter;
  TAVLO_READ_CHECK(read_record(std::move(v), "GroupBy", kGroupByFields, [&](std::size_t i, Value&& f) {
    switch (i) {
      case 0: return store(attributes, read_node_ref_list(std::move(f)));
      case 1: return store(value_nodes, aggregation_list_from_value(std::move(f)));
      default: return store(filter, condition_from_value(std::move(f)));
    }
  }));
  if (!attributes) return missing_field("attributes");
  if (!value_nodes) return missing_field("value_nodes");
  if (!filter) return missing_field("filter");
  return GroupBy{std::move(*attributes), std::move(*value_nodes), std::move(*filter)};
}

// ByName carries a single node reference as a newtype payload. ByDataType is a struct variant
// whose "data_type" and "potential_sources" are both required.
ReadResult<ColumnSource> column_mapping_source_from_json(EnumValue&& e) {
  std::size_t which = 0;
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kColumnSourceNames));
  if (which == 0) {
    Value v;
    TAVLO_READ_ASSIGN(v, newtype_payload(std::move(e.payload)));
    auto r = node_ref_from_value(std::move(v));
    if (!r) return std::move(r).error();
    return ColumnSource{ColumnSource::ByName{std::move(r).value()}};
  }
  std::optional<DataType> type;
  std::optional<std::vector<NodeRef>> sources;
  TAVLO_READ_CHECK(read_struct_variant(std::move(e.payload), kByDataTypeFields, [&](std::size_t i, Value&& f) {
    if (i == 0) return store(type, data_type_from_value(std::move(f)));
    return store(sources, read_node_ref_list(std::move(f)));
  }));
  if (!type) return missing_field("data_type");
  if (!sources) return missing_field("potential_sources");
  return ColumnSource{ColumnSource::ByDataType{*type, std::move(*sources)}};
}

ReadResult<std::vector<ColumnMapping>> read_column_mapping_list(Value v) {
  return read_list<ColumnMapping>(std::move(v), [](Value m) -> ReadResult<ColumnMapping> {
    std::optional<ColumnSource> source;
    std::optional<ColumnName> target;
    // The "source" value is first split into enum name and payload, and a split failure is
    // returned as the status for that field.
    TAVLO_READ_CHECK(read_record(std::move(m), "ColumnMapping", kColumnMappingFields, [&](std::size_t i, Value&& f) {
      if (i == 0) {
        auto e = split_enum_value(std::move(f));
        if (!e) return ReadStatus(std::move(e).error());
        return store(source, column_mapping_source_from_json(std::move(e).value()));
      }
      return store(target, read_column_name(std::move(f)));
    }));
    if (!source) return missing_field("source");
    if (!target) return missing_field("target_column");
    return ColumnMapping{std::move(*source), std::move(*target)};
  });
}

ReadResult<Unpivot> read_unpivot(Value v) {
  std::optional<std::vector<NodeRef>> retained;
  std::optional<std::vector<ColumnMapping>> mappings;
  // `names[0..3]` hold fields 2 to 5 of `kUnpivotFields` in that order; for example, field index
  // 4, "attribute_index_name", is stored in `names[2]`.
  std::optional<std::optional<ColumnName>> names[4];
  TAVLO_READ_CHECK(read_record(std::move(v), "Unpivot", kUnpivotFields, [&](std::size_t i, Value&& f) {
    if (i == 0) return store(retained, read_node_ref_list(std::move(f)));
    if (i == 1) return store(mappings, read_column_mapping_list(std::move(f)));
    return store(names[i - 2], read_optional_column_name(std::move(f)));
  }));
  // Only the retained columns and the mappings are required; the four name fields change the
  // result only when their key appeared.
  if (!retained) return missing_field("retained_columns");
  if (!mappings) return missing_field("column_mappings");
  Unpivot u;
  u.retained_columns = std::move(*retained);
  u.column_mappings = std::move(*mappings);
  if (names[0]) u.write_unpivoted_column_name = std::move(*names[0]);
  if (names[1]) u.write_unpivoted_column_type = std::move(*names[1]);
  if (names[2]) u.attribute_index_name = std::move(*names[2]);
  if (names[3]) u.index_name = std::move(*names[3]);
  return u;
}

// ---------------------------------------------------------------------------
// Tables, forks, unions

ReadResult<TableOperation> table_operation_from_json(EnumValue&& e) {
  std::size_t which = 0;
  // The matched index is cast to `TableOperation::Kind`, so `kTableOperationNames` must list the
  // names in the enum's order.
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kTableOperationNames));
  using T = TableOperation;
  switch (static_cast<T::Kind>(which)) {
    case T::Kind::Sort: {
      Value v;
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(e.payload)));
      auto keys = sort_by_list_from_value(std::move(v));
      if (!keys) return std::move(keys).error();
      return T{T::Sort{std::move(keys).value()}};
    }
    case T::Kind::Filter: {
      Value v;
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(e.payload)));
      auto c = condition_from_value(std::move(v));
      if (!c) return std::move(c).error();
      return T{T::Filter{std::move(c).value()}};
    }
    case T::Kind::Limit: {
      // Both Limit fields are optional, and a missing key and a null value both give
      // `std::nullopt`.
      std::optional<std::optional<std::int64_t>> offset;
      std::optional<std::optional<std::uint32_t>> limit;
      TAVLO_READ_CHECK(read_struct_variant(std::move(e.payload), kLimitFields, [&](std::size_t i, Value&& f) {
        if (i == 0) return store(offset, read_optional(std::move(f), [](Value x) { return read_i64(x); }));
        return store(limit, read_optional(std::move(f), [](Value x) { return read_u32(x); }));
      }));
      return T{T::Limit{offset ? *offset : std::nullopt, limit ? *limit : std::nullopt}};
    }
    case T::Kind::Select: {
      // Select and WithColumns share one payload reader and differ only in the struct they build.
      auto columns = named_expression_list(std::move(e.payload));
      if (!columns) return std::move(columns).error();
      return T{T::Select{std::move(columns).value()}};
    }
    case T::Kind::WithColumns: {
      auto columns = named_expression_list(std::move(e.payload));
      if (!columns) return std::move(columns).error();
      return T{T::WithColumns{std::move(columns).value()}};
    }
    case T::Kind::WithRowNumber: {
      SeqReader seq({}, {});
      // WithRowNumber is a two-element tuple: a column name, then an optional unsigned 32-bit
      // offset.
      TAVLO_READ_ASSIGN(seq, tuple_payload(std::move(e.payload), "TableOperation", "WithRowNumber", 2));
      Value v;
      std::optional<ColumnName> name;
      std::optional<std::optional<std::uint32_t>> offset;
      TAVLO_READ_ASSIGN(v, seq.next());
      TAVLO_READ_CHECK(store(name, read_column_name(std::move(v))));
      TAVLO_READ_ASSIGN(v, seq.next());
      TAVLO_READ_CHECK(store(offset, read_optional(std::move(v), [](Value x) { return read_u32(x); })));
      TAVLO_READ_CHECK(seq.finish());
      return T{T::WithRowNumber{std::move(*name), *offset}};
    }
  }
  // This return is reached only if the matched index falls outside the switch's cases.
  return ReadError{"unreachable table operation"};
}

// Fork has a single required field, "value_nodes".
ReadResult<Fork> read_fork(Value v) {
  std::optional<std::vector<NodeRef>> value_nodes;
  TAVLO_READ_CHECK(read_record(std::move(v), "Fork", kForkFields,
                               [&](std::size_t, Value&& f) { return store(value_nodes, read_node_ref_list(std::move(f))); }));
  if (!value_nodes) return missing_field("value_nodes");
  return Fork{std::move(*value_nodes)};
}

namespace {

// One entry of "table_operations": {"Kind": payload}.
ReadResult<TableOperation> table_operation_from_value(Value op) {
  auto e = split_enum_value(std::move(op));
  if (!e) return std::move(e).error();
  return table_operation_from_json(std::move(e).value());
}

}  // namespace

// Both lists are required, and each operation entry is split into its kind and payload before it
// is read.
ReadResult<Table> read_table(Value v) {
  std::optional<std::vector<NodeRef>> value_nodes;
  std::optional<std::vector<TableOperation>> operations;
  TAVLO_READ_CHECK(read_record(std::move(v), "Table", kTableFields, [&](std::size_t i, Value&& f) {
    if (i == 0) return store(value_nodes, read_node_ref_list(std::move(f)));
    return store(operations, read_list<TableOperation>(std::move(f), table_operation_from_value));
  }));
  if (!value_nodes) return missing_field("value_nodes");
  if (!operations) return missing_field("table_operations");
  return Table{std::move(*value_nodes), std::move(*operations)};
}

// "inputs" is required. "columns" may be absent, null or a list of names, and the first two both
// give `std::nullopt`.
ReadResult<Union> read_union(Value v) {
  std::optional<std::vector<NodeName>> inputs;
  std::optional<std::optional<std::vector<ColumnName>>> columns;
  TAVLO_READ_CHECK(read_record(std::move(v), "Union", kUnionFields, [&](std::size_t i, Value&& f) {
    if (i == 0) return store(inputs, read_name_list(std::move(f)));
    return store(columns, read_optional(std::move(f), read_column_name_list));
  }));
  if (!inputs) return missing_field("inputs");
  return Union{std::move(*inputs), columns ? std::move(*columns) : std::nullopt};
}

// ---------------------------------------------------------------------------
// Specs

ReadResult<NodeType> node_type_from_value(Value spec) {
  // The spec must be a map, and its "type" member must be a string; that member is removed so that
  // the kind reader sees only the kind's own fields.
  if (!spec.is_object()) return invalid_type(spec, "a map");
  // The spec map: members in ascending byte order of their keys (keys are
  // unique in a parsed object, so the order is total).
  auto& members = spec.as_object().members();
  // After sorting, every kind reader receives the members in key order, whatever their order in
  // the text.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto type_it = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "type"; });
  if (type_it == members.end() || !type_it->second.is_string())
    return ReadError{"missing or non-string field \"type\""};
  // The kind string is moved out before `erase`, because `erase` invalidates `type_it`.
  std::string kind = std::move(type_it->second.as_string());
  members.erase(type_it);
  Value kind_object = std::move(spec);

  using K = NodeType::Kind;
  // The index of a name in `kNodeTypeNames` is cast to `NodeType::Kind`, so the two must stay in
  // the same order. A Generic match and a name absent from the table both fall through to the
  // registry.
  for (std::size_t i = 0; i < kNodeTypeNames.size(); ++i) {
    if (kNodeTypeNames[i] != kind) continue;
    switch (static_cast<K>(i)) {
      case K::SqlValueNode: return built_in<SqlValueNode>(kind, std::move(kind_object), read_sql_value_node);
      case K::GraphQlArrayParam:
        return built_in<GraphQlArrayParam>(kind, std::move(kind_object), read_graphql_array_param);
      case K::HttpValueNode: return built_in<HttpValueNode>(kind, std::move(kind_object), read_http_value_node);
      case K::DerivedNode: return built_in<DerivedNode>(kind, std::move(kind_object), read_derived_node);
      case K::Join: return built_in<Join>(kind, std::move(kind_object), read_join);
      case K::Fork: return built_in<Fork>(kind, std::move(kind_object), read_fork);
      case K::GroupBy: return built_in<GroupBy>(kind, std::move(kind_object), read_group_by);
      case K::Union: return built_in<Union>(kind, std::move(kind_object), read_union);
      case K::Table: return built_in<Table>(kind, std::move(kind_object), read_table);
      case K::Unpivot: return built_in<Unpivot>(kind, std::move(kind_object), read_unpivot);
      case K::Generic: break;
    }
  }

  // A kind with no built-in reader must be registered. For example, an unregistered kind "Foo"
  // fails with "Node type variant 'Foo' has not been registered. Registered types are [...]",
  // followed by the registry's names.
  const NodeGroupRegistry& registry = node_group_registry();
  NodeGroupReader reader = registry.find(kind);
  if (reader == nullptr) {
    std::string m = "Node type variant '";
    m += kind;
    m += "' has not been registered. Registered types are [";
    m += registry.kind_names();
    m += ']';
    return ReadError{std::move(m)};
  }
  NodeGroupReadResult group = reader(std::move(kind_object));
  // A group reader signals failure with a null group. If it leaves the message empty, a message
  // naming the kind is supplied, so the error is never blank.
  if (!group.group) {
    if (group.error.empty()) group.error = "node group reader for '" + kind + "' gave no group";
    return ReadError{std::move(group.error)};
  }
  return NodeType{GenericNodeHandle(std::move(group.group))};
}

// ---------------------------------------------------------------------------
// The node list, read from the text

namespace {

// Moves the tree reader's message into the text reader's failure state and returns what `r.fail`
// returns.
bool fail_with(json::Reader& r, ReadError&& e) { return r.fail(std::move(e.message)); }

// true, false or null (none); anything else fails naming "a boolean".
bool read_optional_bool(json::Reader& r, std::optional<bool>& out) {
  json::Reader::Next kind;
  if (!r.peek(kind)) return false;
  if (kind == json::Reader::Next::Null) {
    out.reset();
    return r.read_null();
  }
  if (kind != json::Reader::Next::Bool) return r.fail_invalid_type("a boolean");
  // The kind was already checked as Bool, so the value read here can be taken with `as_bool`.
  Value v;
  if (!r.read_value(v)) return false;
  out = v.as_bool();
  return true;
}

// A string or null (none); anything else fails naming "a string".
bool read_optional_string(json::Reader& r, std::optional<std::string>& out) {
  json::Reader::Next kind;
  if (!r.peek(kind)) return false;
  if (kind == json::Reader::Next::Null) {
    out.reset();
    return r.read_null();
  }
  std::string s;
  if (!r.read_string(s, "a string")) return false;
  out = std::move(s);
  return true;
}

// A node name must be a string; null or any other kind fails through `read_string`.
bool read_node_name_text(json::Reader& r, NodeName& out) {
  std::string s;
  if (!r.read_string(s, "a string")) return false;
  out = NodeName{SharedName(s)};
  return true;
}

// ---------------------------------------------------------------------------
// Specs read straight from the text
//
// A large graph is mostly SqlValueNode specs and Table specs whose Select and
// WithColumns lists hold [name, {"Value": {"Node": ref}}] pairs. Such specs
// are read here without building their tree. Each reader below returns false
// when the text is not in the usual form (a repeated or unknown key, a value
// of another kind, any error): nothing is reported, and the caller rewinds
// the reader and reads that value the general way, which gives the same
// result, or the error with its message and position. Smaller parts in other
// forms are read into a tree one by one and given to the general readers.

// A value read whole into a tree and handed to the general reader `read`.
template <class T, class F>
bool read_via_tree(json::Reader& r, T& out, F&& read) {
  // A failure in the general reader is not recorded on `r`. The direct readers only return false,
  // and their caller rewinds and rereads the value so that the error is reported there.
  Value v;
  if (!r.read_value(v)) return false;
  auto result = read(std::move(v));
  if (!result) return false;
  out = std::move(result).value();
  return true;
}

// A string, viewed (see json::Reader::read_string); false for any other
// value.
bool direct_string(json::Reader& r, std::string_view& out) {
  json::Reader::Next kind;
  // The kind is checked first, so a non-string is refused before `read_string` is called on it.
  return r.peek(kind) && kind == json::Reader::Next::String && r.read_string(out);
}

// A column reference given as a string: (S, S).
bool direct_node_ref(json::Reader& r, NodeRef& out) {
  json::Reader::Next kind;
  if (!r.peek(kind)) return false;
  // Non-string references are read through the tree with `node_ref_from_value`.
  if (kind != json::Reader::Next::String) return read_via_tree(r, out, node_ref_from_value);
  std::string_view text;
  if (!r.read_string(text)) return false;
  SharedName name(text);
  // Node name and column name share one `SharedName` built from the same text.
  out = NodeRef{NodeName{name}, ColumnName{std::move(name)}};
  return true;
}

// {"Value": {"Node": "ref"}}, giving the reference's name; `hint` is a name
// read just before, whose buffer is shared when the texts are equal.
bool direct_node_value(json::Reader& r, const SharedName& hint, SharedName& ref) {
  std::string_view key, text;
  bool more = false;
  // Each step must match exactly, with "Value" as the only outer key and "Node" as the only inner
  // key; any other shape returns false for the caller to rewind.
  if (!r.begin_object() || !r.object_next(key, more) || !more || key != "Value") return false;
  if (!r.begin_object() || !r.object_next(key, more) || !more || key != "Node") return false;
  if (!direct_string(r, text)) return false;
  // For example, in ["price", {"Value": {"Node": "price"}}] the reference reuses the buffer of the
  // name "price" instead of allocating a new one.
  ref = text == hint.view() ? hint : SharedName(text);
  // The two calls close the inner object and then the outer one, and each must report no further
  // member, so any extra key sends the pair to the general path.
  return r.object_next(key, more) && !more && r.object_next(key, more) && !more;
}

// [name, expression], appended to `out` once read whole.
bool direct_named_expression(json::Reader& r, std::vector<NamedExpression>& out) {
  bool more = false;
  std::string_view text;
  if (!r.begin_array() || !r.array_next(more) || !more || !direct_string(r, text)) return false;
  SharedName name(text);
  if (!r.array_next(more) || !more) return false;
  // The mark is placed after the name so that an expression in another form can be reread from its
  // start.
  const json::Reader::Mark mark = r.mark();
  SharedName ref;
  if (direct_node_value(r, name, ref)) {
    // The pair must end right after the expression; a third element makes the direct read fail.
    if (!r.array_next(more) || more) return false;
    NodeRef node_ref{NodeName{ref}, ColumnName{std::move(ref)}};
    out.emplace_back(ColumnName{std::move(name)},
                     Expression(PredicateValue{PredicateValue::Node{std::move(node_ref)}}));
    return true;
  }
  // The pair's name has already been read, so only the expression is read into a tree here; a
  // failure returns false, and the caller rewinds to the start of the whole pair.
  r.rewind(mark);
  Value v;
  if (!r.read_value(v)) return false;
  auto expr = expression_from_value(std::move(v));
  if (!expr || !r.array_next(more) || more) return false;
  out.emplace_back(ColumnName{std::move(name)}, std::move(expr).value());
  return true;
}

// A value read whole into a tree, given to the general reader `read` and
// appended to `out`.
template <class T, class F>
bool append_via_tree(json::Reader& r, std::vector<T>& out, F&& read) {
  Value v;
  if (!r.read_value(v)) return false;
  auto result = read(std::move(v));
  if (!result) return false;
  out.push_back(std::move(result).value());
  return true;
}

// The list is reserved for `hint` items: the size of the list before it in
// the same spec (pipelines repeat their column lists).
bool direct_named_expression_list(json::Reader& r, std::vector<NamedExpression>& out, std::size_t hint) {
  bool more = false;
  if (!r.begin_array()) return false;
  // `hint` affects only capacity. It is 0 for the first operation in a spec, and a wrong guess
  // costs only reallocation.
  out.reserve(hint);
  while (r.array_next(more) && more) {
    const json::Reader::Mark mark = r.mark();
    // Each pair falls back on its own: the reader is rewound to the start of the pair, and only
    // that pair is read through the tree.
    if (direct_named_expression(r, out)) continue;
    r.rewind(mark);
    if (!append_via_tree(r, out, named_expression_from_value)) return false;
  }
  // The loop stops at the end of the array or when the reader fails; `failed` tells the two apart.
  return !r.failed();
}

// {"Select": [...]} or {"WithColumns": [...]}, appended to `out`.
bool direct_table_operation(json::Reader& r, std::vector<TableOperation>& out, std::size_t& hint) {
  std::string_view key;
  bool more = false;
  if (!r.begin_object() || !r.object_next(key, more) || !more) return false;
  const bool select = key == "Select";
  // Only Select and WithColumns are read directly; any other operation returns false and is reread
  // through the tree by the caller.
  if (!select && key != "WithColumns") return false;
  std::vector<NamedExpression> columns;
  if (!direct_named_expression_list(r, columns, hint)) return false;
  if (!r.object_next(key, more) || more) return false;
  // The size of this list becomes the reserve hint for the next Select or WithColumns list in the
  // same spec.
  hint = columns.size();
  if (select) {
    out.push_back(TableOperation{TableOperation::Select{std::move(columns)}});
  } else {
    out.push_back(TableOperation{TableOperation::WithColumns{std::move(columns)}});
  }
  return true;
}

// The members of a Table spec after its "type":
// "value_nodes": [...], "table_operations": [...], in either order.
bool direct_table_members(json::Reader& r, NodeType& out) {
  std::string_view key;
  bool more = false;
  std::optional<std::vector<NodeRef>> value_nodes;
  std::optional<std::vector<TableOperation>> operations;
  while (r.object_next(key, more) && more) {
    if (key == "value_nodes") {
      // A repeated key returns false, so the general path reads the spec again and reports the
      // duplicate with its position.
      if (value_nodes || !r.begin_array()) return false;
      auto& list = value_nodes.emplace();
      while (r.array_next(more) && more)
        if (!direct_node_ref(r, list.emplace_back())) return false;
      if (r.failed()) return false;
    } else if (key == "table_operations") {
      if (operations || !r.begin_array()) return false;
      auto& list = operations.emplace();
      std::size_t hint = 0;
      while (r.array_next(more) && more) {
        const json::Reader::Mark mark = r.mark();
        if (direct_table_operation(r, list, hint)) continue;
        r.rewind(mark);
        // An operation that cannot be read directly is reread whole through
        // `table_operation_from_value`.
        if (!append_via_tree(r, list, table_operation_from_value)) return false;
      }
      if (r.failed()) return false;
    } else {
      return false;
    }
  }
  // A Table read this way needs both lists; without them the general path gives the missing-field
  // error.
  if (r.failed() || !value_nodes || !operations) return false;
  out = NodeType{Table{std::move(*value_nodes), std::move(*operations)}};
  return true;
}

// The members of an SqlValueNode spec after its "type": "sql_projection",
// "data_view_name", "data_type" and an optional "column_name" (a string or
// null), in any order.
bool direct_sql_value_members(json::Reader& r, NodeType& out) {
  std::string_view key, text;
  bool more = false;
  std::optional<std::string> projection;
  std::optional<DataViewName> view;
  std::optional<DataType> type;
  std::optional<std::optional<ColumnName>> column;
  while (r.object_next(key, more) && more) {
    if (key == "sql_projection") {
      if (projection || !direct_string(r, text)) return false;
      projection.emplace(text);
    } else if (key == "data_view_name") {
      if (view || !direct_string(r, text)) return false;
      view.emplace(DataViewName{SharedName(text)});
    } else if (key == "data_type") {
      // `data_type` is emplaced first so that the tree reader can write into it; a second
      // "data_type" key fails the check before that happens.
      if (type || !read_via_tree(r, type.emplace(), data_type_from_value)) return false;
    } else if (key == "column_name") {
      if (column) return false;
      json::Reader::Next kind;
      if (!r.peek(kind)) return false;
      if (kind == json::Reader::Next::Null) {
        if (!r.read_null()) return false;
        // A null column is stored as an empty inner optional, so the outer optional still shows
        // that the key appeared and a repeat can be caught.
        column.emplace();
      } else {
        if (!direct_string(r, text)) return false;
        column.emplace(ColumnName{SharedName(text)});
      }
    } else {
      return false;
    }
  }
  // Three fields are required, as in `read_sql_value_node`; "column_name" may be absent.
  if (r.failed() || !projection || !view || !type) return false;
  out = NodeType{SqlValueNode{std::move(*projection), std::move(*view), *type,
                              column ? std::move(*column) : std::nullopt}};
  return true;
}

// A spec in the usual form: "type" first, naming Table or SqlValueNode, then
// that kind's members, each given once.
bool direct_spec(json::Reader& r, NodeType& out) {
  std::string_view key, kind;
  bool more = false;
  // "type" must be the first member with a string value. A spec with "type" later, or with another
  // kind, is left to the general path.
  if (!r.begin_object() || !r.object_next(key, more) || !more || key != "type" || !direct_string(r, kind))
    return false;
  if (kind == "Table") return direct_table_members(r, out);
  if (kind == "SqlValueNode") return direct_sql_value_members(r, out);
  return false;
}

}  // namespace

bool read_node_type(json::Reader& r, NodeType& out) {
  json::Reader::Next kind;
  if (!r.peek(kind)) return false;
  // A non-object fails here at once naming "a map", without trying either path.
  if (kind != json::Reader::Next::Object) return r.fail_invalid_type("a map");
  // The mark is set before the object opens, so after a failed direct read the general reader
  // starts again at the opening brace.
  const json::Reader::Mark mark = r.mark();
  if (direct_spec(r, out)) return true;
  r.rewind(mark);
  Value spec;
  if (!r.read_value(spec)) return false;
  auto result = node_type_from_value(std::move(spec));
  // Errors from the tree readers are reported through `r`, so they carry the reader's position
  // handling.
  if (!result) return fail_with(r, std::move(result).error());
  out = std::move(result).value();
  return true;
}

// Metadata may be null, an object, or an array of up to two elements; any other kind fails naming
// "struct NodeMetadata".
bool read_node_metadata(json::Reader& r, std::optional<NodeMetadata>& out) {
  json::Reader::Next kind;
  if (!r.peek(kind)) return false;
  switch (kind) {
    case json::Reader::Next::Null:
      out.reset();
      return r.read_null();
    case json::Reader::Next::Object: {
      if (!r.begin_object("struct NodeMetadata")) return false;
      NodeMetadata m;
      bool seen_exclude = false, seen_source = false;
      std::string key;
      bool more = false;
      while (r.object_next(key, more) && more) {
        if (key == "exclude_from_output") {
          // A repeated known key fails; unknown keys are skipped.
          if (seen_exclude) return r.fail(duplicate_field(key).message);
          seen_exclude = true;
          if (!read_optional_bool(r, m.exclude_from_output)) return false;
        } else if (key == "source") {
          if (seen_source) return r.fail(duplicate_field(key).message);
          seen_source = true;
          if (!read_optional_string(r, m.source)) return false;
        } else if (!r.skip_value()) {
          return false;
        }
      }
      if (r.failed()) return false;
      out = std::move(m);
      return true;
    }
    case json::Reader::Next::Array: {
      if (!r.begin_array("struct NodeMetadata")) return false;
      NodeMetadata m;
      bool more = false;
      // An empty array is accepted and gives metadata whose two fields are both unset.
      if (!r.array_next(more)) return false;
      if (more) {
        if (!read_optional_bool(r, m.exclude_from_output)) return false;
        if (!r.array_next(more)) return false;
        if (more) {
          if (!read_optional_string(r, m.source)) return false;
          if (!r.array_next(more)) return false;
          // A third element is refused, so the array form holds at most exclude_from_output and
          // source, in that order.
          if (more) return r.fail_at_next("trailing characters");
        }
      }
      out = std::move(m);
      return true;
    }
    default:
      return r.fail_invalid_type("struct NodeMetadata");
  }
}

bool read_node(json::Reader& r, Node& out) {
  json::Reader::Next kind;
  if (!r.peek(kind)) return false;
  // In array form the name and spec are required, metadata is optional, and a fourth element, if
  // present, must be null.
  if (kind == json::Reader::Next::Array) {
    if (!r.begin_array("struct Node")) return false;
    bool more = false;
    if (!r.array_next(more)) return false;
    // An array with no name fails with `invalid_length(0, ...)`, and one with a name but no spec
    // fails with `invalid_length(1, ...)`.
    if (!more) return r.fail(invalid_length(0, kStructNodeWith4).message);
    if (!read_node_name_text(r, out.name)) return false;
    if (!r.array_next(more)) return false;
    if (!more) return r.fail(invalid_length(1, kStructNodeWith4).message);
    if (!read_node_type(r, out.spec)) return false;
    // Metadata is reset because `out` may hold an earlier value; if the array ends after the spec,
    // it stays none.
    out.metadata.reset();
    if (!r.array_next(more)) return false;
    if (!more) return true;
    if (!read_node_metadata(r, out.metadata)) return false;
    if (!r.array_next(more)) return false;
    if (!more) return true;
    if (!r.read_null("unit")) return false;
    if (!r.array_next(more)) return false;
    if (more) return r.fail_at_next("trailing characters");
    return true;
  }
  if (kind != json::Reader::Next::Object) return r.fail_invalid_type("struct Node");
  if (!r.begin_object("struct Node")) return false;
  bool seen[4] = {false, false, false, false};
  std::string key;
  bool more = false;
  // Reset for the same reason as in the array form, so that a missing "metadata" key leaves none.
  out.metadata.reset();
  while (r.object_next(key, more) && more) {
    std::size_t i = 0;
    while (i < std::size(kNodeFields) && kNodeFields[i] != key) ++i;
    if (i == std::size(kNodeFields)) {
      // Unknown keys are skipped rather than rejected.
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[i]) return r.fail(duplicate_field(key).message);
    seen[i] = true;
    bool ok = false;
    switch (i) {
      case 0: ok = read_node_name_text(r, out.name); break;
      case 1: ok = read_node_type(r, out.spec); break;
      case 2: ok = read_node_metadata(r, out.metadata); break;
      default: ok = r.read_null("unit"); break;
    }
    if (!ok) return false;
  }
  if (r.failed()) return false;
  // Only "name" and "spec" are required; an absent "metadata" or "_priv" is accepted.
  if (!seen[0]) return r.fail(missing_field("name").message);
  if (!seen[1]) return r.fail(missing_field("spec").message);
  return true;
}

ReadResult<std::vector<Node>> read_node_list(std::string_view text) {
  json::Reader r(text);
  std::vector<Node> nodes;
  // Every failure is turned into a `ReadError` from the reader's recorded error, so the message
  // carries the reader's own formatting.
  auto failed = [&]() { return ReadError{r.error().to_string()}; };
  if (!r.begin_array("a sequence")) return failed();
  bool more = false;
  while (r.array_next(more) && more) {
    // Each node starts from a fresh placeholder value, so nothing from the previous node carries
    // over into this one.
    Node node{NodeName{}, NodeType{Table{}}, std::nullopt};
    if (!read_node(r, node)) return failed();
    nodes.push_back(std::move(node));
  }
  if (r.failed()) return failed();
  // Beyond a well-formed array, `r.finish()` must also succeed once the array has closed.
  if (!r.finish()) return failed();
  return nodes;
}

}  // namespace tavlo
