/*
 * Implements the Python UnpivotBuilder. Each method converts its Python arguments, then appends to
 * or sets one field of the UnpivotState held in an optional, and returns the builder itself. User
 * column names are stored as bare references whose node name equals the column name, and
 * unpivot_table later replaces those node names with the input table's name. into_table moves the
 * state out and resets the optional, so every later call raises RuntimeError. unpivot_table
 * appends the Unpivot node and the input's own table node to the input's nodes, and returns a
 * freshly named table that reads the unpivot's outputs.
 */
#include "unpivot.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "arg_lists.h"
#include "dsl/unique_name.h"
#include "enums.h"
#include "table_builder.h"

namespace tavlo::py {
namespace {

// The column reference (name, name) that a bare column name stands for until
// into_table() qualifies it with the input table's name.
NodeRef bare_ref(std::string_view name) {
  // One SharedName backs both halves, so bare_ref("price") gives node "price", column "price";
  // only the node half is replaced later.
  const SharedName shared(name);
  return NodeRef{NodeName{shared}, ColumnName{shared}};
}

// A list of str given as any sequence but a str itself.
std::vector<NodeRef> to_bare_refs(PyObject* obj) {
  // Each element goes through to_str and then bare_ref; args::to_list decides which sequences are
  // accepted.
  return args::to_list(obj, [](PyObject* e) { return bare_ref(to_str(e)); });
}

// The open state; RuntimeError once into_table() has taken it.
UnpivotState& open_state(std::optional<UnpivotState>& v) {
  if (!v) raise(PyExc_RuntimeError, "UnpivotBuilder already consumed");
  return *v;
}

// ---- method bodies: convert every argument first, then check the state ----------

PyObject* add_retained_column(PyObject* self, std::optional<UnpivotState>& v, Args& a) {
  // Converting before open_state means a consumed builder given a bad argument raises the
  // argument's error, not RuntimeError.
  NodeRef column = bare_ref(a.str(0));
  open_state(v).retained_columns.push_back(std::move(column));
  // Returns a new reference to the builder itself, so Python calls can chain.
  return Py_NewRef(self);
}

PyObject* add_retained_columns(PyObject* self, std::optional<UnpivotState>& v, Args& a) {
  // The whole list is converted before the state is touched, so a failing element leaves
  // retained_columns unchanged.
  std::vector<NodeRef> columns = a.conv(0, to_bare_refs);
  auto& retained = open_state(v).retained_columns;
  // New columns go after those already retained, keeping call order; duplicates are kept.
  retained.insert(retained.end(), std::make_move_iterator(columns.begin()),
                  std::make_move_iterator(columns.end()));
  return Py_NewRef(self);
}

PyObject* add_column_mapping(PyObject* self, std::optional<UnpivotState>& v, Args& a) {
  NodeRef source = bare_ref(a.str(0));
  // Only the source is a bare reference to be qualified later; the target is a plain column name
  // of the unpivot output.
  ColumnName target{SharedName(a.str(1))};
  open_state(v).column_mappings.push_back(
      ColumnMapping{ColumnSource{ColumnSource::ByName{std::move(source)}}, std::move(target)});
  return Py_NewRef(self);
}

PyObject* add_column_mapping_by_type(PyObject* self, std::optional<UnpivotState>& v, Args& a) {
  std::vector<NodeRef> sources = a.conv(0, to_bare_refs);
  // Read after the source list and before the target, so errors surface in argument order.
  const DataType data_type = extract_data_type(a.get(1));  // its errors carry no argument name
  ColumnName target{SharedName(a.str(2))};
  // The whole candidate list is kept; which candidates actually have data_type is not decided
  // here.
  open_state(v).column_mappings.push_back(ColumnMapping{
      ColumnSource{ColumnSource::ByDataType{data_type, std::move(sources)}}, std::move(target)});
  return Py_NewRef(self);
}

// One body serves the four with_* methods: Field picks the optional name to set, and a second call
// for the same field replaces the first name.
template <std::optional<ColumnName> UnpivotState::*Field>
PyObject* set_name(PyObject* self, std::optional<UnpivotState>& v, Args& a) {
  ColumnName name{SharedName(a.str(0))};
  open_state(v).*Field = std::move(name);
  return Py_NewRef(self);
}

Ref into_table(std::optional<UnpivotState>& v) {
  if (!v) raise(PyExc_RuntimeError, "UnpivotBuilder already consumed");
  // Consumed from here on, whatever happens next.
  UnpivotState state = std::move(*v);
  // Resetting the optional is what makes this check and open_state raise on every later call.
  v.reset();
  // The new TableBuilder owns the resulting graph; this builder keeps nothing.
  return new_table_builder(unpivot_table(std::move(state)));
}

}  // namespace

TableGraph unpivot_table(UnpivotState state) {
  TableGraph input = std::move(state.table);
  // Made once, so every output reference and the Unpivot node below share the same node name.
  const NodeName unpivot_name{unique_shared_name("unpivot_")};

  // The references name bare columns so far: they read the input table.
  auto qualify = [&](NodeRef& ref) { ref.node_name = input.name; };
  for (NodeRef& ref : state.retained_columns) qualify(ref);
  for (ColumnMapping& mapping : state.column_mappings) {
    if (auto* by_name = std::get_if<ColumnSource::ByName>(&mapping.source.payload)) {
      qualify(by_name->column);
    } else {
      // Any payload that is not ByName is read as ByDataType; std::get throws
      // std::bad_variant_access if it holds anything else.
      for (NodeRef& ref : std::get<ColumnSource::ByDataType>(mapping.source.payload).potential_sources)
        qualify(ref);
    }
  }

  // Output columns: the retained columns, the distinct targets in byte order,
  // then the generated columns that are set.
  std::vector<ColumnName> targets;
  targets.reserve(state.column_mappings.size());
  for (const ColumnMapping& mapping : state.column_mappings) targets.push_back(mapping.target_column);
  // Sorting by name bytes, then std::unique over adjacent equal names, leaves each target once:
  // mappings to b, a, b give outputs a, b.
  std::sort(targets.begin(), targets.end(),
            [](const ColumnName& x, const ColumnName& y) { return x.name.view() < y.name.view(); });
  targets.erase(std::unique(targets.begin(), targets.end(),
                            [](const ColumnName& x, const ColumnName& y) { return x.name.view() == y.name.view(); }),
                targets.end());
  std::vector<NodeRef> outputs;
  // The extra 4 covers the at most four generated columns.
  outputs.reserve(state.retained_columns.size() + targets.size() + 4);
  // Retained columns keep their name but are read from the Unpivot node, not from the input.
  for (const NodeRef& ref : state.retained_columns) outputs.push_back(NodeRef{unpivot_name, ref.column_name});
  for (ColumnName& target : targets) outputs.push_back(NodeRef{unpivot_name, std::move(target)});
  // Generated columns follow in this fixed order, each only when its with_* method was called.
  for (const auto* generated : {&state.write_unpivoted_column_name, &state.write_unpivoted_column_type,
                                &state.attribute_index_name, &state.index_name})
    if (*generated) outputs.push_back(NodeRef{unpivot_name, **generated});

  // Brace initialisation is positional, so these arguments follow Unpivot's declared order.
  Unpivot unpivot{std::move(state.retained_columns),        std::move(state.column_mappings),
                  std::move(state.write_unpivoted_column_name), std::move(state.write_unpivoted_column_type),
                  std::move(state.attribute_index_name),    std::move(state.index_name)};
  // The result takes over the input's nodes under a fresh table_ name, and its Table lists only
  // the unpivot's outputs.
  TableGraph result{std::move(input.nodes), Table{std::move(outputs), {}},
                    NodeName{unique_shared_name("table_")}};
  result.nodes.reserve(result.nodes.size() + 2);
  // The Unpivot node is appended after the nodes the input already had.
  result.nodes.push_back(Node{unpivot_name, NodeType{std::move(unpivot)}, std::nullopt});
  // The input table becomes a node under its own name, the name the qualified references point at.
  result.nodes.push_back(Node{std::move(input.name), NodeType{std::move(input.table)}, std::nullopt});
  return result;
}

// The builder starts open, holding only the table: empty lists and every generated name unset.
Ref new_unpivot_builder(TableGraph table) {
  UnpivotState state;
  state.table = std::move(table);
  return make<UnpivotBuilderClass>(std::optional<UnpivotState>(std::move(state)));
}

Ref unpivot_builder(TableGraph& slot) { return new_unpivot_builder(take_table(slot)); }

const ClassDef UnpivotBuilderClass::def = {
    .methods =
        {
            method<UnpivotBuilderClass, Exclusive,
                   "add_retained_column($self, column)\n--\n\n"
                   "Keep a column as it is on every produced row.",
                   &add_retained_column>(),
            method<UnpivotBuilderClass, Exclusive,
                   "add_retained_columns($self, columns)\n--\n\n"
                   "Keep each column of a list as it is on every produced row.",
                   &add_retained_columns>(),
            method<UnpivotBuilderClass, Exclusive,
                   "add_column_mapping($self, source_column, target_column)\n--\n\n"
                   "Gather the values of `source_column` into `target_column`.",
                   &add_column_mapping>(),
            method<UnpivotBuilderClass, Exclusive,
                   "add_column_mapping_by_type($self, source_columns, data_type, target_column)\n--\n\n"
                   "Gather the values of those source columns that have `data_type` into\n"
                   "`target_column`.",
                   &add_column_mapping_by_type>(),
            method<UnpivotBuilderClass, Exclusive,
                   "with_write_unpivoted_column_name($self, column)\n--\n\n"
                   "Name a generated column holding the name of each row's source column.",
                   &set_name<&UnpivotState::write_unpivoted_column_name>>(),
            method<UnpivotBuilderClass, Exclusive,
                   "with_write_unpivoted_column_type($self, column)\n--\n\n"
                   "Name a generated column holding the type of each row's source column.",
                   &set_name<&UnpivotState::write_unpivoted_column_type>>(),
            method<UnpivotBuilderClass, Exclusive,
                   "with_attribute_index_name($self, column)\n--\n\n"
                   "Name a generated index column enumerating the mapped attribute.",
                   &set_name<&UnpivotState::attribute_index_name>>(),
            method<UnpivotBuilderClass, Exclusive,
                   "with_index_name($self, column)\n--\n\n"
                   "Name a generated index column enumerating the rows.",
                   &set_name<&UnpivotState::index_name>>(),
            method<UnpivotBuilderClass, Exclusive,
                   "into_table($self)\n--\n\n"
                   "Finish the unpivot: a new TableBuilder over the Unpivot node. The builder is\n"
                   "consumed.",
                   &into_table>(),
        },
    .properties = {},
    .slots = {},
    .class_attrs = {},
};

}  // namespace tavlo::py
