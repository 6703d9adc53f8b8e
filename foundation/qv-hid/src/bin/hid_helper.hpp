#pragma once

// The helper's process entry and its bridge between the parent (standard input
// and output) and the virtual device.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qv-hid/src/linux/codec.hpp"
#include "qv-hid/src/linux/uhid_device.hpp"
#include "qv-log/src/loggable.hpp"
#include "qv-sys-info/src/lib.hpp"
#include "qv-sys-info/src/process_information/linux.hpp"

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

/// The only accepted name of the parent's executable file.
inline constexpr std::string_view kParentName = "brindle";

/// Exit statuses of the process.
inline constexpr int kExitBridgeEnded = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitCreateFailed = 2;
inline constexpr int kExitReadError = 101;

/// How the bridge frames its answers to the parent. The parent asks for
/// protocol 2 on the command line; every other parent gets the classic one.
/// The handshake tells the parent which one it got.
enum class Protocol {
  /// "ready", then each JSON text behind one length byte (1 to 255).
  Classic,
  /// "rdy02", then each JSON text behind two length bytes, big-endian
  /// (1 to 65535). Request frames are the classic ones.
  Two,
};

/// The protocol that the command line asks for: `Two` only when there is
/// exactly one argument and it is "--protocol=2"; no argument or anything else
/// is `Classic`. Reads nothing else and reports nothing.
[[nodiscard]] Protocol protocol_from_args(int argc, const char* const* argv) noexcept;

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

/// Writes the handshake of `protocol` ("ready" or "rdy02") to `output_fd`,
/// then serves the parent's request frames from `input_fd` one at a time until
/// the channel or the device fails, answering in the frames of `protocol`.
[[nodiscard]] BridgeOutcome run_bridge(qv_hid::linux::uhid_device::UHIDDevice& device, int input_fd,
                                       int output_fd, Protocol protocol);

/// Runs the bridge on `device`, closes the device, and finishes as the process
/// does: the closing record and 0 after the bridge has ended, "read error!" on
/// standard error and 101 after a failed read. Returns the exit status.
[[nodiscard]] int serve(qv_hid::linux::uhid_device::UHIDDevice device, int input_fd, int output_fd,
                        Protocol protocol);

/// Appends the description of a failed read, e.g. "UnsupportedEventType(15)".
void describe(const qv_hid::linux::codec::StreamError& error, std::string& out);

/// Sets the broken-pipe signal to be ignored, so that writing to a parent
/// that has gone fails with EPIPE instead of ending the process. False when
/// the disposition cannot be set.
[[nodiscard]] bool ignore_broken_pipe() noexcept;

/// Everything outside the process that the start-up sequence and the entry
/// use: identities, privilege changes, the admission checks and device
/// creation. The program uses `real_system()`; tests replace single calls to
/// make them fail.
struct System {
  gid_t (*getegid)();
  uid_t (*geteuid)();
  gid_t (*getgid)();
  uid_t (*getuid)();
  pid_t (*getpid)();
  pid_t (*getppid)();
  int (*seteuid)(uid_t);
  int (*setegid)(gid_t);
  int (*setgid)(gid_t);
  int (*setresuid)(uid_t, uid_t, uid_t);
  int (*setresgid)(gid_t, gid_t, gid_t);
  int (*getresuid)(uid_t*, uid_t*, uid_t*);
  int (*getresgid)(gid_t*, gid_t*, gid_t*);
  std::expected<qv_sys_info::process_information::linux::ProcessPaths, qv_sys_info::Error> (
      *verify_process_and_parent_permissions)(std::int32_t);
  bool (*parent_name_accepted)(const std::filesystem::path&);
  std::expected<qv_hid::linux::uhid_device::UHIDDevice, qv_log::IoError> (*create_device)(
      qv_hid::linux::codec::CreateParams, const char*);
  int input_fd;
  int output_fd;
};

/// The real calls, on standard input and output.
[[nodiscard]] const System& real_system() noexcept;

/// The not-root refusal's message, with the identities read at start.
[[nodiscard]] std::string not_root_message(uid_t euid, gid_t egid);

/// The whole program: the start-up sequence (identities, lowering, logging,
/// admission checks, the parent still the one checked, regaining root), device
/// creation, dropping root for good (real, effective and saved user and group
/// IDs) and the bridge. `protocol` reaches only the bridge: the start-up
/// sequence is the same for every parent. Returns the exit status.
[[nodiscard]] int helper_main(const System& system = real_system(),
                              Protocol protocol = Protocol::Classic);

}  // namespace hid_helper
