/*
 * Gives Expression and Condition their value behaviour: deep copies, moves that leave the default
 * leaf behind, and destructors that hand deep values to an iterative teardown. Each value caches
 * its nesting depth, computed once from its direct children's cached depths. The depth queries,
 * bound checks and column makers build on those cached depths.
 */
#include "dsl/expression.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dsl/expression_children.h"

namespace tavlo {
namespace {

// Values up to this depth are destroyed by plain member destruction; deeper
// ones are taken apart with an explicit work list so that releasing a value
// of any depth needs only a few stack frames.
constexpr std::uint32_t kRecursiveReleaseDepth = 32;

// Saturates so a depth never wraps to 0, which would make a deep value look like a leaf and skip
// teardown.
std::uint32_t saturating_next(std::uint32_t d) noexcept {
  return d == UINT32_MAX ? d : d + 1;
}

}  // namespace

namespace detail {

// Detaches the deep children of `root` into work lists and takes them apart
// one by one. Each node left to ordinary destruction has only shallow
// children, so no destructor recurses more than kRecursiveReleaseDepth levels.
template <class Root>
void teardown(Root& root) {
  // Holds deep children moved out of their parents; each parent keeps a default leaf in their
  // place, so its own destruction stays shallow.
  std::vector<Expression> exprs;
  std::vector<Condition> conds;
  auto take_expr = [&](Expression& e) {
    // Children at or below the threshold stay put; their ordinary destruction recurses at most
    // kRecursiveReleaseDepth levels.
    if (e.depth() > kRecursiveReleaseDepth) exprs.push_back(std::move(e));
  };
  auto take_cond = [&](Condition& c) {
    if (c.depth() > kRecursiveReleaseDepth) conds.push_back(std::move(c));
  };
  auto detach = [&](auto& node) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node)>, Expression>)
      for_each_expression_child(PayloadAccess::payload(node), take_expr, take_cond);
    else
      for_each_condition_child(PayloadAccess::payload(node), take_expr, take_cond);
    // Marks the node shallow so that its destructor, whether the root's or the loop's local copy,
    // does not enter teardown again.
    PayloadAccess::set_depth(node, 1);
  };
  detach(root);
  // Each detached node is moved out exactly once, so the lists empty after every deep node has
  // been visited.
  while (!exprs.empty() || !conds.empty()) {
    if (!exprs.empty()) {
      // Moves the node into a local before pop_back; the local's destructor then frees only the
      // shallow children left in it.
      Expression node(std::move(exprs.back()));
      exprs.pop_back();
      detach(node);
    } else {
      Condition node(std::move(conds.back()));
      conds.pop_back();
      detach(node);
    }
  }
}

}  // namespace detail

// ---- Expression -----------------------------------------------------------

Expression::Expression() noexcept : payload_(std::in_place_type<PredicateValue>), depth_(1) {}

// The depth is copied unchanged; the payload copy recurses once per level.
Expression::Expression(const Expression& other) : payload_(other.payload_), depth_(other.depth_) {}

Expression::Expression(Expression&& other) noexcept
    : payload_(std::move(other.payload_)), depth_(other.depth_) {
  // Leaves a default leaf of depth 1 behind, so the source's depth still matches its payload and
  // its destructor stays cheap.
  other.payload_.emplace<PredicateValue>();
  other.depth_ = 1;
}

Expression& Expression::operator=(const Expression& other) {
  if (this != &other) {
    // Copy and swap: if the copy throws, this value is unchanged; the old payload dies with `tmp`,
    // through teardown if it is deep.
    Expression tmp(other);
    payload_.swap(tmp.payload_);
    std::swap(depth_, tmp.depth_);
  }
  return *this;
}

Expression& Expression::operator=(Expression&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: move it out before dropping ours.
    Expression tmp(std::move(other));
    payload_.swap(tmp.payload_);
    std::swap(depth_, tmp.depth_);
  }
  return *this;
}

Expression::~Expression() {
  // Shallow values rely on plain member destruction.
  if (depth_ > kRecursiveReleaseDepth) detail::teardown(*this);
}

Expression::Payload Expression::into_payload() && {
  Payload out(std::move(payload_));
  // Resets to the default leaf so the cached depth matches what is left behind.
  payload_.emplace<PredicateValue>();
  depth_ = 1;
  return out;
}

// Uses only the direct children's cached depths, e.g. a BinaryExpression with a leaf left and a
// right of depth 3 gets 4; a payload without children gets 1.
std::uint32_t Expression::compute_depth(const Payload& p) noexcept {
  std::uint32_t d = 0;
  detail::for_each_expression_child(
      p, [&](const Expression& e) { d = std::max(d, e.depth()); },
      [&](const Condition& c) { d = std::max(d, c.depth()); });
  return saturating_next(d);
}

