#include "qv-hid/src/bin/hid_helper.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

#include "qv-hid/src/lib.hpp"
#include "qv-log/src/private.hpp"

namespace hid_helper {

namespace {

using qv_hid::linux::codec::StreamError;
using qv_hid::linux::uhid_device::UHIDDevice;
using qv_log::IoError;

constexpr std::string_view kReady = "ready";
constexpr std::size_t kMaxFrameText = 255;

// Buffered reader of request frames. One read(2) takes whatever the parent has
// written so far, which may be several frames; a payload is handed out as a
// view into the buffer, so serving a frame allocates nothing.
class FrameReader {
 public:
  explicit FrameReader(int fd) noexcept : fd_(fd) {}

  // Makes `count` bytes (at most the buffer's size) available contiguously.
  std::expected<void, IoError> fill(std::size_t count) noexcept {
    if (end_ - begin_ >= count) {
      return {};
    }
    if (begin_ + count > buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < count) {
      const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(IoError::last_os_error());
      }
      if (got == 0) {
        return std::unexpected(IoError::unexpected_eof());
      }
      end_ += static_cast<std::size_t>(got);
    }
    return {};
  }

  std::expected<std::uint8_t, IoError> read_byte() noexcept {
    if (auto filled = fill(1); !filled) {
      return std::unexpected(filled.error());
    }
    return buffer_[begin_++];
  }

  // The next `count` bytes; valid until the next call.
  std::expected<std::span<const std::uint8_t>, IoError> read_exact(std::size_t count) noexcept {
    if (auto filled = fill(count); !filled) {
      return std::unexpected(filled.error());
    }
    const std::span<const std::uint8_t> bytes(buffer_.data() + begin_, count);
    begin_ += count;
    return bytes;
  }

 private:
  int fd_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Large enough for a whole frame (1 + 255 bytes) several times over.
  std::array<std::uint8_t, 4096> buffer_{};
};

// Writes each response as one write(2) of length byte and text, completing
// short writes and retrying interrupted ones; nothing is held back.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) noexcept : fd_(fd) {}

  std::expected<void, IoError> write_all(std::string_view bytes) const noexcept {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(IoError::last_os_error());
      }
      if (written == 0) {
        return std::unexpected(IoError::write_zero());
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

 private:
  int fd_;
};

// Reads kernel events until one fits a response frame and leaves the frame
// (length byte, then the JSON text) in `frame`. An event whose text cannot be
// announced by one length byte is dropped with an Error record, and the
// request is answered with the next event instead.
std::expected<void, StreamError> next_event_frame(UHIDDevice& device, std::string& frame) {
  while (true) {
    auto kernel_event = device.read_event();
    if (!kernel_event) {
      return std::unexpected(std::move(kernel_event.error()));
    }
    const qv_hid::Event event = qv_hid::Event::from(std::move(*kernel_event));
    frame.assign(1, '\0');
    qv_hid::write_json(event, frame);
    const std::size_t text_length = frame.size() - 1;
    if (text_length <= kMaxFrameText) {
      frame[0] = static_cast<char>(text_length);
      return {};
    }
    QV_ERROR("dropped a device event: its JSON text of ", text_length,
             " bytes does not fit a response frame of at most 255 bytes");
  }
}

}  // namespace

qv_hid::linux::codec::CreateParams device_identity() {
  return qv_hid::linux::codec::CreateParams{
      .name = "Brindle-HID",
      .phys = "",
      .uniq = "",
      .rd_data = {kReportDescriptor.begin(), kReportDescriptor.end()},
      .bus = qv_hid::linux::codec::Bus::USB,
      .vendor = 0x2498,
      .product = 0x1881,
      .version = 0,
      .country = 0,
  };
}

BridgeOutcome run_bridge(UHIDDevice& device, int input_fd, int output_fd) {
  // Held for the whole bridge and given up in the opposite order: output first.
  FrameReader input(input_fd);
  const FrameWriter output(output_fd);

  if (auto ready = output.write_all(kReady); !ready) {
    return BridgeEnded{ready.error()};
  }
  QV_DEBUG("signaling parent that setup is done");

  // The frame buffer keeps its capacity between responses, so a steady
  // exchange of events allocates only the kernel's report bytes.
  std::string frame;
  while (true) {
    auto length = input.read_byte();
    if (!length) {
      return BridgeEnded{length.error()};
    }
    if (*length > 0) {
      auto payload = input.read_exact(*length);
      if (!payload) {
        return BridgeEnded{payload.error()};
      }
      // A write that succeeds is taken as done whatever count it reports: the
      // kernel takes a record whole or refuses it.
      if (auto sent = device.send_input(*payload); !sent) {
        return BridgeEnded{sent.error()};
      }
      continue;
    }
    if (auto framed = next_event_frame(device, frame); !framed) {
      return BridgeStopped{std::move(framed.error())};
    }
    if (auto written = output.write_all(frame); !written) {
      return BridgeEnded{written.error()};
    }
  }
}

void describe(const StreamError& error, std::string& out) {
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, StreamError::Io>) {
          out += "Io(";
          variant.error.format(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, StreamError::UnsupportedEventType>) {
          out += "UnsupportedEventType(" + std::to_string(variant.type) + ")";
        } else if constexpr (std::is_same_v<T, StreamError::InvalidReportType>) {
          out += "InvalidReportType(" + std::to_string(variant.rtype) + ")";
        } else {
          out += "NotOutputReport";
        }
      },
      error.value);
}

int serve(UHIDDevice device, int input_fd, int output_fd) {
  BridgeOutcome outcome = run_bridge(device, input_fd, output_fd);
  if (auto* stopped = std::get_if<BridgeStopped>(&outcome)) {
    std::string line = "read error!: ";
    describe(stopped->error, line);
    line += '\n';
    static_cast<void>(FrameWriter(STDERR_FILENO).write_all(line));
    { const UHIDDevice closing = std::move(device); }
    return kExitReadError;
  }
  // Closing the device removes it before the closing record is made.
  { const UHIDDevice closing = std::move(device); }
  const IoError& error = std::get<BridgeEnded>(outcome).error;
  QV_ERROR("error running helper: ", error);
  return kExitBridgeEnded;
}

bool ignore_broken_pipe() noexcept {
  // A parent that has gone away must show as a broken-pipe error on the next
  // write, not kill the helper before it has removed the device.
  return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

int helper_main() {
  if (!ignore_broken_pipe()) {
    return kExitRefused;
  }
  const uid_t real_uid = ::getuid();

  auto device = UHIDDevice::create_with_path(device_identity(), kUhidPath);
  if (!device) {
    std::string line = "hid_helper: failed to create the virtual device on ";
    line += kUhidPath;
    line += ": ";
    device.error().format(line);
    line += '\n';
    static_cast<void>(FrameWriter(STDERR_FILENO).write_all(line));
    return kExitCreateFailed;
  }
  // The bridge never runs with root rights: trust the kernel's answer, not
  // the call's.
  if (::seteuid(real_uid) != 0 || ::geteuid() != real_uid) {
    static_cast<void>(
        FrameWriter(STDERR_FILENO).write_all("hid_helper: failed to lower the effective user\n"));
    return kExitRefused;
  }
  return serve(std::move(*device), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace hid_helper
