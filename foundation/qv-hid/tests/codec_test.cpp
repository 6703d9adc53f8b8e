/*
 * Checks encode and decode against the uhid record byte by byte, reading and writing at fixed
 * offsets through RawRecord rather than through field names, so a layout slip in the codec would
 * show. Encoding tests prefill the record with 0xAA: zeros then prove the memset ran, and
 * untouched 0xAA bytes prove that a refusal wrote nothing. Decoding tests place raw values at
 * offsets and compare the decoded variant or StreamError with ==. Each test builds its own
 * RawRecord; no state is shared between tests.
 */
#include "qv-hid/src/linux/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace qv_hid::linux::codec;
namespace lub = qv_hid::linux::linux_uhid_bindings;

using Bytes = std::vector<std::uint8_t>;

// The record as raw bytes, for checks by offset.
class RawRecord {
 public:
  // 0xAA differs from the zero fill, so encode's zeroing, and a refused encode's silence, are both
  // visible.
  RawRecord() { fill(0xAA); }
  void fill(std::uint8_t value) { std::memset(&record_, value, sizeof record_); }
  lub::uhid_event& record() { return record_; }
  [[nodiscard]] const std::uint8_t* bytes() const {
    return reinterpret_cast<const std::uint8_t*>(&record_);
  }
  // memcpy sidesteps unaligned and type-punned access into the packed record; values use host byte
  // order, as the codec writes them.
  template <class T>
  [[nodiscard]] T at(std::size_t offset) const {
    T value;
    std::memcpy(&value, bytes() + offset, sizeof value);
    return value;
  }
  template <class T>
  void put(std::size_t offset, T value) {
    // Writes the raw bytes of `value` at `offset`, bypassing the packed field layout.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&record_) + offset, &value, sizeof value);
  }
  // Checks the half-open range [from, to); `to` may be 4380, the end of the record.
  [[nodiscard]] bool all_zero(std::size_t from, std::size_t to) const {
    return std::all_of(bytes() + from, bytes() + to, [](std::uint8_t b) { return b == 0; });
  }

 private:
  lub::uhid_event record_{};
};

// The empty phys exercises the zero-length copy, and the distinct values let each field be told
// apart at its offset.
CreateParams sample_params() {
  return CreateParams{
      .name = "Brindle-HID",
      .phys = "",
      .uniq = "serial-1",
      .rd_data = {0x06, 0xD0, 0xF1},
      .bus = Bus::USB,
      .vendor = 0x2498,
      .product = 0x1881,
      .version = 7,
      .country = 9,
  };
}

// The list names all 22 enumerators by hand, so a new Bus value has to be added here to be checked
// against the 16-bit field.
TEST(Bus, EveryNumberIsBelow32) {
  for (const Bus bus :
       {Bus::PCI,   Bus::ISAPNP, Bus::USB,   Bus::HIL,        Bus::BLUETOOTH, Bus::VIRTUAL,
        Bus::ISA,   Bus::I8042,  Bus::XTKBD, Bus::RS232,      Bus::GAMEPORT,  Bus::PARPORT,
        Bus::AMIGA, Bus::ADB,    Bus::I2C,   Bus::HOST,       Bus::GSC,       Bus::ATARI,
        Bus::SPI,   Bus::RMI,    Bus::CEC,   Bus::INTEL_ISHTP}) {
    EXPECT_LT(static_cast<unsigned>(bus), 32U);
  }
  EXPECT_EQ(static_cast<unsigned>(Bus::USB), 3U);
}

