// What the scenarios of the real-kernel suite share: the installed layout inside the guest, the
// test parent running as the ordinary user, the helper's hidraw node, host programs, and the
// result lines. The runner runs as root inside the guest.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basics.hpp"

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

// Ends the current scenario as failed with a one-line reason.
[[noreturn]] void fail(std::string reason);
inline void require(bool ok, std::string_view reason) {
  if (!ok) fail(std::string(reason));
}
// Fails with "<what>: <errno's text>" unless `ok`, the outcome of a system call. errno is read
// here, once that call has been made; an errno_text(what, errno) argument beside the call could
// be built before it, as the order in which a call's arguments are computed is unspecified.
void require_sys(bool ok, std::string_view what);

// A line for the full console log only (the host script shows it when the suite fails).
void note(std::string_view line);

std::string read_file(const std::string& path);  // empty when missing
std::optional<Bytes> read_bytes(const std::string& path);
bool exists(const std::string& path);
// The kernel's log messages so far, one per line.
std::string kernel_log();
std::size_t occurrences(std::string_view text, std::string_view needle);

// Makes `path` a directory (its parents must exist) and gives it exactly this owner and mode.
void make_dir(const std::string& path, mode_t mode, uid_t owner, gid_t group);
// Copies the program `from` as `dir`/`name`, owned root:root with `mode` (which may carry the
// set-user-ID bit), into a fresh directory `dir` owned by root with the group `dir_group` and
// `dir_mode` (a missing parent is made root:root 0755). Returns the copy's path.
std::string install_copy(const std::string& from, const std::string& dir, mode_t dir_mode,
                         gid_t dir_group, std::string_view name, mode_t mode);

// Mounts `source` on `target` (an existing file or directory) for the object's lifetime.
class BindMount {
 public:
  BindMount(std::string source, std::string target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

 private:
  std::string target_;
};

// kUserHome/<name>: a scenario's working directory.
std::string workdir_path(std::string_view name);

// How the test parent is started: the programs it runs and the owner and mode of its working
// directory. A scenario may make the directory and put things in it first.
struct Setup {
  std::string parent_path = kParentPath;
  std::string helper_path = kHelperPath;
  // The helper's arguments (the parent's "start"), and the handshake a Session must get.
  std::vector<std::string> helper_args{};
  std::string handshake = "ready";
  uid_t workdir_owner = kUserId;
  gid_t workdir_group = kUserGroup;
  mode_t workdir_mode = 0755;
  // Added to the parent's environment (and so to the helper's).
  std::vector<std::string> extra_env = {};
};

// The test parent "brindle", started as the ordinary user in its own working directory
// (kUserHome/<workdir_name>), with its (and so the helper's) standard error going to a file.
// Commands are those of brindle.cpp; the helper starts only at the command "start".
class Parent {
 public:
  explicit Parent(std::string_view workdir_name, const Setup& setup = {});
  ~Parent();
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  // Sends one command and returns its reply line; fails the scenario when none comes in time.
  std::string command(std::string_view line, int timeout_ms);
  void send(std::string_view line);
  std::string reply(int timeout_ms);

  const std::string& workdir() const { return workdir_; }
  std::string stderr_text() const;
  std::string log_text() const;  // the helper's log file, empty when it wrote none

 private:
  std::string workdir_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::string pending_;
};

struct HidrawNode {
  std::string name;     // "hidraw0"
  std::string devnode;  // "/dev/hidraw0"
  std::string sysfs;    // "/sys/class/hidraw/hidraw0"
};

// Hidraw nodes whose HID device is called `hid_name`.
std::vector<HidrawNode> find_hidraw(std::string_view hid_name);
HidrawNode await_hidraw(std::string_view hid_name, int timeout_ms);
bool await_gone(const HidrawNode& node, int timeout_ms);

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

struct ProgramResult {
  bool timed_out = false;
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and standard error together
};
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int timeout_ms);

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

