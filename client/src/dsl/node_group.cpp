#include "dsl/node_group.h"

#include "dsl/node.h"

namespace tavlo {

namespace {

// The group kinds every process knows. Each entry is referenced from here, so
// the linker keeps its reader even when nothing else refers to it.
std::vector<NodeGroupRegistry::Entry> builtin_group_kinds() {
  return {};
}

}  // namespace

NodeGroupRegistry::NodeGroupRegistry() {
  for (const Entry& e : builtin_group_kinds()) add(e.kind_name, e.reader);
}

bool NodeGroupRegistry::add(std::string_view kind_name, NodeGroupReader reader) {
  if (sealed_.load(std::memory_order_acquire) || kind_name.empty() || reader == nullptr ||
      is_builtin_node_type_name(kind_name))
    return false;
  for (const Entry& e : entries_)
    if (e.kind_name == kind_name) return false;
  entries_.push_back({kind_name, reader});
  return true;
}

NodeGroupReader NodeGroupRegistry::find(std::string_view kind_name) const noexcept {
  if (!sealed_.load(std::memory_order_relaxed)) sealed_.store(true, std::memory_order_release);
  for (const Entry& e : entries_)
    if (e.kind_name == kind_name) return e.reader;
  return nullptr;
}

std::string NodeGroupRegistry::kind_names() const {
  std::string out;
  for (const Entry& e : entries_) {
    if (!out.empty()) out += ", ";
    out += e.kind_name;
  }
  return out;
}

NodeGroupRegistry& NodeGroupRegistry::instance() {
  // Never destroyed: lookups may run while other statics are torn down.
  static NodeGroupRegistry* registry = new NodeGroupRegistry();
  return *registry;
}

const NodeGroupRegistry& node_group_registry() { return NodeGroupRegistry::instance(); }

namespace {
// Fills the registry while the library is loaded.
[[maybe_unused]] const NodeGroupRegistry& kLoadedRegistry = node_group_registry();
}  // namespace

NodeGroupRegistration::NodeGroupRegistration(std::string_view kind_name, NodeGroupReader reader)
    : registered_(NodeGroupRegistry::instance().add(kind_name, reader)) {}

}  // namespace tavlo
