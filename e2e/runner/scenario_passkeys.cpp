// Passkeys under protocol 2: registrations with long relying-party IDs, e-mail-like user names,
// random user IDs and client-data hashes, half of them resident, each followed by a sign-in.
// Every ceremony must pass, with its attestation and its signature verified by libfido2, and the
// helper drops nothing.
#include "passkeys.hpp"
#include "scenario.hpp"

namespace e2e {

std::string scenario_passkeys() {
  Session s("passkeys", protocol2_setup());
  PasskeyHost host(s);
  const int n = ceremony_count();
  constexpr int kCeremonyMs = 60000;  // only a hung ceremony comes near it
  int resident = 0;
  std::size_t long_texts = 0;
  for (int i = 0; i < n; ++i) {
    Account a = varied_account(i);
    std::string who = a.user_name + " at " + a.rp_id;
    Registered cred;
    Ceremony r = host.register_credential(a, random_bytes(32), kCeremonyMs, cred);
    require(r.outcome == Outcome::Passed, "registering " + who + ": " + r.detail);
    Ceremony g = host.sign_in(a, cred, random_bytes(32), kCeremonyMs);
    require(g.outcome == Outcome::Passed, "signing in " + who + ": " + g.detail);
    long_texts += r.long_texts + g.long_texts;
    resident += a.resident ? 1 : 0;
  }
  std::size_t dropped = dropped_events(s.parent);
  require(dropped == 0, "the helper dropped " + std::to_string(dropped) + " events");
  end_input(s);
  return std::to_string(n) + " registrations (" + std::to_string(resident) + " resident) and " +
         std::to_string(n) + " sign-ins through \"rdy02\", every attestation and signature " +
         "verified; " + std::to_string(long_texts) +
         " output texts over 255 bytes arrived whole, none dropped";
}

}  // namespace e2e
