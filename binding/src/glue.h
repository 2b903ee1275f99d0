// The class glue between Python and the C++ values of the module.
//
// HOW TO ADD A PYTHON CLASS
// -------------------------
// 1. Declare a class struct (usually in your header, so lib.cpp can register it):
//
//      struct ExpressionClass {
//        using Value = tavlo::Expression;              // the wrapped C++ value
//        static constexpr const char* name = "Expression";
//        static constexpr const char* doc = "Python wrapper for ...";  // optional
//        static const tavlo::py::ClassDef def;         // members, defined in your .cpp
//        // optional: static constexpr bool subclassable = true;    (SourceNode only)
//        // optional: using Base = OtherClass;   (same Value; Python base class)
//        // optional: static PyTypeObject* instance_type(const Value&);  (pick subclass)
//      };
//
//    A class with a constructor must start its `doc` with the text signature:
//      "NodeMetadata(exclude_from_output=None, source=None)\n--\n\nText..."
//
// 2. Define its members as a table (methods, properties, slots, class attributes):
//
//      namespace py = tavlo::py;
//      Ref round(const Expression& self, py::Args& a) { auto d = a.opt_index(0); ... }
//      Ref negate(const Expression& self) { ... }                 // no-argument method
//      PyObject* filter(PyObject* self_obj, Table& t, py::Args& a) // receiver object too
//
//      const py::ClassDef ExpressionClass::def = {
//        .methods = {
//          py::method<ExpressionClass, py::Shared, "round($self, decimals=None)\n--\n\nRound.", &round>(),
//          py::method<ExpressionClass, py::Shared, "abs($self)\n--\n\n", &negate>(),
//          py::static_method<TableBuilderClass, "union(table_builders)\n--\n\n", &union_>(),
//        },
//        .properties = {py::property<NodeMetadataClass, &get_source, &set_source>("source", "doc")},
//        .slots = {py::ctor<NodeMetadataClass, &construct>(), py::repr<NodeMetadataClass, &repr>(),
//                  {Py_nb_add, (void*)&my_raw_add}},       // raw slots: wrap the body in py::guard
//        .class_attrs = {{"SqlNode", &make_sql_node_class}},
//      };
//
//    The docstring is the single source of the method: its name, its parameter
//    names (positional-or-keyword; "/" and "*" markers work; "name=..." is
//    optional, a missing optional argument reads as None) and inspect.signature.
//    Borrow kind: py::Shared bodies take `const Value&`, py::Exclusive bodies `Value&`.
//    A signature without parameters gets the no-arguments calling convention.
//
// 3. Bodies read their arguments through py::Args by position: a.str(0), a.flag(1),
//    a.index(2), a.opt_str(3), a.value<ExpressionClass>(0) (deep copy),
//    a.borrow<C>(i) / a.borrow_mut<C>(i), or a.conv(i, my_converter). Every
//    converter error that is exactly a TypeError gets "argument 'name': ".
//    Return PyObject* (new ref), py::Ref, void (None), bool, integers, double,
//    std::string/std::string_view, std::optional<...>, or py::make<C>(value).
//    Fail with py::raise(PyExc_ValueError, "msg"); a Python error already set
//    travels as py::PyErrSet (py::check(p) / py::check_status(rc) / Ref::checked
//    throw it for a null result). std::bad_alloc becomes MemoryError,
//    py::fatal("...") a SystemError; nothing is thrown into Python.
//
// 4. Module functions: py::function<"col(name)\n--\n\n", &col_body>() is a
//    PyMethodDef; body R(py::Args&) (or R() for no parameters). Keep it in a
//    function-local static (see sql_column_method in models.cpp) and register
//    classes and functions in the ordered table in lib.cpp. A function that
//    publishes annotations is added with add_annotated_function and a table
//    of py::Annotation (see kExecuteNodesAnnotations in execute.h).
//
// Other slots: py::repr<C, &body>(), py::mapping_length<C, &body>(),
// py::mapping_item<C, &body>(); raw slots (number operators, rich comparison)
// are plain functions whose body runs inside py::guard([&] { ... }), which
// turns the result into a new reference and any exception into a Python error.
//
// Objects: py::make<C>(value) creates, py::extract<C>(obj) copies out,
// py::borrow<C>(obj) / py::borrow_mut<C>(obj) give RAII access guarded by the
// atomic borrow counter ("Already borrowed" / "Already mutably borrowed").
// py::type<C>() gets the type object (created on first use), py::type_ref<C>()
// a new reference to it. Plain conversions: py::to_str, to_flag, to_index,
// to_i64, to_f64 (wrap them in py::convert_arg(name, obj, fn) outside Args).
// Recursive walks over user data check py::stack_nearly_exhausted().
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavlo::py {

// ---------------------------------------------------------------------------
// Errors

// Thrown when a Python exception is already set; the boundary returns it.
struct PyErrSet {};

// An internal error that must not happen; it reaches Python as SystemError.
struct FatalError {
  std::string message;
};

[[noreturn]] void raise(PyObject* exc_type, std::string_view message);
// Throws PyErrSet; sets SystemError "attempted to fetch exception but none
// was set" when no Python error is pending.
[[noreturn]] void raise_current();
[[noreturn]] void fatal(std::string message);

// Returns `p`, or throws PyErrSet when it is null.
inline PyObject* check(PyObject* p) {
  if (p == nullptr) raise_current();
  return p;
}
inline void check_status(int status) {
  if (status < 0) raise_current();
}

// Sets the Python error for the exception being handled. Call inside catch (...).
// Not noexcept: a forced unwind (thread exit during interpreter shutdown) is
// passed on.
void translate_exception();

// The name of a type (its __name__), for messages.
std::string type_name(PyTypeObject* type);
inline std::string type_name_of(PyObject* obj) { return type_name(Py_TYPE(obj)); }

// "'{}' object cannot be converted to '{}'"
[[noreturn]] void raise_conversion_error(PyObject* obj, std::string_view target);

// When the pending error is exactly TypeError, replaces it by
// TypeError("argument '{name}': {text}") with the same __cause__.
void add_argument_prefix(std::string_view name) noexcept;

// True when less than `margin` bytes of the calling thread's stack are left.
// Recursive conversions check it (with Py_EnterRecursiveCall) so that deep
// input raises RecursionError instead of overflowing the C stack.
bool stack_nearly_exhausted(std::size_t margin = 256 * 1024) noexcept;

// ---------------------------------------------------------------------------
// Owned references

class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* steal) noexcept : p_(steal) {}
  static Ref borrowed(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Takes a new reference; throws PyErrSet when it is null.
  static Ref checked(PyObject* p) { return Ref(check(p)); }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Plain conversions (no argument prefix; see Args / convert_arg for that)

std::string_view to_str(PyObject* obj);  // str or subclass; view valid while obj lives
bool to_flag(PyObject* obj);             // True/False and numpy bools
std::size_t to_index(PyObject* obj);     // index protocol, unsigned
std::int64_t to_i64(PyObject* obj);
double to_f64(PyObject* obj);

Ref to_python(std::string_view s);

// Runs `f(obj)`; a failure that is exactly TypeError gets the prefix
// "argument '{name}': ".
template <class F>
decltype(auto) convert_arg(std::string_view name, PyObject* obj, F&& f) {
  try {
    return f(obj);
  } catch (const PyErrSet&) {
    add_argument_prefix(name);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Instances

// Layout of every instance: header, borrow counter, then the value.
struct ObjectHead {
  PyObject ob_base;
  std::atomic<Py_ssize_t> borrow;  // 0 free, n>0 shared, -1 exclusive
};

template <class V>
struct Object : ObjectHead {
  V value;
};

void borrow_shared(ObjectHead* o);     // RuntimeError "Already mutably borrowed"
void borrow_exclusive(ObjectHead* o);  // RuntimeError "Already borrowed"

// A borrow of an object's value that holds a reference to the object; shared
// borrows may overlap each other, an exclusive one overlaps nothing.
template <class C, bool Exclusive>
class BorrowRef {
 public:
  using V = typename C::Value;
  using Target = std::conditional_t<Exclusive, V, const V>;
  explicit BorrowRef(Object<V>* o) : o_(o) {
    if constexpr (Exclusive) borrow_exclusive(o_); else borrow_shared(o_);
    Py_INCREF(&o_->ob_base);
  }
  BorrowRef(BorrowRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  BorrowRef(const BorrowRef&) = delete;
  BorrowRef& operator=(const BorrowRef&) = delete;
  ~BorrowRef() {
    if (o_) {
      if constexpr (Exclusive) {
        o_->borrow.store(0, std::memory_order_release);
      } else {
        o_->borrow.fetch_sub(1, std::memory_order_release);
      }
      Py_DECREF(&o_->ob_base);
    }
  }
  Target& operator*() const noexcept { return o_->value; }
  Target* operator->() const noexcept { return &o_->value; }
  PyObject* object() const noexcept { return &o_->ob_base; }

 private:
  Object<V>* o_;
};

template <class C>
using SharedRef = BorrowRef<C, false>;
template <class C>
using ExclusiveRef = BorrowRef<C, true>;

// ---------------------------------------------------------------------------
// Signatures, parsed at compile time from the docstring head "name(a, b=None)"

template <std::size_t N>
struct Doc {
  char s[N]{};
  constexpr Doc(const char (&a)[N]) {
    for (std::size_t i = 0; i < N; ++i) s[i] = a[i];
  }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

struct Signature {
  static constexpr std::size_t kMax = 24;
  std::string_view name;
  std::array<std::string_view, kMax> params{};
  std::array<bool, kMax> optional{};
  std::size_t n = 0;            // all parameters
  std::size_t n_positional = 0;  // parameters before "*"
  std::size_t n_posonly = 0;     // parameters before "/"
  std::size_t n_required_positional = 0;
  bool ok = true;
};

// The parser uses index loops and character comparisons only, so that it
// stays a constant expression under the sanitizers (g++ refuses the library's
// pointer-returning searches on template parameter objects there).
constexpr std::size_t find_char(std::string_view s, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] == c) return i;
  return std::string_view::npos;
}

constexpr std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// Parses "name(p1, p2=..., *, p3)" at the start of `doc`. Parameters starting
// with '$' ($self, $cls, $module) are skipped. Defaults must not contain ','.
constexpr Signature parse_signature(std::string_view doc) {
  Signature sig;
  std::size_t open = find_char(doc, '(');
  std::size_t close = find_char(doc, ')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    sig.ok = false;
    return sig;
  }
  sig.name = doc.substr(0, open);
  bool kw_only = false;
  std::size_t pos = open + 1;
  while (pos <= close) {
    std::size_t comma = find_char(doc, ',', pos);
    std::size_t stop = comma == std::string_view::npos || comma > close ? close : comma;
    std::string_view item = trim(doc.substr(pos, stop - pos));
    pos = stop + 1;
    if (item.size() == 0) continue;
    if (item.size() == 1 && item[0] == '/') {
      sig.n_posonly = sig.n;
    } else if (item.size() == 1 && item[0] == '*') {
      kw_only = true;
    } else if (item[0] == '$') {
    } else if (item[0] == '*') {
      sig.ok = false;  // *args / **kwargs are not supported
    } else {
      std::size_t eq = find_char(item, '=');
      bool opt = eq != std::string_view::npos;
      if (sig.n >= Signature::kMax) {
        sig.ok = false;
        return sig;
      }
      sig.params[sig.n] = trim(opt ? item.substr(0, eq) : item);
      sig.optional[sig.n] = opt;
      if (!kw_only) {
        sig.n_positional = sig.n + 1;
        if (!opt) sig.n_required_positional = sig.n + 1;
      }
      ++sig.n;
    }
  }
  return sig;
}

template <Doc D>
struct Parsed {
  static constexpr Signature sig = parse_signature(D.view());
  static_assert(sig.ok, "docstring must begin with a text signature name(params)");
  static constexpr auto name = [] {
    std::array<char, 64> buf{};
    static_assert(parse_signature(D.view()).name.size() < 64);
    for (std::size_t i = 0; i < sig.name.size(); ++i) buf[i] = sig.name[i];
    return buf;
  }();
};

// Interned parameter names of one signature, made on first use.
struct InternedNames {
  PyObject* names[Signature::kMax] = {};
  bool ready = false;
};

// Matches vectorcall arguments to the parameters. `out` gets n borrowed
// references, nullptr where an optional argument is absent. `owner` is the
// class name for methods ("" for functions). Throws PyErrSet on failure.
void match_arguments(const Signature& sig, InternedNames& names, std::string_view owner,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for a tuple and an optional dict (constructors).
void match_arguments_tuple(const Signature& sig, InternedNames& names, std::string_view owner,
                           PyObject* args, PyObject* kwargs, PyObject** out);

// ---------------------------------------------------------------------------
// Arguments of one call, read by position.

template <class C>
PyTypeObject* type();
template <class C>
typename C::Value extract(PyObject* obj);
template <class C>
SharedRef<C> borrow(PyObject* obj);
template <class C>
ExclusiveRef<C> borrow_mut(PyObject* obj);

class Args {
 public:
  Args(const Signature& sig, PyObject* const* values) noexcept : sig_(&sig), v_(values) {}

  std::size_t size() const noexcept { return sig_->n; }
  // Borrowed; nullptr when an optional argument was not given.
  PyObject* operator[](std::size_t i) const noexcept { return v_[i]; }
  bool given(std::size_t i) const noexcept { return v_[i] != nullptr; }
  // Absent or None.
  bool is_none(std::size_t i) const noexcept { return v_[i] == nullptr || v_[i] == Py_None; }
  std::string_view name(std::size_t i) const noexcept { return sig_->params[i]; }
  // The argument, or None when absent (borrowed).
  PyObject* get(std::size_t i) const noexcept { return v_[i] ? v_[i] : Py_None; }

  // Applies `f` to the argument with the argument-prefix rule.
  template <class F>
  decltype(auto) conv(std::size_t i, F&& f) const {
    return convert_arg(name(i), get(i), std::forward<F>(f));
  }
  // As conv, but None or absent gives std::nullopt.
  template <class F>
  auto opt(std::size_t i, F&& f) const -> std::optional<std::decay_t<decltype(f(std::declval<PyObject*>()))>> {
    if (is_none(i)) return std::nullopt;
    return conv(i, std::forward<F>(f));
  }

  std::string_view str(std::size_t i) const { return conv(i, to_str); }
  std::string string(std::size_t i) const { return std::string(str(i)); }
  bool flag(std::size_t i) const { return conv(i, to_flag); }
  std::size_t index(std::size_t i) const { return conv(i, to_index); }
  std::int64_t i64(std::size_t i) const { return conv(i, to_i64); }
  double f64(std::size_t i) const { return conv(i, to_f64); }
  std::optional<std::string_view> opt_str(std::size_t i) const { return opt(i, to_str); }
  std::optional<std::string> opt_string(std::size_t i) const {
    if (is_none(i)) return std::nullopt;
    return string(i);
  }
  std::optional<bool> opt_flag(std::size_t i) const { return opt(i, to_flag); }
  std::optional<std::size_t> opt_index(std::size_t i) const { return opt(i, to_index); }
  std::optional<std::int64_t> opt_i64(std::size_t i) const { return opt(i, to_i64); }

  // Deep copy of the wrapped value of class C.
  template <class C>
  typename C::Value value(std::size_t i) const {
    return conv(i, [](PyObject* o) { return extract<C>(o); });
  }
  template <class C>
  SharedRef<C> borrow(std::size_t i) const {
    return conv(i, [](PyObject* o) { return py::borrow<C>(o); });
  }
  template <class C>
  ExclusiveRef<C> borrow_mut(std::size_t i) const {
    return conv(i, [](PyObject* o) { return py::borrow_mut<C>(o); });
  }

 private:
  const Signature* sig_;
  PyObject* const* v_;
};

// ---------------------------------------------------------------------------
// Results to Python

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class R>
PyObject* result_to_python(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, PyObject*>) {
    return check(r);
  } else if constexpr (std::is_same_v<T, Ref>) {
    if (!r) raise_current();
    return r.release();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Py_NewRef(r ? Py_True : Py_False);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return check(PyLong_FromLongLong(r));
  } else if constexpr (std::is_integral_v<T>) {
    return check(PyLong_FromUnsignedLongLong(r));
  } else if constexpr (std::is_floating_point_v<T>) {
    return check(PyFloat_FromDouble(r));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return to_python(std::string_view(r)).release();
  } else if constexpr (detail::is_optional<T>::value) {
    if (!r) return Py_NewRef(Py_None);
    return result_to_python(*std::forward<R>(r));
  } else {
    static_assert(sizeof(T) == 0, "unsupported result type; return py::Ref or py::make<C>(...)");
  }
}

template <class F>
PyObject* call_to_python(F&& f) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    f();
    return Py_NewRef(Py_None);
  } else {
    return result_to_python(f());
  }
}

// Runs `f` at a boundary: its result as a new reference, or nullptr with the
// Python error set. Use it in raw slot functions.
template <class F>
PyObject* guard(F&& f) {
  try {
    return call_to_python(std::forward<F>(f));
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Classes

struct ClassAttr {
  const char* name;
  // Returns a new reference (or throws / returns nullptr with an error set).
  PyObject* (*make)();
};

struct ClassDef {
  std::vector<PyMethodDef> methods = {};
  std::vector<PyGetSetDef> properties = {};
  std::vector<PyType_Slot> slots = {};
  std::vector<ClassAttr> class_attrs = {};
};

enum Borrow { Shared, Exclusive };

namespace detail {

template <class C>
inline PyTypeObject* g_type = nullptr;

template <class C>
constexpr const char* class_doc() {
  if constexpr (requires { C::doc; }) return C::doc;
  else return nullptr;
}
template <class C>
constexpr bool class_subclassable() {
  if constexpr (requires { C::subclassable; }) return C::subclassable;
  else return false;
}

template <class V>
void dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Object<V>*>(self)->value.~V();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

struct TypeParts {
  const char* name;
  const char* doc;
  int basicsize;
  bool subclassable;
  bool has_ctor;
  PyTypeObject* base;  // nullptr: object
  destructor dealloc;
  const ClassDef* def;
};
// Creates the type object; nullptr with the Python error set on failure.
PyTypeObject* create_type(const TypeParts& parts) noexcept;
// Computes and sets the class attributes; false with the Python error set.
bool set_class_attrs(PyTypeObject* type, const TypeParts& parts) noexcept;
[[noreturn]] void type_creation_failed(const char* name);

template <class C>
PyTypeObject* try_create() noexcept {
  PyTypeObject* base = nullptr;
  if constexpr (requires { typename C::Base; }) {
    static_assert(std::is_same_v<typename C::Value, typename C::Base::Value>);
    base = try_create<typename C::Base>();
    if (base == nullptr) return nullptr;
  }
  if (g_type<C> != nullptr) return g_type<C>;
  bool has_ctor = false;
  for (const PyType_Slot& s : C::def.slots)
    if (s.slot == Py_tp_new) has_ctor = true;
  TypeParts parts{C::name, class_doc<C>(), static_cast<int>(sizeof(Object<typename C::Value>)),
                  class_subclassable<C>(), has_ctor, base, &dealloc<typename C::Value>, &C::def};
  PyTypeObject* t = create_type(parts);
  if (t == nullptr) return nullptr;
  if (g_type<C> != nullptr) {  // made meanwhile by a nested call: keep the first
    Py_DECREF(t);
    return g_type<C>;
  }
  // Stored before the class attributes are computed, so that they may refer
  // to the class (a subclass in SourceNode.SqlNode, an instance in SortOrder.ASC).
  g_type<C> = t;
  if (!set_class_attrs(t, parts)) {
    g_type<C> = nullptr;
    Py_DECREF(t);
    return nullptr;
  }
  return t;
}

template <class C, class V = typename C::Value>
Object<V>* checked_object(PyObject* obj) {
  PyTypeObject* tp = type<C>();
  if (Py_TYPE(obj) != tp && !PyObject_TypeCheck(obj, tp)) raise_conversion_error(obj, C::name);
  return reinterpret_cast<Object<V>*>(obj);
}

}  // namespace detail

// The type object of class C, made on first use: nullptr with the Python
// error set when it cannot be made (used when the module adds the class).
template <class C>
PyTypeObject* try_type() noexcept {
  PyTypeObject* t = detail::g_type<C>;
  return t ? t : detail::try_create<C>();
}

// The type object of class C; failing to make it is a fatal internal error.
template <class C>
PyTypeObject* type() {
  PyTypeObject* t = detail::g_type<C>;
  if (t != nullptr) return t;
  t = detail::try_create<C>();
  if (t == nullptr) detail::type_creation_failed(C::name);
  return t;
}

// A new reference to the type object.
template <class C>
PyObject* type_ref() {
  return Py_NewRef(reinterpret_cast<PyObject*>(type<C>()));
}

// Creates an instance of `tp` (default: the class's own type, or the one
// C::instance_type chooses) that owns `value`.
template <class C>
Ref make(typename C::Value value, PyTypeObject* tp = nullptr) {
  using V = typename C::Value;
  if (tp == nullptr) {
    if constexpr (requires { C::instance_type(value); }) tp = C::instance_type(value);
    else tp = type<C>();
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* o = alloc ? alloc(tp, 0) : PyType_GenericAlloc(tp, 0);
  if (o == nullptr) raise_current();  // `value` is released on unwinding
  auto* obj = reinterpret_cast<Object<V>*>(o);
  try {
    ::new (static_cast<void*>(&obj->value)) V(std::move(value));
  } catch (...) {
    reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(o);
    Py_DECREF(tp);
    throw;
  }
  obj->borrow.store(0, std::memory_order_relaxed);
  return Ref(o);
}

// Deep copy of the value of an object of class C (or a subclass).
template <class C>
typename C::Value extract(PyObject* obj) {
  auto* o = detail::checked_object<C>(obj);
  SharedRef<C> r(o);
  return *r;
}

template <class C>
SharedRef<C> borrow(PyObject* obj) {
  return SharedRef<C>(detail::checked_object<C>(obj));
}

template <class C>
ExclusiveRef<C> borrow_mut(PyObject* obj) {
  return ExclusiveRef<C>(detail::checked_object<C>(obj));
}

// ---------------------------------------------------------------------------
// Trampolines

namespace detail {

template <class F>
struct fn_traits;
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using result = R;
  static constexpr std::size_t arity = sizeof...(A);
};

// Calls a method body in one of its accepted forms.
template <auto Body, class Self, class Value>
decltype(auto) call_body(PyObject* self, Value& value, Args* args) {
  using F = decltype(Body);
  if constexpr (std::is_invocable_v<F, PyObject*, Value&, Args&>) return Body(self, value, *args);
  else if constexpr (std::is_invocable_v<F, Value&, Args&>) return Body(value, *args);
  else if constexpr (std::is_invocable_v<F, PyObject*, Value&>) return Body(self, value);
  else if constexpr (std::is_invocable_v<F, Value&>) return Body(value);
  else static_assert(sizeof(F) == 0, "method body has an unsupported signature");
}

template <class C, Borrow B, auto Body>
PyObject* run_method(PyObject* self, Args* args) {
  using V = typename C::Value;
  auto* o = checked_object<C>(self);
  if constexpr (B == Shared) {
    SharedRef<C> r(o);
    const V& v = *r;
    return call_to_python([&]() -> decltype(auto) { return call_body<Body, C, const V>(self, v, args); });
  } else {
    ExclusiveRef<C> r(o);
    V& v = *r;
    return call_to_python([&]() -> decltype(auto) { return call_body<Body, C, V>(self, v, args); });
  }
}

// True when the call passes every parameter by position: the arguments can
// be used in place.
constexpr bool all_positional(const Signature& sig, Py_ssize_t nargs, PyObject* kwnames) {
  return kwnames == nullptr && sig.n_positional == sig.n && nargs == static_cast<Py_ssize_t>(sig.n);
}

template <class C, Borrow B, Doc D, auto Body>
PyObject* method_fast(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  using P = Parsed<D>;
  static InternedNames names;
  try {
    PyObject* slots[Signature::kMax];
    PyObject* const* values = argv;
    if (!all_positional(P::sig, nargs, kwnames)) {
      match_arguments(P::sig, names, C::name, argv, nargs, kwnames, slots);
      values = slots;
    }
    Args args(P::sig, values);
    return run_method<C, B, Body>(self, &args);
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class C, Borrow B, Doc D, auto Body>
PyObject* method_noargs(PyObject* self, PyObject*) {
  try {
    return run_method<C, B, Body>(self, nullptr);
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class C, Doc D, auto Body>
PyObject* static_fast(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  using P = Parsed<D>;
  static InternedNames names;
  try {
    PyObject* slots[Signature::kMax];
    PyObject* const* values = argv;
    if (!all_positional(P::sig, nargs, kwnames)) {
      match_arguments(P::sig, names, C::name, argv, nargs, kwnames, slots);
      values = slots;
    }
    Args args(P::sig, values);
    return call_to_python([&]() -> decltype(auto) { return Body(args); });
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <Doc D, auto Body>
PyObject* function_fast(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  using P = Parsed<D>;
  static InternedNames names;
  try {
    PyObject* slots[Signature::kMax];
    PyObject* const* values = argv;
    if (!all_positional(P::sig, nargs, kwnames)) {
      match_arguments(P::sig, names, "", argv, nargs, kwnames, slots);
      values = slots;
    }
    Args args(P::sig, values);
    return call_to_python([&]() -> decltype(auto) { return Body(args); });
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <auto Body>
PyObject* function_noargs(PyObject*, PyObject*) {
  try {
    return call_to_python([&]() -> decltype(auto) { return Body(); });
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// The constructor: the class doc's text signature names the parameters.
template <class C, auto Body>
PyObject* ctor_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // Errors name the constructor "Class.__new__()".
  static constexpr Signature sig = [] {
    Signature s = parse_signature(std::string_view(C::doc));
    s.name = "__new__";
    return s;
  }();
  static_assert(sig.ok, "a class with a constructor needs a doc starting with its text signature");
  static InternedNames names;
  try {
    PyObject* slots[Signature::kMax];
    // Built by the first constructor call, with the interpreter lock held (a
    // fork from another thread waits for that lock, so none finds it half
    // built).
    static const std::string owner = std::string(C::name);
    match_arguments_tuple(sig, names, owner, args, kwargs, slots);
    Args a(sig, slots);
    return make<C>(Body(a), subtype).release();
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class C, auto Get>
PyObject* getter_fn(PyObject* self, void*) {
  try {
    auto r = borrow<C>(self);
    return call_to_python([&]() -> decltype(auto) { return Get(*r); });
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

int setter_delete_error() noexcept;  // AttributeError "can't delete attribute"

template <auto Set>
int setter_fn(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return setter_delete_error();
  try {
    Set(self, value);
    return 0;
  } catch (...) {
    translate_exception();
    return -1;
  }
}

template <class C, auto Body>
PyObject* repr_fn(PyObject* self) {
  try {
    auto r = borrow<C>(self);
    return call_to_python([&]() -> decltype(auto) { return Body(*r); });
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

template <class C, auto Body>
Py_ssize_t len_fn(PyObject* self) {
  try {
    auto r = borrow<C>(self);
    return static_cast<Py_ssize_t>(Body(*r));
  } catch (...) {
    translate_exception();
    return -1;
  }
}

template <class C, auto Body>
PyObject* getitem_fn(PyObject* self, PyObject* key) {
  try {
    auto r = borrow<C>(self);
    return call_to_python([&]() -> decltype(auto) { return Body(*r, key); });
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

}  // namespace detail

// A method. Its docstring starts with "name($self, params...)\n--\n\n".
template <class C, Borrow B, Doc D, auto Body>
PyMethodDef method() {
  using P = Parsed<D>;
  if constexpr (P::sig.n == 0) {
    return {P::name.data(), detail::as_cfunction(&detail::method_noargs<C, B, D, Body>), METH_NOARGS, D.s};
  } else {
    return {P::name.data(), detail::as_cfunction(&detail::method_fast<C, B, D, Body>),
            METH_FASTCALL | METH_KEYWORDS, D.s};
  }
}

// A static method; body R(Args&).
template <class C, Doc D, auto Body>
PyMethodDef static_method() {
  using P = Parsed<D>;
  return {P::name.data(), detail::as_cfunction(&detail::static_fast<C, D, Body>),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, D.s};
}

// A module function; body R(Args&), or R() when the signature has no parameters.
template <Doc D, auto Body>
PyMethodDef function() {
  using P = Parsed<D>;
  if constexpr (P::sig.n == 0) {
    return {P::name.data(), detail::as_cfunction(&detail::function_noargs<Body>), METH_NOARGS, D.s};
  } else {
    return {P::name.data(), detail::as_cfunction(&detail::function_fast<D, Body>),
            METH_FASTCALL | METH_KEYWORDS, D.s};
  }
}

// Constructor slot; body `Value body(Args&)`, parameters from C::doc.
template <class C, auto Body>
PyType_Slot ctor() {
  return {Py_tp_new, reinterpret_cast<void*>(&detail::ctor_new<C, Body>)};
}

// Read-only property; getter R(const Value&) under a shared borrow.
template <class C, auto Get>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, &detail::getter_fn<C, Get>, nullptr, doc, nullptr};
}

// Read-write property; setter void(PyObject* self, PyObject* value). The
// setter converts first (convert_arg("value", ...)), then borrow_mut<C>(self).
// Deleting the attribute raises AttributeError "can't delete attribute".
template <class C, auto Get, auto Set>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, &detail::getter_fn<C, Get>, &detail::setter_fn<Set>, doc, nullptr};
}

// __repr__; body R(const Value&) under a shared borrow.
template <class C, auto Body>
PyType_Slot repr() {
  return {Py_tp_repr, reinterpret_cast<void*>(&detail::repr_fn<C, Body>)};
}

// Mapping length; body size_t(const Value&).
template <class C, auto Body>
PyType_Slot mapping_length() {
  return {Py_mp_length, reinterpret_cast<void*>(&detail::len_fn<C, Body>)};
}

// Mapping item access; body R(const Value&, PyObject* key).
template <class C, auto Body>
PyType_Slot mapping_item() {
  return {Py_mp_subscript, reinterpret_cast<void*>(&detail::getitem_fn<C, Body>)};
}

// ---------------------------------------------------------------------------
// Module functions with annotations
//
// A builtin function object cannot carry annotations: it has no attribute
// dictionary, and the interpreter refuses annotations in a text signature. A
// module function that publishes them is therefore wrapped in an object of
// AnnotatedFunctionClass. Calling it calls the function; __name__,
// __qualname__, __module__, __doc__, __text_signature__, __self__, repr and
// pickling are the function's. It adds
//   __annotations__  parameter name (or "return") -> annotation, evaluated on
//                    first use in the module's namespace plus `typing`;
//   __signature__    the text signature with those annotations,
// which inspect.signature, typing.get_type_hints and help() read. Like a
// builtin it does not bind to an instance when stored on a class (its
// __get__ returns itself), which also makes inspect.isroutine() true.

// One annotation: a Python expression, such as "typing.Any | None".
struct Annotation {
  const char* name;  // a parameter name, or "return"
  const char* expression;
};

struct AnnotatedFunction {
  Ref function;                              // the builtin function
  std::vector<Annotation> annotations;       // in parameter order
  mutable Ref evaluated;                     // dict, made on first use
};

struct AnnotatedFunctionClass {
  using Value = AnnotatedFunction;
  static constexpr const char* name = "annotated_builtin_function";
  static const ClassDef def;
};

// ---------------------------------------------------------------------------
// Module

// Appends `name` to the module's __all__ (made on first use) and sets the
// attribute. A failed append is a fatal internal error.
void add_to_module(PyObject* module, std::string_view name, PyObject* obj);

// Creates the function object of `def` bound to `module` (wrapped in an
// AnnotatedFunctionClass object when `annotations` is not empty) and adds it
// under its __name__.
void add_function_to_module(PyObject* module, PyMethodDef* def, std::vector<Annotation> annotations = {});

}  // namespace tavlo::py
