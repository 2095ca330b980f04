/*
 * Modbus client engine for RTU, ASCII and TCP framing over caller-supplied read, write and
 * optional flush callbacks. Each public request validates its arguments, builds a PDU, and passes
 * it to transact, which wraps it in an MBAP header or in unit address plus CRC, writes it, reads
 * the answer in exactly sized pieces and checks it. ASCII works as an adapter beneath the RTU
 * path: outgoing RTU frames are re-encoded as hex text with an LRC, and each received text frame
 * is decoded and given a freshly computed CRC, so transact parses both the same way. Errors are
 * recorded through refused into the context's fault fields, and finish turns the raw result plus
 * that record into the returned status type. zmcli_modbus_protocol_init must run first, since it
 * zeroes the context, including the transaction id and the ASCII buffer.
 */
#include "engines/modbus/zmcli_modbus_protocol.h"

#include <cstring>

namespace {

// The RTU case also fits: unit 1 + PDU 253 + CRC 2 = 256, and a received RTU frame is at most 2 +
// 252 + 2 = 256 bytes.
constexpr std::size_t kAduMax = 260; // MBAP 7 + PDU 253, or unit + PDU + CRC

// Table for the reflected CRC-16 polynomial 0xA001, filled by crc_table_init's constructor during
// static initialization.
uint16_t crc_table[256];

struct CrcTableInit {
    CrcTableInit() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
            crc_table[i] = c;
        }
    }
} crc_table_init;

// Modbus fields are big-endian; only the RTU CRC is sent low byte first, and that is handled
// separately.
inline uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Accepts upper- and lower-case hex digits; -1 for anything else, which the decoder treats as
// malformed.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Records what a refused response got wrong and returns the engine code.
int32_t refused(ZMCLI_ModbusProtocol* ctx, int32_t code, const char* field, int64_t expected, int64_t got) {
    ctx->fault_field = field;
    ctx->fault_expected = expected;
    ctx->fault_got = got;
    return code;
}

// Maps the raw result to a status type and returns that type, not raw. 0 is OK, positive values
// are Modbus exception codes, negative values are engine errors. Fault details are copied only for
// a negative raw with a recorded field, and the record is cleared afterwards so it cannot leak
// into the next call's status. status may be null, and ctx is null only when init rejects its
// arguments.
int32_t finish(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, int32_t raw) {
    ZMCLI_ModbusStatus s{};
    s.raw = raw;
    if (ctx != nullptr && raw < 0 && ctx->fault_field != nullptr) {
        s.function = ctx->fault_function;
        s.field = ctx->fault_field;
        s.expected = ctx->fault_expected;
        s.got = ctx->fault_got;
    }
    if (ctx != nullptr) ctx->fault_field = nullptr;
    if (raw == 0) {
        s.type = ZMCLI_MODBUS_OK;
    } else if (raw > 0) {
        // Every well-formed exception response is an exception, whatever its code.
        s.type = ZMCLI_MODBUS_EXCEPTION;
        s.exception_code = static_cast<uint8_t>(raw);
    } else {
        switch (raw) {
        case ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT:
            s.type = ZMCLI_MODBUS_INVALID_ARGUMENT;
            break;
        case ZMCLI_MODBUS_ENGINE_TIMEOUT:
            s.type = ZMCLI_MODBUS_TIMEOUT;
            break;
        case ZMCLI_MODBUS_ENGINE_TRANSPORT:
            // ASCII framing faults pass through as the status type itself: adapter error 5 (bad
            // LRC) becomes lrc_error and 6 becomes malformed_response, per
            // zmcli_modbus_protocol_error_name.
            s.type = (ctx && (ctx->adapter_error == 5 || ctx->adapter_error == 6)) ? ctx->adapter_error
                                                                                   : ZMCLI_MODBUS_TRANSPORT_ERROR;
            break;
        case ZMCLI_MODBUS_ENGINE_INVALID_CRC:
            s.type = ZMCLI_MODBUS_CRC_ERROR;
            break;
        case ZMCLI_MODBUS_ENGINE_INVALID_UNIT:
            s.type = ZMCLI_MODBUS_UNIT_MISMATCH;
            break;
        case ZMCLI_MODBUS_ENGINE_INVALID_MBAP:
            s.type = ZMCLI_MODBUS_TRANSACTION_MISMATCH;
            break;
        default:
            s.type = ZMCLI_MODBUS_MALFORMED_RESPONSE;
            break;
        }
    }
    if (status) *status = s;
    return s.type;
}

