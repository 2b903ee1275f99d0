// Running one engine request to completion from a plain blocking caller.
//
//   auto out = runtime::block_on_shared<Outcome>([&] { return do_request(); });
//   if (!out.ok()) ... out.error ...   // the bridge thread ended abnormally
//
// A request runs on the thread that calls: no hand-off, no pool. A call made
// while this thread is already inside a request (a log handler that runs
// during a request and calls in again) runs inline as well, so the nested
// request's log records reach Python on the thread that already holds the
// handler's lock.
//
// A thread marked with a RuntimeContext runs inside another component's event
// loop and must not block there. Its request runs on a bridge thread started
// for that call and joined before the call returns; a failure that escapes
// the request there becomes kBridgePanicked. On the calling thread such a
// failure travels up to the caller unchanged.
//
// A bridge thread that cannot be started throws runtime::Fatal; the binding
// turns it into its internal-error exception.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tavlo::runtime {

class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kBridgePanicked = "block_on_shared worker thread panicked";

// True while the calling thread holds a RuntimeContext.
bool inside_runtime();

// Marks the calling thread as inside a foreign runtime for the guard's
// lifetime.
class RuntimeContext {
 public:
  RuntimeContext();
  ~RuntimeContext();
  RuntimeContext(const RuntimeContext&) = delete;
  RuntimeContext& operator=(const RuntimeContext&) = delete;
};

// True while the calling thread runs a request of block_on_shared.
bool inside_request();

// Marks the calling thread as running a request for the guard's lifetime.
class RequestScope {
 public:
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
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
template <class T, class F>
BlockResult<T> block_on_shared(F&& request) {
  BlockResult<T> out;
  if (inside_request() || !inside_runtime()) {
    RequestScope scope;
    out.value.emplace(request());
    return out;
  }

  std::optional<T> value;
  bool panicked = false;
  std::thread bridge;
  try {
    bridge = std::thread([&] {
      RequestScope scope;
      try {
        value.emplace(request());
      } catch (abi::__forced_unwind&) {
        panicked = true;
        throw;  // the thread is being ended (interpreter shutdown): let it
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
