#include "qv-sys-info/src/process_information/linux.hpp"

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

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pil = qv_sys_info::process_information::linux;
using pil::detail::ProcError;
using pil::detail::StatRecord;
using qv_log::ErrorKind;
using qv_log::IoError;
using qv_log::UniqueFd;
using qv_sys_info::Error;

constexpr std::string_view kTargetPrefix =
    "ZR:foundation/qv-sys-info/src/process_information/linux:";
constexpr std::string_view kNoPathMessage = "no process path could be found during verification";
constexpr std::string_view kWarnPrefix = "binary permission verification failed for ";
constexpr const char* kNotRoot = "needs root: creates files owned by other users and groups";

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
std::string text_of(const std::expected<T, Error>& result) {
  return result ? "ok" : qv_log::to_loggable_string(result.error());
}

std::string os_error_text(int code) {
  return qv_log::to_loggable_string(IoError::from_raw_os_error(code));
}

bool is_root() { return ::geteuid() == 0; }

// ---------------------------------------------------------------------------
// Files, pipes and child processes

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/qv-sys-info-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Gives `path` an owner, a group and a mode (chmod last: chown clears set-id bits).
void set_owner_and_mode(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

std::string read_all(int fd) {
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

void write_all(int fd, std::string_view text) {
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

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

constexpr std::string_view kSkip = "SKIP: ";

std::string skip_because(std::string_view what) {
  return std::string(kSkip) + std::string(what) + ": " + std::strerror(errno);
}

// Runs `body` in a forked child and returns what it produced. Processes whose
// identity or mount table a test changes are children, so the test process
// itself stays as it was. The child never returns into the test framework.
std::string run_in_child(const std::function<std::string()>& body) {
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
std::string with_group_file(const fs::path& group_file, const std::function<std::string()>& body) {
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
std::string encode(const std::vector<Judgement>& judgements) {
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

std::vector<std::string_view> split(std::string_view text, char separator) {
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

std::vector<Judgement> decode(std::string_view text) {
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
std::string judge(const std::vector<fs::path>& paths) {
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
Running spawn(const std::vector<std::string>& argv, int stdout_fd = -1) {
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
bool wait_for_exe(pid_t pid, const fs::path& path) {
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
Running fork_named(const char* name) {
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

// ---------------------------------------------------------------------------
// The status record parser

TEST(StatParser, WellFormedRecords) {
  struct Case {
    std::string_view name;
    std::string_view text;
    StatRecord expected;
  };
  const std::vector<Case> cases = {
      {"kernel's layout",
       "4332 (cat) R 4321 4321 3010 34816 -1 4194304 98 0 0 0 0 0 0 0 20 0 1 0 25976\n",
       {4332, "cat", 4321, 34816}},
      {"no line feed", "7 (sh) S 1 7 7 0 -1", {7, "sh", 1, 0}},
      {"exactly seven fields", "7 (sh) S 1 7 7 1025", {7, "sh", 1, 1025}},
      {"spaces and ) in the name",
       "812 (a) b (c) S 9) Z 77 812 812 34821 -1 0\n",
       {812, "a) b (c) S 9", 77, 34821}},
      {"name that imitates fields", "9 (x) R 1 1 1 1) S 5 9 9 0 0\n", {9, "x) R 1 1 1 1", 5, 0}},
      {"empty name", "3 () S 2 0 0 0\n", {3, "", 2, 0}},
      {"parentheses only", "3 ((()) S 2 0 0 0\n", {3, "(()", 2, 0}},
      {"line feed inside the name", "3 (a\nb) S 2 0 0 0\n", {3, "a\nb", 2, 0}},
      {"first process of a namespace", "1 (init) S 0 1 1 0 -1\n", {1, "init", 0, 0}},
      {"signed fields", "5 (x) S -1 0 0 -2147483648\n", {5, "x", -1, INT32_MIN}},
      {"largest values",
       "2147483647 (x) S 2147483647 0 0 2147483647",
       {INT32_MAX, "x", INT32_MAX, INT32_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = pil::detail::parse_stat(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(StatParser, MalformedRecordsAreRecordFailures) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"line feed only", "\n"},
      {"pid only", "42"},
      {"no name", "42 S 1 42 42 0"},
      {"name never closed", "42 (sh S 1 42 42 0"},
      {"name not opened", "42 sh) S 1 42 42 0"},
      {") before (", "4) (sh S 1 42 42 0"},
      {"nothing after the name", "42 (sh)"},
      {"no space after the name", "42 (sh)S 1 42 42 0"},
      {"six fields", "42 (sh) S 1 42 42\n"},
      {"six fields and a space", "42 (sh) S 1 42 42 \n"},
      {"doubled space", "42 (sh) S  1 42 42 0\n"},
      {"two spaces before the name", "42  (sh) S 1 42 42 0"},
      {"pid not a number", "x (sh) S 1 42 42 0"},
      {"pid with a plus sign", "+42 (sh) S 1 42 42 0"},
      {"pid in hex", "0x2a (sh) S 1 42 42 0"},
      {"pid out of range", "2147483648 (sh) S 1 42 42 0"},
      {"ppid not a number", "42 (sh) S one 42 42 0"},
      {"ppid with trailing text", "42 (sh) S 1x 42 42 0"},
      {"ppid out of range", "42 (sh) S -2147483649 42 42 0"},
      {"tty_nr not a number", "42 (sh) S 1 42 42 tty"},
      {"tty_nr a lone minus", "42 (sh) S 1 42 42 -"},
      {"tty_nr out of range", "42 (sh) S 1 42 42 4294967296 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = pil::detail::parse_stat(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), ProcError::Kind::Record);
  }
}

TEST(StatParser, ReadErrorsAreSortedByKind) {
  EXPECT_EQ(ProcError::from_io(IoError::from_raw_os_error(ENOENT)).kind(),
            ProcError::Kind::NotFound);
  EXPECT_EQ(ProcError::from_io(IoError::from_raw_os_error(EACCES)).kind(),
            ProcError::Kind::PermissionDenied);
  EXPECT_EQ(ProcError::from_io(IoError::from_raw_os_error(EPERM)).kind(),
            ProcError::Kind::PermissionDenied);
  const ProcError other = ProcError::from_io(IoError::from_raw_os_error(ESRCH));
  EXPECT_EQ(other.kind(), ProcError::Kind::Io);
  EXPECT_EQ(other.io(), IoError::from_raw_os_error(ESRCH));
}

TEST(Terminal, OnlyPseudoTerminalsHaveAName) {
  // The kernel's encoding of a device number, as tty_nr carries it.
  const auto encode_dev = [](std::uint32_t major, std::uint32_t minor) {
    return static_cast<std::int32_t>((minor & 0xffU) | (major << 8) | ((minor & ~0xffU) << 12));
  };
  struct Case {
    std::string_view name;
    std::int32_t tty_nr;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no terminal", 0, std::nullopt},
      {"virtual console tty1", encode_dev(4, 1), std::nullopt},
      {"serial ttyS0", encode_dev(4, 64), std::nullopt},
      {"major 135", encode_dev(135, 5), std::nullopt},
      {"major 144", encode_dev(144, 5), std::nullopt},
      {"pts 5", encode_dev(136, 5), "pts/5"},
      {"pts 0", encode_dev(136, 0), "pts/0"},
      {"pts 300", encode_dev(136, 300), "pts/300"},
      {"major 143", encode_dev(143, 7), "pts/7"},
      {"largest minor", encode_dev(136, 0xfffff), "pts/1048575"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pil::detail::pts_name(c.tty_nr), c.expected);
  }
}

TEST(CommandLine, SplitAtNulDroppingEmptyPieces) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::optional<Args> expected;
  };
  using namespace std::string_view_literals;
  const std::vector<Case> cases = {
      {"empty", ""sv, Args{}},
      {"kernel's layout", "/usr/bin/brindle\0--flag\0"sv, Args{"/usr/bin/brindle", "--flag"}},
      {"no final NUL", "a\0b"sv, Args{"a", "b"}},
      {"empty pieces", "\0\0a\0\0\0b\0\0"sv, Args{"a", "b"}},
      {"only NULs", "\0\0\0"sv, Args{}},
      {"spaces stay", "a b\0c"sv, Args{"a b", "c"}},
      {"UTF-8", "caf\xc3\xa9\0"sv, Args{"caf\xc3\xa9"}},
      {"invalid byte", "a\0\xff\0"sv, std::nullopt},
      {"truncated sequence", "caf\xc3"sv, std::nullopt},
      {"overlong encoding", "\xc0\xaf"sv, std::nullopt},
      {"surrogate", "\xed\xa0\x80"sv, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pil::detail::split_cmdline(c.bytes), c.expected);
  }
}

TEST(ParentDirectory, PathWithoutItsLastComponent) {
  struct Case {
    std::string_view path;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/hid_helper", fs::path("/usr/bin")},
      {"/hid_helper", fs::path("/")},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"//usr//bin/brindle/", fs::path("/usr/bin")},
      {"/usr/./bin/.", fs::path("/usr")},
      {"/usr/bin/..", fs::path("/usr/bin")},
      {"bin/brindle", fs::path("bin")},
      {"./brindle", fs::path(".")},
      {"brindle", fs::path("")},
      {"/opt/dir with space/brindle (deleted)", fs::path("/opt/dir with space")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pil::detail::parent_directory(fs::path(c.path)), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The permission rule on real files

constexpr gid_t kProductGid = 4242;
constexpr uid_t kOtherUser = 1000;
constexpr gid_t kOtherGroup = 1000;
constexpr std::string_view kWithoutGroup = "root:x:0:\ndaemon:x:1:\n";
constexpr std::string_view kWithGroup = "root:x:0:\nbrindlekeep:x:4242:alice,bob\n";

struct PermissionRow {
  std::string_view name;
  bool directory;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool passes_without_group;
  bool passes_with_group;
};

// Failures are BinaryPermissions; with the group present each one makes the Warn record.
constexpr PermissionRow kPermissionRows[] = {
    {"root 0755", false, 0, 0, 0755, true, true},
    {"root 0775", false, 0, 0, 0775, true, true},
    {"root 0555", false, 0, 0, 0555, true, true},
    {"root 0644", false, 0, 0, 0644, true, true},
    {"root 0664", false, 0, 0, 0664, true, true},
    {"root 0660", false, 0, 0, 0660, true, true},
    {"root setuid 4755", false, 0, 0, 04755, true, true},
    {"root setgid 2755", false, 0, 0, 02755, true, true},
    {"root sticky 1664", false, 0, 0, 01664, true, true},
    {"root all special 7555", false, 0, 0, 07555, true, true},
    {"root 0777", false, 0, 0, 0777, false, false},
    {"root 0700", false, 0, 0, 0700, false, false},
    {"root 0750", false, 0, 0, 0750, false, false},
    {"root 0757", false, 0, 0, 0757, false, false},
    {"root 0666", false, 0, 0, 0666, false, false},
    {"root 0000", false, 0, 0, 0000, false, false},
    {"root setuid 4777", false, 0, 0, 04777, false, false},
    {"group 0775", false, 0, kProductGid, 0775, false, true},
    {"group 0770", false, 0, kProductGid, 0770, false, true},
    {"group 0755", false, 0, kProductGid, 0755, false, true},
    {"group 0700", false, 0, kProductGid, 0700, false, true},
    {"group 0000", false, 0, kProductGid, 0000, false, true},
    {"group setuid 4775", false, 0, kProductGid, 04775, false, true},
    {"group 0777", false, 0, kProductGid, 0777, false, false},
    {"group 0666", false, 0, kProductGid, 0666, false, false},
    {"group 0002", false, 0, kProductGid, 0002, false, false},
    {"group, other owner 0750", false, kOtherUser, kProductGid, 0750, false, false},
    {"other owner 0755", false, kOtherUser, 0, 0755, false, false},
    {"other group 0755", false, 0, kOtherGroup, 0755, false, false},
    {"directory root 0755", true, 0, 0, 0755, true, true},
    {"directory root 0555", true, 0, 0, 0555, true, true},
    {"directory root sticky 1777", true, 0, 0, 01777, false, false},
    {"directory root 0777", true, 0, 0, 0777, false, false},
    {"directory group 0775", true, 0, kProductGid, 0775, false, true},
    {"directory group 0777", true, 0, kProductGid, 0777, false, false},
    {"directory other owner 0755", true, kOtherUser, 0, 0755, false, false},
};

class PermissionRule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) {
      GTEST_SKIP() << kNotRoot;
    }
    ASSERT_FALSE(temp_.path().empty()) << "mkdtemp: " << std::strerror(errno);
  }

  fs::path make_file(std::string_view name, uid_t uid, gid_t gid, mode_t mode) {
    const fs::path path = temp_.path() / name;
    write_file(path, "#!/bin/true\n");
    set_owner_and_mode(path, uid, gid, mode);
    return path;
  }

  fs::path make_directory(std::string_view name, uid_t uid, gid_t gid, mode_t mode) {
    const fs::path path = temp_.path() / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
    set_owner_and_mode(path, uid, gid, mode);
    return path;
  }

  std::vector<fs::path> make_rows() {
    std::vector<fs::path> paths;
    for (const PermissionRow& row : kPermissionRows) {
      paths.push_back(row.directory ? make_directory(row.name, row.uid, row.gid, row.mode)
                                    : make_file(row.name, row.uid, row.gid, row.mode));
    }
    return paths;
  }

  fs::path group_file(std::string_view content) {
    const fs::path path = temp_.path() / "group";
    write_file(path, content);
    set_owner_and_mode(path, 0, 0, 0644);
    return path;
  }

  TempDir temp_;
};

TEST_F(PermissionRule, TableWithoutTheProductGroup) {
  const std::vector<fs::path> paths = make_rows();
  const std::string out = with_group_file(group_file(kWithoutGroup), [&] { return judge(paths); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), std::size(kPermissionRows));
  for (std::size_t i = 0; i < judgements.size(); ++i) {
    const PermissionRow& row = kPermissionRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(judgements[i].result, row.passes_without_group ? "ok" : "BinaryPermissions");
    EXPECT_TRUE(judgements[i].records.empty());
  }
}

TEST_F(PermissionRule, TableWithTheProductGroup) {
  const std::vector<fs::path> paths = make_rows();
  const std::string out = with_group_file(group_file(kWithGroup), [&] { return judge(paths); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), std::size(kPermissionRows));
  for (std::size_t i = 0; i < judgements.size(); ++i) {
    const PermissionRow& row = kPermissionRows[i];
    SCOPED_TRACE(row.name);
    const Judgement& j = judgements[i];
    if (row.passes_with_group) {
      EXPECT_EQ(j.result, "ok");
      EXPECT_TRUE(j.records.empty());
    } else {
      EXPECT_EQ(j.result, "BinaryPermissions");
      ASSERT_EQ(j.records.size(), 1U);
      EXPECT_EQ(j.records[0].level, qv_log::Level::Warn);
      EXPECT_TRUE(j.records[0].target.starts_with(kTargetPrefix)) << j.records[0].target;
      EXPECT_EQ(j.records[0].message,
                std::string(kWarnPrefix) + qv_log::to_loggable_string(paths[i]));
    }
  }
}

TEST_F(PermissionRule, WarnRecordFollowsTheThreshold) {
  const fs::path loose = make_file("loose", 0, 0, 0777);
  const std::string out = with_group_file(group_file(kWithGroup), [&] {
    CaptureScope capture(qv_log::LevelFilter::Error);
    return encode({{text_of(pil::is_owned_by_root(loose)), capture.records()}});
  });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 1U);
  EXPECT_EQ(judgements[0].result, "BinaryPermissions");
  EXPECT_TRUE(judgements[0].records.empty());
}

TEST_F(PermissionRule, FailedGroupLookupIsIoWithItsErrorNumber) {
  // An entry larger than the suggested buffer: the lookup answers ERANGE and is
  // not retried. Objects that pass the root rule never reach the lookup.
  const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  const std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  std::string entry = "root:x:0:\nbrindlekeep:x:4242:member0";
  for (std::size_t i = 1; entry.size() < 4 * size; ++i) {
    entry += ",member" + std::to_string(i);
  }
  entry += '\n';
  const std::vector<fs::path> paths = {
      make_file("root 0755", 0, 0, 0755),
      make_file("root setuid 4755", 0, 0, 04755),
      make_directory("root dir 0755", 0, 0, 0755),
      make_file("root 0777", 0, 0, 0777),
      make_file("group 0775", 0, kProductGid, 0775),
  };
  const std::string out = with_group_file(group_file(entry), [&] { return judge(paths); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), paths.size());
  const std::string lookup_failed = "Io(" + os_error_text(ERANGE) + ")";
  const std::vector<std::string> expected = {"ok", "ok", "ok", lookup_failed, lookup_failed};
  for (std::size_t i = 0; i < judgements.size(); ++i) {
    SCOPED_TRACE(paths[i].filename().string());
    EXPECT_EQ(judgements[i].result, expected[i]);
    EXPECT_TRUE(judgements[i].records.empty());
  }
}

TEST_F(PermissionRule, SymbolicLinksAreFollowed) {
  const fs::path good = make_file("good", 0, 0, 0755);
  const fs::path loose = make_file("loose", 0, 0, 0777);
  const fs::path grouped = make_file("grouped", 0, kProductGid, 0770);
  std::vector<fs::path> links;
  for (const fs::path& target : {good, loose, grouped}) {
    links.push_back(temp_.path() / ("link to " + target.filename().string()));
    fs::create_symlink(target, links.back());
  }
  const std::string out = with_group_file(group_file(kWithGroup), [&] { return judge(links); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 3U);
  EXPECT_EQ(judgements[0].result, "ok");
  EXPECT_EQ(judgements[1].result, "BinaryPermissions");
  ASSERT_EQ(judgements[1].records.size(), 1U);
  // The record names the path as given, not the link's target.
  EXPECT_EQ(judgements[1].records[0].message,
            std::string(kWarnPrefix) + qv_log::to_loggable_string(links[1]));
  EXPECT_EQ(judgements[2].result, "ok");
}

TEST_F(PermissionRule, PathThatIsNotUtf8IsJudgedAsBytes) {
  const std::vector<fs::path> paths = {make_file("good\xff", 0, 0, 0755),
                                       make_file("loose\xff", 0, 0, 0777)};
  const std::string out = with_group_file(group_file(kWithGroup), [&] { return judge(paths); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 2U);
  EXPECT_EQ(judgements[0].result, "ok");
  EXPECT_EQ(judgements[1].result, "BinaryPermissions");
  ASSERT_EQ(judgements[1].records.size(), 1U);
  // Only the record's text replaces the byte, with U+FFFD.
  EXPECT_EQ(judgements[1].records[0].message,
            std::string(kWarnPrefix) + temp_.path().string() + "/loose\xEF\xBF\xBD");
}

TEST_F(PermissionRule, CallerWhoCannotOpenGetsPermissionDenied) {
  // The directory may be searched by anyone; the file may be read by root only.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0711), 0);
  const fs::path secret = make_file("secret", 0, 0, 0700);
  const std::string out = run_in_child([&]() -> std::string {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return skip_because("dropping to the user nobody");
    }
    return judge({secret});
  });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 1U);
  EXPECT_EQ(judgements[0].result, "Io(" + os_error_text(EACCES) + ")");
  EXPECT_TRUE(judgements[0].records.empty());
}

TEST_F(PermissionRule, PathWithNulByteIsRefused) {
  // The system would only see "good", which passes; the name given is another.
  const fs::path good = make_file("good", 0, 0, 0755);
  ASSERT_TRUE(pil::is_owned_by_root(good).has_value());
  std::string text = good.native();
  text += std::string_view("\0/../../evil", 12);
  EXPECT_EQ(text_of(pil::is_owned_by_root(fs::path(text))), "Io(" + os_error_text(EINVAL) + ")");
}

TEST(PermissionRuleWithoutRoot, MissingPathIsNotFoundWithoutRecord) {
  CaptureScope capture;
  EXPECT_EQ(text_of(pil::is_owned_by_root("/nonexistent/qv-sys-info/brindle")),
            "Io(" + os_error_text(ENOENT) + ")");
  EXPECT_EQ(text_of(pil::is_owned_by_root("")), "Io(" + os_error_text(ENOENT) + ")");
  EXPECT_TRUE(capture.records().empty());
}

// ---------------------------------------------------------------------------
// Identification

TEST(Identify, IdsThatCannotBeAskedFor) {
  struct Case {
    std::int32_t pid;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {-1, "PidRange(4294967295)"},
      {INT32_MIN, "PidRange(2147483648)"},
      {-812, "PidRange(4294966484)"},
      {0, "NoParentProcess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(text_of(pil::detail::identify_process(c.pid)), c.text);
    EXPECT_EQ(text_of(pil::verify_single_process_permissions(c.pid)), c.text);
    EXPECT_EQ(text_of(pil::verify_process_and_parent_permissions(c.pid)), c.text);
  }
}

TEST(Identify, PidWithoutProcEntry) {
  // No process can have an id above the largest one the kernel hands out.
  std::int32_t pid = INT32_MAX;
  std::ifstream pid_max("/proc/sys/kernel/pid_max");
  if (std::int32_t max = 0; pid_max >> max && max < INT32_MAX) {
    pid = max + 1;
  }
  const std::string expected = "ProcessDoesNotExist(" + std::to_string(pid) + ")";
  EXPECT_EQ(text_of(pil::detail::identify_process(pid)), expected);
  EXPECT_EQ(text_of(pil::verify_single_process_permissions(pid)), expected);
  EXPECT_EQ(text_of(pil::verify_process_and_parent_permissions(pid)), expected);
}

TEST(Identify, ReadsOwnProcess) {
  const auto process = pil::detail::read_process(::getpid());
  ASSERT_TRUE(process.has_value()) << text_of(process);
  EXPECT_EQ(process->pid, ::getpid());
  EXPECT_EQ(process->ppid, ::getppid());
  EXPECT_EQ(process->path, fs::read_symlink("/proc/self/exe"));
  ASSERT_FALSE(process->cmdline.empty());
  EXPECT_EQ(fs::path(process->cmdline[0]).filename(), process->path.filename());
}

TEST(Identify, CommandNameWithSpacesAndParenthesis) {
  constexpr const char* kName = "a) b (c) S 1 2";
  const Running child = fork_named(kName);
  ASSERT_GT(child.pid(), 0);
  const auto stat = pil::detail::read_stat(child.pid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->comm, kName);
  EXPECT_EQ(stat->pid, child.pid());
  EXPECT_EQ(stat->ppid, ::getpid());

  const auto process = pil::detail::read_process(child.pid());
  ASSERT_TRUE(process.has_value()) << text_of(process);
  EXPECT_EQ(process->pid, child.pid());
  EXPECT_EQ(process->ppid, ::getpid());
  EXPECT_EQ(process->path, fs::read_symlink("/proc/self/exe"));
}

TEST(Identify, ExitedChild) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::_exit(0);
  }
  // Wait for the exit but leave the child unreaped: its status record stays,
  // its executable link is gone.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  {
    CaptureScope capture;
    EXPECT_EQ(text_of(pil::detail::identify_process(pid)), "Io(Kind(NotFound))");
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, qv_log::Level::Debug);
    EXPECT_TRUE(capture.records()[0].target.starts_with(kTargetPrefix));
    EXPECT_EQ(capture.records()[0].message, kNoPathMessage);
  }
  {
    CaptureScope capture(qv_log::LevelFilter::Info);
    EXPECT_EQ(text_of(pil::verify_process_and_parent_permissions(pid)), "Io(Kind(NotFound))");
    EXPECT_TRUE(capture.records().empty());
  }
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  CaptureScope capture;
  EXPECT_EQ(text_of(pil::detail::identify_process(pid)),
            "ProcessDoesNotExist(" + std::to_string(pid) + ")");
  EXPECT_TRUE(capture.records().empty());
}

TEST(Identify, PseudoTerminalOfAChild) {
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    GTEST_SKIP() << "needs pseudo-terminals: " << std::strerror(errno);
  }
  const std::string slave = ::ptsname(master.get());
  ASSERT_TRUE(slave.starts_with("/dev/pts/")) << slave;

  Pipe ready = make_pipe();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ready.read.reset();
    // A session leader without a terminal gets the first one it opens.
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);
    ::ioctl(fd, TIOCSCTTY, 0);
    write_all(ready.write.get(), "x");
    for (;;) {
      ::pause();
    }
  }
  const Running child(pid);
  ready.write.reset();
  char signal = 0;
  ASSERT_EQ(::read(ready.read.get(), &signal, 1), 1);

  const auto process = pil::detail::read_process(child.pid());
  ASSERT_TRUE(process.has_value()) << text_of(process);
  EXPECT_EQ(process->tty, "pts/" + slave.substr(std::string_view("/dev/pts/").size()));
}

TEST(Identify, ProcessThatMayNotBeInspected) {
  if (!is_root()) {
    GTEST_SKIP() << "needs root: drops a child to another user to inspect a root process";
  }
  const pid_t root_process = ::getpid();
  const std::string out = run_in_child([&]() -> std::string {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return skip_because("dropping to the user nobody");
    }
    CaptureScope capture;
    return encode({{text_of(pil::detail::identify_process(root_process)), capture.records()}});
  });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 1U);
  EXPECT_EQ(judgements[0].result, "Io(Kind(PermissionDenied))");
  ASSERT_EQ(judgements[0].records.size(), 1U);
  EXPECT_EQ(judgements[0].records[0].level, qv_log::Level::Debug);
  EXPECT_EQ(judgements[0].records[0].message, kNoPathMessage);
}

// Real executables in root-owned directories with chosen modes.
class Executables : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) {
      GTEST_SKIP() << kNotRoot;
    }
    ASSERT_FALSE(temp_.path().empty());
    good_dir_ = make_dir("good dir", 0755);
    open_dir_ = make_dir("open dir", 0777);
    sleep_ = copy_tool("sleep", good_dir_ / "sl) e p", 0755);
    shell_ = copy_tool("sh", good_dir_ / "sh", 0755);
    loose_sleep_ = copy_tool("sleep", good_dir_ / "loose", 0777);
    open_sleep_ = copy_tool("sleep", open_dir_ / "sleep", 0755);
    open_shell_ = copy_tool("sh", open_dir_ / "sh", 0755);
  }

  fs::path make_dir(std::string_view name, mode_t mode) {
    const fs::path path = temp_.path() / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    set_owner_and_mode(path, 0, 0, mode);
    return path;
  }

  static fs::path copy_tool(std::string_view tool, const fs::path& to, mode_t mode) {
    std::error_code error;
    const fs::path from = fs::canonical(fs::path("/bin") / tool, error);
    EXPECT_FALSE(error) << tool << ": " << error.message();
    fs::copy_file(from, to, error);
    EXPECT_FALSE(error) << to << ": " << error.message();
    set_owner_and_mode(to, 0, 0, mode);
    return to;
  }

  // Starts `shell` running `sleep` in the background; returns the shell and the sleep's pid.
  std::pair<Running, pid_t> shell_with_child(const fs::path& shell, const fs::path& sleep) {
    Pipe out = make_pipe();
    Running sh =
        spawn({shell.string(), "-c", "\"$0\" 30 & echo $!; wait", sleep.string()}, out.write.get());
    out.write.reset();
    std::string line;
    char c = 0;
    while (::read(out.read.get(), &c, 1) == 1 && c != '\n') {
      line += c;
    }
    const pid_t child = static_cast<pid_t>(std::atoi(line.c_str()));
    EXPECT_GT(child, 0) << line;
    EXPECT_TRUE(wait_for_exe(child, sleep));
    return {std::move(sh), child};
  }

  TempDir temp_;
  fs::path good_dir_, open_dir_, sleep_, shell_, loose_sleep_, open_sleep_, open_shell_;
};

