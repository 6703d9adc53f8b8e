#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv_directories {

namespace utf8_detail {

/// At `bytes[at]`: the length of the well-formed UTF-8 sequence that starts
/// there (`valid` true), or the length of the maximal invalid subpart to
/// replace by one U+FFFD (`valid` false).
struct Step {
  std::size_t length;
  bool valid;
};

inline Step step_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return {1, true};
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {1, false};
  }
  // `good` counts the bytes of the sequence that are valid so far.
  std::size_t good = 1;
  while (good < length && at + good < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[at + good]);
    const unsigned char lo = good == 1 ? low : 0x80;
    const unsigned char hi = good == 1 ? high : 0xBF;
    if (next < lo || next > hi) {
      break;
    }
    ++good;
  }
  return {good, good == length};
}

}  // namespace utf8_detail

/// True when `bytes` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const utf8_detail::Step step = utf8_detail::step_at(bytes, at);
    if (!step.valid) {
      return false;
    }
    at += step.length;
  }
  return true;
}

/// Appends `bytes` as UTF-8, replacing each maximal invalid subsequence by one
/// U+FFFD, as a lossy UTF-8 conversion does.
inline void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Runs of valid text are copied in one piece; most records are all ASCII.
    const std::size_t start = at;
    utf8_detail::Step step{0, true};
    while (at < bytes.size()) {
      step = utf8_detail::step_at(bytes, at);
      if (!step.valid) {
        break;
      }
      at += step.length;
    }
    out.append(bytes.substr(start, at - start));
    if (at < bytes.size()) {
      out += "\xEF\xBF\xBD";
      at += step.length;
    }
  }
}

}  // namespace qv_directories
