/*
 * Implements the I/O error type and the helpers that turn errors, paths and texts into their
 * loggable text. An IoError remembers how it was made (an errno number, a kind alone, a kind with
 * a fixed message, or a kind with an inner text), and format() writes one shape for each case.
 * Kind names come from a table indexed by the enum value, and system text comes from strerror_r.
 * Paths go through append_redacted_path, which replaces the first component equal to the user's
 * login name, and every text passes through append_utf8_lossy so invalid bytes never reach a
 * record. target_for and log_error_record_at hand Error records to private_api_log, with a target
 * derived from the caller's source location.
 */
#include "qv-log/src/loggable.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "qv-directories/src/lib.hpp"
#include "qv-directories/src/utf8.hpp"
#include "qv-log/src/private.hpp"

namespace qv_log {

namespace {

// Indexed by the numeric value of ErrorKind, so the entries must stay in the enum's declaration
// order.
constexpr std::array<std::string_view, 41> kKindNames = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "FilesystemQuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "Other",
    "Uncategorized",
};
// Catches a table that is shorter or longer than the enum; it does not catch two entries swapped
// within the table.
static_assert(kKindNames.size() == static_cast<std::size_t>(ErrorKind::Uncategorized) + 1);

// The system's text for an error number. The GNU strerror_r may return a
// static string instead of filling the buffer; the XSI one fills it.
std::string os_error_text(int code) {
  std::array<char, 256> buffer{};
  const auto text = ::strerror_r(code, buffer.data(), buffer.size());
  // The branch is chosen at compile time from strerror_r's declared return type, so only the
  // variant the C library provides is compiled. In both branches the text is copied into the
  // returned string before buffer goes out of scope.
  if constexpr (std::is_pointer_v<decltype(text)>) {
    return text;
  } else {
    return buffer.data();
  }
}

// Writes value in lowercase hexadecimal without leading zeros. For example, 27 gives 27 % 16 = 11
// → 'b', then 1 → '1'; these are stored as "b1" and appended reversed as "1b".
void append_hex(std::string& out, unsigned value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::array<char, 8> digits{};
  std::size_t count = 0;
  // A do-while loop, so that zero still writes one digit, "0".
  do {
    digits[count++] = kDigits[value % 16];
    value /= 16;
  } while (value != 0);
  while (count > 0) {
    out += digits[--count];
  }
}

enum class ComponentKind : std::uint8_t { Root, CurDir, ParentDir, Name };
struct Component {
  ComponentKind kind;
  std::string_view text;
};

// The components of a path: the root if absolute, then the names between
// separators; repeated separators and "." after the first component dropped.
std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> components;
  std::size_t at = 0;
  // The root is pushed before the loop; the loop then sees an empty first piece for an absolute
  // path and skips it.
  if (!path.empty() && path.front() == '/') {
    components.push_back({ComponentKind::Root, "/"});
  }
  // Runs once past the last separator: when end reaches path.size(), at becomes size + 1 and the
  // loop stops, so a final piece without a trailing slash is still read.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view piece = path.substr(at, end - at);
    if (piece == ".") {
      // A "." is kept only as the very first piece of a relative path, so "./a/./b" gives CurDir,
      // a, b. In "/./a" the "." starts at index 1 and is dropped.
      if (at == 0) {
        components.push_back({ComponentKind::CurDir, piece});
      }
    } else if (piece == "..") {
      components.push_back({ComponentKind::ParentDir, piece});
    } else if (!piece.empty()) {
      components.push_back({ComponentKind::Name, piece});
    }
    at = end + 1;
  }
  return components;
}

}  // namespace

std::string_view kind_name(ErrorKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the table falls back to the last entry, "Uncategorized".
  return index < kKindNames.size() ? kKindNames[index] : kKindNames.back();
}

