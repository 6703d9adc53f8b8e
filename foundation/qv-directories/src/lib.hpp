#pragma once

#include <optional>
#include <string>

namespace qv_directories {

/// The login name of the process's real user.
struct HomeDirInfo {
  std::string name;
  friend bool operator==(const HomeDirInfo&, const HomeDirInfo&) = default;
};

/// The process-wide record of the real user, filled once on first use.
class CurrentUserPath {
 public:
  /// The real user's `HomeDirInfo`, or nothing when the password database has
  /// no entry for it. The first call looks the user up (concurrent first calls
  /// wait for it); every later call returns the same value without locking.
  [[nodiscard]] const std::optional<HomeDirInfo>& get() const;
};

inline constexpr CurrentUserPath CURRENT_USER_PATH{};

}  // namespace qv_directories
