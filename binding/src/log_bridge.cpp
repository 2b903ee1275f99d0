#include "log_bridge.h"

#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glue.h"
#include "log/log.h"

namespace tavlo::py {
namespace {

using log::Level;
using log::LevelFilter;

// Python level numbers of the facade levels.
int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
  }
  return 0;
}

struct CacheEntry {
  std::string target;
  PyObject* logger;    // kept alive by g_loggers
  LevelFilter level;   // the most verbose level the logger was enabled for
};

// A published cache is never changed; updates and resets publish a new one.
struct Cache {
  std::uint64_t generation = 0;
  std::vector<CacheEntry> entries;

  const CacheEntry* find(std::string_view target) const {
    for (const CacheEntry& e : entries)
      if (e.target == target) return &e;
    return nullptr;
  }
};

// The current cache behind one atomic pointer. Readers (any thread, no
// interpreter lock) take no lock: they count themselves in `readers_` while
// they look. Writers are serialised by the interpreter lock; a replaced cache
// is freed once a writer sees no reader, so a reader never sees it freed.
class CacheCell {
 public:
  CacheCell() : current_(new Cache()) {}

  class Read {
   public:
    explicit Read(const CacheCell& cell) : cell_(cell) {
      cell_.readers_.fetch_add(1, std::memory_order_seq_cst);
      cache_ = cell_.current_.load(std::memory_order_seq_cst);
    }
    ~Read() { cell_.readers_.fetch_sub(1, std::memory_order_seq_cst); }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    const Cache* operator->() const { return cache_; }

   private:
    const CacheCell& cell_;
    const Cache* cache_;
  };

  // With the interpreter lock held.
  const Cache* current() const { return current_.load(std::memory_order_seq_cst); }

  // In the child of a fork: readers that were looking on other threads are
  // gone.
  void forget_readers() { readers_.store(0, std::memory_order_seq_cst); }
  void publish(Cache* next) {
    next->generation = ++generations_;
    const Cache* old = current_.exchange(next, std::memory_order_seq_cst);
    retired_.push_back(old);
    if (readers_.load(std::memory_order_seq_cst) == 0) {
      for (const Cache* c : retired_) delete c;
      retired_.clear();
    }
  }

 private:
  std::atomic<const Cache*> current_;
  mutable std::atomic<int> readers_{0};
  std::uint64_t generations_ = 0;
  std::vector<const Cache*> retired_;
};

// Loggers referenced by any cache, owned here so that caches hold plain
// pointers. Changed only under the interpreter lock. Loggers live in
// logging's own registry anyway.
std::vector<PyObject*>* g_loggers = nullptr;

// AnyThreadGil holds under way, and whether the interpreter has begun to
// shut down; after that, no thread takes the interpreter lock through it.
std::atomic<int> g_in_flight{0};
std::atomic<bool> g_shutting_down{false};

// What a record's target has in the cache when the record arrives.
struct Lookup {
  bool found = false;
  PyObject* logger = nullptr;
  LevelFilter level = LevelFilter::Trace;
  std::uint64_t generation = 0;
};

class PythonLogBridge final : public log::Sink {
 public:
  explicit PythonLogBridge(PyObject* logging) : logging_(logging) {}

  bool enabled(Level level, std::string_view target) const noexcept override {
    // Top level Debug, no per-target overrides: Trace never passes.
    if (!log::passes(level, LevelFilter::Debug)) return false;
    return log::passes(level, lookup(target).level);
  }

  void log(const log::Record& record) override {
    Lookup seen = lookup(record.target);
    if (!log::passes(record.level, LevelFilter::Debug) || !log::passes(record.level, seen.level)) return;

    // During interpreter shutdown taking the lock (or any later taking of it
    // by Python code) may end the thread by a forced unwind, which must pass.
    AnyThreadGil gil;
    if (!gil.held()) return;  // exiting: records are dropped
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    try {
      deliver(record, seen);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      translate_exception();
    }
    if (PyErr_Occurred()) {
      // A signal handler's exception is kept for the call that logged; any
      // other failure of the logging setup must not break the code that logs.
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
      bool interrupt = value != nullptr && !PyErr_GivenExceptionMatches(value, PyExc_Exception);
      if (interrupt && KeptInterrupts::keep(value)) {
        Py_XDECREF(type);
        Py_XDECREF(tb);
      } else {
        PyErr_Restore(type, value, tb);
        PyErr_WriteUnraisable(nullptr);
      }
    }
    PyErr_Restore(saved_type, saved_value, saved_tb);
  }

  // With the interpreter lock held: an empty cache wins over any update.
  void reset() { cache_.publish(new Cache()); }

  void forget_readers() { cache_.forget_readers(); }

