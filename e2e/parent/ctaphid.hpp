// The authenticator's USB HID transport (CTAPHID): 64-byte packets, channels, and the assembly
// of messages from an initialisation packet and its continuation packets. Complete CBOR
// messages go to the CTAP2 layer behind it; INIT, PING, CANCEL and the error answers are its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace e2e {

inline constexpr std::size_t kReportSize = 64;
using Report = std::array<std::uint8_t, kReportSize>;

namespace ctaphid {
inline constexpr std::uint32_t kBroadcastCid = 0xffffffff;
inline constexpr std::uint8_t kPing = 0x81;
inline constexpr std::uint8_t kMsg = 0x83;
inline constexpr std::uint8_t kInit = 0x86;
inline constexpr std::uint8_t kWink = 0x88;
inline constexpr std::uint8_t kCbor = 0x90;
inline constexpr std::uint8_t kCancel = 0x91;
inline constexpr std::uint8_t kError = 0xbf;

inline constexpr std::uint8_t kErrInvalidCmd = 0x01;
inline constexpr std::uint8_t kErrInvalidLen = 0x03;
inline constexpr std::uint8_t kErrInvalidSeq = 0x04;
inline constexpr std::uint8_t kErrChannelBusy = 0x06;
inline constexpr std::uint8_t kErrInvalidChannel = 0x0b;

// The payload room of an initialisation packet and of a continuation packet, and the longest
// message that 128 continuation packets (sequence 0 to 127) can carry.
inline constexpr std::size_t kInitData = kReportSize - 7;
inline constexpr std::size_t kContData = kReportSize - 5;
inline constexpr std::size_t kMaxMessage = kInitData + 128 * kContData;

// A message whose next packet has not come within this time is abandoned, and its channel is
// free again (a host that gave up on it must not lock the others out for good).
inline constexpr std::int64_t kTransactionTimeoutMs = 3000;
}  // namespace ctaphid

// The INIT answer's fixed fields, so that a test can recognise them in a client's output.
inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::uint8_t kVersionMajor = 5;
inline constexpr std::uint8_t kVersionMinor = 6;
inline constexpr std::uint8_t kVersionBuild = 7;
// CTAPHID_CAPABILITY_CBOR | CTAPHID_CAPABILITY_NMSG: CTAP2 only, no U2F messages, no wink.
inline constexpr std::uint8_t kCapabilities = 0x0c;

// The CTAP2 layer: a request (command byte and CBOR) in, a response (status byte and CBOR) out.
using CborHandler = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;

class Ctaphid {
 public:
  explicit Ctaphid(CborHandler cbor) : cbor_(std::move(cbor)), random_(std::random_device{}()) {}

  // Takes one output report that arrived at `now_ms` (a monotonic clock). Returns the input
  // reports that answer it: none while a message is incomplete, for a stray continuation packet,
  // or for CANCEL.
  std::vector<Report> take(std::span<const std::uint8_t> report, std::int64_t now_ms);

  // Short names of what was answered so far, e.g. "INIT CBOR(04) CBOR(01) ERR(04)".
  const std::string& transcript() const { return transcript_; }

 private:
  std::vector<Report> answer(std::uint32_t cid, std::uint8_t cmd,
                             std::span<const std::uint8_t> payload);
  std::vector<Report> error(std::uint32_t cid, std::uint8_t code);
  void note(const std::string& what);

  CborHandler cbor_;
  std::vector<std::uint32_t> channels_;  // allocated, in order
  std::mt19937 random_;
  bool busy_ = false;  // a message is being assembled
  std::uint32_t cid_ = 0;
  std::uint8_t cmd_ = 0;
  std::size_t expected_ = 0;
  std::uint8_t next_seq_ = 0;
  std::int64_t last_packet_ms_ = 0;
  std::vector<std::uint8_t> message_;
  std::string transcript_;
};

// Splits one CTAPHID message into its initialisation and continuation packets.
std::vector<Report> fragment(std::uint32_t cid, std::uint8_t cmd,
                             std::span<const std::uint8_t> payload);

}  // namespace e2e
