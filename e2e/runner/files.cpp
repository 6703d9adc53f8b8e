/*
 * Reads files whole, creates directories and installed program copies with an exact owner and
 * mode, and ties a bind mount to an object's lifetime; install_copy builds on make_dir and
 * read_bytes.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "report.hpp"

namespace e2e {

// Only a failed open gives nullopt. A read error other than EINTR ends the loop, and the bytes
// read so far are returned.
std::optional<Bytes> read_bytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return out;
}

std::string read_file(const std::string& path) {
  auto b = read_bytes(path);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  // The directory is made 0700, so it is never more open than private before its final owner and
  // mode are set. An existing directory is accepted and reset; an existing non-directory fails.
  if (mkdir(path.c_str(), 0700) != 0) {
    struct stat st {};
    require_sys(errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode),
                "mkdir " + path);
  }
  // chmod after chown: chown clears the set-user-ID and set-group-ID bits.
  require_sys(chown(path.c_str(), owner, group) == 0, "chown " + path);
  require_sys(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

std::string install_copy(const std::string& from, const std::string& dir, mode_t dir_mode,
                         gid_t dir_group, std::string_view name, mode_t mode) {
  // Only one level is made: for "/a/b" the parent is "/a", while for "/a" the parent is empty and
  // is skipped.
  if (std::string up = dir.substr(0, dir.rfind('/')); !up.empty() && !exists(up))
    make_dir(up, 0755, 0, 0);
  make_dir(dir, dir_mode, 0, dir_group);
  std::string to = dir + "/" + std::string(name);
  auto bytes = read_bytes(from);
  require(bytes.has_value() && !bytes->empty(), "cannot read " + from);
  // O_EXCL makes a copy that already exists fail the step. The file stays 0700 until chown and
  // then chmod give it its final mode.
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  require_sys(fd >= 0, "create " + to);
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = errno_text("write " + to, errno);
      close(fd);
      fail(why);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  close(fd);
  require_sys(chown(to.c_str(), 0, 0) == 0, "chown " + to);
  require_sys(chmod(to.c_str(), mode) == 0, "chmod " + to);
  return to;
}

BindMount::BindMount(std::string source, std::string target) : target_(std::move(target)) {
  require_sys(mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0,
              "bind-mount " + source + " on " + target_);
}

// MNT_DETACH detaches lazily, so the unmount goes ahead even while a process still uses the
// target.
BindMount::~BindMount() { umount2(target_.c_str(), MNT_DETACH); }

std::string workdir_path(std::string_view name) {
  return std::string(kUserHome) + "/" + std::string(name);
}

}  // namespace e2e
