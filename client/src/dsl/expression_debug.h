// One-line debug text of the expression model, for diagnostics:
//   BinaryExpression { operator: Add, left: Value(Node(NodeRef(NodeName { name: "" },
//   ColumnName { name: "a" }))), right: Value(Int(1)) }
// Records and struct variants as `Name { field: value, ... }`, tuple variants
// as `Name(a, b)`, unit variants by name, lists `[a, b]`, optionals `None` /
// `Some(x)`, texts quoted by append_debug_quoted, floats as NaN/inf/1e-5/1.0,
// dates unquoted.
//
// The functions append to `out` and recurse once per nesting level: values
// must be within kMaxNestingDepth (dsl/expression.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dsl/expression.h"

namespace tavlo {

void fmt_debug_expression(std::string& out, const Expression& e);
void fmt_debug_condition(std::string& out, const Condition& c);
void fmt_debug_predicate_value(std::string& out, const PredicateValue& v);
void fmt_debug_agg_expression(std::string& out, const AggExpression& a);
void fmt_debug_math_fn(std::string& out, const MathFn& m);
void fmt_debug_string_fn(std::string& out, const StringFn& s);
void fmt_debug_rule_set(std::string& out, const RuleSet& r);
void fmt_debug_rule(std::string& out, const Rule& r);
void fmt_debug_sort_options(std::string& out, const SortOptions& o);
void fmt_debug_rank_options(std::string& out, const RankOptions& o);
void fmt_debug_sort_by(std::string& out, const SortBy& s);
void fmt_debug_aggregation(std::string& out, const Aggregation& a);
void fmt_debug_data_type(std::string& out, DataType t);

void fmt_debug_node_name(std::string& out, const NodeName& n);      // NodeName { name: "x" }
void fmt_debug_column_name(std::string& out, const ColumnName& n);  // ColumnName { name: "x" }
void fmt_debug_node_ref(std::string& out, const NodeRef& r);        // NodeRef(NodeName {..}, ColumnName {..})

void fmt_debug_node_name_vec(std::string& out, const std::vector<NodeName>& names);
void fmt_debug_node_ref_vec(std::string& out, const std::vector<NodeRef>& refs);
void fmt_debug_aggregation_vec(std::string& out, const std::vector<Aggregation>& aggs);
void fmt_debug_sort_by_vec(std::string& out, const std::vector<SortBy>& keys);
void fmt_debug_option_string(std::string& out, const std::optional<std::string>& text);

// Sort([..]), Filter(cond), Limit { offset: None, limit: Some(5) }.
void fmt_debug_level_operation(std::string& out, const LevelOperation& op);
// (None, Limit { .. }) / (Some(0..2), Sort([..])).
void fmt_debug_level_operation_entry(std::string& out, const LevelOperationEntry& entry);
void fmt_debug_level_operation_entries(std::string& out,
                                       const std::vector<LevelOperationEntry>& entries);

// Whole texts.
std::string debug_string(const Expression& e);
std::string debug_string(const Condition& c);
std::string debug_string(const NodeRef& r);

}  // namespace tavlo
