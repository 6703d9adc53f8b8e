/*
 * Formats one log record into a line, in a plain layout and a coloured one: the severity padded to
 * five columns, a local timestamp with milliseconds, the thread's label, the target and the
 * message. The local UTC offset is looked up once per process through a replaceable lookup
 * function and kept in atomics behind a double-checked lock. Thread numbers are handed out lazily,
 * per thread, from a shared counter. The coloured layout reads its styles from an array of packed
 * atomics that set_active_palette replaces, so formatting never takes a lock. parse_palette turns
 * a setting text into a Palette that can be installed that way.
 */
#include "qv-log/src/line_format.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>

#include "qv-directories/src/utf8.hpp"
#include "qv-log/src/fd.hpp"
#include "qv-log/src/text.hpp"

namespace qv_log {

namespace {

// ---------------------------------------------------------------------------
// Local time

std::optional<std::chrono::seconds> c_library_offset(std::time_t at) {
  ::tzset();
  std::tm local{};
  if (::localtime_r(&at, &local) == nullptr) {
    return std::nullopt;
  }
  // tm_gmtoff is the zone's offset east of UTC in seconds at that instant, daylight saving
  // included; for example, 3600 for UTC+1.
  return std::chrono::seconds(local.tm_gmtoff);
}

// The offset is a process-wide cell: the first timestamp fills it under the
// mutex; afterwards it is read without locking.
std::mutex g_offset_mutex;
std::atomic<bool> g_offset_known{false};
std::atomic<std::int64_t> g_offset_seconds{0};
// Replaced only by testing::reset_local_utc_offset, and read and written only under
// g_offset_mutex.
testing::OffsetLookup g_offset_lookup = &c_library_offset;

void append_timestamp(std::string& line, Timestamp at) {
  using std::chrono::duration_cast;
  // Shifting the UTC instant by the offset and then reading it as sys_time gives the local
  // calendar fields; for example, 23:30 UTC with an offset of +3600 s becomes 00:30 of the next
  // day.
  const Timestamp local = at + local_utc_offset(at);
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date(day);
  // Milliseconds since local midnight, so subseconds() is 0 to 999 and hours() is 0 to 23.
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::milliseconds>(local - day));

