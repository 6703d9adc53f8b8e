#pragma once

// The entry point of every record of the product's own code, and the record
// makers QV_ERROR, QV_WARN, QV_INFO, QV_DEBUG and QV_TRACE.
//
//   QV_WARN("binary permission verification failed for ", path);
//
// A record maker tests the global maximum severity first and builds nothing
// when the record cannot pass. Its pieces are joined by `qv_log::message`:
// texts as they are, integers, paths and errors in their loggable form. Its
// target, "ZR:" + source path without extension + ":" + line, is computed by
// the compiler from the statement's own location.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "qv-log/src/facade.hpp"
#include "qv-log/src/loggable.hpp"

namespace qv_log::private_ {

/// Source fields carried by every record made here.
inline constexpr std::string_view kRecordModulePath = "qv_log::private";
inline constexpr std::string_view kRecordFile = "foundation/qv-log/src/private";
inline constexpr std::uint32_t kRecordLine = 70;

/// Makes the record and hands it to the installed logger when `level` passes
/// the global maximum; before a logger is installed the record is discarded.
void private_api_log(std::string_view target, Level level, std::string message);

namespace detail {

/// Length of `file` without the extension of its last component.
consteval std::size_t stem_length(std::string_view file) {
  const std::size_t slash = file.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot <= name_start) {
    return file.size();
  }
  return dot;
}

consteval std::size_t digit_count(unsigned line) {
  std::size_t digits = 1;
  while (line >= 10) {
    line /= 10;
    ++digits;
  }
  return digits;
}

consteval std::size_t target_length(std::string_view file, unsigned line) {
  return 3 + stem_length(file) + 1 + digit_count(line);
}

template <std::size_t N>
struct TargetText {
  std::array<char, N> text{};
  [[nodiscard]] constexpr std::string_view view() const { return {text.data(), N}; }
};

template <std::size_t N>
consteval TargetText<N> make_target(std::string_view file, unsigned line) {
  TargetText<N> target;
  std::size_t at = 0;
  for (const char c : std::string_view("ZR:")) {
    target.text[at++] = c;
  }
  for (const char c : file.substr(0, stem_length(file))) {
    target.text[at++] = c;
  }
  target.text[at++] = ':';
  const std::size_t digits = digit_count(line);
  for (std::size_t i = 0; i < digits; ++i) {
    target.text[at + digits - 1 - i] = static_cast<char>('0' + line % 10);
    line /= 10;
  }
  return target;
}

}  // namespace detail
}  // namespace qv_log::private_

/// The target of the statement where it is expanded, built at compile time.
#define QV_LOG_TARGET()                                                                     \
  ([]() -> std::string_view {                                                               \
    static constexpr auto qv_log_target_ =                                                  \
        ::qv_log::private_::detail::make_target< ::qv_log::private_::detail::target_length( \
            __FILE__, __LINE__)>(__FILE__, __LINE__);                                       \
    return qv_log_target_.view();                                                           \
  }())

#define QV_LOG_AT(level, ...)                                              \
  do {                                                                     \
    constexpr ::qv_log::Level qv_log_level_ = (level);                     \
    if (::qv_log::passes(qv_log_level_, ::qv_log::max_level())) {          \
      ::qv_log::private_::private_api_log(QV_LOG_TARGET(), qv_log_level_,  \
                                          ::qv_log::message(__VA_ARGS__)); \
    }                                                                      \
  } while (false)

#define QV_ERROR(...) QV_LOG_AT(::qv_log::Level::Error, __VA_ARGS__)
#define QV_WARN(...) QV_LOG_AT(::qv_log::Level::Warn, __VA_ARGS__)
#define QV_INFO(...) QV_LOG_AT(::qv_log::Level::Info, __VA_ARGS__)
#define QV_DEBUG(...) QV_LOG_AT(::qv_log::Level::Debug, __VA_ARGS__)
#define QV_TRACE(...) QV_LOG_AT(::qv_log::Level::Trace, __VA_ARGS__)
