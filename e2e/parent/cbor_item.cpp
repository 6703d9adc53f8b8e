/*
 * Turns C++ values into libcbor items held by Cbor references and reads typed values back out of
 * parsed items. Builders pass each new item through own, so a failed allocation aborts instead of
 * leaving a null reference; put and push hand items to a container, which keeps its own reference.
 * Readers return nothing for a null item, a wrong type or an indefinite length, so calls such as
 * as_int(map_get(m, 1)) chain without checks in between.
 */
#include "cbor_item.hpp"

#include <cstdlib>
#include <limits>

namespace e2e {
namespace {

Cbor own(cbor_item_t* item) {
  if (item == nullptr) std::abort();  // libcbor fails only when memory runs out
  return Cbor(item);
}

// CBOR keeps a negative integer as its distance from -1.
Cbor unsigned_int(std::uint64_t v, bool negative) {
  // Picks the narrowest width that holds v: 200 builds a uint8 item, 300 a uint16, 70000 a uint32,
  // and anything larger a uint64; negative selects the negint builder of the same width.
  if (v <= std::numeric_limits<std::uint8_t>::max())
    return own(negative ? cbor_build_negint8(static_cast<std::uint8_t>(v))
                        : cbor_build_uint8(static_cast<std::uint8_t>(v)));
  if (v <= std::numeric_limits<std::uint16_t>::max())
    return own(negative ? cbor_build_negint16(static_cast<std::uint16_t>(v))
                        : cbor_build_uint16(static_cast<std::uint16_t>(v)));
  if (v <= std::numeric_limits<std::uint32_t>::max())
    return own(negative ? cbor_build_negint32(static_cast<std::uint32_t>(v))
                        : cbor_build_uint32(static_cast<std::uint32_t>(v)));
  return own(negative ? cbor_build_negint64(v) : cbor_build_uint64(v));
}

// Each overload compares an optional with a plain value, so a key of another type, for which the
// reader gives nothing, never matches.
bool key_is(const cbor_item_t* key, std::int64_t want) { return as_int(key) == want; }
bool key_is(const cbor_item_t* key, std::string_view want) { return as_text(key) == want; }

template <typename Key>
const cbor_item_t* find(const cbor_item_t* map, Key key) {
  // Pairs are searched in order and the first matching key wins; a non-map or indefinite map gives
  // nullptr, which the as_ readers turn into nothing.
  if (map == nullptr || !cbor_isa_map(map) || !cbor_map_is_definite(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i)
    if (key_is(pairs[i].key, key)) return pairs[i].value;
  return nullptr;
}

}  // namespace

Cbor cbor_int(std::int64_t value) {
  if (value >= 0) return unsigned_int(static_cast<std::uint64_t>(value), false);
  // Adding 1 before negating keeps INT64_MIN in range: -5 becomes distance 4, built as negint 4,
  // which reads back as -1 - 4.
  return unsigned_int(static_cast<std::uint64_t>(-(value + 1)), true);
}

Cbor cbor_bytes(std::span<const std::uint8_t> bytes) {
  return own(cbor_build_bytestring(bytes.data(), bytes.size()));
}

Cbor cbor_text(std::string_view text) { return own(cbor_build_stringn(text.data(), text.size())); }
Cbor cbor_bool(bool value) { return own(cbor_build_bool(value)); }
Cbor cbor_map(std::size_t size) { return own(cbor_new_definite_map(size)); }
Cbor cbor_array(std::size_t size) { return own(cbor_new_definite_array(size)); }

void put(const Cbor& map, Cbor key, Cbor value) {
  // The map takes its own references; ours go when key and value do.
  if (!cbor_map_add(map.get(), cbor_pair{key.get(), value.get()})) std::abort();
}

void push(const Cbor& array, Cbor item) {
  if (!cbor_array_push(array.get(), item.get())) std::abort();
}

std::vector<std::uint8_t> serialize(const Cbor& item) {
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  // libcbor allocates the buffer and returns the encoding's length, 0 on failure; the bytes are
  // copied out so the buffer can be freed here.
  std::size_t n = cbor_serialize_alloc(item.get(), &buffer, &capacity);
  if (n == 0) std::abort();
  std::vector<std::uint8_t> out(buffer, buffer + n);
  std::free(buffer);
  return out;
}

Cbor parse(std::span<const std::uint8_t> bytes) {
  cbor_load_result result{};
  // Wrapping the result before the checks releases it on every failure path; a valid item followed
  // by extra bytes is refused because result.read falls short.
  Cbor item(cbor_load(bytes.data(), bytes.size(), &result));
  if (!item || result.error.code != CBOR_ERR_NONE || result.read != bytes.size()) return nullptr;
  return item;
}

const cbor_item_t* map_get(const cbor_item_t* map, std::int64_t key) { return find(map, key); }
const cbor_item_t* map_get(const cbor_item_t* map, std::string_view key) { return find(map, key); }

std::optional<std::int64_t> as_int(const cbor_item_t* item) {
  if (item == nullptr || !cbor_is_int(item)) return std::nullopt;
  std::uint64_t v = cbor_get_int(item);
  // A value above INT64_MAX has no int64 form and gives nothing; for a negint the distance d maps
  // back to -1 - d.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  auto s = static_cast<std::int64_t>(v);
  return cbor_isa_negint(item) ? -1 - s : s;
}

std::optional<std::span<const std::uint8_t>> as_bytes(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item))
    return std::nullopt;
  // The span borrows the item's storage and is valid only while that item lives.
  return std::span<const std::uint8_t>(cbor_bytestring_handle(item), cbor_bytestring_length(item));
}

std::optional<std::string_view> as_text(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item))
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(cbor_string_handle(item)),
                          cbor_string_length(item));
}

std::optional<bool> as_bool(const cbor_item_t* item) {
  if (item == nullptr || !cbor_is_bool(item)) return std::nullopt;
  return cbor_get_bool(item);
}

std::optional<std::span<cbor_item_t* const>> as_array(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_array(item) || !cbor_array_is_definite(item))
    return std::nullopt;
  return std::span<cbor_item_t* const>(cbor_array_handle(item), cbor_array_size(item));
}

}  // namespace e2e
