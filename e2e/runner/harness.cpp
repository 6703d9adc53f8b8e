/*
 * Drives end-to-end scenarios from the runner's side. It starts a test parent program as the
 * ordinary user and exchanges newline-ended commands and replies with it over a socket pair, which
 * the parent sees as descriptor 3. It also watches hidraw nodes, uevents and the kernel log, runs
 * other programs with a time limit, finds files changed outside a scenario's working directory,
 * and checks the helper's log, its /proc identity and the frames the parent relays. Failures throw
 * ScenarioFailure through fail, which unwinds through the destructors of Parent, Hidraw and
 * BindMount. A Session builds its Parent, then its ChangeWatch, then starts the helper, so the
 * change marker predates everything the helper does.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "scenario.hpp"

namespace e2e {
namespace {

// Waits for a child; true when it ended before the deadline.
bool reap(pid_t pid, int& status, std::int64_t deadline) {
  // WNOHANG with a 10 ms sleep lets the wait end at a deadline. A waitpid failure other than EINTR
  // also returns true and leaves status as it was.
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
  // The groups are changed first, because once setuid gives up root, setgroups and setgid are no
  // longer allowed. The exit codes 124, 125 and 127, together with 126 in the callers, tell which
  // step in the child failed.
  if (setgroups(0, nullptr) != 0 || setgid(kUserGroup) != 0 || setuid(kUserId) != 0) _exit(125);
  if (chdir(dir.c_str()) != 0) _exit(124);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  e.push_back(nullptr);
  // execve does no PATH search, so argv[0] must be a full path.
  execve(a[0], a.data(), e.data());
  _exit(127);
}

}  // namespace

// Every failed require and require_sys ends here, so a scenario stops at its first failed check.
void fail(std::string reason) { throw ScenarioFailure{std::move(reason)}; }

void require_sys(bool ok, std::string_view what) {
  // errno is read only here, so it must still hold the failed call's value when require_sys is
  // reached.
  if (!ok) fail(errno_text(what, errno));
}

void note(std::string_view line) {
  std::string s = "  | ";
  s += line;
  // Keep each note one console line per source line.
  for (std::size_t i = 0; (i = s.find('\n', i)) != std::string::npos; i += 5)
    s.replace(i, 1, "\n  | ");
  s += '\n';
  write_all(1, s);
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
  // O_NONBLOCK makes the read fail with EAGAIN after the last record instead of waiting for new
  // ones, which ends the loop. If /dev/kmsg cannot be opened the text is empty, and
  // devices_announced then counts 0.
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
    // Keeps the message after the first ';' and only up to its first line end. For
    // "6,812,5140900,-;hid-generic x\n SUBSYSTEM=hid\n" only "hid-generic x" is kept.
    rec = rec.substr(semi == std::string_view::npos ? 0 : semi + 1);
    out.append(rec.substr(0, rec.find('\n')));
    out += '\n';
  }
  close(fd);
  return out;
}

// ---------------------------------------------------------------- installation

void make_dir(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  // The directory is made 0700 first and gets its final owner and mode only after that. An
  // existing directory is accepted; anything else at the path fails.
  if (mkdir(path.c_str(), 0700) != 0) {
    struct stat st {};
    require_sys(errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode),
                "mkdir " + path);
  }
  // chmod after chown: chown clears the set-user-ID and set-group-ID bits.
  require_sys(chown(path.c_str(), owner, group) == 0, "chown " + path);
  require_sys(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

std::string install_copy(const std::string& from, const std::string& dir, mode_t dir_mode,
                         gid_t dir_group, std::string_view name, mode_t mode) {
  if (std::string up = dir.substr(0, dir.rfind('/')); !up.empty() && !exists(up))
    make_dir(up, 0755, 0, 0);
  make_dir(dir, dir_mode, 0, dir_group);
  std::string to = dir + "/" + std::string(name);
  auto bytes = read_bytes(from);
  require(bytes.has_value() && !bytes->empty(), "cannot read " + from);
  // O_EXCL fails the step if the copy already exists. The final mode comes last, after chown.
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  require_sys(fd >= 0, "create " + to);
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = errno_text("write " + to, errno);
      close(fd);
      fail(why);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  close(fd);
  require_sys(chown(to.c_str(), 0, 0) == 0, "chown " + to);
  require_sys(chmod(to.c_str(), mode) == 0, "chmod " + to);
  return to;
}

BindMount::BindMount(std::string source, std::string target) : target_(std::move(target)) {
  require_sys(mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) == 0,
              "bind-mount " + source + " on " + target_);
}

BindMount::~BindMount() { umount2(target_.c_str(), MNT_DETACH); }

std::string workdir_path(std::string_view name) {
  return std::string(kUserHome) + "/" + std::string(name);
}

// ---------------------------------------------------------------- Parent

Parent::Parent(std::string_view workdir_name, const Setup& setup)
    : workdir_(workdir_path(workdir_name)) {
  // The helper writes its log file there.
  make_dir(workdir_, setup.workdir_mode, setup.workdir_owner, setup.workdir_group);
  // The file is truncated at each start, so stderr_text shows only this scenario's parent and
  // helper. It stays on disk for the destructor's note.
  std::string err_path = workdir_ + "/stderr.txt";
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require_sys(err >= 0, "open " + err_path);
  int sv[2];
  // sv[0] stays with the runner as control_, and sv[1] becomes descriptor 3 in the child. Both
  // carry SOCK_CLOEXEC, but the copy dup2 makes on 3 has no close-on-exec flag, so only that copy
  // survives execve.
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
    // Standard input reads /dev/null. Standard output and error share the one file, which keeps
    // them in the order written.
    if (null < 0 || dup2(null, 0) < 0 || dup2(err, 1) < 0 || dup2(err, 2) < 0 || dup2(sv[1], 3) < 0)
      _exit(126);
    // The environment is replaced, not inherited, and setup.extra_env is appended after the five
    // fixed entries. The parent receives the helper's path as its only argument.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/home/user", "USER=user",
                                    "LOGNAME=user", "LANG=C.UTF-8"};
    env.insert(env.end(), setup.extra_env.begin(), setup.extra_env.end());
    become_user_and_exec(workdir_, {setup.parent_path, setup.helper_path}, env);
  }
  close(err);
  // The runner's copy of sv[1] must be closed. Otherwise a read on control_ would never see end of
  // file when the parent ends, and reply could not report that.
  close(sv[1]);
  pid_ = pid;
  control_ = sv[0];
}

// "quit" and the closed socket ask the parent to end. It gets 5 seconds before SIGKILL, and its
// standard error is then shown, including after a failed scenario.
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

// Bytes after the first line end stay in pending_ for the next call. If "ok 42\nexit 0\n" arrives
// at once, this call returns "ok 42" and the next returns "exit 0" without reading. Running out of
// time, or the socket closing, fails the scenario.
std::string Parent::reply(int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  std::size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) fail("the test parent did not answer in time");
    pollfd p{control_, POLLIN, 0};
    // A poll timeout or error loops back to the deadline check.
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
  // Matches the whole "HID_NAME=<name>" line and sorts by string, so "hidraw10" comes before
  // "hidraw2".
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
    // A sysfs match whose /dev node does not exist yet is polled again rather than returned.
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
  require_sys(fd_ >= 0, "open " + devnode);
}

Hidraw::~Hidraw() { close(); }

void Hidraw::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Hidraw::write_report(std::span<const std::uint8_t> data) {
  // Byte 0 is the report number 0, so 64 data bytes go out as a 65-byte write.
  Bytes r(data.size() + 1, 0);
  std::copy(data.begin(), data.end(), r.begin() + 1);
  ssize_t n;
  do n = write(fd_, r.data(), r.size());
  while (n < 0 && errno == EINTR);
  require_sys(n >= 0, "write to hidraw");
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
    require_sys(r >= 0, "poll hidraw");
    if (r == 0) continue;
    Bytes buf(8192);
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    require_sys(n >= 0, "read hidraw");
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

// The node blocks, so this is meant for a device already removed, where an empty queue gives EIO.
std::optional<Bytes> Hidraw::read_left() {
  Bytes buf(8192);
  ssize_t n;
  do n = read(fd_, buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  // With nothing queued, a reader of a removed device gets EIO rather than blocking.
  if (n < 0 && (errno == EIO || errno == EAGAIN)) return std::nullopt;
  require_sys(n >= 0, "read hidraw after the device's removal");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// ---------------------------------------------------------------- programs

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeout_ms) {
  // Standard output and error share one pipe, so the text keeps the order the program wrote it in.
  // Unlike the parent's child, this child is not switched to the ordinary user.
  int out[2];
  require_sys(pipe2(out, O_CLOEXEC) == 0, "pipe");
  pid_t pid = fork();
  require_sys(pid >= 0, "fork");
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
    // At the deadline the program is killed, and output it has not yet sent is not read.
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
  // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL shows as 137.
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
  require_sys(fd_ >= 0, "uevent socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's own broadcast, the one udev listens to
  require_sys(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
              "bind uevent socket");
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
  // Events received during an earlier await are searched first, and a match stays in seen_.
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

// ---------------------------------------------------------------- changed files

namespace {

// Compares seconds, then nanoseconds. Equal times are not later, so a file changed within the
// marker's own tick would go unseen; the ChangeWatch constructor waits past that tick.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The check after the prefix keeps siblings apart: "/home/user2" is not inside "/home/user", while
// "/home/user/x" and "/home/user" itself are.
bool inside(const std::string& path, const std::string& dir) {
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// File systems that the kernel makes up as it is asked rather than stores: nothing there is a
// file that the helper could leave behind.
bool pseudo_file_system(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "proc",    "sysfs",     "devtmpfs", "devpts",      "securityfs", "cgroup",
      "cgroup2", "debugfs",   "tracefs",  "pstore",      "bpf",        "configfs",
      "mqueue",  "hugetlbfs", "fusectl",  "binfmt_misc", "efivarfs"};
  return std::ranges::find(kTypes, type) != std::end(kTypes);
}

// /proc/self/mounts writes blanks and backslashes in paths as octal escapes.
std::string unescape_mount_path(std::string_view s) {
  // A backslash followed by three octal digits becomes one byte, so "\040" gives a space. A
  // backslash followed by anything else is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') octal = false;
        v = v * 8 + (s[i + k] - '0');
      }
      if (octal) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void walk(const std::string& path, dev_t dev, const std::string& skip, const timespec& since,
          ChangeWatch::Result& result) {
  // Skipping the working directory leaves out the scenario's own files, including the ChangeWatch
  // markers.
  if (inside(path, skip)) return;
  struct stat st {};
  // lstat does not follow links, so a symbolic link is judged by its own times and never leads
  // elsewhere. The device check keeps the walk on one file system; other file systems are walked
  // from their own mount entries.
  if (lstat(path.c_str(), &st) != 0 || st.st_dev != dev) return;  // gone, or another mount
  ++result.examined;
  // The ctime is checked as well, so a change of owner or mode, which leaves the mtime alone, is
  // still reported.
  if (later(st.st_mtim, since) || later(st.st_ctim, since)) result.changed.push_back(path);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  // Names are collected and the directory is closed before recursing, so at most one directory
  // stream is open at a time, however deep the tree.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  for (const auto& name : names)
    walk(path == "/" ? "/" + name : path + "/" + name, dev, skip, since, result);
}

}  // namespace

ChangeWatch::ChangeWatch(std::string workdir) : workdir_(std::move(workdir)) {
  // The start time is the marker's mtime as set by the file system, so it is compared with file
  // times from the same clock and tick.
  std::string marker = workdir_ + "/.e2e-since";
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require_sys(fd >= 0, "create " + marker);
  struct stat st {};
  bool stated = fstat(fd, &st) == 0;
  close(fd);
  require_sys(stated, "stat " + marker);
  since_ = st.st_mtim;
  // File times come from a clock that moves in ticks: wait until it has passed the marker's, so
  // that whatever changes from now on is strictly newer.
  std::string probe = workdir_ + "/.e2e-probe";
  fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  require_sys(fd >= 0, "create " + probe);
  close(fd);
  // The probe is touched every 2 ms until its mtime is later than since_. After 1000 tries, at
  // least two seconds, the clock is taken as stopped.
  for (int i = 0;; ++i) {
    sleep_ms(2);
    require_sys(
        utimensat(AT_FDCWD, probe.c_str(), nullptr, 0) == 0 && stat(probe.c_str(), &st) == 0,
        "touch " + probe);
    if (later(st.st_mtim, since_)) break;
    require(i < 1000, "the file system's clock does not move");
  }
}

ChangeWatch::Result ChangeWatch::changed() const {
  Result result;
  std::string mounts = read_file("/proc/self/mounts");
  require(!mounts.empty(), "cannot read /proc/self/mounts");
  // Each mount line is split at single spaces: "/dev/vda / ext4 rw 0 0" gives the point "/" and
  // the type "ext4". Lines with fewer than four fields are skipped.
  for (std::size_t at = 0, nl; at < mounts.size(); at = nl + 1) {
    nl = mounts.find('\n', at);
    if (nl == std::string::npos) nl = mounts.size();
    // "device mount-point type options 0 0"
    std::string_view line(mounts.data() + at, nl - at);
    std::size_t a = line.find(' ');
    std::size_t b = line.find(' ', a + 1);
    std::size_t c = line.find(' ', b + 1);
    if (a == std::string_view::npos || b == std::string_view::npos || c == std::string_view::npos)
      continue;
    std::string point = unescape_mount_path(line.substr(a + 1, b - a - 1));
    if (pseudo_file_system(line.substr(b + 1, c - b - 1)) || inside(point, workdir_)) continue;
    struct stat st {};
    // stat follows the mount point to the mounted file system, whose device then bounds the walk.
    if (stat(point.c_str(), &st) != 0) continue;
    walk(point, st.st_dev, workdir_, since_, result);
  }
  return result;
}

std::string ChangeWatch::require_untouched() const {
  Result r = changed();
  if (!r.changed.empty()) {
    std::string list;
    // The message names at most the first 10 paths and adds "..." for the rest; the count covers
    // all of them.
    for (std::size_t i = 0; i < r.changed.size() && i < 10; ++i)
      list += (i ? ", " : "") + r.changed[i];
    if (r.changed.size() > 10) list += ", ...";
    fail(std::to_string(r.changed.size()) + " paths outside " + workdir_ + " changed: " + list);
  }
  return "nothing else changed (" + std::to_string(r.examined) + " paths examined)";
}

// Counts non-overlapping matches: "aa" occurs twice in "aaaa", not three times.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string_view::npos;
       at += needle.size())
    ++count;
  return count;
}

std::size_t devices_announced() {
  // hid-generic's line for each device it binds: "...: USB HID v0.00 Device [Brindle-HID] on ".
  return occurrences(kernel_log(), "[" + std::string(kDeviceName) + "] on ");
}

// ---------------------------------------------------------------- session

Session::Session(std::string_view workdir_name, const Setup& setup)
    : parent(workdir_name, setup), changes(parent.workdir()) {
  // changes reads parent.workdir(), so parent must be declared before changes in Session, because
  // members are built in declaration order. The helper starts only once both exist, so every
  // change it makes is newer than the marker.
  start_helper(setup.helper_args, setup.handshake);
}

void Session::start_helper(const std::vector<std::string>& args, const std::string& handshake) {
  // A node left by an earlier scenario would be taken for this helper's.
  std::int64_t deadline = now_ms() + kExitMs;
  while (!find_hidraw(kDeviceName).empty()) {
    if (now_ms() >= deadline) fail("a Brindle-HID device of an earlier run is still present");
    sleep_ms(20);
  }
  std::string start = "start";
  for (const std::string& arg : args) start += " " + arg;
  // The parent answers "ok <pid>". std::stoi of the text after "ok " gives helper_pid and throws
  // if that text is not a number.
  std::string r = parent.command(start, kStartMs);
  require(r.starts_with("ok "), "starting the helper: " + r);
  helper_pid = std::stoi(r.substr(3));
  r = parent.command("ready " + std::to_string(kStartMs), kStartMs);
  // On a wrong reply, "wait 2000" fetches the helper's status for the message, along with the
  // first 300 bytes of standard error.
  if (r != "ok " + handshake) {
    std::string st = parent.command("wait 2000", 2000);
    fail("no \"" + handshake + "\" from the helper: " + r + "; helper " + st +
         "; its stderr: " + parent.stderr_text().substr(0, 300));
  }
  // The device is looked up by name; the wait at the start ensured that no older device of that
  // name is still present.
  node = await_hidraw(kDeviceName, kStartMs);
}

void end_input(Session& s) {
  // The steps run in order: closing standard input, the helper exiting with 0, nothing left on
  // standard output followed by end of file, then the node's removal. The drain reply is compared
  // exactly, including its two spaces.
  require(s.parent.command("close-stdin", 1000) == "ok", "closing standard input");
  std::string st = s.parent.command("wait " + std::to_string(kExitMs), kExitMs);
  require(st == "exit 0", "helper after its input ended: " + st);
  std::string rest = s.parent.command("drain 2000", 2000);
  require(rest == "drained 0  eof", "standard output after the frames read: " + rest);
  require(await_gone(s.node, kExitMs), s.node.devnode + " is still present after the helper ended");
}

std::string round_trip(Session& s) {
  expect_event(s.parent, "\"Start\"");
  Hidraw host(s.node.devnode);
  // Opening the node must bring "Open" after "Start"; the write brings an Output event, and the
  // host's close brings "Close".
  expect_event(s.parent, "\"Open\"");
  Bytes out(64), in(64);
  for (std::size_t i = 0; i < 64; ++i) {
    out[i] = static_cast<std::uint8_t>(i);
    // out holds 0 to 63 and in holds 0xC0 XOR the index (0xC0, 0xC1, up to 0xFF), so neither
    // report can be mistaken for the other.
    in[i] = static_cast<std::uint8_t>(0xC0 ^ i);
  }
  host.write_report(out);
  std::string got = next_event(s.parent);
  // The parent sees the 64 data bytes without the zero report number that write_report puts in
  // front.
  require(got == output_json(out), "the output report reached the parent as " + got);
  std::string r = s.parent.command("input " + to_hex(in), kEventMs);
  require(r == "ok", "sending an input report: " + r);
  auto back = host.read_report(kEventMs);
  require(back.has_value(), "the input report did not reach the host");
  require(*back == in, "the input report reached the host as " + to_hex(*back));
  host.close();
  expect_event(s.parent, "\"Close\"");
  return "relay of events and reports intact";
}

std::string expect_refusal(Parent& parent) {
  // The marker and the count are taken before "start", so anything the refusing helper does comes
  // after both.
  ChangeWatch changes(parent.workdir());
  std::size_t announced = devices_announced();
  std::string r = parent.command("start", kStartMs);
  require(r.starts_with("ok "), "starting the helper: " + r);
  std::string st = parent.command("wait " + std::to_string(kExitMs), kExitMs);
  require(st == "exit 1", "expected the helper to refuse with status 1, got " + st);
  std::string out = parent.command("drain 2000", 2000);
  require(out == "drained 0  eof", "the refusing helper's standard output: " + out);
  require(devices_announced() == announced && find_hidraw(kDeviceName).empty(),
          "the refusing helper created a Brindle-HID device");
  return "status 1, standard output empty, no device; " + changes.require_untouched();
}

std::vector<LogRecord> parse_log(const std::string& text) {
  // A record starts with a level padded to five characters, a timestamp to the millisecond,
  // "main(ThreadId(1))" and a bracketed target without spaces; the rest of the line is the
  // message.
  static const std::regex kHead(
      R"(^(ERROR|WARN |INFO |DEBUG|TRACE) \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} main\(ThreadId\(1\)\) \[([^\] ]+)\] )");
  // Because the text ends in a line end, the find below never returns npos, so at always moves
  // past a whole line.
  require(text.empty() || text.back() == '\n', "the log file does not end with a line end");
  std::vector<LogRecord> records;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    std::smatch m;
    if (std::regex_search(line, m, kHead)) {
      std::string level = m[1].str();
      // "WARN " and "INFO " lose their padding to become "WARN" and "INFO".
      if (level.back() == ' ') level.pop_back();
      records.push_back({level, m[2].str(), line.substr(static_cast<std::size_t>(m.length(0)))});
    } else {
      // A message of several lines continues without a prefix.
      require(!records.empty(), "the log file does not start with a record: " + line);
      records.back().message += "\n" + line;
    }
  }
  return records;
}

void require_record(const LogRecord& r, std::string_view level, std::string_view message,
                    std::string_view which, std::string_view source) {
  // "ZR:", the source path, ":" and the statement's line.
  std::string target = "ZR:" + std::string(source) + ":";
  // The target must be "ZR:", the source, ":" and one or more digits, nothing more. For source
  // "src/a.rs", "ZR:src/a.rs:42" passes, while "ZR:src/a.rs:" and "ZR:src/a.rs:4x" do not.
  bool from_source = r.target.starts_with(target) && r.target.size() > target.size() &&
                     r.target.find_first_not_of("0123456789", target.size()) == std::string::npos;
  require(r.level == level && r.message == message && from_source,
          std::string(which) + " is " + r.level + " [" + r.target + "] \"" + r.message +
              "\", expected " + std::string(level) + " [" + target + "<line>] \"" +
              std::string(message) + "\"");
}

void require_records_on_stderr(const Parent& parent) {
  std::string err = parent.stderr_text();
  // Each record only has to appear somewhere in standard error, in any order.
  for (std::string_view record : {kStartRecord, kEndOfInputRecord})
    require(err.find(record) != std::string::npos,
            "standard error lacks the record \"" + std::string(record) + "\"");
}

std::string require_bridging_identity(pid_t helper) {
  // Started setuid root by a parent of user 1000: once the device exists, root is given up for
  // good, the saved IDs included, and the file-system IDs follow.
  std::string uids = proc_status_field(helper, "Uid");
  // Each field holds four tab-separated IDs: real, effective, saved and file-system. A saved root
  // ID gives "1000\t1000\t0\t1000" and fails.
  require(uids == "1000\t1000\t1000\t1000",
          "helper's user IDs (real, effective, saved, fs) while bridging: " + uids);
  std::string gids = proc_status_field(helper, "Gid");
  require(gids == "1000\t1000\t1000\t1000",
          "helper's group IDs (real, effective, saved, fs) while bridging: " + gids);
  // Supplementary groups stay as the parent gave them.
  std::string parent = proc_status_field(helper, "PPid");
  require(!parent.empty(), "no parent of the helper in /proc");
  std::string groups = proc_status_field(helper, "Groups");
  // The parent is found through the helper's PPid, read while the helper runs; std::stoi throws if
  // that field is not numeric.
  std::string parent_groups = proc_status_field(std::stoi(parent), "Groups");
  require(groups == parent_groups, "helper's supplementary groups \"" + groups +
                                       "\" differ from its parent's \"" + parent_groups + "\"");
  return "bridging with user and group 1000 in all four Uid and Gid fields (no saved root), its "
         "parent's supplementary groups";
}

std::string proc_status_field(pid_t pid, std::string_view field) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  // The key starts with a line end so that it matches only a whole field name: "\nPid:\t" does not
  // match inside "\nPPid:\t". An unreadable status file or a missing field gives empty text.
  std::string key = "\n" + std::string(field) + ":\t";
  std::size_t at = status.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return status.substr(at, status.find('\n', at) - at);
}

std::string frame_text(const std::string& reply) {
  require(reply.starts_with("frame "), "expected a response frame, got: " + reply);
  // A reply reads "frame <length> <text>", for example frame 7 "Start", where the quotes count
  // toward the 7. The length is compared as decimal text, so "07" would not match. Text starting
  // with "hex:" stands for bytes that are not printable ASCII and is refused.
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
  // The parent's "event" command and the runner's wait use the same timeout.
  return frame_text(parent.command("event " + std::to_string(timeout_ms), timeout_ms));
}

void expect_event(Parent& parent, std::string_view expected) {
  std::string got = next_event(parent);
  require(got == expected, "expected the event " + std::string(expected) + ", got " + got);
}

// The bytes are written in decimal, in order: {1, 255} gives {"Output":{"data":[1,255]}}, and an
// empty span gives {"Output":{"data":[]}}.
std::string output_json(std::span<const std::uint8_t> data) {
  std::string s = "{\"Output\":{\"data\":[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(data[i]);
  }
  return s + "]}}";
}

}  // namespace e2e
