/*
 * Tests the two line formats and the inputs they draw on. default_format writes "LEVEL timestamp
 * thread [target] message" with the level padded to five characters. colored_format writes the
 * same text but wraps the level, timestamp and message in ANSI SGR sequences taken from the active
 * palette. Timestamps are local time cut to milliseconds, using an offset found once and
 * replaceable through reset_local_utc_offset. The thread field comes from a per-thread number and
 * an optional name, and parse_palette turns the five-field palette setting into styles. The
 * fixture resets the palette before each test, so a setting left by another test cannot change the
 * expected text.
 */
#include "qv-log/src/line_format.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qv-log/src/fd.hpp"
#include "test_support.hpp"

namespace {

using namespace qv_log_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class LineFormat : public FixedOffset {
 protected:
  void SetUp() override {
    FixedOffset::SetUp();
    // std::nullopt selects the built-in palette, as the last test here confirms through
    // active_palette.
    activate_palette(std::nullopt);
  }
};

TEST_F(LineFormat, InfoLineIsTheSameInBothLayouts) {
  // kHelperTarget is printed as the hid_helper path with :73 appended.
  const auto rec = record(Level::Info, kHelperTarget, "initializing HID helper");
  const std::string expected =
      "INFO  2024-03-05T14:07:09.123 main(ThreadId(1)) "
      "[ZR:foundation/qv-hid/src/bin/hid_helper:73] initializing HID helper";
  // Info has no style in the built-in palette, so the coloured layout adds nothing to this line.
  EXPECT_EQ(line_of(&qv_log::default_format, kMarch5, rec), expected);
  EXPECT_EQ(line_of(&qv_log::colored_format, kMarch5, rec), expected);
}

TEST_F(LineFormat, SeverityFieldsAndColours) {
  struct Case {
    Level level;
    std::string_view plain;
    std::string_view colored;
  };
  // Palette entries run in the order error, warn, info, debug and trace. Bold styles begin with
  // "1;" before "38;5;N". The padding after WARN is placed after the reset sequence. Quotes in the
  // message are written unescaped.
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
  // The newline, escape sequence and tab are kept as given; only the invalid byte \xFF becomes the
  // three-byte UTF-8 replacement character.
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
  // Fractions are cut, never rounded: 999 µs gives .000, and one nanosecond before midnight stays
  // .999 on the same day.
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
  // An offset of +1 h moves 23:30 UTC on the 5th to 00:30 on the 6th; −5 h moves 02:00 on the 5th
  // back to 21:00 on the 4th.
  qv_log::testing::reset_local_utc_offset(&offset_plus_one_hour);
  EXPECT_THAT(line_of(&qv_log::default_format, at(day, 23h + 30min), rec),
              HasSubstr(" 2024-03-06T00:30:00.000 "));
  qv_log::testing::reset_local_utc_offset(&offset_minus_five_hours);
  EXPECT_THAT(line_of(&qv_log::default_format, at(day, 2h), rec),
              HasSubstr(" 2024-03-04T21:00:00.000 "));
}

TEST_F(LineFormat, UnknownOffsetMeansUtcAndOneReport) {
  TempDir dir;
  // Standard error is pointed at a file for the two calls so the report can be read back, then
  // restored from the saved descriptor.
  const qv_log::UniqueFd report(
      ::open((dir / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(report.valid());
  const qv_log::UniqueFd saved(::dup(STDERR_FILENO));
  ::dup2(report.get(), STDERR_FILENO);
  // An offset that cannot be found falls back to UTC, so 14:07:09.123 comes out unchanged.
  qv_log::testing::reset_local_utc_offset(&offset_unknown);
  const std::string first =
      line_of(&qv_log::default_format, kMarch5, record(Level::Info, "t", "m"));
  const std::string second =
      line_of(&qv_log::colored_format, kMarch5, record(Level::Info, "t", "m"));
  ::dup2(saved.get(), STDERR_FILENO);

  EXPECT_THAT(first, HasSubstr(" 2024-03-05T14:07:09.123 "));
  EXPECT_EQ(first, second);
  const std::string reported = read_file(dir / "stderr");
  // Two lines were formatted but the report is a single line, so the failure is announced only
  // once.
  EXPECT_THAT(reported, MatchesRegex("qv_log: cannot determine the local time offset[^\n]*UTC\n"));
}

TEST(LocalOffset, ComesFromTheCLibraryOnce) {
  const ScopedEnv tz("TZ", "QVT-2");  // two hours east of UTC, no daylight saving
  // nullptr makes the next call ask the C library for the zone's offset.
  qv_log::testing::reset_local_utc_offset(nullptr);
  EXPECT_EQ(qv_log::local_utc_offset(kMarch5), 2h);
  {
    // Determined once: a later change of zone does not move the offset.
    const ScopedEnv other("TZ", "QVT+7");
    EXPECT_EQ(qv_log::local_utc_offset(kMarch5), 2h);
  }
  // Resetting again keeps the cached two-hour offset from reaching later tests.
  qv_log::testing::reset_local_utc_offset(nullptr);
}

TEST_F(LineFormat, ThreadFields) {
  std::string unnamed;
  std::string named;
  std::uint64_t first_number = 0;
  std::uint64_t second_number = 0;
  // Each new thread gets a number above the main thread's 1, rising with each thread that asks,
  // and a thread without a name shows only ThreadId(n).
  std::thread([&] {
    first_number = qv_log::thread_number();
    unnamed = line_of(&qv_log::default_format, kMarch5, record(Level::Warn, "t", "m"));
  }).join();
  std::thread([&] {
    second_number = qv_log::thread_number();
    // The name set here appears before the ThreadId in lines formatted on this thread.
    qv_log::set_thread_name("worker");
    named = line_of(&qv_log::colored_format, kMarch5, record(Level::Info, "t", "m"));
  }).join();

  // The main thread is number 1 and is shown as main, as the other tests' lines show.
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
  // A valid setting has exactly five comma-separated fields. Each field is "-" for no style, or an
  // optional leading b for bold followed by an optional colour number from 0 to 255. Empty fields,
  // signs, spaces, a trailing b, other letters, leading zeros such as 0255, and bytes that are not
  // valid UTF-8 are all refused.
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
      // The parser's error text is printed if a valid case is refused.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.palette);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

TEST_F(LineFormat, PaletteSettingReplacesTheColours) {
  // This setting gives error no style, warn bold only, and info bold with colour number 2.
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
  // After the reset, active_palette equals kDefaultPalette again.
  EXPECT_EQ(qv_log::active_palette(), qv_log::kDefaultPalette);
}

}  // namespace
