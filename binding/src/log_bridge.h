// The bridge that hands the module's log records to Python's logging.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include "glue.h"

namespace tavlo::py {

// Imports logging and installs the bridge as the process's log sink. Fatal
// when logging cannot be imported or a sink is already installed.
void install_log_bridge();

// Forgets every cached logger and level (reset_rust_log_filter).
void reset_log_level_cache();

// The interpreter lock, taken by a thread that does not hold it (a record's
// delivery, a Parquet answer's buffer), unless interpreter exit has begun:
// from the module's exit hook on, held() is false and the thread must not
// touch Python (once finalization is done, asking for the lock crashes).
// Exit waits, at most a second, for the holds taken before it.
//
//   AnyThreadGil gil;
//   if (!gil.held()) return;   // exiting
//
// Taking the lock may end the thread by a forced unwind during exit; the
// lock is then not held and is not given back.
class AnyThreadGil {
 public:
  AnyThreadGil();
  ~AnyThreadGil();
  AnyThreadGil(const AnyThreadGil&) = delete;
  AnyThreadGil& operator=(const AnyThreadGil&) = delete;

  bool held() const noexcept { return held_; }

 private:
  // Counted for the exit hook from before the check until after the release.
  struct Counted {
    Counted() noexcept;
    ~Counted();
  };
  Counted counted_;
  bool held_ = false;
  int unwinding_at_start_;
  PyGILState_STATE state_{};
};

// Records reach Python on the thread that logs them, so a signal handler
// (Ctrl-C's KeyboardInterrupt, a SIGTERM handler's SystemExit) may run, and
// raise, inside a log handler called by the bridge. Within a call made under
// this scope such an exception (one that is not an Exception: those a
// handler's own failures raise are reported as unraisable, as before) is
// kept rather than lost, and finish() raises it when the call ends.
//
//   KeptInterrupts kept;
//   Ref result = kept.finish([&] { return do_call(); });
//
// With the interpreter lock held; scopes nest (each keeps what arrives while
// it is the innermost).
class KeptInterrupts {
 public:
  KeptInterrupts() noexcept;
  ~KeptInterrupts();
  KeptInterrupts(const KeptInterrupts&) = delete;
  KeptInterrupts& operator=(const KeptInterrupts&) = delete;

  // The call's result, or the kept exception raised in its place, with the
  // call's own error (if it failed) as its context.
  template <class F>
  auto finish(F&& call) -> decltype(call()) {
    try {
      auto result = call();
      if (kept_ != nullptr) raise_kept(false);
      return result;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (kept_ == nullptr) throw;
      translate_exception();
      raise_kept(true);
    }
  }

  // Used by the bridge: keeps `exc` (a new reference), chaining one kept
  // before as its context, as the interpreter chains an exception raised
  // while another is handled; one object kept again is not chained to
  // itself. False when no scope is open on this thread.
  static bool keep(PyObject* exc) noexcept;

 private:
  [[noreturn]] void raise_kept(bool failed);

  PyObject* kept_ = nullptr;    // the newest kept, owned; the earlier ones on its context chain
  PyObject* oldest_ = nullptr;  // the first kept, held by that chain
  KeptInterrupts* outer_;
};

}  // namespace tavlo::py
