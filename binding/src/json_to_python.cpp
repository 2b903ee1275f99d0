#include "json_to_python.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace tavlo::py {

namespace {

// Object keys seen before, as str objects to use again: tabular answers
// repeat the same keys in every row. The first few distinct keys are kept in
// a short list searched in order, so that a small answer is read without
// setting up the table; after them, keys go to a table direct-mapped by a
// hash of the key's bytes, which each slot keeps to compare (a colliding key
// takes the slot over). Keys longer than 64 bytes are not kept.
class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() {
    for (std::size_t i = 0; i < few_count_; ++i) Py_DECREF(few_[i].str);
    if (!slots_) return;
    for (std::size_t i = 0; i < kSlots; ++i) Py_XDECREF(slots_[i].str);
  }

  // A new reference to a str of `key`.
  PyObject* get(std::string_view key) {
    const std::size_t len = key.size();
    if (len > kMaxLen) return make(key);
    if (!slots_) {
      for (std::size_t i = 0; i < few_count_; ++i) {
        if (few_[i].holds(key)) {
          Py_INCREF(few_[i].str);
          return few_[i].str;
        }
      }
      if (few_count_ < kFew) {
        PyObject* str = make(key);
        Py_INCREF(str);
        few_[few_count_++].take(str, key);
        return str;
      }
      // The table from now on, with the list's keys in it.
      slots_.reset(new Slot[kSlots]);  // bytes left unset: `len` guards them
      for (std::size_t i = 0; i < few_count_; ++i) {
        Slot& slot = slots_[slot_index(few_[i].view())];
        Py_XDECREF(slot.str);
        slot.take(few_[i].str, few_[i].view());
      }
      few_count_ = 0;
    }
    Slot& slot = slots_[slot_index(key)];
    if (slot.str != nullptr && slot.holds(key)) {
      Py_INCREF(slot.str);
      return slot.str;
    }
    PyObject* str = make(key);
    Py_XDECREF(slot.str);
    Py_INCREF(str);
    slot.take(str, key);
    return str;
  }

 private:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kFew = 8;
  static constexpr std::size_t kMaxLen = 64;
  struct Slot {
    PyObject* str = nullptr;
    std::size_t len = 0;
    char bytes[kMaxLen];

    bool holds(std::string_view key) const {
      return len == key.size() && std::memcmp(bytes, key.data(), len) == 0;
    }
    std::string_view view() const { return {bytes, len}; }
    // Takes the reference `s` for `key`.
    void take(PyObject* s, std::string_view key) {
      str = s;
      len = key.size();
      std::memcpy(bytes, key.data(), len);
    }
  };

  static std::size_t slot_index(std::string_view key) {
    const std::size_t len = key.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ len;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, key.data() + i, 8);
      h = (h ^ w) * 0x100000001B3ULL;
      h ^= h >> 29;
    }
    if (i < len) {
      std::uint64_t w = 0;
      std::memcpy(&w, key.data() + i, len - i);
      h = (h ^ w) * 0x100000001B3ULL;
    }
    // Final mix, so that every bit of the key reaches the slot index (the
    // multiplications alone leave the low bits depending on low bytes only).
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h & (kSlots - 1);
  }

  static PyObject* make(std::string_view key) {
    return check(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  }

  Slot few_[kFew];             // the first keys, while there is no table
  std::size_t few_count_ = 0;
  std::unique_ptr<Slot[]> slots_;  // made at the key after the first kFew
};

// The keys of an object that was read, in order, with a dict of them (values
// None) to copy: a copy of a dict comes at its final size with its keys in
// place, so the members of the next object of the same keys are stored
// without growing the table. Keys are compared as objects: the key cache
// hands out the same str for the same key.
class ObjectShape {
 public:
  ObjectShape() = default;
  ObjectShape(const ObjectShape&) = delete;
  ObjectShape& operator=(const ObjectShape&) = delete;
  ~ObjectShape() { forget(); }

