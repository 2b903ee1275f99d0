/*
 * Renders the expression model as one line of debug text, appending to a string the caller owns.
 * Record and Tuple are small writers: each writes its opening as soon as it is built, returns the
 * same string for every field or element so the value is written in place, and closes on end().
 * Each fmt_debug_* function takes its variant's name from a names table indexed by the payload's
 * alternative index, then dispatches with std::visit over Overloaded to the lambda for that
 * alternative, recursing into nested expressions, conditions and records. The debug_string
 * overloads run the same functions into a fresh string.
 */
#include "dsl/expression_debug.h"

#include <charconv>
#include <variant>

#include "dsl/overloaded.h"
#include "text/debug_quote.h"
#include "text/float_text.h"

namespace tavlo {
namespace {

// `Name { a: .., b: .. }`
class Record {
 public:
  // Writes `Name { ` at once, so the order in which Records are built and fields are requested is
  // the order of the text; a record with no fields comes out as `Name {  }`.
  Record(std::string& out, std::string_view name) : out_(out) {
    out_.append(name);
    out_.append(" { ");
  }
  // Puts a comma before every field but the first, then returns the shared string so the caller
  // appends the value right away, before requesting the next field; e.g. field("a") then
  // field("b") give `N { a: ..., b: ...`.
  std::string& field(std::string_view name) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    return out_;
  }
  // Nothing closes the record automatically, so each caller calls end() after its last field.
  void end() { out_.append(" }"); }

 private:
  // Refers to the caller's buffer, so a Record must not outlive it.
  std::string& out_;
  bool first_ = true;
};

// `Name(a, b)`; an empty name gives a bare parenthesised tuple.
class Tuple {
 public:
  // An empty name writes just `(`, which gives the bare pairs used for the Over order_by and for
  // level-operation entries.
  Tuple(std::string& out, std::string_view name) : out_(out) {
    out_.append(name);
    out_.push_back('(');
  }
  // Works like Record::field without a key: two next() calls give `Name(a, b)`, and no call gives
  // `Name()`.
  std::string& next() {
    if (!first_) out_.append(", ");
    first_ = false;
    return out_;
  }
  void end() { out_.push_back(')'); }

