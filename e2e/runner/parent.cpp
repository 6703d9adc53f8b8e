/*
 * Starts the test parent as a child process with /dev/null as standard input, stderr.txt in its
 * working directory as standard output and error, and one end of a socket pair as descriptor 3.
 * The runner keeps the other end, writes commands to it as lines, and buffers what comes back in
 * pending_ until a full reply line is there. The destructor sends "quit", waits up to five
 * seconds, then kills the child, and copies its standard error into the console log.
 */
#include "parent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "files.hpp"
#include "processes.hpp"
#include "report.hpp"

namespace e2e {

Setup protocol2_setup() {
  Setup setup;
  setup.helper_args = {"--protocol=2"};
  setup.handshake = "rdy02";
  return setup;
}

Parent::Parent(std::string_view workdir_name, const Setup& setup)
    : workdir_(workdir_path(workdir_name)) {
  // The helper writes its log file there.
  make_dir(workdir_, setup.workdir_mode, setup.workdir_owner, setup.workdir_group);
  std::string err_path = workdir_ + "/stderr.txt";
  // O_TRUNC gives each Parent an empty standard error file, even when the directory is reused.
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require_sys(err >= 0, "open " + err_path);
  int sv[2];
  // Close-on-exec keeps the runner's copies out of the exec'd parent; dup2 clears the flag on
  // descriptor 3 only.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    close(err);
    fail(errno_text("socketpair", errno));
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(err);
    close(sv[0]);
    close(sv[1]);
    fail(errno_text("fork", errno));
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    // Exiting with _exit keeps the forked child from running the runner's exception handling or
    // destructors.
    if (null < 0 || dup2(null, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0 || dup2(sv[1], 3) < 0)
      _exit(126);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/home/user", "USER=user",
                                    "LOGNAME=user", "LANG=C.UTF-8"};
    env.insert(env.end(), setup.extra_env.begin(), setup.extra_env.end());
    become_user_and_exec(workdir_, {setup.parent_path, setup.helper_path}, env);
  }
  // Closing the runner's copy of sv[1] leaves the child as its only holder, so a read on control_
  // returns 0 once the child is gone.
  close(err);
  close(sv[1]);
  pid_ = pid;
  control_ = sv[0];
}

Parent::~Parent() {
  if (control_ >= 0) {
    write_all(control_, "quit\n");
    close(control_);
  }
  int status = 0;
  // When reap reports false within the five seconds, the child is killed and then waited for
  // without a limit.
  if (pid_ > 0 && !reap(pid_, status, now_ms() + 5000)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  if (std::string err = stderr_text(); !err.empty())
    note("standard error of parent and helper:\n" + err);
}

void Parent::send(std::string_view line) {
  std::string s(line);
  s += '\n';
  write_all(control_, s);
}

std::string Parent::reply(int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  std::size_t nl;
  // Bytes after the first line end stay in pending_ for the next reply.
  while ((nl = pending_.find('\n')) == std::string::npos) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) fail("the test parent did not answer in time");
    pollfd p{control_, POLLIN, 0};
    // A poll timeout or interruption goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(control_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the test parent ended unexpectedly (stderr: " + stderr_text() + ")");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  note("parent: " + line.substr(0, 400));
  return line;
}

std::string Parent::command(std::string_view line, int timeout_ms) {
  note("runner -> parent: " + std::string(line.substr(0, 200)));
  send(line);
  // The parent's own limit comes first; this one only catches a parent that hangs.
  return reply(timeout_ms + 5000);
}

std::string Parent::stderr_text() const { return read_file(workdir_ + "/stderr.txt"); }
std::string Parent::log_text() const { return read_file(workdir_ + "/" + kLogFileName); }

}  // namespace e2e
