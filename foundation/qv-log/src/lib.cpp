/*
 * Builds and installs the process logger and cleans old log files. build_logger settles the spec
 * and palette and picks one primary output: a custom writer, the log file or standard error. It
 * shares one LoggerCore between the installed InstalledLogger and the caller's LoggerHandle. init
 * installs the logger, sets the global maximum and runs the clean-up. Releasing the handle flushes
 * and shuts down a custom writer while the installed logger keeps using the same core.
 */
#include "qv-log/src/lib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "qv-log/src/directory.hpp"
#include "qv-log/src/fd.hpp"
#include "qv-log/src/log_file.hpp"
#include "qv-log/src/private.hpp"
#include "qv-log/src/text.hpp"

namespace qv_log {

namespace {

// StderrCopy shares Level's numbers from Error to Trace, so a record is copied when its level is
// at most the copy's. With Warn, Error (1) and Warn (2) are copied and Info (3) is not; Off (0)
// copies nothing.
bool copied_to_stderr(Level level, StderrCopy copy) noexcept {
  if (copy == StderrCopy::All) {
    return true;
  }
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(copy);
}

// One line buffer per thread, reused record after record.
std::string& line_buffer() {
  // Reserved once per thread so most lines format without allocating; clear keeps the capacity. A
  // caller must be done with the line before the next line_buffer call on that thread.
  thread_local std::string line = [] {
    std::string buffer;
    buffer.reserve(512);
    return buffer;
  }();
  line.clear();
  return line;
}

// _exit ends the process with status 101 without running destructors or atexit handlers.
[[noreturn]] void stop(const StartError& error) {
  std::string line = error.line();
  line += '\n';
  static_cast<void>(write_all(STDERR_FILENO, line));
  ::_exit(101);
}

Timestamp system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// ---------------------------------------------------------------------------
// The logger

namespace detail {

class LoggerCore {
 public:
  enum class Primary : std::uint8_t { Stderr, File, Custom };

  // An empty clock in the seams falls back to the system wall clock.
  LoggerCore(LogSpec spec, Primary primary, StderrCopy copy,
             std::optional<std::filesystem::path> log_dir, std::unique_ptr<LogWriter> writer,
             LoggerSeams seams)
      : spec_(std::move(spec)),
        primary_(primary),
        copy_(copy),
        clock_(seams.clock ? std::move(seams.clock) : std::function<Timestamp()>(&system_now)),
        stderr_fd_(seams.stderr_fd),
        writer_(std::move(writer)) {
    // Only the File primary gets a LogFile, built from the optional directory and the
    // standard-error descriptor.
    if (primary_ == Primary::File) {
      file_.emplace(std::move(log_dir), stderr_fd_);
    }
  }

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    return spec_.enabled(level, target);
  }

  [[nodiscard]] LevelFilter max_level() const noexcept { return spec_.max_level(); }

  void log(const Record& record) {
    // The spec filters by target as well as level, so a record under the global maximum can still
    // be dropped here.
    if (!spec_.enabled(record.level, record.target)) {
      return;
    }
    // One timestamp serves both the primary line and the standard-error copy.
    const Timestamp now = clock_();
    switch (primary_) {
      case Primary::Stderr:
        write_stderr(now, record);
        return;
      case Primary::File: {
        // The line is formatted outside the mutex; only the file write is serialized.
        std::string& line = line_buffer();
        default_format(line, now, record);
        line += '\n';
        const std::lock_guard lock(file_mutex_);
        if (file_.has_value()) {
          file_->write(line, now);
        }
        break;
      }
      case Primary::Custom: {
        const std::lock_guard lock(writer_mutex_);
        if (!writer_shut_down_) {
          // A writer failure is reported on standard error, and the record is still considered for
          // the copy below.
          if (auto written = writer_->write(now, record); !written) {
            report("the log writer failed: ", written.error());
          }
        }
        break;
      }
    }
    // The Stderr primary returned above, so no record reaches standard error twice. write_stderr
    // reuses the thread's line buffer, which works because the file line has already been written.
    if (copied_to_stderr(record.level, copy_)) {
      write_stderr(now, record);
    }
  }

  // Flushes only a custom writer; for the Stderr and File primaries writer_ is null and this does
  // nothing.
  void flush() {
    const std::lock_guard lock(writer_mutex_);
    if (writer_ != nullptr && !writer_shut_down_) {
      if (auto flushed = writer_->flush(); !flushed) {
        report("the log writer failed to flush: ", flushed.error());
      }
    }
  }

  // A second call does nothing, and once the flag is set, log and flush no longer reach the
  // writer.
  void shut_down_writer() {
    const std::lock_guard lock(writer_mutex_);
    if (writer_ != nullptr && !writer_shut_down_) {
      writer_shut_down_ = true;
      writer_->shutdown();
    }
  }

