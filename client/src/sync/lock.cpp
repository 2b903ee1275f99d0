#include "sync/lock.h"

#include <pthread.h>

#include <atomic>
#include <new>

namespace tavlo::sync {

namespace {
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

// Every live Mutex, in an intrusive list, so that the child of a fork can
// make each anew. The list's own lock is held across fork() (prepare/parent)
// so that the child finds the list whole.
struct Registry {
  std::mutex mutex;
  Mutex* head = nullptr;

  static Registry& get() {
    static Registry* r = [] {
      auto* made = new Registry();  // never freed: mutexes may outlive static destruction
      pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *r;
  }

  void add(Mutex* m) {
    std::lock_guard<std::mutex> lock(mutex);
    m->next_ = head;
    if (head != nullptr) head->prev_ = m;
    head = m;
  }

  void remove(Mutex* m) {
    std::lock_guard<std::mutex> lock(mutex);
    if (m->prev_ != nullptr) m->prev_->next_ = m->next_;
    else head = m->next_;
    if (m->next_ != nullptr) m->next_->prev_ = m->prev_;
  }

  static void prepare() { get().mutex.lock(); }
  static void parent() { get().mutex.unlock(); }
  static void child() {
    Registry& r = get();
    // Threads that held any of these are gone; the memory is made a fresh,
    // unlocked mutex in place.
    for (Mutex* m = r.head; m != nullptr; m = m->next_) ::new (&m->mutex_) std::mutex();
    ::new (&r.mutex) std::mutex();
    g_generation.fetch_add(1, std::memory_order_relaxed);
  }
};

std::uint64_t fork_generation() noexcept {
  Registry::get();  // the fork handlers are in place before anyone compares
  return g_generation.load(std::memory_order_relaxed);
}

Mutex::Mutex() { Registry::get().add(this); }
Mutex::~Mutex() { Registry::get().remove(this); }

}  // namespace tavlo::sync
