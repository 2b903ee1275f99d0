// Python values to JSON values and back.
#pragma once

#include "glue.h"
#include "json/value.h"

namespace tavlo::py {

// None, bool, int (signed 64-bit), finite float, str, list, dict with str
// keys, and date and datetime (ISO text, isoformat()) to a JSON value. Raises
// ValueError "Invalid float value for JSON" for NaN and infinities, TypeError
// "Cannot convert Python type '{}' to JSON" for anything else, RecursionError
// for nesting deeper than the interpreter allows (and for self-containing
// lists and dicts). Errors from the interpreter pass through unchanged.
json::Value python_to_json(PyObject* obj);

// JSON value to None, bool, int, float (unsigned above 2^63-1 too), str,
// list and dict (keys in the object's order).
Ref json_to_python(const json::Value& value);

}  // namespace tavlo::py
