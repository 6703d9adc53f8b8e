#include "qv-hid/src/bin/hid_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "qv-log/src/facade.hpp"

namespace {

namespace lub = qv_hid::linux::linux_uhid_bindings;
using qv_hid::linux::uhid_device::UHIDDevice;
using qv_log::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

// Writes each record's target and message to standard error, so that the
// test can see the records the bridge makes in its child process.
class StderrLogger final : public qv_log::Logger {
 public:
  bool enabled(qv_log::Level, std::string_view) const override { return true; }
  void log(const qv_log::Record& record) override {
    std::string line(qv_log::level_name(record.level));
    line += ' ';
    line += record.message;
    line += '\n';
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
      return;  // nowhere left to report it
    }
  }
  void flush() override {}
};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

bool readable_within(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) == 1;
}

// The bridge in a forked child, as in the real process: a SOCK_SEQPACKET pair
// stands in for /dev/uhid, and pipes for standard input, output and error.
class Bridge : public ::testing::Test {
 protected:
  explicit Bridge(bool packet_input = false) : packet_input_(packet_input) {}

  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    int device[2];
    int input[2];
    int output[2];
    int error[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device), 0);
    if (packet_input_) {
      // Both ends are alike; input[1] stays the parent's, as with the pipe.
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, input), 0);
    } else {
      ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    }
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(error, O_CLOEXEC), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::close(device[1]);
      ::close(input[1]);
      ::close(output[0]);
      ::close(error[0]);
      ::dup2(error[1], STDERR_FILENO);
      // Restore the default so the test shows that the helper ignores it.
      std::signal(SIGPIPE, SIG_DFL);
      static StderrLogger logger;
      qv_log::testing::replace_logger(&logger);
      qv_log::set_max_level(qv_log::LevelFilter::Trace);
      if (!hid_helper::ignore_broken_pipe()) {
        ::_exit(90);
      }
      ::_exit(hid_helper::serve(UHIDDevice::adopt(UniqueFd(device[0])), input[0], output[1],
                                hid_helper::Protocol::Classic));
    }
    ::close(device[0]);
    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    kernel_.reset(device[1]);
    parent_in_.reset(input[1]);
    parent_out_.reset(output[0]);
    helper_err_.reset(error[0]);
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  void send(const Bytes& bytes) {
    ASSERT_EQ(::write(parent_in_.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  void expect_ready() {
    char ready[5];
    ASSERT_EQ(::read(parent_out_.get(), ready, 5), 5);
    ASSERT_EQ(std::string_view(ready, 5), "ready");
  }

  // Reads one response frame and returns its text.
  std::string receive_frame() {
    std::uint8_t length = 0;
    EXPECT_EQ(::read(parent_out_.get(), &length, 1), 1);
    std::string text(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::read(parent_out_.get(), text.data() + got, length - got);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, length);
    return text;
  }

  void kernel_sends(const lub::uhid_event& record) {
    ASSERT_EQ(::write(kernel_.get(), &record, sizeof record), static_cast<ssize_t>(sizeof record));
  }

  static lub::uhid_event event_of_type(std::uint32_t type) {
    lub::uhid_event record{};
    record.type = type;
    return record;
  }

  static lub::uhid_event output_report(const Bytes& report) {
    lub::uhid_event record = event_of_type(lub::UHID_OUTPUT);
    record.u.output.rtype = lub::UHID_OUTPUT_REPORT;
    record.u.output.size = static_cast<std::uint16_t>(report.size());
    std::memcpy(record.u.output.data, report.data(), report.size());
    return record;
  }

  // Every input record the device received, up to the device's closing.
  std::vector<Bytes> kernel_received() {
    std::vector<Bytes> reports;
    lub::uhid_event record{};
    while (::read(kernel_.get(), &record, sizeof record) == sizeof record) {
      EXPECT_EQ(record.type, lub::UHID_INPUT2);
      const std::uint8_t* data = record.u.input2.data;
      reports.emplace_back(data, data + record.u.input2.size);
    }
    return reports;
  }

  // Waits for the child and returns its wait status.
  int wait_helper() {
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = -1;
    return status;
  }

  void expect_exit(int status, int code) {
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), code);
  }

  bool packet_input_;
  pid_t child_ = -1;
  UniqueFd kernel_;
  UniqueFd parent_in_;
  UniqueFd parent_out_;
  UniqueFd helper_err_;
};

