// The socketcand text protocol in raw mode, as far as peers on a simulated
// bus need it: "< hi >", "< open BUS >", "< rawmode >", "< send ... >",
// "< frame ... >", "< echo >".
#pragma once

#include "zmapi/zmapi.h"

#include <string>
#include <vector>

namespace zm::sim::socketcand {

// Splits complete "< ... >" messages off the front of buffer (inner text,
// trimmed). Bytes outside messages are dropped.
std::vector<std::string> take_messages(std::string& buffer);

// "send ID DLC B0 B1 ..." (hex fields); an identifier of more than three
// digits or above 0x7FF is extended. False when malformed.
bool parse_send(const std::string& message, ZM_CanMessageTypeDef& out);

// "< frame ID SEC.USEC DATA >" for a classic frame; empty for frames the
// protocol's raw mode cannot carry (CAN FD).
std::string format_frame(const ZM_CanMessageTypeDef& msg, int64_t realtime_us);

} // namespace zm::sim::socketcand
