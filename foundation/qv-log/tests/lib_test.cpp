#include "qv-log/src/lib.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qv-log/src/fd.hpp"
#include "qv-log/src/private.hpp"
#include "test_support.hpp"

namespace {

using namespace qv_log_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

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
