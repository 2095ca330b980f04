/*
 * Runs the `modbus` subcommands: raw table reads and writes, file records, FIFO reads, and EdgeX
 * profile resources and commands. Output goes either to stdout or into a caller's buffer for a
 * daemon. run dispatches on the action. Each I/O action parses an endpoint, either from explicit
 * options or from a bench network named by --channel, and then opens a Transaction on its own
 * transport or on a session the daemon lends. may_send is checked before every request, and each
 * action ends in a JSON success prefix from succeed or in a Failure from print_failure. Per-thread
 * state in t_state carries the capture buffer, the lent session, the time budget and the hang-up
 * check; capture sets it and clears it around one run. Profiles come through registry callbacks
 * and are cached process-wide under g_cache_mutex, keyed by file digest, file stamps and selector.
 */
#include "commands/modbus/zmcli_modbus.h"

#include "commands/bench/zmcli_bench.h"
#include "base/zmcli.h"
#include "base/zmcli_json.h"
#include "commands/db/zmcli_database.h"
#include "engines/modbus/zmcli_modbus_codec.h"
#include "engines/modbus/zmcli_modbus_edgex.h"
#include "engines/modbus/zmcli_modbus_protocol.h"
#include "platform/clock.h"
#include "base/zmcli_paths.h"
#include "base/zmcli_sha256.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Paired with the code modbus_ambiguous_write and retryable false, so a caller is told not to
// repeat a write that may already have taken effect on the device.
constexpr const char* kAmbiguous =
    "request bytes were sent but a validated response was not received; do not retry automatically";

// Per-thread output and limits. While capturing, emit writes into buffer instead of stdout.
// printed records that something was emitted, so capture can pick a fallback line when nothing
// was. transaction_begun tells capture whether a failure should close the lent session.
struct ThreadState {
    // Capture.
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
    bool overflow = false;
    bool capturing = false;
    bool printed = false;
    bool envelope = false;
    std::string project_dir;
    ZMCLI_ModbusTransport* session = nullptr;
    bool transaction_begun = false;
    uint64_t start_ms = 0;
    // A write completed: its prefix stands in for an overflowing answer.
    bool write_completed = false;
    std::string success_prefix;
    // Limits from the daemon.
    int64_t deadline_ms = 0;
    int (*hung_up)(void*) = nullptr;
    void* hung_up_arg = nullptr;
};

// Thread-local, so concurrent callers each capture into their own buffer and carry their own
// deadline and session without locking.
thread_local ThreadState t_state;

uint64_t now_ms() {
    // Converts the platform's monotonic_us microseconds to milliseconds; elapsed_ms and the
    // deadline check both use this clock.
    return static_cast<uint64_t>(zm::platform::monotonic_us() / 1000);
}

// Appends a piece whole or not at all, and always keeps room for the terminating zero. The first
// piece that does not fit sets overflow and is dropped, along with every later piece. For example,
// with capacity 10, used 4 and n 6, the check gives 4+6+1=11>10, so the piece is dropped and
// overflow is set.
void emit(const char* data, std::size_t n) {
    ThreadState& s = t_state;
    s.printed = true;
    if (!s.capturing) {
        std::fwrite(data, 1, n, stdout);
        return;
    }
    if (s.overflow) return;
    if (s.used + n + 1 > s.capacity) {
        s.overflow = true;
        return;
    }
    std::memcpy(s.buffer + s.used, data, n);
    s.used += n;
    s.buffer[s.used] = '\0';
}

void emit(const std::string& text) {
    emit(text.data(), text.size());
}

// Escapes text for placement between JSON quotes; a null pointer becomes the empty string.
std::string esc(const char* text) {
    std::string out;
    zmcli_modbus_json_escape(out, text != nullptr ? text : "");
    return out;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a string in two passes. The first try uses a 512-byte stack buffer and a copy of
// the va_list, because vsnprintf consumes the list it is given. When the result length n is 512 or
// more, the string is sized n+1, formatted again from the untouched ap, and trimmed of its
// terminating zero. An encoding error (n<0) yields an empty string.
std::string fmt(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, f, copy);
    va_end(copy);
    std::string out;
    if (n < 0) {
        va_end(ap);
        return out;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), f, ap);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    return out;
}

// ---- errors -------------------------------------------------------------------

} // namespace

// Builds the one error document used by both the daemon envelope and the JSON formats. It has a
// top-level status and message, and an error object with code (command_failed when null), message,
// details and retryable. The writer is capped at 1048576 bytes. When it cannot be initialized, the
// fixed out_of_memory document is returned; when it reports not ok, the fixed response_too_large
// document is returned.
std::string zmcli_modbus_error_document(const char* code, const char* message, const char* details, bool retryable) {
    static const char kOutOfMemory[] =
        "{\"status\":\"error\",\"message\":\"out of memory while formatting error\",\"error\":{\"code\":"
        "\"out_of_memory\",\"message\":\"out of memory while formatting error\",\"details\":{},\"retryable\":false}}\n";
    static const char kTooLarge[] =
        "{\"status\":\"error\",\"message\":\"error output exceeded limit\",\"error\":{\"code\":"
        "\"response_too_large\",\"message\":\"error output exceeded limit\",\"details\":{},\"retryable\":false}}\n";
    ZMCLI_JsonWriter w;
    if (zmcli_json_writer_init(&w, 256, 1048576) != 0) return kOutOfMemory;
    zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"message\":");
    zmcli_json_writer_string(&w, message != nullptr ? message : "");
    zmcli_json_writer_raw(&w, ",\"error\":{\"code\":");
    zmcli_json_writer_string(&w, code != nullptr ? code : "command_failed");
    zmcli_json_writer_raw(&w, ",\"message\":");
    zmcli_json_writer_string(&w, message != nullptr ? message : "");
    zmcli_json_writer_raw(&w, ",\"details\":");
    // details goes in verbatim, so callers must pass an already-formed JSON object; an empty or
    // null value becomes {}.
    zmcli_json_writer_raw(&w, details != nullptr && *details != '\0' ? details : "{}");
    zmcli_json_writer_printf(&w, ",\"retryable\":%s}}\n", retryable ? "true" : "false");
    std::string out = zmcli_json_writer_ok(&w) ? std::string(zmcli_json_writer_data(&w), zmcli_json_writer_length(&w))
                                               : std::string(kTooLarge);
    zmcli_json_writer_free(&w);
    return out;
}

namespace {

// An error ready to print; details stays an empty JSON object unless a builder fills it in.
struct Failure {
    std::string code;
    std::string message;
    std::string details = "{}";
    bool retryable = false;
};

Failure failure(const char* code, const std::string& message, bool retryable = false) {
    Failure f;
    f.code = code;
    f.message = message;
    f.retryable = retryable;
    return f;
}

// Always returns 1, so an action can end with `return print_failure(...)`. In JSON modes the full
// error document goes through emit. In text mode the message goes into the capture buffer while
// capturing, else to stderr.
int print_failure(const Failure& f) {
    ThreadState& s = t_state;
    // The daemon's envelope and the JSON formats are one document shape.
    if (s.envelope || g_config.format == ZMCLI_FORMAT_JSON || g_config.format == ZMCLI_FORMAT_JSONL) {
        emit(zmcli_modbus_error_document(f.code.c_str(), f.message.c_str(), f.details.c_str(), f.retryable));
        return 1;
    }
    if (s.capturing)
        emit("ERROR: " + f.message + "\n");
    else
        std::fprintf(stderr, "ERROR: %s\n", f.message.c_str());
    // Set here as well because the stderr path bypasses emit, which is what normally sets it.
    s.printed = true;
    return 1;
}

Failure invalid_config(const std::string& message) {
    return failure("modbus_invalid_config", message);
}

Failure decode_error(const std::string& message) {
    return failure("modbus_decode_error", message);
}

Failure status_failure_plain(const ZMCLI_ModbusStatus& st);

// What a refused response got wrong, for the error's details.
std::string response_details(const ZMCLI_ModbusStatus& st) {
    // field names the response field that did not match; without it there is nothing to report
    // beyond an empty object.
    if (st.field == nullptr) return "{}";
    return fmt("{\"function\":%u,\"field\":\"%s\",\"expected\":%lld,\"got\":%lld}", static_cast<unsigned>(st.function),
               esc(st.field).c_str(), static_cast<long long>(st.expected), static_cast<long long>(st.got));
}

// Exception statuses already carry exception_code and exception_name from status_failure_plain, so
// only the other statuses get the mismatch details.
Failure status_failure(const ZMCLI_ModbusStatus& st) {
    Failure f = status_failure_plain(st);
    if (st.type != ZMCLI_MODBUS_EXCEPTION) f.details = response_details(st);
    return f;
}

// Maps an engine status to an error code and a retryable flag. Timeout, transport, CRC and LRC
// errors are retryable; unit and transaction mismatches and invalid arguments are not.
Failure status_failure_plain(const ZMCLI_ModbusStatus& st) {
    const char* name = zmcli_modbus_protocol_error_name(st.type);
    switch (st.type) {
    case ZMCLI_MODBUS_INVALID_ARGUMENT:
        return failure("modbus_invalid_config", name);
    case ZMCLI_MODBUS_TIMEOUT:
        return failure("modbus_timeout", name, true);
    case ZMCLI_MODBUS_TRANSPORT_ERROR:
        return failure("modbus_transport_error", name, true);
    case ZMCLI_MODBUS_CRC_ERROR:
        return failure("modbus_crc_error", name, true);
    case ZMCLI_MODBUS_LRC_ERROR:
        return failure("modbus_lrc_error", name, true);
    case ZMCLI_MODBUS_UNIT_MISMATCH:
        return failure("modbus_unit_mismatch", name);
    case ZMCLI_MODBUS_TRANSACTION_MISMATCH:
        return failure("modbus_transaction_mismatch", name);
    case ZMCLI_MODBUS_EXCEPTION: {
        const char* ex = zmcli_modbus_exception_name(st.exception_code);
        // Among Modbus exceptions, only 5 (Acknowledge) and 6 (Server Device Busy) are marked
        // retryable.
        Failure f = failure("modbus_exception", ex, st.exception_code == 5 || st.exception_code == 6);
        f.details = fmt("{\"exception_code\":%u,\"exception_name\":\"%s\"}", static_cast<unsigned>(st.exception_code),
                        esc(ex).c_str());
        return f;
    }
    // Any other status type is reported as a non-retryable malformed_response.
    default:
        return failure("modbus_malformed_response", "malformed_response");
    }
}

// ---- options ------------------------------------------------------------------

struct Args {
    int argc;
    char** argv;

