// The helper, started by the test parent as a packager installs both, announces "ready" and
// holds no root in any ID, and the kernel shows its device with the product's identity and report
// descriptor, as a hidraw node with no input device.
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
  // The FIDO usage page gives the kernel nothing to map to keys or pointers: hidraw only.
  require(!exists(s.node.sysfs + "/device/input"), "the device has an input device");
  std::string identity = require_bridging_identity(s.helper_pid);
  return "\"ready\" arrived; " + identity + "; " + s.node.devnode +
         " has HID_NAME=Brindle-HID, HID_ID=" + std::string(kHidId) +
         " and the 32-byte report descriptor, and no input device";
}

}  // namespace e2e
