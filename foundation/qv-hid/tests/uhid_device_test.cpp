/*
 * Tests UHIDDevice over a connected SOCK_SEQPACKET socket pair: the fixture hands one end to the
 * device and plays the kernel on the other, reading and writing whole uhid_event records. The
 * tests check creation, input reports, the decoding of records read back, and how write errors,
 * EINTR and end of file come back to the caller. Creation must write exactly one CREATE2 record,
 * pass write errors through, and refuse oversized parameters before writing anything. Each input
 * report must become one INPUT2 record. A SIGALRM timer without SA_RESTART interrupts blocked
 * calls, which shows that writes report Interrupted while reads are retried.
 */
#include "qv-hid/src/linux/uhid_device.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace qv_hid::linux;
using qv_hid::linux::uhid_device::UHIDDevice;
using qv_log::ErrorKind;
using qv_log::UniqueFd;
namespace lub = qv_hid::linux::linux_uhid_bindings;

// Parameters that fit a create record: an 11-character name, empty phys and uniq, and a one-byte
// report descriptor. Tests change one field of this base.
codec::CreateParams params() {
  return codec::CreateParams{.name = "Brindle-HID",
                             .phys = "",
                             .uniq = "",
                             .rd_data = {0xC0},
                             .bus = codec::Bus::USB,
                             .vendor = 1,
                             .product = 2,
                             .version = 0,
                             .country = 0};
}

// A SOCK_SEQPACKET pair standing in for /dev/uhid: like the kernel, it hands
// out one whole record per read. `device` goes to the code under test, `kernel`
// plays the kernel's side.
class FakeUhid : public ::testing::Test {
 protected:
  // Runs before each test, and is called once more by hand in the end-of-file test; resetting both
  // members there closes any old descriptors before the new pair is taken.
  void SetUp() override {
    // Writes to a closed peer must fail with EPIPE rather than kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    // SOCK_CLOEXEC keeps these descriptors out of any program the test process executes.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    device_end_.reset(fds[0]);
    kernel_.reset(fds[1]);
  }

  // Moves device_end_ into the device, so afterwards the test uses only kernel_.
  UHIDDevice adopt() { return UHIDDevice::adopt(std::move(device_end_)); }

  // A `size` below the full record writes a truncated record, which the seqpacket socket delivers
  // as one short message.
  void send_record(const lub::uhid_event& record, std::size_t size = sizeof(lub::uhid_event)) {
    ASSERT_EQ(::write(kernel_.get(), &record, size), static_cast<ssize_t>(size));
  }

  // One read takes exactly one record; a record of another length fails the expectation, but the
  // test goes on with what was read.
  lub::uhid_event receive_record() {
    lub::uhid_event record{};
    EXPECT_EQ(::read(kernel_.get(), &record, sizeof record), static_cast<ssize_t>(sizeof record));
    return record;
  }

  // Every byte of the payload stays zero; only the type is set.
  static lub::uhid_event record_of_type(std::uint32_t type) {
    lub::uhid_event record{};
    record.type = type;
    return record;
  }

  UniqueFd device_end_;
  UniqueFd kernel_;
};

// The name comparison covers 12 bytes, so the zero after the 11 characters is checked too; rd_size
// counts the single descriptor byte.
TEST_F(FakeUhid, CreateWritesOneWholeCreateRecord) {
  auto device = UHIDDevice::create_on(params(), std::move(device_end_));
  ASSERT_TRUE(device) << qv_log::to_loggable_string(device.error());
  const lub::uhid_event record = receive_record();
  EXPECT_EQ(record.type, lub::UHID_CREATE2);
  EXPECT_EQ(std::memcmp(record.u.create2.name, "Brindle-HID", 12), 0);
  EXPECT_EQ(record.u.create2.rd_size, 1U);
}

// Closing the kernel's end first makes the create write fail with EPIPE (SIGPIPE is ignored), and
// create_on must hand back that raw OS error.
TEST_F(FakeUhid, CreateRefusedByTheKernelReturnsTheWriteError) {
  kernel_.reset();
  const auto device = UHIDDevice::create_on(params(), std::move(device_end_));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().raw_os_error(), EPIPE);
}

