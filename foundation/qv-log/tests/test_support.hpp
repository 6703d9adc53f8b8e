// What the logging layer's tests share: scoped environment variables, temporary
// directories, files, fixed timestamps and UTC offsets, and child processes.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv-log/src/lib.hpp"
#include "test-support/temp_dir.hpp"

namespace qv_log_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv_log::Level;
using qv_log::LevelFilter;
using qv_log::Timestamp;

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

using qv_test_support::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Sets a file's modification time to `age` before now.
inline void set_age(const fs::path& path, std::chrono::seconds age) {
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

inline qv_log::Record record(Level level, std::string_view target, std::string_view message) {
  return {.level = level,
          .target = target,
          .message = message,
          .module_path = "qv_log::private",
          .file = "foundation/qv-log/src/private",
          .line = 70};
}

inline std::optional<std::chrono::seconds> offset_zero(std::time_t) {
  return std::chrono::seconds(0);
}
inline std::optional<std::chrono::seconds> offset_plus_one_hour(std::time_t) { return 1h; }
inline std::optional<std::chrono::seconds> offset_minus_five_hours(std::time_t) { return -5h; }
inline std::optional<std::chrono::seconds> offset_unknown(std::time_t) { return std::nullopt; }

// Fixes the local offset for the test (UTC by default) and restores the
// C library's lookup afterwards.
class FixedOffset : public ::testing::Test {
 protected:
  void SetUp() override { qv_log::testing::reset_local_utc_offset(&offset_zero); }
  void TearDown() override { qv_log::testing::reset_local_utc_offset(nullptr); }
};

// Makes `setting` the palette setting and builds a logger so that it becomes active.
inline void activate_palette(std::optional<std::string> setting) {
  const ScopedEnv palette(qv_log::kPaletteVariable, std::move(setting));
  auto built = qv_log::build_logger({});
  ASSERT_TRUE(built.has_value()) << built.error().line();
}

inline std::string line_of(qv_log::FormatFn format, Timestamp when, const qv_log::Record& rec) {
  std::string line;
  format(line, when, rec);
  return line;
}

// Runs `body` in a forked child and returns its exit status (-1 when it did
// not exit). With `unprivileged`, a root child first becomes the user nobody,
// so that directory permissions apply to it. With a `limit`, a child still
// running then is killed and the result is nothing, so that a call that
// blocks fails the test instead of hanging it.
inline std::optional<int> run_in_child_within(std::optional<std::chrono::milliseconds> limit,
                                              const std::function<int()>& body,
                                              bool unprivileged = false) {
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
  if (child < 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(0ms);
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, limit ? WNOHANG : 0)) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (waited != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

inline int run_in_child(const std::function<int()>& body, bool unprivileged = false) {
  return run_in_child_within(std::nullopt, body, unprivileged).value_or(-1);
}

}  // namespace qv_log_test
