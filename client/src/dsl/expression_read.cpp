/*
 * Reads the expression model back from parsed json::Value trees and mirrors the JSON writer.
 * split_enum_value first splits each tagged value into an EnumValue of tag name plus optional
 * payload. match_variant then turns the name into an index in the same name tables the writer
 * uses, and a switch on the matching Kind reads the payload as a unit, newtype, tuple or struct
 * variant. Struct variants and records fill std::optional slots through callbacks indexed by the
 * field tables below, then report the first missing required field. Failures travel back as
 * ReadResult values through the TAVLO_READ_ASSIGN and TAVLO_READ_CHECK macros, and reading
 * recurses once per nesting level.
 */
#include "dsl/expression_read.h"

#include "dsl/civil_parse.h"

namespace tavlo {

namespace {

using json::Value;

// Field-name tables, in declaration order.
constexpr std::string_view kStringConcatFields[] = {"expressions", "separator", "ignore_nulls"};
// A callback receives the field's position in its table, and the if and switch chains below map
// positions to slots. Reordering a table changes which slot each key fills. The names must equal
// the keys the writer emits.
constexpr std::string_view kBinaryExpressionFields[] = {"operator", "left", "right"};
constexpr std::string_view kRoundFields[] = {"input", "decimals", "round_mode"};
constexpr std::string_view kRowNumberFields[] = {"offset"};
constexpr std::string_view kSortFields[] = {"input", "sort_options"};
constexpr std::string_view kOverFields[] = {"input", "partition_by", "order_by", "options"};
constexpr std::string_view kRuleSetFields[] = {"rules", "default"};
constexpr std::string_view kRuleFields[] = {"condition", "on_match", "priority"};
constexpr std::string_view kSortOptionsFields[] = {"descending", "nulls_last", "maintain_order"};
constexpr std::string_view kSortByFields[] = {"by", "descending", "nulls_last"};
constexpr std::string_view kRankOptionsFields[] = {"method", "descending"};
constexpr std::string_view kLogFields[] = {"input", "base"};
constexpr std::string_view kPowFields[] = {"input", "power"};
constexpr std::string_view kRankFields[] = {"input", "rank_options", "seed"};
constexpr std::string_view kMinMaxFields[] = {"input", "propagate_nans"};
constexpr std::string_view kWeightedFields[] = {"value", "weight"};
constexpr std::string_view kZfillFields[] = {"input", "len"};
constexpr std::string_view kReplaceNFields[] = {"input", "pattern", "value", "literal", "n"};
constexpr std::string_view kStripCharsFields[] = {"input", "chars"};
constexpr std::string_view kStripPrefixFields[] = {"input", "prefix"};
constexpr std::string_view kStripSuffixFields[] = {"input", "suffix"};

// The matched index is cast straight to E, so `names` must list the names in the enum's value
// order, starting from zero.
template <class E, std::size_t N>
ReadResult<E> unit_enum(Value v, const std::array<std::string_view, N>& names) {
  auto r = unit_variant_from_value(std::move(v), names);
  if (!r) return std::move(r).error();
  return static_cast<E>(r.value());
}

// Reads the pair of (list of expressions, sort options) of Over.order_by.
ReadResult<Expression::OrderBy> order_by_from_value(Value v) {
  // SeqReader is built empty only so it can be assigned from pair_elements, which gives the
  // two-element sequence. The list of expressions comes first and the sort options second,
  // matching the writer's [[exprs], {options}].
  SeqReader seq({}, {});
  TAVLO_READ_ASSIGN(seq, pair_elements(std::move(v)));
  Expression::OrderBy out{};
  Value first, second;
  TAVLO_READ_ASSIGN(first, seq.next());
  TAVLO_READ_ASSIGN(out.expressions, expression_list_from_value(std::move(first)));
  TAVLO_READ_ASSIGN(second, seq.next());
  TAVLO_READ_ASSIGN(out.sort_options, sort_options_from_value(std::move(second)));
  TAVLO_READ_CHECK(seq.finish());
  return out;
}

// A struct variant whose fields are two boxed expressions (`input` and one
// more), reported missing in that order.
template <class T>
ReadResult<T> two_boxed(std::optional<Value>&& payload, NameList fields) {
  // Field index 0 fills a and every other index fills b. The table gives the key names that are
  // accepted and the names used in missing-field errors.
  std::optional<Box<Expression>> a, b;
  TAVLO_READ_CHECK(read_struct_variant(std::move(payload), fields, [&](std::size_t i, Value&& f) {
    return store(i == 0 ? a : b, boxed_expression_from_value(std::move(f)));
  }));
  // Checked in table order, so when both fields are absent the error names fields[0], which is
  // input.
  if (!a) return missing_field(fields[0]);
  if (!b) return missing_field(fields[1]);
  return T{std::move(*a), std::move(*b)};
}

// A single-field variant holding one boxed expression.
template <class T>
ReadResult<T> one_boxed(std::optional<Value>&& payload) {
  // Newtype: the payload value is the expression itself, such as {"Sqrt": expr}. No record or
  // array surrounds it.
  Value v;
  TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
  auto e = boxed_expression_from_value(std::move(v));
  if (!e) return std::move(e).error();
  return T{std::move(e).value()};
}

template <class T>
ReadResult<T> one_node_ref(std::optional<Value>&& payload) {
  // Same as one_boxed, but the single payload is read as a node reference, for aggregations over
  // one column.
  Value v;
  TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
  auto r = node_ref_from_value(std::move(v));
  if (!r) return std::move(r).error();
  return T{std::move(r).value()};
}

// GCC 12 sees the destructor of a ReadResult<NodeRef> free a ReadError's
// string through a NodeRef moved out of the same storage (which points at
// SharedName's static empty text), on a path the index rules out.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
template <class T>
ReadResult<T> weighted(std::optional<Value>&& payload) {
  std::optional<NodeRef> value, weight;
  TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kWeightedFields, [&](std::size_t i, Value&& f) {
    return store(i == 0 ? value : weight, node_ref_from_value(std::move(f)));
  }));
  // value is checked before weight, so when both are absent the error names value.
  if (!value) return missing_field("value");
  if (!weight) return missing_field("weight");
  return T{std::move(*value), std::move(*weight)};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Tuple variants of Condition: two expressions.
template <class T>
ReadResult<T> two_expressions(std::optional<Value>&& payload, std::string_view variant) {
  SeqReader seq({}, {});
  // The union and variant names only serve error messages; 2 is the element count the tuple must
  // have.
  TAVLO_READ_ASSIGN(seq, tuple_payload(std::move(payload), "Condition", variant, 2));
  Value v;
  T out{};
  TAVLO_READ_ASSIGN(v, seq.next());
  TAVLO_READ_ASSIGN(out.left, expression_from_value(std::move(v)));
  TAVLO_READ_ASSIGN(v, seq.next());
  TAVLO_READ_ASSIGN(out.right, expression_from_value(std::move(v)));
  TAVLO_READ_CHECK(seq.finish());
  return out;
}

// StartsWith, EndsWith, Contains: (expression, text, flag).
template <class T>
ReadResult<T> text_test(std::optional<Value>&& payload, std::string_view variant) {
  SeqReader seq({}, {});
  // Three elements: an expression, a plain string read by read_string, then a bool read by
  // read_bool.
  TAVLO_READ_ASSIGN(seq, tuple_payload(std::move(payload), "Condition", variant, 3));
  Value v;
  T out{};
  TAVLO_READ_ASSIGN(v, seq.next());
  TAVLO_READ_ASSIGN(out.input, expression_from_value(std::move(v)));
  TAVLO_READ_ASSIGN(v, seq.next());
  TAVLO_READ_ASSIGN(out.text, read_string(std::move(v)));
  TAVLO_READ_ASSIGN(v, seq.next());
  TAVLO_READ_ASSIGN(out.flag, read_bool(v));
  TAVLO_READ_CHECK(seq.finish());
  return out;
}

// Count (expression, flag), StandardDeviation and Variance (expression, u8).
template <class T, class F>
ReadResult<T> agg_tuple(std::optional<Value>&& payload, std::string_view variant, F&& read_second) {
  // The second element comes from the caller's reader: read_bool for Count, read_u8 for
  // StandardDeviation and Variance. A u8 read fails on values that do not fit in that type.
  SeqReader seq({}, {});
  TAVLO_READ_ASSIGN(seq, tuple_payload(std::move(payload), "AggExpression", variant, 2));
  Value v;
  std::optional<Box<Expression>> input;
  TAVLO_READ_ASSIGN(v, seq.next());
  TAVLO_READ_CHECK(store(input, boxed_expression_from_value(std::move(v))));
  TAVLO_READ_ASSIGN(v, seq.next());
  // A failed second element returns before seq.finish, so only the first error is reported.
  auto second = read_second(v);
  if (!second) return std::move(second).error();
  TAVLO_READ_CHECK(seq.finish());
  return T{std::move(*input), second.value()};
}

template <class T>
ReadResult<T> min_max(std::optional<Value>&& payload) {
  std::optional<Box<Expression>> input;
  std::optional<bool> propagate_nans;
  // Index 0 is the boxed input; every other index is read as the propagate_nans bool.
  TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kMinMaxFields, [&](std::size_t i, Value&& f) {
    if (i == 0) return store(input, boxed_expression_from_value(std::move(f)));
    return store(propagate_nans, read_bool(f));
  }));
  if (!input) return missing_field("input");
  if (!propagate_nans) return missing_field("propagate_nans");
  return T{std::move(*input), *propagate_nans};
}

