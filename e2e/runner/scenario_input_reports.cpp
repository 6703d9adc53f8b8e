// Input reports that the parent hands to the helper reach a host program reading the hidraw
// node byte for byte, whatever their length: the descriptor's 64 bytes, and 1 and 255.
//
// Kernels that carry the fix for short reports (Debian's 6.1 since 2025 among them) refuse an
// input report shorter than the descriptor's 64 bytes with "Event data for report 0 was too
// short (64 vs N)". There the 1-byte report cannot reach hidraw; the kernel's message then shows
// that the helper handed it over with its length of 1, which is all the helper can do.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_input_reports() {
  Session s("input-reports");
  Hidraw host(s.node.devnode);
  std::string read_back, refused;
  for (std::size_t n : {64u, 1u, 255u}) {
    Bytes report(n);
    for (std::size_t i = 0; i < n; ++i) report[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7 + n));
    std::string r = s.parent.command("input " + to_hex(report), kEventMs);
    require(r == "ok", "sending a " + std::to_string(n) + "-byte input report: " + r);
    std::string size = std::to_string(n);
    auto got = host.read_report(n < 64 ? 2000 : kEventMs);
    if (got) {
      require(*got == report, "the " + size + "-byte input report arrived as " +
                                  std::to_string(got->size()) + " bytes " + to_hex(*got));
      read_back += (read_back.empty() ? "" : ", ") + size;
      continue;
    }
    std::string refusal = "was too short (64 vs " + size + ")";
    require(n < 64 && kernel_log().find(refusal) != std::string::npos,
            "no input report of " + size + " bytes on hidraw");
    refused += (refused.empty() ? "" : ", ") + size;
  }
  std::string summary =
      "input reports of " + read_back + " bytes read back from hidraw byte for byte";
  if (!refused.empty())
    summary += "; " + refused +
               "-byte: handed to the kernel with that length and refused by it as "
               "shorter than the descriptor's 64 (\"too short (64 vs " +
               refused + ")\")";
  return summary;
}

}  // namespace e2e
