#pragma once

#include <optional>
#include <string>

#include "qv-directories/src/lib.hpp"

namespace qv_directories::unix {

/// The real user's login name from the password database (getpwuid_r, one
/// attempt with the system's suggested buffer size, 2048 bytes when it has
/// none), with invalid UTF-8 replaced by U+FFFD; nothing when the lookup fails
/// or finds no entry.
[[nodiscard]] std::optional<std::string> with_user_passwd();

/// `with_user_passwd` wrapped in a `HomeDirInfo`.
[[nodiscard]] std::optional<HomeDirInfo> get_user_path();

}  // namespace qv_directories::unix
