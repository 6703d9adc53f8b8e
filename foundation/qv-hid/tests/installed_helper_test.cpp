// The real helper binary, installed as a packager would (or wrongly), started by
// a parent named "brindle" as the ordinary user 1000. Needs root to install
// the copies and to change to that user. This machine may lack /dev/uhid, so an
// admitted helper shows either the device (and "ready") or the creation failure.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The ordinary user and group the child switches to before starting the parent; the work directory
// is also given to them.
constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1000;
// Written as "brindlekeep" into the substitute /etc/group, and used as the bin directory's group
// in the product-group tests.
constexpr gid_t kProductGroup = 4242;

// Reads until read() returns 0 at end of file or -1 on error, so an error silently ends the text
// early. End of file comes only once every write end of the pipe is closed.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// The defaults match a packager's layout: a setuid-root helper (04755) in a root-owned 0755
// directory with group 0, started by a parent named "brindle".
struct Installation {
  std::string parent_name = "brindle";
  mode_t helper_mode = 04755;
  mode_t directory_mode = 0755;
  gid_t directory_group = 0;
  // Runs the helper inside a private mount namespace whose /etc/group holds
  // the product group "brindlekeep".
  bool with_product_group = false;
  // Added after the fixed PATH entry, which is the child's whole environment otherwise.
  std::vector<std::string> environment;
  std::vector<std::string> arguments;  // the helper's, after its name
};

// status stays -1 and log_owner stays (uid_t)-1 until waitpid and stat fill them; log is empty
// when no log file was made.
struct HelperRun {
  int status = -1;
  std::string output;
  std::string errors;
  std::optional<std::string> log;
  uid_t log_owner = static_cast<uid_t>(-1);
};

