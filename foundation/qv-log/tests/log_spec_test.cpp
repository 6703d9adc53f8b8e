/*
 * Tests the log-spec functions. construct_log_spec builds a comma-separated list of
 * target=severity filters from a severity and the QV_TLS_DEBUGGING variable. effective_log_spec
 * may swap the caller's spec for a constructed one when QV_LOG_LEVEL names a severity.
 * parse_log_spec turns text into ordered filters or an error message, and enabled decides whether
 * a record at a level and target is written. Several tests check the round trip: a constructed
 * spec must parse, and its max_level is the most verbose level any of its filters allows.
 */
#include "qv-log/src/log_spec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace {

using namespace qv_log_test;
using ::testing::HasSubstr;

TEST(ConstructLogSpec, EnvironmentVariants) {
  // The tail shared by every expected form; only the TLS-related prefix in front of it changes
  // with the variable.
  constexpr std::string_view kInfoRest =
      "status:=INFO,ZR:=INFO,ffi=INFO,qv-=INFO,foundation=INFO,client:=INFO,desktop=INFO";
  struct Case {
    std::optional<std::string> tls;
    std::string expected;
    LevelFilter max;
  };
  const std::string plain = "platform-tls=INFO," + std::string(kInfoRest);
  const std::string trace = "tlscore:=trace,platform-tls=trace," + std::string(kInfoRest);
  const std::string debug = "tlscore:=debug,platform-tls=debug," + std::string(kInfoRest);
  // Unset and one non-ASCII value give the plain Info form, and only the exact text "2" gives
  // trace. Every other set value gives the debug form, including "0", "22", " 2" and the empty
  // string; that form adds a lowercase tlscore: filter and lowercases platform-tls.
  const Case cases[] = {
      {std::nullopt, plain, LevelFilter::Info}, {"\xFF", plain, LevelFilter::Info},
      {"2", trace, LevelFilter::Trace},         {"1", debug, LevelFilter::Debug},
      {"0", debug, LevelFilter::Debug},         {"22", debug, LevelFilter::Debug},
      {" 2", debug, LevelFilter::Debug},        {"", debug, LevelFilter::Debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls.value_or("<unset>"));
    // ScopedEnv restores the previous value when each iteration ends, so one case never leaks into
    // the next or into other tests.
    const ScopedEnv tls("QV_TLS_DEBUGGING", c.tls);
    const std::string spec = qv_log::construct_log_spec(Level::Info);
    EXPECT_EQ(spec, c.expected);
    const auto parsed = qv_log::parse_log_spec(spec);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The maximum follows the most verbose filter, so it is Trace only when the trace prefix is
    // present.
    EXPECT_EQ(parsed->max_level(), c.max);
  }
}

// With debugging on, only the two TLS filters change; every other target keeps the severity passed
// in, here WARN.
TEST(ConstructLogSpec, DebugVariantKeepsTheGivenSeverityElsewhere) {
  {
    const ScopedEnv tls("QV_TLS_DEBUGGING", "yes");
    EXPECT_EQ(qv_log::construct_log_spec(Level::Warn),
              "tlscore:=debug,platform-tls=debug,status:=WARN,ZR:=WARN,ffi=WARN,qv-=WARN,"
              "foundation=WARN,client:=WARN,desktop=WARN");
    // The maximum is the less severe of the given severity and Debug.
    EXPECT_EQ(qv_log::parse_log_spec(qv_log::construct_log_spec(Level::Trace))->max_level(),
              LevelFilter::Trace);
    // Error is more severe than Debug, so the debug-level TLS filters set the maximum to Debug.
    EXPECT_EQ(qv_log::parse_log_spec(qv_log::construct_log_spec(Level::Error))->max_level(),
              LevelFilter::Debug);
  }
  // With the variable unset, tlscore: disappears and platform-tls takes the given severity in
  // uppercase, like the rest.
  const ScopedEnv tls("QV_TLS_DEBUGGING", std::nullopt);
  EXPECT_EQ(qv_log::construct_log_spec(Level::Trace),
            "platform-tls=TRACE,status:=TRACE,ZR:=TRACE,ffi=TRACE,qv-=TRACE,foundation=TRACE,"
            "client:=TRACE,desktop=TRACE");
}

TEST(EffectiveLogSpec, LevelOverride) {
  // TLS debugging is unset so the expected specs are built in the same environment
  // effective_log_spec sees.
  const ScopedEnv tls("QV_TLS_DEBUGGING", std::nullopt);
  const std::string caller = "ZR:=WARN";
  const std::string debug = qv_log::construct_log_spec(Level::Debug);
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // The override matches a severity name ignoring case but is otherwise exact. Surrounding blanks,
  // longer words, "off", the empty string or extra non-ASCII bytes all leave the caller's spec as
  // it was. A recognised name replaces the whole spec with construct_log_spec of that level, not
  // just one filter.
  const Case cases[] = {
      {"debug", debug},
      {"DEBUG", debug},
      {"dEbUg", debug},
      {"error", qv_log::construct_log_spec(Level::Error)},
      {"Trace", qv_log::construct_log_spec(Level::Trace)},
      {std::nullopt, caller},
      {"off", caller},
      {"OFF", caller},
      {" info", caller},
      {"info ", caller},
      {"information", caller},
      {"", caller},
      {"\xFF"
       "debug",
       caller},
      {"d\xC3\xA9"
       "bug",
       caller},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const ScopedEnv level("QV_LOG_LEVEL", c.value);
    EXPECT_EQ(qv_log::effective_log_spec(caller), c.expected);
  }
}

