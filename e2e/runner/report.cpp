#include "report.hpp"

#include <cerrno>
#include <utility>

#include "basics.hpp"

namespace e2e {

void fail(std::string reason) { throw ScenarioFailure{std::move(reason)}; }

void require_sys(bool ok, std::string_view what) {
  if (!ok) fail(errno_text(what, errno));
}

void note(std::string_view line) {
  std::string s = "  | ";
  s += line;
  // Keep each note one console line per source line.
  for (std::size_t i = 0; (i = s.find('\n', i)) != std::string::npos; i += 5)
    s.replace(i, 1, "\n  | ");
  s += '\n';
  write_all(1, s);
}

}  // namespace e2e
