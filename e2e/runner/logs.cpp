/*
 * Reads the guest kernel's log and checks the helper's log file and standard error against the
 * records scenarios expect. kernel_log drains /dev/kmsg record by record without blocking.
 * parse_log splits a log file into records by matching a header on each line, and joins lines
 * without a header onto the record before them. require_record and require_log_records build on
 * parse_log, and like require_records_on_stderr they end the scenario through require when a check
 * fails.
 */
#include "logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "report.hpp"

namespace e2e {

std::string kernel_log() {
  int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    // One record per read: "prefix;message\n" and possibly continuation lines.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) continue;  // records overwritten while reading
    // With O_NONBLOCK, a read past the newest record fails (EAGAIN), which ends the loop like end
    // of file.
    if (n <= 0) break;
    std::string_view rec(buf, static_cast<std::size_t>(n));
    std::size_t semi = rec.find(';');
    // A record without a semicolon is kept whole.
    rec = rec.substr(semi == std::string_view::npos ? 0 : semi + 1);
    // Only the first line of each record is kept; when there is no line end, the rest of the
    // record is kept.
    out.append(rec.substr(0, rec.find('\n')));
    out += '\n';
  }
  close(fd);
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Resuming after the whole match keeps counts non-overlapping: "aa" occurs once in "aaa".
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string_view::npos;
       at += needle.size())
    ++count;
  return count;
}

std::vector<LogRecord> parse_log(const std::string& text) {
  static const std::regex kHead(
      R"(^(ERROR|WARN |INFO |DEBUG|TRACE) \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} main\(ThreadId\(1\)\) \[([^\] ]+)\] )");
  // This precondition keeps each find below from returning npos, which would set `at` back to zero
  // and loop forever.
  require(text.empty() || text.back() == '\n', "the log file does not end with a line end");
  std::vector<LogRecord> records;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    std::smatch m;
    if (std::regex_search(line, m, kHead)) {
      std::string level = m[1].str();
      // For example "WARN " becomes "WARN".
      if (level.back() == ' ') level.pop_back();
      records.push_back({level, m[2].str(), line.substr(static_cast<std::size_t>(m.length(0)))});
    } else {
      // A message of several lines continues without a prefix.
      require(!records.empty(), "the log file does not start with a record: " + line);
      records.back().message += "\n" + line;
    }
  }
  return records;
}

void require_record(const LogRecord& r, std::string_view level, std::string_view message,
                    std::string_view which, std::string_view source) {
  // "ZR:", the source path, ":" and the statement's line.
  std::string target = "ZR:" + std::string(source) + ":";
  // "ZR:<source>:42" matches; "ZR:<source>:" fails the size test and "ZR:<source>:4a" fails the
  // digit test.
  bool from_source = r.target.starts_with(target) && r.target.size() > target.size() &&
                     r.target.find_first_not_of("0123456789", target.size()) == std::string::npos;
  require(r.level == level && r.message == message && from_source,
          std::string(which) + " is " + r.level + " [" + r.target + "] \"" + r.message +
              "\", expected " + std::string(level) + " [" + target + "<line>] \"" +
              std::string(message) + "\"");
}

std::vector<LogRecord> require_log_records(const Parent& parent, std::size_t count) {
  std::string text = parent.log_text();
  std::vector<LogRecord> records = parse_log(text);
  require(records.size() == count, "expected " + std::to_string(count) +
                                       " records in the log file, it has " +
                                       std::to_string(records.size()) + ": " + text);
  if (count > 0) require_record(records.front(), "INFO", kStartRecord, "the first record");
  return records;
}

void require_records_on_stderr(const Parent& parent) {
  std::string err = parent.stderr_text();
  // Both records must appear somewhere in standard error, in any order.
  for (std::string_view record : {kStartRecord, kEndOfInputRecord})
    require(err.find(record) != std::string::npos,
            "standard error lacks the record \"" + std::string(record) + "\"");
}

}  // namespace e2e
