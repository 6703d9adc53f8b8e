// The scenario runner: PID 1's child in the test guest, running as root. It prints one marked
// line per event that the host script (run.sh) reads from the serial console:
//   E2E|PLAN|<count>                 before the first scenario
//   E2E|PASS|<name>|<summary>        a scenario passed
//   E2E|FAIL|<name>|<reason>         a scenario failed
//   E2E|SUMMARY|<passed>|<failed>    after the last one
// Everything else it prints is detail for the console log.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "scenario.hpp"

namespace {

void emit(const std::string& line) { e2e::write_all(1, line + "\n"); }

// Keeps a result on one line of the console.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '|') c = ' ';
  return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

int run_suite(const std::vector<std::string_view>& only) {
  std::vector<e2e::Scenario> chosen;
  for (const auto& s : e2e::kScenarios) {
    bool wanted = only.empty();
    for (auto name : only) wanted = wanted || name == s.name;
    if (wanted) chosen.push_back(s);
  }
  emit("E2E|PLAN|" + std::to_string(chosen.size()));
  int passed = 0, failed = 0;
  for (const auto& s : chosen) {
    emit("--- scenario " + std::string(s.name));
    std::string summary, reason;
    bool ok = false;
    std::int64_t started = e2e::now_ms();
    try {
      summary = s.run();
      ok = true;
    } catch (const e2e::ScenarioFailure& f) {
      reason = f.reason;
    } catch (const std::exception& e) {
      reason = std::string("unexpected exception: ") + e.what();
    }
    e2e::note("took " + std::to_string(e2e::now_ms() - started) + " ms");
    if (ok) {
      ++passed;
      emit("E2E|PASS|" + std::string(s.name) + "|" + one_line(summary));
    } else {
      ++failed;
      std::string klog = e2e::kernel_log();
      std::size_t from = klog.size();
      for (int lines = 0; from > 0 && lines <= 20; --from)
        if (klog[from - 1] == '\n') ++lines;
      e2e::note("kernel log, last lines:\n" + klog.substr(from));
      emit("E2E|FAIL|" + std::string(s.name) + "|" + one_line(reason));
    }
  }
  emit("E2E|SUMMARY|" + std::to_string(passed) + "|" + std::to_string(failed));
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The runner must outlive a helper or parent that goes away mid-write.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--demo") return e2e::run_demo();
  if (!args.empty() && args[0] == "--suite") args.erase(args.begin());
  return run_suite(args);
}