 private:
  void write_stderr(Timestamp now, const Record& record) const {
    std::string& line = line_buffer();
    colored_format(line, now, record);
    line += '\n';
    // Nowhere is left to report a failing standard error.
    static_cast<void>(write_all(stderr_fd_, line));
  }

  // Writes the logger's own failure as a "qv_log: " line with the error text; a failure of that
  // write is dropped.
  void report(std::string_view what, const IoError& error) const {
    std::string line = "qv_log: ";
    line += what;
    error.format(line);
    line += '\n';
    static_cast<void>(write_all(stderr_fd_, line));
  }

  const LogSpec spec_;
  const Primary primary_;
  const StderrCopy copy_;
  const std::function<Timestamp()> clock_;
  const int stderr_fd_;

  // Serializes writes into the LogFile across threads.
  std::mutex file_mutex_;
  std::optional<LogFile> file_;

  // Guards the writer and its shut-down flag together, so a shutdown cannot overlap a write or
  // flush.
  std::mutex writer_mutex_;
  std::unique_ptr<LogWriter> writer_;
  bool writer_shut_down_ = false;
};

}  // namespace detail

namespace {

// The logger handed to the facade. It shares the core with LoggerHandle, so releasing the handle
// leaves this logger working.
class InstalledLogger final : public Logger {
 public:
  explicit InstalledLogger(std::shared_ptr<detail::LoggerCore> core) : core_(std::move(core)) {}

  [[nodiscard]] bool enabled(Level level, std::string_view target) const override {
    return core_->enabled(level, target);
  }
  void log(const Record& record) override { core_->log(record); }
  void flush() override { core_->flush(); }

