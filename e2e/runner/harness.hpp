// What the scenarios of the real-kernel suite share, one unit per concern:
//   report        fail, require and require_sys end a scenario; note writes to the console log
//   guest         the installed layout, the ordinary user, the device identity, the time limits
//   files         reading files, working directories, installed copies, bind mounts
//   change_watch  what changed outside a working directory
//   processes     host programs, children as the ordinary user, identities in /proc
//   device        the hidraw node and sysfs, a host's end of the node, uevents
//   parent        the test parent, started as the ordinary user, and its commands
//   session       a helper under the parent: handshake, relay, end, refusal; its events
//   logs          the helper's log file and standard error, the kernel's log
// with basics (e2e/common): the clock, errno texts, whole writes and hexadecimal.
#pragma once

#include "basics.hpp"
#include "change_watch.hpp"
#include "device.hpp"
#include "files.hpp"
#include "guest.hpp"
#include "logs.hpp"
#include "parent.hpp"
#include "processes.hpp"
#include "report.hpp"
#include "session.hpp"
