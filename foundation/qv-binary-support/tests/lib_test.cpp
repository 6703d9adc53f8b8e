/*
 * Exercises verify_binary_filename on real filesystem objects made inside a fresh temporary
 * directory. The fixture's `file` helper creates regular files by name, and each test then sets up
 * paths (plain files, directories, links, a FIFO, removed files) and checks whether the path is
 * accepted and which index of the allowed list comes back. Objects meant to be refused are mostly
 * placed under their own subdirectory as a component named "brindle", so that only the object's
 * type, not its name, decides the outcome.
 */
#include "qv-binary-support/src/lib.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test-support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qv_binary_support::verify_binary_filename;

// The one allowed name, so every accepted path in these tests yields index 0.
constexpr std::array<std::string_view, 1> kBrindle = {"brindle"};

using qv_test_support::TempDir;

class NameCheck : public ::testing::Test {
 protected:
  // An empty path means the temporary directory could not be made; errno is printed as a hint.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << std::strerror(errno); }

  // Creates or truncates a regular file with this exact name; the contents never matter, only the
  // name and the file type.
  fs::path file(std::string_view name) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/true\n";
    return path;
  }

  TempDir dir_;
};

TEST_F(NameCheck, RegularFilesComparedByExactName) {
  struct Case {
    std::string_view name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"brindle", true},        {"Brindle", false},     {"BRINDLE", false},
      {"brindle-1.2.0", false}, {"brindle.exe", false}, {"brindle.AppImage", false},
      {"brindle ", false},      {" brindle", false},    {"brindl", false},
      {"xbrindle", false},      {"brindle\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_binary_filename(file(c.name), kBrindle);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, 0U);
    } else {
      EXPECT_FALSE(result.has_value());
    }
  }
}

// Every path here is refused for a reason other than its name: a directory, a "." last component,
// a link to a directory, a dangling link, a FIFO, a file that no longer exists, a component under
// a regular file (stat fails), "/" (empty name after the slash) and "" (stat fails).
TEST_F(NameCheck, ObjectMustBeAnExistingRegularFile) {
  const fs::path real = file("real-binary");
  const fs::path directory = dir_.path() / "dir" / "brindle";
  fs::create_directories(directory);
  const fs::path link_to_dir = dir_.path() / "dir-link";
  fs::create_directories(link_to_dir);
  fs::create_directory_symlink(directory, link_to_dir / "brindle");
  const fs::path dangling = dir_.path() / "dangling";
  fs::create_directories(dangling);
  fs::create_symlink(dir_.path() / "nowhere", dangling / "brindle");
  const fs::path fifo = dir_.path() / "fifo";
  fs::create_directories(fifo);
  ASSERT_EQ(::mkfifo((fifo / "brindle").c_str(), 0600), 0) << std::strerror(errno);
  // Created and then renamed away, so `gone` once named an acceptable file but now leads to
  // nothing.
  const fs::path gone = file("brindle");
  fs::rename(gone, dir_.path() / "moved");

  const std::vector<fs::path> refused = {
      directory,
      dir_.path() / "dir" / "brindle" / ".",
      link_to_dir / "brindle",
      dangling / "brindle",
      fifo / "brindle",
      gone,
      real / "brindle",
      "/",
      "",
  };
  for (const fs::path& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(verify_binary_filename(path, kBrindle).has_value());
  }
}

TEST_F(NameCheck, SymbolicLinkIsJudgedByItsOwnName) {
  const fs::path real = file("real-binary");
  const fs::path named = dir_.path() / "links";
  fs::create_directories(named);
  // The target is called "real-binary", yet the link's own name "brindle" is what gets compared,
  // while the target decides that it is a regular file.
  fs::create_symlink(real, named / "brindle");
  const auto accepted = verify_binary_filename(named / "brindle", kBrindle);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, 0U);

  // A link with another name does not borrow its target's name.
  const fs::path brindle = file("brindle");
  fs::create_symlink(brindle, named / "launcher");
  EXPECT_FALSE(verify_binary_filename(named / "launcher", kBrindle).has_value());
}

TEST_F(NameCheck, FirstMatchInListOrder) {
  const fs::path brindle = file("brindle");
  struct Case {
    std::string_view name;
    std::vector<std::string_view> allowed;
    std::optional<std::size_t> expected;
  };
  // "first of two equal" expects 1, the lowest matching index; an empty allowed entry never
  // matches, because an empty last component is refused before the list is searched.
  const std::vector<Case> cases = {
      {"single entry", {"brindle"}, 0},
      {"later entry", {"brindle-beta", "Brindle", "brindle"}, 2},
      {"first of two equal", {"other", "brindle", "brindle"}, 1},
      {"empty list", {}, std::nullopt},
      {"empty name only", {""}, std::nullopt},
      {"prefix only", {"brind"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify_binary_filename(brindle, c.allowed);
    EXPECT_EQ(result.has_value() ? std::optional<std::size_t>(*result) : std::nullopt, c.expected);
  }
}

TEST_F(NameCheck, NameMustBeValidUtf8) {
  const fs::path valid = file(
      "br\xc3\xaf"
      "ndle");
  const std::array<std::string_view, 1> valid_list = {
      "br\xc3\xaf"
      "ndle"};
  EXPECT_EQ(verify_binary_filename(valid, valid_list), 0U);

  // Equal bytes are not enough when they are not text.
  const fs::path invalid = file("brindle\xff");
  // 0xFF can never start a UTF-8 sequence, so the name fails the UTF-8 check even though the bytes
  // equal the list entry.
  const std::array<std::string_view, 1> invalid_list = {"brindle\xff"};
  EXPECT_FALSE(verify_binary_filename(invalid, invalid_list).has_value());
}

TEST_F(NameCheck, PathWithNulByteIsRefused) {
  // The system would only see the part before the NUL, an accepted file.
  const fs::path brindle = file("brindle");
  std::string text = brindle.native();
  // The explicit length of 1 is needed; the literal read as a C string would have length 0.
  text += std::string_view("\0", 1);
  // These 8 bytes equal the last component including its NUL, so only the NUL check can cause the
  // refusal.
  const std::array<std::string_view, 1> allowed = {std::string_view("brindle\0", 8)};
  EXPECT_FALSE(verify_binary_filename(fs::path(text), allowed).has_value());
}

}  // namespace