    // First occurrence: the option word and the next word, or option=value.
    const char* get(const char* name) const {
        const std::size_t n = std::strlen(name);
        for (int i = 0; i < argc; ++i) {
            const char* w = argv[i];
            if (w == nullptr) continue;
            if (std::strncmp(w, name, n) != 0) continue;
            if (w[n] == '=') return w + n + 1;
            if (w[n] == '\0') return i + 1 < argc && argv[i + 1] != nullptr ? argv[i + 1] : nullptr;
        }
        return nullptr;
    }
    bool has(const char* name) const { return get(name) != nullptr; }
};

// Unsigned C-notation number consumed whole.
bool parse_number(const char* text, unsigned long long max, unsigned long long* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// An inclusive range lo..hi. A null text fails, so a missing required option reads as an invalid
// one.
bool number_in(const char* text, unsigned long long lo, unsigned long long hi, unsigned long long* out) {
    unsigned long long v = 0;
    if (!parse_number(text, hi, &v) || v < lo) return false;
    *out = v;
    return true;
}

// Any value that is neither TCP nor ASCII is reported as "rtu".
const char* transport_name(int32_t transport) {
    return transport == ZMCLI_MODBUS_TCP ? "tcp" : transport == ZMCLI_MODBUS_ASCII ? "ascii" : "rtu";
}

// 0 stands for a missing or unknown name; every caller treats it as invalid.
int32_t transport_from(const char* text) {
    if (text == nullptr) return 0;
    if (std::strcmp(text, "rtu") == 0) return ZMCLI_MODBUS_RTU;
    if (std::strcmp(text, "ascii") == 0) return ZMCLI_MODBUS_ASCII;
    if (std::strcmp(text, "tcp") == 0) return ZMCLI_MODBUS_TCP;
    return 0;
}

struct Endpoint {
    ZMCLI_ModbusEndpoint ep{};
    std::string bench_database; // from the bench network, may be empty
};

// Process-wide, set through zmcli_modbus_set_empty_project_global; read on every bench lookup.
std::atomic<bool> g_empty_project_global{false};

// Bench network of --channel (1 found, 0 none or incomplete).
int bench_lookup(const char* channel, ZMCLI_BenchModbusEndpoint* out) {
    const std::string& dir = t_state.project_dir;
    // A daemon serving a client that is in no project must not fall back to
    // its own start directory: the empty project means the global scope.
    const int global = dir.empty() && g_empty_project_global.load() ? 1 : 0;
    return zmcli_bench_resolve_modbus_endpoint_in(global, dir.empty() ? nullptr : dir.c_str(), channel, out) == 1 ? 1 : 0;
}

// Fills out->ep with defaults of 1000 ms for the timeout and 100 ms for the byte timeout. It then
// takes one of two paths: --channel takes every setting from a bench network and forbids explicit
// endpoint options, while otherwise --transport plus its transport's options are required. The
// first failing check decides the message in *f.
bool parse_endpoint(const Args& a, Endpoint* out, Failure* f) {
    ZMCLI_ModbusEndpoint& e = out->ep;
    zmcli_modbus_endpoint_config_init(&e);
    e.timeout_ms = 1000;
    e.byte_timeout_ms = 100;
    unsigned long long v = 0;
    const char* timeout = a.get("--timeout");
    if (timeout != nullptr) {
        if (!number_in(timeout, 1, 600000, &v)) {
            *f = invalid_config("--timeout must be 1..600000 milliseconds");
            return false;
        }
        e.timeout_ms = static_cast<uint32_t>(v);
    }
    const char* channel = a.get("--channel");
    const char* unit = a.get("--unit-id");
    if (channel != nullptr) {
        for (const char* o : {"--transport", "--port", "--host", "--tcp-port", "--baud", "--data-bits", "--parity",
                              "--stop-bits"}) {
            if (a.has(o)) {
                *f = invalid_config("--channel is mutually exclusive with explicit endpoint options");
                return false;
            }
        }
        ZMCLI_BenchModbusEndpoint b{};
        if (bench_lookup(channel, &b) != 1) {
            *f = invalid_config("logical --channel is not a complete Modbus bench network");
            return false;
        }
        e.transport = transport_from(b.transport);
        if (e.transport == 0) {
            *f = invalid_config("logical --channel is not a complete Modbus bench network");
            return false;
        }
        if (e.transport == ZMCLI_MODBUS_TCP) {
            std::snprintf(e.host, sizeof e.host, "%s", b.address);
            // A bench TCP port outside 1..65535 falls back to 502, the standard Modbus TCP port.
            e.tcp_port = static_cast<uint16_t>(b.tcp_port > 0 && b.tcp_port <= 65535 ? b.tcp_port : 502);
        } else {
            std::snprintf(e.port, sizeof e.port, "%s", b.address);
            // Unset bench serial settings default to 9600 baud, 8 data bits and 1 stop bit. The
            // parity letter is matched in either case, and any other letter means none.
            e.baud = b.baud > 0 ? static_cast<uint32_t>(b.baud) : 9600;
            e.data_bits = static_cast<uint8_t>(b.data_bits > 0 ? b.data_bits : 8);
            e.stop_bits = static_cast<uint8_t>(b.stop_bits > 0 ? b.stop_bits : 1);
            char p = b.parity;
            e.parity = p == 'e' || p == 'E' ? 'E' : p == 'o' || p == 'O' ? 'O' : 'N';
        }
        if (b.unit_id < 0 || b.unit_id > 255) {
            *f = invalid_config("logical --channel is not a complete Modbus bench network");
            return false;
        }
        e.unit_id = static_cast<uint8_t>(b.unit_id);
        out->bench_database = b.database;
    } else {
        e.transport = transport_from(a.get("--transport"));
        if (e.transport == 0) {
            *f = invalid_config("--transport must be rtu, ascii, or tcp");
            return false;
        }
    }
    // An explicit --unit-id overrides the bench network's unit; without --channel it is required.
    if (unit != nullptr || channel == nullptr) {
        if (unit == nullptr) {
            *f = invalid_config("--unit-id is required (RTU/ASCII 1..247; TCP 0..255)");
            return false;
        }
        // A value given but out of range is told its range, not that it is missing.
        if (!number_in(unit, 0, 255, &v)) {
            *f = invalid_config(e.transport == ZMCLI_MODBUS_TCP ? "TCP --unit-id must be 0..255"
                                                                : "RTU/ASCII --unit-id must be 1..247");
            return false;
        }
        e.unit_id = static_cast<uint8_t>(v);
    }
    // Covers both sources of the unit: for example, a bench network with unit 0 on RTU is rejected
    // here.
    if (e.transport != ZMCLI_MODBUS_TCP && (e.unit_id < 1 || e.unit_id > 247)) {
        *f = invalid_config("RTU/ASCII --unit-id must be 1..247");
        return false;
    }
    // With --channel the serial settings came from the bench, so only RTU's 8-data-bit rule
    // remains to be checked; for example, a bench RTU network with 7 data bits is rejected.
    if (channel != nullptr) {
        if (e.transport == ZMCLI_MODBUS_RTU && e.data_bits != 8) {
            *f = invalid_config("RTU requires 8 data bits in this release");
            return false;
        }
        return true;
    }
    // --tcp-port is optional; when it is absent, the port set by zmcli_modbus_endpoint_config_init
    // stands.
    if (e.transport == ZMCLI_MODBUS_TCP) {
        const char* host = a.get("--host");
        if (host == nullptr || *host == '\0' || a.has("--port")) {
            *f = invalid_config("TCP requires --host and does not accept serial --port");
            return false;
        }
        // The host must fit with its terminator, so a host of exactly sizeof e.host characters is
        // refused rather than cut short.
        if (std::strlen(host) >= sizeof e.host) {
            *f = invalid_config("--host is too long");
            return false;
        }
        std::snprintf(e.host, sizeof e.host, "%s", host);
        const char* port = a.get("--tcp-port");
        if (port != nullptr) {
            if (!number_in(port, 1, 65535, &v)) {
                *f = invalid_config("--tcp-port must be 1..65535");
                return false;
            }
            e.tcp_port = static_cast<uint16_t>(v);
        }
        return true;
    }
    const char* port = a.get("--port");
    const char* baud = a.get("--baud");
    const char* bits = a.get("--data-bits");
    const char* parity = a.get("--parity");
    const char* stop = a.get("--stop-bits");
    // The explicit serial path has no defaults, unlike the bench path: all five settings must be
    // given.
    if (port == nullptr || *port == '\0' || baud == nullptr || bits == nullptr || parity == nullptr ||
        stop == nullptr) {
        *f = invalid_config("serial access requires --port, --baud, --data-bits, --parity, and --stop-bits");
        return false;
    }
    if (std::strlen(port) >= sizeof e.port) {
        *f = invalid_config("--port is too long");
        return false;
    }
    std::snprintf(e.port, sizeof e.port, "%s", port);
    if (!number_in(baud, 1, 4000000, &v)) {
        *f = invalid_config("--baud must be 1..4000000");
        return false;
    }
    e.baud = static_cast<uint32_t>(v);
    if (!number_in(bits, 7, 8, &v)) {
        *f = invalid_config("--data-bits must be 7 or 8");
        return false;
    }
    e.data_bits = static_cast<uint8_t>(v);
    if (std::strcmp(parity, "none") == 0)
        e.parity = 'N';
    else if (std::strcmp(parity, "even") == 0)
        e.parity = 'E';
    else if (std::strcmp(parity, "odd") == 0)
        e.parity = 'O';
    else {
        *f = invalid_config("--parity must be none, even, or odd");
        return false;
    }
    if (!number_in(stop, 1, 2, &v)) {
        *f = invalid_config("--stop-bits must be 1 or 2");
        return false;
    }
    e.stop_bits = static_cast<uint8_t>(v);
    if (e.transport == ZMCLI_MODBUS_RTU && e.data_bits != 8) {
        *f = invalid_config("RTU requires 8 data bits in this release");
        return false;
    }
    return true;
}

// ---- transaction ------------------------------------------------------------------

struct Transaction {
    // Holds either an own transport or a borrowed view of the daemon's session; transport points
    // at whichever is in use. The destructor closes it, so every early return from an action
    // releases what begin opened.
    Endpoint endpoint;
    ZMCLI_ModbusTransport own{};
    ZMCLI_ModbusTransport borrowed{};
    ZMCLI_ModbusTransport* transport = nullptr;
    ZMCLI_ModbusProtocol proto{};
    bool open = false;

    ~Transaction() { close(); }
    void close() {
        if (open) zmcli_modbus_transport_close(transport);
        open = false;
    }
    // The engine's count of requests written; a count above zero means bytes may have reached the
    // device.
    uint64_t sent() const { return proto.requests_written; }

    // Opens the lent session (or an own transport) and the engine.
    bool begin(Failure* f) {
        ThreadState& s = t_state;
        s.transaction_begun = true;
        s.start_ms = now_ms();
        const ZMCLI_ModbusEndpoint& e = endpoint.ep;
        if (s.session != nullptr) {
            if (!s.session->opened && zmcli_modbus_transport_open(s.session, &e) != 0) {
                *f = failure("modbus_transport_error", zmcli_modbus_transport_last_error(s.session), true);
                return false;
            }
            if (zmcli_modbus_transport_borrow(&borrowed, s.session) != 0) {
                *f = failure("modbus_transport_error", "session is not open", true);
                return false;
            }
            transport = &borrowed;
        } else {
            zmcli_modbus_transport_init(&own);
            if (zmcli_modbus_transport_open(&own, &e) != 0) {
                *f = failure("modbus_transport_error", zmcli_modbus_transport_last_error(&own), true);
                return false;
            }
            transport = &own;
        }
        open = true;
        // Serial links get an inter-frame silence derived from the line settings; TCP keeps
        // whatever the transport set.
        if (e.transport != ZMCLI_MODBUS_TCP)
            transport->silence_us = zmcli_modbus_silence_us(e.baud, e.data_bits, e.parity, e.stop_bits);
        ZMCLI_ModbusIo io;
        zmcli_modbus_transport_io(&io, transport);
        ZMCLI_ModbusStatus st{};
        if (zmcli_modbus_protocol_init(&st, &proto, e.transport, e.unit_id, static_cast<int32_t>(e.timeout_ms),
                                       static_cast<int32_t>(e.byte_timeout_ms), &io) != ZMCLI_MODBUS_OK) {
            close();
            *f = status_failure(st);
            return false;
        }
        return true;
    }

    // Before each request: the caller's budget and a hung-up caller.
    bool may_send(Failure* f) const {
        ThreadState& s = t_state;
        if (s.hung_up != nullptr && s.hung_up(s.hung_up_arg) != 0) {
            *f = failure("command_failed", "the client disconnected; no further request was sent");
            return false;
        }
        if (s.deadline_ms > 0 && static_cast<int64_t>(now_ms() + endpoint.ep.timeout_ms) > s.deadline_ms) {
            *f = failure("modbus_timeout", "the command's time budget does not allow another request", true);
            return false;
        }
        return true;
    }

    // The opening of the success object, deliberately left without its closing brace; callers
    // append their fields and "}\n". attempt_count is always 1, and elapsed_ms counts from begin.
    std::string prefix(const char* operation, int code, const char* name) const {
        return fmt("{\"status\":\"ok\",\"operation\":\"%s\",\"transport\":\"%s\",\"endpoint\":\"%s\",\"unit_id\":%u,"
                   "\"function_code\":%d,\"function_name\":\"%s\",\"elapsed_ms\":%lu,\"attempt_count\":1,"
                   "\"completion\":\"confirmed\"",
                   operation, transport_name(endpoint.ep.transport),
                   esc(zmcli_modbus_transport_endpoint(transport)).c_str(),
                   static_cast<unsigned>(endpoint.ep.unit_id), code, name,
                   static_cast<unsigned long>(now_ms() - t_state.start_ms));
    }
};

// A failed request of a write action: ambiguous once bytes went out, unless
// the peer answered with an exception.
Failure request_failure(const Transaction& tx, const ZMCLI_ModbusStatus& st, bool write_action) {
    if (write_action && tx.sent() > 0 && st.type != ZMCLI_MODBUS_EXCEPTION) {
        Failure f = failure("modbus_ambiguous_write", kAmbiguous);
        f.details = response_details(st);
        return f;
    }
    return status_failure(st);
}

// Success output; a write's prefix is kept so an overflowing answer can
// still confirm it.
int succeed(const std::string& prefix, const std::string& rest, bool write_action) {
    ThreadState& s = t_state;
    if (write_action) {
        s.write_completed = true;
        s.success_prefix = prefix;
    }
    emit(prefix + rest);
    return 0;
}

// ---- list parsing -----------------------------------------------------------------

bool split_list(const char* text, std::vector<std::string>* items, std::size_t max_items, std::size_t max_len) {
    items->clear();
    if (text == nullptr || *text == '\0') return false;
    const char* p = text;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        std::size_t n = comma ? static_cast<std::size_t>(comma - p) : std::strlen(p);
        if (n < 1 || n > max_len) return false;
        items->emplace_back(p, n);
        if (items->size() > max_items) return false;
        if (!comma) break;
        p = comma + 1;
    }
    return true;
}

bool coil_word(const std::string& w, uint8_t* bit) {
    if (w == "1" || w == "true" || w == "on") {
        *bit = 1;
        return true;
    }
    if (w == "0" || w == "false" || w == "off") {
        *bit = 0;
        return true;
    }
    return false;
}

// Each item must be a whole C-notation number 0..65535; one bad item rejects the list and leaves
// out partly filled.
bool register_list(const char* text, std::size_t max_items, std::vector<uint16_t>* out) {
    std::vector<std::string> items;
    if (!split_list(text, &items, max_items, 31)) return false;
    out->clear();
    for (const std::string& item : items) {
        unsigned long long v = 0;
        if (!parse_number(item.c_str(), 65535, &v)) return false;
        out->push_back(static_cast<uint16_t>(v));
    }
    return true;
}

int32_t table_from(const char* text) {
    if (text == nullptr) return 0;
    if (std::strcmp(text, "coils") == 0) return ZMCLI_MODBUS_TABLE_COILS;
    if (std::strcmp(text, "discrete-inputs") == 0) return ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS;
    if (std::strcmp(text, "holding-registers") == 0) return ZMCLI_MODBUS_TABLE_HOLDING_REGISTERS;
    if (std::strcmp(text, "input-registers") == 0) return ZMCLI_MODBUS_TABLE_INPUT_REGISTERS;
    return 0;
}

std::string register_values(const uint16_t* regs, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += std::to_string(regs[i]);
    }
    return out;
}

