// A parent that goes away right after starting the helper. The checks judge the parent as they
// find it, and root is taken back only while the parent is still the one that was checked: the
// helper either refuses or, when the parent leaves after that point, ends cleanly. No device is
// ever owned by a process that was not checked.
//
// Each outcome is made certain. The helper's standard error is a pipe of packets (O_DIRECT) that
// the runner fills before the start, so every record that the helper copies there waits until the
// runner reads one packet: the helper stands still at a record of the runner's choosing, as it
// would under a caller's SIGSTOP, while the parent leaves. A record reaches the log file before
// its copy to standard error, so the file shows where the helper stands. The runner adopts orphans
// meanwhile (PR_SET_CHILD_SUBREAPER), so the helper becomes its child when the parent has gone.
//
//   before the checks   held at its first record; it then checks its new parent, the runner, a
//                       process of root's that it may not even inspect: refused, status 1
//   during the checks   held at "permission checks finished": the parent that it checked has gone,
//                       "parent changed during the permission checks": refused, status 1
//   after the checks    held after "ready": the device existed while the checked parent was there;
//                       its input ends with the parent, the device is removed, status 0
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

// Orphaned descendants become the runner's children while this lives.
class Subreaper {
 public:
  Subreaper() { require_sys(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0, "PR_SET_CHILD_SUBREAPER"); }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

// The helper's standard error, full from the start: each record that the helper writes there
// waits until the runner has read one packet.
class HeldStderr {
 public:
  HeldStderr() {
    int fds[2];
    require_sys(pipe2(fds, O_DIRECT | O_CLOEXEC) == 0, "pipe2(O_DIRECT)");
    read_ = fds[0];
    write_ = fds[1];
    int flags = fcntl(write_, F_GETFL);
    require_sys(flags >= 0 && fcntl(write_, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
    std::size_t packets = 0;
    while (write(write_, "\n", 1) == 1) ++packets;
    require_sys(errno == EAGAIN && packets > 0, "filling the pipe");
    // The helper's writes must wait, not fail.
    require_sys(fcntl(write_, F_SETFL, flags) == 0, "fcntl");
  }
  ~HeldStderr() {
    close_write_end();
    if (read_ >= 0) close(read_);
  }
  HeldStderr(const HeldStderr&) = delete;
  HeldStderr& operator=(const HeldStderr&) = delete;

  int write_end() const { return write_; }
  void close_write_end() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

  // Lets one more record through.
  void let_one_through() {
    char buf[8192];
    ssize_t n;
    do n = read(read_, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    require_sys(n > 0, "reading the helper's standard error");
    text_.append(buf, static_cast<std::size_t>(n));
  }

  // Everything up to the end, once the helper and the parent are gone; the filling packets are
  // empty lines.
  std::string drain(int timeout_ms) {
    std::int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
      std::int64_t left = deadline - now_ms();
      require(left > 0, "the helper's standard error did not end in time");
      pollfd p{read_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[8192];
      ssize_t n = read(read_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      require_sys(n >= 0, "reading the helper's standard error");
      if (n == 0) return text_;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string text_;
};

// The test parent and its helper; whatever is left of them when the scenario ends is killed and
// reaped.
struct Processes {
  pid_t parent = -1;
  pid_t helper = -1;
  int control = -1;

  ~Processes() {
    if (control >= 0) close(control);
    if (helper > 0) kill(helper, SIGKILL);
    if (parent > 0) {
      kill(parent, SIGKILL);
      waitpid(parent, nullptr, 0);
    }
    if (helper > 0) waitpid(helper, nullptr, 0);  // the runner's child once the parent is gone
  }
};

// Waits for a child of the runner; its exit status, or 128 + the signal that ended it.
int wait_child(pid_t& pid, int timeout_ms, std::string_view what) {
  std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    require_sys(r >= 0 || errno == EINTR, "waitpid for " + std::string(what));
    if (r == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    require(now_ms() < deadline, std::string(what) + " did not end in time");
    sleep_ms(10);
  }
}

// Starts the test parent as the ordinary user in `workdir`, its standard error (and so the
// helper's) on `stderr_fd`, its commands on `control_fd`, with every record admitted.
pid_t start_parent(const std::string& workdir, int stderr_fd, int control_fd) {
  pid_t pid = fork();
  require_sys(pid >= 0, "fork");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(stderr_fd, 2) < 0 ||
        dup2(control_fd, 3) < 0)
      _exit(126);
    become_user_and_exec(
        workdir, {kParentPath, kHelperPath},
        {"PATH=/usr/bin:/bin", "HOME=/home/user", "LANG=C.UTF-8", "QV_LOG_LEVEL=trace"});
  }
  return pid;
}

std::string command(int control, std::string_view line, int timeout_ms) {
  std::string out(line);
  out += '\n';
  require_sys(write(control, out.data(), out.size()) == static_cast<ssize_t>(out.size()),
              "writing to the test parent");
  std::string reply;
  std::int64_t deadline = now_ms() + timeout_ms;
  while (reply.find('\n') == std::string::npos) {
    std::int64_t left = deadline - now_ms();
    require(left > 0, "the test parent did not answer \"" + std::string(line) + "\" in time");
    pollfd p{control, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t n = read(control, buf, sizeof buf);
    require(n > 0, "the test parent ended before answering \"" + std::string(line) + "\"");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  reply.resize(reply.find('\n'));
  note("parent: " + reply);
  return reply;
}

struct Phase {
  std::string_view name;
  std::string_view workdir;
  int let_through;           // records that pass before the helper is held (at trace level:
                             // the start, the end of the checks, the protocol in use)
  std::string_view held_at;  // the record at which it is held
};

constexpr Phase kPhases[] = {
    {"before the checks", "parent-exits-before", 0, kStartRecord},
    {"during the checks", "parent-exits-during", 1, "permission checks finished, running helper"},
    {"after the checks", "parent-exits-after", 3, "signaling parent that setup is done"},
};

std::string run(const Phase& phase) {
  note("parent leaving " + std::string(phase.name));
  std::string workdir = workdir_path(phase.workdir);
  make_dir(workdir, 0755, kUserId, kUserGroup);
  std::string log = workdir + "/" + kLogFileName;
  ChangeWatch changes(workdir);
  std::size_t announced = devices_announced();

  HeldStderr held;
  int sv[2];
  require_sys(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  Subreaper adopting;
  Processes p;
  p.control = sv[0];
  p.parent = start_parent(workdir, held.write_end(), sv[1]);
  close(sv[1]);
  held.close_write_end();

  std::string r = command(p.control, "start", kStartMs);
  require(r.starts_with("ok "), "starting the helper: " + r);
  p.helper = std::stoi(r.substr(3));
  for (int i = 0; i < phase.let_through; ++i) held.let_one_through();
  std::int64_t deadline = now_ms() + kStartMs;
  while (read_file(log).find(phase.held_at) == std::string::npos) {
    require(now_ms() < deadline, "the helper did not reach \"" + std::string(phase.held_at) + "\"");
    sleep_ms(20);
  }
  std::size_t records_when_held = parse_log(read_file(log)).size();
  require(records_when_held == static_cast<std::size_t>(phase.let_through) + 1,
          "the helper went past \"" + std::string(phase.held_at) + "\": " + read_file(log));

  const pid_t checked_parent = p.parent;
  require_sys(write(p.control, "leave\n", 6) == 6, "writing to the test parent");
  int parent_status = wait_child(p.parent, kExitMs, "the test parent");
  require(parent_status == 0, "the test parent ended with " + std::to_string(parent_status));
  std::string adopted = proc_status_field(p.helper, "PPid");
  require(adopted == std::to_string(getpid()),
          "the helper's parent is now " + adopted + ", not the runner");

  std::string err = held.drain(kExitMs);
  int status = wait_child(p.helper, kExitMs, "the helper");
  std::string shown;  // without the filling packets, which are empty lines
  for (std::size_t at = 0, nl; at < err.size(); at = nl + 1) {
    nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    if (nl > at) shown += err.substr(at, nl - at + 1);
  }
  note("standard error of the helper:\n" + shown);
  auto records = parse_log(read_file(log));
  require(!records.empty(), "the log file is empty");
  require(err.find(records.back().message) != std::string::npos,
          "the last record is not on standard error");

  std::string outcome;
  if (phase.let_through < 2) {
    require(status == 1, "expected a refusal with status 1, got " + std::to_string(status));
    require_no_device_since(announced);
    if (phase.let_through == 0) {
      require_record(records.back(), "ERROR",
                     "failed to verify HID helper process permissions, aborting: "
                     "Io(Kind(PermissionDenied))",
                     "the last record");
      outcome = "refused (its new parent, the runner, not inspectable)";
    } else {
      require_record(records.back(), "ERROR",
                     "the HID helper's parent changed during the permission checks, aborting: "
                     "process " +
                         std::to_string(checked_parent) +
                         " was checked, the parent is now process " + std::to_string(getpid()),
                     "the last record");
      outcome = "refused (parent changed)";
    }
    outcome += ", status 1, no device";
  } else {
    require(status == 0,
            "expected the end of the bridge with status 0, got " + std::to_string(status));
    require(devices_announced() == announced + 1, "the kernel did not announce the device once");
    require(await_no_device(kExitMs), "the device is still present after the helper ended");
    require_record(records.back(), "ERROR", kEndOfInputRecord, "the last record");
    outcome = "device made, removed when the input ended, status 0";
  }
  changes.require_untouched();
  return std::string(phase.name) + ": " + outcome;
}

}  // namespace

std::string scenario_parent_exits() {
  std::string summary;
  for (const Phase& phase : kPhases) summary += run(phase) + "; ";
  return "parent gone " + summary + "nothing else changed";
}

}  // namespace e2e
