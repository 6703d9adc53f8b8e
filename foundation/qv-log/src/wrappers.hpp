#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qv_log {

/// A text that enters a record unchanged.
class LoggableString {
 public:
  // Taken by value and moved in: the record maker hands over its message.
  // cppcheck-suppress passedByValue
  explicit LoggableString(std::string text) noexcept : text_(std::move(text)) {}
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  void format(std::string& out) const { out += text_; }

 private:
  std::string text_;
};

}  // namespace qv_log
