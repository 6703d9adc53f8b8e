/*
 * Checks that hid_helper::device_identity() returns the exact fixed name, empty phys and uniq, USB
 * bus, vendor and product ids, zero version and country, and report descriptor.
 */
#include "qv-hid/src/bin/hid_helper.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DeviceIdentity, TheFixedFidoIdentity) {
  const auto params = hid_helper::device_identity();
  EXPECT_EQ(params.name, "Brindle-HID");
  EXPECT_EQ(params.phys, "");
  EXPECT_EQ(params.uniq, "");
  EXPECT_EQ(params.bus, qv_hid::linux::codec::Bus::USB);
  EXPECT_EQ(params.vendor, 0x2498U);
  EXPECT_EQ(params.product, 0x1881U);
  EXPECT_EQ(params.version, 0U);
  EXPECT_EQ(params.country, 0U);
  // The descriptor is compared whole, byte for byte, so any change to the helper's descriptor must
  // be copied here too.
  const Bytes descriptor = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00,
                            0x25, 0xFF, 0x95, 0x40, 0x75, 0x08, 0x81, 0x02, 0x09, 0x21, 0x15,
                            0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
  EXPECT_EQ(params.rd_data, descriptor);
}

}  // namespace
