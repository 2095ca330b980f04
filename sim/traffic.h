// Traffic generators: nodes outside the analyzers that keep a bus busy at a
// fixed bit rate, so bit-rate detection has something to find. Each one comes
// with its own acknowledging peer: its frames always complete, and it
// acknowledges (or, at another rate, destroys) what others send.
#pragma once

#include <cstdint>
#include <string>

namespace zm::sim {

struct TrafficConfig {
    std::string bus;
    unsigned nbitrate = 500;    // kbit/s
    unsigned dbitrate = 2000;   // kbit/s, data phase of BRS frames
    // Frames cycle through the kinds in this order: 'c' classic, 'f' FD
    // without bit-rate switch, 'b' FD with BRS ("cb" = classic, BRS, ...).
    std::string mix = "c";
    uint32_t id_min = 0x100, id_max = 0x1FF;
    unsigned fps = 100;         // frames per second
    bool fd_capable = false;    // set by any FD kind; a classic node destroys FD frames
};

// "c", "fd", "brs", "classic,brs", "c+f+b": the kinds named in order.
bool parse_traffic_mix(const std::string& text, std::string& mix);

} // namespace zm::sim
