/*
 * Bridges C++ code and the CPython API. raise() and its relatives set a Python error and throw
 * PyErrSet, and translate_exception() turns whatever C++ exception was caught back into a pending
 * Python error, so an error crosses C++ frames as an exception and leaves them through the
 * interpreter's error indicator. Converters read str, bool, index, integer and float values and
 * report mismatches as TypeError. Call arguments, positional or keyword, are matched against a
 * Signature into a slot array with CPython-style messages, and atomic borrow counters on object
 * heads grant shared or exclusive access. Type objects are built from a ClassDef, and module
 * functions are registered by name in the module and its __all__, wrapped when they carry
 * annotation expressions.
 */
#include "glue.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <stdexcept>

namespace tavlo::py {

// ---------------------------------------------------------------------------
// Errors

void raise(PyObject* exc_type, std::string_view message) {
  // If the message cannot become a str, the failure of PyUnicode_FromStringAndSize stays pending
  // instead, so the PyErrSet thrown below still carries a Python error.
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text != nullptr) {
    PyErr_SetObject(exc_type, text);
    Py_DECREF(text);
  }
  throw PyErrSet{};
}

void raise_current() {
  // When nothing is pending, a SystemError stands in, so a PyErrSet never leaves the interpreter
  // without an error set.
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  throw PyErrSet{};
}

void fatal(std::string message) { throw FatalError{std::move(message)}; }

// Must be called inside a catch block: the bare throw rethrows the exception being handled, and it
// is sorted by type into a pending Python error.
void translate_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const FatalError& e) {
    PyErr_SetString(PyExc_SystemError, e.message.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown internal error");
  }
}

