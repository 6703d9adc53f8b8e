#pragma once

// Small text helpers shared by the logging layer's own modules: blanks and
// ASCII letter case in log specification texts and file names, and numbers
// written into log lines and file names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv_log {

/// Space, tab, line feed, carriage return, form feed or vertical tab.
[[nodiscard]] constexpr bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// `text` without blanks at either end.
[[nodiscard]] std::string_view trim_blanks(std::string_view text) noexcept;

/// True when `a` and `b` differ at most in the case of ASCII letters.
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

/// Appends `value` in decimal.
void append_decimal(std::string& out, std::uint64_t value);

/// Appends `value` in at least `width` digits, filled with leading zeros.
void append_zero_filled(std::string& out, std::uint64_t value, std::size_t width);

/// `text` as a quoted text, for descriptions of faults in a setting.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace qv_log
