// A test-only library for LD_PRELOAD: every first construction of a C++
// function-local static in the process takes a few milliseconds longer (the
// guard stays taken while this library sleeps). A static that one thread is
// constructing lazily when another thread forks then stays "under
// construction" for ever in the child, and a child that needs it waits for
// ever: with the constructions slowed, a fork lands inside one nearly every
// time instead of once in thousands.
//
// A first construction made by a thread that does not hold the interpreter
// lock (a call's work with the lock released, where a fork from another
// thread can come at any moment) is also written to standard error as
//     static constructed without the interpreter lock: <function>
// naming the function the static belongs to (or its address).
//
// TAVLO_SLOW_STATIC_MS sets the delay (default 3). Nothing here may itself
// have a guarded static.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using guard_acquire_fn = int (*)(std::int64_t*);
using gil_check_fn = int (*)();

std::atomic<guard_acquire_fn> g_real_acquire{nullptr};  // constant-initialised

guard_acquire_fn real_acquire() {
  guard_acquire_fn fn = g_real_acquire.load(std::memory_order_acquire);
  if (fn == nullptr) {
    // The C++ runtime that defines it may be loaded only in a module's
    // local scope (Python loads extension modules so), where RTLD_NEXT does
    // not look: it is asked by name then.
    void* symbol = dlsym(RTLD_NEXT, "__cxa_guard_acquire");
    if (symbol == nullptr) {
      void* runtime = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
      if (runtime != nullptr) symbol = dlsym(runtime, "__cxa_guard_acquire");
    }
    fn = reinterpret_cast<guard_acquire_fn>(symbol);
    g_real_acquire.store(fn, std::memory_order_release);  // racing stores write the same value
  }
  return fn;
}

long delay_ns() {
  const char* text = std::getenv("TAVLO_SLOW_STATIC_MS");
  long ms = text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : 3;
  return ms < 0 ? 0 : ms * 1000000L;
}

/* Whether this thread holds the interpreter lock; 1 before the interpreter
// is loaded or when it cannot tell. */
bool holds_interpreter_lock() {
  auto check = reinterpret_cast<gil_check_fn>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
  return check == nullptr || check() != 0;
}

void report(const void* caller) {
  constexpr const char* kWhat = "static constructed without the interpreter lock";
  char line[512];
  Dl_info info;
  const bool found = dladdr(caller, &info) != 0;
  int n;
  if (found && info.dli_sname != nullptr)
    n = std::snprintf(line, sizeof line, "%s: %s (%s)\n", kWhat, info.dli_sname,
                      info.dli_fname != nullptr ? info.dli_fname : "?");
  else if (found && info.dli_fname != nullptr)
    n = std::snprintf(line, sizeof line, "%s: %s+%#lx\n", kWhat, info.dli_fname,
                      static_cast<unsigned long>(static_cast<const char*>(caller) -
                                                 static_cast<const char*>(info.dli_fbase)));
  else
    n = std::snprintf(line, sizeof line, "%s: %p\n", kWhat, caller);
  if (n <= 0) return;
  const std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 1);
  if (::write(2, line, length) < 0) return;  // nothing to do about it
}

}  // namespace

extern "C" int __cxa_guard_acquire(std::int64_t* guard) {
  guard_acquire_fn acquire = real_acquire();
  if (acquire == nullptr) std::abort();
  int construct = acquire(guard);
  if (construct) {
    if (!holds_interpreter_lock()) report(__builtin_return_address(0));
    timespec t = {0, delay_ns()};
    while (t.tv_nsec >= 1000000000L) {
      t.tv_sec += 1;
      t.tv_nsec -= 1000000000L;
    }
    while (nanosleep(&t, &t) != 0) {
    }
  }
  return construct;
}
