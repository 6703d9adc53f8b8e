#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scenario.hpp"

namespace e2e {
namespace {

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits for a child; true when it ended before the deadline.
bool reap(pid_t pid, int& status, std::int64_t deadline) {
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (now_ms() >= deadline) return false;
    sleep_ms(10);
  }
}

// A child runs as the ordinary user, with no groups of root's.
[[noreturn]] void become_user_and_exec(const std::string& dir, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env) {
  if (setgroups(0, nullptr) != 0 || setgid(kUserGroup) != 0 || setuid(kUserId) != 0) _exit(125);
  if (chdir(dir.c_str()) != 0) _exit(124);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  execve(a[0], a.data(), e.data());
  _exit(127);
}

}  // namespace

void fail(std::string reason) { throw ScenarioFailure{std::move(reason)}; }

void note(std::string_view line) {
  std::string s = "  | ";
  s += line;
  // Keep each note one console line per source line.
  for (std::size_t i = 0; (i = s.find('\n', i)) != std::string::npos; i += 5)
    s.replace(i, 1, "\n  | ");
  s += '\n';
  write_all(1, s);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::optional<Bytes> read_bytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return out;
}

std::string read_file(const std::string& path) {
  auto b = read_bytes(path);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string kernel_log() {
  int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    // One record per read: "prefix;message\n" and possibly continuation lines.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) continue;  // records overwritten while reading
    if (n <= 0) break;
    std::string_view rec(buf, static_cast<std::size_t>(n));
    std::size_t semi = rec.find(';');
    rec = rec.substr(semi == std::string_view::npos ? 0 : semi + 1);
    out.append(rec.substr(0, rec.find('\n')));
    out += '\n';
  }
  close(fd);
  return out;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- Parent

Parent::Parent(std::string_view workdir_name, std::string parent_path, std::string helper_path)
    : workdir_(std::string(kUserHome) + "/") {
  workdir_ += workdir_name;
  // A fresh working directory of the user's: the helper writes its log file there.
  mkdir(workdir_.c_str(), 0755);
  require(chown(workdir_.c_str(), kUserId, kUserGroup) == 0, errno_text("chown " + workdir_));
  std::string err_path = workdir_ + "/stderr.txt";
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(err >= 0, errno_text("open " + err_path));
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    close(err);
    fail(errno_text("socketpair"));
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(err);
    close(sv[0]);
    close(sv[1]);
    fail(errno_text("fork"));
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0 || dup2(sv[1], 3) < 0)
      _exit(126);
    become_user_and_exec(
        workdir_, {parent_path, helper_path},
        {"PATH=/usr/bin:/bin", "HOME=/home/user", "USER=user", "LOGNAME=user", "LANG=C.UTF-8"});
  }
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
  while ((nl = pending_.find('\n')) == std::string::npos) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) fail("the test parent did not answer in time");
    pollfd p{control_, POLLIN, 0};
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

// ---------------------------------------------------------------- hidraw

std::vector<HidrawNode> find_hidraw(std::string_view hid_name) {
  std::vector<HidrawNode> out;
  DIR* d = opendir("/sys/class/hidraw");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with("hidraw")) continue;
    HidrawNode n{name, "/dev/" + name, "/sys/class/hidraw/" + name};
    std::string want = "HID_NAME=" + std::string(hid_name) + "\n";
    if (hid_uevent(n).find(want) != std::string::npos) out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

HidrawNode await_hidraw(std::string_view hid_name, int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    auto nodes = find_hidraw(hid_name);
    if (nodes.size() > 1) fail("more than one hidraw node for " + std::string(hid_name));
    if (nodes.size() == 1 && exists(nodes[0].devnode)) return nodes[0];
    if (now_ms() >= deadline)
      fail("no hidraw node for " + std::string(hid_name) + " within " + std::to_string(timeout_ms) +
           " ms");
    sleep_ms(20);
  }
}

bool await_gone(const HidrawNode& node, int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  while (exists(node.sysfs) || exists(node.devnode)) {
    if (now_ms() >= deadline) return false;
    sleep_ms(20);
  }
  return true;
}

std::string hid_uevent(const HidrawNode& node) { return read_file(node.sysfs + "/device/uevent"); }

Hidraw::Hidraw(const std::string& devnode) {
  fd_ = open(devnode.c_str(), O_RDWR | O_CLOEXEC);
  require(fd_ >= 0, errno_text("open " + devnode));
}

Hidraw::~Hidraw() { close(); }

