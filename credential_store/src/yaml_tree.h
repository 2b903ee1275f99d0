// A small YAML document tree built from libyaml's event stream. It keeps the
// position of every node, resolves anchors, aliases and merge keys, applies
// the store's null rule, and refuses duplicate keys and second documents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store_error.h"

namespace tavlo::credential_store::yaml {

struct Mark {
    std::uint64_t line = 0;    // 1-based
    std::uint64_t column = 0;  // 1-based
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
    enum class Kind { Null, Scalar, Sequence, Mapping };

    Kind kind = Kind::Null;
    std::string text;  // the scalar's value (also kept for null scalars)
    std::string tag;   // explicit tag as resolved by the parser, or empty
    Mark mark;
    std::vector<NodePtr> items;                         // Sequence
    std::vector<std::pair<NodePtr, NodePtr>> entries;   // Mapping, merged keys included
    std::uint64_t expanded_size = 1;  // node count with aliases expanded
    std::uint64_t expanded_bytes = 0; // scalar text bytes with aliases expanded
    std::uint32_t height = 1;         // nesting height with aliases expanded

    bool is_null() const { return kind == Kind::Null; }
    bool is_scalar() const { return kind == Kind::Scalar; }
    bool is_mapping() const { return kind == Kind::Mapping; }
    bool is_sequence() const { return kind == Kind::Sequence; }
};

struct Limits {
    std::uint32_t max_depth = 128;
    // Total nodes of the document with every alias and merge expanded.
    std::uint64_t max_expanded_nodes = 250'000;
    // Total scalar text of the document with every alias and merge expanded:
    // a node count alone lets a few aliases of one long scalar stand for
    // gigabytes of text once the records copy it.
    std::uint64_t max_expanded_bytes = 64u << 20;
};

// True for the plain spellings of null: "", "~" and "null" in any letter case.
bool is_null_spelling(std::string_view text);

// Parses `text` (valid UTF-8, without a byte-order mark) as exactly one
// document. An empty stream gives a null node.
std::variant<NodePtr, YamlReadError> parse_document(std::string_view text,
                                                    const Limits& limits = {});

// An error about `node`, placed at its position.
YamlReadError error_at(const Node& node, std::string description);

// "a null value", "a string", "a sequence", "a mapping".
const char* describe(const Node& node);

}  // namespace tavlo::credential_store::yaml
