// Arbitrary "/proc/<pid>/stat" and "/proc/<pid>/cmdline" texts through the
// parsers: each returns a value or a record failure, never crashes, and a
// parsed record is consistent with the text it came from.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv-sys-info/src/process_information/linux.hpp"

namespace linux_info = qv_sys_info::process_information::linux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto record = linux_info::detail::parse_stat(text)) {
    std::string_view line = text;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
    }
    // The command name runs from after the first " (" to the last ")", and the
    // record's process id is the text before that " (".
    const std::size_t open = line.find(" (");
    const std::size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos ||
        line.substr(open + 2, close - open - 2) != record->comm ||
        line.substr(0, open).find(' ') != std::string_view::npos) {
      std::abort();
    }
    if (auto tty = linux_info::detail::pts_name(record->tty_nr); tty && !tty->starts_with("pts/")) {
      std::abort();
    }
  } else if (record.error().kind() != linux_info::detail::ProcError::Kind::Record) {
    std::abort();  // parsing alone can only find the record malformed
  }

  if (auto arguments = linux_info::detail::split_cmdline(text)) {
    for (const std::string& argument : *arguments) {
      if (argument.empty() || argument.find('\0') != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
