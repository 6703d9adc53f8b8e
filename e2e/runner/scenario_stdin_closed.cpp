// A parent that closes the helper's standard input ends it: the device goes away, nothing more
// is written, and the exit status is 0.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_stdin_closed() {
  Session s("stdin-closed");
  require(s.parent.command("close-stdin", 1000) == "ok", "closing standard input");
  std::string st = s.parent.command("wait " + std::to_string(kExitMs), kExitMs);
  require(st == "exit 0", "helper after its input closed: " + st);
  std::string rest = s.parent.command("drain 2000", 2000);
  require(rest == "drained 0  eof", "output after \"ready\": " + rest);
  require(await_gone(s.node, kExitMs), s.node.devnode + " is still present after the helper ended");
  return "exit status 0, nothing after \"ready\", " + s.node.name + " removed";
}

}  // namespace e2e
