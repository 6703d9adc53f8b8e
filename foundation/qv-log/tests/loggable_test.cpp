/*
 * Tests the loggable layer. It checks how IoError values become log text: each representation
 * form, kind names in enum order and the errno-to-kind table. It also covers the quoting, lossy
 * UTF-8 and path-redaction helpers, the LogDisplay wrapper, message concatenation, and the ZR:
 * target derived from a source location. The QV_* macros and log_err are checked through
 * WithCapture, which swaps in a CaptureLogger with qv_log::testing::replace_logger and raises the
 * global maximum to Trace, restoring both in TearDown. The macros compare against that maximum
 * before building any message.
 */
#include "qv-log/src/loggable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <string>
#include <vector>

#include "qv-log/src/private.hpp"

namespace {

using qv_log::ErrorKind;
using qv_log::IoError;

// Each Record field is copied into an owned value so the test can inspect it after the log call
// returns.
struct Captured {
  qv_log::Level level;
  std::string target;
  std::string message;
  std::string module_path;
  std::string file;
  std::uint32_t line;
};

class CaptureLogger final : public qv_log::Logger {
 public:
  // Always true, so in these tests only the global maximum level decides what reaches log.
  bool enabled(qv_log::Level, std::string_view) const override { return true; }
  void log(const qv_log::Record& record) override {
    records.push_back({record.level, std::string(record.target), std::string(record.message),
                       std::string(record.module_path), std::string(record.file), record.line});
  }
  void flush() override {}
  std::vector<Captured> records;
};

// Installs a capturing logger at the given maximum for the test's duration.
class WithCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous logger and level are saved first so TearDown can put both back, keeping later
    // tests unaffected.
    previous_logger_ = qv_log::testing::replace_logger(&capture_);
    previous_level_ = qv_log::max_level();
    qv_log::set_max_level(qv_log::LevelFilter::Trace);
  }
  void TearDown() override {
    qv_log::testing::replace_logger(previous_logger_);
    qv_log::set_max_level(previous_level_);
  }
  CaptureLogger capture_;

 private:
  qv_log::Logger* previous_logger_ = nullptr;
  qv_log::LevelFilter previous_level_ = qv_log::LevelFilter::Off;
};

