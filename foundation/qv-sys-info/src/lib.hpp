#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "qv-log/src/loggable.hpp"

namespace qv_sys_info {

/// Why process identification or the permission rule refused. Its loggable
/// text is the variant's name, followed by "(" value ")" for the variants that
/// carry one, e.g. "PidRange(4294967295)", "Io(Kind(NotFound))" or
/// "ExecutableMismatch(812)".
class Error {
 public:
  /// A negative process id was asked for; holds its 32-bit pattern as unsigned.
  struct PidRange {
    std::uint32_t value;
    friend bool operator==(const PidRange&, const PidRange&) = default;
  };
  /// "/proc" has no entry for the process id.
  struct ProcessDoesNotExist {
    std::int32_t pid;
    friend bool operator==(const ProcessDoesNotExist&, const ProcessDoesNotExist&) = default;
  };
  /// Process id 0 was asked for, or an executable path has no parent directory.
  struct NoParentProcess {
    friend bool operator==(const NoParentProcess&, const NoParentProcess&) = default;
  };
  /// A system call or a file operation under "/proc" failed.
  struct Io {
    qv_log::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  /// A file or directory fails the permission rule.
  struct BinaryPermissions {
    friend bool operator==(const BinaryPermissions&, const BinaryPermissions&) = default;
  };
  /// The "/proc" reader failed otherwise: a malformed or incomplete record.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  /// The file judged for the process, found by the path that "/proc" gives,
  /// is not the executable that the process runs; holds the process id.
  struct ExecutableMismatch {
    std::int32_t pid;
    friend bool operator==(const ExecutableMismatch&, const ExecutableMismatch&) = default;
  };

  /// The variants in their fixed order.
  using Variant = std::variant<PidRange, ProcessDoesNotExist, NoParentProcess, Io,
                               BinaryPermissions, Unknown, ExecutableMismatch>;

  // Implicit, so that a variant's value converts to an `Error` where one is expected.
  Error(PidRange e) noexcept : variant_(e) {}             // NOLINT(google-explicit-constructor)
  Error(ProcessDoesNotExist e) noexcept : variant_(e) {}  // NOLINT(google-explicit-constructor)
  Error(NoParentProcess e) noexcept : variant_(e) {}      // NOLINT(google-explicit-constructor)
  // cppcheck-suppress passedByValue
  Error(Io e) noexcept : variant_(std::move(e)) {}       // NOLINT(google-explicit-constructor)
  Error(BinaryPermissions e) noexcept : variant_(e) {}   // NOLINT(google-explicit-constructor)
  Error(Unknown e) noexcept : variant_(e) {}             // NOLINT(google-explicit-constructor)
  Error(ExecutableMismatch e) noexcept : variant_(e) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& variant() const noexcept { return variant_; }

  /// The variant's value when it is a `V`, otherwise nullptr.
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&variant_);
  }

  /// Writes the loggable text.
  void format(std::string& out) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Variant variant_;
};

}  // namespace qv_sys_info
