// A parent installed as a packager would, but whose file is not named exactly "brindle", gets no
// device.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_refused_parent_name() {
  Setup setup;
  setup.parent_path = install_copy(kParentPath, "/opt/e2e-brindle2", 0755, 0, "brindle2", 0755);
  Parent parent("refused-parent-name", setup);
  std::string checks = expect_refusal(parent);
  auto records = require_log_records(parent, 2);
  require_record(records[1], "WARN", "failed to verify parent binary name, aborting",
                 "the last record");
  return "parent " + setup.parent_path +
         " (root:root 0755): \"failed to verify parent binary name, aborting\" ends the log; " +
         checks;
}

}  // namespace e2e
