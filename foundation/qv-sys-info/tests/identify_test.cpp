/*
 * Tests identification on live processes: ids that cannot be asked for, ids with no "/proc" entry,
 * the test's own process, a child with a misleading command name, an exited but unreaped child, a
 * child on a pseudo-terminal, and, as root, executables copied into root-owned directories with
 * chosen modes. Most cases compare the loggable text of results from the inner identify_process
 * and from both public verify operations, and some also check the single log record made. Tests
 * that need root skip without it. Tests that need another user or new namespaces do their work in
 * a child process and send back encoded or skip-marked output.
 */
#include "qv-sys-info/src/process_information/linux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qv-log/src/loggable.hpp"
#include "test_support.hpp"

namespace {

using namespace qv_sys_info_test;

// ---------------------------------------------------------------------------
// Identification

TEST(Identify, IdsThatCannotBeAskedFor) {
  struct Case {
    std::int32_t pid;
    std::string_view text;
  };
  // Negative ids come back as their 32-bit pattern read unsigned: -1 gives 4294967295, INT32_MIN
  // gives 2147483648, and -812 gives 4294967296 - 812 = 4294966484. Id 0 is refused before "/proc"
  // is read.
  const std::vector<Case> cases = {
      {-1, "PidRange(4294967295)"},
      {INT32_MIN, "PidRange(2147483648)"},
      {-812, "PidRange(4294966484)"},
      {0, "NoParentProcess"},
  };
  // Both verify operations fail at the process itself, so all three calls give the same text.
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
  // The guard stops max + 1 from overflowing. For example, a pid_max of 32768 asks for 32769. If
  // the file cannot be read, INT32_MAX is used.
  if (std::int32_t max = 0; pid_max >> max && max < INT32_MAX) {
    pid = max + 1;
  }
  const std::string expected = "ProcessDoesNotExist(" + std::to_string(pid) + ")";
  EXPECT_EQ(text_of(pil::detail::identify_process(pid)), expected);
  EXPECT_EQ(text_of(pil::verify_single_process_permissions(pid)), expected);
  EXPECT_EQ(text_of(pil::verify_process_and_parent_permissions(pid)), expected);
}

TEST(Identify, ReadsOwnProcess) {
  // The exe link of this process is the same one "/proc/self/exe" names, so the paths must be
  // equal.
  const auto process = pil::detail::read_process(::getpid());
  ASSERT_TRUE(process.has_value()) << text_of(process);
  EXPECT_EQ(process->pid, ::getpid());
  EXPECT_EQ(process->ppid, ::getppid());
  EXPECT_EQ(process->path, fs::read_symlink("/proc/self/exe"));
  ASSERT_FALSE(process->cmdline.empty());
  EXPECT_EQ(fs::path(process->cmdline[0]).filename(), process->path.filename());
}

TEST(Identify, CommandNameWithSpacesAndParenthesis) {
  // The name holds ")" and text shaped like the fields that follow it. A parser that stopped at
  // the ")" after "c" would read ppid 1, so the ppid check shows that the last ")" of the record
  // was used.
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
  // A forked child that has not exec'd still runs the test binary.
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
  // WNOWAIT leaves the child as a zombie. Its status record can still be read, so read_process
  // gets past read_stat and fails at read_exe.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  {
    CaptureScope capture;
    // The failure comes from the exe link, so it is reported as Io(NotFound) and comes with the
    // single Debug record.
    EXPECT_EQ(text_of(pil::detail::identify_process(pid)), "Io(Kind(NotFound))");
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, qv_log::Level::Debug);
    EXPECT_TRUE(capture.records()[0].target.starts_with(kTargetPrefix));
    EXPECT_EQ(capture.records()[0].message, kNoPathMessage);
  }
  {
    // An Info filter drops that Debug record. verify_process_and_parent_permissions fails on the
    // child itself before any parent is looked at.
    CaptureScope capture(qv_log::LevelFilter::Info);
    EXPECT_EQ(text_of(pil::verify_process_and_parent_permissions(pid)), "Io(Kind(NotFound))");
    EXPECT_TRUE(capture.records().empty());
  }
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  CaptureScope capture;
  // Once the child is reaped, read_stat finds nothing. The call ends before read_exe, so no Debug
  // record is made.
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
    // The byte is sent only after the terminal is set, so the parent never reads a status record
    // from before that point.
    write_all(ready.write.get(), "x");
    for (;;) {
      ::pause();
    }
  }
  const Running child(pid);
  // With the parent's write end closed, a child that dies early makes read return 0 and the test
  // fails instead of hanging.
  ready.write.reset();
  char signal = 0;
  ASSERT_EQ(::read(ready.read.get(), &signal, 1), 1);

  const auto process = pil::detail::read_process(child.pid());
  ASSERT_TRUE(process.has_value()) << text_of(process);
  // pts_name decodes tty_nr into the slave's number. For example, "/dev/pts/3" must come back as
  // "pts/3".
  EXPECT_EQ(process->tty, "pts/" + slave.substr(std::string_view("/dev/pts/").size()));
}

