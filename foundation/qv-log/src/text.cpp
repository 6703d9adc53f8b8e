/*
 * Implements the out-of-line text helpers: trimming blanks, ASCII-only case-insensitive
 * comparison, and quoting through append_quoted.
 */
#include "qv-log/src/text.hpp"

#include <algorithm>

#include "qv-log/src/loggable.hpp"

namespace qv_log {

namespace {

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Sizes are compared first, so std::equal never reads past the end of b. Only A–Z are folded;
  // all other bytes must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace qv_log