// ---- raw actions ------------------------------------------------------------------

int action_status(const Args& a) {
    Transaction tx;
    Failure f;
    if (!parse_endpoint(a, &tx.endpoint, &f)) return print_failure(f);
    if (!tx.begin(&f)) return print_failure(f);
    return succeed(tx.prefix("status", 0, "Transport Open"), ",\"transport_open\":true,\"slave_checked\":false}\n",
                   false);
}

// Counts follow the Modbus limits: 2000 bits or 125 registers. address+count may reach 65536, so
// the last address read is 65535. For example, address 65500 with count 125 gives 65625, which is
// refused.
int action_read(const Args& a) {
    Transaction tx;
    Failure f;
    if (!parse_endpoint(a, &tx.endpoint, &f)) return print_failure(f);
    const int32_t table = table_from(a.get("--table"));
    unsigned long long address = 0, count = 0;
    const bool bits = table == ZMCLI_MODBUS_TABLE_COILS || table == ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS;
    if (table == 0 || !number_in(a.get("--address"), 0, 65535, &address) ||
        !number_in(a.get("--count"), 1, bits ? 2000 : 125, &count) || address + count > 65536)
        return print_failure(invalid_config("read requires a valid --table, --address, and protocol-bounded --count"));
    if (!tx.begin(&f)) return print_failure(f);
    if (!tx.may_send(&f)) return print_failure(f);
    ZMCLI_ModbusStatus st{};
    static const char* names[] = {"", "Read Coils", "Read Discrete Inputs", "Read Holding Registers",
                                  "Read Input Registers"};
    std::string values;
    if (bits) {
        // 250 bytes hold 2000 bits. Bit i is in byte i/8, bit i%8, least significant first; for
        // example, i=10 is byte 1, bit 2.
        uint8_t packed[250] = {};
        if (zmcli_modbus_read_bits(&st, &tx.proto, table == ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS,
                                   static_cast<uint16_t>(address), static_cast<uint16_t>(count),
                                   packed) != ZMCLI_MODBUS_OK)
            return print_failure(request_failure(tx, st, false));
        for (unsigned long long i = 0; i < count; ++i) {
            if (i) values += ',';
            values += (packed[i / 8] >> (i % 8)) & 1 ? "true" : "false";
        }
    } else {
        uint16_t regs[125] = {};
        if (zmcli_modbus_read_registers(&st, &tx.proto, table == ZMCLI_MODBUS_TABLE_INPUT_REGISTERS,
                                        static_cast<uint16_t>(address), static_cast<uint16_t>(count),
                                        regs) != ZMCLI_MODBUS_OK)
            return print_failure(request_failure(tx, st, false));
        values = register_values(regs, static_cast<std::size_t>(count));
    }
    return succeed(tx.prefix("read", table, names[table]),
                   fmt(",\"table\":\"%s\",\"address\":%lu,\"count\":%lu,\"values\":[", zmcli_modbus_table_name(table),
                       static_cast<unsigned long>(address), static_cast<unsigned long>(count)) +
                       values + "]}\n",
                   false);
}