// ---- ASCII adapter over the RTU framing ----

int ascii_write(ZMCLI_ModbusProtocol* ctx, const uint8_t* frame, uint16_t n, int32_t timeout_ms) {
    // An RTU frame of three bytes or fewer has no room for unit, function code and CRC, so it is
    // refused as malformed.
    if (n <= 3) {
        ctx->adapter_error = 6;
        return -1;
    }
    char text[ZMCLI_MODBUS_ASCII_TEXT_MAX + 1];
    // n - 2 drops the RTU CRC, because ASCII carries its own LRC, which the encoder appends.
    int len = zmcli_modbus_ascii_encode(frame, n - 2u, text, sizeof text);
    if (len < 0) {
        ctx->adapter_error = 6;
        return -1;
    }
    int w = ctx->io.write(reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(len), timeout_ms,
                          ctx->io.transport);
    if (w < 0) return -1;
    if (w > 0) ++ctx->requests_written;
    // A full write reports n, the RTU frame length, so transact's w != n check passes. A short
    // write reports 0, which transact treats as a timeout.
    return w == len ? n : 0;
}

// Reads one ASCII frame into the decoded buffer, with the RTU CRC appended so
// the engine sees an RTU frame. 1 ok, 0 timeout, -1 error (adapter error set
// for framing faults).
int ascii_receive(ZMCLI_ModbusProtocol* ctx, int32_t first_timeout_ms) {
    uint8_t c = 0;
    // Only the first byte waits for the caller's timeout; bytes until ':' and the rest of the
    // frame each get byte_timeout_ms.
    int r = ctx->io.read(&c, 1, first_timeout_ms, ctx->io.transport);
    if (r < 0) return -1;
    if (r == 0) return 0;
    std::size_t skipped = 0;
    while (c != ':') {
        if (++skipped > ZMCLI_MODBUS_ASCII_TEXT_MAX) {
            ctx->adapter_error = 6;
            return -1;
        }
        r = ctx->io.read(&c, 1, ctx->byte_timeout_ms, ctx->io.transport);
        // A 0 (timeout) or -1 (error) from the transport is passed straight up while the frame is
        // incomplete.
        if (r <= 0) return r;
    }
    char text[ZMCLI_MODBUS_ASCII_TEXT_MAX];
    std::size_t len = 0;
    text[len++] = ':';
    for (;;) {
        r = ctx->io.read(&c, 1, ctx->byte_timeout_ms, ctx->io.transport);
        if (r <= 0) return r;
        // The capacity check comes before the store, so text never overflows; a frame with no CR
        // LF within ZMCLI_MODBUS_ASCII_TEXT_MAX characters is malformed.
        if (len >= sizeof text) {
            ctx->adapter_error = 6;
            return -1;
        }
        text[len++] = static_cast<char>(c);
        // text[len - 2] is always valid here, since ':' is already stored.
        if (c == '\n' && text[len - 2] == '\r') break;
    }
    uint8_t frame[ZMCLI_MODBUS_ASCII_FRAME_MAX];
    // Two bytes are held back in frame for the CRC appended below.
    int n = zmcli_modbus_ascii_decode(text, len, frame, sizeof frame - 2);
    if (n < 0) {
        // The decoder returns -5 or -6, so the adapter error becomes 5 (LRC) or 6 (malformed).
        ctx->adapter_error = -n;
        return -1;
    }
    // The CRC is appended low byte first, as on an RTU line, so transact's CRC check passes for
    // every ASCII frame that decoded cleanly.
    uint16_t crc = zmcli_modbus_crc16(frame, static_cast<std::size_t>(n));
    frame[n] = static_cast<uint8_t>(crc);
    frame[n + 1] = static_cast<uint8_t>(crc >> 8);
    std::memcpy(ctx->ascii_frame, frame, static_cast<std::size_t>(n) + 2);
    ctx->ascii_fill = static_cast<uint16_t>(n + 2);
    ctx->ascii_pos = 0;
    return 1;
}

