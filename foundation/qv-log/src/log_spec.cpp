/*
 * Builds, parses and applies log specification texts: comma-separated entries that map a target
 * prefix to a threshold, or a bare severity for the default. parse_log_spec collects the entries
 * as LogFilter values and sorts them, so LogSpec::threshold returns the first match and the
 * longest prefix wins. max_level gives the loosest threshold of all filters. construct_log_spec
 * builds the product's standard text for one severity, honouring QV_TLS_DEBUGGING, and
 * effective_log_spec lets QV_LOG_LEVEL replace the caller's text with that standard text.
 */
#include "qv-log/src/log_spec.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "qv-directories/src/utf8.hpp"
#include "qv-log/src/text.hpp"

namespace qv_log {

namespace {

std::optional<LevelFilter> parse_level_filter(std::string_view word) noexcept {
  constexpr std::array<LevelFilter, 6> kFilters = {LevelFilter::Off,   LevelFilter::Error,
                                                   LevelFilter::Warn,  LevelFilter::Info,
                                                   LevelFilter::Debug, LevelFilter::Trace};
  for (const LevelFilter filter : kFilters) {
    // Compared without regard to ASCII case, so "INFO" and "info" both match.
    if (equals_ignoring_ascii_case(word, level_filter_name(filter))) {
      return filter;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string construct_log_spec(Level level) {
  const std::string_view severity = level_name(level);
  std::string spec;
  spec.reserve(160);
  const char* tls = std::getenv("QV_TLS_DEBUGGING");
  // A value that is not valid UTF-8 is treated as unset.
  if (tls == nullptr || !qv_directories::is_valid_utf8(tls)) {
    spec += "platform-tls=";
    spec += severity;
    spec += ',';
  } else {
    const std::string_view fixed = std::string_view(tls) == "2" ? "trace" : "debug";
    // For example, "2" gives "tlscore:=trace,platform-tls=trace," ahead of the other entries.
    spec += kTlsTargetPrefix;
    spec += ":=";
    spec += fixed;
    spec += ",platform-tls=";
    spec += fixed;
    spec += ',';
  }
  const std::array<std::string_view, 7> prefixes = {"status:",    "ZR:",     "ffi",          "qv-",
                                                    "foundation", "client:", kUiTargetPrefix};
  for (const std::string_view prefix : prefixes) {
    // Every prefix after the first is preceded by a comma, so the text has no trailing comma.
    if (prefix != prefixes.front()) {
      spec += ',';
    }
    spec += prefix;
    spec += '=';
    spec += severity;
  }
  return spec;
}

LevelFilter LogSpec::threshold(std::string_view target) const noexcept {
  for (const LogFilter& filter : filters) {
    // The default filter has no prefix and matches every target; because it is sorted last, it is
    // reached only when no prefix matches.
    if (!filter.prefix.has_value() || target.starts_with(*filter.prefix)) {
      return filter.level;
    }
  }
  return LevelFilter::Off;
}

LevelFilter LogSpec::max_level() const noexcept {
  LevelFilter most = LevelFilter::Off;
  for (const LogFilter& filter : filters) {
    // Takes the greatest value in LevelFilter's own order.
    most = std::max(most, filter.level);
  }
  return most;
}

std::expected<LogSpec, std::string> parse_log_spec(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    return std::unexpected("the text contains \"/\"");
  }
  LogSpec spec;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string_view entry = trim_blanks(text.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) {
      continue;
    }
    const std::size_t equals = entry.find('=');
    // An entry such as "a=b=c" fails here.
    if (equals != std::string_view::npos && entry.find('=', equals + 1) != std::string_view::npos) {
      return std::unexpected("the entry " + quoted(entry) + " has more than one \"=\"");
    }
    LogFilter filter;
    std::string_view prefix = entry;
    // A bare word that is no severity name becomes a prefix with the default Trace; for example,
    // "ffi" passes every record of targets starting with "ffi".
    if (equals == std::string_view::npos) {
      if (const auto level = parse_level_filter(entry)) {
        spec.filters.push_back({std::nullopt, *level});
        continue;
      }
    } else {
      // Entries are trimmed only at their ends, so blanks around "=" make the entry invalid.
      prefix = entry.substr(0, equals);
      const std::string_view word = entry.substr(equals + 1);
      // An empty word keeps Trace, so "ffi=" means the same as "ffi".
      if (!word.empty()) {
        const auto level = parse_level_filter(word);
        if (!level.has_value()) {
          return std::unexpected(quoted(word) + " in the entry " + quoted(entry) +
                                 " is not a severity name");
        }
        filter.level = *level;
      }
    }
    if (std::ranges::any_of(prefix, is_blank)) {
      return std::unexpected("the prefix " + quoted(prefix) + " contains a blank");
    }
    filter.prefix = std::string(prefix);
    spec.filters.push_back(std::move(filter));
  }
  // Prefixed filters come before the default, and longer prefixes before shorter ones; the stable
  // sort keeps text order for equal lengths. For example, "ffi=debug,ffi-core=trace,warn" is tried
  // as ffi-core, then ffi, then the default.
  std::ranges::stable_sort(spec.filters, [](const LogFilter& a, const LogFilter& b) {
    if (!a.prefix.has_value() || !b.prefix.has_value()) {
      return a.prefix.has_value() && !b.prefix.has_value();
    }
    return a.prefix->size() > b.prefix->size();
  });
  return spec;
}

std::optional<Level> parse_log_level_override(std::string_view value) noexcept {
  const auto filter = parse_level_filter(value);
  if (!filter.has_value() || *filter == LevelFilter::Off) {
    return std::nullopt;
  }
  // Off is excluded above; the cast maps each remaining filter to the Level with the same
  // underlying value.
  return static_cast<Level>(*filter);
}

std::string effective_log_spec(std::string caller_spec) {
  const char* value = std::getenv("QV_LOG_LEVEL");
  if (value == nullptr) {
    return caller_spec;
  }
  // Only ASCII words are accepted, so a value that is not UTF-8 never names a severity.
  if (const auto level = parse_log_level_override(value)) {
    // A recognised value discards caller_spec entirely.
    return construct_log_spec(*level);
  }
  return caller_spec;
}

}  // namespace qv_log
