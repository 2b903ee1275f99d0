// Entry point of the _tavlo_rs extension module.
#include <Python.h>

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tavlo_rs",
    "Python bindings for Tavlo Engine - New Architecture",
    -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tavlo_rs() {
  PyObject* m = PyModule_Create(&module_def);
  if (m == nullptr) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", "0.6.0") < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
