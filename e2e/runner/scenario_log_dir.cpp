// "Brindle_rCURRENT.log" is a directory in the working directory. Where the user may move it, the
// helper moves it aside like an old log file (content kept) and logs to a fresh file. Where it
// may not (a directory of root's in a shared, sticky working directory such as /tmp), the path
// cannot be used as a file: the logging layer says so on standard error, and the helper relays
// as usual and ends with status 0.
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

struct Case {
  std::string_view what;
  std::string_view workdir;
  Setup setup;
  uid_t dir_owner;  // of the directory in the log file's place
  bool movable;     // by the user, in that working directory
};

const Case kCases[] = {
    {"the user's directory", "log-dir", {}, kUserId, true},
    {"root's directory in a 1777 working directory",
     "log-dir-sticky",
     {.workdir_owner = 0, .workdir_group = 0, .workdir_mode = 01777},
     0,
     false},
};

std::string run(const Case& c) {
  std::string workdir = workdir_path(c.workdir);
  make_dir(workdir, c.setup.workdir_mode, c.setup.workdir_owner, c.setup.workdir_group);
  std::string log = workdir + "/" + kLogFileName;
  make_dir(log, 0755, c.dir_owner, c.dir_owner);
  std::string kept = log + "/kept";
  make_dir(kept, 0755, c.dir_owner, c.dir_owner);

  Session s(c.workdir, c.setup);
  round_trip(s);
  end_input(s);
  std::string err = s.parent.stderr_text();
  std::string rotated = workdir + "/Brindle_r00000.log";
  std::string outcome;
  if (c.movable) {
    require(exists(rotated + "/kept"), "the directory was not moved aside as " + rotated);
    auto records = require_log_records(s.parent, 2);
    require_record(records.back(), "ERROR", kEndOfInputRecord, "the last record");
    require(err.find("qv_log:") == std::string::npos,
            "the logging layer reported a problem: " + err);
    outcome = "moved aside as Brindle_r00000.log, content kept, records in a fresh file";
  } else {
    require(exists(kept) && !exists(rotated), "the directory was moved");
    std::size_t moves = occurrences(err, "qv_log: cannot move log file ");
    std::size_t opens = occurrences(err, "qv_log: cannot open log file ");
    require(moves > 0 && err.find("kind: PermissionDenied") != std::string::npos,
            "no report (PermissionDenied) of the directory that cannot be moved");
    require(opens > 0 && err.find("kind: IsADirectory") != std::string::npos,
            "no report (IsADirectory) of the directory that cannot be opened as a file");
    require_records_on_stderr(s.parent);
    outcome = std::to_string(moves) + " failed moves (PermissionDenied), " + std::to_string(opens) +
              " failed opens (IsADirectory) and the records on standard "
              "error";
  }
  s.changes.require_untouched();
  return std::string(c.what) + ": " + outcome;
}

}  // namespace

std::string scenario_log_dir() {
  std::string seen;
  for (const Case& c : kCases) {
    note("case: " + std::string(c.what));
    try {
      seen += (seen.empty() ? "" : "; ") + run(c);
    } catch (const ScenarioFailure& f) {
      fail(std::string(c.what) + ": " + f.reason);
    }
  }
  return seen + "; relay intact, status 0, nothing else changed";
}

}  // namespace e2e