  // `items`: key, value, key, value, ... of `n` members.
  bool matches(PyObject* const* items, std::size_t n) const noexcept {
    if (n != keys_.size() || n < kMinMembers) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (items[2 * i] != keys_[i]) return false;
    return true;
  }
  // A new dict holding the shape's keys.
  PyObject* copy() const { return check(PyDict_Copy(template_)); }
  // Takes the keys of a dict just built from `items`; only when no key was
  // repeated (the dict holds them all, in that order).
  void remember(PyObject* const* items, std::size_t n, PyObject* dict) {
    if (n < kMinMembers || n > kMaxMembers || PyDict_Size(dict) != static_cast<Py_ssize_t>(n)) return;
    forget();
    PyObject* t = PyDict_New();
    if (t == nullptr) {
      PyErr_Clear();  // the shape is only a shortcut
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (PyDict_SetItem(t, items[2 * i], Py_None) < 0) {
        PyErr_Clear();
        Py_DECREF(t);
        return;
      }
    }
    try {
      keys_.assign(items, items + 2 * n);
    } catch (...) {
      Py_DECREF(t);
      return;
    }
    // Every other entry: the keys (held by the template).
    for (std::size_t i = 0; i < n; ++i) keys_[i] = keys_[2 * i];
    keys_.resize(n);
    template_ = t;
  }

 private:
  static constexpr std::size_t kMinMembers = 2;
  static constexpr std::size_t kMaxMembers = 256;
  void forget() noexcept {
    keys_.clear();
    Py_CLEAR(template_);
  }

  std::vector<PyObject*> keys_;
  PyObject* template_ = nullptr;
};

// A few shapes, picked by the first key and the member count, so that rows
// and the objects nested in them keep a shape each. The first few objects of
// an answer take none: in a small answer a shape would not be used again.
class ObjectShapes {
 public:
  // Null while the answer's first objects are read.
  ObjectShape* for_items(PyObject* const* items, std::size_t n) noexcept {
    if (seen_ < kFirstObjectsPlain) {
      ++seen_;
      return nullptr;
    }
    const auto first = n == 0 ? 0 : reinterpret_cast<std::uintptr_t>(items[0]);
    return &shapes_[((first >> 4) ^ (first >> 12) ^ n) % kCount];
  }

 private:
  static constexpr std::size_t kCount = 8;
  static constexpr std::size_t kFirstObjectsPlain = 4;
  std::size_t seen_ = 0;
  ObjectShape shapes_[kCount];
};

// Builds Python objects as the reader reads: finished values (and the keys
// of open objects) wait on a stack of owned references until their container
// closes, which is then made at its final size. What is left on the stack
// when building stops early is released.
class PythonBuilder {
 public:
  struct Slot {};
  // Where the array's items start; a long array's list is made early and
  // stands there, followed by the items not yet appended to it.
  struct ArrayFrame {
    std::size_t start;
    bool has_list;
  };
  using ObjectFrame = std::size_t;  // on the stack: key, value, key, ...

  PythonBuilder() { stack_.reserve(64); }
  PythonBuilder(const PythonBuilder&) = delete;
  PythonBuilder& operator=(const PythonBuilder&) = delete;
  ~PythonBuilder() { release_from(0); }

