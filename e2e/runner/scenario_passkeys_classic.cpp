// The same ceremonies under the classic protocol, each with a time limit, to measure how often
// one stalls or fails because the helper dropped an event whose text did not fit a frame. The
// parent first registers the sign-in credentials through a protocol-2 helper, which drops
// nothing, then starts a classic helper and runs registrations and sign-ins through it, so that
// each kind is measured on its own. The figure is the scenario's summary; what must hold is
// that it measured what it claims: a ceremony passes exactly when the helper dropped nothing
// during it, and a dropped event only ever ends a ceremony by a stall or by a failure.
#include "passkeys.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

// A ceremony takes well under a second in the guest, even under software emulation; one that
// has not ended after five has stalled. Stalls are common here, so the limit sets the
// scenario's length: about five seconds each.
constexpr int kCeremonyMs = 5000;

struct Tally {
  int passed = 0, stalled = 0, failed = 0;
  std::size_t dropped = 0;

  void add(const Ceremony& c, const std::string& what) {
    dropped += c.dropped;
    switch (c.outcome) {
      case Outcome::Passed:
        require(c.dropped == 0, what + " passed although the helper dropped " +
                                    std::to_string(c.dropped) + " of its events");
        ++passed;
        break;
      case Outcome::TimedOut:
        require(c.dropped > 0, what + " stalled with no event dropped: " + c.detail);
        ++stalled;
        break;
      case Outcome::Failed:
        require(c.dropped > 0, what + " failed with no event dropped: " + c.detail);
        ++failed;
        break;
    }
  }

  std::string text(std::string_view name) const {
    return std::to_string(passed + stalled + failed) + " " + std::string(name) + ": " +
           std::to_string(stalled) + " stalled, " + std::to_string(failed) + " failed, " +
           std::to_string(passed) + " passed";
  }
};

}  // namespace

std::string scenario_passkeys_classic() {
  Session s("passkeys-classic", protocol2_setup());
  PasskeyHost host(s);
  const int n = ceremony_count();
  std::vector<Account> accounts;
  std::vector<Registered> credentials;
  for (int i = 0; i < n; ++i) {
    accounts.push_back(varied_account(i));
    credentials.emplace_back();
    Ceremony r =
        host.register_credential(accounts.back(), random_bytes(32), 60000, credentials.back());
    require(r.outcome == Outcome::Passed,
            "registering for the sign-ins under protocol 2: " + r.detail);
  }
  end_input(s);
  // The parent keeps its key; a classic helper (which rotates the log file) serves it now.
  s.start_helper({}, "ready");
  Tally registrations, sign_ins;
  for (int i = 0; i < n; ++i) {
    Account a = varied_account(n + i);
    Registered cred;
    Ceremony r = host.register_credential(a, random_bytes(32), kCeremonyMs, cred);
    note("registration " + std::to_string(i) + ": " + std::string(outcome_name(r.outcome)) + ", " +
         std::to_string(r.dropped) + " dropped");
    registrations.add(r, "registering " + a.user_name + " at " + a.rp_id);
    const Account& b = accounts[static_cast<std::size_t>(i)];
    Ceremony g =
        host.sign_in(b, credentials[static_cast<std::size_t>(i)], random_bytes(32), kCeremonyMs);
    note("sign-in " + std::to_string(i) + ": " + std::string(outcome_name(g.outcome)) + ", " +
         std::to_string(g.dropped) + " dropped");
    sign_ins.add(g, "signing in " + b.user_name + " at " + b.rp_id);
  }
  std::size_t dropped = registrations.dropped + sign_ins.dropped;
  require(dropped_events(s.parent) == dropped, "the helper dropped events outside the ceremonies");
  end_input(s);
  return "classic protocol, " + registrations.text("registrations") + "; " +
         sign_ins.text("sign-ins") + "; " + std::to_string(dropped) +
         " events dropped, none in a ceremony that passed";
}

}  // namespace e2e
