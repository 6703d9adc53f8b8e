// The CTAPHID layer on crafted packets: channel allocation, reassembly of a message from its
// packets, the sequence check, and the errors for busy and invalid channels. A recording
// stand-in takes the place of the CTAP2 layer.
#include "ctaphid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace e2e {
namespace {

using namespace ctaphid;
using Bytes = std::vector<std::uint8_t>;

struct Message {
  std::uint32_t cid = 0;
  std::uint8_t cmd = 0;
  Bytes payload;
};

// Puts a device's answer back together; nothing when the packets do not form one message.
std::optional<Message> reassemble(const std::vector<Report>& packets) {
  if (packets.empty() || !(packets[0][4] & 0x80)) return std::nullopt;
  Message m;
  m.cid = (std::uint32_t{packets[0][0]} << 24) | (std::uint32_t{packets[0][1]} << 16) |
          (std::uint32_t{packets[0][2]} << 8) | packets[0][3];
  m.cmd = packets[0][4];
  std::size_t length = (std::size_t{packets[0][5]} << 8) | packets[0][6];
  m.payload.assign(packets[0].begin() + 7, packets[0].end());
  for (std::size_t i = 1; i < packets.size(); ++i) {
    if (packets[i][4] != i - 1 ||
        !std::equal(packets[i].begin(), packets[i].begin() + 4, packets[0].begin()))
      return std::nullopt;
    m.payload.insert(m.payload.end(), packets[i].begin() + 5, packets[i].end());
  }
  if (m.payload.size() < length) return std::nullopt;
  m.payload.resize(length);
  return m;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

class CtaphidTest : public testing::Test {
 protected:
  // The stand-in CTAP2 layer answers every request with status 0 and the request reversed.
  CborHandler recorder() {
    return [this](std::span<const std::uint8_t> request) {
      requests.emplace_back(request.begin(), request.end());
      Bytes answer(request.size() + 1, 0);
      std::reverse_copy(request.begin(), request.end(), answer.begin() + 1);
      return answer;
    };
  }
  Ctaphid hid{recorder()};
  std::vector<Bytes> requests;
  std::int64_t now = 1000;

  // Sends all packets of a message; returns the answer to the last one.
  std::vector<Report> send(std::uint32_t cid, std::uint8_t cmd, std::span<const std::uint8_t> p) {
    std::vector<Report> answer;
    for (const Report& r : fragment(cid, cmd, p)) answer = hid.take(r, now);
    return answer;
  }

  std::uint32_t allocate() {
    Bytes nonce = pattern(8, 0x31);
    auto answer = reassemble(send(kBroadcastCid, kInit, nonce));
    EXPECT_TRUE(answer);
    if (!answer) return 0;
    EXPECT_EQ(answer->cid, kBroadcastCid);
    EXPECT_EQ(answer->cmd, kInit);
    EXPECT_EQ(answer->payload.size(), 17u);
    EXPECT_EQ(Bytes(answer->payload.begin(), answer->payload.begin() + 8), nonce);
    EXPECT_EQ(
        Bytes(answer->payload.begin() + 12, answer->payload.end()),
        (Bytes{kProtocolVersion, kVersionMajor, kVersionMinor, kVersionBuild, kCapabilities}));
    const Bytes& p = answer->payload;
    return (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) | (std::uint32_t{p[10]} << 8) |
           p[11];
  }

  // The error code of an answer that is one CTAPHID_ERROR on `cid`, or -1.
  static int error_of(const std::vector<Report>& answer, std::uint32_t cid) {
    auto m = reassemble(answer);
    if (!m || m->cid != cid || m->cmd != kError || m->payload.size() != 1) return -1;
    return m->payload[0];
  }
};

TEST_F(CtaphidTest, InitAllocatesDistinctChannels) {
  std::uint32_t a = allocate(), b = allocate();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, kBroadcastCid);
  EXPECT_NE(a, b);
  // Both are usable.
  for (std::uint32_t cid : {a, b}) {
    auto pong = reassemble(send(cid, kPing, pattern(3, 1)));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->cid, cid);
  }
}

TEST_F(CtaphidTest, ReassemblesLongMessagesBothWays) {
  std::uint32_t cid = allocate();
  // Sizes around the packet boundaries: the init packet's 57 bytes, one and two continuations.
  for (std::size_t size : {1u, 57u, 58u, 116u, 117u, 1024u}) {
    SCOPED_TRACE(size);
    requests.clear();
    Bytes request = pattern(size, static_cast<std::uint8_t>(size));
    auto packets = fragment(cid, kCbor, request);
    ASSERT_EQ(packets.size(),
              size <= kInitData ? 1 : 1 + (size - kInitData + kContData - 1) / kContData);
    for (std::size_t i = 0; i + 1 < packets.size(); ++i)
      EXPECT_TRUE(hid.take(packets[i], now).empty()) << "packet " << i;
    auto answer = reassemble(hid.take(packets.back(), now));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->cid, cid);
    EXPECT_EQ(answer->cmd, kCbor);
    Bytes expected{0};
    expected.insert(expected.end(), request.rbegin(), request.rend());
    EXPECT_EQ(answer->payload, expected);
  }
}

