// Our mirror first: the kernel's header turns some of its names into macros.
#include "qv-hid/src/linux/linux_uhid_bindings.hpp"

#include <cstddef>

namespace {
// These are read before <linux/uhid.h> is included, while the names here still refer to our
// constants and not to the header's macros.
constexpr std::size_t kOurDataMax = qv_hid::linux::linux_uhid_bindings::UHID_DATA_MAX;
constexpr std::size_t kOurDescriptorMax =
    qv_hid::linux::linux_uhid_bindings::HID_MAX_DESCRIPTOR_SIZE;
}  // namespace

// The system's own header, to check the mirror against.
#include <linux/uhid.h>

#include <gtest/gtest.h>

namespace {

namespace ours = qv_hid::linux::linux_uhid_bindings;

// The size must equal the system struct's and is pinned at 4380 bytes, so a change in either
// definition shows.
TEST(LinuxUhidBindings, SizeMatchesTheSystemHeader) {
  EXPECT_EQ(sizeof(ours::uhid_event), sizeof(::uhid_event));
  EXPECT_EQ(sizeof(ours::uhid_event), 4380U);
  // Here UHID_DATA_MAX and HID_MAX_DESCRIPTOR_SIZE are the system header's macros, compared with
  // the values saved earlier.
  EXPECT_EQ(kOurDataMax, std::size_t{UHID_DATA_MAX});
  EXPECT_EQ(kOurDescriptorMax, std::size_t{HID_MAX_DESCRIPTOR_SIZE});
}

TEST(LinuxUhidBindings, FieldOffsetsMatchTheSystemHeader) {
// #field turns the member path into text, so a failure names the member whose offset differs;
// nested union members are checked by their full path.
#define QV_SAME_OFFSET(field) \
  EXPECT_EQ(offsetof(ours::uhid_event, field), offsetof(::uhid_event, field)) << #field
  QV_SAME_OFFSET(type);
  QV_SAME_OFFSET(u.create2.name);
  QV_SAME_OFFSET(u.create2.phys);
  QV_SAME_OFFSET(u.create2.uniq);
  QV_SAME_OFFSET(u.create2.rd_size);
  QV_SAME_OFFSET(u.create2.bus);
  QV_SAME_OFFSET(u.create2.vendor);
  QV_SAME_OFFSET(u.create2.product);
  QV_SAME_OFFSET(u.create2.version);
  QV_SAME_OFFSET(u.create2.country);
  QV_SAME_OFFSET(u.create2.rd_data);
  QV_SAME_OFFSET(u.input2.size);
  QV_SAME_OFFSET(u.input2.data);
  QV_SAME_OFFSET(u.output.data);
  QV_SAME_OFFSET(u.output.size);
  QV_SAME_OFFSET(u.output.rtype);
  QV_SAME_OFFSET(u.get_report.id);
  QV_SAME_OFFSET(u.get_report.rnum);
  QV_SAME_OFFSET(u.get_report.rtype);
  QV_SAME_OFFSET(u.get_report_reply.id);
  QV_SAME_OFFSET(u.get_report_reply.err);
  QV_SAME_OFFSET(u.get_report_reply.size);
  QV_SAME_OFFSET(u.get_report_reply.data);
  QV_SAME_OFFSET(u.set_report.id);
  QV_SAME_OFFSET(u.set_report.rnum);
  QV_SAME_OFFSET(u.set_report.rtype);
  QV_SAME_OFFSET(u.set_report.size);
  QV_SAME_OFFSET(u.set_report.data);
  QV_SAME_OFFSET(u.set_report_reply.id);
  QV_SAME_OFFSET(u.set_report_reply.err);
  QV_SAME_OFFSET(u.start.dev_flags);
#undef QV_SAME_OFFSET
}

// Each constant is compared by name: event types, device flags and report types.
TEST(LinuxUhidBindings, ConstantsMatchTheSystemHeader) {
  EXPECT_EQ(ours::UHID_DESTROY, ::UHID_DESTROY);
  EXPECT_EQ(ours::UHID_START, ::UHID_START);
  EXPECT_EQ(ours::UHID_STOP, ::UHID_STOP);
  EXPECT_EQ(ours::UHID_OPEN, ::UHID_OPEN);
  EXPECT_EQ(ours::UHID_CLOSE, ::UHID_CLOSE);
  EXPECT_EQ(ours::UHID_OUTPUT, ::UHID_OUTPUT);
  EXPECT_EQ(ours::UHID_GET_REPORT, ::UHID_GET_REPORT);
  EXPECT_EQ(ours::UHID_GET_REPORT_REPLY, ::UHID_GET_REPORT_REPLY);
  EXPECT_EQ(ours::UHID_CREATE2, ::UHID_CREATE2);
  EXPECT_EQ(ours::UHID_INPUT2, ::UHID_INPUT2);
  EXPECT_EQ(ours::UHID_SET_REPORT, ::UHID_SET_REPORT);
  EXPECT_EQ(ours::UHID_SET_REPORT_REPLY, ::UHID_SET_REPORT_REPLY);
  EXPECT_EQ(ours::UHID_DEV_NUMBERED_FEATURE_REPORTS, ::UHID_DEV_NUMBERED_FEATURE_REPORTS);
  EXPECT_EQ(ours::UHID_DEV_NUMBERED_OUTPUT_REPORTS, ::UHID_DEV_NUMBERED_OUTPUT_REPORTS);
  EXPECT_EQ(ours::UHID_DEV_NUMBERED_INPUT_REPORTS, ::UHID_DEV_NUMBERED_INPUT_REPORTS);
  EXPECT_EQ(ours::UHID_FEATURE_REPORT, ::UHID_FEATURE_REPORT);
  EXPECT_EQ(ours::UHID_OUTPUT_REPORT, ::UHID_OUTPUT_REPORT);
  EXPECT_EQ(ours::UHID_INPUT_REPORT, ::UHID_INPUT_REPORT);
}

}  // namespace
