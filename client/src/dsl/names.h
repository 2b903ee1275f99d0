// Name records of the model and the graph. Each wraps one shared name, so
// copies share the text.
#pragma once

#include "shared_name.h"

namespace tavlo {

struct NodeName {
  SharedName name;
  friend bool operator==(const NodeName&, const NodeName&) = default;
};

struct ColumnName {
  SharedName name;
  friend bool operator==(const ColumnName&, const ColumnName&) = default;
};

struct DataViewName {
  SharedName name;
  friend bool operator==(const DataViewName&, const DataViewName&) = default;
};

// A column reference: the node (table) that holds the column, and the column.
// `col("a")` has an empty node name.
struct NodeRef {
  NodeName node_name;
  ColumnName column_name;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

}  // namespace tavlo
