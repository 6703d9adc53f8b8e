// Under protocol 2 an output report whose text passes 255 bytes, which the classic protocol must
// drop, arrives whole: a two-byte big-endian length (01 15 for 277 bytes) and the text, checked
// on the wire. The next report follows in the next frame, and the helper logs no drop.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_protocol2_long_output() {
  Session s("protocol2-long-output", protocol2_setup());
  expect_event(s.parent, "\"Start\"");
  auto [big, small] = big_and_small_reports();
  std::string big_text = output_json(big);
  require(big_text.size() == 277, "the long text should have 277 bytes");
  {
    Hidraw host(s.node.devnode);
    expect_event(s.parent, "\"Open\"");
    host.write_report(big);
    host.write_report(small);
    require(s.parent.command("request", kEventMs) == "ok", "requesting the long event");
    std::string raw = s.parent.command("drain 1500", 1500);
    Bytes expected = {0x01, 0x15};
    expected.insert(expected.end(), big_text.begin(), big_text.end());
    require(raw == "drained 279 " + to_hex(expected) + " timeout",
            "the long event on the wire: " + raw.substr(0, 120));
    std::string got = next_event(s.parent);
    require(got == output_json(small), "after the long report the parent got " + got);
  }
  expect_event(s.parent, "\"Close\"");
  std::string log = s.parent.log_text() + s.parent.stderr_text();
  require(log.find("dropped") == std::string::npos, "the helper logged a drop: " + log);
  end_input(s);
  return "the 277-byte text arrived whole after the length 01 15, the next report in the next "
         "frame; nothing dropped";
}

}  // namespace e2e
