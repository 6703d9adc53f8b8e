#pragma once

// Who is this process, who started it, and may they be trusted: the
// executables of a process and of its parent, read from "/proc" and judged by
// owner, group and permission bits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-log/src/loggable.hpp"
#include "qv-sys-info/src/lib.hpp"

namespace qv_sys_info::process_information::linux {

/// One process as "/proc" describes it; a plain value owned by the caller.
struct Process {
  /// The command-line arguments; empty when they could not be read.
  std::vector<std::string> cmdline;
  /// The executable, as the kernel names it (the target of "/proc/<pid>/exe").
  std::filesystem::path path;
  /// "pts/<n>" when the controlling terminal is a pseudo-terminal.
  std::optional<std::string> tty;
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
};

/// The executables of a verified process and of its parent.
struct ProcessPaths {
  std::filesystem::path process;
  std::filesystem::path parent;
  /// The parent's process id as the process's status record gave it: the
  /// process whose executable `parent` is, and the one that was verified.
  std::int32_t parent_pid = 0;
};

/// The permission rule for an executable or the directory that holds it,
/// judged on the object the path leads to once symbolic links are followed.
/// Passes when the object is owned by root with group root and permission bits
/// 0755, 0775, 0555, 0644, 0664 or 0660 (special bits ignored), or when it is
/// owned by root with the group "brindlekeep" and is not writable by others.
/// Fails with `Io` when the object cannot be opened or examined or the group
/// database lookup fails, and with `BinaryPermissions` otherwise; a Warn record
/// is made when the group exists and the object fails.
[[nodiscard]] std::expected<void, Error> is_owned_by_root(const std::filesystem::path& path);

/// Identifies `pid` and checks its executable and that executable's directory
/// with `is_owned_by_root`; returns the executable's path. The file judged must
/// be the very file that `pid` runs (same device and inode), otherwise the
/// result is `ExecutableMismatch` with a Warn record.
[[nodiscard]] std::expected<std::filesystem::path, Error> verify_single_process_permissions(
    std::int32_t pid);

/// `verify_single_process_permissions` for `pid` and then for its parent; the
/// first failure ends the checks. The parent's parent is never examined.
[[nodiscard]] std::expected<ProcessPaths, Error> verify_process_and_parent_permissions(
    std::int32_t pid);

// The module's inner steps, exposed for tests and fuzzing; the program itself
// calls only the operations above.
namespace detail {

/// How a "/proc" read failed.
class ProcError {
 public:
  enum class Kind : std::uint8_t { NotFound, PermissionDenied, Io, Record };

  /// Sorts an I/O error into not found, permission denied or another I/O error.
  [[nodiscard]] static ProcError from_io(qv_log::IoError error) noexcept;
  /// The record is incomplete or malformed.
  [[nodiscard]] static ProcError record() noexcept { return ProcError(Kind::Record); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The I/O error behind `Kind::Io`; for the other kinds a plain kind error.
  [[nodiscard]] const std::optional<qv_log::IoError>& io() const noexcept { return io_; }

  friend bool operator==(const ProcError&, const ProcError&) = default;

 private:
  explicit ProcError(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  std::optional<qv_log::IoError> io_;
};

/// The fields of "/proc/<pid>/stat" that identification needs.
struct StatRecord {
  std::int32_t pid = 0;
  /// Field 2 without its parentheses; it may hold spaces and ")".
  std::string comm;
  std::int32_t ppid = 0;
  std::int32_t tty_nr = 0;

  friend bool operator==(const StatRecord&, const StatRecord&) = default;
};

/// Parses the text of a status record. The command name ends at the last ")"
/// of the text; fields 3 to 7 follow it, one space apart, and fields 1, 4 and 7
/// must be decimal integers that fit in 32 bits. Any other shape is a
/// `Kind::Record` failure. Pure: no I/O.
[[nodiscard]] std::expected<StatRecord, ProcError> parse_stat(std::string_view text);

/// "pts/<minor>" when `tty_nr` is a pseudo-terminal (major 136 to 143).
[[nodiscard]] std::optional<std::string> pts_name(std::int32_t tty_nr);

/// Splits command-line bytes at NUL bytes, dropping empty pieces; nothing when
/// the bytes are not valid UTF-8. Pure: no I/O.
[[nodiscard]] std::optional<std::vector<std::string>> split_cmdline(std::string_view bytes);

/// The directory that holds `path`: the path without its last component, which
/// must be a name, "." or "..". Nothing for an empty path or the root alone.
[[nodiscard]] std::optional<std::filesystem::path> parent_directory(
    const std::filesystem::path& path);

/// Reads and parses "/proc/<pid>/stat".
[[nodiscard]] std::expected<StatRecord, ProcError> read_stat(std::int32_t pid);
/// Reads the target of "/proc/<pid>/exe", however long it is.
[[nodiscard]] std::expected<std::filesystem::path, ProcError> read_exe(std::int32_t pid);
/// Reads and splits "/proc/<pid>/cmdline" (see `split_cmdline`).
[[nodiscard]] std::expected<std::vector<std::string>, ProcError> read_cmdline(std::int32_t pid);

/// Which object a file is, whatever path led to it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The permission rule of `is_owned_by_root`; on success, the identity of the
/// object that was judged, taken from the same descriptor.
[[nodiscard]] std::expected<FileIdentity, Error> judge_object(const std::filesystem::path& path);

/// The identity of the executable that `pid` runs: "/proc/<pid>/exe" opened
/// through the link, so the kernel's own reference, not a path, decides.
[[nodiscard]] std::expected<FileIdentity, ProcError> read_running_executable(std::int32_t pid);

/// Describes `pid` from "/proc" without judging its executable.
[[nodiscard]] std::expected<Process, Error> read_process(std::int32_t pid);

/// `read_process`, then the permission rule for the executable and for the
/// directory that holds it.
[[nodiscard]] std::expected<Process, Error> identify_process(std::int32_t pid);

}  // namespace detail

}  // namespace qv_sys_info::process_information::linux
