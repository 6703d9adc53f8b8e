/*
 * Starts the helper as a child process with its standard input and output on pipes, then speaks
 * its framed protocol over them. start forks and execs it, keeping the parent's write end of one
 * pipe and the read end of the other. read_handshake reads the five bytes and sets protocol_,
 * which read_frame then uses to expect a one- or two-byte length before each response text.
 * Requests always go out with a single length byte through request_frame, whatever the handshake
 * said. Every read goes through read_exact against an absolute deadline, and failures come back as
 * error texts, not exceptions.
 */
#include "helper_protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace e2e {
namespace {

// errno is passed straight into errno_text right after write_all fails, so no later call can
// overwrite it first.
std::optional<std::string> write_bytes(int fd, std::span<const std::uint8_t> bytes) {
  if (!write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
    return errno_text("write", errno);
  return std::nullopt;
}

}  // namespace

// Only an exact five-byte match counts; any other length or content, such as a partial read, gives
// nothing.
std::optional<Protocol> protocol_of_handshake(std::span<const std::uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (s == kClassicHandshake) return Protocol::Classic;
  if (s == kProtocol2Handshake) return Protocol::Two;
  return std::nullopt;
}

std::string_view handshake_of(Protocol p) {
  return p == Protocol::Two ? kProtocol2Handshake : kClassicHandshake;
}

std::size_t length_width(Protocol p) { return p == Protocol::Two ? 2 : 1; }

// Protocol 2's two bytes are big-endian: header {0x01, 0x2c} announces 1*256 + 44 = 300, which the
// classic single byte, at most 255, cannot. header must hold at least length_width(p) bytes.
std::size_t announced_length(Protocol p, std::span<const std::uint8_t> header) {
  if (p == Protocol::Two) return (std::size_t{header[0]} << 8) | header[1];
  return header[0];
}

// One length byte caps a payload at 255. A 256-byte payload gives nothing rather than a wrapped
// length of 0, which would read as a request for the next event.
std::optional<Bytes> request_frame(std::span<const std::uint8_t> payload) {
  if (payload.size() > 255) return std::nullopt;
  Bytes frame{static_cast<std::uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// got is only appended to, so bytes already in it count toward want. Each poll waits at most the
// time left, so a silent helper ends in a timeout text instead of blocking. A zero poll result
// loops back to recheck the deadline, and signals restart poll and read. Each read asks for no
// more than is still wanted, so the next frame's bytes stay in the pipe. End of output before want
// bytes is an error.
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

HelperProcess::~HelperProcess() {
  close_input();
  close_output();
}

// The old helper's descriptors are closed and its protocol forgotten first. Both pipes are
// close-on-exec so that only the two dup2 copies reach the new helper.
std::optional<std::string> HelperProcess::start(const std::string& path,
                                                const std::vector<std::string>& args) {
  close_input();
  close_output();
  protocol_.reset();
  pid_ = 0;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return errno_text("pipe", errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    close(in[0]);
    close(in[1]);
    return errno_text("pipe", err);
  }
  // argv is built before fork, so the child only has to call dup2, execve and _exit. Its pointers
  // point into argv_text, which must outlive the execve.
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return errno_text("fork", err);
  }
  // In the child, exit status 126 marks a failed redirection and 127 a failed execve.
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies; every other descriptor of ours closes at exec.
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  // The parent closes the child's ends, so once the helper exits, its output pipe reaches end of
  // file in read_exact instead of staying open.
  close(in[0]);
  close(out[1]);
  to_helper_ = in[1];
  from_helper_ = out[0];
  pid_ = pid;
  return std::nullopt;
}

// got keeps the bytes even when they are not a handshake, so the caller can show what came.
std::optional<std::string> HelperProcess::read_handshake(std::int64_t deadline, Bytes& got) {
  if (auto err = read_exact(from_helper_, kHandshakeSize, deadline, got)) return err;
  protocol_ = protocol_of_handshake(got);
  if (!protocol_) return "not a handshake";
  return std::nullopt;
}

std::optional<std::string> HelperProcess::send_request(std::span<const std::uint8_t> payload) {
  auto frame = request_frame(payload);
  if (!frame) return "a payload of " + std::to_string(payload.size()) + " bytes";
  return write_bytes(to_helper_, *frame);
}

std::optional<std::string> HelperProcess::send_raw(std::span<const std::uint8_t> bytes) {
  return write_bytes(to_helper_, bytes);
}

// Before any handshake the classic one-byte length applies. When the text times out or ends early,
// frame.text keeps the partial bytes and the error names the announced length.
std::optional<std::string> HelperProcess::read_frame(std::int64_t deadline, Frame& frame) {
  Protocol p = protocol_.value_or(Protocol::Classic);
  Bytes header;
  if (auto err = read_exact(from_helper_, length_width(p), deadline, header)) return err;
  frame.length = announced_length(p, header);
  frame.text.clear();
  if (auto err = read_exact(from_helper_, frame.length, deadline, frame.text))
    return "length " + std::to_string(frame.length) + ", then " + *err;
  return std::nullopt;
}

// Setting -1 makes a second call, as in the destructor, do nothing.
void HelperProcess::close_input() {
  if (to_helper_ >= 0) close(to_helper_);
  to_helper_ = -1;
}

void HelperProcess::close_output() {
  if (from_helper_ >= 0) close(from_helper_);
  from_helper_ = -1;
}

}  // namespace e2e
