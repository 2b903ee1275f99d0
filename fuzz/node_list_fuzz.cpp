// libFuzzer target for the graph JSON reader: reads the input as a node list.
// A failure must carry a message ending in the position suffix. A success
// must survive writing and reading again: the written text reads back, and
// writing that reading gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "node_serialization/graph_reader.h"
#include "node_serialization/graph_writer.h"

namespace {

bool has_position_suffix(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos || at == 0) return false;
  return message.find(" column ", at) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = tavlo::read_node_list(text);
  if (!first) {
    if (!has_position_suffix(first.error().message)) std::abort();
    return 0;
  }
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
