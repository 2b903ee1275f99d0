// Locks that survive fork(), and the guard every lock of this library is
// taken with.
//
//   sync::Mutex mutex;                 // renewed in the child of a fork
//   { sync::Lock lock(mutex); ... }    // log records held until it is released
//
// A thread may be inside any of our locks when another thread forks; only the
// forking thread lives on in the child, so such a lock would stay taken
// there for good. Every sync::Mutex is therefore made anew in the child. The
// forking thread itself never holds one: records are held while a lock is
// (sync::Lock), so no Python code, and no fork() from it, runs under a lock.
//
// fork_generation() tells a process from its forked children: it grows by one
// in each child. State that must not be shared with the parent (pooled
// connections) remembers the generation it was made in.
#pragma once

#include <cstdint>
#include <mutex>

#include "log/log.h"

namespace tavlo::sync {

// 0 in the process that loaded the library; one more in each forked child.
std::uint64_t fork_generation() noexcept;

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  friend struct Registry;
  std::mutex mutex_;
  Mutex* prev_ = nullptr;  // in the registry of live mutexes
  Mutex* next_ = nullptr;
};

// Holds the thread's log records, then takes the mutex; releases the mutex,
// then delivers the records. Destroyed in that order by construction order.
class Lock {
 public:
  explicit Lock(Mutex& mutex) : lock_(mutex) {}
  Lock(Mutex& mutex, std::try_to_lock_t) : lock_(mutex, std::try_to_lock) {}
  bool owns_lock() const noexcept { return lock_.owns_lock(); }

 private:
  log::HoldRecords hold_;
  std::unique_lock<Mutex> lock_;
};

}  // namespace tavlo::sync
