// The CTAP2 layer: a registration and sign-ins through it, with the attestation and assertion
// signatures checked here with libcrypto against the public key that the registration returned,
// resident credentials, and the statuses that refuse bad requests.
#include "ctap2.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <string>

#include "cbor_item.hpp"

namespace e2e {
namespace {

using namespace ctap2;
using Bytes = std::vector<std::uint8_t>;

// The string's bytes without any terminator; the relying-party ID is hashed in this form.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Used both for a command byte followed by its CBOR, and for the signed message, authenticator
// data followed by the client-data hash.
Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The public key of the P-256 point (x, y), built from its coordinates alone.
UniquePkey public_key(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  // The uncompressed point is 0x04 then x then y: 65 bytes for 32-byte coordinates.
  Bytes point{0x04};  // uncompressed
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  // The group name and the point go in as parameters. A failure in init or fromdata leaves key
  // null, and every object made here is freed before returning.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (key == nullptr) return nullptr;
  // fromdata takes any point; only a point on the curve is a key.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
  bool on_curve = EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!on_curve) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return UniquePkey(key);
}

bool verify(EVP_PKEY* key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> sig) {
  // Hashes the message with SHA-256 and checks the signature, DER-encoded as EVP expects for EC
  // keys, against it. Any failure, including a malformed signature, gives false.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// A list of credential descriptors, as a host names credentials to exclude or allow.
Cbor descriptor_list(const std::vector<Bytes>& ids) {
  // Each descriptor is a two-entry map of the credential id and the type "public-key".
  Cbor list = cbor_array(ids.size());
  for (const Bytes& id : ids) {
    Cbor d = cbor_map(2);
    put(d, cbor_text("id"), cbor_bytes(id));
    put(d, cbor_text("type"), cbor_text("public-key"));
    push(list, std::move(d));
  }
  return list;
}

struct Registration {
  std::string rp_id;
  Bytes user_id;
  bool resident = false;
};

Bytes make_credential_request(const Registration& r, std::span<const std::uint8_t> hash,
                              std::vector<Bytes> exclude = {}, bool with_es256 = true,
                              std::optional<bool> uv = {}) {
  // Keys follow the CTAP2 makeCredential numbering: 1 client-data hash, 2 relying party, 3 user, 4
  // algorithms, 5 exclude list, 7 options.
  Cbor m = cbor_map(7);
  put(m, cbor_int(1), cbor_bytes(hash));
  Cbor rp = cbor_map(1);
  put(rp, cbor_text("id"), cbor_text(r.rp_id));
  put(m, cbor_int(2), std::move(rp));
  Cbor user = cbor_map(2);
  put(user, cbor_text("id"), cbor_bytes(r.user_id));
  put(user, cbor_text("name"), cbor_text("alice.smith@example.com"));
  put(m, cbor_int(3), std::move(user));
  Cbor algs = cbor_array(2);
  // -257 always comes first, so ES256 is never the first choice and the authenticator must search
  // the list; with with_es256 false the list is -257 and -8, with no ES256 at all.
  for (std::int64_t alg : {std::int64_t{-257}, with_es256 ? kEs256 : std::int64_t{-8}}) {
    Cbor a = cbor_map(2);
    put(a, cbor_text("alg"), cbor_int(alg));
    put(a, cbor_text("type"), cbor_text("public-key"));
    push(algs, std::move(a));
  }
  put(m, cbor_int(4), std::move(algs));
  if (!exclude.empty()) put(m, cbor_int(5), descriptor_list(exclude));
  // The options map is always sent, empty when neither rk nor uv is asked for.
  Cbor opts = cbor_map(2);
  if (r.resident) put(opts, cbor_text("rk"), cbor_bool(true));
  if (uv) put(opts, cbor_text("uv"), cbor_bool(*uv));
  put(m, cbor_int(7), std::move(opts));
  return concat(Bytes{kMakeCredential}, serialize(m));
}

Bytes get_assertion_request(std::string_view rp_id, std::span<const std::uint8_t> hash,
                            const std::vector<Bytes>& allow) {
  // Keys 1 relying-party ID, 2 client-data hash, 3 allow list; the list is left out when empty,
  // which asks the authenticator for resident credentials.
  Cbor m = cbor_map(3);
  put(m, cbor_int(1), cbor_text(rp_id));
  put(m, cbor_int(2), cbor_bytes(hash));
  if (!allow.empty()) put(m, cbor_int(3), descriptor_list(allow));
  return concat(Bytes{kGetAssertion}, serialize(m));
}

// A response's status, and its CBOR answer when the status is kOk.
struct Response {
  std::uint8_t status = 0xff;
  Cbor answer;
};

Response split(const Bytes& response) {
  Response r;
  // An empty response keeps the status 0xff and no answer.
  if (response.empty()) return r;
  r.status = response[0];
  // Only a kOk response carries CBOR after its status byte; error responses are the status byte
  // alone.
  if (r.status == kOk) r.answer = parse(std::span(response).subspan(1));
  return r;
}

// What a registration returned, read and checked the way a relying party does.
struct Credential {
  Bytes id;
  UniquePkey key;
};

Credential check_registration(const Response& r, std::string_view rp_id,
                              std::span<const std::uint8_t> hash) {
  // Reads the attestation object (1 format, 2 authenticator data, 3 statement) and the
  // authenticator data laid out as 32 bytes of relying-party hash, flags at 32, a counter at
  // 33..36, the AAGUID at 37..52, the id length at 53..54, then the id and the COSE key. 55 bytes
  // is the least that reaches the id.
  Credential out;
  EXPECT_EQ(r.status, kOk);
  if (!r.answer) {
    ADD_FAILURE() << "no CBOR answer";
    return out;
  }
  EXPECT_EQ(as_text(map_get(r.answer.get(), 1)), "packed");
  auto auth = as_bytes(map_get(r.answer.get(), 2));
  const cbor_item_t* statement = map_get(r.answer.get(), 3);
  auto sig = as_bytes(map_get(statement, "sig"));
  EXPECT_EQ(as_int(map_get(statement, "alg")), kEs256);
  // Self attestation carries no certificate.
  EXPECT_EQ(map_get(statement, "x5c"), nullptr);
  if (!auth || !sig || auth->size() < 55) {
    ADD_FAILURE() << "no authenticator data or signature";
    return out;
  }
  Sha256 rp_hash = sha256(text_bytes(rp_id));
  EXPECT_TRUE(std::equal(rp_hash.begin(), rp_hash.end(), auth->begin()));
  EXPECT_EQ((*auth)[32], kFlagUserPresent | kFlagAttestedData);
  EXPECT_TRUE(std::equal(kAaguid.begin(), kAaguid.end(), auth->begin() + 37));
  // The length is big-endian: bytes 0x00 0x40 give 64.
  std::size_t id_size = (std::size_t{(*auth)[53]} << 8) | (*auth)[54];
  EXPECT_EQ(id_size, kCredentialIdSize);
  // Stops before reading past the data when the length claims more bytes than remain.
  if (auth->size() < 55 + id_size) return out;
  out.id.assign(auth->begin() + 55, auth->begin() + 55 + static_cast<std::ptrdiff_t>(id_size));
  Cbor cose = parse(auth->subspan(55 + id_size));
  EXPECT_TRUE(cose) << "the public key is not one CBOR item ending the data";
  // COSE labels: 1 key type, 3 algorithm, -1 curve, -2 x, -3 y.
  EXPECT_EQ(as_int(map_get(cose.get(), 1)), 2);  // EC2
  EXPECT_EQ(as_int(map_get(cose.get(), 3)), kEs256);
  EXPECT_EQ(as_int(map_get(cose.get(), -1)), 1);  // P-256
  auto x = as_bytes(map_get(cose.get(), -2));
  auto y = as_bytes(map_get(cose.get(), -3));
  if (!x || !y) return out;
  out.key = public_key(*x, *y);
  EXPECT_TRUE(out.key) << "the public key is not a point of P-256";
  if (out.key) {
    // Self attestation is signed with the credential's own key, over the authenticator data
    // followed by the client-data hash.
    EXPECT_TRUE(verify(out.key.get(), concat(*auth, hash), *sig))
        << "the attestation signature does not verify";
  }
  return out;
}

struct Assertion {
  Bytes credential_id;
  std::uint32_t count = 0;
  std::optional<Bytes> user_id;
  std::optional<std::int64_t> number_of_credentials;
};

Assertion check_assertion(const Response& r, std::string_view rp_id,
                          std::span<const std::uint8_t> hash, EVP_PKEY* key) {
  // The answer holds 1 credential, 2 authenticator data, 3 signature, 4 user, 5 number of
  // credentials. Authenticator data must be exactly 37 bytes: hash, flags and counter, no attested
  // data.
  Assertion out;
  EXPECT_EQ(r.status, kOk);
  if (!r.answer) return out;
  auto id = as_bytes(map_get(map_get(r.answer.get(), 1), "id"));
  EXPECT_EQ(as_text(map_get(map_get(r.answer.get(), 1), "type")), "public-key");
  auto auth = as_bytes(map_get(r.answer.get(), 2));
  auto sig = as_bytes(map_get(r.answer.get(), 3));
  if (!id || !auth || !sig || auth->size() != 37) {
    ADD_FAILURE() << "a malformed assertion";
    return out;
  }
  out.credential_id.assign(id->begin(), id->end());
  Sha256 rp_hash = sha256(text_bytes(rp_id));
  EXPECT_TRUE(std::equal(rp_hash.begin(), rp_hash.end(), auth->begin()));
  EXPECT_EQ((*auth)[32], kFlagUserPresent);
  // The counter is big-endian: bytes 00 00 00 02 give 2.
  out.count = (std::uint32_t{(*auth)[33]} << 24) | (std::uint32_t{(*auth)[34]} << 16) |
              (std::uint32_t{(*auth)[35]} << 8) | (*auth)[36];
  EXPECT_TRUE(verify(key, concat(*auth, hash), *sig)) << "the assertion signature does not verify";
  // Only resident credentials are expected to carry a user here.
  if (auto user = as_bytes(map_get(map_get(r.answer.get(), 4), "id")))
    out.user_id = Bytes(user->begin(), user->end());
  out.number_of_credentials = as_int(map_get(r.answer.get(), 5));
  return out;
}

TEST(Ctap2, GetInfo) {
  Ctap2Authenticator key;
  // getInfo is the command byte alone, with no CBOR parameters.
  Response r = split(key.handle(Bytes{kGetInfo}));
  ASSERT_EQ(r.status, kOk);
  ASSERT_TRUE(r.answer);
  auto versions = as_array(map_get(r.answer.get(), 1));
  ASSERT_TRUE(versions && versions->size() == 1);
  EXPECT_EQ(as_text((*versions)[0]), "FIDO_2_0");
  auto aaguid = as_bytes(map_get(r.answer.get(), 3));
  ASSERT_TRUE(aaguid);
  EXPECT_TRUE(std::ranges::equal(*aaguid, kAaguid));
  EXPECT_EQ(as_bool(map_get(map_get(r.answer.get(), 4), "rk")), true);
  EXPECT_EQ(as_bool(map_get(map_get(r.answer.get(), 4), "up")), true);
  EXPECT_EQ(as_int(map_get(r.answer.get(), 5)), kMaxMsgSize);
}

TEST(Ctap2, RegistrationAndSignInsVerifyIndependently) {
  Ctap2Authenticator key;
  // Two credentials that are not resident, for the same relying party.
  Registration reg{"identity-verification.secure-login.example-university.org", random_bytes(32)};
  Bytes hash = random_bytes(32);
  Credential cred =
      check_registration(split(key.handle(make_credential_request(reg, hash))), reg.rp_id, hash);
  ASSERT_TRUE(cred.key);
  // A second credential for the same relying party, which the allow list leaves out.
  Registration other{reg.rp_id, random_bytes(32)};
  Credential cred2 =
      check_registration(split(key.handle(make_credential_request(other, hash))), reg.rp_id, hash);
  ASSERT_TRUE(cred2.key);
  EXPECT_NE(cred.id, cred2.id);
  for (std::uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Bytes challenge = random_bytes(32);
    // The allow list starts with an unknown random id, so the authenticator must skip it and find
    // cred; the counter is expected at 1, then 2.
    Assertion a = check_assertion(
        split(key.handle(get_assertion_request(reg.rp_id, challenge, {random_bytes(16), cred.id}))),
        reg.rp_id, challenge, cred.key.get());
    EXPECT_EQ(a.credential_id, cred.id);
    EXPECT_EQ(a.count, round);
    EXPECT_FALSE(a.user_id) << "a credential that is not resident names no user";
    EXPECT_FALSE(a.number_of_credentials);
  }
  // A signature made for one hash does not pass for another: the check above can fail.
  Bytes challenge = random_bytes(32);
  Response r = split(key.handle(get_assertion_request(reg.rp_id, challenge, {cred.id})));
  ASSERT_TRUE(r.answer);
  auto auth = as_bytes(map_get(r.answer.get(), 2));
  auto sig = as_bytes(map_get(r.answer.get(), 3));
  ASSERT_TRUE(auth && sig);
  // The same signature verifies for the right hash, but not for another hash or under the other
  // credential's key.
  EXPECT_TRUE(verify(cred.key.get(), concat(*auth, challenge), *sig));
  EXPECT_FALSE(verify(cred.key.get(), concat(*auth, hash), *sig));
  EXPECT_FALSE(verify(cred2.key.get(), concat(*auth, challenge), *sig));
}

TEST(Ctap2, ResidentCredentialsAreFoundByRelyingParty) {
  Ctap2Authenticator key;
  const std::string rp = "login.example.com";
  Registration first{rp, random_bytes(32), true}, second{rp, random_bytes(32), true};
  Bytes hash = random_bytes(32);
  Credential c1 =
      check_registration(split(key.handle(make_credential_request(first, hash))), rp, hash);
  Credential c2 =
      check_registration(split(key.handle(make_credential_request(second, hash))), rp, hash);
  ASSERT_TRUE(c1.key && c2.key);
  // Another relying party's resident credential is never offered here.
  Registration elsewhere{"elsewhere.example.net", random_bytes(32), true};
  ASSERT_EQ(split(key.handle(make_credential_request(elsewhere, hash))).status, kOk);

  Bytes challenge = random_bytes(32);
  // Without an allow list: the newest first, announcing two, then the other.
  Assertion a = check_assertion(split(key.handle(get_assertion_request(rp, challenge, {}))), rp,
                                challenge, c2.key.get());
  EXPECT_EQ(a.credential_id, c2.id);
  EXPECT_EQ(a.user_id, second.user_id);
  EXPECT_EQ(a.number_of_credentials, 2);
  Assertion b =
      check_assertion(split(key.handle(Bytes{kGetNextAssertion})), rp, challenge, c1.key.get());
  EXPECT_EQ(b.credential_id, c1.id);
  EXPECT_EQ(b.user_id, first.user_id);
  EXPECT_FALSE(b.number_of_credentials);
  // Once both credentials have been returned, a further getNextAssertion is refused.
  EXPECT_EQ(split(key.handle(Bytes{kGetNextAssertion})).status, kErrNotAllowed);

  // A new resident credential for the same user replaces the old one.
  Credential c3 =
      check_registration(split(key.handle(make_credential_request(first, hash))), rp, hash);
  ASSERT_TRUE(c3.key);
  Assertion c = check_assertion(split(key.handle(get_assertion_request(rp, challenge, {}))), rp,
                                challenge, c3.key.get());
  EXPECT_EQ(c.credential_id, c3.id);
  EXPECT_EQ(c.number_of_credentials, 2);
  EXPECT_EQ(split(key.handle(get_assertion_request(rp, challenge, {c1.id}))).status,
            kErrNoCredentials);
}

TEST(Ctap2, RefusedRequests) {
  Ctap2Authenticator key;
  Registration reg{"example.org", random_bytes(32)};
  Bytes hash = random_bytes(32);
  Credential cred =
      check_registration(split(key.handle(make_credential_request(reg, hash))), reg.rp_id, hash);
  std::size_t registered = key.credential_count();

  // A makeCredential map without key 3, the user, and with an empty list of algorithms.
  Cbor no_user = cbor_map(3);
  put(no_user, cbor_int(1), cbor_bytes(hash));
  Cbor rp = cbor_map(1);
  put(rp, cbor_text("id"), cbor_text("example.org"));
  put(no_user, cbor_int(2), std::move(rp));
  put(no_user, cbor_int(4), cbor_array(0));
  // A getAssertion map whose client-data hash is text, not a byte string.
  Cbor hash_as_text = cbor_map(2);
  put(hash_as_text, cbor_int(1), cbor_text("example.org"));
  put(hash_as_text, cbor_int(2), cbor_text("not bytes"));

  struct Case {
    std::string_view what;
    Bytes request;
    std::uint8_t status;
  };
  // In CBOR, 0xa1 opens a one-pair map whose value never comes; 0xa0 is a complete empty map
  // followed by a stray 0x00; 0x80 is an empty array. The last request begins with getInfo and is
  // refused by its size alone.
  const Case cases[] = {
      {"an unknown command", {0x40}, kErrInvalidCommand},
      {"parameters that are not CBOR", {kMakeCredential, 0xa1, 0x01}, kErrInvalidCbor},
      {"parameters with bytes after the map", {kGetAssertion, 0xa0, 0x00}, kErrInvalidCbor},
      {"parameters that are not a map", {kMakeCredential, 0x80}, kErrCborUnexpectedType},
      {"no user", concat(Bytes{kMakeCredential}, serialize(no_user)), kErrMissingParameter},
      {"a client-data hash that is text", concat(Bytes{kGetAssertion}, serialize(hash_as_text)),
       kErrCborUnexpectedType},
      {"no ES256 among the algorithms", make_credential_request(reg, hash, {}, false),
       kErrUnsupportedAlgorithm},
      {"user verification asked for", make_credential_request(reg, hash, {}, true, true),
       kErrUnsupportedOption},
      {"a credential of the user already there",
       make_credential_request(reg, hash, {random_bytes(64), cred.id}), kErrCredentialExcluded},
      {"a relying party without credentials", get_assertion_request("example.com", hash, {}),
       kErrNoCredentials},
      {"a credential of another relying party",
       get_assertion_request("example.com", hash, {cred.id}), kErrNoCredentials},
      {"getNextAssertion without getAssertion", {kGetNextAssertion}, kErrNotAllowed},
      {"longer than maxMsgSize", Bytes(kMaxMsgSize + 1, kGetInfo), kErrRequestTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes response = key.handle(c.request);
    // Every refusal must be the status byte alone, with no CBOR after it.
    EXPECT_EQ(response, Bytes{c.status});
  }
  // No refused makeCredential may store a credential.
  EXPECT_EQ(key.credential_count(), registered);
}

}  // namespace
}  // namespace e2e