// Falls back to "?" and clears the error, so building an error message never raises an error of
// its own.
std::string type_name(PyTypeObject* type) {
  Ref name(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

void raise_conversion_error(PyObject* obj, std::string_view target) {
  std::string msg = "'";
  msg += type_name_of(obj);
  msg += "' object cannot be converted to '";
  msg += target;
  msg += "'";
  raise(PyExc_TypeError, msg);
}

namespace {

// A new exception instance of `type` with `message`, or nullptr.
PyObject* new_exception(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return nullptr;
  PyObject* exc = PyObject_CallFunctionObjArgs(type, text, nullptr);
  Py_DECREF(text);
  return exc;
}

// Never raises: a failing str() or UTF-8 encoding is cleared and gives "<unprintable>".
std::string str_of(PyObject* obj) {
  PyObject* s = PyObject_Str(obj);
  if (s == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s, &size);
  std::string out = text ? std::string(text, static_cast<std::size_t>(size)) : "<unprintable>";
  if (!text) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

}  // namespace

// Rewrites only a pending TypeError; any other error, or none, is left as found. For name "limit"
// and the message "'str' object cannot be converted to 'int'", the new message is "argument
// 'limit': 'str' object cannot be converted to 'int'".
void add_argument_prefix(std::string_view name) noexcept {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  // Normalizing turns value into an exception instance, so str_of gives its message and its cause
  // can be read.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string msg;
  try {
    msg = "argument '";
    msg += name;
    msg += "': ";
    msg += str_of(value);
  } catch (...) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyObject* replacement = new_exception(PyExc_TypeError, msg);
  if (replacement == nullptr) {
    // Keep the original error rather than lose it.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  // The original's cause is carried over: PyException_GetCause returns a new reference, which
  // PyException_SetCause steals.
  if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(replacement, cause);
  // The original exception itself is released, not chained; only its text survives inside the new
  // message.
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_SetObject(PyExc_TypeError, replacement);
  Py_DECREF(replacement);
}

// Reports whether the current frame lies within `margin` bytes of the low end of this thread's
// stack, which assumes a stack that grows downward.
bool stack_nearly_exhausted(std::size_t margin) noexcept {
  // This thread's stack, found once per thread.
  struct Stack {
    std::uintptr_t low = 0;
    std::size_t size = 0;
  };
  // Computed once per thread. When pthread_getattr_np or pthread_attr_getstack fails, low stays 0
  // and the check below always answers false.
  thread_local Stack stack = [] {
    Stack st;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        st.low = reinterpret_cast<std::uintptr_t>(addr);
        st.size = size;
      }
      pthread_attr_destroy(&attr);
    }
    return st;
  }();
  if (stack.low == 0) return false;
  // Small thread stacks keep a quarter as the margin.
  if (margin > stack.size / 4) margin = stack.size / 4;
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here < stack.low + margin;
}

// ---------------------------------------------------------------------------
// Conversions

std::string_view to_str(PyObject* obj) {
  // The view points into the str object's cached UTF-8 buffer, so it is valid only while obj stays
  // alive.
  if (!PyUnicode_Check(obj)) raise_conversion_error(obj, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) raise_current();
  return {text, static_cast<std::size_t>(size)};
}

bool to_flag(PyObject* obj) {
  // Only the two bool singletons and numpy's bool types are accepted; ints such as 0 and 1, and
  // other truthy objects, fall through to the conversion error.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  PyTypeObject* tp = Py_TYPE(obj);
  std::string name = type_name(tp);
  // The type name alone is not enough; the type's __module__ must also be exactly "numpy".
  if (name == "bool_" || name == "bool") {
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__module__"));
    if (!module) PyErr_Clear();
    Py_ssize_t size = 0;
    const char* text = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), &size) : nullptr;
    if (module && !text) PyErr_Clear();
    if (text != nullptr && std::string_view(text, static_cast<std::size_t>(size)) == "numpy") {
      // __bool__ is looked up on the type and called with obj, and its result is truth-tested
      // again.
      Ref method(PyObject_GetAttrString(reinterpret_cast<PyObject*>(tp), "__bool__"));
      if (!method) {
        PyErr_Clear();
        raise(PyExc_TypeError, "object of type '" + name + "' does not define a '__bool__' conversion");
      }
      Ref result = Ref::checked(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
      int truth = PyObject_IsTrue(result.get());
      if (truth < 0) raise_current();
      return truth == 1;
    }
  }
  raise_conversion_error(obj, "bool");
}

std::size_t to_index(PyObject* obj) {
  // PyNumber_Index accepts objects with __index__ but rejects floats. Negative values, and values
  // above SIZE_MAX, make PyLong_AsSize_t raise OverflowError.
  Ref index = Ref::checked(PyNumber_Index(obj));
  std::size_t v = PyLong_AsSize_t(index.get());
  // SIZE_MAX is both a valid result and the error signal, so the pending-error check decides
  // between them.
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise_current();
  return v;
}

std::int64_t to_i64(PyObject* obj) {
  long long v = PyLong_AsLongLong(obj);
  // The -1 return value is ambiguous, so PyErr_Occurred decides whether it signals an error; the
  // same holds for -1.0 below.
  if (v == -1 && PyErr_Occurred()) raise_current();
  return v;
}

double to_f64(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) raise_current();
  return v;
}

