// An output report whose JSON text would not fit a response frame (256 bytes or more) is dropped
// with an Error record naming the text's length, and the same request is answered with the next
// event instead.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_oversized_output() {
  Session s("oversized-output");
  expect_event(s.parent, "\"Start\"");
  auto [big, small] = big_and_small_reports();
  std::string big_text = output_json(big);
  require(big_text.size() == 277, "the oversized text should have 277 bytes");
  std::string length = std::to_string(big_text.size());
  {
    Hidraw host(s.node.devnode);
    expect_event(s.parent, "\"Open\"");
    host.write_report(big);
    host.write_report(small);
    std::string got = next_event(s.parent);
    require(got == output_json(small),
            "after the oversized report the parent got " + got + " instead of the next report");
  }
  expect_event(s.parent, "\"Close\"");
  std::string err = s.parent.stderr_text();
  require(err.find(length) != std::string::npos,
          "the helper's standard error does not name the length " + length + ": " + err);
  std::string where = "standard error";
  if (std::string log = s.parent.log_text(); !log.empty()) {
    require(log.find(length) != std::string::npos,
            "the helper's log file does not name the length " + length);
    where += " and the log file";
  }
  return "the " + length + "-byte text was dropped (" + where +
         " name its length), the next report answered the same request";
}

}  // namespace e2e
