/*
 * Implements the `message send` and `message recv` commands and the LIN and CAN record formatters
 * they share. zmcli_message_send parses the options into SendArgs, resolves one channel and infers
 * its bus from the channel capability. It then hands off to send_lin, which runs a bounded LIN
 * master series through zmcli_lin_transfer, or to send_can, which writes the frame `count` times
 * and afterwards counts transmit events for writes that only queued. zmcli_message_recv opens each
 * listed channel, waits on their notification handles, reads and filters records, and prints them;
 * once a second it checks whether each device is still present and reopens it when it returns.
 * Both commands share g_recv_running, which the stop-signal handler clears and every loop polls,
 * and the record time base, which the first timestamp after a reset fixes.
 */
#include "commands/bus/zmcli_message.h"

#include "commands/bus/zmcli_frame_args.h"
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli_json.h"
#include "base/zmcli_text.h"
#include "engines/db/zmcli_dbc_codec.h"
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Time origin for zmcli_record_time: cleared by zmcli_record_time_reset and set from the first
// timestamp formatted after that, so printed times start at 0.
bool g_time_base_set = false;
uint32_t g_time_base = 0;

// 1 while a command may go on; the signal handler stores 0, and the send loops, the receive loop,
// interruptible_sleep and zmcli_lin_transfer all poll it. An atomic makes the store from the
// handler visible to them.
std::atomic<int> g_recv_running{1};

// Only clears the flag; the loops notice it and then finish in order (output, channel closed).
extern "C" void recv_interrupt(int) {
    g_recv_running.store(0);
}

// What `timeout`, `kill`, service managers and a closed terminal send, as
// well as Ctrl+C: each ends a command in order (summary, channel closed).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Must run after g_recv_running is set to 1; restore_stop_signals puts back the default action, so
// a signal after the command ends the process as usual.
void catch_stop_signals() {
    for (int sig : kStopSignals) std::signal(sig, recv_interrupt);
}

void restore_stop_signals() {
    for (int sig : kStopSignals) std::signal(sig, SIG_DFL);
}

// Sleeps up to `ms`, returning early once a stop signal arrived.
void interruptible_sleep(long ms) {
    // The deadline is fixed once and the sleep is taken in slices of at most 20 ms, so a stop ends
    // the wait within about one slice. Example: ms=50 sleeps 20, 20, then 10; a flag already at 0
    // returns at once.
    const int64_t end = zm::platform::monotonic_ms() + ms;
    while (g_recv_running.load()) {
        const int64_t left = end - zm::platform::monotonic_ms();
        if (left <= 0) return;
        zm::platform::sleep_ms(static_cast<int>(left < 20 ? left : 20));
    }
}

// Every time value of these commands is bounded: a wait that a user cannot
// see the end of is never the result of a typo.
constexpr long kMaxTimeMs = 60000;

