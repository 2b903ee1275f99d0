// Entry point of the _tavlo_rs extension module.
//
// The module body adds everything listed in kModuleItems, in table order; the
// order is the order of __all__. Add a new class or function by inserting its
// entry at its place (the commented entries mark the places of the ones still
// to come).
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <iterator>

#include "api_client.h"  // before the binding's config.h: the engine client's configuration
#include "breakdown_builder.h"
#include "config.h"
#include "dsl/unique_name.h"
#include "enums.h"
#include "execute.h"
#include "expressions.h"
#include "fork.h"
#include "glue.h"
#include "log_bridge.h"
#include "models.h"
#include "partition.h"
#include "table_builder.h"
#include "unpivot.h"

namespace tavlo::py {
namespace {

using AddFn = void (*)(PyObject* module, const char* name);

struct ModuleItem {
  const char* name;
  AddFn add;
};

void add_version(PyObject* module, const char* name) {
  Ref version = to_python("0.6.0");
  add_to_module(module, name, version.get());
}

template <class C>
void add_class(PyObject* module, const char* name) {
  PyTypeObject* t = try_type<C>();
  if (t == nullptr) raise_current();
  add_to_module(module, name, reinterpret_cast<PyObject*>(t));
}

// A function object bound to the module, added under its __name__. Def()'s
// static method definition is first built here, at import, with the
// interpreter lock held; nothing else reaches it.
template <PyMethodDef* (*Def)()>
void add_function(PyObject* module, const char*) {
  add_function_to_module(module, Def());
}

// The same, publishing annotations for its parameters and result.
template <PyMethodDef* (*Def)(), const auto& Annotations>
void add_annotated_function(PyObject* module, const char*) {
  add_function_to_module(module, Def(), {std::begin(Annotations), std::end(Annotations)});
}

void add_data_type(PyObject* module, const char*) { register_data_type(module); }
void add_join_mode(PyObject* module, const char*) { register_join_mode(module); }

PyMethodDef* reset_rust_log_filter_method() {
  static PyMethodDef def = function<
      "reset_rust_log_filter()\n--\n\n"
      "Reset the cached log-level filter between the module's log records and Python.\n"
      "\n"
      "Call this from Python after reconfiguring the logging module, so that the new\n"
      "effective level is picked up.",
      &reset_log_level_cache>();
  return &def;
}

const ModuleItem kModuleItems[] = {
    {"__version__", &add_version},
    // Classes.
    {"PyDataType", &add_class<PyDataTypeClass>},
    {"TavloConfig", &add_class<TavloConfigClass>},
    {"Expression", &add_class<ExpressionClass>},
    {"Condition", &add_class<ConditionClass>},
    {"WhenBuilder", &add_class<WhenBuilderClass>},
    {"ThenBuilder", &add_class<ThenBuilderClass>},
    {"ChainedWhenBuilder", &add_class<ChainedWhenBuilderClass>},
    {"TableBuilder", &add_class<TableBuilderClass>},
    {"SourceNode", &add_class<SourceNodeClass>},
    {"SqlValueNode", &add_class<SqlValueNodeClass>},
    {"ForkContext", &add_class<ForkContextClass>},
    {"ForkBranchBuilder", &add_class<ForkBranchBuilderClass>},
    {"PartitionContext", &add_class<PartitionContextClass>},
    {"PartitionBranchBuilder", &add_class<PartitionBranchBuilderClass>},
    {"BreakdownBuilder", &add_class<BreakdownBuilderClass>},
    {"UnpivotBuilder", &add_class<UnpivotBuilderClass>},
    {"NodeMetadata", &add_class<NodeMetadataClass>},
    // Enum classes: DataType then PyDataType again; JoinMode then PyJoinMode.
    {"DataType", &add_data_type},
    {"JoinMode", &add_join_mode},
    // Functions.
    {"col", &add_function<&col_method>},
    {"left_col", &add_function<&left_col_method>},
    {"right_col", &add_function<&right_col_method>},
    {"lit_str", &add_function<&lit_str_method>},
    {"lit_int", &add_function<&lit_int_method>},
    {"lit_float", &add_function<&lit_float_method>},
    {"lit_bool", &add_function<&lit_bool_method>},
    {"lit_date", &add_function<&lit_date_method>},
    {"lit_datetime", &add_function<&lit_datetime_method>},
    {"lit_value", &add_function<&lit_value_method>},
    {"when_condition", &add_function<&when_condition_method>},
    {"row_index", &add_function<&row_index_method>},
    {"len", &add_function<&len_method>},
    {"sql_column", &add_function<&sql_column_method>},
    {"http_column", &add_function<&http_column_method>},
    {"execute_nodes", &add_annotated_function<&execute_nodes_method, kExecuteNodesAnnotations>},
    {"reset_rust_log_filter", &add_function<&reset_rust_log_filter_method>},
};

// The module body.
void module_body(PyObject* module) {
  // Before any thread of ours runs, and before any call can run without the
  // interpreter lock: a fork must never copy this set-up, or a static that a
  // call would build lazily, half done, and os.fork() waits for the
  // interpreter lock we hold. Statics that only code holding that lock
  // reaches (the method tables below, the constructors' owner names) may be
  // built lazily.
  api_client::prepare_process();
  prepare_unique_names();
  install_log_bridge();
  for (const ModuleItem& item : kModuleItems) item.add(module, item.name);
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tavlo_rs",
    "Python bindings for Tavlo Engine - New Architecture",
    // No per-module state. Not -1: with -1 the interpreter copies the module
    // dict on a later import instead of calling the init again; we want the
    // init called, so that it returns the one module object.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> g_first_interpreter{-1};
PyObject* g_module = nullptr;  // set once the body has succeeded
bool g_initialising = false;

PyObject* init_module() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) raise_current();
  std::int64_t expected = -1;
  if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id)
    raise(PyExc_ImportError, "_tavlo_rs does not yet support sub-interpreters");
  if (g_module != nullptr) return Py_NewRef(g_module);
  if (g_initialising) raise(PyExc_ImportError, "_tavlo_rs is being initialised");
  g_initialising = true;
  struct Done {
    ~Done() { g_initialising = false; }
  } done;
  Ref module = Ref::checked(PyModule_Create(&g_module_def));
  module_body(module.get());
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace tavlo::py

PyMODINIT_FUNC PyInit__tavlo_rs() {
  try {
    return tavlo::py::init_module();
  } catch (...) {
    tavlo::py::translate_exception();
    return nullptr;
  }
}
