#include "qv-log/src/lib.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv-log/src/fd.hpp"
#include "qv-log/src/private.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv_log::Level;
using qv_log::LevelFilter;
using qv_log::Timestamp;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---------------------------------------------------------------------------
// Test support

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value.has_value()) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_.has_value()) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qv_log_test.XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Sets a file's modification time to `age` before now.
void set_age(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto since_epoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec times[2] = {
      {.tv_sec = seconds.count(), .tv_nsec = 0},
      {.tv_sec = seconds.count(), .tv_nsec = 0},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr Timestamp at(std::chrono::sys_days day, std::chrono::nanoseconds time_of_day) {
  return Timestamp(day) + time_of_day;
}

constexpr Timestamp kMarch5 =
    at(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5), 14h + 7min + 9s + 123ms);

constexpr std::string_view kHelperTarget = "ZR:foundation/qv-hid/src/bin/hid_helper:73";

qv_log::Record record(Level level, std::string_view target, std::string_view message) {
  return {.level = level,
          .target = target,
          .message = message,
          .module_path = "qv_log::private",
          .file = "foundation/qv-log/src/private",
          .line = 70};
}

std::optional<std::chrono::seconds> offset_zero(std::time_t) { return std::chrono::seconds(0); }
std::optional<std::chrono::seconds> offset_plus_one_hour(std::time_t) { return 1h; }
std::optional<std::chrono::seconds> offset_minus_five_hours(std::time_t) { return -5h; }
std::optional<std::chrono::seconds> offset_unknown(std::time_t) { return std::nullopt; }

// Fixes the local offset for the test (UTC by default) and restores the
// C library's lookup afterwards.
class FixedOffset : public ::testing::Test {
 protected:
  void SetUp() override { qv_log::testing::reset_local_utc_offset(&offset_zero); }
  void TearDown() override { qv_log::testing::reset_local_utc_offset(nullptr); }
};

// Makes `setting` the palette setting and builds a logger so that it becomes active.
void activate_palette(std::optional<std::string> setting) {
  const ScopedEnv palette(qv_log::kPaletteVariable, std::move(setting));
  auto built = qv_log::build_logger({});
  ASSERT_TRUE(built.has_value()) << built.error().line();
}

std::string line_of(qv_log::FormatFn format, Timestamp when, const qv_log::Record& rec) {
  std::string line;
  format(line, when, rec);
  return line;
}

// Runs `body` in a forked child and returns its exit status (-1 when it did
// not exit). With `unprivileged`, a root child first becomes the user nobody,
// so that directory permissions apply to it.
int run_in_child(const std::function<int()>& body, bool unprivileged = false) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (unprivileged && ::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(90);
      }
    }
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// ---------------------------------------------------------------------------
// Log specification

TEST(ConstructLogSpec, EnvironmentVariants) {
  constexpr std::string_view kInfoRest =
      "status:=INFO,ZR:=INFO,ffi=INFO,qv-=INFO,foundation=INFO,client:=INFO,desktop=INFO";
  struct Case {
    std::optional<std::string> tls;
    std::string expected;
    LevelFilter max;
  };
  const std::string plain = "platform-tls=INFO," + std::string(kInfoRest);
  const std::string trace = "tlscore:=trace,platform-tls=trace," + std::string(kInfoRest);
  const std::string debug = "tlscore:=debug,platform-tls=debug," + std::string(kInfoRest);
  const Case cases[] = {
      {std::nullopt, plain, LevelFilter::Info}, {"\xFF", plain, LevelFilter::Info},
      {"2", trace, LevelFilter::Trace},         {"1", debug, LevelFilter::Debug},
      {"0", debug, LevelFilter::Debug},         {"22", debug, LevelFilter::Debug},
      {" 2", debug, LevelFilter::Debug},        {"", debug, LevelFilter::Debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls.value_or("<unset>"));
    const ScopedEnv tls("QV_TLS_DEBUGGING", c.tls);
    const std::string spec = qv_log::construct_log_spec(Level::Info);
    EXPECT_EQ(spec, c.expected);
    const auto parsed = qv_log::parse_log_spec(spec);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->max_level(), c.max);
  }
}

TEST(ConstructLogSpec, DebugVariantKeepsTheGivenSeverityElsewhere) {
  {
    const ScopedEnv tls("QV_TLS_DEBUGGING", "yes");
    EXPECT_EQ(qv_log::construct_log_spec(Level::Warn),
              "tlscore:=debug,platform-tls=debug,status:=WARN,ZR:=WARN,ffi=WARN,qv-=WARN,"
              "foundation=WARN,client:=WARN,desktop=WARN");
    // The maximum is the less severe of the given severity and Debug.
    EXPECT_EQ(qv_log::parse_log_spec(qv_log::construct_log_spec(Level::Trace))->max_level(),
              LevelFilter::Trace);
    EXPECT_EQ(qv_log::parse_log_spec(qv_log::construct_log_spec(Level::Error))->max_level(),
              LevelFilter::Debug);
  }
  const ScopedEnv tls("QV_TLS_DEBUGGING", std::nullopt);
  EXPECT_EQ(qv_log::construct_log_spec(Level::Trace),
            "platform-tls=TRACE,status:=TRACE,ZR:=TRACE,ffi=TRACE,qv-=TRACE,foundation=TRACE,"
            "client:=TRACE,desktop=TRACE");
}

TEST(EffectiveLogSpec, LevelOverride) {
  const ScopedEnv tls("QV_TLS_DEBUGGING", std::nullopt);
  const std::string caller = "ZR:=WARN";
  const std::string debug = qv_log::construct_log_spec(Level::Debug);
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {"debug", debug},
      {"DEBUG", debug},
      {"dEbUg", debug},
      {"error", qv_log::construct_log_spec(Level::Error)},
      {"Trace", qv_log::construct_log_spec(Level::Trace)},
      {std::nullopt, caller},
      {"off", caller},
      {"OFF", caller},
      {" info", caller},
      {"info ", caller},
      {"information", caller},
      {"", caller},
      {"\xFF"
       "debug",
       caller},
      {"d\xC3\xA9"
       "bug",
       caller},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const ScopedEnv level("QV_LOG_LEVEL", c.value);
    EXPECT_EQ(qv_log::effective_log_spec(caller), c.expected);
  }
}

