// The guest side of the relay benchmark (bench/run.sh boots it through e2e/run.sh --bench). It
// runs as root in the test guest and plays the host program: it opens each device's hidraw node,
// writes output reports and reads input reports. Three subjects, all in this one boot:
//
//   helper          the installed helper (setuid root, admitted, logging to its file), started by
//                   the bench parent "brindle" as the ordinary user;
//   protocol floor  the same protocol written as plainly as possible in C, started by the same
//                   parent in the same way;
//   direct floor    one program that owns /dev/uhid and answers reports itself.
//
// Measured: the round trip (64-byte output report to a 64-byte input report), the throughput of
// input reports to a hidraw reader, system calls per frame (strace), start-up (exec to "ready")
// and peak resident memory. Work is split into blocks that alternate between the subjects, so
// that a slow spell of the emulator hits all of them alike. The result is one table, printed as
// lines "E2E|BENCH|<markdown>" for the host script.
//
//   bench_guest [--smoke | --trace-start]
//     --smoke        tiny counts, only to show that everything runs
//     --trace-start  a diagnostic: one helper start under strace -r, printed whole
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kHelper = "/usr/libexec/brindle/hid_helper";
constexpr const char* kProtocolFloor = "/usr/lib/bench/protocol_floor";
constexpr const char* kDirectFloor = "/usr/lib/bench/direct_floor";
constexpr const char* kParent = "/usr/lib/brindle-bench/brindle";
constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kHome = "/home/user/bench";
constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1000;

// Flood parameters: frames per write of the parent, reports in flight, reports per acknowledgement.
// The window stays below the 64 reports that hidraw queues per reader, so none is dropped.
constexpr long kBatch = 16;
constexpr long kWindow = 48;
constexpr long kUnit = 16;

struct Counts {
  long startups = 15;
  long warmup = 300;
  long rt_blocks = 5;
  long rt_per_block = 2000;
  long tp_blocks = 5;
  long tp_per_block = 4000;
  long trace_rt = 500;
  long trace_tp = 2048;
};

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void say(const std::string& line) { write_all(1, "E2E|SAY|bench: " + line + "\n"); }

[[noreturn]] void abort_run(const std::string& why) {
  write_all(1, "E2E|ABORT|bench: " + why + "\n");
  _exit(1);
}

void on_alarm(int) {
  static constexpr char kText[] = "E2E|ABORT|bench: a step hung (watchdog)\n";
  if (write(1, kText, sizeof kText - 1) < 0) {
    // Nothing is left to report to.
  }
  _exit(1);
}

// A watchdog for blocking reads: the measured loops use plain blocking calls, no polling.
void watchdog(unsigned seconds) { alarm(seconds); }

std::string read_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

long number(std::string_view word) {
  long value = -1;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long status_kib(pid_t pid, std::string_view field) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  std::size_t i = at + key.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return number(std::string_view(text).substr(i, text.find(' ', i) - i));
}

// --- hidraw nodes of devices named "Brindle-HID" -------------------------------------------------

std::set<std::string> brindle_nodes() {
  std::set<std::string> out;
  DIR* dir = opendir("/sys/class/hidraw");
  if (dir == nullptr) return out;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("hidraw", 0) != 0) continue;
    if (read_text("/sys/class/hidraw/" + name + "/device/uevent").find("HID_NAME=Brindle-HID\n") !=
        std::string::npos)
      out.insert(name);
  }
  closedir(dir);
  return out;
}

