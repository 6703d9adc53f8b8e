#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "qv-hid/src/linux/codec.hpp"
#include "qv-log/src/fd.hpp"
#include "qv-log/src/loggable.hpp"

namespace qv_hid::linux::uhid_device {

/// An open virtual HID device: owns the uhid file descriptor and nothing else.
/// The device lives exactly as long as this object; closing the descriptor is
/// what removes it (no destroy request is written).
class UHIDDevice {
 public:
  UHIDDevice(UHIDDevice&&) noexcept = default;
  UHIDDevice& operator=(UHIDDevice&&) noexcept = default;
  UHIDDevice(const UHIDDevice&) = delete;
  UHIDDevice& operator=(const UHIDDevice&) = delete;
  ~UHIDDevice() = default;

  /// Opens `path` (O_RDWR | O_CLOEXEC, blocking; retried when interrupted) and
  /// creates the device with `params`. Returns the I/O error of the open, of
  /// the create record's write (the kernel's refusal arrives there), or of
  /// parameters that do not fit the record.
  [[nodiscard]] static std::expected<UHIDDevice, qv_log::IoError> create_with_path(
      codec::CreateParams params, const char* path);

  /// Creates the device on an already open descriptor, which it then owns:
  /// writes the whole create record as `create_with_path` does. The seam for
  /// tests, which pass one end of a SOCK_SEQPACKET socketpair; like the kernel,
  /// that keeps one record per read.
  [[nodiscard]] static std::expected<UHIDDevice, qv_log::IoError> create_on(
      codec::CreateParams params, qv_log::UniqueFd fd);

  /// Adopts a descriptor on which the device already exists.
  [[nodiscard]] static UHIDDevice adopt(qv_log::UniqueFd fd) noexcept;

  /// Writes one input record with `report` (at most 4096 bytes) in a single
  /// write. An interrupted write is not retried: its error is returned, and the
  /// caller ends the bridge. On success, the count the write took.
  [[nodiscard]] std::expected<std::size_t, qv_log::IoError> send_input(
      std::span<const std::uint8_t> report);

  /// Reads exactly one 4380-byte record (retrying interrupted reads; the end of
  /// file inside a record is an unexpected end of file) and decodes it. Blocks
  /// until the kernel has an event.
  [[nodiscard]] std::expected<codec::OutputEvent, codec::StreamError> read_event();

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  explicit UHIDDevice(qv_log::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  qv_log::UniqueFd fd_;
};

}  // namespace qv_hid::linux::uhid_device
