// Node groups: node kinds beyond the built-in ten. A group is one record that
// stands for a whole sub-graph of ordinary nodes; the graph holds it behind
// the GenericNode interface. The registry maps a group's kind name to the
// reader that builds it from graph JSON.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsl/names.h"
#include "json/value.h"

namespace tavlo {

namespace json {
class Writer;
}

struct Node;

using NodeRefVisit = std::function<void(const NodeRef&)>;
using NodeRefVisitorMut = std::function<void(NodeRef&)>;

// A failure reported while a group writes itself (the writer's or its own).
struct GroupWriteError {
  std::string message;
};

// The writer a group writes its fields through. The group announces one record
// with named fields, writes each field's value at the place `field` returns,
// then ends the record. The graph writer writes the record as the members of
// the spec object after "type"; the record name and the field count are not
// written.
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual void begin_record(std::string_view record_name, std::size_t field_count) = 0;
  // Writes the separator and the key of one field and returns the JSON writer
  // placed where the field's value belongs.
  virtual json::Writer& field(std::string_view key) = 0;
  virtual void end_record() = 0;
};

// Writes one record as a JSON object of its fields. With a type tag the
// object starts with the member "type": tag (the spec object of graph JSON).
// finish() completes the object when the group left it open or never opened it.
class ObjectRecordWriter final : public RecordWriter {
 public:
  explicit ObjectRecordWriter(json::Writer& w, std::optional<std::string_view> type_tag = std::nullopt)
      : w_(w), type_tag_(type_tag) {}
  void begin_record(std::string_view, std::size_t) override { open(); }
  json::Writer& field(std::string_view key) override;
  void end_record() override { close(); }
  void finish() {
    open();
    close();
  }

 private:
  void open();
  void close();

  json::Writer& w_;
  std::optional<std::string_view> type_tag_;
  bool opened_ = false;
  bool closed_ = false;
};

// A 128-bit identity of a group implementation.
struct GroupTypeIdentity {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const GroupTypeIdentity&, const GroupTypeIdentity&) = default;
};

// The interface of a node group. Implementations must be safe to move to and
// read from another thread (the engine client writes requests on its own).
class GenericNode {
 public:
  virtual ~GenericNode() = default;

  // The ordinary nodes the group stands for when it stands under `name`.
  virtual std::vector<Node> expand(const NodeName& name) const = 0;
  // Appends the group's debug form: the record name and each field's value.
  virtual void debug_text(std::string& out) const = 0;
  // Calls `visit` for every column reference the group depends on.
  virtual void visit_node_refs(const NodeRefVisit& visit) const = 0;
  // The same walk in the same order; the group keeps every replacement.
  virtual void visit_node_refs_mut(const NodeRefVisitorMut& visit) = 0;
  // An independent deep copy with the same implementation.
  virtual std::unique_ptr<GenericNode> clone_group() const = 0;
  // Constant per implementation, different between implementations.
  virtual GroupTypeIdentity type_identity() const noexcept = 0;
  // Writes the group alone as a JSON object of its fields (the record name
  // is not written) where `w` expects a value; runs write_json_fields and
  // passes its failure on as a writer error.
  virtual std::optional<GroupWriteError> write_json(json::Writer& w) const;
  // Writes the group's fields as one record; a failure is returned.
  virtual std::optional<GroupWriteError> write_json_fields(RecordWriter& out) const = 0;
  // The kind name: the registry key and the "type" tag in graph JSON.
  virtual std::string_view kind_name() const noexcept = 0;
  virtual void reader_marker() const noexcept {}
};

// The owner of one node group inside a node: copying clones the group.
class GenericNodeHandle {
 public:
  explicit GenericNodeHandle(std::unique_ptr<GenericNode> group) noexcept : group_(std::move(group)) {}
  GenericNodeHandle(const GenericNodeHandle& other)
      : group_(other.group_ ? other.group_->clone_group() : nullptr) {}
  GenericNodeHandle(GenericNodeHandle&&) noexcept = default;
  GenericNodeHandle& operator=(const GenericNodeHandle& other) {
    if (this != &other) group_ = other.group_ ? other.group_->clone_group() : nullptr;
    return *this;
  }
  GenericNodeHandle& operator=(GenericNodeHandle&&) noexcept = default;

  GenericNode& operator*() noexcept { return *group_; }
  const GenericNode& operator*() const noexcept { return *group_; }
  GenericNode* operator->() noexcept { return group_.get(); }
  const GenericNode* operator->() const noexcept { return group_.get(); }
  GenericNode* get() noexcept { return group_.get(); }
  const GenericNode* get() const noexcept { return group_.get(); }

  // Two groups are equal when they are of one implementation and write the
  // same compact JSON.
  friend bool operator==(const GenericNodeHandle& a, const GenericNodeHandle& b);

 private:
  std::unique_ptr<GenericNode> group_;
};

// The reader of one group kind: takes the spec object of a node without its
// "type" entry and gives the group, or a reader error (one message text).
struct NodeGroupReadResult {
  std::unique_ptr<GenericNode> group;  // set on success
  std::string error;                   // set on failure
};
using NodeGroupReader = NodeGroupReadResult (*)(json::Value spec);

// The process-wide registry of node-group kinds. It is filled while the
// program (or the extension module) is loaded, before any other thread can
// exist, and never changes afterwards, so lookups need no lock.
class NodeGroupRegistry {
 public:
  struct Entry {
    std::string_view kind_name;
    NodeGroupReader reader;
  };

  // The reader registered under `kind_name`, or null.
  NodeGroupReader find(std::string_view kind_name) const noexcept;
  // The registered kind names joined with ", ", in registration order.
  std::string kind_names() const;
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  friend class NodeGroupRegistration;
  friend const NodeGroupRegistry& node_group_registry();
  NodeGroupRegistry();
  static NodeGroupRegistry& instance();
  bool add(std::string_view kind_name, NodeGroupReader reader);

  std::vector<Entry> entries_;
  mutable std::atomic<bool> sealed_{false};
};

// The registry, filled with the built-in group kinds.
const NodeGroupRegistry& node_group_registry();

// Registers one more kind at load time: declare one at namespace scope of a
// translation unit that is always linked (a test's own file, for example).
// The kind name and the reader must live for the whole program. A name of a
// built-in node kind, an empty name or a name already registered is refused
// (`registered()` is false), as is any registration after the first lookup.
class NodeGroupRegistration {
 public:
  NodeGroupRegistration(std::string_view kind_name, NodeGroupReader reader);
  bool registered() const noexcept { return registered_; }

 private:
  bool registered_ = false;
};

}  // namespace tavlo