ReadResult<std::string> date_text(Value v, std::string_view expected) {
  // The type check runs before any parsing. `expected` is passed to invalid_type to say which kind
  // of string was wanted.
  if (!v.is_string()) return invalid_type(v, expected);
  return std::move(v.as_string());
}

}  // namespace

// ---------------------------------------------------------------------------
// Expression

ReadResult<Expression> expression_from_value(Value v) {
  // The commonest expression by far, a column read {"Value": {"Node": ref}},
  // is built without the general steps, which would give the same result.
  if (v.is_object() && v.as_object().size() == 1) {
    // The fast path needs exactly one member on the outer and on the inner object, with the keys
    // "Value" and "Node". Anything else, such as a Value holding another literal kind, falls
    // through unchanged.
    auto& outer = v.as_object().members().front();
    if (outer.first == "Value" && outer.second.is_object() && outer.second.as_object().size() == 1) {
      auto& inner = outer.second.as_object().members().front();
      if (inner.first == "Node") {
        auto r = node_ref_from_value(std::move(inner.second));
        // A malformed reference returns its own error here instead of trying the general path.
        if (!r) return std::move(r).error();
        return Expression(PredicateValue{PredicateValue::Node{std::move(r).value()}});
      }
    }
  }
  // General path: split into tag and payload, then dispatch on the tag.
  auto e = split_enum_value(std::move(v));
  if (!e) return std::move(e).error();
  return expression_from_json(std::move(e).value());
}