// Automatic base (0x hex, leading 0 octal, else decimal), whole text.
bool parse_auto_base(const char* text, uint32_t* out) {
    // strtoull would accept a leading minus and wrap the value, so negative text is refused before
    // parsing.
    if (text == nullptr || text[0] == '\0' || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 picks the base from the prefix: "0x1F" gives 31, "017" gives 15, "17" gives 17.
    const unsigned long long v = std::strtoull(text, &end, 0);
    // errno catches overflow of unsigned long long, *end rejects trailing text such as "12k", and
    // the upper bound keeps the value within uint32_t.
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Returns 1 so callers can `return fail(...)` as the command's exit code. Without `arg`, the text
// is printed through "%s", so a percent sign in an already formatted reason is printed as is.
int fail(const char* fmt, const char* arg = nullptr) {
    if (arg != nullptr)
        zmcli_print_error(fmt, arg);
    else
        zmcli_print_error("%s", fmt);
    return 1;
}

// Leading decimal number of a selector ("10356/0" -> 10356), 0 without one.
int selector_number(const char* text) {
    // atoi stops at the first non-digit; a selector that does not start with a digit gives 0. The
    // number is used only in printed output.
    if (text == nullptr) return 0;
    return std::atoi(text);
}

// Flattens group and sub-channel into one channel number; e.g. group 1, schn 2 gives 18.
int record_channel(const ZM_DataTypeDef& r) {
    return r.group * 16 + r.schn;
}

// The echo flag marks a transmit event of one of this channel's own frames; formatters print these
// as TX, and Confirmations counts only these.
bool is_tx(const ZM_DataTypeDef& r) {
    return (r.type & ZM_DATA_FLAG_ECHO) != 0;
}

// A write without a timeout only queues the frame; changing the channel's
// mode would overtake frames still on their way to the device (ZM_Close
// waits for them itself).
// The device counts the records it took from the bulk OUT stream (statistic
// 3, device-wide; the device is claimed by this process alone), so wait until
// it has taken every record written since `base`.
constexpr uint16_t kStatOutRecords = 3;

// Read device-wide; only the difference from an earlier reading is meaningful.
uint32_t out_records(ZM_ChannelHandle h) {
    return zmcli_get_device_stat(h, kStatOutRecords, 0);
}

// Unsigned subtraction keeps the count right even if the statistic wraps between readings. The
// wait ends after 2000 ms without any report whether every record was taken; written=0 returns at
// once.
void wait_until_taken(ZM_ChannelHandle h, uint32_t base, uint32_t written) {
    const int64_t deadline = zm::platform::monotonic_ms() + 2000;
    while (out_records(h) - base < written) {
        if (zm::platform::monotonic_ms() >= deadline) return;
        zm::platform::sleep_ms(2);
    }
}

// ---- message send: LIN --------------------------------------------------------

struct SendArgs {
    // Option texts; each is null when the option is absent, because zmcli_message_send zeroes the
    // whole struct first.
    const char* channel;
    const char* message;
    const char* type;
    const char* bitrate;
    const char* pullup;
    const char* power;
    const char* lin_version;
    const char* checksum;
    const char* database;
    // Number of --signal entries; a nonzero count means id, payload and length came from the DBC
    // encoder, and send_lin refuses it.
    int signal_count;
    uint32_t id;
    // Sized for CAN FD; send_lin accepts at most 8 bytes of it.
    uint8_t payload[64];
    // Bytes taken from --data or from the encoder; 0 when neither gave any.
    int length;
    // dlc is meaningful only when dlc_given is set, since 0 is itself a valid DLC.
    bool dlc_given;
    long dlc;
    // count is at least 1 after parsing; cycle and timeout are milliseconds, and a CAN timeout of
    // 0 means the write only queues the frame.
    long count;
    long cycle;
    long timeout;
};

// Validates every option before opening anything, so a rejected command leaves the device
// untouched.
int send_lin(const SendArgs& a) {
    int32_t op = 0;
    if (zmcli_parse_lin_operation(a.type, &op) != 0)
        return fail("LIN --type must be master-write, master-read, or sync-break");
    // DBC encoding fills a CAN frame, so signals or a database are refused for LIN.
    if (a.signal_count > 0 || a.database != nullptr)
        return fail("DBC signal encoding is currently available only on CAN channels");
    // LIN identifiers have six bits, hence 0x00..0x3F.
    if (a.id > 0x3F) return fail("LIN ID must be in range 0x00..0x3F");
    if (a.length > 8 || (a.dlc_given && (a.dlc > 8 || a.dlc < 0)))
        return fail("LIN payload/DLC must be in range 0..8 bytes");
    // Only master-write carries payload from the master; the other two operations send a header
    // only.
    if (a.length > 0 && op != ZMCLI_LIN_OP_MASTER_WRITE)
        return fail("master-read and sync-break cannot be combined with --data");
    if (op == ZMCLI_LIN_OP_SYNC_BREAK && a.dlc_given && a.dlc != 0)
        return fail("sync-break is header-only; omit --dlc or use --dlc=0");
    // The upper bound also limits the result vector that read operations allocate, one entry per
    // frame.
    if (a.count < 1 || a.count > 100000) return fail("--count must be in range 1..100000");
    if (a.cycle < 0 || a.cycle > kMaxTimeMs || a.timeout < 0 || a.timeout > kMaxTimeMs)
        return fail("LIN --cycle must be non-negative and --timeout must be 0..60000 ms");

    // Chooses how many data bytes the frame covers: master-write takes --dlc when given, else the
    // data length; master-read takes --dlc or 8; sync-break stays 0. Example: master-read without
    // --dlc asks for 8 bytes, and --data "11 22" with --dlc=4 writes 4.
    int length = 0;
    if (op == ZMCLI_LIN_OP_MASTER_WRITE)
        length = a.dlc_given ? static_cast<int>(a.dlc) : a.length;
    else if (op == ZMCLI_LIN_OP_MASTER_READ)
        length = a.dlc_given ? static_cast<int>(a.dlc) : 8;
    const uint8_t id = static_cast<uint8_t>(a.id);
    uint16_t tres = 0, voltage = 0;
    uint8_t version = 0, model = 0;
    // All electrical options are parsed for master mode; the checksum model is parsed with the
    // frame's id and then goes both to the channel open and to the transfer.
    if (zmcli_parse_lin_tres(a.pullup, ZM_LIN_MODE_MASTER, &tres) != 0 ||
        zmcli_parse_lin_voltage(a.power, ZM_LIN_MODE_MASTER, &voltage) != 0 ||
        zmcli_parse_lin_version(a.lin_version, &version) != 0 || zmcli_parse_lin_checksum(a.checksum, id, &model) != 0)
        return fail("invalid LIN electrical/protocol option");

    // nullptr as out_info: the resolved channel entry is not needed afterwards.
    ZM_ChannelHandle h =
        zmcli_open_lin_channel_ex(a.channel, a.bitrate, ZM_LIN_MODE_MASTER, tres, voltage, version, model, nullptr);
    if (h == nullptr) return fail("Failed to open LIN channel %s as master", a.channel);

    // A copy, because read operations replace a timeout of 0 with 500 ms.
    int timeout = static_cast<int>(a.timeout);
    const int count = static_cast<int>(a.count);
    ZMCLI_LinTransferStats stats;
    // Zeroed counters and a null result pointer: master-write keeps no per-frame results, so every
    // output loop over result_count prints no frames for it.
    std::memset(&stats, 0, sizeof stats);
    std::vector<ZMCLI_LinResult> results;
    ZM_NotificationHandle event = nullptr;
    // Read operations get one result slot per frame and a notification handle to wait for
    // responses on. The vector must outlive the transfer, since stats.results points into its
    // storage.
    if (op != ZMCLI_LIN_OP_MASTER_WRITE) {
        if (timeout == 0) timeout = 500;
        results.resize(static_cast<std::size_t>(count));
        stats.results = results.data();
        stats.result_capacity = static_cast<uint32_t>(count);
        ZM_GetNotification(h, &event);
    }
    ZM_ClearBuffer(h);
    // A stop signal ends the series like the CAN path: summary, channel closed.
    g_recv_running.store(1);
    catch_stop_signals();
    const int rc = zmcli_lin_transfer(h, event, op, id, a.payload, length, model, count, static_cast<int>(a.cycle),
                                      timeout, &stats, &g_recv_running);
    // Read before closing; the exit status and the "interrupted" fields depend on it.
    const bool interrupted = stats.stopped != 0;
    // Closing before restoring the default action means a signal during close still only sets the
    // flag instead of ending the process with the channel open.
    ZM_Close(h);
    restore_stop_signals();

    // An interrupted series fails even when every frame sent so far succeeded.
    const bool ok = rc == 0 && stats.errors == 0 && !interrupted;
    const char* opname = zmcli_lin_operation_name(op);
    std::string out;
    // Makes times of result frames start at 0 from the first frame of this series.
    zmcli_record_time_reset();
    // JSON: one object with the counters and a results array; each entry carries its outcome and
    // either the received frame's fields or the library status of the failed step.
    if (g_config.format == ZMCLI_FORMAT_JSON) {
        zmcli_appendf(out, "{\"status\":\"%s\",\"bus\":\"lin\",\"operation\":\"%s\",\"channel\":\"", ok ? "ok" : "error",
                opname);
        zmcli_append_json_text(out, a.channel);
        zmcli_appendf(out,
                "\",\"id\":\"0x%02X\",\"sent\":%u,\"completed\":%u,\"received\":%u,\"unexpected_responses\":%u,"
                "\"errors\":%u,\"checksum_type\":\"%s\",%s\"results\":[",
                id, stats.sent, stats.completed, stats.received, stats.unexpected, stats.errors,
                zmcli_lin_checksum_name(model), interrupted ? "\"interrupted\":true," : "");
        for (uint32_t i = 0; i < stats.result_count; i++) {
            const ZMCLI_LinResult& r = stats.results[i];
            if (i > 0) out += ',';
            zmcli_appendf(out, "{\"outcome\":\"%s\"", zmcli_lin_outcome_name(r.outcome));
            if (r.has_frame) {
                const ZM_LinMessageTypeDef& m = r.frame.payload.lin;
                // Byte count from the low nibble of ctrl, capped at 8 while "dlc" reports the raw
                // nibble; e.g. a nibble of 0xA prints dlc 10 and 8 data bytes.
                const int n = (m.ctrl & 0x0F) > 8 ? 8 : (m.ctrl & 0x0F);
                zmcli_appendf(out, ",\"id\":\"0x%02X\",\"dlc\":%u,\"data\":\"", m.id & 0x3F, m.ctrl & 0x0Fu);
                zmcli_append_hex(out, m.data, n, nullptr);
                // "errors" is bits 1..6 of err and "sync_break" bit 7; e.g. err=0x86 gives errors
                // 3 and sync_break true.
                zmcli_appendf(out,
                        "\",\"checksum_type\":\"%s\",\"checksum\":\"0x%02X\",\"errors\":%u,\"sync_break\":%s,"
                        "\"timestamp_us\":%u}",
                        (m.ctrl & ZM_LIN_CTRL_ENHANCED) ? "enhanced" : "classic", m.checksum, (m.err >> 1) & 0x3Fu,
                        (m.err & 0x80) ? "true" : "false", r.frame.timestamp);
            } else {
                // A nonzero library status is shown only for entries without a frame; other
                // entries carry only their outcome.
                if (r.status != 0) zmcli_appendf(out, ",\"zmapi_status\":%u", r.status);
                out += '}';
            }
        }
        out += "]}\n";
    } else if (g_config.format == ZMCLI_FORMAT_JSONL) {
        for (uint32_t i = 0; i < stats.result_count; i++) {
            if (!stats.results[i].has_frame) continue;
            const ZM_DataTypeDef& f = stats.results[i].frame;
            zmcli_format_lin_record(out, f, ZMCLI_FORMAT_JSONL, zmcli_record_time(f.timestamp));
            out += '\n';
        }
        zmcli_appendf(out,
                "{\"status\":\"%s\",\"event\":\"summary\",\"bus\":\"lin\",\"operation\":\"%s\",\"sent\":%u,"
                "\"completed\":%u,\"received\":%u,\"errors\":%u%s}\n",
                ok ? "ok" : "error", opname, stats.sent, stats.completed, stats.received, stats.errors,
                interrupted ? ",\"interrupted\":true" : "");
    } else if (g_config.format == ZMCLI_FORMAT_CSV && op != ZMCLI_LIN_OP_MASTER_WRITE) {
        out += "timestamp,channel,bus,direction,id,dlc,data,checksum_type,checksum,errors,header_only\n";
        for (uint32_t i = 0; i < stats.result_count; i++) {
            if (!stats.results[i].has_frame) continue;
            const ZM_DataTypeDef& f = stats.results[i].frame;
            zmcli_format_lin_record(out, f, ZMCLI_FORMAT_CSV, zmcli_record_time(f.timestamp));
        }
    } else if (!ok) {
        std::fprintf(stderr,
                     "LIN %s failed on %s: sent=%u completed=%u received=%u unexpected_responses=%u errors=%u%s\n",
                     opname, a.channel, stats.sent, stats.completed, stats.received, stats.unexpected, stats.errors,
                     interrupted ? ", interrupted" : "");
    } else {
        // Text success: the summary line, then one line per received frame.
        zmcli_appendf(out, "LIN %s completed on %s: id=0x%02X sent=%u", opname, a.channel, id, stats.sent);
        if (op != ZMCLI_LIN_OP_MASTER_WRITE)
            zmcli_appendf(out, " completed=%u responses=%u", stats.completed, stats.received);
        zmcli_appendf(out, " checksum=%s\n", zmcli_lin_checksum_name(model));
        for (uint32_t i = 0; i < stats.result_count; i++) {
            if (!stats.results[i].has_frame) continue;
            const ZM_DataTypeDef& f = stats.results[i].frame;
            zmcli_format_lin_record(out, f, ZMCLI_FORMAT_TEXT, zmcli_record_time(f.timestamp));
        }
    }
    // The whole response is written in one call after the channel is already closed.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// ---- message send: CAN --------------------------------------------------------

void recover_bus_off(ZM_ChannelHandle h) {
    // Loopback, a burst of 256 zeroed frames written without a timeout, then normal mode again.
    // The frames have to be taken by the device before the mode changes back, which is what the
    // wait below ensures.
    ZM_SetCanMode(h, ZM_CAN_MODE_LOOPBACK);
    ZM_CanMessageTypeDef zero;
    std::memset(&zero, 0, sizeof zero);
    // Base reading taken before the first write, so the difference counts only these frames.
    const uint32_t base = out_records(h);
    uint32_t written = 0;
    for (int i = 0; i < 256; i++)
        if (ZM_WriteCanMessage(h, &zero, 0, 0, nullptr) == ZM_ERROR_OK) written++;
    wait_until_taken(h, base, written); // they must reach the device while it is still in loopback
    ZM_SetCanMode(h, ZM_CAN_MODE_NORMAL);
}

// Opens the resolved entry in normal mode, 120 Ohm, with the accept-all
// receive filter passed to the open itself (one mode request applies it; a
// separate set-and-apply pauses twice). Null after printing the reason.
ZM_ChannelHandle open_can_entry(const char* selector, const ZM_ChannelInfoTypeDef& entry, const char* bitrate) {
    // A bad bitrate is reported here and gives null; send_can then prints its own open failure as
    // well.
    ZM_BitrateTypeDef rate;
    if (zmcli_parse_bitrate_pair(bitrate, &rate) != 0) {
        std::fprintf(stderr, "Invalid bitrate specification: '%s'\n", bitrate != nullptr ? bitrate : "");
        return nullptr;
    }
    ZM_RxFilterTypeDef accept_all;
    std::memset(&accept_all, 0, sizeof accept_all);
    accept_all.raw[0] = 1;
    ZM_ChannelHandle h = nullptr;
    // Mode, termination, bitrate and the one-entry filter all go to a single open call.
    const uint32_t st = ZM_OpenEx(&h, &entry, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, &accept_all, 1);
    if (st != ZM_ERROR_OK || h == nullptr) {
        zmcli_report_open_failure(selector, &entry, st);
        // A handle returned together with an error status is closed so it is not left open.
        if (h != nullptr) ZM_Close(h);
        return nullptr;
    }
    return h;
}

// Transmit events of our own frames that came back into the receive queue
// (writes without a timeout leave them there).
struct Confirmations {
    // id, ctrl_mask and ctrl identify the frame being sent; seen counts matching transmit events
    // and last_ts holds the newest one's timestamp.
    uint32_t id;
    uint32_t ctrl_mask;
    uint32_t ctrl;
    long seen = 0;
    bool have_ts = false;
    uint32_t last_ts = 0;

    // Takes everything queued; returns how many records were read.
    int drain(ZM_ChannelHandle h) {
        // Reads until ZM_Read stops returning OK, consuming non-matching records too; the return
        // value counts every record read, matched or not.
        int n = 0;
        ZM_DataTypeDef rec;
        while (ZM_Read(h, &rec) == ZM_ERROR_OK) {
            n++;
            if (!is_tx(rec) || (rec.type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) continue;
            // ctrl is compared only under the mask, so bits outside the frame-format bits cannot
            // prevent a match.
            if (rec.payload.can.id.value != id || (rec.payload.can.ctrl.value & ctrl_mask) != ctrl) continue;
            seen++;
            have_ts = true;
            last_ts = rec.timestamp;
        }
        return n;
    }
};

// A full transmit queue is waited out while the device keeps taking frames:
// a user asking for N frames gets N. Without a timeout the wait ends after
// this long without room.
constexpr int64_t kQueueStallMs = 3000;
// How long the last transmit event may keep us waiting before the frames
// still unconfirmed count as failed.
constexpr int64_t kConfirmQuietMs = 1000;

int send_can(int argc, char** argv, const SendArgs& a, const ZM_ChannelInfoTypeDef& entry, uint32_t encoder_flags,
             bool have_encoder_flags) {
    // LIN electrical and protocol options mean nothing on CAN and are refused rather than ignored.
    if (a.pullup != nullptr || a.power != nullptr || a.lin_version != nullptr || a.checksum != nullptr)
        return fail("LIN-only options require a LIN channel");
    // The build checks the request against the channel's CAN FD capability and the encoder flags;
    // `why` holds the reason on failure.
    ZMCLI_CanFrameRequest req{};
    req.id = a.id;
    req.payload = a.payload;
    req.length = a.length;
    req.type = a.type;
    req.flags = zmcli_get_option(argc, argv, "flags");
    req.encoder_flags = encoder_flags;
    req.have_encoder_flags = have_encoder_flags;
    req.dlc_given = a.dlc_given;
    req.dlc = a.dlc;
    req.channel_fd = (entry.cap & ZM_CAP_CANFD) != 0;
    req.channel = a.channel;
    ZM_CanMessageTypeDef msg;
    std::string why;
    if (zmcli_can_frame_build(req, &msg, &why) != 0) return fail("%s", why.c_str());
    // The DLC nibble is kept for the verbose line, which converts it to a byte count through
    // ZM_DLC_LENGTHS.
    const uint8_t dlc = static_cast<uint8_t>(msg.ctrl.value & 0x0F);

    ZM_ChannelHandle h = open_can_entry(a.channel, entry, a.bitrate);
    if (h == nullptr) return fail("Failed to open channel %s", a.channel);
    ZM_NotificationHandle rx_event = nullptr;
    ZM_GetNotification(h, &rx_event);

    // The DLC nibble plus the frame-format flags; a transmit event has to match the identifier and
    // all of these bits to count as ours.
    const uint32_t frame_bits = 0x0F | ZM_CAN_CTRL_IDE | ZM_CAN_CTRL_RTR | ZM_CAN_CTRL_BRS | ZM_CAN_CTRL_FDF;
    Confirmations conf{msg.id.value, frame_bits, msg.ctrl.value & frame_bits};

    const int count = static_cast<int>(a.count);
    // Used only for printing; a non-numeric selector shows as channel 0.
    const int chnum = selector_number(a.channel);
    // With --timeout=0 a successful write only queues the frame, so it counts as queued and is
    // confirmed later from transmit events; with a timeout the write waits for the transmit event
    // and counts as sent at once.
    const bool confirm_later = a.timeout == 0;
    int sent = 0, errors = 0, queued = 0;
    bool interrupted = false;
    g_recv_running.store(1);
    catch_stop_signals();
    for (int i = 0; i < count; i++) {
        if (!g_recv_running.load()) {
            interrupted = true;
            break;
        }
        uint32_t ts = 0;
        uint32_t st = ZM_WriteCanMessage(h, &msg, 0, static_cast<int32_t>(a.timeout), &ts);
        // A full transmit queue is retried rather than counted as a failure.
        if (st == ZM_ERROR_QXMTFULL) {
            // Room comes as the device takes frames; their transmit events
            // wake us. Bounded by --timeout when given, else by a stall.
            const int64_t limit = a.timeout > 0 ? a.timeout : kQueueStallMs;
            const int64_t since = zm::platform::monotonic_ms();
            while (st == ZM_ERROR_QXMTFULL && g_recv_running.load() &&
                   zm::platform::monotonic_ms() - since < limit) {
                // Draining counts our transmit events toward `seen` and empties the receive queue;
                // each wait on the notification lasts at most 2 ms before the write is tried
                // again.
                conf.drain(h);
                if (rx_event != nullptr) ZM_WaitForNotifications(&rx_event, 1, 2);
                st = ZM_WriteCanMessage(h, &msg, 0, static_cast<int32_t>(a.timeout), &ts);
            }
            // Only a stop while the queue is still full ends the series; a retry window that
            // simply ran out is handled below as a send error.
            if (st == ZM_ERROR_QXMTFULL && !g_recv_running.load()) {
                interrupted = true;
                break;
            }
        }
        // A failed write counts one error and may be the first sign of bus-off, so the channel
        // status is read right away.
        if (st != ZM_ERROR_OK) {
            errors++;
            std::fprintf(stderr, "Send failed (%d/%d): %s (0x%X)\n", i + 1, count, zmcli_status_to_string(st), st);
            // The device reports bus-off through its status; a write that
            // merely timed out may be the first sign of it.
            ZM_CanStatusInfoTypeDef status;
            std::memset(&status, 0, sizeof status);
            const uint32_t flags = ZM_GetCanStatus(h, &status);
            // A status result of ILLOPERATION is not read as bus-off; otherwise either the bus-off
            // bit in the result or the status field's busoff triggers recovery.
            const bool bus_off = flags != ZM_ERROR_ILLOPERATION && ((flags & ZM_ERROR_BUSOFF) || status.busoff);
            if (st == ZM_ERROR_BUSOFF || bus_off) {
                std::fprintf(stderr, "Bus off after send %d/%d; recovering the channel\n", i + 1, count);
                recover_bus_off(h);
            }
        } else {
            // Draining after every queued write keeps our own transmit events from filling the
            // receive queue during long series.
            if (confirm_later) queued++;
            else sent++;
            // Keeps the receive queue from overflowing with our own events.
            if (confirm_later) conf.drain(h);
            if (g_config.verbose) {
                std::string line;
                zmcli_appendf(line, "TX CH%d ID=0x%03X DLC=%d [", chnum, a.id, dlc);
                const int n = ZM_DLC_LENGTHS[dlc];
                for (int b = 0; b < n; b++) zmcli_appendf(line, "%02X ", msg.payload[b]);
                if (!confirm_later)
                    zmcli_appendf(line, "] ts=%u\n", ts);  // the write waited for the transmit event
                else if (conf.have_ts)
                    zmcli_appendf(line, "] ts=%u\n", conf.last_ts);
                else
                    line += "]\n";
                std::fputs(line.c_str(), stderr);
            }
        }
        // No pause after the last frame; the pause itself ends early on a stop signal.
        if (a.cycle > 0 && i + 1 < count) interruptible_sleep(a.cycle);
    }
    // Waits until every queued frame has a transmit event, or until 1000 ms pass without a new
    // one; each new event restarts that window. Example: 100 queued and 3 never confirmed end 1 s
    // after the 97th event, with 3 errors.
    if (confirm_later && queued > 0) {
        // Queued is not sent: learn what became of every frame before the
        // channel closes. Frames without a transmit event did not reach the
        // bus (no acknowledgement, a failed transfer, bus-off).
        int64_t last = zm::platform::monotonic_ms();
        long before = conf.seen;
        while (conf.seen < queued && zm::platform::monotonic_ms() - last < kConfirmQuietMs) {
            if (rx_event != nullptr) ZM_WaitForNotifications(&rx_event, 1, 20);
            conf.drain(h);
            if (conf.seen != before) {
                before = conf.seen;
                last = zm::platform::monotonic_ms();
            }
        }
        // Capped so sent never exceeds the number of frames actually queued.
        const long ok = conf.seen < queued ? conf.seen : queued;
        sent += static_cast<int>(ok);
        if (ok < queued) {
            const int lost = queued - static_cast<int>(ok);
            errors += lost;
            std::fprintf(stderr, "%d of %d queued frame(s) got no transmit event (not acknowledged on the bus)\n",
                         lost, queued);
        }
    }
    // Closed before the handler is removed, the same order as send_lin.
    ZM_Close(h);
    restore_stop_signals();
    // Any send error or a stop signal makes the exit status 1.
    const bool ok = errors == 0 && !interrupted;
    if (g_config.format == ZMCLI_FORMAT_JSON) {
        // JSON reports the numeric part of the selector as the channel.
        std::printf("{\"status\":\"%s\",\"sent\":%d,\"errors\":%d,\"channel\":%d,\"id\":\"0x%X\"%s}\n",
                    ok ? "ok" : "error", sent, errors, chnum, a.id, interrupted ? ",\"interrupted\":true" : "");
    } else if (ok) {
        std::printf("Sent %d message(s) on channel %d, ID=0x%X\n", sent, chnum, a.id);
    } else {
        std::fprintf(stderr, "Sent %d/%d message(s), %d error(s)%s\n", sent, count, errors,
                     interrupted ? ", interrupted" : "");
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}

} // namespace

// ---- record formats -------------------------------------------------------------

void zmcli_record_time_reset() {
    // Only clears the flag; the next zmcli_record_time call then sets a new base.
    g_time_base_set = false;
}

// Times are seconds since the first timestamp after a reset. The difference is taken as a signed
// 32-bit value, so a wrap of the counter still gives a small positive time, and timestamps older
// than the base give 0. Example: base 4294967000 and timestamp 200 give 496, i.e. 0.000496 s.
double zmcli_record_time(uint32_t timestamp) {
    if (!g_time_base_set) {
        g_time_base_set = true;
        g_time_base = timestamp;
    }
    const int32_t diff = static_cast<int32_t>(timestamp - g_time_base);
    return diff > 0 ? diff / 1e6 : 0.0;
}

// CSV and text lines end with a newline; the JSON object does not, so callers add a comma (JSON)
// or a newline (JSONL).
void zmcli_format_lin_record(std::string& out, const ZM_DataTypeDef& rec, ZMCLI_OutputFormat format, double time) {
    const ZM_LinMessageTypeDef& m = rec.payload.lin;
    const unsigned len = m.ctrl & 0x0Fu;
    // As in the send results: "dlc" prints the raw nibble, and at most 8 data bytes are printed.
    const int n = len > 8 ? 8 : static_cast<int>(len);
    const char* model = (m.ctrl & ZM_LIN_CTRL_ENHANCED) ? "enhanced" : "classic";
    const unsigned errors = (m.err >> 1) & 0x3Fu;
    const bool header_only = (m.err & 0x80) != 0;
    const int ch = record_channel(rec);
    const bool tx = is_tx(rec);
    if (format == ZMCLI_FORMAT_CSV) {
        // Column order matches the LIN CSV header printed by send_lin and by zmcli_message_recv.
        zmcli_appendf(out, "%.6f,%d,LIN,%s,0x%02X,%u,", time, ch, tx ? "TX" : "RX", m.id, len);
        zmcli_append_hex(out, m.data, n, " ");
        zmcli_appendf(out, ",%s,0x%02X,%u,%u\n", model, m.checksum, errors, header_only ? 1u : 0u);
    } else if (format == ZMCLI_FORMAT_JSON || format == ZMCLI_FORMAT_JSONL) {
        zmcli_appendf(out,
                "{\"status\":\"ok\",\"bus\":\"lin\",\"channel\":%d,\"direction\":\"%s\",\"id\":\"0x%02X\",\"dlc\":%u,"
                "\"data\":\"",
                ch, tx ? "tx" : "rx", m.id, len);
        zmcli_append_hex(out, m.data, n, nullptr);
        zmcli_appendf(
            out,
            "\",\"checksum_type\":\"%s\",\"checksum\":\"0x%02X\",\"errors\":%u,\"header_only\":%s,\"timestamp\":%.6f}",
            model, m.checksum, errors, header_only ? "true" : "false", time);
    } else {
        zmcli_appendf(out, "%10.6f CH%d %s LIN 0x%02X [%u] ", time, ch, tx ? "TX" : "RX", m.id, len);
        for (int i = 0; i < n; i++) zmcli_appendf(out, "%02X ", m.data[i]);
        zmcli_appendf(out, "%s checksum=0x%02X", model, m.checksum);
        if (header_only) out += " header-only";
        if (errors) zmcli_appendf(out, " errors=0x%02X", errors);
        out += '\n';
    }
}

// decoded, when non-null, is JSON text added as is in JSON output and as an indented second line
// in text; CSV never shows it.
void zmcli_format_can_record(std::string& out, const ZM_DataTypeDef& rec, ZMCLI_OutputFormat format, double time,
                             const char* decoded) {
    const ZM_CanMessageTypeDef& m = rec.payload.can;
    const uint32_t ctrl = m.ctrl.value;
    // ESI is read from bit 8 of ctrl directly.
    const bool ide = ctrl & ZM_CAN_CTRL_IDE, rtr = ctrl & ZM_CAN_CTRL_RTR, brs = ctrl & ZM_CAN_CTRL_BRS,
               fdf = ctrl & ZM_CAN_CTRL_FDF, esi = ctrl & (1u << 8);
    // The stored identifier is decoded according to IDE before it is printed or matched.
    const uint32_t id = ZM_CanIdDecode(m.id.value, ide);
    const int dlc = static_cast<int>(ctrl & 0x0F);
    const int len = ZM_DLC_LENGTHS[dlc];
    const int ch = record_channel(rec);
    const bool tx = is_tx(rec);
    if (format == ZMCLI_FORMAT_CSV) {
        zmcli_appendf(out, "%.6f,%d,%s,0x%X,%d,", time, ch, tx ? "TX" : "RX", id, dlc);
        // RTR frames print no data. The flags column is a bit set: ide 1, rtr 2, fdf 4, brs 8, esi
        // 16; e.g. an extended FD frame with BRS prints 13.
        zmcli_append_hex(out, m.payload, rtr ? 0 : len, " ");
        zmcli_appendf(out, ",%d\n", (ide ? 1 : 0) | (rtr ? 2 : 0) | (fdf ? 4 : 0) | (brs ? 8 : 0) | (esi ? 16 : 0));
    } else if (format == ZMCLI_FORMAT_JSON || format == ZMCLI_FORMAT_JSONL) {
        zmcli_appendf(out,
                "{\"status\":\"ok\",\"channel\":%d,\"direction\":\"%s\",\"id\":\"0x%X\",\"dlc\":%d,\"flags\":\"%s%s%s%"
                "s%s\",\"data\":\"",
                ch, tx ? "tx" : "rx", id, dlc, ide ? "ide+" : "", rtr ? "rtr+" : "", fdf ? "fdf+" : "",
                brs ? "brs+" : "", esi ? "esi+" : "");
        zmcli_append_hex(out, m.payload, rtr ? 0 : len, nullptr);
        zmcli_appendf(out, "\",\"timestamp\":%.6f", time);
        if (decoded != nullptr) {
            out += ",\"decoded\":";
            out += decoded;
        }
        out += '}';
    } else {
        // Text pads the identifier to eight hex digits for both standard and extended frames; "EXT
        // " marks extended ones.
        zmcli_appendf(out, "%10.6f CH%d %s %s0x%08X [%d] ", time, ch, tx ? "TX" : "RX", ide ? "EXT " : "", id, len);
        if (rtr)
            out += "(RTR)";
        else
            for (int i = 0; i < len; i++) zmcli_appendf(out, "%02X ", m.payload[i]);
        out += ' ';
        if (fdf) out += "FD ";
        if (brs) out += "BRS ";
        if (esi) out += "ESI ";
        out += '\n';
        if (decoded != nullptr) zmcli_appendf(out, "  %s\n", decoded);
    }
}

// ---- message send -----------------------------------------------------------------

int zmcli_message_send(int argc, char** argv) {
    SendArgs a;
    // Zeroing leaves every option pointer null and every count zero before the options are read.
    std::memset(&a, 0, sizeof a);
    a.channel = zmcli_get_option(argc, argv, "channel");
    if (argc <= 0 || a.channel == nullptr) return fail("--channel is required");
    a.message = zmcli_get_option(argc, argv, "message");
    // --id is an alias of --message, which is also the message name given to the DBC encoder.
    if (a.message == nullptr) a.message = zmcli_get_option(argc, argv, "id");
    if (a.message == nullptr) return fail("--message or --id is required");
    // These spellings are refused with a hint instead of being ignored.
    if (zmcli_get_option(argc, argv, "bus") != nullptr || zmcli_get_option(argc, argv, "tres") != nullptr ||
        zmcli_get_option(argc, argv, "voltage") != nullptr)
        return fail("bus is inferred; use --pullup/--power for standalone LIN");
    // The older flag forms are refused so the operation comes only from --type.
    if (zmcli_has_flag(argc, argv, "master-read") || zmcli_has_flag(argc, argv, "sync-break") ||
        zmcli_has_flag(argc, argv, "request"))
        return fail("LIN operations use --type=master-write|master-read|sync-break");
    a.type = zmcli_get_option(argc, argv, "type");
    a.bitrate = zmcli_get_option(argc, argv, "bitrate");
    a.pullup = zmcli_get_option(argc, argv, "pullup");
    a.power = zmcli_get_option(argc, argv, "power");
    a.lin_version = zmcli_get_option(argc, argv, "lin-version");
    a.checksum = zmcli_get_option(argc, argv, "checksum");
    a.database = zmcli_get_option(argc, argv, "database");
    // --dbc is an alias of --database.
    if (a.database == nullptr) a.database = zmcli_get_option(argc, argv, "dbc");

    // --signal=name=value, in order, at most 32.
    std::vector<const char*> signal_texts;
    // Only the "--signal=..." form is collected, in command-line order.
    for (int i = 0; i < argc; i++)
        if (argv[i] != nullptr && std::strncmp(argv[i], "--signal=", 9) == 0) signal_texts.push_back(argv[i] + 9);
    std::vector<std::string> names;
    std::vector<double> values;
    std::string why;
    if (zmcli_frame_parse_signals(signal_texts, &names, &values, &why) != 0) return fail("%s", why.c_str());
    a.signal_count = static_cast<int>(names.size());

    uint32_t encoder_flags = 0;
    bool have_encoder_flags = false;
    // With signals the encoder supplies payload, length, identifier and encoder flags from the
    // message name and database, and --data is not read.
    if (a.signal_count > 0) {
        int length = 0;
        if (zmcli_frame_encode_signals(a.message, a.database, names, values, a.payload, &length, &a.id,
                                       &encoder_flags, &why) != 0)
            return fail("%s", why.c_str());
        a.length = length;
        have_encoder_flags = true;
    } else {
        // An empty --data leaves the length at 0; the identifier is parsed only on this path.
        const char* data = zmcli_get_option(argc, argv, "data");
        if (data != nullptr && data[0] != '\0' && zmcli_frame_parse_payload(data, a.payload, &a.length, &why) != 0)
            return fail("%s", why.c_str());
        if (zmcli_frame_parse_id(a.message, &a.id, &why) != 0) return fail("%s", why.c_str());
    }

    const char* dlc = zmcli_get_option(argc, argv, "dlc");
    if (dlc != nullptr) {
        if (zmcli_frame_parse_decimal("dlc", dlc, &a.dlc, &why) != 0) return fail("%s", why.c_str());
        a.dlc_given = true;
    }
    const char* count = zmcli_get_option(argc, argv, "count");
    // Count defaults to 1, and values below 1 are raised to 1.
    a.count = 1;
    if (count != nullptr && zmcli_frame_parse_decimal("count", count, &a.count, &why) != 0) return fail("%s", why.c_str());
    if (a.count < 1) a.count = 1;
    const char* cycle = zmcli_get_option(argc, argv, "cycle");
    if (cycle != nullptr && zmcli_frame_parse_decimal("cycle", cycle, &a.cycle, &why) != 0) return fail("%s", why.c_str());
    const char* timeout = zmcli_get_option(argc, argv, "timeout");
    if (timeout != nullptr && zmcli_frame_parse_decimal("timeout", timeout, &a.timeout, &why) != 0)
        return fail("%s", why.c_str());
    // Checked after the payload is known, so --dlc is compared against the final data length.
    if (a.dlc_given && zmcli_frame_check_dlc_covers(a.dlc, a.length, &why) != 0) return fail("%s", why.c_str());

    ZMCLI_ChannelSpec spec;
    ZM_ChannelInfoTypeDef entries[32];
    int32_t n = 0;
    const ZM_ChannelInfoTypeDef* entry = nullptr;
    // One selector, resolved against at most 32 enumerated channels; a parse or enumeration
    // failure gives the same "no matching channel" error.
    if (zmcli_parse_channel_spec(a.channel, &spec) == 0 && zmcli_enumerate32(entries, &n) == ZM_ERROR_OK)
        entry = zmcli_resolve_channel(entries, n, &spec);
    if (entry == nullptr) return fail("No matching channel found for %s", a.channel);
    int32_t bus = 0;
    // Bus text nullptr: the bus comes from the channel's capability alone.
    if (zmcli_bus_from_channel(entry, nullptr, &bus) != 0)
        return fail("channel capability does not identify a supported bus");
    // LIN leaves before the CAN time checks; send_lin applies its own limits to cycle and timeout.
    if (bus == ZMCLI_BUS_LIN) return send_lin(a);
    if (zmcli_frame_check_time("timeout", a.timeout, &why) != 0 || zmcli_frame_check_time("cycle", a.cycle, &why) != 0)
        return fail("%s", why.c_str());
    return send_can(argc, argv, a, *entry, encoder_flags, have_encoder_flags);
}

// ---- message recv -----------------------------------------------------------------

namespace {

// Everything needed to reopen a channel after its device comes back: the spec to resolve it again,
// the identity in `info`, and the LIN settings it was opened with. lost marks a closed handle
// awaiting reopen.
struct RecvChannel {
    ZM_ChannelHandle handle;
    ZM_NotificationHandle event;
    int32_t bus;
    ZM_ChannelInfoTypeDef info;
    ZMCLI_ChannelSpec spec;  // to find the device again after it went away
    uint16_t lin_mode, lin_bps, lin_tres, lin_voltage;
    uint8_t lin_version, lin_model;
    bool lost;
};

// A status request answers as long as the device is there; a device that
// left (unplugged, simulator gone) fails it.
bool device_present(const RecvChannel& c) {
    ZM_CanStatusInfoTypeDef st;
    return ZM_GetStatus(c.handle, &st) != ZM_ERROR_ILLOPERATION;
}

// selector: reported on failure (null: quiet, a reopen after a loss).
ZM_ChannelHandle open_recv_channel(const ZM_ChannelInfoTypeDef* e, RecvChannel& c, const ZM_BitrateTypeDef& can_rate,
                                   const char* selector) {
    ZM_ChannelHandle h = nullptr;
    if (c.bus == ZMCLI_BUS_CAN) {
        const uint32_t st = ZM_OpenEx(&h, e, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &can_rate, nullptr, 0);
        if (st != ZM_ERROR_OK && selector != nullptr) zmcli_report_open_failure(selector, e, st);
        if (st == ZM_ERROR_OK && h != nullptr) {
            ZM_RxFilterTypeDef accept_all;
            std::memset(&accept_all, 0, sizeof accept_all);
            accept_all.raw[0] = 1;
            ZM_SetRxFilters(h, &accept_all, 1);
        }
    } else {
        h = zmcli_open_lin_channel_info(e, c.lin_bps, c.lin_mode, c.lin_tres, c.lin_voltage, c.lin_version,
                                        c.lin_model);
    }
    return h;
}

// Clears the vector too, so a later close_all does nothing.
void close_all(std::vector<RecvChannel>& chans) {
    for (auto& c : chans)
        if (c.handle != nullptr) ZM_Close(c.handle);
    chans.clear();
}

} // namespace

int zmcli_message_recv(int argc, char** argv) {
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (channel == nullptr) return fail("--channel is required");
    long count = 0, duration = 0;
    std::string why;
    if (zmcli_recv_parse_limits(zmcli_get_option(argc, argv, "count"), zmcli_get_option(argc, argv, "duration"), &count,
                                &duration, &why) != 0)
        return fail("%s", why.c_str());
    bool filter = false;
    // The filter passes a record when ((ident ^ filter_id) & mask) == 0. With the default mask,
    // --id=0x120 also passes 0x920, since they differ only above bit 10. LIN identifiers go
    // through the same test.
    uint32_t filter_id = 0, mask = 0x7FF;
    const char* id_text = zmcli_get_option(argc, argv, "id");
    if (id_text != nullptr) {
        if (!parse_auto_base(id_text, &filter_id) || filter_id > 0x1FFFFFFF)
            return fail("Invalid --id filter: %s (expected a CAN identifier up to 0x1FFFFFFF)", id_text);
        filter = true;
    }
    const char* mask_text = zmcli_get_option(argc, argv, "mask");
    // A --mask without --id is parsed but filters nothing, because `filter` stays false.
    if (mask_text != nullptr && !parse_auto_base(mask_text, &mask)) return fail("Invalid --mask value: %s", mask_text);
    const bool decode = zmcli_has_flag(argc, argv, "decode") != 0;
    const char* database = zmcli_get_option(argc, argv, "database");
    if (database == nullptr) database = zmcli_get_option(argc, argv, "dbc");

    // The database is resolved once up front, so a missing or unreadable file fails before any
    // channel opens.
    if (decode) {
        // A database that cannot be read is an error now, not frames printed
        // undecoded without a word.
        char reason[256] = "";
        if (resolve_dbc(database, reason) == nullptr) {
            zmcli_print_error("--decode: cannot use DBC %s: %s", database != nullptr ? database : "(loaded default)",
                              reason[0] != '\0' ? reason : "not readable");
            return 1;
        }
    }

    // Time base and signal handler are set before the channels open, so a stop during opening is
    // noticed by the loop.
    zmcli_record_time_reset();
    g_recv_running.store(1);
    catch_stop_signals();

    ZMCLI_ChannelSpec specs[32];
    // At most 32 channel specs; a count of 0 or less means the list did not parse.
    const int nspecs = zmcli_parse_channel_list_ex(channel, specs, 32);
    if (nspecs <= 0) return fail("Invalid channel specification: %s", channel);
    ZM_ChannelInfoTypeDef entries[32];
    int32_t nentries = 0;
    if (zmcli_enumerate32(entries, &nentries) != ZM_ERROR_OK) return fail("ZM_Enumerate failed");

    std::vector<RecvChannel> chans;
    bool can_rate_parsed = false;
    ZM_BitrateTypeDef can_rate;
    // Unresolved, unsupported, misconfigured or unopenable specs are skipped with a warning; the
    // command fails only when none opened.
    for (int i = 0; i < nspecs; i++) {
        const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, nentries, &specs[i]);
        if (e == nullptr) {
            std::fputs("WARN: channel spec not found, skipping\n", stderr);
            zmcli_report_unlisted_devices();
            continue;
        }
        int32_t bus = 0;
        if (zmcli_bus_from_channel(e, nullptr, &bus) != 0) {
            std::fputs("WARN: channel capability does not identify a supported bus, skipping\n", stderr);
            continue;
        }
        RecvChannel c{};
        c.bus = bus;
        c.info = *e;
        c.spec = specs[i];
        if (bus == ZMCLI_BUS_CAN) {
            // The CAN bitrate is parsed once, at the first CAN channel, and shared by every CAN
            // channel and by reopens after a loss.
            if (!can_rate_parsed) {
                if (zmcli_parse_bitrate_pair(zmcli_get_option(argc, argv, "bitrate"), &can_rate) != 0) {
                    close_all(chans);
                    return fail("invalid CAN --bitrate; use forms such as 500/2000, 500K/2M, or 500000/2000000");
                }
                can_rate_parsed = true;
            }
            c.handle = open_recv_channel(e, c, can_rate, channel);
        } else {
            uint16_t mode = 0, bps = 0, tres = 0, voltage = 0;
            uint8_t version = 0, model = 0;
            // LIN defaults to listen-only; the checksum model is parsed with id 0, since no single
            // frame id applies here.
            if (zmcli_parse_lin_mode(zmcli_get_option(argc, argv, "mode"), ZM_LIN_MODE_LISTEN_ONLY, &mode) != 0 ||
                zmcli_parse_lin_bitrate(zmcli_get_option(argc, argv, "bitrate"), &bps) != 0 ||
                zmcli_parse_lin_tres(zmcli_get_option(argc, argv, "pullup"), mode, &tres) != 0 ||
                zmcli_parse_lin_voltage(zmcli_get_option(argc, argv, "power"), mode, &voltage) != 0 ||
                zmcli_parse_lin_version(zmcli_get_option(argc, argv, "lin-version"), &version) != 0 ||
                zmcli_parse_lin_checksum(zmcli_get_option(argc, argv, "checksum"), 0, &model) != 0) {
                std::fputs("WARN: invalid LIN receive configuration, skipping\n", stderr);
                continue;
            }
            c.lin_mode = mode;
            c.lin_bps = bps;
            c.lin_tres = tres;
            c.lin_voltage = voltage;
            c.lin_version = version;
            c.lin_model = model;
            c.handle = open_recv_channel(e, c, can_rate, channel);
        }
        if (c.handle == nullptr) {
            std::fputs("WARN: failed to open channel, skipping\n", stderr);
            continue;
        }
        // Each channel's notification handle is what the loop below waits on.
        ZM_GetNotification(c.handle, &c.event);
        chans.push_back(c);
    }
    if (chans.empty()) return fail("No channels could be opened");
    // Checked only after opening, so the channels already opened are closed before failing.
    if (zmcli_get_option(argc, argv, "bus") != nullptr || zmcli_get_option(argc, argv, "tres") != nullptr ||
        zmcli_get_option(argc, argv, "voltage") != nullptr) {
        close_all(chans);
        return fail("bus is inferred; use --pullup/--power for standalone LIN");
    }
    bool any_can = false, any_lin = false;
    // Marks whichever of the two flags matches the channel's bus.
    for (const auto& c : chans) (c.bus == ZMCLI_BUS_CAN ? any_can : any_lin) = true;
    if (any_can && any_lin) {
        close_all(chans);
        return fail("standalone message recv does not mix CAN and LIN channels; use the daemon or separate captures");
    }
    const int nch = static_cast<int>(chans.size());
    // Several channels get their timestamps synchronized, and stderr lists each one's number as
    // used in the text "chN" prefix.
    if (nch > 1) {
        std::vector<ZM_ChannelHandle> handles;
        for (const auto& c : chans) handles.push_back(c.handle);
        ZM_SyncPtpTimes(handles.data(), nch);
        std::fprintf(stderr, "Multi-channel recv: %d channel(s)\n", nch);
        for (int i = 0; i < nch; i++) {
            char sn[33];
            zmcli_sn_text(&chans[i].info, sn);
            std::fprintf(stderr, "  ch%d = SN%s/port%d\n", i + 1, sn, chans[i].info.port);
        }
    }
    const ZMCLI_OutputFormat format = g_config.format;
    // One header for the whole capture; mixed buses were refused above, so the first channel's bus
    // applies to all.
    if (format == ZMCLI_FORMAT_CSV)
        std::fputs(chans[0].bus == ZMCLI_BUS_LIN
                       ? "timestamp,channel,bus,direction,id,dlc,data,checksum_type,checksum,errors,header_only\n"
                       : "timestamp,channel,direction,id,dlc,data,flags\n",
                   stdout);
    ZMCLI_JsonWriter doc;
    bool doc_open = false;
    if (format == ZMCLI_FORMAT_JSON) {
        // The JSON document is built in memory, starting at 4096 bytes and limited to 10485760 (10
        // MiB), and written only at the end.
        if (zmcli_json_writer_init(&doc, 4096, 10485760) != 0) {
            close_all(chans);
            zmcli_print_error_code("out_of_memory", "Unable to allocate bounded receive output");
            return 1;
        }
        doc_open = true;
        zmcli_json_writer_raw(&doc, "{\"messages\":[");
    }
    if (g_config.verbose) {
        char d[32], c[32];
        std::snprintf(d, sizeof d, "%ld", duration);
        std::snprintf(c, sizeof c, "%ld", count);
        std::fprintf(stderr, "Receiving on %d channel(s) (duration=%ss, count=%s)\n", nch, duration ? d : "infinite",
                     count ? c : "infinite");
    }

    std::vector<ZM_NotificationHandle> events;
    for (const auto& c : chans) events.push_back(c.event);
    long received = 0, errors = 0;
    const int64_t start = zm::platform::monotonic_ms();
    std::string line;
    // Output buffer for the DBC decoder, reused for every frame.
    char decoded[4096];
    // Lost devices: reported once each, looked for again every second and
    // resumed when the same device (identity and port) is back.
    std::string lost_names;
    int64_t last_check = start;
    int lost_now = 0;
    // For present channels a failed presence check closes the handle, marks it lost and records
    // its name once. For lost channels it enumerates again and reopens only an entry with the same
    // uid, with the stored settings. lost_now tracks how many are away.
    auto check_devices = [&]() {
        last_check = zm::platform::monotonic_ms();
        for (int i = 0; i < nch; i++) {
            RecvChannel& c = chans[static_cast<std::size_t>(i)];
            char sn[33];
            zmcli_sn_text(&c.info, sn);
            if (!c.lost) {
                if (device_present(c)) continue;
                ZM_Close(c.handle);
                c.handle = nullptr;
                c.lost = true;
                lost_now++;
                char name[64];
                std::snprintf(name, sizeof name, "%s/%d", sn, c.info.port);
                if (lost_names.find(name) == std::string::npos) {
                    if (!lost_names.empty()) lost_names += ", ";
                    lost_names += name;
                }
                zmcli_print_warning("device of channel %s/%d lost during capture; waiting for it to return", sn,
                                    c.info.port);
                std::fflush(stdout);
                continue;
            }
            ZM_ChannelInfoTypeDef found[32];
            int32_t n = 0;
            if (zmcli_enumerate32(found, &n) != ZM_ERROR_OK) continue;
            const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(found, n, &c.spec);
            // The uid comparison stops the spec from picking up a different device that now
            // matches it.
            if (e == nullptr || std::memcmp(e->uid, c.info.uid, sizeof e->uid) != 0) continue;
            ZM_ChannelHandle h = open_recv_channel(e, c, can_rate, nullptr);
            if (h == nullptr) continue;
            c.handle = h;
            c.info = *e;
            c.lost = false;
            lost_now--;
            ZM_GetNotification(h, &c.event);
            // The shared events vector holds copies of the handles, so the new one must replace
            // the old one here.
            events[static_cast<std::size_t>(i)] = c.event;
            zmcli_print_warning("device of channel %s/%d is back; capture resumed", sn, c.info.port);
            std::fflush(stdout);
        }
    };
    // Ends on a stop, when count is reached, or after duration whole seconds; e.g. duration 2 ends
    // once 2000 ms have passed.
    while (true) {
        if (!g_recv_running.load()) break;
        if (count > 0 && received >= count) break;
        if (duration > 0 && (zm::platform::monotonic_ms() - start) / 1000 >= duration) break;
        if (zm::platform::monotonic_ms() - last_check >= 1000) check_devices();
        // While a channel is away its old event is not waited on; the slice
        // stays short enough to look for it again every second.
        int32_t idx;
        // With every channel away nothing can be waited on; a 100 ms sleep keeps the loop reaching
        // the once-a-second check.
        if (lost_now == nch) {
            zm::platform::sleep_ms(100);
            continue;
        }
        // Waits only on live channels' events, for 200 ms, and maps the returned position back to
        // the channel index through `where`.
        if (lost_now > 0) {
            std::vector<ZM_NotificationHandle> live;
            std::vector<int> where;
            for (int i = 0; i < nch; i++)
                if (!chans[static_cast<std::size_t>(i)].lost) {
                    live.push_back(events[static_cast<std::size_t>(i)]);
                    where.push_back(i);
                }
            const int32_t k = ZM_WaitForNotifications(live.data(), static_cast<int32_t>(live.size()), 200);
            idx = k >= 0 && k < static_cast<int32_t>(where.size()) ? where[static_cast<std::size_t>(k)] : -1;
        } else {
            // All channels live: a result of the wait outside 0..nch-1 means no event, and the
            // loop goes round again.
            idx = ZM_WaitForNotifications(events.data(), nch, 1000);
        }
        if (idx < 0 || idx >= nch) continue;
        RecvChannel& c = chans[static_cast<std::size_t>(idx)];
        // Drains the signalled channel until it is empty, a read fails, a stop arrives, or the
        // count is reached.
        while (g_recv_running.load() && !(count > 0 && received >= count)) {
            ZM_DataTypeDef rec;
            const uint32_t st = ZM_Read(c.handle, &rec);
            if (st == ZM_ERROR_QRCVEMPTY) break;
            if (st != ZM_ERROR_OK) {
                errors++;
                if (g_config.verbose)
                    std::fprintf(stderr, "ZM_Read error: %s (0x%X)\n", zmcli_status_to_string(st), st);
                break;
            }
            // Records of other kinds are skipped and not counted.
            const int kind = rec.type & ZM_DATA_TYPE_MASK;
            uint32_t ident = 0;
            if (kind == ZM_DATA_TYPE_CAN) {
                ident = ZM_CanIdDecode(rec.payload.can.id.value, (rec.payload.can.ctrl.value & ZM_CAN_CTRL_IDE) != 0);
            } else if (kind == ZM_DATA_TYPE_LIN) {
                ident = rec.payload.lin.id;
            } else {
                continue;
            }
            if (filter && ((ident ^ filter_id) & mask) != 0) continue;
            received++;
            const double t = zmcli_record_time(rec.timestamp);
            line.clear();
            // The "chN" prefix is added only to text output with more than one channel.
            if (format == ZMCLI_FORMAT_TEXT && nch > 1) zmcli_appendf(line, "ch%d ", idx + 1);
            if (kind == ZM_DATA_TYPE_LIN) {
                zmcli_format_lin_record(line, rec, format, t);
            } else {
                const char* dec = nullptr;
                // A frame the decoder cannot decode is printed without a decoded part.
                if (decode && format != ZMCLI_FORMAT_CSV) {
                    char idtext[16];
                    std::snprintf(idtext, sizeof idtext, "0x%X", ident);
                    const int len = ZM_DLC_LENGTHS[rec.payload.can.ctrl.value & 0xF];
                    if (zmcli_dbc_decode_to_json(idtext, database, rec.payload.can.payload, len, decoded,
                                                 sizeof decoded) == 0)
                        dec = decoded;
                }
                zmcli_format_can_record(line, rec, format, t, dec);
            }
            // received was already raised for this record, so only records after the first get a
            // leading comma.
            if (format == ZMCLI_FORMAT_JSON) {
                if (received > 1) zmcli_json_writer_char(&doc, ',');
                zmcli_json_writer_raw_n(&doc, line.data(), line.size());
            } else {
                if (format == ZMCLI_FORMAT_JSONL) {
                    // A JSONL line at or above the limit is dropped, though it still counts as
                    // received.
                    const std::size_t limit = kind == ZM_DATA_TYPE_CAN ? 8192 : 4096;
                    if (line.size() >= limit) continue;
                    line += '\n';
                }
                std::fwrite(line.data(), 1, line.size(), stdout);
                // CSV is flushed every 64 records; the other formats after each record, so piped
                // readers see lines at once.
                if (format != ZMCLI_FORMAT_CSV || received % 64 == 0) std::fflush(stdout);
            }
        }
    }
    std::fflush(stdout);
    close_all(chans);
    restore_stop_signals();

    // A device that went away mid-capture is a failure even when it came
    // back: frames sent while it was gone were never captured.
    if (!lost_names.empty()) {
        const std::string message = "device lost during capture: " + lost_names +
                                    (lost_now > 0 ? " (not back before the capture ended)" : " (capture resumed)");
        if (format == ZMCLI_FORMAT_JSON) {
            zmcli_json_writer_printf(&doc, "],\"received\":%ld,\"errors\":%ld,\"channels\":%d,\"status\":\"error\","
                                           "\"message\":\"",
                                     received, errors, nch);
            std::string esc;
            zmcli_append_json_text(esc, message.c_str());
            zmcli_json_writer_raw(&doc, esc.c_str());
            zmcli_json_writer_raw(&doc, "\",\"error\":{\"code\":\"device_lost\",\"message\":\"");
            zmcli_json_writer_raw(&doc, esc.c_str());
            zmcli_json_writer_raw(&doc, "\",\"details\":{},\"retryable\":true}}\n");
            // A document that went past its size limit is not written; a response_too_large error
            // is printed instead.
            const bool ok = zmcli_json_writer_ok(&doc) != 0;
            if (ok) std::fwrite(zmcli_json_writer_data(&doc), 1, zmcli_json_writer_length(&doc), stdout);
            zmcli_json_writer_free(&doc);
            std::fflush(stdout);
            if (!ok) zmcli_print_error_code("response_too_large", "Receive result exceeded the 10 MiB JSON limit");
        } else {
            zmcli_print_error_code("device_lost", "%s", message.c_str());
        }
        return 1;
    }

    // A JSON capture with no messages ends with status "error" and code no_messages_received.
    if (format == ZMCLI_FORMAT_JSON) {
        if (received > 0)
            zmcli_json_writer_printf(&doc, "],\"received\":%ld,\"errors\":%ld,\"channels\":%d,\"status\":\"ok\"}\n",
                                     received, errors, nch);
        else
            zmcli_json_writer_printf(
                &doc,
                "],\"received\":0,\"errors\":%ld,\"channels\":%d,\"status\":\"error\",\"message\":"
                "\"No messages received\",\"error\":{\"code\":\"no_messages_received\",\"message\":"
                "\"No messages received\",\"details\":{},\"retryable\":true}}\n",
                errors, nch);
        const bool ok = zmcli_json_writer_ok(&doc) != 0;
        if (ok) {
            std::fwrite(zmcli_json_writer_data(&doc), 1, zmcli_json_writer_length(&doc), stdout);
            std::fflush(stdout);
        }
        if (doc_open) zmcli_json_writer_free(&doc);
        if (!ok) {
            zmcli_print_error_code("response_too_large", "Receive result exceeded the 10 MiB JSON limit");
            return 1;
        }
    } else if (received == 0 && count > 0) {
        char d[32];
        std::snprintf(d, sizeof d, "%ld", duration);
        std::printf("No messages received (count=%ld not reached in %ss)\n", count, duration ? d : "infinite");
        std::fflush(stdout);
    } else if (g_config.verbose) {
        std::fprintf(stderr, "\nReceived %ld message(s), %ld error(s) on %d channel(s)\n", received, errors, nch);
    }
    // Exit status depends only on whether anything was received; read errors alone do not make it
    // 1.
    return received > 0 ? 0 : 1;
}
