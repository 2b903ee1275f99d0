/*
 * Converts Python values into SortBy keys and SortDirection values, and defines the SortOrder
 * class with ASC and DESC. extract_sort_by accepts a SortBy, an Expression, a column name, a dict,
 * or any object with column or expression attributes; parse_sort_by_list applies it to each item
 * of a list or tuple, or to a single value. Directions come from a SortOrder, from a str parsed
 * after trimming Unicode white space and lower-casing ASCII letters, or from an object's name
 * attribute parsed the same way.
 */
#include "sort_keys.h"

#include <string>

#include "dsl/expression_builders.h"
#include "expressions.h"

namespace tavlo::py {
namespace {

constexpr std::string_view kExpectedDirection = "Expected sort direction 'asc'/'desc' or SortOrder";
constexpr std::string_view kExpectedSortKey =
    "Expected SortBy, str, or dict with keys: column_name/column[, sort_direction][, nulls_last]";
constexpr std::string_view kMissingColumn = "Missing 'column_name' or 'expression";

// ---- direction words ----------------------------------------------------------

// The characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence at `s[i]` and its length. The text
// comes from a Python str, so it is valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // The lead byte gives the length, and the mask keeps its payload bits: for C3 A9, n is 2, the
  // mask 0x1F leaves 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the view is shortened, so no read passes s.size().
  if (i + n > s.size()) n = s.size() - i;
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return c;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// ---- attribute and item lookups -----------------------------------------------

// The attribute, or an empty Ref when reading it raises AttributeError. Any
// other exception is raised.
Ref optional_attribute(PyObject* obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value != nullptr) return Ref(value);
  // Only AttributeError means absent; any other error from the attribute propagates.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
  PyErr_Clear();
  return Ref();
}

// The item, or an empty Ref when looking it up raises anything.
Ref optional_item(PyObject* dict, const char* key) {
  Ref k = Ref::checked(PyUnicode_FromString(key));
  PyObject* value = PyObject_GetItem(dict, k.get());
  // Any lookup error, not only KeyError, counts as absent and is cleared.
  if (value == nullptr) PyErr_Clear();
  return Ref(value);
}

// The first of `keys` present in the dict.
template <std::size_t N>
Ref first_item(PyObject* dict, const char* const (&keys)[N]) {
  // Keys are tried in order, so a dict holding both "expression" and "by" uses "expression".
  for (const char* key : keys)
    if (Ref v = optional_item(dict, key)) return v;
  return Ref();
}

bool is_instance(PyObject* obj, PyTypeObject* type) {
  // The exact-type test avoids the subclass walk for the common case.
  return Py_TYPE(obj) == type || PyObject_TypeCheck(obj, type);
}

SortBy make_key(Expression by, SortDirection direction, bool nulls_last) {
  return SortBy{std::move(by), direction == SortDirection::Descending, nulls_last};
}

// ---- the forms --------------------------------------------------------------------

SortBy from_dict(PyObject* dict) {
  // An expression key wins over a column key; direction defaults to ascending and nulls_last to
  // false.
  static constexpr const char* kExpressionKeys[] = {"expression", "by", "expr"};
  static constexpr const char* kColumnKeys[] = {"column_name", "column", "col"};
  static constexpr const char* kDirectionKeys[] = {"sort_direction", "order", "direction"};

  Expression by;
  if (Ref e = first_item(dict, kExpressionKeys)) {
    by = extract<ExpressionClass>(e.get());
  } else if (Ref c = first_item(dict, kColumnKeys)) {
    by = col_expression(to_str(c.get()));
  } else {
    raise(PyExc_TypeError, kMissingColumn);
  }
  SortDirection direction = SortDirection::Ascending;
  if (Ref d = first_item(dict, kDirectionKeys)) direction = extract_sort_order(d.get());
  bool nulls_last = false;
  if (Ref n = optional_item(dict, "nulls_last")) nulls_last = to_flag(n.get());
  return make_key(std::move(by), direction, nulls_last);
}

// Unlike the dict form, the column attribute is tried before expression here.
SortBy from_attributes(PyObject* obj) {
  Expression by;
  if (Ref c = optional_attribute(obj, "column")) {
    by = col_expression(to_str(c.get()));
  } else if (Ref e = optional_attribute(obj, "expression")) {
    by = extract<ExpressionClass>(e.get());
  } else {
    raise(PyExc_TypeError, kExpectedSortKey);
  }
  SortDirection direction = SortDirection::Ascending;
  if (Ref d = optional_attribute(obj, "order")) direction = extract_sort_order(d.get());
  bool nulls_last = false;
  if (Ref n = optional_attribute(obj, "nulls_last")) nulls_last = to_flag(n.get());
  return make_key(std::move(by), direction, nulls_last);
}

// ---- the SortOrder class ------------------------------------------------------------

std::string_view sort_order_repr(const SortDirection& d) {
  return d == SortDirection::Descending ? "SortOrder.DESC" : "SortOrder.ASC";
}

// int(SortOrder.DESC) is 1 and int(SortOrder.ASC) is 0.
PyObject* sort_order_int(PyObject* self) {
  return guard([&] {
    auto d = borrow<SortOrderClass>(self);
    return static_cast<long long>(*d == SortDirection::Descending ? 1 : 0);
  });
}

PyObject* make_asc() {
  return guard([] { return make<SortOrderClass>(SortDirection::Ascending); });
}
PyObject* make_desc() {
  return guard([] { return make<SortOrderClass>(SortDirection::Descending); });
}

}  // namespace

