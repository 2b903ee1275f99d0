// The shared runtime: one process-wide pool of worker threads, made on first
// use and kept until the process ends, on which engine requests run (they
// may block in network calls there). `block_on_shared` runs one request to
// completion from a plain thread and hands back its outcome.
//
//   auto out = runtime::block_on_shared<Outcome>([&] { return do_request(); });
//   if (!out.ok()) ... out.error ...   // the bridge thread ended abnormally
//
// A thread "is inside a runtime" while it is one of the pool's threads or
// holds a RuntimeContext (code that runs inside another component's event
// loop can say so with one). Such a thread must not block on the pool (its
// own pool could be exhausted by the tasks it waits for), so the request runs
// instead on a bridge thread started for that call and joined before the call
// returns.
//
// Fatal failures (the pool or a bridge thread cannot be started) throw
// runtime::Fatal; the binding turns it into its internal-error exception.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tavlo::runtime {

class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kBridgePanicked = "block_on_shared worker thread panicked";

// A pool of worker threads. `core` threads are started at once and kept;
// when every thread is busy a task starts one more, up to `max`, and such
// extra threads end after `keep_alive` without work.
class Runtime {
 public:
  Runtime(std::size_t core, std::size_t max, std::chrono::milliseconds keep_alive);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task. Throws Fatal when no thread exists to run it and none can
  // be started.
  void spawn(std::function<void()> task);

  std::size_t thread_count() const;

 private:
  void worker(bool core);
  bool start_thread(bool core);  // with mu_ held

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t core_;
  std::size_t max_;
  std::chrono::milliseconds keep_alive_;
  bool stopping_ = false;
  std::size_t running_ = 0;  // threads not yet finished (for the destructor)
  std::condition_variable done_cv_;
};

// The process-wide runtime, created by the first call (concurrent first
// callers wait for that one creation; a failed creation throws Fatal and the
// next call tries again). Worker count: the number of processor cores, or
// TAVLO_WORKER_THREADS when it is a positive integer.
Runtime& shared_runtime();
// How many times a shared runtime has been created (0 or 1; for tests).
std::size_t shared_runtime_creations();

// True while the calling thread is inside a runtime (see the top).
bool inside_runtime();

// Marks the calling thread as inside a runtime for the guard's lifetime.
class RuntimeContext {
 public:
  RuntimeContext();
  ~RuntimeContext();
  RuntimeContext(const RuntimeContext&) = delete;
  RuntimeContext& operator=(const RuntimeContext&) = delete;
};

// For tests: how many bridge threads have been started.
std::size_t bridge_threads_started();

namespace detail {
void note_bridge_started();
}

template <class T>
struct BlockResult {
  std::optional<T> value;  // the request's output
  std::string error;       // kBridgePanicked when the bridge thread ended abnormally

  bool ok() const { return value.has_value(); }
};

// Runs `request` to completion and returns its output. Call it without the
// interpreter lock; `request` must not touch Python objects.
//
// Outside a runtime the request runs on a pool thread while the caller waits;
// an exception from the request is rethrown to the caller. Inside a runtime it
// runs on a bridge thread; an exception there becomes kBridgePanicked.
template <class T, class F>
BlockResult<T> block_on_shared(F&& request) {
  Runtime& rt = shared_runtime();
  BlockResult<T> out;
  if (!inside_runtime()) {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<T> value;
      std::exception_ptr failure;
    };
    auto state = std::make_shared<State>();
    rt.spawn([state, &request] {
      std::optional<T> value;
      std::exception_ptr failure;
      try {
        value.emplace(request());
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(state->mu);
      state->value = std::move(value);
      state->failure = failure;
      state->done = true;
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->done; });
    if (state->failure) std::rethrow_exception(state->failure);
    out.value = std::move(state->value);
    return out;
  }

  std::optional<T> value;
  bool panicked = false;
  std::thread bridge;
  try {
    bridge = std::thread([&] {
      RuntimeContext context;
      try {
        value.emplace(request());
      } catch (...) {
        panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    throw Fatal(std::string("failed to spawn thread: ") + e.what());
  }
  detail::note_bridge_started();
  bridge.join();
  if (panicked || !value) {
    out.error = kBridgePanicked;
    return out;
  }
  out.value = std::move(value);
  return out;
}

}  // namespace tavlo::runtime
