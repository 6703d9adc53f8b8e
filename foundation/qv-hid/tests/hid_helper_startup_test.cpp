// The start-up sequence, with the system calls replaced. Each case runs the
// whole entry in a forked child, in a fresh working directory, so that the
// real logger starts once per process and writes its file there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "qv-hid/src/bin/hid_helper.hpp"
#include "test_support.hpp"

namespace {

namespace lub = qv_hid::linux::linux_uhid_bindings;
using qv_hid::linux::uhid_device::UHIDDevice;
using qv_log::UniqueFd;

// The identities and the faults of a fake kernel. Plain globals: the calls
// are function pointers, and each case runs in a child of its own.
struct FakeKernel {
  uid_t ruid = 1000, euid = 0, suid = 0;
  gid_t rgid = 1000, egid = 1000, sgid = 1000;
  // A call named here fails with EPERM; one named in `ignored` returns 0 but
  // changes nothing, as a lying kernel or a filter might. `ignored` may also
  // name "setgid-saved", "setresgid-saved" or "setresuid-saved": the call then
  // changes every ID but the saved one.
  std::string_view failing;
  std::string_view ignored;
  // A call named here fails only once the device creation has been asked for.
  std::string_view failing_late;
  std::optional<qv_sys_info::Error> verify_error;
  bool name_accepted = true;
  // The parent that the verification judged, what getppid answers, and, when
  // not 0, what getppid answers once the verification has run (the parent
  // went away during the checks).
  pid_t checked_parent = 4242;
  pid_t parent = 4242;
  pid_t parent_after_checks = 0;
  int device_fd = -1;    // the device end handed to the entry
  bool created = false;  // the device creation was asked for
};
FakeKernel kernel;

int fail_if(std::string_view call) {
  if (kernel.failing == call || (kernel.created && kernel.failing_late == call)) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

hid_helper::System fake_system(int input_fd, int output_fd) {
  return hid_helper::System{
      .getegid = [] { return kernel.egid; },
      .geteuid = [] { return kernel.euid; },
      .getgid = [] { return kernel.rgid; },
      .getuid = [] { return kernel.ruid; },
      .getpid = [] { return ::getpid(); },
      .getppid = [] { return kernel.parent; },
      .seteuid =
          [](uid_t uid) {
            if (fail_if("seteuid") != 0) {
              return -1;
            }
            if (kernel.ignored != "seteuid") {
              kernel.euid = uid;
            }
            return 0;
          },
      .setegid =
          [](gid_t gid) {
            if (fail_if("setegid") != 0) {
              return -1;
            }
            if (kernel.ignored != "setegid") {
              kernel.egid = gid;
            }
            return 0;
          },
      .setgid =
          [](gid_t gid) {
            if (fail_if("setgid") != 0) {
              return -1;
            }
            if (kernel.ignored != "setgid") {
              kernel.rgid = kernel.egid = gid;
              kernel.sgid = kernel.ignored == "setgid-saved" ? kernel.sgid : gid;
            }
            return 0;
          },
      .setresuid =
          [](uid_t r, uid_t e, uid_t s) {
            if (fail_if("setresuid") != 0) {
              return -1;
            }
            if (kernel.ignored != "setresuid") {
              kernel.ruid = r;
              kernel.euid = e;
              kernel.suid = kernel.ignored == "setresuid-saved" ? kernel.suid : s;
            }
            return 0;
          },
      .setresgid =
          [](gid_t r, gid_t e, gid_t s) {
            if (fail_if("setresgid") != 0) {
              return -1;
            }
            if (kernel.ignored != "setresgid") {
              kernel.rgid = r;
              kernel.egid = e;
              kernel.sgid = kernel.ignored == "setresgid-saved" ? kernel.sgid : s;
            }
            return 0;
          },
      .getresuid =
          [](uid_t* r, uid_t* e, uid_t* s) {
            *r = kernel.ruid;
            *e = kernel.euid;
            *s = kernel.suid;
            return fail_if("getresuid");
          },
      .getresgid =
          [](gid_t* r, gid_t* e, gid_t* s) {
            *r = kernel.rgid;
            *e = kernel.egid;
            *s = kernel.sgid;
            return fail_if("getresgid");
          },
      .verify_process_and_parent_permissions =
          [](std::int32_t) -> std::expected<qv_sys_info::process_information::linux::ProcessPaths,
                                            qv_sys_info::Error> {
        if (kernel.parent_after_checks != 0) {
          kernel.parent = kernel.parent_after_checks;
        }
        if (kernel.verify_error.has_value()) {
          return std::unexpected(*kernel.verify_error);
        }
        return qv_sys_info::process_information::linux::ProcessPaths{
            .process = "/usr/lib/brindle/hid_helper",
            .parent = "/usr/lib/brindle/brindle",
            .parent_pid = kernel.checked_parent,
        };
      },
      .parent_name_accepted = [](const std::filesystem::path&) { return kernel.name_accepted; },
      .create_device = [](qv_hid::linux::codec::CreateParams params,
                          const char* path) -> std::expected<UHIDDevice, qv_log::IoError> {
        kernel.created = true;
        if (std::string_view(path) != "/dev/uhid" || kernel.euid != 0) {
          return std::unexpected(qv_log::IoError::from_raw_os_error(EACCES));
        }
        return UHIDDevice::create_on(std::move(params), UniqueFd(kernel.device_fd));
      },
      .input_fd = input_fd,
      .output_fd = output_fd,
  };
}

struct Outcome {
  int status = -1;
  std::string output;  // the parent's standard output
  std::string errors;  // standard error
  std::string log;     // the log file, empty when there is none
  bool log_exists = false;
  bool created = false;  // the device creation was asked for
  // The fake kernel's user and group IDs (real, effective, saved) at the end,
  // which are those the bridge ran with.
  std::array<uid_t, 3> final_uids{};
  std::array<gid_t, 3> final_gids{};
  bool create_written = false;  // the fake device received a create record
  bool device_closed = false;   // the fake device's end saw the end of file
};

// Runs the entry against `setup` in a child, with `adjust` (if any) replacing
// calls of the fake system. Standard input is closed at once, so an admitted
// helper ends its bridge right after the handshake.
Outcome run_entry(const FakeKernel& setup, void (*adjust)(hid_helper::System&) = nullptr,
                  hid_helper::Protocol protocol = hid_helper::Protocol::Classic) {
  char dir_template[] = "/tmp/hid_helper_startup_XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  EXPECT_NE(dir, nullptr);
  int device[2];
  int input[2];
  int output[2];
  int error[2];
  int created[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device), 0);
  EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(error, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(created, O_CLOEXEC), 0);
  ::close(input[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(device[1]);
    ::close(output[0]);
    ::close(error[0]);
    ::close(created[0]);
    ::dup2(error[1], STDERR_FILENO);
    if (::chdir(dir) != 0) {
      ::_exit(90);
    }
    ::unsetenv("QV_LOG_LEVEL");
    ::unsetenv("QV_TLS_DEBUGGING");
    ::unsetenv("QV_LOG_PALETTE");
    kernel = setup;
    kernel.device_fd = device[0];
    hid_helper::System system = fake_system(input[0], output[1]);
    if (adjust != nullptr) {
      adjust(system);
    }
    const int status = hid_helper::helper_main(system, protocol);
    std::string state = kernel.created ? "y" : "n";
    for (const unsigned id :
         {kernel.ruid, kernel.euid, kernel.suid, kernel.rgid, kernel.egid, kernel.sgid}) {
      state += ' ' + std::to_string(id);
    }
    if (::write(created[1], state.data(), state.size()) != static_cast<ssize_t>(state.size())) {
      ::_exit(91);
    }
    ::_exit(status);
  }
  ::close(device[0]);
  ::close(input[0]);
  ::close(output[1]);
  ::close(error[1]);
  ::close(created[1]);
  Outcome outcome;
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  outcome.status = WEXITSTATUS(status);
  outcome.output = read_all(output[0]);
  outcome.errors = read_all(error[0]);
  std::istringstream state(read_all(created[0]));
  std::string created_flag;
  state >> created_flag;
  outcome.created = created_flag == "y";
  for (uid_t& id : outcome.final_uids) {
    state >> id;
  }
  for (gid_t& id : outcome.final_gids) {
    state >> id;
  }
  // The device's end: the create record, if any, then the end of file.
  lub::uhid_event record{};
  ssize_t got = ::read(device[1], &record, sizeof record);
  if (got == sizeof record) {
    outcome.create_written = record.type == lub::UHID_CREATE2;
    got = ::read(device[1], &record, sizeof record);
  }
  outcome.device_closed = got == 0;
  const std::string log_path = std::string(dir) + "/Brindle_rCURRENT.log";
  const int log = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  outcome.log_exists = log >= 0;
  if (log >= 0) {
    outcome.log = read_all(log);
    ::close(log);
  }
  for (const int fd : {device[1], output[0], error[0], created[0]}) {
    ::close(fd);
  }
  ::unlink(log_path.c_str());
  ::rmdir(dir);
  return outcome;
}

// The number of lines in `text` that contain `what`.
std::size_t count_lines_with(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (std::string_view(text).substr(at, end - at).find(what) != std::string_view::npos) {
      ++count;
    }
    at = end + 1;
  }
  return count;
}

constexpr std::array<uid_t, 3> kCallerUids = {1000, 1000, 1000};
constexpr std::array<gid_t, 3> kCallerGids = {1000, 1000, 1000};

TEST(StartUp, AnAdmittedCallerGetsTheDeviceAndTheBridge) {
  const Outcome outcome = run_entry(FakeKernel{});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "ready");
  EXPECT_TRUE(outcome.created);
  EXPECT_TRUE(outcome.device_closed);
  EXPECT_TRUE(outcome.log.starts_with("INFO  ")) << outcome.log;
  EXPECT_NE(outcome.log.find("[ZR:foundation/qv-hid/src/bin/hid_helper:"), std::string::npos);
  EXPECT_NE(outcome.log.find("] initializing HID helper\n"), std::string::npos);
  EXPECT_NE(outcome.log.find("] error running helper: Error { kind: UnexpectedEof, message: "
                             "\"failed to fill whole buffer\" }\n"),
            std::string::npos)
      << outcome.log;
  EXPECT_EQ(count_lines_with(outcome.errors, "initializing HID helper"), 1U)
      << "every record is copied to standard error";
  EXPECT_NE(outcome.errors.find("\x1b[1;38;5;196mERROR\x1b[0m \x1b[1;38;5;196m"), std::string::npos)
      << "in colour: " << outcome.errors;
  EXPECT_NE(outcome.errors.find("] \x1b[1;38;5;196merror running helper: "), std::string::npos);
}