TEST_F(Bridge, InputReportsGoToTheDeviceUnanswered) {
  expect_ready();
  Bytes frames;
  for (const std::size_t length : {std::size_t{1}, std::size_t{64}, std::size_t{255}}) {
    frames.push_back(static_cast<std::uint8_t>(length));
    for (std::size_t i = 0; i < length; ++i) {
      frames.push_back(static_cast<std::uint8_t>(i + length));
    }
  }
  send(frames);  // several frames in one write
  parent_in_.reset();
  const std::vector<Bytes> received = kernel_received();
  ASSERT_EQ(received.size(), 3U);
  std::size_t at = 0;
  for (const Bytes& report : received) {
    const std::size_t length = frames[at];
    EXPECT_EQ(report, Bytes(frames.begin() + static_cast<long>(at) + 1,
                            frames.begin() + static_cast<long>(at + 1 + length)));
    at += 1 + length;
  }
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "") << "nothing but ready is ever written for input";
  EXPECT_NE(read_all(helper_err_.get())
                .find("error running helper: Error { kind: UnexpectedEof, message: \"failed to "
                      "fill whole buffer\" }"),
            std::string::npos);
}

// Standard input as a message-based channel: a read takes at most one batch
// (one send) and drops whatever of it does not fit, so the reports arrive
// whole only if every batch is taken by a single read, also once the buffer
// has been filled and emptied many times over.
class BridgeOnPackets : public Bridge {
 protected:
  BridgeOnPackets() : Bridge(/*packet_input=*/true) {}
};

TEST_F(BridgeOnPackets, EachBatchOfFramesIsTakenByOneRead) {
  expect_ready();
  constexpr std::size_t kBatches = 40;
  constexpr std::array<std::size_t, 3> kLengths = {64, 1, 255};
  std::vector<Bytes> sent;
  for (std::size_t batch = 0; batch < kBatches; ++batch) {
    Bytes frames;
    for (const std::size_t length : kLengths) {
      Bytes report(length);
      for (std::size_t i = 0; i < length; ++i) {
        report[i] = static_cast<std::uint8_t>(batch * 7 + i);
      }
      frames.push_back(static_cast<std::uint8_t>(length));
      frames.insert(frames.end(), report.begin(), report.end());
      sent.push_back(std::move(report));
    }
    send(frames);
  }
  parent_in_.reset();
  const std::vector<Bytes> received = kernel_received();
  ASSERT_EQ(received.size(), sent.size());
  const auto differs = std::mismatch(received.begin(), received.end(), sent.begin()).first;
  EXPECT_EQ(differs - received.begin(), std::ssize(sent)) << "the first report that differs";
  expect_exit(wait_helper(), 0);
}

TEST_F(Bridge, EachEventRequestIsAnsweredWithOneEventInOrder) {
  expect_ready();
  kernel_sends(event_of_type(lub::UHID_START));
  kernel_sends(event_of_type(lub::UHID_OPEN));
  Bytes zeros(65, 0);
  kernel_sends(output_report(zeros));
  kernel_sends(output_report({0, 1, 2, 255}));
  kernel_sends(event_of_type(lub::UHID_GET_REPORT));
  kernel_sends(event_of_type(lub::UHID_CLOSE));

  send({0});
  EXPECT_EQ(receive_frame(), "\"Start\"");
  send({0, 0});
  EXPECT_EQ(receive_frame(), "\"Open\"");
  const std::string zeros_text = receive_frame();
  EXPECT_EQ(zeros_text.size(), 149U);
  EXPECT_EQ(zeros_text.substr(0, 22), "{\"Output\":{\"data\":[0,0");
  send({0, 0, 0});
  EXPECT_EQ(receive_frame(), "{\"Output\":{\"data\":[1,2,255]}}");
  EXPECT_EQ(receive_frame(), "\"GetReport\"");
  EXPECT_EQ(receive_frame(), "\"Close\"");
  parent_in_.reset();
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "");
}

TEST_F(Bridge, AnEventRequestWaitsForTheKernel) {
  expect_ready();
  send({0});
  EXPECT_FALSE(readable_within(parent_out_.get(), 100))
      << "answered before the kernel had an event";
  kernel_sends(event_of_type(lub::UHID_STOP));
  ASSERT_TRUE(readable_within(parent_out_.get(), 5000));
  EXPECT_EQ(receive_frame(), "\"Stop\"");
}