bool operator==(const Expression& a, const Expression& b) {
  // The depths are compared first, a cheap early exit when they differ.
  return a.depth_ == b.depth_ && a.payload_ == b.payload_;
}

// ---- Condition --------------------------------------------------------------

Condition::Condition() noexcept : payload_(std::in_place_type<True>), depth_(1) {}

Condition::Condition(const Condition& other) : payload_(other.payload_), depth_(other.depth_) {}

Condition::Condition(Condition&& other) noexcept
    : payload_(std::move(other.payload_)), depth_(other.depth_) {
  // A moved-from Condition holds the constant True with depth 1.
  other.payload_.emplace<True>();
  other.depth_ = 1;
}

Condition& Condition::operator=(const Condition& other) {
  if (this != &other) {
    Condition tmp(other);
    payload_.swap(tmp.payload_);
    std::swap(depth_, tmp.depth_);
  }
  return *this;
}

Condition& Condition::operator=(Condition&& other) noexcept {
  if (this != &other) {
    Condition tmp(std::move(other));
    payload_.swap(tmp.payload_);
    std::swap(depth_, tmp.depth_);
  }
  return *this;
}

Condition::~Condition() {
  if (depth_ > kRecursiveReleaseDepth) detail::teardown(*this);
}

Condition::Payload Condition::into_payload() && {
  Payload out(std::move(payload_));
  payload_.emplace<True>();
  depth_ = 1;
  return out;
}

std::uint32_t Condition::compute_depth(const Payload& p) noexcept {
  std::uint32_t d = 0;
  detail::for_each_condition_child(
      p, [&](const Expression& e) { d = std::max(d, e.depth()); },
      [&](const Condition& c) { d = std::max(d, c.depth()); });
  return saturating_next(d);
}

bool operator==(const Condition& a, const Condition& b) {
  return a.depth_ == b.depth_ && a.payload_ == b.payload_;
}

// ---- depth ------------------------------------------------------------------

std::uint32_t nesting_depth(const Expression& e) noexcept { return e.depth(); }
std::uint32_t nesting_depth(const Condition& c) noexcept { return c.depth(); }

std::uint32_t nesting_depth(const RuleSet& r) noexcept {
  // Takes the deepest of the default and every rule's condition and result, plus one; with no
  // rules a leaf default gives 2.
  std::uint32_t d = r.default_value.depth();
  for (const Rule& rule : r.rules) d = std::max({d, rule.condition.depth(), rule.on_match.depth()});
  return saturating_next(d);
}

// Adds no level of its own: the depth of the key expression.
std::uint32_t nesting_depth(const SortBy& s) noexcept { return s.by.depth(); }

// Neither a Sort nor a Filter adds a level; a Sort without keys and a Limit, which holds no
// expressions, give 0.
std::uint32_t nesting_depth(const LevelOperation& op) noexcept {
  if (const auto* sort = std::get_if<LevelOperation::Sort>(&op.payload)) {
    std::uint32_t d = 0;
    for (const SortBy& s : sort->sort_by) d = std::max(d, s.by.depth());
    return d;
  }
  if (const auto* filter = std::get_if<LevelOperation::Filter>(&op.payload))
    return filter->condition.depth();
  return 0;
}

std::string nesting_too_deep_message() {
  return "expression is nested too deeply (more than " + std::to_string(kMaxNestingDepth) +
         " levels)";
}

namespace {
std::optional<std::string> check_depth(std::uint32_t d) {
  if (within_nesting_bound(d)) return std::nullopt;
  return nesting_too_deep_message();
}
}  // namespace

std::optional<std::string> check_nesting_depth(const Expression& e) { return check_depth(e.depth()); }
std::optional<std::string> check_nesting_depth(const Condition& c) { return check_depth(c.depth()); }
// A RuleSet caches no depth, so it is computed here from its parts.
std::optional<std::string> check_nesting_depth(const RuleSet& r) {
  return check_depth(nesting_depth(r));
}

// ---- makers -------------------------------------------------------------------

Expression make_column(std::string_view column) {
  // The node name is an empty SharedName.
  return Expression(PredicateValue{PredicateValue::Node{
      NodeRef{NodeName{SharedName()}, ColumnName{SharedName(column)}}}});
}

Expression make_column(std::string_view node, std::string_view column) {
  return Expression(PredicateValue{PredicateValue::Node{
      NodeRef{NodeName{SharedName(node)}, ColumnName{SharedName(column)}}}});
}

}  // namespace tavlo