TEST(StartUp, TheBridgeRunsWithNoRootLeftInAnyId) {
  // Started setuid root and setgid root: both are given up for good, saved
  // IDs included, before "ready".
  FakeKernel setup;
  setup.egid = 0;
  setup.sgid = 0;
  const Outcome outcome = run_entry(setup);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "ready");
  EXPECT_EQ(outcome.final_uids, kCallerUids);
  EXPECT_EQ(outcome.final_gids, kCallerGids);
}

// The log with each line's time stamp blanked: two runs differ only there.
std::string without_times(const std::string& log) {
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})");
  return std::regex_replace(log, kTime, "<time>");
}

// Protocol 2 changes the handshake and nothing before it: the same records,
// the same refusals.
TEST(StartUp, TheProtocolReachesOnlyTheBridge) {
  FakeKernel refused;
  refused.name_accepted = false;
  for (const FakeKernel& setup : {FakeKernel{}, refused}) {
    SCOPED_TRACE(setup.name_accepted ? "admitted" : "refused");
    const Outcome classic = run_entry(setup);
    const Outcome two = run_entry(setup, nullptr, hid_helper::Protocol::Two);
    EXPECT_EQ(two.status, classic.status);
    EXPECT_EQ(two.output, setup.name_accepted ? "rdy02" : "");
    EXPECT_EQ(classic.output, setup.name_accepted ? "ready" : "");
    EXPECT_EQ(two.created, classic.created);
    EXPECT_EQ(without_times(two.log), without_times(classic.log));
    EXPECT_EQ(without_times(two.errors), without_times(classic.errors));
    EXPECT_NE(classic.log, "");
  }
}

