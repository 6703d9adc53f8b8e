#pragma once

// Conversions between the helper's requests and events and the kernel's
// 4380-byte uhid record.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qv-hid/src/linux/linux_uhid_bindings.hpp"
#include "qv-log/src/loggable.hpp"

namespace qv_hid::linux::codec {

using linux_uhid_bindings::uhid_event;

/// Bus type numbers of the kernel's input header; every one is below 32.
enum class Bus : std::uint16_t {
  PCI = 0x01,
  ISAPNP = 0x02,
  USB = 0x03,
  HIL = 0x04,
  BLUETOOTH = 0x05,
  VIRTUAL = 0x06,
  ISA = 0x10,
  I8042 = 0x11,
  XTKBD = 0x12,
  RS232 = 0x13,
  GAMEPORT = 0x14,
  PARPORT = 0x15,
  AMIGA = 0x16,
  ADB = 0x17,
  I2C = 0x18,
  HOST = 0x19,
  GSC = 0x1A,
  ATARI = 0x1B,
  SPI = 0x1C,
  RMI = 0x1D,
  CEC = 0x1E,
  INTEL_ISHTP = 0x1F,
};

/// What a device is created with.
struct CreateParams {
  std::string name;                   // at most 128 bytes
  std::string phys;                   // at most 64 bytes
  std::string uniq;                   // at most 64 bytes
  std::vector<std::uint8_t> rd_data;  // at most 4096 bytes
  Bus bus;
  std::uint32_t vendor;
  std::uint32_t product;
  std::uint32_t version;
  std::uint32_t country;
};

/// The kernel's report type numbers.
enum class ReportType : std::uint8_t { Feature = 0, Output = 1, Input = 2 };

/// A request to the kernel.
struct InputEvent {
  struct Create {
    CreateParams params;
  };
  struct Destroy {};
  /// The report bytes are the caller's; the record refers to them only while
  /// it is being encoded.
  struct Input {
    std::span<const std::uint8_t> data;
  };
  struct GetReportReply {
    std::uint32_t id;
    std::uint16_t err;
    std::vector<std::uint8_t> data;
  };
  struct SetReportReply {
    std::uint32_t id;
    std::uint16_t err;
  };

  std::variant<Create, Destroy, Input, GetReportReply, SetReportReply> value;
};

/// An event from the kernel.
struct OutputEvent {
  struct Start {
    std::uint32_t dev_flags;  // bits 0 to 2 of the kernel's flag word
    friend bool operator==(const Start&, const Start&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Open {
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };
  /// The output report as the kernel delivered it, report number first.
  struct Output {
    std::vector<std::uint8_t> data;
    friend bool operator==(const Output&, const Output&) = default;
  };
  struct GetReport {
    std::uint32_t id;
    std::uint8_t report_number;
    ReportType report_type;
    friend bool operator==(const GetReport&, const GetReport&) = default;
  };
  struct SetReport {
    std::uint32_t id;
    std::uint8_t report_number;
    ReportType report_type;
    std::vector<std::uint8_t> data;
    friend bool operator==(const SetReport&, const SetReport&) = default;
  };

  std::variant<Start, Stop, Open, Close, Output, GetReport, SetReport> value;
  friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};

/// Why reading an event failed.
struct StreamError {
  /// Reading the record from the device failed.
  struct Io {
    qv_log::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  /// The record's type is not one the kernel sends.
  struct UnsupportedEventType {
    std::uint32_t type;
    friend bool operator==(const UnsupportedEventType&, const UnsupportedEventType&) = default;
  };
  /// An output, get-report or set-report record with a report type above 2.
  struct InvalidReportType {
    std::uint8_t rtype;
    friend bool operator==(const InvalidReportType&, const InvalidReportType&) = default;
  };
  /// An output record that carries a feature or input report.
  struct NotOutputReport {
    friend bool operator==(const NotOutputReport&, const NotOutputReport&) = default;
  };

  std::variant<Io, UnsupportedEventType, InvalidReportType, NotOutputReport> value;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

/// Encodes `event` into `record` without allocating. A value longer than its
/// record field (name over 128 bytes, phys or uniq over 64, descriptor or
/// report over 4096) is refused with an InvalidInput error before anything is
/// written; bytes after the last field of a request are left zero.
[[nodiscard]] std::expected<void, qv_log::IoError> encode(const InputEvent& event,
                                                          uhid_event& record);

/// Decodes a record from the kernel. A `size` above the 4096-byte data area
/// (which the kernel never sends) is cut to the area, so no read goes past it.
[[nodiscard]] std::expected<OutputEvent, StreamError> decode(const uhid_event& record);

}  // namespace qv_hid::linux::codec
