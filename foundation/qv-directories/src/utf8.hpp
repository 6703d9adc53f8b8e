#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv_directories {

/// One step of UTF-8 decoding at `at`: either a valid sequence of `length`
/// bytes, or an invalid maximal subpart of `length` bytes that a lossy
/// conversion replaces by one U+FFFD.
struct Utf8Step {
  bool valid;
  std::size_t length;
};

inline Utf8Step utf8_step(std::string_view bytes, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    return {true, 1};
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return {false, 1};
  }
  // `good` counts the bytes of the sequence that are valid so far.
  std::size_t good = 1;
  while (good < length && at + good < bytes.size()) {
    const auto next = static_cast<unsigned char>(bytes[at + good]);
    if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF)) {
      break;
    }
    ++good;
  }
  return {good == length, good};
}

/// True when `bytes` is valid UTF-8.
inline bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, at);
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
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += step.length;
  }
}

}  // namespace qv_directories
