// The test parent of the real-kernel suite. The helper admits only a parent whose executable
// file is named "brindle", so this program carries that name inside the test guest. It starts
// the helper (its only argument is the helper's path) and drives it over the helper's standard
// input and output as the scenario runner commands. Commands arrive on descriptor 3, one line
// each, and every command is answered with one line on the same descriptor:
//
//   start [<arg>...]    start the helper with these arguments, or another one once it has
//                       been reaped (wait, kill)               -> ok <pid>
//   ready <ms>          expect a handshake: "ready" (classic protocol) or "rdy02" (protocol 2)
//                                                              -> ok ready | ok rdy02 | fail <why>
//   input <hex>         send a request frame with a payload   -> ok | fail <why>
//   raw <hex>           write bytes as they are               -> ok | fail <why>
//   request             send a request frame of length 0      -> ok | fail <why>
//   frame <ms>          read one response frame, in the protocol of the handshake
//                                                             -> frame <M> <text> | fail <why>
//   event <ms>          request + frame                       -> as frame
//   fido <ms>           act as a FIDO key until the host closes the device after using it
//                       -> ok <transcript> [texts over 255 bytes: <n> of <m>, longest <l>]
//                        | fail <why>
//   close-stdin         close the helper's standard input     -> ok
//   close-stdout        stop reading: close the helper's standard output -> ok
//   drain <ms>          read standard output to its end       -> drained <n> <hex> eof|timeout
//   wait <ms>           wait for the helper to end            -> exit <n> | signal <n> | timeout
//   kill                kill the helper and reap it           -> ok
//   quit                end this program
//   leave               end this program at once, leaving the helper running  (no reply)
//
// The response frame's text is shown as it came when it is printable ASCII, else as "hex:..".
// The FIDO key (ctaphid.hpp over ctap2.hpp) lives as long as this program: credentials made in
// one "fido" session sign in the next.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctap2.hpp"
#include "ctaphid.hpp"
#include "helper_protocol.hpp"

