// A parent that closes the helper's standard input ends it, whether the input ends where a
// frame's length byte would come or inside a payload: exit status 0, nothing more on standard
// output, no device write for the unfinished frame, the device removed, the end recorded.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

struct Case {
  std::string_view what;
  std::string_view workdir;
  bool whole_frame_first;      // a complete input report first, which the host must read
  std::string_view cut_frame;  // bytes of an unfinished frame, in hexadecimal
};

constexpr Case kCases[] = {
    {"right after \"ready\"", "stdin-closed", false, ""},
    {"inside a payload (length 10, 3 bytes)", "stdin-closed-payload", true, "0a010203"},
};

// Kernels that refuse input reports shorter than the descriptor's 64 bytes say so in their log.
constexpr std::string_view kTooShort = "was too short";

std::string run(const Case& c) {
  std::size_t refused = occurrences(kernel_log(), kTooShort);
  Session s(c.workdir);
  Hidraw host(s.node.devnode);
  if (c.whole_frame_first) {
    Bytes report(64);
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i + 1);
    std::string r = s.parent.command("input " + to_hex(report), kEventMs);
    require(r == "ok", "sending an input report: " + r);
    auto got = host.read_report(kEventMs);
    require(got && *got == report, "the whole input report did not reach the host");
  }
  if (!c.cut_frame.empty()) {
    std::string r = s.parent.command("raw " + std::string(c.cut_frame), kEventMs);
    require(r == "ok", "sending the unfinished frame: " + r);
  }
  end_input(s);
  // A report that reached the device before its removal would still be queued for the host,
  // or, being short, refused by the kernel with a log message.
  if (auto left = host.read_left())
    fail("the device received an input report of " + std::to_string(left->size()) +
         " bytes: " + to_hex(*left));
  require(occurrences(kernel_log(), kTooShort) == refused,
          "the kernel refused a short input report: the unfinished frame was written");
  auto records = parse_log(s.parent.log_text());
  require(!records.empty(), "the log file is empty");
  require_record(records.back(), "ERROR", kEndOfInputRecord, "the last record");
  s.changes.require_untouched();
  return std::string(c.what);
}

}  // namespace

std::string scenario_stdin_closed() {
  std::string ended;
  for (const Case& c : kCases) {
    note("case: input ends " + std::string(c.what));
    try {
      ended += (ended.empty() ? "" : "; ") + run(c);
    } catch (const ScenarioFailure& f) {
      fail("input ending " + std::string(c.what) + ": " + f.reason);
    }
  }
  return "input ending " + ended +
         ": exit status 0, nothing more on standard output, no device write, device removed, "
         "UnexpectedEof recorded, nothing changed outside the working directory";
}

}  // namespace e2e
