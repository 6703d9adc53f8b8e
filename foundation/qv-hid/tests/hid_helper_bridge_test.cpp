// The bridge between the parent and the device, under both protocols, and the
// command line that chooses the protocol.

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

#include "qv-hid/src/bin/hid_helper.hpp"
#include "qv-log/src/facade.hpp"
#include "test_support.hpp"

namespace {

namespace lub = qv_hid::linux::linux_uhid_bindings;
using hid_helper::Protocol;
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

// Reads `count` bytes, fewer if the writer ends or stays silent for five
// seconds: a wrong length prefix shows as a short text, not as a hang.
std::string read_exactly(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count && readable_within(fd, 5000)) {
    const ssize_t n = ::read(fd, out.data() + got, count - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

const char* name_of(Protocol protocol) { return protocol == Protocol::Two ? "Two" : "Classic"; }

// The bridge in a forked child, as in the real process: a SOCK_SEQPACKET pair
// stands in for /dev/uhid, and pipes for standard input, output and error.
class Bridge : public ::testing::Test {
 protected:
  explicit Bridge(Protocol protocol, bool packet_input = false)
      : protocol_(protocol), packet_input_(packet_input) {}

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
                                protocol_));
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
    EXPECT_EQ(read_exactly(parent_out_.get(), 5), protocol_ == Protocol::Two ? "rdy02" : "ready");
  }

  // Reads one response frame of the fixture's protocol and returns its text.
  std::string receive_frame() {
    const std::string prefix = read_exactly(parent_out_.get(), prefix_bytes());
    EXPECT_EQ(prefix.size(), prefix_bytes());
    std::size_t length = 0;
    for (const char byte : prefix) {
      length = length << 8U | static_cast<std::uint8_t>(byte);
    }
    std::string text = read_exactly(parent_out_.get(), length);
    EXPECT_EQ(text.size(), length);
    return text;
  }

  std::size_t prefix_bytes() const { return protocol_ == Protocol::Two ? 2 : 1; }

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

  // The Debug records that every bridge makes before it serves.
  std::string opening_records() const {
    return std::string("DEBUG protocol in use: ") + (protocol_ == Protocol::Two ? "2" : "classic") +
           "\nDEBUG signaling parent that setup is done\n";
  }

  Protocol protocol_;
  bool packet_input_;
  pid_t child_ = -1;
  UniqueFd kernel_;
  UniqueFd parent_in_;
  UniqueFd parent_out_;
  UniqueFd helper_err_;
};

// What both protocols share: request frames, the order of answers, and every
// way the bridge ends.
class EitherProtocol : public Bridge, public ::testing::WithParamInterface<Protocol> {
 protected:
  EitherProtocol() : Bridge(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Bridge, EitherProtocol,
                         ::testing::Values(Protocol::Classic, Protocol::Two),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return std::string(name_of(info.param));
                         });

TEST_P(EitherProtocol, InputReportsGoToTheDeviceUnanswered) {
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
  EXPECT_EQ(read_all(parent_out_.get()), "") << "nothing but the handshake is written for input";
  EXPECT_NE(read_all(helper_err_.get())
                .find("error running helper: Error { kind: UnexpectedEof, message: \"failed to "
                      "fill whole buffer\" }"),
            std::string::npos);
}

TEST_P(EitherProtocol, EachEventRequestIsAnsweredWithOneEventInOrder) {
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

TEST_P(EitherProtocol, AnEventRequestWaitsForTheKernel) {
  expect_ready();
  send({0});
  EXPECT_FALSE(readable_within(parent_out_.get(), 100))
      << "answered before the kernel had an event";
  kernel_sends(event_of_type(lub::UHID_STOP));
  ASSERT_TRUE(readable_within(parent_out_.get(), 5000));
  EXPECT_EQ(receive_frame(), "\"Stop\"");
}

TEST_P(EitherProtocol, EndOfInputInsideAFrameEndsTheBridgeWithoutADeviceWrite) {
  expect_ready();
  send({10, 1, 2, 3});
  parent_in_.reset();
  EXPECT_TRUE(kernel_received().empty());
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "");
}

TEST_P(EitherProtocol, EndOfInputRightAfterTheHandshake) {
  expect_ready();
  parent_in_.reset();
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "");
  EXPECT_TRUE(kernel_received().empty()) << "the device must be closed";
}

