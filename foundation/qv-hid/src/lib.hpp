#pragma once

// The device event as the parent program receives it, and its JSON text.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "qv-hid/src/linux/codec.hpp"

namespace qv_hid {

struct Event {
  struct Start {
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
  /// An output report without its report number.
  struct Output {
    std::vector<std::uint8_t> data;
    friend bool operator==(const Output&, const Output&) = default;
  };
  struct GetReport {
    friend bool operator==(const GetReport&, const GetReport&) = default;
  };
  struct SetReport {
    friend bool operator==(const SetReport&, const SetReport&) = default;
  };

  std::variant<Start, Stop, Open, Close, Output, GetReport, SetReport> value;
  friend bool operator==(const Event&, const Event&) = default;

  /// Converts a kernel event, consuming it: the flags and the requests' fields
  /// are dropped, and an output report loses its first byte (the report
  /// number) in place, keeping its storage. An empty report stays empty.
  [[nodiscard]] static Event from(linux::codec::OutputEvent event);
};

/// Appends the compact JSON text of `event` to `out`: the quoted variant name,
/// or {"Output":{"data":[...]}} with each byte in decimal. ASCII only.
void write_json(const Event& event, std::string& out);

}  // namespace qv_hid
