// A test-only module that reaches the JSON-answer conversion directly, so
// that tests and benchmarks can compare the one-pass builder with the tree
// conversion (parse, then json_to_python). Built with the test suites
// (TAVLO_BUILD_TESTS) as _tavlo_json_probe.
//
// one_pass and via_tree take the text as bytes and return (True, value) or
// (False, "{message} at line {} column {}"). graph_read_write reads a node
// list as execute_nodes does and writes it as the compact request body
// writes it, returning the compact text (for the graph benchmark).
#include <string>
#include <string_view>

#include "convert.h"
#include "glue.h"
#include "json/reader.h"
#include "json_to_python.h"
#include "node_serialization/graph_reader.h"
#include "node_serialization/graph_writer.h"

namespace py = tavlo::py;

namespace {

std::string_view bytes_view(PyObject* obj) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) py::raise_current();
  return {data, static_cast<std::size_t>(size)};
}

py::Ref outcome(bool ok, py::Ref value) {
  return py::Ref::checked(PyTuple_Pack(2, ok ? Py_True : Py_False, value.get()));
}

py::Ref one_pass(py::Args& a) {
  py::JsonToPython r = py::json_text_to_python(bytes_view(a[0]), a.flag(1));
  if (!r.ok) return outcome(false, py::to_python(r.error.to_string()));
  return outcome(true, std::move(r.value));
}

py::Ref via_tree(py::Args& a) {
  tavlo::json::ParseResult parsed = tavlo::json::parse(bytes_view(a[0]));
  if (!parsed) return outcome(false, py::to_python(parsed.error.to_string()));
  const tavlo::json::Value* value = &parsed.value;
  if (a.flag(1) && value->is_object()) {
    if (const tavlo::json::Value* inner = value->as_object().find("result")) value = inner;
  }
  return outcome(true, py::json_to_python(*value));
}

std::string graph_read_write(py::Args& a) {
  tavlo::ReadResult<std::vector<tavlo::Node>> read = tavlo::read_node_list(a.str(0));
  if (!read) py::raise(PyExc_ValueError, read.error().message);
  std::string out;
  if (auto error = tavlo::write_node_list_compact(read.value(), out)) py::raise(PyExc_ValueError, error->message);
  return out;
}

PyMethodDef* functions() {
  static PyMethodDef defs[] = {
      py::function<"one_pass(text, result_member)\n--\n\n", &one_pass>(),
      py::function<"via_tree(text, result_member)\n--\n\n", &via_tree>(),
      py::function<"graph_read_write(text)\n--\n\n", &graph_read_write>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_tavlo_json_probe", nullptr, -1, nullptr,
                     nullptr,               nullptr,            nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tavlo_json_probe() {
  g_def.m_methods = functions();
  return PyModule_Create(&g_def);
}
