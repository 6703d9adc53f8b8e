// The benchmark's parent. The helper admits only a parent whose executable file is named
// "brindle", so this program carries that name; the same program drives the helper and the
// protocol floor (its only argument is the program to start). Commands arrive on descriptor 3,
// one line each, and each is answered with one line there:
//
//   start [ARG]      start the program (with the one argument ARG, e.g. --protocol=2), wait for
//                    its handshake: "ready" (the classic protocol: one length byte per response)
//                    or "rdy02" (protocol 2: two length bytes, big-endian)
//                      -> ok <pid> <ns from exec to the first byte> <ns from exec to the handshake>
//                         <handshake>
//   echo N           act as the key for N output reports: ask for events, answer each output
//                    report with the same bytes as an input report, other events skipped
//                      -> done N <skipped events> <writes>
//   flood N B W U    send N input reports of 64 bytes (a sequence number first), B frames per
//                    write, keeping at most W unacknowledged; each byte read from descriptor 3
//                    acknowledges U                                -> done N <writes>
//   stop             close the program's standard input and reap it
//                      -> exit <status> <minor page faults> <user µs> <system µs>
//   quit             end this program
//
// The echo loop writes an input frame and the next request with one write, as a parent that
// has both at hand does.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

constexpr int kControl = 3;
constexpr std::string_view kOutputHead = "{\"Output\":{\"data\":[";

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "brindle: write to %d: %s\n", fd, std::strerror(errno));
      std::exit(3);
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

void reply(const std::string& line) { write_all(kControl, (line + "\n").data(), line.size() + 1); }

class Parent {
 public:
  explicit Parent(const char* program) : program_(program) {}

