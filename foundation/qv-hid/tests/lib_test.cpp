/*
 * Tests the two steps between kernel output events and JSON text. Event::from keeps only the kind
 * of an OutputEvent, except Output, whose bytes it keeps after dropping the leading report number.
 * write_json then appends compact text: a quoted name for each data-less kind, and an object with
 * a decimal byte array for Output.
 */
#include "qv-hid/src/lib.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qv_hid::Event;
using qv_hid::linux::codec::OutputEvent;
using qv_hid::linux::codec::ReportType;
using Bytes = std::vector<std::uint8_t>;

std::string json(const Event& event) {
  std::string out;
  qv_hid::write_json(event, out);
  return out;
}

TEST(EventFrom, DropsEverythingButTheOutputData) {
  struct Case {
    const char* what;
    OutputEvent in;
    Event out;
  };
  // Start's flags, and GetReport's and SetReport's id, number, type and data, all vanish; Output
  // loses only its first byte, and an empty Output stays empty.
  const Case cases[] = {
      {"start with flags", OutputEvent{OutputEvent::Start{7}}, Event{Event::Start{}}},
      {"stop", OutputEvent{OutputEvent::Stop{}}, Event{Event::Stop{}}},
      {"open", OutputEvent{OutputEvent::Open{}}, Event{Event::Open{}}},
      {"close", OutputEvent{OutputEvent::Close{}}, Event{Event::Close{}}},
      {"output", OutputEvent{OutputEvent::Output{Bytes{0, 1, 2, 255}}},
       Event{Event::Output{Bytes{1, 2, 255}}}},
      {"report number alone", OutputEvent{OutputEvent::Output{Bytes{0}}},
       Event{Event::Output{Bytes{}}}},
      {"no bytes at all", OutputEvent{OutputEvent::Output{Bytes{}}}, Event{Event::Output{Bytes{}}}},
      {"get report", OutputEvent{OutputEvent::GetReport{9, 1, ReportType::Feature}},
       Event{Event::GetReport{}}},
      {"set report", OutputEvent{OutputEvent::SetReport{9, 1, ReportType::Output, Bytes{5, 6}}},
       Event{Event::SetReport{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Event::from(c.in), c.out);
  }
}

TEST(EventFrom, StripsTheReportNumberInPlace) {
  // 65 bytes: report number 0 followed by 64 bytes of 7, so 64 bytes should remain.
  Bytes report(65, 7);
  report[0] = 0;
  const std::uint8_t* storage = report.data();
  const Event event = Event::from(OutputEvent{OutputEvent::Output{std::move(report)}});
  const auto& data = std::get<Event::Output>(event.value).data;
  EXPECT_EQ(data.size(), 64U);
  // The same storage address shows the first byte is erased in place from the moved vector rather
  // than copied into a new one.
  EXPECT_EQ(data.data(), storage) << "the bytes move; they are not copied";
}

TEST(WriteJson, ExactTexts) {
  struct Case {
    Event event;
    std::string_view text;
  };
  const Case cases[] = {
      {Event{Event::Start{}}, "\"Start\""},
      {Event{Event::Stop{}}, "\"Stop\""},
      {Event{Event::Open{}}, "\"Open\""},
      {Event{Event::Close{}}, "\"Close\""},
      {Event{Event::GetReport{}}, "\"GetReport\""},
      {Event{Event::SetReport{}}, "\"SetReport\""},
      {Event{Event::Output{}}, "{\"Output\":{\"data\":[]}}"},
      {Event{Event::Output{Bytes{1, 2, 255}}}, "{\"Output\":{\"data\":[1,2,255]}}"},
      {Event{Event::Output{Bytes{0, 16, 134}}}, "{\"Output\":{\"data\":[0,16,134]}}"},
  };
  // Each length is the text's size, such as 7 for "Start" with its quotes, or 22 for an empty
  // Output: 19 characters before the array and 3 after.
  const std::size_t lengths[] = {7, 6, 6, 7, 11, 11, 22, 29, 30};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    const std::string text = json(cases[i].event);
    EXPECT_EQ(text, cases[i].text);
    EXPECT_EQ(text.size(), lengths[i]);
  }
}

TEST(WriteJson, AppendsToWhatIsThere) {
  std::string out = "X";
  qv_hid::write_json(Event{Event::Output{Bytes{9}}}, out);
  EXPECT_EQ(out, "X{\"Output\":{\"data\":[9]}}");
}

TEST(WriteJson, LengthOfOutputTexts) {
  struct Case {
    std::size_t count;
    std::uint8_t value;
    std::size_t length;
  };
  // Length is 22 plus the digits plus count minus 1 commas: 64 single digits give 22+64+63=149,
  // two digits give 213, three give 277; 58 bytes of 255 give 22+174+57=253.
  const Case cases[] = {
      {64, 0, 149},   {64, 9, 149},   {64, 10, 213},  {64, 100, 277},
      {64, 255, 277}, {58, 255, 253}, {59, 255, 257}, {4095, 255, 16401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    SCOPED_TRACE(c.value);
    const std::string text = json(Event{Event::Output{Bytes(c.count, c.value)}});
    EXPECT_EQ(text.size(), c.length);
    // No spaces appear anywhere, so the text is fully compact.
    EXPECT_EQ(text.find(' '), std::string::npos);
  }
}

// Every value from 0 to 255 must appear as its plain decimal, with no padding or hex.
TEST(WriteJson, EveryByteValueInDecimal) {
  Bytes all(256);
  std::string expected = "{\"Output\":{\"data\":[";
  for (unsigned i = 0; i < 256; ++i) {
    all[i] = static_cast<std::uint8_t>(i);
    expected += (i == 0 ? "" : ",") + std::to_string(i);
  }
  expected += "]}}";
  EXPECT_EQ(json(Event{Event::Output{all}}), expected);
}

}  // namespace