TEST(StartUp, ANonRootCallerIsRefusedWithTheIdentitiesReadAtStart) {
  FakeKernel setup;
  setup.euid = 1000;
  setup.suid = 1000;
  setup.egid = 1001;
  const Outcome outcome = run_entry(setup);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "");
  EXPECT_FALSE(outcome.created);
  const std::string message =
      "\n                HID helper detected it was not running as root and hence will not be "
      "able to function at all.\n                Permissions found: EUID: 1000, EGID: 1001\n"
      "            \n";
  EXPECT_TRUE(outcome.log.ends_with(message)) << outcome.log;
  EXPECT_NE(outcome.log.find("ERROR "), std::string::npos);
}

TEST(StartUp, AdmissionRefusals) {
  struct Case {
    const char* what;
    std::optional<qv_sys_info::Error> verify_error;
    bool name_accepted;
    std::string_view record;
  };
  const Case cases[] = {
      {"verification fails", qv_sys_info::Error::BinaryPermissions{}, true,
       "] failed to verify HID helper process permissions, aborting: BinaryPermissions\n"},
      {"a file judged is not the one running", qv_sys_info::Error::ExecutableMismatch{4242}, true,
       "] failed to verify HID helper process permissions, aborting: ExecutableMismatch(4242)\n"},
      {"parent name refused", std::nullopt, false,
       "] failed to verify parent binary name, aborting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel setup;
    setup.verify_error = c.verify_error;
    setup.name_accepted = c.name_accepted;
    const Outcome outcome = run_entry(setup);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(outcome.created) << "/dev/uhid must stay untouched";
    EXPECT_TRUE(outcome.log.ends_with(c.record)) << outcome.log;
    EXPECT_EQ(count_lines_with(outcome.log, "aborting"), 1U);
  }
}

TEST(StartUp, AParentThatChangesDuringTheChecksIsRefusedBeforeRoot) {
  // The parent that was checked went away while the checks ran: the helper
  // now belongs to another process (here pid 1), which nobody checked.
  FakeKernel setup;
  setup.parent_after_checks = 1;
  const Outcome outcome = run_entry(setup);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "");
  EXPECT_FALSE(outcome.created) << "/dev/uhid must stay untouched";
  EXPECT_EQ(outcome.final_uids, (std::array<uid_t, 3>{1000, 1000, 0})) << "root was not taken back";
  EXPECT_TRUE(outcome.log.ends_with(
      "] the HID helper's parent changed during the permission checks, aborting: process 4242 "
      "was checked, the parent is now process 1\n"))
      << outcome.log;
  EXPECT_EQ(count_lines_with(outcome.log, "ERROR "), 1U) << outcome.log;
  EXPECT_EQ(count_lines_with(outcome.log, "aborting"), 1U);
}

