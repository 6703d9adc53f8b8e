/*
 * Tests the removal of old log files through two functions. cleanup_log_dir returns how many files
 * it removed, or nothing when the directory cannot be listed. clean_up_old_log_files reports that
 * count or the failure as a log record. Most tests capture records with an in-memory logger
 * installed by the fixture; the last runs the step in an unprivileged child, with a real logger
 * writing to a file.
 */
#include "qv-log/src/lib.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qv-log/src/fd.hpp"
#include "qv-log/src/private.hpp"
#include "test_support.hpp"

namespace {

using namespace qv_log_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---------------------------------------------------------------------------
// Clean-up of old log files

struct Captured {
  Level level;
  std::string target;
  std::string message;
};

// Accepts every record and copies its target and message into owned strings, so they stay valid
// after log() returns.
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
  // Saves the previous logger and maximum level so TearDown can restore them. The Info level lets
  // both the count record and Error records pass.
  void SetUp() override {
    previous_ = qv_log::testing::replace_logger(&capture_);
    previous_level_ = qv_log::max_level();
    qv_log::set_max_level(LevelFilter::Info);
  }
  void TearDown() override {
    qv_log::testing::replace_logger(previous_);
    qv_log::set_max_level(previous_level_);
  }

  // The default age of 15 days lies past the 14-day cutoff used below, while c.log at 13 days
  // falls inside it.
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

  // Four removals are expected: a.log, b.LOG, sub/f.log and sub/deeper/g.Log, so the extension
  // match ignores case and reaches into subdirectories. c.log is too new, and names that only
  // contain "log" or are "log" stay. The symlinks are not followed, so outside/h.log survives.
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
  // The cutoff and at.log's times are both 1'700'000'000 s + 500 ns, and before.log's is 1 ns
  // earlier. Only before.log is removed, so a file exactly at the cutoff is kept.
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
  // Of the five candidates, a.log, b.LOG and sub/f.log go and c.log at 13 days stays, so the
  // step's age limit lies between 13 and 15 days.
  qv_log::clean_up_old_log_files(dir_.path(), now);
  ASSERT_EQ(capture_.records.size(), 1U);
  EXPECT_EQ(capture_.records[0].level, Level::Info);
  EXPECT_EQ(capture_.records[0].message, "Removed 3 old log files");
  EXPECT_THAT(capture_.records[0].target, MatchesRegex("ZR:foundation/qv-log/src/lib:[0-9]+"));

  // Nothing left to remove: no record at all.
  qv_log::clean_up_old_log_files(dir_.path(), now);
  // The second run removes nothing and must log nothing.
  EXPECT_EQ(capture_.records.size(), 1U);
}

TEST_F(Cleanup, UnlistableDirectoryIsOneErrorRecord) {
  const auto now = Timestamp(std::chrono::system_clock::now());
  // A missing directory gives exactly one Error record, whose message is the IoError's Os form.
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
  // The top directory stays writable so z.log can be removed. "locked" (0555) keeps x.log
  // undeletable, and "closed" (0) cannot be listed.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir_ / "z.log").c_str(), 0666), 0);
  const fs::path records = dir_ / "records.txt";
  const int status = run_in_child(
      [&] {
        // The child starts without a logger and builds a real one that writes to records.txt in
        // place of stderr. A failed build returns 3, so the parent's status check fails.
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
        // Uninstalled before built, which owns the logger, is destroyed at the end of the lambda.
        qv_log::testing::replace_logger(nullptr);
        return 0;
      },
      /*unprivileged=*/true);
  ASSERT_EQ(status, 0);
  const std::string text = read_file(records);
  EXPECT_THAT(text, HasSubstr("ERROR\x1b[0m"));
  EXPECT_THAT(text, HasSubstr("kind: PermissionDenied"));
  // Three lines are expected: two Error records for the two unreachable files, and the Info count
  // of 1 for z.log.
  EXPECT_EQ(std::ranges::count(text, '\n'), 3) << text;  // two errors and the count
  EXPECT_THAT(text, HasSubstr("] Removed 1 old log files\n"));
  EXPECT_FALSE(fs::exists(dir_ / "z.log"));
  // "closed" needs its permissions back before y.log inside it can be checked.
  ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0755), 0);
  EXPECT_TRUE(fs::exists(dir_ / "locked" / "x.log"));
  EXPECT_TRUE(fs::exists(dir_ / "closed" / "y.log"));
}

}  // namespace
