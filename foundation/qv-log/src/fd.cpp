#include "qv-log/src/fd.hpp"

#include <cerrno>

namespace qv_log {

std::expected<void, IoError> write_all(int fd, std::string_view bytes, std::size_t* done) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::last_os_error());
    }
    if (written == 0) {
      return std::unexpected(IoError::write_zero());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (done != nullptr) {
      *done += static_cast<std::size_t>(written);
    }
  }
  return {};
}

}  // namespace qv_log
