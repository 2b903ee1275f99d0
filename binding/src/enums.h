// DataType and JoinMode at the Python boundary: the string enum classes made
// at import, the bare classes PyDataType / PyJoinMode, and the converters of
// `data_type` and `join_mode` arguments.
#pragma once

#include <cstdint>

#include "dsl/data_type.h"
#include "glue.h"

namespace tavlo::py {

struct PyDataTypeClass {
  using Value = std::uint8_t;
  static constexpr const char* name = "PyDataType";
  static const ClassDef def;
};

struct PyJoinModeClass {
  using Value = std::uint8_t;
  static constexpr const char* name = "PyJoinMode";
  static const ClassDef def;
};

// A new str enum class `name` with the members of the dict `members`
// (member name -> value), made with enum.StrEnum or, without it, by executing
// a class source.
Ref create_str_enum(const char* name, PyObject* members);

// Builds DataType, adds it to the module, then adds PyDataType once more.
void register_data_type(PyObject* module);
// Builds JoinMode, adds it to the module, then adds PyJoinMode.
void register_join_mode(PyObject* module);

// The argument `data_type`: a DataType member (any object whose type has
// `_tavlo_datatype_marker`, read through its `value`) or the text of a name.
// ValueError "Invalid datatype" / "Unknown datatype".
DataType extract_data_type(PyObject* obj);
// The argument `join_mode`, likewise ("Invalid join mode" / "Unknown join mode").
JoinMode extract_join_mode(PyObject* obj);

}  // namespace tavlo::py
