/*
 * Handles the LIN side of the tool: it parses option texts into the codes the library expects and
 * opens and configures a LIN channel, and it runs master transfers. The parsers supply the values;
 * zmcli_init_lin_message and the checksum helpers build frames from them.
 * zmcli_open_lin_channel_info applies them in a fixed order: open, voltage, protocol, then clear
 * buffer. zmcli_lin_transfer_with_receiver sends the header or frame count times. For reads and
 * sync-breaks it waits for a record that completes the frame and sorts the outcome with
 * zmcli_lin_classify. It fills a caller-owned ZMCLI_LinTransferStats and checks an optional stop
 * flag.
 */
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_txtask.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "platform/clock.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Error bit that zmcli_lin_classify treats as "no response" when checking a received record.
constexpr uint8_t kLinErrNoResponse = 0x02;

// Null, empty and "auto" (in any case) all select the mode-dependent default in the parsers below.
bool empty_or_auto(const char* t) {
    return t == nullptr || t[0] == '\0' || strcasecmp(t, "auto") == 0;
}

bool is_lin_record(const ZM_DataTypeDef& r) {
    return (r.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_LIN;
}

// The library may hand back the header exactly as written (a transmit event
// without the slave's part); only a record that shows the bus outcome
// completes a master-read or sync-break.
bool completes_frame(const ZM_DataTypeDef& r, const ZM_LinMessageTypeDef& sent) {
    // Only the low 6 bits of the identifiers are compared, so the parity bits do not stop a match.
    if (!is_lin_record(r) || (r.payload.lin.id & 0x3F) != (sent.id & 0x3F)) return false;
    if (!(r.type & ZM_DATA_FLAG_ECHO)) return true;
    const ZM_LinMessageTypeDef& m = r.payload.lin;
    // An echo that is identical to the sent message is just the header coming back; one that
    // differs carries the bus outcome.
    const bool same_as_sent = m.ctrl == sent.ctrl && m.err == sent.err && m.checksum == sent.checksum &&
                              std::memcmp(m.data, sent.data, sizeof m.data) == 0;
    return !same_as_sent;
}

} // namespace

// An empty text gives the caller's default mode. Names compare case-insensitively, and "loopback"
// is another name for internal-loopback.
int zmcli_parse_lin_mode(const char* text, uint16_t default_mode, uint16_t* out) {
    if (out == nullptr) return -1;
    if (text == nullptr || text[0] == '\0') {
        *out = default_mode;
        return 0;
    }
    static const struct {
        const char* name;
        uint16_t mode;
    } kModes[] = {{"master", ZM_LIN_MODE_MASTER},           {"slave", ZM_LIN_MODE_SLAVE},
                  {"listen-only", ZM_LIN_MODE_LISTEN_ONLY}, {"internal-loopback", ZM_LIN_MODE_LOOPBACK},
                  {"loopback", ZM_LIN_MODE_LOOPBACK},       {"off", ZM_LIN_MODE_OFF}};
    for (const auto& m : kModes)
        if (strcasecmp(text, m.name) == 0) {
            *out = m.mode;
            return 0;
        }
    return -1;
}

int zmcli_parse_lin_tres(const char* text, uint16_t mode, uint16_t* out) {
    if (out == nullptr) return -1;
    // Auto gives 1000 in master mode and 0xFFFF otherwise, which is the same value "off" gives.
    if (empty_or_auto(text))
        *out = mode == ZM_LIN_MODE_MASTER ? 1000 : 0xFFFF;
    else if (strcasecmp(text, "1k") == 0)
        *out = 1000;
    else if (strcasecmp(text, "off") == 0)
        *out = 0xFFFF;
    else
        return -1;
    return 0;
}

int zmcli_parse_lin_voltage(const char* text, uint16_t mode, uint16_t* out) {
    if (out == nullptr) return -1;
    // Auto turns the voltage on only in master mode.
    if (empty_or_auto(text))
        *out = mode == ZM_LIN_MODE_MASTER ? 1 : 0;
    else if (strcasecmp(text, "on") == 0)
        *out = 1;
    else if (strcasecmp(text, "off") == 0)
        *out = 0;
    else
        return -1;
    return 0;
}