// Accepts up to 1968 coils or 123 registers, the multi-write limits. The reported function code is
// 5 or 6 for a single value, and 15 or 16 otherwise. Any failure after a request was sent becomes
// an ambiguous write unless the peer answered with an exception.
int action_write(const Args& a) {
    Transaction tx;
    Failure f;
    if (!parse_endpoint(a, &tx.endpoint, &f)) return print_failure(f);
    const int32_t table = table_from(a.get("--table"));
    unsigned long long address = 0;
    const Failure bad =
        invalid_config("write requires coils or holding-registers, valid address, and bounded values");
    if ((table != ZMCLI_MODBUS_TABLE_COILS && table != ZMCLI_MODBUS_TABLE_HOLDING_REGISTERS) ||
        !number_in(a.get("--address"), 0, 65535, &address))
        return print_failure(bad);
    std::vector<uint8_t> packed;
    std::vector<uint16_t> regs;
    std::size_t count = 0;
    if (table == ZMCLI_MODBUS_TABLE_COILS) {
        std::vector<std::string> items;
        if (!split_list(a.get("--values"), &items, 1968, 31)) return print_failure(bad);
        // (n+7)/8 bytes, all starting clear: for example, 10 coils take 2 bytes, and only the "on"
        // bits are set.
        packed.assign((items.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < items.size(); ++i) {
            uint8_t bit = 0;
            if (!coil_word(items[i], &bit)) return print_failure(bad);
            if (bit) packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | (1u << (i % 8)));
        }
        count = items.size();
    } else {
        if (!register_list(a.get("--values"), 123, &regs)) return print_failure(bad);
        count = regs.size();
    }
    if (address + count > 65536) return print_failure(bad);
    if (!tx.begin(&f)) return print_failure(f);
    if (!tx.may_send(&f)) return print_failure(f);
    ZMCLI_ModbusStatus st{};
    int code;
    const char* name;
    if (table == ZMCLI_MODBUS_TABLE_COILS) {
        code = count == 1 ? 5 : 15;
        name = count == 1 ? "Write Single Coil" : "Write Multiple Coils";
        if (zmcli_modbus_write_coils(&st, &tx.proto, static_cast<uint16_t>(address), static_cast<uint16_t>(count),
                                     packed.data()) != ZMCLI_MODBUS_OK)
            return print_failure(request_failure(tx, st, true));
    } else {
        code = count == 1 ? 6 : 16;
        name = count == 1 ? "Write Single Register" : "Write Multiple Registers";
        if (zmcli_modbus_write_registers(&st, &tx.proto, static_cast<uint16_t>(address),
                                         static_cast<uint16_t>(count), regs.data()) != ZMCLI_MODBUS_OK)
            return print_failure(request_failure(tx, st, true));
    }
    return succeed(tx.prefix("write", code, name),
                   fmt(",\"table\":\"%s\",\"address\":%lu,\"count\":%u}\n", zmcli_modbus_table_name(table),
                       static_cast<unsigned long>(address), static_cast<unsigned>(count)),
                   true);
}

int action_file_record(const char* sub, const Args& a) {
    const bool write = std::strcmp(sub, "write") == 0;
    Transaction tx;
    Failure f;
    if (!parse_endpoint(a, &tx.endpoint, &f)) return print_failure(f);
    const Failure bad = invalid_config("file-record requires valid file-number, record-number, and count or values");
    unsigned long long file = 0, record = 0, count = 0;
    std::vector<uint16_t> regs;
    if (!number_in(a.get("--file-number"), 1, 65535, &file) || !number_in(a.get("--record-number"), 0, 9999, &record))
        return print_failure(bad);
    if (write) {
        if (!register_list(a.get("--values"), 122, &regs)) return print_failure(bad);
        count = regs.size();
    } else if (!number_in(a.get("--count"), 1, 124, &count)) {
        return print_failure(bad);
    }
    if (!tx.begin(&f)) return print_failure(f);
    if (!tx.may_send(&f)) return print_failure(f);
    ZMCLI_ModbusStatus st{};
    std::string head = fmt(",\"file_number\":%lu,\"record_number\":%lu,\"count\":%u", static_cast<unsigned long>(file),
                           static_cast<unsigned long>(record), static_cast<unsigned>(count));
    if (write) {
        if (zmcli_modbus_write_file_record(&st, &tx.proto, static_cast<uint16_t>(file), static_cast<uint16_t>(record),
                                           static_cast<uint16_t>(count), regs.data()) != ZMCLI_MODBUS_OK)
            return print_failure(request_failure(tx, st, true));
        return succeed(tx.prefix("file-record.write", 21, "Write File Record"), head + "}\n", true);
    }
    // Sized for the largest count allowed above, 124.
    uint16_t out[124] = {};
    if (zmcli_modbus_read_file_record(&st, &tx.proto, static_cast<uint16_t>(file), static_cast<uint16_t>(record),
                                      static_cast<uint16_t>(count), out) != ZMCLI_MODBUS_OK)
        return print_failure(request_failure(tx, st, false));
    return succeed(tx.prefix("file-record.read", 20, "Read File Record"),
                   head + ",\"values\":[" + register_values(out, static_cast<std::size_t>(count)) + "]}\n", false);
}

int action_fifo(const Args& a) {
    Transaction tx;
    Failure f;
    if (!parse_endpoint(a, &tx.endpoint, &f)) return print_failure(f);
    unsigned long long address = 0;
    if (!number_in(a.get("--address"), 0, 65535, &address))
        return print_failure(invalid_config("fifo read requires --address"));
    if (!tx.begin(&f)) return print_failure(f);
    if (!tx.may_send(&f)) return print_failure(f);
    ZMCLI_ModbusStatus st{};
    // The engine returns the queue length in count, and only that many registers are printed.
    uint16_t regs[ZMCLI_MODBUS_FIFO_MAX] = {};
    uint16_t count = 0;
    if (zmcli_modbus_read_fifo(&st, &tx.proto, static_cast<uint16_t>(address), regs, &count) != ZMCLI_MODBUS_OK)
        return print_failure(request_failure(tx, st, false));
    return succeed(tx.prefix("fifo.read", 24, "Read FIFO Queue"),
                   fmt(",\"address\":%lu,\"count\":%u,\"values\":[", static_cast<unsigned long>(address),
                       static_cast<unsigned>(count)) +
                       register_values(regs, count) + "]}\n",
                   false);
}

// ---- profiles -----------------------------------------------------------------------

struct CachedProfile {
    std::string path;
    std::string digest;
    std::shared_ptr<const ZMCLI_ModbusProfile> profile;
};

// Registry callbacks installed by zmcli_modbus_set_database_registry. While resolve is null, every
// profile lookup fails with invalid_config.
std::atomic<ZMCLI_ModbusDatabaseResolveFn> g_resolve{nullptr};
std::atomic<ZMCLI_ModbusDatabaseListFn> g_list{nullptr};

// Guards g_cache, g_digests, g_resolved and both counters.
std::mutex g_cache_mutex;
std::vector<CachedProfile> g_cache; // newest last
uint64_t g_cache_loads = 0;
uint64_t g_cache_hits = 0;
// The cap for both the profile cache and the digest memo; the oldest entry, at the front, is
// evicted first.
constexpr std::size_t kCacheEntries = 8;

struct Profile {
    std::string name;
    std::shared_ptr<const ZMCLI_ModbusProfile> profile;
};

// A file's identity and change times: any write moves ctime (and a
// replacement the inode), so an equal stamp means the same bytes as before.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
};

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
    FileStamp f;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    f.ctime = st.st_ctim;
    return f;
}

