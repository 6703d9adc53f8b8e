#pragma once

// The helper's process entry and its bridge between the parent (standard input
// and output) and the virtual device.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "qv-hid/src/linux/codec.hpp"
#include "qv-hid/src/linux/uhid_device.hpp"
#include "qv-log/src/loggable.hpp"

namespace hid_helper {

/// The FIDO report descriptor: one 64-byte input report and one 64-byte
/// output report on the FIDO Alliance usage page, no report IDs.
inline constexpr std::array<std::uint8_t, 32> kReportDescriptor = {
    0x06, 0xD0, 0xF1,  // Usage Page (FIDO Alliance, 0xF1D0)
    0x09, 0x01,        // Usage (authenticator device)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x20,        //   Usage (input report data)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0xFF,        //   Logical Maximum (255), one data byte
    0x95, 0x40,        //   Report Count (64)
    0x75, 0x08,        //   Report Size (8)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x21,        //   Usage (output report data)
    0x15, 0x00,        //   Logical Minimum (0)
    0x25, 0xFF,        //   Logical Maximum (255), one data byte
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

inline constexpr const char* kUhidPath = "/dev/uhid";

/// Exit statuses of the process.
inline constexpr int kExitBridgeEnded = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitCreateFailed = 2;
inline constexpr int kExitReadError = 101;

/// The device's fixed identity: "Brindle-HID", USB, 0x2498:0x1881.
[[nodiscard]] qv_hid::linux::codec::CreateParams device_identity();

/// The bridge ended on an error of the channel or of a device write
/// (including the end of standard input): the helper exits with status 0.
struct BridgeEnded {
  qv_log::IoError error;
};

/// A device read failed or returned an undecodable record: "read error!".
struct BridgeStopped {
  qv_hid::linux::codec::StreamError error;
};

using BridgeOutcome = std::variant<BridgeEnded, BridgeStopped>;

/// Writes "ready" to `output_fd`, then serves the parent's request frames from
/// `input_fd` one at a time until the channel or the device fails.
[[nodiscard]] BridgeOutcome run_bridge(qv_hid::linux::uhid_device::UHIDDevice& device,
                                       int input_fd, int output_fd);

/// Runs the bridge on `device`, closes the device, and finishes as the process
/// does: the closing record and 0 after the bridge has ended, "read error!" on
/// standard error and 101 after a failed read. Returns the exit status.
[[nodiscard]] int serve(qv_hid::linux::uhid_device::UHIDDevice device, int input_fd,
                        int output_fd);

/// Appends the description of a failed read, e.g. "UnsupportedEventType(15)".
void describe(const qv_hid::linux::codec::StreamError& error, std::string& out);

/// Sets the broken-pipe signal to be ignored, so that writing to a parent
/// that has gone fails with EPIPE instead of ending the process. False when
/// the disposition cannot be set.
[[nodiscard]] bool ignore_broken_pipe() noexcept;

/// The whole program. Returns the exit status.
[[nodiscard]] int helper_main();

}  // namespace hid_helper