namespace {

using e2e::Bytes;
using e2e::now_ms;
using e2e::to_hex;

constexpr int kControlFd = 3;

std::optional<Bytes> from_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint8_t b = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    if (ec != std::errc{} || p != s.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

int parse_ms(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc{} && p == s.data() + s.size() && v >= 0) ? v : 5000;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t end = std::min(s.find(' ', at), s.size());
    if (end > at) out.emplace_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void write_all_or_die(int fd, std::string_view s) {
  if (!e2e::write_all(fd, s)) _exit(3);  // the runner has gone: nothing left to report to
}

bool printable(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes)
    if (b < 0x20 || b > 0x7e) return false;
  return true;
}

// The data bytes of an {"Output":{"data":[...]}} text, or nothing when the text is not one.
std::optional<Bytes> output_data(std::string_view text) {
  constexpr std::string_view kHead = "{\"Output\":{\"data\":[";
  constexpr std::string_view kTail = "]}}";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return std::nullopt;
  text = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  Bytes out;
  while (!text.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
    text.remove_prefix(static_cast<std::size_t>(p - text.data()));
    if (!text.empty()) {
      if (text[0] != ',' || text.size() == 1) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  return out;
}

class Parent {
 public:
  explicit Parent(std::string helper)
      : helper_path_(std::move(helper)),
        key_([this](std::span<const std::uint8_t> r) { return ctap2_.handle(r); }) {}

  std::string handle(std::string_view line) {
    std::string_view cmd = line.substr(0, line.find(' '));
    std::string_view arg = cmd.size() < line.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "start") return start(arg);
    if (!helper_.started()) return "fail the helper is not started";
    if (cmd == "ready") return ready(parse_ms(arg));
    if (cmd == "input") return input(arg, true);
    if (cmd == "raw") return input(arg, false);
    if (cmd == "request") return request();
    if (cmd == "frame") return frame(now_ms() + parse_ms(arg)).first;
    if (cmd == "event") {
      std::string r = request();
      return r == "ok" ? frame(now_ms() + parse_ms(arg)).first : r;
    }
    if (cmd == "fido") return fido(now_ms() + parse_ms(arg));
    if (cmd == "close-stdin") {
      helper_.close_input();
      return "ok";
    }
    if (cmd == "close-stdout") {
      helper_.close_output();
      return "ok";
    }
    if (cmd == "drain") return drain(now_ms() + parse_ms(arg));
    if (cmd == "wait") return wait_for(now_ms() + parse_ms(arg));
    if (cmd == "kill") return kill_helper();
    return "fail unknown command";
  }

  void kill_quietly() {
    if (helper_.started() && !reaped_) kill_helper();
  }

 private:
  // A helper that has ended may be followed by another; the key and its credentials stay.
  std::string start(std::string_view args) {
    if (helper_.started() && !reaped_) return "fail already started";
    reaped_ = false;
    if (auto err = helper_.start(helper_path_, words(args))) return "fail " + *err;
    return "ok " + std::to_string(helper_.pid());
  }

  std::string ready(int ms) {
    Bytes got;
    if (auto err = helper_.read_handshake(now_ms() + ms, got)) {
      if (got.size() == e2e::kHandshakeSize) return "fail got " + to_hex(got);
      return "fail " + *err + (got.empty() ? "" : " (" + to_hex(got) + ")");
    }
    return "ok " + std::string(e2e::handshake_of(*helper_.protocol()));
  }

  std::string input(std::string_view hex, bool framed) {
    auto bytes = from_hex(hex);
    if (!bytes || (framed && bytes->empty())) return "fail bad payload";
    auto err = framed ? helper_.send_request(*bytes) : helper_.send_raw(*bytes);
    return err ? "fail " + *err : "ok";
  }

  std::string request() {
    auto err = helper_.send_request({});
    return err ? "fail " + *err : "ok";
  }

  // The reply line and, when a frame arrived, its text.
  std::pair<std::string, std::optional<std::string>> frame(std::int64_t deadline) {
    e2e::Frame f;
    if (auto err = helper_.read_frame(deadline, f)) return {"fail " + *err, {}};
    std::string shown =
        printable(f.text) ? std::string(f.text.begin(), f.text.end()) : "hex:" + to_hex(f.text);
    return {"frame " + std::to_string(f.length) + " " + shown,
            std::string(f.text.begin(), f.text.end())};
  }

  // Serves the host through the helper: each output report goes to the key, and the key's
  // answers go back as input reports, until the host closes the device after using it.
  std::string fido(std::int64_t deadline) {
    std::string events;
    int outputs = 0;
    int long_texts = 0;  // that a classic frame could not carry
    std::size_t longest = 0;
    auto note = [&events](std::string_view what) {
      if (!events.empty()) events += ' ';
      events += what;
    };
    for (;;) {
      if (std::string r = request(); r != "ok") return r + " [" + events + "]";
      auto [reply, text] = frame(deadline);
      if (!text) return reply + " [" + events + "]";
      if (*text == "\"Close\"" && outputs > 0) {
        note("Close");
        break;
      }
      auto data = output_data(*text);
      if (!data) {
        std::string name = *text;
        std::erase(name, '"');
        note(name.size() < 16 ? name : std::string("?"));
        continue;
      }
      ++outputs;
      if (text->size() > 255) ++long_texts;
      longest = std::max(longest, text->size());
      std::size_t answered = key_.transcript().size();
      for (const e2e::Report& r : key_.take(*data, now_ms())) {
        if (auto err = helper_.send_request(r)) return "fail " + *err + " [" + events + "]";
      }
      note(key_.transcript().size() > answered
               ? key_.transcript().substr(answered + (answered ? 1 : 0))
               : std::string("(part)"));
    }
    return "ok " + events + " [texts over 255 bytes: " + std::to_string(long_texts) + " of " +
           std::to_string(outputs) + ", longest " + std::to_string(longest) + "]";
  }

  std::string drain(std::int64_t deadline) {
    Bytes got;
    int fd = helper_.from_helper();
    for (;;) {
      std::int64_t left = deadline - now_ms();
      if (left <= 0)
        return "drained " + std::to_string(got.size()) + " " + to_hex(got) + " timeout";
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r <= 0) continue;
      std::uint8_t buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "drained " + std::to_string(got.size()) + " " + to_hex(got) + " eof";
      got.insert(got.end(), buf, buf + n);
    }
  }

  std::string wait_for(std::int64_t deadline) {
    if (reaped_) return status_text();
    for (;;) {
      pid_t r = waitpid(helper_.pid(), &status_, WNOHANG);
      if (r == helper_.pid()) {
        reaped_ = true;
        return status_text();
      }
      if (r < 0 && errno != EINTR) return e2e::errno_text("fail waitpid", errno);
      if (now_ms() >= deadline) return "timeout";
      usleep(10000);
    }
  }

  std::string status_text() const {
    if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
    return "fail odd status " + std::to_string(status_);
  }

  std::string kill_helper() {
    if (!reaped_) {
      kill(helper_.pid(), SIGKILL);
      while (waitpid(helper_.pid(), &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    return "ok";
  }

  std::string helper_path_;
  e2e::HelperProcess helper_;
  bool reaped_ = false;
  int status_ = 0;
  e2e::Ctap2Authenticator ctap2_;
  e2e::Ctaphid key_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    write_all_or_die(2, "usage: brindle <helper path>  (commands on descriptor 3)\n");
    return 2;
  }
  // A helper that has gone must show as a write error here, not end this program.
  signal(SIGPIPE, SIG_IGN);
  if (fcntl(kControlFd, F_SETFD, FD_CLOEXEC) != 0) {
    write_all_or_die(2, "brindle: descriptor 3 is not open\n");
    return 2;
  }
  Parent parent(argv[1]);
  std::string pending;
  char buf[4096];
  for (;;) {
    std::size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      ssize_t n = read(kControlFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        parent.kill_quietly();
        return 0;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (line == "quit") {
      parent.kill_quietly();
      return 0;
    }
    // A parent that goes away while its helper starts: the helper becomes another process's child.
    if (line == "leave") return 0;
    write_all_or_die(kControlFd, parent.handle(line) + "\n");
  }
}