// Serves bytes from the decoded frame and receives a new frame only when the current one is used
// up. A read reaching past the frame's end is malformed, so an ASCII answer shorter than its RTU
// layout requires fails here instead of mixing two frames.
int ascii_read(ZMCLI_ModbusProtocol* ctx, uint8_t* buf, uint16_t n, int32_t timeout_ms) {
    if (n == 0) return 0;
    if (ctx->ascii_pos >= ctx->ascii_fill) {
        ctx->ascii_fill = ctx->ascii_pos = 0;
        int r = ascii_receive(ctx, timeout_ms);
        if (r <= 0) return r;
    }
    if (static_cast<std::size_t>(ctx->ascii_pos) + n > ctx->ascii_fill) {
        ctx->adapter_error = 6;
        return -1;
    }
    std::memcpy(buf, ctx->ascii_frame + ctx->ascii_pos, n);
    ctx->ascii_pos = static_cast<uint16_t>(ctx->ascii_pos + n);
    return n;
}

// ---- engine ----

int io_write(ZMCLI_ModbusProtocol* ctx, const uint8_t* buf, uint16_t n) {
    // ASCII writes use the response timeout as their write timeout, just as the direct transport
    // write below does.
    if (ctx->framing == ZMCLI_MODBUS_ASCII) return ascii_write(ctx, buf, n, ctx->response_timeout_ms);
    int w = ctx->io.write(buf, n, ctx->response_timeout_ms, ctx->io.transport);
    if (w > 0) ++ctx->requests_written;
    return w;
}

int io_read(ZMCLI_ModbusProtocol* ctx, uint8_t* buf, uint16_t n, int32_t timeout_ms) {
    if (ctx->framing == ZMCLI_MODBUS_ASCII) return ascii_read(ctx, buf, n, timeout_ms);
    return ctx->io.read(buf, n, timeout_ms, ctx->io.transport);
}

// Reads exactly n bytes: the first window is `first_timeout`, every further
// window the byte timeout, and each window must bring at least one byte.
int32_t recv_exact(ZMCLI_ModbusProtocol* ctx, uint8_t* buf, uint16_t n, int32_t first_timeout) {
    uint16_t got = 0;
    int32_t timeout = first_timeout;
    while (got < n) {
        int r = io_read(ctx, buf + got, static_cast<uint16_t>(n - got), timeout);
        if (r < 0) return ZMCLI_MODBUS_ENGINE_TRANSPORT;
        if (r == 0) return ZMCLI_MODBUS_ENGINE_TIMEOUT;
        got = static_cast<uint16_t>(got + r);
        // Every window after the first uses the byte timeout, whatever first_timeout was.
        timeout = ctx->byte_timeout_ms;
    }
    return 0;
}

