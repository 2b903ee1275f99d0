// A test-only module that exercises the parts of the class glue the real
// classes do not reach from Python yet: positional-only and keyword-only
// parameters, borrow conflicts, failing class attributes and internal errors.
// Built with the test suites (TAVLO_BUILD_TESTS) as _tavlo_glue_probe.
#include <new>
#include <stdexcept>
#include <string>

#include "glue.h"

namespace py = tavlo::py;

namespace {

// The whole state of a Probe object: the counter exposed as the property n.
struct ProbeValue {
  long long n = 0;
};

struct ProbeClass {
  using Value = ProbeValue;
  static constexpr const char* name = "Probe";
  static constexpr const char* doc = "Probe(n=0)\n--\n\nA counter.";
  static const py::ClassDef def;
};

// A None argument gives a counter of 0; any other value is read as a 64-bit integer.
ProbeValue probe_new(py::Args& a) { return ProbeValue{a.is_none(0) ? 0 : a.i64(0)}; }

long long get_n(const ProbeValue& v) { return v.n; }

void set_n(ProbeValue& v, py::Args& a) { v.n = a.i64(0); }

// Calls fn() while the receiver is borrowed shared / exclusively.
py::Ref call_shared(const ProbeValue&, py::Args& a) {
  // The callable runs while the shared borrow is held, so a callback that reaches the same Probe
  // meets the borrow rules.
  return py::Ref::checked(PyObject_CallFunctionObjArgs(a[0], nullptr));
}
py::Ref call_exclusive(ProbeValue& v, py::Args& a) {
  // Incremented before the call, so the change stays even if fn raises.
  v.n += 1;
  return py::Ref::checked(PyObject_CallFunctionObjArgs(a[0], nullptr));
}

// Renders every parameter as name=value joined by commas, '-' standing for one not given: a given
// 1 and an ungiven b read a=1,b=-.
std::string show(py::Args& a) {
  std::string out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out += ",";
    out += std::string(a.name(i)) + "=";
    if (!a.given(i)) {
      out += "-";
    } else {
      // Each value is shown by its str(), so tests compare text rather than objects.
      py::Ref text = py::Ref::checked(PyObject_Str(a[i]));
      out += py::to_str(text.get());
    }
  }
  return out;
}

// The docstring makes a positional-only, b ordinary, and c and d keyword-only.
std::string markers(const ProbeValue&, py::Args& a) { return show(a); }

const py::ClassDef ProbeClass::def = {
    .methods =
        {
            py::method<ProbeClass, py::Exclusive, "set($self, n)\n--\n\n", &set_n>(),
            py::method<ProbeClass, py::Shared, "call_shared($self, fn)\n--\n\n", &call_shared>(),
            py::method<ProbeClass, py::Exclusive, "call_exclusive($self, fn)\n--\n\n", &call_exclusive>(),
            py::method<ProbeClass, py::Shared, "markers($self, a, /, b, *, c, d=None)\n--\n\n", &markers>(),
        },
    .properties = {py::property<ProbeClass, &get_n>("n", "The count.")},
    .slots = {py::ctor<ProbeClass, &probe_new>()},
};

// Sets KeyError and returns null, the failure reported by a class attribute source.
PyObject* failing_attr() {
  PyErr_SetString(PyExc_KeyError, "attribute source missing");
  return nullptr;
}

struct BrokenClass {
  using Value = int;
  static constexpr const char* name = "Broken";
  static const py::ClassDef def;
};

// Broken declares nothing but the failing class attribute.
const py::ClassDef BrokenClass::def = {.class_attrs = {{"boom", &failing_attr}}};

// Builds an instance from the value 1; its type carries the failing attribute.
py::Ref make_broken() { return py::make<BrokenClass>(1); }
py::Ref broken_type() {
  PyTypeObject* t = py::try_type<BrokenClass>();
  // A null type is reported by re-raising the current Python error.
  if (t == nullptr) py::raise_current();
  return py::Ref::borrowed(reinterpret_cast<PyObject*>(t));
}
void fatal_error() { py::fatal("something impossible happened"); }
// These throw C++ exceptions through the function glue, so tests see how each kind is translated.
void out_of_memory() { throw std::bad_alloc(); }
void std_error() { throw std::runtime_error("library failure"); }
std::string positional_only(py::Args& a) { return show(a); }

PyMethodDef* functions() {
  // The array ends with the all-null sentinel and is static, so its address outlives this call.
  static PyMethodDef defs[] = {
      py::function<"make_broken()\n--\n\n", &make_broken>(),
      py::function<"broken_type()\n--\n\n", &broken_type>(),
      py::function<"fatal_error()\n--\n\n", &fatal_error>(),
      py::function<"out_of_memory()\n--\n\n", &out_of_memory>(),
      py::function<"std_error()\n--\n\n", &std_error>(),
      py::function<"positional_only(a, b=None, /, *, c)\n--\n\n", &positional_only>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

// m_size -1 keeps the module in global state without sub-interpreter support; the methods are
// filled in at init.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_tavlo_glue_probe", nullptr, -1, nullptr,
                     nullptr,               nullptr,            nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tavlo_glue_probe() {
  // Set before PyModule_Create reads the definition.
  g_def.m_methods = functions();
  PyObject* m = PyModule_Create(&g_def);
  if (m == nullptr) return nullptr;
  PyTypeObject* t = py::try_type<ProbeClass>();
  if (t == nullptr || PyModule_AddObject(m, "Probe", py::type_ref<ProbeClass>()) < 0) {
    // Releases the half-built module; the pending Python error is what the import reports.
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
