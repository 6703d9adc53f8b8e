// A parent that stops reading the helper's standard output: the helper's next answer meets a
// broken pipe, and it ends with status 0 (not killed by the signal), removing the device.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_stdout_closed() {
  Session s("stdout-closed");
  require(s.parent.command("close-stdout", 1000) == "ok", "closing standard output");
  // The start event is already waiting, so the helper answers at once, into the broken pipe.
  std::string r = s.parent.command("request", 1000);
  require(r == "ok", "requesting an event: " + r);
  std::string st = s.parent.command("wait " + std::to_string(kExitMs), kExitMs);
  require(st == "exit 0", "helper writing to a closed output: " + st);
  require(await_gone(s.node, kExitMs), s.node.devnode + " is still present after the helper ended");
  return "exit status 0 after a broken pipe, " + s.node.name + " removed";
}

}  // namespace e2e
