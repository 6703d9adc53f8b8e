// What admission does not prove. The user starts the genuine, root-installed "brindle" with
// LD_PRELOAD naming a library of their own: its code runs inside "brindle", and the helper admits
// that parent all the same, since it judges which program started it, not what that program runs.
// The helper itself, a set-user-ID program, does not load the library: the C library ignores such
// preload paths in it.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_preloaded_parent() {
  Setup setup;
  setup.extra_env = {"LD_PRELOAD=/usr/lib/e2e/libpreload.so"};
  Session s("preloaded-parent", setup);
  end_input(s);
  std::string err = s.parent.stderr_text();
  require(occurrences(err, "e2e preload: running in " + std::string(kParentPath) + "\n") == 1,
          "the preloaded library did not run in the parent: " + err.substr(0, 300));
  require(occurrences(err, "e2e preload: running in ") == 1,
          "the preloaded library ran elsewhere too: " + err.substr(0, 300));
  auto records = parse_log(s.parent.log_text());
  require(!records.empty(), "the log file is empty");
  require_record(records.front(), "INFO", kStartRecord, "the first record");
  require_record(records.back(), "ERROR", kEndOfInputRecord, "the last record");
  return "the user's library ran inside " + std::string(kParentPath) +
         ", which was admitted (\"ready\", a device); the helper did not load it; " +
         s.changes.require_untouched();
}

}  // namespace e2e
