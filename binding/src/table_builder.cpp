/*
 * Turns the Python arguments of the TableBuilder methods into typed values and applies them to the
 * builder's TableGraph. Most bodies either append one TableOperation to the table's operation list
 * or hand the converted values to a table_* helper. The `chained` wrapper runs a body and then
 * returns the builder itself, so calls can be chained. build_json first checks whether flattening
 * would change any node. If none would change, it writes the nodes in place through a per-thread
 * writer; otherwise it flattens a copy of the graph.
 */
#include "table_builder.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "breakdown_builder.h"
#include "dsl/expression_builders.h"
#include "dsl/graph.h"
#include "enums.h"
#include "expressions.h"
#include "execute.h"
#include "fork.h"
#include "models.h"
#include "node_serialization/graph_writer.h"
#include "arg_lists.h"
#include "sort_keys.h"
#include "unpivot.h"

namespace tavlo::py {
namespace {

// ---- argument conversions ---------------------------------------------------------

using namespace args;

std::vector<std::string> to_string_list(PyObject* obj) { return to_list(obj, to_string); }

Expression to_expression(PyObject* obj) { return extract<ExpressionClass>(obj); }

// A join key is one two-element item whose parts are both Expression objects.
JoinOn to_join_on_pair(PyObject* obj) { return to_pair(obj, to_expression, to_expression); }

std::vector<JoinOn> to_join_on(PyObject* obj) { return to_list(obj, to_join_on_pair); }

[[noreturn]] void raise_out_of_range() {
  raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// The value is read as a signed 64-bit integer and then bounded to 0..4294967295. For example, -1
// and 4294967296 raise OverflowError, and 4294967295 passes.
std::uint32_t to_u32(PyObject* obj) {
  const std::int64_t v = to_i64(obj);
  if (v < 0 || v > 0xFFFFFFFFLL) raise_out_of_range();
  return static_cast<std::uint32_t>(v);
}

// A str as one name, else a list of str; anything else raises `message`.
std::vector<std::string> one_or_many_names(PyObject* obj, std::string_view message) {
  // A str is taken whole before the list attempt, so "ab" gives ["ab"].
  if (PyUnicode_Check(obj)) return {to_string(obj)};
  try {
    return to_string_list(obj);
  } catch (const PyErrSet&) {
    // The list conversion's own error is dropped so that only the caller's `message` reaches
    // Python; [1] therefore gives that TypeError. Exceptions other than PyErrSet still propagate.
    PyErr_Clear();
  }
  raise(PyExc_TypeError, message);
}

// The second name's hash is mixed into the first with a constant and shifts, so (a, b) and (b, a)
// usually hash differently.
struct PairHash {
  std::size_t operator()(const std::pair<SharedName, SharedName>& p) const noexcept {
    const std::size_t h = std::hash<SharedName>{}(p.first);
    return h ^ (std::hash<SharedName>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// The exact-type comparison is a quick path; PyObject_TypeCheck also accepts subclasses.
bool is_instance(PyObject* obj, PyTypeObject* type) {
  return Py_TYPE(obj) == type || PyObject_TypeCheck(obj, type);
}

NodeName node_name(std::string_view text) { return NodeName{SharedName(text)}; }
ColumnName column_name(std::string_view text) { return ColumnName{SharedName(text)}; }

// Operations run in the order they are appended, so the order of method calls is the order of
// operations.
void append(TableGraph& t, TableOperation::Payload op) {
  t.table.table_operations.push_back(TableOperation{std::move(op)});
}

// ---- writing the graph ---------------------------------------------------------------

// The nodes that flattening would give, in order, when it would change none
// of them: each name's first node, later copies of it left out, the table's
// own node last. Nothing when flattening has work to do: two different nodes
// under one name (its error), or source nodes that read the same column of
// the same data view (merged into one, references re-pointed).
std::optional<std::vector<const Node*>> unchanged_flattening(const std::vector<Node>& nodes,
                                                             const Node& own) {
  std::vector<const Node*> kept;
  kept.reserve(nodes.size() + 1);
  std::unordered_map<SharedName, const Node*> by_name;
  by_name.reserve(nodes.size() + 1);
  std::unordered_set<std::pair<SharedName, SharedName>, PairHash> sources;
  auto keep = [&](const Node& node) {
    // The first node under a name is recorded. A later node under the same name is accepted only
    // when it equals the recorded one or writes the same graph JSON, and it is then skipped rather
    // than kept; a differing node ends the check.
    auto [it, inserted] = by_name.try_emplace(node.name.name, &node);
    if (!inserted) return *it->second == node || same_graph_json(*it->second, node);
    const ColumnName own_column{node.name.name};
    // Only SQL, GraphQL-array and HTTP nodes count as sources. They are keyed by (column, data
    // view), and a second node with the same key means flattening would merge the two.
    const bool merged = std::visit(
        [&](const auto& spec) {
          using S = std::remove_cvref_t<decltype(spec)>;
          if constexpr (std::is_same_v<S, SqlValueNode> || std::is_same_v<S, GraphQlArrayParam> ||
                        std::is_same_v<S, HttpValueNode>) {
            // When the spec names no column, the node's own name serves as the column.
            return !sources.emplace(column_name_or(spec, own_column).name, spec.data_view_name.name).second;
          } else {
            return false;
          }
        },
        node.spec.payload);
    if (merged) return false;
    kept.push_back(&node);
    return true;
  };
  for (const Node& node : nodes)
    if (!keep(node)) return std::nullopt;
  // The table's own node is checked last, so a graph node that shares the table's name must match
  // it exactly.
  if (!keep(own)) return std::nullopt;
  return kept;
}

// One pretty writer per thread, emptied between documents, so that its
// buffer is not grown and faulted in again for every document. A buffer
// grown past kKeptWriterCapacity is not kept.
constexpr std::size_t kKeptWriterCapacity = std::size_t{32} << 20;

// The nodes as a pretty graph JSON document.
Ref write_graph(const std::vector<const Node*>& nodes) {
  // The writer lives as long as its thread, and each thread has its own, so calls on different
  // threads never share a buffer.
  thread_local json::Writer writer = json::Writer::pretty("  ", 0);
  json::Writer& w = writer;
  // Clearing empties the writer but keeps its capacity. This also discards any partial output left
  // by an earlier write that raised.
  w.clear();
  w.begin_array();
  for (const Node* node : nodes)
    if (auto error = write_node(w, *node)) raise_graph_error(*error);
  w.end_array();
  // The text is converted to a Python object before the writer may be replaced, because the view
  // points into the writer's buffer.
  Ref text = to_python(w.view());
  // 32 << 20 is 33,554,432 bytes. A buffer past that size is released by assigning a fresh writer,
  // so one large document does not pin its memory for the thread's life.
  if (w.capacity() > kKeptWriterCapacity) w = json::Writer::pretty("  ", 0);
  return text;
}

// ---- group_by aggregations ----------------------------------------------------------

Aggregation parse_aggregation(const std::string& column, std::string_view name) {
  // Only ASCII letters are lower-cased: "SUM" and "Avg" match, while other characters must already
  // match exactly.
  std::string lower(name);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  const SharedName shared(column);
  // The column name serves as both the node name and the column name of the reference.
  const NodeRef ref{NodeName{shared}, ColumnName{shared}};
  if (lower == "sum") return Aggregation{Aggregation::Sum{ref}};
  if (lower == "avg" || lower == "average") return Aggregation{Aggregation::Avg{ref}};
  if (lower == "median") return Aggregation{Aggregation::Median{ref}};
  if (lower == "unique") return Aggregation{Aggregation::Unique{ref}};
  // The error quotes the name as given, not the lower-cased form.
  raise(PyExc_ValueError, "Unknown aggregation type: '" + std::string(name) +
                              "'. Must be one of: sum, avg, median, unique");
}

// ---- the constructor ----------------------------------------------------------------------

SourceColumn to_source(PyObject* obj) { return extract<SourceNodeClass>(obj); }

TableGraph construct(Args& a) {
  // Argument 0 is a list of source columns; each entry becomes one source node named after the
  // entry.
  std::vector<SourceColumn> sources = a.conv(0, [](PyObject* o) { return to_list(o, to_source); });
  SourceNodeSet set;
  set.source_nodes.reserve(sources.size());
  set.selection.reserve(sources.size());
  for (SourceColumn& source : sources) {
    std::visit(
        [&](auto& entry) {
          NodeName name = node_name(entry.name);
          ColumnName column{name.name};
          if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, SqlSourceEntry>) {
            // A SQL entry with no column_name keeps the entry's name as its column. The other
            // entry kinds always carry a column_name.
            if (entry.node.column_name) column = *entry.node.column_name;
          } else {
            column = entry.node.column_name;
          }
          NodeRef ref{name, column};
          // The reference copies `name` before `name` is moved into the node, so both hold the
          // same name.
          set.source_nodes.emplace_back(std::move(ref), into_node(std::move(entry.node), std::move(name)));
          // Each source column is selected under its own name.
          set.selection.emplace_back(column, column);
        },
        source);
  }
  return table_from_source_nodes(std::move(set));
}

// ---- method wrappers ------------------------------------------------------------------------

template <void (*Op)(TableGraph&, Args&)>
PyObject* chained(PyObject* self, TableGraph& t, Args& a) {
  // If Op raises, the exception passes through and no reference to self is returned.
  Op(t, a);
  return Py_NewRef(self);
}

Ref list_columns_body(const TableGraph& t) { return table_ops::list_current_columns(t); }
Ref table_name_body(const TableGraph& t) { return table_ops::current_table_name(t); }
// The non-const build_json is used. It moves the table out of the graph for the duration, which is
// why this method is registered as Exclusive.
Ref build_json_body(TableGraph& t) { return table_ops::build_json(t); }

Ref union_body(Args& a) {
  // Every element of the list must be a TableBuilder. The result is a new builder, and the inputs
  // stay as they are.
  std::vector<TableGraph> tables = a.conv(0, [](PyObject* o) {
    return to_list(o, [](PyObject* e) { return extract<TableBuilderClass>(e); });
  });
  return new_table_builder(union_tables(std::move(tables)));
}

}  // namespace

// ---- the table methods ---------------------------------------------------------------------

namespace table_ops {

void filter(TableGraph& t, Args& a) {
  Expression e = a.value<ExpressionClass>(0);
  // The expression is turned into a condition, and the depth check runs before appending, so a
  // condition that is too deep never enters the table.
  Condition c = truth_condition(std::move(e));
  if (auto message = check_nesting_depth(c)) raise(PyExc_ValueError, *message);
  append(t, TableOperation::Filter{std::move(c)});
}

void sort(TableGraph& t, Args& a) {
  // The key converter's errors are raised as they are, without the prefix.
  std::vector<SortBy> keys = parse_sort_by_list(a.get(0));
  append(t, TableOperation::Sort{std::move(keys)});
}

void limit(TableGraph& t, Args& a) {
  const std::uint32_t n = a.conv(0, to_u32);
  // The first field is the offset and the second the row count; limit sets only the count.
  append(t, TableOperation::Limit{std::nullopt, n});
}

void offset(TableGraph& t, Args& a) {
  const std::int64_t n = a.i64(0);
  append(t, TableOperation::Limit{n, std::nullopt});
}

void offset_limit(TableGraph& t, Args& a) {
  const std::int64_t skip = a.i64(0);
  // Both values go into a single Limit operation rather than two separate ones.
  const std::uint32_t n = a.conv(1, to_u32);
  append(t, TableOperation::Limit{skip, n});
}

void drop(TableGraph& t, Args& a) {
  std::vector<std::string> names =
      one_or_many_names(a.get(0), "drop 'columns' parameter must be a string or list of strings");
  table_drop(t, names);
}

void with_column(TableGraph& t, Args& a) {
  std::string name = a.string(0);
  Expression e = a.value<ExpressionClass>(1);
  table_with_column(t, name, std::move(e));
}

void with_row_number(TableGraph& t, Args& a) {
  std::string name = a.string(0);
  // When argument 1 is absent, `start` is empty.
  std::optional<std::uint32_t> start = a.opt(1, to_u32);
  append(t, TableOperation::WithRowNumber{column_name(name), start});
}

void rename(TableGraph& t, Args& a) {
  std::string old_name = a.string(0);
  std::string new_name = a.string(1);
  table_rename(t, old_name, new_name);
}

void rename_multiple(TableGraph& t, Args& a) {
  // Each element is an (old_name, new_name) pair of strings.
  auto pairs = a.conv(0, [](PyObject* o) { return to_list(o, to_string_pair); });
  table_rename_multiple(t, pairs);
}

void select_columns(TableGraph& t, Args& a) {
  std::vector<std::string> names = a.conv(0, to_string_list);
  table_select_columns(t, names);
}

void select(TableGraph& t, Args& a) {
  // First the structure: (object, str) pairs. The snapshot keeps the first
  // items alive for the second pass.
  Ref items;
  auto pairs = a.conv(0, [&](PyObject* o) {
    // The snapshot is stored outside the lambda because each pair keeps its first item as a bare
    // PyObject* for the loop below.
    items = sequence_items(o);
    return to_list(items.get(), [](PyObject* e) {
      return to_pair(e, [](PyObject* first) { return first; }, to_string);
    });
  });
  // Then the first items: an Expression or a column name.
  std::vector<std::pair<Expression, std::string>> columns;
  columns.reserve(pairs.size());
  // Every pair is examined before the TypeError is raised, though an Expression that fails to
  // extract raises inside the loop.
  bool accepted = true;
  PyTypeObject* expression_type = type<ExpressionClass>();
  for (auto& [first, name] : pairs) {
    if (is_instance(first, expression_type)) {
      columns.emplace_back(extract<ExpressionClass>(first), std::move(name));
    } else if (PyUnicode_Check(first)) {
      // A str becomes a reference to the column of that name.
      columns.emplace_back(col_expression(to_str(first)), std::move(name));
    } else {
      accepted = false;
    }
  }
  if (!accepted) raise(PyExc_TypeError, "select() expects tuples of (Expression or str, str)");
  table_select(t, std::move(columns));
}

JoinArgs join_args(Args& a, std::size_t i) {
  // The arguments are converted in order: mode, then join keys, then suffix; the first failure
  // stops the rest.
  const JoinMode mode = extract_join_mode(a.get(i));
  std::vector<JoinOn> on = a.conv(i + 1, to_join_on);
  std::optional<std::string> suffix = a.opt_string(i + 2);
  return JoinArgs{mode, std::move(on), std::move(suffix)};
}

void join_other(TableGraph& t, Args& a, const std::function<TableGraph()>& other) {
  // Arguments 1 to 3 are converted before `other` is called, so a bad argument raises before the
  // other table is taken.
  JoinArgs j = join_args(a, 1);
  join_tables(t, other(), j.mode, std::move(j.join_on), std::move(j.suffix));
}

void join(TableGraph& t, Args& a) {
  TableGraph right = a.value<TableBuilderClass>(0);
  // The right-hand table is converted first as argument 0; the lambda only hands it over by moving
  // it.
  join_other(t, a, [&] { return std::move(right); });
}

void with_columns_from_other(TableGraph& t, Args& a, const std::function<TableGraph()>& other) {
  // Argument 1 holds (column name, Expression) pairs. This path has no suffix argument.
  auto columns = a.conv(1, [](PyObject* o) {
    return to_list(o, [](PyObject* e) { return to_pair(e, to_string, to_expression); });
  });
  const JoinMode mode = extract_join_mode(a.get(2));
  std::vector<JoinOn> on = a.conv(3, to_join_on);
  table_with_columns_from(t, other(), std::move(columns), mode, std::move(on));
}

void with_columns_from(TableGraph& t, Args& a) {
  TableGraph other = a.value<TableBuilderClass>(0);
  with_columns_from_other(t, a, [&] { return std::move(other); });
}

void group_by(TableGraph& t, Args& a) {
  // The aggregations (argument 1) are converted before the keys (argument 0), so a bad
  // aggregations list is reported first.
  auto aggregations = a.conv(1, [](PyObject* o) { return to_list(o, to_string_pair); });
  std::vector<std::string> keys =
      one_or_many_names(a.get(0), "group_by 'by' parameter must be a string or list of strings");
  GroupSpec group;
  group.value_nodes.reserve(aggregations.size());
  // For example, ("price", "AVG") becomes an Avg over the node and column named price.
  for (const auto& [column, kind] : aggregations) group.value_nodes.push_back(parse_aggregation(column, kind));
  group.attributes.reserve(keys.size());
  for (const std::string& key : keys) {
    const SharedName shared(key);
    group.attributes.push_back(NodeRef{NodeName{shared}, ColumnName{shared}});
  }
  // The group filter is always True, so no rows are excluded here.
  group.filter = Condition(Condition::True{});
  group_by_table(t, std::move(group));
}

void detach(TableGraph& t, Args& a) {
  std::string name = a.string(0);
  // The output columns are read before `t` is replaced.
  std::vector<NodeRef> columns = output_columns(t);
  // The new graph has no nodes and no operations; its table is built over the old output columns
  // and named `name`.
  t = TableGraph{{}, Table{std::move(columns), {}}, node_name(name)};
}

void set_table_name(TableGraph& t, Args& a) { t.name = node_name(a.str(0)); }

Ref list_current_columns(const TableGraph& t) {
  std::vector<NodeRef> columns = output_columns(t);
  // The list is created at full length and then filled slot by slot.
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Ref name = to_python(columns[i].column_name.name.view());
    // PyList_SetItem takes over the reference, so it is released here; on failure the current
    // Python error is raised.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name.release()) < 0) raise_current();
  }
  return list;
}

Ref current_table_name(const TableGraph& t) { return to_python(t.name.name.view()); }

Ref build_json(const TableGraph& t) {
  // The flattened nodes are a new list, and `t` is not changed.
  GraphResult<std::vector<Node>> nodes = flatten_table_graph(t);
  if (!nodes) raise_graph_error(nodes.error());
  std::vector<const Node*> list;
  list.reserve(nodes.value().size());
  // The pointers refer to `nodes`, which outlives the write_graph call.
  for (const Node& node : nodes.value()) list.push_back(&node);
  return write_graph(list);
}

Ref build_json(TableGraph& t) {
  Ref text;
  {
    // The table's own node, made in place: its Table is moved into the node
    // for the duration and moved back afterwards.
    Node own{t.name, NodeType{std::move(t.table)}, std::nullopt};
    struct Restore {
      TableGraph& t;
      Node& own;
      // The destructor moves the table back even when write_graph raises, so `t` is restored on
      // every path out of the block.
      ~Restore() { t.table = std::move(std::get<Table>(own.spec.payload)); }
    } restore{t, own};
    // The kept pointers refer to t.nodes and `own`, and both stay alive until the end of the
    // block.
    if (auto kept = unchanged_flattening(t.nodes, own)) text = write_graph(*kept);
  }
  // Flattening has work to do: it runs on a copy.
  return text ? text : build_json(std::as_const(t));
}

}  // namespace table_ops

[[noreturn]] void raise_graph_error(const GraphError& e) {
  // Value breaks out to the final raise, so a kind outside these three also ends as ValueError.
  switch (e.kind) {
    case GraphError::Kind::Index:
      raise(PyExc_IndexError, e.message);
    case GraphError::Kind::Write:
      raise(PyExc_Exception, e.message);
    case GraphError::Kind::Value:
      break;
  }
  raise(PyExc_ValueError, e.message);
}

Ref new_table_builder(TableGraph table) { return make<TableBuilderClass>(std::move(table)); }

// Methods wrapped in `chained` return the builder itself. Shared is used only by the two read-only
// queries, and Exclusive by the rest. union is a static method, and `construct` serves as the
// constructor.
const ClassDef TableBuilderClass::def = {
    .methods =
        {
            method<TableBuilderClass, Exclusive, table_ops::kFilterDoc, &chained<&table_ops::filter>>(),
            method<TableBuilderClass, Exclusive, table_ops::kSortDoc, &chained<&table_ops::sort>>(),
            method<TableBuilderClass, Exclusive, table_ops::kLimitDoc, &chained<&table_ops::limit>>(),
            method<TableBuilderClass, Exclusive, table_ops::kOffsetDoc, &chained<&table_ops::offset>>(),
            method<TableBuilderClass, Exclusive, table_ops::kOffsetLimitDoc,
                   &chained<&table_ops::offset_limit>>(),
            method<TableBuilderClass, Exclusive, table_ops::kDropDoc, &chained<&table_ops::drop>>(),
            method<TableBuilderClass, Exclusive, table_ops::kWithColumnDoc,
                   &chained<&table_ops::with_column>>(),
            method<TableBuilderClass, Exclusive, table_ops::kWithRowNumberDoc,
                   &chained<&table_ops::with_row_number>>(),
            method<TableBuilderClass, Exclusive, table_ops::kRenameDoc, &chained<&table_ops::rename>>(),
            method<TableBuilderClass, Exclusive, table_ops::kRenameMultipleDoc,
                   &chained<&table_ops::rename_multiple>>(),
            method<TableBuilderClass, Exclusive, table_ops::kSelectColumnsDoc,
                   &chained<&table_ops::select_columns>>(),
            method<TableBuilderClass, Exclusive, table_ops::kSelectDoc, &chained<&table_ops::select>>(),
            method<TableBuilderClass, Exclusive, table_ops::kJoinDoc, &chained<&table_ops::join>>(),
            method<TableBuilderClass, Exclusive, table_ops::kWithColumnsFromDoc,
                   &chained<&table_ops::with_columns_from>>(),
            method<TableBuilderClass, Exclusive, table_ops::kGroupByDoc, &chained<&table_ops::group_by>>(),
            method<TableBuilderClass, Exclusive, kPartitionDoc, &table_builder_partition>(),
            method<TableBuilderClass, Exclusive, kForkDoc, &table_builder_fork>(),
            method<TableBuilderClass, Exclusive, kBreakdownDoc, &breakdown>(),
            method<TableBuilderClass, Exclusive, kUnpivotBuilderDoc, &unpivot_builder>(),
            method<TableBuilderClass, Shared, table_ops::kListCurrentColumnsDoc, &list_columns_body>(),
            method<TableBuilderClass, Shared, table_ops::kCurrentTableNameDoc, &table_name_body>(),
            method<TableBuilderClass, Exclusive, table_ops::kDetachDoc, &chained<&table_ops::detach>>(),
            method<TableBuilderClass, Exclusive, table_ops::kSetTableNameDoc,
                   &chained<&table_ops::set_table_name>>(),
            method<TableBuilderClass, Exclusive, table_ops::kBuildJsonDoc, &build_json_body>(),
            method<TableBuilderClass, Exclusive, kExecuteDoc, &table_builder_execute>(),
            static_method<TableBuilderClass,
                          "union(table_builders)\n--\n\n"
                          "A new builder over the union of the given builders' tables.",
                          &union_body>(),
        },
    .properties = {},
    .slots = {ctor<TableBuilderClass, &construct>()},
    .class_attrs = {},
};

}  // namespace tavlo::py
