// The simulator's control interface: one text command in, a reply out. Used
// by tests and users through `zmsim ctl` (see sim/README.md for the words).
#pragma once

#include "sim/model.h"

#include <string>

namespace zm::sim {

// Runs one command line. The reply starts with "OK" (then one line per
// result) or "ERROR: <message>"; it ends with a newline.
std::string run_control(World& world, const std::string& line);

} // namespace zm::sim