 private:
  std::string& out_;
  bool first_ = true;
};

void fmt_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

template <class I>
void fmt_int(std::string& out, I v) {
  // 24 bytes hold any 64-bit integer in decimal, which is at most 20 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // Only the characters up to r.ptr are appended; the buffer is never null-terminated.
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void fmt_text(std::string& out, std::string_view s) { append_debug_quoted(out, s); }

// Brackets the items and separates them with commas, passing each to `each`; an empty vector gives
// `[]`.
template <class T, class F>
void fmt_list(std::string& out, const std::vector<T>& items, F&& each) {
  out.push_back('[');
  bool first = true;
  for (const T& item : items) {
    if (!first) out.append(", ");
    first = false;
    each(out, item);
  }
  out.push_back(']');
}

// An empty optional prints `None`; a value is wrapped, e.g. a seed of 7 gives `Some(7)`.
template <class T, class F>
void fmt_optional(std::string& out, const std::optional<T>& v, F&& each) {
  if (!v) {
    out.append("None");
    return;
  }
  out.append("Some(");
  each(out, *v);
  out.push_back(')');
}

void fmt_expr_list(std::string& out, const std::vector<Expression>& list) {
  fmt_list(out, list, [](std::string& o, const Expression& e) { fmt_debug_expression(o, e); });
}

// `Name(expr)` for a variant holding one boxed input.
template <class T>
void boxed_input(std::string& out, std::string_view name, const T& v) {
  // Expects the alternative to have a boxed `input` and dereferences it, so every alternative sent
  // here must carry one.
  Tuple t(out, name);
  fmt_debug_expression(t.next(), *v.input);
  t.end();
}

}  // namespace

// ---- Expression ----------------------------------------------------------------

void fmt_debug_expression(std::string& out, const Expression& e) {
  // The names table is indexed by the payload's alternative index, so its entries must stay in the
  // same order as the Expression::Payload alternatives.
  const std::string_view name = kExpressionNames[e.payload().index()];
  // There is a lambda for each alternative and no catch-all, so an alternative added to the
  // payload without a lambda here fails to compile.
  std::visit(
      Overloaded{
          [&](const Expression::StringConcat& v) {
            Record r(out, name);
            // Fields appear in this fixed order: the list, then the quoted separator, then the
            // flag.
            fmt_expr_list(r.field("expressions"), v.expressions);
            fmt_text(r.field("separator"), v.separator);
            fmt_bool(r.field("ignore_nulls"), v.ignore_nulls);
            r.end();
          },
          [&](const Expression::Coalesce& v) {
            // Coalesce is a tuple variant with one element, the bracketed expression list.
            Tuple t(out, name);
            fmt_expr_list(t.next(), v.expressions);
            t.end();
          },
          [&](const Expression::Null& v) { boxed_input(out, name, v); },
          [&](const Expression::BinaryExpression& v) {
            Record r(out, name);
            // The operator is written by name, without quotes.
            r.field("operator").append(binary_operator_name(v.op));
            fmt_debug_expression(r.field("left"), *v.left);
            fmt_debug_expression(r.field("right"), *v.right);
            r.end();
          },
          [&](const MathFn& v) {
            Tuple t(out, name);
            fmt_debug_math_fn(t.next(), v);
            t.end();
          },
          [&](const AggExpression& v) {
            Tuple t(out, name);
            fmt_debug_agg_expression(t.next(), v);
            t.end();
          },
          [&](const PredicateValue& v) {
            Tuple t(out, name);
            fmt_debug_predicate_value(t.next(), v);
            t.end();
          },
          [&](const Expression::Round& v) {
            Record r(out, name);
            fmt_debug_expression(r.field("input"), *v.input);
            fmt_int(r.field("decimals"), v.decimals);
            // The round mode goes in by name, unquoted, after the input and the decimals.
            r.field("round_mode").append(round_mode_name(v.round_mode));
            r.end();
          },
          [&](const Expression::RowNumber& v) {
            Record r(out, name);
            fmt_int(r.field("offset"), v.offset);
            r.end();
          },
          [&](const Expression::Sort& v) {
            Record r(out, name);
            fmt_debug_expression(r.field("input"), *v.input);
            fmt_debug_sort_options(r.field("sort_options"), v.sort_options);
            r.end();
          },
          [&](const Expression::Over& v) {
            Record r(out, name);
            fmt_debug_expression(r.field("input"), *v.input);
            // Present partition expressions print as `Some([..])`; otherwise as `None`.
            fmt_optional(r.field("partition_by"), v.partition_by,
                         [](std::string& o, const std::vector<Expression>& l) { fmt_expr_list(o, l); });
            fmt_optional(r.field("order_by"), v.order_by,
                         [](std::string& o, const Expression::OrderBy& ob) {
                           // The order-by prints as a bare pair inside Some, e.g. `Some(([..],
                           // SortOptions { .. }))`.
                           Tuple pair(o, "");
                           fmt_expr_list(pair.next(), ob.expressions);
                           fmt_debug_sort_options(pair.next(), ob.sort_options);
                           pair.end();
                         });
            // The window mapping is written by name, as the last field.
            r.field("options").append(window_mapping_name(v.options));
            r.end();
          },
          [&](const Box<RuleSet>& v) {
            Tuple t(out, name);
            fmt_debug_rule_set(t.next(), *v);
            t.end();
          },
          [&](const Box<Condition>& v) {
            Tuple t(out, name);
            fmt_debug_condition(t.next(), *v);
            t.end();
          },
          [&](const StringFn& v) {
            Tuple t(out, name);
            fmt_debug_string_fn(t.next(), v);
            t.end();
          },
      },
      e.payload());
}

// ---- Condition -------------------------------------------------------------------

void fmt_debug_condition(std::string& out, const Condition& c) {
  // Uses the same index rule as expressions: kConditionNames must follow the order of the
  // Condition::Payload alternatives.
  const std::string_view name = kConditionNames[c.payload().index()];
  // Takes pointers because an initializer_list cannot hold references; it prints each expression
  // as one tuple element in list order, e.g. Between gives `Name(first, second, third)`.
  auto exprs = [&](std::initializer_list<const Expression*> list) {
    Tuple t(out, name);
    for (const Expression* e : list) fmt_debug_expression(t.next(), *e);
    t.end();
  };
  // Shared by the three text tests: the input expression, then the quoted text, then the flag.
  auto text_test = [&](const Expression& input, const std::string& text, bool flag) {
    Tuple t(out, name);
    fmt_debug_expression(t.next(), input);
    fmt_text(t.next(), text);
    fmt_bool(t.next(), flag);
    t.end();
  };
  // And and Or print as `Name([c1, c2])`, recursing into each sub-condition.
  auto conds = [&](const std::vector<Condition>& list) {
    Tuple t(out, name);
    fmt_list(t.next(), list, [](std::string& o, const Condition& x) { fmt_debug_condition(o, x); });
    t.end();
  };
  // The comparisons other than Equals share exprs, the three text tests share text_test, and True
  // and False print only their name, with no parentheses.
  std::visit(Overloaded{
                 [&](const Condition::Equals& v) {
                   Tuple t(out, name);
                   fmt_debug_expression(t.next(), v.left);
                   fmt_debug_expression(t.next(), v.right);
                   // Unlike the other comparisons, Equals also prints its flag as a third element.
                   fmt_bool(t.next(), v.flag);
                   t.end();
                 },
                 [&](const Condition::Less& v) { exprs({&v.left, &v.right}); },
                 [&](const Condition::LessOrEqual& v) { exprs({&v.left, &v.right}); },
                 [&](const Condition::Greater& v) { exprs({&v.left, &v.right}); },
                 [&](const Condition::GreaterOrEqual& v) { exprs({&v.left, &v.right}); },
                 [&](const Condition::Between& v) { exprs({&v.first, &v.second, &v.third}); },
                 [&](const Condition::StartsWith& v) { text_test(v.input, v.text, v.flag); },
                 [&](const Condition::EndsWith& v) { text_test(v.input, v.text, v.flag); },
                 [&](const Condition::Contains& v) { text_test(v.input, v.text, v.flag); },
                 [&](const Condition::IsEmpty& v) { exprs({&v.input}); },
                 [&](const Condition::True&) { out.append(name); },
                 [&](const Condition::False&) { out.append(name); },
                 [&](const Condition::And& v) { conds(v.conditions); },
                 [&](const Condition::Or& v) { conds(v.conditions); },
                 [&](const Condition::Not& v) {
                   Tuple t(out, name);
                   fmt_debug_condition(t.next(), *v.input);
                   t.end();
                 },
             },
             c.payload());
}

// ---- payload unions ------------------------------------------------------------------

void fmt_debug_agg_expression(std::string& out, const AggExpression& a) {
  // kAggExpressionNames must follow the order of the AggExpression payload alternatives.
  const std::string_view name = kAggExpressionNames[a.payload.index()];
  // Min and Max are struct variants: `Name { input: .., propagate_nans: .. }`.
  auto with_nans = [&](const Box<Expression>& input, bool nans) {
    Record r(out, name);
    fmt_debug_expression(r.field("input"), *input);
    fmt_bool(r.field("propagate_nans"), nans);
    r.end();
  };
  // The ddof value is widened to unsigned before formatting; a ddof of 1 gives `Name(input, 1)`.
  auto with_small = [&](const Box<Expression>& input, std::uint8_t n) {
    Tuple t(out, name);
    fmt_debug_expression(t.next(), *input);
    fmt_int(t.next(), static_cast<unsigned>(n));
    t.end();
  };
  // The `const auto&` lambda is a template, so the exact non-template lambdas above win for their
  // types. Every other alternative reaches boxed_input and must have an `input` box. Len prints
  // only its name.
  std::visit(Overloaded{
                 [&](const AggExpression::Min& v) { with_nans(v.input, v.propagate_nans); },
                 [&](const AggExpression::Max& v) { with_nans(v.input, v.propagate_nans); },
                 [&](const AggExpression::Count& v) {
                   Tuple t(out, name);
                   fmt_debug_expression(t.next(), *v.input);
                   fmt_bool(t.next(), v.flag);
                   t.end();
                 },
                 [&](const AggExpression::StandardDeviation& v) { with_small(v.input, v.ddof); },
                 [&](const AggExpression::Variance& v) { with_small(v.input, v.ddof); },
                 [&](const AggExpression::Len&) { out.append(name); },
                 [&](const auto& v) { boxed_input(out, name, v); },
             },
             a.payload);
}

void fmt_debug_math_fn(std::string& out, const MathFn& m) {
  // kMathFnNames must follow the order of the MathFn payload alternatives; Log, Pow and Rank are
  // records, and the generic lambda prints every other alternative as `Name(input)`.
  const std::string_view name = kMathFnNames[m.payload.index()];
  std::visit(Overloaded{
                 [&](const MathFn::Log& v) {
                   Record r(out, name);
                   fmt_debug_expression(r.field("input"), *v.input);
                   // The float base goes through append_debug_float, which writes forms such as
                   // NaN, inf or 1.0.
                   append_debug_float(r.field("base"), v.base);
                   r.end();
                 },
                 [&](const MathFn::Pow& v) {
                   Record r(out, name);
                   fmt_debug_expression(r.field("input"), *v.input);
                   fmt_debug_expression(r.field("power"), *v.power);
                   r.end();
                 },
                 [&](const MathFn::Rank& v) {
                   Record r(out, name);
                   fmt_debug_expression(r.field("input"), *v.input);
                   fmt_debug_rank_options(r.field("rank_options"), v.rank_options);
                   // An absent seed prints `None`; a present one prints `Some(n)`.
                   fmt_optional(r.field("seed"), v.seed,
                                [](std::string& o, std::uint64_t s) { fmt_int(o, s); });
                   r.end();
                 },
                 [&](const auto& v) { boxed_input(out, name, v); },
             },
             m.payload);
}

void fmt_debug_string_fn(std::string& out, const StringFn& s) {
  // kStringFnNames must follow the order of the StringFn payload alternatives. This visit has no
  // catch-all, so an added alternative needs its own lambda.
  const std::string_view name = kStringFnNames[s.payload.index()];
  // Builds a two-field record whose second key is chosen by the caller, e.g. `StripPrefix { input:
  // .., prefix: .. }` when that is the name in the table.
  auto two = [&](const Box<Expression>& input, std::string_view key, const Box<Expression>& other) {
    Record r(out, name);
    fmt_debug_expression(r.field("input"), *input);
    fmt_debug_expression(r.field(key), *other);
    r.end();
  };
  std::visit(Overloaded{
                 [&](const StringFn::Zfill& v) { two(v.input, "len", v.len); },
                 [&](const StringFn::Uppercase& v) { boxed_input(out, name, v); },
                 [&](const StringFn::Lowercase& v) { boxed_input(out, name, v); },
                 [&](const StringFn::ReplaceN& v) {
                   Record r(out, name);
                   fmt_debug_expression(r.field("input"), *v.input);
                   fmt_debug_expression(r.field("pattern"), *v.pattern);
                   fmt_debug_expression(r.field("value"), *v.value);
                   fmt_bool(r.field("literal"), v.literal);
                   // The replacement count is optional and prints as `None` or `Some(n)`.
                   fmt_optional(r.field("n"), v.n, [](std::string& o, std::int64_t n) { fmt_int(o, n); });
                   r.end();
                 },
                 [&](const StringFn::StripChars& v) { two(v.input, "chars", v.chars); },
                 [&](const StringFn::StripCharsEnd& v) { two(v.input, "chars", v.chars); },
                 [&](const StringFn::StripCharsStart& v) { two(v.input, "chars", v.chars); },
                 [&](const StringFn::StripPrefix& v) { two(v.input, "prefix", v.prefix); },
                 [&](const StringFn::StripSuffix& v) { two(v.input, "suffix", v.suffix); },
             },
             s.payload);
}

void fmt_debug_predicate_value(std::string& out, const PredicateValue& v) {
  // Every alternative fills exactly one element, so next() is taken once before the visit and the
  // tuple is closed after it; e.g. an Int of 1 gives `Int(1)`.
  Tuple t(out, kPredicateValueNames[v.payload.index()]);
  std::string& o = t.next();
  std::visit(Overloaded{
                 [&](const PredicateValue::Null& x) { fmt_debug_data_type(o, x.data_type); },
                 [&](const PredicateValue::Bool& x) { fmt_bool(o, x.value); },
                 [&](const PredicateValue::Int& x) { fmt_int(o, x.value); },
                 [&](const PredicateValue::Dec& x) { append_debug_float(o, x.value); },
                 [&](const PredicateValue::String& x) { fmt_text(o, x.value); },
                 [&](const PredicateValue::Date& x) { append_iso_date(o, x.value); },
                 [&](const PredicateValue::DateTime& x) { append_iso_date_time(o, x.value); },
                 [&](const PredicateValue::Node& x) { fmt_debug_node_ref(o, x.node_ref); },
             },
             v.payload);
  t.end();
}

// ---- records ------------------------------------------------------------------------

void fmt_debug_rule(std::string& out, const Rule& rule) {
  // The condition comes first, then the result; an absent priority prints `None`.
  Record r(out, "Rule");
  fmt_debug_condition(r.field("condition"), rule.condition);
  fmt_debug_expression(r.field("on_match"), rule.on_match);
  fmt_optional(r.field("priority"), rule.priority, [](std::string& o, std::int32_t p) { fmt_int(o, p); });
  r.end();
}

void fmt_debug_rule_set(std::string& out, const RuleSet& rs) {
  // The field key is `default`, even though the member is default_value.
  Record r(out, "RuleSet");
  fmt_list(r.field("rules"), rs.rules, [](std::string& o, const Rule& x) { fmt_debug_rule(o, x); });
  fmt_debug_expression(r.field("default"), rs.default_value);
  r.end();
}

void fmt_debug_sort_options(std::string& out, const SortOptions& so) {
  // The three flags come in this fixed order.
  Record r(out, "SortOptions");
  fmt_bool(r.field("descending"), so.descending);
  fmt_bool(r.field("nulls_last"), so.nulls_last);
  fmt_bool(r.field("maintain_order"), so.maintain_order);
  r.end();
}

void fmt_debug_rank_options(std::string& out, const RankOptions& ro) {
  Record r(out, "RankOptions");
  // The rank method is written by name, unquoted.
  r.field("method").append(rank_method_name(ro.method));
  fmt_bool(r.field("descending"), ro.descending);
  r.end();
}

void fmt_debug_sort_by(std::string& out, const SortBy& s) {
  Record r(out, "SortBy");
  // The key expression comes first, then its two flags.
  fmt_debug_expression(r.field("by"), s.by);
  fmt_bool(r.field("descending"), s.descending);
  fmt_bool(r.field("nulls_last"), s.nulls_last);
  r.end();
}

void fmt_debug_aggregation(std::string& out, const Aggregation& a) {
  // kAggregationNames must follow the order of the Aggregation payload alternatives; the three
  // weighted ones share a value/weight record.
  const std::string_view name = kAggregationNames[a.payload.index()];
  auto weighted = [&](const NodeRef& value, const NodeRef& weight) {
    Record r(out, name);
    fmt_debug_node_ref(r.field("value"), value);
    fmt_debug_node_ref(r.field("weight"), weight);
    r.end();
  };
  std::visit(Overloaded{
                 [&](const Aggregation::WeightedSum& v) { weighted(v.value, v.weight); },
                 [&](const Aggregation::WeightedAvg& v) { weighted(v.value, v.weight); },
                 [&](const Aggregation::WeightedMedian& v) { weighted(v.value, v.weight); },
                 [&](const auto& v) {
                   // Every non-weighted aggregation reaches this lambda and must have a `column`
                   // NodeRef; it prints as `Name(NodeRef(..))`.
                   Tuple t(out, name);
                   fmt_debug_node_ref(t.next(), v.column);
                   t.end();
                 },
             },
             a.payload);
}

void fmt_debug_data_type(std::string& out, DataType t) { out.append(data_type_name(t)); }

void fmt_debug_node_name(std::string& out, const NodeName& n) {
  Record r(out, "NodeName");
  // The name is quoted through its view, e.g. `NodeName { name: "x" }`.
  fmt_text(r.field("name"), n.name.view());
  r.end();
}

void fmt_debug_column_name(std::string& out, const ColumnName& n) {
  Record r(out, "ColumnName");
  fmt_text(r.field("name"), n.name.view());
  r.end();
}

void fmt_debug_node_ref(std::string& out, const NodeRef& ref) {
  Tuple t(out, "NodeRef");
  // A tuple of the node name record, then the column name record.
  fmt_debug_node_name(t.next(), ref.node_name);
  fmt_debug_column_name(t.next(), ref.column_name);
  t.end();
}

void fmt_debug_node_name_vec(std::string& out, const std::vector<NodeName>& names) {
  // Prints a bracketed list, and an empty vector gives `[]`; the next three functions follow the
  // same pattern for their own types.
  fmt_list(out, names, [](std::string& o, const NodeName& n) { fmt_debug_node_name(o, n); });
}

void fmt_debug_node_ref_vec(std::string& out, const std::vector<NodeRef>& refs) {
  fmt_list(out, refs, [](std::string& o, const NodeRef& r) { fmt_debug_node_ref(o, r); });
}

void fmt_debug_aggregation_vec(std::string& out, const std::vector<Aggregation>& aggs) {
  fmt_list(out, aggs, [](std::string& o, const Aggregation& a) { fmt_debug_aggregation(o, a); });
}

void fmt_debug_sort_by_vec(std::string& out, const std::vector<SortBy>& keys) {
  fmt_list(out, keys, [](std::string& o, const SortBy& s) { fmt_debug_sort_by(o, s); });
}

void fmt_debug_option_string(std::string& out, const std::optional<std::string>& text) {
  // Absent text prints `None`; present text prints quoted inside `Some(..)`.
  fmt_optional(out, text, [](std::string& o, const std::string& s) { fmt_text(o, s); });
}

// ---- level operations ----------------------------------------------------------------

void fmt_debug_level_operation(std::string& out, const LevelOperation& op) {
  // kLevelOperationNames must follow the order of the LevelOperation payload alternatives. Sort
  // and Filter are tuples, and Limit is a record.
  const std::string_view name = kLevelOperationNames[op.payload.index()];
  std::visit(Overloaded{
                 [&](const LevelOperation::Sort& v) {
                   Tuple t(out, name);
                   fmt_debug_sort_by_vec(t.next(), v.sort_by);
                   t.end();
                 },
                 [&](const LevelOperation::Filter& v) {
                   Tuple t(out, name);
                   fmt_debug_condition(t.next(), v.condition);
                   t.end();
                 },
                 [&](const LevelOperation::Limit& v) {
                   Record r(out, name);
                   // Offset and limit are each optional, e.g. `Limit { offset: None, limit:
                   // Some(5) }`.
                   fmt_optional(r.field("offset"), v.offset, [](std::string& o, std::int64_t x) { fmt_int(o, x); });
                   fmt_optional(r.field("limit"), v.limit, [](std::string& o, std::uint32_t x) { fmt_int(o, x); });
                   r.end();
                 },
             },
             op.payload);
}

void fmt_debug_level_operation_entry(std::string& out, const LevelOperationEntry& entry) {
  // An entry is a bare pair of the level range and the operation.
  Tuple pair(out, "");
  // A present range prints as `start..end` inside Some, e.g. `Some(0..2)`; an absent range prints
  // `None`.
  fmt_optional(pair.next(), entry.levels, [](std::string& o, const LevelRange& range) {
    fmt_int(o, range.start);
    o.append("..");
    fmt_int(o, range.end);
  });
  fmt_debug_level_operation(pair.next(), entry.operation);
  pair.end();
}

void fmt_debug_level_operation_entries(std::string& out,
                                       const std::vector<LevelOperationEntry>& entries) {
  // Prints a bracketed list of entry pairs, one per element in order.
  fmt_list(out, entries,
           [](std::string& o, const LevelOperationEntry& e) { fmt_debug_level_operation_entry(o, e); });
}

// ---- whole texts -----------------------------------------------------------------------

std::string debug_string(const Expression& e) {
  // Each whole-text overload starts from an empty string, so the result holds only this value's
  // text.
  std::string out;
  fmt_debug_expression(out, e);
  return out;
}

std::string debug_string(const Condition& c) {
  std::string out;
  fmt_debug_condition(out, c);
  return out;
}

std::string debug_string(const NodeRef& r) {
  std::string out;
  fmt_debug_node_ref(out, r);
  return out;
}

}  // namespace tavlo
