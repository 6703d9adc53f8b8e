/*
 * Wraps OpenSSL's EVP interface for a P-256 key pair, ECDSA signing, SHA-256 and random bytes.
 * generate reads the public coordinates once, at creation, and keeps them beside the key, so x()
 * and y() make no libcrypto calls.
 */
#include "credential_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace e2e {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool coordinate(EVP_PKEY* key, const char* name, std::array<std::uint8_t, 32>& out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  // BN_bn2binpad pads on the left with zeros, so a coordinate with a leading zero byte still fills
  // all 32 bytes; a value too large returns -1 and fails the check.
  return BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) == 32;
}

}  // namespace

std::optional<EcKey> EcKey::generate() {
  UniquePkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::nullopt;
  EcKey k(std::move(key));
  if (!coordinate(k.key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, k.x_) ||
      !coordinate(k.key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, k.y_))
    return std::nullopt;
  return k;
}

std::optional<std::vector<std::uint8_t>> EcKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size()) != 1)
    return std::nullopt;
  // The first EVP_DigestSign call only reports an upper bound; the second writes the signature and
  // sets size to its real DER length, which varies, hence the resize.
  std::vector<std::uint8_t> sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, message.data(), message.size()) != 1)
    return std::nullopt;
  sig.resize(size);
  return sig;
}

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 out{};
  unsigned int n = 0;
  // With a fixed digest and memory in and out, only a broken libcrypto fails here.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != out.size())
    std::abort();
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
  return out;
}

}  // namespace e2e
