/*
 * Runs passkey ceremonies against the helper's device and records what each one shows.
 * register_credential and sign_in each bump count_, write a numbered input file and hand a
 * libfido2 tool's argv to served. served first asks the parent to serve FIDO traffic, then runs
 * the tool and reads the parent's reply for its counts. Only when served leaves the detail empty
 * does a ceremony go on to a second, offline verification run, whose output files it reads back. A
 * sign-in needs the Registered that an earlier registration filled in, for its credential id and
 * public key file.
 */
#include "passkeys.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace e2e {
namespace {

// Splits at each newline and drops it. A final newline adds no empty line, but two newlines in a
// row do: "x\n\ny\n" gives {"x", "", "y"}, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Creates or truncates the file and writes all of text, looping because write may take fewer bytes
// than asked.
void write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "create " + path + ": " + std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    // An interrupted write is retried; any other error, or a write of nothing, closes the
    // descriptor and fails the scenario.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      fail("write " + path + ": " + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  close(fd);
}

// The texts over 255 bytes that the parent's "fido" reply counts.
std::size_t long_texts_of(const std::string& served) {
  // In ECMAScript syntax $ matches only at the end of the text, so the bracket must close the
  // reply; a reply without it counts 0.
  static const std::regex kCount(R"(\[texts over 255 bytes: (\d+) of \d+, longest \d+\]$)");
  std::smatch m;
  if (!std::regex_search(served, m, kCount)) return 0;
  return std::stoul(m[1].str());
}

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // Any result other than 1 ends the scenario instead of returning the buffer.
  require(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "RAND_bytes failed");
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // Every 3 input bytes become 4 characters, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. For 32 bytes that is 44 + 1, and the resize to the returned length drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int ceremony_count() {
  std::string cmdline = read_file("/proc/cmdline");
  // The option must stand as a whole word of the kernel command line, with 1 to 4 digits; a value
  // of 0 or no match falls back to 10.
  static const std::regex kCount(R"((^| )e2e\.ceremonies=(\d{1,4})( |\n|$))");
  std::smatch m;
  if (std::regex_search(cmdline, m, kCount) && std::stoi(m[2].str()) > 0)
    return std::stoi(m[2].str());
  return 10;
}

std::size_t dropped_events(const Parent& parent) {
  return occurrences(parent.log_text(), "dropped a device event");
}

Account varied_account(int i) {
  static constexpr std::string_view kParties[] = {
      "identity-verification.secure-login.example-university.org",
      "accounts.payments-and-subscriptions.streaming-provider.example",
      "www.online-banking.regional-savings-cooperative.example.com",
      "sso.workforce-directory.international-logistics-group.example",
  };
  static constexpr std::string_view kUsers[] = {
      "alice.smith",        "roberto.gonzalez-villanueva", "yvonne.wu",
      "thomas.oppenheimer", "priya.venkataraman",
  };
  Account a;
  // Relying parties cycle every 4 and user names every 5, so a pair repeats only every 20
  // accounts. The domain is the relying party ID after its first label: i = 6 gives
  // "roberto.gonzalez-villanueva6@online-banking.regional-savings-cooperative.example.com".
  a.rp_id = std::string(kParties[i % std::size(kParties)]);
  a.user_name = std::string(kUsers[i % std::size(kUsers)]) + std::to_string(i) + "@" +
                a.rp_id.substr(a.rp_id.find('.') + 1);
  a.user_id = random_bytes(32);
  // Even indexes make resident credentials, odd ones non-resident.
  a.resident = i % 2 == 0;
  return a;
}

std::string_view outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Passed:
      return "passed";
    case Outcome::TimedOut:
      return "timed out";
    case Outcome::Failed:
      return "failed";
  }
  return "?";
}

PasskeyHost::PasskeyHost(Session& s) : s_(s), dir_(s.parent.workdir() + "/passkeys") {
  require(mkdir(dir_.c_str(), 0755) == 0 || errno == EEXIST,
          "mkdir " + dir_ + ": " + std::strerror(errno));
}

std::string PasskeyHost::file(std::string_view name) const {
  // count_ prefixes each name so that files of different ceremonies never overwrite each other,
  // e.g. "<workdir>/passkeys/3-made" in the third ceremony.
  return dir_ + "/" + std::to_string(count_) + "-" + std::string(name);
}

