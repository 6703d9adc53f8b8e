/*
 * Starts a benchmark subject and talks to it over a Unix socket. spawn forks the controller with
 * its socket end on descriptor 3, reply reads one line under a deadline, and command pairs a sent
 * line with its reply. start_child and stop_child parse the parent's one-line answers into the
 * Subject. open_session lists the existing Brindle-HID hidraw nodes before starting, so that it
 * can open the one the new device adds.
 */
#include "subject.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "common.hpp"

namespace bench {

namespace {

// The hidraw nodes of devices named "Brindle-HID".
std::set<std::string> brindle_nodes() {
  std::set<std::string> out;
  DIR* dir = opendir("/sys/class/hidraw");
  if (dir == nullptr) return out;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("hidraw", 0) != 0) continue;
    // A node matches by the HID_NAME line in its device's uevent file.
    if (read_text("/sys/class/hidraw/" + name + "/device/uevent").find("HID_NAME=Brindle-HID\n") !=
        std::string::npos)
      out.insert(name);
  }
  closedir(dir);
  return out;
}

// The node that appears beside those in `before`, opened for reading and writing.
int open_new_node(const std::set<std::string>& before, std::string& name) {
  // Up to 500 rounds, 20 ms apart (about ten seconds), before the run is aborted; the first new
  // node that opens is taken.
  for (int i = 0; i < 500; ++i) {
    for (const std::string& node : brindle_nodes()) {
      if (before.count(node) != 0) continue;
      const int fd = open(("/dev/" + node).c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        name = node;
        return fd;
      }
    }
    sleep_ms(20);
  }
  abort_run("no new hidraw node appeared");
}

}  // namespace

Subject::Subject(std::string label_, std::string workdir_, const char* program_,
                 std::string argument_, std::string handshake_)
    : label(std::move(label_)),
      workdir(std::string(kHome) + "/" + std::move(workdir_)),
      program(program_),
      argument(std::move(argument_)),
      handshake(std::move(handshake_)) {}

void Subject::send(const std::string& line) const { write_all(control, line + "\n"); }

std::string Subject::reply(int timeout_ms) const {
  std::string line;
  const std::int64_t deadline = now_ns() + std::int64_t{timeout_ms} * 1000000;
  for (;;) {
    const std::int64_t left_ms = (deadline - now_ns()) / 1000000;
    if (left_ms <= 0) abort_run(label + ": no reply (" + line + ")");
    pollfd p{control, POLLIN, 0};
    // A timeout or interrupted poll loops back and recomputes the time left, so the run aborts
    // once the deadline passes.
    if (poll(&p, 1, static_cast<int>(left_ms)) <= 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is consumed and the next reply stays in the
    // socket.
    const ssize_t n = read(control, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abort_run(label + ": its controller ended (see " + workdir + "/stderr.txt)");
    if (c == '\n') return line;
    line += c;
  }
}

std::string Subject::command(const std::string& line) const {
  send(line);
  return reply();
}

void spawn(Subject& s, const std::vector<std::string>& argv, bool as_root) {
  mkdir(s.workdir.c_str(), 0755);
  if (chown(s.workdir.c_str(), kUser, kUserGroup) != 0) abort_run("chown " + s.workdir);
  const std::string err_path = s.workdir + "/stderr.txt";
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int sv[2];
  if (err < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    abort_run("cannot set up " + s.label);
  const pid_t pid = fork();
  if (pid < 0) abort_run("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    // The child gets /dev/null as input, the append-only stderr.txt as output and error, and its
    // socket end as descriptor 3; the dup2 copy does not keep SOCK_CLOEXEC, so the socket survives
    // the exec there.
    if (null < 0 || dup2(null, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0 || dup2(sv[1], 3) < 0)
      _exit(126);
    // Groups and group id are dropped before setuid, because after setuid the process could no
    // longer change them.
    if (!as_root && (setgroups(0, nullptr) != 0 || setgid(kUserGroup) != 0 || setuid(kUser) != 0))
      _exit(125);
    if (chdir(s.workdir.c_str()) != 0) _exit(124);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char env0[] = "PATH=/usr/bin:/bin";
    char env1[] = "HOME=/home/user";
    char env2[] = "USER=user";
    char env3[] = "LANG=C.UTF-8";
    char* env[] = {env0, env1, env2, env3, nullptr};
    // The exit codes 126, 125, 124 and 127 tell which setup step failed.
    execve(args[0], args.data(), env);
    _exit(127);
  }
  // The parent closes the child's socket end, so the child's exit gives reply an end of file.
  close(err);
  close(sv[1]);
  s.controller = pid;
  s.control = sv[0];
}

StartTimes start_child(Subject& s) {
  const std::string r = s.command(s.argument.empty() ? "start" : "start " + s.argument);
  const auto w = words(r);
  // The expected reply is "ok <pid> <first_ns> <ready_ns> <handshake>".
  if (w.size() != 5 || w[0] != "ok") abort_run(s.label + ": start: " + r);
  if (w[4] != s.handshake) abort_run(s.label + ": the handshake was " + std::string(w[4]));
  s.pid = static_cast<pid_t>(number(w[1]));
  return {number(w[2]), number(w[3])};
}

long stop_child(Subject& s) {
  const std::string r = s.command("stop");
  const auto w = words(r);
  // The reply must be five words starting "exit 0"; its third word is returned.
  if (w.size() != 5 || w[0] != "exit" || w[1] != "0") abort_run(s.label + ": stop: " + r);
  s.pid = -1;
  return number(w[2]);
}

void open_session(Subject& s) {
  const std::set<std::string> before = brindle_nodes();
  if (s.program == nullptr) {
    spawn(s, {kDirectFloor});
    if (const std::string r = s.reply(); r != "ready") abort_run(s.label + ": " + r);
    // The direct floor relays in its own process, so the relaying pid is the controller.
    s.pid = s.controller;
  } else {
    spawn(s, {kParent, s.program});
    start_child(s);
  }
  s.hidraw = open_new_node(before, s.node);
}

}  // namespace bench
