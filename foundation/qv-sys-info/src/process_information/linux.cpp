#include "qv-sys-info/src/process_information/linux.hpp"
#include "qv-directories/src/utf8.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

#include "qv-log/src/fd.hpp"
#include "qv-log/src/private.hpp"

namespace qv_sys_info::process_information::linux {

namespace {

using qv_log::ErrorKind;
using qv_log::IoError;
using qv_log::UniqueFd;

/// Permission bits that pass for a root:root object.
constexpr std::array<mode_t, 6> kRootModes = {0755, 0775, 0555, 0644, 0664, 0660};

/// The group whose members may install the product without root's group.
constexpr const char* kProductGroup = "brindlekeep";

/// Used when the system suggests no buffer size for group entries. It is the
/// C library's own default for the group database; an entry that does not fit
/// makes the lookup fail (with ERANGE), and that failure is the answer.
constexpr std::size_t kFallbackGroupBufferSize = 1024;

/// Bound on the executable link's length; the kernel refuses far shorter links.
constexpr std::size_t kMaxLinkLength = std::size_t{1} << 20;

std::string proc_path(std::int32_t pid, std::string_view entry) {
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += '/';
  path += entry;
  return path;
}

/// The whole content of a file. "/proc" files are generated as they are read,
/// so their size is unknown beforehand: read until the end.
std::expected<std::string, IoError> read_whole_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(IoError::last_os_error());
  }
  std::string content;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      // A signal that arrives mid-read is not a failure of the file.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::last_os_error());
    }
    if (got == 0) {
      return content;
    }
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

/// A whole decimal integer that fits in 32 bits; a leading "-" is allowed
/// because the kernel prints these fields as signed numbers.
std::optional<std::int32_t> parse_decimal(std::string_view text) {
  std::int32_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

/// The group rule, for an object that failed the root rule.
std::expected<void, Error> check_product_group(const std::filesystem::path& path,
                                               const struct stat& status) {
  const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  const std::size_t size =
      suggested < 0 ? kFallbackGroupBufferSize : static_cast<std::size_t>(suggested);
  std::vector<char> buffer(size);
  struct group entry {};
  struct group* found = nullptr;
  // One attempt only: an entry too large for the suggested size is a failure.
  const int result = ::getgrnam_r(kProductGroup, &entry, buffer.data(), buffer.size(), &found);
  if (result != 0) {
    return std::unexpected(Error::Io{IoError::from_raw_os_error(result)});
  }
  if (found == nullptr) {
    return std::unexpected(Error::BinaryPermissions{});
  }
  if (status.st_gid == found->gr_gid && status.st_uid == 0 && (status.st_mode & S_IWOTH) == 0) {
    return {};
  }
  QV_WARN("binary permission verification failed for ", path);
  return std::unexpected(Error::BinaryPermissions{});
}

}  // namespace

std::expected<detail::FileIdentity, Error> detail::judge_object(const std::filesystem::path& path) {
  // The system would see only the part before a NUL byte, a different object
  // from the one named.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(Error::Io{IoError::from_raw_os_error(EINVAL)});
  }
  // Opening only to read the status: a FIFO or a device must not block the
  // caller, and a terminal must not become its controlling terminal.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(Error::Io{IoError::last_os_error()});
  }
  // Owner and mode come from the descriptor, so they describe the very object
  // that was opened even if the path is replaced meanwhile.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(Error::Io{IoError::last_os_error()});
  }
  const FileIdentity identity{.device = status.st_dev, .inode = status.st_ino};
  const mode_t bits = status.st_mode & 0777;
  if (status.st_uid == 0 && status.st_gid == 0 &&
      std::find(kRootModes.begin(), kRootModes.end(), bits) != kRootModes.end()) {
    return identity;
  }
  if (auto group = check_product_group(path, status); !group) {
    return std::unexpected(std::move(group.error()));
  }
  return identity;
}

std::expected<void, Error> is_owned_by_root(const std::filesystem::path& path) {
  auto judged = detail::judge_object(path);
  if (!judged) {
    return std::unexpected(std::move(judged.error()));
  }
  return {};
}

