/*
 * Serves CTAP2 requests as a software authenticator: a request's first byte picks the command, the
 * rest is a CBOR map of parameters, and each reply is a status byte followed by a CBOR answer only
 * on success. Credentials live in credentials_ for the object's lifetime; makeCredential adds them
 * and getAssertion finds them by relying party. getAssertion also records the remaining matches,
 * the client-data hash and the presence flag for getNextAssertion, and handle clears that record
 * before any other command.
 */
#include "ctap2.hpp"

#include <algorithm>
#include <optional>

#include "cbor_item.hpp"

namespace e2e {
namespace {

using namespace ctap2;
using Bytes = std::vector<std::uint8_t>;

Bytes status(std::uint8_t code) { return Bytes{code}; }

Bytes ok(const Cbor& answer) {
  Bytes out{kOk};
  Bytes body = serialize(answer);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void append(Bytes& to, std::span<const std::uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// Big-endian, as the signature counter is stored: 258 appends 00 00 01 02.
void append_u32(Bytes& to, std::uint32_t v) {
  to.insert(to.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// The authenticator data's common head: the relying party's hash, the flags, the counter.
Bytes authenticator_data(std::string_view rp_id, std::uint8_t flags, std::uint32_t count) {
  // 32 bytes of hash, one flag byte and four counter bytes: 37 bytes, to which makeCredential
  // appends attested credential data.
  Bytes data;
  append(data,
         sha256(std::span(reinterpret_cast<const std::uint8_t*>(rp_id.data()), rp_id.size())));
  data.push_back(flags);
  append_u32(data, count);
  return data;
}

// The credential's public key as a COSE_Key: kty EC2, alg ES256, crv P-256, x, y.
Bytes cose_key(const EcKey& key) {
  Cbor map = cbor_map(5);
  auto x = key.x();
  auto y = key.y();
  put(map, cbor_int(1), cbor_int(2));
  put(map, cbor_int(3), cbor_int(kEs256));
  put(map, cbor_int(-1), cbor_int(1));
  put(map, cbor_int(-2), cbor_bytes(x));
  put(map, cbor_int(-3), cbor_bytes(y));
  return serialize(map);
}

// The form in which an assertion answer names the credential that signed it.
Cbor descriptor(std::span<const std::uint8_t> id) {
  Cbor map = cbor_map(2);
  put(map, cbor_text("id"), cbor_bytes(id));
  put(map, cbor_text("type"), cbor_text("public-key"));
  return map;
}

// The ids of a list of credential descriptors; nothing when the list is malformed.
std::optional<std::vector<std::span<const std::uint8_t>>> descriptor_ids(const cbor_item_t* list) {
  // The spans borrow from the parsed request and must not outlive it; an entry without a
  // byte-string id or a text type rejects the whole list, while the type's value is not checked.
  auto items = as_array(list);
  if (!items) return std::nullopt;
  std::vector<std::span<const std::uint8_t>> ids;
  for (const cbor_item_t* d : *items) {
    auto id = as_bytes(map_get(d, "id"));
    if (!id || !as_text(map_get(d, "type"))) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// The parameters' map, or the status that refuses them.
struct Params {
  Cbor item;
  std::uint8_t error = kOk;
};

Params parameters(std::span<const std::uint8_t> bytes) {
  // Empty parameters fail to parse and give kErrInvalidCbor; well-formed CBOR that is not a map
  // gives kErrCborUnexpectedType.
  Params p{parse(bytes)};
  if (!p.item)
    p.error = kErrInvalidCbor;
  else if (!cbor_isa_map(p.item.get()))
    p.error = kErrCborUnexpectedType;
  return p;
}

// The options map: each option that is there must be a boolean.
struct Options {
  std::optional<bool> rk, up, uv;
  bool malformed = false;
};

Options options(const cbor_item_t* map) {
  Options o;
  // No options map leaves all three unset without being malformed; a missing key leaves its field
  // unset, so callers tell absent from false through value_or.
  if (map == nullptr) return o;
  if (!cbor_isa_map(map)) {
    o.malformed = true;
    return o;
  }
  auto read = [&](std::string_view name, std::optional<bool>& into) {
    const cbor_item_t* v = map_get(map, name);
    if (v == nullptr) return;
    into = as_bool(v);
    if (!into) o.malformed = true;
  };
  read("rk", o.rk);
  read("up", o.up);
  read("uv", o.uv);
  return o;
}

}  // namespace

Bytes get_info_response() {
  // Keys 1 versions, 3 AAGUID, 4 options and 5 maximum message size: four pairs, as the map
  // declares.
  Cbor info = cbor_map(4);
  Cbor versions = cbor_array(1);
  push(versions, cbor_text("FIDO_2_0"));
  put(info, cbor_int(1), std::move(versions));
  put(info, cbor_int(3), cbor_bytes(kAaguid));
  Cbor opts = cbor_map(2);
  put(opts, cbor_text("rk"), cbor_bool(true));
  put(opts, cbor_text("up"), cbor_bool(true));
  put(info, cbor_int(4), std::move(opts));
  put(info, cbor_int(5), cbor_int(kMaxMsgSize));
  return ok(info);
}

Bytes Ctap2Authenticator::handle(std::span<const std::uint8_t> request) {
  // An empty request returns before pending_ is touched; any other clears it first, so even an
  // oversized or unknown command ends a pending assertion sequence.
  if (request.empty()) return status(kErrInvalidCommand);
  std::uint8_t command = request[0];
  // Only getNextAssertion continues a getAssertion; anything else ends it.
  if (command != kGetNextAssertion) pending_.clear();
  if (request.size() > kMaxMsgSize) return status(kErrRequestTooLarge);
  auto params = request.subspan(1);
  switch (command) {
    case kGetInfo:
      return get_info_response();
    case kMakeCredential:
      return make_credential(params);
    case kGetAssertion:
      return get_assertion(params);
    case kGetNextAssertion:
      return get_next_assertion();
    default:
      return status(kErrInvalidCommand);
  }
}

Bytes Ctap2Authenticator::make_credential(std::span<const std::uint8_t> bytes) {
  Params p = parameters(bytes);
  if (p.error != kOk) return status(p.error);
  const cbor_item_t* m = p.item.get();
  const cbor_item_t* rp = map_get(m, 2);
  const cbor_item_t* user = map_get(m, 3);
  const cbor_item_t* algorithms = map_get(m, 4);
  // Presence of keys 1 to 4 is checked before their types, so a missing key wins over a malformed
  // one; an rp or user that is not a map yields no id and gives kErrCborUnexpectedType.
  if (!map_get(m, 1) || !rp || !user || !algorithms) return status(kErrMissingParameter);
  auto hash = as_bytes(map_get(m, 1));
  auto rp_id = as_text(map_get(rp, "id"));
  auto user_id = as_bytes(map_get(user, "id"));
  auto algs = as_array(algorithms);
  if (!hash || !rp_id || !user_id || !algs) return status(kErrCborUnexpectedType);
  // An entry matches only with alg kEs256 and type "public-key"; entries that are not maps never
  // match.
  bool es256 = std::ranges::any_of(*algs, [](const cbor_item_t* a) {
    return as_int(map_get(a, "alg")) == kEs256 && as_text(map_get(a, "type")) == "public-key";
  });
  if (!es256) return status(kErrUnsupportedAlgorithm);
  Options o = options(map_get(m, 7));
  if (o.malformed) return status(kErrCborUnexpectedType);
  // A new credential always asks for the user's presence; it cannot be switched off.
  if (o.up == false) return status(kErrInvalidOption);
  // uv true is refused, uv false accepted; any pinAuth (key 8) is refused whatever its value.
  if (o.uv.value_or(false)) return status(kErrUnsupportedOption);
  if (map_get(m, 8)) return status(kErrPinAuthInvalid);
  if (const cbor_item_t* exclude = map_get(m, 5)) {
    auto ids = descriptor_ids(exclude);
    if (!ids) return status(kErrCborUnexpectedType);
    for (const Credential& c : credentials_)
      for (auto id : *ids)
        if (c.rp_id == *rp_id && std::ranges::equal(c.id, id))
          return status(kErrCredentialExcluded);
  }

  auto key = EcKey::generate();
  if (!key) return status(kErrOther);
  bool resident = o.rk.value_or(false);
  if (resident) {
    // A relying party has one resident credential per user: a new one replaces the old.
    std::erase_if(credentials_, [&](const Credential& c) {
      return c.resident && c.rp_id == *rp_id && std::ranges::equal(c.user_id, *user_id);
    });
  }
  // The counter starts at 0, which this answer carries, so the first assertion carries 1.
  Credential c{random_bytes(kCredentialIdSize),
               std::string(*rp_id),
               Bytes(user_id->begin(), user_id->end()),
               std::move(*key),
               0,
               resident};

  Bytes auth = authenticator_data(c.rp_id, kFlagUserPresent | kFlagAttestedData, c.sign_count);
  append(auth, kAaguid);
  // Two big-endian length bytes: a 300-byte id would write 01 2c.
  auth.push_back(static_cast<std::uint8_t>(c.id.size() >> 8));
  auth.push_back(static_cast<std::uint8_t>(c.id.size()));
  append(auth, c.id);
  append(auth, cose_key(c.key));
  // Self attestation: the new credential's own key signs authenticator data and client-data hash.
  Bytes signed_data = auth;
  append(signed_data, *hash);
  auto sig = c.key.sign(signed_data);
  if (!sig) return status(kErrOther);

  Cbor statement = cbor_map(2);
  put(statement, cbor_text("alg"), cbor_int(kEs256));
  put(statement, cbor_text("sig"), cbor_bytes(*sig));
  Cbor answer = cbor_map(3);
  put(answer, cbor_int(1), cbor_text("packed"));
  put(answer, cbor_int(2), cbor_bytes(auth));
  put(answer, cbor_int(3), std::move(statement));
  credentials_.push_back(std::move(c));
  return ok(answer);
}

Bytes Ctap2Authenticator::get_assertion(std::span<const std::uint8_t> bytes) {
  Params p = parameters(bytes);
  if (p.error != kOk) return status(p.error);
  const cbor_item_t* m = p.item.get();
  // Keys used: 1 relying party id, 2 client-data hash, 3 allow list, 5 options, 6 pinAuth.
  if (!map_get(m, 1) || !map_get(m, 2)) return status(kErrMissingParameter);
  auto rp_id = as_text(map_get(m, 1));
  auto hash = as_bytes(map_get(m, 2));
  if (!rp_id || !hash) return status(kErrCborUnexpectedType);
  Options o = options(map_get(m, 5));
  if (o.malformed) return status(kErrCborUnexpectedType);
  // Any rk option, true or false, is refused; up is accepted either way and only decides the
  // user-present flag.
  if (o.rk) return status(kErrUnsupportedOption);
  if (o.uv.value_or(false)) return status(kErrUnsupportedOption);
  if (map_get(m, 6)) return status(kErrPinAuthInvalid);

  std::vector<std::size_t> found;
  const cbor_item_t* allow = map_get(m, 3);
  std::optional<std::vector<std::span<const std::uint8_t>>> ids;
  if (allow) {
    ids = descriptor_ids(allow);
    if (!ids) return status(kErrCborUnexpectedType);
  }
  // An empty allow list acts like none; with a list, matches come in storage order and may be
  // non-resident.
  if (ids && !ids->empty()) {
    for (std::size_t i = 0; i < credentials_.size(); ++i)
      if (credentials_[i].rp_id == *rp_id && std::ranges::any_of(*ids, [&](auto id) {
            return std::ranges::equal(credentials_[i].id, id);
          }))
        found.push_back(i);
  } else {
    // Without a list, the relying party's resident credentials, the newest first.
    for (std::size_t i = credentials_.size(); i-- > 0;)
      if (credentials_[i].resident && credentials_[i].rp_id == *rp_id) found.push_back(i);
  }
  if (found.empty()) return status(kErrNoCredentials);

  // Saved because getNextAssertion takes no parameters yet signs over the same hash with the same
  // flag.
  pending_hash_.assign(hash->begin(), hash->end());
  pending_up_ = o.up.value_or(true);
  std::size_t first = found.front();
  // Only a search without a list announces how many credentials getNextAssertion will give.
  std::size_t announce = (!ids || ids->empty()) && found.size() > 1 ? found.size() : 0;
  // With three resident matches, announce is 3: the first is answered now and pending_ keeps the
  // other two.
  pending_.assign(found.begin() + 1, found.end());
  return assertion(credentials_[first], announce);
}

Bytes Ctap2Authenticator::get_next_assertion() {
  if (pending_.empty()) return status(kErrNotAllowed);
  // pending_ holds indices into credentials_; they stay valid because handle clears pending_
  // before makeCredential, the only command that changes the list.
  std::size_t next = pending_.front();
  pending_.erase(pending_.begin());
  return assertion(credentials_[next], 0);
}

Bytes Ctap2Authenticator::assertion(Credential& c, std::size_t count_to_announce) {
  // The counter rises before the data is built, so each answer carries a count above any the
  // credential sent before.
  ++c.sign_count;
  Bytes auth =
      authenticator_data(c.rp_id, pending_up_ ? kFlagUserPresent : std::uint8_t{0}, c.sign_count);
  Bytes signed_data = auth;
  append(signed_data, pending_hash_);
  auto sig = c.key.sign(signed_data);
  if (!sig) return status(kErrOther);
  // The declared size must match the puts below: a resident credential with a count to announce
  // gives 5 pairs, a non-resident one 3.
  std::size_t size = 3 + (c.resident ? 1 : 0) + (count_to_announce > 0 ? 1 : 0);
  Cbor answer = cbor_map(size);
  put(answer, cbor_int(1), descriptor(c.id));
  put(answer, cbor_int(2), cbor_bytes(auth));
  put(answer, cbor_int(3), cbor_bytes(*sig));
  if (c.resident) {
    // Without user verification a key names the user by id only.
    Cbor user = cbor_map(1);
    put(user, cbor_text("id"), cbor_bytes(c.user_id));
    put(answer, cbor_int(4), std::move(user));
  }
  if (count_to_announce > 0)
    put(answer, cbor_int(5), cbor_int(static_cast<std::int64_t>(count_to_announce)));
  return ok(answer);
}

}  // namespace e2e
