/*
 * Translates between the helper's request and event variants and the kernel's packed uhid record.
 * `encode` works in two passes. A first visit over the variant only checks that each
 * variable-length value fits its fixed field. Only when every check passes does it zero the record
 * and fill the fields of the chosen alternative, so a refused request leaves the caller's record
 * as it was. `decode` copies the type word and the fields it needs into locals, validates report
 * types and builds either an OutputEvent or a StreamError. Neither function keeps state between
 * calls.
 */
#include "qv-hid/src/linux/codec.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace qv_hid::linux::codec {

namespace lub = linux_uhid_bindings;

namespace {

// Depends on T, so the static_assert in encode's last branch fires only when a variant alternative
// actually reaches that branch, not on every instantiation.
template <class>
[[maybe_unused]] inline constexpr bool kAlwaysFalse = false;

// Both size refusals in encode share this error, whose kind is InvalidInput.
qv_log::IoError too_long() noexcept {
  return qv_log::IoError::with_message(qv_log::ErrorKind::InvalidInput,
                                       "value does not fit its uhid record field");
}

// Copies `bytes` to the start of a field that is already zero; the caller has
// checked that they fit. No terminating zero is added.
void copy_into(std::uint8_t* field, std::span<const std::uint8_t> bytes) noexcept {
  // An empty string or vector may have a null data pointer, and memcpy with a null pointer is
  // undefined even for zero bytes, so empty values skip the copy and their field stays zero.
  if (!bytes.empty()) {
    std::memcpy(field, bytes.data(), bytes.size());
  }
}

// Reinterprets the characters as bytes without copying; the view is valid only while the string it
// views is alive.
std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each limit equals the field's size, so a value exactly that long is accepted and fills the field
// with no terminating zero: a 128-byte name fits, a 129-byte one does not.
bool fits_create(const CreateParams& params) noexcept {
  return params.name.size() <= sizeof(lub::uhid_create2_req::name) &&
         params.phys.size() <= sizeof(lub::uhid_create2_req::phys) &&
         params.uniq.size() <= sizeof(lub::uhid_create2_req::uniq) &&
         params.rd_data.size() <= lub::HID_MAX_DESCRIPTOR_SIZE;
}

// The first `size` bytes of a data area, with `size` cut to the area.
std::vector<std::uint8_t> data_prefix(const std::uint8_t* area, std::uint16_t size) {
  // A size of 65 gives 65 bytes, 0 gives an empty vector, and 0xFFFF gives 4096; the vector copies
  // the bytes, so the result never refers into the record.
  const std::size_t length = std::min<std::size_t>(size, lub::UHID_DATA_MAX);
  return {area, area + length};
}

}  // namespace

std::expected<void, qv_log::IoError> encode(const InputEvent& event, uhid_event& record) {
  // This pass reads the request only; `record` is not touched until the whole request is known to
  // fit.
  const bool fits = std::visit(
      [](const auto& request) noexcept {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, InputEvent::Create>) {
          return fits_create(request.params);
        } else if constexpr (std::is_same_v<T, InputEvent::Input> ||
                             std::is_same_v<T, InputEvent::GetReportReply>) {
          // Input and GetReportReply carry report bytes for the 4096-byte data area; Destroy and
          // SetReportReply have no variable-length part.
          return request.data.size() <= lub::UHID_DATA_MAX;
        } else {
          return true;
        }
      },
      event.value);
  if (!fits) {
    return std::unexpected(too_long());
  }

  // Zero the whole record: every field starts out zero-filled, and bytes the
  // request does not use never carry stale memory to the kernel.
  std::memset(&record, 0, sizeof record);
  std::visit(
      [&record](const auto& request) noexcept {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, InputEvent::Create>) {
          const CreateParams& params = request.params;
          record.type = lub::UHID_CREATE2;
          copy_into(record.u.create2.name, bytes_of(params.name));
          copy_into(record.u.create2.phys, bytes_of(params.phys));
          copy_into(record.u.create2.uniq, bytes_of(params.uniq));
          // The cast cannot truncate: fits_create bounded rd_data at 4096, and rd_size tells the
          // kernel how many descriptor bytes are meaningful.
          record.u.create2.rd_size = static_cast<std::uint16_t>(params.rd_data.size());
          record.u.create2.bus = static_cast<std::uint16_t>(params.bus);
          record.u.create2.vendor = params.vendor;
          record.u.create2.product = params.product;
          record.u.create2.version = params.version;
          record.u.create2.country = params.country;
          copy_into(record.u.create2.rd_data, params.rd_data);
        } else if constexpr (std::is_same_v<T, InputEvent::Destroy>) {
          // Destroy carries only its type; every other byte stays zero from the memset.
          record.type = lub::UHID_DESTROY;
        } else if constexpr (std::is_same_v<T, InputEvent::Input>) {
          record.type = lub::UHID_INPUT2;
          // Size was checked against 4096 in the first pass, so it fits 16 bits.
          record.u.input2.size = static_cast<std::uint16_t>(request.data.size());
          copy_into(record.u.input2.data, request.data);
        } else if constexpr (std::is_same_v<T, InputEvent::GetReportReply>) {
          record.type = lub::UHID_GET_REPORT_REPLY;
          record.u.get_report_reply.id = request.id;
          record.u.get_report_reply.err = request.err;
          record.u.get_report_reply.size = static_cast<std::uint16_t>(request.data.size());
          copy_into(record.u.get_report_reply.data, request.data);
        } else if constexpr (std::is_same_v<T, InputEvent::SetReportReply>) {
          record.type = lub::UHID_SET_REPORT_REPLY;
          record.u.set_report_reply.id = request.id;
          record.u.set_report_reply.err = request.err;
        } else {
          // An alternative added to InputEvent without a branch here stops compilation.
          static_assert(kAlwaysFalse<T>, "every request has an encoding");
        }
      },
      event.value);
  return {};
}