bool same_stamp(const FileStamp& a, const FileStamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

// A file that cannot be stat'ed (for example, a missing one) yields false, and *out is left as it
// was.
bool stamp_file(const char* path, FileStamp* out) {
    struct stat st {};
    if (stat(path, &st) != 0) return false;
    *out = stamp_of(st);
    return true;
}

// The digest of a profile file, remembered with the file's stamp: a poll job
// asks for its profile every interval, and hashing the whole file each time
// cost far more than the read it serves.
struct DigestMemo {
    std::string path;
    FileStamp stamp;
    std::string digest;
};
std::vector<DigestMemo> g_digests; // under g_cache_mutex, newest last

// 0 with the file's SHA-256 in digest, -1 when it cannot be read. *trusted
// (when given) is set when the digest belongs to the stamp in *taken.
int profile_digest(const char* path, char digest[65], FileStamp* taken = nullptr, bool* trusted = nullptr) {
    if (trusted != nullptr) *trusted = false;
    FileStamp before;
    if (!stamp_file(path, &before)) return -1;
    if (taken != nullptr) *taken = before;
    {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        for (const DigestMemo& m : g_digests) {
            if (m.path == path && same_stamp(m.stamp, before)) {
                std::memcpy(digest, m.digest.c_str(), 65);
                if (trusted != nullptr) *trusted = true;
                return 0;
            }
        }
    }
    if (zmcli_sha256_file(path, digest) != 0) return -1;
    // Remembered only when the file did not change while it was hashed.
    FileStamp after;
    if (!stamp_file(path, &after) || !same_stamp(after, before)) return 0;
    if (trusted != nullptr) *trusted = true;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (auto it = g_digests.begin(); it != g_digests.end(); ++it) {
        if (it->path == path) {
            g_digests.erase(it);
            break;
        }
    }
    if (g_digests.size() >= kCacheEntries) g_digests.erase(g_digests.begin());
    g_digests.push_back({path, before, digest});
    return 0;
}

// What a selector resolved to, with the stamps of the files the answer came
// from (the file itself, or the registry and the file it names): while they
// stand, the same selector gets the same profile without asking the registry
// again. A poll job asks every interval, and the registry's resolution (path
// checks, the registry read) cost more than the Modbus read itself.
struct Witness {
    std::string path;
    FileStamp stamp;
};
using Witnesses = std::shared_ptr<const std::vector<Witness>>;
struct ResolvedSelector {
    std::string selector;
    std::string name;
    Witnesses witnesses;
    std::shared_ptr<const ZMCLI_ModbusProfile> profile;
};
std::vector<ResolvedSelector> g_resolved; // under g_cache_mutex, newest last
constexpr std::size_t kResolvedEntries = 32; // one per poll job

// The registry file the resolver reads (the database commands keep it in the
// state directory); empty when there is none.
std::string registry_file() {
    char dir[4096];
    if (zmcli_get_state_dir(dir, sizeof dir) != 0) return {};
    return std::string(dir) + "/databases.json";
}

// Copies the witness list under the lock, stats the files without holding it, then locks again.
// The entry is accepted only if the same list, compared by pointer, is still stored. A hit counts
// in g_cache_hits, like a profile cache hit.
bool resolved_again(const char* selector, Profile* out) {
    Witnesses witnesses;
    {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        for (const ResolvedSelector& r : g_resolved)
            if (r.selector == selector) witnesses = r.witnesses;
    }
    if (!witnesses) return false;
    for (const Witness& w : *witnesses) {
        FileStamp now;
        if (!stamp_file(w.path.c_str(), &now) || !same_stamp(now, w.stamp)) return false;
    }
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (const ResolvedSelector& r : g_resolved) {
        // Replaced meanwhile: only the witnesses just checked count.
        if (r.selector != selector || r.witnesses != witnesses) continue;
        out->name = r.name;
        out->profile = r.profile;
        ++g_cache_hits;
        return true;
    }
    return false;
}

// Under g_cache_mutex.
void remember_resolved(ResolvedSelector r) {
    for (auto it = g_resolved.begin(); it != g_resolved.end(); ++it) {
        if (it->selector == r.selector) {
            g_resolved.erase(it);
            break;
        }
    }
    if (g_resolved.size() >= kResolvedEntries) g_resolved.erase(g_resolved.begin());
    g_resolved.push_back(std::move(r));
}

// The suffix test is case-insensitive, so "x.YML" is taken as a file.
bool ends_with_yaml(const char* s) {
    std::size_t n = std::strlen(s);
    auto tail = [&](const char* ext) {
        std::size_t m = std::strlen(ext);
        return n >= m && strcasecmp(s + n - m, ext) == 0;
    };
    return tail(".yaml") || tail(".yml");
}

// Stored digest of a registered modbus-edgex resource; false for none.
bool registered_digest(const std::string& name, std::string* digest) {
    std::vector<ZMCLI_DatabaseResourceInfo> infos(16);
    std::size_t count = 0;
    char error[256];
    const ZMCLI_ModbusDatabaseListFn list = g_list.load();
    if (list == nullptr) return false;
    if (list("modbus-edgex", infos.data(), infos.size(), &count, error, sizeof error) != 0) return false;
    if (count > infos.size()) {
        infos.resize(count);
        if (list("modbus-edgex", infos.data(), infos.size(), &count, error, sizeof error) != 0) return false;
    }
    for (std::size_t i = 0; i < count && i < infos.size(); ++i) {
        if (name == infos[i].name) {
            *digest = infos[i].source_hash;
            return true;
        }
    }
    return false;
}

// Steps: reuse a remembered resolution, stamp the witnesses, resolve the selector, compare a
// registered resource's stored digest, reuse a cached profile with the same path and digest, and
// otherwise load and hash again. A null selector is keyed as the empty string.
bool load_profile(const char* selector, Profile* out, Failure* f) {
    const std::string key = selector != nullptr ? selector : "";
    if (resolved_again(key.c_str(), out)) return true;
    char path[4096];
    char name[256];
    char error[512];
    const ZMCLI_ModbusDatabaseResolveFn resolve = g_resolve.load();
    if (resolve == nullptr) {
        *f = invalid_config("the database registry is not part of this build");
        return false;
    }
    // The stamps of what the answer comes from, taken before it is read: a
    // change after them shows at the next use.
    // (A resource name never ends in .yaml or .yml, so such a selector is a file.)
    const bool direct = selector != nullptr && *selector != '\0' && ends_with_yaml(selector);
    std::vector<Witness> witnesses(1);
    bool witnessed = false;
    if (direct) {
        witnesses[0].path = selector;
        witnessed = stamp_file(selector, &witnesses[0].stamp);
    } else {
        witnesses[0].path = registry_file();
        witnessed = !witnesses[0].path.empty() && stamp_file(witnesses[0].path.c_str(), &witnesses[0].stamp);
    }
    if (resolve(selector, "modbus-edgex", path, sizeof path, name, sizeof name, error, sizeof error) != 0) {
        *f = invalid_config(error);
        return false;
    }
    // A name (or the sole resource) is checked against the digest stored at
    // registration; a .yaml/.yml file given directly is taken as it is.
    std::string stored;
    // A non-empty selector is itself the registered name. With a null or empty selector, the name
    // the resolver chose is looked up instead.
    const bool registered = !direct && registered_digest(selector != nullptr && *selector ? selector : name, &stored);
    char digest[65] = {};
    FileStamp file_stamp;
    bool trusted = false;
    if (profile_digest(path, digest, &file_stamp, &trusted) != 0) {
        *f = decode_error("EdgeX profile could not be read");
        return false;
    }
    if (registered && strcasecmp(stored.c_str(), digest) != 0) {
        *f = failure("modbus_source_changed",
                     "EdgeX profile content changed; run database load again to review and reload it");
        return false;
    }
    // A registry selector is witnessed by the registry file and by the profile file it names; a
    // direct file is witnessed only by itself.
    if (!direct) witnesses.push_back({path, file_stamp});
    out->name = name;
    {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        for (std::size_t i = 0; i < g_cache.size(); ++i) {
            if (g_cache[i].path == path && g_cache[i].digest == digest) {
                out->profile = g_cache[i].profile;
                ++g_cache_hits;
                // Remembered only when the witness stamp was taken and the digest belongs to the
                // file's stamp; otherwise the next use resolves again.
                if (witnessed && trusted)
                    remember_resolved({key, name, std::make_shared<const std::vector<Witness>>(witnesses), out->profile});
                return true;
            }
        }
    }
    auto profile = std::make_shared<ZMCLI_ModbusProfile>();
    if (zmcli_modbus_edgex_load(path, profile.get(), error, sizeof error) != 0) {
        *f = decode_error(error);
        return false;
    }
    // The file may have changed between the digest and the load: only a
    // profile whose bytes still hash the same is kept for reuse.
    char after[65] = {};
    // Compares a fresh hash of the file with the digest taken before the load.
    const bool stable = zmcli_sha256_file(path, after) == 0 && std::strcmp(after, digest) == 0;
    // An unregistered file that changed during the load is still returned, but it is neither
    // cached nor remembered.
    if (registered && !stable) {
        *f = failure("modbus_source_changed",
                     "EdgeX profile content changed; run database load again to review and reload it");
        return false;
    }
    out->profile = profile;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    ++g_cache_loads;
    if (stable) {
        if (g_cache.size() >= kCacheEntries) g_cache.erase(g_cache.begin());
        g_cache.push_back({path, digest, profile});
        if (witnessed && trusted)
            remember_resolved({key, name, std::make_shared<const std::vector<Witness>>(witnesses), out->profile});
    }
    return true;
}

// The profile selector: --database, else the bench network's database.
bool select_profile(const Args& a, Profile* out, Failure* f) {
    const char* database = a.get("--database");
    std::string bench_db;
    if (database == nullptr) {
        const char* channel = a.get("--channel");
        if (channel != nullptr) {
            ZMCLI_BenchModbusEndpoint b{};
            if (bench_lookup(channel, &b) == 1) bench_db = b.database;
            if (!bench_db.empty()) database = bench_db.c_str();
        }
    }
    return load_profile(database, out, f);
}

const char* bool_text(int v) {
    return v ? "true" : "false";
}

// ---- resource I/O ------------------------------------------------------------------

bool is_bit_table(int32_t table) {
    return table == ZMCLI_MODBUS_TABLE_COILS || table == ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS;
}

// Room for one bit or 128 registers; reads are limited to 125 registers.
struct Raw {
    uint8_t bit = 0;
    uint16_t regs[128] = {};
};

// One read of the resource's bit or registers.
bool read_raw(Transaction& tx, const ZMCLI_ModbusResource* r, Raw* raw, ZMCLI_ModbusStatus* st, Failure* f) {
    if (!tx.may_send(f)) return false;
    if (is_bit_table(r->table)) {
        uint8_t packed[1] = {};
        if (zmcli_modbus_read_bits(st, &tx.proto, r->table == ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS, r->address, 1,
                                   packed) != ZMCLI_MODBUS_OK) {
            f->code.clear();
            return false;
        }
        raw->bit = packed[0] & 1;
        return true;
    }
    const uint16_t n = r->register_count;
    if (n < 1 || n > 125) {
        *f = decode_error("resource register count is out of range");
        return false;
    }
    if (zmcli_modbus_read_registers(st, &tx.proto, r->table == ZMCLI_MODBUS_TABLE_INPUT_REGISTERS, r->address, n,
                                    raw->regs) != ZMCLI_MODBUS_OK) {
        f->code.clear();
        return false;
    }
    return true;
}

// Both the bit and the registers are handed over, and the decoder picks what the resource uses. A
// failure's details name the resource, its raw type and its register count.
bool decode(const ZMCLI_ModbusResource* r, const Raw& raw, ZMCLI_ModbusValue* v, Failure* f) {
    char error[256] = {};
    uint8_t bits[1] = {raw.bit};
    if (zmcli_modbus_decode_value(r, bits, raw.regs, v, error, sizeof error) != 0) {
        *f = failure("modbus_malformed_response", error[0] ? error : "malformed_response");
        f->details = "{\"resource\":\"" + esc(r->name) + "\",\"raw_type\":\"" + esc(zmcli_modbus_effective_raw_type(r)) +
                     fmt("\",\"register_count\":%u}", static_cast<unsigned>(r->register_count));
        return false;
    }
    return true;
}

bool boolean_word(const char* text, bool* on) {
    for (const char* w : {"true", "1", "on"})
        if (std::strcmp(text, w) == 0) {
            *on = true;
            return true;
        }
    for (const char* w : {"false", "0", "off"})
        if (std::strcmp(text, w) == 0) {
            *on = false;
            return true;
        }
    return false;
}

struct Encoded {
    bool on = false; // coils and bits in registers
    uint8_t coil = 0;
    uint16_t regs[128] = {};
};

// Checks a write before any I/O; message in f (modbus_decode_error).
bool validate_write(const ZMCLI_ModbusResource* r, const char* text, Encoded* enc, Failure* f) {
    if (std::strcmp(r->read_write, "R") == 0) {
        *f = decode_error("resource is read-only");
        return false;
    }
    // Only coils and holding registers are written; a read-only table would
    // otherwise be written through the holding register of the same address.
    if (r->table != ZMCLI_MODBUS_TABLE_COILS && r->table != ZMCLI_MODBUS_TABLE_HOLDING_REGISTERS) {
        *f = decode_error("resource table is not writable");
        return false;
    }
    if (r->bit >= 0 && r->table != ZMCLI_MODBUS_TABLE_COILS) {
        if (!boolean_word(text, &enc->on)) {
            *f = decode_error("bit-in-register value must be boolean");
            return false;
        }
        return true;
    }
    char error[256] = {};
    if (zmcli_modbus_encode_value(r, text, &enc->coil, enc->regs, error, sizeof error) != 0) {
        *f = decode_error(error[0] ? error : "value cannot be encoded");
        return false;
    }
    enc->on = enc->coil & 1;
    return true;
}

// Write, then read back unless write-only. value gets what is shown. On a
// failed request f->code is empty and st holds the status.
bool write_resource(Transaction& tx, const ZMCLI_ModbusResource* r, const Encoded& enc, ZMCLI_ModbusValue* value,
                    ZMCLI_ModbusStatus* st, Failure* f, bool* mismatch) {
    *mismatch = false;
    Raw written;
    if (r->table == ZMCLI_MODBUS_TABLE_COILS) {
        if (!tx.may_send(f)) return false;
        uint8_t bits[1] = {static_cast<uint8_t>(enc.on ? 1 : 0)};
        if (zmcli_modbus_write_coils(st, &tx.proto, r->address, 1, bits) != ZMCLI_MODBUS_OK) {
            f->code.clear();
            return false;
        }
        written.bit = bits[0];
    } else if (r->bit >= 0) {
        if (!tx.may_send(f)) return false;
        uint16_t reg[1] = {};
        // The 0 selects holding registers, as read_raw passes whether the table is input
        // registers. For example, with bit 3 and register 0x00F0, on gives 0x00F8, and off on
        // 0x00F8 gives 0x00F0.
        if (zmcli_modbus_read_registers(st, &tx.proto, 0, r->address, 1, reg) != ZMCLI_MODBUS_OK) {
            f->code.clear();
            return false;
        }
        const uint16_t mask = static_cast<uint16_t>(1u << r->bit);
        reg[0] = enc.on ? static_cast<uint16_t>(reg[0] | mask) : static_cast<uint16_t>(reg[0] & ~mask);
        if (!tx.may_send(f)) return false;
        if (zmcli_modbus_write_registers(st, &tx.proto, r->address, 1, reg) != ZMCLI_MODBUS_OK) {
            f->code.clear();
            return false;
        }
        written.regs[0] = reg[0];
    } else {
        const uint16_t n = r->register_count;
        // 123 is the multi-register write limit, lower than the 125 allowed for a read.
        if (n < 1 || n > 123) {
            *f = decode_error("resource register count is out of range");
            return false;
        }
        if (!tx.may_send(f)) return false;
        if (zmcli_modbus_write_registers(st, &tx.proto, r->address, n, enc.regs) != ZMCLI_MODBUS_OK) {
            f->code.clear();
            return false;
        }
        std::memcpy(written.regs, enc.regs, sizeof(uint16_t) * n);
    }
    if (std::strcmp(r->read_write, "W") == 0) return decode(r, written, value, f);
    Raw back;
    if (!read_raw(tx, r, &back, st, f)) return false;
    bool same;
    if (r->table == ZMCLI_MODBUS_TABLE_COILS)
        same = back.bit == written.bit;
    else if (r->bit >= 0)
        same = ((back.regs[0] >> r->bit) & 1) == ((written.regs[0] >> r->bit) & 1);
    else
        same = std::memcmp(back.regs, written.regs, sizeof(uint16_t) * r->register_count) == 0;
    // f is left untouched, so the caller sees mismatch and reports a verification failure, not a
    // request failure.
    if (!same) {
        *mismatch = true;
        return false;
    }
    return decode(r, back, value, f);
}

// ---- resource action -----------------------------------------------------------------

// The resource this thread looked up last: a poll worker asks for the same
// one every interval, and the profile's list is searched name by name.
struct FoundResource {
    std::shared_ptr<const ZMCLI_ModbusProfile> profile;
    std::string name;
    const ZMCLI_ModbusResource* resource = nullptr;
};
thread_local FoundResource t_found;

const ZMCLI_ModbusResource* find_resource(const Profile& p, const char* name) {
    FoundResource& f = t_found;
    if (f.resource != nullptr && f.profile == p.profile && f.name == name) return f.resource;
    const ZMCLI_ModbusResource* r = zmcli_modbus_edgex_find_resource(p.profile.get(), name, nullptr);
    if (r == nullptr) return nullptr;
    f.profile = p.profile;
    f.name = name;
    f.resource = r;
    return r;
}

// list and show need only the profile. read and write parse the endpoint and open a transaction,
// with the resource's access checked first.
int action_resource(const char* sub, const Args& a) {
    if (sub == nullptr)
        return print_failure(failure("command_failed", "modbus resource requires list, show, read, or write"));
    const bool list = std::strcmp(sub, "list") == 0, show = std::strcmp(sub, "show") == 0,
               read = std::strcmp(sub, "read") == 0, write = std::strcmp(sub, "write") == 0;
    if (!list && !show && !read && !write)
        return print_failure(failure("command_failed", "unknown modbus resource action"));
    Profile p;
    Failure f;
    if (!select_profile(a, &p, &f)) return print_failure(f);
    const ZMCLI_ModbusProfile& prof = *p.profile;
    if (list) {
        std::string out = "{\"status\":\"ok\",\"database\":\"" + esc(p.name.c_str()) + "\",\"resources\":[";
        for (int i = 0; i < prof.resource_count; ++i) {
            const ZMCLI_ModbusResource& r = prof.resources[i];
            if (i) out += ',';
            out += "{\"name\":\"" + esc(r.name) + "\"" +
                   fmt(",\"table\":\"%s\",\"address\":%u,\"register_count\":%u,\"value_type\":\"%s\",\"read_write\":"
                       "\"%s\",\"unit\":\"",
                       zmcli_modbus_table_name(r.table), static_cast<unsigned>(r.address),
                       static_cast<unsigned>(r.register_count), esc(r.value_type).c_str(), esc(r.read_write).c_str()) +
                   esc(r.units) + "\",\"hidden\":" + bool_text(r.hidden) + "}";
        }
        out += fmt("],\"count\":%d}\n", prof.resource_count);
        emit(out);
        return 0;
    }
    const char* name = a.get("--resource");
    if (name == nullptr || *name == '\0') return print_failure(invalid_config("--resource is required"));
    const ZMCLI_ModbusResource* r = find_resource(p, name);
    if (r == nullptr) return print_failure(invalid_config("EdgeX resource was not found"));
    if (show) {
        std::string def = "null";
        if (r->has_default) def = "\"" + esc(r->default_value) + "\"";
        emit("{\"status\":\"ok\",\"database\":\"" + esc(p.name.c_str()) + "\",\"resource\":{\"name\":\"" +
             esc(r->name) + "\",\"description\":\"" + esc(r->description) + "\"" +
             fmt(",\"table\":\"%s\",\"address\":%u,\"bit_offset\":%d,\"register_count\":%u,\"raw_type\":\"%s\","
                 "\"value_type\":\"%s\",\"read_write\":\"%s\",\"units\":\"",
                 zmcli_modbus_table_name(r->table), static_cast<unsigned>(r->address), r->bit,
                 static_cast<unsigned>(r->register_count), esc(r->raw_type).c_str(),
                 esc(r->value_type).c_str(), esc(r->read_write).c_str()) +
             esc(r->units) + "\",\"default_value\":" + def +
             fmt(",\"scale\":%.17g,\"offset\":%.17g,\"byte_swap\":%s,\"word_swap\":%s,\"hidden\":%s}}\n", r->scale,
                 r->offset, bool_text(r->byte_swap), bool_text(r->word_swap), bool_text(r->hidden)));
        return 0;
    }
    Transaction tx;
    if (!parse_endpoint(a, &tx.endpoint, &f)) return print_failure(f);
    ZMCLI_ModbusStatus st{};
    ZMCLI_ModbusValue value{};
    if (read) {
        if (std::strcmp(r->read_write, "W") == 0) return print_failure(invalid_config("resource is write-only"));
        if (!tx.begin(&f)) return print_failure(f);
        Raw raw;
        // An empty code means the request itself failed, so st supplies the error.
        if (!read_raw(tx, r, &raw, &st, &f)) return print_failure(f.code.empty() ? status_failure(st) : f);
        if (!decode(r, raw, &value, &f)) return print_failure(f);
        std::string rendered;
        zmcli_modbus_render_value(rendered, r, &value, nullptr);
        return succeed(tx.prefix("resource.read", 0, "EdgeX Resource"),
                       ",\"database\":\"" + esc(p.name.c_str()) + "\",\"result\":" + rendered + "}\n", false);
    }
    const char* text = a.get("--value");
    if (text == nullptr) return print_failure(invalid_config("resource write requires --value"));
    Encoded enc;
    if (!validate_write(r, text, &enc, &f)) return print_failure(f);
    if (!tx.begin(&f)) return print_failure(f);
    bool mismatch = false;
    if (!write_resource(tx, r, enc, &value, &st, &f, &mismatch)) {
        if (mismatch)
            return print_failure(failure("modbus_write_verification_failed",
                                         "readback does not match the encoded value written to the resource"));
        // A failure set by the code itself (budget, hang-up or register count) before any request
        // went out is reported as it is.
        if (!f.code.empty() && tx.sent() == 0) return print_failure(f);
        // A peer exception is a definite refusal, even if the coil or register write was already
        // sent.
        if (f.code.empty() && st.type == ZMCLI_MODBUS_EXCEPTION) return print_failure(status_failure(st));
        // Anything else after bytes went out may have changed the device, so it is ambiguous.
        if (tx.sent() > 0) return print_failure(failure("modbus_ambiguous_write", kAmbiguous));
        return print_failure(f.code.empty() ? status_failure(st) : f);
    }
    std::string rendered;
    zmcli_modbus_render_value(rendered, r, &value, nullptr);
    return succeed(tx.prefix("resource.write", 0, "EdgeX Resource"),
                   ",\"database\":\"" + esc(p.name.c_str()) + "\",\"result\":" + rendered + "}\n", true);
}

// ---- command action ------------------------------------------------------------------

// The mapping value shown for a decoded value, or null.
const char* mapped_for(const ZMCLI_ModbusProfile& prof, const ZMCLI_ModbusOperation& op,
                       const ZMCLI_ModbusValue& v) {
    for (int m = 0; m < op.mapping_count; ++m) {
        const int idx = op.first_mapping + m;
        if (idx < 0 || idx >= prof.mapping_count) continue;
        const ZMCLI_ModbusMapping& map = prof.mappings[idx];
        if (std::strcmp(map.key, v.raw_text) == 0) return map.value;
        if (v.kind == ZMCLI_MODBUS_VALUE_BOOLEAN && std::strcmp(map.key, v.boolean ? "true" : "false") == 0)
            return map.value;
    }
    return nullptr;
}

// The value to write for an operation: a label becomes its key.
bool unmap(const ZMCLI_ModbusProfile& prof, const ZMCLI_ModbusOperation& op, const std::string& in, std::string* out,
           Failure* f) {
    const char* key = nullptr;
    for (int m = 0; m < op.mapping_count; ++m) {
        const int idx = op.first_mapping + m;
        if (idx < 0 || idx >= prof.mapping_count) continue;
        const ZMCLI_ModbusMapping& map = prof.mappings[idx];
        if (in != map.value) continue;
        if (key != nullptr && std::strcmp(key, map.key) != 0) {
            *f = decode_error(fmt("mapping label '%s' is ambiguous for this resource", in.c_str()));
            return false;
        }
        key = map.key;
    }
    if (key == nullptr) {
        *out = in;
        return true;
    }
    if (std::strlen(key) > 127) {
        *f = decode_error("mapped write value is too long");
        return false;
    }
    *out = key;
    return true;
}

// Operations run in order and stop at the first failure, so the failed index is also the number
// completed. For example, a failure at operation 2 reports completed 2 and partial true. The
// writer is capped at 2048 bytes; on any writer failure the result is {}.
std::string command_details(const ZMCLI_ModbusCommand& c, const char* resource, int index, bool write_may,
                            const Failure& base, const ZMCLI_ModbusStatus* st) {
    ZMCLI_JsonWriter w;
    if (zmcli_json_writer_init(&w, 256, 2048) != 0) return "{}";
    zmcli_json_writer_raw(&w, "{\"command\":");
    zmcli_json_writer_string(&w, c.name);
    zmcli_json_writer_raw(&w, ",\"failed_resource\":");
    zmcli_json_writer_string(&w, resource);
    zmcli_json_writer_printf(&w,
                             ",\"failed_operation\":%d,\"completed_operations\":%d,\"partial\":%s,"
                             "\"write_may_have_completed\":%s",
                             index, index, index > 0 ? "true" : "false", write_may ? "true" : "false");
    if (base.code == "modbus_exception" && st != nullptr) {
        zmcli_json_writer_printf(&w, ",\"exception_code\":%u,\"exception_name\":",
                                 static_cast<unsigned>(st->exception_code));
        zmcli_json_writer_string(&w, zmcli_modbus_exception_name(st->exception_code));
    } else if (st != nullptr && st->field != nullptr && base.code != "modbus_exception") {
        // A refused answer: what it got wrong, as for a single request.
        zmcli_json_writer_printf(&w, ",\"function\":%u,\"field\":", static_cast<unsigned>(st->function));
        zmcli_json_writer_string(&w, st->field);
        zmcli_json_writer_printf(&w, ",\"expected\":%lld,\"got\":%lld", static_cast<long long>(st->expected),
                                 static_cast<long long>(st->got));
    }
    zmcli_json_writer_raw(&w, "}");
    std::string out = zmcli_json_writer_ok(&w) ? std::string(zmcli_json_writer_data(&w)) : std::string("{}");
    zmcli_json_writer_free(&w);
    return out;
}

// For writes, every value is unmapped, validated and encoded before the endpoint is opened, so bad
// input sends nothing. A single-operation command accepts a bare value; otherwise the syntax is
// Resource=value items separated by commas, so a value cannot contain a comma. For a repeated
// name, the first item wins.
int action_command(const char* sub, const Args& a) {
    if (sub == nullptr)
        return print_failure(failure("command_failed", "modbus command requires list, show, read, or write"));
    const bool list = std::strcmp(sub, "list") == 0, show = std::strcmp(sub, "show") == 0,
               read = std::strcmp(sub, "read") == 0, write = std::strcmp(sub, "write") == 0;
    if (!list && !show && !read && !write)
        return print_failure(failure("command_failed", "unknown modbus command action"));
    Profile p;
    Failure f;
    if (!select_profile(a, &p, &f)) return print_failure(f);
    const ZMCLI_ModbusProfile& prof = *p.profile;
    if (list) {
        std::string out = "{\"status\":\"ok\",\"database\":\"" + esc(p.name.c_str()) + "\",\"commands\":[";
        for (int i = 0; i < prof.command_count; ++i) {
            const ZMCLI_ModbusCommand& c = prof.commands[i];
            if (i) out += ',';
            out += "{\"name\":\"" + esc(c.name) + "\"" +
                   fmt(",\"read_write\":\"%s\",\"operation_count\":%d,\"hidden\":%s}", esc(c.read_write).c_str(),
                       c.operation_count, bool_text(c.hidden));
        }
        out += fmt("],\"count\":%d}\n", prof.command_count);
        emit(out);
        return 0;
    }
    const char* name = a.get("--command");
    if (name == nullptr || *name == '\0') return print_failure(invalid_config("--command is required"));
    const ZMCLI_ModbusCommand* c = zmcli_modbus_edgex_find_command(&prof, name);
    if (c == nullptr) return print_failure(invalid_config("EdgeX command was not found"));
    auto op_at = [&](int i) -> const ZMCLI_ModbusOperation* {
        const int idx = c->first_operation + i;
        return idx >= 0 && idx < prof.operation_count ? &prof.operations[idx] : nullptr;
    };
    auto resource_of = [&](const ZMCLI_ModbusOperation* op) -> const ZMCLI_ModbusResource* {
        return op != nullptr && op->resource_index >= 0 && op->resource_index < prof.resource_count
                   ? &prof.resources[op->resource_index]
                   : nullptr;
    };
    if (show) {
        std::string out = "{\"status\":\"ok\",\"database\":\"" + esc(p.name.c_str()) + "\",\"command\":{\"name\":\"" +
                          esc(c->name) + "\"" +
                          fmt(",\"read_write\":\"%s\",\"hidden\":%s,\"resources\":[", esc(c->read_write).c_str(),
                              bool_text(c->hidden));
        for (int i = 0; i < c->operation_count; ++i) {
            const ZMCLI_ModbusResource* r = resource_of(op_at(i));
            if (i) out += ',';
            out += "\"" + esc(r != nullptr ? r->name : "") + "\"";
        }
        emit(out + "]}}\n");
        return 0;
    }
    if ((read && std::strcmp(c->read_write, "W") == 0) || (write && std::strcmp(c->read_write, "R") == 0))
        return print_failure(invalid_config("EdgeX command does not allow this operation"));
    // Checked for every operation up front, so the loops below can use r without a null test.
    for (int i = 0; i < c->operation_count; ++i)
        if (resource_of(op_at(i)) == nullptr) return print_failure(decode_error("EdgeX command refers to an unknown resource"));
    std::vector<Encoded> encoded;
    if (write) {
        const char* text = a.get("--value");
        if (text == nullptr) return print_failure(invalid_config("command write requires --value"));
        const Failure need = decode_error("command write needs one Resource=value for every operation");
        std::vector<std::pair<std::string, std::string>> items;
        if (c->operation_count == 1 && std::strchr(text, '=') == nullptr) {
            items.emplace_back(resource_of(op_at(0))->name, text);
        } else {
            const char* q = text;
            for (;;) {
                const char* comma = std::strchr(q, ',');
                std::string item = comma ? std::string(q, static_cast<std::size_t>(comma - q)) : std::string(q);
                const std::size_t eqpos = item.find('=');
                if (eqpos == std::string::npos || eqpos == 0) return print_failure(need);
                items.emplace_back(item.substr(0, eqpos), item.substr(eqpos + 1));
                if (!comma) break;
                q = comma + 1;
            }
        }
        for (int i = 0; i < c->operation_count; ++i) {
            const ZMCLI_ModbusOperation* op = op_at(i);
            const ZMCLI_ModbusResource* r = resource_of(op);
            const std::string* v = nullptr;
            for (const auto& it : items)
                if (it.first == r->name) {
                    v = &it.second;
                    break;
                }
            if (v == nullptr || v->empty() || v->size() > 127) return print_failure(need);
            std::string raw;
            if (!unmap(prof, *op, *v, &raw, &f)) return print_failure(f);
            Encoded enc;
            if (!validate_write(r, raw.c_str(), &enc, &f)) return print_failure(f);
            encoded.push_back(enc);
        }
    }
    Transaction tx;
    if (!parse_endpoint(a, &tx.endpoint, &f)) return print_failure(f);
    if (!tx.begin(&f)) return print_failure(f);
    std::string results;
    for (int i = 0; i < c->operation_count; ++i) {
        const ZMCLI_ModbusOperation* op = op_at(i);
        const ZMCLI_ModbusResource* r = resource_of(op);
        ZMCLI_ModbusStatus st{};
        ZMCLI_ModbusValue value{};
        Failure of;
        bool ok;
        bool mismatch = false;
        // Taken per operation, so write_may covers only bytes this operation sent; earlier
        // completed writes show through partial.
        const uint64_t sent_before = tx.sent();
        if (write) {
            ok = write_resource(tx, r, encoded[static_cast<std::size_t>(i)], &value, &st, &of, &mismatch);
        } else {
            Raw raw;
            ok = read_raw(tx, r, &raw, &st, &of) && decode(r, raw, &value, &of);
        }
        if (!ok) {
            Failure out;
            bool write_may = false;
            if (mismatch) {
                out = failure("modbus_write_verification_failed",
                              "command write readback does not match the encoded value");
            } else if (of.code.empty()) {
                out = status_failure(st);
                if (write && tx.sent() > sent_before && st.type != ZMCLI_MODBUS_EXCEPTION) write_may = true;
            } else {
                out = of;
                if (write && tx.sent() > sent_before) write_may = true;
            }
            // The ambiguous code replaces the specific one, but details still carry the status
            // fields from st.
            if (write_may) out = failure("modbus_ambiguous_write", kAmbiguous);
            out.details = command_details(*c, r->name, i, write_may, out, &st);
            return print_failure(out);
        }
        if (i) results += ',';
        // Appends the rendered value to results, with its mapped label when one matches.
        zmcli_modbus_render_value(results, r, &value, mapped_for(prof, *op, value));
    }
    return succeed(tx.prefix(write ? "command.write" : "command.read", 0, "EdgeX Device Command"),
                   ",\"database\":\"" + esc(p.name.c_str()) + "\",\"command\":\"" + esc(c->name) +
                       "\",\"results\":[" + results + "]}\n",
                   write);
}

// A negative argc is read as no arguments. file-record needs read or write as its subaction, and
// fifo needs read; anything else is an unknown command.
int run(const char* action, const char* sub, int argc, char** argv) {
    Args a{argc < 0 ? 0 : argc, argv};
    if (action == nullptr) return print_failure(failure("command_failed", "modbus requires an action"));
    if (std::strcmp(action, "status") == 0) return action_status(a);
    if (std::strcmp(action, "read") == 0) return action_read(a);
    if (std::strcmp(action, "write") == 0) return action_write(a);
    if (std::strcmp(action, "file-record") == 0 && sub != nullptr &&
        (std::strcmp(sub, "read") == 0 || std::strcmp(sub, "write") == 0))
        return action_file_record(sub, a);
    if (std::strcmp(action, "fifo") == 0 && sub != nullptr && std::strcmp(sub, "read") == 0) return action_fifo(a);
    if (std::strcmp(action, "resource") == 0) return action_resource(sub, a);
    if (std::strcmp(action, "command") == 0) return action_command(sub, a);
    return print_failure(failure("command_failed", "unknown modbus command"));
}

// Captures one command into buffer; session may be null.
int capture(ZMCLI_ModbusTransport* session, const char* action, const char* sub, int argc, char** argv, int envelope,
            const char* project_dir, char* buffer, std::size_t capacity) {
    ThreadState& s = t_state;
    s.buffer = buffer;
    s.capacity = capacity;
    s.used = 0;
    s.overflow = false;
    s.capturing = true;
    s.printed = false;
    s.envelope = envelope != 0;
    s.project_dir = project_dir != nullptr ? project_dir : "";
    s.session = session;
    s.transaction_begun = false;
    s.write_completed = false;
    s.success_prefix.clear();
    buffer[0] = '\0';
    int rc = run(action, sub, argc, argv) == 0 ? 0 : 1;
    if (s.overflow) {
        const std::string marker = s.success_prefix + ",\"response_truncated\":true}\n";
        // The kept prefix plus response_truncated replaces the partial answer, and only when it
        // fits with its terminator; otherwise the error line is written even though the write
        // happened.
        if (rc == 0 && s.write_completed && marker.size() + 1 <= capacity) {
            // The write took effect: saying it failed would invite a repeat.
            std::memcpy(buffer, marker.c_str(), marker.size() + 1);
        } else {
            std::snprintf(buffer, capacity, "%s", "ERROR: Modbus response exceeds IPC capacity\n");
            rc = 1;
        }
    } else if (!s.printed || s.used == 0) {
        std::snprintf(buffer, capacity, "%s", rc == 0 ? "OK\n" : "ERROR: Modbus command failed\n");
    }
    if (session != nullptr && rc != 0 && s.transaction_begun) zmcli_modbus_session_close(session);
    s.capturing = false;
    s.buffer = nullptr;
    s.capacity = 0;
    s.envelope = false;
    s.project_dir.clear();
    s.session = nullptr;
    s.success_prefix.clear();
    return rc;
}

} // namespace

