/*
 * Builds and rewires table graphs: each operation takes one or more TableGraphs, moves their nodes
 * into one list, adds the new node (Join, Union, GroupBy or a Table over a fork or partition), and
 * re-points the resulting table's input columns at that node. Functions that take a `TableGraph&`
 * replace the slot's nodes, table and name in place, so callers keep using the same slot after a
 * join or group-by. Names come from unique_shared_name prefixes, except partition branches, whose
 * names are built directly.
 */
#include "dsl/graph.h"

#include <algorithm>
#include <unordered_set>

#include "dsl/unique_name.h"
#include "dsl/walk.h"

namespace tavlo {

namespace {

// Placeholder node names in the expressions given to table_with_columns_from; they are replaced by
// references to the joined table.
const std::string_view kLeftSentinel = "__LEFT__";
const std::string_view kRightSentinel = "__RIGHT__";
// Used by join_tables when no suffix is given, and always by table_with_columns_from so that its
// "__RIGHT__" renaming matches the names the join produced.
const std::string_view kDefaultJoinSuffix = "_right";

// Hashes a NodeRef by both its node and column names, so that union_tables can drop repeats of the
// same pair.
struct NodeRefHash {
  std::size_t operator()(const NodeRef& r) const noexcept {
    std::size_t h = std::hash<SharedName>{}(r.node_name.name);
    return h ^ (std::hash<SharedName>{}(r.column_name.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace

// ---- tables over source nodes ------------------------------------------------

SourceNodeSet source_nodes_from_refs(SourceNodeSet set, const std::vector<NodeRef>& refs) {
  // Each reference becomes an input column and an identity selection (c, c), so the output column
  // keeps the input column's name.
  for (const NodeRef& ref : refs) {
    set.existing_columns.push_back(ref);
    set.selection.emplace_back(ref.column_name, ref.column_name);
  }
  return set;
}

TableGraph table_from_source_nodes(SourceNodeSet set) {
  TableGraph graph;
  graph.table.value_nodes = std::move(set.existing_columns);
  for (auto& [ref, node] : set.source_nodes) {
    graph.table.value_nodes.push_back(std::move(ref));
    graph.nodes.push_back(std::move(node));
  }
  for (auto& [column, derived] : set.derived_columns) {
    std::string prefix = column.name.str();
    prefix += '_';
    // For example, a derived column "price" gets a node whose name starts with "price_" and is
    // made unique.
    NodeName name{unique_shared_name(prefix)};
    // The name is copied into the reference here before it is moved into the node on the next
    // line; the other order would leave the reference with a moved-from name.
    graph.table.value_nodes.push_back(NodeRef{name, column});
    graph.nodes.push_back(Node{std::move(name), NodeType{std::move(derived)}, std::nullopt});
  }
  TableOperation::Select select;
  select.columns.reserve(set.selection.size());
  for (auto& [output, source] : set.selection)
    select.columns.emplace_back(std::move(output), col_expression(source));
  graph.table.table_operations.push_back(TableOperation{std::move(select)});
  graph.name = NodeName{unique_shared_name("tbl_from_source_nodes_")};
  return graph;
}

// ---- joins ---------------------------------------------------------------------

void join_tables(TableGraph& left_slot, TableGraph right, JoinMode mode,
                 std::vector<JoinOn> join_on, std::optional<std::string> suffix) {
  // left_slot is refilled with the joined nodes, table and name at the end.
  TableGraph left = take_table(left_slot);
  std::string suffix_text = suffix ? std::move(*suffix) : std::string(kDefaultJoinSuffix);

  std::string join_prefix = "join_";
  join_prefix += left.name.name.view();
  join_prefix += '_';
  join_prefix += right.name.name.view();
  NodeName join_name{unique_shared_name(join_prefix)};

  std::vector<NodeRef> left_columns = output_columns(left);
  std::vector<NodeRef> right_columns = output_columns(right);
  // Left column names, used to detect right-hand columns that need the suffix.
  std::unordered_set<SharedName> left_names;
  for (const NodeRef& r : left_columns) left_names.insert(r.column_name.name);

  std::vector<NodeRef> joined;
  joined.reserve(left_columns.size() + right_columns.size());
  for (const NodeRef& r : left_columns) joined.push_back({join_name, r.column_name});
  // Semi and Anti joins output only the left columns.
  if (mode != JoinMode::Semi && mode != JoinMode::Anti) {
    for (const NodeRef& r : right_columns) {
      // Example: left (id, x), right (id, y), suffix "_right" gives joined columns id, x,
      // id_right, y.
      if (left_names.contains(r.column_name.name)) {
        std::string renamed = r.column_name.name.str();
        renamed += suffix_text;
        joined.push_back({join_name, ColumnName{SharedName(renamed)}});
      } else {
        joined.push_back({join_name, r.column_name});
      }
    }
  }

  Join join{left.name, right.name, mode, std::move(join_on), std::move(suffix_text),
            std::nullopt, std::nullopt};

  // Left nodes come first, then right nodes, then the join node, so the join follows both of its
  // inputs.
  std::vector<Node> nodes = flatten_keeping_name_clashes(std::move(left));
  std::vector<Node> right_nodes = flatten_keeping_name_clashes(std::move(right));
  nodes.reserve(nodes.size() + right_nodes.size() + 1);
  for (Node& n : right_nodes) nodes.push_back(std::move(n));
  // Built before join_name is moved into the join node below.
  std::string table_prefix = join_name.name.str();
  table_prefix += "_table";
  nodes.push_back(Node{std::move(join_name), NodeType{std::move(join)}, std::nullopt});

  left_slot.nodes = std::move(nodes);
  // The joined table has no operations; its inputs are the join node's columns.
  left_slot.table = Table{std::move(joined), {}};
  left_slot.name = NodeName{unique_shared_name(table_prefix)};
}

void table_with_columns_from(TableGraph& table, TableGraph other,
                             std::vector<std::pair<std::string, Expression>> columns,
                             JoinMode mode, std::vector<JoinOn> join_on) {
  // Captured before join_tables replaces the table, since the join renames and re-points every
  // column.
  std::vector<ColumnName> left_names;
  std::unordered_set<SharedName> left_set;
  for (const NodeRef& r : output_columns(table)) {
    left_names.push_back(r.column_name);
    left_set.insert(r.column_name.name);
  }

  join_tables(table, std::move(other), mode, std::move(join_on), std::string(kDefaultJoinSuffix));
  const NodeName joined = table.name;

  TableOperation::WithColumns with;
  with.columns.reserve(columns.size());
  std::unordered_set<SharedName> new_names;
  std::vector<ColumnName> new_order;
  for (auto& [name, expr] : columns) {
    // References whose node is neither sentinel are left as they are.
    visit_expression_node_refs(expr, [&](NodeRef& ref) {
      std::string_view node = ref.node_name.name.view();
      if (node == kLeftSentinel) {
        ref = NodeRef{joined, ref.column_name};
      } else if (node == kRightSentinel) {
        // Example: left has "a", right has "a" and "b"; "__RIGHT__".a becomes joined.a_right and
        // "__RIGHT__".b becomes joined.b.
        if (left_set.contains(ref.column_name.name)) {
          std::string renamed = ref.column_name.name.str();
          renamed += kDefaultJoinSuffix;
          ref = NodeRef{joined, ColumnName{SharedName(renamed)}};
        } else {
          ref = NodeRef{joined, ref.column_name};
        }
      }
    });
    ColumnName column{SharedName(name)};
    new_names.insert(column.name);
    new_order.push_back(column);
    with.columns.emplace_back(std::move(column), std::move(expr));
  }
  table.table.table_operations.push_back(TableOperation{std::move(with)});

  // Keeps the left columns not overwritten, in their order, then the new columns; right-hand
  // columns not named as new are dropped. Example: left (a, b, c), new (b, d) gives a, c, b, d.
  TableOperation::Select select;
  for (const ColumnName& c : left_names)
    if (!new_names.contains(c.name)) select.columns.emplace_back(c, col_expression(c));
  for (const ColumnName& c : new_order) select.columns.emplace_back(c, col_expression(c));
  table.table.table_operations.push_back(TableOperation{std::move(select)});
}

// ---- unions and group-bys --------------------------------------------------------

TableGraph union_tables(std::vector<TableGraph> tables) {
  // A single table gets no Union node. An empty list gives a table over a Union with no inputs and
  // no columns.
  if (tables.size() == 1) return std::move(tables.front());

  TableGraph result;
  Union node;
  std::vector<NodeRef> columns;
  std::unordered_set<NodeRef, NodeRefHash> seen;
  for (TableGraph& input : tables) {
    node.inputs.push_back(input.name);
    // Each input's nodes are followed by its own Table node under the input's name, which is the
    // name the Union lists.
    for (Node& n : input.nodes) result.nodes.push_back(std::move(n));
    for (NodeRef& ref : output_columns(input))
      if (seen.insert(ref).second) columns.push_back(std::move(ref));
    result.nodes.push_back(Node{input.name, NodeType{std::move(input.table)}, std::nullopt});
  }
  NodeName union_name{unique_shared_name("union_")};
  // Union columns keep only the column name and are re-pointed at the union node.
  for (const NodeRef& ref : columns) result.table.value_nodes.push_back({union_name, ref.column_name});
  result.nodes.push_back(Node{std::move(union_name), NodeType{std::move(node)}, std::nullopt});
  result.name = NodeName{unique_shared_name("table_")};
  return result;
}

void group_by_table(TableGraph& slot, GroupSpec group) {
  // Copied because slot.name is replaced at the end and the old table node keeps this name.
  const NodeName old_name = slot.name;
  std::vector<Node> nodes = std::move(slot.nodes);
  Table old_table = std::move(slot.table);

  // Every reference is pointed at the old table, whatever node it named before, so the group-by
  // reads the table being replaced.
  auto qualify = [&](NodeRef& ref) { ref.node_name = old_name; };
  for (NodeRef& ref : group.attributes) qualify(ref);
  for (Aggregation& agg : group.value_nodes) {
    std::visit(
        [&](auto& a) {
          // Aggregations that have a weight carry value and weight references; the others carry
          // one column.
          if constexpr (requires { a.weight; }) {
            qualify(a.value);
            qualify(a.weight);
          } else {
            qualify(a.column);
          }
        },
        agg.payload);
  }
  visit_condition_node_refs(group.filter, qualify);

  NodeName group_name{unique_shared_name("group_by")};
  std::vector<NodeRef> value_nodes;
  value_nodes.reserve(group.attributes.size() + group.value_nodes.size());
  // Output columns are the attributes, then one column per aggregation; a weighted aggregation's
  // output takes its value column's name.
  for (const NodeRef& ref : group.attributes) value_nodes.push_back({group_name, ref.column_name});
  for (const Aggregation& agg : group.value_nodes) {
    std::visit(
        [&](const auto& a) {
          if constexpr (requires { a.weight; })
            value_nodes.push_back({group_name, a.value.column_name});
          else
            value_nodes.push_back({group_name, a.column.column_name});
        },
        agg.payload);
  }

  GroupBy node{std::move(group.attributes), std::move(group.value_nodes), std::move(group.filter)};
  nodes.push_back(Node{std::move(group_name), NodeType{std::move(node)}, std::nullopt});
  // The old table becomes an ordinary node under its old name, placed after the GroupBy node.
  nodes.push_back(Node{old_name, NodeType{std::move(old_table)}, std::nullopt});

  slot.nodes = std::move(nodes);
  // The new table has no operations and reads the GroupBy node's columns.
  slot.table = Table{std::move(value_nodes), {}};
  slot.name = NodeName{unique_shared_name("table_")};
}

// ---- forks and partitions ----------------------------------------------------------

namespace {

// A table whose inputs are the base columns re-pointed at the fork or partition node, with an
// identity Select.
TableGraph branch_over(const NodeName& fork_name, const std::vector<NodeRef>& base_columns) {
  std::vector<NodeRef> refs;
  refs.reserve(base_columns.size());
  for (const NodeRef& c : base_columns) refs.push_back({fork_name, c.column_name});
  return table_from_source_nodes(source_nodes_from_refs(SourceNodeSet{}, refs));
}

}  // namespace

TableGraph new_fork_branch(const ForkState& fork) {
  TableGraph branch = branch_over(fork.name, fork.base_columns);
  std::string prefix = fork.name.name.str();
  prefix += "table_branch_";
  // Example: fork "fork_1" with 2 finished branches gives the prefix "fork_1table_branch_2_"
  // before it is made unique.
  prefix += std::to_string(fork.branches.size());
  prefix += '_';
  // Replaces the "tbl_from_source_nodes_" name given by table_from_source_nodes.
  branch.name = NodeName{unique_shared_name(prefix)};
  return branch;
}

std::optional<GraphError> fork_join_branches(ForkState& fork, std::size_t left_index,
                                             std::size_t right_index, JoinMode mode,
                                             std::vector<JoinOn> join_on,
                                             std::optional<std::string> suffix) {
  // Both checks run before anything is moved, so an error leaves the fork unchanged.
  const std::size_t n = fork.branches.size();
  for (std::size_t index : {left_index, right_index}) {
    if (index >= n)
      return GraphError{GraphError::Kind::Index,
                        "Branch index " + std::to_string(index) + " is out of range: the fork has " +
                            std::to_string(n) + " finished branches"};
  }
  if (left_index == right_index)
    return GraphError{GraphError::Kind::Value,
                      "Cannot join branch " + std::to_string(left_index) + " with itself"};

  TableGraph left = std::move(fork.branches[left_index]);
  TableGraph right = std::move(fork.branches[right_index]);
  const std::size_t low = std::min(left_index, right_index);
  const std::size_t high = std::max(left_index, right_index);
  // Erasing the higher index leaves the lower index valid. Example: branches [A, B, C], left 2,
  // right 0: C and A are taken, index 2 is erased, and the C-join-A table is stored at 0, giving
  // [C⋈A, B].
  fork.branches.erase(fork.branches.begin() + static_cast<std::ptrdiff_t>(high));
  join_tables(left, std::move(right), mode, std::move(join_on), std::move(suffix));
  fork.branches[low] = std::move(left);
  return std::nullopt;
}

std::pair<TableGraph, std::size_t> partition_branch_name(PartitionState& partition,
                                                         const Condition& condition) {
  // The branch number is the count of finished branches; the branches list is not appended here,
  // only the conditions.
  const std::size_t n = partition.branches.size();
  partition.conditions.push_back(condition);
  TableGraph branch = branch_over(partition.name, partition.base_columns);
  std::string name = partition.name.name.str();
  name += "partition_branch_";
  name += std::to_string(n);
  // Not passed through unique_shared_name, so the name is exactly the partition name +
  // "partition_branch_" + n.
  branch.name = NodeName{SharedName(name)};
  // The Filter follows the identity Select from branch_over.
  branch.table.table_operations.push_back(TableOperation{TableOperation::Filter{condition}});
  return {std::move(branch), n};
}

}  // namespace tavlo
