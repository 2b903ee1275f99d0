/*
 * Tests for block_on_shared. With no RuntimeContext alive, a call runs on the caller's thread and
 * lets the request's exception through. While a RuntimeContext lives, each outer call starts one
 * bridge thread, and a throw there becomes a fixed error text. A call nested inside a request runs
 * inline on whichever thread runs that request.
 */
#include "runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using namespace tavlo::runtime;

TEST(BlockOnShared, PlainCallRunsOnTheCallingThread) {
  // Snapshot of the bridge counter; comparing it afterwards shows the plain path starts no thread.
  std::size_t bridges = bridge_threads_started();
  std::thread::id caller = std::this_thread::get_id();
  EXPECT_FALSE(inside_request());
  auto out = block_on_shared<std::thread::id>([] {
    EXPECT_TRUE(inside_request());
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out.value, caller);
  EXPECT_EQ(bridge_threads_started(), bridges);
  EXPECT_FALSE(inside_request());
}

TEST(BlockOnShared, PlainCallPassesTheRequestsExceptionOn) {
  // Without a runtime the exception reaches the caller unchanged, and inside_request is cleared
  // even after a throw.
  EXPECT_THROW(block_on_shared<int>([]() -> int { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_FALSE(inside_request());
  EXPECT_EQ(*block_on_shared<int>([] { return 7; }).value, 7);
}

TEST(BlockOnShared, InsideARuntimeUsesABridgeThreadThatIsJoined) {
  std::size_t bridges = bridge_threads_started();
  // While this object lives, block_on_shared hands the call to a bridge thread.
  RuntimeContext context;
  std::thread::id caller = std::this_thread::get_id();
  auto out = block_on_shared<std::thread::id>([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(out.ok());
  EXPECT_NE(*out.value, caller);
  // One outer call starts exactly one bridge thread.
  EXPECT_EQ(bridge_threads_started(), bridges + 1);
}

TEST(BlockOnShared, BridgeFailureBecomesThePanickedTextAndNextCallWorks) {
  {
    RuntimeContext context;
    auto out = block_on_shared<int>([]() -> int { throw std::runtime_error("secret detail"); });
    EXPECT_FALSE(out.ok());
    // The thrown message is not carried over; only this fixed text reaches the caller.
    EXPECT_EQ(out.error, "block_on_shared worker thread panicked");
    auto again = block_on_shared<int>([] { return 3; });
    EXPECT_EQ(*again.value, 3);
  }
  // Once the context is destroyed, calls take the plain path again.
  EXPECT_EQ(*block_on_shared<int>([] { return 4; }).value, 4);
}

// A call made inside a request (a log handler calling in again) runs inline
// on that request's thread, also on a bridge thread.
TEST(BlockOnShared, NestedCallsRunInlineOnTheRequestsThread) {
  auto nested = [] {
    std::thread::id outer = std::this_thread::get_id();
    auto inner = block_on_shared<std::thread::id>([] { return std::this_thread::get_id(); });
    return *inner.value == outer;
  };
  EXPECT_TRUE(*block_on_shared<bool>(nested).value);
  std::size_t bridges = bridge_threads_started();
  RuntimeContext context;
  EXPECT_TRUE(*block_on_shared<bool>(nested).value);
  // Only the outer call started a bridge; the nested call ran inline on it.
  EXPECT_EQ(bridge_threads_started(), bridges + 1);
}

}  // namespace
