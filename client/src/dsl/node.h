// The graph node record and the node kinds. A pipeline is a list of named
// nodes; tables carry an ordered list of table operations.
//
// Everything here is a plain value: copies are deep (a node group is copied
// through its clone operation) and names are shared, never copied as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dsl/data_type.h"
#include "dsl/expression.h"
#include "dsl/names.h"
#include "dsl/node_group.h"
#include "dsl/source_nodes.h"

namespace tavlo {

// A computed column defined by a rule set.
struct DerivedNode {
  RuleSet rule_set;
  std::vector<NodeName> depend_on;
  std::optional<ColumnName> column_name;
  friend bool operator==(const DerivedNode&, const DerivedNode&) = default;
};

// One pair of join keys: (left expression, right expression).
using JoinOn = std::pair<Expression, Expression>;

struct Join {
  NodeName left;
  NodeName right;
  JoinMode join_mode = JoinMode::Inner;
  std::vector<JoinOn> join_on;
  // Appended to right-hand column names that clash with left-hand ones.
  std::optional<std::string> suffix;
  std::optional<NodeName> left_branch_name;
  std::optional<NodeName> right_branch_name;
  friend bool operator==(const Join&, const Join&) = default;
};

// The fork point of branches that were unioned back.
struct Fork {
  std::vector<NodeRef> value_nodes;
  friend bool operator==(const Fork&, const Fork&) = default;
};

struct GroupBy {
  std::vector<NodeRef> attributes;
  std::vector<Aggregation> value_nodes;
  Condition filter;
  friend bool operator==(const GroupBy&, const GroupBy&) = default;
};

struct Union {
  std::vector<NodeName> inputs;
  std::optional<std::vector<ColumnName>> columns;
  friend bool operator==(const Union&, const Union&) = default;
};

// A named column computed by an expression (the pairs of Select and
// WithColumns).
using NamedExpression = std::pair<ColumnName, Expression>;

struct TableOperation {
  struct Sort {
    std::vector<SortBy> keys;
    friend bool operator==(const Sort&, const Sort&) = default;
  };
  struct Filter {
    Condition condition;
    friend bool operator==(const Filter&, const Filter&) = default;
  };
  struct Limit {
    std::optional<std::int64_t> offset;
    std::optional<std::uint32_t> limit;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  struct Select {
    std::vector<NamedExpression> columns;
    friend bool operator==(const Select&, const Select&) = default;
  };
  struct WithColumns {
    std::vector<NamedExpression> columns;
    friend bool operator==(const WithColumns&, const WithColumns&) = default;
  };
  struct WithRowNumber {
    ColumnName column_name;
    std::optional<std::uint32_t> offset;  // absent: numbered from 0
    friend bool operator==(const WithRowNumber&, const WithRowNumber&) = default;
  };

  enum class Kind : std::uint8_t { Sort, Filter, Limit, Select, WithColumns, WithRowNumber };
  using Payload = std::variant<Sort, Filter, Limit, Select, WithColumns, WithRowNumber>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  friend bool operator==(const TableOperation&, const TableOperation&) = default;
};
inline constexpr std::array<std::string_view, 6> kTableOperationNames = {
    "Sort", "Filter", "Limit", "Select", "WithColumns", "WithRowNumber"};

// A table: its input columns and the operations applied to them in order.
struct Table {
  std::vector<NodeRef> value_nodes;
  std::vector<TableOperation> table_operations;
  friend bool operator==(const Table&, const Table&) = default;
};

struct ColumnSource {
  struct ByName {
    NodeRef column;
    friend bool operator==(const ByName&, const ByName&) = default;
  };
  struct ByDataType {
    DataType data_type = DataType::Int;
    std::vector<NodeRef> potential_sources;
    friend bool operator==(const ByDataType&, const ByDataType&) = default;
  };

  enum class Kind : std::uint8_t { ByName, ByDataType };
  using Payload = std::variant<ByName, ByDataType>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  friend bool operator==(const ColumnSource&, const ColumnSource&) = default;
};

struct ColumnMapping {
  ColumnSource source;
  ColumnName target_column;
  friend bool operator==(const ColumnMapping&, const ColumnMapping&) = default;
};

// Wide-to-long conversion of a table.
struct Unpivot {
  std::vector<NodeRef> retained_columns;
  std::vector<ColumnMapping> column_mappings;
  std::optional<ColumnName> write_unpivoted_column_name;
  std::optional<ColumnName> write_unpivoted_column_type;
  std::optional<ColumnName> attribute_index_name;
  std::optional<ColumnName> index_name;
  friend bool operator==(const Unpivot&, const Unpivot&) = default;
};

// The kind of a node and that kind's fields. The variant order is fixed; the
// JSON "type" tag of a built-in kind is its name in kNodeTypeNames, that of a
// node group its kind name.
struct NodeType {
  enum class Kind : std::uint8_t {
    SqlValueNode, GraphQlArrayParam, HttpValueNode, DerivedNode, Join, Fork, GroupBy, Union,
    Table, Unpivot, Generic
  };
  using Payload = std::variant<SqlValueNode, GraphQlArrayParam, HttpValueNode, DerivedNode, Join,
                               Fork, GroupBy, Union, Table, Unpivot, GenericNodeHandle>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  bool is_source() const noexcept { return payload.index() <= 2; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload); }
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&payload); }
  friend bool operator==(const NodeType&, const NodeType&) = default;
};
// Tags of the ten built-in kinds (index = Kind).
inline constexpr std::array<std::string_view, 10> kNodeTypeNames = {
    "SqlValueNode", "GraphQlArrayParam", "HttpValueNode", "DerivedNode", "Join",
    "Fork",         "GroupBy",           "Union",         "Table",       "Unpivot"};

// True when `tag` is the tag of a built-in kind.
bool is_builtin_node_type_name(std::string_view tag) noexcept;

// One graph node. Metadata is absent unless the node was read with it.
struct Node {
  NodeName name;
  NodeType spec;
  std::optional<NodeMetadata> metadata;
  friend bool operator==(const Node&, const Node&) = default;
};

// A source value turned into a node of the given name, without metadata.
Node into_node(SqlValueNode value, NodeName name);
Node into_node(GraphQlArrayParam value, NodeName name);
Node into_node(HttpValueNode value, NodeName name);

// Passes every column reference that the node holds to `visit`, in the fixed
// order of its kind, letting it replace each one in place. Source kinds and
// Union hold none; a node group walks its own (visit_node_refs_mut).
void visit_node_refs_mut(NodeType& spec, const NodeRefVisitorMut& visit);

}  // namespace tavlo