TEST(EncodeCreate, FieldsAtTheirOffsets) {
  RawRecord raw;
  ASSERT_TRUE(encode(InputEvent{InputEvent::Create{sample_params()}}, raw.record()));
  // Type 11 is UHID_CREATE2.
  EXPECT_EQ(raw.at<std::uint32_t>(0), 11U);
  EXPECT_EQ(std::memcmp(raw.bytes() + 4, "Brindle-HID", 11), 0);
  // The name's 11 bytes end at 15; the rest of its field up to phys at 132 must be zero.
  EXPECT_TRUE(raw.all_zero(4 + 11, 132));
  EXPECT_TRUE(raw.all_zero(132, 196)) << "an empty phys leaves its 64 bytes zero";
  EXPECT_EQ(std::memcmp(raw.bytes() + 196, "serial-1", 8), 0);
  EXPECT_TRUE(raw.all_zero(196 + 8, 260));
  // rd_size is 3 for the three descriptor bytes, and bus is also 3 because USB is 3.
  EXPECT_EQ(raw.at<std::uint16_t>(260), 3U);
  EXPECT_EQ(raw.at<std::uint16_t>(262), 3U);
  EXPECT_EQ(raw.at<std::uint32_t>(264), 0x2498U);
  EXPECT_EQ(raw.at<std::uint32_t>(268), 0x1881U);
  EXPECT_EQ(raw.at<std::uint32_t>(272), 7U);
  EXPECT_EQ(raw.at<std::uint32_t>(276), 9U);
  EXPECT_EQ(raw.bytes()[280], 0x06);
  EXPECT_EQ(raw.bytes()[281], 0xD0);
  EXPECT_EQ(raw.bytes()[282], 0xF1);
  // Offset 283 is just past the three descriptor bytes at 280; everything from there to the end of
  // the record stays zero.
  EXPECT_TRUE(raw.all_zero(283, 4380));
}

TEST(EncodeCreate, NameOfExactly128BytesFillsTheFieldWithoutTerminator) {
  CreateParams params = sample_params();
  params.name = std::string(128, 'n');
  RawRecord raw;
  ASSERT_TRUE(encode(InputEvent{InputEvent::Create{params}}, raw.record()));
  // The name fills all 128 bytes with no terminating zero, and phys at 132 is still zero because
  // phys is empty.
  EXPECT_TRUE(std::all_of(raw.bytes() + 4, raw.bytes() + 132, [](auto b) { return b == 'n'; }));
  EXPECT_TRUE(raw.all_zero(132, 196));
}

TEST(EncodeCreate, ValuesBeyondTheirFieldsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    void (*grow)(CreateParams&);
  };
  // Each case exceeds exactly one limit by one byte.
  const Case cases[] = {
      {"name over 128", [](CreateParams& p) { p.name = std::string(129, 'n'); }},
      {"phys over 64", [](CreateParams& p) { p.phys = std::string(65, 'p'); }},
      {"uniq over 64", [](CreateParams& p) { p.uniq = std::string(65, 'u'); }},
      {"descriptor over 4096", [](CreateParams& p) { p.rd_data.assign(4097, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CreateParams params = sample_params();
    c.grow(params);
    RawRecord raw;
    const auto result = encode(InputEvent{InputEvent::Create{params}}, raw.record());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), qv_log::ErrorKind::InvalidInput);
    // Every byte still 0xAA shows that the check runs before the memset.
    EXPECT_TRUE(std::all_of(raw.bytes(), raw.bytes() + 4380, [](auto b) { return b == 0xAA; }))
        << "the record must be untouched";
  }
  // The limits themselves are accepted.
  CreateParams params = sample_params();
  // Values exactly at each limit are accepted.
  params.phys = std::string(64, 'p');
  params.uniq = std::string(64, 'u');
  params.rd_data.assign(4096, 1);
  RawRecord raw;
  ASSERT_TRUE(encode(InputEvent{InputEvent::Create{params}}, raw.record()));
  EXPECT_EQ(raw.at<std::uint16_t>(260), 4096U);
  // The last descriptor byte sits at offset 4375, inside the 4380-byte record.
  EXPECT_EQ(raw.bytes()[280 + 4095], 1);
}

TEST(EncodeDestroy, TypeThenZeros) {
  RawRecord raw;
  ASSERT_TRUE(encode(InputEvent{InputEvent::Destroy{}}, raw.record()));
  // Type 1 is UHID_DESTROY.
  EXPECT_EQ(raw.at<std::uint32_t>(0), 1U);
  EXPECT_TRUE(raw.all_zero(4, 4380));
}

TEST(EncodeInput, SizeAndDataForSeveralLengths) {
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{255}, std::size_t{4096}}) {
    SCOPED_TRACE(length);
    Bytes report(length);
    // Non-zero values prove the bytes were copied rather than left zero by the memset; the uint8_t
    // counter wraps past 255 in the 4096-byte case.
    std::iota(report.begin(), report.end(), std::uint8_t{1});
    RawRecord raw;
    ASSERT_TRUE(encode(InputEvent{InputEvent::Input{report}}, raw.record()));
    EXPECT_EQ(raw.at<std::uint32_t>(0), 12U);
    // Offset 4 is input2.size and the data starts at 6; for length 0, everything from 6 onward
    // stays zero.
    EXPECT_EQ(raw.at<std::uint16_t>(4), length);
    EXPECT_TRUE(std::equal(report.begin(), report.end(), raw.bytes() + 6));
    EXPECT_TRUE(raw.all_zero(6 + length, 4380));
  }
}

