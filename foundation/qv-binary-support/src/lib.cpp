#include "qv-binary-support/src/lib.hpp"
#include "qv-directories/src/utf8.hpp"

#include <sys/stat.h>

#include <string_view>

namespace qv_binary_support {

namespace {}  // namespace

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
  if (name.empty() || name == "." || name == ".." || !qv_directories::is_valid_utf8(name)) {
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
