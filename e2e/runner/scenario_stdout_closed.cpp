// A parent that stops reading the helper's standard output: once it has closed its end, the next
// event meets a broken pipe, and the helper ends with status 0 (not killed by the signal),
// removes the device, records the error and touches nothing outside its working directory.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_stdout_closed() {
  Session s("stdout-closed");
  expect_event(s.parent, "\"Start\"");
  require(s.parent.command("close-stdout", 1000) == "ok", "closing standard output");
  // No event is pending: the helper waits for the kernel until the host opens the node.
  std::string r = s.parent.command("request", 1000);
  require(r == "ok", "requesting an event: " + r);
  std::string st;
  {
    Hidraw host(s.node.devnode);
    st = s.parent.command("wait " + std::to_string(kExitMs), kExitMs);
  }
  require(st == "exit 0", "helper writing the Open event to a closed output: " + st);
  require(await_gone(s.node, kExitMs), s.node.devnode + " is still present after the helper ended");
  auto records = parse_log(s.parent.log_text());
  require(!records.empty(), "the log file is empty");
  require_record(
      records.back(), "ERROR",
      "error running helper: Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }",
      "the last record");
  return "\"ready\" and the Start frame read, then the output closed; the Open event met a broken "
         "pipe: exit status 0, BrokenPipe recorded, " +
         s.node.name + " removed; " + s.changes.require_untouched();
}

}  // namespace e2e