namespace detail {

ProcError ProcError::from_io(IoError error) noexcept {
  switch (error.kind()) {
    case ErrorKind::NotFound:
      return ProcError(Kind::NotFound);
    case ErrorKind::PermissionDenied:
      return ProcError(Kind::PermissionDenied);
    default: {
      ProcError failure(Kind::Io);
      failure.io_ = std::move(error);
      return failure;
    }
  }
}

std::expected<StatRecord, ProcError> parse_stat(std::string_view text) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  // Field 1, then " (" and the command name up to the last ")" of the record:
  // the name is chosen by the process and may itself hold spaces and ")".
  const std::size_t pid_end = text.find(' ');
  if (pid_end == std::string_view::npos || pid_end + 1 >= text.size() || text[pid_end + 1] != '(') {
    return std::unexpected(ProcError::record());
  }
  const std::size_t comm_start = pid_end + 2;
  const std::size_t comm_end = text.rfind(')');
  if (comm_end == std::string_view::npos || comm_end < comm_start) {
    return std::unexpected(ProcError::record());
  }
  std::string_view rest = text.substr(comm_end + 1);
  if (!rest.starts_with(' ')) {
    return std::unexpected(ProcError::record());
  }
  rest.remove_prefix(1);

  // Fields 3 to 7, one space apart; later fields are not needed.
  std::array<std::string_view, 5> fields{};
  for (std::string_view& field : fields) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    if (field.empty()) {
      return std::unexpected(ProcError::record());
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }

  const auto pid = parse_decimal(text.substr(0, pid_end));
  const auto ppid = parse_decimal(fields[1]);
  const auto tty_nr = parse_decimal(fields[4]);
  if (!pid || !ppid || !tty_nr) {
    return std::unexpected(ProcError::record());
  }
  return StatRecord{
      .pid = *pid,
      .comm = std::string(text.substr(comm_start, comm_end - comm_start)),
      .ppid = *ppid,
      .tty_nr = *tty_nr,
  };
}

std::optional<std::string> pts_name(std::int32_t tty_nr) {
  // The kernel's device encoding: major in bits 8 to 19, minor in bits 0 to 7
  // and 20 to 31. Pseudo-terminal slaves have the majors 136 to 143.
  const auto encoded = static_cast<std::uint32_t>(tty_nr);
  if ((encoded & 0xff800U) != 0x8800U) {
    return std::nullopt;
  }
  const std::uint32_t minor = (encoded & 0xffU) | ((encoded >> 12) & 0xfff00U);
  return "pts/" + std::to_string(minor);
}

std::optional<std::vector<std::string>> split_cmdline(std::string_view bytes) {
  if (!qv_directories::is_valid_utf8(bytes)) {
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  while (!bytes.empty()) {
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    if (end > 0) {
      arguments.emplace_back(bytes.substr(0, end));
    }
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  return arguments;
}

std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path) {
  // Components as a path's reader sees them: repeated separators vanish, and so
  // does "." except as the first component of a relative path.
  const std::string_view text = path.native();
  const bool absolute = text.starts_with('/');
  std::vector<std::string_view> names;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    if (!piece.empty() && (piece != "." || at == 0)) {
      names.push_back(piece);
    }
    at = end + 1;
  }
  if (names.empty()) {
    return std::nullopt;
  }
  names.pop_back();
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      parent += '/';
    }
    parent += names[i];
  }
  return std::filesystem::path(std::move(parent));
}

std::expected<StatRecord, ProcError> read_stat(std::int32_t pid) {
  auto text = read_whole_file(proc_path(pid, "stat"));
  if (!text) {
    return std::unexpected(ProcError::from_io(std::move(text.error())));
  }
  return parse_stat(*text);
}

std::expected<std::filesystem::path, ProcError> read_exe(std::int32_t pid) {
  const std::string link = proc_path(pid, "exe");
  // readlink truncates silently: a result that fills the buffer may have been
  // cut, so grow the buffer until the target fits with room to spare.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0) {
      return std::unexpected(ProcError::from_io(IoError::last_os_error()));
    }
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return std::filesystem::path(std::move(target));
    }
    if (target.size() >= kMaxLinkLength) {
      return std::unexpected(ProcError::from_io(IoError::from_raw_os_error(ENAMETOOLONG)));
    }
    target.resize(target.size() * 2);
  }
}

