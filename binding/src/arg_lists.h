// Conversions of list and pair arguments shared by the builder classes.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "glue.h"

namespace tavlo::py::args {

// The elements of a list argument, which may be any sequence but a str,
// taken as a tuple so that converting one element cannot change the others.
inline Ref sequence_items(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_conversion_error(obj, "Sequence");
  return Ref::checked(PySequence_Tuple(obj));
}

template <class F>
auto to_list(PyObject* obj, F&& f) {
  using T = std::decay_t<std::invoke_result_t<F&, PyObject*>>;
  Ref items = sequence_items(obj);
  const Py_ssize_t n = PyTuple_Size(items.get());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(f(PyTuple_GetItem(items.get(), i)));
  return out;
}

// A tuple of exactly two items.
template <class F0, class F1>
auto to_pair(PyObject* obj, F0&& f0, F1&& f1) {
  if (!PyTuple_Check(obj)) raise_conversion_error(obj, "PyTuple");
  const Py_ssize_t n = PyTuple_Size(obj);
  if (n != 2)
    raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(n));
  auto first = f0(PyTuple_GetItem(obj, 0));
  auto second = f1(PyTuple_GetItem(obj, 1));
  return std::pair<decltype(first), decltype(second)>(std::move(first), std::move(second));
}

inline std::string to_string(PyObject* obj) { return std::string(to_str(obj)); }

inline std::pair<std::string, std::string> to_string_pair(PyObject* obj) {
  return to_pair(obj, to_string, to_string);
}

}  // namespace tavlo::py::args