// Os errors show code, kind and the C library's message, and from_kind gives the short Kind(...)
// form. The text passed to custom never appears; it is replaced by "<redacted>". A code the table
// does not know maps to Uncategorized, with the C library's unknown-error message.
TEST(IoErrorForm, EachRepresentation) {
  EXPECT_EQ(qv_log::to_loggable_string(IoError::from_raw_os_error(ENOENT)),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(qv_log::to_loggable_string(IoError::from_raw_os_error(EPIPE)),
            "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
  EXPECT_EQ(qv_log::to_loggable_string(IoError::from_kind(ErrorKind::PermissionDenied)),
            "Kind(PermissionDenied)");
  EXPECT_EQ(qv_log::to_loggable_string(IoError::unexpected_eof()),
            "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }");
  EXPECT_EQ(qv_log::to_loggable_string(IoError::custom(ErrorKind::Other, "secret /home/alice")),
            "Io { kind: Other, inner: \"<redacted>\" }");
  EXPECT_EQ(qv_log::to_loggable_string(IoError::from_raw_os_error(9999)),
            "Os { code: 9999, kind: Uncategorized, message: \"Unknown error 9999\" }");
}

TEST(IoErrorForm, KindTableInOrder) {
  const std::vector<std::string_view> names = {"NotFound",
                                               "PermissionDenied",
                                               "ConnectionRefused",
                                               "ConnectionReset",
                                               "HostUnreachable",
                                               "NetworkUnreachable",
                                               "ConnectionAborted",
                                               "NotConnected",
                                               "AddrInUse",
                                               "AddrNotAvailable",
                                               "NetworkDown",
                                               "BrokenPipe",
                                               "AlreadyExists",
                                               "WouldBlock",
                                               "NotADirectory",
                                               "IsADirectory",
                                               "DirectoryNotEmpty",
                                               "ReadOnlyFilesystem",
                                               "FilesystemLoop",
                                               "StaleNetworkFileHandle",
                                               "InvalidInput",
                                               "InvalidData",
                                               "TimedOut",
                                               "WriteZero",
                                               "StorageFull",
                                               "NotSeekable",
                                               "FilesystemQuotaExceeded",
                                               "FileTooLarge",
                                               "ResourceBusy",
                                               "ExecutableFileBusy",
                                               "Deadlock",
                                               "CrossesDevices",
                                               "TooManyLinks",
                                               "InvalidFilename",
                                               "ArgumentListTooLong",
                                               "Interrupted",
                                               "Unsupported",
                                               "UnexpectedEof",
                                               "OutOfMemory",
                                               "Other",
                                               "Uncategorized"};
  // kind_name is looked up by the enum's underlying value, so the ErrorKind enumerators must stay
  // in exactly this order, starting at 0 with NotFound.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(qv_log::kind_name(static_cast<ErrorKind>(i)), names[i]);
  }
}

TEST(IoErrorForm, ErrnoMapping) {
  // Some errnos share a kind, such as EPERM and EACCES both giving PermissionDenied. Codes without
  // an entry, like EIO and ENXIO, become Uncategorized.
  const std::vector<std::pair<int, ErrorKind>> cases = {
      {EPERM, ErrorKind::PermissionDenied},
      {EACCES, ErrorKind::PermissionDenied},
      {ENOENT, ErrorKind::NotFound},
      {EINTR, ErrorKind::Interrupted},
      {E2BIG, ErrorKind::ArgumentListTooLong},
      {EAGAIN, ErrorKind::WouldBlock},
      {ENOMEM, ErrorKind::OutOfMemory},
      {EBUSY, ErrorKind::ResourceBusy},
      {EEXIST, ErrorKind::AlreadyExists},
      {EXDEV, ErrorKind::CrossesDevices},
      {ENOTDIR, ErrorKind::NotADirectory},
      {EISDIR, ErrorKind::IsADirectory},
      {EINVAL, ErrorKind::InvalidInput},
      {ETXTBSY, ErrorKind::ExecutableFileBusy},
      {EFBIG, ErrorKind::FileTooLarge},
      {ENOSPC, ErrorKind::StorageFull},
      {ESPIPE, ErrorKind::NotSeekable},
      {EROFS, ErrorKind::ReadOnlyFilesystem},
      {EMLINK, ErrorKind::TooManyLinks},
      {EPIPE, ErrorKind::BrokenPipe},
      {EDEADLK, ErrorKind::Deadlock},
      {ENAMETOOLONG, ErrorKind::InvalidFilename},
      {ENOSYS, ErrorKind::Unsupported},
      {ENOTEMPTY, ErrorKind::DirectoryNotEmpty},
      {ELOOP, ErrorKind::FilesystemLoop},
      {EADDRINUSE, ErrorKind::AddrInUse},
      {EADDRNOTAVAIL, ErrorKind::AddrNotAvailable},
      {ENETDOWN, ErrorKind::NetworkDown},
      {ENETUNREACH, ErrorKind::NetworkUnreachable},
      {ECONNABORTED, ErrorKind::ConnectionAborted},
      {ECONNRESET, ErrorKind::ConnectionReset},
      {ENOTCONN, ErrorKind::NotConnected},
      {ETIMEDOUT, ErrorKind::TimedOut},
      {ECONNREFUSED, ErrorKind::ConnectionRefused},
      {EHOSTUNREACH, ErrorKind::HostUnreachable},
      {ESTALE, ErrorKind::StaleNetworkFileHandle},
      {EDQUOT, ErrorKind::FilesystemQuotaExceeded},
      {EIO, ErrorKind::Uncategorized},
      {ENXIO, ErrorKind::Uncategorized},
  };
  for (const auto& [code, kind] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(qv_log::kind_from_errno(code), kind);
    EXPECT_EQ(IoError::from_raw_os_error(code).kind(), kind);
    // from_raw_os_error keeps the raw code next to the kind derived from it.
    EXPECT_EQ(IoError::from_raw_os_error(code).raw_os_error(), code);
  }
}

TEST(QuotedText, EscapesQuotesBackslashesAndControls) {
  std::string out;
  // The explicit length 15 keeps the embedded NUL and the bytes after it, which a plain literal
  // would cut off. The literal is split so the letter after each hex escape is not read as part of
  // the escape.
  qv_log::append_quoted(out, std::string_view("a\"b\\c\nd\te\x1b"
                                              "f\0g\x7f\xff",
                                              15));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\nd\\te\\u{1b}f\\0g\\u{7f}\xEF\xBF\xBD\"");
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Literals are split right after a hex escape so that the following letter stays a separate
  // character.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    qv_log::append_utf8_lossy(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(PathRedaction, ComponentRules) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> user;
    std::string_view expected;
  };
  // A path component is replaced only when it equals the user name exactly, case-sensitive and
  // whole, and only the first such component: a repeat later in the path is kept. When a
  // replacement happens, the path is rebuilt from its components, dropping repeated slashes, "."
  // entries and a trailing slash but keeping "..". Without a match the original text is kept byte
  // for byte. Non-UTF-8 bytes are replaced either way, and with no user name nothing is redacted.
  const Case cases[] = {
      {"/home/alice/.local/share/x.log", "alice", "/home/$USER/.local/share/x.log"},
      {"/tmp/alice", "alice", "/tmp/$USER"},
      {"/home/alice/alice", "alice", "/home/$USER/alice"},
      {"/home/Alice/x", "alice", "/home/Alice/x"},
      {"/home/alicex/y", "alice", "/home/alicex/y"},
      {"/home//alice/./x/", "alice", "/home/$USER/x"},
      {"/home//alice/./x/", "bob", "/home//alice/./x/"},
      {"alice/notes", "alice", "$USER/notes"},
      {"./alice/../x", "alice", "./$USER/../x"},
      {"/home/alice/x", std::nullopt, "/home/alice/x"},
      {"/home/alice/\xFF", "alice", "/home/$USER/\xEF\xBF\xBD"},
      {"/srv/\xFF", "alice", "/srv/\xEF\xBF\xBD"},
      {"/", "alice", "/"},
      {"", "alice", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    qv_log::append_redacted_path(out, c.path, c.user);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(LogDisplay, KeepsTemporariesAndRefersToVariables) {
  // Built from a temporary, the wrapper outlives it safely.
  const qv_log::LogDisplay held(IoError::from_kind(ErrorKind::NotFound));
  EXPECT_EQ(qv_log::to_loggable_string(held), "Kind(NotFound)");
  // Class template argument deduction from an rvalue yields LogDisplay<IoError>, so the wrapper
  // holds its own IoError.
  static_assert(std::is_same_v<decltype(held), const qv_log::LogDisplay<IoError>>);

  IoError error = IoError::from_kind(ErrorKind::Other);
  // Built from a variable, the wrapper refers to it, so the later assignment shows up in its
  // output as TimedOut.
  const qv_log::LogDisplay referring(error);
  error = IoError::from_kind(ErrorKind::TimedOut);
  EXPECT_EQ(qv_log::to_loggable_string(referring), "Kind(TimedOut)");
  EXPECT_EQ(qv_log::message("got ", referring), "got Kind(TimedOut)");
}

TEST(Integers, DecimalWithSign) {
  // Signed and unsigned integers print in decimal, so 4294967295U prints as it is rather than as a
  // negative number.
  EXPECT_EQ(qv_log::message(-5, " ", 4294967295U, " ", std::int64_t{0}), "-5 4294967295 0");
}

TEST(Target, ComputedFromTheStatementLocation) {
  // __LINE__ + 1 names the line of the macro below, so these two statements must stay adjacent.
  const int line = __LINE__ + 1;
  const std::string_view target = QV_LOG_TARGET();
  // The target is "ZR:", then the source path with its extension removed, then ":" and the line.
  EXPECT_EQ(target, "ZR:foundation/qv-log/tests/loggable_test:" + std::to_string(line));
  EXPECT_EQ(qv_log::target_for("foundation/qv-hid/src/bin/hid_helper.cpp", 73),
            "ZR:foundation/qv-hid/src/bin/hid_helper:73");
  // Only the last component loses an extension, so a dot in a directory name stays.
  EXPECT_EQ(qv_log::target_for("a.dir/noext", 1), "ZR:a.dir/noext:1");
}

TEST_F(WithCapture, RecordMakerCarriesTargetAndFixedSourceFields) {
  const int line = __LINE__ + 1;
  // The target reflects this call site, but module_path, file and line are the fixed values
  // checked below, not the caller's.
  QV_WARN("value ", 42, " err ", IoError::from_kind(ErrorKind::NotFound));
  ASSERT_EQ(capture_.records.size(), 1U);
  const Captured& record = capture_.records.front();
  EXPECT_EQ(record.level, qv_log::Level::Warn);
  EXPECT_EQ(record.target, "ZR:foundation/qv-log/tests/loggable_test:" + std::to_string(line));
  EXPECT_EQ(record.message, "value 42 err Kind(NotFound)");
  EXPECT_EQ(record.module_path, "qv_log::private");
  EXPECT_EQ(record.file, "foundation/qv-log/src/private");
  EXPECT_EQ(record.line, 70U);
}

TEST_F(WithCapture, RecordMakerBuildsNothingAboveTheMaximum) {
  qv_log::set_max_level(qv_log::LevelFilter::Info);
  int built = 0;
  const auto piece = [&built] {
    ++built;
    return std::string("x");
  };
  // Debug is above the Info maximum, so QV_DEBUG never evaluates piece(); built counts only the
  // QV_INFO call.
  QV_DEBUG(piece());
  QV_INFO(piece());
  EXPECT_EQ(built, 1);
  ASSERT_EQ(capture_.records.size(), 1U);
  EXPECT_EQ(capture_.records.front().level, qv_log::Level::Info);
}

TEST_F(WithCapture, LogErrRecordsTheCallersLocationAndReturnsUnchanged) {
  const std::expected<int, IoError> failure = std::unexpected(IoError::from_raw_os_error(ENOENT));
  // Same adjacency rule as above: the line must be that of the log_err call.
  const int line = __LINE__ + 1;
  // log_err writes the error at Error level, targeted at the caller's location, and returns its
  // argument unchanged.
  const auto returned = qv_log::log_err(failure);
  EXPECT_EQ(returned, failure);
  ASSERT_EQ(capture_.records.size(), 1U);
  EXPECT_EQ(capture_.records[0].level, qv_log::Level::Error);
  EXPECT_EQ(capture_.records[0].target,
            "ZR:foundation/qv-log/tests/loggable_test:" + std::to_string(line));
  EXPECT_EQ(capture_.records[0].message,
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

  const std::expected<int, IoError> success = 7;
  // A value carries no error, so nothing is recorded and the count stays at one.
  EXPECT_EQ(qv_log::log_err(success), success);
  EXPECT_EQ(capture_.records.size(), 1U);

  // Off suppresses even Error-level records, yet log_err still passes the failure through.
  qv_log::set_max_level(qv_log::LevelFilter::Off);
  EXPECT_EQ(qv_log::log_err(failure), failure);
  EXPECT_EQ(capture_.records.size(), 1U);
}

TEST(Facade, RecordsBeforeALoggerIsInstalledAreDiscarded) {
  // This test installs no logger, so it does not use WithCapture; it saves and restores the logger
  // and level by hand.
  qv_log::Logger* previous = qv_log::testing::replace_logger(nullptr);
  const qv_log::LevelFilter level = qv_log::max_level();
  qv_log::set_max_level(qv_log::LevelFilter::Trace);
  QV_ERROR("dropped");  // must not crash or write anywhere
  EXPECT_EQ(qv_log::logger(), nullptr);
  qv_log::set_max_level(level);
  qv_log::testing::replace_logger(previous);
}

}  // namespace