TEST(StartUp, CheckedPrivilegeCallsRefuseBeforeTheDevice) {
  struct Case {
    std::string_view failing;
    std::string_view ignored;
    std::string_view record;
    bool log_file;  // false: root may still be held, so records go to stderr only
  };
  const Case cases[] = {
      {"seteuid", "",
       "failed to lower the HID helper's privileges, aborting: seteuid(1000) failed: Os { code: 1, "
       "kind: PermissionDenied",
       false},
      {"", "seteuid",
       "failed to lower the HID helper's privileges, aborting: seteuid(1000) left the identity at "
       "0",
       false},
      {"getresuid", "", "failed to lower the HID helper's privileges, aborting: getresuid() failed",
       false},
      {"setegid", "", "failed to lower the HID helper's privileges, aborting: setegid(1000) failed",
       false},
      {"", "setgid",
       "failed to regain root for device creation, aborting: setgid(1000) left the identity at",
       true},
      {"", "setgid-saved",
       "failed to regain root for device creation, aborting: setgid(1000) left the identity at 7",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + std::string(c.ignored));
    FakeKernel setup;
    setup.failing = c.failing;
    setup.ignored = c.ignored;
    setup.sgid = 7;
    const Outcome outcome = run_entry(setup);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(outcome.created) << "/dev/uhid must stay untouched";
    EXPECT_EQ(count_lines_with(outcome.errors, c.record), 1U) << outcome.errors;
    EXPECT_EQ(outcome.log_exists, c.log_file) << outcome.log;
  }
}

