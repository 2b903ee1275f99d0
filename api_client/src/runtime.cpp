#include "runtime.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tavlo::runtime {

namespace {

thread_local int t_runtime_depth = 0;

std::atomic<std::size_t> g_bridges{0};
std::atomic<std::size_t> g_creations{0};

std::mutex g_create_mu;
std::atomic<Runtime*> g_runtime{nullptr};

std::size_t worker_count() {
  if (const char* v = std::getenv("TAVLO_WORKER_THREADS")) {
    std::size_t n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    if (ec == std::errc() && p == end && n > 0) return n;
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 1 : hc;
}

// Threads for blocking work beyond the core workers.
constexpr std::size_t kMaxThreads = 512;
constexpr std::chrono::milliseconds kKeepAlive{10000};

}  // namespace

RuntimeContext::RuntimeContext() { ++t_runtime_depth; }
RuntimeContext::~RuntimeContext() { --t_runtime_depth; }

bool inside_runtime() { return t_runtime_depth > 0; }

std::size_t bridge_threads_started() { return g_bridges.load(); }
void detail::note_bridge_started() { g_bridges.fetch_add(1); }

Runtime::Runtime(std::size_t core, std::size_t max, std::chrono::milliseconds keep_alive)
    : core_(core == 0 ? 1 : core), max_(max < core ? core : max), keep_alive_(keep_alive) {
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < core_; ++i) {
    if (!start_thread(true)) {
      // Stop the ones already running before reporting.
      stopping_ = true;
      cv_.notify_all();
      done_cv_.wait(lock, [&] { return running_ == 0; });
      throw Fatal("creating the shared runtime failed: cannot start worker threads");
    }
  }
}

Runtime::~Runtime() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return running_ == 0; });
}

bool Runtime::start_thread(bool core) {
  try {
    std::thread([this, core] { worker(core); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  ++running_;
  return true;
}

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_ < max_) {
    if (!start_thread(false) && threads_ == 0) {
      queue_.pop_back();
      throw Fatal("failed to spawn thread for the shared runtime");
    }
  }
  cv_.notify_one();
}

std::size_t Runtime::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void Runtime::worker(bool core) {
  RuntimeContext context;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool got = core ? (cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); }), true)
                    : cv_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || !got) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();  // tasks catch their own exceptions
    task = nullptr;
    lock.lock();
  }
  --threads_;
  --running_;
  done_cv_.notify_all();
}

Runtime& shared_runtime() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_create_mu);
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  // Never destroyed: threads may still be running requests at exit.
  auto* rt = new Runtime(worker_count(), kMaxThreads, kKeepAlive);
  g_creations.fetch_add(1);
  g_runtime.store(rt, std::memory_order_release);
  return *rt;
}

std::size_t shared_runtime_creations() { return g_creations.load(); }

}  // namespace tavlo::runtime
