/*
 * Tests the Linux process-information helpers: the stat record parser, the pseudo-terminal name
 * taken from tty_nr, command line splitting, parent directory derivation, and the permission rule
 * is_owned_by_root. The pure parsers are driven by case tables. The permission rule runs on real
 * files whose owners need root, inside forked children that bind-mount a chosen group file over
 * /etc/group. Each child encodes its results and captured log records as text, which the parent
 * decodes and compares. Tests that cannot get their privileges skip instead of failing.
 */
#include "qv-sys-info/src/process_information/linux.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv-log/src/loggable.hpp"
#include "test_support.hpp"

namespace {

using namespace qv_sys_info_test;

// ---------------------------------------------------------------------------
// The status record parser

TEST(StatParser, WellFormedRecords) {
  struct Case {
    std::string_view name;
    std::string_view text;
    StatRecord expected;
  };
  // The name runs from the first '(' to the last ')'. In "812 (a) b (c) S 9) Z 77 ..." the last
  // ')' follows 9, so the name is "a) b (c) S 9", the state is Z and ppid is 77. tty_nr is the
  // seventh field counting pid and name, so seven fields are enough.
  const std::vector<Case> cases = {
      {"kernel's layout",
       "4332 (cat) R 4321 4321 3010 34816 -1 4194304 98 0 0 0 0 0 0 0 20 0 1 0 25976\n",
       {4332, "cat", 4321, 34816}},
      {"no line feed", "7 (sh) S 1 7 7 0 -1", {7, "sh", 1, 0}},
      {"exactly seven fields", "7 (sh) S 1 7 7 1025", {7, "sh", 1, 1025}},
      {"spaces and ) in the name",
       "812 (a) b (c) S 9) Z 77 812 812 34821 -1 0\n",
       {812, "a) b (c) S 9", 77, 34821}},
      {"name that imitates fields", "9 (x) R 1 1 1 1) S 5 9 9 0 0\n", {9, "x) R 1 1 1 1", 5, 0}},
      {"empty name", "3 () S 2 0 0 0\n", {3, "", 2, 0}},
      {"parentheses only", "3 ((()) S 2 0 0 0\n", {3, "(()", 2, 0}},
      {"line feed inside the name", "3 (a\nb) S 2 0 0 0\n", {3, "a\nb", 2, 0}},
      {"first process of a namespace", "1 (init) S 0 1 1 0 -1\n", {1, "init", 0, 0}},
      {"signed fields", "5 (x) S -1 0 0 -2147483648\n", {5, "x", -1, INT32_MIN}},
      {"largest values",
       "2147483647 (x) S 2147483647 0 0 2147483647",
       {INT32_MAX, "x", INT32_MAX, INT32_MAX}},
  };
  // Each case keeps pid, name, ppid and tty_nr. Negative ppid and tty_nr are accepted, down to
  // INT32_MIN.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = pil::detail::parse_stat(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(StatParser, MalformedRecordsAreRecordFailures) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // Any slip in the layout gives Kind::Record. Fields are separated by exactly one space, so a
  // doubled space, two spaces before the name, or a trailing space with no seventh field all fail.
  // Numbers are plain decimal digits, with a minus sign allowed on the fields shown using one. A
  // plus sign, a hex prefix, trailing text or an out-of-range value is refused.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"line feed only", "\n"},
      {"pid only", "42"},
      {"no name", "42 S 1 42 42 0"},
      {"name never closed", "42 (sh S 1 42 42 0"},
      {"name not opened", "42 sh) S 1 42 42 0"},
      {") before (", "4) (sh S 1 42 42 0"},
      {"nothing after the name", "42 (sh)"},
      {"no space after the name", "42 (sh)S 1 42 42 0"},
      {"six fields", "42 (sh) S 1 42 42\n"},
      {"six fields and a space", "42 (sh) S 1 42 42 \n"},
      {"doubled space", "42 (sh) S  1 42 42 0\n"},
      {"two spaces before the name", "42  (sh) S 1 42 42 0"},
      {"pid not a number", "x (sh) S 1 42 42 0"},
      {"pid with a plus sign", "+42 (sh) S 1 42 42 0"},
      {"pid in hex", "0x2a (sh) S 1 42 42 0"},
      {"pid out of range", "2147483648 (sh) S 1 42 42 0"},
      {"ppid not a number", "42 (sh) S one 42 42 0"},
      {"ppid with trailing text", "42 (sh) S 1x 42 42 0"},
      {"ppid out of range", "42 (sh) S -2147483649 42 42 0"},
      {"tty_nr not a number", "42 (sh) S 1 42 42 tty"},
      {"tty_nr a lone minus", "42 (sh) S 1 42 42 -"},
      {"tty_nr out of range", "42 (sh) S 1 42 42 4294967296 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = pil::detail::parse_stat(c.text);
    ASSERT_FALSE(parsed.has_value());
    // Parse failures never reuse the read-error kinds, so callers can tell a bad record from a
    // failed read.
    EXPECT_EQ(parsed.error().kind(), ProcError::Kind::Record);
  }
}

TEST(StatParser, ReadErrorsAreSortedByKind) {
  // ENOENT maps to NotFound, and both EACCES and EPERM map to PermissionDenied. Any other errno,
  // here ESRCH, stays Io and keeps the original IoError.
  EXPECT_EQ(ProcError::from_io(IoError::from_raw_os_error(ENOENT)).kind(),
            ProcError::Kind::NotFound);
  EXPECT_EQ(ProcError::from_io(IoError::from_raw_os_error(EACCES)).kind(),
            ProcError::Kind::PermissionDenied);
  EXPECT_EQ(ProcError::from_io(IoError::from_raw_os_error(EPERM)).kind(),
            ProcError::Kind::PermissionDenied);
  const ProcError other = ProcError::from_io(IoError::from_raw_os_error(ESRCH));
  EXPECT_EQ(other.kind(), ProcError::Kind::Io);
  EXPECT_EQ(other.io(), IoError::from_raw_os_error(ESRCH));
}

TEST(Terminal, OnlyPseudoTerminalsHaveAName) {
  // The kernel's encoding of a device number, as tty_nr carries it.
  const auto encode_dev = [](std::uint32_t major, std::uint32_t minor) {
    // Worked example: major 136, minor 300 gives (300 & 0xff) = 44, 136 << 8 = 34816, and (300 &
    // ~0xff) << 12 = 1048576, for a total of 1083436. pts_name must recover minor 300 from that.
    return static_cast<std::int32_t>((minor & 0xffU) | (major << 8) | ((minor & ~0xffU) << 12));
  };
  struct Case {
    std::string_view name;
    std::int32_t tty_nr;
    std::optional<std::string> expected;
  };
  // Per this table, majors 136 and 143 name a pts while 4, 135 and 144 do not, and 0 means no
  // terminal. The largest minor, 0xfffff, shifts 0xfff00 up to 0xfff00000, which sets the sign
  // bit, so pts_name must decode a negative tty_nr.
  const std::vector<Case> cases = {
      {"no terminal", 0, std::nullopt},
      {"virtual console tty1", encode_dev(4, 1), std::nullopt},
      {"serial ttyS0", encode_dev(4, 64), std::nullopt},
      {"major 135", encode_dev(135, 5), std::nullopt},
      {"major 144", encode_dev(144, 5), std::nullopt},
      {"pts 5", encode_dev(136, 5), "pts/5"},
      {"pts 0", encode_dev(136, 0), "pts/0"},
      {"pts 300", encode_dev(136, 300), "pts/300"},
      {"major 143", encode_dev(143, 7), "pts/7"},
      {"largest minor", encode_dev(136, 0xfffff), "pts/1048575"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pil::detail::pts_name(c.tty_nr), c.expected);
  }
}

TEST(CommandLine, SplitAtNulDroppingEmptyPieces) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::optional<Args> expected;
  };
  using namespace std::string_view_literals;
  // NUL splits arguments and empty pieces are dropped, so leading, doubled and trailing NULs
  // vanish, and empty input gives an empty list, not nullopt. Spaces stay inside an argument. Any
  // invalid UTF-8 (a stray byte, a truncated sequence, an overlong form or a surrogate) makes the
  // whole result nullopt.
  const std::vector<Case> cases = {
      {"empty", ""sv, Args{}},
      {"kernel's layout", "/usr/bin/brindle\0--flag\0"sv, Args{"/usr/bin/brindle", "--flag"}},
      {"no final NUL", "a\0b"sv, Args{"a", "b"}},
      {"empty pieces", "\0\0a\0\0\0b\0\0"sv, Args{"a", "b"}},
      {"only NULs", "\0\0\0"sv, Args{}},
      {"spaces stay", "a b\0c"sv, Args{"a b", "c"}},
      {"UTF-8", "caf\xc3\xa9\0"sv, Args{"caf\xc3\xa9"}},
      {"invalid byte", "a\0\xff\0"sv, std::nullopt},
      {"truncated sequence", "caf\xc3"sv, std::nullopt},
      {"overlong encoding", "\xc0\xaf"sv, std::nullopt},
      {"surrogate", "\xed\xa0\x80"sv, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pil::detail::split_cmdline(c.bytes), c.expected);
  }
}

