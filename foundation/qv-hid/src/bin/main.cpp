#include "qv-hid/src/bin/hid_helper.hpp"

#if defined(__SANITIZE_ADDRESS__)
// In sanitizer builds only: LeakSanitizer stops the process through ptrace,
// which a setuid process does not allow. The unit tests check the same code
// for leaks in-process.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

// The command line is judged once, here, and only for the bridge's framing.
int main(int argc, char** argv) {
  return hid_helper::helper_main(hid_helper::real_system(),
                                 hid_helper::protocol_from_args(argc, argv));
}
