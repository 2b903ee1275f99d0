// Partitions: the Python classes PartitionContext and PartitionBranchBuilder.
// A partition splits a table's rows into branches by conditions, one branch
// open at a time, and unions the branches again (see fork.h for what forks
// and partitions share).
#pragma once

#include "dsl/graph.h"
#include "fork.h"
#include "glue.h"

namespace tavlo::py {

struct PartitionContextClass {
  using Value = ContextValue<PartitionState>;
  static constexpr const char* name = "PartitionContext";
  static constexpr const char* doc = "Context for partition operations";
  static const ClassDef def;
};

struct PartitionBranchBuilderClass {
  using Value = BranchValue<PartitionState>;
  using Context = PartitionContextClass;
  static constexpr const char* name = "PartitionBranchBuilder";
  static constexpr const char* doc = "Branch builder with full TableOps capabilities";
  static constexpr ParentKind kind = ParentKind::PartitionBranchBuilder;
  static constexpr const char* finished_message =
      "Partition branch builder in an invalid state, have you already called finish_branch?";
  static const ClassDef def;
};

}  // namespace tavlo::py
