/*
 * Starts and watches child processes of the runner. run_program forks a child whose standard
 * output and standard error share one pipe, and reads that pipe until end of file or the deadline.
 * It then reaps the child with reap and logs the command, its status and its output through note.
 * become_user_and_exec is for a child forked elsewhere and drops it to the ordinary user before
 * exec. proc_status_field reads single lines of /proc/<pid>/status, which
 * require_bridging_identity compares for the helper and its parent.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "files.hpp"
#include "guest.hpp"
#include "report.hpp"

namespace e2e {
namespace {

// In a child after fork: runs argv[0] with exactly these arguments and this environment.
[[noreturn]] void exec_or_exit(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  // argv[0] must be a path, since execve does no PATH search; a failed exec ends the child with
  // 127.
  execve(a[0], a.data(), e.data());
  _exit(127);
}

}  // namespace

bool reap(pid_t pid, int& status, std::int64_t deadline) {
  for (;;) {
    // Polls every 10 ms with WNOHANG, so the wait can stop at the deadline.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // An error other than EINTR, such as no such child, also returns true and leaves status as it
    // was.
    if (r < 0 && errno != EINTR) return true;
    if (now_ms() >= deadline) return false;
    sleep_ms(10);
  }
}

[[noreturn]] void become_user_and_exec(const std::string& dir, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env) {
  // Groups go first and the group before the user, because once setuid drops root the other calls
  // would be refused. Each failing step has its own exit status (125, 124, 127).
  if (setgroups(0, nullptr) != 0 || setgid(kUserGroup) != 0 || setuid(kUserId) != 0) _exit(125);
  if (chdir(dir.c_str()) != 0) _exit(124);
  exec_or_exit(argv, env);
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeout_ms) {
  int out[2];
  // O_CLOEXEC keeps the pipe out of the exec'd program; the copies that dup2 makes as descriptors
  // 1 and 2 do not carry the flag.
  require_sys(pipe2(out, O_CLOEXEC) == 0, "pipe");
  pid_t pid = fork();
  require_sys(pid >= 0, "fork");
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    // Exit status 126 marks a child that could not set up its descriptors.
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) _exit(126);
    exec_or_exit(argv, env);
  }
  ::close(out[1]);
  ProgramResult res;
  std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    // A poll timeout or interruption loops back to check the deadline again.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or a read error, ends collection.
    if (n <= 0) break;
    res.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // A program that closed its output, or was killed, gets 5 seconds to be reaped; one still alive
  // after that is killed and waited for without limit.
  if (!reap(pid, status, now_ms() + 5000)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    res.timed_out = true;
  }
  // A program ended by a signal reports 128 plus the signal's number, e.g. 137 for SIGKILL.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string shown = argv[0];
  for (std::size_t i = 1; i < argv.size(); ++i) shown += " " + argv[i];
  note("$ " + shown + "  -> status " + std::to_string(res.status) +
       (res.timed_out ? " (timed out)" : "") + "\n" + res.output);
  return res;
}

std::string require_bridging_identity(pid_t helper) {
  // Started setuid root by a parent of user 1000: once the device exists, root is given up for
  // good, the saved IDs included, and the file-system IDs follow.
  std::string uids = proc_status_field(helper, "Uid");
  require(uids == "1000\t1000\t1000\t1000",
          "helper's user IDs (real, effective, saved, fs) while bridging: " + uids);
  std::string gids = proc_status_field(helper, "Gid");
  require(gids == "1000\t1000\t1000\t1000",
          "helper's group IDs (real, effective, saved, fs) while bridging: " + gids);
  // Supplementary groups stay as the parent gave them.
  std::string parent = proc_status_field(helper, "PPid");
  require(!parent.empty(), "no parent of the helper in /proc");
  std::string groups = proc_status_field(helper, "Groups");
  // The parent's groups are read with the helper's PPid, so both lines come from the same kind of
  // field.
  std::string parent_groups = proc_status_field(std::stoi(parent), "Groups");
  require(groups == parent_groups, "helper's supplementary groups \"" + groups +
                                       "\" differ from its parent's \"" + parent_groups + "\"");
  return "bridging with user and group 1000 in all four Uid and Gid fields (no saved root), its "
         "parent's supplementary groups";
}

std::string proc_status_field(pid_t pid, std::string_view field) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  // The leading newline anchors the name at the start of a line, so "Uid" cannot match inside
  // another field's name or value.
  std::string key = "\n" + std::string(field) + ":\t";
  std::size_t at = status.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  // On a last line without a newline, find gives npos and substr takes the rest.
  // "Uid:\t0\t0\t0\t0" yields "0\t0\t0\t0".
  return status.substr(at, status.find('\n', at) - at);
}

}  // namespace e2e
