#include "runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace tavlo::runtime;

TEST(SharedRuntime, ConcurrentFirstCallersMakeOneRuntime) {
  std::vector<std::thread> threads;
  std::atomic<Runtime*> seen[8];
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = &shared_runtime(); });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) EXPECT_EQ(seen[i].load(), seen[0].load());
  EXPECT_EQ(shared_runtime_creations(), 1u);
}

TEST(BlockOnShared, PlainCallRunsOnAPoolThreadWithoutABridge) {
  std::size_t bridges = bridge_threads_started();
  std::thread::id caller = std::this_thread::get_id();
  auto out = block_on_shared<std::thread::id>([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(out.ok());
  EXPECT_NE(*out.value, caller);
  EXPECT_EQ(bridge_threads_started(), bridges);
  EXPECT_FALSE(inside_runtime());
}

TEST(BlockOnShared, PlainCallRethrowsTheRequestsException) {
  EXPECT_THROW(block_on_shared<int>([]() -> int { throw std::logic_error("boom"); }), std::logic_error);
  // The runtime stays usable.
  EXPECT_EQ(*block_on_shared<int>([] { return 7; }).value, 7);
}

TEST(BlockOnShared, InsideARuntimeUsesABridgeThreadThatIsJoined) {
  std::size_t bridges = bridge_threads_started();
  RuntimeContext context;
  std::thread::id caller = std::this_thread::get_id();
  auto out = block_on_shared<std::thread::id>([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(out.ok());
  EXPECT_NE(*out.value, caller);
  EXPECT_EQ(bridge_threads_started(), bridges + 1);
}

TEST(BlockOnShared, BridgeFailureBecomesThePanickedTextAndNextCallWorks) {
  {
    RuntimeContext context;
    auto out = block_on_shared<int>([]() -> int { throw std::runtime_error("secret detail"); });
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.error, "block_on_shared worker thread panicked");
    auto again = block_on_shared<int>([] { return 3; });
    EXPECT_EQ(*again.value, 3);
  }
  EXPECT_EQ(*block_on_shared<int>([] { return 4; }).value, 4);
}

TEST(BlockOnShared, NestedCallsFromPoolThreadsDoNotDeadlock) {
  // More nested blocking calls than there are workers: each one runs on its
  // own bridge thread, so none waits for a busy worker.
  std::size_t n = 3 * std::thread::hardware_concurrency() + 2;
  std::vector<std::thread> callers;
  std::atomic<int> sum{0};
  for (std::size_t i = 0; i < n; ++i) {
    callers.emplace_back([&] {
      auto out = block_on_shared<int>([] {
        auto inner = block_on_shared<int>([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return 1;
        });
        return *inner.value;
      });
      sum += *out.value;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(sum.load(), static_cast<int>(n));
}

TEST(Runtime, GrowsWhenAllWorkersBlockAndShrinksBack) {
  Runtime rt(1, 8, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return started == 4; }));
    release = true;
    cv.notify_all();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rt.thread_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rt.thread_count(), 1u);
}

}  // namespace
