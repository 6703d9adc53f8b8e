// Arbitrary request streams through the bridge against a fake device, checked
// against a model of the protocol: which input reports reach the device, which
// frames the parent receives, and how the bridge ends.
//
// Input: byte 0 gives the number of kernel events queued before the bridge
// starts (low three bits) and the protocol (bit 3 set: protocol 2); each event
// is one kind byte, and an output report also a length byte and that many data
// bytes. The rest is standard input.

#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/json_forms.hpp"
#include "qv-hid/src/bin/hid_helper.hpp"

namespace {

namespace lub = qv_hid::linux::linux_uhid_bindings;
using qv_hid::linux::uhid_device::UHIDDevice;
using qv_log::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

struct KernelEvent {
  lub::uhid_event record{};
  std::string text;   // the expected JSON text
  bool valid = true;  // false: the decoder must refuse it
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view rest() const {
    return {reinterpret_cast<const char*>(data_) + std::min(at_, size_),
            size_ - std::min(at_, size_)};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The expected text, written independently of the code under test.
std::string output_text(const Bytes& data) {
  std::string text = "{\"Output\":{\"data\":[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    text += (i == 0 ? "" : ",") + std::to_string(data[i]);
  }
  return text + "]}}";
}

KernelEvent make_event(Input& input) {
  KernelEvent event;
  const std::uint8_t kind = input.next() % 8;
  constexpr std::uint32_t kTypes[] = {lub::UHID_START,      lub::UHID_STOP,   lub::UHID_OPEN,
                                      lub::UHID_CLOSE,      lub::UHID_OUTPUT, lub::UHID_GET_REPORT,
                                      lub::UHID_SET_REPORT, lub::UHID_CREATE2};
  constexpr const char* kTexts[] = {"\"Start\"", "\"Stop\"",      "\"Open\"",      "\"Close\"",
                                    "",          "\"GetReport\"", "\"SetReport\"", ""};
  event.record.type = kTypes[kind];
  event.text = kTexts[kind];
  if (kind == 4) {
    const std::size_t length = input.next();
    Bytes report(length + 1, 0);  // report number first
    for (std::size_t i = 1; i < report.size(); ++i) {
      report[i] = input.next();
    }
    event.record.u.output.rtype = lub::UHID_OUTPUT_REPORT;
    event.record.u.output.size = static_cast<std::uint16_t>(report.size());
    std::memcpy(event.record.u.output.data, report.data(), report.size());
    event.text = output_text(Bytes(report.begin() + 1, report.end()));
  }
  event.valid = kind != 7;
  return event;
}

struct Expected {
  std::vector<Bytes> inputs;
  std::vector<std::string> texts;
  bool stopped = false;
};

using hid_helper::Protocol;

Expected model(Protocol protocol, std::string_view stream, std::deque<KernelEvent> events) {
  Expected expected;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t length = static_cast<std::uint8_t>(stream[at++]);
    if (length > 0) {
      if (at + length > stream.size()) {
        return expected;  // end of input inside the payload
      }
      expected.inputs.emplace_back(stream.begin() + static_cast<long>(at),
                                   stream.begin() + static_cast<long>(at + length));
      at += length;
      continue;
    }
    while (true) {
      if (events.empty() || !events.front().valid) {
        expected.stopped = true;  // device end of file or undecodable record
        return expected;
      }
      KernelEvent event = std::move(events.front());
      events.pop_front();
      // Only the classic protocol drops a text, one that its length byte
      // cannot announce; protocol 2 answers with every event.
      if (protocol == Protocol::Two || event.text.size() <= 255) {
        expected.texts.push_back(std::move(event.text));
        break;
      }
    }
  }
  return expected;
}

UniqueFd memfd_with(std::string_view bytes) {
  UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    std::abort();
  }
  return fd;
}

// Standard output as the parent sees it: the handshake, then whole frames
// whose length prefix (one byte, or two big-endian) matches a text of 1 to 255
// or 1 to 65535 bytes. Returns the texts; aborts on anything else.
std::vector<std::string> parse_output(Protocol protocol, std::string_view out) {
  const std::string_view handshake = protocol == Protocol::Two ? "rdy02" : "ready";
  if (!out.starts_with(handshake)) {
    std::abort();
  }
  std::string_view frames = out.substr(handshake.size());
  const std::size_t prefix = protocol == Protocol::Two ? 2 : 1;
  std::vector<std::string> texts;
  while (!frames.empty()) {
    if (frames.size() < prefix) {
      std::abort();
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < prefix; ++i) {
      length = length << 8U | static_cast<std::uint8_t>(frames[i]);
    }
    if (length == 0 || prefix + length > frames.size()) {
      std::abort();
    }
    const std::string_view text = frames.substr(prefix, length);
    if (!fuzz::is_event_json(text)) {
      std::abort();
    }
    texts.emplace_back(text);
    frames.remove_prefix(prefix + length);
  }
  return texts;
}

std::string contents(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  std::deque<KernelEvent> events;
  const std::uint8_t first = input.next();
  const Protocol protocol = (first & 0x08) != 0 ? Protocol::Two : Protocol::Classic;
  // At most 7: a socketpair queues only ten records (net.unix.max_dgram_qlen).
  const std::size_t count = first & 0x07;
  for (std::size_t i = 0; i < count; ++i) {
    events.push_back(make_event(input));
  }
  const std::string_view stream = input.rest();
  const Expected expected = model(protocol, stream, events);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::abort();
  }
  UniqueFd kernel(pair[1]);
  UHIDDevice device = UHIDDevice::adopt(UniqueFd(pair[0]));
  for (const KernelEvent& event : events) {
    if (::write(kernel.get(), &event.record, sizeof event.record) != sizeof event.record) {
      std::abort();
    }
  }
  // After the queued events the device reads the end of file.
  ::shutdown(kernel.get(), SHUT_WR);

  // libFuzzer's timeout alarm (SIGALRM, -timeout) has a handler, so a socket
  // read or write that it interrupts fails with EINTR, and the bridge or the
  // drain would end early. The helper itself installs no handler and never
  // meets that, so the alarm is blocked while the bridge and the drain run (the
  // drain inherits the mask) and taken when the unit's work is done.
  sigset_t alarm;
  sigset_t unblocked;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (pthread_sigmask(SIG_BLOCK, &alarm, &unblocked) != 0) {
    std::abort();
  }

  std::vector<Bytes> received;
  std::thread drain([&kernel, &received] {
    lub::uhid_event record{};
    while (::read(kernel.get(), &record, sizeof record) == sizeof record) {
      if (record.type != lub::UHID_INPUT2) {
        std::abort();
      }
      const std::uint8_t* bytes = record.u.input2.data;
      received.emplace_back(bytes, bytes + record.u.input2.size);
    }
  });

  const UniqueFd stdin_fd = memfd_with(stream);
  const UniqueFd stdout_fd = memfd_with("");
  const hid_helper::BridgeOutcome outcome =
      hid_helper::run_bridge(device, stdin_fd.get(), stdout_fd.get(), protocol);
  // Let the drain read every record before the device goes: closing a socket
  // with unread events in its queue would reset the connection.
  ::shutdown(device.fd(), SHUT_WR);
  drain.join();
  if (pthread_sigmask(SIG_SETMASK, &unblocked, nullptr) != 0) {
    std::abort();
  }

  if (std::holds_alternative<hid_helper::BridgeStopped>(outcome) != expected.stopped ||
      received != expected.inputs) {
    std::abort();
  }
  if (parse_output(protocol, contents(stdout_fd.get())) != expected.texts) {
    std::abort();
  }
  return 0;
}