void PasskeyHost::served(const std::vector<std::string>& argv, int timeout_ms, Ceremony& c) {
  std::size_t dropped_before = dropped_events(s_.parent);
  // The parent serves until the host program closes the device, which it does when it ends or
  // is killed; its own limit only stops a parent that never sees that.
  s_.parent.send("fido " + std::to_string(timeout_ms + 10000));
  // The tool starts only after the fido request, so the parent is already serving when the tool
  // opens the device.
  ProgramResult r = run_program(argv, {}, timeout_ms);
  // The wait outlasts both the tool's limit and the parent's own limit of timeout_ms + 10000, so a
  // parent that stops on its limit still answers in time.
  std::string served = s_.parent.reply(timeout_ms + 15000);
  require(served.starts_with("ok "), "the parent's FIDO session: " + served);
  c.long_texts = long_texts_of(served);
  // Taken as the rise in the helper's log during this ceremony, so drops from earlier ceremonies
  // are not counted.
  c.dropped = dropped_events(s_.parent) - dropped_before;
  // A tool that exits 0 leaves outcome Failed with an empty detail. The callers read an empty
  // detail as the go-ahead for verification and set Passed themselves.
  if (r.timed_out) {
    c.outcome = Outcome::TimedOut;
    c.detail = argv[0] + " did not finish within " + std::to_string(timeout_ms) + " ms";
  } else if (r.status != 0) {
    c.outcome = Outcome::Failed;
    // The detail quotes only the tool's last output line.
    std::vector<std::string> said = lines_of(r.output);
    c.detail = argv[0] + " ended with status " + std::to_string(r.status) +
               (said.empty() ? "" : ": " + said.back());
  }
}

Ceremony PasskeyHost::register_credential(const Account& account, const Bytes& hash, int timeout_ms,
                                          Registered& out) {
  // Incremented before any file name is built, so every file of this ceremony shares one number.
  ++count_;
  std::string in = file("make.in"), made = file("made"), cred = file("credential");
  // fido2-cred -M reads, one per line, the client-data hash, the relying party, the user name and
  // the user ID, with the binary values in base64.
  write_file(in, base64(hash) + "\n" + account.rp_id + "\n" + account.user_name + "\n" +
                     base64(account.user_id) + "\n");
  std::vector<std::string> argv = {kFido2Cred, "-M", "-q"};
  if (account.resident) argv.emplace_back("-r");
  argv.insert(argv.end(), {"-i", in, "-o", made, s_.node.devnode, "es256"});
  Ceremony c;
  served(argv, timeout_ms, c);
  if (!c.detail.empty()) return c;
  // The attestation: the self-signed statement against the new credential's public key.
  ProgramResult v = run_program({kFido2Cred, "-V", "-i", made, "-o", cred, "es256"}, {}, 30000);
  if (v.timed_out || v.status != 0) {
    c.detail = "fido2-cred -V refused the attestation: " + v.output;
    return c;
  }
  // fido2-cred -V wrote the credential id on the first line and the PEM public key after it. The
  // key lines are copied into a file of their own for fido2-assert -V.
  std::vector<std::string> lines = lines_of(read_file(cred));
  if (lines.size() < 2 || !lines[1].starts_with("-----BEGIN PUBLIC KEY-----")) {
    c.detail = "fido2-cred -V wrote no credential id and public key";
    return c;
  }
  out.credential_id = lines[0];
  out.public_key_file = file("public-key.pem");
  std::string pem;
  for (std::size_t i = 1; i < lines.size(); ++i) pem += lines[i] + "\n";
  write_file(out.public_key_file, pem);
  c.outcome = Outcome::Passed;
  return c;
}

Ceremony PasskeyHost::sign_in(const Account& account, const Registered& credential,
                              const Bytes& hash, int timeout_ms) {
  ++count_;
  std::string in = file("assert.in"), got = file("asserted"), check = file("verify.in");
  std::string input = base64(hash) + "\n" + account.rp_id + "\n";
  if (!account.resident) input += credential.credential_id + "\n";
  write_file(in, input);
  std::vector<std::string> argv = {kFido2Assert, "-G"};
  if (account.resident) argv.emplace_back("-r");
  argv.insert(argv.end(), {"-i", in, "-o", got, s_.node.devnode});
  Ceremony c;
  served(argv, timeout_ms, c);
  if (!c.detail.empty()) return c;
  // Per assertion: client-data hash, relying party, authenticator data, signature, and for a
  // resident credential the user ID. A relying party with several resident credentials gets an
  // assertion from each (getNextAssertion); the one of this account's user is checked.
  std::vector<std::string> lines = lines_of(read_file(got));
  std::size_t block = account.resident ? 5 : 4;
  // A non-resident sign-in names one credential and must yield exactly one 4-line assertion; a
  // resident one may yield several 5-line blocks.
  if (lines.empty() || lines.size() % block != 0 || (!account.resident && lines.size() != 4)) {
    c.detail = "fido2-assert -G wrote " + std::to_string(lines.size()) + " lines";
    return c;
  }
  std::size_t at = 0;
  if (account.resident) {
    std::string user = base64(account.user_id);
    while (at < lines.size() && lines[at + 4] != user) at += block;
    if (at == lines.size()) {
      c.detail = "no assertion names the user " + user;
      return c;
    }
  }
  // Drops the blocks before the match, so the matched assertion's first four lines lead and go to
  // the verification input.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at));
  write_file(check, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n");
  ProgramResult v = run_program(
      {kFido2Assert, "-V", "-i", check, credential.public_key_file, "es256"}, {}, 30000);
  if (v.timed_out || v.status != 0) {
    c.detail = "fido2-assert -V refused the signature: " + v.output;
    return c;
  }
  c.outcome = Outcome::Passed;
  return c;
}

}  // namespace e2e
