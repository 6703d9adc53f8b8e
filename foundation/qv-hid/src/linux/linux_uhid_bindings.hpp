#pragma once

// A byte-exact mirror of the kernel's uhid event record (linux/uhid.h), kept in
// the project so that the record's layout is ours to check. Every read from and
// every write to /dev/uhid moves exactly one whole `uhid_event`.

#include <cstddef>
#include <cstdint>

namespace qv_hid::linux::linux_uhid_bindings {

enum uhid_event_type : std::uint32_t {
  UHID_CREATE = 0,  // legacy, never written
  UHID_DESTROY = 1,
  UHID_START = 2,
  UHID_STOP = 3,
  UHID_OPEN = 4,
  UHID_CLOSE = 5,
  UHID_OUTPUT = 6,
  UHID_OUTPUT_EV = 7,  // legacy, never written
  UHID_INPUT = 8,      // legacy, never written
  UHID_GET_REPORT = 9,
  UHID_GET_REPORT_REPLY = 10,
  UHID_CREATE2 = 11,
  UHID_INPUT2 = 12,
  UHID_SET_REPORT = 13,
  UHID_SET_REPORT_REPLY = 14,
};

enum uhid_dev_flag : std::uint64_t {
  UHID_DEV_NUMBERED_FEATURE_REPORTS = 1U << 0U,
  UHID_DEV_NUMBERED_OUTPUT_REPORTS = 1U << 1U,
  UHID_DEV_NUMBERED_INPUT_REPORTS = 1U << 2U,
};

enum uhid_report_type : std::uint8_t {
  UHID_FEATURE_REPORT = 0,
  UHID_OUTPUT_REPORT = 1,
  UHID_INPUT_REPORT = 2,
};

// The kernel's own limits, spelled as the kernel spells them. Include this
// header before <linux/uhid.h> in a file that needs both: there they are macros.
inline constexpr std::size_t UHID_DATA_MAX = 4096;
inline constexpr std::size_t HID_MAX_DESCRIPTOR_SIZE = 4096;

struct [[gnu::packed]] uhid_create2_req {
  std::uint8_t name[128];
  std::uint8_t phys[64];
  std::uint8_t uniq[64];
  std::uint16_t rd_size;
  std::uint16_t bus;
  std::uint32_t vendor;
  std::uint32_t product;
  std::uint32_t version;
  std::uint32_t country;
  std::uint8_t rd_data[HID_MAX_DESCRIPTOR_SIZE];
};

struct [[gnu::packed]] uhid_input2_req {
  std::uint16_t size;
  std::uint8_t data[UHID_DATA_MAX];
};

struct [[gnu::packed]] uhid_output_req {
  std::uint8_t data[UHID_DATA_MAX];
  std::uint16_t size;
  std::uint8_t rtype;
};

struct [[gnu::packed]] uhid_get_report_req {
  std::uint32_t id;
  std::uint8_t rnum;
  std::uint8_t rtype;
};

struct [[gnu::packed]] uhid_get_report_reply_req {
  std::uint32_t id;
  std::uint16_t err;
  std::uint16_t size;
  std::uint8_t data[UHID_DATA_MAX];
};

struct [[gnu::packed]] uhid_set_report_req {
  std::uint32_t id;
  std::uint8_t rnum;
  std::uint8_t rtype;
  std::uint16_t size;
  std::uint8_t data[UHID_DATA_MAX];
};

struct [[gnu::packed]] uhid_set_report_reply_req {
  std::uint32_t id;
  std::uint16_t err;
};

// Not packed in the kernel either: its 64-bit member gives the union an
// alignment of 8, which rounds the union up from 4372 to 4376 bytes.
struct uhid_start_req {
  std::uint64_t dev_flags;
};

struct [[gnu::packed]] uhid_event {
  std::uint32_t type;
  union {
    uhid_create2_req create2;
    uhid_input2_req input2;
    uhid_output_req output;
    uhid_get_report_req get_report;
    uhid_get_report_reply_req get_report_reply;
    uhid_set_report_req set_report;
    uhid_set_report_reply_req set_report_reply;
    uhid_start_req start;
  } u;
};

static_assert(sizeof(uhid_event) == 4380);
static_assert(sizeof(uhid_event::u) == 4376);
static_assert(sizeof(uhid_create2_req) == 4372);

// Offsets from the start of the record.
static_assert(offsetof(uhid_event, type) == 0);
static_assert(offsetof(uhid_event, u) == 4);

static_assert(offsetof(uhid_event, u.create2.name) == 4);
static_assert(offsetof(uhid_event, u.create2.phys) == 132);
static_assert(offsetof(uhid_event, u.create2.uniq) == 196);
static_assert(offsetof(uhid_event, u.create2.rd_size) == 260);
static_assert(offsetof(uhid_event, u.create2.bus) == 262);
static_assert(offsetof(uhid_event, u.create2.vendor) == 264);
static_assert(offsetof(uhid_event, u.create2.product) == 268);
static_assert(offsetof(uhid_event, u.create2.version) == 272);
static_assert(offsetof(uhid_event, u.create2.country) == 276);
static_assert(offsetof(uhid_event, u.create2.rd_data) == 280);

static_assert(offsetof(uhid_event, u.input2.size) == 4);
static_assert(offsetof(uhid_event, u.input2.data) == 6);

static_assert(offsetof(uhid_event, u.get_report_reply.id) == 4);
static_assert(offsetof(uhid_event, u.get_report_reply.err) == 8);
static_assert(offsetof(uhid_event, u.get_report_reply.size) == 10);
static_assert(offsetof(uhid_event, u.get_report_reply.data) == 12);

static_assert(offsetof(uhid_event, u.set_report_reply.id) == 4);
static_assert(offsetof(uhid_event, u.set_report_reply.err) == 8);

static_assert(offsetof(uhid_event, u.start.dev_flags) == 4);

static_assert(offsetof(uhid_event, u.output.data) == 4);
static_assert(offsetof(uhid_event, u.output.size) == 4100);
static_assert(offsetof(uhid_event, u.output.rtype) == 4102);

static_assert(offsetof(uhid_event, u.get_report.id) == 4);
static_assert(offsetof(uhid_event, u.get_report.rnum) == 8);
static_assert(offsetof(uhid_event, u.get_report.rtype) == 9);

static_assert(offsetof(uhid_event, u.set_report.id) == 4);
static_assert(offsetof(uhid_event, u.set_report.rnum) == 8);
static_assert(offsetof(uhid_event, u.set_report.rtype) == 9);
static_assert(offsetof(uhid_event, u.set_report.size) == 10);
static_assert(offsetof(uhid_event, u.set_report.data) == 12);

}  // namespace qv_hid::linux::linux_uhid_bindings