TEST(EncodeInput, ReportOver4096IsRefused) {
  const Bytes report(4097, 1);
  RawRecord raw;
  const auto result = encode(InputEvent{InputEvent::Input{report}}, raw.record());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), qv_log::ErrorKind::InvalidInput);
  // The type word still holds 0xAA, so the refusal wrote nothing.
  EXPECT_EQ(raw.bytes()[0], 0xAA);
}

TEST(EncodeReplies, GetAndSetReportReplies) {
  RawRecord raw;
  ASSERT_TRUE(
      encode(InputEvent{InputEvent::GetReportReply{0x01020304, 5, Bytes{9, 8, 7}}}, raw.record()));
  // Type 10 is GET_REPORT_REPLY; id is at 4, err at 8, size at 10 and data at 12, so byte 14 is
  // the third data byte.
  EXPECT_EQ(raw.at<std::uint32_t>(0), 10U);
  EXPECT_EQ(raw.at<std::uint32_t>(4), 0x01020304U);
  EXPECT_EQ(raw.at<std::uint16_t>(8), 5U);
  EXPECT_EQ(raw.at<std::uint16_t>(10), 3U);
  EXPECT_EQ(raw.bytes()[12], 9);
  EXPECT_EQ(raw.bytes()[14], 7);
  // Offset 15 is 12 plus the three data bytes.
  EXPECT_TRUE(raw.all_zero(15, 4380));

  const auto too_long =
      encode(InputEvent{InputEvent::GetReportReply{1, 0, Bytes(4097, 1)}}, raw.record());
  EXPECT_FALSE(too_long);

  // The refused encode left `raw` as the previous encode wrote it, so the record is refilled
  // before the next case.
  raw.fill(0xAA);
  ASSERT_TRUE(encode(InputEvent{InputEvent::SetReportReply{77, 2}}, raw.record()));
  EXPECT_EQ(raw.at<std::uint32_t>(0), 14U);
  EXPECT_EQ(raw.at<std::uint32_t>(4), 77U);
  EXPECT_EQ(raw.at<std::uint16_t>(8), 2U);
  // The 4-byte id and 2-byte err end at offset 10.
  EXPECT_TRUE(raw.all_zero(10, 4380));
}