TEST_P(EitherProtocol, AParentThatStopsReadingEndsTheBridgeWithoutASignal) {
  expect_ready();
  parent_out_.reset();
  kernel_sends(event_of_type(lub::UHID_START));
  send({0});
  expect_exit(wait_helper(), 0);
  EXPECT_TRUE(kernel_received().empty()) << "the device must be closed";
  EXPECT_NE(read_all(helper_err_.get()).find("kind: BrokenPipe"), std::string::npos);
}

TEST_P(EitherProtocol, AFailedDeviceWriteEndsTheBridge) {
  expect_ready();
  ::shutdown(kernel_.get(), SHUT_RD);
  send({2, 1, 2});
  expect_exit(wait_helper(), 0);
  EXPECT_NE(read_all(helper_err_.get()).find("error running helper: Os {"), std::string::npos);
}

TEST_P(EitherProtocol, AnUndecodableRecordStopsWithReadError) {
  expect_ready();
  kernel_sends(event_of_type(lub::UHID_CREATE2));
  send({0});
  expect_exit(wait_helper(), 101);
  EXPECT_EQ(read_all(parent_out_.get()), "") << "no frame for a failed read";
  EXPECT_EQ(read_all(helper_err_.get()),
            opening_records() + "read error!: UnsupportedEventType(11)\n")
      << "and no closing record";
  EXPECT_TRUE(kernel_received().empty()) << "the device must be closed";
}

TEST_P(EitherProtocol, AFailedDeviceReadStopsWithReadError) {
  expect_ready();
  kernel_.reset();
  send({0});
  expect_exit(wait_helper(), 101);
  EXPECT_EQ(read_all(parent_out_.get()), "");
  EXPECT_EQ(read_all(helper_err_.get()),
            opening_records() +
                "read error!: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole "
                "buffer\" })\n");
}

// Standard input as a message-based channel: a read takes at most one batch
// (one send) and drops whatever of it does not fit, so the reports arrive
// whole only if every batch is taken by a single read, also once the buffer
// has been filled and emptied many times over.
class BridgeOnPackets : public Bridge {
 protected:
  BridgeOnPackets() : Bridge(Protocol::Classic, /*packet_input=*/true) {}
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

class ClassicBridge : public Bridge {
 protected:
  ClassicBridge() : Bridge(Protocol::Classic) {}
};

TEST_F(ClassicBridge, AnOversizedEventIsDroppedAndTheNextOneAnswers) {
  expect_ready();
  kernel_sends(output_report(Bytes(65, 200)));
  kernel_sends(event_of_type(lub::UHID_CLOSE));
  send({0});
  EXPECT_EQ(receive_frame(), "\"Close\"");
  parent_in_.reset();
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "");
  const std::string errors = read_all(helper_err_.get());
  EXPECT_NE(errors.find("ERROR dropped a device event: its JSON text of 277 bytes does not fit a "
                        "response frame of at most 255 bytes\n"),
            std::string::npos)
      << errors;
}

TEST_F(ClassicBridge, TheLongestFramedEventPasses) {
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

class ProtocolTwoBridge : public Bridge {
 protected:
  ProtocolTwoBridge() : Bridge(Protocol::Two) {}
};

// The texts that the classic protocol drops, and the longest one the kernel
// can cause, arrive whole; the two length bytes are checked as bytes.
TEST_F(ProtocolTwoBridge, EveryEventArrivesWholeBehindTwoLengthBytes) {
  struct Case {
    const char* what;
    Bytes report;  // report number first
    std::size_t text_length;
    std::array<std::uint8_t, 2> prefix;
  };
  Bytes full(lub::UHID_DATA_MAX, 255);  // a 4096-byte report, every data byte 255
  full[0] = 0;
  Bytes letters(65, 0);  // a 64-byte report of the letters d..z, 100 to 122
  for (std::size_t i = 1; i < letters.size(); ++i) {
    letters[i] = static_cast<std::uint8_t>('d' + i % 23);
  }
  const Case cases[] = {
      {"a 64-byte report of bytes 100 or more", letters, 277, {0x01, 0x15}},
      {"a 4096-byte report of bytes 255", full, 16401, {0x40, 0x11}},
      {"the report number alone", {0}, 22, {0x00, 0x16}},
  };
  expect_ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel_sends(output_report(c.report));
    send({0});
    const std::string prefix = read_exactly(parent_out_.get(), 2);
    EXPECT_EQ(prefix, std::string(c.prefix.begin(), c.prefix.end()));
    const std::string text = read_exactly(parent_out_.get(), c.text_length);
    std::string expected = "{\"Output\":{\"data\":[";
    for (std::size_t i = 1; i < c.report.size(); ++i) {
      expected += (i == 1 ? "" : ",") + std::to_string(c.report[i]);
    }
    expected += "]}}";
    EXPECT_EQ(text, expected);
  }
  parent_in_.reset();
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "") << "one frame per request, nothing else";
  EXPECT_EQ(read_all(helper_err_.get()).find("ERROR dropped"), std::string::npos)
      << "nothing is dropped";
}

