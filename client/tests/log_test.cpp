/*
 * Tests the logging facade end to end, using a sink that records "target|message" strings under a
 * mutex. The single test relies on call order. Logging before set_sink must neither deliver nor
 * format arguments, and set_sink succeeds only once. The max level and the sink's enabled() must
 * both be checked before any argument is formatted. Four threads then log at the same time.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class RecordingSink : public tavlo::log::Sink {
 public:
  // Refuses only the target "muted" and ignores the level. Level filtering in this test therefore
  // comes from set_max_level alone.
  bool enabled(tavlo::log::Level level, std::string_view target) const noexcept override {
    return target != "muted";
  }
  void log(const tavlo::log::Record& r) override {
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(std::string(r.target) + "|" + std::string(r.message));
  }
  std::mutex mu;
  std::vector<std::string> records;
};

// Counts operator<< calls on Counted. A zero count proves a suppressed message's arguments were
// never formatted.
int g_formatted = 0;
struct Counted {};
std::ostream& operator<<(std::ostream& out, Counted) {
  ++g_formatted;
  return out << "counted";
}

TEST(Log, FacadeFiltersFormatsAndDeliversFromAnyThread) {
  using tavlo::log::Level;
  // Before a sink is installed nothing is delivered or formatted.
  TAVLO_LOG_ERROR("early", "{}", Counted{});
  EXPECT_EQ(g_formatted, 0);

  // Static storage keeps the sink valid after the test returns.
  static RecordingSink sink;
  ASSERT_TRUE(tavlo::log::set_sink(&sink));
  EXPECT_FALSE(tavlo::log::set_sink(&sink));
  tavlo::log::set_max_level(tavlo::log::LevelFilter::Debug);

  TAVLO_LOG_DEBUG("a::b", "x={} y={}", 1, "two");
  TAVLO_LOG_TRACE("a::b", "{}", Counted{});  // above the maximum level
  TAVLO_LOG_INFO("muted", "{}", Counted{});  // refused by the sink
  EXPECT_EQ(g_formatted, 0);
  TAVLO_LOG_WARN("a::b", "no placeholders");
  // The argument beyond the single placeholder is dropped, giving "extra 1".
  TAVLO_LOG_ERROR("a::b", "extra {}", 1, 2);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) TAVLO_LOG_INFO("thread", "{}", i);
    });
  for (auto& t : threads) t.join();

  // The total is 3 direct records (debug, warn, error) plus 4 threads × 100. The early, trace and
  // muted calls add nothing.
  ASSERT_EQ(sink.records.size(), 403u);
  EXPECT_EQ(sink.records[0], "a::b|x=1 y=two");
  EXPECT_EQ(sink.records[1], "a::b|no placeholders");
  EXPECT_EQ(sink.records[2], "a::b|extra 1");
}

}  // namespace
