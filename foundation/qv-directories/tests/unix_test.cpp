#include "qv-directories/src/unix.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(WithUserPasswd, NamesTheRealUser) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr) << "the test user needs a password entry";
  EXPECT_EQ(qv_directories::unix::with_user_passwd(), std::optional<std::string>(entry->pw_name));
  EXPECT_EQ(qv_directories::CURRENT_USER_PATH.get(),
            std::optional(qv_directories::HomeDirInfo{entry->pw_name}));
}

TEST(WithUserPasswd, UsesTheRealNotTheEffectiveUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to change identities";
  }
  // A child whose real user has no password entry but whose effective user is
  // root: the lookup must follow the real user and find nothing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNoSuchUser = 54321;
    if (::getpwuid(kNoSuchUser) != nullptr || ::setreuid(kNoSuchUser, 0) != 0) {
      ::_exit(2);
    }
    const bool nothing = !qv_directories::unix::with_user_passwd().has_value() &&
                         !qv_directories::CURRENT_USER_PATH.get().has_value();
    ::_exit(nothing ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
