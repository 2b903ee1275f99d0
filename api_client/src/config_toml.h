// A reader of TOML 1.0 documents for the configuration file.
//
// It checks the whole document (syntax, UTF-8, value ranges, and the rules
// on defining tables, dotted keys and arrays of tables) and keeps the result
// in flat arrays addressed by index. Neither reading nor releasing a document
// recurses with the depth of its dotted keys or table headers; arrays and
// inline tables nest at most kMaxNesting deep, deeper documents are refused.
// Table keys are found through one hash index, so reading is linear in the
// size of the document.
//
//   std::optional<toml::Document> doc = toml::parse(text);   // nullopt: not TOML
//   if (doc) if (auto engine = doc->find(toml::Document::kRoot, "engine")) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavlo::api_client::toml {

inline constexpr int kMaxNesting = 256;

using NodeId = std::uint32_t;

// Table: a table from a header, a dotted key or an inline table.
// TableArray: an array of tables from [[headers]]; its items are tables.
// DateTime: any date, time or date-time; its value is not kept.
enum class Kind : std::uint8_t { Table, TableArray, Array, String, Integer, Float, Boolean, DateTime };

struct Node {
  Kind kind = Kind::Table;
  std::uint8_t flags = 0;  // the reader's bookkeeping on tables
  std::uint32_t ref = 0;   // String: index of its text; Array, TableArray: index of its items
  std::int64_t integer = 0;  // Integer; Boolean as 0 or 1
  double number = 0;         // Float
};

class Document {
 public:
  static constexpr NodeId kRoot = 0;

  const Node& node(NodeId id) const { return nodes_[id]; }
  // The value under `key` in a table.
  std::optional<NodeId> find(NodeId table, std::string_view key) const;
  // The items of an Array or TableArray.
  const std::vector<NodeId>& items(NodeId array) const { return lists_[nodes_[array].ref]; }
  // The text of a String.
  const std::string& text(NodeId string) const { return strings_[nodes_[string].ref]; }

 private:
  friend class Parser;
  std::vector<Node> nodes_;
  std::vector<std::string> strings_;
  std::vector<std::vector<NodeId>> lists_;
  // Key: the table's id (4 bytes) followed by the key's text.
  std::unordered_map<std::string, NodeId> keys_;
};

// The document, or nullopt when `text` is not a valid TOML 1.0 document. A
// leading UTF-8 byte order mark is skipped.
std::optional<Document> parse(std::string_view text);

}  // namespace tavlo::api_client::toml
