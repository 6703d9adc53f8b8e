#pragma once

// The process-wide logging facade: one installed logger and a global maximum
// severity that record makers test before they build a message.

#include <cstdint>
#include <expected>
#include <string_view>

namespace qv_log {

/// Severity of a record, most severe first.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// A threshold: a severity or Off (nothing passes).
enum class LevelFilter : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

/// True when a record of `level` passes `filter`.
[[nodiscard]] constexpr bool passes(Level level, LevelFilter filter) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

[[nodiscard]] constexpr LevelFilter to_filter(Level level) noexcept {
  return static_cast<LevelFilter>(static_cast<std::uint8_t>(level));
}

/// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
[[nodiscard]] std::string_view level_name(Level level) noexcept;
/// "OFF" or the severity's name.
[[nodiscard]] std::string_view level_filter_name(LevelFilter filter) noexcept;

/// One log record. Views are valid for the duration of the `log` call only.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  // Source fields: fixed for every record of the product's own code.
  std::string_view module_path;
  std::string_view file;
  std::uint32_t line;
};

/// The logger behind the facade.
class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger() = default;

  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

/// The global maximum severity; records less severe than it are never made.
[[nodiscard]] LevelFilter max_level() noexcept;
void set_max_level(LevelFilter filter) noexcept;

enum class SetLoggerError : std::uint8_t { AlreadyInstalled };

/// Installs the process's only logger; it must live until the process ends.
/// A second call fails and leaves the first logger in place.
std::expected<void, SetLoggerError> set_logger(Logger& logger) noexcept;

/// The installed logger, or nullptr before `set_logger`.
[[nodiscard]] Logger* logger() noexcept;

namespace testing {
/// Replaces the installed logger (nullptr uninstalls) and returns the previous
/// one. For tests that capture records in-process; the program never calls it.
Logger* replace_logger(Logger* logger) noexcept;
}  // namespace testing

}  // namespace qv_log