TEST(Decode, EventsWithoutData) {
  struct Case {
    std::uint32_t type;
    std::uint64_t flags;
    OutputEvent expected;
  };
  // 0xFF shows that the mask keeps only bits 0 to 2, 1 << 32 shows that bits above 31 vanish, and
  // 0b101 keeps its pattern; Stop, Open and Close ignore the flag word.
  const Case cases[] = {
      {2, 0, OutputEvent{OutputEvent::Start{0}}},
      {2, 0xFF, OutputEvent{OutputEvent::Start{7}}},
      {2, 1ULL << 32, OutputEvent{OutputEvent::Start{0}}},
      {2, 0b101, OutputEvent{OutputEvent::Start{5}}},
      {3, 0, OutputEvent{OutputEvent::Stop{}}},
      {4, 0, OutputEvent{OutputEvent::Open{}}},
      {5, 0, OutputEvent{OutputEvent::Close{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    RawRecord raw;
    raw.put<std::uint32_t>(0, c.type);
    raw.put<std::uint64_t>(4, c.flags);
    const auto decoded = decode(raw.record());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(Decode, OutputReports) {
  RawRecord raw;
  raw.put<std::uint32_t>(0, 6);
  for (std::size_t i = 0; i < 65; ++i) {
    // Data bytes are 0 to 64 at the output data offset, with size at 4100 and rtype 1 (an output
    // report) at 4102.
    raw.put<std::uint8_t>(4 + i, static_cast<std::uint8_t>(i));
  }
  raw.put<std::uint16_t>(4100, 65);
  raw.put<std::uint8_t>(4102, 1);
  const auto decoded = decode(raw.record());
  ASSERT_TRUE(decoded);
  const auto& output = std::get<OutputEvent::Output>(decoded->value);
  ASSERT_EQ(output.data.size(), 65U);
  EXPECT_EQ(output.data.front(), 0) << "the report number stays first";
  EXPECT_EQ(output.data.back(), 64);

  // Size 0, with rtype still 1, gives an empty report, not an error.
  raw.put<std::uint16_t>(4100, 0);
  const auto empty = decode(raw.record());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<OutputEvent::Output>(empty->value).data.empty());
}

TEST(Decode, SizeBeyondTheDataAreaIsCutToIt) {
  RawRecord raw;
  raw.put<std::uint32_t>(0, 6);
  // 0xFFFF would run past the 4096-byte data area.
  raw.put<std::uint16_t>(4100, 0xFFFF);
  raw.put<std::uint8_t>(4102, 1);
  const auto output = decode(raw.record());
  ASSERT_TRUE(output);
  EXPECT_EQ(std::get<OutputEvent::Output>(output->value).data.size(), 4096U);

  raw.fill(0);
  raw.put<std::uint32_t>(0, 13);
  // Set-report size sits at 10; rtype at 9 stays 0 (feature), which is valid.
  raw.put<std::uint16_t>(10, 0xFFFF);
  const auto set_report = decode(raw.record());
  ASSERT_TRUE(set_report);
  EXPECT_EQ(std::get<OutputEvent::SetReport>(set_report->value).data.size(), 4096U);
}

TEST(Decode, ReportRequests) {
  RawRecord raw;
  raw.put<std::uint32_t>(0, 9);
  raw.put<std::uint32_t>(4, 0xDEADBEEF);
  // rnum 3 is at offset 8 and rtype 2 (Input) at 9.
  raw.put<std::uint8_t>(8, 3);
  raw.put<std::uint8_t>(9, 2);
  auto decoded = decode(raw.record());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (OutputEvent{OutputEvent::GetReport{0xDEADBEEF, 3, ReportType::Input}}));

  raw.fill(0);
  raw.put<std::uint32_t>(0, 13);
  raw.put<std::uint32_t>(4, 42);
  // rnum 1 with rtype 0 decodes as a Feature set-report.
  raw.put<std::uint8_t>(8, 1);
  raw.put<std::uint8_t>(9, 0);
  raw.put<std::uint16_t>(10, 2);
  raw.put<std::uint8_t>(12, 0x55);
  raw.put<std::uint8_t>(13, 0x66);
  decoded = decode(raw.record());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded,
            (OutputEvent{OutputEvent::SetReport{42, 1, ReportType::Feature, Bytes{0x55, 0x66}}}));

  // A zero size gives empty data.
  raw.put<std::uint16_t>(10, 0);
  decoded = decode(raw.record());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::get<OutputEvent::SetReport>(decoded->value).data.empty());
}

TEST(Decode, Failures) {
  struct Case {
    const char* what;
    std::uint32_t type;
    std::size_t rtype_offset;
    std::uint8_t rtype;
    StreamError expected;
  };
  // An output record with rtype 0 or 2 is NotOutputReport and with 3 is InvalidReportType; get and
  // set report refuse any value above 2.
  const Case cases[] = {
      {"output with feature report", 6, 4102, 0, StreamError{StreamError::NotOutputReport{}}},
      {"output with input report", 6, 4102, 2, StreamError{StreamError::NotOutputReport{}}},
      {"output with report type 3", 6, 4102, 3, StreamError{StreamError::InvalidReportType{3}}},
      {"get report with type 200", 9, 9, 200, StreamError{StreamError::InvalidReportType{200}}},
      {"set report with type 3", 13, 9, 3, StreamError{StreamError::InvalidReportType{3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawRecord raw;
    // Zeroing leaves every field but the type and rtype at zero.
    raw.fill(0);
    raw.put<std::uint32_t>(0, c.type);
    raw.put<std::uint8_t>(c.rtype_offset, c.rtype);
    const auto decoded = decode(raw.record());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.expected);
  }
  // These are all types that decode has no case for: legacy values, the helper's own request types
  // and values past the last.
  for (const std::uint32_t type : {0U, 1U, 7U, 8U, 10U, 11U, 12U, 14U, 15U, 0xFFFFFFFFU}) {
    SCOPED_TRACE(type);
    RawRecord raw;
    raw.put<std::uint32_t>(0, type);
    const auto decoded = decode(raw.record());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), StreamError{StreamError::UnsupportedEventType{type}});
  }
}

}  // namespace
