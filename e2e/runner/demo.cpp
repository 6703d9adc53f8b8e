// The demo: one run of the helper in the guest, told in plain words. Lines marked E2E|SAY| are
// what the host script shows; E2E|DEMO|ok or E2E|DEMO|failed|<reason> closes it.
#include <unistd.h>

#include <string>
#include <string_view>

#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

void say(std::string_view text) {
  std::string s = "E2E|SAY|" + std::string(text) + "\n";
  std::string_view v = s;
  while (!v.empty()) {
    ssize_t n = write(1, v.data(), v.size());
    if (n <= 0) return;
    v.remove_prefix(static_cast<std::size_t>(n));
  }
}

Bytes padded(std::string_view text) {
  Bytes b(text.begin(), text.end());
  b.resize(64, 0);
  return b;
}

std::string shown(const Bytes& b) {
  std::string s;
  for (std::uint8_t c : b) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return "\"" + s + "\" (" + std::to_string(b.size()) + " bytes, zero-padded)";
}

void demo() {
  say("The password manager (a test program named \"brindle\", running as the ordinary user 1000)");
  say("starts the helper " + std::string(kHelperPath) + ", installed setuid root.");
  Session s("demo");
  say("The helper wrote \"ready\": it created the virtual FIDO key through /dev/uhid.");
  say("The kernel shows it as " + s.node.devnode + " (name Brindle-HID, USB id 2498:1881).");

  ProgramResult list = run_program({kFido2Token, "-L"}, {}, 30000);
  require(list.status == 0, "fido2-token -L failed: " + list.output);
  std::string line = list.output.substr(0, list.output.find('\n'));
  require(line.starts_with(s.node.devnode), "fido2-token -L does not list it: " + list.output);
  say("fido2-token -L lists it as a FIDO security key:");
  say("    " + line);

  // The kernel queued its events meanwhile; the parent reads them one request at a time.
  std::string seen;
  for (const char* e : {"\"Start\"", "\"Open\"", "\"Close\""}) {
    expect_event(s.parent, e);
    seen += (seen.empty() ? "" : ", ") + std::string(e);
  }
  say("The password manager asked the helper for the device's events and got " + seen + ":");
  say("the device started, and fido2-token opened it and closed it again.");

  say("A report round trip:");
  Hidraw host(s.node.devnode);
  expect_event(s.parent, "\"Open\"");
  say("  a host program opened " + s.node.devnode + " (event \"Open\");");
  Bytes out = padded("hello from the host");
  host.write_report(out);
  say("  the host program wrote the output report " + shown(out) + ";");
  std::string text = next_event(s.parent);
  require(text == output_json(out), "the output report arrived as " + text);
  say("  the password manager received it from the helper as " + std::to_string(text.size()) +
      " bytes of JSON:");
  say("    " + text);
  Bytes in = padded("hello from brindle");
  std::string r = s.parent.command("input " + to_hex(in), kEventMs);
  require(r == "ok", "sending the input report: " + r);
  auto got = host.read_report(kEventMs);
  require(got && *got == in, "the host program did not read the input report back");
  say("  the password manager answered with the input report " + shown(in) + ",");
  say("  and the host program read exactly those bytes from " + s.node.devnode + ".");
  host.close();
  expect_event(s.parent, "\"Close\"");
  say("  the host program closed the device (event \"Close\").");

  say("The password manager closes the helper's standard input:");
  require(s.parent.command("close-stdin", 1000) == "ok", "closing standard input");
  std::string st = s.parent.command("wait " + std::to_string(kExitMs), kExitMs);
  require(st == "exit 0", "the helper ended with " + st);
  say("  the helper ended with exit status 0,");
  require(await_gone(s.node, kExitMs), s.node.devnode + " is still there");
  say("  and " + s.node.devnode + " is gone: the virtual device was removed.");

  std::string log = s.parent.log_text();
  if (!log.empty()) {
    say("The helper's log, " + s.parent.workdir() + "/" + kLogFileName + ":");
    for (std::size_t at = 0, nl; at < log.size(); at = nl + 1) {
      nl = log.find('\n', at);
      if (nl == std::string::npos) nl = log.size();
      say("    " + log.substr(at, nl - at));
    }
  }
}

}  // namespace

int run_demo() {
  try {
    demo();
  } catch (const ScenarioFailure& f) {
    std::string reason = f.reason;
    for (char& c : reason)
      if (c == '\n' || c == '|') c = ' ';
    say("Something went wrong: " + reason);
    std::string line = "E2E|DEMO|failed|" + reason + "\n";
    (void)!write(1, line.data(), line.size());
    return 1;
  }
  static constexpr char kOk[] = "E2E|DEMO|ok\n";
  (void)!write(1, kOk, sizeof kOk - 1);
  return 0;
}

}  // namespace e2e
