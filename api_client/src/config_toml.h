// A reader of TOML 1.0 documents for the configuration file.
//
// It checks the whole document (syntax, UTF-8, value ranges, and the rules
// on defining tables, dotted keys and arrays of tables) and keeps the result
// in flat arrays addressed by index. Neither reading nor releasing a document
// recurses: dotted keys and table headers may be as deep as they come, and
// arrays and inline tables share one budget of kMaxNesting levels, so
// `a = [{b = [1]}]` is 3 levels deep; deeper documents are refused.
// Table keys are found through one hash index, so reading is linear in the
// size of the document.
//
//   std::optional<toml::Document> doc = toml::parse(text);   // nullopt: not TOML
//   if (doc) if (auto engine = doc->find(toml::Document::kRoot, "engine")) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  union {
    std::int64_t integer = 0;  // Integer; Boolean as 0 or 1
    double number;             // Float
  };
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

  // The keys of all tables, in one open-addressing hash index: an entry per
  // key (its text in key_text_), and slots_ holding entry index + 1 or 0.
  struct Entry {
    NodeId table;
    std::uint32_t hash;
    std::uint32_t offset, size;  // in key_text_
    NodeId value;
  };
  static std::uint32_t hash(NodeId table, std::string_view key);
  // The slot of `key` in `table`: its entry's, or the empty one to fill.
  std::size_t position(NodeId table, std::string_view key, std::uint32_t h) const;
  // False when the index is full (4 GiB of keys).
  bool insert(NodeId table, std::string_view key, NodeId value);
  std::string key_text_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(64);
};

// Why and where a text is not TOML. `reason` is a fixed description that
// never quotes the text; line and column count from 1, the column in
// characters (a CRLF is one line end, a byte order mark is not counted).
struct SyntaxError {
  const char* reason = "";
  std::size_t line = 0, column = 0;
};

// The document, or nullopt when `text` is not a valid TOML 1.0 document (and
// the fault in `*error`, when given). A leading UTF-8 byte order mark is
// skipped.
std::optional<Document> parse(std::string_view text, SyntaxError* error = nullptr);

}  // namespace tavlo::api_client::toml
