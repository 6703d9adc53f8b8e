// The relay benchmark's guest side: what its parts share. Where the programs are installed in
// the guest, clocks and plain I/O, how the run reports (lines for the host script) and the
// statistics of the table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr const char* kHelper = "/usr/libexec/brindle/hid_helper";
inline constexpr const char* kProtocolFloor = "/usr/lib/bench/protocol_floor";
inline constexpr const char* kDirectFloor = "/usr/lib/bench/direct_floor";
inline constexpr const char* kParent = "/usr/lib/brindle-bench/brindle";
inline constexpr const char* kStrace = "/usr/bin/strace";
inline constexpr const char* kHome = "/home/user/bench";
inline constexpr uid_t kUser = 1000;
inline constexpr gid_t kUserGroup = 1000;

std::int64_t now_ns();
void sleep_ms(int ms);
void write_all(int fd, std::string_view s);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// A number at the start of `word`, or -1.
long number(std::string_view word);
std::vector<std::string_view> words(std::string_view line);
// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
long status_kib(pid_t pid, std::string_view field);

// A progress line for the host script.
void say(const std::string& line);
// Ends the run: the host script reports `why`.
[[noreturn]] void abort_run(const std::string& why);
// A watchdog for blocking reads (the measured loops use plain blocking calls, no polling): after
// `seconds` the run is aborted; 0 cancels it. `on_alarm` is its SIGALRM handler.
void watchdog(unsigned seconds);
void on_alarm(int);

// A row of the table, and a line of text below it.
void row(const std::vector<std::string>& cells);
void note(const std::string& text);

std::int64_t percentile(std::vector<std::int64_t> v, double p);
// The value at fraction `p` of the sorted values, interpolated between neighbours.
double quantile(std::vector<double> v, double p);
double median(std::vector<double> v);
std::string fixed(double value, int digits);
// a ÷ b with two decimals, or "—".
std::string ratio(double a, double b);

}  // namespace bench
