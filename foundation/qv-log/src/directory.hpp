#pragma once

// Directories of the log file and of the clean-up: listing through a
// descriptor, and creating a whole path.

#include <dirent.h>

#include <expected>
#include <filesystem>
#include <memory>

#include "qv-log/src/loggable.hpp"

namespace qv_log {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { static_cast<void>(::closedir(dir)); }
};
/// An open directory listing.
using DirPtr = std::unique_ptr<DIR, DirCloser>;

/// Opens a directory for listing, relative to `at` (a directory descriptor or
/// AT_FDCWD); `extra_flags` are added to the open(2) flags.
[[nodiscard]] std::expected<DirPtr, IoError> open_dir_at(int at, const char* path, int extra_flags);

/// The next entry name of `dir` other than "." and "..", or nullptr at its end
/// (or at a read error, which ends the listing as well).
[[nodiscard]] const char* next_entry(DIR* dir);

/// Creates `dir` and each missing parent; succeeds when it ends up a directory.
[[nodiscard]] std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir);

}  // namespace qv_log