// Wraps the result in a Box for fields that hold child expressions by box.
ReadResult<Box<Expression>> boxed_expression_from_value(Value v) {
  auto e = expression_from_value(std::move(v));
  if (!e) return std::move(e).error();
  return Box<Expression>(std::move(e).value());
}

ReadResult<std::vector<Expression>> expression_list_from_value(Value v) {
  // Each element goes through the full expression reader, fast path included.
  return read_list<Expression>(std::move(v), [](Value x) { return expression_from_value(std::move(x)); });
}

ReadResult<Expression> expression_from_json(EnumValue&& e) {
  std::size_t which = 0;
  // An unknown tag fails here, before any payload is read. The cast below assumes kExpressionNames
  // follows the order of Expression::Kind.
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kExpressionNames));
  auto& payload = e.payload;
  switch (static_cast<Expression::Kind>(which)) {
    case Expression::Kind::StringConcat: {
      std::optional<std::vector<Expression>> expressions;
      std::optional<std::string> separator;
      std::optional<bool> ignore_nulls;
      // Index 0 reads the list, 1 the separator string, and any other index the ignore_nulls bool.
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kStringConcatFields, [&](std::size_t i, Value&& f) {
        if (i == 0) return store(expressions, expression_list_from_value(std::move(f)));
        if (i == 1) return store(separator, read_string(std::move(f)));
        return store(ignore_nulls, read_bool(f));
      }));
      if (!expressions) return missing_field("expressions");
      if (!separator) return missing_field("separator");
      if (!ignore_nulls) return missing_field("ignore_nulls");
      return Expression(Expression::StringConcat{std::move(*expressions), std::move(*separator), *ignore_nulls});
    }
    case Expression::Kind::Coalesce: {
      Value v;
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      std::vector<Expression> list;
      TAVLO_READ_ASSIGN(list, expression_list_from_value(std::move(v)));
      // An empty list parses but is rejected here, so {"Coalesce": []} fails while [e] passes.
      if (list.empty()) return ReadError{"Expected vector to have at least one element"};
      return Expression(Expression::Coalesce{std::move(list)});
    }
    case Expression::Kind::Null: {
      auto r = one_boxed<Expression::Null>(std::move(payload));
      if (!r) return std::move(r).error();
      return Expression(std::move(r).value());
    }
    case Expression::Kind::BinaryExpression: {
      std::optional<BinaryOperator> op;
      std::optional<Box<Expression>> left, right;
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kBinaryExpressionFields, [&](std::size_t i, Value&& f) {
        // Index 0 is the operator name; 1 fills left and anything else fills right.
        if (i == 0) return store(op, binary_operator_from_value(std::move(f)));
        return store(i == 1 ? left : right, boxed_expression_from_value(std::move(f)));
      }));
      if (!op) return missing_field("operator");
      if (!left) return missing_field("left");
      if (!right) return missing_field("right");
      return Expression(Expression::BinaryExpression{*op, std::move(*left), std::move(*right)});
    }
    case Expression::Kind::MathFn: {
      Value v;
      // Double tag: the newtype payload is split again, so {"MathFn": {"<fn>": ...}} is dispatched
      // by math_fn_from_json on the inner tag.
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      EnumValue inner;
      TAVLO_READ_ASSIGN(inner, split_enum_value(std::move(v)));
      auto r = math_fn_from_json(std::move(inner));
      if (!r) return std::move(r).error();
      return Expression(std::move(r).value());
    }
    case Expression::Kind::AggExpression: {
      Value v;
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      EnumValue inner;
      TAVLO_READ_ASSIGN(inner, split_enum_value(std::move(v)));
      auto r = agg_expression_from_json(std::move(inner));
      if (!r) return std::move(r).error();
      return Expression(std::move(r).value());
    }
    case Expression::Kind::Value: {
      Value v;
      // The literal goes through the full predicate value reader, so a Value holding a Node that
      // missed the fast path above still gives the same Expression.
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      auto r = predicate_value_from_value(std::move(v));
      if (!r) return std::move(r).error();
      return Expression(std::move(r).value());
    }
    case Expression::Kind::Round: {
      std::optional<Box<Expression>> input;
      std::optional<std::uint32_t> decimals;
      std::optional<RoundMode> mode;
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kRoundFields, [&](std::size_t i, Value&& f) {
        if (i == 0) return store(input, boxed_expression_from_value(std::move(f)));
        // decimals must fit in u32; round_mode is matched against kRoundModeNames.
        if (i == 1) return store(decimals, read_u32(f));
        return store(mode, round_mode_from_value(std::move(f)));
      }));
      if (!input) return missing_field("input");
      if (!decimals) return missing_field("decimals");
      if (!mode) return missing_field("round_mode");
      return Expression(Expression::Round{std::move(*input), *decimals, *mode});
    }
    case Expression::Kind::RowNumber: {
      std::optional<std::int64_t> offset;
      // The callback ignores the index because the table has only one field.
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kRowNumberFields,
                                           [&](std::size_t, Value&& f) { return store(offset, read_i64(f)); }));
      if (!offset) return missing_field("offset");
      return Expression(Expression::RowNumber{*offset});
    }
    case Expression::Kind::Sort: {
      std::optional<Box<Expression>> input;
      std::optional<SortOptions> options;
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kSortFields, [&](std::size_t i, Value&& f) {
        if (i == 0) return store(input, boxed_expression_from_value(std::move(f)));
        return store(options, sort_options_from_value(std::move(f)));
      }));
      if (!input) return missing_field("input");
      if (!options) return missing_field("sort_options");
      return Expression(Expression::Sort{std::move(*input), *options});
    }
    case Expression::Kind::Over: {
      std::optional<Box<Expression>> input;
      // Nested optionals: the outer one says whether the key was seen, the inner one whether it
      // held null. Both an absent key and null end up as nullopt in the result, so only input and
      // options are required.
      std::optional<std::optional<std::vector<Expression>>> partition_by;
      std::optional<std::optional<Expression::OrderBy>> order_by;
      std::optional<WindowMapping> options;
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kOverFields, [&](std::size_t i, Value&& f) {
        switch (i) {
          case 0:
            return store(input, boxed_expression_from_value(std::move(f)));
          case 1:
            return store(partition_by, read_optional(std::move(f), expression_list_from_value));
          case 2:
            return store(order_by, read_optional(std::move(f), order_by_from_value));
          default:
            return store(options, window_mapping_from_value(std::move(f)));
        }
      }));
      if (!input) return missing_field("input");
      if (!options) return missing_field("options");
      return Expression(Expression::Over{std::move(*input),
                                         partition_by ? std::move(*partition_by) : std::nullopt,
                                         order_by ? std::move(*order_by) : std::nullopt, *options});
    }
    case Expression::Kind::RuleSet: {
      Value v;
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      auto r = rule_set_from_value(std::move(v));
      if (!r) return std::move(r).error();
      return Expression(Box<RuleSet>(std::move(r).value()));
    }
    case Expression::Kind::Condition: {
      Value v;
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      auto r = condition_from_value(std::move(v));
      if (!r) return std::move(r).error();
      return Expression(Box<Condition>(std::move(r).value()));
    }
    case Expression::Kind::StringFn: {
      Value v;
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      EnumValue inner;
      TAVLO_READ_ASSIGN(inner, split_enum_value(std::move(v)));
      auto r = string_fn_from_json(std::move(inner));
      if (!r) return std::move(r).error();
      return Expression(std::move(r).value());
    }
  }
  // Reached only if the matched index names no Kind listed in the switch.
  return ReadError{"unreachable expression variant"};
}

