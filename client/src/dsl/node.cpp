/*
 * Walks the column references held by each node kind, passing each one to a visitor that may
 * replace it in place, and turns source values into unnamed-metadata nodes. visit_node_refs_mut
 * dispatches on the node kind; tables and aggregations are walked by helpers, and expressions,
 * conditions and rule sets by the walk functions.
 */
#include "dsl/node.h"

#include "dsl/walk.h"

namespace tavlo {

bool is_builtin_node_type_name(std::string_view tag) noexcept {
  // A linear scan over the built-in tags; a node group's kind name is not among them.
  for (std::string_view n : kNodeTypeNames)
    if (n == tag) return true;
  return false;
}

// Each overload wraps the value as the node's kind, with no metadata.
Node into_node(SqlValueNode value, NodeName name) {
  return Node{std::move(name), NodeType{std::move(value)}, std::nullopt};
}
Node into_node(GraphQlArrayParam value, NodeName name) {
  return Node{std::move(name), NodeType{std::move(value)}, std::nullopt};
}
Node into_node(HttpValueNode value, NodeName name) {
  return Node{std::move(name), NodeType{std::move(value)}, std::nullopt};
}

namespace {

// The weighted kinds are listed by name here: a new weighted kind has to be added, or its
// references are not visited and the code does not compile for want of a `column` member.
void visit_aggregation(Aggregation& agg, const NodeRefVisitorMut& visit) {
  std::visit(
      [&](auto& a) {
        using A = std::remove_cvref_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Aggregation::WeightedSum> ||
                      std::is_same_v<A, Aggregation::WeightedAvg> ||
                      std::is_same_v<A, Aggregation::WeightedMedian>) {
          visit(a.value);
          visit(a.weight);
        } else {
          visit(a.column);
        }
      },
      agg.payload);
}

// Input columns are visited first, then the operations in order; Limit and WithRowNumber hold no
// references.
void visit_table(Table& table, const NodeRefVisitorMut& visit) {
  for (NodeRef& ref : table.value_nodes) visit(ref);
  for (TableOperation& op : table.table_operations) {
    std::visit(
        [&](auto& o) {
          using O = std::remove_cvref_t<decltype(o)>;
          if constexpr (std::is_same_v<O, TableOperation::Sort>) {
            for (SortBy& key : o.keys) visit_expression_node_refs(key.by, visit);
          } else if constexpr (std::is_same_v<O, TableOperation::Filter>) {
            visit_condition_node_refs(o.condition, visit);
          } else if constexpr (std::is_same_v<O, TableOperation::Select> ||
                               std::is_same_v<O, TableOperation::WithColumns>) {
            for (auto& column : o.columns) visit_expression_node_refs(column.second, visit);
          }
        },
        op.payload);
  }
}

}  // namespace

void visit_node_refs_mut(NodeType& spec, const NodeRefVisitorMut& visit) {
  std::visit(
      [&](auto& s) {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, DerivedNode>) {
          // depend_on holds node names, not references, so it is not visited.
          visit_rule_set_node_refs(s.rule_set, visit);
        } else if constexpr (std::is_same_v<S, Join>) {
          for (JoinOn& on : s.join_on) {
            // The left key is visited before the right one for each pair.
            visit_expression_node_refs(on.first, visit);
            visit_expression_node_refs(on.second, visit);
          }
        } else if constexpr (std::is_same_v<S, Fork>) {
          for (NodeRef& ref : s.value_nodes) visit(ref);
        } else if constexpr (std::is_same_v<S, GroupBy>) {
          for (NodeRef& ref : s.attributes) visit(ref);
          for (Aggregation& agg : s.value_nodes) visit_aggregation(agg, visit);
          visit_condition_node_refs(s.filter, visit);
        } else if constexpr (std::is_same_v<S, Table>) {
          visit_table(s, visit);
        } else if constexpr (std::is_same_v<S, Unpivot>) {
          for (NodeRef& ref : s.retained_columns) visit(ref);
          for (ColumnMapping& m : s.column_mappings) {
            // ByName holds one reference; ByDataType passes each of its potential sources.
            if (auto* by_name = std::get_if<ColumnSource::ByName>(&m.source.payload)) {
              visit(by_name->column);
            } else if (auto* by_type = std::get_if<ColumnSource::ByDataType>(&m.source.payload)) {
              for (NodeRef& ref : by_type->potential_sources) visit(ref);
            }
          }
        } else if constexpr (std::is_same_v<S, GenericNodeHandle>) {
          // A null handle has nothing to visit.
          if (s.get() != nullptr) s->visit_node_refs_mut(visit);
        }
        // Source kinds and Union hold no references.
      },
      spec.payload);
}

}  // namespace tavlo