// Finds what changed on the guest's file systems outside one working directory: it leaves a
// marker there, and `changed` lists every path of every mounted file system (the kernel's
// pseudo ones, /proc, /sys and /dev, aside) whose content, entries or attributes (mtime or
// ctime) are newer than the marker, apart from the working directory and what it holds.
class ChangeWatch {
 public:
  explicit ChangeWatch(std::string workdir);
  struct Result {
    std::size_t examined = 0;
    std::vector<std::string> changed;
  };
  Result changed() const;
  // Fails the scenario naming the changed paths; otherwise says how much was examined.
  std::string require_untouched() const;

 private:
  std::string workdir_;
  timespec since_{};
};

// Counts the kernel's announcements of a Brindle-HID device since boot: a helper that creates
// its device, however briefly, adds one.
std::size_t devices_announced();

// A helper started by the test parent, up to its handshake (setup.handshake) and its device's
// node.
struct Session {
  explicit Session(std::string_view workdir_name, const Setup& setup = {});
  // Starts another helper in the same parent (after end_input), up to its handshake and node.
  void start_helper(const std::vector<std::string>& args, const std::string& handshake);
  Parent parent;
  ChangeWatch changes;  // made before the helper starts
  pid_t helper_pid = -1;
  HidrawNode node;
};

// Ends a session as a parent does, by closing the helper's standard input: the helper exits
// with status 0, nothing follows the frames read so far on its standard output, and its device
// is removed.
void end_input(Session& s);

// One round of the relay: the start event, a host program opening the node, an output report
// from the host reaching the parent as its exact text, an input report from the parent reaching
// the host byte for byte, and the close event. Returns a summary.
std::string round_trip(Session& s);

// The helper started through `parent` refuses: exit status 1, nothing at all on its standard
// output, no device created at any moment, nothing changed outside the working directory.
// Returns a summary of those checks.
std::string expect_refusal(Parent& parent);

// The helper's first record, and its closing record after the parent has closed its input.
inline constexpr std::string_view kStartRecord = "initializing HID helper";
inline constexpr std::string_view kEndOfInputRecord =
    "error running helper: Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }";
// Fails unless standard error holds both records (after a run to the end of input).
void require_records_on_stderr(const Parent& parent);

// A record of the helper's log file (plain layout).
struct LogRecord {
  std::string level;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
  std::string target;
  std::string message;  // with its line breaks, when it has several lines
};
// The records of a log file; fails the scenario when the text is not a sequence of records.
std::vector<LogRecord> parse_log(const std::string& text);
// Fails unless `r` has this level and message and was made in the source file `source` (the
// helper's own by default).
inline constexpr std::string_view kHelperSource = "foundation/qv-hid/src/bin/hid_helper";
void require_record(const LogRecord& r, std::string_view level, std::string_view message,
                    std::string_view which, std::string_view source = kHelperSource);

// Fails unless the bridging helper holds root no longer, nor a way back to it (user and group
// 1000 as real, effective, saved and file-system IDs), and has its parent's supplementary groups;
// returns a summary.
std::string require_bridging_identity(pid_t helper);

// A field of /proc/<pid>/status ("Uid", "Gid", ...) with its tabs, or empty when absent.
std::string proc_status_field(pid_t pid, std::string_view field);

// The HID device's uevent properties (KEY=value lines) of a node.
std::string hid_uevent(const HidrawNode& node);

// The text of a "frame"/"event" reply, after checking that its length byte matches it; fails
// on any other reply.
std::string frame_text(const std::string& reply);

// Asks the parent for the next device event and returns its text.
std::string next_event(Parent& parent, int timeout_ms = kEventMs);
// Asks for the next event and fails unless its text is `expected`.
void expect_event(Parent& parent, std::string_view expected);

// The text the helper must send for an output report carrying `data` (report number removed).
std::string output_json(std::span<const std::uint8_t> data);

}  // namespace e2e