int zmcli_parse_lin_version(const char* text, uint8_t* out) {
    if (out == nullptr) return -1;
    // An empty text selects version 2.2. Each version is accepted with or without the dot ("2.1"
    // or "21"), and the code byte has the same digits, e.g. 0x21.
    if (text == nullptr || text[0] == '\0') {
        *out = 0x22;
        return 0;
    }
    static const struct {
        const char* a;
        const char* b;
        uint8_t v;
    } kVersions[] = {{"2.2", "22", 0x22}, {"2.1", "21", 0x21}, {"2.0", "20", 0x20}, {"1.3", "13", 0x13}};
    for (const auto& v : kVersions)
        if (std::strcmp(text, v.a) == 0 || std::strcmp(text, v.b) == 0) {
            *out = v.v;
            return 0;
        }
    return -1;
}

int zmcli_parse_lin_checksum(const char* text, uint8_t id, uint8_t* out) {
    if (out == nullptr) return -1;
    // Auto gives the classic checksum for identifiers 0x3C and 0x3D and the enhanced one for every
    // other identifier; "normal" is another name for classic.
    if (empty_or_auto(text))
        *out = (id == 0x3C || id == 0x3D) ? ZMCLI_LIN_CHECKSUM_CLASSIC : ZMCLI_LIN_CHECKSUM_ENHANCED;
    else if (strcasecmp(text, "classic") == 0 || strcasecmp(text, "normal") == 0)
        *out = ZMCLI_LIN_CHECKSUM_CLASSIC;
    else if (strcasecmp(text, "enhanced") == 0)
        *out = ZMCLI_LIN_CHECKSUM_ENHANCED;
    else
        return -1;
    return 0;
}

int zmcli_parse_lin_operation(const char* text, int32_t* out) {
    if (out == nullptr) return -1;
    // An empty or null text means master-write.
    if (text == nullptr || text[0] == '\0' || strcasecmp(text, "master-write") == 0)
        *out = ZMCLI_LIN_OP_MASTER_WRITE;
    else if (strcasecmp(text, "master-read") == 0)
        *out = ZMCLI_LIN_OP_MASTER_READ;
    else if (strcasecmp(text, "sync-break") == 0)
        *out = ZMCLI_LIN_OP_SYNC_BREAK;
    else
        return -1;
    return 0;
}