// The direct, uncaptured entry. It resets the per-command flags and takes the project directory
// from the global config only when none is set on this thread. Called during a capture, it runs
// inside that capture.
int zmcli_modbus_command(const char* action, const char* subaction, int argc, char** argv) {
    ThreadState& s = t_state;
    if (!s.capturing) {
        s.transaction_begun = false;
        s.write_completed = false;
        s.printed = false;
        if (s.project_dir.empty() && g_config.project_dir != nullptr) s.project_dir = g_config.project_dir;
    }
    return run(action, subaction, argc, argv);
}

int zmcli_modbus_command_to_buffer(const char* action, const char* subaction, int argc, char** argv, int envelope,
                                   const char* project_dir, char* buffer, std::size_t capacity) {
    // Returns -1 for a missing buffer, for a capacity with no room beyond the terminator, or when
    // this thread is already capturing, since captures do not nest.
    if (buffer == nullptr || capacity <= 1 || t_state.capturing) return -1;
    return capture(nullptr, action, subaction, argc, argv, envelope, project_dir, buffer, capacity);
}

void zmcli_modbus_session_init(ZMCLI_ModbusTransport* session) {
    zmcli_modbus_transport_init(session);
}

// Re-initializing after the close leaves the session unopened, so the next begin opens it again.
void zmcli_modbus_session_close(ZMCLI_ModbusTransport* session) {
    if (session == nullptr) return;
    zmcli_modbus_transport_close(session);
    zmcli_modbus_transport_init(session);
}

