// An admitted helper holds root only to create its device: it bridges with the effective user of
// the user who started it, and its log file, the user's own in the parent's working directory,
// runs from "initializing HID helper" to the closing record of the end of input.
#include <sys/stat.h>

#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_admitted() {
  std::size_t announced = devices_announced();
  Session s("admitted");
  // The count that the refusals rely on does see a device.
  require(devices_announced() == announced + 1, "the kernel did not announce the device once");
  std::string identity = require_bridging_identity(s.helper_pid);
  end_input(s);

  std::string path = s.parent.workdir() + "/" + kLogFileName;
  struct stat st {};
  require(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "no log file " + path);
  require(st.st_uid == kUserId && st.st_gid == kUserGroup,
          "the log file belongs to " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
              ", not to the user 1000:1000");
  auto records = require_log_records(s.parent, 2);
  require_record(records.back(), "ERROR", kEndOfInputRecord, "the last record");
  return identity +
         "; exit status 0 at the end of input; the log file, 1000:1000, runs from "
         "the start record to the UnexpectedEof record; " +
         s.changes.require_untouched();
}

}  // namespace e2e
