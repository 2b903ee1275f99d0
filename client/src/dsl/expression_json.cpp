/*
 * Writes the expression model as externally tagged JSON by streaming begin, key and end calls into
 * a json::Writer, with no intermediate tree. Each union serializer picks its tag by the payload's
 * variant index in a name table such as kExpressionNames, so each table must list names in the
 * same order as the variant's alternatives. The serializers call one another recursively:
 * expressions hold conditions, rule sets and function payloads, and those hold expressions again.
 * Each nested value lands at the writer's current position, so every begin or open_variant must be
 * closed in reverse order. expression_to_json and condition_to_json run the same calls to build
 * one whole text.
 */
#include "dsl/expression_json.h"

#include <type_traits>
#include <variant>

#include "dsl/overloaded.h"

namespace tavlo {
namespace {

using json::Writer;

// {"Name": <payload>}: opens the object and the member; close with end_object.
void open_variant(Writer& w, std::string_view name) {
  w.begin_object();
  w.key(name);
}

// Used only inside an object that is already open, so the key and the nested expression become one
// member of that object.
void expr_member(Writer& w, std::string_view key, const Box<Expression>& e) {
  w.key(key);
  serialize_expression(w, *e);
}

// Elements keep vector order; an empty vector writes [].
void expr_list(Writer& w, const std::vector<Expression>& list) {
  w.begin_array();
  for (const Expression& e : list) serialize_expression(w, e);
  w.end_array();
}

// A variant whose payload is one boxed expression: {"Name": expr}.
template <class T>
void boxed_input(Writer& w, std::string_view name, const T& v) {
  // T must have an `input` box. The payload is the expression itself, not a record, so an
  // alternative of this shape becomes {"Name": <expr>}.
  open_variant(w, name);
  serialize_expression(w, *v.input);
  w.end_object();
}

// Unit variants have no payload and are written as the bare tag string, not as an object.
void unit(Writer& w, std::string_view name) { w.string(name); }

}  // namespace

// ---- Expression ---------------------------------------------------------------

void serialize_expression(Writer& w, const Expression& e) {
  // The same payload index drives std::visit below, so the tag and the chosen lambda always agree.
  const std::string_view name = kExpressionNames[e.payload().index()];
  std::visit(
      Overloaded{
          [&](const Expression::StringConcat& v) {
            // Struct variant: an inner object whose members follow field declaration order
            // (expressions, separator, ignore_nulls), the order kStringConcatFields expects when
            // reading. The first end_object closes the record, the second closes the tag object.
            open_variant(w, name);
            w.begin_object();
            w.key("expressions");
            expr_list(w, v.expressions);
            w.member_string("separator", v.separator);
            w.member_bool("ignore_nulls", v.ignore_nulls);
            w.end_object();
            w.end_object();
          },
          [&](const Expression::Coalesce& v) {
            // Newtype over a list, so the payload is the bare array: {"Coalesce": [e1, e2]}.
            open_variant(w, name);
            expr_list(w, v.expressions);
            w.end_object();
          },
          [&](const Expression::Null& v) { boxed_input(w, name, v); },
          [&](const Expression::BinaryExpression& v) {
            open_variant(w, name);
            w.begin_object();
            // The operator goes out as its name string, then both operands recurse as full
            // expressions.
            w.member_string("operator", binary_operator_name(v.op));
            expr_member(w, "left", v.left);
            expr_member(w, "right", v.right);
            w.end_object();
            w.end_object();
          },
          [&](const MathFn& v) {
            // The payload is itself a tagged union, so the output nests two tags, such as
            // {"MathFn": {"<fn name>": ...}}. The inner serializer opens and closes its own tag
            // object.
            open_variant(w, name);
            serialize_math_fn(w, v);
            w.end_object();
          },
          [&](const AggExpression& v) {
            open_variant(w, name);
            serialize_agg_expression(w, v);
            w.end_object();
          },
          [&](const PredicateValue& v) {
            open_variant(w, name);
            serialize_predicate_value(w, v);
            w.end_object();
          },
          [&](const Expression::Round& v) {
            open_variant(w, name);
            w.begin_object();
            expr_member(w, "input", v.input);
            // decimals is written unsigned and round_mode by its name string.
            w.member_unsigned("decimals", v.decimals);
            w.member_string("round_mode", round_mode_name(v.round_mode));
            w.end_object();
            w.end_object();
          },
          [&](const Expression::RowNumber& v) {
            open_variant(w, name);
            w.begin_object();
            // offset is written as a signed integer, the only member of the record.
            w.member_integer("offset", v.offset);
            w.end_object();
            w.end_object();
          },
          [&](const Expression::Sort& v) {
            open_variant(w, name);
            w.begin_object();
            expr_member(w, "input", v.input);
            // sort_options is a nested record object, not a name string.
            w.key("sort_options");
            serialize_sort_options(w, v.sort_options);
            w.end_object();
            w.end_object();
          },
          [&](const Expression::Over& v) {
            open_variant(w, name);
            w.begin_object();
            expr_member(w, "input", v.input);
            // Both optional members keep their key and get null when absent, so an Over record
            // always has all four members.
            w.key("partition_by");
            if (v.partition_by)
              expr_list(w, *v.partition_by);
            else
              w.null();
            w.key("order_by");
            if (v.order_by) {
              // order_by is a two-element array: first the array of expressions, then the sort
              // options object, such as [[e1, e2], {"descending": false, ...}]. This is the pair
              // order_by_from_value reads back.
              w.begin_array();
              expr_list(w, v.order_by->expressions);
              serialize_sort_options(w, v.order_by->sort_options);
              w.end_array();
            } else {
              w.null();
            }
            w.member_string("options", window_mapping_name(v.options));
            w.end_object();
            w.end_object();
          },
          [&](const Box<RuleSet>& v) {
            // RuleSet and Condition are held in boxes and are dereferenced so the record goes out
            // in place.
            open_variant(w, name);
            serialize_rule_set(w, *v);
            w.end_object();
          },
          [&](const Box<Condition>& v) {
            open_variant(w, name);
            serialize_condition(w, *v);
            w.end_object();
          },
          [&](const StringFn& v) {
            open_variant(w, name);
            serialize_string_fn(w, v);
            w.end_object();
          },
      },
      e.payload());
}

// ---- Condition ------------------------------------------------------------------

void serialize_condition(Writer& w, const Condition& c) {
  // Looked up once so that every lambda below, including the shared helpers, writes the tag of the
  // alternative being visited.
  const std::string_view name = kConditionNames[c.payload().index()];
  // The four comparisons are tuple variants written as a two-element array [left, right].
  auto pair = [&](const Expression& a, const Expression& b) {
    open_variant(w, name);
    w.begin_array();
    serialize_expression(w, a);
    serialize_expression(w, b);
    w.end_array();
    w.end_object();
  };
  // StartsWith, EndsWith and Contains share this shape: [input, text, flag], with the text as a
  // plain JSON string.
  auto text_test = [&](const Expression& input, const std::string& text, bool flag) {
    open_variant(w, name);
    w.begin_array();
    serialize_expression(w, input);
    w.string(text);
    w.boolean(flag);
    w.end_array();
    w.end_object();
  };
  // And and Or become an array of nested conditions, each written recursively; an empty list gives
  // [].
  auto list = [&](const std::vector<Condition>& conds) {
    open_variant(w, name);
    w.begin_array();
    for (const Condition& x : conds) serialize_condition(w, x);
    w.end_array();
    w.end_object();
  };
  std::visit(Overloaded{
                 [&](const Condition::Equals& v) {
                   // Equals differs from the other comparisons by a third element: [left, right,
                   // flag].
                   open_variant(w, name);
                   w.begin_array();
                   serialize_expression(w, v.left);
                   serialize_expression(w, v.right);
                   w.boolean(v.flag);
                   w.end_array();
                   w.end_object();
                 },
                 [&](const Condition::Less& v) { pair(v.left, v.right); },
                 [&](const Condition::LessOrEqual& v) { pair(v.left, v.right); },
                 [&](const Condition::Greater& v) { pair(v.left, v.right); },
                 [&](const Condition::GreaterOrEqual& v) { pair(v.left, v.right); },
                 [&](const Condition::Between& v) {
                   // Three expressions, in field order first, second, third.
                   open_variant(w, name);
                   w.begin_array();
                   serialize_expression(w, v.first);
                   serialize_expression(w, v.second);
                   serialize_expression(w, v.third);
                   w.end_array();
                   w.end_object();
                 },
                 [&](const Condition::StartsWith& v) { text_test(v.input, v.text, v.flag); },
                 [&](const Condition::EndsWith& v) { text_test(v.input, v.text, v.flag); },
                 [&](const Condition::Contains& v) { text_test(v.input, v.text, v.flag); },
                 [&](const Condition::IsEmpty& v) {
                   // Newtype: the bare expression, not an array.
                   open_variant(w, name);
                   serialize_expression(w, v.input);
                   w.end_object();
                 },
                 [&](const Condition::True&) { unit(w, name); },
                 [&](const Condition::False&) { unit(w, name); },
                 [&](const Condition::And& v) { list(v.conditions); },
                 [&](const Condition::Or& v) { list(v.conditions); },
                 [&](const Condition::Not& v) {
                   // Recurses on the boxed inner condition, so a chain of Not adds one tag object
                   // per level.
                   open_variant(w, name);
                   serialize_condition(w, *v.input);
                   w.end_object();
                 },
             },
             c.payload());
}

// ---- payload unions ----------------------------------------------------------------

void serialize_agg_expression(Writer& w, const AggExpression& a) {
  const std::string_view name = kAggExpressionNames[a.payload.index()];
  // Min and Max are struct variants: {"input": expr, "propagate_nans": bool}.
  auto with_nans = [&](const Box<Expression>& input, bool propagate_nans) {
    open_variant(w, name);
    w.begin_object();
    expr_member(w, "input", input);
    w.member_bool("propagate_nans", propagate_nans);
    w.end_object();
    w.end_object();
  };
  // StandardDeviation and Variance are tuples [expr, ddof], with the small count written as
  // unsigned.
  auto with_small = [&](const Box<Expression>& input, std::uint8_t n) {
    open_variant(w, name);
    w.begin_array();
    serialize_expression(w, *input);
    w.unsigned_integer(n);
    w.end_array();
    w.end_object();
  };
  // The generic lambda at the end of this overload set takes every alternative that has no exact
  // overload above, and it needs an `input` box. Non-template exact matches win over the template,
  // so Min, Max, Count, StandardDeviation, Variance and Len never reach it.
  std::visit(Overloaded{
                 [&](const AggExpression::Min& v) { with_nans(v.input, v.propagate_nans); },
                 [&](const AggExpression::Max& v) { with_nans(v.input, v.propagate_nans); },
                 [&](const AggExpression::Count& v) {
                   // Count is a tuple [expr, flag].
                   open_variant(w, name);
                   w.begin_array();
                   serialize_expression(w, *v.input);
                   w.boolean(v.flag);
                   w.end_array();
                   w.end_object();
                 },
                 [&](const AggExpression::StandardDeviation& v) { with_small(v.input, v.ddof); },
                 [&](const AggExpression::Variance& v) { with_small(v.input, v.ddof); },
                 [&](const AggExpression::Len&) { unit(w, name); },
                 [&](const auto& v) { boxed_input(w, name, v); },
             },
             a.payload);
}

void serialize_math_fn(Writer& w, const MathFn& m) {
  // As in the aggregate serializer, the trailing generic lambda handles every single-input
  // function; only Log, Pow and Rank have their own shapes.
  const std::string_view name = kMathFnNames[m.payload.index()];
  std::visit(Overloaded{
                 [&](const MathFn::Log& v) {
                   open_variant(w, name);
                   w.begin_object();
                   expr_member(w, "input", v.input);
                   w.key("base");
                   // base is written as a JSON number from the stored double, not as an
                   // expression.
                   w.number(v.base);
                   w.end_object();
                   w.end_object();
                 },
                 [&](const MathFn::Pow& v) {
                   open_variant(w, name);
                   w.begin_object();
                   expr_member(w, "input", v.input);
                   expr_member(w, "power", v.power);
                   w.end_object();
                   w.end_object();
                 },
                 [&](const MathFn::Rank& v) {
                   open_variant(w, name);
                   w.begin_object();
                   expr_member(w, "input", v.input);
                   w.key("rank_options");
                   serialize_rank_options(w, v.rank_options);
                   // seed keeps its key; it is written unsigned when present and as null
                   // otherwise.
                   w.key("seed");
                   if (v.seed)
                     w.unsigned_integer(*v.seed);
                   else
                     w.null();
                   w.end_object();
                   w.end_object();
                 },
                 [&](const auto& v) { boxed_input(w, name, v); },
             },
             m.payload);
}

void serialize_string_fn(Writer& w, const StringFn& s) {
  const std::string_view name = kStringFnNames[s.payload.index()];
  // Struct variant with `input` plus one more expression under a variant-specific key: Zfill uses
  // "len", the StripChars forms "chars", StripPrefix "prefix" and StripSuffix "suffix".
  auto two = [&](const Box<Expression>& input, std::string_view key, const Box<Expression>& other) {
    open_variant(w, name);
    w.begin_object();
    expr_member(w, "input", input);
    expr_member(w, key, other);
    w.end_object();
    w.end_object();
  };
  std::visit(Overloaded{
                 [&](const StringFn::Zfill& v) { two(v.input, "len", v.len); },
                 [&](const StringFn::Uppercase& v) { boxed_input(w, name, v); },
                 [&](const StringFn::Lowercase& v) { boxed_input(w, name, v); },
                 [&](const StringFn::ReplaceN& v) {
                   open_variant(w, name);
                   w.begin_object();
                   expr_member(w, "input", v.input);
                   expr_member(w, "pattern", v.pattern);
                   expr_member(w, "value", v.value);
                   w.member_bool("literal", v.literal);
                   // The "n" key is always written, with null when no count is set.
                   write_optional_int_field(w, "n", v.n);
                   w.end_object();
                   w.end_object();
                 },
                 [&](const StringFn::StripChars& v) { two(v.input, "chars", v.chars); },
                 [&](const StringFn::StripCharsEnd& v) { two(v.input, "chars", v.chars); },
                 [&](const StringFn::StripCharsStart& v) { two(v.input, "chars", v.chars); },
                 [&](const StringFn::StripPrefix& v) { two(v.input, "prefix", v.prefix); },
                 [&](const StringFn::StripSuffix& v) { two(v.input, "suffix", v.suffix); },
             },
             s.payload);
}

void serialize_predicate_value(Writer& w, const PredicateValue& v) {
  // The tag object opens before the visit and closes after it, and every alternative writes
  // exactly one value, so the nesting stays balanced. Null carries its data type name; Node
  // carries the node reference form.
  open_variant(w, kPredicateValueNames[v.payload.index()]);
  std::visit(Overloaded{
                 [&](const PredicateValue::Null& x) { serialize_data_type(w, x.data_type); },
                 [&](const PredicateValue::Bool& x) { w.boolean(x.value); },
                 [&](const PredicateValue::Int& x) { w.integer(x.value); },
                 [&](const PredicateValue::Dec& x) { w.number(x.value); },
                 [&](const PredicateValue::String& x) { w.string(x.value); },
                 [&](const PredicateValue::Date& x) { w.date(x.value); },
                 [&](const PredicateValue::DateTime& x) { w.date_time(x.value); },
                 [&](const PredicateValue::Node& x) { serialize_node_ref(w, x.node_ref); },
             },
             v.payload);
  w.end_object();
}

// ---- records -----------------------------------------------------------------------

void serialize_rule(Writer& w, const Rule& r) {
  w.begin_object();
  w.key("condition");
  serialize_condition(w, r.condition);
  w.key("on_match");
  serialize_expression(w, r.on_match);
  w.key("priority");
  // An unset priority is written as null, so the key is always present.
  if (r.priority)
    w.integer(*r.priority);
  else
    w.null();
  w.end_object();
}

void serialize_rule_set(Writer& w, const RuleSet& r) {
  w.begin_object();
  w.key("rules");
  w.begin_array();
  for (const Rule& rule : r.rules) serialize_rule(w, rule);
  w.end_array();
  // The JSON key is "default", while the field is named default_value.
  w.key("default");
  serialize_expression(w, r.default_value);
  w.end_object();
}

void serialize_node_ref(Writer& w, const NodeRef& r) {
  // SharedName equality: the same name object first, then the texts.
  if (r.node_name.name == r.column_name.name || r.node_name.name.view().empty()) {
    w.string(r.column_name.name.view());
    return;
  }
  w.begin_array();
  w.string(r.node_name.name.view());
  w.string(r.column_name.name.view());
  w.end_array();
}

void serialize_data_type(Writer& w, DataType t) { w.string(data_type_name(t)); }

void serialize_sort_options(Writer& w, const SortOptions& o) {
  w.begin_object();
  w.member_bool("descending", o.descending);
  w.member_bool("nulls_last", o.nulls_last);
  w.member_bool("maintain_order", o.maintain_order);
  w.end_object();
}

void serialize_rank_options(Writer& w, const RankOptions& o) {
  w.begin_object();
  w.member_string("method", rank_method_name(o.method));
  w.member_bool("descending", o.descending);
  w.end_object();
}

void serialize_sort_by(Writer& w, const SortBy& s) {
  w.begin_object();
  w.key("by");
  serialize_expression(w, s.by);
  w.member_bool("descending", s.descending);
  w.member_bool("nulls_last", s.nulls_last);
  w.end_object();
}

void serialize_aggregation(Writer& w, const Aggregation& a) {
  // Weighted aggregations carry an object {"value": ref, "weight": ref}. Every other alternative
  // falls to the generic lambda, which writes only the bare node reference of its `column`.
  open_variant(w, kAggregationNames[a.payload.index()]);
  auto weighted = [&](const NodeRef& value, const NodeRef& weight) {
    w.begin_object();
    w.key("value");
    serialize_node_ref(w, value);
    w.key("weight");
    serialize_node_ref(w, weight);
    w.end_object();
  };
  std::visit(Overloaded{
                 [&](const Aggregation::WeightedSum& v) { weighted(v.value, v.weight); },
                 [&](const Aggregation::WeightedAvg& v) { weighted(v.value, v.weight); },
                 [&](const Aggregation::WeightedMedian& v) { weighted(v.value, v.weight); },
                 [&](const auto& v) { serialize_node_ref(w, v.column); },
             },
             a.payload);
  w.end_object();
}

void serialize_name_via_display(Writer& w, const SharedName& name) { w.string(name.view()); }

void write_optional_int_field(Writer& w, std::string_view key,
                              const std::optional<std::int64_t>& value) {
  w.key(key);
  serialize_optional_int(w, value);
}

// ---- breakdown fields ------------------------------------------------------------------

void serialize_node_refs(Writer& w, const std::vector<NodeRef>& refs) {
  w.begin_array();
  for (const NodeRef& r : refs) serialize_node_ref(w, r);
  w.end_array();
}

void serialize_aggregations(Writer& w, const std::vector<Aggregation>& aggs) {
  w.begin_array();
  for (const Aggregation& a : aggs) serialize_aggregation(w, a);
  w.end_array();
}

void serialize_sort_bys(Writer& w, const std::vector<SortBy>& keys) {
  w.begin_array();
  for (const SortBy& s : keys) serialize_sort_by(w, s);
  w.end_array();
}

// An absent text becomes null, not an empty string.
void serialize_optional_string(Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

void serialize_optional_int(Writer& w, const std::optional<std::int64_t>& value) {
  if (value)
    w.integer(*value);
  else
    w.null();
}

void serialize_level_range(Writer& w, const std::optional<LevelRange>& range) {
  // An absent range writes null; a present one writes both bounds unsigned.
  if (!range) {
    w.null();
    return;
  }
  w.begin_object();
  w.member_unsigned("start", range->start);
  w.member_unsigned("end", range->end);
  w.end_object();
}

void serialize_level_operation(Writer& w, const LevelOperation& op) {
  // Each operation is tagged; the single end_object after the visit closes that tag, so each
  // branch writes exactly one value.
  open_variant(w, kLevelOperationNames[op.payload.index()]);
  std::visit(Overloaded{
                 [&](const LevelOperation::Sort& v) { serialize_sort_bys(w, v.sort_by); },
                 [&](const LevelOperation::Filter& v) { serialize_condition(w, v.condition); },
                 [&](const LevelOperation::Limit& v) {
                   w.begin_object();
                   write_optional_int_field(w, "offset", v.offset);
                   w.key("limit");
                   // limit is unsigned and offset signed, and both keep their keys with null when
                   // absent.
                   if (v.limit)
                     w.unsigned_integer(*v.limit);
                   else
                     w.null();
                   w.end_object();
                 },
             },
             op.payload);
  w.end_object();
}

void serialize_level_operation_entry(Writer& w, const LevelOperationEntry& entry) {
  // Positional pair: the range or null, then the tagged operation.
  w.begin_array();
  serialize_level_range(w, entry.levels);
  serialize_level_operation(w, entry.operation);
  w.end_array();
}

void serialize_level_operation_entries(Writer& w, const std::vector<LevelOperationEntry>& entries) {
  w.begin_array();
  for (const LevelOperationEntry& e : entries) serialize_level_operation_entry(w, e);
  w.end_array();
}

// ---- whole texts -------------------------------------------------------------------------

std::string expression_to_json(const Expression& e, json::Layout layout) {
  // The layout only chooses the Writer factory, so the same serializers give both forms. take is
  // called on the moved writer, so w is not used afterwards.
  Writer w = layout == json::Layout::Pretty ? Writer::pretty() : Writer::compact();
  serialize_expression(w, e);
  return std::move(w).take();
}

std::string condition_to_json(const Condition& c, json::Layout layout) {
  Writer w = layout == json::Layout::Pretty ? Writer::pretty() : Writer::compact();
  serialize_condition(w, c);
  return std::move(w).take();
}

}  // namespace tavlo