int zmcli_modbus_command_to_buffer_session(ZMCLI_ModbusTransport* session, const char* action, char* buffer,
                                           const char* subaction, int argc, char** argv, int envelope,
                                           const char* project_dir, std::size_t capacity) {
    // Also refuses when this thread already holds a lent session.
    if (session == nullptr || t_state.session != nullptr) return -1;
    if (buffer == nullptr || capacity <= 1 || t_state.capturing) return -1;
    return capture(session, action, subaction, argc, argv, envelope, project_dir, buffer, capacity);
}

// The limits persist on this thread across commands until set again. A deadline of 0 or a null
// hung_up turns the matching check off.
void zmcli_modbus_set_thread_limits(int64_t deadline_ms, int (*hung_up)(void* arg), void* arg) {
    t_state.deadline_ms = deadline_ms;
    t_state.hung_up = hung_up;
    t_state.hung_up_arg = arg;
}

// Same range as parse_endpoint; an absent or invalid value gives the 1000 ms default.
uint32_t zmcli_modbus_timeout_option(int argc, char** argv) {
    Args a{argc < 0 ? 0 : argc, argv};
    unsigned long long v = 0;
    return number_in(a.get("--timeout"), 1, 600000, &v) ? static_cast<uint32_t>(v) : 1000;
}