TEST(ParseLogSpec, FiltersInMatchingOrder) {
  using qv_log::LogFilter;
  struct Case {
    std::string_view text;
    std::vector<LogFilter> filters;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"ZR:=info", {{"ZR:", LevelFilter::Info}}},
      {" ZR:=InFo ", {{"ZR:", LevelFilter::Info}}},
      {"warn", {{std::nullopt, LevelFilter::Warn}}},
      {"OFF", {{std::nullopt, LevelFilter::Off}}},
      {"ffi", {{"ffi", LevelFilter::Trace}}},
      {"ffi=", {{"ffi", LevelFilter::Trace}}},
      {"a=off", {{"a", LevelFilter::Off}}},
      // Longest prefix first; equal lengths keep their order; the default last.
      {"debug,ab=error,abc=warn,xy=info,ab=trace",
       {{"abc", LevelFilter::Warn},
        {"ab", LevelFilter::Error},
        {"xy", LevelFilter::Info},
        {"ab", LevelFilter::Trace},
        {std::nullopt, LevelFilter::Debug}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto spec = qv_log::parse_log_spec(c.text);
    ASSERT_TRUE(spec.has_value()) << spec.error();
    EXPECT_EQ(spec->filters, c.filters);
  }
}

TEST(ParseLogSpec, InvalidTexts) {
  struct Case {
    std::string_view text;
    std::string_view description;
  };
  const Case cases[] = {
      {"ZR:=info,a/b=debug", "\"/\""},         {"/", "\"/\""},
      {"a=info=debug", "more than one \"=\""}, {"a==info", "more than one \"=\""},
      {"a b=info", "contains a blank"},        {"ZR:=info,a\tb", "contains a blank"},
      {"ZR: =info", "contains a blank"},       {"a=loud", "not a severity name"},
      {"a= info", "not a severity name"},      {"a=information", "not a severity name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto spec = qv_log::parse_log_spec(c.text);
    ASSERT_FALSE(spec.has_value());
    EXPECT_THAT(spec.error(), HasSubstr(c.description));
  }
}

TEST(LogSpecFiltering, StandardSpecification) {
  const ScopedEnv tls("QV_TLS_DEBUGGING", std::nullopt);
  const auto spec = qv_log::parse_log_spec(qv_log::construct_log_spec(Level::Info));
  ASSERT_TRUE(spec.has_value());
  EXPECT_TRUE(spec->enabled(Level::Info, kHelperTarget));
  EXPECT_TRUE(spec->enabled(Level::Error, kHelperTarget));
  EXPECT_FALSE(spec->enabled(Level::Debug, kHelperTarget));
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_FALSE(spec->enabled(level, "devices::scan"));
  }
  EXPECT_TRUE(spec->enabled(Level::Info, "ffiabc"));
  EXPECT_TRUE(spec->enabled(Level::Info, "desktop::window"));
  EXPECT_FALSE(spec->enabled(Level::Info, "zr:lower-case"));
  EXPECT_FALSE(spec->enabled(Level::Info, "tlscore:handshake"));
}

TEST(LogSpecFiltering, FirstMatchInOrderDecides) {
  struct Case {
    std::string_view spec;
    Level level;
    std::string_view target;
    bool written;
  };
  const Case cases[] = {
      {"ZR:=error,ZR:foundation=trace", Level::Trace, "ZR:foundation/x:1", true},
      {"ZR:=error,ZR:foundation=trace", Level::Warn, "ZR:other:1", false},
      {"ZR:foundation=trace,ZR:=error", Level::Warn, "ZR:other:1", false},
      {"ab=error,ab=trace", Level::Warn, "abc", false},
      {"info,ZR:=error", Level::Info, "devices::scan", true},
      {"info,ZR:=error", Level::Warn, "ZR:x:1", false},
      {"trace,ZR:=off", Level::Error, "ZR:x:1", false},
      {"=warn", Level::Warn, "anything", true},
      {"ffi", Level::Trace, "ffi::x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + std::string(c.target));
    const auto spec = qv_log::parse_log_spec(c.spec);
    ASSERT_TRUE(spec.has_value()) << spec.error();
    EXPECT_EQ(spec->enabled(c.level, c.target), c.written);
  }
}

// ---------------------------------------------------------------------------
// Line formats

class LineFormat : public FixedOffset {
 protected:
  void SetUp() override {
    FixedOffset::SetUp();
    activate_palette(std::nullopt);
  }
};

TEST_F(LineFormat, InfoLineIsTheSameInBothLayouts) {
  const auto rec = record(Level::Info, kHelperTarget, "initializing HID helper");
  const std::string expected =
      "INFO  2024-03-05T14:07:09.123 main(ThreadId(1)) "
      "[ZR:foundation/qv-hid/src/bin/hid_helper:73] initializing HID helper";
  EXPECT_EQ(line_of(&qv_log::default_format, kMarch5, rec), expected);
  EXPECT_EQ(line_of(&qv_log::colored_format, kMarch5, rec), expected);
}

TEST_F(LineFormat, SeverityFieldsAndColours) {
  struct Case {
    Level level;
    std::string_view plain;
    std::string_view colored;
  };
  const Case cases[] = {
      {Level::Error, "ERROR 2024-03-05T14:07:09.123 main(ThreadId(1)) [t] a \"b\"",
       "\x1b[1;38;5;196mERROR\x1b[0m \x1b[1;38;5;196m2024-03-05T14:07:09.123\x1b[0m "
       "main(ThreadId(1)) [t] \x1b[1;38;5;196ma \"b\"\x1b[0m"},
      {Level::Warn, "WARN  2024-03-05T14:07:09.123 main(ThreadId(1)) [t] a \"b\"",
       "\x1b[1;38;5;208mWARN\x1b[0m  \x1b[1;38;5;208m2024-03-05T14:07:09.123\x1b[0m "
       "main(ThreadId(1)) [t] \x1b[1;38;5;208ma \"b\"\x1b[0m"},
      {Level::Debug, "DEBUG 2024-03-05T14:07:09.123 main(ThreadId(1)) [t] a \"b\"",
       "\x1b[38;5;27mDEBUG\x1b[0m \x1b[38;5;27m2024-03-05T14:07:09.123\x1b[0m "
       "main(ThreadId(1)) [t] \x1b[38;5;27ma \"b\"\x1b[0m"},
      {Level::Trace, "TRACE 2024-03-05T14:07:09.123 main(ThreadId(1)) [t] a \"b\"",
       "\x1b[38;5;8mTRACE\x1b[0m \x1b[38;5;8m2024-03-05T14:07:09.123\x1b[0m "
       "main(ThreadId(1)) [t] \x1b[38;5;8ma \"b\"\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qv_log::level_name(c.level));
    const auto rec = record(c.level, "t", "a \"b\"");
    EXPECT_EQ(line_of(&qv_log::default_format, kMarch5, rec), c.plain);
    EXPECT_EQ(line_of(&qv_log::colored_format, kMarch5, rec), c.colored);
  }
}

TEST_F(LineFormat, MessagesAreWrittenAsGivenExceptInvalidUtf8) {
  const auto rec = record(Level::Info, "t", "first\nsecond\x1b[2J\t\xFF end");
  EXPECT_EQ(
      line_of(&qv_log::default_format, kMarch5, rec),
      "INFO  2024-03-05T14:07:09.123 main(ThreadId(1)) [t] first\nsecond\x1b[2J\t\xEF\xBF\xBD end");
}

TEST_F(LineFormat, TimestampIsCutToMilliseconds) {
  const auto day = std::chrono::sys_days(std::chrono::year(2024) / 3 / 6);
  struct Case {
    Timestamp when;
    std::string_view text;
  };
  const Case cases[] = {
      {at(day, 0ns), "2024-03-06T00:00:00.000"},
      {at(day, 999us), "2024-03-06T00:00:00.000"},
      {at(day, 23h + 59min + 59s + 999999999ns), "2024-03-06T23:59:59.999"},
      {at(std::chrono::sys_days(std::chrono::year(1999) / 12 / 31), 23h + 59min + 59s + 1ms),
       "1999-12-31T23:59:59.001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(line_of(&qv_log::default_format, c.when, record(Level::Info, "t", "m")),
                HasSubstr(std::string(" ") + std::string(c.text) + " "));
  }
}

TEST_F(LineFormat, LocalOffsetIsAppliedAcrossMidnight) {
  const auto day = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5);
  const auto rec = record(Level::Info, "t", "m");
  qv_log::testing::reset_local_utc_offset(&offset_plus_one_hour);
  EXPECT_THAT(line_of(&qv_log::default_format, at(day, 23h + 30min), rec),
              HasSubstr(" 2024-03-06T00:30:00.000 "));
  qv_log::testing::reset_local_utc_offset(&offset_minus_five_hours);
  EXPECT_THAT(line_of(&qv_log::default_format, at(day, 2h), rec),
              HasSubstr(" 2024-03-04T21:00:00.000 "));
}

TEST_F(LineFormat, UnknownOffsetMeansUtcAndOneReport) {
  TempDir dir;
  const qv_log::UniqueFd report(
      ::open((dir / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(report.valid());
  const qv_log::UniqueFd saved(::dup(STDERR_FILENO));
  ::dup2(report.get(), STDERR_FILENO);
  qv_log::testing::reset_local_utc_offset(&offset_unknown);
  const std::string first =
      line_of(&qv_log::default_format, kMarch5, record(Level::Info, "t", "m"));
  const std::string second =
      line_of(&qv_log::colored_format, kMarch5, record(Level::Info, "t", "m"));
  ::dup2(saved.get(), STDERR_FILENO);

  EXPECT_THAT(first, HasSubstr(" 2024-03-05T14:07:09.123 "));
  EXPECT_EQ(first, second);
  const std::string reported = read_file(dir / "stderr");
  EXPECT_THAT(reported, MatchesRegex("qv_log: cannot determine the local time offset[^\n]*UTC\n"));
}

TEST(LocalOffset, ComesFromTheCLibraryOnce) {
  const ScopedEnv tz("TZ", "QVT-2");  // two hours east of UTC, no daylight saving
  qv_log::testing::reset_local_utc_offset(nullptr);
  EXPECT_EQ(qv_log::local_utc_offset(kMarch5), 2h);
  {
    // Determined once: a later change of zone does not move the offset.
    const ScopedEnv other("TZ", "QVT+7");
    EXPECT_EQ(qv_log::local_utc_offset(kMarch5), 2h);
  }
  qv_log::testing::reset_local_utc_offset(nullptr);
}

TEST_F(LineFormat, ThreadFields) {
  std::string unnamed;
  std::string named;
  std::uint64_t first_number = 0;
  std::uint64_t second_number = 0;
  std::thread([&] {
    first_number = qv_log::thread_number();
    unnamed = line_of(&qv_log::default_format, kMarch5, record(Level::Warn, "t", "m"));
  }).join();
  std::thread([&] {
    second_number = qv_log::thread_number();
    qv_log::set_thread_name("worker");
    named = line_of(&qv_log::colored_format, kMarch5, record(Level::Info, "t", "m"));
  }).join();

  EXPECT_EQ(qv_log::thread_number(), 1U);
  EXPECT_GT(first_number, 1U);
  EXPECT_GT(second_number, first_number);
  EXPECT_EQ(unnamed,
            "WARN  2024-03-05T14:07:09.123 ThreadId(" + std::to_string(first_number) + ") [t] m");
  EXPECT_EQ(named, "INFO  2024-03-05T14:07:09.123 worker(ThreadId(" +
                       std::to_string(second_number) + ")) [t] m");
}

TEST(Palette, ParsesTheSetting) {
  using qv_log::Palette;
  using qv_log::Style;
  struct Case {
    std::string_view text;
    std::optional<Palette> palette;
  };
  const Style plain{};
  const Case cases[] = {
      {"b196,b208,-,27,8", qv_log::kDefaultPalette},
      {"-,-,-,-,-", Palette{{plain, plain, plain, plain, plain}}},
      {"b,0,b255,-,7", Palette{{Style{true, std::nullopt}, Style{false, 0}, Style{true, 255}, plain,
                                Style{false, 7}}}},
      {"", std::nullopt},
      {"b196,b208,-,27", std::nullopt},
      {"b196,b208,-,27,8,9", std::nullopt},
      {"b196,b208,,27,8", std::nullopt},
      {"256,-,-,-,-", std::nullopt},
      {"0255,-,-,-,-", std::nullopt},
      {"-1,-,-,-,-", std::nullopt},
      {"+1,-,-,-,-", std::nullopt},
      {"red,-,-,-,-", std::nullopt},
      {"1b,-,-,-,-", std::nullopt},
      {" 1,-,-,-,-", std::nullopt},
      {"\xFF,-,-,-,-", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = qv_log::parse_palette(c.text);
    if (c.palette.has_value()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.palette);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

TEST_F(LineFormat, PaletteSettingReplacesTheColours) {
  activate_palette("-,b,b2,3,-");
  EXPECT_EQ(line_of(&qv_log::colored_format, kMarch5, record(Level::Error, "t", "m")),
            line_of(&qv_log::default_format, kMarch5, record(Level::Error, "t", "m")));
  EXPECT_EQ(line_of(&qv_log::colored_format, kMarch5, record(Level::Warn, "t", "m")),
            "\x1b[1mWARN\x1b[0m  \x1b[1m2024-03-05T14:07:09.123\x1b[0m main(ThreadId(1)) [t] "
            "\x1b[1mm\x1b[0m");
  EXPECT_EQ(line_of(&qv_log::colored_format, kMarch5, record(Level::Info, "t", "m")),
            "\x1b[1;38;5;2mINFO\x1b[0m  \x1b[1;38;5;2m2024-03-05T14:07:09.123\x1b[0m "
            "main(ThreadId(1)) [t] \x1b[1;38;5;2mm\x1b[0m");
  activate_palette(std::nullopt);
  EXPECT_EQ(qv_log::active_palette(), qv_log::kDefaultPalette);
}

TEST(Palette, UnreadableSettingStopsTheStart) {
  const ScopedEnv palette(qv_log::kPaletteVariable, "b196,b208");
  const auto built = qv_log::build_logger({});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, qv_log::StartError::Kind::CannotStart);
  EXPECT_THAT(built.error().line(), MatchesRegex("failed to start logger: QV_LOG_PALETTE: .*"));
}

// ---------------------------------------------------------------------------
// The logger and its log file

// Builds loggers in a temporary directory with an injected clock and a file
// standing in for standard error, and installs the latest one.
class LoggerTest : public FixedOffset {
 protected:
  void SetUp() override {
    FixedOffset::SetUp();
    activate_palette(std::nullopt);
    stderr_ = qv_log::UniqueFd(
        ::open((dir_ / "stderr.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ASSERT_TRUE(stderr_.valid());
    ASSERT_EQ(::mkdir((dir_ / "logs").c_str(), 0777), 0);
    previous_ = qv_log::testing::replace_logger(nullptr);
    previous_level_ = qv_log::max_level();
  }
  void TearDown() override {
    qv_log::testing::replace_logger(previous_);
    qv_log::set_max_level(previous_level_);
    loggers_.clear();
    FixedOffset::TearDown();
  }

  qv_log::LoggerInitializer file_initializer(std::string spec = "ZR:=trace") {
    qv_log::LoggerInitializer initializer;
    initializer.log_dir = logs();
    initializer.log_spec = std::move(spec);
    initializer.write_log_file = true;
    return initializer;
  }

  void start(qv_log::LoggerInitializer initializer) {
    const ScopedEnv level("QV_LOG_LEVEL", std::nullopt);
    qv_log::LoggerSeams seams;
    seams.clock = [this] { return now_; };
    seams.stderr_fd = stderr_.get();
    auto built = qv_log::build_logger(std::move(initializer), seams);
    ASSERT_TRUE(built.has_value()) << built.error().line();
    qv_log::testing::replace_logger(built->logger.get());
    qv_log::set_max_level(built->max_level);
    loggers_.push_back(std::move(*built));
  }

  [[nodiscard]] fs::path logs() const { return dir_ / "logs"; }
  [[nodiscard]] std::string current() const { return read_file(logs() / "Brindle_rCURRENT.log"); }
  [[nodiscard]] std::string stderr_text() const { return read_file(dir_ / "stderr.txt"); }

  static void make(Level level, std::string_view message, std::string_view target = kHelperTarget) {
    qv_log::private_::private_api_log(target, level, std::string(message));
  }

  static std::string plain(Level level, std::string_view message, Timestamp when = kMarch5,
                           std::string_view target = kHelperTarget) {
    std::string line = line_of(&qv_log::default_format, when, record(level, target, message));
    return line + "\n";
  }
  static std::string colored(Level level, std::string_view message, Timestamp when = kMarch5,
                             std::string_view target = kHelperTarget) {
    std::string line = line_of(&qv_log::colored_format, when, record(level, target, message));
    return line + "\n";
  }

  TempDir dir_;
  Timestamp now_ = kMarch5;
  std::vector<qv_log::BuiltLogger> loggers_;

 private:
  qv_log::UniqueFd stderr_;
  qv_log::Logger* previous_ = nullptr;
  LevelFilter previous_level_ = LevelFilter::Off;
};

TEST_F(LoggerTest, HelperSettingsWriteTheFileAndColouredStandardError) {
  const ScopedEnv tls("QV_TLS_DEBUGGING", std::nullopt);
  const fs::path cwd = fs::current_path();
  fs::current_path(logs());
  qv_log::LoggerInitializer initializer;
  initializer.log_spec = qv_log::construct_log_spec(Level::Info);
  initializer.write_log_file = true;
  initializer.stderr_copy = qv_log::StderrCopy::All;
  start(std::move(initializer));
  EXPECT_EQ(qv_log::max_level(), LevelFilter::Info);

  make(Level::Info, "initializing HID helper");
  make(Level::Debug, "not written");
  make(Level::Error, "not written either", "devices::scan");
  make(Level::Warn, "binary name mismatch");
  fs::current_path(cwd);

  EXPECT_EQ(names_in(logs()), std::vector<std::string>{"Brindle_rCURRENT.log"});
  EXPECT_EQ(current(),
            "INFO  2024-03-05T14:07:09.123 main(ThreadId(1)) "
            "[ZR:foundation/qv-hid/src/bin/hid_helper:73] initializing HID helper\n" +
                plain(Level::Warn, "binary name mismatch"));
  EXPECT_EQ(stderr_text(), colored(Level::Info, "initializing HID helper") +
                               colored(Level::Warn, "binary name mismatch"));
  EXPECT_THAT(stderr_text(), HasSubstr("\x1b[1;38;5;208mWARN\x1b[0m  "));
}

TEST_F(LoggerTest, NoRecordNoFile) {
  write_file(logs() / "Brindle_rCURRENT.log", "earlier run\n");
  start(file_initializer());
  make(Level::Info, "filtered out", "devices::scan");
  loggers_.clear();
  EXPECT_EQ(names_in(logs()), std::vector<std::string>{"Brindle_rCURRENT.log"});
  EXPECT_EQ(current(), "earlier run\n");
}

TEST_F(LoggerTest, ThreeStartsNumberTheRotatedFiles) {
  for (const std::string_view message : {"first run", "second run", "third run"}) {
    start(file_initializer());
    // Nothing moves before the run's first record.
    EXPECT_FALSE(fs::exists(logs() / "Brindle_r00001.log"));
    make(Level::Info, message);
  }
  EXPECT_EQ(names_in(logs()), (std::vector<std::string>{"Brindle_r00000.log", "Brindle_r00001.log",
                                                        "Brindle_rCURRENT.log"}));
  EXPECT_EQ(read_file(logs() / "Brindle_r00000.log"), plain(Level::Info, "first run"));
  EXPECT_EQ(read_file(logs() / "Brindle_r00001.log"), plain(Level::Info, "second run"));
  EXPECT_EQ(current(), plain(Level::Info, "third run"));
}

TEST_F(LoggerTest, NextNumberFollowsTheHighestRotatedFile) {
  struct Case {
    std::vector<std::string_view> present;
    std::string_view moved_to;
  };
  const Case cases[] = {
      {{}, "Brindle_r00000.log"},
      {{"Brindle_r00007.log", "Brindle_r00002.log"}, "Brindle_r00008.log"},
      {{"Brindle_r7x.log"}, "Brindle_r00001.log"},  // unreadable number counts as 0
      {{"Brindle_r1_r00041.log", "Brindle_rold.log", "Other_r00090.log"}, "Brindle_r00042.log"},
      {{"Brindle_r123456.log"}, "Brindle_r123457.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved_to);
    std::error_code ignored;
    fs::remove_all(logs(), ignored);
    fs::create_directory(logs());
    for (const std::string_view name : c.present) {
      write_file(logs() / name, "");
    }
    write_file(logs() / "Brindle_rCURRENT.log", "previous\n");
    start(file_initializer());
    make(Level::Info, "now");
    EXPECT_EQ(read_file(logs() / c.moved_to), "previous\n");
    EXPECT_EQ(current(), plain(Level::Info, "now"));
  }
}

TEST_F(LoggerTest, ChangeOfLocalDateRotates) {
  const auto day = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5);
  start(file_initializer());
  now_ = at(day, 23h + 59min + 59s + 999ms);
  make(Level::Info, "before midnight");
  now_ = at(day + std::chrono::days(1), 0ns);
  make(Level::Info, "after midnight");
  now_ = at(day + std::chrono::days(1), 23h);
  make(Level::Info, "same day");
  now_ = at(day + std::chrono::days(3), 1h);
  make(Level::Info, "two days later");

  EXPECT_EQ(read_file(logs() / "Brindle_r00000.log"),
            plain(Level::Info, "before midnight", at(day, 23h + 59min + 59s + 999ms)));
  EXPECT_EQ(read_file(logs() / "Brindle_r00001.log"),
            plain(Level::Info, "after midnight", at(day + std::chrono::days(1), 0ns)) +
                plain(Level::Info, "same day", at(day + std::chrono::days(1), 23h)));
  EXPECT_EQ(current(), plain(Level::Info, "two days later", at(day + std::chrono::days(3), 1h)));
  EXPECT_THAT(current(), HasSubstr(" 2024-03-08T01:00:00.000 "));
}

TEST_F(LoggerTest, RotationFollowsTheLocalNotTheUtcDate) {
  qv_log::testing::reset_local_utc_offset(&offset_plus_one_hour);
  const auto day = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5);
  start(file_initializer());
  now_ = at(day, 22h + 30min);  // 23:30 local
  make(Level::Info, "late");
  now_ = at(day, 23h + 30min);  // 00:30 local on the next day, same UTC date
  make(Level::Info, "early");
  EXPECT_THAT(read_file(logs() / "Brindle_r00000.log"), HasSubstr("T23:30:00.000"));
  EXPECT_THAT(current(), HasSubstr("2024-03-06T00:30:00.000"));
}

TEST_F(LoggerTest, StderrCopySelectsBySeverity) {
  auto initializer = file_initializer();
  initializer.stderr_copy = qv_log::StderrCopy::Warn;
  start(std::move(initializer));
  make(Level::Error, "e");
  make(Level::Warn, "w");
  make(Level::Info, "i");
  make(Level::Trace, "t");
  EXPECT_EQ(current(), plain(Level::Error, "e") + plain(Level::Warn, "w") +
                           plain(Level::Info, "i") + plain(Level::Trace, "t"));
  EXPECT_EQ(stderr_text(), colored(Level::Error, "e") + colored(Level::Warn, "w"));
}

TEST_F(LoggerTest, StandardErrorOnlyWhenNoFileAndNoWriter) {
  const fs::path cwd = fs::current_path();
  fs::current_path(logs());
  qv_log::LoggerInitializer initializer;
  initializer.log_spec = "ZR:=debug";
  initializer.stderr_copy = qv_log::StderrCopy::Off;  // no effect here
  start(std::move(initializer));
  make(Level::Debug, "d");
  make(Level::Error, "e");
  make(Level::Trace, "t");
  fs::current_path(cwd);
  EXPECT_EQ(stderr_text(), colored(Level::Debug, "d") + colored(Level::Error, "e"));
  EXPECT_TRUE(names_in(logs()).empty());
}

class RecordingWriter final : public qv_log::LogWriter {
 public:
  struct Log {
    qv_log::FormatFn format = nullptr;
    std::vector<std::string> lines;
    int flushes = 0;
    int shutdowns = 0;
  };
  explicit RecordingWriter(Log& log) : log_(log) {}
  void use_format(qv_log::FormatFn format) override { log_.format = format; }
  std::expected<void, qv_log::IoError> write(Timestamp when, const qv_log::Record& rec) override {
    std::string line;
    log_.format(line, when, rec);
    log_.lines.push_back(std::move(line));
    if (rec.message == "fail") {
      return std::unexpected(qv_log::IoError::from_kind(qv_log::ErrorKind::StorageFull));
    }
    return {};
  }
  std::expected<void, qv_log::IoError> flush() override {
    ++log_.flushes;
    return {};
  }
  void shutdown() override { ++log_.shutdowns; }

 private:
  Log& log_;
};

TEST_F(LoggerTest, CustomWriterTakesTheRecordsInsteadOfTheFile) {
  RecordingWriter::Log log;
  auto initializer = file_initializer();
  initializer.custom_writer = std::make_unique<RecordingWriter>(log);
  initializer.stderr_copy = qv_log::StderrCopy::Error;
  start(std::move(initializer));
  EXPECT_EQ(log.format, &qv_log::default_format);

  make(Level::Info, "i");
  make(Level::Error, "fail");
  EXPECT_EQ(
      log.lines,
      (std::vector<std::string>{
          line_of(&qv_log::default_format, kMarch5, record(Level::Info, kHelperTarget, "i")),
          line_of(&qv_log::default_format, kMarch5, record(Level::Error, kHelperTarget, "fail"))}));
  EXPECT_EQ(stderr_text(),
            "qv_log: the log writer failed: Kind(StorageFull)\n" + colored(Level::Error, "fail"));

  loggers_.back().handle.flush();
  EXPECT_EQ(log.flushes, 1);
  EXPECT_EQ(log.shutdowns, 0);
  loggers_.back().handle = qv_log::LoggerHandle();  // release
  EXPECT_EQ(log.flushes, 2);
  EXPECT_EQ(log.shutdowns, 1);

  // The logger stays installed and keeps writing; the shut-down writer gets nothing more.
  make(Level::Error, "after release");
  EXPECT_EQ(log.lines.size(), 2U);
  EXPECT_THAT(stderr_text(), HasSubstr("after release"));
  EXPECT_TRUE(names_in(logs()).empty());
}

TEST_F(LoggerTest, UnopenableFileIsReportedAndStandardErrorGoesOn) {
  auto initializer = file_initializer();
  initializer.stderr_copy = qv_log::StderrCopy::All;
  start(std::move(initializer));
  fs::remove(logs());  // the directory is gone before the first record
  make(Level::Info, "one");
  make(Level::Info, "two");
  const std::string text = stderr_text();
  EXPECT_THAT(text, HasSubstr("qv_log: cannot open log file "));
  EXPECT_THAT(text, HasSubstr("Os { code: 2, kind: NotFound"));
  EXPECT_THAT(text, HasSubstr(colored(Level::Info, "one")));
  EXPECT_THAT(text, HasSubstr(colored(Level::Info, "two")));

  fs::create_directory(logs());  // the next record tries again
  make(Level::Info, "three");
  EXPECT_EQ(current(), plain(Level::Info, "three"));
}

TEST_F(LoggerTest, UnmovableFileIsAppendedToNotTruncated) {
  // The directory is read-only for the writer while the old file is writable.
  write_file(logs() / "Brindle_rCURRENT.log", "earlier run\n");
  ASSERT_EQ(::chmod((logs() / "Brindle_rCURRENT.log").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(logs().c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const int status = run_in_child(
      [this] {
        start(file_initializer());
        make(Level::Info, "later run");
        return 0;
      },
      /*unprivileged=*/true);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(current(), "earlier run\n" + plain(Level::Info, "later run"));
  EXPECT_THAT(stderr_text(), HasSubstr("qv_log: cannot move log file "));
  EXPECT_THAT(stderr_text(), HasSubstr("PermissionDenied"));
  EXPECT_EQ(names_in(logs()), std::vector<std::string>{"Brindle_rCURRENT.log"});
}

TEST_F(LoggerTest, FailedWriteIsReportedAndTheProcessGoesOn) {
  // A file size limit that the reports stay under and the record does not.
  const std::string message(2000, 'x');
  const int status = run_in_child([&] {
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    start(file_initializer());
    rlimit limit{.rlim_cur = 1000, .rlim_max = RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 2;
    }
    make(Level::Info, message);
    make(Level::Info, "this one does not fit either");
    // Room again: the cut line is ended before the next record.
    limit.rlim_cur = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 3;
    }
    make(Level::Warn, "fits");
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(current(),
            plain(Level::Info, message).substr(0, 1000) + "\n" + plain(Level::Warn, "fits"));
  const std::string text = stderr_text();
  EXPECT_EQ(std::ranges::count(text, '\n'), 2) << text;
  EXPECT_THAT(text, HasSubstr("qv_log: cannot write to log file "));
  EXPECT_THAT(text, HasSubstr("FileTooLarge"));
}

// ---------------------------------------------------------------------------
// Clean-up of old log files

struct Captured {
  Level level;
  std::string target;
  std::string message;
};

class CaptureLogger final : public qv_log::Logger {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const qv_log::Record& rec) override {
    records.push_back({rec.level, std::string(rec.target), std::string(rec.message)});
  }
  void flush() override {}
  std::vector<Captured> records;
};

class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = qv_log::testing::replace_logger(&capture_);
    previous_level_ = qv_log::max_level();
    qv_log::set_max_level(LevelFilter::Info);
  }
  void TearDown() override {
    qv_log::testing::replace_logger(previous_);
    qv_log::set_max_level(previous_level_);
  }

  void old_file(std::string_view name, std::chrono::seconds age = 15 * 24h) {
    write_file(dir_ / name, "x");
    set_age(dir_ / name, age);
  }

  TempDir dir_;
  CaptureLogger capture_;

 private:
  qv_log::Logger* previous_ = nullptr;
  LevelFilter previous_level_ = LevelFilter::Off;
};

TEST_F(Cleanup, RemovesOldLogFilesOnly) {
  ASSERT_TRUE(fs::create_directory(dir_ / "sub"));
  ASSERT_TRUE(fs::create_directory(dir_ / "sub" / "deeper"));
  for (const std::string_view name :
       {"a.log", "b.LOG", "d.txt", "e.log.gz", ".log", "log", "sub/f.log", "sub/deeper/g.Log"}) {
    old_file(name);
  }
  old_file("c.log", 13 * 24h);
  // Links: one back to an ancestor, one to a directory outside the tree.
  TempDir outside;
  write_file(outside / "h.log", "x");
  set_age(outside / "h.log", 15 * 24h);
  fs::create_directory_symlink("..", dir_ / "sub" / "loop");
  fs::create_directory_symlink(outside.path(), dir_ / "elsewhere");

  const auto removed =
      qv_log::cleanup_log_dir(dir_.path(), Timestamp(std::chrono::system_clock::now() - 14 * 24h));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 4U);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".log", "c.log", "d.txt", "e.log.gz",
                                                             "elsewhere", "log", "sub"}));
  EXPECT_EQ(names_in(dir_ / "sub"), (std::vector<std::string>{"deeper", "loop"}));
  EXPECT_TRUE(names_in(dir_ / "sub" / "deeper").empty());
  EXPECT_TRUE(fs::exists(outside / "h.log"));
  EXPECT_TRUE(capture_.records.empty());
}

TEST_F(Cleanup, CutoffIsStrict) {
  write_file(dir_ / "at.log", "x");
  write_file(dir_ / "before.log", "x");
  const timespec cutoff{.tv_sec = 1'700'000'000, .tv_nsec = 500};
  const timespec at_cutoff[2] = {cutoff, cutoff};
  const timespec just_before[2] = {{cutoff.tv_sec, 499}, {cutoff.tv_sec, 499}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "at.log").c_str(), at_cutoff, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "before.log").c_str(), just_before, 0), 0);
  const Timestamp when = Timestamp(std::chrono::seconds(cutoff.tv_sec)) + 500ns;
  EXPECT_EQ(qv_log::cleanup_log_dir(dir_.path(), when), 1U);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"at.log"});
}

TEST_F(Cleanup, StartStepReportsTheCount) {
  ASSERT_TRUE(fs::create_directory(dir_ / "sub"));
  for (const std::string_view name : {"a.log", "b.LOG", "d.txt", "e.log.gz", "sub/f.log"}) {
    old_file(name);
  }
  old_file("c.log", 13 * 24h);
  const auto now = Timestamp(std::chrono::system_clock::now());
  qv_log::clean_up_old_log_files(dir_.path(), now);
  ASSERT_EQ(capture_.records.size(), 1U);
  EXPECT_EQ(capture_.records[0].level, Level::Info);
  EXPECT_EQ(capture_.records[0].message, "Removed 3 old log files");
  EXPECT_THAT(capture_.records[0].target, MatchesRegex("ZR:foundation/qv-log/src/lib:[0-9]+"));

  // Nothing left to remove: no record at all.
  qv_log::clean_up_old_log_files(dir_.path(), now);
  EXPECT_EQ(capture_.records.size(), 1U);
}

TEST_F(Cleanup, UnlistableDirectoryIsOneErrorRecord) {
  const auto now = Timestamp(std::chrono::system_clock::now());
  qv_log::clean_up_old_log_files(dir_ / "missing", now);
  ASSERT_EQ(capture_.records.size(), 1U);
  EXPECT_EQ(capture_.records[0].level, Level::Error);
  EXPECT_EQ(capture_.records[0].message,
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_THAT(capture_.records[0].target, MatchesRegex("ZR:foundation/qv-log/src/lib:[0-9]+"));
  EXPECT_FALSE(qv_log::cleanup_log_dir(dir_ / "missing", now).has_value());
}

TEST_F(Cleanup, FailuresBelowTheDirectoryAreRecordedAndSkipped) {
  // A read-only subdirectory (its file cannot be deleted) and an unreadable
  // one (it cannot be listed); the writer is not root, so both apply.
  ASSERT_TRUE(fs::create_directory(dir_ / "locked"));
  ASSERT_TRUE(fs::create_directory(dir_ / "closed"));
  old_file("locked/x.log");
  old_file("closed/y.log");
  old_file("z.log");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir_ / "z.log").c_str(), 0666), 0);
  const fs::path records = dir_ / "records.txt";
  const int status = run_in_child(
      [&] {
        qv_log::testing::replace_logger(nullptr);
        qv_log::testing::reset_local_utc_offset(&offset_zero);
        const qv_log::UniqueFd out(::open(records.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        qv_log::LoggerSeams seams;
        seams.stderr_fd = out.get();
        qv_log::LoggerInitializer initializer;
        initializer.log_spec = "ZR:=info";
        auto built = qv_log::build_logger(std::move(initializer), seams);
        if (!built) {
          return 3;
        }
        qv_log::testing::replace_logger(built->logger.get());
        qv_log::set_max_level(built->max_level);
        qv_log::clean_up_old_log_files(dir_.path(), Timestamp(std::chrono::system_clock::now()));
        qv_log::testing::replace_logger(nullptr);
        return 0;
      },
      /*unprivileged=*/true);
  ASSERT_EQ(status, 0);
  const std::string text = read_file(records);
  EXPECT_THAT(text, HasSubstr("ERROR\x1b[0m"));
  EXPECT_THAT(text, HasSubstr("kind: PermissionDenied"));
  EXPECT_EQ(std::ranges::count(text, '\n'), 3) << text;  // two errors and the count
  EXPECT_THAT(text, HasSubstr("] Removed 1 old log files\n"));
  EXPECT_FALSE(fs::exists(dir_ / "z.log"));
  ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0755), 0);
  EXPECT_TRUE(fs::exists(dir_ / "locked" / "x.log"));
  EXPECT_TRUE(fs::exists(dir_ / "closed" / "y.log"));
}

