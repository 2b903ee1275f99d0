/*
 * Checks the node-group registry and the TestGroup kind. The registry is filled by
 * NodeGroupRegistration objects built while the program loads, and it refuses a built-in name, an
 * empty name or a name already taken. Lookup matches names exactly, and the registered reader
 * builds groups from JSON. write_json writes the group's fields and wraps a failure with the kind
 * name, and copying a Node clones its group.
 */
#include <gtest/gtest.h>

#include "graph_test_group.h"
#include "graph_test_util.h"

namespace tavlo {
namespace {

using namespace tavlo::testing;

// Needs an object with a string label; anything else leaves the group null and sets the
// missing-field message.
NodeGroupReadResult read_test_group(json::Value spec) {
  NodeGroupReadResult result;
  const json::Value* label = spec.is_object() ? spec.as_object().find("label") : nullptr;
  if (label == nullptr || !label->is_string()) {
    result.error = "missing field `label`";
    return result;
  }
  auto group = std::make_unique<TestGroup>();
  group->label = label->as_string();
  result.group = std::move(group);
  return result;
}

NodeGroupReadResult read_nothing(json::Value) { return {}; }

// Registered while the test program loads, as a group kind's own file would.
const NodeGroupRegistration kTestGroupRegistration{TestGroup::kKind, &read_test_group};
// These three use the built-in name Table, an empty name and a name already taken, and each is
// expected to be refused.
const NodeGroupRegistration kBuiltInName{"Table", &read_nothing};
const NodeGroupRegistration kEmptyName{"", &read_nothing};
const NodeGroupRegistration kRepeated{TestGroup::kKind, &read_nothing};

TEST(NodeGroupRegistry, HoldsTheKindsRegisteredAtLoad) {
  EXPECT_TRUE(kTestGroupRegistration.registered());
  EXPECT_FALSE(kBuiltInName.registered());
  EXPECT_FALSE(kEmptyName.registered());
  EXPECT_FALSE(kRepeated.registered());

  const NodeGroupRegistry& registry = node_group_registry();
  EXPECT_EQ(registry.find("Table"), nullptr);
  // Lookup is case sensitive, so lowercase testgroup finds nothing.
  EXPECT_EQ(registry.find("testgroup"), nullptr);
  NodeGroupReader reader = registry.find("TestGroup");
  ASSERT_EQ(reader, &read_test_group);
  EXPECT_NE(registry.kind_names().find("TestGroup"), std::string::npos);
  // No accepted entry carries a built-in node type name.
  for (const auto& entry : registry.entries()) EXPECT_FALSE(is_builtin_node_type_name(entry.kind_name));

  json::Object spec;
  spec.push_back_unique("label", "from json");
  NodeGroupReadResult read = reader(json::Value(std::move(spec)));
  ASSERT_NE(read.group, nullptr);
  EXPECT_EQ(read.group->kind_name(), "TestGroup");
  EXPECT_EQ(reader(json::Value(json::Object{})).error, "missing field `label`");

  // The registry is fixed once it has been read.
  NodeGroupRegistration late{"Late", &read_nothing};
  // A registration made after the registry has been read fails, and its name stays unknown to
  // find.
  EXPECT_FALSE(late.registered());
  EXPECT_EQ(registry.find("Late"), nullptr);
}

TEST(NodeGroup, WriteJsonWritesTheFieldsAsAnObject) {
  Node n = group_node("g", {ref("t", "x")}, "one");
  const GenericNode& group = **n.spec.get_if<GenericNodeHandle>();
  json::Writer w;
  EXPECT_FALSE(group.write_json(w).has_value());
  EXPECT_EQ(w.view(), R"({"refs":[["t","x"]],"label":"one"})");
  // Setting the test hook makes writing fail; write_json then prefixes the group's own message
  // with its kind name.
  const_cast<TestGroup&>(as_test_group(n)).fail_writing = true;
  json::Writer w2;
  auto failure = group.write_json(w2);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "failed to write node group TestGroup: test group cannot be written");
}

TEST(NodeGroup, CopiesAreIndependent) {
  Node a = group_node("g", {ref("t", "x")}, "one");
  Node b = a;
  // The copy holds a different group object that still compares equal by content.
  EXPECT_NE(a.spec.get_if<GenericNodeHandle>()->get(), b.spec.get_if<GenericNodeHandle>()->get());
  EXPECT_TRUE(a == b);
  visit_node_refs_mut(b.spec, [](NodeRef& r) { r.column_name = ColumnName{SharedName("y")}; });
  EXPECT_EQ(texts(as_test_group(a).refs), std::vector<std::string>{"t.x"});
  EXPECT_EQ(texts(as_test_group(b).refs), std::vector<std::string>{"t.y"});
  EXPECT_FALSE(a == b);
  {
    Node c = b;  // released here; b stays intact
  }
  EXPECT_EQ(as_test_group(b).label, "one");
  Node moved = std::move(b);
  EXPECT_EQ(as_test_group(moved).label, "one");
}

}  // namespace
}  // namespace tavlo