// ---------------------------------------------------------------------------
// Literal values

ReadResult<PredicateValue> predicate_value_from_value(Value v) {
  auto e = split_enum_value(std::move(v));
  if (!e) return std::move(e).error();
  return predicate_value_from_json(std::move(e).value());
}

ReadResult<PredicateValue> predicate_value_from_json(EnumValue&& e) {
  std::size_t which = 0;
  // Every literal kind is a newtype, so the payload is taken once before the switch; a unit-style
  // literal with no payload fails here.
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kPredicateValueNames));
  Value v;
  TAVLO_READ_ASSIGN(v, newtype_payload(std::move(e.payload)));
  using P = PredicateValue;
  switch (static_cast<P::Kind>(which)) {
    case P::Kind::Null: {
      auto r = data_type_from_value(std::move(v));
      if (!r) return std::move(r).error();
      return P{P::Null{r.value()}};
    }
    case P::Kind::Bool: {
      auto r = read_bool(v);
      if (!r) return std::move(r).error();
      return P{P::Bool{r.value()}};
    }
    case P::Kind::Int: {
      auto r = read_i64(v);
      if (!r) return std::move(r).error();
      return P{P::Int{r.value()}};
    }
    case P::Kind::Dec: {
      auto r = read_f64(v);
      if (!r) return std::move(r).error();
      return P{P::Dec{r.value()}};
    }
    case P::Kind::String: {
      auto r = read_string(std::move(v));
      if (!r) return std::move(r).error();
      return P{P::String{std::move(r).value()}};
    }
    case P::Kind::Date: {
      std::string text;
      // The text must be a JSON string first. parse_civil_date returns a message only on failure,
      // and that message becomes the ReadError as it is.
      TAVLO_READ_ASSIGN(text, date_text(std::move(v), "a date string"));
      CivilDate date;
      if (auto failure = parse_civil_date(text, date)) return ReadError{std::move(*failure)};
      return P{P::Date{date}};
    }
    case P::Kind::DateTime: {
      std::string text;
      TAVLO_READ_ASSIGN(text, date_text(std::move(v), "a datetime string"));
      CivilDateTime date_time;
      // Same two steps as Date, with the date-time parser and its own expected-type text.
      if (auto failure = parse_civil_date_time(text, date_time)) return ReadError{std::move(*failure)};
      return P{P::DateTime{date_time}};
    }
    case P::Kind::Node: {
      auto r = node_ref_from_value(std::move(v));
      if (!r) return std::move(r).error();
      return P{P::Node{std::move(r).value()}};
    }
  }
  return ReadError{"unreachable literal variant"};
}