TEST(StartUp, RegainingRootThatFailsDropsBackBeforeTheRecord) {
  // seteuid(1000) works, seteuid(0) is refused: the record is made with the
  // effective user lowered again, into the log file.
  const Outcome outcome = run_entry(FakeKernel{}, [](hid_helper::System& system) {
    system.seteuid = [](uid_t uid) {
      if (uid == 0) {
        errno = EPERM;
        return -1;
      }
      kernel.euid = uid;
      return 0;
    };
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(outcome.created);
  EXPECT_EQ(outcome.final_uids[1], 1000U);
  EXPECT_TRUE(
      outcome.log.ends_with("] failed to regain root for device creation, aborting: "
                            "seteuid(0) failed: Os { code: 1, kind: PermissionDenied, "
                            "message: \"Operation not permitted\" }\n"))
      << outcome.log;
}

TEST(StartUp, RootThatCannotBeDroppedForGoodRemovesTheDeviceBeforeReady) {
  // Started with root's group too, so that a group left behind is root's.
  struct Case {
    const char* what;
    std::string_view failing;
    std::string_view ignored;
    std::string_view failing_late;
    std::string_view why;
  };
  const Case cases[] = {
      {"setresgid fails", "setresgid", "", "",
       "setresgid(1000) failed: Os { code: 1, kind: PermissionDenied"},
      {"setresgid changes nothing", "", "setresgid", "", "setresgid(1000) left the identity at 0"},
      {"setresgid keeps the saved group", "", "setresgid-saved", "",
       "setresgid(1000) left the identity at 0"},
      {"getresgid fails", "", "", "getresgid", "getresgid() failed: Os { code: 1"},
      {"setresuid fails", "setresuid", "", "",
       "setresuid(1000) failed: Os { code: 1, kind: PermissionDenied"},
      {"setresuid changes nothing", "", "setresuid", "", "setresuid(1000) left the identity at 0"},
      {"setresuid keeps the saved user", "", "setresuid-saved", "",
       "setresuid(1000) left the identity at 0"},
      {"getresuid fails", "", "", "getresuid", "getresuid() failed: Os { code: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel setup;
    setup.egid = 0;
    setup.sgid = 0;
    setup.failing = c.failing;
    setup.ignored = c.ignored;
    setup.failing_late = c.failing_late;
    const Outcome outcome = run_entry(setup);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "") << "no ready while root can be had";
    EXPECT_TRUE(outcome.create_written);
    EXPECT_TRUE(outcome.device_closed) << "the device must be closed";
    EXPECT_EQ(count_lines_with(outcome.errors,
                               "hid_helper: failed to drop root for good after device creation: " +
                                   std::string(c.why)),
              1U)
        << outcome.errors;
    EXPECT_EQ(outcome.errors.find("error running helper"), std::string::npos) << "no bridge";
  }
}

TEST(StartUp, AFailedDeviceCreationEndsWithoutReadyOrRecord) {
  const Outcome outcome = run_entry(FakeKernel{}, [](hid_helper::System& system) {
    system.create_device = [](qv_hid::linux::codec::CreateParams,
                              const char*) -> std::expected<UHIDDevice, qv_log::IoError> {
      return std::unexpected(qv_log::IoError::from_raw_os_error(ENOENT));
    };
  });
  EXPECT_EQ(outcome.status, hid_helper::kExitCreateFailed);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(count_lines_with(outcome.errors,
                             "hid_helper: failed to create the virtual device on /dev/uhid: Os { "
                             "code: 2, kind: NotFound"),
            1U)
      << outcome.errors;
  EXPECT_EQ(outcome.errors.find("error running helper"), std::string::npos) << "no closing record";
  EXPECT_FALSE(outcome.log.ends_with("aborting\n")) << outcome.log;
}

// The target between "[" and "]" on the first line of `text` that holds `what`.
std::string target_on_line_with(const std::string& text, std::string_view what) {
  const std::size_t at = text.find(what);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t line = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at);
  const std::size_t open = text.find('[', line);
  const std::size_t close = text.find(']', open);
  return open < at && close <= at ? text.substr(open + 1, close - open - 1) : std::string();
}

TEST(StartUp, TheReadmeShowsATargetThatTheHelperWrites) {
  const Outcome outcome = run_entry(FakeKernel{});
  const std::string written = target_on_line_with(outcome.log, "] initializing HID helper");
  ASSERT_FALSE(written.empty()) << outcome.log;
  std::ifstream readme(QV_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme.good());
  std::ostringstream text;
  text << readme.rdbuf();
  EXPECT_EQ(target_on_line_with(text.str(), "] initializing HID helper`"), written)
      << "README's example log line must show the target of the helper's first record";
}

}  // namespace