TEST(ParentDirectory, PathWithoutItsLastComponent) {
  struct Case {
    std::string_view path;
    std::optional<fs::path> expected;
  };
  // Repeated slashes, trailing separators and '.' components are dropped before the last component
  // is removed, but '..' counts as an ordinary name, so /usr/bin/.. gives /usr/bin. The root and
  // the empty path give nullopt. A bare relative name gives an empty path, and " (deleted)" is
  // just part of the last name.
  const std::vector<Case> cases = {
      {"/usr/bin/hid_helper", fs::path("/usr/bin")},
      {"/hid_helper", fs::path("/")},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"//usr//bin/brindle/", fs::path("/usr/bin")},
      {"/usr/./bin/.", fs::path("/usr")},
      {"/usr/bin/..", fs::path("/usr/bin")},
      {"bin/brindle", fs::path("bin")},
      {"./brindle", fs::path(".")},
      {"brindle", fs::path("")},
      {"/opt/dir with space/brindle (deleted)", fs::path("/opt/dir with space")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pil::detail::parent_directory(fs::path(c.path)), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The permission rule on real files

constexpr gid_t kProductGid = 4242;
// A user and a group that are neither root nor the product group; the table's rows owned by either
// of them fail under both group files.
constexpr uid_t kOtherUser = 1000;
constexpr gid_t kOtherGroup = 1000;
// The two group databases placed over /etc/group: the first lacks gid 4242 and the second defines
// it, so the same objects are judged with and without the product group.
constexpr std::string_view kWithoutGroup = "root:x:0:\ndaemon:x:1:\n";
constexpr std::string_view kWithGroup = "root:x:0:\nbrindlekeep:x:4242:alice,bob\n";

// Expected outcomes per object under each group file. In the table, every row not owned by uid 0
// fails, every row writable by others fails, and each row that passes only with the group present
// has gid 4242.
struct PermissionRow {
  std::string_view name;
  bool directory;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool passes_without_group;
  bool passes_with_group;
};

// Failures are BinaryPermissions; with the group present each one makes the Warn record.
constexpr PermissionRow kPermissionRows[] = {
    {"root 0755", false, 0, 0, 0755, true, true},
    {"root 0775", false, 0, 0, 0775, true, true},
    {"root 0555", false, 0, 0, 0555, true, true},
    {"root 0644", false, 0, 0, 0644, true, true},
    {"root 0664", false, 0, 0, 0664, true, true},
    {"root 0660", false, 0, 0, 0660, true, true},
    {"root setuid 4755", false, 0, 0, 04755, true, true},
    {"root setgid 2755", false, 0, 0, 02755, true, true},
    {"root sticky 1664", false, 0, 0, 01664, true, true},
    {"root all special 7555", false, 0, 0, 07555, true, true},
    {"root 0777", false, 0, 0, 0777, false, false},
    {"root 0700", false, 0, 0, 0700, false, false},
    {"root 0750", false, 0, 0, 0750, false, false},
    {"root 0757", false, 0, 0, 0757, false, false},
    {"root 0666", false, 0, 0, 0666, false, false},
    {"root 0000", false, 0, 0, 0000, false, false},
    {"root setuid 4777", false, 0, 0, 04777, false, false},
    {"group 0775", false, 0, kProductGid, 0775, false, true},
    {"group 0770", false, 0, kProductGid, 0770, false, true},
    {"group 0755", false, 0, kProductGid, 0755, false, true},
    {"group 0700", false, 0, kProductGid, 0700, false, true},
    {"group 0000", false, 0, kProductGid, 0000, false, true},
    {"group setuid 4775", false, 0, kProductGid, 04775, false, true},
    {"group 0777", false, 0, kProductGid, 0777, false, false},
    {"group 0666", false, 0, kProductGid, 0666, false, false},
    {"group 0002", false, 0, kProductGid, 0002, false, false},
    {"group, other owner 0750", false, kOtherUser, kProductGid, 0750, false, false},
    {"other owner 0755", false, kOtherUser, 0, 0755, false, false},
    {"other group 0755", false, 0, kOtherGroup, 0755, false, false},
    {"directory root 0755", true, 0, 0, 0755, true, true},
    {"directory root 0555", true, 0, 0, 0555, true, true},
    {"directory root sticky 1777", true, 0, 0, 01777, false, false},
    {"directory root 0777", true, 0, 0, 0777, false, false},
    {"directory group 0775", true, 0, kProductGid, 0775, false, true},
    {"directory group 0777", true, 0, kProductGid, 0777, false, false},
    {"directory other owner 0755", true, kOtherUser, 0, 0755, false, false},
};

// Every test here needs root to chown objects to other users and groups, and is skipped otherwise.
// Each test gets its own temporary directory.
class PermissionRule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) {
      GTEST_SKIP() << kNotRoot;
    }
    // TempDir signals a failed creation with an empty path.
    ASSERT_FALSE(temp_.path().empty()) << "mkdtemp: " << std::strerror(errno);
  }

  fs::path make_file(std::string_view name, uid_t uid, gid_t gid, mode_t mode) {
    const fs::path path = temp_.path() / name;
    // Ownership and mode are applied after the content is written, so a final mode such as 0000
    // cannot block the write.
    write_file(path, "#!/bin/true\n");
    set_owner_and_mode(path, uid, gid, mode);
    return path;
  }

  fs::path make_directory(std::string_view name, uid_t uid, gid_t gid, mode_t mode) {
    const fs::path path = temp_.path() / name;
    // Created 0700 and then given the row's mode by chmod, which, unlike mkdir, is not masked by
    // the umask.
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
    set_owner_and_mode(path, uid, gid, mode);
    return path;
  }

  std::vector<fs::path> make_rows() {
    std::vector<fs::path> paths;
    for (const PermissionRow& row : kPermissionRows) {
      // Objects are made in table order, so paths[i] and the i-th decoded judgement both belong to
      // kPermissionRows[i].
      paths.push_back(row.directory ? make_directory(row.name, row.uid, row.gid, row.mode)
                                    : make_file(row.name, row.uid, row.gid, row.mode));
    }
    return paths;
  }

  fs::path group_file(std::string_view content) {
    const fs::path path = temp_.path() / "group";
    write_file(path, content);
    // Root-owned and 0644 so it can serve as a readable /etc/group inside the child.
    set_owner_and_mode(path, 0, 0, 0644);
    return path;
  }

  TempDir temp_;
};

