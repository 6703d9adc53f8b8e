// Small owning wrappers around libcbor's items, for building CTAP2 answers and reading requests.
// All encoding and decoding is libcbor's; these only hold references and pick integer widths.
#pragma once

#include <cbor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace e2e {

struct CborDecref {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
// One reference to an item.
using Cbor = std::unique_ptr<cbor_item_t, CborDecref>;

// Items; each aborts only when memory runs out.
Cbor cbor_int(std::int64_t value);  // the shortest encoding, as canonical CBOR wants
Cbor cbor_bytes(std::span<const std::uint8_t> bytes);
Cbor cbor_text(std::string_view text);
Cbor cbor_bool(bool value);
Cbor cbor_map(std::size_t size);    // a definite map with room for `size` pairs
Cbor cbor_array(std::size_t size);  // a definite array with room for `size` items
void put(const Cbor& map, Cbor key, Cbor value);
void push(const Cbor& array, Cbor item);

std::vector<std::uint8_t> serialize(const Cbor& item);
// The one item that fills `bytes` exactly, or nothing when they are not one well-formed item.
Cbor parse(std::span<const std::uint8_t> bytes);

// Reading; each returns nothing when the item is absent or of another type. Indefinite-length
// strings count as another type: CTAP2 messages use definite lengths only.
const cbor_item_t* map_get(const cbor_item_t* map, std::int64_t key);
const cbor_item_t* map_get(const cbor_item_t* map, std::string_view key);
std::optional<std::int64_t> as_int(const cbor_item_t* item);
std::optional<std::span<const std::uint8_t>> as_bytes(const cbor_item_t* item);
std::optional<std::string_view> as_text(const cbor_item_t* item);
std::optional<bool> as_bool(const cbor_item_t* item);
// The items of a definite array, borrowed from it.
std::optional<std::span<cbor_item_t* const>> as_array(const cbor_item_t* item);

}  // namespace e2e
