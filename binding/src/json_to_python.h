// JSON text (an engine answer) to Python objects.
#pragma once

#include <string_view>

#include "glue.h"
#include "json/reader.h"

namespace tavlo::py {

struct JsonToPython {
  Ref value;              // when ok
  bool ok = false;
  json::ReadError error;  // when not ok: the reader's message and position
};

// Reads one whole JSON document by the reader's rules (same messages,
// positions and depth budget) into Python objects, as json_to_python would
// convert the parsed value. With `result_member`, a top-level object's
// "result" member is returned in place of the whole object when present.
// Builds the objects in one pass, without a json::Value tree; nesting is
// bounded by the reader's depth budget, not by the interpreter's recursion
// limit. Needs the interpreter lock; interpreter errors (MemoryError) raise.
JsonToPython json_text_to_python(std::string_view text, bool result_member);

}  // namespace tavlo::py
