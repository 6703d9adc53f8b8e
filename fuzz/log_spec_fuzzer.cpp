// Arbitrary log specification texts through the parser: a value or an error,
// never a crash; a parsed log specification keeps its filters in matching order
// and its global maximum is the least severe threshold.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv-log/src/log_spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = qv_log::parse_log_spec(text);
  if (!spec) {
    return 0;
  }
  if (text.find('/') != std::string_view::npos) {
    std::abort();  // a text with "/" is never valid
  }
  qv_log::LevelFilter least = qv_log::LevelFilter::Off;
  std::size_t previous = SIZE_MAX;
  bool default_seen = false;
  for (const qv_log::LogFilter& filter : spec->filters) {
    if (default_seen && filter.prefix.has_value()) {
      std::abort();  // default filters come last
    }
    if (!filter.prefix.has_value()) {
      default_seen = true;
    } else {
      if (filter.prefix->size() > previous || filter.prefix->find(' ') != std::string::npos) {
        std::abort();
      }
      previous = filter.prefix->size();
    }
    least = std::max(least, filter.level);
  }
  if (spec->max_level() != least) {
    std::abort();
  }
  // Matching never crashes, and a target that no filter selects is not written.
  for (const std::string_view target : {std::string_view(), text, text.substr(0, size / 2)}) {
    if (spec->threshold(target) > spec->max_level()) {
      std::abort();
    }
  }
  return 0;
}
