// The parent chooses the protocol by the helper's arguments, and the handshake says which one it
// got: exactly "--protocol=2" gives "rdy02" and two-byte lengths; no argument, or anything else,
// gives "ready" and the classic one-byte lengths. The Start frame is checked on the wire, byte
// for byte, and the Open and Close events after it are read in the protocol of the handshake.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

struct Case {
  std::string_view workdir;
  std::vector<std::string> args;
  std::string handshake;
  std::string start_frame;  // hexadecimal: the length, then "Start" with its quotation marks
};

const std::string kStartText = "22537461727422";

std::string run(const Case& c) {
  Setup setup;
  setup.helper_args = c.args;
  setup.handshake = c.handshake;
  Session s(c.workdir, setup);
  require(s.parent.command("request", kEventMs) == "ok", "requesting the Start event");
  std::string raw = s.parent.command("drain 1500", 1500);
  require(raw == "drained " + std::to_string(c.start_frame.size() / 2) + " " + c.start_frame +
                     " timeout",
          "the Start frame on the wire: " + raw);
  {
    Hidraw host(s.node.devnode);
    expect_event(s.parent, "\"Open\"");
  }
  expect_event(s.parent, "\"Close\"");
  end_input(s);
  std::string shown;
  for (const auto& a : c.args) shown += (shown.empty() ? "" : " ") + a;
  return (shown.empty() ? "no argument" : shown) + ": " + c.handshake + ", " +
         c.start_frame.substr(0, c.start_frame.size() - kStartText.size()) + " \"Start\"";
}

}  // namespace

std::string scenario_protocol_choice() {
  const Case cases[] = {
      {"protocol-none", {}, "ready", "07" + kStartText},
      {"protocol-2", {"--protocol=2"}, "rdy02", "0007" + kStartText},
      {"protocol-3", {"--protocol=3"}, "ready", "07" + kStartText},
      {"protocol-2x", {"--protocol=2x"}, "ready", "07" + kStartText},
      {"protocol-2-twice", {"--protocol=2", "--protocol=2"}, "ready", "07" + kStartText},
  };
  std::string summary;
  for (const Case& c : cases) summary += (summary.empty() ? "" : "; ") + run(c);
  return summary;
}

}  // namespace e2e
