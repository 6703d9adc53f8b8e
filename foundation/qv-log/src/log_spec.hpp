#pragma once

// The log specification: which records of which targets pass, as a text of
// comma-separated entries ("ZR:=info,ffi=debug,warn"), the product's standard
// text, and the "QV_LOG_LEVEL" override that replaces the caller's text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-log/src/facade.hpp"

namespace qv_log {

/// Target prefix of the TLS library's records.
inline constexpr std::string_view kTlsTargetPrefix = "tlscore";
/// Target prefix of the user-interface layer's records.
inline constexpr std::string_view kUiTargetPrefix = "desktop";

/// The product's standard log specification for `level`. Reads "QV_TLS_DEBUGGING"
/// (unset or not UTF-8: the TLS entry carries `level`; "2": the TLS entries
/// carry trace; anything else: debug). Always a valid text.
[[nodiscard]] std::string construct_log_spec(Level level);

/// One entry of a parsed log specification.
struct LogFilter {
  /// Absent for the default filter, which matches every target.
  std::optional<std::string> prefix;
  LevelFilter level = LevelFilter::Trace;
  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

/// A parsed log specification: filters in the order they are tried (longest prefix
/// first, equal lengths in text order, the default last).
struct LogSpec {
  std::vector<LogFilter> filters;

  /// The threshold of the first filter whose prefix begins `target` (byte for
  /// byte); Off when none matches.
  [[nodiscard]] LevelFilter threshold(std::string_view target) const noexcept;
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    return passes(level, threshold(target));
  }
  /// The least severe threshold of all filters; Off without filters.
  [[nodiscard]] LevelFilter max_level() const noexcept;
};

/// Parses a log specification text. Never reads anything but `text`; an invalid
/// text ("/" anywhere, an entry with two "=", a blank inside a prefix, a word
/// after "=" that is no severity name) gives a description of the fault.
[[nodiscard]] std::expected<LogSpec, std::string> parse_log_spec(std::string_view text);

/// The severity that a "QV_LOG_LEVEL" value names: "error", "warn", "info",
/// "debug" or "trace" in any ASCII letter case, untrimmed; "off" is not one.
[[nodiscard]] std::optional<Level> parse_log_level_override(std::string_view value) noexcept;

/// The log specification `init` applies: `construct_log_spec` of the severity
/// that "QV_LOG_LEVEL" names, or `caller_spec` when the variable is unset or
/// names none.
[[nodiscard]] std::string effective_log_spec(std::string caller_spec);

}  // namespace qv_log
