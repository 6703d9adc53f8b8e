// A log file on a full device: /dev/full is mounted over the existing "Brindle_rCURRENT.log".
// The file cannot be moved aside (it is a mount point), so it is appended to, and every write
// fails with ENOSPC. The logging layer reports each failure on standard error and the helper
// relays as usual, ending with status 0.
#include <fcntl.h>
#include <unistd.h>

#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_log_full() {
  std::string workdir = workdir_path("log-full");
  make_dir(workdir, 0755, kUserId, kUserGroup);
  std::string log = workdir + "/" + kLogFileName;
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "cannot create " + log);
  bool owned = fchown(fd, kUserId, kUserGroup) == 0;
  close(fd);
  require(owned, "cannot give " + log + " to the user");
  BindMount full("/dev/full", log);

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
