// The Breakdown record as a node group: debug text, reference walks, JSON
// writing and the registered reader.
#include "node_group_builders/breakdown.h"

#include <array>

#include "dsl/expression_debug.h"
#include "dsl/expression_json.h"
#include "dsl/expression_read.h"
#include "dsl/walk.h"
#include "json/writer.h"

namespace tavlo {

// The view points into `separator`'s string, so it stays valid only while that optional and its
// value live.
std::string_view node_id_separator_or_default(const std::optional<std::string>& separator) {
  return separator ? std::string_view(*separator) : kDefaultNodeIdSeparator;
}

// ---- debug text ------------------------------------------------------------------

void fmt_debug_breakdown(std::string& out, const Breakdown& b, bool alternate) {
  bool first = true;
  // Writes the separator before each field name and returns `out`, so each field formatter appends
  // right after "name: ". Plain form: "Breakdown { attributes: …, value_nodes: … }"; alternate
  // form puts each field on its own line indented four spaces and ends with ",\n}".
  auto field = [&](std::string_view name) -> std::string& {
    if (alternate) {
      out += first ? "\n    " : ",\n    ";
    } else {
      out += first ? " " : ", ";
    }
    first = false;
    out += name;
    out += ": ";
    return out;
  };
  out += "Breakdown {";
  fmt_debug_node_ref_vec(field("attributes"), b.attributes);
  fmt_debug_aggregation_vec(field("value_nodes"), b.value_nodes);
  fmt_debug_condition(field("filter"), b.filter);
  fmt_debug_option_string(field("node_id_separator"), b.node_id_separator);
  fmt_debug_level_operation_entries(field("level_operations"), b.level_operations);
  out += alternate ? ",\n}" : " }";
}

// ---- reference walks -------------------------------------------------------------

namespace {

// One walk serves both const and mutable Breakdowns: B's constness picks the _b visitors for
// conditions and sort expressions. Order: attributes, aggregation references, filter, then each
// level operation's references.
template <class B, class F>
void walk_breakdown(B& b, F& f) {
  for (auto& ref : b.attributes) f(ref);
  for (auto& agg : b.value_nodes) {
    std::visit(
        [&](auto& a) {
          // Aggregation alternatives that have a weight report both value and weight; every other
          // alternative reports its column.
          if constexpr (requires { a.weight; }) {
            f(a.value);
            f(a.weight);
          } else {
            f(a.column);
          }
        },
        agg.payload);
  }
  if constexpr (std::is_const_v<B>) {
    visit_condition_node_refs_b(b.filter, f);
  } else {
    visit_condition_node_refs(b.filter, f);
  }
  for (auto& entry : b.level_operations) {
    std::visit(
        [&](auto& op) {
          using Op = std::remove_cvref_t<decltype(op)>;
          // Only Sort and Filter operations carry references; any other operation is skipped.
          if constexpr (std::is_same_v<Op, LevelOperation::Sort>) {
            for (auto& key : op.sort_by) {
              if constexpr (std::is_const_v<B>)
                visit_expression_node_refs_b(key.by, f);
              else
                visit_expression_node_refs(key.by, f);
            }
          } else if constexpr (std::is_same_v<Op, LevelOperation::Filter>) {
            if constexpr (std::is_const_v<B>)
              visit_condition_node_refs_b(op.condition, f);
            else
              visit_condition_node_refs(op.condition, f);
          }
        },
        entry.operation.payload);
  }
}

}  // namespace

void visit_breakdown_node_refs(const Breakdown& b, const NodeRefVisit& visit) {
  // Wraps the callback in a local lambda so walk_breakdown can take it by non-const reference.
  auto f = [&](const NodeRef& r) { visit(r); };
  walk_breakdown(b, f);
}

void visit_breakdown_node_refs_mut(Breakdown& b, const NodeRefVisitorMut& visit) {
  auto f = [&](NodeRef& r) { visit(r); };
  walk_breakdown(b, f);
}

// ---- JSON writing ----------------------------------------------------------------

std::optional<GroupWriteError> write_breakdown_fields(RecordWriter& out, const Breakdown& b) {
  // Five fields follow, matching the count given here; this function returns no error on any path.
  out.begin_record(kBreakdownKindName, 5);
  serialize_node_refs(out.field("attributes"), b.attributes);
  serialize_aggregations(out.field("value_nodes"), b.value_nodes);
  serialize_condition(out.field("filter"), b.filter);
  serialize_optional_string(out.field("node_id_separator"), b.node_id_separator);
  serialize_level_operation_entries(out.field("level_operations"), b.level_operations);
  out.end_record();
  return std::nullopt;
}

// ---- JSON reading ----------------------------------------------------------------

namespace {

// A field's position here is the index that read_record passes to on_field in read_breakdown.
constexpr std::array<std::string_view, 5> kBreakdownFields = {
    "attributes", "value_nodes", "filter", "node_id_separator", "level_operations"};
constexpr std::array<std::string_view, 2> kRangeFields = {"start", "end"};
constexpr std::array<std::string_view, 2> kLimitFields = {"offset", "limit"};
constexpr std::string_view kExpectedRange = "struct Range";

ReadError unknown_range_field(std::string_view key) {
  std::string m = "unknown field `";
  m += key;
  m += "`, expected `start` or `end`";
  return ReadError{std::move(m)};
}

// Accepts null (no range), a two-element array [start, end] or an object with exactly the keys
// start and end. Example: [2, 5] and {"end": 5, "start": 2} both give LevelRange{2, 5}; an
// unknown, repeated or absent key, or any other value type, yields a read error.
ReadResult<std::optional<LevelRange>> level_range_from_value(json::Value v) {
  if (v.is_null()) return std::optional<LevelRange>{};
  std::optional<std::uint64_t> bounds[2];
  if (v.is_array()) {
    SeqReader items(std::move(v.as_array()), std::string(kExpectedRange));
    for (auto& bound : bounds) {
      json::Value item;
      TAVLO_READ_ASSIGN(item, items.next());
      TAVLO_READ_ASSIGN(bound, read_u64(item));
    }
    TAVLO_READ_CHECK(items.finish());
  } else if (v.is_object()) {
    for (auto& [key, value] : v.as_object().members()) {
      // Linear search maps a key to its bound's index; the index equals the table size when the
      // key is unknown.
      std::size_t i = 0;
      while (i < kRangeFields.size() && kRangeFields[i] != key) ++i;
      if (i == kRangeFields.size()) return unknown_range_field(key);
      // A bound already set means the key occurred twice.
      if (bounds[i]) return duplicate_field(kRangeFields[i]);
      TAVLO_READ_ASSIGN(bounds[i], read_u64(value));
    }
    for (std::size_t i = 0; i < 2; ++i)
      if (!bounds[i]) return missing_field(kRangeFields[i]);
  } else {
    return invalid_type(v, kExpectedRange);
  }
  return std::optional<LevelRange>{LevelRange{*bounds[0], *bounds[1]}};
}

// The operation is an enum-shaped value: split into a name and a payload, the name's index in
// kLevelOperationNames is cast to Kind, so that table's order is read as Kind's order.
ReadResult<LevelOperation> level_operation_from_value(json::Value v) {
  EnumValue e;
  TAVLO_READ_ASSIGN(e, split_enum_value(std::move(v)));
  std::size_t index = 0;
  TAVLO_READ_ASSIGN(index, match_variant(e.name, kLevelOperationNames));
  switch (static_cast<LevelOperation::Kind>(index)) {
    case LevelOperation::Kind::Sort: {
      json::Value payload;
      // Sort and Filter carry a single newtype payload that is unwrapped before being read.
      TAVLO_READ_ASSIGN(payload, newtype_payload(std::move(e.payload)));
      LevelOperation::Sort sort;
      TAVLO_READ_ASSIGN(sort.sort_by, sort_by_list_from_value(std::move(payload)));
      return LevelOperation{std::move(sort)};
    }
    case LevelOperation::Kind::Filter: {
      json::Value payload;
      TAVLO_READ_ASSIGN(payload, newtype_payload(std::move(e.payload)));
      LevelOperation::Filter filter;
      TAVLO_READ_ASSIGN(filter.condition, condition_from_value(std::move(payload)));
      return LevelOperation{std::move(filter)};
    }
    case LevelOperation::Kind::Limit: {
      LevelOperation::Limit limit;
      TAVLO_READ_CHECK(read_struct_variant(
          std::move(e.payload), kLimitFields, [&](std::size_t i, json::Value value) -> ReadStatus {
            if (i == 0) {
              auto r = read_optional(std::move(value), [](json::Value x) { return read_i64(x); });
              if (!r) return std::move(r).error();
              limit.offset = r.value();
            } else {
              auto r = read_optional(std::move(value), [](json::Value x) { return read_u32(x); });
              if (!r) return std::move(r).error();
              limit.limit = r.value();
            }
            return {};
          }));
      return LevelOperation{limit};
    }
  }
  // Reached only when the matched index names no Kind handled above.
  return ReadError{"unknown level operation"};
}

ReadResult<LevelOperationEntry> level_operation_entry_from_value(json::Value v) {
  // SeqReader has no default constructor, so an empty placeholder is built before pair_elements
  // assigns the real one.
  SeqReader items = SeqReader(json::Array{}, "");
  TAVLO_READ_ASSIGN(items, pair_elements(std::move(v)));
  LevelOperationEntry entry;
  json::Value item;
  // The entry is a pair: first its level range (null for no range), then the operation.
  TAVLO_READ_ASSIGN(item, items.next());
  TAVLO_READ_ASSIGN(entry.levels, level_range_from_value(std::move(item)));
  TAVLO_READ_ASSIGN(item, items.next());
  TAVLO_READ_ASSIGN(entry.operation, level_operation_from_value(std::move(item)));
  TAVLO_READ_CHECK(items.finish());
  return entry;
}

}  // namespace

ReadResult<Breakdown> read_breakdown(json::Value value) {
  std::optional<std::vector<NodeRef>> attributes;
  std::optional<std::vector<Aggregation>> value_nodes;
  std::optional<Condition> filter;
  std::optional<std::string> separator;
  std::vector<LevelOperationEntry> level_operations;

  // Cases follow kBreakdownFields; the default case is index 4, level_operations.
  auto on_field = [&](std::size_t i, json::Value v) -> ReadStatus {
    switch (i) {
      case 0:
        return store(attributes, read_list<NodeRef>(std::move(v), [](json::Value x) {
                       return node_ref_from_value(std::move(x));
                     }));
      case 1: return store(value_nodes, aggregation_list_from_value(std::move(v)));
      case 2: return store(filter, condition_from_value(std::move(v)));
      case 3: {
        auto r = read_optional(std::move(v), [](json::Value x) { return read_string(std::move(x)); });
        if (!r) return std::move(r).error();
        // An absent or null separator leaves it empty, and Breakdown then falls back to the
        // default separator.
        separator = std::move(r).value();
        return {};
      }
      default: {
        auto r = read_list<LevelOperationEntry>(std::move(v), [](json::Value x) {
          return level_operation_entry_from_value(std::move(x));
        });
        if (!r) return std::move(r).error();
        level_operations = std::move(r).value();
        return {};
      }
    }
  };
  TAVLO_READ_CHECK(read_record(std::move(value), kBreakdownKindName, kBreakdownFields, on_field, 4));
  // Required fields are checked after the whole record is read, in field order, so the first
  // absent one is reported; level_operations stays empty when absent.
  if (!attributes) return missing_field(kBreakdownFields[0]);
  if (!value_nodes) return missing_field(kBreakdownFields[1]);
  if (!filter) return missing_field(kBreakdownFields[2]);
  return Breakdown{std::move(*attributes), std::move(*value_nodes), std::move(*filter),
                   std::move(separator), std::move(level_operations)};
}

NodeGroupReadResult breakdown_from_value(json::Value spec) {
  ReadResult<Breakdown> r = read_breakdown(std::move(spec));
  // On failure no group is created and only the error message is passed on.
  if (!r) return NodeGroupReadResult{nullptr, std::move(r).error().message};
  return NodeGroupReadResult{std::make_unique<BreakdownGroup>(std::move(r).value()), {}};
}

const Breakdown* as_breakdown(const GenericNode& group) noexcept {
  // The type identity is compared before the static_cast, so any other kind of group yields
  // nullptr.
  if (!(group.type_identity() == BreakdownGroup::kIdentity)) return nullptr;
  return &static_cast<const BreakdownGroup&>(group).breakdown;
}

Breakdown* as_breakdown(GenericNode& group) noexcept {
  if (!(group.type_identity() == BreakdownGroup::kIdentity)) return nullptr;
  return &static_cast<BreakdownGroup&>(group).breakdown;
}

}  // namespace tavlo