 private:
  Lookup lookup(std::string_view target) const noexcept {
    CacheCell::Read cache(cache_);
    Lookup out;
    out.generation = cache->generation;
    if (const CacheEntry* e = cache->find(target)) {
      out.found = true;
      out.logger = e->logger;
      out.level = e->level;
    }
    return out;
  }

  // With the interpreter lock held.
  void deliver(const log::Record& record, const Lookup& seen) {
    std::string name;
    for (std::size_t i = 0; i < record.target.size(); ++i) {
      if (record.target.compare(i, 2, "::") == 0) {
        name += '.';
        ++i;
      } else {
        name += record.target[i];
      }
    }
    int level = python_level(record.level);

    Ref logger = seen.found ? Ref::borrowed(seen.logger)
                            : Ref::checked(PyObject_CallMethod(logging_, "getLogger", "s#", name.data(),
                                                               static_cast<Py_ssize_t>(name.size())));
    if (is_enabled_for(logger.get(), level)) {
      Ref file = record.file ? Ref::checked(PyUnicode_FromString(record.file)) : Ref::borrowed(Py_None);
      Ref made = Ref::checked(PyObject_CallMethod(
          logger.get(), "makeRecord", "s#iOIs#()O", name.data(), static_cast<Py_ssize_t>(name.size()), level,
          file.get(), static_cast<unsigned>(record.line), record.message.data(),
          static_cast<Py_ssize_t>(record.message.size()), Py_None));
      Ref handled = Ref::checked(PyObject_CallMethod(logger.get(), "handle", "O", made.get()));
    }
    if (!seen.found) remember(record.target, logger.get(), seen.generation);
  }

  static bool is_enabled_for(PyObject* logger, int level) {
    Ref r = Ref::checked(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
    int truth = PyObject_IsTrue(r.get());
    if (truth < 0) raise_current();
    return truth == 1;
  }

  // Measures the logger's level and publishes a cache with its entry, unless
  // the cache was replaced since the record looked (`generation`).
  void remember(std::string_view target, PyObject* logger, std::uint64_t generation) {
    static constexpr std::pair<int, LevelFilter> kLevels[] = {
        {5, LevelFilter::Trace}, {10, LevelFilter::Debug}, {20, LevelFilter::Info},
        {30, LevelFilter::Warn}, {40, LevelFilter::Error}};
    LevelFilter level = LevelFilter::Off;
    for (const auto& [number, filter] : kLevels) {
      if (is_enabled_for(logger, number)) {
        level = filter;
        break;
      }
    }
    // The calls above ran Python code, which may have replaced the cache.
    const Cache* current = cache_.current();
    if (current->generation != generation || current->find(target) != nullptr) return;
    if (std::find(g_loggers->begin(), g_loggers->end(), logger) == g_loggers->end()) {
      g_loggers->push_back(logger);
      Py_INCREF(logger);
    }
    auto next = std::make_unique<Cache>(*current);
    next->entries.push_back(CacheEntry{std::string(target), logger, level});
    cache_.publish(next.release());
  }

  PyObject* logging_;
  CacheCell cache_;
};

PythonLogBridge* g_bridge = nullptr;  // the installed bridge, never freed

// How long interpreter exit waits for records in delivery. A handler that
// never returns (it waits for a thread that exit will not run again, say)
// must not keep the process from ending.
constexpr std::chrono::milliseconds kShutdownWait{1000};

// Called by atexit at the start of interpreter shutdown: refuses new holds
// of AnyThreadGil and waits, for a bounded time, for those under way.
PyObject* on_shutdown(PyObject*, PyObject*) {
  g_shutting_down.store(true, std::memory_order_seq_cst);
  auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  while (g_in_flight.load(std::memory_order_seq_cst) != 0 && std::chrono::steady_clock::now() < deadline) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  return Py_NewRef(Py_None);
}

PyMethodDef g_on_shutdown_def = {"_tavlo_rs_log_shutdown", &on_shutdown, METH_NOARGS, nullptr};

// In the child of a fork only the forking thread lives on: records that
// other threads were delivering, and cache lookups they were making, are no
// longer under way.
void after_fork_in_child() {
  g_in_flight.store(0, std::memory_order_seq_cst);
  if (g_bridge != nullptr) g_bridge->forget_readers();
}

void register_shutdown_hook() {
  Ref atexit = Ref::checked(PyImport_ImportModule("atexit"));
  Ref fn = Ref::checked(PyCFunction_NewEx(&g_on_shutdown_def, nullptr, nullptr));
  Ref done = Ref::checked(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
}

}  // namespace

void install_log_bridge() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) {
    PyErr_Clear();
    fatal("Failed to initialize python logging");
  }
  if (g_loggers == nullptr) g_loggers = new std::vector<PyObject*>();
  try {
    register_shutdown_hook();
  } catch (...) {
    Py_DECREF(logging);
    throw;
  }
  auto* bridge = new PythonLogBridge(logging);  // owns the reference to logging
  if (!log::set_sink(bridge)) {
    delete bridge;
    Py_DECREF(logging);
    fatal("Failed to install the logging bridge: a logger is already installed");
  }
  g_bridge = bridge;
  pthread_atfork(nullptr, nullptr, &after_fork_in_child);
  log::set_max_level(LevelFilter::Debug);
}

