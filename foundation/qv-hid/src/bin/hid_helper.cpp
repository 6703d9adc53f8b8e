#include "qv-hid/src/bin/hid_helper.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "qv-binary-support/src/lib.hpp"
#include "qv-hid/src/lib.hpp"
#include "qv-log/src/fd.hpp"
#include "qv-log/src/lib.hpp"
#include "qv-log/src/private.hpp"

namespace hid_helper {

namespace {

using qv_hid::linux::codec::StreamError;
using qv_hid::linux::uhid_device::UHIDDevice;
using qv_log::IoError;

constexpr const char* kProtocolTwoArgument = "--protocol=2";

// Everything in which the two protocols differ: the handshake and the length
// prefix of a response frame. The frame writer below is the only code that
// reads it.
struct Framing {
  std::string_view handshake;
  std::size_t prefix_bytes;  // the text's length, big-endian
  std::size_t max_text;      // the longest text that the prefix can announce
  std::string_view name;
};

constexpr Framing kClassicFraming{"ready", 1, 0xFF, "classic"};
constexpr Framing kProtocolTwoFraming{"rdy02", 2, 0xFFFF, "2"};

constexpr const Framing& framing_of(Protocol protocol) noexcept {
  return protocol == Protocol::Two ? kProtocolTwoFraming : kClassicFraming;
}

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
    // Move the rest of the last read (part of a frame) to the front, so that
    // the read has room for a whole batch of frames: a read into the last few
    // bytes of the buffer would split a batch over two reads, and cut short a
    // record of a message-based channel.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto got = qv_log::read_at_least(fd_, std::span(buffer_).subspan(end_), count - end_);
    if (!got) {
      return std::unexpected(got.error());
    }
    end_ += *got;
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

// The frame writer: reads kernel events until one fits a response frame of
// `framing` and leaves the frame (length prefix, then the JSON text) in
// `frame`. An event whose text the prefix cannot announce is dropped with an
// Error record, and the request is answered with the next event instead. Under
// the classic protocol a 64-byte output report can give such a text (up to
// 277 bytes); under protocol 2 none can, the longest text of a kernel report
// being 16401 bytes, so there the drop only guards the prefix.
std::expected<void, StreamError> next_event_frame(UHIDDevice& device, const Framing& framing,
                                                  std::string& frame) {
  while (true) {
    auto kernel_event = device.read_event();
    if (!kernel_event) {
      return std::unexpected(std::move(kernel_event.error()));
    }
    const qv_hid::Event event = qv_hid::Event::from(std::move(*kernel_event));
    frame.assign(framing.prefix_bytes, '\0');
    qv_hid::write_json(event, frame);
    const std::size_t text_length = frame.size() - framing.prefix_bytes;
    if (text_length <= framing.max_text) {
      std::size_t rest = text_length;
      for (std::size_t i = framing.prefix_bytes; i-- > 0; rest >>= 8U) {
        frame[i] = static_cast<char>(rest & 0xFFU);
      }
      return {};
    }
    QV_ERROR("dropped a device event: its JSON text of ", text_length,
             " bytes does not fit a response frame of at most ", framing.max_text, " bytes");
  }
}

struct Identities {
  gid_t egid;
  uid_t euid;
  gid_t gid;
  uid_t uid;
};

// A privilege call that failed or did not do what it was asked: the call, and
// the operating system's error or the identity the kernel reports instead.
struct PrivilegeFailure {
  std::string_view call;
  std::optional<IoError> error;
  std::optional<unsigned> asked;  // absent for the calls that only read
  unsigned found = 0;

