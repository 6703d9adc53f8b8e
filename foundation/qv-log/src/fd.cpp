/*
 * Loops around read(2) and write(2) that continue short transfers and retry EINTR, returning the
 * OS error of any other failure.
 */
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
    // A zero-byte write makes no progress, so it ends the loop as WriteZero instead of spinning.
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

std::expected<std::size_t, IoError> read_at_least(int fd, std::span<std::uint8_t> buffer,
                                                  std::size_t at_least) noexcept {
  std::size_t got = 0;
  while (got < at_least) {
    // Each read may fill the rest of the buffer, so the result can exceed at_least: with at_least
    // 4 and a 16-byte buffer, one read may return 16.
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) {
      return std::unexpected(IoError::unexpected_eof());
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace qv_log
