// The cryptography of the test authenticator, all of it OpenSSL's libcrypto: P-256 key pairs for
// ES256 credentials, their ECDSA signatures, SHA-256 and random bytes.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace e2e {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

using Sha256 = std::array<std::uint8_t, 32>;

// A P-256 key pair.
class EcKey {
 public:
  // A fresh key pair, or nothing when libcrypto fails.
  static std::optional<EcKey> generate();

  // The public point's affine coordinates, 32 bytes each, big-endian.
  std::array<std::uint8_t, 32> x() const { return x_; }
  std::array<std::uint8_t, 32> y() const { return y_; }

  // The ECDSA signature (DER, as ES256 carries it) of SHA-256 over `message`.
  std::optional<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

 private:
  explicit EcKey(UniquePkey key) : key_(std::move(key)) {}
  UniquePkey key_;
  std::array<std::uint8_t, 32> x_{};
  std::array<std::uint8_t, 32> y_{};
};

Sha256 sha256(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> random_bytes(std::size_t n);

}  // namespace e2e