TEST_F(FakeUhid, CreateWithParametersThatDoNotFitWritesNothing) {
  codec::CreateParams too_long = params();
  // The test expects a 129-character name not to fit, so creation must fail with InvalidInput
  // before any write.
  too_long.name.assign(129, 'x');
  const auto device = UHIDDevice::create_on(std::move(too_long), std::move(device_end_));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), ErrorKind::InvalidInput);
  // The descriptor was closed with the failed creation: the peer sees the end.
  char byte = 0;
  // A 0-byte read also shows that no record was queued before the close, since a queued record
  // would be read first.
  EXPECT_EQ(::read(kernel_.get(), &byte, 1), 0);
}

TEST(CreateWithPath, OpenAndWriteFailures) {
  // The parent directory is missing, so the open itself fails with ENOENT, which maps to NotFound.
  const auto missing = UHIDDevice::create_with_path(params(), "/nonexistent/uhid");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  // /dev/full opens for writing and refuses every write, as the kernel refuses
  // a create request.
  const auto refused = UHIDDevice::create_with_path(params(), "/dev/full");
  ASSERT_FALSE(refused);
  // Writes to /dev/full fail with ENOSPC, which maps to StorageFull.
  EXPECT_EQ(refused.error().kind(), ErrorKind::StorageFull);
}

TEST_F(FakeUhid, SendInputWritesOneInputRecordPerReport) {
  UHIDDevice device = adopt();
  // Each report is filled with its own length, so a record carrying another report's bytes fails
  // the memcmp.
  for (const std::size_t length : {std::size_t{1}, std::size_t{64}, std::size_t{255}}) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> report(length, static_cast<std::uint8_t>(length));
    const auto sent = device.send_input(report);
    ASSERT_TRUE(sent);
    // send_input returns the bytes written: always the whole fixed-size record, whatever the
    // report length.
    EXPECT_EQ(*sent, sizeof(lub::uhid_event));
    const lub::uhid_event record = receive_record();
    EXPECT_EQ(record.type, lub::UHID_INPUT2);
    EXPECT_EQ(record.u.input2.size, length);
    EXPECT_EQ(std::memcmp(record.u.input2.data, report.data(), length), 0);
  }
}

TEST_F(FakeUhid, SendInputReturnsTheWriteError) {
  UHIDDevice device = adopt();
  // The peer closes before the send, so the write fails with EPIPE, reported as BrokenPipe.
  kernel_.reset();
  const std::uint8_t report[] = {1};
  const auto sent = device.send_input(report);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::BrokenPipe);
}

// An empty handler: SIGALRM then interrupts a blocked call instead of ending the process through
// the default action.
void on_alarm(int /*signal*/) {}

// Installs a handler for SIGALRM without SA_RESTART, so that a blocked call
// returns EINTR, and arms a one-shot timer.
class InterruptingTimer {
 public:
  // sa_flags of 0 leaves out SA_RESTART. With it_interval zero the timer fires once, and since
  // only tv_usec is set, `microseconds` must stay below one second.
  explicit InterruptingTimer(long microseconds) {
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous_);
    itimerval timer{};
    timer.it_value.tv_usec = microseconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  // The timer is disarmed before the old handler returns, so a late SIGALRM cannot reach a default
  // action that would end the process.
  ~InterruptingTimer() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  InterruptingTimer(const InterruptingTimer&) = delete;
  InterruptingTimer& operator=(const InterruptingTimer&) = delete;

 private:
  // The SIGALRM action in place before the constructor ran; the destructor puts it back.
  struct sigaction previous_ {};
};

TEST_F(FakeUhid, InterruptedSendInputIsNotRetried) {
  // Fill the socket so that the next write blocks.
  const lub::uhid_event filler = record_of_type(lub::UHID_INPUT2);
  // Non-blocking only while filling: the loop stops with EAGAIN once the socket buffer is full,
  // and restoring the flags makes the device's next write block.
  const int flags = ::fcntl(device_end_.get(), F_GETFL);
  ASSERT_EQ(::fcntl(device_end_.get(), F_SETFL, flags | O_NONBLOCK), 0);
  while (::write(device_end_.get(), &filler, sizeof filler) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(device_end_.get(), F_SETFL, flags), 0);

  UHIDDevice device = adopt();
  // 20,000 µs is 20 ms. The alarm interrupts the blocked write, and the Interrupted result shows
  // it was not retried; a retry would stay blocked, since nothing reads the kernel end.
  const InterruptingTimer timer(20'000);
  const std::uint8_t report[] = {1, 2, 3};
  const auto sent = device.send_input(report);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::Interrupted);
}

