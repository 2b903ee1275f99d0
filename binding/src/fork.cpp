/*
 * Implements the Python methods of the fork context, and the union that writes a fork's or a
 * partition's branches back into the builder that opened it. add_branch moves the context's state
 * into a new branch builder, so the context has no state while that builder holds it, and
 * join_branches and union both refuse to run without it. union_into_parent takes exclusive hold of
 * the parent builder, consumes the context's state and parent reference, and replaces the parent's
 * table with the branches' union followed by the input nodes and a Fork node.
 */
#include "fork.h"

#include <optional>
#include <utility>
#include <vector>

#include "partition.h"

namespace tavlo::py {
namespace {

constexpr const char* kForkPending =
    "Fork context is in an invalid state. It must only be used after finishing pending branches";

Ref add_branch(PyObject* self, ForkContextClass::Value& c) {
  // The state is about to move into the new branch builder, so a second add_branch while a branch
  // still holds it is refused.
  if (!c.state) raise(PyExc_RuntimeError, kForkPending);
  TableGraph table = new_fork_branch(*c.state);
  // The callback moves the new branch table and the context's state into the builder and then
  // clears the context's state, leaving the branch as its only holder.
  return make_filled<ForkBranchBuilderClass>({std::nullopt, Ref::borrowed(self)}, [&](auto& b) {
    b.branch.emplace(ForkBranchBuilderClass::Value::Open{std::move(table), std::move(*c.state)});
    c.state.reset();
  });
}

PyObject* join_branches(PyObject* self, ForkContextClass::Value& c, Args& a) {
  const std::size_t left = a.index(0);
  const std::size_t right = a.index(1);
  table_ops::JoinArgs join = table_ops::join_args(a, 2);
  // The index and join arguments are read first, so malformed arguments raise before the state is
  // checked.
  if (!c.state) raise(PyExc_RuntimeError, kForkPending);
  // A failed join comes back as an error value and is raised as a Python exception; success
  // returns the context itself for chaining.
  if (auto error = fork_join_branches(*c.state, left, right, join.mode, std::move(join.join_on),
                                      std::move(join.suffix)))
    raise_graph_error(*error);
  return Py_NewRef(self);
}

Ref union_forks(ForkContextClass::Value& c) {
  return union_into_parent(c, "Cannot union forks. Do you have pending branches?");
}

// The parent builder's table, held exclusively while the union is written
// into it. `table` is null when the parent is a finished branch.
class ParentTable {
 public:
  // The chosen builder stays held exclusively for this object's lifetime; a branch builder whose
  // branch is gone leaves table null and supplies the message to raise.
  ParentTable(ParentKind kind, PyObject* parent) {
    switch (kind) {
      case ParentKind::TableBuilder:
        table_builder_.emplace(borrow_mut<TableBuilderClass>(parent));
        table = &**table_builder_;
        return;
      case ParentKind::ForkBranchBuilder:
        fork_branch_.emplace(borrow_mut<ForkBranchBuilderClass>(parent));
        if ((*fork_branch_)->branch) table = &(*fork_branch_)->branch->table;
        finished_message = ForkBranchBuilderClass::finished_message;
        return;
      case ParentKind::PartitionBranchBuilder:
        partition_branch_.emplace(borrow_mut<PartitionBranchBuilderClass>(parent));
        if ((*partition_branch_)->branch) table = &(*partition_branch_)->branch->table;
        finished_message = "Partition branch builder in an invalid state";
        return;
      case ParentKind::Used:
        break;
    }
    fatal("a context with a state has no parent builder");
  }

  TableGraph* table = nullptr;
  const char* finished_message = "";

 private:
  std::optional<ExclusiveRef<TableBuilderClass>> table_builder_;
  std::optional<ExclusiveRef<ForkBranchBuilderClass>> fork_branch_;
  std::optional<ExclusiveRef<PartitionBranchBuilderClass>> partition_branch_;
};

// The union of the finished branches, then the input table's nodes and the
// Fork node that the branches read from.
template <class S>
TableGraph union_with_input(S state) {
  TableGraph result = union_tables(std::move(state.branches));
  // Flattened without refusing name clashes: the final flattening of the
  // whole graph reports them.
  std::vector<Node> input = flatten_keeping_name_clashes(std::move(state.base_table));
  // Room for every input node plus the single Fork node.
  result.nodes.reserve(result.nodes.size() + input.size() + 1);
  for (Node& node : input) result.nodes.push_back(std::move(node));
  // The Fork node goes last, named from the state and carrying the base columns.
  result.nodes.push_back(
      Node{std::move(state.name), NodeType{Fork{std::move(state.base_columns)}}, std::nullopt});
  return result;
}

}  // namespace

template <class S>
Ref union_into_parent(ContextValue<S>& c, const char* pending_message) {
  if (!c.state) raise(PyExc_RuntimeError, pending_message);
  // The parent is taken before anything changes: when another call holds
  // it, the context stays as it was.
  ParentTable parent_table(c.parent_kind, c.parent.get());
  // State and parent are cleared before the null-table check, so even when the parent is a
  // finished branch the context is used up and later calls raise the pending message.
  S state = std::move(*c.state);
  c.state.reset();
  c.parent_kind = ParentKind::Used;
  Ref parent = std::move(c.parent);
  if (parent_table.table == nullptr) raise(PyExc_RuntimeError, parent_table.finished_message);
  *parent_table.table = union_with_input(std::move(state));
  return parent;
}

// Instantiated for the two context states, fork and partition.
template Ref union_into_parent<ForkState>(ContextValue<ForkState>&, const char*);
template Ref union_into_parent<PartitionState>(ContextValue<PartitionState>&, const char*);

Ref fork_table(TableGraph& table, PyObject* parent, ParentKind kind) {
  return new_context<ForkContextClass>(table, parent, kind, "fork_");
}

Ref table_builder_fork(PyObject* self, TableGraph& table) {
  return fork_table(table, self, ParentKind::TableBuilder);
}

// All three methods take the context exclusively, since each reads or moves its state.
const ClassDef ForkContextClass::def = {
    .methods =
        {
            method<ForkContextClass, Exclusive, "add_branch($self)\n--\n\n", &add_branch>(),
            method<ForkContextClass, Exclusive,
                   "join_branches($self, left_branch_index, right_branch_index, join_mode, join_on, "
                   "suffix)\n--\n\n",
                   &join_branches>(),
            method<ForkContextClass, Exclusive, "union($self)\n--\n\n", &union_forks>(),
        },
};

const ClassDef ForkBranchBuilderClass::def = branch_class_def<ForkBranchBuilderClass>();

}  // namespace tavlo::py
