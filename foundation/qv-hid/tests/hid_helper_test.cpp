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
#include "test_support.hpp"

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
      ::_exit(hid_helper::serve(UHIDDevice::adopt(UniqueFd(device[0])), input[0], output[1]));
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

}  // namespace
