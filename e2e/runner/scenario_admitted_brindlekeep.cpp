// The product's own group may hold the helper's directory: root:brindlekeep 0775 (group-writable,
// not writable by others) is admitted, and nothing is warned about.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_admitted_brindlekeep() {
  Setup setup;
  setup.helper_path = install_copy(kHelperPath, "/opt/e2e-brindlekeep", 0775, kBrindlekeepGroup,
                                   "hid_helper", 04755);
  Session s("admitted-brindlekeep", setup);
  end_input(s);
  auto records = require_log_records(s.parent, 2);
  require(records.back().level == "ERROR" &&
              records.back().message.starts_with("error running helper: "),
          "the last record is not the closing record: " + records.back().message);
  return "helper " + setup.helper_path + " in a root:brindlekeep 0775 directory reached " +
         "\"ready\", " + s.node.devnode +
         " appeared; the log holds only the start and the closing record; " +
         s.changes.require_untouched();
}

}  // namespace e2e