// ---------------------------------------------------------------------------
// Conditions

ReadResult<Condition> condition_from_value(Value v) {
  auto e = split_enum_value(std::move(v));
  if (!e) return std::move(e).error();
  return condition_from_json(std::move(e).value());
}

ReadResult<std::vector<Condition>> condition_list_from_value(Value v) {
  return read_list<Condition>(std::move(v), [](Value x) { return condition_from_value(std::move(x)); });
}

ReadResult<Condition> condition_from_json(EnumValue&& e) {
  std::size_t which = 0;
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kConditionNames));
  auto& payload = e.payload;
  using C = Condition;
  // Adapts the results of the shared tuple readers to ReadResult<Condition> and keeps their
  // errors.
  auto wrap = [](auto&& r) -> ReadResult<Condition> {
    if (!r) return std::move(r).error();
    return Condition(std::move(r).value());
  };
  switch (static_cast<C::Kind>(which)) {
    case C::Kind::Equals: {
      SeqReader seq({}, {});
      // Equals is the only comparison with three elements: left, right, then a bool flag.
      TAVLO_READ_ASSIGN(seq, tuple_payload(std::move(payload), "Condition", "Equals", 3));
      Value v;
      C::Equals out{};
      TAVLO_READ_ASSIGN(v, seq.next());
      TAVLO_READ_ASSIGN(out.left, expression_from_value(std::move(v)));
      TAVLO_READ_ASSIGN(v, seq.next());
      TAVLO_READ_ASSIGN(out.right, expression_from_value(std::move(v)));
      TAVLO_READ_ASSIGN(v, seq.next());
      TAVLO_READ_ASSIGN(out.flag, read_bool(v));
      TAVLO_READ_CHECK(seq.finish());
      return Condition(std::move(out));
    }
    case C::Kind::Less:
      return wrap(two_expressions<C::Less>(std::move(payload), "Less"));
    case C::Kind::LessOrEqual:
      return wrap(two_expressions<C::LessOrEqual>(std::move(payload), "LessOrEqual"));
    case C::Kind::Greater:
      return wrap(two_expressions<C::Greater>(std::move(payload), "Greater"));
    case C::Kind::GreaterOrEqual:
      return wrap(two_expressions<C::GreaterOrEqual>(std::move(payload), "GreaterOrEqual"));
    case C::Kind::Between: {
      SeqReader seq({}, {});
      // Between also uses three elements, but all three are expressions.
      TAVLO_READ_ASSIGN(seq, tuple_payload(std::move(payload), "Condition", "Between", 3));
      Value v;
      C::Between out{};
      TAVLO_READ_ASSIGN(v, seq.next());
      TAVLO_READ_ASSIGN(out.first, expression_from_value(std::move(v)));
      TAVLO_READ_ASSIGN(v, seq.next());
      TAVLO_READ_ASSIGN(out.second, expression_from_value(std::move(v)));
      TAVLO_READ_ASSIGN(v, seq.next());
      TAVLO_READ_ASSIGN(out.third, expression_from_value(std::move(v)));
      TAVLO_READ_CHECK(seq.finish());
      return Condition(std::move(out));
    }
    case C::Kind::StartsWith:
      return wrap(text_test<C::StartsWith>(std::move(payload), "StartsWith"));
    case C::Kind::EndsWith:
      return wrap(text_test<C::EndsWith>(std::move(payload), "EndsWith"));
    case C::Kind::Contains:
      return wrap(text_test<C::Contains>(std::move(payload), "Contains"));
    case C::Kind::IsEmpty: {
      Value v;
      // Newtype: the payload is the bare expression, not a one-element array.
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      C::IsEmpty out{};
      TAVLO_READ_ASSIGN(out.input, expression_from_value(std::move(v)));
      return Condition(std::move(out));
    }
    case C::Kind::True:
      // True and False are unit variants; unit_payload checks that no payload came with the tag.
      TAVLO_READ_CHECK(unit_payload(std::move(payload)));
      return Condition(C::True{});
    case C::Kind::False:
      TAVLO_READ_CHECK(unit_payload(std::move(payload)));
      return Condition(C::False{});
    case C::Kind::And:
    case C::Kind::Or: {
      Value v;
      // And and Or share one reader, and `which` picks the alternative afterwards. An empty list
      // is accepted here, unlike in Coalesce.
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      std::vector<Condition> list;
      TAVLO_READ_ASSIGN(list, condition_list_from_value(std::move(v)));
      if (which == static_cast<std::size_t>(C::Kind::And)) return Condition(C::And{std::move(list)});
      return Condition(C::Or{std::move(list)});
    }
    case C::Kind::Not: {
      Value v;
      TAVLO_READ_ASSIGN(v, newtype_payload(std::move(payload)));
      // Recursion for the single inner condition, boxed into Not.
      auto r = condition_from_value(std::move(v));
      if (!r) return std::move(r).error();
      return Condition(C::Not{Box<Condition>(std::move(r).value())});
    }
  }
  return ReadError{"unreachable condition variant"};
}