std::expected<std::vector<std::string>, ProcError> read_cmdline(std::int32_t pid) {
  auto bytes = read_whole_file(proc_path(pid, "cmdline"));
  if (!bytes) {
    return std::unexpected(ProcError::from_io(std::move(bytes.error())));
  }
  auto arguments = split_cmdline(*bytes);
  if (!arguments) {
    return std::unexpected(ProcError::from_io(
        IoError::with_message(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::move(*arguments);
}

namespace {

// A failure to follow "/proc/<pid>/exe", as verification reports it: the link
// could not be read (PermissionDenied) or leads nowhere (NotFound).
Error exe_link_failure(const ProcError& error) {
  return Error::Io{IoError::from_kind(error.kind() == ProcError::Kind::PermissionDenied
                                          ? ErrorKind::PermissionDenied
                                          : ErrorKind::NotFound)};
}

}  // namespace

std::expected<Process, Error> read_process(std::int32_t pid) {
  if (pid < 0) {
    return std::unexpected(Error::PidRange{static_cast<std::uint32_t>(pid)});
  }
  if (pid == 0) {
    return std::unexpected(Error::NoParentProcess{});
  }

  auto stat = read_stat(pid);
  if (!stat) {
    switch (stat.error().kind()) {
      case ProcError::Kind::NotFound:
        return std::unexpected(Error::ProcessDoesNotExist{pid});
      case ProcError::Kind::PermissionDenied:
        return std::unexpected(Error::Io{IoError::from_kind(ErrorKind::PermissionDenied)});
      case ProcError::Kind::Io:
        if (const auto& error = stat.error().io()) {
          return std::unexpected(Error::Io{*error});
        }
        break;
      case ProcError::Kind::Record:
        break;
    }
    return std::unexpected(Error::Unknown{});
  }

  auto exe = read_exe(pid);
  if (!exe) {
    QV_DEBUG("no process path could be found during verification");
    return std::unexpected(exe_link_failure(exe.error()));
  }

  Process process;
  process.path = std::move(*exe);
  process.tty = pts_name(stat->tty_nr);
  process.pid = stat->pid;
  process.ppid = stat->ppid;
  // The arguments are descriptive only; losing them is no reason to refuse.
  if (auto arguments = read_cmdline(pid)) {
    process.cmdline = std::move(*arguments);
  }
  return process;
}

std::expected<FileIdentity, ProcError> read_running_executable(std::int32_t pid) {
  // O_PATH: only the identity is wanted, which needs no read permission on
  // the file and opens nothing that could block.
  const UniqueFd fd(::open(proc_path(pid, "exe").c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(ProcError::from_io(IoError::last_os_error()));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(ProcError::from_io(IoError::last_os_error()));
  }
  return FileIdentity{.device = status.st_dev, .inode = status.st_ino};
}

std::expected<Process, Error> identify_process(std::int32_t pid) {
  auto process = read_process(pid);
  if (!process) {
    return process;
  }
  auto judged = judge_object(process->path);
  if (!judged) {
    return std::unexpected(std::move(judged.error()));
  }
  // The path is only the kernel's description of the executable: once the
  // file has been replaced (or deleted, when the path gains " (deleted)"), a
  // path can lead to another file than the one that runs. The file judged
  // must be the one running.
  auto running = read_running_executable(pid);
  if (!running) {
    return std::unexpected(exe_link_failure(running.error()));
  }
  if (*running != *judged) {
    QV_WARN("the running executable of process ", pid, " is not the file judged at ",
            process->path);
    return std::unexpected(Error::ExecutableMismatch{pid});
  }
  const auto directory = parent_directory(process->path);
  if (!directory) {
    return std::unexpected(Error::NoParentProcess{});
  }
  if (auto checked = is_owned_by_root(*directory); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return process;
}

}  // namespace detail

std::expected<std::filesystem::path, Error> verify_single_process_permissions(std::int32_t pid) {
  auto process = detail::identify_process(pid);
  if (!process) {
    return std::unexpected(std::move(process.error()));
  }
  return std::move(process->path);
}

std::expected<ProcessPaths, Error> verify_process_and_parent_permissions(std::int32_t pid) {
  auto process = detail::identify_process(pid);
  if (!process) {
    return std::unexpected(std::move(process.error()));
  }
  if (process->ppid < 0) {
    return std::unexpected(Error::PidRange{static_cast<std::uint32_t>(process->ppid)});
  }
  auto parent = verify_single_process_permissions(process->ppid);
  if (!parent) {
    return std::unexpected(std::move(parent.error()));
  }
  return ProcessPaths{.process = std::move(process->path),
                      .parent = std::move(*parent),
                      .parent_pid = process->ppid};
}

}  // namespace qv_sys_info::process_information::linux
