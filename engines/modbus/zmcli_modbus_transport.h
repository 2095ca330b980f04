// Modbus byte channel: a serial line (RTU or ASCII framing) or a TCP
// connection, with deadlines on every transfer. Knows nothing of Modbus frames
// except the RTU inter-frame silence.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    ZMCLI_MODBUS_RTU = 1,
    ZMCLI_MODBUS_ASCII = 2,
    ZMCLI_MODBUS_TCP = 3,
};

struct ZMCLI_ModbusEndpoint {
    int32_t transport; // 1 RTU, 2 ASCII, 3 TCP
    char port[256];    // serial device path (RTU, ASCII)
    char host[256];    // TCP host name or address
    uint16_t tcp_port;
    uint32_t baud;
    uint8_t data_bits;        // 7 or 8
    char parity;              // 'N', 'E' or 'O' (either case)
    uint8_t stop_bits;        // 1 or 2
    uint32_t timeout_ms;      // response timeout
    uint32_t byte_timeout_ms; // gap allowed between bytes of one response
    uint8_t unit_id;
};

struct ZMCLI_ModbusTransport {
    ZMCLI_ModbusEndpoint config;
    int handle; // serial descriptor or socket
    int32_t opened;
    int32_t socket_started; // no socket library to start here; kept 0
    int32_t borrowed;
    ZMCLI_ModbusTransport* owner; // the shared transport a borrowed one came from
    uint64_t bytes_received;
    uint64_t bytes_sent;
    int64_t last_activity_us; // monotonic, serial only
    uint32_t silence_us;      // RTU inter-frame silence
    char endpoint_text[321];
    char last_error[257];
};

// Transfer functions handed to the protocol layer. read/write return the
// bytes moved (fewer than n when the deadline passed) or -1 on an I/O error;
// a negative timeout means no deadline.
typedef int (*ZMCLI_ModbusReadFn)(uint8_t* buf, uint16_t n, int32_t timeout_ms, void* arg);
typedef int (*ZMCLI_ModbusWriteFn)(const uint8_t* buf, uint16_t n, int32_t timeout_ms, void* arg);
typedef void (*ZMCLI_ModbusFlushFn)(void* arg);

struct ZMCLI_ModbusIo {
    ZMCLI_ModbusReadFn read;
    ZMCLI_ModbusWriteFn write;
    ZMCLI_ModbusFlushFn flush;
    void* transport;
};

// Defaults (RTU, 9600 8N1, port 502, 5000 ms, 100 ms byte gap); returns 502.
int zmcli_modbus_endpoint_config_init(ZMCLI_ModbusEndpoint* endpoint);

// Clears a transport record (closed, no handle).
void zmcli_modbus_transport_init(ZMCLI_ModbusTransport* transport);
// 0, or -1 with the error text set. Only tty character devices are opened.
int zmcli_modbus_transport_open(ZMCLI_ModbusTransport* transport, const ZMCLI_ModbusEndpoint* endpoint);
// A borrowed transport hands its counters back to its owner; an own one
// closes its handle.
void zmcli_modbus_transport_close(ZMCLI_ModbusTransport* transport);
// Makes `copy` a borrowed view of the open `owner` with zeroed counters.
int zmcli_modbus_transport_borrow(ZMCLI_ModbusTransport* copy, ZMCLI_ModbusTransport* owner);
void zmcli_modbus_transport_io(ZMCLI_ModbusIo* io, ZMCLI_ModbusTransport* transport);
const char* zmcli_modbus_transport_endpoint(const ZMCLI_ModbusTransport* transport);
const char* zmcli_modbus_transport_last_error(const ZMCLI_ModbusTransport* transport);

int zmcli_modbus_transport_read(uint8_t* buf, uint16_t n, int32_t timeout_ms, void* transport);
int zmcli_modbus_transport_write(const uint8_t* buf, uint16_t n, int32_t timeout_ms, void* transport);
void zmcli_modbus_transport_flush(void* transport);

// A descriptor that, once readable, ends every transport wait in this
// process with an error (the daemon's stop cancels commands in flight);
// -1 for none.
void zmcli_modbus_transport_set_cancel_fd(int fd);
// The same for the calling thread's waits only (a poll worker's stop).
void zmcli_modbus_transport_set_thread_cancel_fd(int fd);

// RTU silence for a line setting: 3.5 character times up to 19200 bit/s,
// 1750 us above.
uint32_t zmcli_modbus_silence_us(uint32_t baud, uint8_t data_bits, char parity, uint8_t stop_bits);

// Identity of the physical endpoint, for serialising users of one line.
// key: "serial|<resolved device path>" or "tcp|<host, lower case>|<port>";
// settings: the key's line settings from the parsed numbers. 0, or -1 when
// the endpoint is incomplete or a text does not fit.
int zmcli_modbus_endpoint_key(const ZMCLI_ModbusEndpoint* endpoint, char* key, std::size_t key_size, char* settings,
                              std::size_t settings_size);
