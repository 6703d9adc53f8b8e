// What the process verification tests share: captured records, results as
// text, temporary files with chosen owners, pipes, and child processes (some
// in namespaces of their own).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv-log/src/facade.hpp"
#include "qv-log/src/fd.hpp"
#include "qv-log/src/loggable.hpp"

#include "qv-sys-info/src/process_information/linux.hpp"
#include "test-support/temp_dir.hpp"

extern char** environ;

namespace qv_sys_info_test {

namespace fs = std::filesystem;
namespace pil = qv_sys_info::process_information::linux;
using pil::detail::ProcError;
using pil::detail::StatRecord;
using qv_log::ErrorKind;
using qv_log::IoError;
using qv_log::UniqueFd;
using qv_sys_info::Error;

inline constexpr std::string_view kTargetPrefix =
    "ZR:foundation/qv-sys-info/src/process_information/linux:";
inline constexpr std::string_view kNoPathMessage =
    "no process path could be found during verification";
inline constexpr std::string_view kWarnPrefix = "binary permission verification failed for ";
inline constexpr const char* kNotRoot = "needs root: creates files owned by other users and groups";

// ---------------------------------------------------------------------------
// Records and results as text

struct Captured {
  qv_log::Level level;
  std::string target;
  std::string message;
};

class CaptureLogger final : public qv_log::Logger {
 public:
  bool enabled(qv_log::Level, std::string_view) const override { return true; }
  void log(const qv_log::Record& record) override {
    records.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  void flush() override {}
  std::vector<Captured> records;
};

// Installs a capturing logger at `level` for the lifetime of the scope.
class CaptureScope {
 public:
  explicit CaptureScope(qv_log::LevelFilter level = qv_log::LevelFilter::Trace)
      : previous_logger_(qv_log::testing::replace_logger(&logger_)),
        previous_level_(qv_log::max_level()) {
    qv_log::set_max_level(level);
  }
  ~CaptureScope() {
    qv_log::testing::replace_logger(previous_logger_);
    qv_log::set_max_level(previous_level_);
  }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  std::vector<Captured>& records() { return logger_.records; }

 private:
  CaptureLogger logger_;
  qv_log::Logger* previous_logger_;
  qv_log::LevelFilter previous_level_;
};

template <class T>
inline std::string text_of(const std::expected<T, Error>& result) {
  return result ? "ok" : qv_log::to_loggable_string(result.error());
}

inline std::string os_error_text(int code) {
  return qv_log::to_loggable_string(IoError::from_raw_os_error(code));
}

inline bool is_root() { return ::geteuid() == 0; }

// ---------------------------------------------------------------------------
// Files, pipes and child processes

using qv_test_support::TempDir;

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Gives `path` an owner, a group and a mode (chmod last: chown clears set-id bits).
inline void set_owner_and_mode(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

inline std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return out;
    }
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

inline void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

inline Pipe make_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

constexpr std::string_view kSkip = "SKIP: ";

inline std::string skip_because(std::string_view what) {
  return std::string(kSkip) + std::string(what) + ": " + std::strerror(errno);
}

// Runs `body` in a forked child and returns what it produced. Processes whose
// identity or mount table a test changes are children, so the test process
// itself stays as it was. The child never returns into the test framework.
inline std::string run_in_child(const std::function<std::string()>& body) {
  Pipe pipe = make_pipe();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    pipe.read.reset();
    write_all(pipe.write.get(), body());
    ::_exit(0);
  }
  pipe.write.reset();
  std::string out = read_all(pipe.read.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// Runs `body` in a child whose group database is the file `group_file`: a
// private mount namespace with the file bind-mounted over /etc/group, so the
// machine's own group database is never touched.
inline std::string with_group_file(const fs::path& group_file,
                                   const std::function<std::string()>& body) {
  return run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) {
      return skip_because("unshare(CLONE_NEWNS)");
    }
    // Nothing mounted from here on may propagate back to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return skip_because("making / private");
    }
    if (::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      return skip_because("bind-mounting a group file over /etc/group");
    }
    return body();
  });
}

#define SKIP_IF_CHILD_SKIPPED(out)                                \
  do {                                                            \
    if (std::string_view(out).starts_with(kSkip)) {               \
      GTEST_SKIP() << std::string_view(out).substr(kSkip.size()); \
    }                                                             \
  } while (false)

// What one check gave inside a child: its result text and the records made.
struct Judgement {
  std::string result;
  std::vector<Captured> records;
};

// One field per '\x1f', one judgement per '\x1e'.
inline std::string encode(const std::vector<Judgement>& judgements) {
  std::string out;
  for (const Judgement& j : judgements) {
    out += j.result + '\x1f';
    for (const Captured& r : j.records) {
      out += std::to_string(static_cast<int>(r.level)) + '\x1f' + r.target + '\x1f' + r.message +
             '\x1f';
    }
    out += '\x1e';
  }
  return out;
}

inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return pieces;
}

inline std::vector<Judgement> decode(std::string_view text) {
  std::vector<Judgement> judgements;
  for (const std::string_view entry : split(text, '\x1e')) {
    const std::vector<std::string_view> fields = split(entry, '\x1f');
    Judgement j;
    j.result = std::string(fields.at(0));
    for (std::size_t i = 1; i + 2 < fields.size(); i += 3) {
      j.records.push_back({static_cast<qv_log::Level>(std::stoi(std::string(fields[i]))),
                           std::string(fields[i + 1]), std::string(fields[i + 2])});
    }
    judgements.push_back(std::move(j));
  }
  return judgements;
}

// Applies the permission rule to each path, recording what each call logged.
inline std::string judge(const std::vector<fs::path>& paths) {
  CaptureScope capture;
  std::vector<Judgement> judgements;
  for (const fs::path& path : paths) {
    capture.records().clear();
    judgements.push_back({text_of(pil::is_owned_by_root(path)), capture.records()});
  }
  return encode(judgements);
}

// A running child process, killed and reaped when the test is done with it.
class Running {
 public:
  Running() = default;
  explicit Running(pid_t pid) : pid_(pid) {}
  Running(Running&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts `argv[0]` with `argv`; its standard output goes to `stdout_fd` when given.
inline Running spawn(const std::vector<std::string>& argv, int stdout_fd = -1) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
  return Running(rc == 0 ? pid : -1);
}

// Waits (up to five seconds) until `pid` runs the executable `path`: a freshly
// spawned child shows its parent's executable until its exec has begun, and an
// empty command line until the exec has laid out its arguments.
inline bool wait_for_exe(pid_t pid, const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    const auto exe = pil::detail::read_exe(pid);
    const auto cmdline = pil::detail::read_cmdline(pid);
    if (exe && *exe == path && cmdline && !cmdline->empty()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A forked copy of the test process that sets its command name and waits.
inline Running fork_named(const char* name) {
  Pipe ready = make_pipe();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ready.read.reset();
    ::prctl(PR_SET_NAME, name);
    write_all(ready.write.get(), "x");
    for (;;) {
      ::pause();
    }
  }
  ready.write.reset();
  char signal = 0;
  EXPECT_EQ(::read(ready.read.get(), &signal, 1), 1);
  return Running(pid);
}

}  // namespace qv_sys_info_test
