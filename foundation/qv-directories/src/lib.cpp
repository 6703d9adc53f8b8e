#include "qv-directories/src/lib.hpp"

#include "qv-directories/src/unix.hpp"

namespace qv_directories {

const std::optional<HomeDirInfo>& CurrentUserPath::get() const {
  // A function-local static is initialised exactly once, and concurrent first
  // uses wait for it.
  static const std::optional<HomeDirInfo> value = unix::get_user_path();
  return value;
}

}  // namespace qv_directories
