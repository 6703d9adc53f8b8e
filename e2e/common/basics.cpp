/*
 * Small helpers for the end-to-end programs: monotonic milliseconds, a sleep that resumes after
 * signals, errno messages, a write loop that reports failure, and lowercase hex.
 */
#include "basics.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace e2e {

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Returns false on a failed or zero-byte write, so callers can detect an incomplete write.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    // High nibble first: 0xa5 becomes "a5".
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace e2e
