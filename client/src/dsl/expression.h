// The expression model: plain value types for filters, computed columns,
// window functions, rule sets, sort keys and aggregations. The engine
// evaluates them; this library builds, copies, walks and writes them.
//
// Variant payload structs carry no default member initializers: brace-build
// them ({} value-initialises every field to zero, the first enumerator or
// empty).
//
// Every tagged union keeps its variants in declaration order: a variant's
// index in the std::variant is its place in the JSON readers' lists and the
// `Kind` enumerator of the same name.
//
// Ownership: a value has exactly one owner. Copying is deep (owned texts,
// boxes and lists are duplicated) except for the shared names inside
// NodeRef, whose reference counts go up. Destruction never recurses deeper
// than a small fixed number of levels, however deep the value.
//
// Depth: `Expression` and `Condition` carry their nesting depth (1 for a
// leaf), computed from their direct children when they are built. Values
// deeper than kMaxNestingDepth must be refused where they are built
// (check_nesting_depth); copy, walk, JSON writing and debug text recurse
// once per level and are only stack-safe within that bound.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dsl/civil_time.h"
#include "dsl/data_type.h"
#include "dsl/names.h"

namespace tavlo {

// Deepest Expression/Condition nesting accepted from a builder. Every
// recursive pass (copy, equality, walkers, JSON writers, debug text) needs at
// most about 3.1 KiB of stack per level in an AddressSanitizer debug build
// (deep copy of Over/ReplaceN chains is the worst) and about 0.6 KiB in an
// optimised build, so values at the bound use under 800 KiB, resp. 160 KiB,
// of a 2 MiB thread stack (see expression_depth_test).
inline constexpr std::uint32_t kMaxNestingDepth = 256;

// An owning pointer to one heap value that copies deeply. Only a moved-from
// box is empty; copying or comparing an empty box is allowed, reading it is not.
template <class T>
class Box {
 public:
  explicit Box(T value) : p_(new T(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_.reset(o.p_ ? new T(*o.p_) : nullptr);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }
  T* get() noexcept { return p_.get(); }
  const T* get() const noexcept { return p_.get(); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  friend bool operator==(const Box& a, const Box& b) {
    if (a.p_ && b.p_) return *a.p_ == *b.p_;
    return a.p_ == b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
Box<std::decay_t<T>> box(T&& value) {
  return Box<std::decay_t<T>>(std::forward<T>(value));
}

class Expression;
class Condition;
struct RuleSet;

// ---- unit enumerations ----------------------------------------------------

enum class BinaryOperator : std::uint8_t { Add, Subtract, Multiply, Divide };
inline constexpr std::array<std::string_view, 4> kBinaryOperatorNames = {"Add", "Subtract",
                                                                         "Multiply", "Divide"};

enum class RoundMode : std::uint8_t { HalfAwayFromZero, HalfToEven };
inline constexpr std::array<std::string_view, 2> kRoundModeNames = {"HalfAwayFromZero",
                                                                    "HalfToEven"};

enum class WindowMapping : std::uint8_t { GroupsToRows, Explode };
inline constexpr std::array<std::string_view, 2> kWindowMappingNames = {"GroupsToRows",
                                                                        "Explode"};

enum class RankMethod : std::uint8_t { Average, Min, Max, Dense, Ordinal, Random };
inline constexpr std::array<std::string_view, 6> kRankMethodNames = {
    "Average", "Min", "Max", "Dense", "Ordinal", "Random"};

constexpr std::string_view binary_operator_name(BinaryOperator v) noexcept {
  return kBinaryOperatorNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view round_mode_name(RoundMode v) noexcept {
  return kRoundModeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view window_mapping_name(WindowMapping v) noexcept {
  return kWindowMappingNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view rank_method_name(RankMethod v) noexcept {
  return kRankMethodNames[static_cast<std::size_t>(v)];
}

// ---- plain records ----------------------------------------------------------

struct RankOptions {
  RankMethod method = RankMethod::Average;
  bool descending = false;
  friend bool operator==(const RankOptions&, const RankOptions&) = default;
};

struct SortOptions {
  bool descending = false;
  bool nulls_last = false;
  bool maintain_order = false;
  friend bool operator==(const SortOptions&, const SortOptions&) = default;
};

// ---- literal values ---------------------------------------------------------

struct PredicateValue {
  struct Null { DataType data_type; friend bool operator==(const Null&, const Null&) = default; };
  struct Bool { bool value; friend bool operator==(const Bool&, const Bool&) = default; };
  struct Int { std::int64_t value; friend bool operator==(const Int&, const Int&) = default; };
  struct Dec { double value; friend bool operator==(const Dec&, const Dec&) = default; };
  struct String { std::string value; friend bool operator==(const String&, const String&) = default; };
  struct Date { CivilDate value; friend bool operator==(const Date&, const Date&) = default; };
  struct DateTime { CivilDateTime value; friend bool operator==(const DateTime&, const DateTime&) = default; };
  struct Node { NodeRef node_ref; friend bool operator==(const Node&, const Node&) = default; };

  enum class Kind : std::uint8_t { Null, Bool, Int, Dec, String, Date, DateTime, Node };
  using Payload = std::variant<Null, Bool, Int, Dec, String, Date, DateTime, Node>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  friend bool operator==(const PredicateValue&, const PredicateValue&) = default;
};
inline constexpr std::array<std::string_view, 8> kPredicateValueNames = {
    "Null", "Bool", "Int", "Dec", "String", "Date", "DateTime", "Node"};

// ---- aggregates, math and text functions (operands are boxed) --------------

struct AggExpression {
  struct Min { Box<Expression> input; bool propagate_nans; friend bool operator==(const Min&, const Min&) = default; };
  struct Max { Box<Expression> input; bool propagate_nans; friend bool operator==(const Max&, const Max&) = default; };
  struct First { Box<Expression> input; friend bool operator==(const First&, const First&) = default; };
  struct Last { Box<Expression> input; friend bool operator==(const Last&, const Last&) = default; };
  struct Sum { Box<Expression> input; friend bool operator==(const Sum&, const Sum&) = default; };
  struct Product { Box<Expression> input; friend bool operator==(const Product&, const Product&) = default; };
  struct Count { Box<Expression> input; bool flag; friend bool operator==(const Count&, const Count&) = default; };
  struct Mean { Box<Expression> input; friend bool operator==(const Mean&, const Mean&) = default; };
  struct Median { Box<Expression> input; friend bool operator==(const Median&, const Median&) = default; };
  struct StandardDeviation { Box<Expression> input; std::uint8_t ddof; friend bool operator==(const StandardDeviation&, const StandardDeviation&) = default; };
  struct Variance { Box<Expression> input; std::uint8_t ddof; friend bool operator==(const Variance&, const Variance&) = default; };
  struct Len { friend bool operator==(const Len&, const Len&) = default; };
  struct NUnique { Box<Expression> input; friend bool operator==(const NUnique&, const NUnique&) = default; };

  enum class Kind : std::uint8_t {
    Min, Max, First, Last, Sum, Product, Count, Mean, Median, StandardDeviation, Variance, Len, NUnique
  };
  using Payload = std::variant<Min, Max, First, Last, Sum, Product, Count, Mean, Median,
                               StandardDeviation, Variance, Len, NUnique>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  friend bool operator==(const AggExpression&, const AggExpression&) = default;
};
inline constexpr std::array<std::string_view, 13> kAggExpressionNames = {
    "Min",  "Max",    "First",  "Last",   "Sum", "Product", "Count", "Mean", "Median",
    "StandardDeviation", "Variance", "Len", "NUnique"};

struct MathFn {
  struct Abs { Box<Expression> input; friend bool operator==(const Abs&, const Abs&) = default; };
  struct NaturalLog { Box<Expression> input; friend bool operator==(const NaturalLog&, const NaturalLog&) = default; };
  struct Exp { Box<Expression> input; friend bool operator==(const Exp&, const Exp&) = default; };
  struct Log { Box<Expression> input; double base; friend bool operator==(const Log&, const Log&) = default; };
  struct Pow { Box<Expression> input; Box<Expression> power; friend bool operator==(const Pow&, const Pow&) = default; };
  struct Sqrt { Box<Expression> input; friend bool operator==(const Sqrt&, const Sqrt&) = default; };
  struct Sin { Box<Expression> input; friend bool operator==(const Sin&, const Sin&) = default; };
  struct Cos { Box<Expression> input; friend bool operator==(const Cos&, const Cos&) = default; };
  struct Tan { Box<Expression> input; friend bool operator==(const Tan&, const Tan&) = default; };
  struct ArcSin { Box<Expression> input; friend bool operator==(const ArcSin&, const ArcSin&) = default; };
  struct ArcCos { Box<Expression> input; friend bool operator==(const ArcCos&, const ArcCos&) = default; };
  struct ArcTan { Box<Expression> input; friend bool operator==(const ArcTan&, const ArcTan&) = default; };
  struct Rank {
    Box<Expression> input;
    RankOptions rank_options;
    std::optional<std::uint64_t> seed;
    friend bool operator==(const Rank&, const Rank&) = default;
  };

  enum class Kind : std::uint8_t {
    Abs, NaturalLog, Exp, Log, Pow, Sqrt, Sin, Cos, Tan, ArcSin, ArcCos, ArcTan, Rank
  };
  using Payload = std::variant<Abs, NaturalLog, Exp, Log, Pow, Sqrt, Sin, Cos, Tan, ArcSin,
                               ArcCos, ArcTan, Rank>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  friend bool operator==(const MathFn&, const MathFn&) = default;
};
inline constexpr std::array<std::string_view, 13> kMathFnNames = {
    "Abs", "NaturalLog", "Exp", "Log", "Pow", "Sqrt", "Sin", "Cos", "Tan", "ArcSin", "ArcCos",
    "ArcTan", "Rank"};

struct StringFn {
  struct Zfill { Box<Expression> input; Box<Expression> len; friend bool operator==(const Zfill&, const Zfill&) = default; };
  struct Uppercase { Box<Expression> input; friend bool operator==(const Uppercase&, const Uppercase&) = default; };
  struct Lowercase { Box<Expression> input; friend bool operator==(const Lowercase&, const Lowercase&) = default; };
  struct ReplaceN {
    Box<Expression> input;
    Box<Expression> pattern;
    Box<Expression> value;
    bool literal;
    std::optional<std::int64_t> n;  // absent: replace every occurrence
    friend bool operator==(const ReplaceN&, const ReplaceN&) = default;
  };
  struct StripChars { Box<Expression> input; Box<Expression> chars; friend bool operator==(const StripChars&, const StripChars&) = default; };
  struct StripCharsEnd { Box<Expression> input; Box<Expression> chars; friend bool operator==(const StripCharsEnd&, const StripCharsEnd&) = default; };
  struct StripCharsStart { Box<Expression> input; Box<Expression> chars; friend bool operator==(const StripCharsStart&, const StripCharsStart&) = default; };
  struct StripPrefix { Box<Expression> input; Box<Expression> prefix; friend bool operator==(const StripPrefix&, const StripPrefix&) = default; };
  struct StripSuffix { Box<Expression> input; Box<Expression> suffix; friend bool operator==(const StripSuffix&, const StripSuffix&) = default; };

  enum class Kind : std::uint8_t {
    Zfill, Uppercase, Lowercase, ReplaceN, StripChars, StripCharsEnd, StripCharsStart,
    StripPrefix, StripSuffix
  };
  using Payload = std::variant<Zfill, Uppercase, Lowercase, ReplaceN, StripChars, StripCharsEnd,
                               StripCharsStart, StripPrefix, StripSuffix>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  friend bool operator==(const StringFn&, const StringFn&) = default;
};
inline constexpr std::array<std::string_view, 9> kStringFnNames = {
    "Zfill",      "Uppercase",       "Lowercase",   "ReplaceN",   "StripChars",
    "StripCharsEnd", "StripCharsStart", "StripPrefix", "StripSuffix"};

namespace detail {
template <class T, class Variant>
struct is_alternative_of : std::false_type {};
template <class T, class... Ts>
struct is_alternative_of<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// Mutable access to the payload of an Expression or Condition, for the
// renaming walkers and teardown only (they never change the nesting).
struct PayloadAccess;
}  // namespace detail

// ---- Expression -------------------------------------------------------------

class Expression {
 public:
  struct StringConcat {
    std::vector<Expression> expressions;
    std::string separator;
    bool ignore_nulls;
    friend bool operator==(const StringConcat&, const StringConcat&) = default;
  };
  struct Coalesce {
    std::vector<Expression> expressions;  // never empty when built from Python
    friend bool operator==(const Coalesce&, const Coalesce&) = default;
  };
  struct Null {
    Box<Expression> input;
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct BinaryExpression {
    BinaryOperator op;  // JSON key "operator"
    Box<Expression> left;
    Box<Expression> right;
    friend bool operator==(const BinaryExpression&, const BinaryExpression&) = default;
  };
  struct Round {
    Box<Expression> input;
    std::uint32_t decimals;
    RoundMode round_mode;
    friend bool operator==(const Round&, const Round&) = default;
  };
  struct RowNumber {
    std::int64_t offset;
    friend bool operator==(const RowNumber&, const RowNumber&) = default;
  };
  struct Sort {
    Box<Expression> input;
    SortOptions sort_options;
    friend bool operator==(const Sort&, const Sort&) = default;
  };
  struct OrderBy {
    std::vector<Expression> expressions;
    SortOptions sort_options;
    friend bool operator==(const OrderBy&, const OrderBy&) = default;
  };
  struct Over {
    Box<Expression> input;
    std::optional<std::vector<Expression>> partition_by;
    std::optional<OrderBy> order_by;  // the pair (expressions, sort options)
    WindowMapping options;
    friend bool operator==(const Over&, const Over&) = default;
  };

  enum class Kind : std::uint8_t {
    StringConcat, Coalesce, Null, BinaryExpression, MathFn, AggExpression, Value, Round,
    RowNumber, Sort, Over, RuleSet, Condition, StringFn
  };
  // Variants 4, 5, 6, 11, 12 and 13 hold their payload type directly
  // (Value holds a PredicateValue; RuleSet and Condition are boxed).
  using Payload = std::variant<StringConcat, Coalesce, Null, BinaryExpression, ::tavlo::MathFn,
                               ::tavlo::AggExpression, PredicateValue, Round, RowNumber, Sort,
                               Over, Box<::tavlo::RuleSet>, Box<::tavlo::Condition>,
                               ::tavlo::StringFn>;

  // A typed null literal of type Int; also what a moved-from value holds.
  Expression() noexcept;
  // Builds from any variant payload; computes the depth from the direct
  // children (not checked against the bound: see check_nesting_depth).
  template <class T>
    requires detail::is_alternative_of<std::remove_cvref_t<T>, Payload>::value
  Expression(T&& payload) : payload_(std::forward<T>(payload)) {
    depth_ = compute_depth(payload_);
  }

  Expression(const Expression& other);
  Expression(Expression&& other) noexcept;
  Expression& operator=(const Expression& other);
  Expression& operator=(Expression&& other) noexcept;
  ~Expression();

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(payload_); }
  // Moves the payload out; the expression is left as the default value.
  Payload into_payload() &&;

  // Nesting depth: 1 for a leaf, else 1 + the deepest direct child
  // (Expression or Condition, also those inside rules and lists).
  std::uint32_t depth() const noexcept { return depth_; }

  friend bool operator==(const Expression& a, const Expression& b);

 private:
  friend struct detail::PayloadAccess;
  static std::uint32_t compute_depth(const Payload& p) noexcept;
  Payload& mutable_payload() noexcept { return payload_; }

  Payload payload_;
  std::uint32_t depth_;
};
inline constexpr std::array<std::string_view, 14> kExpressionNames = {
    "StringConcat", "Coalesce", "Null", "BinaryExpression", "MathFn", "AggExpression", "Value",
    "Round", "RowNumber", "Sort", "Over", "RuleSet", "Condition", "StringFn"};

// ---- Condition --------------------------------------------------------------

class Condition {
 public:
  struct Equals {
    Expression left;
    Expression right;
    bool flag;
    friend bool operator==(const Equals&, const Equals&) = default;
  };
  struct Less { Expression left; Expression right; friend bool operator==(const Less&, const Less&) = default; };
  struct LessOrEqual { Expression left; Expression right; friend bool operator==(const LessOrEqual&, const LessOrEqual&) = default; };
  struct Greater { Expression left; Expression right; friend bool operator==(const Greater&, const Greater&) = default; };
  struct GreaterOrEqual { Expression left; Expression right; friend bool operator==(const GreaterOrEqual&, const GreaterOrEqual&) = default; };
  struct Between {
    Expression first;
    Expression second;
    Expression third;
    friend bool operator==(const Between&, const Between&) = default;
  };
  struct StartsWith { Expression input; std::string text; bool flag; friend bool operator==(const StartsWith&, const StartsWith&) = default; };
  struct EndsWith { Expression input; std::string text; bool flag; friend bool operator==(const EndsWith&, const EndsWith&) = default; };
  struct Contains { Expression input; std::string text; bool flag; friend bool operator==(const Contains&, const Contains&) = default; };
  struct IsEmpty { Expression input; friend bool operator==(const IsEmpty&, const IsEmpty&) = default; };
  struct True { friend bool operator==(const True&, const True&) = default; };
  struct False { friend bool operator==(const False&, const False&) = default; };
  struct And { std::vector<Condition> conditions; friend bool operator==(const And&, const And&) = default; };
  struct Or { std::vector<Condition> conditions; friend bool operator==(const Or&, const Or&) = default; };
  struct Not { Box<Condition> input; friend bool operator==(const Not&, const Not&) = default; };

  enum class Kind : std::uint8_t {
    Equals, Less, LessOrEqual, Greater, GreaterOrEqual, Between, StartsWith, EndsWith, Contains,
    IsEmpty, True, False, And, Or, Not
  };
  using Payload = std::variant<Equals, Less, LessOrEqual, Greater, GreaterOrEqual, Between,
                               StartsWith, EndsWith, Contains, IsEmpty, True, False, And, Or, Not>;

  // The constant True; also what a moved-from value holds.
  Condition() noexcept;
  template <class T>
    requires detail::is_alternative_of<std::remove_cvref_t<T>, Payload>::value
  Condition(T&& payload) : payload_(std::forward<T>(payload)) {
    depth_ = compute_depth(payload_);
  }

  Condition(const Condition& other);
  Condition(Condition&& other) noexcept;
  Condition& operator=(const Condition& other);
  Condition& operator=(Condition&& other) noexcept;
  ~Condition();

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(payload_); }
  Payload into_payload() &&;

  std::uint32_t depth() const noexcept { return depth_; }

  friend bool operator==(const Condition& a, const Condition& b);

 private:
  friend struct detail::PayloadAccess;
  static std::uint32_t compute_depth(const Payload& p) noexcept;
  Payload& mutable_payload() noexcept { return payload_; }

  Payload payload_;
  std::uint32_t depth_;
};
inline constexpr std::array<std::string_view, 15> kConditionNames = {
    "Equals",   "Less",     "LessOrEqual", "Greater", "GreaterOrEqual",
    "Between",  "StartsWith", "EndsWith",  "Contains", "IsEmpty",
    "True",     "False",    "And",         "Or",      "Not"};

// ---- records holding expressions by value -----------------------------------

struct Rule {
  Condition condition;
  Expression on_match;
  std::optional<std::int32_t> priority;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct RuleSet {
  std::vector<Rule> rules;
  Expression default_value;  // JSON key and debug field name "default"
  friend bool operator==(const RuleSet&, const RuleSet&) = default;
};

struct SortBy {
  Expression by;
  bool descending = false;
  bool nulls_last = false;
  friend bool operator==(const SortBy&, const SortBy&) = default;
};

// ---- named aggregates over one column ----------------------------------------

struct Aggregation {
  struct Sum { NodeRef column; friend bool operator==(const Sum&, const Sum&) = default; };
  struct Avg { NodeRef column; friend bool operator==(const Avg&, const Avg&) = default; };
  struct Median { NodeRef column; friend bool operator==(const Median&, const Median&) = default; };
  struct WeightedSum { NodeRef value; NodeRef weight; friend bool operator==(const WeightedSum&, const WeightedSum&) = default; };
  struct WeightedAvg { NodeRef value; NodeRef weight; friend bool operator==(const WeightedAvg&, const WeightedAvg&) = default; };
  struct WeightedMedian { NodeRef value; NodeRef weight; friend bool operator==(const WeightedMedian&, const WeightedMedian&) = default; };
  struct Unique { NodeRef column; friend bool operator==(const Unique&, const Unique&) = default; };

  enum class Kind : std::uint8_t { Sum, Avg, Median, WeightedSum, WeightedAvg, WeightedMedian, Unique };
  using Payload = std::variant<Sum, Avg, Median, WeightedSum, WeightedAvg, WeightedMedian, Unique>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  friend bool operator==(const Aggregation&, const Aggregation&) = default;
};
inline constexpr std::array<std::string_view, 7> kAggregationNames = {
    "Sum", "Avg", "Median", "WeightedSum", "WeightedAvg", "WeightedMedian", "Unique"};

// ---- breakdown level operations -----------------------------------------------

// The levels [start, end] a level operation applies to (JSON {"start","end"},
// debug text start..end).
struct LevelRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const LevelRange&, const LevelRange&) = default;
};

struct LevelOperation {
  struct Sort { std::vector<SortBy> sort_by; friend bool operator==(const Sort&, const Sort&) = default; };
  struct Filter { Condition condition; friend bool operator==(const Filter&, const Filter&) = default; };
  struct Limit {
    std::optional<std::int64_t> offset;
    std::optional<std::uint32_t> limit;
    friend bool operator==(const Limit&, const Limit&) = default;
  };

  enum class Kind : std::uint8_t { Sort, Filter, Limit };
  using Payload = std::variant<Sort, Filter, Limit>;

  Payload payload;

  Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }
  friend bool operator==(const LevelOperation&, const LevelOperation&) = default;
};
inline constexpr std::array<std::string_view, 3> kLevelOperationNames = {"Sort", "Filter",
                                                                         "Limit"};

// One entry of a breakdown's level operations: the levels it applies to
// (absent: every level) and the operation.
struct LevelOperationEntry {
  std::optional<LevelRange> levels;
  LevelOperation operation;
  friend bool operator==(const LevelOperationEntry&, const LevelOperationEntry&) = default;
};

// ---- depth --------------------------------------------------------------------

std::uint32_t nesting_depth(const Expression& e) noexcept;
std::uint32_t nesting_depth(const Condition& c) noexcept;
std::uint32_t nesting_depth(const RuleSet& r) noexcept;
std::uint32_t nesting_depth(const SortBy& s) noexcept;
std::uint32_t nesting_depth(const LevelOperation& op) noexcept;

// The message for a value nested past kMaxNestingDepth:
// "expression is nested too deeply (more than 256 levels)".
std::string nesting_too_deep_message();

// Empty when the value is within the bound, else the message above.
std::optional<std::string> check_nesting_depth(const Expression& e);
std::optional<std::string> check_nesting_depth(const Condition& c);
std::optional<std::string> check_nesting_depth(const RuleSet& r);

inline bool within_nesting_bound(std::uint32_t depth) noexcept { return depth <= kMaxNestingDepth; }

// ---- small makers ---------------------------------------------------------------

// The column reference (empty node name, `column`), as `col` builds it.
Expression make_column(std::string_view column);
// The column reference (`node`, `column`).
Expression make_column(std::string_view node, std::string_view column);
inline Expression make_literal(PredicateValue value) { return Expression(std::move(value)); }

}  // namespace tavlo
