// JSON readers of the expression model. Each takes the JSON value it reads
// (moved in) and gives the model value or a ReadError with one message; a
// nested reader's error comes back unchanged.
//
// Every tagged union has two entries: `*_from_value` takes a whole value in
// enum form (a bare variant name, or an object of one member holding the
// payload), `*_from_json` takes the name and payload already split by
// split_enum_value. Records (RuleSet, Rule, SortOptions, SortBy,
// RankOptions) are read from an object or from an array of their fields in
// declaration order.
#pragma once

#include <vector>

#include "dsl/expression.h"
#include "dsl/read_support.h"

namespace tavlo {

ReadResult<Expression> expression_from_value(json::Value v);
ReadResult<Expression> expression_from_json(EnumValue&& e);
ReadResult<Box<Expression>> boxed_expression_from_value(json::Value v);
ReadResult<std::vector<Expression>> expression_list_from_value(json::Value v);

ReadResult<PredicateValue> predicate_value_from_json(EnumValue&& e);
ReadResult<PredicateValue> predicate_value_from_value(json::Value v);

ReadResult<Condition> condition_from_value(json::Value v);
ReadResult<Condition> condition_from_json(EnumValue&& e);
ReadResult<std::vector<Condition>> condition_list_from_value(json::Value v);

ReadResult<StringFn> string_fn_from_json(EnumValue&& e);
ReadResult<MathFn> math_fn_from_json(EnumValue&& e);
ReadResult<AggExpression> agg_expression_from_json(EnumValue&& e);

ReadResult<Aggregation> aggregation_from_json(EnumValue&& e);
ReadResult<Aggregation> aggregation_from_value(json::Value v);
// The value_nodes list of a group-by or breakdown.
ReadResult<std::vector<Aggregation>> aggregation_list_from_value(json::Value v);

ReadResult<BinaryOperator> binary_operator_from_value(json::Value v);
ReadResult<RoundMode> round_mode_from_value(json::Value v);
ReadResult<WindowMapping> window_mapping_from_value(json::Value v);
ReadResult<RankMethod> rank_method_from_value(json::Value v);

ReadResult<RuleSet> rule_set_from_value(json::Value v);
ReadResult<Rule> rule_from_value(json::Value v);
ReadResult<SortOptions> sort_options_from_value(json::Value v);
ReadResult<RankOptions> rank_options_from_value(json::Value v);
ReadResult<SortBy> sort_by_from_value(json::Value v);
ReadResult<std::vector<SortBy>> sort_by_list_from_value(json::Value v);

}  // namespace tavlo
