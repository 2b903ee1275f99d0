/*
 * Builds the Python DataType and JoinMode enum classes at module registration and converts Python
 * arguments back to the C++ enums. make_enum creates a str-valued enum whose member values equal
 * their names, through enum.StrEnum or else generated class source. It sets a marker attribute on
 * the class and stores each member object at its name's index. extract_enum first matches a stored
 * member by identity, then reads the value of any object whose type carries the marker, then
 * accepts a plain str, and looks the text up by name.
 */
#include "enums.h"

#include <array>
#include <optional>
#include <string>

namespace tavlo::py {

const ClassDef PyDataTypeClass::def = {};
const ClassDef PyJoinModeClass::def = {};

namespace {

// The members of the enum classes made at import, by code, so that a member
// argument is recognised without attribute lookups.
std::array<PyObject*, kDataTypeNames.size()> g_data_type_members{};
// Zero-initialised; a slot stays null until make_enum fills it, and a null slot never matches an
// argument.
std::array<PyObject*, kJoinModeNames.size()> g_join_mode_members{};

// Each str pair becomes a class-body line: the pair ("a", "a") gives "    a = 'a'". Non-str or
// unencodable pairs are skipped, and with none left the body is empty and exec raises.
Ref exec_str_enum(const char* name, PyObject* members) {
  std::string lines;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(members, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) continue;
    Py_ssize_t ksize = 0, vsize = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &ksize);
    const char* v = PyUnicode_AsUTF8AndSize(value, &vsize);
    if (k == nullptr || v == nullptr) {
      PyErr_Clear();
      continue;
    }
    if (!lines.empty()) lines += '\n';
    lines += "    ";
    lines.append(k, static_cast<std::size_t>(ksize));
    lines += " = '";
    lines.append(v, static_cast<std::size_t>(vsize));
    lines += "'";
  }
  std::string source = std::string("from enum import Enum\nclass ") + name + "(str, Enum):\n" + lines;

  Ref builtins = Ref::checked(PyImport_ImportModule("builtins"));
  Ref exec = Ref::checked(PyObject_GetAttrString(builtins.get(), "exec"));
  Ref globals = Ref::checked(PyDict_New());
  Ref locals = Ref::checked(PyDict_New());
  Ref code = to_python(source);
  // The class statement binds the new class in `locals`, which is where it is read back below.
  Ref done = Ref::checked(PyObject_CallFunctionObjArgs(exec.get(), code.get(), globals.get(), locals.get(), nullptr));
  PyObject* cls = PyDict_GetItemString(locals.get(), name);  // borrowed
  if (cls == nullptr) {
    if (PyErr_Occurred()) raise_current();
    fatal("Failed to create enum class");
  }
  if (!PyType_Check(cls)) raise_conversion_error(cls, "type");
  return Ref::borrowed(cls);
}

// Members pickle by reference to the module that exports them.
void set_module_name(PyObject* cls) {
  // This matches the module name that the StrEnum path passes as `module`.
  Ref module_name = to_python("_tavlo_rs");
  check_status(PyObject_SetAttrString(cls, "__module__", module_name.get()));
}

template <std::size_t N>
Ref make_enum(const char* name, const std::array<std::string_view, N>& names, const char* marker,
              std::array<PyObject*, N>& members_out) {
  Ref members = Ref::checked(PyDict_New());
  // Each name maps to itself, so every member's value equals its name.
  for (std::string_view n : names) {
    Ref text = to_python(n);
    check_status(PyDict_SetItem(members.get(), text.get(), text.get()));
  }
  Ref cls = create_str_enum(name, members.get());
  // The marker lets extract_enum recognise members of this class through their type, without
  // comparing against each stored member.
  check_status(PyObject_SetAttrString(cls.get(), marker, Py_True));
  for (std::size_t i = 0; i < N; ++i) {
    // A name that cannot be fetched is skipped, leaving its slot unchanged. An earlier member in
    // the slot is released before the new one is kept, so registering twice does not leak.
    Ref member(PyObject_GetAttrString(cls.get(), std::string(names[i]).c_str()));
    if (!member) {
      PyErr_Clear();
      continue;
    }
    Py_XDECREF(members_out[i]);
    members_out[i] = member.release();  // kept for the life of the process
  }
  return cls;
}