TEST(Identify, ProcessThatMayNotBeInspected) {
  if (!is_root()) {
    GTEST_SKIP() << "needs root: drops a child to another user to inspect a root process";
  }
  const pid_t root_process = ::getpid();
  const std::string out = run_in_child([&]() -> std::string {
    // The group is dropped first, because once setuid has given up root the process may no longer
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return skip_because("dropping to the user nobody");
    }
    CaptureScope capture;
    return encode({{text_of(pil::detail::identify_process(root_process)), capture.records()}});
  });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 1U);
  // The exe link of a root process cannot be followed by another user. exe_link_failure turns that
  // into Io(PermissionDenied), after the Debug record.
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
    // The good directory passes the root rule. The 0777 directory fails it, and because others may
    // write to it, it fails the group rule too.
    good_dir_ = make_dir("good dir", 0755);
    open_dir_ = make_dir("open dir", 0777);
    // The name "sl) e p" puts spaces and ")" into the executable path. "loose" gets mode 0777, so
    // the file fails on its own even in the good directory.
    sleep_ = copy_tool("sleep", good_dir_ / "sl) e p", 0755);
    shell_ = copy_tool("sh", good_dir_ / "sh", 0755);
    loose_sleep_ = copy_tool("sleep", good_dir_ / "loose", 0777);
    open_sleep_ = copy_tool("sleep", open_dir_ / "sleep", 0755);
    open_shell_ = copy_tool("sh", open_dir_ / "sh", 0755);
  }

  fs::path make_dir(std::string_view name, mode_t mode) {
    const fs::path path = temp_.path() / name;
    // mkdir's mode is cut down by the umask, so the wanted mode is applied in a separate step.
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    set_owner_and_mode(path, 0, 0, mode);
    return path;
  }

  static fs::path copy_tool(std::string_view tool, const fs::path& to, mode_t mode) {
    std::error_code error;
    // "/bin/<tool>" may be a symbolic link, so the real file is resolved before copying.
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
    // "$0" is the sleep path. The shell starts it in the background, prints its pid and then
    // waits, so it stays the parent.
    Running sh =
        spawn({shell.string(), "-c", "\"$0\" 30 & echo $!; wait", sleep.string()}, out.write.get());
    out.write.reset();
    std::string line;
    char c = 0;
    // Only the first line is read; it holds the pid that "echo $!" printed.
    while (::read(out.read.get(), &c, 1) == 1 && c != '\n') {
      line += c;
    }
    const pid_t child = static_cast<pid_t>(std::atoi(line.c_str()));
    EXPECT_GT(child, 0) << line;
    // Right after the fork the background child still runs the shell, so the test waits until its
    // exe is the sleep.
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
  // Both arguments must come back whole, even though the path holds spaces.
  EXPECT_EQ(process->cmdline, (std::vector<std::string>{sleep_.string(), "30"}));

  const auto path = pil::verify_single_process_permissions(child.pid());
  ASSERT_TRUE(path.has_value()) << text_of(path);
  EXPECT_EQ(*path, sleep_);
}