ErrorKind kind_from_errno(int code) noexcept {
  // EPERM and EACCES both map to PermissionDenied, and numbers not listed become Uncategorized. No
  // case returns InvalidData, WriteZero, UnexpectedEof or Other, so those kinds come only from the
  // other IoError factories.
  switch (code) {
    case EPERM:
    case EACCES:
      return ErrorKind::PermissionDenied;
    case ENOENT:
      return ErrorKind::NotFound;
    case EINTR:
      return ErrorKind::Interrupted;
    case E2BIG:
      return ErrorKind::ArgumentListTooLong;
    case EAGAIN:
      return ErrorKind::WouldBlock;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    case EBUSY:
      return ErrorKind::ResourceBusy;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EXDEV:
      return ErrorKind::CrossesDevices;
    case ENOTDIR:
      return ErrorKind::NotADirectory;
    case EISDIR:
      return ErrorKind::IsADirectory;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ETXTBSY:
      return ErrorKind::ExecutableFileBusy;
    case EFBIG:
      return ErrorKind::FileTooLarge;
    case ENOSPC:
      return ErrorKind::StorageFull;
    case ESPIPE:
      return ErrorKind::NotSeekable;
    case EROFS:
      return ErrorKind::ReadOnlyFilesystem;
    case EMLINK:
      return ErrorKind::TooManyLinks;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EDEADLK:
      return ErrorKind::Deadlock;
    case ENAMETOOLONG:
      return ErrorKind::InvalidFilename;
    case ENOSYS:
      return ErrorKind::Unsupported;
    case ENOTEMPTY:
      return ErrorKind::DirectoryNotEmpty;
    case ELOOP:
      return ErrorKind::FilesystemLoop;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case ENETDOWN:
      return ErrorKind::NetworkDown;
    case ENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    case ECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case ENOTCONN:
      return ErrorKind::NotConnected;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case EHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case ESTALE:
      return ErrorKind::StaleNetworkFileHandle;
    case EDQUOT:
      return ErrorKind::FilesystemQuotaExceeded;
    default:
      return ErrorKind::Uncategorized;
  }
}

// Keeps the raw number alongside its derived kind; the number is what raw_os_error returns and
// what format passes to strerror_r.
IoError IoError::from_raw_os_error(int code) noexcept {
  IoError error(Repr::Os, kind_from_errno(code));
  error.code_ = code;
  return error;
}

// errno is read at this call, so the call must come before anything else that may change errno.
IoError IoError::last_os_error() noexcept { return from_raw_os_error(errno); }

IoError IoError::from_kind(ErrorKind kind) noexcept { return IoError(Repr::Simple, kind); }

// Only the view is stored and the characters are not copied, so message must outlive every copy of
// the error.
IoError IoError::with_message(ErrorKind kind, std::string_view message) noexcept {
  IoError error(Repr::SimpleMessage, kind);
  error.message_ = message;
  return error;
}

// Not noexcept, because make_shared allocates and may throw. The text is held through a shared
// pointer to const, so copies of the error share one string.
IoError IoError::custom(ErrorKind kind, std::string inner) {
  IoError error(Repr::Custom, kind);
  error.inner_ = std::make_shared<const std::string>(std::move(inner));
  return error;
}

// Only Os errors report a number; code_ stays 0 for the others but is never returned.
std::optional<int> IoError::raw_os_error() const noexcept {
  if (repr_ == Repr::Os) {
    return code_;
  }
  return std::nullopt;
}