 private:
  std::shared_ptr<detail::LoggerCore> core_;
};

}  // namespace

LoggerHandle::LoggerHandle(std::shared_ptr<detail::LoggerCore> core) noexcept
    : core_(std::move(core)) {}

// The current core is released first, so its writer is flushed and shut down before this handle
// takes the other's core.
LoggerHandle& LoggerHandle::operator=(LoggerHandle&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

LoggerHandle::~LoggerHandle() { release(); }

void LoggerHandle::flush() const {
  if (core_ != nullptr) {
    core_->flush();
  }
}

// Flushing comes before the shutdown so records already given to the writer are flushed while it
// still accepts calls; the reset drops only this handle's share.
void LoggerHandle::release() noexcept {
  if (core_ != nullptr) {
    core_->flush();
    core_->shut_down_writer();
    core_.reset();
  }
}

// For kind InvalidSpec and description "x", this gives "log spec string was invalid: x".
std::string StartError::line() const {
  std::string line =
      kind == Kind::InvalidSpec ? "log spec string was invalid: " : "failed to start logger: ";
  line += description;
  return line;
}

std::expected<BuiltLogger, StartError> build_logger(LoggerInitializer initializer,
                                                    const LoggerSeams& seams) {
  // The spec text is settled first, then parsed; a parse failure becomes InvalidSpec carrying the
  // parser's description.
  const std::string spec_text = effective_log_spec(std::move(initializer.log_spec));
  auto spec = parse_log_spec(spec_text);
  if (!spec) {
    return std::unexpected(StartError{StartError::Kind::InvalidSpec, std::move(spec.error())});
  }

  Palette palette = kDefaultPalette;
  // An unset palette variable keeps the default; one that is set but does not parse fails the
  // start instead of falling back.
  if (const char* setting = std::getenv(kPaletteVariable)) {
    auto parsed = parse_palette(setting);
    if (!parsed) {
      return std::unexpected(StartError{StartError::Kind::CannotStart,
                                        std::string(kPaletteVariable) + ": " + parsed.error()});
    }
    palette = *parsed;
  }

  using Primary = detail::LoggerCore::Primary;
  Primary primary = Primary::Stderr;
  // A custom writer wins over write_log_file and is told the default layout here, once.
  if (initializer.custom_writer != nullptr) {
    primary = Primary::Custom;
    initializer.custom_writer->use_format(&default_format);
  } else if (initializer.write_log_file) {
    primary = Primary::File;
    // Without log_dir, "." is checked; it already exists, so only the directory test can fail.
    const std::filesystem::path dir = initializer.log_dir.value_or(".");
    if (auto created = create_dir_all(dir); !created) {
      std::string description = "cannot create log directory ";
      format_path(description, dir);
      description += ": ";
      created.error().format(description);
      return std::unexpected(StartError{StartError::Kind::CannotStart, std::move(description)});
    }
  }

  // The palette becomes active only after every check has passed, so a failed build leaves the
  // current palette in place.
  detail::set_active_palette(palette);
  // Read before the spec is moved into the core.
  const LevelFilter max = spec->max_level();
  auto core = std::make_shared<detail::LoggerCore>(
      std::move(*spec), primary, initializer.stderr_copy, std::move(initializer.log_dir),
      std::move(initializer.custom_writer), seams);
  return BuiltLogger{
      .logger = std::make_unique<InstalledLogger>(core),
      .handle = LoggerHandle(core),
      .max_level = max,
  };
}

LoggerHandle init(LoggerInitializer initializer) {
  // Copied before the initializer is moved away, for the clean-up after installation.
  const std::optional<std::filesystem::path> log_dir = initializer.log_dir;
  auto built = build_logger(std::move(initializer));
  if (!built) {
    stop(built.error());
  }
  // The installed logger lives until the process ends.
  Logger* logger = built->logger.release();
  if (!set_logger(*logger)) {
    delete logger;
    stop(StartError{StartError::Kind::CannotStart, "a logger is already installed"});
  }
  // The maximum is raised from Off only once a logger is installed, so no record is made before
  // there is a logger.
  set_max_level(built->max_level);
  if (log_dir.has_value()) {
    // Runs after installation so the clean-up's Error and Info records reach the new logger.
    clean_up_old_log_files(*log_dir, system_now());
  }
  return std::move(built->handle);
}

// ---------------------------------------------------------------------------
// Clean-up of old log files

namespace {

// The name needs a dot that is not its first character: "a.LOG" matches, but ".log" and "log" do
// not.
bool has_log_extension(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 &&
         equals_ignoring_ascii_case(name.substr(dot + 1), "log");
}

// Splits the cutoff into whole seconds and a nanosecond remainder and compares st_mtim against
// both. A cutoff of 100.5 s matches an mtime of 100.4 s but not 100.5 s; floor keeps the remainder
// non-negative.
bool modified_before(const struct stat& status, Timestamp cutoff) noexcept {
  const auto cutoff_seconds = std::chrono::floor<std::chrono::seconds>(cutoff);
  const auto seconds = cutoff_seconds.time_since_epoch().count();
  const auto nanoseconds = (cutoff - cutoff_seconds).count();
  return status.st_mtim.tv_sec < seconds ||
         (status.st_mtim.tv_sec == seconds && status.st_mtim.tv_nsec < nanoseconds);
}

// Declared ahead because it and clean_subdirectory call each other.
std::uint64_t clean_listing(DIR* listing, Timestamp cutoff);

// A subdirectory is opened without following a link, so the descent stays
// inside the tree and ends even when a link points back to an ancestor.
std::expected<std::uint64_t, IoError> clean_subdirectory(int parent, const char* name,
                                                         Timestamp cutoff) {
  auto listing = open_dir_at(parent, name, O_NOFOLLOW);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  return clean_listing(listing->get(), cutoff);
}

// Walks one listing by descriptor, deleting old *.log regular files and descending into real
// subdirectories, and returns how many files this level and those below it deleted.
std::uint64_t clean_listing(DIR* listing, Timestamp cutoff) {
  const int dir = ::dirfd(listing);
  std::uint64_t count = 0;
  while (const char* name = next_entry(listing)) {
    struct stat status {};
    // Follows links, so a link is judged by its target; an entry that vanished or cannot be
    // examined is skipped.
    if (::fstatat(dir, name, &status, 0) != 0) {
      continue;
    }
    if (S_ISREG(status.st_mode)) {
      if (!modified_before(status, cutoff) || !has_log_extension(name)) {
        continue;
      }
      if (::unlinkat(dir, name, 0) == 0) {
        ++count;
      } else {
        // A failed unlink becomes an Error record and the walk goes on.
        static_cast<void>(
            log_err(std::expected<void, IoError>(std::unexpect, IoError::last_os_error())));
      }
    } else if (S_ISDIR(status.st_mode)) {
      struct stat link {};
      // A second stat without following links keeps symbolic links to directories out of the
      // descent.
      if (::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(link.st_mode)) {
        continue;
      }
      // A subdirectory that cannot be opened is logged and skipped; otherwise its deletions add to
      // the total.
      if (const auto removed = log_err(clean_subdirectory(dir, name, cutoff))) {
        count += *removed;
      }
    }
  }
  return count;
}

}  // namespace

std::expected<std::uint64_t, IoError> cleanup_log_dir(const std::filesystem::path& dir,
                                                      Timestamp cutoff) {
  // Only the top directory's open error is returned; failures below it are logged and skipped.
  auto listing = open_dir_at(AT_FDCWD, dir.c_str(), 0);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  return clean_listing(listing->get(), cutoff);
}

void clean_up_old_log_files(const std::filesystem::path& dir, Timestamp now) {
  // 1,209,600 s is 14 days.
  constexpr std::chrono::seconds kMaxAge(1'209'600);
  const auto removed = log_err(cleanup_log_dir(dir, now - kMaxAge));
  // Nothing is logged when nothing was deleted; a listing failure has already been logged by
  // log_err.
  if (removed.has_value() && *removed > 0) {
    QV_INFO("Removed ", *removed, " old log files");
  }
}

}  // namespace qv_log
