/*
 * Converts kernel output events into the library's own events and writes each one as JSON text
 * appended to a string. Event::from maps each kernel alternative one to one and drops the first
 * byte of an output report's data. write_json then emits a quoted name for the plain events, or an
 * object holding a decimal byte array for output data, built from a compile-time table of digit
 * texts.
 */
#include "qv-hid/src/lib.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qv_hid {

namespace {

// Depends on T, so the static_assert below fires only for an alternative that is left unhandled,
// not on every instantiation.
template <class>
[[maybe_unused]] inline constexpr bool kAlwaysFalse = false;

// Decimal text of every byte value, built once at compile time: the writer
// appends a table entry per byte instead of dividing.
struct ByteText {
  std::array<char, 3> digits;
  std::uint8_t length;
};

// For example, 207 is stored as the digits '2','0','7' with length 3, and 7 as '7' with length 1;
// unused digit slots stay zero.
constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    ByteText& text = table[value];
    if (value >= 100) {
      text.digits = {static_cast<char>('0' + value / 100), static_cast<char>('0' + value / 10 % 10),
                     static_cast<char>('0' + value % 10)};
      text.length = 3;
    } else if (value >= 10) {
      text.digits = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10), 0};
      text.length = 2;
    } else {
      text.digits = {static_cast<char>('0' + value), 0, 0};
      text.length = 1;
    }
  }
  return table;
}();

void write_output(const std::vector<std::uint8_t>& data, std::string& out) {
  constexpr std::string_view kOpen = "{\"Output\":{\"data\":[";
  constexpr std::string_view kClose = "]}}";
  // The string is first grown to the upper bound so that digits can be written through a raw
  // pointer, then shrunk to what was written: data {7, 200} reserves 8 digit bytes but uses 5,
  // giving [7,200].
  const std::size_t start = out.size();
  // Room for the longest text: three digits and a comma per byte.
  out.resize(start + kOpen.size() + data.size() * 4 + kClose.size());
  char* at = out.data() + start;
  at = std::copy(kOpen.begin(), kOpen.end(), at);
  bool first = true;
  for (const std::uint8_t byte : data) {
    if (!first) {
      *at++ = ',';
    }
    first = false;
    const ByteText& text = kByteTexts[byte];
    at = std::copy_n(text.digits.data(), text.length, at);
  }
  at = std::copy(kClose.begin(), kClose.end(), at);
  // Trims the unused tail of the worst-case size; content before start is left untouched.
  out.resize(static_cast<std::size_t>(at - out.data()));
}

}  // namespace

Event Event::from(linux::codec::OutputEvent event) {
  using linux::codec::OutputEvent;
  return std::visit(
      [](auto&& kernel_event) noexcept -> Event {
        using T = std::decay_t<decltype(kernel_event)>;
        if constexpr (std::is_same_v<T, OutputEvent::Start>) {
          return Event{Start{}};
        } else if constexpr (std::is_same_v<T, OutputEvent::Stop>) {
          return Event{Stop{}};
        } else if constexpr (std::is_same_v<T, OutputEvent::Open>) {
          return Event{Open{}};
        } else if constexpr (std::is_same_v<T, OutputEvent::Close>) {
          return Event{Close{}};
        } else if constexpr (std::is_same_v<T, OutputEvent::Output>) {
          // The first byte of the kernel's output data is removed here, so only the remaining
          // bytes reach the JSON array; empty data stays empty.
          std::vector<std::uint8_t> data = std::move(kernel_event.data);
          if (!data.empty()) {
            data.erase(data.begin());
          }
          return Event{Output{std::move(data)}};
        } else if constexpr (std::is_same_v<T, OutputEvent::GetReport>) {
          return Event{GetReport{}};
        } else if constexpr (std::is_same_v<T, OutputEvent::SetReport>) {
          return Event{SetReport{}};
        } else {
          static_assert(kAlwaysFalse<T>, "every kernel event has a conversion");
        }
      },
      std::move(event.value));
}

// Appends instead of overwriting, so a caller can put bytes such as a length prefix in front
// before calling.
void write_json(const Event& event, std::string& out) {
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Event::Start>) {
          out += "\"Start\"";
        } else if constexpr (std::is_same_v<T, Event::Stop>) {
          out += "\"Stop\"";
        } else if constexpr (std::is_same_v<T, Event::Open>) {
          out += "\"Open\"";
        } else if constexpr (std::is_same_v<T, Event::Close>) {
          out += "\"Close\"";
        } else if constexpr (std::is_same_v<T, Event::Output>) {
          write_output(variant.data, out);
        } else if constexpr (std::is_same_v<T, Event::GetReport>) {
          out += "\"GetReport\"";
        } else if constexpr (std::is_same_v<T, Event::SetReport>) {
          out += "\"SetReport\"";
        } else {
          static_assert(kAlwaysFalse<T>, "every event has a JSON text");
        }
      },
      event.value);
}

}  // namespace qv_hid
