// How a scenario reports: it ends as failed with a one-line reason (fail, require, require_sys),
// and writes detail for the console log (note).
#pragma once

#include <string>
#include <string_view>

namespace e2e {

// What fail throws; the runner turns it into the scenario's FAIL line.
struct ScenarioFailure {
  std::string reason;
};

// Ends the current scenario as failed with a one-line reason.
[[noreturn]] void fail(std::string reason);
inline void require(bool ok, std::string_view reason) {
  if (!ok) fail(std::string(reason));
}
// Fails with "<what>: <errno's text>" unless `ok`, the outcome of a system call. errno is read
// here, once that call has been made; an errno_text(what, errno) argument beside the call could
// be built before it, as the order in which a call's arguments are computed is unspecified.
void require_sys(bool ok, std::string_view what);

// A line for the full console log only (the host script shows it when the suite fails).
void note(std::string_view line);

}  // namespace e2e
