// What the test parent and the scenario runner both need: a monotonic clock in milliseconds, the
// text of a failed system call, whole writes, and bytes shown as hexadecimal. Both programs time
// their waits against deadlines on this clock and write bytes to each other in this hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using Bytes = std::vector<std::uint8_t>;

// Milliseconds on the monotonic clock: deadlines that a change of the wall clock cannot move.
std::int64_t now_ms();
// Sleeps `ms` milliseconds, resuming after a signal.
void sleep_ms(int ms);

// "<what>: <the system's text for the error number err>". Callers pass errno after the call has
// failed, so that the text names that call's error.
std::string errno_text(std::string_view what, int err);

// Writes all of `bytes`, resuming after a signal or a short write; false when a write fails or
// takes nothing (errno says why).
bool write_all(int fd, std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace e2e
