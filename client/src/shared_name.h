// SharedName: an immutable, reference-counted text for column, node, table
// and data-view names. Copies share one buffer; the count is atomic so names
// may cross threads. All empty names share one static instance.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

namespace tavlo {

// Holds one pointer to a heap block: a Rep header followed by the bytes and a NUL terminator.
// Empty names point at a static Rep that is never counted or freed.
class SharedName {
 public:
  SharedName() noexcept : rep_(empty_rep()) {}
  explicit SharedName(std::string_view text) : rep_(make(text)) {}
  explicit SharedName(const char* text) : SharedName(std::string_view(text)) {}
  explicit SharedName(const std::string& text) : SharedName(std::string_view(text)) {}

  SharedName(const SharedName& other) noexcept : rep_(other.rep_) { retain(rep_); }
  // The moved-from name is left holding the empty Rep, so it stays a valid empty name.
  SharedName(SharedName&& other) noexcept : rep_(other.rep_) { other.rep_ = empty_rep(); }
  // Retaining before releasing keeps self-assignment from dropping the count to zero and freeing
  // the buffer in use.
  SharedName& operator=(const SharedName& other) noexcept {
    Rep* old = rep_;
    rep_ = other.rep_;
    retain(rep_);
    release(old);
    return *this;
  }
  SharedName& operator=(SharedName&& other) noexcept {
    if (this != &other) {
      release(rep_);
      rep_ = other.rep_;
      other.rep_ = empty_rep();
    }
    return *this;
  }
  ~SharedName() { release(rep_); }

  std::string_view view() const noexcept { return {rep_->data(), rep_->size}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* c_str() const noexcept { return rep_->data(); }
  std::size_t size() const noexcept { return rep_->size; }
  bool empty() const noexcept { return rep_->size == 0; }

  // True when both names share one buffer (a copy, not an equal text).
  bool same_buffer(const SharedName& other) const noexcept { return rep_ == other.rep_; }
  // The static empty Rep reports 0 uses.
  std::size_t use_count() const noexcept {
    return rep_ == empty_rep() ? 0 : rep_->refs.load(std::memory_order_relaxed);
  }

  // The pointer check is a shortcut; separate buffers holding equal text still compare equal.
  friend bool operator==(const SharedName& a, const SharedName& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const SharedName& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const SharedName& a, const SharedName& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  // data() points just past the header, where make places the text.
  struct Rep {
    std::atomic<std::size_t> refs;
    std::size_t size;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

  struct EmptyRep {
    Rep rep{{0}, 0};
    char nul = '\0';  // lies right after rep, where data() looks
  };
  static Rep* empty_rep() noexcept {
    static EmptyRep empty;
    // This guarantees that c_str() on an empty name reads the nul, giving "".
    static_assert(offsetof(EmptyRep, nul) == sizeof(Rep));
    return &empty.rep;
  }
  // For example, "ab" allocates sizeof(Rep)+3 bytes, with a count of 1 and a size of 2, and stores
  // 'a', 'b', '\0'.
  static Rep* make(std::string_view text) {
    if (text.empty()) return empty_rep();
    void* mem = ::operator new(sizeof(Rep) + text.size() + 1);
    Rep* r = ::new (mem) Rep{{1}, text.size()};
    std::memcpy(r->data(), text.data(), text.size());
    r->data()[text.size()] = '\0';
    return r;
  }
  static void retain(Rep* r) noexcept {
    if (r != empty_rep()) r->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Whichever thread moves the count from 1 to 0 destroys and frees the block; acq_rel orders the
  // earlier uses of the block before that free.
  static void release(Rep* r) noexcept {
    if (r != empty_rep() && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      r->~Rep();
      ::operator delete(r);
    }
  }

  Rep* rep_;
};

}  // namespace tavlo

// Hashing the text keeps the hash consistent with operator==, which compares by text.
template <>
struct std::hash<tavlo::SharedName> {
  std::size_t operator()(const tavlo::SharedName& n) const noexcept {
    return std::hash<std::string_view>{}(n.view());
  }
};