Ref to_python(std::string_view s) {
  return Ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// ---------------------------------------------------------------------------
// Borrows

void borrow_shared(ObjectHead* o) {
  // The counter is 0 when free, positive for the number of shared borrows, and -1 for one
  // exclusive borrow. compare_exchange_weak reloads cur on failure, spurious ones included, so the
  // loop retries until the increment lands on an unchanged count.
  Py_ssize_t cur = o->borrow.load(std::memory_order_relaxed);
  while (true) {
    if (cur == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    if (o->borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

void borrow_exclusive(ObjectHead* o) {
  Py_ssize_t expected = 0;
  // Succeeds only from 0, so any shared borrow (count above 0) or exclusive borrow (-1) makes it
  // fail and leaves the counter unchanged.
  if (!o->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
    raise(PyExc_RuntimeError, "Already borrowed");
}

// ---------------------------------------------------------------------------
// Argument matching

namespace {

// Runs once per InternedNames. Slots that are already filled are kept, so after a failure partway
// through, the next attempt resumes. Interned names let find() match keywords by pointer first.
void intern_names(const Signature& sig, InternedNames& names) {
  if (names.ready) return;
  for (std::size_t i = 0; i < sig.n; ++i) {
    if (names.names[i] != nullptr) continue;
    PyObject* s = PyUnicode_FromStringAndSize(sig.params[i].data(), static_cast<Py_ssize_t>(sig.params[i].size()));
    if (s == nullptr) raise_current();
    PyUnicode_InternInPlace(&s);
    names.names[i] = s;  // kept for the life of the process
  }
  names.ready = true;
}

// Example: owner "TableBuilder" and name "limit" give "TableBuilder.limit()"; an empty owner gives
// "limit()".
std::string callable(std::string_view owner, const Signature& sig) {
  std::string out;
  if (!owner.empty()) {
    out += owner;
    out += '.';
  }
  out += sig.name;
  out += "()";
  return out;
}

// Example: ["a","b"] gives 'a' and 'b', and ["a","b","c"] gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Example: with 1 required of 2 positional parameters and 3 given, the message reads "f() takes
// from 1 to 2 positional arguments but 3 were given".
[[noreturn]] void too_many_positional(const Signature& sig, std::string_view owner, std::size_t given) {
  std::size_t required = 0;
  for (std::size_t i = 0; i < sig.n_positional; ++i)
    if (!sig.optional[i]) ++required;
  std::string msg = callable(owner, sig);
  if (required != sig.n_positional) {
    msg += " takes from " + std::to_string(required) + " to " + std::to_string(sig.n_positional);
  } else {
    msg += " takes " + std::to_string(sig.n_positional);
  }
  msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise(PyExc_TypeError, msg);
}

// A key that is not a str, or that cannot be encoded, is shown through str() instead.
std::string key_text(PyObject* key) {
  if (PyUnicode_Check(key)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text != nullptr) return std::string(text, static_cast<std::size_t>(size));
    PyErr_Clear();
  }
  return str_of(key);
}

struct Matcher {
  const Signature& sig;
  InternedNames& names;
  std::string_view owner;
  PyObject** out;
  std::vector<std::string_view> posonly_as_keyword;

  void start(std::size_t nargs) {
    intern_names(sig, names);
    if (nargs > sig.n_positional) too_many_positional(sig, owner, nargs);
    for (std::size_t i = 0; i < sig.n; ++i) out[i] = nullptr;
  }

  // Pointer equality catches interned names cheaply; only when it fails are names compared by
  // value. Returns SIZE_MAX when nothing in [from, to) matches, which includes every key that is
  // not a str.
  std::size_t find(PyObject* key, std::size_t from, std::size_t to) {
    for (std::size_t j = from; j < to; ++j)
      if (names.names[j] == key) return j;
    if (!PyUnicode_Check(key)) return SIZE_MAX;
    for (std::size_t j = from; j < to; ++j) {
      int cmp = PyUnicode_Compare(key, names.names[j]);
      if (cmp == -1 && PyErr_Occurred()) raise_current();
      if (cmp == 0) return j;
    }
    return SIZE_MAX;
  }

  void keyword(PyObject* key, PyObject* value) {
    // Parameters before n_posonly are positional-only, so a keyword is first looked for among the
    // rest. Finding a slot already filled, by a positional argument or an earlier keyword, is a
    // duplicate.
    std::size_t j = find(key, sig.n_posonly, sig.n);
    if (j != SIZE_MAX) {
      if (out[j] != nullptr)
        raise(PyExc_TypeError, callable(owner, sig) + " got multiple values for argument '" +
                                   std::string(sig.params[j]) + "'");
      out[j] = value;
      return;
    }
    // A keyword that names a positional-only parameter is collected rather than rejected at once,
    // so that the error lists all of them.
    j = find(key, 0, sig.n_posonly);
    if (j != SIZE_MAX) {
      posonly_as_keyword.push_back(sig.params[j]);
      return;
    }
    raise(PyExc_TypeError, callable(owner, sig) + " got an unexpected keyword argument '" + key_text(key) + "'");
  }

  // Checks run in order: positional-only misuse first, then missing positional arguments, and
  // missing keyword-only ones only when no positional argument is missing, so each error names a
  // single kind.
  void finish() {
    if (!posonly_as_keyword.empty())
      raise(PyExc_TypeError, callable(owner, sig) +
                                 " got some positional-only arguments passed as keyword arguments: " +
                                 quoted_list(posonly_as_keyword));
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < sig.n_positional; ++i)
      if (!sig.optional[i] && out[i] == nullptr) missing.push_back(sig.params[i]);
    const char* kind = "positional";
    if (missing.empty()) {
      kind = "keyword";
      for (std::size_t i = sig.n_positional; i < sig.n; ++i)
        if (!sig.optional[i] && out[i] == nullptr) missing.push_back(sig.params[i]);
    }
    if (!missing.empty())
      raise(PyExc_TypeError, callable(owner, sig) + " missing " + std::to_string(missing.size()) + " required " +
                                 kind + (missing.size() == 1 ? " argument: " : " arguments: ") +
                                 quoted_list(missing));
  }
};

}  // namespace

void match_arguments(const Signature& sig, InternedNames& names, std::string_view owner, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  Matcher m{sig, names, owner, out, {}};
  m.start(static_cast<std::size_t>(nargs));
  // start() has already rejected nargs above n_positional, so these writes stay inside out. In
  // vectorcall layout the keyword values follow the positional ones in args.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) m.keyword(PyTuple_GetItem(kwnames, k), args[nargs + k]);
  }
  m.finish();
}

void match_arguments_tuple(const Signature& sig, InternedNames& names, std::string_view owner, PyObject* args,
                           PyObject* kwargs, PyObject** out) {
  Matcher m{sig, names, owner, out, {}};
  // A null args tuple counts as empty.
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) raise_current();
  m.start(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) m.keyword(key, value);
  }
  m.finish();
}

// ---------------------------------------------------------------------------
// Type objects

namespace detail {

namespace {

// Replaces the pending error by RuntimeError(message) caused by it.
void raise_caused(PyObject* exc_type, const std::string& message) noexcept {
  // Normalized so the old error is an instance that can be set as the cause; Fetch separates the
  // traceback, so it is reattached here.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type != nullptr) {
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr) PyException_SetTraceback(value, tb);
  }
  // If the new exception cannot be built, the old error is released and the failure from
  // new_exception stays pending.
  PyObject* exc = new_exception(exc_type, message);
  if (exc == nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return;
  }
  if (value != nullptr) PyException_SetCause(exc, value);  // steals value
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_SetObject(exc_type, exc);
  Py_DECREF(exc);
}

}  // namespace