// The node that appears beside those in `before`, opened for reading and writing.
int open_new_node(const std::set<std::string>& before, std::string& name) {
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

// --- a subject and the program that commands it --------------------------------------------------

struct Subject {
  Subject(std::string label_, std::string workdir_)
      : label(std::move(label_)), workdir(std::string(kHome) + "/" + std::move(workdir_)) {}

  std::string label;
  std::string workdir;
  pid_t controller = -1;  // the bench parent, or the direct floor itself
  pid_t pid = -1;         // the relaying process
  int control = -1;
  int hidraw = -1;
  std::string node;

  void send(const std::string& line) const { write_all(control, line + "\n"); }

  std::string reply(int timeout_ms = 120000) const {
    std::string line;
    const std::int64_t deadline = now_ns() + std::int64_t{timeout_ms} * 1000000;
    for (;;) {
      const std::int64_t left_ms = (deadline - now_ns()) / 1000000;
      if (left_ms <= 0) abort_run(label + ": no reply (" + line + ")");
      pollfd p{control, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left_ms)) <= 0) continue;
      char c;
      const ssize_t n = read(control, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) abort_run(label + ": its controller ended (see " + workdir + "/stderr.txt)");
      if (c == '\n') return line;
      line += c;
    }
  }

  std::string command(const std::string& line) const {
    send(line);
    return reply();
  }
};

// Starts `argv` in `workdir`, as the ordinary user unless `as_root`, with a socket on
// descriptor 3.
void spawn(Subject& s, const std::vector<std::string>& argv, bool as_root = false) {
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
    if (null < 0 || dup2(null, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0 || dup2(sv[1], 3) < 0)
      _exit(126);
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
    execve(args[0], args.data(), env);
    _exit(127);
  }
  close(err);
  close(sv[1]);
  s.controller = pid;
  s.control = sv[0];
}

struct StartTimes {
  std::int64_t first_ns;
  std::int64_t ready_ns;
};

// Commands the bench parent to start its program; the times from its exec.
StartTimes start_child(Subject& s) {
  const std::string r = s.command("start");
  const auto w = words(r);
  if (w.size() != 4 || w[0] != "ok") abort_run(s.label + ": start: " + r);
  s.pid = static_cast<pid_t>(number(w[1]));
  return {number(w[2]), number(w[3])};
}

// Stops the parent's program; its minor page faults from fork to exit.
long stop_child(Subject& s) {
  const std::string r = s.command("stop");
  const auto w = words(r);
  if (w.size() != 5 || w[0] != "exit" || w[1] != "0") abort_run(s.label + ": stop: " + r);
  s.pid = -1;
  return number(w[2]);
}

void open_session(Subject& s, bool direct) {
  const std::set<std::string> before = brindle_nodes();
  if (direct) {
    spawn(s, {kDirectFloor});
    if (const std::string r = s.reply(); r != "ready") abort_run(s.label + ": " + r);
    s.pid = s.controller;
  } else {
    spawn(s, {kParent, s.label == "helper" ? kHelper : kProtocolFloor});
    start_child(s);
  }
  s.hidraw = open_new_node(before, s.node);
}

// --- measurements
// ---------------------------------------------------------------------------------

// A report whose bytes are all below 10, so that its JSON text (149 bytes) always fits a frame;
// the round trip's number is written in its first digits so that a stale answer shows.
void fill_report(std::uint8_t* report, long i) {
  report[0] = 0;  // the report number: the device numbers none
  for (int j = 0; j < 64; ++j) {
    report[1 + j] = static_cast<std::uint8_t>(j < 8 ? i % 10 : (j * 7) % 10);
    if (j < 8) i /= 10;
  }
}

// Returns the number of writes the sender made (for the parent: batches of frames).
long round_trips(Subject& s, long count, std::vector<std::int64_t>* latencies) {
  s.send("echo " + std::to_string(count));
  std::uint8_t report[65];
  std::uint8_t answer[64];
  watchdog(120);
  for (long i = 0; i < count; ++i) {
    fill_report(report, i);
    const std::int64_t t0 = now_ns();
    if (write(s.hidraw, report, sizeof report) != sizeof report)
      abort_run(s.label + ": hidraw write: " + std::strerror(errno));
    const ssize_t n = read(s.hidraw, answer, sizeof answer);
    const std::int64_t t1 = now_ns();
    if (n != sizeof answer || std::memcmp(answer, report + 1, sizeof answer) != 0)
      abort_run(s.label + ": wrong answer to round trip " + std::to_string(i));
    if (latencies != nullptr) latencies->push_back(t1 - t0);
  }
  watchdog(0);
  const std::string r = s.reply();
  const auto w = words(r);
  if (w.size() < 3 || w[0] != "done" || number(w[1]) != count) abort_run(s.label + ": echo: " + r);
  return w.size() > 3 ? number(w[3]) : count;
}

