// Writing, reading and writing again: generated model values and graphs come
// back as the same bytes (and equal values), in both layouts. The three known
// asymmetries are shown on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "dsl/expression_json.h"
#include "dsl/expression_read.h"
#include "dsl/node_group.h"
#include "node_serialization/graph_reader.h"
#include "node_serialization/graph_writer.h"

namespace tavlo {
namespace {

// ---------------------------------------------------------------------------
// A node group for the graphs: {"refs": [...]}.

class PairGroup : public GenericNode {
 public:
  // Holds a list of node references so the round-trip graphs contain a generic group alongside the
  // built-in node types; expand yields no nodes, so only the refs matter to writing and reading.
  explicit PairGroup(std::vector<NodeRef> refs) : refs_(std::move(refs)) {}
  std::vector<Node> expand(const NodeName&) const override { return {}; }
  void debug_text(std::string& out) const override { out += "PairGroup"; }
  // Visits the stored references in their stored order; the mutable variant on the next method
  // hands out each one for in-place change.
  void visit_node_refs(const NodeRefVisit& v) const override {
    for (const auto& r : refs_) v(r);
  }
  void visit_node_refs_mut(const NodeRefVisitorMut& v) override {
    for (auto& r : refs_) v(r);
  }
  // The copy carries the same refs, so a cloned group writes the same JSON as the original.
  std::unique_ptr<GenericNode> clone_group() const override { return std::make_unique<PairGroup>(refs_); }
  GroupTypeIdentity type_identity() const noexcept override { return {0x70616972, 2}; }
  // Writes a record named "PairGroup" whose only field is "refs", the field read_pair_group looks
  // up; returning nullopt reports that writing succeeded.
  std::optional<GroupWriteError> write_json_fields(RecordWriter& out) const override {
    out.begin_record("PairGroup", 1);
    serialize_node_refs(out.field("refs"), refs_);
    out.end_record();
    return std::nullopt;
  }
  std::string_view kind_name() const noexcept override { return "PairGroup"; }

 private:
  std::vector<NodeRef> refs_;
};

// Reads the spec back into a PairGroup. A non-object spec and an object without "refs" both give
// "missing field `refs`". An error from read_node_ref_list passes its message through unchanged.
// Success returns the group with an empty message.
NodeGroupReadResult read_pair_group(json::Value spec) {
  json::Value* refs = spec.is_object() ? spec.as_object().find("refs") : nullptr;
  if (!refs) return {nullptr, "missing field `refs`"};
  auto r = read_node_ref_list(std::move(*refs));
  if (!r) return {nullptr, r.error().message};
  return {std::make_unique<PairGroup>(std::move(r).value()), {}};
}

// A namespace-scope registration, so it is made before any test runs; the name must be the one
// write_json_fields puts on the record, or the written graphs could not be read back.
const NodeGroupRegistration kPairGroup("PairGroup", read_pair_group);

// ---------------------------------------------------------------------------
// Generators. Values avoid the three asymmetries: no empty Coalesce, only
// finite floats, and no reference with an empty node name and a different
// column name.

class Gen {
 public:
  // A fixed seed gives the same sequence every run, so a failing case can be reproduced by
  // rerunning the test.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n-1 inclusive, so n must be at least 1; pick(3) gives 0, 1 or 2.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool flip() { return pick(2) == 0; }

  // Joins 0 to 3 pieces, so the empty string comes up often. The pieces cover quotes, a backslash,
  // tab, newline, a control byte, multibyte UTF-8, a character outside the basic plane and a
  // zero-width space, which exercises every escaping path of the writer.
  std::string text() {
    static const char* const kPieces[] = {"a", "b", "col", "x y", "\"q\"", "back\\slash", "tab\t", "nl\n",
                                          "\x01", "é", "日本", "😀", "\u200b", "", "0", "-"};
    std::string s;
    int n = pick(4);
    for (int i = 0; i < n; ++i) s += kPieces[pick(std::size(kPieces))];
    return s;
  }
  SharedName name() { return SharedName(text()); }

