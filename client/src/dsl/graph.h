// Building graphs: tables over source nodes, flattening a table's graph into
// the final node list, joins, unions, group-bys and fork/partition branches.
// Every node made here has no metadata; every new node or table gets a
// unique name from the calling thread's generator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsl/expression.h"
#include "dsl/graph_error.h"
#include "dsl/names.h"
#include "dsl/node.h"
#include "dsl/table.h"

namespace tavlo {

// ---- tables over source nodes ------------------------------------------------

struct SourceNodeSet {
  // Columns of nodes outside the set that the table reads directly.
  std::vector<NodeRef> existing_columns;
  // New nodes, each with the reference to its column.
  std::vector<std::pair<NodeRef, Node>> source_nodes;
  // Derived columns, to be given node names here.
  std::vector<std::pair<ColumnName, DerivedNode>> derived_columns;
  // (output column, source column) pairs: the table's columns.
  std::vector<std::pair<ColumnName, ColumnName>> selection;
};

// Appends each (n, c) to the existing columns and (c, c) to the selection.
SourceNodeSet source_nodes_from_refs(SourceNodeSet set, const std::vector<NodeRef>& refs);

// A table over the set: input columns are the existing columns, then the
// source nodes' references, then (derived node name, column) per derived
// column (node named unique_name(column + "_")); one Select of (output,
// column expression of source) per selection pair; named
// unique_name("tbl_from_source_nodes_").
TableGraph table_from_source_nodes(SourceNodeSet set);

// ---- flattening ----------------------------------------------------------------

// The table's node list: its nodes in order, then its own Table node (no
// metadata). A later node with an already seen name is dropped when it equals
// the kept one (writes the same graph JSON); two different nodes with one name are a
// Value error "Node name '{}' is used by two different nodes". Source nodes
// with the same (column name or own name, data view) are merged into the
// first, and every reference to a merged node is re-pointed at the survivor.
// Use this for the list that is written or sent.
GraphResult<std::vector<Node>> flatten_table_graph(TableGraph graph);

// The same for an intermediate list that is combined with others (joins,
// unions of branches, breakdown levels): two different nodes with one name are
// both kept, in place and unmerged, so that the final flattening reports them.
std::vector<Node> flatten_keeping_name_clashes(TableGraph graph);

// ---- joins ---------------------------------------------------------------------

// Joins `right` onto the table in `left` (in place). The suffix defaults to
// "_right". The join node is named unique_name("join_{left}_{right}") and the
// joined table unique_name(join name + "_table"). Both sides are flattened
// with flatten_keeping_name_clashes.
void join_tables(TableGraph& left, TableGraph right, JoinMode mode,
                                      std::vector<JoinOn> join_on,
                                      std::optional<std::string> suffix);

// Takes columns from `other` through a join: "__LEFT__" references in the
// expressions point at the joined table, "__RIGHT__" ones too (with "_right"
// appended where the column clashes with a left column). Appends WithColumns
// of the new columns, then a Select of the table's own columns not replaced,
// followed by the new columns.
void table_with_columns_from(
    TableGraph& table, TableGraph other, std::vector<std::pair<std::string, Expression>> columns,
    JoinMode mode, std::vector<JoinOn> join_on);

// ---- unions and group-bys --------------------------------------------------------

// One table: returned as is. Otherwise a table over a new Union node
// (unique_name("union_")) of the inputs in order, named unique_name("table_").
TableGraph union_tables(std::vector<TableGraph> tables);

struct GroupSpec {
  std::vector<NodeRef> attributes;
  std::vector<Aggregation> value_nodes;
  Condition filter;
};

// Replaces the table in place by a table over a new GroupBy node
// (unique_name("group_by")) that reads the old table.
void group_by_table(TableGraph& table, GroupSpec group);

// ---- forks and partitions ----------------------------------------------------------

struct ForkState {
  std::vector<TableGraph> branches;  // finished branches, in order
  TableGraph base_table;             // the table that was forked
  std::vector<NodeRef> base_columns; // its output columns when forked
  NodeName name;                     // the fork's unique name
};

struct PartitionState {
  std::vector<TableGraph> branches;
  TableGraph base_table;
  std::vector<NodeRef> base_columns;
  NodeName name;
  std::vector<Condition> conditions;  // one per branch made
};

// A new branch table over (fork name, column) for each base column, named
// unique_name(fork name + "table_branch_{n}_"), n = number of finished
// branches. The state is passed through unchanged.
TableGraph new_fork_branch(const ForkState& fork);
inline TableGraph branch_table_name(const ForkState& fork) { return new_fork_branch(fork); }

// Joins finished branches `left_index` (left side) and `right_index` in
// place: the joined table takes the lower index, the other branch leaves the
// list. An index out of range is refused with an Index error, equal indices
// with a Value error; the state is then unchanged.
std::optional<GraphError> fork_join_branches(ForkState& fork, std::size_t left_index,
                                             std::size_t right_index, JoinMode mode,
                                             std::vector<JoinOn> join_on,
                                             std::optional<std::string> suffix);

// A new partition branch: appends a copy of `condition` to the state, builds
// a table over (partition name, column) per base column named
// "{partition}partition_branch_{n}" and appends the condition as a Filter.
// Gives the table and n.
std::pair<TableGraph, std::size_t> partition_branch_name(PartitionState& partition,
                                                         const Condition& condition);
inline std::pair<TableGraph, std::size_t> new_partition_branch(PartitionState& partition,
                                                               const Condition& condition) {
  return partition_branch_name(partition, condition);
}

}  // namespace tavlo
