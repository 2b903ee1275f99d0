// A small node group for the graph tests, standing in for the real groups.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dsl/expression_json.h"
#include "dsl/node.h"
#include "dsl/node_group.h"

namespace tavlo::testing {

// A GenericNode whose only references are refs; expand yields no nodes, and write_json_fields
// writes refs and then label.
class TestGroup final : public GenericNode {
 public:
  std::vector<NodeRef> refs;
  std::string label;
  // When set, write_json_fields returns an error after writing refs and before label, leaving the
  // record unclosed.
  bool fail_writing = false;

  static constexpr std::string_view kKind = "TestGroup";

  std::vector<Node> expand(const NodeName&) const override { return {}; }
  void debug_text(std::string& out) const override { out += "TestGroup { label: " + label + " }"; }
  void visit_node_refs(const NodeRefVisit& visit) const override {
    // Both visitors walk refs in order, which lets repointing and reference listing reach a
    // group's references.
    for (const NodeRef& r : refs) visit(r);
  }
  void visit_node_refs_mut(const NodeRefVisitorMut& visit) override {
    for (NodeRef& r : refs) visit(r);
  }
  // Copies the whole group, so a cloned node carries its own refs.
  std::unique_ptr<GenericNode> clone_group() const override {
    return std::make_unique<TestGroup>(*this);
  }
  GroupTypeIdentity type_identity() const noexcept override { return {0x7465737447726f75, 1}; }
  std::optional<GroupWriteError> write_json_fields(RecordWriter& out) const override {
    // The record has two fields, refs then label, and the writer test expects them after "type" in
    // this order.
    out.begin_record("TestGroup", 2);
    serialize_node_refs(out.field("refs"), refs);
    if (fail_writing) return GroupWriteError{"test group cannot be written"};
    out.field("label").string(label);
    out.end_record();
    return std::nullopt;
  }
  std::string_view kind_name() const noexcept override { return kKind; }
};

inline Node group_node(std::string_view name, std::vector<NodeRef> refs, std::string label = "g") {
  auto g = std::make_unique<TestGroup>();
  g->refs = std::move(refs);
  g->label = std::move(label);
  return Node{NodeName{SharedName(name)}, NodeType{GenericNodeHandle(std::move(g))}, std::nullopt};
}

inline const TestGroup& as_test_group(const Node& node) {
  // Only for nodes built by group_node, because the static_cast does not check the group's real
  // type.
  return static_cast<const TestGroup&>(**node.spec.get_if<GenericNodeHandle>());
}

}  // namespace tavlo::testing
