// A real FIDO transaction through the device: the parent answers CTAPHID_INIT and the CTAP2
// getInfo command with fixed responses (parent/ctaphid.cpp, parent/ctap2.cpp), and libfido2's
// fido2-token prints what they say.
#include "../parent/ctap2.hpp"
#include "../parent/ctaphid.hpp"
#include "harness.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

// "0x" followed by to_hex of the single byte, the form in which the expected lines below show the
// version fields.
std::string hex2(std::uint8_t b) { return "0x" + to_hex(std::span(&b, 1)); }

}  // namespace

std::string scenario_fido_transaction() {
  Session s("fido-transaction");
  constexpr int kMs = 60000;
  // The parent is told to serve before fido2-token starts, and its reply is awaited 5 seconds
  // beyond the tool's limit.
  s.parent.send("fido " + std::to_string(kMs));
  ProgramResult info = run_program({kFido2Token, "-I", s.node.devnode}, {}, kMs);
  std::string served = s.parent.reply(kMs + 5000);
  require(!info.timed_out && info.status == 0,
          "fido2-token -I ended with status " + std::to_string(info.status) + ": " + info.output);
  require(served.starts_with("ok "), "the parent's FIDO session: " + served);
  const std::string expected[] = {
      "proto: " + hex2(kProtocolVersion),
      "major: " + hex2(kVersionMajor),
      "minor: " + hex2(kVersionMinor),
      "build: " + hex2(kVersionBuild),
      "caps: " + hex2(kCapabilities),
      "version strings: FIDO_2_0",
      "aaguid: " + to_hex(kAaguid),
      "options: rk, up",
      "maxmsgsiz: " + std::to_string(kMaxMsgSize),
  };
  for (const auto& line : expected)
    require(info.output.find(line) != std::string::npos,
            "fido2-token -I does not print \"" + line + "\"");
  // The served reply must mention INIT and CBOR(04); 0x04 is the CTAP2 authenticatorGetInfo
  // command.
  require(served.find("INIT") != std::string::npos && served.find("CBOR(04)") != std::string::npos,
          "the parent did not answer INIT and getInfo: " + served);
  // substr(3) drops the "ok " prefix checked above.
  return "fido2-token -I printed the fixed INIT and getInfo answers; the parent served: " +
         served.substr(3);
}

}  // namespace e2e
