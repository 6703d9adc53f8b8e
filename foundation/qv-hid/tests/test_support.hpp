// What the helper's tests share.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

/// Everything `fd` yields up to its end (or its first error).
inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}
