// A minimal FIDO authenticator behind CTAPHID, enough for a FIDO client to open the device and
// read its description: it answers CTAPHID_INIT and the CTAP2 getInfo command with fixed,
// valid responses and turns every other command down with an error.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace e2e {

inline constexpr std::size_t kReportSize = 64;
using Report = std::array<std::uint8_t, kReportSize>;

// Fixed values of the answers, so that a test can recognise them in a client's output.
inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::uint8_t kVersionMajor = 5;
inline constexpr std::uint8_t kVersionMinor = 6;
inline constexpr std::uint8_t kVersionBuild = 7;
// CTAPHID_CAPABILITY_CBOR | CTAPHID_CAPABILITY_NMSG: CTAP2 only, no U2F messages.
inline constexpr std::uint8_t kCapabilities = 0x0c;
// "brindle-e2e-test", 16 bytes.
inline constexpr std::array<std::uint8_t, 16> kAaguid = {'b', 'r', 'i', 'n', 'd', 'l', 'e', '-',
                                                         'e', '2', 'e', '-', 't', 'e', 's', 't'};
inline constexpr std::uint16_t kMaxMsgSize = 1200;

class Authenticator {
 public:
  // Takes one 64-byte output report. Returns the input reports that answer it: none while a
  // message is still incomplete, or for a command that has no answer (CANCEL).
  std::vector<Report> take(std::span<const std::uint8_t> report);

  // Short names of the commands answered so far, e.g. "INIT CBOR(04) CBOR(06)".
  const std::string& transcript() const { return transcript_; }

 private:
  std::vector<Report> answer(std::uint32_t cid, std::uint8_t cmd,
                             std::span<const std::uint8_t> payload);

  bool assembling_ = false;
  std::uint32_t cid_ = 0;
  std::uint8_t cmd_ = 0;
  std::size_t expected_ = 0;
  std::uint8_t next_seq_ = 0;
  std::vector<std::uint8_t> message_;
  std::string transcript_;
};

// Splits one CTAPHID message into its initialisation and continuation packets.
std::vector<Report> fragment(std::uint32_t cid, std::uint8_t cmd,
                             std::span<const std::uint8_t> payload);

// The authenticatorGetInfo response (status byte and CBOR map) that the authenticator sends.
std::vector<std::uint8_t> get_info_response();

}  // namespace e2e
