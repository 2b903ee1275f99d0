/*
 * Converts Python values to JSON values and back, recursively. to_json tests the None, True and
 * False singletons by identity, then int, float, str, list and dict by type check, and last any
 * datetime.date instance, which becomes its isoformat() text. json_to_python switches on the JSON
 * kind instead. Both recursions pass through a RecursionGuard at every list, dict, array and
 * object, so nesting is bounded by the interpreter's recursion limit and by the stack actually
 * left.
 */
#include "convert.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavlo::py {

namespace {

// datetime.date, kept for the life of the process.
PyObject* date_type() {
  // Filled on the first successful call and never released; a failed import raises before the
  // assignment, so the next call tries again.
  static PyObject* date = nullptr;
  if (date == nullptr) {
    Ref module = Ref::checked(PyImport_ImportModule("datetime"));
    date = Ref::checked(PyObject_GetAttrString(module.get(), "date")).release();
  }
  return date;
}

bool is_instance(PyObject* obj, PyObject* cls) {
  int r = PyObject_IsInstance(obj, cls);
  // PyObject_IsInstance returns -1 with an exception set, which is raised here rather than read as
  // false.
  if (r < 0) raise_current();
  return r == 1;
}

std::string text_result(Ref result) { return std::string(to_str(result.get())); }

// The interpreter's recursion limit, and the stack that is really left (a
// raised sys.setrecursionlimit must not let the conversion overflow it).
class RecursionGuard {
 public:
  // The stack is tested before Py_EnterRecursiveCall; when that call fails, the interpreter has
  // already set RecursionError. The throw leaves the destructor unrun, so Py_LeaveRecursiveCall
  // only pairs with an entry that succeeded.
  explicit RecursionGuard(const char* where) {
    if (stack_nearly_exhausted())
      raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + where);
    if (Py_EnterRecursiveCall(where) != 0) throw PyErrSet{};
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

json::Value to_json(PyObject* obj) {
  if (obj == Py_None) return json::Value(nullptr);
  // Identity tests come before PyLong_Check because bool is an int subclass; without them True
  // would become the integer 1.
  if (obj == Py_True) return json::Value(true);
  if (obj == Py_False) return json::Value(false);
  if (PyLong_Check(obj)) {
    long long v = PyLong_AsLongLong(obj);
    // -1 is also a valid result, so only PyErr_Occurred tells it apart from an int outside signed
    // 64 bits, which raises OverflowError.
    if (v == -1 && PyErr_Occurred()) raise_current();
    return json::Value(static_cast<std::int64_t>(v));
  }
  if (PyFloat_Check(obj)) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    if (!std::isfinite(v)) raise(PyExc_ValueError, "Invalid float value for JSON");
    return json::Value(v);
  }
  if (PyUnicode_Check(obj)) return json::Value(std::string(to_str(obj)));
  if (PyList_Check(obj)) {
    RecursionGuard guard(" while converting to JSON");
    json::Array array;
    // The size is read on each pass and each item is checked. If a date's isoformat() shrinks the
    // list, the result is an IndexError rather than a read past the end.
    for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
      Ref item = Ref::borrowed(PyList_GetItem(obj, i));
      if (!item) raise_current();
      array.push_back(to_json(item.get()));
    }
    return json::Value(std::move(array));
  }
  if (PyDict_Check(obj)) {
    RecursionGuard guard(" while converting to JSON");
    json::Object object;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      Ref k = Ref::borrowed(key);
      Ref v = Ref::borrowed(value);
      std::string key_text(to_str(k.get()));
      json::Value item = to_json(v.get());
      // Exact str keys of one dict differ in text; str subclasses may not, and
      // then the first position and the last value are kept.
      if (PyUnicode_CheckExact(k.get())) object.push_back_unique(std::move(key_text), std::move(item));
      else object.set(std::move(key_text), std::move(item));
    }
    return json::Value(std::move(object));
  }
  // Dates and datetimes (a datetime is a date) as ISO 8601 text: "0001-02-03",
  // "2024-01-02T03:04:05+02:00". Not strftime("%Y-%m-%d"): the C library
  // writes years below 1000 without their leading zeros.
  if (is_instance(obj, date_type()))
    return json::Value(text_result(Ref::checked(PyObject_CallMethod(obj, "isoformat", nullptr))));
  raise(PyExc_TypeError, "Cannot convert Python type '" + type_name_of(obj) + "' to JSON");
}

}  // namespace

json::Value python_to_json(PyObject* obj) { return to_json(obj); }

Ref json_to_python(const json::Value& value) {
  using Kind = json::Value::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return Ref::borrowed(Py_None);
    case Kind::Bool:
      return Ref::borrowed(value.as_bool() ? Py_True : Py_False);
    case Kind::UInt: {
      std::uint64_t u = value.as_uint();
      // Unsigned values above 9223372036854775807 become a Python float, so 2^63 comes back as
      // 9.223372036854776e18 rather than an int.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Ref::checked(PyFloat_FromDouble(static_cast<double>(u)));
      return Ref::checked(PyLong_FromUnsignedLongLong(u));
    }
    case Kind::NegInt:
      return Ref::checked(PyLong_FromLongLong(value.as_negint()));
    case Kind::Float:
      return Ref::checked(PyFloat_FromDouble(value.as_float()));
    case Kind::String:
      return to_python(value.as_string());
    case Kind::Array: {
      RecursionGuard guard(" while converting JSON to Python");
      Ref list = Ref::checked(PyList_New(0));
      for (const json::Value& item : value.as_array()) {
        Ref v = json_to_python(item);
        check_status(PyList_Append(list.get(), v.get()));
      }
      return list;
    }
    case Kind::Object: {
      RecursionGuard guard(" while converting JSON to Python");
      Ref dict = Ref::checked(PyDict_New());
      for (const auto& [key, item] : value.as_object()) {
        Ref k = to_python(key);
        Ref v = json_to_python(item);
        check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
      }
      return dict;
    }
  }
  // Reached only for a kind that none of the cases above handles.
  fatal("unknown JSON value kind");
}

}  // namespace tavlo::py