TEST_F(Bridge, AnOversizedEventIsDroppedAndTheNextOneAnswers) {
  expect_ready();
  kernel_sends(output_report(Bytes(65, 200)));
  kernel_sends(event_of_type(lub::UHID_CLOSE));
  send({0});
  EXPECT_EQ(receive_frame(), "\"Close\"");
  parent_in_.reset();
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "");
  const std::string errors = read_all(helper_err_.get());
  EXPECT_NE(errors.find("ERROR dropped a device event: its JSON text of 277 bytes"),
            std::string::npos)
      << errors;
}

TEST_F(Bridge, TheLongestFramedEventPasses) {
  expect_ready();
  // 58 bytes of 255 after the report number: a 253-byte text, the longest that
  // any 58-byte report can give.
  Bytes report(59, 255);
  report[0] = 0;
  kernel_sends(output_report(report));
  send({0});
  const std::string text = receive_frame();
  EXPECT_EQ(text.size(), 253U);
  EXPECT_EQ(text.substr(0, 22), "{\"Output\":{\"data\":[255");
  EXPECT_EQ(text.substr(text.size() - 10), "255,255]}}");
}

TEST_F(Bridge, EndOfInputInsideAFrameEndsTheBridgeWithoutADeviceWrite) {
  expect_ready();
  send({10, 1, 2, 3});
  parent_in_.reset();
  EXPECT_TRUE(kernel_received().empty());
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "");
}

TEST_F(Bridge, EndOfInputRightAfterReady) {
  expect_ready();
  parent_in_.reset();
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "");
  EXPECT_TRUE(kernel_received().empty()) << "the device must be closed";
}

TEST_F(Bridge, AParentThatStopsReadingEndsTheBridgeWithoutASignal) {
  expect_ready();
  parent_out_.reset();
  kernel_sends(event_of_type(lub::UHID_START));
  send({0});
  expect_exit(wait_helper(), 0);
  EXPECT_TRUE(kernel_received().empty()) << "the device must be closed";
  EXPECT_NE(read_all(helper_err_.get()).find("kind: BrokenPipe"), std::string::npos);
}

TEST_F(Bridge, AFailedDeviceWriteEndsTheBridge) {
  expect_ready();
  ::shutdown(kernel_.get(), SHUT_RD);
  send({2, 1, 2});
  expect_exit(wait_helper(), 0);
  EXPECT_NE(read_all(helper_err_.get()).find("error running helper: Os {"), std::string::npos);
}

TEST_F(Bridge, AnUndecodableRecordStopsWithReadError) {
  expect_ready();
  kernel_sends(event_of_type(lub::UHID_CREATE2));
  send({0});
  expect_exit(wait_helper(), 101);
  EXPECT_EQ(read_all(parent_out_.get()), "") << "no frame for a failed read";
  const std::string errors = read_all(helper_err_.get());
  EXPECT_EQ(errors,
            "DEBUG protocol in use: classic\n"
            "DEBUG signaling parent that setup is done\n"
            "read error!: UnsupportedEventType(11)\n")
      << "and no closing record";
  EXPECT_TRUE(kernel_received().empty()) << "the device must be closed";
}

TEST_F(Bridge, AFailedDeviceReadStopsWithReadError) {
  expect_ready();
  kernel_.reset();
  send({0});
  expect_exit(wait_helper(), 101);
  EXPECT_EQ(read_all(parent_out_.get()), "");
  EXPECT_EQ(read_all(helper_err_.get()),
            "DEBUG protocol in use: classic\n"
            "DEBUG signaling parent that setup is done\n"
            "read error!: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole "
            "buffer\" })\n");
}

TEST(DeviceIdentity, TheFixedFidoIdentity) {
  const auto params = hid_helper::device_identity();
  EXPECT_EQ(params.name, "Brindle-HID");
  EXPECT_EQ(params.phys, "");
  EXPECT_EQ(params.uniq, "");
  EXPECT_EQ(params.bus, qv_hid::linux::codec::Bus::USB);
  EXPECT_EQ(params.vendor, 0x2498U);
  EXPECT_EQ(params.product, 0x1881U);
  EXPECT_EQ(params.version, 0U);
  EXPECT_EQ(params.country, 0U);
  const Bytes descriptor = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00,
                            0x25, 0xFF, 0x95, 0x40, 0x75, 0x08, 0x81, 0x02, 0x09, 0x21, 0x15,
                            0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
  EXPECT_EQ(params.rd_data, descriptor);
}

