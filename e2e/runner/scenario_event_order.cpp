// Kernel events reach the parent one per request, in the kernel's order: the device starts, a
// host program opens it, writes an output report (which arrives without its report number, as
// the exact JSON text), and closes it.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_event_order() {
  Session s("event-order");
  expect_event(s.parent, "\"Start\"");
  Bytes data(64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 4);
  std::string expected = output_json(data);
  {
    Hidraw host(s.node.devnode);
    expect_event(s.parent, "\"Open\"");
    host.write_report(data);
    std::string got = next_event(s.parent);
    require(got == expected, "output report came back as " + got + ", expected " + expected);
  }
  expect_event(s.parent, "\"Close\"");
  return "Start, Open, Output (" + std::to_string(expected.size()) +
         "-byte text, 64 data bytes, exact), Close";
}

}  // namespace e2e
