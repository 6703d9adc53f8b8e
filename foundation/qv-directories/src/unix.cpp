/*
 * Finds the real user's login name with a single getpwuid_r call into a heap buffer, copies it
 * with invalid UTF-8 replaced, and wraps it in HomeDirInfo.
 */
#include "qv-directories/src/unix.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "qv-directories/src/utf8.hpp"

namespace qv_directories::unix {

namespace {

constexpr long kFallbackBufferSize = 2048;

}  // namespace

std::optional<std::string> with_user_passwd() {
  // A value of -1 means the system suggests no size. A buffer that turns out too small makes
  // getpwuid_r fail, and that failure returns nothing, with no retry.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size == -1) {
    size = kFallbackBufferSize;
  }
  std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
  passwd entry{};
  passwd* found = nullptr;
  const int result = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (result != 0 || found == nullptr || found->pw_name == nullptr) {
    return std::nullopt;
  }
  std::string name;
  append_utf8_lossy(name, found->pw_name);
  return name;
}

std::optional<HomeDirInfo> get_user_path() {
  auto name = with_user_passwd();
  if (!name.has_value()) {
    return std::nullopt;
  }
  return HomeDirInfo{std::move(*name)};
}

}  // namespace qv_directories::unix
