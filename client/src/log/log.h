// The logging facade: records with a level and a target (the module that
// emits them, e.g. "_tavlo_rs::api_client"), handed to one process-wide sink.
// Records may be emitted from any thread. With no sink installed, nothing is
// formatted and nothing happens.
//
//   TAVLO_LOG_DEBUG("_tavlo_rs::table_builder", "joined {} columns", n);
//
// The message is formatted only when the sink wants the record: "{}" in the
// format is replaced by the next argument (streamed with operator<<).
#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace tavlo::log {

// Most severe first.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file;  // source file of the log call, or nullptr
  std::uint32_t line;  // its line, or 0
};

class Sink {
 public:
  virtual ~Sink() = default;
  // A cheap test made before the message is formatted. Any thread.
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
  // Delivers a record that passed `enabled`. Any thread.
  virtual void log(const Record& record) = 0;
};

// Installs the process's sink, which must live until the process ends.
// Returns false (and installs nothing) when a sink is already installed.
bool set_sink(Sink* sink) noexcept;
Sink* sink() noexcept;

void set_max_level(LevelFilter filter) noexcept;
LevelFilter max_level() noexcept;

// True when a record of this level and target would be delivered.
bool enabled(Level level, std::string_view target) noexcept;

// Delivers a record to the sink (no level test). While the calling thread
// holds records (HoldRecords), the record is kept and delivered when the
// outermost hold ends.
void write(Level level, std::string_view target, std::string_view message, const char* file = nullptr,
           std::uint32_t line = 0);

// Keeps the calling thread's records from the sink while it lives, and
// delivers them in order when the thread's outermost hold ends. A sink may
// run arbitrary code (a Python log handler, which may take the interpreter
// lock and call back into this library); holding records while a lock of
// ours is held keeps that code from running, and from waiting, under it.
// A hold that ends while an exception unwinds the thread keeps its records
// for the thread's next delivery instead.
class HoldRecords {
 public:
  HoldRecords() noexcept;
  // Not noexcept: delivering may end the thread by a forced unwind.
  ~HoldRecords() noexcept(false);
  HoldRecords(const HoldRecords&) = delete;
  HoldRecords& operator=(const HoldRecords&) = delete;

 private:
  int unwinding_at_start_;
};

namespace detail {
inline void format_rest(std::ostringstream& out, std::string_view fmt) { out << fmt; }
template <class T, class... Rest>
void format_rest(std::ostringstream& out, std::string_view fmt, const T& first, const Rest&... rest) {
  std::size_t pos = fmt.find("{}");
  if (pos == std::string_view::npos) {
    out << fmt;
    return;
  }
  out << fmt.substr(0, pos) << first;
  format_rest(out, fmt.substr(pos + 2), rest...);
}
}  // namespace detail

// "{}" placeholders filled in order.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(fmt);
  } else {
    std::ostringstream out;
    detail::format_rest(out, fmt, args...);
    return out.str();
  }
}

}  // namespace tavlo::log

#define TAVLO_LOG(level, target, ...)                                                              \
  do {                                                                                             \
    if (::tavlo::log::enabled((level), (target)))                                                  \
      ::tavlo::log::write((level), (target), ::tavlo::log::format(__VA_ARGS__), __FILE__, __LINE__); \
  } while (0)

#define TAVLO_LOG_ERROR(target, ...) TAVLO_LOG(::tavlo::log::Level::Error, target, __VA_ARGS__)
#define TAVLO_LOG_WARN(target, ...) TAVLO_LOG(::tavlo::log::Level::Warn, target, __VA_ARGS__)
#define TAVLO_LOG_INFO(target, ...) TAVLO_LOG(::tavlo::log::Level::Info, target, __VA_ARGS__)
#define TAVLO_LOG_DEBUG(target, ...) TAVLO_LOG(::tavlo::log::Level::Debug, target, __VA_ARGS__)
#define TAVLO_LOG_TRACE(target, ...) TAVLO_LOG(::tavlo::log::Level::Trace, target, __VA_ARGS__)
