#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qv-log/src/facade.hpp"

namespace qv_log {

/// The kinds of I/O error, in their fixed order; `kind_name` gives the loggable name.
enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

/// The kind's name as it appears in loggable forms, e.g. "NotFound".
[[nodiscard]] std::string_view kind_name(ErrorKind kind) noexcept;

/// The kind of an operating-system error number; unknown numbers are Uncategorized.
[[nodiscard]] ErrorKind kind_from_errno(int code) noexcept;

/// The one I/O error type of the project: an operating-system error number, a
/// kind alone, a kind with a fixed message, or a kind with an inner error that
/// is never logged.
class IoError {
 public:
  /// An error from an errno value.
  [[nodiscard]] static IoError from_raw_os_error(int code) noexcept;
  /// An error from the calling thread's current errno.
  [[nodiscard]] static IoError last_os_error() noexcept;
  /// A kind without a number or message.
  [[nodiscard]] static IoError from_kind(ErrorKind kind) noexcept;
  /// A kind with a fixed message; `message` must outlive every copy (a literal).
  [[nodiscard]] static IoError with_message(ErrorKind kind, std::string_view message) noexcept;
  /// A kind with an inner error made by program code. Only the kind is ever
  /// logged; the inner text stays available to the program through `inner()`.
  [[nodiscard]] static IoError custom(ErrorKind kind, std::string inner);

  /// End of input before a whole record or frame arrived.
  [[nodiscard]] static IoError unexpected_eof() noexcept {
    return with_message(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
  }
  /// A write that took no bytes.
  [[nodiscard]] static IoError write_zero() noexcept {
    return with_message(ErrorKind::WriteZero, "failed to write whole buffer");
  }

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  /// The errno value, for errors made from one.
  [[nodiscard]] std::optional<int> raw_os_error() const noexcept;
  /// The fixed message, empty unless made by `with_message`.
  [[nodiscard]] std::string_view message() const noexcept { return message_; }
  /// The inner error's text, empty unless made by `custom`.
  [[nodiscard]] std::string_view inner() const noexcept {
    return inner_ ? std::string_view(*inner_) : std::string_view();
  }

  /// Writes the loggable form: `Os { code: 2, kind: NotFound, message: "No such file or
  /// directory" }`, `Kind(NotFound)`, `Error { kind: ..., message: "..." }` or
  /// `Io { kind: ..., inner: "<redacted>" }`.
  void format(std::string& out) const;

  friend bool operator==(const IoError& a, const IoError& b) noexcept {
    return a.repr_ == b.repr_ && a.kind_ == b.kind_ && a.code_ == b.code_ &&
           a.message_ == b.message_ && a.inner() == b.inner();
  }

 private:
  enum class Repr : std::uint8_t { Os, Simple, SimpleMessage, Custom };
  IoError(Repr repr, ErrorKind kind) noexcept : repr_(repr), kind_(kind) {}

  Repr repr_;
  ErrorKind kind_;
  int code_ = 0;
  std::string_view message_;
  // Shared, so that copying an error never allocates or throws.
  std::shared_ptr<const std::string> inner_;
};

/// Appends `bytes` as UTF-8, replacing each invalid sequence by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

/// Appends `text` as a quoted text: between double quotes, with `"` and `\`
/// escaped and control characters written as escape sequences.
void append_quoted(std::string& out, std::string_view text);

/// The loggable form of a path when the real user's login name is `user_name`:
/// the first component equal to it becomes "$USER" and the path is rebuilt from
/// its components; without a match (or without a name) it is written unchanged.
/// Invalid UTF-8 is replaced by U+FFFD either way.
void append_redacted_path(std::string& out, std::string_view path,
                          std::optional<std::string_view> user_name);

/// The loggable form of a path for the process's real user.
void format_path(std::string& out, const std::filesystem::path& path);

template <class T>
concept HasLoggableFormat = requires(const T& value, std::string& out) { value.format(out); };

template <class T>
concept LoggableInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                          !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                          !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

/// A value with a loggable form: a type with `format(std::string&) const`, an
/// integer, or a file-system path.
template <class T>
concept Loggable =
    HasLoggableFormat<std::remove_cvref_t<T>> || LoggableInteger<std::remove_cvref_t<T>> ||
    std::same_as<std::remove_cvref_t<T>, std::filesystem::path>;

/// Writes the loggable form of `value` into `out`.
template <Loggable T>
void write_loggable(std::string& out, const T& value) {
  if constexpr (HasLoggableFormat<T>) {
    value.format(out);
  } else if constexpr (LoggableInteger<T>) {
    out += std::to_string(value);
  } else {
    format_path(out, value);
  }
}

/// Wraps a loggable value for a message; its text is the value's loggable form.
/// Built from an lvalue it refers to the value; built from a temporary it keeps
/// its own copy, so a wrapper stored in a variable never outlives its value.
template <class T>
  requires Loggable<T>
class LogDisplay {
 public:
  explicit LogDisplay(T value) : value_(static_cast<T&&>(value)) {}
  void format(std::string& out) const { write_loggable(out, value_); }

 private:
  T value_;
};

template <class T>
LogDisplay(T&&) -> LogDisplay<T>;

/// The loggable text of a value, as a string.
template <Loggable T>
[[nodiscard]] std::string to_loggable_string(const T& value) {
  std::string out;
  write_loggable(out, value);
  return out;
}

namespace detail {
template <class T>
void append_piece(std::string& out, const T& piece) {
  if constexpr (Loggable<T>) {
    write_loggable(out, piece);
  } else if constexpr (std::same_as<T, char>) {
    out += piece;
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>,
                  "a message piece is a text, a character or a loggable value");
    out += std::string_view(piece);
  }
}
}  // namespace detail

/// Builds a message: texts are taken as they are, loggable values (integers,
/// paths, errors) in their loggable form.
template <class... Pieces>
[[nodiscard]] std::string message(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

/// "ZR:" + source path without its extension + ":" + line.
[[nodiscard]] std::string target_for(std::string_view file, std::uint_least32_t line);

/// Hands one Error record with the target of `location` to the installed logger.
void log_error_record_at(const std::source_location& location, std::string message);

/// Makes one Error record of a result's error (message: the error's loggable
/// form, target: the caller's location) when Error records can pass, then
/// returns the result unchanged.
template <class T, Loggable E>
std::expected<T, E> log_err(std::expected<T, E> result,
                            std::source_location location = std::source_location::current()) {
  if (!result.has_value() && passes(Level::Error, max_level())) {
    log_error_record_at(location, to_loggable_string(result.error()));
  }
  return result;
}

}  // namespace qv_log