// Input reports per second from the sender (the parent, or the direct floor) to this reader.
double flood(Subject& s, long count, long* sender_writes) {
  const std::int64_t t0 = now_ns();
  s.send("flood " + std::to_string(count) + " " + std::to_string(kBatch) + " " +
         std::to_string(kWindow) + " " + std::to_string(kUnit));
  std::uint8_t report[64];
  watchdog(120);
  for (long received = 0; received < count;) {
    const ssize_t n = read(s.hidraw, report, sizeof report);
    if (n != sizeof report) abort_run(s.label + ": hidraw read: " + std::strerror(errno));
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, report, sizeof sequence);
    if (sequence != static_cast<std::uint32_t>(received))
      abort_run(s.label + ": report " + std::to_string(received) + " arrived as " +
                std::to_string(sequence));
    ++received;
    if (received % kUnit == 0) write_all(s.control, "+");
  }
  const std::int64_t t1 = now_ns();
  watchdog(0);
  const std::string r = s.reply();
  const auto w = words(r);
  if (w.size() != 3 || w[0] != "done") abort_run(s.label + ": flood: " + r);
  if (sender_writes != nullptr) *sender_writes = number(w[2]);
  return static_cast<double>(count) * 1e9 / static_cast<double>(t1 - t0);
}

// --- system calls, counted by strace
// --------------------------------------------------------------

struct Trace {
  pid_t strace = -1;
  std::string file;
  std::map<int, std::string> fds;  // what each descriptor of the subject is
};

Trace attach(const Subject& s, const std::string& name) {
  Trace t;
  t.file = "/tmp/strace-" + name + ".txt";
  for (const int fd : {0, 1, 2, 3, 4, 5, 6}) {
    char link[512];
    const std::string path = "/proc/" + std::to_string(s.pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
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
    execl(kStrace, kStrace, "-qq", "-s", "0", "-o", t.file.c_str(), "-p", target.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  t.strace = pid;
  const std::string tracer = "TracerPid:\t" + std::to_string(pid) + "\n";
  for (int i = 0; i < 500; ++i) {
    if (read_text("/proc/" + std::to_string(s.pid) + "/status").find(tracer) != std::string::npos)
      return t;
    sleep_ms(10);
  }
  abort_run("strace did not attach to " + s.label);
}

struct SyscallCounts {
  std::map<std::string, long> by_kind;  // "read stdin", "write /dev/uhid", ...
  long total = 0;                       // without the benchmark's own control socket
  long stdin_reads = 0;
};

SyscallCounts detach(Trace& t) {
  // Let the last call finish (the reader may wake inside the write that feeds it).
  sleep_ms(200);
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
      const int fd = static_cast<int>(number(line.substr(paren + 1)));
      const auto it = t.fds.find(fd);
      std::string what = fd == 0 ? "stdin" : fd == 1 ? "stdout" : fd == 2 ? "stderr" : "fd";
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

// --- the table
// ------------------------------------------------------------------------------------

std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The value at fraction `p` of the sorted values, interpolated between neighbours.
double quantile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) : "—"; }

void row(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const std::string& c : cells) line += " " + c + " |";
  write_all(1, "E2E|BENCH|" + line + "\n");
}

void note(const std::string& text) { write_all(1, "E2E|BENCH|" + text + "\n"); }

void write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) abort_run("cannot open " + path);
  write_all(fd, text);
  close(fd);
}

std::string breakdown(const SyscallCounts& c, double per) {
  std::string out;
  for (const auto& [kind, n] : c.by_kind) {
    if (!out.empty()) out += ", ";
    out += kind + " " + fixed(static_cast<double>(n) / per, 2);
  }
  return out;
}

