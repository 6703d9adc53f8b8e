// The runner's verdicts on system calls: the reason names the error of the call that failed.
#include "report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace e2e {
namespace {

// errno is read once the call in the condition has been made, whatever order the compiler builds
// a call's arguments in (GCC builds the later ones first), and an older error is not named.
TEST(RequireSys, NamesTheErrorOfTheCallInItsCondition) {
  errno = ENOENT;
  EXPECT_NO_THROW(require_sys(getpid() > 0, "getpid"));
  try {
    require_sys(close(-1) == 0, "close");
    ADD_FAILURE() << "a failed call passed";
  } catch (const ScenarioFailure& f) {
    EXPECT_EQ(f.reason, "close: " + std::string(std::strerror(EBADF)));
  }
}

}  // namespace
}  // namespace e2e