// ---------------------------------------------------------------------------
// Text functions

ReadResult<StringFn> string_fn_from_json(EnumValue&& e) {
  std::size_t which = 0;
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kStringFnNames));
  auto& payload = e.payload;
  using S = StringFn;
  // Turns a helper's variant result into a StringFn and keeps any error.
  auto wrap = [](auto&& r) -> ReadResult<StringFn> {
    if (!r) return std::move(r).error();
    return StringFn{std::move(r).value()};
  };
  switch (static_cast<S::Kind>(which)) {
    case S::Kind::Zfill:
      // Zfill pairs input with "len"; the StripChars forms share one table keyed "chars".
      return wrap(two_boxed<S::Zfill>(std::move(payload), kZfillFields));
    case S::Kind::Uppercase:
      return wrap(one_boxed<S::Uppercase>(std::move(payload)));
    case S::Kind::Lowercase:
      return wrap(one_boxed<S::Lowercase>(std::move(payload)));
    case S::Kind::ReplaceN: {
      std::optional<Box<Expression>> input, pattern, value;
      std::optional<bool> literal;
      // n uses nested optionals like Over: a missing key and null both give no count. input,
      // pattern, value and literal are required and are checked in that order.
      std::optional<std::optional<std::int64_t>> n;
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kReplaceNFields, [&](std::size_t i, Value&& f) {
        switch (i) {
          case 0: return store(input, boxed_expression_from_value(std::move(f)));
          case 1: return store(pattern, boxed_expression_from_value(std::move(f)));
          case 2: return store(value, boxed_expression_from_value(std::move(f)));
          case 3: return store(literal, read_bool(f));
          default: return store(n, read_optional(std::move(f), [](Value x) { return read_i64(x); }));
        }
      }));
      if (!input) return missing_field("input");
      if (!pattern) return missing_field("pattern");
      if (!value) return missing_field("value");
      if (!literal) return missing_field("literal");
      return StringFn{S::ReplaceN{std::move(*input), std::move(*pattern), std::move(*value), *literal,
                                  n ? *n : std::nullopt}};
    }
    case S::Kind::StripChars:
      return wrap(two_boxed<S::StripChars>(std::move(payload), kStripCharsFields));
    case S::Kind::StripCharsEnd:
      return wrap(two_boxed<S::StripCharsEnd>(std::move(payload), kStripCharsFields));
    case S::Kind::StripCharsStart:
      return wrap(two_boxed<S::StripCharsStart>(std::move(payload), kStripCharsFields));
    case S::Kind::StripPrefix:
      return wrap(two_boxed<S::StripPrefix>(std::move(payload), kStripPrefixFields));
    case S::Kind::StripSuffix:
      return wrap(two_boxed<S::StripSuffix>(std::move(payload), kStripSuffixFields));
  }
  return ReadError{"unreachable text function variant"};
}

// ---------------------------------------------------------------------------
// Math functions and aggregate expressions

ReadResult<MathFn> math_fn_from_json(EnumValue&& e) {
  std::size_t which = 0;
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kMathFnNames));
  auto& payload = e.payload;
  using M = MathFn;
  auto wrap = [](auto&& r) -> ReadResult<MathFn> {
    if (!r) return std::move(r).error();
    return MathFn{std::move(r).value()};
  };
  switch (static_cast<M::Kind>(which)) {
    // Every single-input function is a newtype over its boxed expression.
    case M::Kind::Abs: return wrap(one_boxed<M::Abs>(std::move(payload)));
    case M::Kind::NaturalLog: return wrap(one_boxed<M::NaturalLog>(std::move(payload)));
    case M::Kind::Exp: return wrap(one_boxed<M::Exp>(std::move(payload)));
    case M::Kind::Sqrt: return wrap(one_boxed<M::Sqrt>(std::move(payload)));
    case M::Kind::Sin: return wrap(one_boxed<M::Sin>(std::move(payload)));
    case M::Kind::Cos: return wrap(one_boxed<M::Cos>(std::move(payload)));
    case M::Kind::Tan: return wrap(one_boxed<M::Tan>(std::move(payload)));
    case M::Kind::ArcSin: return wrap(one_boxed<M::ArcSin>(std::move(payload)));
    case M::Kind::ArcCos: return wrap(one_boxed<M::ArcCos>(std::move(payload)));
    case M::Kind::ArcTan: return wrap(one_boxed<M::ArcTan>(std::move(payload)));
    case M::Kind::Log: {
      std::optional<Box<Expression>> input;
      std::optional<double> base;
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kLogFields, [&](std::size_t i, Value&& f) {
        if (i == 0) return store(input, boxed_expression_from_value(std::move(f)));
        // base is read as f64, so a JSON integer is accepted only if read_f64 accepts it.
        return store(base, read_f64(f));
      }));
      if (!input) return missing_field("input");
      if (!base) return missing_field("base");
      return MathFn{M::Log{std::move(*input), *base}};
    }
    case M::Kind::Pow:
      return wrap(two_boxed<M::Pow>(std::move(payload), kPowFields));
    case M::Kind::Rank: {
      std::optional<Box<Expression>> input;
      std::optional<RankOptions> options;
      // seed is optional in the same two ways as n in ReplaceN, and is read as u64 when present.
      std::optional<std::optional<std::uint64_t>> seed;
      TAVLO_READ_CHECK(read_struct_variant(std::move(payload), kRankFields, [&](std::size_t i, Value&& f) {
        if (i == 0) return store(input, boxed_expression_from_value(std::move(f)));
        if (i == 1) return store(options, rank_options_from_value(std::move(f)));
        return store(seed, read_optional(std::move(f), [](Value x) { return read_u64(x); }));
      }));
      if (!input) return missing_field("input");
      if (!options) return missing_field("rank_options");
      return MathFn{M::Rank{std::move(*input), *options, seed ? *seed : std::nullopt}};
    }
  }
  return ReadError{"unreachable math function variant"};
}

