/*
 * Checks, over a table of byte strings, that the validity test and the lossy appender agree: valid
 * input is appended unchanged, and invalid input comes out with each bad part replaced by one
 * shared three-byte sequence.
 */
#include "qv-directories/src/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Utf8, ValidityAndLossyConversionAgree) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
  };
  // A cut-short sequence gives a single replacement, while the overlong, surrogate and
  // out-of-range cases give one per byte, e.g. four input bytes give four replacements.
  const Case cases[] = {
      {"", true, ""},
      {"alice", true, "alice"},
      {"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", false, "\xEF\xBF\xBD"},
      {"a\x80"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},  // cut short at the end
      {"\xE2\x82"
       "x",
       false,
       "\xEF\xBF\xBD"
       "x"},                                                            // cut short inside
      {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(qv_directories::is_valid_utf8(c.bytes), c.valid);
    // Starting from a non-empty string shows that the lossy conversion appends after what is
    // already there instead of replacing it.
    std::string out = "<";
    qv_directories::append_utf8_lossy(out, c.bytes);
    EXPECT_EQ(out, "<" + std::string(c.lossy));
  }
}

}  // namespace
