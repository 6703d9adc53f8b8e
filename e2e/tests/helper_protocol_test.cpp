// The parent's end of the helper's protocols: the handshake names the protocol, and response
// frames are read with the length width that it implies. A shell stands in for the helper and
// writes chosen bytes.
#include "helper_protocol.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace e2e {
namespace {

TEST(HelperProtocol, HandshakeNamesTheProtocol) {
  struct Case {
    std::string_view bytes;
    std::optional<Protocol> protocol;
  };
  const Case cases[] = {
      {"ready", Protocol::Classic}, {"rdy02", Protocol::Two},  {"rdy03", std::nullopt},
      {"Ready", std::nullopt},      {"ready\n", std::nullopt}, {"rdy0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(protocol_of_handshake(bytes), c.protocol);
  }
}

TEST(HelperProtocol, LengthHeaders) {
  struct Case {
    Protocol protocol;
    Bytes header;
    std::size_t length;
  };
  const Case cases[] = {
      {Protocol::Classic, {7}, 7},
      {Protocol::Classic, {255}, 255},
      {Protocol::Two, {0x00, 0x07}, 7},
      {Protocol::Two, {0x01, 0x15}, 277},  // big-endian: not 0x1501
      {Protocol::Two, {0x40, 0x11}, 16401},
      {Protocol::Two, {0xff, 0xff}, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(c.header.size(), length_width(c.protocol));
    EXPECT_EQ(announced_length(c.protocol, c.header), c.length);
  }
}

TEST(HelperProtocol, RequestFrames) {
  EXPECT_EQ(request_frame({}), Bytes{0});
  Bytes report(64, 0xab);
  auto frame = request_frame(report);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 65u);
  EXPECT_EQ((*frame)[0], 64);
  EXPECT_EQ(Bytes(frame->begin() + 1, frame->end()), report);
  EXPECT_EQ(request_frame(Bytes(255, 1))->size(), 256u);
  EXPECT_FALSE(request_frame(Bytes(256, 1)));
}

// A stand-in helper: a shell that prints `printf_format` and ends.
struct Case {
  std::string_view what;
  std::string printf_format;
  std::optional<Protocol> protocol;  // nothing: the handshake is refused
  std::vector<std::size_t> lengths;  // of the frames that come whole
  std::string last_error;            // of the read after them, empty when none is tried
};

TEST(HelperProtocol, ReadsHandshakeAndFramesFromAProcess) {
  const std::string start = "\\042Start\\042";  // "Start", with its quotation marks
  const Case cases[] = {
      {"classic", "ready\\007" + start, Protocol::Classic, {7}, ""},
      {"protocol 2", "rdy02\\000\\007" + start, Protocol::Two, {7}, ""},
      {"protocol 2, a text over 255 bytes",
       "rdy02\\001\\025%0277d\\000\\007" + start,
       Protocol::Two,
       {277, 7},
       ""},
      {"classic, a frame cut short",
       "ready\\011abcde",
       Protocol::Classic,
       {},
       "length 9, then end of output after 5 bytes"},
      {"protocol 2, a header cut short",
       "rdy02\\000",
       Protocol::Two,
       {},
       "end of output after 1 bytes"},
      {"no handshake", "reddy", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelperProcess helper;
    std::string script = "printf '" + c.printf_format + "'";
    if (c.printf_format.find('%') != std::string::npos) script += " 0";
    ASSERT_FALSE(helper.start("/bin/sh", {"-c", script}));
    Bytes got;
    auto err = helper.read_handshake(now_ms() + 5000, got);
    EXPECT_EQ(helper.protocol(), c.protocol);
    if (!c.protocol) {
      EXPECT_EQ(err, "not a handshake");
    } else {
      EXPECT_FALSE(err) << *err;
      EXPECT_EQ(std::string(got.begin(), got.end()), handshake_of(*c.protocol));
      for (std::size_t length : c.lengths) {
        Frame f;
        auto ferr = helper.read_frame(now_ms() + 5000, f);
        ASSERT_FALSE(ferr) << *ferr;
        EXPECT_EQ(f.length, length);
        EXPECT_EQ(f.text.size(), length);
      }
      if (!c.last_error.empty()) {
        Frame f;
        EXPECT_EQ(helper.read_frame(now_ms() + 5000, f), c.last_error);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(helper.pid(), &status, 0), helper.pid());
  }
}

}  // namespace
}  // namespace e2e