ReadResult<AggExpression> agg_expression_from_json(EnumValue&& e) {
  std::size_t which = 0;
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kAggExpressionNames));
  auto& payload = e.payload;
  using A = AggExpression;
  auto wrap = [](auto&& r) -> ReadResult<AggExpression> {
    if (!r) return std::move(r).error();
    return AggExpression{std::move(r).value()};
  };
  switch (static_cast<A::Kind>(which)) {
    case A::Kind::Min: return wrap(min_max<A::Min>(std::move(payload)));
    case A::Kind::Max: return wrap(min_max<A::Max>(std::move(payload)));
    case A::Kind::First: return wrap(one_boxed<A::First>(std::move(payload)));
    case A::Kind::Last: return wrap(one_boxed<A::Last>(std::move(payload)));
    case A::Kind::Sum: return wrap(one_boxed<A::Sum>(std::move(payload)));
    case A::Kind::Product: return wrap(one_boxed<A::Product>(std::move(payload)));
    case A::Kind::Count:
      // Count's second element is a bool, while StandardDeviation and Variance below take a u8
      // ddof.
      return wrap(agg_tuple<A::Count>(std::move(payload), "Count", [](const Value& v) { return read_bool(v); }));
    case A::Kind::Mean: return wrap(one_boxed<A::Mean>(std::move(payload)));
    case A::Kind::Median: return wrap(one_boxed<A::Median>(std::move(payload)));
    case A::Kind::StandardDeviation:
      return wrap(agg_tuple<A::StandardDeviation>(std::move(payload), "StandardDeviation",
                                                  [](const Value& v) { return read_u8(v); }));
    case A::Kind::Variance:
      return wrap(agg_tuple<A::Variance>(std::move(payload), "Variance", [](const Value& v) { return read_u8(v); }));
    case A::Kind::Len:
      // Len is a unit variant with no input; unit_payload checks that nothing came with the tag.
      TAVLO_READ_CHECK(unit_payload(std::move(payload)));
      return AggExpression{A::Len{}};
    case A::Kind::NUnique: return wrap(one_boxed<A::NUnique>(std::move(payload)));
  }
  return ReadError{"unreachable aggregate variant"};
}

// ---------------------------------------------------------------------------
// Aggregations over one column

ReadResult<Aggregation> aggregation_from_json(EnumValue&& e) {
  std::size_t which = 0;
  TAVLO_READ_ASSIGN(which, match_variant(e.name, kAggregationNames));
  auto& payload = e.payload;
  using G = Aggregation;
  auto wrap = [](auto&& r) -> ReadResult<Aggregation> {
    if (!r) return std::move(r).error();
    return Aggregation{std::move(r).value()};
  };
  switch (static_cast<G::Kind>(which)) {
    // Single-column aggregations are newtypes over one node reference; the three weighted forms
    // are struct variants with value and weight.
    case G::Kind::Sum: return wrap(one_node_ref<G::Sum>(std::move(payload)));
    case G::Kind::Avg: return wrap(one_node_ref<G::Avg>(std::move(payload)));
    case G::Kind::Median: return wrap(one_node_ref<G::Median>(std::move(payload)));
    case G::Kind::WeightedSum: return wrap(weighted<G::WeightedSum>(std::move(payload)));
    case G::Kind::WeightedAvg: return wrap(weighted<G::WeightedAvg>(std::move(payload)));
    case G::Kind::WeightedMedian: return wrap(weighted<G::WeightedMedian>(std::move(payload)));
    case G::Kind::Unique: return wrap(one_node_ref<G::Unique>(std::move(payload)));
  }
  return ReadError{"unreachable aggregation variant"};
}

ReadResult<Aggregation> aggregation_from_value(Value v) {
  // Same split-then-dispatch as the other unions.
  auto e = split_enum_value(std::move(v));
  if (!e) return std::move(e).error();
  return aggregation_from_json(std::move(e).value());
}

