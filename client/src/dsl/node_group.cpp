#include "dsl/node_group.h"

#include "dsl/node.h"
#include "json/writer.h"
#include "node_group_builders/breakdown.h"

namespace tavlo {

json::Writer& ObjectRecordWriter::field(std::string_view key) {
  open();
  w_.key(key);
  return w_;
}

void ObjectRecordWriter::open() {
  if (opened_) return;
  opened_ = true;
  w_.begin_object();
  if (type_tag_) w_.member_string("type", *type_tag_);
}

void ObjectRecordWriter::close() {
  if (closed_ || !opened_) return;
  closed_ = true;
  w_.end_object();
}

std::optional<GroupWriteError> GenericNode::write_json(json::Writer& w) const {
  ObjectRecordWriter record(w);
  if (auto failure = write_json_fields(record))
    return GroupWriteError{"failed to write node group " + std::string(kind_name()) + ": " +
                           failure->message};
  record.finish();
  return std::nullopt;
}

namespace {

// The group kinds every process knows. Each entry is referenced from here, so
// the linker keeps its reader even when nothing else refers to it. A new
// kind adds its {kind name, reader} entry here.
std::vector<NodeGroupRegistry::Entry> builtin_group_kinds() {
  return {{kBreakdownKindName, &breakdown_from_value}};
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
