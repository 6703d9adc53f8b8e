/*
 * Detects writes that escaped a working directory by their time stamps. The constructor creates a
 * marker file in the directory, records its modification time, and then waits until the file
 * system's clock has moved past it. changed reads the mount table, skips pseudo file systems and
 * any mount inside the directory, and walks each remaining mount without crossing onto other
 * devices. It collects every path whose mtime or ctime is newer than the marker. require_untouched
 * turns a non-empty list into a scenario failure.
 */
#include "change_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files.hpp"
#include "report.hpp"

namespace e2e {

namespace {

// Compares seconds first, then nanoseconds. Equal times are not later, which is why the
// constructor waits for the clock to pass the marker.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A plain prefix test would also match siblings: with dir "/tmp/w", "/tmp/w2" stays outside
// because the character after the prefix must be a slash.
bool inside(const std::string& path, const std::string& dir) {
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// File systems that the kernel makes up as it is asked rather than stores: nothing there is a
// file that the helper could leave behind.
bool pseudo_file_system(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "proc",    "sysfs",     "devtmpfs", "devpts",      "securityfs", "cgroup",
      "cgroup2", "debugfs",   "tracefs",  "pstore",      "bpf",        "configfs",
      "mqueue",  "hugetlbfs", "fusectl",  "binfmt_misc", "efivarfs"};
  return std::ranges::find(kTypes, type) != std::end(kTypes);
}

// /proc/self/mounts writes blanks and backslashes in paths as octal escapes.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is a backslash and three octal digits, so "\040" becomes a blank: 0*64 + 4*8 + 0 =
    // 32. Anything that is not three octal digits is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') octal = false;
        v = v * 8 + (s[i + k] - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The skip check comes first, so nothing in the working directory is even examined. lstat does not
// follow links, and a different st_dev marks another mount, which changed walks on its own if it
// is listed. All names are read and the directory closed before recursing, so open handles do not
// pile up with depth.
void walk(const std::string& path, dev_t dev, const std::string& skip, const timespec& since,
          ChangeWatch::Result& result) {
  if (inside(path, skip)) return;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || st.st_dev != dev) return;  // gone, or another mount
  ++result.examined;
  // Either time strictly newer is enough; ctime also moves for changes of owner, mode or link
  // count, which leave mtime alone.
  if (later(st.st_mtim, since) || later(st.st_ctim, since)) result.changed.push_back(path);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  // Joining at the root avoids a double slash: "/" and "etc" give "/etc".
  for (const auto& name : names)
    walk(path == "/" ? "/" + name : path + "/" + name, dev, skip, since, result);
}

}  // namespace

ChangeWatch::ChangeWatch(std::string workdir) : workdir_(std::move(workdir)) {
  // The marker lies inside the working directory, so creating it is never itself reported.
  std::string marker = workdir_ + "/.e2e-since";
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require_sys(fd >= 0, "create " + marker);
  struct stat st {};
  bool stated = fstat(fd, &st) == 0;
  close(fd);
  require_sys(stated, "stat " + marker);
  since_ = st.st_mtim;
  // File times come from a clock that moves in ticks: wait until it has passed the marker's, so
  // that whatever changes from now on is strictly newer.
  std::string probe = workdir_ + "/.e2e-probe";
  fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  require_sys(fd >= 0, "create " + probe);
  close(fd);
  // The probe is touched every 2 ms until its mtime passes the marker's. After 1000 tries, about
  // two seconds, the scenario fails.
  for (int i = 0;; ++i) {
    sleep_ms(2);
    require_sys(
        utimensat(AT_FDCWD, probe.c_str(), nullptr, 0) == 0 && stat(probe.c_str(), &st) == 0,
        "touch " + probe);
    if (later(st.st_mtim, since_)) break;
    require(i < 1000, "the file system's clock does not move");
  }
}

// Each line is split at its first three blanks into device, mount point and type, and lines with
// fewer fields are skipped. A mount point that cannot be stat'ed is skipped too; otherwise its
// st_dev bounds the walk.
ChangeWatch::Result ChangeWatch::changed() const {
  Result result;
  std::string mounts = read_file("/proc/self/mounts");
  require(!mounts.empty(), "cannot read /proc/self/mounts");
  for (std::size_t at = 0, nl; at < mounts.size(); at = nl + 1) {
    nl = mounts.find('\n', at);
    if (nl == std::string::npos) nl = mounts.size();
    // "device mount-point type options 0 0"
    std::string_view line(mounts.data() + at, nl - at);
    std::size_t a = line.find(' ');
    std::size_t b = line.find(' ', a + 1);
    std::size_t c = line.find(' ', b + 1);
    if (a == std::string_view::npos || b == std::string_view::npos || c == std::string_view::npos)
      continue;
    std::string point = unescape_mount_path(line.substr(a + 1, b - a - 1));
    // Mounts inside the working directory are skipped whole, since walk would skip every path in
    // them anyway.
    if (pseudo_file_system(line.substr(b + 1, c - b - 1)) || inside(point, workdir_)) continue;
    struct stat st {};
    if (stat(point.c_str(), &st) != 0) continue;
    walk(point, st.st_dev, workdir_, since_, result);
  }
  return result;
}

// At most ten paths are named, followed by ", ..." when there are more; the leading count gives
// the full number.
std::string ChangeWatch::require_untouched() const {
  Result r = changed();
  if (!r.changed.empty()) {
    std::string list;
    for (std::size_t i = 0; i < r.changed.size() && i < 10; ++i)
      list += (i ? ", " : "") + r.changed[i];
    if (r.changed.size() > 10) list += ", ...";
    fail(std::to_string(r.changed.size()) + " paths outside " + workdir_ + " changed: " + list);
  }
  return "nothing else changed (" + std::to_string(r.examined) + " paths examined)";
}

}  // namespace e2e
