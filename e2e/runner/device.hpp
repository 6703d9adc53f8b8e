// The helper's device as the host sees it: its hidraw node and sysfs entries, a host program's
// end of the node, the kernel's uevents, and the kernel's announcements of the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basics.hpp"

namespace e2e {

struct HidrawNode {
  std::string name;     // "hidraw0"
  std::string devnode;  // "/dev/hidraw0"
  std::string sysfs;    // "/sys/class/hidraw/hidraw0"
};

// Hidraw nodes whose HID device is called `hid_name`.
std::vector<HidrawNode> find_hidraw(std::string_view hid_name);
HidrawNode await_hidraw(std::string_view hid_name, int timeout_ms);
bool await_gone(const HidrawNode& node, int timeout_ms);
// Waits until no Brindle-HID device has a hidraw node; false when one is still there after
// `timeout_ms`.
bool await_no_device(int timeout_ms);

// The HID device's uevent properties (KEY=value lines) of a node.
std::string hid_uevent(const HidrawNode& node);

// A host program's end of a hidraw node.
class Hidraw {
 public:
  explicit Hidraw(const std::string& devnode);
  ~Hidraw();
  Hidraw(const Hidraw&) = delete;
  Hidraw& operator=(const Hidraw&) = delete;

  // Writes an output report: the report number (0, the device numbers none) and `data`.
  void write_report(std::span<const std::uint8_t> data);
  // One input report, or nothing when none arrives in time.
  std::optional<Bytes> read_report(int timeout_ms);
  // Once the device is gone: an input report still queued for this reader (the kernel keeps
  // them past the removal), or nothing.
  std::optional<Bytes> read_left();
  void close();

 private:
  int fd_ = -1;
};

// Listens for the kernel's uevents from construction on, as udev does.
class UeventMonitor {
 public:
  UeventMonitor();
  ~UeventMonitor();
  UeventMonitor(const UeventMonitor&) = delete;
  UeventMonitor& operator=(const UeventMonitor&) = delete;

  // The properties (KEY=value) of the first event with this action for this device path
  // ("/devices/..."), waiting for it up to `timeout_ms`.
  std::optional<std::vector<std::string>> await(std::string_view action, std::string_view devpath,
                                                int timeout_ms);

 private:
  int fd_ = -1;
  std::vector<std::vector<std::string>> seen_;
};

// Counts the kernel's announcements of a Brindle-HID device since boot: a helper that creates
// its device, however briefly, adds one.
std::size_t devices_announced();
// Fails unless no Brindle-HID device has existed since devices_announced() was `announced`, not
// even briefly: what a refusing helper must leave.
void require_no_device_since(std::size_t announced);

}  // namespace e2e
