// A helper installed without the set-user-ID bit (root:root 0755) starts with the user's own
// effective identity and refuses at once, saying what it found.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_refused_not_setuid() {
  Setup setup;
  setup.helper_path = install_copy(kHelperPath, "/opt/e2e-not-setuid", 0755, 0, "hid_helper", 0755);
  Parent parent("refused-not-setuid", setup);
  std::string checks = expect_refusal(parent);
  auto records = require_log_records(parent, 2);
  const std::string indent16(16, ' ');
  require_record(records[1], "ERROR",
                 "\n" + indent16 +
                     "HID helper detected it was not running as root and hence will not be able to "
                     "function at all.\n" +
                     indent16 + "Permissions found: EUID: 1000, EGID: 1000\n" +
                     std::string(12, ' '),
                 "the last record");
  return setup.helper_path +
         " (root:root 0755): the not-root record with EUID 1000, EGID 1000 "
         "ends the log; " +
         checks;
}

}  // namespace e2e
