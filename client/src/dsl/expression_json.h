// JSON form of the expression model, written into a json::Writer in whatever
// layout it carries (compact or pretty). Tagged unions are externally tagged:
// a unit variant is its name string, any other variant an object with one
// member named after the variant; records list every field in declaration
// order; an absent optional is null.
//
// The writers recurse once per nesting level: values must be within
// kMaxNestingDepth (dsl/expression.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/expression.h"
#include "json/writer.h"
#include "shared_name.h"

namespace tavlo {

void serialize_expression(json::Writer& w, const Expression& e);
void serialize_condition(json::Writer& w, const Condition& c);
void serialize_rule_set(json::Writer& w, const RuleSet& r);
void serialize_rule(json::Writer& w, const Rule& r);
void serialize_predicate_value(json::Writer& w, const PredicateValue& v);
void serialize_agg_expression(json::Writer& w, const AggExpression& a);
void serialize_math_fn(json::Writer& w, const MathFn& m);
void serialize_string_fn(json::Writer& w, const StringFn& s);

// "a" when both names are equal or the node name is empty, else
// ["node", "column"].
void serialize_node_ref(json::Writer& w, const NodeRef& r);
void serialize_data_type(json::Writer& w, DataType t);
void serialize_sort_options(json::Writer& w, const SortOptions& o);
void serialize_rank_options(json::Writer& w, const RankOptions& o);
void serialize_sort_by(json::Writer& w, const SortBy& s);
void serialize_aggregation(json::Writer& w, const Aggregation& a);
// A shared name as one JSON string of its text.
void serialize_name_via_display(json::Writer& w, const SharedName& name);
// One object member: `key`, then the integer or null.
void write_optional_int_field(json::Writer& w, std::string_view key,
                              const std::optional<std::int64_t>& value);

// Values of the breakdown node group's fields.
void serialize_node_refs(json::Writer& w, const std::vector<NodeRef>& refs);
void serialize_aggregations(json::Writer& w, const std::vector<Aggregation>& aggs);
void serialize_sort_bys(json::Writer& w, const std::vector<SortBy>& keys);
void serialize_optional_string(json::Writer& w, const std::optional<std::string>& text);
void serialize_optional_int(json::Writer& w, const std::optional<std::int64_t>& value);
// null, or {"start": u, "end": u}.
void serialize_level_range(json::Writer& w, const std::optional<LevelRange>& range);
// {"Sort": [SortBy, ...]}, {"Filter": cond}, {"Limit": {"offset": i64|null, "limit": u32|null}}.
void serialize_level_operation(json::Writer& w, const LevelOperation& op);
// [range-or-null, operation].
void serialize_level_operation_entry(json::Writer& w, const LevelOperationEntry& entry);
void serialize_level_operation_entries(json::Writer& w,
                                       const std::vector<LevelOperationEntry>& entries);

// Whole texts, for tests and callers that need one value alone.
std::string expression_to_json(const Expression& e, json::Layout layout = json::Layout::Compact);
std::string condition_to_json(const Condition& c, json::Layout layout = json::Layout::Compact);

}  // namespace tavlo
