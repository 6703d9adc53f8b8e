#include "ctaphid.hpp"

#include <algorithm>
#include <cstdio>

namespace e2e {
namespace {

constexpr std::uint8_t kCmdPing = 0x81;
constexpr std::uint8_t kCmdInit = 0x86;
constexpr std::uint8_t kCmdCbor = 0x90;
constexpr std::uint8_t kCmdCancel = 0x91;
constexpr std::uint8_t kCmdError = 0xbf;
constexpr std::uint8_t kErrInvalidCmd = 0x01;
constexpr std::uint8_t kErrInvalidLen = 0x03;
constexpr std::uint8_t kErrInvalidSeq = 0x04;
constexpr std::uint8_t kCtap2GetInfo = 0x04;
constexpr std::uint8_t kCtap1ErrInvalidCommand = 0x01;
constexpr std::uint32_t kAssignedCid = 0x0b0b0b0b;

constexpr std::size_t kInitData = kReportSize - 7;
constexpr std::size_t kContData = kReportSize - 5;

void put_cid(Report& r, std::uint32_t cid) {
  r[0] = static_cast<std::uint8_t>(cid >> 24);
  r[1] = static_cast<std::uint8_t>(cid >> 16);
  r[2] = static_cast<std::uint8_t>(cid >> 8);
  r[3] = static_cast<std::uint8_t>(cid);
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
  put_cid(first, cid);
  first[4] = cmd;
  first[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  first[6] = static_cast<std::uint8_t>(payload.size());
  std::size_t n = std::min(payload.size(), kInitData);
  std::copy_n(payload.begin(), n, first.begin() + 7);
  out.push_back(first);
  std::uint8_t seq = 0;
  for (std::size_t at = n; at < payload.size(); at += kContData) {
    Report cont{};
    put_cid(cont, cid);
    cont[4] = seq++;
    std::size_t m = std::min(payload.size() - at, kContData);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), m, cont.begin() + 5);
    out.push_back(cont);
  }
  return out;
}

std::vector<std::uint8_t> get_info_response() {
  // Canonical CBOR: integer keys ascending, option names shorter first.
  std::vector<std::uint8_t> r = {0x00, 0xa5};
  auto text = [&r](std::string_view s) {
    r.push_back(static_cast<std::uint8_t>(0x60 | s.size()));
    r.insert(r.end(), s.begin(), s.end());
  };
  r.insert(r.end(), {0x01, 0x81});  // versions
  text("FIDO_2_0");
  r.insert(r.end(), {0x02, 0x81});  // extensions
  text("hmac-secret");
  r.insert(r.end(), {0x03, 0x50});  // aaguid, a 16-byte string
  r.insert(r.end(), kAaguid.begin(), kAaguid.end());
  r.insert(r.end(), {0x04, 0xa2});  // options
  text("rk");
  r.push_back(0xf4);  // false
  text("up");
  r.push_back(0xf5);  // true
  r.insert(r.end(), {0x05, 0x19, static_cast<std::uint8_t>(kMaxMsgSize >> 8),
                     static_cast<std::uint8_t>(kMaxMsgSize)});  // maxMsgSize
  return r;
}

std::vector<Report> Authenticator::take(std::span<const std::uint8_t> report) {
  if (report.size() != kReportSize) {
    transcript_ += transcript_.empty() ? "" : " ";
    transcript_ += "bad-report-size(" + std::to_string(report.size()) + ")";
    return {};
  }
  std::uint32_t cid = (std::uint32_t{report[0]} << 24) | (std::uint32_t{report[1]} << 16) |
                      (std::uint32_t{report[2]} << 8) | report[3];
  if (report[4] & 0x80) {
    cid_ = cid;
    cmd_ = report[4];
    expected_ = (std::size_t{report[5]} << 8) | report[6];
    next_seq_ = 0;
    message_.assign(
        report.begin() + 7,
        report.begin() + 7 + static_cast<std::ptrdiff_t>(std::min(expected_, kInitData)));
    assembling_ = true;
  } else {
    if (!assembling_ || cid != cid_) return {};  // a stray continuation: a real key ignores it
    if (report[4] != next_seq_) {
      assembling_ = false;
      std::uint8_t err = kErrInvalidSeq;
      return fragment(cid, kCmdError, std::span(&err, 1));
    }
    ++next_seq_;
    std::size_t m = std::min(expected_ - message_.size(), kContData);
    message_.insert(message_.end(), report.begin() + 5,
                    report.begin() + 5 + static_cast<std::ptrdiff_t>(m));
  }
  if (message_.size() < expected_) return {};
  assembling_ = false;
  return answer(cid_, cmd_, message_);
}

std::vector<Report> Authenticator::answer(std::uint32_t cid, std::uint8_t cmd,
                                          std::span<const std::uint8_t> payload) {
  auto log = [this](const std::string& what) {
    if (!transcript_.empty()) transcript_ += ' ';
    transcript_ += what;
  };
  switch (cmd) {
    case kCmdInit: {
      log("INIT");
      if (payload.size() != 8) {
        std::uint8_t err = kErrInvalidLen;
        return fragment(cid, kCmdError, std::span(&err, 1));
      }
      std::vector<std::uint8_t> r(payload.begin(), payload.end());  // the nonce
      r.insert(r.end(), {static_cast<std::uint8_t>(kAssignedCid >> 24),
                         static_cast<std::uint8_t>(kAssignedCid >> 16),
                         static_cast<std::uint8_t>(kAssignedCid >> 8),
                         static_cast<std::uint8_t>(kAssignedCid), kProtocolVersion, kVersionMajor,
                         kVersionMinor, kVersionBuild, kCapabilities});
      return fragment(cid, kCmdInit, r);
    }
    case kCmdCbor: {
      if (payload.empty()) {
        log("CBOR()");
        std::uint8_t err = kErrInvalidLen;
        return fragment(cid, kCmdError, std::span(&err, 1));
      }
      log("CBOR(" + hex_byte(payload[0]) + ")");
      if (payload[0] == kCtap2GetInfo) return fragment(cid, kCmdCbor, get_info_response());
      std::uint8_t status = kCtap1ErrInvalidCommand;
      return fragment(cid, kCmdCbor, std::span(&status, 1));
    }
    case kCmdPing:
      log("PING");
      return fragment(cid, kCmdPing, payload);
    case kCmdCancel:
      log("CANCEL");
      return {};
    default: {
      log("CMD(" + hex_byte(cmd) + ")");
      std::uint8_t err = kErrInvalidCmd;
      return fragment(cid, kCmdError, std::span(&err, 1));
    }
  }
}

}  // namespace e2e
