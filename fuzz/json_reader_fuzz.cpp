// libFuzzer target for the JSON reader: parses the input as a whole
// document and, when it is valid, checks that the step-by-step interface
// reads the same text to the same result; also checks the error position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace {

using tavlo::json::Reader;
using tavlo::json::Value;

// Reads one value with the step-by-step interface, containers element by
// element and scalars whole.
bool read_stepwise(Reader& r, Value& out) {
  Reader::Next kind;
  if (!r.peek(kind)) return false;
  if (kind == Reader::Next::Array) {
    if (!r.begin_array()) return false;
    tavlo::json::Array arr;
    bool more;
    while (r.array_next(more) && more) {
      arr.emplace_back();
      if (!read_stepwise(r, arr.back())) return false;
    }
    if (r.failed()) return false;
    out = Value(std::move(arr));
    return true;
  }
  if (kind == Reader::Next::Object) {
    if (!r.begin_object()) return false;
    tavlo::json::Object obj;
    std::string key;
    bool more;
    while (r.object_next(key, more) && more) {
      Value v;
      if (!read_stepwise(r, v)) return false;
      obj.set(key, std::move(v));
    }
    if (r.failed()) return false;
    out = Value(std::move(obj));
    return true;
  }
  return r.read_value(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = tavlo::json::parse(text);

  Reader r(text);
  Value stepwise;
  const bool ok = read_stepwise(r, stepwise) && r.finish();
  if (ok != whole.ok) std::abort();
  if (ok) {
    if (!(stepwise == whole.value)) std::abort();
    if (r.depth_left() != tavlo::json::kDefaultDepthBudget) std::abort();
    // Describing any value never fails.
    (void)tavlo::json::describe_found(whole.value);
  } else {
    if (r.error().to_string() != whole.error.to_string()) std::abort();
    if (whole.error.line < 1) std::abort();
    const auto last = tavlo::json::position_of(text, text.size());
    if (whole.error.line > last.line) std::abort();
  }
  return 0;
}
