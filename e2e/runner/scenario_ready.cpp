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
  std::string identity = require_bridging_identity(s.helper_pid);
  return "\"ready\" arrived; " + identity + "; " + s.node.devnode +
         " has HID_NAME=Brindle-HID, HID_ID=" + std::string(kHidId) +
         " and the 32-byte report descriptor";
}

}  // namespace e2e
