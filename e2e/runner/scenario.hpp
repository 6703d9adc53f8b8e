// The scenario list of the real-kernel suite. A scenario is one function in a file of its own
// (scenario_<name>.cpp): it returns a short summary when it passes and calls fail() (report.hpp)
// with a one-line reason when it does not. Adding one: write the file, declare its function
// here, add it to kScenarios in the order it should run, and list the file in CMakeLists.txt.
#pragma once

#include <string>
#include <string_view>

namespace e2e {

using ScenarioFn = std::string (*)();

struct Scenario {
  std::string_view name;
  ScenarioFn run;
};

std::string scenario_ready();
std::string scenario_fido_listing();
std::string scenario_event_order();
std::string scenario_input_reports();
std::string scenario_oversized_output();
std::string scenario_fido_transaction();
std::string scenario_stdin_closed();
std::string scenario_stdout_closed();
std::string scenario_admitted();
std::string scenario_refused_not_setuid();
std::string scenario_refused_world_writable();
std::string scenario_refused_parent_name();
std::string scenario_admitted_brindlekeep();
std::string scenario_unwritable_workdir();
std::string scenario_log_full();
std::string scenario_log_dir();
std::string scenario_protocol_choice();
std::string scenario_protocol2_long_output();
std::string scenario_passkeys();
std::string scenario_passkeys_classic();
std::string scenario_stall_recovery();
std::string scenario_log_fifo();
std::string scenario_parent_exits();
std::string scenario_preloaded_parent();

inline constexpr Scenario kScenarios[] = {
    {"ready", scenario_ready},
    {"fido-listing", scenario_fido_listing},
    {"event-order", scenario_event_order},
    {"input-reports", scenario_input_reports},
    {"oversized-output", scenario_oversized_output},
    {"fido-transaction", scenario_fido_transaction},
    {"stdin-closed", scenario_stdin_closed},
    {"stdout-closed", scenario_stdout_closed},
    {"admitted", scenario_admitted},
    {"refused-not-setuid", scenario_refused_not_setuid},
    {"refused-world-writable", scenario_refused_world_writable},
    {"refused-parent-name", scenario_refused_parent_name},
    {"admitted-brindlekeep", scenario_admitted_brindlekeep},
    {"unwritable-workdir", scenario_unwritable_workdir},
    {"log-full", scenario_log_full},
    {"log-dir", scenario_log_dir},
    {"protocol-choice", scenario_protocol_choice},
    {"protocol2-long-output", scenario_protocol2_long_output},
    {"passkeys", scenario_passkeys},
    {"passkeys-classic", scenario_passkeys_classic},
    {"stall-recovery", scenario_stall_recovery},
    {"log-fifo", scenario_log_fifo},
    {"parent-exits", scenario_parent_exits},
    {"preloaded-parent", scenario_preloaded_parent},
};

// The demo: the same guest, told in plain words. Returns the process exit status.
int run_demo();

}  // namespace e2e
