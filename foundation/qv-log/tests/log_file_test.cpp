/*
 * Tests the installed logger from record to output. Records pass the level filter and then go to a
 * log file named Brindle_rCURRENT.log, or to a custom LogWriter in place of the file. They also go
 * to standard error, either as a coloured copy selected by severity or, with neither file nor
 * writer, as the only output. The current file is moved to the next numbered Brindle_rNNNNN.log
 * when a run writes its first record and whenever the local date moves forward. Failures to open,
 * move or write the file, and anything other than a regular file under its name, are reported on
 * standard error, and logging goes on. LoggerTest builds each logger with a clock that reads now_
 * and with standard error sent to a file, installs it, and keeps it in loggers_ until cleared.
 * Tests that depend on permissions or size limits log from child processes.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv-log/src/fd.hpp"
#include "qv-log/src/private.hpp"
#include "test_support.hpp"

namespace {

using namespace qv_log_test;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// The logger and its log file

// Builds loggers in a temporary directory with an injected clock and a file
// standing in for standard error, and installs the latest one.
class LoggerTest : public FixedOffset {
 protected:
  void SetUp() override {
    // The previous logger and max level are saved so TearDown can put them back, and nothing is
    // installed until start runs.
    FixedOffset::SetUp();
    activate_palette(std::nullopt);
    // The file is opened without O_APPEND, so a test that reuses it must truncate it and also
    // rewind it.
    stderr_ = qv_log::UniqueFd(
        ::open((dir_ / "stderr.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ASSERT_TRUE(stderr_.valid());
    // logs starts empty, so names_in sees only what the logger and the test put there.
    ASSERT_EQ(::mkdir((dir_ / "logs").c_str(), 0777), 0);
    previous_ = qv_log::testing::replace_logger(nullptr);
    previous_level_ = qv_log::max_level();
  }
  void TearDown() override {
    // The previous logger is reinstalled before loggers_ is cleared, so the installed pointer does
    // not outlive the logger it points to.
    qv_log::testing::replace_logger(previous_);
    qv_log::set_max_level(previous_level_);
    loggers_.clear();
    FixedOffset::TearDown();
  }

  // A spec of ZR:=trace admits every severity for the ZR: targets that make uses, while a target
  // such as devices::scan is dropped, as NoRecordNoFile shows.
  qv_log::LoggerInitializer file_initializer(std::string spec = "ZR:=trace") {
    qv_log::LoggerInitializer initializer;
    initializer.log_dir = logs();
    initializer.log_spec = std::move(spec);
    initializer.write_log_file = true;
    return initializer;
  }

  void start(qv_log::LoggerInitializer initializer) {
    // QV_LOG_LEVEL is unset while the logger is built, so the spec alone decides the levels
    // whatever the environment holds.
    const ScopedEnv level("QV_LOG_LEVEL", std::nullopt);
    qv_log::LoggerSeams seams;
    seams.clock = [this] { return now_; };
    seams.stderr_fd = stderr_.get();
    // The seams make records take their time from now_ and send standard error text to the test's
    // file.
    auto built = qv_log::build_logger(std::move(initializer), seams);
    ASSERT_TRUE(built.has_value()) << built.error().line();
    // The raw pointer is installed while the BuiltLogger that owns it moves into loggers_, which
    // keeps the logger alive until the vector is cleared.
    qv_log::testing::replace_logger(built->logger.get());
    // The built max level is applied separately; without this step the global filter would keep
    // the previous level.
    qv_log::set_max_level(built->max_level);
    loggers_.push_back(std::move(*built));
  }

  [[nodiscard]] fs::path logs() const { return dir_ / "logs"; }
  [[nodiscard]] std::string current() const { return read_file(logs() / "Brindle_rCURRENT.log"); }
  [[nodiscard]] std::string stderr_text() const { return read_file(dir_ / "stderr.txt"); }
  [[nodiscard]] int stderr_fd() const { return stderr_.get(); }

  // make logs through the private entry with an explicit target, so lines carry kHelperTarget
  // unless another target is given.
  static void make(Level level, std::string_view message, std::string_view target = kHelperTarget) {
    qv_log::private_::private_api_log(target, level, std::string(message));
  }

  // Expected lines come from the same formatter at the same timestamp, plus the newline that the
  // logger adds to each record.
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
  // With the working directory set to logs, the file, written where the process runs when no
  // log_dir is given, lands in logs.
  fs::current_path(logs());
  qv_log::LoggerInitializer initializer;
  initializer.log_spec = qv_log::construct_log_spec(Level::Info);
  initializer.write_log_file = true;
  initializer.stderr_copy = qv_log::StderrCopy::All;
  start(std::move(initializer));
  // The Info spec sets the global maximum to Info, so the debug call below is dropped before it
  // reaches the logger.
  EXPECT_EQ(qv_log::max_level(), LevelFilter::Info);

  make(Level::Info, "initializing HID helper");
  make(Level::Debug, "not written");
  // An error from devices::scan is dropped as well, so this spec filters by target as well as by
  // level.
  make(Level::Error, "not written either", "devices::scan");
  make(Level::Warn, "binary name mismatch");
  fs::current_path(cwd);

  EXPECT_EQ(names_in(logs()), std::vector<std::string>{"Brindle_rCURRENT.log"});
  // The file gets plain lines, while standard error gets the same two records coloured, because
  // the copy setting is All.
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
  // A run that logs nothing never moves or writes the current file, so the earlier run's text
  // stays as it was.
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
  // Each start moves the previous run's file at its first record: the first run's file becomes
  // 00000 and the second run's 00001.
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
  // An empty directory gives 00000. Otherwise the next number is the highest found plus one,
  // written as five digits with leading zeros, or more digits when needed. A name with an
  // unreadable number counts as 0, other prefixes are ignored, and Brindle_r1_r00041.log counts as
  // 41.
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
    // Each case starts from a fresh directory that holds only its planted names and a previous
    // current file.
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
  // 23:59:59.999 and the following 00:00:00.000 fall on different local dates, so the second
  // record moves the file.
  now_ = at(day, 23h + 59min + 59s + 999ms);
  make(Level::Info, "before midnight");
  now_ = at(day + std::chrono::days(1), 0ns);
  make(Level::Info, "after midnight");
  now_ = at(day + std::chrono::days(1), 23h);
  make(Level::Info, "same day");
  // Skipping two days still causes a single move: 00001 holds the 6th's records and the current
  // file holds the 8th.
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

TEST_F(LoggerTest, RotationOnlyMovesForwardInDate) {
  // A record stamped just before midnight reaches the file after one stamped
  // just after it, as when two threads cross midnight together: it goes into
  // the current file, and the day's later records follow it there.
  const auto day = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5);
  const Timestamp after = at(day + std::chrono::days(1), 1ms);
  const Timestamp before = at(day, 23h + 59min + 59s + 999ms);
  const Timestamp later = at(day + std::chrono::days(1), 2s);
  start(file_initializer());
  now_ = after;
  make(Level::Info, "after midnight");
  // Going back to an earlier date causes no move, because the file's date only advances; the later
  // record of the 6th therefore stays in the same file too.
  now_ = before;
  make(Level::Info, "stamped before midnight");
  now_ = later;
  make(Level::Info, "later that day");
  EXPECT_EQ(names_in(logs()), std::vector<std::string>{"Brindle_rCURRENT.log"});
  EXPECT_EQ(current(), plain(Level::Info, "after midnight", after) +
                           plain(Level::Info, "stamped before midnight", before) +
                           plain(Level::Info, "later that day", later));
}

TEST_F(LoggerTest, RotationFollowsTheLocalNotTheUtcDate) {
  qv_log::testing::reset_local_utc_offset(&offset_plus_one_hour);
  const auto day = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5);
  start(file_initializer());
  now_ = at(day, 22h + 30min);  // 23:30 local
  make(Level::Info, "late");
  now_ = at(day, 23h + 30min);  // 00:30 local on the next day, same UTC date
  make(Level::Info, "early");
  // The moved file holds the 23:30 local time, while the current one shows the next local date.
  EXPECT_THAT(read_file(logs() / "Brindle_r00000.log"), HasSubstr("T23:30:00.000"));
  EXPECT_THAT(current(), HasSubstr("2024-03-06T00:30:00.000"));
}

TEST_F(LoggerTest, StderrCopySelectsBySeverity) {
  auto initializer = file_initializer();
  // Warn copies error and warn records to standard error, while the file still gets everything the
  // spec admits, down to trace.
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
  // With no file and no writer, every admitted record goes to standard error in colour. Trace is
  // below the debug spec, and no file appears in the working directory.
  EXPECT_EQ(stderr_text(), colored(Level::Debug, "d") + colored(Level::Error, "e"));
  EXPECT_TRUE(names_in(logs()).empty());
}

// Records each formatted line, flush and shutdown into a Log owned by the test, which outlives the
// writer moved into the logger. A record whose message is "fail" is still recorded, but write then
// returns a StorageFull error for it.
class RecordingWriter final : public qv_log::LogWriter {
 public:
  struct Log {
    qv_log::FormatFn format = nullptr;
    std::vector<std::string> lines;
    int flushes = 0;
    int shutdowns = 0;
  };
  explicit RecordingWriter(Log& log) : log_(log) {}
  // The logger passes the format the writer must use; write calls it and so relies on it having
  // been set first.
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
  // A custom writer is handed the plain format, not the coloured one.
  EXPECT_EQ(log.format, &qv_log::default_format);

  make(Level::Info, "i");
  make(Level::Error, "fail");
  EXPECT_EQ(
      log.lines,
      (std::vector<std::string>{
          line_of(&qv_log::default_format, kMarch5, record(Level::Info, kHelperTarget, "i")),
          line_of(&qv_log::default_format, kMarch5, record(Level::Error, kHelperTarget, "fail"))}));
  // The failed write is reported on standard error before the copy of the error record itself.
  EXPECT_EQ(stderr_text(),
            "qv_log: the log writer failed: Kind(StorageFull)\n" + colored(Level::Error, "fail"));

  // An explicit flush reaches the writer once and does not shut it down.
  loggers_.back().handle.flush();
  EXPECT_EQ(log.flushes, 1);
  EXPECT_EQ(log.shutdowns, 0);
  // Releasing the handle flushes once more and then shuts the writer down.
  loggers_.back().handle = qv_log::LoggerHandle();  // release
  EXPECT_EQ(log.flushes, 2);
  EXPECT_EQ(log.shutdowns, 1);

  // The logger stays installed and keeps writing; the shut-down writer gets nothing more.
  make(Level::Error, "after release");
  EXPECT_EQ(log.lines.size(), 2U);
  EXPECT_THAT(stderr_text(), HasSubstr("after release"));
  // The writer replaces the file entirely, so no file was ever created in logs.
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
  // Records with no file to go to still reach standard error, next to the report of the failed
  // open.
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
  // The child runs unprivileged so the 0555 mode really blocks the rename, and dir_ gets 0755 so
  // the child can still reach logs.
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
  // The failed move is reported, the old file is kept and appended to rather than truncated, and
  // no numbered file appears.
  EXPECT_EQ(current(), "earlier run\n" + plain(Level::Info, "later run"));
  EXPECT_THAT(stderr_text(), HasSubstr("qv_log: cannot move log file "));
  EXPECT_THAT(stderr_text(), HasSubstr("PermissionDenied"));
  EXPECT_EQ(names_in(logs()), std::vector<std::string>{"Brindle_rCURRENT.log"});
}

TEST_F(LoggerTest, OnlyARegularFileTakesRecords) {
  // In a directory where the writer cannot move the current file aside (as
  // in a shared sticky one), something else than a regular file under its
  // name: a FIFO without a reader would block a plain open for good, one with
  // a reader would take the records, a device would take or refuse them.
  struct Case {
    const char* what;
    fs::file_type planted;  // a FIFO, or a symbolic link to /dev/null
    bool reader;
  };
  const Case cases[] = {
      {"a FIFO without a reader", fs::file_type::fifo, false},
      {"a FIFO with a reader", fs::file_type::fifo, true},
      {"a link to /dev/null", fs::file_type::symlink, false},
  };
  const fs::path log = logs() / "Brindle_rCURRENT.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory is opened only long enough to replace the planted entry, then made read-only
    // again so that moving it aside fails.
    ASSERT_EQ(::chmod(logs().c_str(), 0755), 0);
    fs::remove(log);
    if (c.planted == fs::file_type::fifo) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
      ASSERT_EQ(::chmod(log.c_str(), 0666), 0);  // whatever the umask
    } else {
      fs::create_symlink("/dev/null", log);
    }
    ASSERT_EQ(::chmod(logs().c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The standard error file is emptied and rewound, so each case compares only its own text.
    ASSERT_EQ(::ftruncate(stderr_fd(), 0), 0);
    ASSERT_EQ(::lseek(stderr_fd(), 0, SEEK_SET), 0);
    qv_log::UniqueFd reader;
    if (c.reader) {
      // O_NONBLOCK lets the read end open without waiting for a writer; it then serves as the
      // FIFO's reader.
      reader.reset(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid());
    }
    // If the child has not finished within 10 s, status is empty, which means the logger blocked
    // while opening the entry.
    const std::optional<int> status = run_in_child_within(
        10s,
        [this] {
          auto initializer = file_initializer();
          initializer.stderr_copy = qv_log::StderrCopy::All;
          start(std::move(initializer));
          make(Level::Info, "one");
          make(Level::Error, "two");
          return 0;
        },
        /*unprivileged=*/true);
    ASSERT_TRUE(status.has_value()) << "the logger blocked";
    EXPECT_EQ(*status, 0);
    const std::string text = stderr_text();
    // The move aside fails first, as it would in a shared sticky directory.
    EXPECT_EQ(text, "qv_log: cannot move log file " + log.string() +
                        ": Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" "
                        "}; keeping it as " +
                        log.string() + "\nqv_log: log file " + log.string() +
                        " is not a regular file; no records are written to it\n" +
                        colored(Level::Info, "one") + colored(Level::Error, "two"));
    EXPECT_EQ(fs::symlink_status(log).type(), c.planted) << "left where it was";
    if (c.reader) {
      char byte = 0;
      // read returns 0 or -1 when nothing was written, so a byte arriving here would mean records
      // reached the FIFO.
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing reached the FIFO's reader";
    }
  }
}

TEST_F(LoggerTest, FailedWriteIsReportedAndTheProcessGoesOn) {
  // A file size limit that the reports stay under and the record does not.
  const std::string message(2000, 'x');
  const int status = run_in_child([&] {
    // With SIGXFSZ ignored, writing past the size limit fails with an error instead of ending the
    // child.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    start(file_initializer());
    // Only the soft limit is lowered, so the child can raise it again below.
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
  // The first line stops at the 1000-byte limit, the second record adds nothing, and a newline
  // ends the cut line before "fits".
  EXPECT_EQ(current(),
            plain(Level::Info, message).substr(0, 1000) + "\n" + plain(Level::Warn, "fits"));
  const std::string text = stderr_text();
  // Only the two report lines reach standard error, since the default copy setting adds no record
  // lines while a file is written.
  EXPECT_EQ(std::ranges::count(text, '\n'), 2) << text;
  EXPECT_THAT(text, HasSubstr("qv_log: cannot write to log file "));
  EXPECT_THAT(text, HasSubstr("FileTooLarge"));
}

}  // namespace
