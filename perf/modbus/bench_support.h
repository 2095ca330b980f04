// Pieces the Modbus service benches share: the libmodbus peer's port file,
// the clock, and the bare engine on a connection of its own.
#pragma once

#include "engines/modbus/zmcli_modbus_protocol.h"
#include "engines/modbus/zmcli_modbus_transport.h"
#include "platform/clock.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace modbus_bench {

inline double now_s() {
    return static_cast<double>(zm::platform::monotonic_us()) / 1e6;
}

// Waits up to 15 s for the peer to write its port file.
inline bool wait_for(const std::string& path) {
    for (int i = 0; i < 300; ++i) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        zm::platform::sleep_ms(50);
    }
    return false;
}

inline std::string slurp(const std::string& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// The bare engine over its own TCP connection to the peer (unit 1).
struct BareLink {
    ZMCLI_ModbusTransport t{};
    ZMCLI_ModbusIo io{};
    ZMCLI_ModbusProtocol p{};

    bool open(uint16_t port) {
        ZMCLI_ModbusEndpoint e;
        zmcli_modbus_endpoint_config_init(&e);
        e.transport = ZMCLI_MODBUS_TCP;
        std::snprintf(e.host, sizeof e.host, "127.0.0.1");
        e.tcp_port = port;
        e.timeout_ms = 1000;
        e.unit_id = 1;
        zmcli_modbus_transport_init(&t);
        if (zmcli_modbus_transport_open(&t, &e) != 0) return false;
        zmcli_modbus_transport_io(&io, &t);
        zmcli_modbus_protocol_init(nullptr, &p, ZMCLI_MODBUS_TCP, 1, 1000, 100, &io);
        return true;
    }
    ~BareLink() { zmcli_modbus_transport_close(&t); }
};

} // namespace modbus_bench