TEST_F(Executables, LongExecutablePathIsReadWhole) {
  fs::path directory = temp_.path();
  for (const char letter : {'a', 'b', 'c'}) {
    // Three 200-character names push the path past 600 bytes. read_exe's first 256-byte buffer
    // fills up, so it doubles at least twice before the target fits.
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
    // The loose file fails at judge_object and the open one fails at its directory. Both report
    // BinaryPermissions.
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
  // parent_pid must be the shell, the process whose executable was verified as the parent.
  EXPECT_EQ(paths->parent_pid, shell.pid()) << "the parent that was verified";
}

TEST_F(Executables, AFileUnderThePathThatIsNotTheRunningOneIsRefused) {
  // A process runs a file that is then deleted: the kernel names it
  // "<path> (deleted)". A good copy planted under that name passes the
  // permission rule, but it is not the file that runs.
  const fs::path exe = copy_tool("sleep", good_dir_ / "replaced", 0755);
  const Running child = spawn({exe.string(), "30"});
  ASSERT_TRUE(wait_for_exe(child.pid(), exe));
  // After the removal the kernel names the running file "<path> (deleted)". The copy placed under
  // that name is a different inode.
  ASSERT_TRUE(fs::remove(exe));
  const fs::path shown = exe.string() + " (deleted)";
  copy_tool("sleep", shown, 0755);
  ASSERT_EQ(pil::detail::read_exe(child.pid()), shown);
  ASSERT_TRUE(pil::is_owned_by_root(shown).has_value());

  CaptureScope capture;
  const std::string mismatch = "ExecutableMismatch(" + std::to_string(child.pid()) + ")";
  // judge_object passes on the placed copy, but read_running_executable gets the deleted file's
  // device and inode. The identities differ, so the result is a mismatch with one Warn record.
  EXPECT_EQ(text_of(pil::detail::identify_process(child.pid())), mismatch);
  ASSERT_EQ(capture.records().size(), 1U);
  const Captured& record = capture.records()[0];
  EXPECT_EQ(record.level, qv_log::Level::Warn);
  EXPECT_TRUE(record.target.starts_with(kTargetPrefix)) << record.target;
  EXPECT_EQ(record.message, "the running executable of process " + std::to_string(child.pid()) +
                                " is not the file judged at " + qv_log::to_loggable_string(shown));
  EXPECT_EQ(text_of(pil::verify_single_process_permissions(child.pid())), mismatch);
}

TEST_F(Executables, ParentFailingTheRule) {
  auto [shell, child] = shell_with_child(open_shell_, sleep_);
  // The sleep and its good directory pass on their own.
  const auto own = pil::verify_single_process_permissions(child);
  const auto paths = pil::verify_process_and_parent_permissions(child);
  ::kill(child, SIGKILL);
  EXPECT_EQ(text_of(own), "ok");
  // The parent shell's directory is open to everyone, so the parent check fails.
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
    // Making the mount tree private stops the /proc mounted below from reaching the outer
    // namespace.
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
      // A fresh proc mount shows the namespace's own ids, so pid 1 there is G.
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        write_all(report.write.get(), skip_because("mounting /proc for a pid namespace"));
        ::_exit(0);
      }
      if (::fork() == 0) {
        std::string result = "exe not seen";
        // H waits until pid 1 has exec'd the sleep before it judges it.
        if (wait_for_exe(1, sleep)) {
          const auto process = pil::detail::read_process(1);
          // G's parent lies outside the namespace, so its ppid reads 0. Its own check passes.
          // Checking its parent calls verify_single_process_permissions(0), which fails with
          // NoParentProcess.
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
    // The read ends when H, the last holder of the write end, exits.
    std::string result = read_all(report.read.get());
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    return result;
  });
  SKIP_IF_CHILD_SKIPPED(out);
  EXPECT_EQ(out, "ok,NoParentProcess,ppid 0");
}

}  // namespace
