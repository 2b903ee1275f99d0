// A test-only module with its own copy of the logging bridge and a C entry
// point that emits one record through it, for tests that need records of any
// level and target from any thread. Built with the test suites
// (TAVLO_BUILD_TESTS) as _tavlo_log_probe; the shipped module exports nothing
// but its init function.
//
//   import ctypes, _tavlo_log_probe
//   emit = ctypes.CDLL(_tavlo_log_probe.__file__).tavlo_emit_log_record
//   emit(3, b"_tavlo_rs::api_client", b"message")   # 1 Error .. 5 Trace
//   _tavlo_log_probe.reset_rust_log_filter()
#include <Python.h>
#include <cxxabi.h>

#include "glue.h"
#include "log/log.h"
#include "log_bridge.h"

namespace py = tavlo::py;

namespace {

PyMethodDef* functions() {
  static PyMethodDef defs[] = {
      py::function<"reset_rust_log_filter()\n--\n\n", &py::reset_log_level_cache>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_tavlo_log_probe", nullptr, -1, nullptr,
                     nullptr,               nullptr,           nullptr, nullptr};

}  // namespace

// Emits one record through this module's logging facade. ctypes releases the
// interpreter lock for the call, as the runtime's worker threads hold none.
extern "C" __attribute__((visibility("default"))) void tavlo_emit_log_record(int level, const char* target,
                                                                             const char* message) {
  try {
    if (level < 1 || level > 5 || target == nullptr || message == nullptr) return;
    auto lv = static_cast<tavlo::log::Level>(level);
    if (tavlo::log::enabled(lv, target)) tavlo::log::write(lv, target, message);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

PyMODINIT_FUNC PyInit__tavlo_log_probe() {
  try {
    g_def.m_methods = functions();
    py::Ref module = py::Ref::checked(PyModule_Create(&g_def));
    py::install_log_bridge();
    return module.release();
  } catch (...) {
    py::translate_exception();
    return nullptr;
  }
}
