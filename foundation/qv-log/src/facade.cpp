/*
 * Keeps the facade's two process-wide atomics. The maximum level uses relaxed ordering because it
 * is only a filter value. The logger pointer is installed by compare-exchange, so among competing
 * first installs only one succeeds.
 */
#include "qv-log/src/facade.hpp"

#include <atomic>

namespace qv_log {

namespace {
std::atomic<LevelFilter> g_max_level{LevelFilter::Off};
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enumerators; it falls back to the least severe name.
  return "TRACE";
}

std::string_view level_filter_name(LevelFilter filter) noexcept {
  if (filter == LevelFilter::Off) {
    return "OFF";
  }
  // The non-Off filters share their numbers with Level, so the cast picks the matching name.
  return level_name(static_cast<Level>(filter));
}

LevelFilter max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

void set_max_level(LevelFilter filter) noexcept {
  g_max_level.store(filter, std::memory_order_relaxed);
}

std::expected<void, SetLoggerError> set_logger(Logger& logger) noexcept {
  Logger* expected = nullptr;
  // acq_rel here, paired with the acquire load in logger(), makes the logger's construction
  // visible to any thread that sees the pointer.
  if (!g_logger.compare_exchange_strong(expected, &logger, std::memory_order_acq_rel)) {
    return std::unexpected(SetLoggerError::AlreadyInstalled);
  }
  return {};
}

Logger* logger() noexcept { return g_logger.load(std::memory_order_acquire); }

namespace testing {
Logger* replace_logger(Logger* logger) noexcept {
  return g_logger.exchange(logger, std::memory_order_acq_rel);
}
}  // namespace testing

}  // namespace qv_log
