// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qv_test_support {

class TempDir {
 public:
  // Made under the system's temporary directory. When it cannot be made, the
  // test fails, path() is empty and errno still says why.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      return;
    }
    const int err = errno;
    ADD_FAILURE() << "mkdtemp: " << std::strerror(err);
    errno = err;
  }
  // A test may take the owner's rights away from a directory inside; they
  // come back first, or the removal would leave it behind.
  ~TempDir() {
    if (path_.empty()) {
      return;
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qv_test_support
