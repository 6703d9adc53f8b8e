// Files and folders of the guest: reading them, making working directories and installed copies
// with chosen owners and modes, and bind mounts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "basics.hpp"
#include "guest.hpp"

namespace e2e {

std::string read_file(const std::string& path);  // empty when missing
std::optional<Bytes> read_bytes(const std::string& path);
bool exists(const std::string& path);

// Makes `path` a directory (its parents must exist) and gives it exactly this owner and mode.
void make_dir(const std::string& path, mode_t mode, uid_t owner, gid_t group);
// Copies the program `from` as `dir`/`name`, owned root:root with `mode` (which may carry the
// set-user-ID bit), into a fresh directory `dir` owned by root with the group `dir_group` and
// `dir_mode` (a missing parent is made root:root 0755). Returns the copy's path.
std::string install_copy(const std::string& from, const std::string& dir, mode_t dir_mode,
                         gid_t dir_group, std::string_view name, mode_t mode);

// Mounts `source` on `target` (an existing file or directory) for the object's lifetime.
class BindMount {
 public:
  BindMount(std::string source, std::string target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::string target_;
};

// kUserHome/<name>: a scenario's working directory.
std::string workdir_path(std::string_view name);

}  // namespace e2e