// Sends one request PDU and receives the response PDU. Returns 0 with the
// PDU in resp/resp_len (function code first), an exception code, or an error.
int32_t transact(ZMCLI_ModbusProtocol* ctx, const uint8_t* pdu, uint16_t pdu_len, uint8_t* resp, uint16_t* resp_len) {
    uint8_t adu[kAduMax];
    const uint8_t fc = pdu[0];
    // Fault and adapter state are reset before each request so nothing from an earlier call is
    // reported for this one.
    ctx->adapter_error = 0;
    ctx->fault_function = fc;
    ctx->fault_field = nullptr;
    if (ctx->framing == ZMCLI_MODBUS_TCP) {
        // The id is incremented before use and wraps from 65535 to 0 in the uint16_t field.
        uint16_t tid = ++ctx->transaction_id;
        put16(adu, tid);
        put16(adu + 2, 0);
        // The MBAP length counts the unit id plus the PDU.
        put16(adu + 4, static_cast<uint16_t>(pdu_len + 1));
        adu[6] = ctx->unit_id;
        std::memcpy(adu + 7, pdu, pdu_len);
        uint16_t n = static_cast<uint16_t>(7 + pdu_len);
        int w = io_write(ctx, adu, n);
        if (w < 0) return ZMCLI_MODBUS_ENGINE_TRANSPORT;
        if (w != n) return ZMCLI_MODBUS_ENGINE_TIMEOUT;

        uint8_t hdr[7];
        int32_t rc = recv_exact(ctx, hdr, 7, ctx->response_timeout_ms);
        if (rc != 0) return rc;
        uint16_t len = be16(hdr + 4);
        // Length 2..254 means a PDU of 1..253 bytes after the unit id; expected reports the lower
        // bound.
        if (len < 2 || len > 254) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "mbap_length", 2, len);
        // The whole frame is read before the id checks, so the stream is left at the next frame
        // boundary even when this answer is refused.
        rc = recv_exact(ctx, resp, static_cast<uint16_t>(len - 1), ctx->byte_timeout_ms);
        if (rc != 0) return rc;
        if (be16(hdr) != tid) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_MBAP, "transaction_id", tid, be16(hdr));
        if (be16(hdr + 2) != 0) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_MBAP, "protocol_id", 0, be16(hdr + 2));
        if (hdr[6] != ctx->unit_id) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_UNIT, "unit_id", ctx->unit_id, hdr[6]);
        *resp_len = static_cast<uint16_t>(len - 1);
    } else {
        // A late answer to an earlier, timed-out request must never pass for
        // this one.
        if (ctx->io.flush) ctx->io.flush(ctx->io.transport);
        // Drops any ASCII frame still buffered from an earlier exchange.
        ctx->ascii_fill = ctx->ascii_pos = 0;
        ctx->adapter_error = 0;
        adu[0] = ctx->unit_id;
        std::memcpy(adu + 1, pdu, pdu_len);
        // CRC covers unit id and PDU, and is appended low byte first.
        uint16_t crc = zmcli_modbus_crc16(adu, 1u + pdu_len);
        adu[1 + pdu_len] = static_cast<uint8_t>(crc);
        adu[2 + pdu_len] = static_cast<uint8_t>(crc >> 8);
        uint16_t n = static_cast<uint16_t>(pdu_len + 3);
        int w = io_write(ctx, adu, n);
        if (w < 0) return ZMCLI_MODBUS_ENGINE_TRANSPORT;
        if (w != n) return ZMCLI_MODBUS_ENGINE_TIMEOUT;

        uint8_t* f = adu; // reuse for the response frame
        // Address and function code come first because the function code decides how long the rest
        // is.
        int32_t rc = recv_exact(ctx, f, 2, ctx->response_timeout_ms);
        if (rc != 0) return rc;
        uint16_t body; // bytes after address and function code, without CRC
        const uint8_t rfc = f[1];
        uint16_t have = 2;
        // Exception answer: a single exception-code byte follows.
        if (rfc == (fc | 0x80)) {
            body = 1;
        } else if (rfc != fc) {
            return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "function_code", fc, rfc);
        } else if (fc == 0x05 || fc == 0x06 || fc == 0x0F || fc == 0x10) {
            body = 4;
        } else if (fc == 0x18) {
            rc = recv_exact(ctx, f + 2, 2, ctx->byte_timeout_ms);
            if (rc != 0) return rc;
            have = 4;
            body = static_cast<uint16_t>(2 + be16(f + 2));
            if (body > 252) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "byte_count", 250, body - 2);
        } else {
            // Other functions have a one-byte byte count; e.g. 10 registers give count 20, body
            // 21, total 25.
            rc = recv_exact(ctx, f + 2, 1, ctx->byte_timeout_ms);
            if (rc != 0) return rc;
            have = 3;
            body = static_cast<uint16_t>(1 + f[2]);
            if (body > 252) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "byte_count", 251, f[2]);
        }
        // total = address + function code + body + two CRC bytes.
        uint16_t total = static_cast<uint16_t>(2 + body + 2);
        rc = recv_exact(ctx, f + have, static_cast<uint16_t>(total - have), ctx->byte_timeout_ms);
        if (rc != 0) return rc;
        // An ASCII frame must be used up exactly: extra digits are no part of
        // this answer (checked first: its CRC is our own, appended after them).
        if (ctx->framing == ZMCLI_MODBUS_ASCII && ctx->ascii_pos != ctx->ascii_fill) {
            ctx->adapter_error = 6;
            return ZMCLI_MODBUS_ENGINE_TRANSPORT;
        }
        // The received CRC is little-endian, as it was sent.
        uint16_t crc_rx = static_cast<uint16_t>(f[total - 2] | (f[total - 1] << 8));
        const uint16_t crc_calc = zmcli_modbus_crc16(f, total - 2u);
        if (crc_calc != crc_rx) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_CRC, "crc", crc_calc, crc_rx);
        if (f[0] != ctx->unit_id) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_UNIT, "unit_id", ctx->unit_id, f[0]);
        *resp_len = static_cast<uint16_t>(total - 3);
        std::memcpy(resp, f + 1, *resp_len);
    }
    if (*resp_len < 1) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", 2, *resp_len);
    // An exception PDU must be exactly function code | 0x80 plus a nonzero code, which is returned
    // as a positive raw value.
    if (resp[0] == (fc | 0x80)) {
        if (*resp_len != 2) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", 2, *resp_len);
        if (resp[1] == 0) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "exception_code", 1, 0);
        return resp[1];
    }
    // On TCP this is the only function-code check; RTU already checked it while parsing the frame.
    if (resp[0] != fc) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "function_code", fc, resp[0]);
    return 0;
}