// A parent that mistakes the new framing for its requests too, and writes two
// length bytes, gets what any parent gets for those bytes: 0 asks for an event,
// 3 hands over the next three bytes as a report.
TEST_F(ProtocolTwoBridge, RequestsAreClassicFramesWhateverTheParentMeant) {
  expect_ready();
  kernel_sends(event_of_type(lub::UHID_START));
  send({0x00, 0x03, 'r', 'd', 'y'});
  EXPECT_EQ(receive_frame(), "\"Start\"");
  parent_in_.reset();
  EXPECT_EQ(kernel_received(), std::vector<Bytes>{Bytes({'r', 'd', 'y'})});
  expect_exit(wait_helper(), 0);
  EXPECT_EQ(read_all(parent_out_.get()), "");
}

TEST(ProtocolFromArgs, OnlyTheExactSingleArgumentAsksForProtocolTwo) {
  const std::string long_argument = "--protocol=2" + std::string(1 << 20, '2');
  struct Case {
    const char* what;
    std::vector<const char*> arguments;  // after the program's name
    Protocol expected;
  };
  const Case cases[] = {
      {"no argument", {}, Protocol::Classic},
      {"the argument", {"--protocol=2"}, Protocol::Two},
      {"another version", {"--protocol=3"}, Protocol::Classic},
      {"version 1", {"--protocol=1"}, Protocol::Classic},
      {"a longer text", {"--protocol=2x"}, Protocol::Classic},
      {"a leading zero", {"--protocol=02"}, Protocol::Classic},
      {"a trailing blank", {"--protocol=2 "}, Protocol::Classic},
      {"a trailing line end", {"--protocol=2\n"}, Protocol::Classic},
      {"a leading blank", {" --protocol=2"}, Protocol::Classic},
      {"one dash", {"-protocol=2"}, Protocol::Classic},
      {"upper case", {"--PROTOCOL=2"}, Protocol::Classic},
      {"a shorter text", {"--protocol="}, Protocol::Classic},
      {"a separate value", {"--protocol", "2"}, Protocol::Classic},
      {"twice", {"--protocol=2", "--protocol=2"}, Protocol::Classic},
      {"another argument after it", {"--protocol=2", "x"}, Protocol::Classic},
      {"another argument before it", {"x", "--protocol=2"}, Protocol::Classic},
      {"an empty argument", {""}, Protocol::Classic},
      {"an empty argument after it", {"--protocol=2", ""}, Protocol::Classic},
      {"a megabyte long", {long_argument.c_str()}, Protocol::Classic},
      {"not UTF-8", {"--protocol=\xff\xfe"}, Protocol::Classic},
      {"a lone continuation byte", {"--protocol=2\x80"}, Protocol::Classic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> argv = {"/usr/libexec/brindle/hid_helper"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;
    EXPECT_EQ(hid_helper::protocol_from_args(argc, argv.data()), c.expected);
  }
}

// A program may be started with no arguments at all, not even its name.
TEST(ProtocolFromArgs, AnEmptyOrBrokenArgumentVectorIsClassic) {
  const char* const empty[] = {nullptr};
  EXPECT_EQ(hid_helper::protocol_from_args(0, empty), Protocol::Classic);
  const char* const cut_short[] = {"hid_helper", nullptr, nullptr};
  EXPECT_EQ(hid_helper::protocol_from_args(2, cut_short), Protocol::Classic);
  EXPECT_EQ(hid_helper::protocol_from_args(2, nullptr), Protocol::Classic);
}

}  // namespace
