// Under the classic protocol a sign-in whose first packet the helper must drop stalls: the key
// never sees the request and the client waits. The helper still serves afterwards: the next
// short exchange (fido2-token -I, INIT and getInfo) goes through the same device.
//
// The inputs are chosen so that only that packet overflows, whatever channel id the key gives
// the client. The relying-party ID starts with 52 bytes, 49 of them letters beyond 'c' (bytes of
// three digits), which fill the sign-in's first packet after its headers; the digits after them
// (bytes of two digits) keep the registration's packets, where the ID sits 39 bytes further on,
// within a frame. The user ID and the client-data hashes are small bytes.
#include "passkeys.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_stall_recovery() {
  Session s("stall-recovery");
  PasskeyHost host(s);
  Account a;
  a.rp_id = std::string(20, 'w') + "." + std::string(15, 'w') + "." + std::string(14, 'w') +
            ".0123456789.0123456789.example.org";
  a.user_name = "al@example.org";
  a.user_id = Bytes(32, 0x01);
  a.resident = true;
  Registered cred;
  Ceremony r = host.register_credential(a, Bytes(32, 0x05), 60000, cred);
  require(
      r.outcome == Outcome::Passed && r.dropped == 0,
      "the registration should pass with nothing dropped: " + std::string(outcome_name(r.outcome)) +
          ", " + std::to_string(r.dropped) + " dropped; " + r.detail);

  constexpr int kStallMs = 5000;
  Ceremony g = host.sign_in(a, cred, Bytes(32, 0x07), kStallMs);
  require(
      g.outcome == Outcome::TimedOut,
      "the sign-in should stall, but " + std::string(outcome_name(g.outcome)) + ": " + g.detail);
  require(g.dropped >= 1, "the sign-in stalled, but the helper dropped nothing");
  require(s.parent.command("wait 0", 1000) == "timeout", "the helper ended after the stall");

  s.parent.send("fido 60000");
  ProgramResult info = run_program({kFido2Token, "-I", s.node.devnode}, {}, 60000);
  std::string served = s.parent.reply(65000);
  require(!info.timed_out && info.status == 0, "fido2-token -I after the stall ended with status " +
                                                   std::to_string(info.status) + ": " +
                                                   info.output);
  require(served.starts_with("ok ") && served.find("INIT") != std::string::npos &&
              served.find("CBOR(04)") != std::string::npos,
          "the parent did not serve INIT and getInfo after the stall: " + served);
  require(info.output.find("version strings: FIDO_2_0") != std::string::npos,
          "fido2-token -I did not print the key's getInfo: " + info.output);
  end_input(s);
  return "the sign-in stalled after the helper dropped " + std::to_string(g.dropped) +
         " event(s); then fido2-token -I went through the same helper and device";
}

}  // namespace e2e