std::expected<OutputEvent, StreamError> decode(const uhid_event& record) {
  // Packed fields are copied out before use; none is bound to a reference.
  const std::uint32_t type = record.type;
  switch (type) {
    case lub::UHID_START: {
      const std::uint64_t flags = record.u.start.dev_flags;
      // Keeps only bits 0 to 2 of the 64-bit flag word: 0xFF gives 7, and 1 << 32 gives 0, because
      // the mask drops higher bits before the narrowing.
      return OutputEvent{OutputEvent::Start{static_cast<std::uint32_t>(flags & 0x7U)}};
    }
    case lub::UHID_STOP:
      return OutputEvent{OutputEvent::Stop{}};
    case lub::UHID_OPEN:
      return OutputEvent{OutputEvent::Open{}};
    case lub::UHID_CLOSE:
      return OutputEvent{OutputEvent::Close{}};
    case lub::UHID_OUTPUT: {
      const std::uint8_t rtype = record.u.output.rtype;
      // Output records must carry output reports; feature (0) and input (2) are NotOutputReport,
      // and any other value besides 1 is InvalidReportType.
      if (rtype == lub::UHID_FEATURE_REPORT || rtype == lub::UHID_INPUT_REPORT) {
        return std::unexpected(StreamError{StreamError::NotOutputReport{}});
      }
      if (rtype != lub::UHID_OUTPUT_REPORT) {
        return std::unexpected(StreamError{StreamError::InvalidReportType{rtype}});
      }
      // The report number stays as the first data byte.
      return OutputEvent{
          OutputEvent::Output{data_prefix(record.u.output.data, record.u.output.size)}};
    }
    case lub::UHID_GET_REPORT: {
      const std::uint8_t rtype = record.u.get_report.rtype;
      // Report types run from 0 to 2, so anything above 2 is refused; below that the cast maps 0,
      // 1 and 2 to Feature, Output and Input.
      if (rtype > lub::UHID_INPUT_REPORT) {
        return std::unexpected(StreamError{StreamError::InvalidReportType{rtype}});
      }
      return OutputEvent{OutputEvent::GetReport{record.u.get_report.id, record.u.get_report.rnum,
                                                static_cast<ReportType>(rtype)}};
    }
    case lub::UHID_SET_REPORT: {
      const std::uint8_t rtype = record.u.set_report.rtype;
      if (rtype > lub::UHID_INPUT_REPORT) {
        return std::unexpected(StreamError{StreamError::InvalidReportType{rtype}});
      }
      // The set-report data is bounded by data_prefix like an output report.
      return OutputEvent{OutputEvent::SetReport{
          record.u.set_report.id, record.u.set_report.rnum, static_cast<ReportType>(rtype),
          data_prefix(record.u.set_report.data, record.u.set_report.size)}};
    }
    // Legacy types, the request types the helper itself writes, and unknown values all end here,
    // carrying the raw type.
    default:
      return std::unexpected(StreamError{StreamError::UnsupportedEventType{type}});
  }
}

}  // namespace qv_hid::linux::codec
