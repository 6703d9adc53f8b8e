#pragma once

// Starting the logging layer: the log specification and its environment
// overrides, the two line layouts, the process-wide logger with its log file
// (daily rotation, numbered rotated files) and its copy to standard error, and
// the clean-up of old log files.
//
//   qv_log::LoggerInitializer initializer;
//   initializer.log_spec = qv_log::construct_log_spec(qv_log::Level::Info);
//   initializer.write_log_file = true;
//   initializer.stderr_copy = qv_log::StderrCopy::All;
//   static_cast<void>(qv_log::init(std::move(initializer)));

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-log/src/facade.hpp"
#include "qv-log/src/loggable.hpp"

namespace qv_log {

// ---------------------------------------------------------------------------
// Log specification

/// Target prefix of the TLS library's records.
inline constexpr std::string_view kTlsTargetPrefix = "tlscore";
/// Target prefix of the user-interface layer's records.
inline constexpr std::string_view kUiTargetPrefix = "desktop";

/// The product's standard log specification for `level`. Reads "QV_TLS_DEBUGGING"
/// (unset or not UTF-8: the TLS entry carries `level`; "2": the TLS entries
/// carry trace; anything else: debug). Always a valid text.
[[nodiscard]] std::string construct_log_spec(Level level);

/// One entry of a parsed log specification.
struct LogFilter {
  /// Absent for the default filter, which matches every target.
  std::optional<std::string> prefix;
  LevelFilter level = LevelFilter::Trace;
  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

/// A parsed log specification: filters in the order they are tried (longest prefix
/// first, equal lengths in text order, the default last).
struct LogSpec {
  std::vector<LogFilter> filters;

  /// The threshold of the first filter whose prefix begins `target` (byte for
  /// byte); Off when none matches.
  [[nodiscard]] LevelFilter threshold(std::string_view target) const noexcept;
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    return passes(level, threshold(target));
  }
  /// The least severe threshold of all filters; Off without filters.
  [[nodiscard]] LevelFilter max_level() const noexcept;
};

/// Parses a log specification text. Never reads anything but `text`; an invalid
/// text ("/" anywhere, an entry with two "=", a blank inside a prefix, a word
/// after "=" that is no severity name) gives a description of the fault.
[[nodiscard]] std::expected<LogSpec, std::string> parse_log_spec(std::string_view text);

/// The severity that a "QV_LOG_LEVEL" value names: "error", "warn", "info",
/// "debug" or "trace" in any ASCII letter case, untrimmed; "off" is not one.
[[nodiscard]] std::optional<Level> parse_log_level_override(std::string_view value) noexcept;

/// The log specification `init` applies: `construct_log_spec` of the severity
/// that "QV_LOG_LEVEL" names, or `caller_spec` when the variable is unset or
/// names none.
[[nodiscard]] std::string effective_log_spec(std::string caller_spec);

// ---------------------------------------------------------------------------
// Line formats

/// The instant a record was taken, wall-clock time.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

/// A line layout: appends one record's line, without its end, to `line`. The
/// output writes the finished line with one write(2), so formatting itself
/// cannot fail; write errors are the output's.
using FormatFn = void (*)(std::string& line, Timestamp timestamp, const Record& record);

/// "INFO  2024-03-05T14:07:09.123 main(ThreadId(1)) [target] message": the
/// layout of log files and custom writers.
void default_format(std::string& line, Timestamp timestamp, const Record& record);

/// `default_format` with severity, timestamp and message in the severity's
/// style of the active palette: the layout of everything on standard error.
void colored_format(std::string& line, Timestamp timestamp, const Record& record);

/// How `colored_format` marks one severity: bold and/or a colour of the
/// 256-colour table; neither means no escape sequence at all.
struct Style {
  bool bold = false;
  std::optional<std::uint8_t> colour;
  friend bool operator==(const Style&, const Style&) = default;
};

/// One style per severity, Error first.
struct Palette {
  std::array<Style, 5> styles;
  [[nodiscard]] const Style& of(Level level) const noexcept {
    return styles[static_cast<std::size_t>(level) - 1];
  }
  friend bool operator==(const Palette&, const Palette&) = default;
};

inline constexpr Palette kDefaultPalette{{{
    {.bold = true, .colour = 196},
    {.bold = true, .colour = 208},
    {},
    {.bold = false, .colour = 27},
    {.bold = false, .colour = 8},
}}};

/// Environment variable that replaces the palette of `colored_format`.
inline constexpr const char* kPaletteVariable = "QV_LOG_PALETTE";

/// Parses a palette setting: five styles separated by ",", for Error, Warn,
/// Info, Debug and Trace. A style is "-" (plain), or an optional "b" (bold)
/// followed by an optional colour number 0 to 255, at least one of the two.
/// The default palette reads "b196,b208,-,27,8".
[[nodiscard]] std::expected<Palette, std::string> parse_palette(std::string_view text);

/// The palette `colored_format` uses now (the default until a logger is built).
[[nodiscard]] Palette active_palette() noexcept;

/// Offset of local time from UTC, determined once per process at the first
/// call (for the instant `at`) and kept afterwards. When the C library cannot
/// tell, the offset is 0 (UTC) and one line says so on standard error.
[[nodiscard]] std::chrono::seconds local_utc_offset(Timestamp at);

/// Gives the calling thread a name for log lines: "name(ThreadId(n))". The
/// main thread is named "main"; other threads have no name until given one.
void set_thread_name(std::string name);

/// The calling thread's number in log lines: 1 for the main thread, other
/// threads from 2 on, in the order in which they first ask (their first
/// record, or a call of this function right after they start).
[[nodiscard]] std::uint64_t thread_number();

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

namespace testing {
/// Looks up the UTC offset for an instant; nullopt when it cannot.
using OffsetLookup = std::optional<std::chrono::seconds> (*)(std::time_t at);
/// Forgets the determined offset; the next timestamp determines it again
/// through `lookup` (nullptr: the C library).
void reset_local_utc_offset(OffsetLookup lookup = nullptr) noexcept;
}  // namespace testing

}  // namespace qv_log
