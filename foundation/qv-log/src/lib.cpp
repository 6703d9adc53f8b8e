#include "qv-log/src/lib.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "qv-directories/src/utf8.hpp"
#include "qv-log/src/fd.hpp"
#include "qv-log/src/private.hpp"

namespace qv_log {

namespace {

// ---------------------------------------------------------------------------
// Small text helpers

constexpr bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  static_cast<void>(ec);
  out.append(digits.data(), end);
}

// `value` in at least `width` digits, filled with leading zeros.
void append_zero_filled(std::string& out, std::uint64_t value, std::size_t width) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  static_cast<void>(ec);
  const auto count = static_cast<std::size_t>(end - digits.data());
  if (count < width) {
    out.append(width - count, '0');
  }
  out.append(digits.data(), end);
}

// ---------------------------------------------------------------------------
// Severity names in log specification texts

std::optional<LevelFilter> parse_level_filter(std::string_view word) noexcept {
  constexpr std::array<LevelFilter, 6> kFilters = {LevelFilter::Off,   LevelFilter::Error,
                                                   LevelFilter::Warn,  LevelFilter::Info,
                                                   LevelFilter::Debug, LevelFilter::Trace};
  for (const LevelFilter filter : kFilters) {
    if (equals_ignoring_ascii_case(word, level_filter_name(filter))) {
      return filter;
    }
  }
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// ---------------------------------------------------------------------------
// Local time

std::optional<std::chrono::seconds> c_library_offset(std::time_t at) {
  ::tzset();
  std::tm local{};
  if (::localtime_r(&at, &local) == nullptr) {
    return std::nullopt;
  }
  return std::chrono::seconds(local.tm_gmtoff);
}

// The offset is a process-wide cell: the first timestamp fills it under the
// mutex; afterwards it is read without locking.
std::mutex g_offset_mutex;
std::atomic<bool> g_offset_known{false};
std::atomic<std::int64_t> g_offset_seconds{0};
testing::OffsetLookup g_offset_lookup = &c_library_offset;

std::chrono::sys_days local_day(Timestamp at) {
  return std::chrono::floor<std::chrono::days>(at + local_utc_offset(at));
}

void append_timestamp(std::string& line, Timestamp at) {
  using std::chrono::duration_cast;
  const Timestamp local = at + local_utc_offset(at);
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::milliseconds>(local - day));

  const int year = static_cast<int>(date.year());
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
  std::uint64_t number = 0;
  bool named = false;
  std::string name;
};

std::atomic<std::uint64_t> g_next_thread_number{2};
thread_local ThreadIdentity t_thread;

