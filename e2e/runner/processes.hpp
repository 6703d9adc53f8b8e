// Processes of the guest: host programs run to their end, children started as the ordinary user
// and reaped, and what /proc says of a process's identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct ProgramResult {
  bool timed_out = false;
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and standard error together
};
// Runs a host program (as root) with this environment, its standard input /dev/null, and
// collects its output until it ends; kills it once `timeout_ms` has passed.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeout_ms);

// In a child after fork: becomes the ordinary user, with no groups of root's, and runs `argv`
// in `dir` with exactly the environment `env`. Ends the child when any step fails.
[[noreturn]] void become_user_and_exec(const std::string& dir, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env);

// Waits for a child; true when it ended before the deadline (now_ms()).
bool reap(pid_t pid, int& status, std::int64_t deadline);

// A field of /proc/<pid>/status ("Uid", "Gid", ...) with its tabs, or empty when absent.
std::string proc_status_field(pid_t pid, std::string_view field);

// Fails unless the bridging helper holds root no longer, nor a way back to it (user and group
// 1000 as real, effective, saved and file-system IDs), and has its parent's supplementary groups;
// returns a summary.
std::string require_bridging_identity(pid_t helper);

}  // namespace e2e