void Hidraw::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Hidraw::write_report(std::span<const std::uint8_t> data) {
  Bytes r(data.size() + 1, 0);
  std::copy(data.begin(), data.end(), r.begin() + 1);
  ssize_t n;
  do n = write(fd_, r.data(), r.size());
  while (n < 0 && errno == EINTR);
  require(n >= 0, errno_text("write to hidraw"));
  require(static_cast<std::size_t>(n) == r.size(),
          "hidraw took " + std::to_string(n) + " of " + std::to_string(r.size()) + " bytes");
}

std::optional<Bytes> Hidraw::read_report(int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    require(r >= 0, errno_text("poll hidraw"));
    if (r == 0) continue;
    Bytes buf(8192);
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    require(n >= 0, errno_text("read hidraw"));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

// ---------------------------------------------------------------- programs

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeout_ms) {
  int out[2];
  require(pipe2(out, O_CLOEXEC) == 0, errno_text("pipe"));
  pid_t pid = fork();
  require(pid >= 0, errno_text("fork"));
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0) _exit(126);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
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
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (!reap(pid, status, now_ms() + 5000)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    res.timed_out = true;
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string shown = argv[0];
  for (std::size_t i = 1; i < argv.size(); ++i) shown += " " + argv[i];
  note("$ " + shown + "  -> status " + std::to_string(res.status) +
       (res.timed_out ? " (timed out)" : "") + "\n" + res.output);
  return res;
}

// ---------------------------------------------------------------- uevents

UeventMonitor::UeventMonitor() {
  fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  require(fd_ >= 0, errno_text("uevent socket"));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's own broadcast, the one udev listens to
  require(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
          errno_text("bind uevent socket"));
}

UeventMonitor::~UeventMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::string>> UeventMonitor::await(std::string_view action,
                                                             std::string_view devpath,
                                                             int timeout_ms) {
  auto matches = [&](const std::vector<std::string>& ev) {
    bool a = false, p = false;
    for (const auto& kv : ev) {
      a = a || kv == "ACTION=" + std::string(action);
      p = p || kv == "DEVPATH=" + std::string(devpath);
    }
    return a && p;
  };
  for (const auto& ev : seen_)
    if (matches(ev)) return ev;
  std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8193];
    ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "action@devpath" and then KEY=value strings, each ended by a zero byte.
    std::vector<std::string> ev;
    std::size_t at = std::strlen(buf) + 1;
    while (at < static_cast<std::size_t>(n)) {
      std::string kv(buf + at);
      at += kv.size() + 1;
      if (!kv.empty()) ev.push_back(kv);
    }
    seen_.push_back(ev);
    if (matches(ev)) return ev;
  }
}

// ---------------------------------------------------------------- session

Session::Session(std::string_view workdir_name) : parent(workdir_name) {
  // A node left by an earlier scenario would be taken for this helper's.
  std::int64_t deadline = now_ms() + kExitMs;
  while (!find_hidraw(kDeviceName).empty()) {
    if (now_ms() >= deadline) fail("a Brindle-HID device of an earlier run is still present");
    sleep_ms(20);
  }
  std::string r = parent.command("start", kStartMs);
  require(r.starts_with("ok "), "starting the helper: " + r);
  helper_pid = std::stoi(r.substr(3));
  r = parent.command("ready " + std::to_string(kStartMs), kStartMs);
  if (r != "ok") {
    std::string st = parent.command("wait 2000", 2000);
    fail("no \"ready\" from the helper: " + r + "; helper " + st +
         "; its stderr: " + parent.stderr_text().substr(0, 300));
  }
  node = await_hidraw(kDeviceName, kStartMs);
}

std::string proc_status_field(pid_t pid, std::string_view field) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  std::string key = "\n" + std::string(field) + ":\t";
  std::size_t at = status.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return status.substr(at, status.find('\n', at) - at);
}

std::string frame_text(const std::string& reply) {
  require(reply.starts_with("frame "), "expected a response frame, got: " + reply);
  std::size_t sp = reply.find(' ', 6);
  require(sp != std::string::npos, "malformed frame reply: " + reply);
  std::string text = reply.substr(sp + 1);
  require(!text.starts_with("hex:"), "the response text is not printable ASCII: " + text);
  require(reply.substr(6, sp - 6) == std::to_string(text.size()),
          "length byte " + reply.substr(6, sp - 6) + " does not match the text's " +
              std::to_string(text.size()) + " bytes");
  return text;
}

std::string next_event(Parent& parent, int timeout_ms) {
  return frame_text(parent.command("event " + std::to_string(timeout_ms), timeout_ms));
}

void expect_event(Parent& parent, std::string_view expected) {
  std::string got = next_event(parent);
  require(got == expected, "expected the event " + std::string(expected) + ", got " + got);
}

std::string output_json(std::span<const std::uint8_t> data) {
  std::string s = "{\"Output\":{\"data\":[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(data[i]);
  }
  return s + "]}}";
}

}  // namespace e2e
