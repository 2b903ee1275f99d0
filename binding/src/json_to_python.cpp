#include "json_to_python.h"

#include <utility>

#include "convert.h"

namespace tavlo::py {

JsonToPython json_text_to_python(std::string_view text, bool result_member) {
  JsonToPython out;
  json::ParseResult parsed = json::parse(text);
  if (!parsed) {
    out.error = std::move(parsed.error);
    return out;
  }
  const json::Value* value = &parsed.value;
  if (result_member && parsed.value.is_object()) {
    if (const json::Value* inner = parsed.value.as_object().find("result")) value = inner;
  }
  out.value = json_to_python(*value);
  out.ok = true;
  return out;
}

}  // namespace tavlo::py