int zmcli_parse_lin_bitrate(const char* text, uint16_t* out) {
    if (out == nullptr) return -1;
    if (text == nullptr || text[0] == '\0') {
        *out = 19200;
        return 0;
    }
    // "auto" returns 0, which zmcli_open_lin_channel_ex then refuses.
    if (strcasecmp(text, "auto") == 0) {
        *out = 0;
        return 0;
    }
    char buf[64];
    std::size_t n = 0;
    // Commas, underscores and spaces are dropped and letters lowered. Example: "19,200 bps"
    // becomes "19200bps" and "19.2K" becomes "19.2k". Text beyond 63 kept characters is not read.
    for (const char* p = text; *p != '\0' && n + 1 < sizeof buf; p++) {
        if (*p == ',' || *p == '_' || std::isspace(static_cast<unsigned char>(*p))) continue;
        buf[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    buf[n] = '\0';
    double scale = 1;
    // The "kbps" and "k" suffixes multiply by 1000 and "bps" by 1, so "19.2k" gives 19200.
    if (n >= 4 && std::strcmp(buf + n - 4, "kbps") == 0) {
        scale = 1000;
        buf[n - 4] = '\0';
    } else if (n >= 3 && std::strcmp(buf + n - 3, "bps") == 0) {
        buf[n - 3] = '\0';
    } else if (n >= 1 && buf[n - 1] == 'k') {
        scale = 1000;
        buf[n - 1] = '\0';
    }
    if (buf[0] == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(buf, &end);
    if (errno != 0 || *end != '\0' || !(v > 0) || !std::isfinite(v)) return -1;
    v *= scale;
    const double r = std::round(v);
    // The result must be within 1 of a whole number of bits per second and lie in 1000..20000.
    // Example: "19.2005k" is 19200.5, which is refused.
    if (r < 1000 || r > 20000 || std::fabs(v - r) > 0.000001) return -1;
    *out = static_cast<uint16_t>(r);
    return 0;
}

int zmcli_bus_from_channel(const ZM_ChannelInfoTypeDef* info, const char* bus, int32_t* out) {
    if (info == nullptr || out == nullptr) return -1;
    // An explicit bus must be among the channel's capabilities. Auto chooses LIN only when the
    // channel has LIN and not CAN, so a channel with both gets CAN.
    if (bus != nullptr && strcasecmp(bus, "can") == 0) {
        if (!(info->cap & ZM_CAP_CAN)) return -1;
        *out = ZMCLI_BUS_CAN;
        return 0;
    }
    if (bus != nullptr && strcasecmp(bus, "lin") == 0) {
        if (!(info->cap & ZM_CAP_LIN)) return -1;
        *out = ZMCLI_BUS_LIN;
        return 0;
    }
    if (!empty_or_auto(bus)) return -1;
    if ((info->cap & (ZM_CAP_CAN | ZM_CAP_LIN)) == ZM_CAP_LIN) {
        *out = ZMCLI_BUS_LIN;
        return 0;
    }
    if (info->cap & ZM_CAP_CAN) {
        *out = ZMCLI_BUS_CAN;
        return 0;
    }
    return -1;
}

uint8_t zmcli_lin_pid(uint8_t id) {
    // Parity bit 6 is the XOR of ID bits 0, 1, 2 and 4, and bit 7 is the inverted XOR of bits 1,
    // 3, 4 and 5. Example: ID 0x01 gives 0xC1 and 0x3C gives 0x3C.
    const auto bit = [id](int n) { return (id >> n) & 1; };
    const int p0 = bit(0) ^ bit(1) ^ bit(2) ^ bit(4);
    const int p1 = !(bit(1) ^ bit(3) ^ bit(4) ^ bit(5));
    return static_cast<uint8_t>((id & 0x3F) | p0 << 6 | p1 << 7);
}

uint8_t zmcli_lin_checksum(const uint8_t* data, int length, uint8_t id, uint8_t model) {
    // The enhanced model starts the sum with the protected ID and the classic model starts at 0.
    // Each carry is folded back into the sum by subtracting 255. Example: classic over FF 02 gives
    // 255 then 257→2, and the checksum is ~2 = 0xFD.
    unsigned sum = model == ZMCLI_LIN_CHECKSUM_ENHANCED ? zmcli_lin_pid(id) : 0;
    for (int i = 0; data != nullptr && i < length; i++) {
        sum += data[i];
        if (sum >= 256) sum -= 255;
    }
    return static_cast<uint8_t>(~sum & 0xFF);
}

uint8_t zmcli_init_lin_message(ZM_LinMessageTypeDef* msg, uint8_t id, const uint8_t* data, int length, int publish,
                               uint8_t model) {
    std::memset(msg, 0, sizeof *msg);
    // The length is clamped to 0..8. The control byte holds the length in its low nibble, the data
    // flag only when the master publishes the response, and the enhanced flag. For a read, the
    // length is the response length the master expects.
    if (length < 0) length = 0;
    if (length > 8) length = 8;
    msg->id = id;
    msg->ctrl = static_cast<uint8_t>((publish ? ZM_LIN_CTRL_DATA : 0) | (length & 0x0F) |
                                     (model == ZMCLI_LIN_CHECKSUM_ENHANCED ? ZM_LIN_CTRL_ENHANCED : 0));
    if (data != nullptr && length > 0) std::memcpy(msg->data, data, static_cast<std::size_t>(length));
    msg->checksum = zmcli_lin_checksum(msg->data, length, id, model);
    return msg->checksum;
}

uint8_t zmcli_init_lin_response_task(ZM_TxTaskTypeDef* task, uint8_t id, const uint8_t* data, int length,
                                     uint8_t model, uint16_t rounds) {
    std::memset(task, 0, sizeof *task);
    if (length < 0) length = 0;
    if (length > 8) length = 8;
    uint8_t* raw = task->raw;
    // The task keeps the LIN identifier and its checksum in two adjacent bytes, which
    // zmcli_prime_lin_response_tasks reads back.
    raw[ZMCLI_TASK_OFF_TYPE] = ZMCLI_TASK_FIXED;
    raw[1] = 1;
    raw[ZMCLI_TASK_OFF_FLAGS] = static_cast<uint8_t>(
        ZMCLI_LIN_TASK_RESPOND | (model == ZMCLI_LIN_CHECKSUM_ENHANCED ? ZMCLI_LIN_TASK_ENHANCED : 0));
    raw[ZMCLI_TASK_OFF_LENGTH] = static_cast<uint8_t>(length);
    zmcli_task_set_u16(*task, ZMCLI_TASK_OFF_ROUNDS, rounds);
    zmcli_task_set_u16(*task, 10, 1);
    if (data != nullptr && length > 0) std::memcpy(raw + ZMCLI_TASK_OFF_PAYLOAD, data, static_cast<std::size_t>(length));
    const uint8_t checksum = zmcli_lin_checksum(raw + ZMCLI_TASK_OFF_PAYLOAD, length, id, model);
    raw[ZMCLI_TASK_OFF_ID] = id;
    raw[ZMCLI_TASK_OFF_ID + 1] = checksum;
    return checksum;
}

uint32_t zmcli_prime_lin_response_tasks(ZM_ChannelHandle handle, const ZM_TxTaskTypeDef* tasks, int count) {
    uint32_t last_failure = 0;
    // Each task in use with the respond flag is written to the channel once as a published
    // response. A failed write does not stop the loop; only the status of the last failure is
    // returned, and 0 means every write succeeded.
    for (int i = 0; tasks != nullptr && i < count; ++i) {
        const ZM_TxTaskTypeDef& task = tasks[i];
        const uint8_t flags = task.raw[ZMCLI_TASK_OFF_FLAGS];
        if (!zmcli_task_in_use(task) || !(flags & ZMCLI_LIN_TASK_RESPOND)) continue;
        const uint8_t model =
            (flags & ZMCLI_LIN_TASK_ENHANCED) ? ZMCLI_LIN_CHECKSUM_ENHANCED : ZMCLI_LIN_CHECKSUM_CLASSIC;
        ZM_LinMessageTypeDef msg;
        zmcli_init_lin_message(&msg, task.raw[ZMCLI_TASK_OFF_ID], task.raw + ZMCLI_TASK_OFF_PAYLOAD,
                               task.raw[ZMCLI_TASK_OFF_LENGTH] & 0x7F, 1, model);
        // A checksum stored in the task replaces the computed one, and a library flag tells the
        // library that the checksum was given.
        if (flags & ZMCLI_LIN_TASK_CHECKSUM_GIVEN) {
            msg.flags |= ZM_LIN_FLAG_CHECKSUM_GIVEN;
            msg.checksum = task.raw[ZMCLI_TASK_OFF_ID + 1];
        }
        const uint32_t st = ZM_WriteLinMessage(handle, &msg, 0, 0, nullptr);
        if (st != ZM_ERROR_OK) last_failure = st;
    }
    // A fixed 50 ms pause follows the writes, including when there were none.
    zm::platform::sleep_ms(50);
    return last_failure;
}

ZM_ChannelHandle zmcli_open_lin_channel_info(const ZM_ChannelInfoTypeDef* info, uint16_t bitrate, uint16_t mode,
                                             uint16_t tres, uint16_t voltage, uint8_t version, uint8_t checksum) {
    if (info == nullptr || !(info->cap & ZM_CAP_LIN)) return nullptr;
    ZM_BitrateTypeDef rate;
    std::memset(&rate, 0, sizeof rate);
    rate.nbitrate = bitrate;
    ZM_ChannelHandle h = nullptr;
    // The bitrate goes in nbitrate and nothing else in rate is set. If the open fails but still
    // returns a handle, that handle is closed.
    uint32_t st = ZM_OpenEx(&h, info, mode, tres, &rate, nullptr, 0);
    if (st != ZM_ERROR_OK || h == nullptr) {
        std::fprintf(stderr, "ZM_OpenEx failed for LIN channel '%.64s': %s (0x%X)\n", info->name,
                     zmcli_status_to_string(st), st);
        if (h != nullptr) ZM_Close(h);
        return nullptr;
    }
    // In master mode with voltage on, there is a 100 ms pause between opening and setting the
    // voltage.
    if (mode == ZM_LIN_MODE_MASTER && voltage != 0) zm::platform::sleep_ms(100);
    st = ZM_SetLinVoltage(h, voltage);
    if (st != ZM_ERROR_OK) {
        std::fprintf(stderr, "ZM_SetLinVoltage failed: %s (0x%X)\n", zmcli_status_to_string(st), st);
        ZM_Close(h);
        return nullptr;
    }
    ZM_LinProtocolTypeDef proto;
    std::memset(&proto, 0, sizeof proto);
    proto.raw[0] = version;
    proto.raw[1] = checksum;
    st = ZM_SetLinProtocol(h, &proto);
    if (st != ZM_ERROR_OK) {
        std::fprintf(stderr, "ZM_SetLinProtocol failed: %s (0x%X)\n", zmcli_status_to_string(st), st);
        ZM_Close(h);
        return nullptr;
    }
    // The buffer is cleared only once configuration is finished, so later reads start after the
    // setup.
    ZM_ClearBuffer(h);
    return h;
}

ZM_ChannelHandle zmcli_open_lin_channel_ex(const char* selector, const char* bitrate, uint16_t mode, uint16_t tres,
                                           uint16_t voltage, uint8_t version, uint8_t checksum,
                                           ZM_ChannelInfoTypeDef* out_info) {
    uint16_t bps = 0;
    if (zmcli_parse_lin_bitrate(bitrate, &bps) != 0) {
        std::fprintf(stderr, "Invalid LIN bitrate '%s' (expected 1000..20000 bps, e.g. 19200 or 19.2K)\n",
                     bitrate != nullptr ? bitrate : "");
        return nullptr;
    }
    // Both branches refuse 0, which is what "auto" produced; only the message depends on the mode.
    if (bps == 0) {
        std::fputs(mode == ZM_LIN_MODE_SLAVE ? "connected VEV LIN firmware does not yet support safe auto bitrate\n"
                                             : "auto bitrate is only supported in LIN slave mode\n",
                   stderr);
        return nullptr;
    }
    ZMCLI_ChannelSpec spec;
    // Selector and enumeration failures return null without a message of their own here.
    if (zmcli_parse_channel_spec(selector, &spec) != 0) return nullptr;
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) return nullptr;
    const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, count, &spec);
    if (e == nullptr || !(e->cap & ZM_CAP_LIN)) return nullptr;
    ZM_ChannelHandle h = zmcli_open_lin_channel_info(e, bps, mode, tres, voltage, version, checksum);
    // The channel entry is copied out only when the open succeeded.
    if (h != nullptr && out_info != nullptr) *out_info = *e;
    return h;
}

uint32_t zmcli_lin_classify(int32_t operation, const ZM_LinMessageTypeDef* rx, int requested_length) {
    const int len = rx->ctrl & 0x0F;
    // A sync-break succeeds only with no data bytes and the sync-break error bit set. Any data
    // bytes count as an unexpected response.
    if (operation == ZMCLI_LIN_OP_SYNC_BREAK) {
        if (len != 0) return ZMCLI_LIN_UNEXPECTED_RESPONSE;
        if (rx->err & ZM_LIN_ERR_SYNC_BREAK) return ZMCLI_LIN_OK;
        return ZMCLI_LIN_PROTOCOL_ERROR;
    }
    // Bits 1-6 are the error flags; bit 7 only marks the break and says
    // nothing about the response.
    if (len != 0 && (rx->err & 0x7E) == 0 && len == requested_length) return ZMCLI_LIN_OK;
    // Example: a request for 4 bytes that gets 2 bytes with no error bits is a protocol error. It
    // is reported as no response only when nothing came back or one of the two response bits is
    // set.
    if (len == 0 || (rx->err & (kLinErrNoResponse | 0x40))) return ZMCLI_LIN_NO_RESPONSE;
    return ZMCLI_LIN_PROTOCOL_ERROR;
}

int zmcli_lin_transfer(ZM_ChannelHandle handle, ZM_NotificationHandle event, int32_t operation, uint8_t id,
                       const uint8_t* data, int length, uint8_t model, int count, int cycle_ms, int timeout_ms,
                       ZMCLI_LinTransferStats* stats, const std::atomic<int>* running) {
    // Same transfer with no custom receiver, so records come from ZM_Read polling.
    return zmcli_lin_transfer_with_receiver(handle, event, operation, id, data, length, model, count, cycle_ms,
                                            timeout_ms, stats, nullptr, nullptr, running);
}

namespace {

// Waits are cut into slices this long so that a stop is seen promptly.
constexpr int kStopSliceMs = 20;

// A null flag never stops; any value other than 0 means keep running.
bool stopped(const std::atomic<int>* running) {
    return running != nullptr && running->load() == 0;
}

void pause_unless_stopped(int ms, const std::atomic<int>* running) {
    if (running == nullptr) {
        zm::platform::sleep_ms(ms);
        return;
    }
    // Sleeps in slices of up to 20 ms and returns early as soon as the flag drops to 0.
    const int64_t end = zm::platform::monotonic_ms() + ms;
    while (!stopped(running)) {
        const int64_t left = end - zm::platform::monotonic_ms();
        if (left <= 0) return;
        zm::platform::sleep_ms(static_cast<int>(left < kStopSliceMs ? left : kStopSliceMs));
    }
}

} // namespace

int zmcli_lin_transfer_with_receiver(ZM_ChannelHandle handle, ZM_NotificationHandle event, int32_t operation,
                                     uint8_t id, const uint8_t* data, int length, uint8_t model, int count,
                                     int cycle_ms, int timeout_ms, ZMCLI_LinTransferStats* stats,
                                     ZMCLI_LinReceiver receiver, void* context, const std::atomic<int>* running) {
    // Invalid arguments return 1 without resetting any counters.
    if (stats == nullptr || count <= 0 || handle == nullptr) return 1;
    stats->sent = stats->completed = stats->received = stats->unexpected = stats->errors = 0;
    stats->result_count = 0;
    stats->stopped = 0;
    for (int i = 0; i < count; i++) {
        if (stopped(running)) {
            stats->stopped = 1;
            break;
        }
        ZMCLI_LinResult scratch;
        ZMCLI_LinResult* res = &scratch;
        // Results are stored in the caller's array until result_capacity is reached; after that
        // each result goes into a scratch entry and is lost.
        if (stats->results != nullptr && stats->result_count < stats->result_capacity)
            res = &stats->results[stats->result_count++];
        std::memset(res, 0, sizeof *res);

        ZM_LinMessageTypeDef msg;
        zmcli_init_lin_message(&msg, id, data, length, operation == ZMCLI_LIN_OP_MASTER_WRITE, model);
        if (operation == ZMCLI_LIN_OP_SYNC_BREAK) msg.err |= ZM_LIN_ERR_SYNC_BREAK;

        // A master-write blocks in the library for up to timeout_ms, and success counts as sent
        // and completed at once. Reads and sync-breaks send only the header and then wait below
        // for the slave's part.
        if (operation == ZMCLI_LIN_OP_MASTER_WRITE) {
            uint32_t ts = 0;
            const uint32_t st = ZM_WriteLinMessage(handle, &msg, 0, timeout_ms, &ts);
            if (st == ZM_ERROR_OK) {
                stats->sent++;
                stats->completed++;
                res->outcome = ZMCLI_LIN_OK;
            } else {
                res->outcome = ZMCLI_LIN_WRITE_ERROR;
                res->status = st;
                stats->errors++;
            }
        } else {
            const uint32_t st = ZM_WriteLinMessage(handle, &msg, 0, 0, nullptr);
            if (st != ZM_ERROR_OK) {
                res->outcome = ZMCLI_LIN_WRITE_ERROR;
                res->status = st;
                stats->errors++;
            } else {
                stats->sent++;
                const int64_t deadline = zm::platform::monotonic_ms() + timeout_ms;
                bool done = false;
                while (!done) {
                    // A stop during the wait leaves this result's outcome zeroed, which
                    // zmcli_lin_outcome_name prints as "none".
                    if (stopped(running)) {
                        stats->stopped = 1;
                        break;
                    }
                    const int64_t remaining = deadline - zm::platform::monotonic_ms();
                    if (remaining <= 0) {
                        res->outcome = ZMCLI_LIN_HOST_TIMEOUT;
                        stats->errors++;
                        break;
                    }
                    ZM_DataTypeDef rec;
                    std::memset(&rec, 0, sizeof rec);
                    uint32_t rst = ZM_ERROR_OK;
                    int got;
                    if (receiver != nullptr) {
                        int32_t wait = static_cast<int32_t>(remaining);
                        // A receiver's wait is cut to 20 ms only when a stop flag is present, so a
                        // stop is seen quickly.
                        if (running != nullptr && wait > kStopSliceMs) wait = kStopSliceMs;
                        got = receiver(context, &rec, wait, &rst);
                    } else {
                        rst = ZM_Read(handle, &rec);
                        // An empty queue is not an error. It waits 1..10 ms on the notification
                        // event, or sleeps that long when there is no event, and then polls again.
                        got = rst == ZM_ERROR_OK ? 1 : (rst == ZM_ERROR_QRCVEMPTY ? 0 : -1);
                        if (got == 0) {
                            int32_t wait = static_cast<int32_t>(remaining);
                            if (wait > 10) wait = 10;
                            if (wait < 1) wait = 1;
                            if (event != nullptr)
                                ZM_WaitForNotifications(&event, 1, wait);
                            else
                                zm::platform::sleep_ms(wait);
                        }
                    }
                    if (got < 0) {
                        res->outcome = ZMCLI_LIN_READ_ERROR;
                        res->status = rst;
                        stats->errors++;
                        break;
                    }
                    // Records that do not complete this frame, such as other identifiers or the
                    // plain header echo, are skipped until the deadline.
                    if (got == 0 || !completes_frame(rec, msg)) continue;
                    res->frame = rec;
                    res->has_frame = 1;
                    res->outcome = zmcli_lin_classify(operation, &rec.payload.lin, length);
                    if (res->outcome == ZMCLI_LIN_OK) {
                        stats->completed++;
                        if (operation == ZMCLI_LIN_OP_MASTER_READ) stats->received++;
                    } else {
                        if (res->outcome == ZMCLI_LIN_UNEXPECTED_RESPONSE) stats->unexpected++;
                        stats->errors++;
                    }
                    done = true;
                }
            }
        }
        // The cycle pause comes only between frames, never after the last one.
        if (cycle_ms > 0 && i + 1 < count) pause_unless_stopped(cycle_ms, running);
    }
    // The result is 1 when any frame failed; a stop with no failures still gives 0.
    return stats->errors != 0 ? 1 : 0;
}

const char* zmcli_lin_operation_name(int32_t operation) {
    if (operation == ZMCLI_LIN_OP_MASTER_READ) return "master-read";
    if (operation == ZMCLI_LIN_OP_SYNC_BREAK) return "sync-break";
    // Any unknown value is named master-write, the same default that the parser uses.
    return "master-write";
}

const char* zmcli_lin_outcome_name(uint32_t outcome) {
    static const char* const kNames[] = {"none",         "ok",          "write-error",         "read-error",
                                         "host-timeout", "no-response", "unexpected-response", "protocol-error"};
    // The outcome value indexes the table directly, and values past its end read "none".
    return outcome < sizeof kNames / sizeof kNames[0] ? kNames[outcome] : "none";
}

const char* zmcli_lin_mode_name(uint16_t mode) {
    switch (mode) {
    case ZM_LIN_MODE_OFF:
        return "off";
    case ZM_LIN_MODE_SLAVE:
        return "slave";
    case ZM_LIN_MODE_LOOPBACK:
        return "internal-loopback";
    case ZM_LIN_MODE_LISTEN_ONLY:
        return "listen-only";
    case ZM_LIN_MODE_MASTER:
        return "master";
    default:
        // Unknown modes get a placeholder name instead of a null pointer.
        return "unknown";
    }
}

const char* zmcli_lin_version_name(uint8_t version) {
    switch (version) {
    case 0x13:
        return "1.3";
    case 0x20:
        return "2.0";
    case 0x21:
        return "2.1";
    case 0x22:
        return "2.2";
    default:
        return "unknown";
    }
}

const char* zmcli_lin_checksum_name(uint8_t model) {
    // Any value other than the enhanced one is named classic.
    return model == ZMCLI_LIN_CHECKSUM_ENHANCED ? "enhanced" : "classic";
}
