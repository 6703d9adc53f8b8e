// System calls of a running subject, counted by strace attached to it, per call and descriptor.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "subject.hpp"

namespace bench {

struct Trace {
  pid_t strace = -1;
  std::string file;
  std::map<int, std::string> fds;  // what each descriptor of the subject is
};

struct SyscallCounts {
  std::map<std::string, long> by_kind;  // "read stdin", "write /dev/uhid", ...
  long total = 0;                       // without the benchmark's own control socket
  long stdin_reads = 0;
};

// Attaches strace to the subject's relaying process; returns once it traces.
Trace attach(const Subject& s, const std::string& name);

// Detaches and counts the calls that completed while traced.
SyscallCounts detach(Trace& t);

// "read stdin 1.00, write /dev/uhid 1.00, ...": each kind's count divided by `per`.
std::string breakdown(const SyscallCounts& c, double per);

}  // namespace bench
