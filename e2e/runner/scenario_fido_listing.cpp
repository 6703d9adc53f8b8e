// Host software recognises the device as a FIDO security key: libfido2's enumeration lists it,
// and systemd's fido_id, run as udev runs it, marks it as a security token (which is what lets
// desktops give the seated user access to it).
#include <climits>
#include <cstdlib>

#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_fido_listing() {
  UeventMonitor uevents;  // before the device exists, so that its "add" event is seen
  Session s("fido-listing");

  ProgramResult list = run_program({kFido2Token, "-L"}, {}, 30000);
  require(!list.timed_out && list.status == 0,
          "fido2-token -L ended with status " + std::to_string(list.status));
  std::string entry = s.node.devnode + ": vendor=0x2498, product=0x1881";
  require(list.output.find(entry) != std::string::npos,
          "fido2-token -L does not list \"" + entry + "\": " + list.output);

  char real[PATH_MAX];
  require(realpath(s.node.sysfs.c_str(), real) != nullptr, "realpath of " + s.node.sysfs);
  std::string devpath = std::string(real).substr(4);  // without "/sys"
  auto event = uevents.await("add", devpath, 5000);
  require(event.has_value(), "no uevent \"add\" for " + devpath);
  // udev hands a program the event's properties as its environment, DEVNAME as a full path.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const auto& kv : *event)
    env.push_back(kv.starts_with("DEVNAME=") && kv[8] != '/' ? "DEVNAME=/dev/" + kv.substr(8) : kv);
  ProgramResult id = run_program({kFidoId}, env, 10000);
  require(!id.timed_out && id.status == 0,
          "fido_id ended with status " + std::to_string(id.status) + ": " + id.output);
  require(id.output.find("ID_SECURITY_TOKEN=1") != std::string::npos,
          "fido_id did not report ID_SECURITY_TOKEN=1: " + id.output);
  return "fido2-token -L lists \"" + entry + "\"; fido_id reports ID_SECURITY_TOKEN=1";
}

}  // namespace e2e
