// The demo: runs of the helper in the guest, told in plain words: the relay itself, then a passkey
// registration and sign-in under protocol 2. Lines marked E2E|SAY| are
// what the host script shows; E2E|DEMO|ok or E2E|DEMO|failed|<reason> closes it.
#include <unistd.h>

#include <string>
#include <string_view>

#include "harness.hpp"
#include "passkeys.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

// Loops over short writes so that each E2E|SAY| line reaches standard output whole. A failed or
// zero-length write drops the rest of the line without failing the demo.
void say(std::string_view text) {
  std::string s = "E2E|SAY|" + std::string(text) + "\n";
  std::string_view v = s;
  while (!v.empty()) {
    ssize_t n = write(1, v.data(), v.size());
    if (n <= 0) return;
    v.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Pads or cuts the text to 64 bytes, one report: "hello from the host" is 19 bytes and gets 45
// zero bytes.
Bytes padded(std::string_view text) {
  Bytes b(text.begin(), text.end());
  b.resize(64, 0);
  return b;
}

// Shows the text up to its first zero byte but counts the whole buffer, for example "hello from
// the host" (64 bytes, zero-padded).
std::string shown(const Bytes& b) {
  std::string s;
  for (std::uint8_t c : b) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return "\"" + s + "\" (" + std::to_string(b.size()) + " bytes, zero-padded)";
}

// Each step checks its result with require before the matching line is said, so the narration only
// describes what was observed.
void demo() {
  say("The password manager (a test program named \"brindle\", running as the ordinary user 1000)");
  say("starts the helper " + std::string(kHelperPath) + ", installed setuid root.");
  Session s("demo");
  say("The helper wrote \"ready\": it created the virtual FIDO key through /dev/uhid.");
  say("The kernel shows it as " + s.node.devnode + " (name Brindle-HID, USB id 2498:1881).");

  ProgramResult list = run_program({kFido2Token, "-L"}, {}, 30000);
  require(list.status == 0, "fido2-token -L failed: " + list.output);
  // Only the first line of the listing is checked, so the virtual key must be the first device
  // fido2-token lists.
  std::string line = list.output.substr(0, list.output.find('\n'));
  require(line.starts_with(s.node.devnode), "fido2-token -L does not list it: " + list.output);
  say("fido2-token -L lists it as a FIDO security key:");
  say("    " + line);

  // The kernel queued its events meanwhile; the parent reads them one request at a time.
  std::string seen;
  // The events must come in this order, one per request: the device's start, then fido2-token's
  // open and close.
  for (const char* e : {"\"Start\"", "\"Open\"", "\"Close\""}) {
    expect_event(s.parent, e);
    seen += (seen.empty() ? "" : ", ") + std::string(e);
  }
  say("The password manager asked the helper for the device's events and got " + seen + ":");
  say("the device started, and fido2-token opened it and closed it again.");

  say("A report round trip:");
  // Opening the node is itself an event, so that "Open" is read before the output report can be.
  Hidraw host(s.node.devnode);
  expect_event(s.parent, "\"Open\"");
  say("  a host program opened " + s.node.devnode + " (event \"Open\");");
  Bytes out = padded("hello from the host");
  host.write_report(out);
  say("  the host program wrote the output report " + shown(out) + ";");
  // The report arrives as the next event and must equal output_json of the exact 64 bytes written,
  // padding included.
  std::string text = next_event(s.parent);
  require(text == output_json(out), "the output report arrived as " + text);
  say("  the password manager received it from the helper as " + std::to_string(text.size()) +
      " bytes of JSON:");
  say("    " + text);
  Bytes in = padded("hello from brindle");
  // The input report goes to the helper as hex through the parent's command. The host must then
  // read back the same 64 bytes within kEventMs.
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
  // After standard input is closed, the helper must exit with status 0 within kExitMs, and its
  // device node must disappear within the same limit.
  require(s.parent.command("close-stdin", 1000) == "ok", "closing standard input");
  std::string st = s.parent.command("wait " + std::to_string(kExitMs), kExitMs);
  require(st == "exit 0", "the helper ended with " + st);
  say("  the helper ended with exit status 0,");
  require(await_gone(s.node, kExitMs), s.node.devnode + " is still there");
  say("  and " + s.node.devnode + " is gone: the virtual device was removed.");

  std::string log = s.parent.log_text();
  if (!log.empty()) {
    say("The helper's log, " + s.parent.workdir() + "/" + kLogFileName + ":");
    // Each log line becomes its own E2E|SAY| line, so a line break in the log cannot split a
    // marker. A last line without a newline is still shown.
    for (std::size_t at = 0, nl; at < log.size(); at = nl + 1) {
      nl = log.find('\n', at);
      if (nl == std::string::npos) nl = log.size();
      say("    " + log.substr(at, nl - at));
    }
  }
}

// Runs under protocol 2, set up by protocol2_setup, and requires each ceremony to pass before
// anything is said about it.
void passkey_demo() {
  say("");
  say("Now a passkey, as a browser makes and uses one. The password manager starts the helper");
  say("again, this time asking for protocol 2 (the argument --protocol=2):");
  Session s("demo-passkey", protocol2_setup());
  say("  the helper answered \"rdy02\": every event now comes with a two-byte length, so even an");
  say("  output report whose JSON text passes 255 bytes reaches the password manager whole.");
  say("The password manager is the security key: it answers the browser's CTAPHID packets and");
  say("CTAP2 commands itself. libfido2's fido2-cred and fido2-assert play the browser.");

  PasskeyHost host(s);
  Account a;
  a.rp_id = "github.com";
  a.user_name = "alice.smith@example.com";
  // A random 32-byte user ID and a resident key make this a passkey, which the sign-in then finds
  // by relying party alone.
  a.user_id = random_bytes(32);
  a.resident = true;
  say("");
  say("Registration: relying party \"" + a.rp_id + "\", user \"" + a.user_name + "\"");
  say("(with a random 32-byte user ID), a resident key (a passkey), a random client-data hash.");
  Registered cred;
  // Each ceremony gets 60000 ms. The client-data hash is random on every run, so whether any
  // output report's JSON passes 255 bytes also varies from run to run.
  Ceremony r = host.register_credential(a, random_bytes(32), 60000, cred);
  require(r.outcome == Outcome::Passed,
          "the registration " + std::string(outcome_name(r.outcome)) + ": " + r.detail);
  say("  fido2-cred -M: the key made a new P-256 key pair and returned the credential " +
      cred.credential_id.substr(0, 16) + "...");
  say("  with a \"packed\" self attestation;");
  say("  fido2-cred -V: attestation signature verified against the new credential's public key.");

  Ceremony g = host.sign_in(a, cred, random_bytes(32), 60000);
  require(g.outcome == Outcome::Passed,
          "the sign-in " + std::string(outcome_name(g.outcome)) + ": " + g.detail);
  say("");
  say("Sign-in at \"" + a.rp_id + "\" with a fresh challenge, no credential named: the key found");
  say("the passkey of " + a.user_name + " by the relying party alone and signed the challenge.");
  say("  fido2-assert -G: the assertion names the user's ID that was registered;");
  say("  fido2-assert -V: signature verified with the public key from the registration.");
  // Adds both ceremonies' counts of output reports whose JSON text passed 255 bytes. Which of the
  // two explanations is said depends on this sum.
  std::size_t long_texts = r.long_texts + g.long_texts;
  if (long_texts > 0) {
    say(std::to_string(long_texts) + " of the browser's output reports had JSON texts over 255 " +
        "bytes: under the classic protocol");
    say("the helper would have dropped them, and the ceremony would have stalled or failed.");
  } else {
    say("This time no output report had a JSON text over 255 bytes; with other random values many");
    say("do, and under the classic protocol the helper drops them.");
  }
  end_input(s);
  say("The password manager closed the helper's input; the helper ended with status 0.");
}

}  // namespace

// demo runs before passkey_demo, and a failure in either skips everything after it. Blanks replace
// line breaks and '|' in the reason, so the E2E|DEMO|failed line stays one line and its reason one
// field. A failure is both said and marked; success writes only the ok marker. (void)! discards
// the write's result.
int run_demo() {
  try {
    demo();
    passkey_demo();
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
