// The authenticator's CTAP2 layer: the CBOR commands that CTAPHID_CBOR carries. It answers
// getInfo, makes ES256 credentials with "packed" self attestation, and signs assertions with
// them (getAssertion, getNextAssertion). User presence is granted at once, as if the user always
// touched the key; user verification and PINs are not offered. Credentials live in memory for
// the object's life; resident ones are found by relying party alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "credential_key.hpp"

namespace e2e {

namespace ctap2 {
inline constexpr std::uint8_t kMakeCredential = 0x01;
inline constexpr std::uint8_t kGetAssertion = 0x02;
inline constexpr std::uint8_t kGetInfo = 0x04;
inline constexpr std::uint8_t kGetNextAssertion = 0x08;

inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kErrInvalidCommand = 0x01;
inline constexpr std::uint8_t kErrCborUnexpectedType = 0x11;
inline constexpr std::uint8_t kErrInvalidCbor = 0x12;
inline constexpr std::uint8_t kErrMissingParameter = 0x14;
inline constexpr std::uint8_t kErrCredentialExcluded = 0x19;
inline constexpr std::uint8_t kErrUnsupportedAlgorithm = 0x26;
inline constexpr std::uint8_t kErrUnsupportedOption = 0x2b;
inline constexpr std::uint8_t kErrInvalidOption = 0x2c;
inline constexpr std::uint8_t kErrNoCredentials = 0x2e;
inline constexpr std::uint8_t kErrNotAllowed = 0x30;
inline constexpr std::uint8_t kErrPinAuthInvalid = 0x33;
inline constexpr std::uint8_t kErrRequestTooLarge = 0x39;
inline constexpr std::uint8_t kErrOther = 0x7f;

// COSE algorithm ES256 and the authenticator data's flags.
inline constexpr std::int64_t kEs256 = -7;
inline constexpr std::uint8_t kFlagUserPresent = 0x01;
inline constexpr std::uint8_t kFlagAttestedData = 0x40;
}  // namespace ctap2

// What getInfo says, so that a test can recognise it in a client's output.
// "brindle-e2e-test", 16 bytes.
inline constexpr std::array<std::uint8_t, 16> kAaguid = {'b', 'r', 'i', 'n', 'd', 'l', 'e', '-',
                                                         'e', '2', 'e', '-', 't', 'e', 's', 't'};
inline constexpr std::uint16_t kMaxMsgSize = 1200;
inline constexpr std::size_t kCredentialIdSize = 64;

class Ctap2Authenticator {
 public:
  // One request (command byte, then its CBOR parameters) in; the response (status byte, then
  // the CBOR answer when the status is kOk) out.
  std::vector<std::uint8_t> handle(std::span<const std::uint8_t> request);

  std::size_t credential_count() const { return credentials_.size(); }

 private:
  struct Credential {
    std::vector<std::uint8_t> id;
    std::string rp_id;
    std::vector<std::uint8_t> user_id;
    EcKey key;
    std::uint32_t sign_count = 0;
    bool resident = false;
  };

  std::vector<std::uint8_t> make_credential(std::span<const std::uint8_t> params);
  std::vector<std::uint8_t> get_assertion(std::span<const std::uint8_t> params);
  std::vector<std::uint8_t> get_next_assertion();
  std::vector<std::uint8_t> assertion(Credential& c, std::size_t count_to_announce);

  std::vector<Credential> credentials_;
  // What getNextAssertion continues: the credentials still to sign with (indices into
  // credentials_), the client-data hash and whether the user was present.
  std::vector<std::size_t> pending_;
  std::vector<std::uint8_t> pending_hash_;
  bool pending_up_ = true;
};

// The getInfo response (status and CBOR map).
std::vector<std::uint8_t> get_info_response();

}  // namespace e2e