const ClassDef SortOrderClass::def = {
    .methods = {},
    .properties = {},
    .slots = {repr<SortOrderClass, &sort_order_repr>(),
              {Py_nb_int, reinterpret_cast<void*>(&sort_order_int)}},
    .class_attrs = {{"ASC", &make_asc}, {"DESC", &make_desc}},
};

const ClassDef SortByClass::def = {};

std::optional<SortDirection> parse_sort_direction(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // The longest accepted word, "descending", is 10 bytes, so longer text is rejected before it is
  // copied.
  if (t.size() > 10) return std::nullopt;
  std::string word(t);
  for (char& ch : word)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (word == "a" || word == "asc" || word == "ascending") return SortDirection::Ascending;
  if (word == "d" || word == "desc" || word == "descending") return SortDirection::Descending;
  return std::nullopt;
}

SortDirection extract_sort_order(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    // A str that does not parse falls through to the name lookup; str has no name attribute, so
    // "up" raises TypeError, not ValueError.
    if (auto d = parse_sort_direction(to_str(obj))) return *d;
  } else if (is_instance(obj, type<SortOrderClass>())) {
    return *borrow<SortOrderClass>(obj);
  }
  // Any error from reading name is cleared and reported as the expected-direction TypeError.
  PyObject* name = PyObject_GetAttrString(obj, "name");
  if (name == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, kExpectedDirection);
  }
  Ref held(name);
  if (!PyUnicode_Check(name)) raise(PyExc_TypeError, kExpectedDirection);
  std::string_view text = to_str(name);
  if (auto d = parse_sort_direction(text)) return *d;
  // ValueError only when name is a str that is not a direction word.
  raise(PyExc_ValueError, "Invalid sort direction '" + std::string(text) + "'");
}

SortBy extract_sort_by(PyObject* obj) {
  if (is_instance(obj, type<SortByClass>())) return extract<SortByClass>(obj);
  if (is_instance(obj, type<ExpressionClass>()))
    return make_key(extract<ExpressionClass>(obj), SortDirection::Ascending, false);
  // A bare column name sorts ascending with nulls last, whereas an Expression or a dict without
  // nulls_last defaults to nulls first.
  if (PyUnicode_Check(obj)) return make_key(col_expression(to_str(obj)), SortDirection::Ascending, true);
  if (PyDict_Check(obj)) return from_dict(obj);
  return from_attributes(obj);
}

std::vector<SortBy> parse_sort_by_list(PyObject* obj) {
  std::vector<SortBy> keys;
  // Any value other than a list or tuple, including another iterable, is taken as one key.
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    keys.push_back(extract_sort_by(obj));
    return keys;
  }
  // A snapshot: converting a key may run Python code that changes the list.
  Ref items = Ref::checked(PySequence_Tuple(obj));
  const Py_ssize_t n = PyTuple_Size(items.get());
  keys.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GetItem(items.get(), i);
    if (item == nullptr) raise_current();
    keys.push_back(extract_sort_by(item));
  }
  return keys;
}

}  // namespace tavlo::py
