/*
 * Drives one helper through the test parent's text commands and compares each reply exactly,
 * failing the scenario at the first mismatch. Session builds the parent, then a change watch over
 * its working directory, then starts the helper up to its handshake and hidraw node; end_input,
 * round_trip and expect_refusal each follow a fixed order of commands. Event replies go through
 * frame_text, which checks the length field against the text, before next_event and expect_event
 * use them. output_json and big_and_small_reports build the texts and reports the scenarios
 * compare against.
 */
#include "session.hpp"

#include <string>

#include "device.hpp"
#include "report.hpp"

namespace e2e {

// The struct declares parent before changes, so the parent exists when the watch reads its working
// directory, and both exist before start_helper runs; the watch therefore sees the directory as it
// was before any helper.
Session::Session(std::string_view workdir_name, const Setup& setup)
    : parent(workdir_name, setup), changes(parent.workdir()) {
  start_helper(setup.helper_args, setup.handshake);
}

void Session::start_helper(const std::vector<std::string>& args, const std::string& handshake) {
  // A node left by an earlier scenario would be taken for this helper's.
  require(await_no_device(kExitMs), "a Brindle-HID device of an earlier run is still present");
  // Each argument is appended after one space, so no arguments give the plain "start" and {"-v",
  // "x"} gives "start -v x".
  std::string start = "start";
  for (const std::string& arg : args) start += " " + arg;
  std::string r = parent.command(start, kStartMs);
  require(r.starts_with("ok "), "starting the helper: " + r);
  // The reply is "ok " followed by the helper's process id: "ok 4321" gives 4321.
  helper_pid = std::stoi(r.substr(3));
  r = parent.command("ready " + std::to_string(kStartMs), kStartMs);
  // Only "ok " plus exactly the expected handshake passes, e.g. "ok ready". On any other reply the
  // parent first waits up to 2 seconds for an exit status, so that the failure can name the status
  // and the first 300 characters of the helper's standard error.
  if (r != "ok " + handshake) {
    std::string st = parent.command("wait 2000", 2000);
    fail("no \"" + handshake + "\" from the helper: " + r + "; helper " + st +
         "; its stderr: " + parent.stderr_text().substr(0, 300));
  }
  // The node is looked up by device name only after the handshake.
  node = await_hidraw(kDeviceName, kStartMs);
}

void end_input(Session& s) {
  // Closing standard input is what ends the helper, so the exit status is asked for only after it.
  require(s.parent.command("close-stdin", 1000) == "ok", "closing standard input");
  std::string st = s.parent.command("wait " + std::to_string(kExitMs), kExitMs);
  require(st == "exit 0", "helper after its input ended: " + st);
  std::string rest = s.parent.command("drain 2000", 2000);
  // The drain must find no bytes after the frames already read and then end of file.
  require(rest == "drained 0  eof", "standard output after the frames read: " + rest);
  // The node is checked only after the exit, since the device is removed as the helper ends.
  require(await_gone(s.node, kExitMs), s.node.devnode + " is still present after the helper ended");
}

std::string round_trip(Session& s) {
  expect_event(s.parent, "\"Start\"");
  // Opening the node is what makes the helper send Open, so Start is read first and Open only
  // after the host handle exists.
  Hidraw host(s.node.devnode);
  expect_event(s.parent, "\"Open\"");
  Bytes out(64), in(64);
  for (std::size_t i = 0; i < 64; ++i) {
    out[i] = static_cast<std::uint8_t>(i);
    // Input bytes differ from output bytes at every index (byte 5 goes out as 0x05 and comes back
    // as 0xC5), so an echo of the output report cannot pass as the input.
    in[i] = static_cast<std::uint8_t>(0xC0 ^ i);
  }
  host.write_report(out);
  std::string got = next_event(s.parent);
  require(got == output_json(out), "the output report reached the parent as " + got);
  std::string r = s.parent.command("input " + to_hex(in), kEventMs);
  require(r == "ok", "sending an input report: " + r);
  auto back = host.read_report(kEventMs);
  require(back.has_value(), "the input report did not reach the host");
  require(*back == in, "the input report reached the host as " + to_hex(*back));
  // Closing the host's handle is what produces the Close event awaited next.
  host.close();
  expect_event(s.parent, "\"Close\"");
  return "relay of events and reports intact";
}

std::string expect_refusal(Parent& parent) {
  // The watch and the count of announced devices are taken before the start, so a device that
  // appeared and vanished during the refusal is still caught by require_no_device_since.
  ChangeWatch changes(parent.workdir());
  std::size_t announced = devices_announced();
  std::string r = parent.command("start", kStartMs);
  require(r.starts_with("ok "), "starting the helper: " + r);
  std::string st = parent.command("wait " + std::to_string(kExitMs), kExitMs);
  require(st == "exit 1", "expected the helper to refuse with status 1, got " + st);
  std::string out = parent.command("drain 2000", 2000);
  require(out == "drained 0  eof", "the refusing helper's standard output: " + out);
  require_no_device_since(announced);
  return "status 1, standard output empty, no device; " + changes.require_untouched();
}

std::string frame_text(const std::string& reply) {
  require(reply.starts_with("frame "), "expected a response frame, got: " + reply);
  // A reply looks like "frame 7 \"Start\"": the search starts at index 6, after "frame ", finds
  // the space at 7, and the text "\"Start\"" has 7 bytes, matching the length field "7".
  std::size_t sp = reply.find(' ', 6);
  require(sp != std::string::npos, "malformed frame reply: " + reply);
  std::string text = reply.substr(sp + 1);
  // A text that begins with "hex:" stands for bytes that are not printable ASCII; none of the
  // compared events are.
  require(!text.starts_with("hex:"), "the response text is not printable ASCII: " + text);
  require(reply.substr(6, sp - 6) == std::to_string(text.size()),
          "length byte " + reply.substr(6, sp - 6) + " does not match the text's " +
              std::to_string(text.size()) + " bytes");
  return text;
}

std::string next_event(Parent& parent, int timeout_ms) {
  return frame_text(parent.command("event " + std::to_string(timeout_ms), timeout_ms));
}

void expect_event(Parent& parent, std::string_view expected) {
  std::string got = next_event(parent);
  require(got == expected, "expected the event " + std::string(expected) + ", got " + got);
}

// Data {1, 2, 3} gives {"Output":{"data":[1,2,3]}}: decimal numbers joined by commas, with no
// spaces.
std::string output_json(std::span<const std::uint8_t> data) {
  std::string s = "{\"Output\":{\"data\":[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(data[i]);
  }
  return s + "]}}";
}

BigAndSmall big_and_small_reports() {
  BigAndSmall r{Bytes(64), Bytes(64)};
  for (std::size_t i = 0; i < 64; ++i) {
    // Big bytes run 200..255, all three digits: 64 × 3 + 63 commas + 22 bytes of wrapper make 277.
    // Small bytes run 0..9: 64 + 63 + 22 make 149.
    r.big[i] = static_cast<std::uint8_t>(200 + i % 56);
    r.small[i] = static_cast<std::uint8_t>(i % 10);
  }
  return r;
}

}  // namespace e2e
