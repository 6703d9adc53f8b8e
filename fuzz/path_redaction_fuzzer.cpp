// Arbitrary paths and user names through path redaction. The first byte
// gives the length of the user name, which follows; the rest is the path.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qv-log/src/loggable.hpp"

namespace {

bool valid_utf8(std::string_view text) {
  std::string round_trip;
  qv_log::append_utf8_lossy(round_trip, text);
  return round_trip == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t name_length = std::min<std::size_t>(data[0], input.size());
  const std::string_view name = input.substr(0, name_length);
  const std::string_view path = input.substr(name_length);

  std::string unchanged;
  qv_log::append_utf8_lossy(unchanged, path);

  std::string redacted;
  qv_log::append_redacted_path(redacted, path, name);
  std::string without_user;
  qv_log::append_redacted_path(without_user, path, std::nullopt);

  // Every form is valid UTF-8, and without a user name nothing changes.
  if (!valid_utf8(redacted) || without_user != unchanged) {
    std::abort();
  }
  // Redaction happens exactly when a name component equals the user's name.
  bool found = false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != "." && component != ".." && component == name) {
      found = true;
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (found ? redacted.find("$USER") == std::string::npos : redacted != unchanged) {
    std::abort();
  }
  return 0;
}