TEST_F(PermissionRule, TableWithoutTheProductGroup) {
  const std::vector<fs::path> paths = make_rows();
  // judge runs in the child that sees this file as /etc/group, and its results come back as
  // encoded text.
  const std::string out = with_group_file(group_file(kWithoutGroup), [&] { return judge(paths); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), std::size(kPermissionRows));
  for (std::size_t i = 0; i < judgements.size(); ++i) {
    const PermissionRow& row = kPermissionRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(judgements[i].result, row.passes_without_group ? "ok" : "BinaryPermissions");
    // With the product group absent, no failure produces a record.
    EXPECT_TRUE(judgements[i].records.empty());
  }
}

TEST_F(PermissionRule, TableWithTheProductGroup) {
  const std::vector<fs::path> paths = make_rows();
  const std::string out = with_group_file(group_file(kWithGroup), [&] { return judge(paths); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), std::size(kPermissionRows));
  for (std::size_t i = 0; i < judgements.size(); ++i) {
    const PermissionRow& row = kPermissionRows[i];
    SCOPED_TRACE(row.name);
    const Judgement& j = judgements[i];
    // With the group present, each failure must give exactly one Warn record whose target starts
    // with the module prefix and whose message names the path as given.
    if (row.passes_with_group) {
      EXPECT_EQ(j.result, "ok");
      EXPECT_TRUE(j.records.empty());
    } else {
      EXPECT_EQ(j.result, "BinaryPermissions");
      ASSERT_EQ(j.records.size(), 1U);
      EXPECT_EQ(j.records[0].level, qv_log::Level::Warn);
      EXPECT_TRUE(j.records[0].target.starts_with(kTargetPrefix)) << j.records[0].target;
      EXPECT_EQ(j.records[0].message,
                std::string(kWarnPrefix) + qv_log::to_loggable_string(paths[i]));
    }
  }
}

