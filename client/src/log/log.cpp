#include "log/log.h"

namespace tavlo::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
}  // namespace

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
  if (Sink* s = sink()) s->log(Record{level, target, message, file, line});
}

}  // namespace tavlo::log