// ---------------------------------------------------------------------------
// init, in child processes (it is once per process and may end the process)

// Starts a child in `dir` with standard output and standard error sent to
// files, runs `body` there and returns its exit status.
int run_redirected(const TempDir& dir, const std::function<void()>& body) {
  return run_in_child([&] {
    if (::chdir(dir.path().c_str()) != 0) {
      return 80;
    }
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
      return 81;
    }
    qv_log::testing::replace_logger(nullptr);
    body();
    return 0;
  });
}

TEST(Init, HelperSettings) {
  TempDir dir;
  const int status = run_redirected(dir, [] {
    ::unsetenv("QV_LOG_LEVEL");
    ::unsetenv("QV_TLS_DEBUGGING");
    ::unsetenv(qv_log::kPaletteVariable);
    qv_log::LoggerInitializer initializer;
    initializer.log_spec = qv_log::construct_log_spec(Level::Info);
    initializer.write_log_file = true;
    initializer.stderr_copy = qv_log::StderrCopy::All;
    { const qv_log::LoggerHandle released = qv_log::init(std::move(initializer)); }
    qv_log::private_::private_api_log(kHelperTarget, Level::Info, "initializing HID helper");
    qv_log::private_::private_api_log("ZR:foundation/qv-hid/src/bin/hid_helper:102", Level::Error,
                                      "refused");
    QV_DEBUG("not admitted");
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "stdout.txt"), "");
  const std::string file = read_file(dir / "Brindle_rCURRENT.log");
  EXPECT_THAT(
      file,
      MatchesRegex("INFO  [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                   "main\\(ThreadId\\(1\\)\\) \\[ZR:foundation/qv-hid/src/bin/hid_helper:73\\] "
                   "initializing HID helper\n"
                   "ERROR [-0-9T:.]{23} main\\(ThreadId\\(1\\)\\) "
                   "\\[ZR:foundation/qv-hid/src/bin/hid_helper:102\\] refused\n"));
  const std::string err = read_file(dir / "stderr.txt");
  EXPECT_THAT(err, MatchesRegex("INFO  [-0-9T:.]{23} main\\(ThreadId\\(1\\)\\) "
                                "\\[ZR:foundation/qv-hid/src/bin/hid_helper:73\\] "
                                "initializing HID helper\n"
                                "\x1b\\[1;38;5;196mERROR\x1b\\[0m \x1b\\[1;38;5;196m[-0-9T:.]{23}"
                                "\x1b\\[0m main\\(ThreadId\\(1\\)\\) "
                                "\\[ZR:foundation/qv-hid/src/bin/hid_helper:102\\] "
                                "\x1b\\[1;38;5;196mrefused\x1b\\[0m\n"));
}