class InstalledHelper : public ::testing::Test {
 protected:
  // mkdtemp makes the directory 0700, so the chmod to 0755 is needed for user 1000 to reach bin
  // and work beneath it.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to install setuid copies and to start them as user 1000";
    }
    char root_template[] = "/tmp/hid_helper_installed_XXXXXX";
    ASSERT_NE(::mkdtemp(root_template), nullptr);
    root_ = root_template;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }

  // root_ stays empty when SetUp skipped, so nothing is removed then; removal errors are ignored.
  void TearDown() override {
    if (!root_.empty()) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
  }

  // Both copies are owned by root, so a setuid mode makes the helper run as root.
  static void copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(to.c_str(), 0, 0), 0);
    // chmod after chown: changing the owner clears the setuid bit.
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);
  }

  // Each call lays out bin and work under root_, forks a child that drops to user 1000 and runs
  // the parent, then gathers stdout, stderr, exit status and the log file. It can be called again
  // in one test: directories are created only if missing and copies overwrite.
  HelperRun start(const Installation& installation) {
    const fs::path bin = root_ / "bin";
    const fs::path work = root_ / "work";
    fs::create_directories(bin);
    fs::create_directories(work);
    // The bin directory's owner, group and mode are what the helper's permission check sees.
    EXPECT_EQ(::chown(bin.c_str(), 0, installation.directory_group), 0);
    EXPECT_EQ(::chmod(bin.c_str(), installation.directory_mode), 0);
    // The work directory belongs to user 1000, so a file made there with the caller's rights is
    // owned by 1000.
    EXPECT_EQ(::chown(work.c_str(), kUser, kUserGroup), 0);
    const fs::path helper = bin / "hid_helper";
    const fs::path parent = bin / installation.parent_name;
    copy_file(QV_HELPER_BINARY, helper, installation.helper_mode);
    copy_file(QV_PARENT_BINARY, parent, 0755);
    const fs::path group_file = root_ / "group";
    // The file is only written here; it replaces /etc/group inside the child's own mount
    // namespace.
    if (installation.with_product_group) {
      std::ofstream(group_file) << "root:x:0:\nbrindlekeep:x:" << kProductGroup << ":\n";
    }

    int output[2];
    int errors[2];
    // O_CLOEXEC keeps the original pipe ends from surviving exec; the copies that dup2 puts on
    // stdout and stderr lose the flag, so only those reach the parent program.
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Making / recursively private after unshare keeps the bind mount from spreading back to the
      // host, so /etc/group changes for this child and its descendants only. Exit codes 80, 81 and
      // 82 mark setup failures, apart from the helper's own 0, 1 and 2.
      if (installation.with_product_group &&
          (::unshare(CLONE_NEWNS) != 0 ||
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)) {
        ::_exit(80);
      }
      const int null = ::open("/dev/null", O_RDONLY);
      // setgroups and setgid must come before setuid: once the uid is 1000 the process may no
      // longer change its groups. chdir puts the child in work, where the log file is looked for.
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0 ||
          ::dup2(errors[1], STDERR_FILENO) < 0 || ::chdir(work.c_str()) != 0 ||
          ::setgroups(0, nullptr) != 0 || ::setgid(kUserGroup) != 0 || ::setuid(kUser) != 0) {
        ::_exit(81);
      }
      // The environment is built from scratch, so the test runner's own variables, such as a log
      // level, cannot reach the helper.
      std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
      environment.insert(environment.end(), installation.environment.begin(),
                         installation.environment.end());
      // The pointers point into environment and arguments, which stay alive until execve.
      std::vector<char*> envp;
      for (std::string& entry : environment) {
        envp.push_back(entry.data());
      }
      envp.push_back(nullptr);
      // The test parent starts the helper with the rest of its own arguments.
      std::vector<std::string> arguments = {parent.string(), helper.string()};
      arguments.insert(arguments.end(), installation.arguments.begin(),
                       installation.arguments.end());
      std::vector<char*> argv;
      for (std::string& argument : arguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      ::execve(parent.c_str(), argv.data(), envp.data());
      ::_exit(82);
    }
    ::close(output[1]);
    ::close(errors[1]);
    // The parent's write ends were closed above, so these reads end when the child and its
    // descendants close theirs.
    HelperRun run;
    run.output = read_all(output[0]);
    run.errors = read_all(errors[0]);
    ::close(output[0]);
    ::close(errors[0]);
    int status = 0;
    // A child killed by a signal fails WIFEXITED, and the WEXITSTATUS value recorded then means
    // nothing.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    run.status = WEXITSTATUS(status);
    // A missing log file is not a failure here: it leaves run.log empty for the test to judge.
    const fs::path log = work / "Brindle_rCURRENT.log";
    struct stat log_status {};
    if (::stat(log.c_str(), &log_status) == 0) {
      std::ifstream in(log);
      run.log = std::string(std::istreambuf_iterator<char>(in), {});
      run.log_owner = log_status.st_uid;
    }
    return run;
  }

  // An admitted helper reaches device creation: with /dev/uhid it writes
  // "ready" and ends with the parent's input; without it, it fails creation.
  static void expect_admitted(const HelperRun& run) {
    ASSERT_TRUE(run.log.has_value());
    EXPECT_NE(run.log->find("initializing HID helper"), std::string::npos);
    // Every refusal message checked below contains "aborting", so its absence means no check
    // refused the helper.
    EXPECT_EQ(run.log->find("aborting"), std::string::npos) << *run.log;
    // The check looks at this machine's /dev/uhid, which is the one the child sees.
    if (::access("/dev/uhid", F_OK) == 0) {
      EXPECT_EQ(run.status, 0) << run.errors;
      EXPECT_EQ(run.output, "ready");
    } else {
      // In the error text, code 2 is ENOENT: the device node does not exist.
      EXPECT_EQ(run.status, 2) << run.errors;
      EXPECT_EQ(run.output, "");
      EXPECT_NE(run.errors.find("hid_helper: failed to create the virtual device on /dev/uhid: Os "
                                "{ code: 2, kind: NotFound"),
                std::string::npos)
          << run.errors;
    }
  }

  // `message` is the refusal record's message; its line ends the log file.
  static void expect_refused(const HelperRun& run, const std::string& message) {
    // The message follows the "] " that closes the record's header, and ends_with requires it to
    // be the last record; the message itself may hold newlines.
    const std::string record = "] " + message + "\n";
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_EQ(run.output, "") << "a refusal writes nothing to standard output";
    ASSERT_TRUE(run.log.has_value());
    EXPECT_TRUE(run.log->starts_with("INFO  ")) << *run.log;
    EXPECT_NE(run.log->find("initializing HID helper\n"), std::string::npos);
    EXPECT_TRUE(run.log->ends_with(record)) << *run.log;
    // Although the helper is setuid root in most cases, the log must be owned by user 1000.
    EXPECT_EQ(run.log_owner, kUser) << "the log file is made with the caller's rights";
    EXPECT_NE(run.errors.find(message), std::string::npos) << "every record goes to stderr too";
  }

  fs::path root_;
};

TEST_F(InstalledHelper, AdmittedWhenInstalledAsAPackagerWould) {
  const HelperRun run = start(Installation{});
  expect_admitted(run);
  EXPECT_EQ(run.log_owner, kUser);
  // The first record of the log is at INFO level.
  EXPECT_TRUE(run.log->starts_with("INFO  ")) << *run.log;
}

TEST_F(InstalledHelper, NotSetuidIsRefusedWithTheCallersIdentities) {
  Installation installation;
  installation.helper_mode = 0755;
  const HelperRun run = start(installation);
  // The ids quoted are the 1000 and 1000 the child set; the spaces and newlines in the message
  // must match exactly.
  expect_refused(run,
                 "\n                HID helper detected it was not running as root and hence will "
                 "not be able to function at all.\n                Permissions found: EUID: "
                 "1000, EGID: 1000\n            ");
}

TEST_F(InstalledHelper, AWorldWritableDirectoryIsRefusedEvenWithAGoodParentName) {
  Installation installation;
  installation.directory_mode = 0777;
  const HelperRun run = start(installation);
  expect_refused(run,
                 "failed to verify HID helper process permissions, aborting: BinaryPermissions");
}

