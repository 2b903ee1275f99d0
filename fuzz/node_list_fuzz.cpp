// libFuzzer target for the graph JSON reader: reads the input as a node list.
// A failure must carry a message ending in the position suffix. A success
// must survive writing and reading again: the written text reads back, and
// writing that reading gives the same bytes. Each spec of a success must also
// be what the spec's JSON value gives (the reader takes shorter ways through
// the text for some kinds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "node_serialization/graph_reader.h"
#include "node_serialization/graph_writer.h"
#include "json/reader.h"

namespace {

bool has_position_suffix(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos || at == 0) return false;
  return message.find(" column ", at) != std::string::npos;
}

// The spec of each node, found in the parsed text: the "spec" member of an
// object, or the second element of an array.
void check_specs_against_values(std::string_view text, const std::vector<tavlo::Node>& nodes) {
  auto parsed = tavlo::json::parse(text);
  if (!parsed || !parsed.value.is_array() || parsed.value.as_array().size() != nodes.size()) std::abort();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    tavlo::json::Value& node = parsed.value.as_array()[i];
    tavlo::json::Value* spec = nullptr;
    if (node.is_object()) {
      spec = node.as_object().find("spec");
    } else if (node.is_array() && node.as_array().size() >= 2) {
      spec = &node.as_array()[1];
    }
    if (spec == nullptr) std::abort();
    auto from_value = tavlo::node_type_from_value(std::move(*spec));
    if (!from_value || !(from_value.value() == nodes[i].spec)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = tavlo::read_node_list(text);
  if (!first) {
    if (!has_position_suffix(first.error().message)) std::abort();
    return 0;
  }
  check_specs_against_values(text, first.value());
  std::string written;
  if (tavlo::write_node_list_compact(first.value(), written)) return 0;  // a group that cannot write itself
  auto second = tavlo::read_node_list(written);
  if (!second) std::abort();
  std::string rewritten;
  if (tavlo::write_node_list_compact(second.value(), rewritten)) std::abort();
  if (rewritten != written) std::abort();
  // Pretty output reads back to the same nodes as well.
  std::string pretty;
  if (tavlo::write_node_list_pretty(second.value(), pretty)) std::abort();
  auto third = tavlo::read_node_list(pretty);
  if (!third) std::abort();
  std::string again;
  if (tavlo::write_node_list_compact(third.value(), again)) std::abort();
  if (again != written) std::abort();
  return 0;
}
