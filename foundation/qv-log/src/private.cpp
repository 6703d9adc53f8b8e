/*
 * Delivers one record to the installed logger after the global level check, carrying the caller's
 * target and a fixed module path, file and line.
 */
#include "qv-log/src/private.hpp"

#include <utility>

#include "qv-log/src/wrappers.hpp"

namespace qv_log::private_ {

void private_api_log(std::string_view target, Level level, std::string message) {
  if (!passes(level, max_level())) {
    return;
  }
  Logger* installed = logger();
  if (installed == nullptr) {
    return;
  }
  const LoggableString text(std::move(message));
  installed->log(Record{
      .level = level,
      .target = target,
      .message = text.text(),
      .module_path = kRecordModulePath,
      .file = kRecordFile,
      .line = kRecordLine,
  });
}

}  // namespace qv_log::private_