template <class E, std::size_t N>
E extract_enum(PyObject* obj, const std::array<PyObject*, N>& members, const char* marker,
               std::optional<E> (*from_name)(std::string_view), const char* invalid, const char* unknown) {
  for (std::size_t i = 0; i < N; ++i)
    if (obj == members[i]) return static_cast<E>(i);
  std::string_view text;
  // `text` may view the buffer of `value`, so `value` is declared here to outlive it.
  Ref value;
  if (!PyUnicode_CheckExact(obj)) {
    Ref has_marker(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), marker));
    // The marker is looked up on the type, where the class attribute lives; a member then
    // contributes its `value` text.
    if (has_marker) {
      value = Ref::checked(PyObject_GetAttrString(obj, "value"));
      text = to_str(value.get());
    } else {
      PyErr_Clear();
      if (!PyUnicode_Check(obj)) raise(PyExc_ValueError, invalid);
      text = to_str(obj);
    }
  } else {
    text = to_str(obj);
  }
  std::optional<E> e = from_name(text);
  if (!e) raise(PyExc_ValueError, unknown);
  return *e;
}

// These wrappers supply a plain function pointer of the exact type that extract_enum takes.
std::optional<DataType> data_type_by_name(std::string_view n) { return data_type_from_name(n); }
std::optional<JoinMode> join_mode_by_name(std::string_view n) { return join_mode_from_name(n); }

}  // namespace

Ref create_str_enum(const char* name, PyObject* members) {
  Ref enum_module = Ref::checked(PyImport_ImportModule("enum"));
  Ref str_enum(PyObject_GetAttrString(enum_module.get(), "StrEnum"));
  // enum.StrEnum is absent before Python 3.11; the AttributeError is cleared so that the
  // exec-based fallback can run instead.
  if (!str_enum) PyErr_Clear();
  if (str_enum && PyType_Check(str_enum.get())) {
    Ref args = Ref::checked(Py_BuildValue("(sO)", name, members));
    // Naming the module keeps the members picklable.
    Ref kwargs = Ref::checked(Py_BuildValue("{s:s}", "module", "_tavlo_rs"));
    Ref cls = Ref::checked(PyObject_Call(str_enum.get(), args.get(), kwargs.get()));
    if (!PyType_Check(cls.get())) raise_conversion_error(cls.get(), "type");
    return cls;
  }
  Ref cls = exec_str_enum(name, members);
  set_module_name(cls.get());
  return cls;
}

void register_data_type(PyObject* module) {
  Ref cls = make_enum("DataType", kDataTypeNames, "_tavlo_datatype_marker", g_data_type_members);
  add_to_module(module, "DataType", cls.get());
  // A null type pointer comes with a pending Python exception, which is raised here.
  PyTypeObject* t = try_type<PyDataTypeClass>();
  if (t == nullptr) raise_current();
  add_to_module(module, "PyDataType", reinterpret_cast<PyObject*>(t));
}

void register_join_mode(PyObject* module) {
  Ref cls = make_enum("JoinMode", kJoinModeNames, "_tavlo_join_mode_marker", g_join_mode_members);
  add_to_module(module, "JoinMode", cls.get());
  PyTypeObject* t = try_type<PyJoinModeClass>();
  if (t == nullptr) raise_current();
  add_to_module(module, "PyJoinMode", reinterpret_cast<PyObject*>(t));
}

DataType extract_data_type(PyObject* obj) {
  return convert_arg("data_type", obj, [](PyObject* o) {
    return extract_enum<DataType>(o, g_data_type_members, "_tavlo_datatype_marker", &data_type_by_name,
                                  "Invalid datatype", "Unknown datatype");
  });
}

JoinMode extract_join_mode(PyObject* obj) {
  return convert_arg("join_mode", obj, [](PyObject* o) {
    return extract_enum<JoinMode>(o, g_join_mode_members, "_tavlo_join_mode_marker", &join_mode_by_name,
                                  "Invalid join mode", "Unknown join mode");
  });
}

}  // namespace tavlo::py
