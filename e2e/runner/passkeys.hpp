// Passkey ceremonies through the helper on the real kernel, with libfido2's tools as the browser:
// fido2-cred -M registers a credential with the test parent's authenticator over hidraw and
// fido2-cred -V checks its attestation; fido2-assert -G signs in with it and fido2-assert -V
// checks the signature against the registered public key. The parent serves each host program
// with its "fido" command and keeps the credentials for its whole life.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace e2e {

// Whom a registration is for. Long relying-party IDs, e-mail-like user names and random user
// IDs fill the packets with bytes of 100 or more, whose texts outgrow a classic frame.
struct Account {
  std::string rp_id;
  std::string user_name;
  Bytes user_id;
  bool resident = false;  // fido2-cred -r, fido2-assert -r
};

// The i-th of a varied set: long relying-party IDs, e-mail-like names, random 32-byte user IDs,
// every other one resident.
Account varied_account(int i);

// What a verified registration left: the credential's id (base64) and its public key's file.
struct Registered {
  std::string credential_id;
  std::string public_key_file;
};

enum class Outcome { Passed, TimedOut, Failed };
std::string_view outcome_name(Outcome o);

struct Ceremony {
  Outcome outcome = Outcome::Failed;
  std::size_t dropped = 0;     // "dropped a device event" records the helper made meanwhile
  std::size_t long_texts = 0;  // output texts over 255 bytes that reached the parent
  std::string detail;          // why it did not pass
};

// Runs ceremonies in one session; files go to a folder of the session's working directory.
class PasskeyHost {
 public:
  explicit PasskeyHost(Session& s);

  // Registers `account`'s credential with the client-data hash `hash` and verifies the
  // attestation; a host program that runs longer than `timeout_ms` is killed (TimedOut).
  Ceremony register_credential(const Account& account, const Bytes& hash, int timeout_ms,
                               Registered& out);
  // Signs in with a registered credential (by relying party alone when it is resident) and
  // verifies the signature, and for a resident one the user ID returned.
  Ceremony sign_in(const Account& account, const Registered& credential, const Bytes& hash,
                   int timeout_ms);

 private:
  // Runs a host program while the parent serves it as the key; sets `c`'s counts, and its
  // outcome and detail when the program timed out or failed.
  void served(const std::vector<std::string>& argv, int timeout_ms, Ceremony& c);
  std::string file(std::string_view name) const;

  Session& s_;
  std::string dir_;
  int count_ = 0;
};

Bytes random_bytes(std::size_t n);
std::string base64(std::span<const std::uint8_t> bytes);
// The helper's "dropped a device event" records so far (its log file).
std::size_t dropped_events(const Parent& parent);

// How many registrations and sign-ins each ceremony scenario runs: 10, or the guest's
// e2e.ceremonies=N (run.sh passes E2E_CEREMONIES).
int ceremony_count();

}  // namespace e2e