  // Only three shapes. In the first, node and column names are equal, even when both are empty. In
  // the second, the "n" prefix keeps the node name non-empty. The third uses the fixed "__LEFT__"
  // node. None of them gives an empty node name with a different column, which would not read back
  // equal.
  NodeRef node_ref() {
    SharedName column = name();
    switch (pick(3)) {
      case 0: return NodeRef{NodeName{column}, ColumnName{column}};
      case 1: return NodeRef{NodeName{SharedName(std::string("n").append(text()))}, ColumnName{column}};
      default: return NodeRef{NodeName{SharedName("__LEFT__")}, ColumnName{column}};
    }
  }

  // The two int64 extremes and zero test the edges of number writing and parsing; the other two
  // fifths of the draws are ordinary values.
  std::int64_t integer() {
    switch (pick(5)) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return std::numeric_limits<std::int64_t>::max();
      case 2: return 0;
      default: return std::uniform_int_distribution<std::int64_t>(-1000000, 1000000)(rng_);
    }
  }

  // Fixed cases include negative zero, which must keep its sign, 5e-324 as the smallest subnormal,
  // and 0.1, which has no exact binary form. The default case joins two 32-bit mt19937 draws into
  // an arbitrary 64-bit pattern. It draws again until the result is finite, because NaN and the
  // infinities are written as null.
  double real() {
    switch (pick(8)) {
      case 0: return -0.0;
      case 1: return 1e300;
      case 2: return 5e-324;
      case 3: return 0.1;
      case 4: return 1e16;
      case 5: return -123.456;
      default: {
        double d;
        do {
          std::uint64_t bits = rng_() | (std::uint64_t{rng_()} << 32);
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return d;
      }
    }
  }

  // Casts 0 to 5 straight to the enum, so every generated type is one of its first six values.
  DataType data_type() { return static_cast<DataType>(pick(6)); }

  // A quarter of the years span -9999 to 9999, the rest 1900 to 2100. The day is drawn from 1 to
  // days_in_month(year, month), so every date is valid for its month.
  CivilDate date() {
    std::int32_t year = pick(4) == 0 ? std::uniform_int_distribution<std::int32_t>(-9999, 9999)(rng_)
                                     : std::uniform_int_distribution<std::int32_t>(1900, 2100)(rng_);
    auto month = static_cast<std::uint8_t>(1 + pick(12));
    auto day = static_cast<std::uint8_t>(1 + pick(static_cast<int>(days_in_month(year, month))));
    return CivilDate{year, month, day};
  }

  // One branch for each literal kind. A DateTime has either zero nanoseconds or a value below
  // 1000000000, so both the whole-second and fractional-second forms appear.
  PredicateValue literal() {
    using P = PredicateValue;
    switch (pick(8)) {
      case 0: return P{P::Null{data_type()}};
      case 1: return P{P::Bool{flip()}};
      case 2: return P{P::Int{integer()}};
      case 3: return P{P::Dec{real()}};
      case 4: return P{P::String{text()}};
      case 5: return P{P::Date{date()}};
      case 6:
        return P{P::DateTime{CivilDateTime{date(), static_cast<std::uint8_t>(pick(24)), static_cast<std::uint8_t>(pick(60)),
                                           static_cast<std::uint8_t>(pick(60)),
                                           flip() ? 0u : static_cast<std::uint32_t>(rng_() % 1000000000u)}}};
      default: return P{P::Node{node_ref()}};
    }
  }

  SortOptions sort_options() { return SortOptions{flip(), flip(), flip()}; }

  Box<Expression> boxed(int depth) { return Box<Expression>(expression(depth)); }

  // Returns min plus 0 to 2 elements. Callers pass min = 1 for Coalesce, so an empty Coalesce,
  // which reading refuses, is never produced.
  std::vector<Expression> expressions(int depth, int min = 0) {
    std::vector<Expression> v;
    int n = min + pick(3);
    for (int i = 0; i < n; ++i) v.push_back(expression(depth));
    return v;
  }

  MathFn math(int d) {
    using M = MathFn;
    switch (pick(13)) {
      case 0: return M{M::Abs{boxed(d)}};
      case 1: return M{M::NaturalLog{boxed(d)}};
      case 2: return M{M::Exp{boxed(d)}};
      case 3: return M{M::Log{boxed(d), real()}};
      case 4: return M{M::Pow{boxed(d), boxed(d)}};
      case 5: return M{M::Sqrt{boxed(d)}};
      case 6: return M{M::Sin{boxed(d)}};
      case 7: return M{M::Cos{boxed(d)}};
      case 8: return M{M::Tan{boxed(d)}};
      case 9: return M{M::ArcSin{boxed(d)}};
      case 10: return M{M::ArcCos{boxed(d)}};
      case 11: return M{M::ArcTan{boxed(d)}};
      // The optional Rank seed is absent, uint64 max, or a 32-bit draw, so the unsigned top of the
      // range is covered.
      default: {
        std::optional<std::uint64_t> seed;
        if (flip()) seed = flip() ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{rng_()};
        return M{M::Rank{boxed(d), RankOptions{static_cast<RankMethod>(pick(6)), flip()}, seed}};
      }
    }
  }

  AggExpression agg(int d) {
    using A = AggExpression;
    switch (pick(13)) {
      case 0: return A{A::Min{boxed(d), flip()}};
      case 1: return A{A::Max{boxed(d), flip()}};
      case 2: return A{A::First{boxed(d)}};
      case 3: return A{A::Last{boxed(d)}};
      case 4: return A{A::Sum{boxed(d)}};
      case 5: return A{A::Product{boxed(d)}};
      case 6: return A{A::Count{boxed(d), flip()}};
      case 7: return A{A::Mean{boxed(d)}};
      case 8: return A{A::Median{boxed(d)}};
      // pick(256) covers the full uint8 range of the degrees-of-freedom field.
      case 9: return A{A::StandardDeviation{boxed(d), static_cast<std::uint8_t>(pick(256))}};
      case 10: return A{A::Variance{boxed(d), static_cast<std::uint8_t>(pick(256))}};
      case 11: return A{A::Len{}};
      default: return A{A::NUnique{boxed(d)}};
    }
  }

  StringFn string_fn(int d) {
    using S = StringFn;
    switch (pick(9)) {
      case 0: return S{S::Zfill{boxed(d), boxed(d)}};
      case 1: return S{S::Uppercase{boxed(d)}};
      case 2: return S{S::Lowercase{boxed(d)}};
      case 3: {
        std::optional<std::int64_t> n;
        if (flip()) n = integer();
        return S{S::ReplaceN{boxed(d), boxed(d), boxed(d), flip(), n}};
      }
      case 4: return S{S::StripChars{boxed(d), boxed(d)}};
      case 5: return S{S::StripCharsEnd{boxed(d), boxed(d)}};
      case 6: return S{S::StripCharsStart{boxed(d), boxed(d)}};
      case 7: return S{S::StripPrefix{boxed(d), boxed(d)}};
      default: return S{S::StripSuffix{boxed(d), boxed(d)}};
    }
  }

  // depth bounds the recursion. Each child gets depth - 1, and at depth 0 only True or False are
  // returned, so a tree is never deeper than its starting depth. And/Or may get an empty list.
  Condition condition(int depth) {
    using C = Condition;
    int d = depth - 1;
    if (depth <= 0) return flip() ? Condition(C::True{}) : Condition(C::False{});
    switch (pick(15)) {
      case 0: return C::Equals{expression(d), expression(d), flip()};
      case 1: return C::Less{expression(d), expression(d)};
      case 2: return C::LessOrEqual{expression(d), expression(d)};
      case 3: return C::Greater{expression(d), expression(d)};
      case 4: return C::GreaterOrEqual{expression(d), expression(d)};
      case 5: return C::Between{expression(d), expression(d), expression(d)};
      case 6: return C::StartsWith{expression(d), text(), flip()};
      case 7: return C::EndsWith{expression(d), text(), flip()};
      case 8: return C::Contains{expression(d), text(), flip()};
      case 9: return C::IsEmpty{expression(d)};
      case 10: return C::True{};
      case 11: return C::False{};
      case 12: return C::And{conditions(d)};
      case 13: return C::Or{conditions(d)};
      default: return C::Not{Box<Condition>(condition(d))};
    }
  }
  std::vector<Condition> conditions(int d) {
    std::vector<Condition> v;
    int n = pick(3);
    for (int i = 0; i < n; ++i) v.push_back(condition(d));
    return v;
  }

  // The default expression plus 0 to 2 rules. A priority, when present, is a 32-bit draw cast to
  // int32, so negative priorities occur too.
  RuleSet rule_set(int d) {
    RuleSet rs{{}, expression(d)};
    int n = pick(3);
    for (int i = 0; i < n; ++i) {
      std::optional<std::int32_t> priority;
      if (flip()) priority = static_cast<std::int32_t>(rng_());
      rs.rules.push_back(Rule{condition(d), expression(d), priority});
    }
    return rs;
  }

  // At depth 0 only leaves come out: a literal, a RowNumber or Len. Every other branch passes
  // depth - 1 down, so Gen::expression(1 + pick(5)) is at most 6 levels deep.
  Expression expression(int depth) {
    using E = Expression;
    if (depth <= 0) {
      switch (pick(3)) {
        case 0: return E(literal());
        case 1: return E(E::RowNumber{integer()});
        default: return E(AggExpression{AggExpression::Len{}});
      }
    }
    int d = depth - 1;
    switch (pick(14)) {
      case 0: return E(E::StringConcat{expressions(d), text(), flip()});
      case 1: return E(E::Coalesce{expressions(d, 1)});
      case 2: return E(E::Null{boxed(d)});
      case 3: return E(E::BinaryExpression{static_cast<BinaryOperator>(pick(4)), boxed(d), boxed(d)});
      case 4: return E(math(d));
      case 5: return E(agg(d));
      case 6: return E(literal());
      // The rounding digits take the whole uint32 range, not just plausible values.
      case 7: return E(E::Round{boxed(d), static_cast<std::uint32_t>(rng_()), static_cast<RoundMode>(pick(2))});
      case 8: return E(E::RowNumber{integer()});
      case 9: return E(E::Sort{boxed(d), sort_options()});
      // Partition and order are each present or absent independently, so all four combinations get
      // written and read.
      case 10: {
        std::optional<std::vector<Expression>> partition_by;
        std::optional<E::OrderBy> order_by;
        if (flip()) partition_by = expressions(d);
        if (flip()) order_by = E::OrderBy{expressions(d), sort_options()};
        return E(E::Over{boxed(d), std::move(partition_by), std::move(order_by), static_cast<WindowMapping>(pick(2))});
      }
      case 11: return E(Box<RuleSet>(rule_set(d)));
      case 12: return E(Box<Condition>(condition(d)));
      default: return E(string_fn(d));
    }
  }

  Aggregation aggregation() {
    using G = Aggregation;
    switch (pick(7)) {
      case 0: return G{G::Sum{node_ref()}};
      case 1: return G{G::Avg{node_ref()}};
      case 2: return G{G::Median{node_ref()}};
      case 3: return G{G::WeightedSum{node_ref(), node_ref()}};
      case 4: return G{G::WeightedAvg{node_ref(), node_ref()}};
      case 5: return G{G::WeightedMedian{node_ref(), node_ref()}};
      default: return G{G::Unique{node_ref()}};
    }
  }

  std::vector<NodeRef> refs() {
    std::vector<NodeRef> v;
    int n = pick(3);
    for (int i = 0; i < n; ++i) v.push_back(node_ref());
    return v;
  }
  std::optional<ColumnName> opt_column() {
    if (flip()) return std::nullopt;
    return ColumnName{name()};
  }

  // Builds arbitrary JSON for HTTP parameters. At depth 0 only pick(6) is used, which leaves out
  // arrays and objects and so ends the recursion. Case 3 shifts a 32-bit draw into the high word;
  // any draw of 2^31 or more gives a value above int64 max, testing unsigned-only integers. Object
  // keys from text() can repeat, and set then keeps one entry per key.
  json::Value param(int depth) {
    switch (depth <= 0 ? pick(6) : pick(8)) {
      case 0: return json::Value();
      case 1: return json::Value(flip());
      case 2: return json::Value(integer());
      case 3: return json::Value(std::uint64_t{rng_()} << 32);
      case 4: return json::Value(real());
      case 5: return json::Value(text());
      case 6: {
        json::Array a;
        for (int i = pick(3); i > 0; --i) a.push_back(param(depth - 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Object o;
        for (int i = pick(3); i > 0; --i) o.set(text(), param(depth - 1));
        return json::Value(std::move(o));
      }
    }
  }

  TableOperation table_operation() {
    using T = TableOperation;
    // Cases 3 and 4 share one branch, which picks Select or WithColumns inside it, so column lists
    // are drawn twice as often as the other operations.
    switch (pick(6)) {
      case 0: {
        std::vector<SortBy> keys;
        for (int i = pick(3); i > 0; --i) keys.push_back(SortBy{expression(2), flip(), flip()});
        return T{T::Sort{std::move(keys)}};
      }
      case 1: return T{T::Filter{condition(2)}};
      case 2: {
        std::optional<std::int64_t> offset;
        std::optional<std::uint32_t> limit;
        if (flip()) offset = integer();
        if (flip()) limit = static_cast<std::uint32_t>(rng_());
        return T{T::Limit{offset, limit}};
      }
      case 3:
      case 4: {
        std::vector<NamedExpression> columns;
        for (int i = pick(3); i > 0; --i) columns.emplace_back(ColumnName{name()}, expression(2));
        if (pick(2) == 0) return T{T::Select{std::move(columns)}};
        return T{T::WithColumns{std::move(columns)}};
      }
      default: {
        std::optional<std::uint32_t> offset;
        if (flip()) offset = static_cast<std::uint32_t>(rng_());
        return T{T::WithRowNumber{ColumnName{name()}, offset}};
      }
    }
  }

  // One branch per node type, the last being the generic PairGroup. HTTP params use
  // insert_or_assign, so repeated keys leave one entry.
  NodeType spec() {
    switch (pick(11)) {
      case 0: return NodeType{SqlValueNode{text(), DataViewName{name()}, data_type(), opt_column()}};
      case 1: return NodeType{GraphQlArrayParam{text(), text(), DataViewName{name()}, data_type(), opt_column()}};
      case 2: {
        HttpParams params;
        for (int i = pick(4); i > 0; --i) params.insert_or_assign(text(), param(2));
        return NodeType{HttpValueNode{std::move(params), DataViewName{name()}, data_type(), ColumnName{name()}}};
      }
      case 3: {
        std::vector<NodeName> depend_on;
        for (int i = pick(3); i > 0; --i) depend_on.push_back(NodeName{name()});
        return NodeType{DerivedNode{rule_set(2), std::move(depend_on), opt_column()}};
      }
      case 4: {
        Join j;
        j.left = NodeName{name()};
        j.right = NodeName{name()};
        // Casts 0 to 6 straight to JoinMode.
        j.join_mode = static_cast<JoinMode>(pick(7));
        for (int i = pick(3); i > 0; --i) j.join_on.emplace_back(expression(1), expression(1));
        if (flip()) j.suffix = text();
        if (flip()) j.left_branch_name = NodeName{name()};
        if (flip()) j.right_branch_name = NodeName{name()};
        return NodeType{std::move(j)};
      }
      case 5: return NodeType{Fork{refs()}};
      case 6: {
        std::vector<Aggregation> aggs;
        for (int i = pick(3); i > 0; --i) aggs.push_back(aggregation());
        return NodeType{GroupBy{refs(), std::move(aggs), condition(2)}};
      }
      case 7: {
        Union u;
        for (int i = pick(3); i > 0; --i) u.inputs.push_back(NodeName{name()});
        if (flip()) {
          u.columns.emplace();
          for (int i = pick(3); i > 0; --i) u.columns->push_back(ColumnName{name()});
        }
        return NodeType{std::move(u)};
      }
      case 8: {
        Table t{refs(), {}};
        for (int i = pick(4); i > 0; --i) t.table_operations.push_back(table_operation());
        return NodeType{std::move(t)};
      }
      case 9: {
        Unpivot u;
        u.retained_columns = refs();
        for (int i = pick(3); i > 0; --i) {
          ColumnSource source = flip() ? ColumnSource{ColumnSource::ByName{node_ref()}}
                                       : ColumnSource{ColumnSource::ByDataType{data_type(), refs()}};
          u.column_mappings.push_back(ColumnMapping{std::move(source), ColumnName{name()}});
        }
        u.write_unpivoted_column_name = opt_column();
        u.write_unpivoted_column_type = opt_column();
        u.attribute_index_name = opt_column();
        u.index_name = opt_column();
        return NodeType{std::move(u)};
      }
      default: return NodeType{GenericNodeHandle(std::make_unique<PairGroup>(refs()))};
    }
  }

  // Builds 1 to 6 nodes; metadata is absent, empty, or has either or both of its fields set.
  std::vector<Node> graph() {
    std::vector<Node> nodes;
    for (int i = 1 + pick(6); i > 0; --i) {
      std::optional<NodeMetadata> metadata;
      if (flip()) {
        metadata.emplace();
        if (flip()) metadata->exclude_from_output = flip();
        if (flip()) metadata->source = text();
      }
      nodes.push_back(Node{NodeName{name()}, spec(), std::move(metadata)});
    }
    return nodes;
  }

 private:
  std::mt19937 rng_;
};

std::string write_expression(const Expression& e, json::Layout layout) { return expression_to_json(e, layout); }

// A write failure is recorded as a test failure, and the empty string comes back so the caller's
// byte comparison also fails.
std::string write_graph(const std::vector<Node>& nodes, json::Layout layout) {
  auto r = node_list_json(nodes, layout);
  EXPECT_TRUE(r) << (r ? std::string() : r.error().message);
  return r ? r.value() : std::string();
}

// A parse failure comes back as a ReadError prefixed "unparsable: ", so it is reported the same
// way as a reader error.
ReadResult<Expression> read_expression_text(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return ReadError{"unparsable: " + parsed.error.to_string()};
  return expression_from_value(std::move(parsed.value));
}

// For each expression and each layout, the written text must read back to an equal value, and
// writing that value again must give the same bytes.
TEST(RoundTrip, GeneratedExpressionsReadBackToTheSameBytes) {
  Gen gen(20261214);
  for (int i = 0; i < 400; ++i) {
    Expression original = gen.expression(1 + gen.pick(5));
    for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
      std::string first = write_expression(original, layout);
      auto back = read_expression_text(first);
      ASSERT_TRUE(back) << back.error().message << "\n" << first;
      EXPECT_EQ(back.value(), original) << first;
      EXPECT_EQ(write_expression(back.value(), layout), first);
    }
  }
}

// Both layouts are read, and each result is written again in both layouts. So compact and pretty
// text must read to the same graph, and neither layout may lose anything the other keeps.
TEST(RoundTrip, GeneratedGraphsReadBackToTheSameBytes) {
  Gen gen(7);
  for (int i = 0; i < 200; ++i) {
    std::vector<Node> original = gen.graph();
    std::string compact = write_graph(original, json::Layout::Compact);
    std::string pretty = write_graph(original, json::Layout::Pretty);
    for (const std::string* text : {&compact, &pretty}) {
      auto back = read_node_list(*text);
      ASSERT_TRUE(back) << back.error().message << "\n" << *text;
      EXPECT_EQ(back.value(), original) << *text;
      EXPECT_EQ(write_graph(back.value(), json::Layout::Compact), compact);
      EXPECT_EQ(write_graph(back.value(), json::Layout::Pretty), pretty);
    }
  }
}

// The three places where reading accepts less than writing produces.

TEST(RoundTrip, EmptyCoalesceIsWrittenButNotRead) {
  // The writer emits an empty array, but the reader needs at least one element.
  Expression e(Expression::Coalesce{{}});
  std::string text = write_expression(e, json::Layout::Compact);
  EXPECT_EQ(text, R"({"Coalesce":[]})");
  auto back = read_expression_text(text);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "Expected vector to have at least one element");
}

// NaN and both infinities all write as null, so the value is lost. Reading refuses null where a
// float is needed.
TEST(RoundTrip, NonFiniteFloatsAreWrittenAsNullAndRefused) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Expression e(PredicateValue{PredicateValue::Dec{d}});
    std::string text = write_expression(e, json::Layout::Compact);
    EXPECT_EQ(text, R"({"Value":{"Dec":null}})");
    auto back = read_expression_text(text);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message, "invalid type: null, expected f64");
  }
}

// Only the column name is written. On reading, that name fills both the node and column fields, so
// the value changes but its written bytes do not.
TEST(RoundTrip, ReferenceWithAnEmptyNodeNameComesBackWithItsColumnNameTwice) {
  Expression e = make_column("amount");  // node name empty
  std::string text = write_expression(e, json::Layout::Compact);
  EXPECT_EQ(text, R"({"Value":{"Node":"amount"}})");
  auto back = read_expression_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), make_column("amount", "amount"));
  EXPECT_NE(back.value(), e);
  EXPECT_EQ(write_expression(back.value(), json::Layout::Compact), text);  // the bytes are stable
}

}  // namespace
}  // namespace tavlo
