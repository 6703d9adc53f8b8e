// Costs on the relay's path: encoding an input record, decoding an output
// record, and converting a 64-byte output event to its JSON text.

#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "qv-hid/src/lib.hpp"
#include "qv-hid/src/linux/codec.hpp"

namespace {

using namespace qv_hid::linux;
namespace lub = qv_hid::linux::linux_uhid_bindings;

void EncodeInput64(benchmark::State& state) {
  std::vector<std::uint8_t> report(64);
  // Report bytes 0 to 63; the record is reused, and both results go to DoNotOptimize so the encode
  // is not removed.
  std::iota(report.begin(), report.end(), std::uint8_t{0});
  lub::uhid_event record;
  for (auto _ : state) {
    auto encoded = codec::encode(codec::InputEvent{codec::InputEvent::Input{report}}, record);
    benchmark::DoNotOptimize(encoded);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(EncodeInput64);

lub::uhid_event output_record() {
  lub::uhid_event record{};
  record.type = lub::UHID_OUTPUT;
  // 65 bytes: the report number ahead of 64 data bytes, as the kernel delivers them; i * 3 reaches
  // at most 192, within a byte.
  record.u.output.size = 65;
  record.u.output.rtype = lub::UHID_OUTPUT_REPORT;
  for (std::size_t i = 0; i < 65; ++i) {
    record.u.output.data[i] = static_cast<std::uint8_t>(i * 3);
  }
  return record;
}

void DecodeOutput65(benchmark::State& state) {
  const lub::uhid_event record = output_record();
  for (auto _ : state) {
    // The same constant record is decoded on each iteration, so only decoding is timed.
    auto decoded = codec::decode(record);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(DecodeOutput65);

// The bridge's per-event work after the read: decode, convert, write JSON
// into a reused frame buffer.
void OutputEventToJson64(benchmark::State& state) {
  const lub::uhid_event record = output_record();
  std::string frame;
  for (auto _ : state) {
    auto decoded = codec::decode(record);
    const qv_hid::Event event = qv_hid::Event::from(std::move(*decoded));
    // The frame starts with one zero byte, where a frame's length byte goes, before the JSON text.
    frame.assign(1, '\0');
    qv_hid::write_json(event, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(OutputEventToJson64);

void WriteJsonOnly64(benchmark::State& state) {
  std::vector<std::uint8_t> data(64);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 3 + 1);
  }
  // The event is built once outside the loop, so the loop times write_json alone; clearing text
  // each time keeps the output from growing.
  const qv_hid::Event event{qv_hid::Event::Output{data}};
  std::string text;
  for (auto _ : state) {
    text.clear();
    qv_hid::write_json(event, text);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(WriteJsonOnly64);

}  // namespace
