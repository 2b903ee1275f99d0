// Flattening a table's graph into the ordered node list.
#include <unordered_map>
#include <unordered_set>

#include "dsl/graph.h"
#include "node_serialization/graph_writer.h"

namespace tavlo {

namespace {

// Two nodes under one name are the same node when they write the same graph
// JSON: that is all the engine sees of them (a copy holding a NaN literal is
// the same node; 0.0 and -0.0 are not).
bool same_node(const Node& a, const Node& b) { return same_graph_json(a, b); }

struct MergeKey {
  SharedName column;
  SharedName data_view;
  friend bool operator==(const MergeKey&, const MergeKey&) = default;
};
struct MergeKeyHash {
  std::size_t operator()(const MergeKey& k) const noexcept {
    std::size_t h = std::hash<SharedName>{}(k.column);
    return h ^ (std::hash<SharedName>{}(k.data_view) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

std::optional<MergeKey> merge_key(const Node& node) {
  const ColumnName own{node.name.name};
  return std::visit(
      [&](const auto& s) -> std::optional<MergeKey> {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SqlValueNode> || std::is_same_v<S, GraphQlArrayParam> ||
                      std::is_same_v<S, HttpValueNode>) {
          return MergeKey{column_name_or(s, own).name, s.data_view_name.name};
        } else {
          return std::nullopt;
        }
      },
      node.spec.payload);
}

// Steps shared by both forms. With `clashes` null a name clash ends the walk
// with an error; otherwise the clashing node is kept and its name recorded.
GraphResult<std::vector<Node>> flatten(TableGraph graph,
                                       std::unordered_set<SharedName>* clashes) {
  std::vector<Node>& nodes = graph.nodes;
  nodes.push_back(Node{std::move(graph.name), NodeType{std::move(graph.table)}, std::nullopt});

  // One node per name: a later copy of a kept node is dropped.
  std::vector<Node> list;
  list.reserve(nodes.size());
  std::unordered_map<SharedName, std::size_t> kept;  // name -> index in list
  for (Node& node : nodes) {
    auto [it, inserted] = kept.try_emplace(node.name.name, list.size());
    if (inserted) {
      list.push_back(std::move(node));
      continue;
    }
    if (same_node(list[it->second], node)) continue;
    if (clashes == nullptr)
      return GraphError{GraphError::Kind::Value,
                        "Node name '" + node.name.name.str() + "' is used by two different nodes"};
    clashes->insert(node.name.name);
    list.push_back(std::move(node));
  }

  // Source nodes with one merge key collapse into the first of them.
  std::unordered_map<MergeKey, SharedName, MergeKeyHash> survivors;
  std::unordered_map<SharedName, SharedName> renamed;  // removed -> survivor
  for (const Node& node : list) {
    if (clashes != nullptr && clashes->contains(node.name.name)) continue;
    std::optional<MergeKey> key = merge_key(node);
    if (!key) continue;
    auto [it, inserted] = survivors.try_emplace(std::move(*key), node.name.name);
    if (!inserted) renamed.emplace(node.name.name, it->second);
  }

  std::vector<Node> out;
  out.reserve(list.size() - renamed.size());
  const NodeRefVisitorMut repoint = [&renamed](NodeRef& ref) {
    auto it = renamed.find(ref.node_name.name);
    if (it != renamed.end()) ref.node_name = NodeName{it->second};
  };
  for (Node& node : list) {
    if (renamed.contains(node.name.name)) continue;
    if (!renamed.empty()) visit_node_refs_mut(node.spec, repoint);
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

GraphResult<std::vector<Node>> flatten_table_graph(TableGraph graph) {
  return flatten(std::move(graph), nullptr);
}

std::vector<Node> flatten_keeping_name_clashes(TableGraph graph) {
  std::unordered_set<SharedName> clashes;
  return std::move(flatten(std::move(graph), &clashes)).value();
}

}  // namespace tavlo