  std::string start(std::string_view argument) {
    if (pid_ > 0) return "fail already started";
    // The child notes the time just before its exec here.
    auto* exec_ns = static_cast<std::int64_t*>(mmap(
        nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (exec_ns == MAP_FAILED) return "fail mmap";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "fail pipe";
    const pid_t pid = fork();
    if (pid < 0) return "fail fork";
    if (pid == 0) {
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
      const std::string arg(argument);
      char* argv[] = {const_cast<char*>(program_), const_cast<char*>(arg.c_str()), nullptr};
      if (arg.empty()) argv[1] = nullptr;
      *exec_ns = now_ns();
      execve(program_, argv, environ);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    pid_ = pid;
    char got[5];
    std::size_t have = 0;
    std::int64_t first = 0;
    while (have < sizeof got) {
      const ssize_t n = read(from_child_, got + have, sizeof got - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "fail no ready";
      if (have == 0) first = now_ns();
      have += static_cast<std::size_t>(n);
    }
    const std::int64_t ready = now_ns();
    const std::int64_t exec_at = *exec_ns;
    munmap(exec_ns, sizeof(std::int64_t));
    // A parent that asks for protocol 2 must also understand "ready": an older helper, or one
    // that did not take the argument, answers in the classic protocol.
    const std::string_view handshake(got, sizeof got);
    if (handshake == "ready") {
      prefix_bytes_ = 1;
    } else if (handshake == "rdy02") {
      prefix_bytes_ = 2;
    } else {
      return "fail no handshake";
    }
    return "ok " + std::to_string(pid) + " " + std::to_string(first - exec_at) + " " +
           std::to_string(ready - exec_at) + " " + std::string(handshake);
  }

  std::string echo(long count) {
    long done = 0;
    long skipped = 0;
    long writes = 1;
    const std::uint8_t request = 0;
    write_all(to_child_, &request, 1);
    while (done < count) {
      // One response frame: its length prefix, then its text; the child writes it with one
      // write.
      std::size_t have = 0;
      std::size_t need = prefix_bytes_;
      while (have < need) {
        const ssize_t n = read(from_child_, response_ + have, sizeof response_ - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "fail the program ended";
        have += static_cast<std::size_t>(n);
        if (have >= prefix_bytes_) {
          std::size_t length = 0;
          for (std::size_t i = 0; i < prefix_bytes_; ++i) length = length << 8 | response_[i];
          need = prefix_bytes_ + length;
        }
      }
      const std::string_view text(reinterpret_cast<const char*>(response_) + prefix_bytes_,
                                  need - prefix_bytes_);
      if (!text.starts_with(kOutputHead)) {
        ++skipped;
        ++writes;
        write_all(to_child_, &request, 1);
        continue;
      }
      std::size_t length = 0;
      const char* at = text.data() + kOutputHead.size();
      const char* end = text.data() + text.size();
      while (at < end && *at != ']') {
        unsigned value = 0;
        const auto [next, ec] = std::from_chars(at, end, value);
        if (ec != std::errc{} || length == 255) return "fail bad output text";
        frame_[1 + length++] = static_cast<std::uint8_t>(value);
        at = next;
        if (at < end && *at == ',') ++at;
      }
      frame_[0] = static_cast<std::uint8_t>(length);
      ++done;
      // The next request goes with this answer, except after the last one.
      std::size_t size = 1 + length;
      if (done < count) frame_[size++] = 0;
      write_all(to_child_, frame_, size);
      ++writes;
    }
    return "done " + std::to_string(done) + " " + std::to_string(skipped) + " " +
           std::to_string(writes);
  }

  std::string flood(long count, long batch, long window, long unit) {
    if (batch < 1 || batch > 63 || unit < 1) return "fail bad flood";
    long credits = window;
    long acknowledged = 0;
    long sent = 0;
    long writes = 0;
    static std::uint8_t buffer[63 * 65];
    char acks[64];
    while (sent < count) {
      const long frames = std::min(batch, count - sent);
      while (credits < frames) {
        const ssize_t n = read(kControl, acks, sizeof acks);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "fail no acknowledgement";
        credits += n * unit;
        acknowledged += n;
      }
      for (long i = 0; i < frames; ++i) {
        std::uint8_t* frame = buffer + i * 65;
        frame[0] = 64;
        const auto sequence = static_cast<std::uint32_t>(sent + i);
        std::memcpy(frame + 1, &sequence, sizeof sequence);
      }
      write_all(to_child_, buffer, static_cast<std::size_t>(frames) * 65);
      ++writes;
      sent += frames;
      credits -= frames;
    }
    // Take the acknowledgements still due, so that none is read as a command.
    while (acknowledged < count / unit) {
      const ssize_t n =
          read(kControl, acks, std::min<std::size_t>(sizeof acks, count / unit - acknowledged));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "fail no acknowledgement";
      acknowledged += n;
    }
    return "done " + std::to_string(count) + " " + std::to_string(writes);
  }

  std::string stop() {
    if (pid_ <= 0) return "fail not started";
    close(to_child_);
    close(from_child_);
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    const auto micros = [](const timeval& tv) {
      return std::to_string(std::int64_t{tv.tv_sec} * 1000000 + tv.tv_usec);
    };
    const std::string used = " " + std::to_string(usage.ru_minflt) + " " + micros(usage.ru_utime) +
                             " " + micros(usage.ru_stime);
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status)) + used;
    return "signal " + std::to_string(WTERMSIG(status)) + used;
  }

 private:
  const char* program_;
  pid_t pid_ = 0;
  int to_child_ = -1;
  int from_child_ = -1;
  std::size_t prefix_bytes_ = 1;
  std::uint8_t response_[2 + 65535]{};
  std::uint8_t frame_[1 + 255 + 1]{};
};

long number(std::string_view word) {
  long value = -1;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brindle <program>  (commands on descriptor 3)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (fcntl(kControl, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "brindle: descriptor 3 is not open\n");
    return 2;
  }
  Parent parent(argv[1]);
  std::string line;
  for (;;) {
    line.clear();
    for (;;) {
      char c;
      const ssize_t n = read(kControl, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      if (c == '\n') break;
      line += c;
    }
    std::string_view words[5];
    std::size_t count = 0;
    for (std::string_view rest = line; !rest.empty() && count < 5;) {
      const std::size_t space = rest.find(' ');
      words[count++] = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    const std::string_view command = count > 0 ? words[0] : std::string_view();
    if (command == "start" && count <= 2) {
      reply(parent.start(count == 2 ? words[1] : std::string_view()));
    } else if (command == "echo" && count == 2) {
      reply(parent.echo(number(words[1])));
    } else if (command == "flood" && count == 5) {
      reply(parent.flood(number(words[1]), number(words[2]), number(words[3]), number(words[4])));
    } else if (command == "stop") {
      reply(parent.stop());
    } else if (command == "quit") {
      return 0;
    } else {
      reply("fail unknown command");
    }
  }
}