TEST_F(PermissionRule, WarnRecordFollowsTheThreshold) {
  const fs::path loose = make_file("loose", 0, 0, 0777);
  const std::string out = with_group_file(group_file(kWithGroup), [&] {
    // With the maximum level at Error, the Warn record is filtered out while the result stays
    // BinaryPermissions: the level changes only what is logged, never the judgement.
    CaptureScope capture(qv_log::LevelFilter::Error);
    return encode({{text_of(pil::is_owned_by_root(loose)), capture.records()}});
  });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 1U);
  EXPECT_EQ(judgements[0].result, "BinaryPermissions");
  EXPECT_TRUE(judgements[0].records.empty());
}

TEST_F(PermissionRule, FailedGroupLookupIsIoWithItsErrorNumber) {
  // An entry larger than the suggested buffer: the lookup answers ERANGE and is
  // not retried. Objects that pass the root rule never reach the lookup.
  const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf returns -1 when the size has no fixed limit, and 1024 is used then. With 1024, members
  // are appended until the line passes 4096 bytes.
  const std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  std::string entry = "root:x:0:\nbrindlekeep:x:4242:member0";
  for (std::size_t i = 1; entry.size() < 4 * size; ++i) {
    entry += ",member" + std::to_string(i);
  }
  entry += '\n';
  const std::vector<fs::path> paths = {
      make_file("root 0755", 0, 0, 0755),
      make_file("root setuid 4755", 0, 0, 04755),
      make_directory("root dir 0755", 0, 0, 0755),
      make_file("root 0777", 0, 0, 0777),
      make_file("group 0775", 0, kProductGid, 0775),
  };
  const std::string out = with_group_file(group_file(entry), [&] { return judge(paths); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), paths.size());
  const std::string lookup_failed = "Io(" + os_error_text(ERANGE) + ")";
  // The three root:root objects that pass never reach the lookup. The 0777 file and the
  // product-group file both reach it, so both report ERANGE as Io.
  const std::vector<std::string> expected = {"ok", "ok", "ok", lookup_failed, lookup_failed};
  for (std::size_t i = 0; i < judgements.size(); ++i) {
    SCOPED_TRACE(paths[i].filename().string());
    EXPECT_EQ(judgements[i].result, expected[i]);
    EXPECT_TRUE(judgements[i].records.empty());
  }
}

