#include "log/log.h"

#include <exception>
#include <utility>
#include <vector>

namespace tavlo::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
// A record kept while its thread holds records.
struct HeldRecord {
  Level level;
  std::string target;
  std::string message;
  const char* file;
  std::uint32_t line;
};

thread_local int t_hold_depth = 0;
thread_local std::vector<HeldRecord> t_held;

// Delivers the thread's kept records in order. No hold stands while they
// are delivered, so a record that the sink itself causes is delivered at once
// (or when the sink's own hold ends), as it would be without holding.
void deliver_held(Sink* s) {
  while (!t_held.empty()) {
    std::vector<HeldRecord> batch = std::exchange(t_held, {});
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const HeldRecord& r = batch[i];
      s->log(Record{r.level, r.target, r.message, r.file, r.line});
    }
  }
}

}  // namespace

HoldRecords::HoldRecords() noexcept : unwinding_at_start_(std::uncaught_exceptions()) { ++t_hold_depth; }

HoldRecords::~HoldRecords() noexcept(false) {
  if (--t_hold_depth != 0 || t_held.empty()) return;
  if (std::uncaught_exceptions() > unwinding_at_start_) return;  // kept for the next delivery
  if (Sink* s = sink()) deliver_held(s);
}

bool set_sink(Sink* s) noexcept {
  Sink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, s, std::memory_order_acq_rel);
}

Sink* sink() noexcept { return g_sink.load(std::memory_order_acquire); }

void set_max_level(LevelFilter filter) noexcept {
  g_max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() noexcept { return static_cast<LevelFilter>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) noexcept {
  if (!passes(level, max_level())) return false;
  Sink* s = sink();
  return s != nullptr && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file, std::uint32_t line) {
  Sink* s = sink();
  if (s == nullptr) return;
  if (t_hold_depth > 0) {
    t_held.push_back(HeldRecord{level, std::string(target), std::string(message), file, line});
    return;
  }
  if (!t_held.empty()) deliver_held(s);  // left by a hold that ended while unwinding
  s->log(Record{level, target, message, file, line});
}

}  // namespace tavlo::log
