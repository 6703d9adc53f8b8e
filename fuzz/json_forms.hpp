/*
 * Accepts one of the six quoted event names, or an Output object whose list holds only decimal
 * byte values separated by single commas.
 */
#pragma once

// Checks that a text is exactly one of the JSON forms of a device event.

#include <array>
#include <cstddef>
#include <string_view>

namespace fuzz {

inline bool is_event_json(std::string_view text) {
  constexpr std::array<std::string_view, 6> kNames = {
      "\"Start\"", "\"Stop\"", "\"Open\"", "\"Close\"", "\"GetReport\"", "\"SetReport\""};
  for (const std::string_view name : kNames) {
    if (text == name) {
      return true;
    }
  }
  constexpr std::string_view kOpen = "{\"Output\":{\"data\":[";
  constexpr std::string_view kClose = "]}}";
  if (!text.starts_with(kOpen) || !text.ends_with(kClose) ||
      text.size() < kOpen.size() + kClose.size()) {
    return false;
  }
  std::string_view list = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  // An empty list, as in an output event with no data, is accepted.
  if (list.empty()) {
    return true;
  }
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view number = list.substr(0, comma);
    // Each number has one to three digits and no leading zero, so "0" passes but "07" fails; a
    // trailing or doubled comma leaves an empty number and is refused.
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number[0] == '0')) {
      return false;
    }
    unsigned value = 0;
    for (const char c : number) {
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Three digits still allow 256 to 999, which are not bytes.
    if (value > 255) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    list.remove_prefix(comma + 1);
  }
}

}  // namespace fuzz
