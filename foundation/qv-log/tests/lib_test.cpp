/*
 * Tests how the logger is built and started. build_logger returns a bad palette setting as an
 * error value, while init installs one logger per process and ends the process with status 101 on
 * bad settings, so init runs only inside child processes. run_redirected gives each child a
 * temporary directory as its working directory, captures standard output and standard error in
 * files there, clears any inherited logger and then runs the body. The parent reads back the log
 * file and the captured streams; with no log_dir given, the log file lands in the working
 * directory. Environment variables are set or cleared inside the child, so the parent's
 * environment is left as it was.
 */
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
#include <vector>

#include "qv-log/src/private.hpp"
#include "test_support.hpp"

namespace {

using namespace qv_log_test;
using ::testing::MatchesRegex;

// ---------------------------------------------------------------------------
// Building the logger

TEST(Palette, UnreadableSettingStopsTheStart) {
  // The setting has two fields where the palette parser needs five, so build_logger refuses it and
  // returns the reason as a value instead of ending the process.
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
  // Statuses 80 and 81 tell a failed setup step apart from a body that ran; if the body returns,
  // the child yields 0.
  return run_in_child([&] {
    // Changing directory makes relative names, including the default place of the log file,
    // resolve inside the temporary directory.
    if (::chdir(dir.path().c_str()) != 0) {
      return 80;
    }
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
      return 81;
    }
    // The child starts with whatever logger the parent had installed; clearing it lets init
    // install its own instead of ending with "a logger is already installed".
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
    // These are the helper settings: a spec built from Level::Info, a log file, and a standard
    // error copy of every admitted record.
    qv_log::LoggerInitializer initializer;
    initializer.log_spec = qv_log::construct_log_spec(Level::Info);
    initializer.write_log_file = true;
    initializer.stderr_copy = qv_log::StderrCopy::All;
    { const qv_log::LoggerHandle released = qv_log::init(std::move(initializer)); }
    // The handle was dropped on the previous line, yet these records still reach both the file and
    // standard error, so releasing the handle does not uninstall the logger.
    qv_log::private_::private_api_log(kHelperTarget, Level::Info, "initializing HID helper");
    qv_log::private_::private_api_log("ZR:foundation/qv-hid/src/bin/hid_helper:102", Level::Error,
                                      "refused");
    // Debug lies below the Info spec, so this call leaves nothing in either output.
    QV_DEBUG("not admitted");
  });
  ASSERT_EQ(status, 0);
  // Nothing goes to standard output in any configuration tried here.
  EXPECT_EQ(read_file(dir / "stdout.txt"), "");
  const std::string file = read_file(dir / "Brindle_rCURRENT.log");
  // The file holds plain lines only: the level padded to five characters, a local timestamp in
  // milliseconds, the thread, the bracketed target and the message.
  EXPECT_THAT(
      file,
      MatchesRegex("INFO  [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                   "main\\(ThreadId\\(1\\)\\) \\[ZR:foundation/qv-hid/src/bin/hid_helper:73\\] "
                   "initializing HID helper\n"
                   "ERROR [-0-9T:.]{23} main\\(ThreadId\\(1\\)\\) "
                   "\\[ZR:foundation/qv-hid/src/bin/hid_helper:102\\] refused\n"));
  const std::string err = read_file(dir / "stderr.txt");
  // On standard error the INFO line is uncoloured, because the default palette gives info no
  // style, while the ERROR line wraps its level, timestamp and message in one escape sequence.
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
    // The handle is discarded at once, and the records logged afterwards still reach the file.
    static_cast<void>(qv_log::init(std::move(initializer)));
    QV_INFO("not written");
    QV_ERROR("written");
  });
  ASSERT_EQ(status, 0);
  const std::string file = read_file(dir / "Brindle_rCURRENT.log");
  EXPECT_THAT(file, MatchesRegex("ERROR [^\n]* written\n"));
  // Under the default copy setting, a process that writes a log file sends nothing to standard
  // error, not even errors.
  EXPECT_EQ(read_file(dir / "stderr.txt"), "");
}

TEST(Init, CleansTheLogDirectory) {
  TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs / "sub");
  // All five entries are 15 days old. a.log and b.LOG show that the .log suffix matches without
  // regard to case; d.txt and e.log.gz are other names; sub/f.log sits inside a subdirectory.
  for (const std::string_view name : {"a.log", "b.LOG", "d.txt", "e.log.gz", "sub/f.log"}) {
    write_file(logs / name, "x");
    set_age(logs / name, 15 * 24h);
  }
  // c.log is 13 days old and survives, so the age limit lies between 13 and 15 days.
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
  // Only a.log and b.LOG disappear from the top level, and the new current file joins the listing.
  EXPECT_EQ(names_in(logs), (std::vector<std::string>{"Brindle_rCURRENT.log", "c.log", "d.txt",
                                                      "e.log.gz", "sub"}));
  // The removal count goes into the new file as an INFO record from the logger's own target.
  EXPECT_THAT(read_file(logs / "Brindle_rCURRENT.log"),
              MatchesRegex("INFO  [^\n]* \\[ZR:foundation/qv-log/src/lib:[0-9]+\\] "
                           "Removed 3 old log files\n"));
}

TEST(InitDeathTest, InvalidSpecification) {
  qv_log::LoggerInitializer initializer;
  // An entry with two '=' makes init print the reason and exit with 101; the death test matches
  // the whole standard error text.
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
    // With QV_LOG_LEVEL set, the child still returns 0, so the caller's spec does not make init
    // end the process.
    initializer.log_spec = "a/b";
    static_cast<void>(qv_log::init(std::move(initializer)));
  });
  EXPECT_EQ(status, 0);
}

TEST(InitDeathTest, LoggerCannotStart) {
  TempDir dir;
  write_file(dir / "file", "");
  // A regular file in place of the log directory keeps the directory from being created.
  const auto log_dir_is_a_file = [&] {
    qv_log::LoggerInitializer initializer;
    initializer.log_dir = dir / "file";
    initializer.write_log_file = true;
    static_cast<void>(qv_log::init(std::move(initializer)));
  };
  EXPECT_EXIT(log_dir_is_a_file(), ::testing::ExitedWithCode(101),
              "^failed to start logger: cannot create log directory .*NotADirectory.*\n$");

  // "green" is not a valid palette; here init ends the process, where build_logger returned an
  // error.
  const auto unreadable_palette = [] {
    ::setenv(qv_log::kPaletteVariable, "green", 1);
    static_cast<void>(qv_log::init({}));
  };
  EXPECT_EXIT(unreadable_palette(), ::testing::ExitedWithCode(101),
              "^failed to start logger: QV_LOG_PALETTE: .*\n$");

  const auto started_twice = [] {
    // Clearing first lets the first init succeed in the death-test child, whatever the parent had
    // installed, so only the second call fails.
    qv_log::testing::replace_logger(nullptr);
    static_cast<void>(qv_log::init({}));
    static_cast<void>(qv_log::init({}));
  };
  EXPECT_EXIT(started_twice(), ::testing::ExitedWithCode(101),
              "^failed to start logger: a logger is already installed\n$");
}

}  // namespace