// Noexcept: on failure it returns nullptr with a Python error pending.
PyTypeObject* create_type(const TypeParts& p) noexcept {
  try {
    // The spec's name and the method and property tables must outlive the type.
    auto* full_name = new std::string(std::string("builtins.") + p.name);
    auto* methods = new std::vector<PyMethodDef>(p.def->methods);
    // Zeroed entries end the method and property arrays, as CPython's tables require.
    methods->push_back({nullptr, nullptr, 0, nullptr});
    auto* getset = new std::vector<PyGetSetDef>(p.def->properties);
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    std::vector<PyType_Slot> slots;
    if (p.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(p.doc)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(p.dealloc)});
    // The method and property slots are added only when their tables hold more than the
    // terminator.
    if (methods->size() > 1) slots.push_back({Py_tp_methods, methods->data()});
    if (getset->size() > 1) slots.push_back({Py_tp_getset, getset->data()});
    for (const PyType_Slot& s : p.def->slots) slots.push_back(s);
    slots.push_back({0, nullptr});

    unsigned flags = Py_TPFLAGS_DEFAULT;
    if (p.subclassable) flags |= Py_TPFLAGS_BASETYPE;
    // Without a constructor, Python code cannot call the type to create instances.
    if (!p.has_ctor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{full_name->c_str(), p.basicsize, 0, flags, slots.data()};

    Ref bases;
    if (p.base != nullptr) bases = Ref::checked(PyTuple_Pack(1, reinterpret_cast<PyObject*>(p.base)));
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

// Makes and sets each class attribute in order. The first failure becomes a RuntimeError naming
// the type and the attribute, caused by the underlying error, and stops the loop with the earlier
// attributes already set.
bool set_class_attrs(PyTypeObject* type, const TypeParts& p) noexcept {
  PyObject* t = reinterpret_cast<PyObject*>(type);
  try {
    for (const ClassAttr& attr : p.def->class_attrs) {
      PyObject* v = nullptr;
      try {
        v = attr.make();
      } catch (...) {
        translate_exception();
        v = nullptr;
      }
      if (v == nullptr || PyObject_SetAttrString(t, attr.name, v) < 0) {
        Py_XDECREF(v);
        // A make() that returned nullptr without setting an error gets a SystemError, so the
        // RuntimeError always has a cause.
        if (!PyErr_Occurred())
          PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        raise_caused(PyExc_RuntimeError, std::string("An error occurred while initializing `") + p.name + "." +
                                             attr.name + "`");
        return false;
      }
      Py_DECREF(v);
    }
    return true;
  } catch (...) {
    translate_exception();
    return false;
  }
}

// Reports the pending error through sys.unraisablehook, which clears it, then throws FatalError.
void type_creation_failed(const char* name) {
  PyErr_WriteUnraisable(nullptr);
  fatal(std::string("failed to create type object for ") + name);
}

int setter_delete_error() noexcept {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Module

void add_to_module(PyObject* module, std::string_view name, PyObject* obj) {
  // A module without __all__ gets a new empty list; any error other than AttributeError
  // propagates.
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    all = Ref::checked(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  Ref text = to_python(name);
  // An __all__ that is not a list is treated as fatal rather than raised as a Python error.
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    fatal("could not append __name__ to __all__");
  }
  check_status(PyObject_SetAttr(module, text.get(), obj));
}


// ---------------------------------------------------------------------------
// Module functions with annotations

namespace {

using AnnotatedRef = SharedRef<AnnotatedFunctionClass>;

template <Doc Name>
Ref forwarded(const AnnotatedFunction& f) {
  // Name is a compile-time string, so each forwarded property reads that attribute from the
  // wrapped function.
  return Ref::checked(PyObject_GetAttrString(f.function.get(), Name.s));
}

Ref import_attr(const char* module, const char* attr) {
  Ref m = Ref::checked(PyImport_ImportModule(module));
  return Ref::checked(PyObject_GetAttrString(m.get(), attr));
}

// obj.method(**kwargs)
Ref call_method_kw(PyObject* obj, const char* method, PyObject* kwargs) {
  Ref m = Ref::checked(PyObject_GetAttrString(obj, method));
  Ref no_args = Ref::checked(PyTuple_New(0));
  return Ref::checked(PyObject_Call(m.get(), no_args.get(), kwargs));
}

// Evaluated once and cached in f.evaluated. Each annotation is an expression string passed to
// eval, with builtins and typing as its globals.
Ref annotations(const AnnotatedFunction& f) {
  if (f.evaluated) return f.evaluated;
  Ref globals = Ref::checked(PyDict_New());
  Ref builtins = Ref::checked(PyImport_ImportModule("builtins"));
  Ref typing = Ref::checked(PyImport_ImportModule("typing"));
  check_status(PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()));
  check_status(PyDict_SetItemString(globals.get(), "typing", typing.get()));
  // The module's names (its classes) as locals, so that evaluating adds
  // nothing to the module's dictionary.
  Ref module = Ref::checked(PyObject_GetAttrString(f.function.get(), "__self__"));
  Ref locals = Ref::checked(PyObject_GetAttrString(module.get(), "__dict__"));
  Ref eval = Ref::checked(PyObject_GetAttrString(builtins.get(), "eval"));
  Ref dict = Ref::checked(PyDict_New());
  for (const Annotation& a : f.annotations) {
    // Each result is stored under the annotation's name; "return" holds the return type, which
    // signature() reads.
    Ref value = Ref::checked(PyObject_CallFunction(eval.get(), "sOO", a.expression, globals.get(), locals.get()));
    check_status(PyDict_SetItemString(dict.get(), a.name, value.get()));
  }
  if (!f.evaluated) f.evaluated = dict;  // evaluating may have run Python code meanwhile
  return f.evaluated;
}

// inspect.signature of the function, with the annotations set.
Ref signature(const AnnotatedFunction& f) {
  Ref hints = annotations(f);
  Ref inspect_signature = import_attr("inspect", "signature");
  Ref sig = Ref::checked(PyObject_CallFunctionObjArgs(inspect_signature.get(), f.function.get(), nullptr));
  Ref params = Ref::checked(PyObject_GetAttrString(sig.get(), "parameters"));
  Ref values = Ref::checked(PyObject_CallMethod(params.get(), "values", nullptr));
  Ref iter = Ref::checked(PyObject_GetIter(values.get()));
  Ref list = Ref::checked(PyList_New(0));
  Ref kwargs = Ref::checked(PyDict_New());
  // The loop ends when PyIter_Next returns nullptr, which is also how it signals an error, hence
  // the check after the loop.
  while (Ref p = Ref(PyIter_Next(iter.get()))) {
    Ref name = Ref::checked(PyObject_GetAttrString(p.get(), "name"));
    PyObject* hint = PyDict_GetItemWithError(hints.get(), name.get());  // borrowed
    if (hint == nullptr && PyErr_Occurred()) raise_current();
    if (hint != nullptr) {
      check_status(PyDict_SetItemString(kwargs.get(), "annotation", hint));
      p = call_method_kw(p.get(), "replace", kwargs.get());
    }
    check_status(PyList_Append(list.get(), p.get()));
  }
  if (PyErr_Occurred()) raise_current();
  // The kwargs dict is reused for the final replace call, so the last "annotation" entry is
  // cleared first.
  PyDict_Clear(kwargs.get());
  check_status(PyDict_SetItemString(kwargs.get(), "parameters", list.get()));
  // PyDict_GetItemString suppresses lookup errors, so a failed lookup reads as no return hint.
  PyObject* result = PyDict_GetItemString(hints.get(), "return");  // borrowed
  if (result != nullptr) check_status(PyDict_SetItemString(kwargs.get(), "return_annotation", result));
  return call_method_kw(sig.get(), "replace", kwargs.get());
}

Ref function_repr(const AnnotatedFunction& f) { return Ref::checked(PyObject_Repr(f.function.get())); }

// Pickled by name, as builtin module functions are.
Ref reduce(const AnnotatedFunction& f) { return forwarded<"__name__">(f); }

PyObject* call_function(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // The function reference is copied out and the temporary borrow ends with this statement, so
    // the wrapper is not held borrowed while the Python call runs.
    Ref function = AnnotatedRef(detail::checked_object<AnnotatedFunctionClass>(self))->function;
    return Ref::checked(PyObject_Call(function.get(), args, kwargs));
  });
}

// As a descriptor it returns itself, so reading it through a class or an instance gives the same
// unbound function, as with a builtin function.
PyObject* get_itself(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

}  // namespace

const ClassDef AnnotatedFunctionClass::def = {
    .methods = {method<AnnotatedFunctionClass, Shared, "__reduce__($self)\n--\n\n", &reduce>()},
    .properties =
        {
            property<AnnotatedFunctionClass, &forwarded<"__name__">>("__name__", nullptr),
            property<AnnotatedFunctionClass, &forwarded<"__qualname__">>("__qualname__", nullptr),
            property<AnnotatedFunctionClass, &forwarded<"__module__">>("__module__", nullptr),
            property<AnnotatedFunctionClass, &forwarded<"__doc__">>("__doc__", nullptr),
            property<AnnotatedFunctionClass, &forwarded<"__text_signature__">>("__text_signature__", nullptr),
            property<AnnotatedFunctionClass, &forwarded<"__self__">>("__self__", nullptr),
            property<AnnotatedFunctionClass, &annotations>("__annotations__", nullptr),
            property<AnnotatedFunctionClass, &signature>("__signature__", nullptr),
        },
    .slots =
        {
            repr<AnnotatedFunctionClass, &function_repr>(),
            {Py_tp_call, reinterpret_cast<void*>(&call_function)},
            {Py_tp_descr_get, reinterpret_cast<void*>(&get_itself)},
        },
};

void add_function_to_module(PyObject* module, PyMethodDef* def, std::vector<Annotation> annotations) {
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  Ref fn = Ref::checked(PyCFunction_NewEx(def, module, module_name.get()));
  // The wrapper forwards __name__ to the function, so wrapped and plain functions register under
  // the same name; the evaluated annotations start empty.
  if (!annotations.empty()) fn = make<AnnotatedFunctionClass>({std::move(fn), std::move(annotations), Ref()});
  Ref name = Ref::checked(PyObject_GetAttrString(fn.get(), "__name__"));
  add_to_module(module, to_str(name.get()), fn.get());
}

}  // namespace tavlo::py
