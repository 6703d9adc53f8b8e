#pragma once

// The two line layouts of log records and what they are made of: the local
// timestamp, the thread's name and number, and the palette of the coloured
// layout.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qv-log/src/facade.hpp"

namespace qv_log {

/// The instant a record was taken, wall-clock time.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

/// A line layout: appends one record's line, without its end, to `line`. The
/// output writes the finished line with one write(2), so formatting itself
/// cannot fail; write errors are the output's.
using FormatFn = void (*)(std::string& line, Timestamp timestamp, const Record& record);

/// "INFO  2024-03-05T14:07:09.123 main(ThreadId(1)) [target] message": the
/// layout of log files and custom writers.
void default_format(std::string& line, Timestamp timestamp, const Record& record);

/// `default_format` with severity, timestamp and message in the severity's
/// style of the active palette: the layout of everything on standard error.
void colored_format(std::string& line, Timestamp timestamp, const Record& record);

/// How `colored_format` marks one severity: bold and/or a colour of the
/// 256-colour table; neither means no escape sequence at all.
struct Style {
  bool bold = false;
  std::optional<std::uint8_t> colour;
  friend bool operator==(const Style&, const Style&) = default;
};

/// One style per severity, Error first.
struct Palette {
  std::array<Style, 5> styles;
  [[nodiscard]] const Style& of(Level level) const noexcept {
    return styles[static_cast<std::size_t>(level) - 1];
  }
  friend bool operator==(const Palette&, const Palette&) = default;
};

inline constexpr Palette kDefaultPalette{{{
    {.bold = true, .colour = 196},
    {.bold = true, .colour = 208},
    {},
    {.bold = false, .colour = 27},
    {.bold = false, .colour = 8},
}}};

/// Environment variable that replaces the palette of `colored_format`.
inline constexpr const char* kPaletteVariable = "QV_LOG_PALETTE";

/// Parses a palette setting: five styles separated by ",", for Error, Warn,
/// Info, Debug and Trace. A style is "-" (plain), or an optional "b" (bold)
/// followed by an optional colour number 0 to 255, at least one of the two.
/// The default palette reads "b196,b208,-,27,8".
[[nodiscard]] std::expected<Palette, std::string> parse_palette(std::string_view text);

/// The palette `colored_format` uses now (the default until a logger is built).
[[nodiscard]] Palette active_palette() noexcept;

/// Offset of local time from UTC, determined once per process at the first
/// call (for the instant `at`) and kept afterwards. When the C library cannot
/// tell, the offset is 0 (UTC) and one line says so on standard error.
[[nodiscard]] std::chrono::seconds local_utc_offset(Timestamp at);

/// Gives the calling thread a name for log lines: "name(ThreadId(n))". The
/// main thread is named "main"; other threads have no name until given one.
void set_thread_name(std::string name);

/// The calling thread's number in log lines: 1 for the main thread, other
/// threads from 2 on, in the order in which they first ask (their first
/// record, or a call of this function right after they start).
[[nodiscard]] std::uint64_t thread_number();

namespace detail {
/// Makes `palette` the one `colored_format` uses; for the logger's start, which
/// applies the palette setting.
void set_active_palette(const Palette& palette) noexcept;
}  // namespace detail

namespace testing {
/// Looks up the UTC offset for an instant; nullopt when it cannot.
using OffsetLookup = std::optional<std::chrono::seconds> (*)(std::time_t at);
/// Forgets the determined offset; the next timestamp determines it again
/// through `lookup` (nullptr: the C library).
void reset_local_utc_offset(OffsetLookup lookup = nullptr) noexcept;
}  // namespace testing

}  // namespace qv_log
