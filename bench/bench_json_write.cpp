// Throughput of the model's JSON writers: one large value (a list of 100,000
// expressions, each a small tree mixing the common variants) written compact
// and pretty, plus copy and debug text for comparison. Prints MB/s.
//
//   bench_json_write [expressions] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsl/expression.h"
#include "dsl/expression_debug.h"
#include "dsl/expression_json.h"

using namespace tavlo;

namespace {

Expression col(const std::string& name) { return make_column(name); }
Expression lit_int(std::int64_t v) { return Expression(PredicateValue{PredicateValue::Int{v}}); }
Expression lit_str(std::string v) { return Expression(PredicateValue{PredicateValue::String{std::move(v)}}); }

// A tree of about 20 nodes and depth 8: arithmetic, a rule set, a window,
// text functions, literals of several kinds.
Expression sample(int i) {
  std::string c = "column_" + std::to_string(i % 97);
  Expression sum(Expression::BinaryExpression{BinaryOperator::Add, box(col(c)), box(lit_int(i))});
  Expression scaled(Expression::BinaryExpression{
      BinaryOperator::Multiply, box(std::move(sum)),
      box(Expression(PredicateValue{PredicateValue::Dec{0.1 * i}}))});
  std::vector<Rule> rules;
  rules.push_back(Rule{Condition(Condition::Greater{scaled, lit_int(100)}), lit_str("high \"quoted\""),
                       std::nullopt});
  rules.push_back(Rule{Condition(Condition::StartsWith{col("name"), "prefix/\xc3\xa9", false}),
                       lit_str("mid"), 3});
  Expression ruled(box(RuleSet{std::move(rules), lit_str("low")}));
  std::vector<Expression> partition;
  partition.push_back(make_column("__LEFT__", "group"));
  Expression windowed(Expression::Over{
      box(Expression(AggExpression{AggExpression::Sum{box(std::move(scaled))}})), std::move(partition),
      std::nullopt, WindowMapping::GroupsToRows});
  Expression text(StringFn{StringFn::ReplaceN{box(std::move(ruled)), box(lit_str("a")), box(lit_str("b")),
                                             true, std::nullopt}});
  return Expression(Expression::Coalesce{[&] {
    std::vector<Expression> v;
    v.push_back(std::move(windowed));
    v.push_back(std::move(text));
    v.push_back(Expression(PredicateValue{
        PredicateValue::DateTime{CivilDateTime{{2025, 1, 31}, 10, 30, 0, 250000000}}}));
    return v;
  }()});
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
void run(const char* name, int rounds, F&& once) {
  std::size_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) bytes += once();
  double s = seconds_since(t0);
  std::printf("%-14s %8.1f MB/s   (%zu bytes per round, %.3f s per round)\n", name,
              static_cast<double>(bytes) / s / 1e6, bytes / rounds, s / rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  std::vector<Expression> items;
  items.reserve(count);
  for (int i = 0; i < count; ++i) items.push_back(sample(i));
  const Expression value(Expression::StringConcat{std::move(items), ",", false});
  std::printf("value: %d expressions, depth %u\n", count, value.depth());

  // One writer per layout, cleared between rounds: the buffer keeps its
  // capacity, so the rounds after the first measure the writer, not the
  // kernel handing out fresh pages.
  json::Writer compact;
  run("json compact", rounds, [&] {
    compact.clear();
    serialize_expression(compact, value);
    return compact.str().size();
  });
  json::Writer pretty = json::Writer::pretty();
  run("json pretty", rounds, [&] {
    pretty.clear();
    serialize_expression(pretty, value);
    return pretty.str().size();
  });
  const std::size_t capacity = compact.str().size();
  std::string debug;
  run("debug text", rounds, [&] {
    debug.clear();
    fmt_debug_expression(debug, value);
    std::string& out = debug;
    return out.size();
  });
  run("copy (as JSON)", rounds, [&] {
    Expression copy = value;
    return capacity;  // compact-JSON bytes copied, for a comparable rate
  });
  return 0;
}