TEST(ParseLogSpec, FiltersInMatchingOrder) {
  using qv_log::LogFilter;
  struct Case {
    std::string_view text;
    std::vector<LogFilter> filters;
  };
  // Empty entries between commas are skipped and blanks around an entry are trimmed. A lone
  // severity becomes the default filter with no target. A lone name, or a name followed by "=" and
  // nothing else, means Trace for that prefix, and off is accepted as a level.
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"ZR:=info", {{"ZR:", LevelFilter::Info}}},
      {" ZR:=InFo ", {{"ZR:", LevelFilter::Info}}},
      {"warn", {{std::nullopt, LevelFilter::Warn}}},
      {"OFF", {{std::nullopt, LevelFilter::Off}}},
      {"ffi", {{"ffi", LevelFilter::Trace}}},
      {"ffi=", {{"ffi", LevelFilter::Trace}}},
      {"a=off", {{"a", LevelFilter::Off}}},
      // Longest prefix first; equal lengths keep their order; the default last.
      {"debug,ab=error,abc=warn,xy=info,ab=trace",
       {{"abc", LevelFilter::Warn},
        {"ab", LevelFilter::Error},
        {"xy", LevelFilter::Info},
        {"ab", LevelFilter::Trace},
        {std::nullopt, LevelFilter::Debug}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto spec = qv_log::parse_log_spec(c.text);
    ASSERT_TRUE(spec.has_value()) << spec.error();
    EXPECT_EQ(spec->filters, c.filters);
  }
}

TEST(ParseLogSpec, InvalidTexts) {
  struct Case {
    std::string_view text;
    std::string_view description;
  };
  // Each bad form is reported with a fragment of its message. A "/" anywhere in a target, or a
  // second "=", is rejected. A blank inside a target or just before "=" is rejected, though blanks
  // around the whole entry are trimmed. A severity that is not an exact name fails, and a blank
  // after "=" makes it unknown.
  const Case cases[] = {
      {"ZR:=info,a/b=debug", "\"/\""},         {"/", "\"/\""},
      {"a=info=debug", "more than one \"=\""}, {"a==info", "more than one \"=\""},
      {"a b=info", "contains a blank"},        {"ZR:=info,a\tb", "contains a blank"},
      {"ZR: =info", "contains a blank"},       {"a=loud", "not a severity name"},
      {"a= info", "not a severity name"},      {"a=information", "not a severity name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto spec = qv_log::parse_log_spec(c.text);
    ASSERT_FALSE(spec.has_value());
    EXPECT_THAT(spec.error(), HasSubstr(c.description));
  }
}

// The standard spec has no default filter, so a target that matches no prefix is dropped at every
// level. Prefixes match by plain string start, so "ffiabc" matches ffi. Matching is
// case-sensitive, so "zr:" misses ZR:, and tlscore: is absent while debugging is unset.
TEST(LogSpecFiltering, StandardSpecification) {
  const ScopedEnv tls("QV_TLS_DEBUGGING", std::nullopt);
  const auto spec = qv_log::parse_log_spec(qv_log::construct_log_spec(Level::Info));
  ASSERT_TRUE(spec.has_value());
  // kHelperTarget starts with "ZR:", so the ZR:=INFO filter decides it.
  EXPECT_TRUE(spec->enabled(Level::Info, kHelperTarget));
  EXPECT_TRUE(spec->enabled(Level::Error, kHelperTarget));
  EXPECT_FALSE(spec->enabled(Level::Debug, kHelperTarget));
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_FALSE(spec->enabled(level, "devices::scan"));
  }
  EXPECT_TRUE(spec->enabled(Level::Info, "ffiabc"));
  EXPECT_TRUE(spec->enabled(Level::Info, "desktop::window"));
  EXPECT_FALSE(spec->enabled(Level::Info, "zr:lower-case"));
  EXPECT_FALSE(spec->enabled(Level::Info, "tlscore:handshake"));
}

TEST(LogSpecFiltering, FirstMatchInOrderDecides) {
  struct Case {
    std::string_view spec;
    Level level;
    std::string_view target;
    bool written;
  };
  // Parsing puts longer prefixes first, so ZR:foundation is consulted before ZR: whatever order
  // they were written in. ZR:other matches only ZR:=error, so Warn is dropped. Of two equal "ab"
  // filters the first written, error, wins. The default only decides targets that no prefix
  // matches, so "info,ZR:=error" still drops Warn for ZR: targets. An empty name before "="
  // matches any target.
  const Case cases[] = {
      {"ZR:=error,ZR:foundation=trace", Level::Trace, "ZR:foundation/x:1", true},
      {"ZR:=error,ZR:foundation=trace", Level::Warn, "ZR:other:1", false},
      {"ZR:foundation=trace,ZR:=error", Level::Warn, "ZR:other:1", false},
      {"ab=error,ab=trace", Level::Warn, "abc", false},
      {"info,ZR:=error", Level::Info, "devices::scan", true},
      {"info,ZR:=error", Level::Warn, "ZR:x:1", false},
      {"trace,ZR:=off", Level::Error, "ZR:x:1", false},
      {"=warn", Level::Warn, "anything", true},
      {"ffi", Level::Trace, "ffi::x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + std::string(c.target));
    const auto spec = qv_log::parse_log_spec(c.spec);
    ASSERT_TRUE(spec.has_value()) << spec.error();
    EXPECT_EQ(spec->enabled(c.level, c.target), c.written);
  }
}

}  // namespace
