#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "qv-log/src/loggable.hpp"

namespace qv_log {

/// Owns one file descriptor and closes it when it goes; move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  /// Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  /// Closes the owned descriptor (if any) and takes `fd`. A close error is
  /// not reported: after close(2) the descriptor is gone whatever it returns,
  /// and retrying on EINTR could close a descriptor another thread just got.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      static_cast<void>(::close(old));
    }
  }

 private:
  int fd_ = -1;
};

/// Writes all of `bytes` to `fd`: a short write is continued and an
/// interrupted one retried; a write that takes nothing is a WriteZero error.
/// `done`, when given, counts the bytes taken, also when a later write fails.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view bytes,
                                                     std::size_t* done = nullptr) noexcept;

/// Reads into `buffer` until at least `at_least` bytes have arrived (never
/// more than the buffer holds), retrying interrupted reads. The end of file
/// before that is an UnexpectedEof error. Returns the count read.
[[nodiscard]] std::expected<std::size_t, IoError> read_at_least(int fd,
                                                                std::span<std::uint8_t> buffer,
                                                                std::size_t at_least) noexcept;

}  // namespace qv_log