// address + count may reach 65536 but not exceed it: address 65535 with count 1 passes, with count
// 2 fails.
bool span_ok(uint16_t address, uint16_t count, uint16_t max) {
    return count >= 1 && count <= max && static_cast<uint32_t>(address) + count <= 65536u;
}

// A context is usable only with both read and write callbacks; flush is optional.
bool ready(const ZMCLI_ModbusProtocol* ctx) {
    return ctx && ctx->io.read && ctx->io.write;
}

} // namespace

// CRC-16 starting at 0xFFFF, one table lookup per byte; the result is transmitted low byte first.
uint16_t zmcli_modbus_crc16(const uint8_t* bytes, std::size_t length) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ crc_table[(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

// Two's complement of the byte sum, so frame bytes plus LRC add to 0 mod 256, which the decoder
// checks.
uint8_t zmcli_modbus_lrc(const uint8_t* bytes, std::size_t length) {
    uint8_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(-sum);
}

int zmcli_modbus_ascii_encode(const uint8_t* frame, std::size_t length, char* text, std::size_t text_size) {
    static const char digits[] = "0123456789ABCDEF";
    if ((!frame && length > 0) || !text) return -1;
    // ':' plus two hex digits per frame byte and for the LRC, plus CR LF; a 6-byte frame needs 1 +
    // 14 + 2 = 17 characters.
    std::size_t need = 1 + 2 * (length + 1) + 2;
    if (need > ZMCLI_MODBUS_ASCII_TEXT_MAX || need > text_size) return -1;
    std::size_t o = 0;
    text[o++] = ':';
    for (std::size_t i = 0; i < length; ++i) {
        text[o++] = digits[frame[i] >> 4];
        text[o++] = digits[frame[i] & 0xF];
    }
    uint8_t lrc = zmcli_modbus_lrc(frame, length);
    text[o++] = digits[lrc >> 4];
    text[o++] = digits[lrc & 0xF];
    text[o++] = '\r';
    text[o++] = '\n';
    // The NUL is written only when it fits, and the returned length never counts it.
    if (o < text_size) text[o] = '\0';
    return static_cast<int>(o);
}

int zmcli_modbus_ascii_decode(const char* text, std::size_t length, uint8_t* frame, std::size_t frame_size) {
    // A valid frame has odd length (':' + hex pairs + CR LF), at least 9 characters: unit,
    // function code and LRC as six digits. -6 is malformed, -5 a bad LRC.
    if (!text || length < 9 || length > ZMCLI_MODBUS_ASCII_TEXT_MAX || (length % 2) == 0) return -6;
    if (text[0] != ':' || text[length - 2] != '\r' || text[length - 1] != '\n') return -6;
    // Length 9 gives count 3, of which 2 are returned as the frame.
    std::size_t count = (length - 3) / 2; // frame bytes plus the LRC
    uint8_t sum = 0;
    uint8_t bytes[ZMCLI_MODBUS_ASCII_TEXT_MAX / 2];
    for (std::size_t i = 0; i < count; ++i) {
        int hi = hex_value(text[1 + 2 * i]);
        int lo = hex_value(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return -6;
        bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    if (sum != 0) return -5;
    // Buffer size is checked only after a good LRC, so a bad checksum reports -5 even with a small
    // buffer.
    if (!frame || count - 1 > frame_size) return -6;
    std::memcpy(frame, bytes, count - 1);
    return static_cast<int>(count - 1);
}

int32_t zmcli_modbus_protocol_init(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, int32_t framing,
                                   uint8_t unit_id, int32_t response_timeout_ms, int32_t byte_timeout_ms,
                                   const ZMCLI_ModbusIo* io) {
    // framing must lie between ZMCLI_MODBUS_RTU and ZMCLI_MODBUS_TCP; with no context, finish gets
    // nullptr and records no fault.
    if (!ctx || !io || !io->read || !io->write || framing < ZMCLI_MODBUS_RTU || framing > ZMCLI_MODBUS_TCP)
        return finish(status, nullptr, ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT);
    // Zeroing resets the transaction id, the fault record and the ASCII buffer.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->io = *io;
    ctx->framing = framing;
    ctx->unit_id = unit_id;
    ctx->response_timeout_ms = response_timeout_ms;
    ctx->byte_timeout_ms = byte_timeout_ms;
    return finish(status, ctx, 0);
}

// Takes effect from the next request; a null context is ignored.
void zmcli_modbus_protocol_set_unit(ZMCLI_ModbusProtocol* ctx, uint8_t unit_id) {
    if (ctx) ctx->unit_id = unit_id;
}

int32_t zmcli_modbus_read_bits(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, int discrete_inputs,
                               uint16_t address, uint16_t count, uint8_t* bits) {
    // At most 2000 bits per read.
    if (!ready(ctx) || !bits || !span_ok(address, count, 2000))
        return finish(status, ctx, ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT);
    uint8_t pdu[5] = {static_cast<uint8_t>(discrete_inputs ? 0x02 : 0x01)};
    put16(pdu + 1, address);
    put16(pdu + 3, count);
    uint8_t resp[256];
    uint16_t len = 0;
    int32_t rc = transact(ctx, pdu, sizeof pdu, resp, &len);
    if (rc != 0) return finish(status, ctx, rc);
    // One byte per eight bits, rounded up: 10 bits give 2 bytes.
    uint16_t nbytes = static_cast<uint16_t>((count + 7) / 8);
    // The byte count is checked before the total length, so a wrong count is named before a wrong
    // length.
    if (len < 2 || resp[1] != nbytes)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "byte_count", nbytes, len < 2 ? 0 : resp[1]));
    if (len != 2 + nbytes)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", 2 + nbytes, len));
    std::memcpy(bits, resp + 2, nbytes);
    // Padding bits of the last byte are no data.
    if (count % 8) bits[nbytes - 1] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
    return finish(status, ctx, 0);
}

int32_t zmcli_modbus_read_registers(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, int input_registers,
                                    uint16_t address, uint16_t count, uint16_t* registers) {
    // At most 125 registers, so the byte count 2 × 125 = 250 still fits in one byte.
    if (!ready(ctx) || !registers || !span_ok(address, count, 125))
        return finish(status, ctx, ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT);
    uint8_t pdu[5] = {static_cast<uint8_t>(input_registers ? 0x04 : 0x03)};
    put16(pdu + 1, address);
    put16(pdu + 3, count);
    uint8_t resp[256];
    uint16_t len = 0;
    int32_t rc = transact(ctx, pdu, sizeof pdu, resp, &len);
    if (rc != 0) return finish(status, ctx, rc);
    if (len < 2 || resp[1] != 2 * count)
        return finish(status, ctx,
                      refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "byte_count", 2 * count, len < 2 ? 0 : resp[1]));
    if (len != 2 + 2 * count)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", 2 + 2 * count, len));
    for (uint16_t i = 0; i < count; ++i) registers[i] = be16(resp + 2 + 2 * i);
    return finish(status, ctx, 0);
}

// A write's answer echoes the address and the value (single) or quantity
// (multiple): 0, or the refusal naming the part that differs.
namespace {
// The normal answer is five bytes: function code, address, and value or quantity.
int32_t write_and_check_echo(ZMCLI_ModbusProtocol* ctx, const uint8_t* pdu, uint16_t pdu_len) {
    uint8_t resp[256];
    uint16_t len = 0;
    const int32_t rc = transact(ctx, pdu, pdu_len, resp, &len);
    if (rc != 0) return rc;
    if (len != 5) return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", 5, len);
    if (be16(resp + 1) != be16(pdu + 1))
        return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "echo_address", be16(pdu + 1), be16(resp + 1));
    if (be16(resp + 3) != be16(pdu + 3))
        return refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE,
                       pdu[0] == 0x05 || pdu[0] == 0x06 ? "echo_value" : "echo_quantity", be16(pdu + 3),
                       be16(resp + 3));
    return 0;
}
} // namespace

