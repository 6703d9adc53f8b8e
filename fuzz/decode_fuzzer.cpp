// Arbitrary kernel records through the decoder and the event conversion.
// The record lives in a heap block of exactly its size, so a read past it is
// caught by AddressSanitizer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/json_forms.hpp"
#include "qv-hid/src/lib.hpp"
#include "qv-hid/src/linux/codec.hpp"

namespace {
namespace lub = qv_hid::linux::linux_uhid_bindings;
using qv_hid::linux::codec::OutputEvent;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = std::make_unique<lub::uhid_event>();
  std::memcpy(record.get(), data, std::min(size, sizeof(lub::uhid_event)));

  auto decoded = qv_hid::linux::codec::decode(*record);
  if (!decoded) {
    return 0;
  }
  if (const auto* output = std::get_if<OutputEvent::Output>(&decoded->value)) {
    if (output->data.size() > lub::UHID_DATA_MAX) {
      std::abort();
    }
  }
  if (const auto* set_report = std::get_if<OutputEvent::SetReport>(&decoded->value)) {
    if (set_report->data.size() > lub::UHID_DATA_MAX) {
      std::abort();
    }
  }
  const qv_hid::Event event = qv_hid::Event::from(std::move(*decoded));
  std::string text;
  qv_hid::write_json(event, text);
  if (!fuzz::is_event_json(text)) {
    std::abort();
  }
  return 0;
}