  void format(std::string& out) const {
    out += call;
    out += '(';
    if (asked.has_value()) {
      out += std::to_string(*asked);
    }
    out += ") ";
    if (error.has_value()) {
      out += "failed: ";
      error->format(out);
    } else {
      out += "left the identity at ";
      out += std::to_string(found);
    }
  }
};

void report_on_stderr(std::string line) {
  line += '\n';
  static_cast<void>(qv_log::write_all(STDERR_FILENO, line));
}

// The identities as the kernel has them, after a change: trust its answer, not
// the call's.
struct UserIds {
  uid_t real;
  uid_t effective;
  uid_t saved;
};
struct GroupIds {
  gid_t real;
  gid_t effective;
  gid_t saved;
};

std::expected<UserIds, PrivilegeFailure> read_user_ids(const System& system) {
  UserIds ids{};
  if (system.getresuid(&ids.real, &ids.effective, &ids.saved) != 0) {
    return std::unexpected(PrivilegeFailure{"getresuid", IoError::last_os_error(), std::nullopt});
  }
  return ids;
}

std::expected<GroupIds, PrivilegeFailure> read_group_ids(const System& system) {
  GroupIds ids{};
  if (system.getresgid(&ids.real, &ids.effective, &ids.saved) != 0) {
    return std::unexpected(PrivilegeFailure{"getresgid", IoError::last_os_error(), std::nullopt});
  }
  return ids;
}

// Fails unless the kernel reports `wanted` as the real, the effective and the
// saved ID after `call`.
template <typename Ids>
std::expected<void, PrivilegeFailure> all_ids_are(const std::expected<Ids, PrivilegeFailure>& ids,
                                                  std::string_view call, unsigned wanted) {
  if (!ids) {
    return std::unexpected(ids.error());
  }
  for (const unsigned found : {ids->real, ids->effective, ids->saved}) {
    if (found != wanted) {
      return std::unexpected(PrivilegeFailure{call, std::nullopt, wanted, found});
    }
  }
  return {};
}

std::expected<void, PrivilegeFailure> set_effective_user(const System& system, uid_t uid) {
  if (system.seteuid(uid) != 0) {
    return std::unexpected(PrivilegeFailure{"seteuid", IoError::last_os_error(), uid});
  }
  const auto ids = read_user_ids(system);
  if (!ids) {
    return std::unexpected(ids.error());
  }
  if (ids->effective != uid) {
    return std::unexpected(PrivilegeFailure{"seteuid", std::nullopt, uid, ids->effective});
  }
  return {};
}

std::expected<void, PrivilegeFailure> set_effective_group(const System& system, gid_t gid) {
  if (system.setegid(gid) != 0) {
    return std::unexpected(PrivilegeFailure{"setegid", IoError::last_os_error(), gid});
  }
  const auto ids = read_group_ids(system);
  if (!ids) {
    return std::unexpected(ids.error());
  }
  if (ids->effective != gid) {
    return std::unexpected(PrivilegeFailure{"setegid", std::nullopt, gid, ids->effective});
  }
  return {};
}

// Takes root back for device creation: the effective user 0, then every group
// ID (real, effective and saved) set to the effective group at start.
std::expected<void, PrivilegeFailure> regain_root(const System& system, gid_t egid_at_start) {
  if (auto root = set_effective_user(system, 0); !root) {
    return root;
  }
  if (system.setgid(egid_at_start) != 0) {
    return std::unexpected(PrivilegeFailure{"setgid", IoError::last_os_error(), egid_at_start});
  }
  return all_ids_are(read_group_ids(system), "setgid", egid_at_start);
}

// Gives up root for good once the device exists: every group ID (real,
// effective, saved), then every user ID, set to the caller's own, and both read
// back. Groups come first, because changing them needs the root rights that
// the user change gives up. With the saved IDs gone too, nothing is left to
// regain, so a fault in the bridge cannot lead back to root. The file-system
// IDs follow the effective ones.
std::expected<void, PrivilegeFailure> drop_root_for_good(const System& system, uid_t uid,
                                                         gid_t gid) {
  if (system.setresgid(gid, gid, gid) != 0) {
    return std::unexpected(PrivilegeFailure{"setresgid", IoError::last_os_error(), gid});
  }
  if (auto groups = all_ids_are(read_group_ids(system), "setresgid", gid); !groups) {
    return groups;
  }
  if (system.setresuid(uid, uid, uid) != 0) {
    return std::unexpected(PrivilegeFailure{"setresuid", IoError::last_os_error(), uid});
  }
  return all_ids_are(read_user_ids(system), "setresuid", uid);
}

// Starts the logger as the helper runs it: the standard log specification at Info
// (which the environment may override), every record copied to standard error.
void start_logging(bool write_log_file) {
  const qv_log::LoggerHandle handle = qv_log::init(qv_log::LoggerInitializer{
      .log_dir = std::nullopt,
      .custom_writer = nullptr,
      .log_spec = qv_log::construct_log_spec(qv_log::Level::Info),
      .write_log_file = write_log_file,
      .stderr_copy = qv_log::StderrCopy::All,
  });
  // Releasing the handle only flushes; the logger stays installed.
}

bool parent_name_accepted(const std::filesystem::path& parent) {
  constexpr std::array<std::string_view, 1> kAllowed = {kParentName};
  return qv_binary_support::verify_binary_filename(parent, kAllowed).has_value();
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

Protocol protocol_from_args(int argc, const char* const* argv) noexcept {
  // Only the exact text as the one argument: no prefix, no second argument.
  // A text that is not this one is never read past its first difference.
  if (argc != 2 || argv == nullptr || argv[1] == nullptr) {
    return Protocol::Classic;
  }
  return std::strcmp(argv[1], kProtocolTwoArgument) == 0 ? Protocol::Two : Protocol::Classic;
}

BridgeOutcome run_bridge(UHIDDevice& device, int input_fd, int output_fd, Protocol protocol) {
  // Standard input is read through the frame reader for the whole bridge.
  // Each response goes out in one write of length prefix and text (short and
  // interrupted writes completed); nothing is held back.
  FrameReader input(input_fd);
  const Framing& framing = framing_of(protocol);

  QV_DEBUG("protocol in use: ", framing.name);
  if (auto ready = qv_log::write_all(output_fd, framing.handshake); !ready) {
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
    if (auto framed = next_event_frame(device, framing, frame); !framed) {
      return BridgeStopped{std::move(framed.error())};
    }
    if (auto written = qv_log::write_all(output_fd, frame); !written) {
      return BridgeEnded{written.error()};
    }
  }
}

std::string not_root_message(uid_t euid, gid_t egid) {
  const std::string indent(16, ' ');
  std::string message = "\n" + indent;
  message +=
      "HID helper detected it was not running as root and hence will not be able to "
      "function at all.\n";
  message += indent;
  message += "Permissions found: EUID: " + std::to_string(euid) + ", EGID: " + std::to_string(egid);
  message += '\n';
  message += std::string(12, ' ');
  return message;
}

const System& real_system() noexcept {
  static const System system{
      .getegid = [] { return ::getegid(); },
      .geteuid = [] { return ::geteuid(); },
      .getgid = [] { return ::getgid(); },
      .getuid = [] { return ::getuid(); },
      .getpid = [] { return ::getpid(); },
      .getppid = [] { return ::getppid(); },
      .seteuid = [](uid_t uid) { return ::seteuid(uid); },
      .setegid = [](gid_t gid) { return ::setegid(gid); },
      .setgid = [](gid_t gid) { return ::setgid(gid); },
      .setresuid = [](uid_t r, uid_t e, uid_t s) { return ::setresuid(r, e, s); },
      .setresgid = [](gid_t r, gid_t e, gid_t s) { return ::setresgid(r, e, s); },
      .getresuid = [](uid_t* r, uid_t* e, uid_t* s) { return ::getresuid(r, e, s); },
      .getresgid = [](gid_t* r, gid_t* e, gid_t* s) { return ::getresgid(r, e, s); },
      .verify_process_and_parent_permissions =
          qv_sys_info::process_information::linux::verify_process_and_parent_permissions,
      .parent_name_accepted = parent_name_accepted,
      .create_device =
          [](qv_hid::linux::codec::CreateParams params, const char* path) {
            return UHIDDevice::create_with_path(std::move(params), path);
          },
      .input_fd = STDIN_FILENO,
      .output_fd = STDOUT_FILENO,
  };
  return system;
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

int serve(UHIDDevice device, int input_fd, int output_fd, Protocol protocol) {
  BridgeOutcome outcome = run_bridge(device, input_fd, output_fd, protocol);
  if (auto* stopped = std::get_if<BridgeStopped>(&outcome)) {
    std::string line = "read error!: ";
    describe(stopped->error, line);
    line += '\n';
    static_cast<void>(qv_log::write_all(STDERR_FILENO, line));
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

int helper_main(const System& system, Protocol protocol) {
  if (!ignore_broken_pipe()) {
    report_on_stderr("hid_helper: cannot ignore SIGPIPE");
    return kExitRefused;
  }

  // Read once, in this order; the root check and its message use these values,
  // not the identities current at the time of the check.
  const Identities at_start{
      .egid = system.getegid(),
      .euid = system.geteuid(),
      .gid = system.getgid(),
      .uid = system.getuid(),
  };

  // Lower the effective user, then the effective group, before anything else:
  // the log file is created, and every check made, with the caller's rights.
  auto lowered = set_effective_user(system, at_start.uid);
  if (lowered) {
    lowered = set_effective_group(system, at_start.gid);
  }
  if (!lowered) {
    // Root rights may still be held: log to standard error only, so that no
    // file is created with them.
    start_logging(/*write_log_file=*/false);
    QV_ERROR("failed to lower the HID helper's privileges, aborting: ", lowered.error());
    return kExitRefused;
  }

  start_logging(/*write_log_file=*/true);
  QV_INFO("initializing HID helper");

  if (at_start.euid != 0) {
    QV_ERROR(not_root_message(at_start.euid, at_start.egid));
    return kExitRefused;
  }

  std::int32_t checked_parent = 0;
  {
    auto paths =
        system.verify_process_and_parent_permissions(static_cast<std::int32_t>(system.getpid()));
    if (!paths) {
      QV_ERROR("failed to verify HID helper process permissions, aborting: ", paths.error());
      return kExitRefused;
    }
    if (!system.parent_name_accepted(paths->parent)) {
      QV_WARN("failed to verify parent binary name, aborting");
      return kExitRefused;
    }
    checked_parent = paths->parent_pid;
  }  // both paths are released here; nothing later uses them

  QV_TRACE("permission checks finished, running helper");

  // The checks judged the process that was the parent when they began. If it
  // has gone since (the helper then belongs to another process) or its pid
  // has been reused, they judged a process that does not own this helper.
  // From here on the parent can only change by going away, which leaves
  // standard input and output as the checked parent set them up.
  if (const pid_t parent_now = system.getppid(); parent_now != checked_parent) {
    QV_ERROR("the HID helper's parent changed during the permission checks, aborting: process ",
             checked_parent, " was checked, the parent is now process ", parent_now);
    return kExitRefused;
  }

  if (auto regained = regain_root(system, at_start.egid); !regained) {
    // Drop the effective user again before the record, so that the log file
    // is never written with root rights; if even that fails, stay silent in
    // the file and say it on standard error.
    if (set_effective_user(system, at_start.uid)) {
      QV_ERROR("failed to regain root for device creation, aborting: ", regained.error());
    } else {
      report_on_stderr("hid_helper: failed to regain root for device creation: " +
                       qv_log::to_loggable_string(regained.error()));
    }
    return kExitRefused;
  }

  auto device = system.create_device(device_identity(), kUhidPath);
  if (!device) {
    // Still root here: the failure goes to standard error, not to the log.
    report_on_stderr(std::string("hid_helper: failed to create the virtual device on ") +
                     kUhidPath + ": " + qv_log::to_loggable_string(device.error()));
    return kExitCreateFailed;
  }

  // The bridge never runs with root rights, nor with a way back to them: if
  // root cannot be dropped for good, the device is closed (and so removed)
  // before "ready".
  if (auto dropped = drop_root_for_good(system, at_start.uid, at_start.gid); !dropped) {
    {
      const UHIDDevice closing = std::move(*device);
    }
    report_on_stderr("hid_helper: failed to drop root for good after device creation: " +
                     qv_log::to_loggable_string(dropped.error()));
    return kExitRefused;
  }
  return serve(std::move(*device), system.input_fd, system.output_fd, protocol);
}

}  // namespace hid_helper