int32_t zmcli_modbus_write_coils(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t address,
                                 uint16_t count, const uint8_t* bits) {
    // At most 1968 coils: 246 data bytes, a 252-byte PDU.
    if (!ready(ctx) || !bits || !span_ok(address, count, 1968))
        return finish(status, ctx, ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT);
    uint8_t pdu[256];
    uint16_t pdu_len;
    if (count == 1) {
        pdu[0] = 0x05;
        put16(pdu + 1, address);
        // A single coil uses only bit 0 of bits[0], sent as 0xFF00 for on and 0x0000 for off.
        put16(pdu + 3, (bits[0] & 1) ? 0xFF00 : 0x0000);
        pdu_len = 5;
    } else {
        uint16_t nbytes = static_cast<uint16_t>((count + 7) / 8);
        pdu[0] = 0x0F;
        put16(pdu + 1, address);
        put16(pdu + 3, count);
        pdu[5] = static_cast<uint8_t>(nbytes);
        std::memcpy(pdu + 6, bits, nbytes);
        // Padding bits are cleared in the copied request, not in the caller's buffer.
        if (count % 8) pdu[5 + nbytes] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
        pdu_len = static_cast<uint16_t>(6 + nbytes);
    }
    return finish(status, ctx, write_and_check_echo(ctx, pdu, pdu_len));
}

