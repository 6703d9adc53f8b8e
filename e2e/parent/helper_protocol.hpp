// The helper's side of the parent: starting hid_helper, its handshake, and its frames. The
// helper speaks one of two protocols, chosen by the parent when it starts the helper and
// confirmed by the five handshake bytes: the classic one ("ready", one length byte before each
// response text) and protocol 2 ("rdy02", two length bytes, big-endian). Requests are the same in
// both: one length byte, then the payload; length 0 asks for the next device event.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "basics.hpp"

namespace e2e {

enum class Protocol { Classic, Two };

inline constexpr std::size_t kHandshakeSize = 5;
inline constexpr std::string_view kClassicHandshake = "ready";
inline constexpr std::string_view kProtocol2Handshake = "rdy02";
// The only argument that asks the helper for protocol 2.
inline constexpr std::string_view kProtocol2Argument = "--protocol=2";

// The protocol that five handshake bytes announce, or nothing when they are neither handshake.
std::optional<Protocol> protocol_of_handshake(std::span<const std::uint8_t> bytes);
std::string_view handshake_of(Protocol p);

// How many bytes announce a response text's length.
std::size_t length_width(Protocol p);
// The length that a response frame's first length_width(p) bytes announce.
std::size_t announced_length(Protocol p, std::span<const std::uint8_t> header);

// A request frame: the payload's length in one byte, then the payload (empty: ask for an event).
// Nothing when the payload is longer than one length byte can announce.
std::optional<Bytes> request_frame(std::span<const std::uint8_t> payload);

// Reads exactly `want` bytes before `deadline` (now_ms()); an error text otherwise. `got` keeps
// what came.
std::optional<std::string> read_exact(int fd, std::size_t want, std::int64_t deadline, Bytes& got);

// One response frame as it came: the announced length and the text.
struct Frame {
  std::size_t length = 0;
  Bytes text;
};

// A running helper, started with its standard input and output on pipes to this process.
class HelperProcess {
 public:
  HelperProcess() = default;
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Starts `path` with `args` (argv[1...]); an error text, or nothing when it runs. Whatever
  // remained of an earlier helper's pipes is closed first.
  std::optional<std::string> start(const std::string& path, const std::vector<std::string>& args);
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads the five handshake bytes; from then on frames are read in the protocol they name.
  // The bytes that came, and an error text when they are not a handshake or did not all come.
  std::optional<std::string> read_handshake(std::int64_t deadline, Bytes& got);
  std::optional<Protocol> protocol() const { return protocol_; }

  std::optional<std::string> send_request(std::span<const std::uint8_t> payload);
  std::optional<std::string> send_raw(std::span<const std::uint8_t> bytes);
  // One response frame in the protocol of the handshake (the classic one before any).
  std::optional<std::string> read_frame(std::int64_t deadline, Frame& frame);

  int to_helper() const { return to_helper_; }
  int from_helper() const { return from_helper_; }
  void close_input();
  void close_output();

 private:
  pid_t pid_ = 0;
  int to_helper_ = -1;
  int from_helper_ = -1;
  std::optional<Protocol> protocol_;
};

}  // namespace e2e