TEST(Init, LevelOverrideFromTheEnvironment) {
  TempDir dir;
  const int status = run_redirected(dir, [] {
    ::setenv("QV_LOG_LEVEL", "error", 1);
    qv_log::LoggerInitializer initializer;
    initializer.log_spec = qv_log::construct_log_spec(Level::Info);
    initializer.write_log_file = true;
    static_cast<void>(qv_log::init(std::move(initializer)));
    QV_INFO("not written");
    QV_ERROR("written");
  });
  ASSERT_EQ(status, 0);
  const std::string file = read_file(dir / "Brindle_rCURRENT.log");
  EXPECT_THAT(file, MatchesRegex("ERROR [^\n]* written\n"));
  EXPECT_EQ(read_file(dir / "stderr.txt"), "");
}

TEST(Init, CleansTheLogDirectory) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs / "sub");
  for (const std::string_view name : {"a.log", "b.LOG", "d.txt", "e.log.gz", "sub/f.log"}) {
    write_file(logs / name, "x");
    set_age(logs / name, 15 * 24h);
  }
  write_file(logs / "c.log", "x");
  set_age(logs / "c.log", 13 * 24h);
  const int status = run_redirected(dir, [&] {
    qv_log::LoggerInitializer initializer;
    initializer.log_dir = logs;
    initializer.log_spec = "ZR:=info";
    initializer.write_log_file = true;
    static_cast<void>(qv_log::init(std::move(initializer)));
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(names_in(logs), (std::vector<std::string>{"Brindle_rCURRENT.log", "c.log", "d.txt",
                                                      "e.log.gz", "sub"}));
  EXPECT_THAT(read_file(logs / "Brindle_rCURRENT.log"),
              MatchesRegex("INFO  [^\n]* \\[ZR:foundation/qv-log/src/lib:[0-9]+\\] "
                           "Removed 3 old log files\n"));
}

TEST(InitDeathTest, InvalidSpecification) {
  qv_log::LoggerInitializer initializer;
  initializer.log_spec = "ZR:=info,a=b=c";
  EXPECT_EXIT(static_cast<void>(qv_log::init(std::move(initializer))),
              ::testing::ExitedWithCode(101),
              "^log spec string was invalid: the entry \"a=b=c\" has more than one \"=\"\n$");
}

TEST(Init, CallerSpecificationIsIgnoredUnderTheLevelOverride) {
  TempDir dir;
  const int status = run_redirected(dir, [] {
    ::setenv("QV_LOG_LEVEL", "warn", 1);
    qv_log::LoggerInitializer initializer;
    initializer.log_spec = "a/b";
    static_cast<void>(qv_log::init(std::move(initializer)));
  });
  EXPECT_EQ(status, 0);
}

TEST(InitDeathTest, LoggerCannotStart) {
  TempDir dir;
  write_file(dir / "file", "");
  const auto log_dir_is_a_file = [&] {
    qv_log::LoggerInitializer initializer;
    initializer.log_dir = dir / "file";
    initializer.write_log_file = true;
    static_cast<void>(qv_log::init(std::move(initializer)));
  };
  EXPECT_EXIT(log_dir_is_a_file(), ::testing::ExitedWithCode(101),
              "^failed to start logger: cannot create log directory .*NotADirectory.*\n$");

  const auto unreadable_palette = [] {
    ::setenv(qv_log::kPaletteVariable, "green", 1);
    static_cast<void>(qv_log::init({}));
  };
  EXPECT_EXIT(unreadable_palette(), ::testing::ExitedWithCode(101),
              "^failed to start logger: QV_LOG_PALETTE: .*\n$");

  const auto started_twice = [] {
    qv_log::testing::replace_logger(nullptr);
    static_cast<void>(qv_log::init({}));
    static_cast<void>(qv_log::init({}));
  };
  EXPECT_EXIT(started_twice(), ::testing::ExitedWithCode(101),
              "^failed to start logger: a logger is already installed\n$");
}

}  // namespace
