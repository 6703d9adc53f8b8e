/*
 * Directory helpers for the logger's file setup and clean-up. open_dir_at turns an openat
 * descriptor into a DIR listing whose closer owns that descriptor, and next_entry yields names
 * without the dot entries. create_dir_all makes a path one component at a time and then checks
 * that the result is a directory.
 */
#include "qv-log/src/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "qv-log/src/fd.hpp"

namespace qv_log {

std::expected<DirPtr, IoError> open_dir_at(int at, const char* path, int extra_flags) {
  UniqueFd fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  if (!fd) {
    return std::unexpected(IoError::last_os_error());
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) {
    return std::unexpected(IoError::last_os_error());
  }
  // From here closedir closes the descriptor, so the UniqueFd lets go; if fdopendir fails, the
  // UniqueFd still closes it.
  static_cast<void>(fd.release());
  return DirPtr(dir);
}

const char* next_entry(DIR* dir) {
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      return entry->d_name;
    }
  }
  return nullptr;
}

std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : dir) {
    partial /= part;
    // EEXIST is accepted for every prefix, even one that is a file; the stat below rejects a final
    // path that is not a directory.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(IoError::from_raw_os_error(ENOTDIR));
  }
  return {};
}

}  // namespace qv_log
