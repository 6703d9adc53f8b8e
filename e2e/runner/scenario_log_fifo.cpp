// A FIFO named "Brindle_rCURRENT.log", without a reader, in a shared sticky working directory
// (root:root 1777) where another user (here root) planted it: the user may not move it aside, and
// a plain open for writing would wait for a reader for good, before "ready". The logging layer
// opens without blocking, finds no regular file, says so once on standard error and writes no
// file records; the helper writes "ready", relays as usual and ends with status 0.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_log_fifo() {
  Setup setup;
  setup.workdir_owner = 0;
  setup.workdir_group = 0;
  setup.workdir_mode = 01777;
  std::string workdir = workdir_path("log-fifo");
  make_dir(workdir, setup.workdir_mode, setup.workdir_owner, setup.workdir_group);
  std::string log = workdir + "/" + kLogFileName;
  require(mkfifo(log.c_str(), 0666) == 0 && chmod(log.c_str(), 0666) == 0,
          "cannot make the FIFO " + log + ": " + std::strerror(errno));

  Session s("log-fifo", setup);
  std::string relay = round_trip(s);
  end_input(s);
  struct stat st {};
  require(lstat(log.c_str(), &st) == 0 && S_ISFIFO(st.st_mode), "the FIFO is no longer there");
  require(!exists(workdir + "/Brindle_r00000.log"), "a rotated log file was made");
  std::string err = s.parent.stderr_text();
  std::size_t skipped =
      occurrences(err, "qv_log: log file " + std::string(kLogFileName) +
                           " is not a regular file; no records are written to it\n");
  require(skipped == 1, std::to_string(skipped) + " reports of the FIFO, expected one");
  require(err.find("qv_log: cannot open log file") == std::string::npos,
          "an open of the log file was reported as failed");
  require_records_on_stderr(s.parent);
  return "\"ready\"; the FIFO left alone and reported once; the records on standard error; " +
         relay + "; exit status 0; " + s.changes.require_untouched();
}

}  // namespace e2e
