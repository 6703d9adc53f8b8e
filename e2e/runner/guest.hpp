// The test guest as the runner finds it: the installed layout, the ordinary user, the device
// identity that the helper must present, and how long a step may take. The runner runs as root
// inside the guest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace e2e {

// The guest's installation, as a packager lays it out (see run.sh).
inline constexpr const char* kHelperPath = "/usr/libexec/brindle/hid_helper";
inline constexpr const char* kParentPath = "/usr/bin/brindle";
inline constexpr const char* kUserHome = "/home/user";
inline constexpr const char* kLogFileName = "Brindle_rCURRENT.log";
inline constexpr const char* kFido2Token = "/usr/bin/fido2-token";
inline constexpr const char* kFidoId = "/lib/udev/fido_id";
inline constexpr const char* kFido2Cred = "/usr/bin/fido2-cred";
inline constexpr const char* kFido2Assert = "/usr/bin/fido2-assert";
inline constexpr uid_t kUserId = 1000;
inline constexpr gid_t kUserGroup = 1000;
inline constexpr gid_t kBrindlekeepGroup = 1500;  // the product's optional group (run.sh)

// The device identity the helper must present.
inline constexpr std::string_view kDeviceName = "Brindle-HID";
inline constexpr std::string_view kHidId = "0003:00002498:00001881";
inline constexpr std::uint8_t kReportDescriptor[32] = {
    0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x25, 0xFF, 0x95, 0x40, 0x75,
    0x08, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};

// Software emulation is slow: generous limits that still end a hung step.
inline constexpr int kStartMs = 20000;
inline constexpr int kEventMs = 10000;
inline constexpr int kExitMs = 10000;

}  // namespace e2e
