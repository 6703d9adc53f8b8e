// A log file on a full file system: a regular file on a small tmpfs that another file has filled
// is mounted over the existing "Brindle_rCURRENT.log". The file cannot be moved aside (it is a
// mount point), so it is appended to, and every write fails with ENOSPC. The logging layer reports
// each failure on standard error and the helper relays as usual, ending with status 0.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

// Makes `path` an empty file owned by the user.
void make_user_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "cannot create " + path + ": " + std::strerror(errno));
  bool owned = fchown(fd, kUserId, kUserGroup) == 0;
  close(fd);
  require(owned, "cannot give " + path + " to the user");
}

}  // namespace

std::string scenario_log_full() {
  std::string workdir = workdir_path("log-full");
  make_dir(workdir, 0755, kUserId, kUserGroup);
  std::string log = workdir + "/" + kLogFileName;
  make_user_file(log);

  // The full file system is reachable only through the file mounted in the working directory:
  // its own mount is detached again, so nothing outside the working directory changes.
  std::string fs_dir = "/run/e2e-log-full";
  make_dir(fs_dir, 0755, 0, 0);
  require(mount("tmpfs", fs_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0,
          std::string("mount tmpfs: ") + std::strerror(errno));
  std::string full_log = fs_dir + "/log";
  make_user_file(full_log);
  std::string filler = fs_dir + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  require(fd >= 0, "cannot create " + filler);
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  int filled = errno;
  close(fd);
  std::optional<BindMount> full;
  try {
    require(filled == ENOSPC, std::string("filling the tmpfs: ") + std::strerror(filled));
    full.emplace(full_log, log);
  } catch (...) {
    umount2(fs_dir.c_str(), MNT_DETACH);
    throw;
  }
  require(umount2(fs_dir.c_str(), MNT_DETACH) == 0, "cannot detach " + fs_dir);

  Session s("log-full");
  std::string relay = round_trip(s);
  end_input(s);
  std::string err = s.parent.stderr_text();
  require(occurrences(err, "qv_log: cannot move log file ") > 0 &&
              err.find("kind: ResourceBusy") != std::string::npos,
          "no report (ResourceBusy) of the log file that cannot be moved aside");
  require(!exists(workdir + "/Brindle_r00000.log"), "a rotated log file was made");
  std::size_t writes = occurrences(err, "qv_log: cannot write to log file ");
  std::size_t full_device =
      occurrences(err, "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
  // The start record and the closing record, at least.
  require(writes >= 2 && full_device == writes,
          std::to_string(writes) + " reports of failed writes, " + std::to_string(full_device) +
              " of them StorageFull");
  require_records_on_stderr(s.parent);
  return "on standard error: the move aside (ResourceBusy), " + std::to_string(writes) +
         " failed writes (StorageFull) and the records; " + relay + "; exit status 0; " +
         s.changes.require_untouched();
}

}  // namespace e2e
