/*
 * Implements PartitionContext's methods and the branch builder's class definition. Opening a
 * branch moves the context's PartitionState into the new PartitionBranchBuilder, so while a branch
 * is open the context holds no state and every method raises the pending-branches error. Each
 * branch is either given its own condition or, through branch_remaining, the rows matched by no
 * earlier condition; union merges the branches back into the parent.
 */
#include "partition.h"

#include <optional>
#include <utility>

#include "dsl/expression_builders.h"
#include "expressions.h"

namespace tavlo::py {
namespace {

constexpr const char* kPartitionPending =
    "Partition context is in an invalid state. It must only be used after finishing pending "
    "branches";

void check_depth(const Condition& condition) {
  if (auto message = check_nesting_depth(condition)) raise(PyExc_ValueError, *message);
}

// Opens a branch keeping the rows for which `condition` holds; the state
// moves into the new branch builder.
Ref open_branch(PyObject* self, PartitionContextClass::Value& c, const Condition& condition) {
  // The condition count is saved first so that, should building the branch fail, any conditions it
  // appended are dropped and the context keeps its earlier state.
  PartitionState& state = *c.state;
  const std::size_t conditions = state.conditions.size();
  return make_filled<PartitionBranchBuilderClass>({std::nullopt, Ref::borrowed(self)}, [&](auto& b) {
    try {
      TableGraph table = new_partition_branch(state, condition).first;
      b.branch.emplace(PartitionBranchBuilderClass::Value::Open{std::move(table), std::move(state)});
    } catch (...) {
      state.conditions.resize(conditions);
      throw;
    }
    // The context gives up its state only once the branch holds it; on failure it stays usable.
    c.state.reset();
  });
}

Ref create_branch(PyObject* self, PartitionContextClass::Value& c, Args& a) {
  // The expression is converted and its nesting depth checked before the state test, so a bad
  // expression is reported even while a branch is pending.
  Condition condition = truth_condition(a.value<ExpressionClass>(0));
  check_depth(condition);
  if (!c.state) raise(PyExc_RuntimeError, kPartitionPending);
  return open_branch(self, c, condition);
}

// The rows for which none of the conditions so far holds.
Ref branch_remaining(PyObject* self, PartitionContextClass::Value& c) {
  if (!c.state) raise(PyExc_RuntimeError, kPartitionPending);
  // After conditions a and b, the remaining branch gets And[Not a, Not b]; with no earlier
  // conditions the And is empty.
  Condition::And none;
  none.conditions.reserve(c.state->conditions.size());
  for (const Condition& earlier : c.state->conditions)
    none.conditions.emplace_back(Condition::Not{box(earlier)});
  Condition condition(std::move(none));
  check_depth(condition);
  return open_branch(self, c, condition);
}

Ref union_partitions(PartitionContextClass::Value& c) {
  return union_into_parent(c, "Cannot union partitions. Do you have pending branches?");
}

}  // namespace

Ref partition_table(TableGraph& table, PyObject* parent, ParentKind kind) {
  return new_context<PartitionContextClass>(table, parent, kind, "partition_");
}

Ref table_builder_partition(PyObject* self, TableGraph& table) {
  return partition_table(table, self, ParentKind::TableBuilder);
}

const ClassDef PartitionContextClass::def = {
    .methods =
        {
            method<PartitionContextClass, Exclusive, "create_branch($self, expression)\n--\n\n",
                   &create_branch>(),
            method<PartitionContextClass, Exclusive, "branch_remaining($self)\n--\n\n",
                   &branch_remaining>(),
            method<PartitionContextClass, Exclusive, "union($self)\n--\n\n", &union_partitions>(),
        },
};

const ClassDef PartitionBranchBuilderClass::def = branch_class_def<PartitionBranchBuilderClass>();

}  // namespace tavlo::py