int32_t zmcli_modbus_write_registers(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t address,
                                     uint16_t count, const uint16_t* registers) {
    // At most 123 registers: 246 data bytes, a 252-byte PDU; a single register uses function 0x06.
    if (!ready(ctx) || !registers || !span_ok(address, count, 123))
        return finish(status, ctx, ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT);
    uint8_t pdu[256];
    uint16_t pdu_len;
    if (count == 1) {
        pdu[0] = 0x06;
        put16(pdu + 1, address);
        put16(pdu + 3, registers[0]);
        pdu_len = 5;
    } else {
        pdu[0] = 0x10;
        put16(pdu + 1, address);
        put16(pdu + 3, count);
        pdu[5] = static_cast<uint8_t>(2 * count);
        for (uint16_t i = 0; i < count; ++i) put16(pdu + 6 + 2 * i, registers[i]);
        pdu_len = static_cast<uint16_t>(6 + 2 * count);
    }
    return finish(status, ctx, write_and_check_echo(ctx, pdu, pdu_len));
}

int32_t zmcli_modbus_read_file_record(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t file_number,
                                      uint16_t record_number, uint16_t count, uint16_t* registers) {
    // File number 0 is rejected and record numbers above 9999 are refused; 124 registers give a
    // 252-byte response.
    if (!ready(ctx) || !registers || file_number == 0 || record_number > 9999 || count < 1 || count > 124)
        return finish(status, ctx, ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT);
    // Request: function 0x14, byte count 7, one sub-request of reference type 6, then file, record
    // and register count.
    uint8_t pdu[9] = {0x14, 7, 6};
    put16(pdu + 3, file_number);
    put16(pdu + 5, record_number);
    put16(pdu + 7, count);
    uint8_t resp[256];
    uint16_t len = 0;
    int32_t rc = transact(ctx, pdu, sizeof pdu, resp, &len);
    if (rc != 0) return finish(status, ctx, rc);
    // fc, response length, sub-response length, reference type, data
    const uint16_t sub = static_cast<uint16_t>(1 + 2 * count);
    if (len != 4 + 2 * count)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", 4 + 2 * count, len));
    if (resp[1] != sub + 1 || resp[2] != sub)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "byte_count", sub + 1, resp[1]));
    if (resp[3] != 6)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "reference_type", 6, resp[3]));
    for (uint16_t i = 0; i < count; ++i) registers[i] = be16(resp + 4 + 2 * i);
    return finish(status, ctx, 0);
}

