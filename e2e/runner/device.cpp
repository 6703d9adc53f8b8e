/*
 * Finds the hidraw nodes of a named HID device through sysfs, opens one as a host program would to
 * write output reports and read input reports, listens to the kernel's uevent broadcast, and
 * counts the kernel log's announcements of the device. The waiting functions poll every 20 ms
 * against a deadline taken from now_ms(), and either return or throw through fail. UeventMonitor
 * stores every event it receives in seen_, so an event that arrives while another is being awaited
 * can still be found by a later await. devices_announced and require_no_device_since work as a
 * pair: take a count before a helper starts, then compare after.
 */
#include "device.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files.hpp"
#include "guest.hpp"
#include "logs.hpp"
#include "report.hpp"

namespace e2e {

// A node matches only when its HID uevent holds the whole line "HID_NAME=<name>\n", so a search
// for "ab" does not match "HID_NAME=ab2". Entries without the "hidraw" prefix, such as "." and
// "..", are skipped. A node whose uevent cannot be read gives empty text and is left out. The sort
// is by string, so "hidraw10" comes before "hidraw2".
std::vector<HidrawNode> find_hidraw(std::string_view hid_name) {
  std::vector<HidrawNode> out;
  DIR* d = opendir("/sys/class/hidraw");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with("hidraw")) continue;
    HidrawNode n{name, "/dev/" + name, "/sys/class/hidraw/" + name};
    std::string want = "HID_NAME=" + std::string(hid_name) + "\n";
    if (hid_uevent(n).find(want) != std::string::npos) out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// Two or more matches fail at once, since the caller could not tell which node is the helper's. A
// single sysfs match whose /dev node does not exist yet counts as not ready and is polled again.
// The deadline is checked only after a lookup, so a timeout of 0 still gets one look.
HidrawNode await_hidraw(std::string_view hid_name, int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    auto nodes = find_hidraw(hid_name);
    if (nodes.size() > 1) fail("more than one hidraw node for " + std::string(hid_name));
    if (nodes.size() == 1 && exists(nodes[0].devnode)) return nodes[0];
    if (now_ms() >= deadline)
      fail("no hidraw node for " + std::string(hid_name) + " within " + std::to_string(timeout_ms) +
           " ms");
    sleep_ms(20);
  }
}

// Both the sysfs entry and the /dev node must be gone. A timeout returns false rather than
// failing, so the caller chooses the message.
bool await_gone(const HidrawNode& node, int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  while (exists(node.sysfs) || exists(node.devnode)) {
    if (now_ms() >= deadline) return false;
    sleep_ms(20);
  }
  return true;
}

bool await_no_device(int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  while (!find_hidraw(kDeviceName).empty()) {
    if (now_ms() >= deadline) return false;
    sleep_ms(20);
  }
  return true;
}

std::string hid_uevent(const HidrawNode& node) { return read_file(node.sysfs + "/device/uevent"); }

Hidraw::Hidraw(const std::string& devnode) {
  fd_ = open(devnode.c_str(), O_RDWR | O_CLOEXEC);
  require_sys(fd_ >= 0, "open " + devnode);
}

Hidraw::~Hidraw() { close(); }

void Hidraw::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Hidraw::write_report(std::span<const std::uint8_t> data) {
  // The leading zero is the report number: a 64-byte report becomes a 65-byte write, with the data
  // at offsets 1 to 64. A shorter write fails the scenario.
  Bytes r(data.size() + 1, 0);
  std::copy(data.begin(), data.end(), r.begin() + 1);
  ssize_t n;
  do n = write(fd_, r.data(), r.size());
  while (n < 0 && errno == EINTR);
  require_sys(n >= 0, "write to hidraw");
  require(static_cast<std::size_t>(n) == r.size(),
          "hidraw took " + std::to_string(n) + " of " + std::to_string(r.size()) + " bytes");
}

std::optional<Bytes> Hidraw::read_report(int timeout_ms) {
  std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    // The remaining time is recomputed on each pass, so an EINTR or an empty wakeup does not
    // stretch the total wait.
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    require_sys(r >= 0, "poll hidraw");
    if (r == 0) continue;
    Bytes buf(8192);
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    require_sys(n >= 0, "read hidraw");
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

// Call this only once the device is gone: the node was opened without O_NONBLOCK, so on a live
// device with nothing queued this read would wait.
std::optional<Bytes> Hidraw::read_left() {
  Bytes buf(8192);
  ssize_t n;
  do n = read(fd_, buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  // With nothing queued, a reader of a removed device gets EIO rather than blocking.
  if (n < 0 && (errno == EIO || errno == EAGAIN)) return std::nullopt;
  require_sys(n >= 0, "read hidraw after the device's removal");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

UeventMonitor::UeventMonitor() {
  // Events queue on the socket from the bind on, so construct the monitor before the step whose
  // events will be awaited.
  fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  require_sys(fd_ >= 0, "uevent socket");
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's own broadcast, the one udev listens to
  require_sys(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
              "bind uevent socket");
}

UeventMonitor::~UeventMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::string>> UeventMonitor::await(std::string_view action,
                                                             std::string_view devpath,
                                                             int timeout_ms) {
  auto matches = [&](const std::vector<std::string>& ev) {
    bool a = false, p = false;
    for (const auto& kv : ev) {
      a = a || kv == "ACTION=" + std::string(action);
      p = p || kv == "DEVPATH=" + std::string(devpath);
    }
    return a && p;
  };
  // A stored event that matches is returned without being removed, so awaiting the same action and
  // path twice gives the same event.
  for (const auto& ev : seen_)
    if (matches(ev)) return ev;
  std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8193];
    ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "action@devpath" and then KEY=value strings, each ended by a zero byte.
    std::vector<std::string> ev;
    // Skips the header. For "add@/devices/x\0ACTION=add\0DEVPATH=/devices/x\0" the event becomes
    // {"ACTION=add", "DEVPATH=/devices/x"}. Empty strings are dropped.
    std::size_t at = std::strlen(buf) + 1;
    while (at < static_cast<std::size_t>(n)) {
      std::string kv(buf + at);
      at += kv.size() + 1;
      if (!kv.empty()) ev.push_back(kv);
    }
    seen_.push_back(ev);
    if (matches(ev)) return ev;
  }
}

std::size_t devices_announced() {
  // hid-generic's line for each device it binds: "...: USB HID v0.00 Device [Brindle-HID] on ".
  return occurrences(kernel_log(), "[" + std::string(kDeviceName) + "] on ");
}

void require_no_device_since(std::size_t announced) {
  // The count catches a device that appeared and vanished between the two counts, and the node
  // search catches one still present.
  require(devices_announced() == announced && find_hidraw(kDeviceName).empty(),
          "the refusing helper created a Brindle-HID device");
}

}  // namespace e2e
