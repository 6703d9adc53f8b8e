// The helper, started by the test parent as a packager installs both, announces "ready", holds
// root no longer, and the kernel shows its device with the product's identity and report
// descriptor.
#include <algorithm>
#include <iterator>

#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_ready() {
  Session s("ready");
  std::string uevent = hid_uevent(s.node);
  require(uevent.find("HID_NAME=" + std::string(kDeviceName) + "\n") != std::string::npos,
          "uevent lacks HID_NAME=Brindle-HID: " + uevent);
  require(uevent.find("HID_ID=" + std::string(kHidId) + "\n") != std::string::npos,
          "uevent lacks HID_ID=" + std::string(kHidId) + ": " + uevent);
  auto rd = read_bytes(s.node.sysfs + "/device/report_descriptor");
  require(rd.has_value(), "no report_descriptor in sysfs");
  require(std::ranges::equal(*rd, kReportDescriptor),
          "report descriptor differs: got " + std::to_string(rd->size()) + " bytes " + to_hex(*rd));
  // Started setuid root by a parent of user 1000: the real user is 1000, the saved one root, and
  // the effective one is back to 1000 once the device exists.
  std::string uids = proc_status_field(s.helper_pid, "Uid");
  require(uids == "1000\t1000\t0\t1000",
          "helper's user IDs (real, effective, saved, fs) while bridging: " + uids);
  std::string gids = proc_status_field(s.helper_pid, "Gid");
  require(gids == "1000\t1000\t1000\t1000",
          "helper's group IDs (real, effective, saved, fs) while bridging: " + gids);
  return "\"ready\" arrived; helper running with real user 1000, saved user root, effective user "
         "1000; " +
         s.node.devnode + " has HID_NAME=Brindle-HID, HID_ID=" + std::string(kHidId) +
         " and the 32-byte report descriptor";
}

}  // namespace e2e
