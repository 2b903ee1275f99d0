#include "sync/lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace {

using namespace tavlo;

// Records each message with whether the test's mutex was free when it came.
class LockProbeSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void log(const log::Record& r) override {
    bool free = probe == nullptr || probe->try_lock();
    if (free && probe != nullptr) probe->unlock();
    seen.push_back(std::string(r.message) + (free ? "" : " (under the lock)"));
    if (on_record) on_record();
  }
  sync::Mutex* probe = nullptr;
  std::function<void()> on_record;
  std::vector<std::string> seen;
};

LockProbeSink& sink() {
  static LockProbeSink* s = [] {
    auto* made = new LockProbeSink();
    log::set_sink(made);
    log::set_max_level(log::LevelFilter::Trace);
    return made;
  }();
  return *s;
}

TEST(SyncLock, RecordsLoggedUnderALockArriveInOrderAfterItIsReleased) {
  LockProbeSink& s = sink();
  sync::Mutex mutex;
  s.probe = &mutex;
  s.seen.clear();
  {
    sync::Lock outer(mutex);
    TAVLO_LOG_INFO("t", "first");
    {
      log::HoldRecords nested;
      TAVLO_LOG_INFO("t", "second");
    }
    EXPECT_TRUE(s.seen.empty());  // the outermost hold still stands
    TAVLO_LOG_INFO("t", "third");
  }
  TAVLO_LOG_INFO("t", "after");
  EXPECT_EQ(s.seen, (std::vector<std::string>{"first", "second", "third", "after"}));

  // A sink that logs again under a lock while a record is delivered: its
  // record arrives when its own lock is released, as a direct one would.
  s.seen.clear();
  s.on_record = [&] {
    s.on_record = nullptr;
    sync::Lock again(mutex);
    TAVLO_LOG_INFO("t", "from the sink");
  };
  {
    sync::Lock lock(mutex);
    TAVLO_LOG_INFO("t", "one");
    TAVLO_LOG_INFO("t", "two");
  }
  EXPECT_EQ(s.seen, (std::vector<std::string>{"one", "from the sink", "two"}));

  // A hold left by an exception keeps its records for the next delivery.
  s.seen.clear();
  try {
    sync::Lock lock(mutex);
    TAVLO_LOG_INFO("t", "before the throw");
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(s.seen.empty());
  TAVLO_LOG_INFO("t", "next");
  EXPECT_EQ(s.seen, (std::vector<std::string>{"before the throw", "next"}));
  s.probe = nullptr;
}

TEST(SyncLock, ForkedChildGetsEveryLockFreeAndANewGeneration) {
  static sync::Mutex held_by_another_thread;
  std::atomic<bool> taken{false}, done{false};
  std::thread holder([&] {
    sync::Lock lock(held_by_another_thread);
    taken = true;
    while (!done) std::this_thread::yield();
  });
  while (!taken) std::this_thread::yield();
  const std::uint64_t generation = sync::fork_generation();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only this thread lives here: the lock its holder took is free.
    bool ok = held_by_another_thread.try_lock() && sync::fork_generation() == generation + 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_FALSE(held_by_another_thread.try_lock());  // still held in the parent
  EXPECT_EQ(sync::fork_generation(), generation);
  done = true;
  holder.join();
}

}  // namespace