// Each case writes one fixed shape. The Os case looks up the system text afresh on each call, so
// ENOENT gives Os { code: <number>, kind: NotFound, message: <quoted system text> }.
void IoError::format(std::string& out) const {
  switch (repr_) {
    case Repr::Os:
      out += "Os { code: ";
      out += std::to_string(code_);
      out += ", kind: ";
      out += kind_name(kind_);
      out += ", message: ";
      append_quoted(out, os_error_text(code_));
      out += " }";
      return;
    case Repr::Simple:
      out += "Kind(";
      out += kind_name(kind_);
      out += ')';
      return;
    case Repr::SimpleMessage:
      out += "Error { kind: ";
      out += kind_name(kind_);
      out += ", message: ";
      append_quoted(out, message_);
      out += " }";
      return;
    case Repr::Custom:
      // The inner text is never written, only the kind.
      out += "Io { kind: ";
      out += kind_name(kind_);
      out += ", inner: \"<redacted>\" }";
      return;
  }
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  // Forwards to the directories library's converter, so both layers use one replacement routine.
  qv_directories::append_utf8_lossy(out, bytes);
}

void append_quoted(std::string& out, std::string_view text) {
  std::string valid;
  // Escapes are applied to the lossy-converted copy. Invalid input bytes have already become
  // U+FFFD, and every 0xC2 byte seen below leads a valid two-byte sequence.
  append_utf8_lossy(valid, text);
  out += '"';
  for (std::size_t at = 0; at < valid.size(); ++at) {
    const auto c = static_cast<unsigned char>(valid[at]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          append_hex(out, c);
          out += '}';
        } else if (c == 0xC2 && at + 1 < valid.size() &&
                   static_cast<unsigned char>(valid[at + 1]) < 0xA0) {
          // U+0080 to U+009F: the C1 control characters.
          out += "\\u{";
          append_hex(out, static_cast<unsigned char>(valid[at + 1]));
          out += '}';
          ++at;
        } else {
          // Printable ASCII and all other multi-byte sequences are copied byte by byte, unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_redacted_path(std::string& out, std::string_view path,
                          std::optional<std::string_view> user_name) {
  if (!user_name.has_value()) {
    append_utf8_lossy(out, path);
    return;
  }
  const std::vector<Component> components = split_components(path);
  std::size_t found = components.size();
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Only Name components are compared, so the root, "." or ".." never match. The first match
    // wins and later equal components stay as they are.
    if (components[i].kind == ComponentKind::Name && components[i].text == *user_name) {
      found = i;
      break;
    }
  }
  // With no match the original text is written, keeping any repeated separators or "." pieces that
  // splitting would drop.
  if (found == components.size()) {
    append_utf8_lossy(out, path);
    return;
  }
  std::string rebuilt;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // A separator is added between components, except after the root, whose text already ends in
    // '/'. For example, "/home//me/./notes" with name "me" splits into Root, home, me, notes and
    // is rebuilt as "/home/$USER/notes".
    if (!rebuilt.empty() && rebuilt.back() != '/') {
      rebuilt += '/';
    }
    rebuilt += i == found ? std::string_view("$USER") : components[i].text;
  }
  append_utf8_lossy(out, rebuilt);
}

void format_path(std::string& out, const std::filesystem::path& path) {
  const auto& user = qv_directories::CURRENT_USER_PATH.get();
  // When the user lookup holds no value, paths are written without redaction.
  if (user.has_value()) {
    append_redacted_path(out, path.native(), std::string_view(user->name));
  } else {
    append_redacted_path(out, path.native(), std::nullopt);
  }
}

std::string target_for(std::string_view file, std::uint_least32_t line) {
  const std::size_t slash = file.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = file.rfind('.');
  // A dot at or before the start of the last name, as in "a.d/file" or ".hidden", is not an
  // extension, and the whole path is kept.
  const std::string_view stem =
      dot == std::string_view::npos || dot <= name_start ? file : file.substr(0, dot);
  std::string target = "ZR:";
  target += stem;
  target += ':';
  target += std::to_string(line);
  return target;
}

void log_error_record_at(const std::source_location& location, std::string message) {
  // Uses the caller's location so the target names the place that logged the error;
  // private_api_log repeats the level check.
  private_::private_api_log(target_for(location.file_name(), location.line()), Level::Error,
                            std::move(message));
}

}  // namespace qv_log
