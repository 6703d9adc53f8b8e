// The test parent of the real-kernel suite. The helper admits only a parent whose executable
// file is named "brindle", so this program carries that name inside the test guest. It starts
// the helper (its only argument is the helper's path) and drives it over the helper's standard
// input and output as the scenario runner commands. Commands arrive on descriptor 3, one line
// each, and every command is answered with one line on the same descriptor:
//
//   start               start the helper                      -> ok <pid>
//   ready <ms>          expect the 5 bytes "ready"            -> ok | fail <why>
//   input <hex>         send a request frame with a payload   -> ok | fail <why>
//   raw <hex>           write bytes as they are               -> ok | fail <why>
//   request             send a request frame of length 0      -> ok | fail <why>
//   frame <ms>          read one response frame               -> frame <M> <text> | fail <why>
//   event <ms>          request + frame                       -> as frame
//   fido <ms>           act as a FIDO key until the host closes the device after using it
//                                                             -> ok <transcript> | fail <why>
//   close-stdin         close the helper's standard input     -> ok
//   close-stdout        stop reading: close the helper's standard output -> ok
//   drain <ms>          read standard output to its end       -> drained <n> <hex> eof|timeout
//   wait <ms>           wait for the helper to end            -> exit <n> | signal <n> | timeout
//   kill                kill the helper and reap it           -> ok
//   quit                end this program
//   leave               end this program at once, leaving the helper running  (no reply)
//
// The response frame's text is shown as it came when it is printable ASCII, else as "hex:..".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctaphid.hpp"

extern char** environ;

namespace {

constexpr int kControlFd = 3;

using Bytes = std::vector<std::uint8_t>;

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::string errno_text(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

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

void write_all_or_die(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);  // the runner has gone: nothing left to report to
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads exactly `want` bytes before `deadline`; an error text otherwise. `got` keeps what came.
std::optional<std::string> read_exact(int fd, std::size_t want, std::int64_t deadline, Bytes& got) {
  while (got.size() < want) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) return "timeout after " + std::to_string(got.size()) + " bytes";
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_text("poll", errno);
    if (r == 0) continue;
    std::uint8_t buf[512];
    std::size_t room = std::min(sizeof buf, want - got.size());
    ssize_t n = read(fd, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text("read", errno);
    if (n == 0) return "end of output after " + std::to_string(got.size()) + " bytes";
    got.insert(got.end(), buf, buf + n);
  }
  return std::nullopt;
}

std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text("write", errno);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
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
  explicit Parent(std::string helper) : helper_(std::move(helper)) {}

  std::string handle(std::string_view line) {
    std::string_view cmd = line.substr(0, line.find(' '));
    std::string_view arg = cmd.size() < line.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "start") return start();
    if (pid_ <= 0) return "fail the helper is not started";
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
    if (cmd == "close-stdin") return close_fd(to_helper_);
    if (cmd == "close-stdout") return close_fd(from_helper_);
    if (cmd == "drain") return drain(now_ms() + parse_ms(arg));
    if (cmd == "wait") return wait_for(now_ms() + parse_ms(arg));
    if (cmd == "kill") return kill_helper();
    return "fail unknown command";
  }

  void kill_quietly() {
    if (pid_ > 0 && !reaped_) kill_helper();
  }

 private:
  std::string start() {
    if (pid_ > 0) return "fail already started";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return errno_text("fail pipe", errno);
    pid_t pid = fork();
    if (pid < 0) return errno_text("fail fork", errno);
    if (pid == 0) {
      // dup2 clears close-on-exec on the copies; every other descriptor of ours closes at exec.
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
      char* argv[] = {helper_.data(), nullptr};
      execve(helper_.c_str(), argv, environ);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_helper_ = in[1];
    from_helper_ = out[0];
    pid_ = pid;
    return "ok " + std::to_string(pid);
  }

  std::string ready(int ms) {
    Bytes got;
    if (auto err = read_exact(from_helper_, 5, now_ms() + ms, got))
      return "fail " + *err + (got.empty() ? "" : " (" + to_hex(got) + ")");
    if (std::string_view(reinterpret_cast<const char*>(got.data()), got.size()) != "ready")
      return "fail got " + to_hex(got);
    return "ok";
  }

  std::string input(std::string_view hex, bool framed) {
    auto bytes = from_hex(hex);
    if (!bytes || (framed && (bytes->empty() || bytes->size() > 255))) return "fail bad payload";
    if (framed) bytes->insert(bytes->begin(), static_cast<std::uint8_t>(bytes->size()));
    if (auto err = write_all(to_helper_, *bytes)) return "fail " + *err;
    return "ok";
  }

  std::string request() {
    std::uint8_t zero = 0;
    if (auto err = write_all(to_helper_, std::span(&zero, 1))) return "fail " + *err;
    return "ok";
  }

  // The reply line and, when a frame arrived, its text.
  std::pair<std::string, std::optional<std::string>> frame(std::int64_t deadline) {
    Bytes len;
    if (auto err = read_exact(from_helper_, 1, deadline, len)) return {"fail " + *err, {}};
    Bytes text;
    if (auto err = read_exact(from_helper_, len[0], deadline, text))
      return {"fail length byte " + std::to_string(len[0]) + ", then " + *err, {}};
    std::string shown =
        printable(text) ? std::string(text.begin(), text.end()) : "hex:" + to_hex(text);
    return {"frame " + std::to_string(len[0]) + " " + shown, std::string(text.begin(), text.end())};
  }

  std::string fido(std::int64_t deadline) {
    e2e::Authenticator key;
    std::string events;
    int outputs = 0;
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
      std::size_t answered = key.transcript().size();
      for (const e2e::Report& r : key.take(*data)) {
        if (auto err = input(to_hex(r), true); err != "ok") return err + " [" + events + "]";
      }
      note(key.transcript().size() > answered
               ? key.transcript().substr(answered + (answered ? 1 : 0))
               : std::string("(part)"));
    }
    return "ok " + events;
  }

  std::string close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
    return "ok";
  }

  std::string drain(std::int64_t deadline) {
    Bytes got;
    for (;;) {
      std::int64_t left = deadline - now_ms();
      if (left <= 0)
        return "drained " + std::to_string(got.size()) + " " + to_hex(got) + " timeout";
      pollfd p{from_helper_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r <= 0) continue;
      std::uint8_t buf[512];
      ssize_t n = read(from_helper_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "drained " + std::to_string(got.size()) + " " + to_hex(got) + " eof";
      got.insert(got.end(), buf, buf + n);
    }
  }

  std::string wait_for(std::int64_t deadline) {
    if (reaped_) return status_text();
    for (;;) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return status_text();
      }
      if (r < 0 && errno != EINTR) return errno_text("fail waitpid", errno);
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
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    return "ok";
  }

  std::string helper_;
  pid_t pid_ = 0;
  int to_helper_ = -1;
  int from_helper_ = -1;
  bool reaped_ = false;
  int status_ = 0;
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