AnyThreadGil::Counted::Counted() noexcept { g_in_flight.fetch_add(1, std::memory_order_seq_cst); }
AnyThreadGil::Counted::~Counted() { g_in_flight.fetch_sub(1, std::memory_order_seq_cst); }

AnyThreadGil::AnyThreadGil() : unwinding_at_start_(std::uncaught_exceptions()) {
  if (g_shutting_down.load(std::memory_order_seq_cst) || !Py_IsInitialized()) return;
  state_ = PyGILState_Ensure();
  held_ = true;
}

AnyThreadGil::~AnyThreadGil() {
  // A forced unwind out of Python code comes from a thread that asked for the
  // lock back and was refused: it does not hold the lock to give back.
  if (held_ && std::uncaught_exceptions() <= unwinding_at_start_) PyGILState_Release(state_);
}

namespace {
thread_local KeptInterrupts* t_innermost = nullptr;

PyObject* context_of(PyObject* exc) {
  PyObject* next = PyException_GetContext(exc);
  Py_XDECREF(next);  // borrowed use: `exc` holds it
  return next;
}

// Whether `pred` holds for an exception on `exc`'s chain of contexts, from
// `exc` down to `last` (included) or the chain's end. A chain that loops
// (Python code may set __context__ to anything) is followed until the loop
// shows (a slow walker, one step for the other's two, is met).
template <class Pred>
bool any_on_chain(PyObject* exc, PyObject* last, Pred pred) {
  PyObject* slow = exc;
  bool step_slow = false;
  for (PyObject* e = exc; e != nullptr;) {
    if (pred(e)) return true;
    if (e == last) return false;
    e = context_of(e);
    if (step_slow) slow = context_of(slow);
    step_slow = !step_slow;
    if (e == slow) return false;
  }
  return false;
}

// Makes `context` (a new reference, stolen) the context of `exc`, which is
// on the chain from `newest` down to `oldest`. As the interpreter does when
// it chains one exception to another, a link of `context`'s own chain that
// leads back into that chain is cut, so no chain loops.
void set_context(PyObject* exc, PyObject* context, PyObject* newest, PyObject* oldest) {
  any_on_chain(context, nullptr, [&](PyObject* e) {
    PyObject* next = context_of(e);
    if (next == nullptr || !any_on_chain(newest, oldest, [&](PyObject* k) { return k == next; })) return false;
    PyException_SetContext(e, nullptr);
    return true;
  });
  PyException_SetContext(exc, context);  // steals
}
}  // namespace

KeptInterrupts::KeptInterrupts() noexcept : outer_(t_innermost) { t_innermost = this; }

KeptInterrupts::~KeptInterrupts() {
  t_innermost = outer_;
  Py_XDECREF(kept_);  // only when the call left by a forced unwind
}

bool KeptInterrupts::keep(PyObject* exc) noexcept {
  KeptInterrupts* scope = t_innermost;
  if (scope == nullptr) return false;
  if (scope->kept_ == nullptr) {
    scope->kept_ = scope->oldest_ = exc;
    return true;
  }
  if (any_on_chain(scope->kept_, scope->oldest_, [&](PyObject* k) { return k == exc; })) {
    Py_DECREF(exc);  // kept already (a handler raising one object each time): raised once
    return true;
  }
  PyObject* earlier = std::exchange(scope->kept_, exc);
  set_context(exc, earlier, exc, exc);
  return true;
}

void KeptInterrupts::raise_kept(bool failed) {
  PyObject* exc = std::exchange(kept_, nullptr);
  PyObject* oldest = std::exchange(oldest_, nullptr);
  if (failed) {
    // The call's own error, set by translate_exception, becomes the context
    // of the first kept exception, as if that had been raised while the
    // error was handled; unless it is one of them.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (value != nullptr) {
      if (any_on_chain(exc, oldest, [&](PyObject* k) { return k == value; }))
        Py_DECREF(value);
      else
        set_context(oldest, value, exc, oldest);
    }
  }
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyObject* tb = PyException_GetTraceback(exc);
  PyErr_Restore(type, exc, tb);
  throw PyErrSet{};
}

void reset_log_level_cache() {
  if (g_bridge != nullptr) g_bridge->reset();
}

}  // namespace tavlo::py