TEST_F(Executables, AcceptedProcess) {
  const Running child = spawn({sleep_.string(), "30"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(wait_for_exe(child.pid(), sleep_));

  const auto process = pil::detail::identify_process(child.pid());
  ASSERT_TRUE(process.has_value()) << text_of(process);
  EXPECT_EQ(process->path, sleep_);
  EXPECT_EQ(process->pid, child.pid());
  EXPECT_EQ(process->ppid, ::getpid());
  EXPECT_EQ(process->cmdline, (std::vector<std::string>{sleep_.string(), "30"}));

  const auto path = pil::verify_single_process_permissions(child.pid());
  ASSERT_TRUE(path.has_value()) << text_of(path);
  EXPECT_EQ(*path, sleep_);
}

TEST_F(Executables, LongExecutablePathIsReadWhole) {
  fs::path directory = temp_.path();
  for (const char letter : {'a', 'b', 'c'}) {
    directory /= std::string(200, letter);
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    set_owner_and_mode(directory, 0, 0, 0755);
  }
  const fs::path exe = copy_tool("sleep", directory / "sleep", 0755);
  ASSERT_GT(exe.native().size(), 600U);
  const Running child = spawn({exe.string(), "30"});
  ASSERT_TRUE(wait_for_exe(child.pid(), exe));
  const auto process = pil::detail::identify_process(child.pid());
  ASSERT_TRUE(process.has_value()) << text_of(process);
  EXPECT_EQ(process->path, exe);
}

TEST_F(Executables, ExecutableOrItsDirectoryFailingTheRule) {
  // The file in the open directory passes on its own; its directory does not.
  ASSERT_TRUE(pil::is_owned_by_root(open_sleep_).has_value());
  for (const fs::path& exe : {loose_sleep_, open_sleep_}) {
    SCOPED_TRACE(exe);
    const Running child = spawn({exe.string(), "30"});
    ASSERT_TRUE(wait_for_exe(child.pid(), exe));
    EXPECT_EQ(text_of(pil::detail::identify_process(child.pid())), "BinaryPermissions");
    EXPECT_EQ(text_of(pil::verify_single_process_permissions(child.pid())), "BinaryPermissions");
    EXPECT_EQ(text_of(pil::verify_process_and_parent_permissions(child.pid())),
              "BinaryPermissions");
  }
}

TEST_F(Executables, ProcessAndParent) {
  auto [shell, child] = shell_with_child(shell_, sleep_);
  const auto paths = pil::verify_process_and_parent_permissions(child);
  ::kill(child, SIGKILL);
  ASSERT_TRUE(paths.has_value()) << text_of(paths);
  EXPECT_EQ(paths->process, sleep_);
  EXPECT_EQ(paths->parent, shell_);
}

TEST_F(Executables, ParentFailingTheRule) {
  auto [shell, child] = shell_with_child(open_shell_, sleep_);
  const auto own = pil::verify_single_process_permissions(child);
  const auto paths = pil::verify_process_and_parent_permissions(child);
  ::kill(child, SIGKILL);
  EXPECT_EQ(text_of(own), "ok");
  EXPECT_EQ(text_of(paths), "BinaryPermissions");
}

TEST_F(Executables, FirstProcessOfAPidNamespaceHasNoParent) {
  // The test process forks C into new pid and mount namespaces; C forks G, the
  // namespace's first process (parent id 0), which mounts a matching /proc,
  // forks H and becomes the accepted sleep. H verifies G and reports to C; C
  // ends the namespace and reports here.
  const fs::path sleep = sleep_;
  const std::string out = run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      return skip_because("unshare(CLONE_NEWPID | CLONE_NEWNS)");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return skip_because("making / private");
    }
    Pipe report = make_pipe();
    const pid_t first = ::fork();
    if (first < 0) {
      return "fork failed";
    }
    if (first == 0) {
      report.read.reset();
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        write_all(report.write.get(), skip_because("mounting /proc for a pid namespace"));
        ::_exit(0);
      }
      if (::fork() == 0) {
        std::string result = "exe not seen";
        if (wait_for_exe(1, sleep)) {
          const auto process = pil::detail::read_process(1);
          result = text_of(pil::verify_single_process_permissions(1)) + "," +
                   text_of(pil::verify_process_and_parent_permissions(1)) + ",ppid " +
                   (process ? std::to_string(process->ppid) : text_of(process));
        }
        write_all(report.write.get(), result);
        ::_exit(0);
      }
      // The report pipe closes on exec, so only H holds it open.
      ::execl(sleep.c_str(), sleep.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    report.write.reset();
    std::string result = read_all(report.read.get());
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    return result;
  });
  SKIP_IF_CHILD_SKIPPED(out);
  EXPECT_EQ(out, "ok,NoParentProcess,ppid 0");
}

}  // namespace
