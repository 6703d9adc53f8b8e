#pragma once

// Starting the logging layer: the process-wide logger with its log file
// (daily rotation, numbered rotated files) and its copy to standard error, and
// the clean-up of old log files. The log specification (log_spec.hpp) and the
// two line layouts (line_format.hpp) come with this header.
//
//   qv_log::LoggerInitializer initializer;
//   initializer.log_spec = qv_log::construct_log_spec(qv_log::Level::Info);
//   initializer.write_log_file = true;
//   initializer.stderr_copy = qv_log::StderrCopy::All;
//   static_cast<void>(qv_log::init(std::move(initializer)));

#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv-log/src/facade.hpp"
#include "qv-log/src/line_format.hpp"
#include "qv-log/src/log_spec.hpp"
#include "qv-log/src/loggable.hpp"

namespace qv_log {

// ---------------------------------------------------------------------------
// Starting the logger

/// Which records are copied to standard error besides the primary output.
enum class StderrCopy : std::uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
  All = 6
};

/// A record writer supplied by the caller in place of the log file.
class LogWriter {
 public:
  LogWriter() = default;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  virtual ~LogWriter() = default;

  /// Told once, when the logger is built, which line layout to use.
  virtual void use_format(FormatFn format) = 0;
  /// One record that passed the log specification, with its timestamp.
  virtual std::expected<void, IoError> write(Timestamp timestamp, const Record& record) = 0;
  virtual std::expected<void, IoError> flush() = 0;
  /// Called when the logger's handle is released; no record follows it.
  virtual void shutdown() = 0;
};

/// What a program hands to `init`.
struct LoggerInitializer {
  /// Directory of the log file and tree cleaned of old log files. Absent: the
  /// file goes to the working directory and nothing is cleaned.
  std::optional<std::filesystem::path> log_dir;
  /// When present, records go to it and no log file is written.
  std::unique_ptr<LogWriter> custom_writer;
  std::string log_spec;
  bool write_log_file = false;
  StderrCopy stderr_copy = StderrCopy::Off;
};

namespace detail {
class LoggerCore;
}  // namespace detail

/// The started logger's handle. Releasing it flushes every output and shuts
/// down a custom writer; the installed logger stays and keeps writing.
class LoggerHandle {
 public:
  LoggerHandle() noexcept = default;
  explicit LoggerHandle(std::shared_ptr<detail::LoggerCore> core) noexcept;
  LoggerHandle(const LoggerHandle&) = delete;
  LoggerHandle& operator=(const LoggerHandle&) = delete;
  LoggerHandle(LoggerHandle&& other) noexcept = default;
  LoggerHandle& operator=(LoggerHandle&& other) noexcept;
  ~LoggerHandle();

  /// Flushes every output.
  void flush() const;

 private:
  void release() noexcept;
  std::shared_ptr<detail::LoggerCore> core_;
};

/// Starts the process's logging and returns its handle: applies
/// "QV_LOG_LEVEL", installs the logger, sets the global maximum and, with a
/// `log_dir`, removes log files older than 14 days from it. Called at most once.
/// Does not return when it fails: an invalid log specification ends the process
/// with status 101 and "log spec string was invalid: ..." on standard error, a
/// logger that cannot start (one already installed, a log directory that cannot
/// be made, an unreadable palette setting) with 101 and "failed to start logger: ...".
[[nodiscard]] LoggerHandle init(LoggerInitializer initializer);

/// Deletes, under `dir` and its subdirectories, every regular file whose
/// extension is "log" in any letter case and whose modification time is
/// before `cutoff`; returns how many it deleted, or the error of listing `dir`.
/// Failures below `dir` become Error records. Directories reached through a
/// symbolic link are not entered.
std::expected<std::uint64_t, IoError> cleanup_log_dir(const std::filesystem::path& dir,
                                                      Timestamp cutoff);

/// `init`'s clean-up step: `cleanup_log_dir` with a cutoff 14 days before
/// `now`, an Error record when it fails, and "Removed N old log files" as an
/// Info record when it deleted any.
void clean_up_old_log_files(const std::filesystem::path& dir, Timestamp now);

// ---------------------------------------------------------------------------
// Seams for tests and benchmarks

/// What the logger takes from its surroundings.
struct LoggerSeams {
  /// Source of record timestamps; empty: the system's wall clock.
  std::function<Timestamp()> clock;
  /// Where standard-error output and the logger's own reports go.
  int stderr_fd = STDERR_FILENO;
};

/// Why a logger could not be built.
struct StartError {
  enum class Kind : std::uint8_t { InvalidSpec, CannotStart };
  Kind kind;
  std::string description;
  /// The line `init` writes before it ends the process.
  [[nodiscard]] std::string line() const;
};

/// A logger built but not installed.
struct BuiltLogger {
  std::unique_ptr<Logger> logger;
  LoggerHandle handle;
  LevelFilter max_level = LevelFilter::Off;
};

/// `init` up to installation: settles and parses the log specification, reads the
/// palette setting (and makes it active), creates the log directory when the
/// file is the output, and builds the logger.
[[nodiscard]] std::expected<BuiltLogger, StartError> build_logger(LoggerInitializer initializer,
                                                                  const LoggerSeams& seams = {});

}  // namespace qv_log
