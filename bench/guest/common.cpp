/*
 * Shared guest helpers: monotonic time and a sleep that survives signals, read and write loops
 * that finish partial transfers, parsing of /proc status fields and reply words, order statistics
 * for the table, and the "E2E|..." lines on standard output that the host script reads. abort_run
 * and the alarm handler print their line, then end the process with _exit(1).
 */
#include "common.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace bench {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC does not jump when the wall clock is set, so the difference of two calls
  // measures elapsed time.
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep stores the time still left in ts, so an interrupted sleep resumes for the rest
  // instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void say(const std::string& line) { write_all(1, "E2E|SAY|bench: " + line + "\n"); }

[[noreturn]] void abort_run(const std::string& why) {
  write_all(1, "E2E|ABORT|bench: " + why + "\n");
  _exit(1);
}

void on_alarm(int) {
  static constexpr char kText[] = "E2E|ABORT|bench: a step hung (watchdog)\n";
  // Only write and _exit are used here, because they may be called from a signal handler.
  if (write(1, kText, sizeof kText - 1) < 0) {
    // Nothing is left to report to.
  }
  _exit(1);
}

void watchdog(unsigned seconds) { alarm(seconds); }

std::string read_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives an empty string, the same as an empty file.
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

long number(std::string_view word) {
  long value = -1;
  // On a parse failure from_chars leaves value untouched, so "x" gives -1; only leading digits
  // count, so "12 kB" gives 12.
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  // Splits at each single space: "a  b" gives "a", "", "b", while a trailing space adds no empty
  // word.
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return out;
}

long status_kib(pid_t pid, std::string_view field) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  std::size_t i = at + key.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return number(std::string_view(text).substr(i, text.find(' ', i) - i));
}

std::int64_t percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: ten values at p = 0.9 give rank 9, the ninth smallest, v[8]; p = 0 maps to v[0],
  // and ranks past the end map to the last value.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double quantile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = p * static_cast<double>(v.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, v.size() - 1);
  // Four values at p = 0.5 give at = 1.5, so the result lies halfway between v[1] and v[2].
  return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) : "—"; }

void row(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const std::string& c : cells) line += " " + c + " |";
  write_all(1, "E2E|BENCH|" + line + "\n");
}

void note(const std::string& text) { write_all(1, "E2E|BENCH|" + text + "\n"); }

void write_text(const std::string& path, const std::string& text) {
  // Without O_CREAT or O_TRUNC the file must already exist, and it is written from its start
  // without being cut.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) abort_run("cannot open " + path);
  write_all(fd, text);
  close(fd);
}

}  // namespace bench
