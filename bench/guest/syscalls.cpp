/*
 * Counts the system calls of a subject's relaying process. attach records where its descriptors 0
 * to 6 point, starts strace on it and waits until the kernel shows strace as its tracer. detach
 * stops strace, parses its output file into counts by call and descriptor kind, and removes the
 * files. breakdown turns those counts into text per unit.
 */
#include "syscalls.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common.hpp"

namespace bench {

Trace attach(const Subject& s, const std::string& name) {
  Trace t;
  t.file = "/tmp/strace-" + name + ".txt";
  for (const int fd : {0, 1, 2, 3, 4, 5, 6}) {
    char link[512];
    const std::string path = "/proc/" + std::to_string(s.pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    // The links are read before tracing, so read and write lines can later be named by what their
    // descriptor is.
    if (n > 0) t.fds[fd] = std::string(link, static_cast<std::size_t>(n));
  }
  const pid_t pid = fork();
  if (pid < 0) abort_run("fork");
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int err = open((t.file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0 || dup2(null, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0)
      _exit(126);
    const std::string target = std::to_string(s.pid);
    // With -s 0 no string contents are printed, and -o keeps the trace apart from strace's own
    // messages.
    execl(kStrace, kStrace, "-qq", "-s", "0", "-o", t.file.c_str(), "-p", target.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  t.strace = pid;
  const std::string tracer = "TracerPid:\t" + std::to_string(pid) + "\n";
  // The target's TracerPid turns to strace's pid once attached; about five seconds are allowed.
  for (int i = 0; i < 500; ++i) {
    if (read_text("/proc/" + std::to_string(s.pid) + "/status").find(tracer) != std::string::npos)
      return t;
    sleep_ms(10);
  }
  abort_run("strace did not attach to " + s.label);
}

SyscallCounts detach(Trace& t) {
  // Let the last call finish (the reader may wake inside the write that feeds it).
  sleep_ms(200);
  // SIGINT makes strace detach and exit; waiting for it ensures its output file is complete before
  // it is read.
  kill(t.strace, SIGINT);
  int status = 0;
  while (waitpid(t.strace, &status, 0) < 0 && errno == EINTR) {
  }
  SyscallCounts c;
  const std::string text = read_text(t.file);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Only calls that completed while traced: the one under way at detaching is not counted.
    const std::size_t paren = line.find('(');
    if (paren == std::string_view::npos || line.find(" = ") == std::string_view::npos) continue;
    const std::string name(line.substr(0, paren));
    std::string kind = name;
    if (name == "read" || name == "write") {
      // The descriptor is the first argument: "read(0, ..." gives 0, so the kind is "read stdin"
      // and stdin_reads grows.
      const int fd = static_cast<int>(number(line.substr(paren + 1)));
      const auto it = t.fds.find(fd);
      std::string what = fd == 0 ? "stdin" : fd == 1 ? "stdout" : fd == 2 ? "stderr" : "fd";
      // Descriptors 0 to 2 keep their standard names wherever they point; any other socket counts
      // as the control socket.
      if (it != t.fds.end() && fd > 2) {
        if (it->second == "/dev/uhid")
          what = "/dev/uhid";
        else if (it->second.find("socket:") == 0)
          what = "control";
        else if (it->second.find("Brindle_r") != std::string::npos)
          what = "log file";
      }
      if (what == "control") continue;  // the benchmark's acknowledgements, not relay work
      kind = name + " " + what;
      if (name == "read" && fd == 0) ++c.stdin_reads;
    }
    ++c.by_kind[kind];
    ++c.total;
  }
  if (c.total == 0)
    abort_run("strace counted nothing: " + text.substr(0, 300) + " / " +
              read_text(t.file + ".err").substr(0, 300));
  unlink(t.file.c_str());
  unlink((t.file + ".err").c_str());
  return c;
}

std::string breakdown(const SyscallCounts& c, double per) {
  std::string out;
  for (const auto& [kind, n] : c.by_kind) {
    if (!out.empty()) out += ", ";
    // Kinds come out in map order; 2000 "read stdin" calls with per = 1000 give "read stdin 2.00".
    out += kind + " " + fixed(static_cast<double>(n) / per, 2);
  }
  return out;
}

// Start-ups of the helper (exec to "ready") and of the protocol floor (exec to its first byte),

}  // namespace bench
