// A helper running under the test parent, driven as a password manager drives it: started up to
// its handshake and node, relaying, and ended; or refusing to start. And the events it sends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "change_watch.hpp"
#include "device.hpp"
#include "guest.hpp"
#include "parent.hpp"

namespace e2e {

// A helper started by the test parent, up to its handshake (setup.handshake) and its device's
// node.
struct Session {
  explicit Session(std::string_view workdir_name, const Setup& setup = {});
  // Starts another helper in the same parent (after end_input), up to its handshake and node.
  void start_helper(const std::vector<std::string>& args, const std::string& handshake);
  Parent parent;
  ChangeWatch changes;  // made before the helper starts
  pid_t helper_pid = -1;
  HidrawNode node;
};

// Ends a session as a parent does, by closing the helper's standard input: the helper exits
// with status 0, nothing follows the frames read so far on its standard output, and its device
// is removed.
void end_input(Session& s);

// One round of the relay: the start event, a host program opening the node, an output report
// from the host reaching the parent as its exact text, an input report from the parent reaching
// the host byte for byte, and the close event. Returns a summary.
std::string round_trip(Session& s);

// The helper started through `parent` refuses: exit status 1, nothing at all on its standard
// output, no device created at any moment, nothing changed outside the working directory.
// Returns a summary of those checks.
std::string expect_refusal(Parent& parent);

// The text of a "frame"/"event" reply, after checking that its length byte matches it; fails
// on any other reply.
std::string frame_text(const std::string& reply);

// Asks the parent for the next device event and returns its text.
std::string next_event(Parent& parent, int timeout_ms = kEventMs);
// Asks for the next event and fails unless its text is `expected`.
void expect_event(Parent& parent, std::string_view expected);

// The text the helper must send for an output report carrying `data` (report number removed).
std::string output_json(std::span<const std::uint8_t> data);

// Two 64-byte output reports on either side of the classic frame's limit.
struct BigAndSmall {
  Bytes big;    // every byte of three digits: its text has 277 bytes, past the limit of 255
  Bytes small;  // every byte of one digit
};
BigAndSmall big_and_small_reports();

}  // namespace e2e