// ---------------------------------------------------------------------------
// The start-up sequence, with the system calls replaced. Each case runs the
// whole entry in a forked child, in a fresh working directory, so that the
// real logger starts once per process and writes its file there.

namespace startup {

// The identities and the faults of a fake kernel. Plain globals: the calls
// are function pointers, and each case runs in a child of its own.
struct FakeKernel {
  uid_t ruid = 1000, euid = 0, suid = 0;
  gid_t rgid = 1000, egid = 1000, sgid = 1000;
  // A call named here fails with EPERM; one named in `ignored` returns 0 but
  // changes nothing, as a lying kernel or a filter might.
  std::string_view failing;
  std::string_view ignored;
  bool verified = true;
  bool name_accepted = true;
  int device_fd = -1;    // the device end handed to the entry
  bool created = false;  // the device creation was asked for
};
FakeKernel kernel;

int fail_if(std::string_view call) {
  if (kernel.failing == call) {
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
        if (!kernel.verified) {
          return std::unexpected(qv_sys_info::Error::BinaryPermissions{});
        }
        return qv_sys_info::process_information::linux::ProcessPaths{"/usr/lib/brindle/hid_helper",
                                                                     "/usr/lib/brindle/brindle"};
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
  bool created = false;         // the device creation was asked for
  uid_t final_euid = 0;         // the fake kernel's effective user at the end
  bool create_written = false;  // the fake device received a create record
  bool device_closed = false;   // the fake device's end saw the end of file
};

// Runs the entry against `setup` in a child, with `adjust` (if any) replacing
// calls of the fake system. Standard input is closed at once, so an admitted
// helper ends its bridge right after "ready".
Outcome run_entry(const FakeKernel& setup, void (*adjust)(hid_helper::System&) = nullptr) {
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
    const int status = hid_helper::helper_main(system);
    const std::string state = (kernel.created ? "y " : "n ") + std::to_string(kernel.euid);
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
  const std::string state = read_all(created[0]);
  outcome.created = state.starts_with("y ");
  outcome.final_euid = static_cast<uid_t>(std::stoul(state.substr(2)));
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
    bool verified;
    bool name_accepted;
    std::string_view record;
  };
  const Case cases[] = {
      {"verification fails", false, true,
       "] failed to verify HID helper process permissions, aborting: BinaryPermissions\n"},
      {"parent name refused", true, false, "] failed to verify parent binary name, aborting\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel setup;
    setup.verified = c.verified;
    setup.name_accepted = c.name_accepted;
    const Outcome outcome = run_entry(setup);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_FALSE(outcome.created) << "/dev/uhid must stay untouched";
    EXPECT_TRUE(outcome.log.ends_with(c.record)) << outcome.log;
    EXPECT_EQ(count_lines_with(outcome.log, "aborting"), 1U);
  }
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
  EXPECT_EQ(outcome.final_euid, 1000U);
  EXPECT_TRUE(
      outcome.log.ends_with("] failed to regain root for device creation, aborting: "
                            "seteuid(0) failed: Os { code: 1, kind: PermissionDenied, "
                            "message: \"Operation not permitted\" }\n"))
      << outcome.log;
}

TEST(StartUp, AFinalLoweringThatFailsRemovesTheDeviceBeforeReady) {
  // Every lowering to 1000 after root has been regained is ignored.
  const Outcome outcome = run_entry(FakeKernel{}, [](hid_helper::System& system) {
    system.seteuid = [](uid_t uid) {
      static bool regained = false;
      regained = regained || uid == 0;
      if (!regained || uid == 0) {
        kernel.euid = uid;
      }
      return 0;
    };
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "") << "no ready with root rights";
  EXPECT_TRUE(outcome.create_written);
  EXPECT_TRUE(outcome.device_closed) << "the device must be closed";
  EXPECT_EQ(
      count_lines_with(outcome.errors, "failed to lower the effective user after device creation"),
      1U)
      << outcome.errors;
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

}  // namespace startup

}  // namespace