  void null(Slot) { push_borrowed(Py_None); }
  void boolean(Slot, bool b) { push_borrowed(b ? Py_True : Py_False); }
  void uint(Slot, std::uint64_t u) {
    // Above the signed range a float, as the tree conversion does.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      push(PyFloat_FromDouble(static_cast<double>(u)));
    else
      push(PyLong_FromLongLong(static_cast<long long>(u)));
  }
  void negint(Slot, std::int64_t i) { push(PyLong_FromLongLong(i)); }
  void floating(Slot, double d) { push(PyFloat_FromDouble(d)); }
  void string(Slot, std::string_view text) {
    push(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }

  ArrayFrame begin_array(Slot) { return ArrayFrame{stack_.size(), false}; }
  Slot element(ArrayFrame& frame) {
    if (stack_.size() - frame.start - frame.has_list >= kArrayChunk) flush(frame);
    return {};
  }
  void end_array(ArrayFrame& frame, Slot) {
    if (frame.has_list) {
      flush(frame);  // the list stays where it is, at the top of the stack
      return;
    }
    const std::size_t start = frame.start;
    const std::size_t n = stack_.size() - start;
    PyObject* list = check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), stack_[start + i]);
    stack_.resize(start);
    push(list);
  }

  ObjectFrame begin_object(Slot) { return stack_.size(); }
  Slot member(ObjectFrame&, std::string_view key) {
    push(keys_.get(key));
    return {};
  }
  void end_object(ObjectFrame& start, Slot) {
    PyObject* const* items = stack_.data() + start;
    const std::size_t n = (stack_.size() - start) / 2;
    ObjectShape* shape = shapes_.for_items(items, n);
    const bool known_shape = shape != nullptr && shape->matches(items, n);
    PyObject* dict = known_shape ? shape->copy() : check(PyDict_New());
    // A repeated key keeps its first position and takes the later value.
    for (std::size_t i = 0; i < n; ++i) {
      if (PyDict_SetItem(dict, items[2 * i], items[2 * i + 1]) < 0) {
        Py_DECREF(dict);
        raise_current();
      }
    }
    if (shape != nullptr && !known_shape) shape->remember(items, n, dict);
    release_from(start);
    push(dict);
  }

  // The finished value (a new reference).
  Ref take() {
    PyObject* v = stack_.back();
    stack_.pop_back();
    return Ref(v);
  }

 private:
  void push(PyObject* obj) {
    if (obj == nullptr) raise_current();
    if (stack_.size() == stack_.capacity()) {
      try {
        stack_.reserve(stack_.capacity() * 2);
      } catch (...) {
        Py_DECREF(obj);
        throw;
      }
    }
    stack_.push_back(obj);
  }
  // Moves the items of a long array from the stack into its list (made at
  // the first call), so that the stack and the list never both hold all of
  // them. Until each item is appended the stack still owns it.
  void flush(ArrayFrame& frame) {
    const std::size_t first = frame.start + frame.has_list;
    PyObject* list = frame.has_list ? stack_[frame.start] : check(PyList_New(0));
    for (std::size_t i = first; i < stack_.size(); ++i) {
      if (PyList_Append(list, stack_[i]) < 0) {
        if (!frame.has_list) Py_DECREF(list);
        raise_current();
      }
    }
    for (std::size_t i = first; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.resize(frame.start);
    stack_.push_back(list);  // room is there: the stack just shrank
    frame.has_list = true;
  }

  void push_borrowed(PyObject* obj) {
    Py_INCREF(obj);
    push(obj);
  }
  void release_from(std::size_t start) {
    for (std::size_t i = start; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.resize(start);
  }

  // Arrays longer than this are appended to their list in chunks of it.
  static constexpr std::size_t kArrayChunk = std::size_t{1} << 16;

  std::vector<PyObject*> stack_;
  KeyCache keys_;
  ObjectShapes shapes_;
};

}  // namespace

JsonToPython json_text_to_python(std::string_view text, bool result_member) {
  JsonToPython out;
  PythonBuilder builder;
  json::Reader reader(text);
  if (!reader.read_value_with(builder, {}) || !reader.finish()) {
    out.error = reader.error();
    return out;
  }
  out.value = builder.take();
  if (result_member && PyDict_CheckExact(out.value.get())) {
    Ref key = Ref::checked(PyUnicode_FromStringAndSize("result", 6));
    PyObject* inner = PyDict_GetItemWithError(out.value.get(), key.get());  // borrowed
    if (inner != nullptr) {
      out.value = Ref::borrowed(inner);
    } else if (PyErr_Occurred()) {
      raise_current();
    }
  }
  out.ok = true;
  return out;
}

}  // namespace tavlo::py