// An upper estimate of requests per command. A resource action counts 3, the most one needs (a
// bit-in-register write is a read, a write and a read-back). A command read or write counts 3 per
// operation, or 3 when its profile or command cannot be found. Any other action counts 1. The
// thread's project directory is swapped for the call and then restored.
int zmcli_modbus_request_count(const char* action, const char* subaction, int argc, char** argv,
                               const char* project_dir) {
    if (action == nullptr) return 1;
    if (std::strcmp(action, "resource") == 0) return 3;
    if (std::strcmp(action, "command") != 0 || subaction == nullptr ||
        (std::strcmp(subaction, "read") != 0 && std::strcmp(subaction, "write") != 0))
        return 1;
    Args a{argc < 0 ? 0 : argc, argv};
    const std::string saved = t_state.project_dir;
    t_state.project_dir = project_dir != nullptr ? project_dir : "";
    Profile p;
    Failure f;
    int count = 3;
    if (select_profile(a, &p, &f)) {
        const char* name = a.get("--command");
        const ZMCLI_ModbusCommand* c = name != nullptr ? zmcli_modbus_edgex_find_command(p.profile.get(), name) : nullptr;
        if (c != nullptr && c->operation_count > 0) count = 3 * c->operation_count;
    }
    t_state.project_dir = saved;
    return count;
}

// The same validation as the commands use, with the failure message discarded; *endpoint is
// written only on success.
int zmcli_modbus_parse_endpoint(int argc, char** argv, const char* project_dir, ZMCLI_ModbusEndpoint* endpoint) {
    if (endpoint == nullptr) return -1;
    Args a{argc < 0 ? 0 : argc, argv};
    const std::string saved = t_state.project_dir;
    t_state.project_dir = project_dir != nullptr ? project_dir : "";
    Endpoint e;
    Failure f;
    const bool ok = parse_endpoint(a, &e, &f);
    t_state.project_dir = saved;
    if (!ok) return -1;
    *endpoint = e.ep;
    return 0;
}

void zmcli_modbus_set_database_registry(ZMCLI_ModbusDatabaseResolveFn resolve, ZMCLI_ModbusDatabaseListFn list) {
    g_resolve.store(resolve);
    g_list.store(list);
}

void zmcli_modbus_set_empty_project_global(int on) {
    g_empty_project_global.store(on != 0);
}

void zmcli_modbus_profile_cache_stats(uint64_t* loads, uint64_t* hits) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (loads) *loads = g_cache_loads;
    if (hits) *hits = g_cache_hits;
}

// Empties the profile cache and the remembered selectors and zeroes both counters; the digest memo
// is kept. Profiles still held by callers or by a thread's t_found stay alive through their shared
// pointers.
void zmcli_modbus_profile_cache_clear() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_cache.clear();
    g_resolved.clear();
    g_cache_loads = g_cache_hits = 0;
}
