// What the helper and the kernel log: the helper's log file and its records, the records on its
// standard error, and the kernel's log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "parent.hpp"

namespace e2e {

// The helper's first record, and its closing record after the parent has closed its input.
inline constexpr std::string_view kStartRecord = "initializing HID helper";
inline constexpr std::string_view kEndOfInputRecord =
    "error running helper: Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }";
// Fails unless standard error holds both records (after a run to the end of input).
void require_records_on_stderr(const Parent& parent);

// A record of the helper's log file (plain layout).
struct LogRecord {
  std::string level;  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
  std::string target;
  std::string message;  // with its line breaks, when it has several lines
};
// The records of a log file; fails the scenario when the text is not a sequence of records.
std::vector<LogRecord> parse_log(const std::string& text);
// Fails unless `r` has this level and message and was made in the source file `source` (the
// helper's own by default).
inline constexpr std::string_view kHelperSource = "foundation/qv-hid/src/bin/hid_helper";
void require_record(const LogRecord& r, std::string_view level, std::string_view message,
                    std::string_view which, std::string_view source = kHelperSource);
// The records of the helper's log file in the parent's working directory, once checked: exactly
// `count` of them, the first (when there is one) being the start record.
std::vector<LogRecord> require_log_records(const Parent& parent, std::size_t count);

// The kernel's log messages so far, one per line.
std::string kernel_log();
// How often `needle` stands in `text` (without overlapping).
std::size_t occurrences(std::string_view text, std::string_view needle);

}  // namespace e2e