TEST_F(FakeUhid, InterruptedReadIsRetried) {
  UHIDDevice device = adopt();
  // The record arrives well after the timer has interrupted the blocked read.
  std::thread kernel([this] {
    // 200 ms is ten times the 20 ms timer, so read_event is already blocked when SIGALRM arrives
    // and must retry to receive the OPEN record.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_record(record_of_type(lub::UHID_OPEN));
  });
  // optional because the result is assigned inside the timer's scope but checked only after the
  // timer has been disarmed.
  std::optional<std::expected<codec::OutputEvent, codec::StreamError>> event;
  {
    const InterruptingTimer timer(20'000);
    event = device.read_event();
  }
  // Joined before the assertions; a failing ASSERT returns early, and destroying a joinable thread
  // would call std::terminate.
  kernel.join();
  ASSERT_TRUE(*event);
  EXPECT_EQ(**event, codec::OutputEvent{codec::OutputEvent::Open{}});
}

TEST_F(FakeUhid, ReadEventDecodesRecordsInOrder) {
  UHIDDevice device = adopt();
  send_record(record_of_type(lub::UHID_START));
  lub::uhid_event output = record_of_type(lub::UHID_OUTPUT);
  // The record claims 3 bytes with only the second one set, so the report must be exactly 0, 0x42,
  // 0. START's zeroed payload decodes as Start{0}.
  output.u.output.size = 3;
  output.u.output.rtype = lub::UHID_OUTPUT_REPORT;
  output.u.output.data[1] = 0x42;
  send_record(output);

  auto first = device.read_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, codec::OutputEvent{codec::OutputEvent::Start{0}});
  auto second = device.read_event();
  ASSERT_TRUE(second);
  EXPECT_EQ(
      *second,
      (codec::OutputEvent{codec::OutputEvent::Output{std::vector<std::uint8_t>{0, 0x42, 0}}}));
}

TEST_F(FakeUhid, AnUndecodableRecordConsumesOnlyItself) {
  UHIDDevice device = adopt();
  send_record(record_of_type(lub::UHID_CREATE2));
  send_record(record_of_type(lub::UHID_CLOSE));
  // The CREATE2 record fails to decode; the CLOSE read next still decodes, which shows the failure
  // consumed only the one record.
  const auto bad = device.read_event();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), codec::StreamError{codec::StreamError::UnsupportedEventType{11}});
  const auto next = device.read_event();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, codec::OutputEvent{codec::OutputEvent::Close{}});
}

TEST_F(FakeUhid, EndOfFileIsUnexpectedEofInsideOrBeforeARecord) {
  {
    UHIDDevice device = adopt();
    // A 100-byte record is shorter than a uhid_event; after the peer closes, this truncated record
    // must be reported as UnexpectedEof.
    send_record(record_of_type(lub::UHID_START), 100);
    kernel_.reset();
    const auto partial = device.read_event();
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(),
              codec::StreamError{codec::StreamError::Io{qv_log::IoError::unexpected_eof()}});
  }
  // A fresh socket pair; the inner block's device has already closed its end.
  SetUp();
  UHIDDevice device = adopt();
  // The peer closes before any byte is sent; an end of file before a record is also UnexpectedEof.
  kernel_.reset();
  const auto none = device.read_event();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            codec::StreamError{codec::StreamError::Io{qv_log::IoError::unexpected_eof()}});
}

TEST_F(FakeUhid, ClosingTheDeviceClosesItsDescriptor) {
  {
    UHIDDevice device = adopt();
    // The record received below proves the moved-to handle still writes through the descriptor.
    UHIDDevice moved = std::move(device);
    // Only the moved-to handle owns the descriptor now.
    const std::uint8_t report[] = {1};
    ASSERT_TRUE(moved.send_input(report));
    // Drained, so that the later 0-byte read is the end of file and not this leftover record.
    static_cast<void>(receive_record());
  }
  char byte = 0;
  // Both handles have gone at the end of the block; a 0 read shows the descriptor was closed once,
  // by its single owner.
  EXPECT_EQ(::read(kernel_.get(), &byte, 1), 0) << "the device's end must be closed";
}

}  // namespace
