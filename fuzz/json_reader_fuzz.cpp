// libFuzzer target for the JSON reader: parses the input as a whole
// document and checks that the step-by-step interface, a second handler
// (which builds its values its own way, one slot per value) and the skipping
// handler read the same text to the same result or the same error; also
// checks the error position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Builds values into slots given by pointer, each container as it opens,
// repeated keys through Object::set: not the way the reader's own builder
// does it, so that both must agree.
struct SlotBuilder {
  using Slot = Value*;
  using ArrayFrame = Value*;
  struct ObjectFrame {
    Value* object;
    std::vector<std::pair<std::string, Value>> members;
  };
  void null(Slot s) { *s = Value(); }
  void boolean(Slot s, bool b) { *s = Value(b); }
  void uint(Slot s, std::uint64_t u) { *s = Value(u); }
  void negint(Slot s, std::int64_t i) {
    if (i >= 0) std::abort();
    *s = Value(i);
  }
  void floating(Slot s, double d) { *s = Value(d); }
  void string(Slot s, std::string_view text) { *s = Value(std::string(text)); }
  ArrayFrame begin_array(Slot s) {
    *s = Value(tavlo::json::Array());
    return s;
  }
  Slot element(ArrayFrame& a) { return &a->as_array().emplace_back(); }
  void end_array(ArrayFrame&, Slot) {}
  ObjectFrame begin_object(Slot s) { return {s, {}}; }
  Slot member(ObjectFrame& f, std::string_view key) {
    // The value is read before the next member is added.
    return &f.members.emplace_back(std::string(key), Value()).second;
  }
  void end_object(ObjectFrame& f, Slot) {
    tavlo::json::Object object;
    for (auto& [key, value] : f.members) object.set(std::move(key), std::move(value));
    *f.object = Value(std::move(object));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = tavlo::json::parse(text);

  Reader r(text);
  Value stepwise;
  const bool ok = read_stepwise(r, stepwise) && r.finish();
  if (ok != whole.ok) std::abort();

  Reader with_slots(text);
  SlotBuilder builder;
  Value built;
  const bool built_ok = with_slots.read_value_with(builder, &built) && with_slots.finish();
  if (built_ok != whole.ok) std::abort();
  if (built_ok ? !(built == whole.value) : with_slots.error().to_string() != whole.error.to_string()) std::abort();

  Reader skipping(text);
  const bool skipped_ok = skipping.skip_value() && skipping.finish();
  if (skipped_ok != whole.ok) std::abort();
  if (!skipped_ok && skipping.error().to_string() != whole.error.to_string()) std::abort();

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
