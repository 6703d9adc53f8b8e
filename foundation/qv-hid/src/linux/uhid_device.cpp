#include "qv-hid/src/linux/uhid_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace qv_hid::linux::uhid_device {

using linux_uhid_bindings::uhid_event;
using qv_log::IoError;

std::expected<UHIDDevice, IoError> UHIDDevice::create_with_path(codec::CreateParams params,
                                                                const char* path) {
  int opened = -1;
  do {
    opened = ::open(path, O_RDWR | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return create_on(std::move(params), qv_log::UniqueFd(opened));
}

std::expected<UHIDDevice, IoError> UHIDDevice::create_on(codec::CreateParams params,
                                                         qv_log::UniqueFd fd) {
  uhid_event record;
  if (auto encoded =
          codec::encode(codec::InputEvent{codec::InputEvent::Create{std::move(params)}}, record);
      !encoded) {
    return std::unexpected(encoded.error());
  }
  // The kernel takes a record whole or refuses it; short and interrupted
  // writes are still completed, as for any descriptor.
  if (auto written = qv_log::write_all(
          fd.get(), std::string_view(reinterpret_cast<const char*>(&record), sizeof record));
      !written) {
    return std::unexpected(written.error());  // `fd` closes on the way out
  }
  return UHIDDevice(std::move(fd));
}

UHIDDevice UHIDDevice::adopt(qv_log::UniqueFd fd) noexcept { return UHIDDevice(std::move(fd)); }

std::expected<std::size_t, IoError> UHIDDevice::send_input(std::span<const std::uint8_t> report) {
  uhid_event record;
  if (auto encoded = codec::encode(codec::InputEvent{codec::InputEvent::Input{report}}, record);
      !encoded) {
    return std::unexpected(encoded.error());
  }
  const ssize_t written = ::write(fd_.get(), &record, sizeof record);
  if (written < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return static_cast<std::size_t>(written);
}

std::expected<codec::OutputEvent, codec::StreamError> UHIDDevice::read_event() {
  uhid_event record;
  // The kernel hands out one whole record per read; the loop only matters for
  // descriptors that split it.
  if (auto got = qv_log::read_at_least(
          fd_.get(), std::span(reinterpret_cast<std::uint8_t*>(&record), sizeof record),
          sizeof record);
      !got) {
    return std::unexpected(codec::StreamError{codec::StreamError::Io{got.error()}});
  }
  return codec::decode(record);
}

}  // namespace qv_hid::linux::uhid_device
