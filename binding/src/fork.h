// Forks, and what forks and partitions share.
//
// A fork or partition moves a builder's table into a context object (the
// builder keeps a placeholder table). The context hands out one branch
// builder at a time; the state of the fork or partition travels with that
// open branch and comes back with finish_branch(). The context's union()
// writes the combined table back into the builder it came from and returns
// that builder.
//
// The two branch builder classes offer the table methods of TableBuilder on
// their branch table (the table_ops bodies), plus finish_branch(), fork() and
// partition(); branch_class_def<C>() makes the method table of either.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "breakdown_builder.h"
#include "dsl/graph.h"
#include "dsl/unique_name.h"
#include "glue.h"
#include "table_builder.h"
#include "unpivot.h"

namespace tavlo::py {

// The kind of builder that a context came from and writes its union into;
// Used once the union has run.
enum class ParentKind { TableBuilder, PartitionBranchBuilder, ForkBranchBuilder, Used };

// What a fork or partition context owns. `state` is present while the
// context is idle, absent while a branch is open (the branch holds it) and
// after the union.
template <class S>
struct ContextValue {
  ParentKind parent_kind = ParentKind::Used;
  Ref parent;  // the builder the context came from; empty once used
  std::optional<S> state;
};

// What a branch builder owns: while the branch is open, its table and the
// state of its fork or partition; the context that opened it, for life.
template <class S>
struct BranchValue {
  struct Open {
    TableGraph table;
    S state;
  };
  std::optional<Open> branch;
  Ref context;
};

struct ForkContextClass {
  using Value = ContextValue<ForkState>;
  static constexpr const char* name = "ForkContext";
  static constexpr const char* doc = "Context for fork operations";
  static const ClassDef def;
};

struct ForkBranchBuilderClass {
  using Value = BranchValue<ForkState>;
  using Context = ForkContextClass;
  static constexpr const char* name = "ForkBranchBuilder";
  static constexpr const char* doc = "Fork branch builder with full TableOps capabilities";
  static constexpr ParentKind kind = ParentKind::ForkBranchBuilder;
  static constexpr const char* finished_message =
      "Fork branch builder in an invalid state, have you already called finish_branch?";
  static const ClassDef def;
};

inline constexpr char kForkDoc[] = "fork($self)\n--\n\n";
inline constexpr char kPartitionDoc[] = "partition($self)\n--\n\n";
inline constexpr char kFinishBranchDoc[] = "finish_branch($self)\n--\n\n";

// A new ForkContext over the table taken out of `table` (which is left
// holding a placeholder table); its union is written into `parent`, a
// builder of kind `kind` whose table `table` is.
Ref fork_table(TableGraph& table, PyObject* parent, ParentKind kind);
// The same with a new PartitionContext (partition.cpp).
Ref partition_table(TableGraph& table, PyObject* parent, ParentKind kind);

// TableBuilder.fork() and TableBuilder.partition().
Ref table_builder_fork(PyObject* self, TableGraph& table);
Ref table_builder_partition(PyObject* self, TableGraph& table);

// The union of a context (ForkState or PartitionState): the union of the
// finished branches, followed by the flattened input table and a Fork node
// named after the fork or partition, written into the parent builder, which
// is returned. RuntimeError `pending_message` when the context has no state.
// A parent borrowed elsewhere fails the call with nothing changed; a parent
// branch that is finished fails it with the context used.
template <class S>
Ref union_into_parent(ContextValue<S>& context, const char* pending_message);

// A new object of class C owning `value`, then `fill` run on its value, so
// that what `fill` moves in stays where it was when the object cannot be made.
template <class C, class F>
Ref make_filled(typename C::Value value, F&& fill) {
  Ref obj = make<C>(std::move(value));
  fill(*borrow_mut<C>(obj.get()));
  return obj;
}

// A new context of class C over the table taken out of `table` (which is left
// holding a placeholder table), its id made from `id_prefix`; its union is
// written into `parent`, a builder of kind `kind`.
template <class C>
Ref new_context(TableGraph& table, PyObject* parent, ParentKind kind, std::string_view id_prefix) {
  typename C::Value value{kind, Ref::borrowed(parent), std::nullopt};
  auto& state = value.state.emplace();
  state.name = NodeName{unique_shared_name(id_prefix)};
  state.base_columns = output_columns(table);
  return make_filled<C>(std::move(value),
                        [&](typename C::Value& v) { v.state->base_table = take_table(table); });
}

// ---- branch builder methods -----------------------------------------------------------

namespace branch_ops {

// The open branch's table; RuntimeError for a finished branch.
template <class C, class V>
auto& open_table(V& v) {
  if (!v.branch) raise(PyExc_RuntimeError, C::finished_message);
  return v.branch->table;
}

// A table method on the open branch's table; returns the receiver. A
// finished branch still converts the arguments (on a scratch table), so that
// a bad argument is reported before the finished branch.
template <class C, void (*Op)(TableGraph&, Args&)>
PyObject* table_method(PyObject* self, typename C::Value& v, Args& a) {
  if (!v.branch) {
    TableGraph scratch;
    Op(scratch, a);
    raise(PyExc_RuntimeError, C::finished_message);
  }
  Op(v.branch->table, a);
  return Py_NewRef(self);
}

// join and with_columns_from: the builder argument must be an object of the
// same class, borrowed shared for the call; once the other arguments are
// converted, its branch and then the receiver's must be open, and its table
// is copied into the join.
template <class C, void (*Op)(TableGraph&, Args&, const std::function<TableGraph()>&)>
PyObject* combine_method(PyObject* self, typename C::Value& v, Args& a) {
  SharedRef<C> other = a.template borrow<C>(0);
  TableGraph scratch;
  Op(v.branch ? v.branch->table : scratch, a, [&]() -> TableGraph {
    if (!other->branch || !v.branch) raise(PyExc_RuntimeError, C::finished_message);
    return other->branch->table;
  });
  return Py_NewRef(self);
}

template <class C>
Ref list_current_columns(const typename C::Value& v) {
  return table_ops::list_current_columns(open_table<C>(v));
}

template <class C>
Ref current_table_name(const typename C::Value& v) {
  return table_ops::current_table_name(open_table<C>(v));
}

template <class C>
Ref fork(PyObject* self, typename C::Value& v) {
  if (!v.branch) raise(PyExc_RuntimeError, "Fork context is in an invalid state. Inner table is missing");
  return fork_table(v.branch->table, self, C::kind);
}

template <class C>
Ref partition(PyObject* self, typename C::Value& v) {
  if (!v.branch)
    raise(PyExc_RuntimeError, "Partition context is in an invalid state. Inner table is missing");
  return partition_table(v.branch->table, self, C::kind);
}

// breakdown(...): the arguments are read first; then the open branch's table
// moves into a new BreakdownBuilder.
template <class C>
Ref breakdown_method(typename C::Value& v, Args& a) {
  BreakdownArguments args = read_breakdown_arguments(a);
  return start_breakdown(open_table<C>(v), std::move(args));
}

// unpivot_builder(): the open branch's table moves into a new UnpivotBuilder.
template <class C>
Ref unpivot_method(typename C::Value& v) {
  return unpivot_builder(open_table<C>(v));
}

// Hands the branch table and the state back to the context, which is
// returned; the branch builder is finished from then on.
template <class C>
Ref finish_branch(typename C::Value& v) {
  if (!v.branch) raise(PyExc_RuntimeError, "Branch has been finished already.");
  ExclusiveRef<typename C::Context> context = borrow_mut<typename C::Context>(v.context.get());
  v.branch->state.branches.push_back(std::move(v.branch->table));
  context->state = std::move(v.branch->state);
  v.branch.reset();
  return v.context;
}

}  // namespace branch_ops

// The methods of a branch builder class C, in TableBuilder's order, then
// finish_branch.
template <class C>
ClassDef branch_class_def() {
  namespace ops = branch_ops;
  namespace t = table_ops;
  return ClassDef{
      .methods =
          {
              method<C, Exclusive, t::kFilterDoc, &ops::table_method<C, &t::filter>>(),
              method<C, Exclusive, t::kSortDoc, &ops::table_method<C, &t::sort>>(),
              method<C, Exclusive, t::kLimitDoc, &ops::table_method<C, &t::limit>>(),
              method<C, Exclusive, t::kOffsetDoc, &ops::table_method<C, &t::offset>>(),
              method<C, Exclusive, t::kOffsetLimitDoc, &ops::table_method<C, &t::offset_limit>>(),
              method<C, Exclusive, t::kDropDoc, &ops::table_method<C, &t::drop>>(),
              method<C, Exclusive, t::kWithColumnDoc, &ops::table_method<C, &t::with_column>>(),
              method<C, Exclusive, t::kWithRowNumberDoc, &ops::table_method<C, &t::with_row_number>>(),
              method<C, Exclusive, t::kRenameDoc, &ops::table_method<C, &t::rename>>(),
              method<C, Exclusive, t::kRenameMultipleDoc, &ops::table_method<C, &t::rename_multiple>>(),
              method<C, Exclusive, t::kSelectColumnsDoc, &ops::table_method<C, &t::select_columns>>(),
              method<C, Exclusive, t::kSelectDoc, &ops::table_method<C, &t::select>>(),
              method<C, Exclusive, t::kJoinDoc, &ops::combine_method<C, &t::join_other>>(),
              method<C, Exclusive, t::kWithColumnsFromDoc,
                     &ops::combine_method<C, &t::with_columns_from_other>>(),
              method<C, Exclusive, t::kGroupByDoc, &ops::table_method<C, &t::group_by>>(),
              method<C, Exclusive, kPartitionDoc, &ops::partition<C>>(),
              method<C, Exclusive, kForkDoc, &ops::fork<C>>(),
              method<C, Exclusive, kBreakdownDoc, &ops::breakdown_method<C>>(),
              method<C, Exclusive, kUnpivotBuilderDoc, &ops::unpivot_method<C>>(),
              method<C, Shared, t::kListCurrentColumnsDoc, &ops::list_current_columns<C>>(),
              method<C, Shared, t::kCurrentTableNameDoc, &ops::current_table_name<C>>(),
              method<C, Exclusive, t::kDetachDoc, &ops::table_method<C, &t::detach>>(),
              method<C, Exclusive, t::kSetTableNameDoc, &ops::table_method<C, &t::set_table_name>>(),
              method<C, Exclusive, kFinishBranchDoc, &ops::finish_branch<C>>(),
          },
  };
}

}  // namespace tavlo::py
