// A setuid-root helper in a directory that anyone may write to (root:root 0777) could have been
// swapped for another program: it refuses, although its parent is the genuine "brindle". As the
// group "brindlekeep" exists in the guest, the refused directory is also warned about.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_refused_world_writable() {
  const std::string dir = "/opt/e2e-world-writable";
  Setup setup;
  setup.helper_path = install_copy(kHelperPath, dir, 0777, 0, "hid_helper", 04755);
  Parent parent("refused-world-writable", setup);
  std::string checks = expect_refusal(parent);
  auto records = require_log_records(parent, 3);
  require_record(records[1], "WARN", "binary permission verification failed for " + dir,
                 "the second record", "foundation/qv-sys-info/src/process_information/linux");
  require_record(records[2], "ERROR",
                 "failed to verify HID helper process permissions, aborting: BinaryPermissions",
                 "the last record");
  return "helper in a root:root 0777 directory: the warning about " + dir +
         ", then \"failed to verify HID helper process permissions, aborting: "
         "BinaryPermissions\" ends the log; " +
         checks;
}

}  // namespace e2e
