// What a helper changed outside its working directory.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

namespace e2e {

// Finds what changed on the guest's file systems outside one working directory: it leaves a
// marker there, and `changed` lists every path of every mounted file system (the kernel's
// pseudo ones, /proc, /sys and /dev, aside) whose content, entries or attributes (mtime or
// ctime) are newer than the marker, apart from the working directory and what it holds.
class ChangeWatch {
 public:
  explicit ChangeWatch(std::string workdir);
  struct Result {
    std::size_t examined = 0;
    std::vector<std::string> changed;
  };
  Result changed() const;
  // Fails the scenario naming the changed paths; otherwise says how much was examined.
  std::string require_untouched() const;

 private:
  std::string workdir_;
  timespec since_{};
};

}  // namespace e2e