ReadResult<std::vector<Aggregation>> aggregation_list_from_value(Value v) {
  return read_list<Aggregation>(std::move(v), [](Value x) { return aggregation_from_value(std::move(x)); });
}

// ---------------------------------------------------------------------------
// Unit enumerations

ReadResult<BinaryOperator> binary_operator_from_value(Value v) {
  // Each unit enumeration is a bare name string matched against its table, and the index is cast
  // to the enum.
  return unit_enum<BinaryOperator>(std::move(v), kBinaryOperatorNames);
}
ReadResult<RoundMode> round_mode_from_value(Value v) { return unit_enum<RoundMode>(std::move(v), kRoundModeNames); }
ReadResult<WindowMapping> window_mapping_from_value(Value v) {
  return unit_enum<WindowMapping>(std::move(v), kWindowMappingNames);
}
ReadResult<RankMethod> rank_method_from_value(Value v) { return unit_enum<RankMethod>(std::move(v), kRankMethodNames); }

// ---------------------------------------------------------------------------
// Records

ReadResult<RuleSet> rule_set_from_value(Value v) {
  std::optional<std::vector<Rule>> rules;
  std::optional<Expression> default_value;
  // "RuleSet" names the record in error messages. Index 0 reads the rules list; the key "default"
  // fills default_value.
  TAVLO_READ_CHECK(read_record(std::move(v), "RuleSet", kRuleSetFields, [&](std::size_t i, Value&& f) {
    if (i == 0)
      return store(rules, read_list<Rule>(std::move(f), [](Value x) { return rule_from_value(std::move(x)); }));
    return store(default_value, expression_from_value(std::move(f)));
  }));
  if (!rules) return missing_field("rules");
  if (!default_value) return missing_field("default");
  return RuleSet{std::move(*rules), std::move(*default_value)};
}

ReadResult<Rule> rule_from_value(Value v) {
  std::optional<Condition> condition;
  std::optional<Expression> on_match;
  std::optional<std::int32_t> priority;
  // The return type is explicit because the last branch assigns priority and returns an empty
  // status, while the others return store's result. A missing priority key leaves it unset, and
  // null also reads as unset, so neither is an error.
  TAVLO_READ_CHECK(read_record(std::move(v), "Rule", kRuleFields, [&](std::size_t i, Value&& f) -> ReadStatus {
    if (i == 0) return store(condition, condition_from_value(std::move(f)));
    if (i == 1) return store(on_match, expression_from_value(std::move(f)));
    TAVLO_READ_ASSIGN(priority, read_optional(std::move(f), [](Value x) { return read_i32(x); }));
    return {};
  }));
  if (!condition) return missing_field("condition");
  if (!on_match) return missing_field("on_match");
  return Rule{std::move(*condition), std::move(*on_match), priority};
}

ReadResult<SortOptions> sort_options_from_value(Value v) {
  // The three flags are filled by field index, and the loop reports the first missing one in table
  // order: descending, nulls_last, maintain_order.
  std::optional<bool> flags[3];
  TAVLO_READ_CHECK(read_record(std::move(v), "SortOptions", kSortOptionsFields,
                               [&](std::size_t i, Value&& f) { return store(flags[i], read_bool(f)); }));
  for (std::size_t i = 0; i < 3; ++i)
    if (!flags[i]) return missing_field(kSortOptionsFields[i]);
  return SortOptions{*flags[0], *flags[1], *flags[2]};
}

ReadResult<RankOptions> rank_options_from_value(Value v) {
  std::optional<RankMethod> method;
  std::optional<bool> descending;
  TAVLO_READ_CHECK(read_record(std::move(v), "RankOptions", kRankOptionsFields, [&](std::size_t i, Value&& f) {
    // method is matched against kRankMethodNames; any other index is the descending bool.
    if (i == 0) return store(method, rank_method_from_value(std::move(f)));
    return store(descending, read_bool(f));
  }));
  if (!method) return missing_field("method");
  if (!descending) return missing_field("descending");
  return RankOptions{*method, *descending};
}

ReadResult<SortBy> sort_by_from_value(Value v) {
  std::optional<Expression> by;
  std::optional<bool> descending, nulls_last;
  TAVLO_READ_CHECK(read_record(std::move(v), "SortBy", kSortByFields, [&](std::size_t i, Value&& f) {
    if (i == 0) return store(by, expression_from_value(std::move(f)));
    // Index 1 fills descending and 2 fills nulls_last; both are plain bools after the sort
    // expression.
    return store(i == 1 ? descending : nulls_last, read_bool(f));
  }));
  if (!by) return missing_field("by");
  if (!descending) return missing_field("descending");
  if (!nulls_last) return missing_field("nulls_last");
  return SortBy{std::move(*by), *descending, *nulls_last};
}

ReadResult<std::vector<SortBy>> sort_by_list_from_value(Value v) {
  // Each element is a full SortBy record; the result keeps the order of the list.
  return read_list<SortBy>(std::move(v), [](Value x) { return sort_by_from_value(std::move(x)); });
}

}  // namespace tavlo