int32_t zmcli_modbus_write_file_record(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t file_number,
                                       uint16_t record_number, uint16_t count, const uint16_t* registers) {
    // At most 122 registers: pdu[1] = 7 + 244 = 251 and a 253-byte PDU.
    if (!ready(ctx) || !registers || file_number == 0 || record_number > 9999 || count < 1 || count > 122)
        return finish(status, ctx, ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT);
    uint8_t pdu[256];
    pdu[0] = 0x15;
    pdu[1] = static_cast<uint8_t>(7 + 2 * count);
    pdu[2] = 6;
    put16(pdu + 3, file_number);
    put16(pdu + 5, record_number);
    put16(pdu + 7, count);
    for (uint16_t i = 0; i < count; ++i) put16(pdu + 9 + 2 * i, registers[i]);
    uint16_t pdu_len = static_cast<uint16_t>(9 + 2 * count);
    uint8_t resp[256];
    uint16_t len = 0;
    int32_t rc = transact(ctx, pdu, pdu_len, resp, &len);
    if (rc != 0) return finish(status, ctx, rc);
    // The normal response is an echo of the request.
    if (len != pdu_len)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", pdu_len, len));
    // Every byte must match, so a changed file, record or register value is reported with the
    // first differing byte.
    for (uint16_t i = 0; i < pdu_len; ++i)
        if (resp[i] != pdu[i])
            return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "echo_byte", pdu[i], resp[i]));
    return finish(status, ctx, 0);
}

// registers must have room for ZMCLI_MODBUS_FIFO_MAX values; count is written only on success.
int32_t zmcli_modbus_read_fifo(ZMCLI_ModbusStatus* status, ZMCLI_ModbusProtocol* ctx, uint16_t fifo_address,
                               uint16_t* registers, uint16_t* count) {
    if (!ready(ctx) || !registers || !count) return finish(status, ctx, ZMCLI_MODBUS_ENGINE_INVALID_ARGUMENT);
    uint8_t pdu[3] = {0x18};
    put16(pdu + 1, fifo_address);
    uint8_t resp[256];
    uint16_t len = 0;
    int32_t rc = transact(ctx, pdu, sizeof pdu, resp, &len);
    if (rc != 0) return finish(status, ctx, rc);
    // Answer layout: function code, two-byte byte count, two-byte FIFO count, then the registers.
    if (len < 5) return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", 5, len));
    uint16_t byte_count = be16(resp + 1);
    uint16_t n = be16(resp + 3);
    if (n > ZMCLI_MODBUS_FIFO_MAX)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "fifo_count", ZMCLI_MODBUS_FIFO_MAX, n));
    // The byte count covers the FIFO count field plus the data: 3 registers give 8, and len must
    // then be 11.
    if (byte_count != 2 + 2 * n)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "byte_count", 2 + 2 * n, byte_count));
    if (len != 3 + byte_count)
        return finish(status, ctx, refused(ctx, ZMCLI_MODBUS_ENGINE_INVALID_RESPONSE, "pdu_length", 3 + byte_count, len));
    for (uint16_t i = 0; i < n; ++i) registers[i] = be16(resp + 5 + 2 * i);
    *count = n;
    return finish(status, ctx, 0);
}

// The numbers are the status types that finish returns, including adapter errors 5 and 6.
const char* zmcli_modbus_protocol_error_name(int32_t type) {
    switch (type) {
    case 0:
        return "ok";
    case 1:
        return "invalid_argument";
    case 2:
        return "timeout";
    case 3:
        return "transport_error";
    case 4:
        return "crc_error";
    case 5:
        return "lrc_error";
    case 6:
        return "malformed_response";
    case 7:
        return "unit_mismatch";
    case 8:
        return "transaction_mismatch";
    case 9:
        return "exception";
    default:
        return "unknown";
    }
}

// Codes without a case here, such as 7, 8 and 9, get "Unknown Exception".
const char* zmcli_modbus_exception_name(uint32_t code) {
    switch (code) {
    case 1:
        return "Illegal Function";
    case 2:
        return "Illegal Data Address";
    case 3:
        return "Illegal Data Value";
    case 4:
        return "Server Device Failure";
    case 5:
        return "Acknowledge";
    case 6:
        return "Server Device Busy";
    case 10:
        return "Gateway Path Unavailable";
    case 11:
        return "Gateway Target Device Failed to Respond";
    default:
        return "Unknown Exception";
    }
}