TEST_F(InstalledHelper, AParentWithAnotherNameIsRefused) {
  // One name has an extra suffix and the other differs only in case, so the parent's name must
  // match exactly.
  for (const char* name : {"brindle2", "Brindle"}) {
    SCOPED_TRACE(name);
    Installation installation;
    installation.parent_name = name;
    const HelperRun run = start(installation);
    expect_refused(run, "failed to verify parent binary name, aborting");
    EXPECT_NE(run.log->find("WARN  "), std::string::npos);
    // Removed between iterations so the next run starts without the previous name's parent copy or
    // its log.
    fs::remove_all(root_ / "bin");
    fs::remove_all(root_ / "work");
  }
}

TEST_F(InstalledHelper, ALogLevelOfErrorHidesInfoAndWarnRecords) {
  Installation installation;
  installation.parent_name = "brindle2";
  // With the level at error, the refusal records are dropped too: the run still fails with status
  // 1 but writes no stderr and no log file.
  installation.environment = {"QV_LOG_LEVEL=error"};
  const HelperRun run = start(installation);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "");
  EXPECT_FALSE(run.log.has_value()) << "no record passed, so no file was made";
}

TEST_F(InstalledHelper, TheProductGroupAdmitsItsDirectory) {
  Installation installation;
  installation.with_product_group = true;
  installation.directory_group = kProductGroup;
  // Group-writable 0775 is accepted when the group is the product group named in the mounted
  // /etc/group.
  installation.directory_mode = 0775;
  expect_admitted(start(installation));
}

TEST_F(InstalledHelper, TheProductGroupStillRefusesAWorldWritableDirectory) {
  Installation installation;
  installation.with_product_group = true;
  installation.directory_group = kProductGroup;
  installation.directory_mode = 0777;
  const HelperRun run = start(installation);
  expect_refused(run,
                 "failed to verify HID helper process permissions, aborting: BinaryPermissions");
  // Besides the refusal, the log holds a record naming the failed binary permission check.
  EXPECT_NE(run.log->find("binary permission verification failed for "), std::string::npos);
}

// Each line's time stamp blanked: two runs differ only there.
std::string without_times(const std::string& text) {
  // Matches a date and time with three-digit milliseconds, so two logs compare equal when only
  // their time stamps differ.
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})");
  return std::regex_replace(text, kTime, "<time>");
}

// The command line chooses the framing of the bridge and nothing else: every
// refusal, every record and the admission are the same with any arguments,
// and only "--protocol=2" alone changes the handshake.
TEST_F(InstalledHelper, TheCommandLineChangesNothingBeforeTheHandshake) {
  // The cases are the exact flag, another number, trailing junk, the flag twice, an empty
  // argument, bytes that are not valid UTF-8, and a 100000-character argument.
  const std::vector<std::vector<std::string>> command_lines = {
      {"--protocol=2"},
      {"--protocol=3"},
      {"--protocol=2x"},
      {"--protocol=2", "--protocol=2"},
      {""},
      {"--protocol=\xff\xfe"},
      {std::string(100000, '2')},
  };
  Installation not_setuid;
  not_setuid.helper_mode = 0755;
  Installation wrong_name;
  wrong_name.parent_name = "brindle2";
  const std::pair<const char*, Installation> installations[] = {
      {"admitted", Installation{}},
      {"not setuid", not_setuid},
      {"another parent name", wrong_name},
  };
  for (const auto& [what, installation] : installations) {
    SCOPED_TRACE(what);
    // The run without arguments is the baseline; work is removed after every run so each log holds
    // a single run.
    const HelperRun plain = start(installation);
    fs::remove_all(root_ / "work");
    ASSERT_TRUE(plain.log.has_value());
    for (const std::vector<std::string>& arguments : command_lines) {
      // Only the first 20 characters are traced, keeping the 100000-character case readable; every
      // case has at least one argument, so front() exists.
      SCOPED_TRACE(arguments.front().substr(0, 20));
      Installation with_arguments = installation;
      with_arguments.arguments = arguments;
      const HelperRun run = start(with_arguments);
      fs::remove_all(root_ / "work");
      // The handshake is expected only for exactly one "--protocol=2" on an admitted run that
      // wrote "ready": {"--protocol=2", "--protocol=2"} has two arguments and expects the baseline
      // output, as does any run without /dev/uhid, whose baseline output is empty.
      const bool handshake =
          arguments.size() == 1 && arguments.front() == "--protocol=2" && plain.output == "ready";
      EXPECT_EQ(run.output, handshake ? "rdy02" : plain.output);
      EXPECT_EQ(run.status, plain.status);
      EXPECT_EQ(without_times(run.errors), without_times(plain.errors));
      ASSERT_TRUE(run.log.has_value());
      EXPECT_EQ(without_times(*run.log), without_times(*plain.log));
    }
  }
}

}  // namespace
