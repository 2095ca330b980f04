// The simulator's configuration file: devices, their ports and the buses
// they are wired to. YAML (and therefore JSON) read with libyaml.
#pragma once

#include "sim/model.h"
#include "sim/uds_node.h"
#include "sim/xcp_node.h"

#include <string>
#include <vector>

namespace zm::sim {

struct SimConfig {
    bool timing = false;               // model bus time from frame lengths and bit rates
    std::string socketcand_host = "127.0.0.1";
    int socketcand_port = 29536;       // 0 = no socketcand endpoint
    std::vector<DeviceConfig> devices;
    std::vector<TrafficConfig> traffic;   // generators started with the world
    std::vector<UdsNodeConfig> uds_nodes; // scripted UDS ECUs on the buses
    struct XcpSlave {
        XcpNodeConfig cfg;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> memory;   // initial memory contents
    };
    std::vector<XcpSlave> xcp_nodes;      // scripted XCP slaves on the buses
};

// Parses text. On failure returns false with a message naming the problem.
bool parse_config(const std::string& text, SimConfig& out, std::string& error);
bool load_config(const std::string& path, SimConfig& out, std::string& error);

// "2.6.0.0" -> 0x02060000; false when malformed.
bool parse_firmware(const std::string& text, uint32_t& out);

} // namespace zm::sim