TEST_F(PermissionRule, SymbolicLinksAreFollowed) {
  const fs::path good = make_file("good", 0, 0, 0755);
  const fs::path loose = make_file("loose", 0, 0, 0777);
  const fs::path grouped = make_file("grouped", 0, kProductGid, 0770);
  std::vector<fs::path> links;
  for (const fs::path& target : {good, loose, grouped}) {
    links.push_back(temp_.path() / ("link to " + target.filename().string()));
    // Each link is judged by its target's owner and mode, so the results follow good, loose and
    // grouped in turn.
    fs::create_symlink(target, links.back());
  }
  const std::string out = with_group_file(group_file(kWithGroup), [&] { return judge(links); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 3U);
  EXPECT_EQ(judgements[0].result, "ok");
  EXPECT_EQ(judgements[1].result, "BinaryPermissions");
  ASSERT_EQ(judgements[1].records.size(), 1U);
  // The record names the path as given, not the link's target.
  EXPECT_EQ(judgements[1].records[0].message,
            std::string(kWarnPrefix) + qv_log::to_loggable_string(links[1]));
  EXPECT_EQ(judgements[2].result, "ok");
}

TEST_F(PermissionRule, PathThatIsNotUtf8IsJudgedAsBytes) {
  // Both names end in byte 0xff, which is not valid UTF-8. The judgement still finds and judges
  // both files by their raw bytes.
  const std::vector<fs::path> paths = {make_file("good\xff", 0, 0, 0755),
                                       make_file("loose\xff", 0, 0, 0777)};
  const std::string out = with_group_file(group_file(kWithGroup), [&] { return judge(paths); });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 2U);
  EXPECT_EQ(judgements[0].result, "ok");
  EXPECT_EQ(judgements[1].result, "BinaryPermissions");
  ASSERT_EQ(judgements[1].records.size(), 1U);
  // Only the record's text replaces the byte, with U+FFFD.
  EXPECT_EQ(judgements[1].records[0].message,
            std::string(kWarnPrefix) + temp_.path().string() + "/loose\xEF\xBF\xBD");
}

