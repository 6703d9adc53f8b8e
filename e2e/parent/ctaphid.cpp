#include "ctaphid.hpp"

#include <algorithm>
#include <cstdio>

namespace e2e {
namespace {

using namespace ctaphid;

void put_cid(std::uint8_t* at, std::uint32_t cid) {
  at[0] = static_cast<std::uint8_t>(cid >> 24);
  at[1] = static_cast<std::uint8_t>(cid >> 16);
  at[2] = static_cast<std::uint8_t>(cid >> 8);
  at[3] = static_cast<std::uint8_t>(cid);
}

std::string hex_byte(std::uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

}  // namespace

std::vector<Report> fragment(std::uint32_t cid, std::uint8_t cmd,
                             std::span<const std::uint8_t> payload) {
  std::vector<Report> out;
  Report first{};
  put_cid(first.data(), cid);
  first[4] = cmd;
  first[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  first[6] = static_cast<std::uint8_t>(payload.size());
  std::size_t n = std::min(payload.size(), kInitData);
  std::copy_n(payload.begin(), n, first.begin() + 7);
  out.push_back(first);
  std::uint8_t seq = 0;
  for (std::size_t at = n; at < payload.size(); at += kContData) {
    Report cont{};
    put_cid(cont.data(), cid);
    cont[4] = seq++;
    std::size_t m = std::min(payload.size() - at, kContData);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), m, cont.begin() + 5);
    out.push_back(cont);
  }
  return out;
}

void Ctaphid::note(const std::string& what) {
  if (!transcript_.empty()) transcript_ += ' ';
  transcript_ += what;
}

std::vector<Report> Ctaphid::error(std::uint32_t cid, std::uint8_t code) {
  note("ERR(" + hex_byte(code) + ")");
  return fragment(cid, kError, std::span(&code, 1));
}

std::vector<Report> Ctaphid::take(std::span<const std::uint8_t> report, std::int64_t now_ms) {
  if (report.size() != kReportSize) {
    note("bad-report-size(" + std::to_string(report.size()) + ")");
    return {};
  }
  if (busy_ && now_ms - last_packet_ms_ > kTransactionTimeoutMs) {
    busy_ = false;
    note("TIMEOUT");
  }
  std::uint32_t cid = (std::uint32_t{report[0]} << 24) | (std::uint32_t{report[1]} << 16) |
                      (std::uint32_t{report[2]} << 8) | report[3];
  if (report[4] & 0x80) {
    std::uint8_t cmd = report[4];
    if (busy_) {
      if (cid != cid_) return error(cid, kErrChannelBusy);
      // A new command on the channel ends its unfinished message: INIT resynchronises it and
      // CANCEL just aborts; anything else is out of sequence.
      busy_ = false;
      if (cmd == kCancel) {
        note("CANCEL");
        return {};
      }
      if (cmd != kInit) return error(cid, kErrInvalidSeq);
    }
    bool allocated = std::ranges::find(channels_, cid) != channels_.end();
    if (cid == kBroadcastCid ? cmd != kInit : !allocated) return error(cid, kErrInvalidChannel);
    std::size_t length = (std::size_t{report[5]} << 8) | report[6];
    if (length > kMaxMessage) return error(cid, kErrInvalidLen);
    cid_ = cid;
    cmd_ = cmd;
    expected_ = length;
    next_seq_ = 0;
    message_.assign(report.begin() + 7,
                    report.begin() + 7 + static_cast<std::ptrdiff_t>(std::min(length, kInitData)));
  } else {
    // A continuation packet that no message expects is ignored, as the transport prescribes.
    if (!busy_ || cid != cid_) return {};
    if (report[4] != next_seq_) {
      busy_ = false;
      return error(cid, kErrInvalidSeq);
    }
    ++next_seq_;
    std::size_t m = std::min(expected_ - message_.size(), kContData);
    message_.insert(message_.end(), report.begin() + 5,
                    report.begin() + 5 + static_cast<std::ptrdiff_t>(m));
  }
  last_packet_ms_ = now_ms;
  busy_ = message_.size() < expected_;
  if (busy_) return {};
  return answer(cid_, cmd_, message_);
}

std::vector<Report> Ctaphid::answer(std::uint32_t cid, std::uint8_t cmd,
                                    std::span<const std::uint8_t> payload) {
  switch (cmd) {
    case kInit: {
      note("INIT");
      if (payload.size() != 8) return error(cid, kErrInvalidLen);
      // On the broadcast channel INIT allocates a channel; on an allocated one it only
      // resynchronises it (what was pending there is already dropped).
      std::uint32_t channel = cid;
      if (cid == kBroadcastCid) {
        // Random like the channel ids of many keys, never 0, the broadcast id or one in use.
        do channel = static_cast<std::uint32_t>(random_());
        while (channel == 0 || channel == kBroadcastCid ||
               std::ranges::find(channels_, channel) != channels_.end());
        channels_.push_back(channel);
      }
      std::vector<std::uint8_t> r(payload.begin(), payload.end());  // the nonce
      r.resize(12);
      put_cid(r.data() + 8, channel);
      r.insert(r.end(),
               {kProtocolVersion, kVersionMajor, kVersionMinor, kVersionBuild, kCapabilities});
      return fragment(cid, kInit, r);
    }
    case kCbor: {
      if (payload.empty()) {
        note("CBOR()");
        return error(cid, kErrInvalidLen);
      }
      note("CBOR(" + hex_byte(payload[0]) + ")");
      return fragment(cid, kCbor, cbor_(payload));
    }
    case kPing:
      note("PING");
      return fragment(cid, kPing, payload);
    case kCancel:
      // Every command is answered at once, so there is never an operation left to cancel.
      note("CANCEL");
      return {};
    default:
      note("CMD(" + hex_byte(cmd) + ")");
      return error(cid, kErrInvalidCmd);
  }
}

}  // namespace e2e
