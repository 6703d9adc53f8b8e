#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace qv_binary_support {

/// The name check refused the file; why is deliberately not said.
enum class FilenameError : std::uint8_t { NotAccepted };

/// Accepts `path` when it leads (links followed) to an existing regular file
/// whose own last component, a plain valid UTF-8 name, equals one of `allowed`
/// byte for byte. Returns the position of the first equal entry. No case
/// folding, no prefix, suffix or extension matching; no log records.
[[nodiscard]] std::expected<std::size_t, FilenameError> verify_binary_filename(
    const std::filesystem::path& path, std::span<const std::string_view> allowed);

}  // namespace qv_binary_support