// Start-ups of the helper (exec to "ready") and of the protocol floor (exec to its first byte),
// alternating, each in a working directory of its own.
struct Starts {
  std::vector<double> helper_ms, protocol_ms;
  std::vector<double> helper_hwm, protocol_hwm;        // VmHWM at "ready", KiB
  std::vector<double> helper_faults, protocol_faults;  // minor page faults from fork to exit
};

Starts measure_starts(long runs, const std::string& name) {
  Starts out;
  Subject h("helper", "helper-" + name);
  Subject p("protocol", "protocol-" + name);
  spawn(h, {kParent, kHelper});
  spawn(p, {kParent, kProtocolFloor});
  for (long run = 0; run < runs; ++run) {
    for (int k = 0; k < 2; ++k) {
      const bool helper_turn = (run + k) % 2 == 0;
      Subject& s = helper_turn ? h : p;
      const StartTimes t = start_child(s);
      const auto hwm = static_cast<double>(status_kib(s.pid, "VmHWM"));
      const auto faults = static_cast<double>(stop_child(s));
      if (helper_turn) {
        out.helper_ms.push_back(static_cast<double>(t.ready_ns) / 1e6);
        out.helper_hwm.push_back(hwm);
        out.helper_faults.push_back(faults);
        // Keep one earlier log file, as a user has: each start moves it aside once.
        if (DIR* dir = opendir(h.workdir.c_str())) {
          while (const dirent* e = readdir(dir)) {
            const std::string f = e->d_name;
            if (f.rfind("Brindle_r", 0) == 0 && f != "Brindle_rCURRENT.log")
              unlink((h.workdir + "/" + f).c_str());
          }
          closedir(dir);
        }
      } else {
        out.protocol_ms.push_back(static_cast<double>(t.first_ns) / 1e6);
        out.protocol_hwm.push_back(hwm);
        out.protocol_faults.push_back(faults);
      }
      sleep_ms(20);
    }
  }
  for (Subject* s : {&h, &p}) {
    s->send("quit");
    int status = 0;
    waitpid(s->controller, &status, 0);
  }
  return out;
}