TEST_F(PermissionRule, CallerWhoCannotOpenGetsPermissionDenied) {
  // The directory may be searched by anyone; the file may be read by root only.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0711), 0);
  const fs::path secret = make_file("secret", 0, 0, 0700);
  const std::string out = run_in_child([&]() -> std::string {
    // Done in a child so the test process keeps root. setgid comes first, because after setuid the
    // process may no longer change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return skip_because("dropping to the user nobody");
    }
    return judge({secret});
  });
  SKIP_IF_CHILD_SKIPPED(out);
  const std::vector<Judgement> judgements = decode(out);
  ASSERT_EQ(judgements.size(), 1U);
  // Failing to open is Io carrying EACCES, not BinaryPermissions, and it logs no record.
  EXPECT_EQ(judgements[0].result, "Io(" + os_error_text(EACCES) + ")");
  EXPECT_TRUE(judgements[0].records.empty());
}

TEST_F(PermissionRule, PathWithNulByteIsRefused) {
  // The system would only see "good", which passes; the name given is another.
  const fs::path good = make_file("good", 0, 0, 0755);
  // The path without the suffix passes, so the later failure comes only from the embedded NUL.
  ASSERT_TRUE(pil::is_owned_by_root(good).has_value());
  std::string text = good.native();
  // The explicit length 12 keeps the NUL, which would otherwise end the literal.
  text += std::string_view("\0/../../evil", 12);
  EXPECT_EQ(text_of(pil::is_owned_by_root(fs::path(text))), "Io(" + os_error_text(EINVAL) + ")");
}

TEST(PermissionRuleWithoutRoot, AFifoIsJudgedWithoutWaitingForAWriter) {
  // Opening a FIFO to read blocks until a writer comes, unless the open asks
  // not to wait. The judgement runs on a thread: if it blocks, a writer is
  // opened to release it, and the test fails instead of hanging.
  const TempDir temp;
  const fs::path fifo = temp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  // chmod follows mkfifo because mkfifo's mode is masked by the umask.
  ASSERT_EQ(::chmod(fifo.c_str(), 0644), 0);
  std::promise<std::string> judged;
  std::future<std::string> result = judged.get_future();
  // The promise lets the main thread wait with a timeout instead of blocking on the judgement.
  std::thread judge_thread([&] { judged.set_value(text_of(pil::is_owned_by_root(fifo))); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // With a reader blocked in open, a non-blocking writer open succeeds and releases it, so the
    // join below can return.
    const UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    judge_thread.join();
    FAIL() << "the permission rule waited for a writer of the FIFO";
  }
  judge_thread.join();
  // Judged like any other object: root's FIFO with 0644 passes.
  EXPECT_EQ(result.get(), is_root() ? "ok" : "BinaryPermissions");
}

TEST(PermissionRuleWithoutRoot, MissingPathIsNotFoundWithoutRecord) {
  // The default Trace level captures every record, so any record at all would show here.
  CaptureScope capture;
  EXPECT_EQ(text_of(pil::is_owned_by_root("/nonexistent/qv-sys-info/brindle")),
            "Io(" + os_error_text(ENOENT) + ")");
  // The empty path gives the same ENOENT error as a missing one.
  EXPECT_EQ(text_of(pil::is_owned_by_root("")), "Io(" + os_error_text(ENOENT) + ")");
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