const ThreadIdentity& current_thread() {
  if (t_thread.number == 0) {
    if (::gettid() == ::getpid()) {
      t_thread.number = 1;
      t_thread.named = true;
      t_thread.name = "main";
    } else {
      t_thread.number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return t_thread;
}

void append_thread(std::string& line) {
  const ThreadIdentity& thread = current_thread();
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

std::array<std::atomic<std::uint16_t>, 5> g_palette = {
    pack(kDefaultPalette.styles[0]), pack(kDefaultPalette.styles[1]),
    pack(kDefaultPalette.styles[2]), pack(kDefaultPalette.styles[3]),
    pack(kDefaultPalette.styles[4])};

void set_active_palette(const Palette& palette) noexcept {
  for (std::size_t i = 0; i < g_palette.size(); ++i) {
    g_palette[i].store(pack(palette.styles[i]), std::memory_order_relaxed);
  }
}

// The select-graphic-rendition sequence that opens `style`; empty for a plain style.
void append_opening(std::string& line, const Style& style) {
  if (!style.bold && !style.colour.has_value()) {
    return;
  }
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
    line += "\x1b[0m";
  }
}

// Records are written as given, except that invalid UTF-8 becomes U+FFFD.
void append_text(std::string& line, std::string_view text) {
  qv_directories::append_utf8_lossy(line, text);
}

// ---------------------------------------------------------------------------
// Directories

struct DirCloser {
  void operator()(DIR* dir) const noexcept { static_cast<void>(::closedir(dir)); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a directory for listing, relative to `at`.
std::expected<DirPtr, IoError> open_dir_at(int at, const char* path, int extra_flags) {
  UniqueFd fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  if (!fd) {
    return std::unexpected(IoError::last_os_error());
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) {
    return std::unexpected(IoError::last_os_error());
  }
  static_cast<void>(fd.release());
  return DirPtr(dir);
}

// The next entry name of `dir`, or nullptr at its end (or at a read error,
// which ends the listing as well).
const char* next_entry(DIR* dir) {
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      return entry->d_name;
    }
  }
  return nullptr;
}

std::expected<void, IoError> create_dir_all(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(IoError::from_raw_os_error(ENOTDIR));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The log file

constexpr std::string_view kRotatedPrefix = "Brindle_r";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kCurrentName = "Brindle_rCURRENT.log";

// The number of a rotated file's name: nothing for a name that is not one,
// 0 for one whose number cannot be read.
std::optional<std::uint64_t> rotated_number(std::string_view name) noexcept {
  if (name.size() < kRotatedPrefix.size() + 1 + kLogSuffix.size() ||
      !name.starts_with(kRotatedPrefix) || !name.ends_with(kLogSuffix)) {
    return std::nullopt;
  }
  const char first = name[kRotatedPrefix.size()];
  if (first < '0' || first > '9') {
    return std::nullopt;
  }
  const std::string_view stem = name.substr(0, name.size() - kLogSuffix.size());
  const std::string_view digits = stem.substr(stem.rfind("_r") + 2);
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return 0;
  }
  return number;
}

std::string rotated_name(std::uint64_t number) {
  std::string name(kRotatedPrefix);
  append_zero_filled(name, number, 5);
  name += kLogSuffix;
  return name;
}

// "Brindle_rCURRENT.log" in one directory: opened at the first record, moved
// to the next free number at start and at each change of the local date.
class LogFile {
 public:
  LogFile(std::optional<std::filesystem::path> dir, int report_fd)
      : dir_(dir.has_value() ? std::move(*dir) : std::filesystem::path(".")),
        in_dir_(dir.has_value()),
        report_fd_(report_fd) {}

  // Writes one finished line. A failure is reported and the line lost; the
  // next record tries again.
  void write(std::string_view line, Timestamp at) {
    if (skipped_) {
      return;
    }
    const std::chrono::sys_days today = local_day(at);
    if (!fd_) {
      start(today);
    } else if (today > day_) {
      // Only forward: a record stamped before the current file's date (taken
      // by a thread that then waited for the lock) goes into the current file.
      rotate(today);
    }
    if (!fd_) {
      return;
    }
    // A line cut short by an earlier failure is ended first, so that this
    // record starts a line of its own.
    if (line_cut_) {
      if (auto ended = write_all(fd_.get(), "\n"); !ended) {
        report("cannot write to log file ", path_of(kCurrentName), ended.error());
        return;
      }
      line_cut_ = false;
    }
    std::size_t done = 0;
    if (auto written = write_all(fd_.get(), line, &done); !written) {
      line_cut_ = done > 0;
      report("cannot write to log file ", path_of(kCurrentName), written.error());
    }
  }

 private:
  [[nodiscard]] std::filesystem::path path_of(std::string_view name) const {
    return in_dir_ ? dir_ / name : std::filesystem::path(name);
  }

  void report(std::string_view what, const std::filesystem::path& path, const IoError& error,
              std::string_view consequence = {}) const {
    std::string line = "qv_log: ";
    line += what;
    format_path(line, path);
    line += ": ";
    error.format(line);
    line += consequence;
    line += '\n';
    static_cast<void>(write_all(report_fd_, line));
  }

  // One more than the highest number of a rotated file, 0 when there is none.
  [[nodiscard]] std::expected<std::uint64_t, IoError> next_number() const {
    auto listing = open_dir_at(AT_FDCWD, dir_.c_str(), 0);
    if (!listing) {
      return std::unexpected(listing.error());
    }
    std::optional<std::uint64_t> highest;
    while (const char* name = next_entry(listing->get())) {
      if (const auto number = rotated_number(name)) {
        highest = std::max(highest.value_or(0), *number);
      }
    }
    if (!highest.has_value()) {
      return 0;
    }
    if (*highest == UINT64_MAX) {
      return std::unexpected(IoError::with_message(ErrorKind::Other, "no rotation number is left"));
    }
    return *highest + 1;
  }

  // Moves the current file aside. False when it is still there, so that its
  // content must be kept.
  [[nodiscard]] bool move_current() const {
    const auto number = next_number();
    if (!number) {
      report("cannot list log directory ", dir_, number.error(), "; keeping the current file");
      return false;
    }
    const std::filesystem::path from = path_of(kCurrentName);
    const std::filesystem::path to = path_of(rotated_name(*number));
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      const IoError error = IoError::last_os_error();
      std::string consequence = "; keeping it as ";
      format_path(consequence, from);
      report("cannot move log file ", from, error, consequence);
      return false;
    }
    return true;
  }

  void open_current(bool keep_content, std::chrono::sys_days today) {
    const std::filesystem::path path = path_of(kCurrentName);
    // Without blocking: a FIFO planted under the file's name (in a shared
    // directory, where it cannot be moved aside) would otherwise hold the
    // process in open(2) until someone opens its other end.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                      (keep_content ? 0 : O_TRUNC);
    fd_.reset(::open(path.c_str(), flags, 0666));
    line_cut_ = false;
    if (!fd_) {
      // A FIFO without a reader (or a socket) refuses a non-blocking open
      // with ENXIO, which a regular file never does.
      if (errno == ENXIO) {
        skip_special(path);
        return;
      }
      report("cannot open log file ", path, IoError::last_os_error());
      return;
    }
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
      report("cannot examine log file ", path, IoError::last_os_error());
      fd_.reset();
      return;
    }
    // Only a regular file takes records: anything else may block a write, or
    // hand the records to another reader.
    if (!S_ISREG(status.st_mode)) {
      fd_.reset();
      skip_special(path);
      return;
    }
    day_ = today;
  }

  // The file is not a regular file: said once, and no record goes to it for
  // the rest of the process.
  void skip_special(const std::filesystem::path& path) {
    skipped_ = true;
    std::string line = "qv_log: log file ";
    format_path(line, path);
    line += " is not a regular file; no records are written to it\n";
    static_cast<void>(write_all(report_fd_, line));
  }

  void start(std::chrono::sys_days today) {
    // A previous file that cannot be moved is appended to rather than
    // truncated: its records are worth more than a clean start.
    open_current(!move_current(), today);
  }

  void rotate(std::chrono::sys_days today) {
    if (!move_current()) {
      // Go on in the current file until the next change of date.
      day_ = today;
      return;
    }
    fd_.reset();
    open_current(false, today);
  }

  std::filesystem::path dir_;
  bool in_dir_;
  int report_fd_;
  UniqueFd fd_;
  std::chrono::sys_days day_{};
  bool line_cut_ = false;
  bool skipped_ = false;
};

