#include "qv-binary-support/src/lib.hpp"

#include <sys/stat.h>

#include <string_view>

namespace qv_binary_support {

namespace {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
      high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (bytes.size() - at < length) {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(bytes[at + i]);
      if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
        return false;
      }
    }
    at += length;
  }
  return true;
}

}  // namespace

std::expected<std::size_t, FilenameError> verify_binary_filename(
    const std::filesystem::path& path, std::span<const std::string_view> allowed) {
  const std::string& text = path.native();
  // stat follows symbolic links: the object must be a regular file, while the
  // name compared below is the path's own, so a link named right is accepted.
  struct stat status {};
  if (text.find('\0') != std::string::npos || ::stat(text.c_str(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    return std::unexpected(FilenameError::NotAccepted);
  }
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(text)
                                    : std::string_view(text).substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::unexpected(FilenameError::NotAccepted);
  }
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (allowed[i] == name) {
      return i;
    }
  }
  return std::unexpected(FilenameError::NotAccepted);
}

}  // namespace qv_binary_support
