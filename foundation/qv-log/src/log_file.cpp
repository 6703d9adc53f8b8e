#include "qv-log/src/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "qv-log/src/directory.hpp"
#include "qv-log/src/text.hpp"

namespace qv_log {

namespace {

constexpr std::string_view kRotatedPrefix = "Brindle_r";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kCurrentName = "Brindle_rCURRENT.log";

// The number of a rotated file's name: nothing for a name that is not one,
// 0 for one whose number cannot be read.
std::optional<std::uint64_t> rotated_number(std::string_view name) noexcept {
  if (name.size() < kRotatedPrefix.size() + 1 + kLogSuffix.size() ||
      !name.starts_with(kRotatedPrefix) || !name.ends_with(kLogSuffix)) {
    return std::nullopt;
  }
  const char first = name[kRotatedPrefix.size()];
  if (first < '0' || first > '9') {
    return std::nullopt;
  }
  const std::string_view stem = name.substr(0, name.size() - kLogSuffix.size());
  const std::string_view digits = stem.substr(stem.rfind("_r") + 2);
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return 0;
  }
  return number;
}

std::string rotated_name(std::uint64_t number) {
  std::string name(kRotatedPrefix);
  append_zero_filled(name, number, 5);
  name += kLogSuffix;
  return name;
}

std::chrono::sys_days local_day(Timestamp at) {
  return std::chrono::floor<std::chrono::days>(at + local_utc_offset(at));
}

}  // namespace

void LogFile::write(std::string_view line, Timestamp at) {
  if (skipped_) {
    return;
  }
  const std::chrono::sys_days today = local_day(at);
  if (!fd_) {
    start(today);
  } else if (today > day_) {
    // Only forward: a record stamped before the current file's date (taken
    // by a thread that then waited for the lock) goes into the current file.
    rotate(today);
  }
  if (!fd_) {
    return;
  }
  // A line cut short by an earlier failure is ended first, so that this
  // record starts a line of its own.
  if (line_cut_) {
    if (auto ended = write_all(fd_.get(), "\n"); !ended) {
      report("cannot write to log file ", path_of(kCurrentName), ended.error());
      return;
    }
    line_cut_ = false;
  }
  std::size_t done = 0;
  if (auto written = write_all(fd_.get(), line, &done); !written) {
    line_cut_ = done > 0;
    report("cannot write to log file ", path_of(kCurrentName), written.error());
  }
}

std::filesystem::path LogFile::path_of(std::string_view name) const {
  return in_dir_ ? dir_ / name : std::filesystem::path(name);
}

void LogFile::report(std::string_view what, const std::filesystem::path& path, const IoError& error,
                     std::string_view consequence) const {
  std::string line = "qv_log: ";
  line += what;
  format_path(line, path);
  line += ": ";
  error.format(line);
  line += consequence;
  line += '\n';
  static_cast<void>(write_all(report_fd_, line));
}

// One more than the highest number of a rotated file, 0 when there is none.
std::expected<std::uint64_t, IoError> LogFile::next_number() const {
  auto listing = open_dir_at(AT_FDCWD, dir_.c_str(), 0);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  std::optional<std::uint64_t> highest;
  while (const char* name = next_entry(listing->get())) {
    if (const auto number = rotated_number(name)) {
      highest = std::max(highest.value_or(0), *number);
    }
  }
  if (!highest.has_value()) {
    return 0;
  }
  if (*highest == UINT64_MAX) {
    return std::unexpected(IoError::with_message(ErrorKind::Other, "no rotation number is left"));
  }
  return *highest + 1;
}

// Moves the current file aside. False when it is still there, so that its
// content must be kept.
bool LogFile::move_current() const {
  const auto number = next_number();
  if (!number) {
    report("cannot list log directory ", dir_, number.error(), "; keeping the current file");
    return false;
  }
  const std::filesystem::path from = path_of(kCurrentName);
  const std::filesystem::path to = path_of(rotated_name(*number));
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    const IoError error = IoError::last_os_error();
    std::string consequence = "; keeping it as ";
    format_path(consequence, from);
    report("cannot move log file ", from, error, consequence);
    return false;
  }
  return true;
}

void LogFile::open_current(bool keep_content, std::chrono::sys_days today) {
  const std::filesystem::path path = path_of(kCurrentName);
  // Without blocking: a FIFO planted under the file's name (in a shared
  // directory, where it cannot be moved aside) would otherwise hold the
  // process in open(2) until someone opens its other end.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (keep_content ? 0 : O_TRUNC);
  fd_.reset(::open(path.c_str(), flags, 0666));
  line_cut_ = false;
  if (!fd_) {
    // A FIFO without a reader (or a socket) refuses a non-blocking open
    // with ENXIO, which a regular file never does.
    if (errno == ENXIO) {
      skip_special(path);
      return;
    }
    report("cannot open log file ", path, IoError::last_os_error());
    return;
  }
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) {
    report("cannot examine log file ", path, IoError::last_os_error());
    fd_.reset();
    return;
  }
  // Only a regular file takes records: anything else may block a write, or
  // hand the records to another reader.
  if (!S_ISREG(status.st_mode)) {
    fd_.reset();
    skip_special(path);
    return;
  }
  day_ = today;
}

// The file is not a regular file: said once, and no record goes to it for
// the rest of the process.
void LogFile::skip_special(const std::filesystem::path& path) {
  skipped_ = true;
  std::string line = "qv_log: log file ";
  format_path(line, path);
  line += " is not a regular file; no records are written to it\n";
  static_cast<void>(write_all(report_fd_, line));
}

void LogFile::start(std::chrono::sys_days today) {
  // A previous file that cannot be moved is appended to rather than
  // truncated: its records are worth more than a clean start.
  open_current(!move_current(), today);
}

void LogFile::rotate(std::chrono::sys_days today) {
  if (!move_current()) {
    // Go on in the current file until the next change of date.
    day_ = today;
    return;
  }
  fd_.reset();
  open_current(false, today);
}

}  // namespace qv_log
