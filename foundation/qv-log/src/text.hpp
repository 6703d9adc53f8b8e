#pragma once

// Small text helpers shared by the logging layer's own modules: blanks and
// ASCII letter case in log specification texts and file names, and numbers
// written into log lines and file names.

#include <array>
#include <charconv>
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

// The two number writers are inline: every log line calls them several times.

/// Appends `value` in decimal.
inline void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  static_cast<void>(ec);
  out.append(digits.data(), end);
}

/// Appends `value` in at least `width` digits, filled with leading zeros.
inline void append_zero_filled(std::string& out, std::uint64_t value, std::size_t width) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  static_cast<void>(ec);
  const auto count = static_cast<std::size_t>(end - digits.data());
  if (count < width) {
    out.append(width - count, '0');
  }
  out.append(digits.data(), end);
}

/// `text` as a quoted text, for descriptions of faults in a setting.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace qv_log
