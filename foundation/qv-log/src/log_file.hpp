#pragma once

// The log file: "Brindle_rCURRENT.log" in one directory, opened without
// blocking at the first record, moved aside to the next free number
// ("Brindle_r00000.log", ...) at start and at each change of the local date.
// Its failures are reported on standard error, never as records: the file is
// where records go.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "qv-log/src/fd.hpp"
#include "qv-log/src/line_format.hpp"
#include "qv-log/src/loggable.hpp"

namespace qv_log {

/// One logger's log file. Not for concurrent use: the logger writes to it
/// under a lock.
class LogFile {
 public:
  /// The file in `dir`, or in the working directory when absent; failures are
  /// reported on `report_fd`.
  LogFile(std::optional<std::filesystem::path> dir, int report_fd)
      : dir_(dir.has_value() ? std::move(*dir) : std::filesystem::path(".")),
        in_dir_(dir.has_value()),
        report_fd_(report_fd) {}

  /// Writes one finished line. A failure is reported and the line lost; the
  /// next record tries again.
  void write(std::string_view line, Timestamp at);

 private:
  [[nodiscard]] std::filesystem::path path_of(std::string_view name) const;
  void report(std::string_view what, const std::filesystem::path& path, const IoError& error,
              std::string_view consequence = {}) const;
  [[nodiscard]] std::expected<std::uint64_t, IoError> next_number() const;
  [[nodiscard]] bool move_current() const;
  void open_current(bool keep_content, std::chrono::sys_days today);
  void skip_special(const std::filesystem::path& path);
  void start(std::chrono::sys_days today);
  void rotate(std::chrono::sys_days today);

  std::filesystem::path dir_;
  bool in_dir_;
  int report_fd_;
  UniqueFd fd_;
  std::chrono::sys_days day_{};
  bool line_cut_ = false;
  bool skipped_ = false;
};

}  // namespace qv_log
