/*
 * Checks how each qv_sys_info::Error variant renders as loggable text, which index each variant
 * holds in the underlying variant, and that equality compares payloads. Each test builds Error
 * values directly and compares them with literal strings, indices or other Error values.
 */
#include "qv-sys-info/src/lib.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using qv_log::ErrorKind;
using qv_log::IoError;
using qv_sys_info::Error;

TEST(ErrorText, EachVariant) {
  struct Case {
    Error error;
    std::string text;
  };
  // OS errors render with their code, kind and system message, and a custom IoError renders with
  // its inner text as <redacted>, so the path given as its payload must never reach the text.
  const std::vector<Case> cases = {
      {Error::PidRange{4294967295U}, "PidRange(4294967295)"},
      {Error::PidRange{0}, "PidRange(0)"},
      {Error::ProcessDoesNotExist{812}, "ProcessDoesNotExist(812)"},
      {Error::ProcessDoesNotExist{-5}, "ProcessDoesNotExist(-5)"},
      {Error::NoParentProcess{}, "NoParentProcess"},
      {Error::Io{IoError::from_raw_os_error(ENOENT)},
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {Error::Io{IoError::from_kind(ErrorKind::PermissionDenied)}, "Io(Kind(PermissionDenied))"},
      {Error::Io{IoError::from_kind(ErrorKind::NotFound)}, "Io(Kind(NotFound))"},
      {Error::Io{IoError::custom(ErrorKind::Other, "/home/alice/secret")},
       "Io(Io { kind: Other, inner: \"<redacted>\" })"},
      {Error::BinaryPermissions{}, "BinaryPermissions"},
      {Error::Unknown{}, "Unknown"},
      {Error::ExecutableMismatch{812}, "ExecutableMismatch(812)"},
  };
  for (const Case& c : cases) {
    // The expected text names the failing case, because every case shares one assertion line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qv_log::to_loggable_string(c.error), c.text);
  }
}

TEST(ErrorText, VariantsKeepTheirOrder) {
  // Pins each alternative to its index, so reordering the variant's alternatives fails here.
  EXPECT_EQ(Error(Error::PidRange{1}).variant().index(), 0U);
  EXPECT_EQ(Error(Error::ProcessDoesNotExist{1}).variant().index(), 1U);
  EXPECT_EQ(Error(Error::NoParentProcess{}).variant().index(), 2U);
  EXPECT_EQ(Error(Error::Io{IoError::from_kind(ErrorKind::NotFound)}).variant().index(), 3U);
  EXPECT_EQ(Error(Error::BinaryPermissions{}).variant().index(), 4U);
  EXPECT_EQ(Error(Error::Unknown{}).variant().index(), 5U);
  EXPECT_EQ(Error(Error::ExecutableMismatch{1}).variant().index(), 6U);
}

TEST(ErrorText, EqualityLooksAtThePayload) {
  EXPECT_EQ(Error(Error::ProcessDoesNotExist{812}), Error(Error::ProcessDoesNotExist{812}));
  EXPECT_NE(Error(Error::ProcessDoesNotExist{812}), Error(Error::ProcessDoesNotExist{813}));
  // Both errors have kind NotFound, yet they are unequal: one is built from a kind and the other
  // from raw ENOENT, so equality looks at how the IoError was made and not only at its kind.
  EXPECT_NE(Error(Error::Io{IoError::from_kind(ErrorKind::NotFound)}),
            Error(Error::Io{IoError::from_raw_os_error(ENOENT)}));
  EXPECT_NE(Error(Error::BinaryPermissions{}), Error(Error::Unknown{}));
}

}  // namespace