TEST_F(CtaphidTest, SequenceErrorAbortsTheMessage) {
  std::uint32_t cid = allocate();
  auto packets = fragment(cid, kCbor, pattern(200, 9));  // init + 3 continuations
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_TRUE(hid.take(packets[0], now).empty());
  // Continuation 0 lost: continuation 1 comes out of sequence.
  EXPECT_EQ(error_of(hid.take(packets[2], now), cid), kErrInvalidSeq);
  // The rest of the broken message is stray and ignored; nothing reached the CTAP2 layer.
  EXPECT_TRUE(hid.take(packets[3], now).empty());
  EXPECT_TRUE(requests.empty());
  // The channel serves the next message whole.
  EXPECT_TRUE(reassemble(send(cid, kCbor, pattern(200, 9))));
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(hid.transcript(), "INIT ERR(04) CBOR(09)");
}

TEST_F(CtaphidTest, ErrorsOfChannelsAndLengths) {
  struct Case {
    std::string_view what;
    bool busy_first;     // a message on the allocated channel waits for its continuation
    bool other_channel;  // the packet comes from a second allocated channel
    std::optional<std::uint32_t> cid;  // none: the allocated channel (or the second one)
    std::uint8_t cmd;
    std::size_t length;
    std::uint8_t error;
  };
  const Case cases[] = {
      {"CBOR on the broadcast channel", false, false, kBroadcastCid, kCbor, 5, kErrInvalidChannel},
      {"a channel never allocated", false, false, 0x12345678, kCbor, 5, kErrInvalidChannel},
      {"channel 0", false, false, 0, kCbor, 5, kErrInvalidChannel},
      {"another channel while one is busy", true, true, {}, kCbor, 5, kErrChannelBusy},
      {"INIT on the broadcast channel while one is busy", true, false, kBroadcastCid, kInit, 8,
       kErrChannelBusy},
      {"a new command on the busy channel", true, false, {}, kPing, 5, kErrInvalidSeq},
      {"longer than 128 continuations can carry",
       false,
       false,
       {},
       kCbor,
       kMaxMessage + 1,
       kErrInvalidLen},
      {"INIT with a 7-byte nonce", false, false, {}, kInit, 7, kErrInvalidLen},
      {"CBOR without a command byte", false, false, {}, kCbor, 0, kErrInvalidLen},
      {"WINK, which the key does not offer", false, false, {}, kWink, 0, kErrInvalidCmd},
      {"U2F MSG, which the key does not offer", false, false, {}, kMsg, 5, kErrInvalidCmd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hid = Ctaphid(recorder());
    std::uint32_t first = allocate();
    std::uint32_t second = allocate();
    if (c.busy_first) {
      EXPECT_TRUE(hid.take(fragment(first, kCbor, pattern(100, 1))[0], now).empty());
    }
    std::uint32_t cid = c.cid.value_or(c.other_channel ? second : first);
    Report packet = fragment(cid, c.cmd, {})[0];
    packet[5] = static_cast<std::uint8_t>(c.length >> 8);
    packet[6] = static_cast<std::uint8_t>(c.length);
    EXPECT_EQ(error_of(hid.take(packet, now), cid), c.error);
    EXPECT_TRUE(requests.empty());
  }
}

TEST_F(CtaphidTest, AnAbandonedMessageFreesItsChannelAfterTheTimeout) {
  std::uint32_t a = allocate();
  EXPECT_TRUE(hid.take(fragment(a, kCbor, pattern(100, 1))[0], now).empty());
  now += kTransactionTimeoutMs;
  EXPECT_EQ(error_of(send(kBroadcastCid, kInit, pattern(8, 2)), kBroadcastCid), kErrChannelBusy);
  now += 1;
  // The message on `a` is older than the timeout now: a new host gets its channel.
  std::uint32_t b = allocate();
  EXPECT_NE(b, a);
  EXPECT_TRUE(reassemble(send(b, kCbor, pattern(70, 3))));
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(CtaphidTest, CancelAndInitEndAMessageOnTheirChannel) {
  std::uint32_t cid = allocate();
  auto packets = fragment(cid, kCbor, pattern(100, 4));
  EXPECT_TRUE(hid.take(packets[0], now).empty());
  // CANCEL: no answer, and the message's continuation is stray now.
  EXPECT_TRUE(send(cid, kCancel, {}).empty());
  EXPECT_TRUE(hid.take(packets[1], now).empty());
  // INIT on the channel resynchronises it and keeps its id.
  EXPECT_TRUE(hid.take(packets[0], now).empty());
  auto init = reassemble(send(cid, kInit, pattern(8, 5)));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->cid, cid);
  EXPECT_EQ(Bytes(init->payload.begin() + 8, init->payload.begin() + 12),
            (Bytes{static_cast<std::uint8_t>(cid >> 24), static_cast<std::uint8_t>(cid >> 16),
                   static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid)}));
  EXPECT_TRUE(requests.empty());
  // A stray continuation, and a report of the wrong size, get no answer.
  EXPECT_TRUE(hid.take(packets[1], now).empty());
  EXPECT_TRUE(hid.take(Bytes(63, 0), now).empty());
  EXPECT_TRUE(reassemble(send(cid, kPing, pattern(300, 6))));
}

}  // namespace
}  // namespace e2e