bool copied_to_stderr(Level level, StderrCopy copy) noexcept {
  if (copy == StderrCopy::All) {
    return true;
  }
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(copy);
}

// One line buffer per thread, reused record after record.
std::string& line_buffer() {
  thread_local std::string line = [] {
    std::string buffer;
    buffer.reserve(512);
    return buffer;
  }();
  line.clear();
  return line;
}

[[noreturn]] void stop(const StartError& error) {
  std::string line = error.line();
  line += '\n';
  static_cast<void>(write_all(STDERR_FILENO, line));
  ::_exit(101);
}

Timestamp system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// ---------------------------------------------------------------------------
// Log specification

std::string construct_log_spec(Level level) {
  const std::string_view severity = level_name(level);
  std::string spec;
  spec.reserve(160);
  const char* tls = std::getenv("QV_TLS_DEBUGGING");
  if (tls == nullptr || !qv_directories::is_valid_utf8(tls)) {
    spec += "platform-tls=";
    spec += severity;
    spec += ',';
  } else {
    const std::string_view fixed = std::string_view(tls) == "2" ? "trace" : "debug";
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
    if (!filter.prefix.has_value() || target.starts_with(*filter.prefix)) {
      return filter.level;
    }
  }
  return LevelFilter::Off;
}

LevelFilter LogSpec::max_level() const noexcept {
  LevelFilter most = LevelFilter::Off;
  for (const LogFilter& filter : filters) {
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
    if (equals != std::string_view::npos && entry.find('=', equals + 1) != std::string_view::npos) {
      return std::unexpected("the entry " + quoted(entry) + " has more than one \"=\"");
    }
    LogFilter filter;
    std::string_view prefix = entry;
    if (equals == std::string_view::npos) {
      if (const auto level = parse_level_filter(entry)) {
        spec.filters.push_back({std::nullopt, *level});
        continue;
      }
    } else {
      prefix = entry.substr(0, equals);
      const std::string_view word = entry.substr(equals + 1);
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
  return static_cast<Level>(*filter);
}

std::string effective_log_spec(std::string caller_spec) {
  const char* value = std::getenv("QV_LOG_LEVEL");
  if (value == nullptr) {
    return caller_spec;
  }
  // Only ASCII words are accepted, so a value that is not UTF-8 never names a severity.
  if (const auto level = parse_log_level_override(value)) {
    return construct_log_spec(*level);
  }
  return caller_spec;
}

// ---------------------------------------------------------------------------
// Line formats

std::chrono::seconds local_utc_offset(Timestamp at) {
  if (!g_offset_known.load(std::memory_order_acquire)) {
    const std::lock_guard lock(g_offset_mutex);
    if (!g_offset_known.load(std::memory_order_relaxed)) {
      const std::time_t seconds = std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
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
  static_cast<void>(current_thread());
  t_thread.name = std::move(name);
  t_thread.named = true;
}

std::uint64_t thread_number() { return current_thread().number; }

void default_format(std::string& line, Timestamp timestamp, const Record& record) {
  const std::string_view severity = level_name(record.level);
  line += severity;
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
  line.append(5 - severity.size(), ' ');
  line += ' ';
  append_opening(line, style);
  append_timestamp(line, timestamp);
  append_closing(line, style);
  line += ' ';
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
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string_view entry = text.substr(at, end - at);
    at = end + 1;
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
  if (count != palette.styles.size()) {
    return std::unexpected("fewer than five styles");
  }
  return palette;
}

Palette active_palette() noexcept {
  Palette palette;
  for (std::size_t i = 0; i < g_palette.size(); ++i) {
    palette.styles[i] = unpack(g_palette[i].load(std::memory_order_relaxed));
  }
  return palette;
}

// ---------------------------------------------------------------------------
// The logger

namespace detail {

class LoggerCore {
 public:
  enum class Primary : std::uint8_t { Stderr, File, Custom };

  LoggerCore(LogSpec spec, Primary primary, StderrCopy copy,
             std::optional<std::filesystem::path> log_dir, std::unique_ptr<LogWriter> writer,
             LoggerSeams seams)
      : spec_(std::move(spec)),
        primary_(primary),
        copy_(copy),
        clock_(seams.clock ? std::move(seams.clock) : std::function<Timestamp()>(&system_now)),
        stderr_fd_(seams.stderr_fd),
        writer_(std::move(writer)) {
    if (primary_ == Primary::File) {
      file_.emplace(std::move(log_dir), stderr_fd_);
    }
  }

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    return spec_.enabled(level, target);
  }

  [[nodiscard]] LevelFilter max_level() const noexcept { return spec_.max_level(); }

  void log(const Record& record) {
    if (!spec_.enabled(record.level, record.target)) {
      return;
    }
    const Timestamp now = clock_();
    switch (primary_) {
      case Primary::Stderr:
        write_stderr(now, record);
        return;
      case Primary::File: {
        std::string& line = line_buffer();
        default_format(line, now, record);
        line += '\n';
        const std::lock_guard lock(file_mutex_);
        if (file_.has_value()) {
          file_->write(line, now);
        }
        break;
      }
      case Primary::Custom: {
        const std::lock_guard lock(writer_mutex_);
        if (!writer_shut_down_) {
          if (auto written = writer_->write(now, record); !written) {
            report("the log writer failed: ", written.error());
          }
        }
        break;
      }
    }
    if (copied_to_stderr(record.level, copy_)) {
      write_stderr(now, record);
    }
  }

  void flush() {
    const std::lock_guard lock(writer_mutex_);
    if (writer_ != nullptr && !writer_shut_down_) {
      if (auto flushed = writer_->flush(); !flushed) {
        report("the log writer failed to flush: ", flushed.error());
      }
    }
  }

  void shut_down_writer() {
    const std::lock_guard lock(writer_mutex_);
    if (writer_ != nullptr && !writer_shut_down_) {
      writer_shut_down_ = true;
      writer_->shutdown();
    }
  }

 private:
  void write_stderr(Timestamp now, const Record& record) const {
    std::string& line = line_buffer();
    colored_format(line, now, record);
    line += '\n';
    // Nowhere is left to report a failing standard error.
    static_cast<void>(write_all(stderr_fd_, line));
  }

  void report(std::string_view what, const IoError& error) const {
    std::string line = "qv_log: ";
    line += what;
    error.format(line);
    line += '\n';
    static_cast<void>(write_all(stderr_fd_, line));
  }

  const LogSpec spec_;
  const Primary primary_;
  const StderrCopy copy_;
  const std::function<Timestamp()> clock_;
  const int stderr_fd_;

  std::mutex file_mutex_;
  std::optional<LogFile> file_;

  std::mutex writer_mutex_;
  std::unique_ptr<LogWriter> writer_;
  bool writer_shut_down_ = false;
};

}  // namespace detail

namespace {

class InstalledLogger final : public Logger {
 public:
  explicit InstalledLogger(std::shared_ptr<detail::LoggerCore> core) : core_(std::move(core)) {}

  [[nodiscard]] bool enabled(Level level, std::string_view target) const override {
    return core_->enabled(level, target);
  }
  void log(const Record& record) override { core_->log(record); }
  void flush() override { core_->flush(); }

 private:
  std::shared_ptr<detail::LoggerCore> core_;
};

}  // namespace

LoggerHandle::LoggerHandle(std::shared_ptr<detail::LoggerCore> core) noexcept
    : core_(std::move(core)) {}

LoggerHandle& LoggerHandle::operator=(LoggerHandle&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

LoggerHandle::~LoggerHandle() { release(); }

void LoggerHandle::flush() const {
  if (core_ != nullptr) {
    core_->flush();
  }
}

void LoggerHandle::release() noexcept {
  if (core_ != nullptr) {
    core_->flush();
    core_->shut_down_writer();
    core_.reset();
  }
}

std::string StartError::line() const {
  std::string line =
      kind == Kind::InvalidSpec ? "log spec string was invalid: " : "failed to start logger: ";
  line += description;
  return line;
}

std::expected<BuiltLogger, StartError> build_logger(LoggerInitializer initializer,
                                                    const LoggerSeams& seams) {
  const std::string spec_text = effective_log_spec(std::move(initializer.log_spec));
  auto spec = parse_log_spec(spec_text);
  if (!spec) {
    return std::unexpected(StartError{StartError::Kind::InvalidSpec, std::move(spec.error())});
  }

  Palette palette = kDefaultPalette;
  if (const char* setting = std::getenv(kPaletteVariable)) {
    auto parsed = parse_palette(setting);
    if (!parsed) {
      return std::unexpected(StartError{StartError::Kind::CannotStart,
                                        std::string(kPaletteVariable) + ": " + parsed.error()});
    }
    palette = *parsed;
  }

  using Primary = detail::LoggerCore::Primary;
  Primary primary = Primary::Stderr;
  if (initializer.custom_writer != nullptr) {
    primary = Primary::Custom;
    initializer.custom_writer->use_format(&default_format);
  } else if (initializer.write_log_file) {
    primary = Primary::File;
    const std::filesystem::path dir = initializer.log_dir.value_or(".");
    if (auto created = create_dir_all(dir); !created) {
      std::string description = "cannot create log directory ";
      format_path(description, dir);
      description += ": ";
      created.error().format(description);
      return std::unexpected(StartError{StartError::Kind::CannotStart, std::move(description)});
    }
  }

  set_active_palette(palette);
  const LevelFilter max = spec->max_level();
  auto core = std::make_shared<detail::LoggerCore>(
      std::move(*spec), primary, initializer.stderr_copy, std::move(initializer.log_dir),
      std::move(initializer.custom_writer), seams);
  return BuiltLogger{
      .logger = std::make_unique<InstalledLogger>(core),
      .handle = LoggerHandle(core),
      .max_level = max,
  };
}

LoggerHandle init(LoggerInitializer initializer) {
  const std::optional<std::filesystem::path> log_dir = initializer.log_dir;
  auto built = build_logger(std::move(initializer));
  if (!built) {
    stop(built.error());
  }
  // The installed logger lives until the process ends.
  Logger* logger = built->logger.release();
  if (!set_logger(*logger)) {
    delete logger;
    stop(StartError{StartError::Kind::CannotStart, "a logger is already installed"});
  }
  set_max_level(built->max_level);
  if (log_dir.has_value()) {
    clean_up_old_log_files(*log_dir, system_now());
  }
  return std::move(built->handle);
}

// ---------------------------------------------------------------------------
// Clean-up of old log files

namespace {

bool has_log_extension(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 &&
         equals_ignoring_ascii_case(name.substr(dot + 1), "log");
}

bool modified_before(const struct stat& status, Timestamp cutoff) noexcept {
  const auto cutoff_seconds = std::chrono::floor<std::chrono::seconds>(cutoff);
  const auto seconds = cutoff_seconds.time_since_epoch().count();
  const auto nanoseconds = (cutoff - cutoff_seconds).count();
  return status.st_mtim.tv_sec < seconds ||
         (status.st_mtim.tv_sec == seconds && status.st_mtim.tv_nsec < nanoseconds);
}

std::uint64_t clean_listing(DIR* listing, Timestamp cutoff);

// A subdirectory is opened without following a link, so the descent stays
// inside the tree and ends even when a link points back to an ancestor.
std::expected<std::uint64_t, IoError> clean_subdirectory(int parent, const char* name,
                                                         Timestamp cutoff) {
  auto listing = open_dir_at(parent, name, O_NOFOLLOW);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  return clean_listing(listing->get(), cutoff);
}

std::uint64_t clean_listing(DIR* listing, Timestamp cutoff) {
  const int dir = ::dirfd(listing);
  std::uint64_t count = 0;
  while (const char* name = next_entry(listing)) {
    struct stat status {};
    if (::fstatat(dir, name, &status, 0) != 0) {
      continue;
    }
    if (S_ISREG(status.st_mode)) {
      if (!modified_before(status, cutoff) || !has_log_extension(name)) {
        continue;
      }
      if (::unlinkat(dir, name, 0) == 0) {
        ++count;
      } else {
        static_cast<void>(
            log_err(std::expected<void, IoError>(std::unexpect, IoError::last_os_error())));
      }
    } else if (S_ISDIR(status.st_mode)) {
      struct stat link {};
      if (::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(link.st_mode)) {
        continue;
      }
      if (const auto removed = log_err(clean_subdirectory(dir, name, cutoff))) {
        count += *removed;
      }
    }
  }
  return count;
}

}  // namespace

std::expected<std::uint64_t, IoError> cleanup_log_dir(const std::filesystem::path& dir,
                                                      Timestamp cutoff) {
  auto listing = open_dir_at(AT_FDCWD, dir.c_str(), 0);
  if (!listing) {
    return std::unexpected(listing.error());
  }
  return clean_listing(listing->get(), cutoff);
}

void clean_up_old_log_files(const std::filesystem::path& dir, Timestamp now) {
  constexpr std::chrono::seconds kMaxAge(1'209'600);
  const auto removed = log_err(cleanup_log_dir(dir, now - kMaxAge));
  if (removed.has_value() && *removed > 0) {
    QV_INFO("Removed ", *removed, " old log files");
  }
}

namespace testing {

void reset_local_utc_offset(OffsetLookup lookup) noexcept {
  const std::lock_guard lock(g_offset_mutex);
  g_offset_lookup = lookup != nullptr ? lookup : &c_library_offset;
  g_offset_known.store(false, std::memory_order_release);
}

}  // namespace testing

}  // namespace qv_log