// A diagnostic, not part of the table: a few helper starts under strace (which runs the parent
// as the ordinary user and keeps the helper's setuid), with the time between calls, printed whole
// for the last start.
void trace_start() {
  Subject h("helper", "helper-trace");
  const std::string file = "/tmp/strace-start.txt";
  spawn(h, {kStrace, "-f", "-r", "-u", "user", "-o", file, kParent, kHelper}, true);
  pid_t last = -1;
  for (int run = 0; run < 3; ++run) {
    start_child(h);
    last = h.pid;
    stop_child(h);
  }
  h.send("quit");
  int status = 0;
  waitpid(h.controller, &status, 0);
  const std::string text = read_text(file);
  const std::string prefix = std::to_string(last) + " ";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind(prefix, 0) == 0) note(line.substr(0, 160));
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, on_alarm);
  Counts n;
  const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  if (smoke) n = Counts{2, 10, 2, 50, 2, 256, 20, 256};
  // The protocol floor is never setuid: it opens the device as the ordinary user.
  if (chmod("/dev/uhid", 0666) != 0) abort_run("chmod /dev/uhid");
  mkdir(kHome, 0755);
  if (chown(kHome, kUser, kUserGroup) != 0) abort_run("chown " + std::string(kHome));
  if (argc > 1 && std::string_view(argv[1]) == "--trace-start") {
    trace_start();
    return 0;
  }

  Subject helper("helper", "helper");
  Subject protocol("protocol", "protocol");
  Subject direct("direct", "direct");

  // --- start-up: exec to "ready" (helper) and to the first byte (protocol floor) ---
  say("start-up, " + std::to_string(n.startups) + " runs each, with and without ASLR");
  const Starts starts = measure_starts(n.startups, "start");
  // The emulator keeps translated code by virtual address, so with address space layout
  // randomisation every start translates all the code it runs anew. Without it, the same
  // starts show what is left once that translation is reused.
  const std::string aslr_path = "/proc/sys/kernel/randomize_va_space";
  const std::string aslr = read_text(aslr_path);
  write_text(aslr_path, "0\n");
  const Starts fixed_starts = measure_starts(n.startups, "start-fixed");
  write_text(aslr_path, aslr.empty() ? "2\n" : aslr);

  // --- the three sessions, each with its hidraw node open ---
  say("starting the three subjects");
  open_session(helper, false);
  open_session(protocol, false);
  open_session(direct, true);
  Subject* subjects[] = {&helper, &protocol, &direct};
  for (Subject* s : subjects) round_trips(*s, n.warmup, nullptr);

  // --- round trips, in blocks that rotate the order of the subjects ---
  say("round trips: " + std::to_string(n.rt_blocks) + " blocks of " +
      std::to_string(n.rt_per_block) + " per subject");
  std::map<std::string, std::vector<std::int64_t>> latencies;
  std::map<std::string, std::string> block_medians;
  for (long block = 0; block < n.rt_blocks; ++block) {
    for (int k = 0; k < 3; ++k) {
      Subject& s = *subjects[(block + k) % 3];
      std::vector<std::int64_t> these;
      round_trips(s, n.rt_per_block, &these);
      block_medians[s.label] += " " + fixed(static_cast<double>(percentile(these, 0.5)) / 1000, 1);
      latencies[s.label].insert(latencies[s.label].end(), these.begin(), these.end());
    }
  }

  // --- throughput ---
  say("throughput: " + std::to_string(n.tp_blocks) + " blocks of " +
      std::to_string(n.tp_per_block) + " reports per subject");
  std::map<std::string, std::vector<double>> rates;
  for (Subject* s : subjects) flood(*s, kBatch * kWindow, nullptr);  // warm-up
  for (long block = 0; block < n.tp_blocks; ++block) {
    for (int k = 0; k < 3; ++k) {
      Subject& s = *subjects[(block + k) % 3];
      rates[s.label].push_back(flood(s, n.tp_per_block, nullptr));
    }
  }

  // --- system calls ---
  say("system calls under strace");
  std::map<std::string, SyscallCounts> rt_calls, tp_calls;
  std::map<std::string, long> tp_writes, rt_writes;
  // A trace is taken again when it shows fewer device writes than reports went through: on a
  // busy host strace has been seen to lose lines.
  const auto complete = [](const SyscallCounts& c, long reports) {
    const auto it = c.by_kind.find("write /dev/uhid");
    return it != c.by_kind.end() && it->second >= reports;
  };
  for (Subject* s : subjects) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Trace t = attach(*s, s->label + "-rt");
      rt_writes[s->label] = round_trips(*s, n.trace_rt, nullptr);
      rt_calls[s->label] = detach(t);
      if (complete(rt_calls[s->label], n.trace_rt)) break;
      say(s->label + ": the round-trip trace lost lines; again");
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      Trace t = attach(*s, s->label + "-tp");
      flood(*s, n.trace_tp, &tp_writes[s->label]);
      tp_calls[s->label] = detach(t);
      if (complete(tp_calls[s->label], n.trace_tp)) break;
      say(s->label + ": the flood trace lost lines; again");
    }
  }

  // --- peak resident memory after all of it, then the end ---
  std::map<std::string, long> hwm;
  for (Subject* s : subjects) hwm[s->label] = status_kib(s->pid, "VmHWM");
  stop_child(helper);
  stop_child(protocol);
  direct.send("quit");
  helper.send("quit");
  protocol.send("quit");
  for (Subject* s : subjects) {
    int status = 0;
    waitpid(s->controller, &status, 0);
  }

  // --- the table ---
  const auto rt = [&](const std::string& label, double p) {
    return static_cast<double>(percentile(latencies[label], p)) / 1000.0;
  };
  const double rt_h = rt("helper", 0.5), rt_p = rt("protocol", 0.5), rt_d = rt("direct", 0.5);
  const double p99_h = rt("helper", 0.99), p99_p = rt("protocol", 0.99), p99_d = rt("direct", 0.99);
  const double tp_h = median(rates["helper"]), tp_p = median(rates["protocol"]),
               tp_d = median(rates["direct"]);
  const auto per = [](const SyscallCounts& c, long count) {
    return static_cast<double>(c.total) / static_cast<double>(count);
  };
  const double sc_rt_h = per(rt_calls["helper"], n.trace_rt),
               sc_rt_p = per(rt_calls["protocol"], n.trace_rt),
               sc_rt_d = per(rt_calls["direct"], n.trace_rt);
  const double sc_tp_h = per(tp_calls["helper"], n.trace_tp),
               sc_tp_p = per(tp_calls["protocol"], n.trace_tp),
               sc_tp_d = per(tp_calls["direct"], n.trace_tp);
  const double in_rt_h = static_cast<double>(rt_calls["helper"].stdin_reads) /
                         static_cast<double>(std::max(1L, rt_writes["helper"]));
  const double in_rt_p = static_cast<double>(rt_calls["protocol"].stdin_reads) /
                         static_cast<double>(std::max(1L, rt_writes["protocol"]));
  const double in_b_h = static_cast<double>(tp_calls["helper"].stdin_reads) /
                        static_cast<double>(std::max(1L, tp_writes["helper"]));
  const double in_b_p = static_cast<double>(tp_calls["protocol"].stdin_reads) /
                        static_cast<double>(std::max(1L, tp_writes["protocol"]));
  const double start_h = median(starts.helper_ms), start_p = median(starts.protocol_ms);
  const double fixed_h = median(fixed_starts.helper_ms), fixed_p = median(fixed_starts.protocol_ms);
  const double hwm_h = static_cast<double>(hwm["helper"]);
  const double hwm_p = static_cast<double>(hwm["protocol"]);
  const double hwm_d = static_cast<double>(hwm["direct"]);
  const auto yes = [](bool ok) { return std::string(ok ? "met" : "**missed**"); };

  row({"Figure", "helper", "protocol floor", "direct floor", "helper ÷ protocol", "helper ÷ direct",
       "goal", ""});
  row({"---", "---:", "---:", "---:", "---:", "---:", "---", "---"});
  row({"round trip, median (µs)", fixed(rt_h, 1), fixed(rt_p, 1), fixed(rt_d, 1), ratio(rt_h, rt_p),
       ratio(rt_h, rt_d), "≤ 1.1 × protocol", yes(rt_h <= 1.1 * rt_p)});
  row({"round trip, 99th percentile (µs)", fixed(p99_h, 1), fixed(p99_p, 1), fixed(p99_d, 1),
       ratio(p99_h, p99_p), ratio(p99_h, p99_d), "≤ 1.1 × protocol", yes(p99_h <= 1.1 * p99_p)});
  row({"throughput (input reports/s)", fixed(tp_h, 0), fixed(tp_p, 0), fixed(tp_d, 0),
       ratio(tp_h, tp_p), ratio(tp_h, tp_d), "≥ 0.95 × protocol", yes(tp_h >= 0.95 * tp_p)});
  row({"system calls per round trip", fixed(sc_rt_h, 2), fixed(sc_rt_p, 2), fixed(sc_rt_d, 2),
       ratio(sc_rt_h, sc_rt_p), ratio(sc_rt_h, sc_rt_d), "≤ protocol", yes(sc_rt_h <= sc_rt_p)});
  row({"reads of stdin per batch in round trips (a batch: frame + request)", fixed(in_rt_h, 2),
       fixed(in_rt_p, 2), "—", ratio(in_rt_h, in_rt_p), "—", "≤ 1 per batch", yes(in_rt_h <= 1.0)});
  row({"system calls per input report (flood)", fixed(sc_tp_h, 3), fixed(sc_tp_p, 3),
       fixed(sc_tp_d, 3), ratio(sc_tp_h, sc_tp_p), ratio(sc_tp_h, sc_tp_d), "≤ protocol",
       yes(sc_tp_h <= sc_tp_p)});
  row({"reads of stdin per batch of " + std::to_string(kBatch) + " frames (flood)",
       fixed(in_b_h, 3), fixed(in_b_p, 3), "—", ratio(in_b_h, in_b_p), "—", "≤ 1",
       yes(in_b_h <= 1.0)});
  row({"start-up, exec to \"ready\" / first byte, median (ms)", fixed(start_h, 2),
       fixed(start_p, 2), "—", ratio(start_h, start_p), "—", "≤ 3 × protocol",
       yes(start_h <= 3 * start_p)});
  row({"start-up as above, ASLR off (diagnostic, see below)", fixed(fixed_h, 2), fixed(fixed_p, 2),
       "—", ratio(fixed_h, fixed_p), "—", "(diagnostic)", ""});
  row({"peak RSS after the whole run, VmHWM (KiB)", fixed(hwm_h, 0), fixed(hwm_p, 0),
       fixed(hwm_d, 0), ratio(hwm_h, hwm_p), ratio(hwm_h, hwm_d), "< 4096 KiB",
       yes(hwm_h > 0 && hwm_h < 4096)});
  const double start_hwm_h = median(starts.helper_hwm), start_hwm_p = median(starts.protocol_hwm);
  row({"peak RSS at \"ready\", VmHWM, median (KiB)", fixed(start_hwm_h, 0), fixed(start_hwm_p, 0),
       "—", ratio(start_hwm_h, start_hwm_p), "—", "< 4096 KiB", yes(start_hwm_h < 4096)});
  const double faults_h = median(starts.helper_faults), faults_p = median(starts.protocol_faults);
  row({"minor page faults, fork to exit of a start, median", fixed(faults_h, 0), fixed(faults_p, 0),
       "—", ratio(faults_h, faults_p), "—", "(diagnostic)", ""});
  note("");
  note("Counts: " + std::to_string(n.rt_blocks * n.rt_per_block) + " round trips and " +
       std::to_string(n.tp_blocks) + " floods of " + std::to_string(n.tp_per_block) +
       " reports per subject (throughput: median of the floods; " + std::to_string(kBatch) +
       " frames per write of the parent, at most " + std::to_string(kWindow) +
       " reports in flight), " + std::to_string(n.startups) + " starts each, strace over " +
       std::to_string(n.trace_rt) + " round trips and " + std::to_string(n.trace_tp) + " reports.");
  note("Round-trip medians per block (µs): helper" + block_medians["helper"] + "; protocol floor" +
       block_medians["protocol"] + "; direct floor" + block_medians["direct"] + ".");
  for (const char* label : {"helper", "protocol", "direct"}) {
    note(std::string("System calls of the ") + label +
         " per round trip: " + breakdown(rt_calls[label], static_cast<double>(n.trace_rt)) +
         "; per flood report: " + breakdown(tp_calls[label], static_cast<double>(n.trace_tp)) +
         ".");
  }
  note("Start-up quartiles (ms): helper " + fixed(quantile(starts.helper_ms, 0.25), 2) + " to " +
       fixed(quantile(starts.helper_ms, 0.75), 2) + ", protocol floor " +
       fixed(quantile(starts.protocol_ms, 0.25), 2) + " to " +
       fixed(quantile(starts.protocol_ms, 0.75), 2) + "; with ASLR off: helper " +
       fixed(quantile(fixed_starts.helper_ms, 0.25), 2) + " to " +
       fixed(quantile(fixed_starts.helper_ms, 0.75), 2) + ", protocol floor " +
       fixed(quantile(fixed_starts.protocol_ms, 0.25), 2) + " to " +
       fixed(quantile(fixed_starts.protocol_ms, 0.75), 2) + ".");
  note(
      "ASLR off: the emulator (TCG) keeps translated code by virtual address, so with address "
      "space layout randomisation every start translates all the code it runs anew; without it "
      "the translation is reused, and what is left is the start-up work itself.");
  return 0;
}
