// A working directory that the user cannot write to (root:root 0755): the helper's records are
// lost from the log file only. The logging layer says so on standard error, where the records
// still appear, and the helper relays as usual and ends at the end of input with status 0.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_unwritable_workdir() {
  Setup setup;
  setup.workdir_owner = 0;
  setup.workdir_group = 0;
  Session s("unwritable-workdir", setup);
  std::string relay = round_trip(s);
  end_input(s);
  require(!exists(s.parent.workdir() + "/" + kLogFileName), "a log file was made");
  std::string err = s.parent.stderr_text();
  std::size_t reports = occurrences(err, "qv_log: cannot open log file ");
  require(reports > 0, "no report of the unusable log file on standard error");
  require(err.find("PermissionDenied") != std::string::npos,
          "the report does not name PermissionDenied");
  require_records_on_stderr(s.parent);
  return "no log file; " + std::to_string(reports) +
         " \"cannot open log file\" reports (PermissionDenied) and the records on standard "
         "error; " +
         relay + "; exit status 0; " + s.changes.require_untouched();
}

}  // namespace e2e
