// A subject of the relay benchmark, the program that commands it, and the hidraw node of its
// device.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Subject {
  // `program` is what the bench parent starts, with `argument` if not empty; without a program
  // the subject is the direct floor, which is its own controller. `handshake` is what the
  // program must answer first.
  Subject(std::string label_, std::string workdir_, const char* program_ = nullptr,
          std::string argument_ = {}, std::string handshake_ = "ready");

  std::string label;
  std::string workdir;
  const char* program;
  std::string argument;
  std::string handshake;
  pid_t controller = -1;  // the bench parent, or the direct floor itself
  pid_t pid = -1;         // the relaying process
  int control = -1;
  int hidraw = -1;
  std::string node;

  void send(const std::string& line) const;
  // One line from the controller; aborts the run after `timeout_ms`.
  std::string reply(int timeout_ms = 120000) const;
  std::string command(const std::string& line) const;
};

// Starts `argv` in the subject's working directory, as the ordinary user unless `as_root`, with
// a socket on descriptor 3.
void spawn(Subject& s, const std::vector<std::string>& argv, bool as_root = false);

struct StartTimes {
  std::int64_t first_ns;
  std::int64_t ready_ns;
};

// Commands the bench parent to start its program; the times from its exec. The program's
// handshake must be the subject's.
StartTimes start_child(Subject& s);

// Stops the parent's program; its minor page faults from fork to exit.
long stop_child(Subject& s);

// Starts the subject (its controller, and the program) and opens the hidraw node of its device.
void open_session(Subject& s);

}  // namespace bench