  const int year = static_cast<int>(date.year());
  // A negative year is written as a minus sign and then its magnitude filled to four digits; for
  // example, -0044.
  if (year < 0) {
    line += '-';
  }
  append_zero_filled(line, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  line += '-';
  append_zero_filled(line, static_cast<unsigned>(date.month()), 2);
  line += '-';
  append_zero_filled(line, static_cast<unsigned>(date.day()), 2);
  line += 'T';
  append_zero_filled(line, static_cast<std::uint64_t>(time.hours().count()), 2);
  line += ':';
  append_zero_filled(line, static_cast<std::uint64_t>(time.minutes().count()), 2);
  line += ':';
  append_zero_filled(line, static_cast<std::uint64_t>(time.seconds().count()), 2);
  line += '.';
  append_zero_filled(line, static_cast<std::uint64_t>(time.subseconds().count()), 3);
}

// ---------------------------------------------------------------------------
// Threads

struct ThreadIdentity {
  // 0 means not yet assigned; current_thread fills it on first use.
  std::uint64_t number = 0;
  bool named = false;
  std::string name;
};

// Starts at 2 because 1 is kept for the main thread.
std::atomic<std::uint64_t> g_next_thread_number{2};
thread_local ThreadIdentity t_thread;

const ThreadIdentity& current_thread() {
  if (t_thread.number == 0) {
    // On Linux the main thread's thread id equals the process id, which identifies it without any
    // registration.
    if (::gettid() == ::getpid()) {
      t_thread.number = 1;
      t_thread.named = true;
      t_thread.name = "main";
    } else {
      // Relaxed ordering is enough: only the uniqueness of each number matters.
      t_thread.number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return t_thread;
}

void append_thread(std::string& line) {
  const ThreadIdentity& thread = current_thread();
  // A named thread gives "worker(ThreadId(3))", an unnamed one just "ThreadId(3)".
  if (thread.named) {
    line += thread.name;
    line += '(';
  }
  line += "ThreadId(";
  append_decimal(line, thread.number);
  line += ')';
  if (thread.named) {
    line += ')';
  }
}

// ---------------------------------------------------------------------------
// Palette

// A style packed into one word so that the active palette can be replaced
// while other threads format: bit 9 bold, bit 8 "has a colour", bits 0-7 the colour.
constexpr std::uint16_t pack(const Style& style) noexcept {
  // For example, bold with colour 196 packs to 0x200 | 0x100 | 0xC4 = 0x3C4, and plain packs to 0.
  return static_cast<std::uint16_t>((style.bold ? 0x200U : 0U) |
                                    (style.colour.has_value() ? 0x100U | *style.colour : 0U));
}

constexpr Style unpack(std::uint16_t packed) noexcept {
  Style style;
  style.bold = (packed & 0x200U) != 0;
  if ((packed & 0x100U) != 0) {
    style.colour = static_cast<std::uint8_t>(packed & 0xFFU);
  }
  return style;
}

// One cell per severity in Palette order. Each cell is replaced on its own, so a reader may see
// old and new styles mixed across severities, but never a torn style.
std::array<std::atomic<std::uint16_t>, 5> g_palette = {
    pack(kDefaultPalette.styles[0]), pack(kDefaultPalette.styles[1]),
    pack(kDefaultPalette.styles[2]), pack(kDefaultPalette.styles[3]),
    pack(kDefaultPalette.styles[4])};

// The select-graphic-rendition sequence that opens `style`; empty for a plain style.
void append_opening(std::string& line, const Style& style) {
  if (!style.bold && !style.colour.has_value()) {
    return;
  }
  // For example, bold with colour 196 gives ESC[1;38;5;196m, colour alone gives ESC[38;5;196m, and
  // bold alone gives ESC[1m.
  line += "\x1b[";
  if (style.bold) {
    line += '1';
    if (style.colour.has_value()) {
      line += ';';
    }
  }
  if (style.colour.has_value()) {
    line += "38;5;";
    append_decimal(line, *style.colour);
  }
  line += 'm';
}

void append_closing(std::string& line, const Style& style) {
  if (style.bold || style.colour.has_value()) {
    // A full reset, which also ends the bold attribute.
    line += "\x1b[0m";
  }
}

// Records are written as given, except that invalid UTF-8 becomes U+FFFD.
void append_text(std::string& line, std::string_view text) {
  qv_directories::append_utf8_lossy(line, text);
}

}  // namespace

namespace detail {

void set_active_palette(const Palette& palette) noexcept {
  for (std::size_t i = 0; i < g_palette.size(); ++i) {
    // Relaxed stores, one per severity; colored_format picks up each new style at its next load.
    g_palette[i].store(pack(palette.styles[i]), std::memory_order_relaxed);
  }
}

}  // namespace detail

std::chrono::seconds local_utc_offset(Timestamp at) {
  // The acquire load pairs with the release store below, so a true flag guarantees that the stored
  // offset is visible without the lock.
  if (!g_offset_known.load(std::memory_order_acquire)) {
    const std::lock_guard lock(g_offset_mutex);
    if (!g_offset_known.load(std::memory_order_relaxed)) {
      const std::time_t seconds = std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
      // The offset comes from the first timestamp only, so a later daylight-saving change or TZ
      // change does not alter it for the rest of the process.
      const auto offset = g_offset_lookup(seconds);
      if (!offset.has_value()) {
        static_cast<void>(write_all(
            STDERR_FILENO,
            "qv_log: cannot determine the local time offset; log timestamps are in UTC\n"));
      }
      g_offset_seconds.store(offset.value_or(std::chrono::seconds(0)).count(),
                             std::memory_order_relaxed);
      g_offset_known.store(true, std::memory_order_release);
    }
  }
  return std::chrono::seconds(g_offset_seconds.load(std::memory_order_relaxed));
}

void set_thread_name(std::string name) {
  // Assigns the thread number first, so a thread named before its first record still gets its
  // place in the numbering.
  static_cast<void>(current_thread());
  t_thread.name = std::move(name);
  t_thread.named = true;
}

std::uint64_t thread_number() { return current_thread().number; }

void default_format(std::string& line, Timestamp timestamp, const Record& record) {
  const std::string_view severity = level_name(record.level);
  line += severity;
  // Pads the severity to five columns, so level_name must not exceed five characters; a
  // four-letter name gets one extra space before the separating space.
  line.append(5 - severity.size(), ' ');
  line += ' ';
  append_timestamp(line, timestamp);
  line += ' ';
  append_thread(line);
  line += " [";
  append_text(line, record.target);
  line += "] ";
  append_text(line, record.message);
}

void colored_format(std::string& line, Timestamp timestamp, const Record& record) {
  const Style style =
      unpack(g_palette[static_cast<std::size_t>(record.level) - 1].load(std::memory_order_relaxed));
  const std::string_view severity = level_name(record.level);
  append_opening(line, style);
  line += severity;
  append_closing(line, style);
  // The padding stays outside the escape sequences, so columns line up where the terminal hides
  // them.
  line.append(5 - severity.size(), ' ');
  line += ' ';
  append_opening(line, style);
  append_timestamp(line, timestamp);
  append_closing(line, style);
  line += ' ';
  // The thread label and the target are never styled.
  append_thread(line);
  line += " [";
  append_text(line, record.target);
  line += "] ";
  append_opening(line, style);
  append_text(line, record.message);
  append_closing(line, style);
}

std::expected<Palette, std::string> parse_palette(std::string_view text) {
  Palette palette;
  std::size_t count = 0;
  std::size_t at = 0;
  // The <= also yields an empty final entry after a trailing comma; an empty entry is then
  // rejected as an empty style.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string_view entry = text.substr(at, end - at);
    at = end + 1;
    // Checked before a slot is taken, so a sixth entry fails even when the first five are valid.
    if (count == palette.styles.size()) {
      return std::unexpected("more than five styles");
    }
    Style& style = palette.styles[count++];
    if (entry == "-") {
      continue;
    }
    std::string_view colour = entry;
    if (colour.starts_with('b')) {
      style.bold = true;
      colour.remove_prefix(1);
    }
    if (!colour.empty()) {
      unsigned number = 256;
      const auto [end_of_number, ec] =
          std::from_chars(colour.data(), colour.data() + colour.size(), number);
      // The size limit rejects leading zeros such as "0196", which from_chars would read as 196.
      if (ec != std::errc() || end_of_number != colour.data() + colour.size() || number > 255 ||
          colour.size() > 3) {
        return std::unexpected("the style " + quoted(entry) +
                               " is not \"-\", \"b\", a colour number 0 to 255, or \"b\" and one");
      }
      style.colour = static_cast<std::uint8_t>(number);
    } else if (!style.bold) {
      return std::unexpected("an empty style (write \"-\" for a plain one)");
    }
  }
  // For example, "b196,b208,-" fills only three styles and fails here.
  if (count != palette.styles.size()) {
    return std::unexpected("fewer than five styles");
  }
  return palette;
}

// Each cell is read separately, so a concurrent set_active_palette can yield a mix of two
// palettes.
Palette active_palette() noexcept {
  Palette palette;
  for (std::size_t i = 0; i < g_palette.size(); ++i) {
    palette.styles[i] = unpack(g_palette[i].load(std::memory_order_relaxed));
  }
  return palette;
}

namespace testing {

void reset_local_utc_offset(OffsetLookup lookup) noexcept {
  const std::lock_guard lock(g_offset_mutex);
  // A null lookup restores the C library one; clearing the flag makes the next local_utc_offset
  // call look up the offset again.
  g_offset_lookup = lookup != nullptr ? lookup : &c_library_offset;
  g_offset_known.store(false, std::memory_order_release);
}

}  // namespace testing

}  // namespace qv_log
