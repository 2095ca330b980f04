/*
 * Serves every Web backend hook from one shared script so the route fuzzer can drive each handler
 * through success and each kind of failure. Each hook takes a copy of the script under g_mu and
 * asks succeeds whether to fail. On success it fills its outputs with texts, counts and flags
 * picked by the flavor bits, including extreme numbers and hostile strings. zm_fuzz_routes_script
 * sets the script before a request; zm_fuzz_routes_backend wires the hooks into the backend's
 * groups. execute_modbus also checks the daemon's Modbus conversion and aborts on a mismatch,
 * which the fuzzer records as a crash.
 */
#include "tests/web/fuzz_routes_backend.h"

#include "base/zmcli_json.h"
#include "daemon/services/web/zmcli_web_daemon_modbus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::mutex g_mu; // the daemon command lock's stand-in; guards g_script
// Starts zero-initialised, so before any script is set every hook succeeds with flavor 0: the text
// "can0" and lists of no entries.
ZM_FuzzRouteScript g_script{};

// Returns a copy taken under the lock. A hook therefore uses one whole script even if another
// thread sets a new one while it runs.
ZM_FuzzRouteScript script() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_script;
}

// Texts from outside the service: a device's name, a file path, a reason.
// Quotes, control bytes, broken UTF-8, format directives and texts longer
// than any field all have to leave as JSON strings.
const char* text_of(uint8_t flavor) {
    // The 1500 'A' text stands in the null slot of the table. It is static, so the pointer
    // returned stays valid after the call.
    static const std::string kLong(1500, 'A');
    static const char* const kTexts[] = {"can0",           "",         "q\"uo\\te\n\t\x01\x7f", "\xc3\x28\xff\xfe bad",
                                         "</script><b>&", "%s%n%d%%", nullptr,                  "1/2"};
    // Only the low three bits choose the text. For example, flavor 0x0E gives index 6, the null
    // slot, so the long text is returned.
    const char* t = kTexts[flavor & 7];
    return t ? t : kLong.c_str();
}

// snprintf writes at most N-1 characters plus a terminator, with N taken from the array type.
// Over-long texts are cut rather than written past the field.
template <std::size_t N> void put(char (&dst)[N], const char* text) { std::snprintf(dst, N, "%s", text); }

// Bits 3-4 pick the list length. For example, flavor 0x10 with max 64 gives case 2, so 32 entries.
// std::min keeps the count at 0 when max is 0.
int count_of(uint8_t flavor, int max) {
    switch ((flavor >> 3) & 3) {
    case 0: return 0;
    case 1: return std::min(1, max);
    case 2: return max / 2;
    default: return max;
    }
}

// False (and result filled as the script says) when the hook is to fail.
bool succeeds(const ZM_FuzzRouteScript& s, ZMCLI_WebHookResult* result) {
    // Outcomes 0 and 1 succeed and leave result as the caller passed it.
    if ((s.outcome & 3) < 2)
        return true;
    // Outcome 3 fails without writing result, so the handler must cope with a failure that carries
    // no status, code or message.
    if ((s.outcome & 3) == 3)
        return false;
    // Bits 2-4 pick the status. For example, outcome 0x0E: (0x0E & 3) = 2, a failure, and (0x0E >>
    // 2) & 7 = 3, so 409. Index 0 gives a failure with status 0.
    static const int32_t kStatuses[] = {0, 400, 404, 409, 422, 500, 503, 504};
    result->status = kStatuses[(s.outcome >> 2) & 7];
    // An odd flavor gives a fixed code. An even flavor reuses the hostile text, so the code can be
    // empty, quoted or longer than the field.
    put(result->code, s.flavor & 1 ? "stand_in_failed" : text_of(s.flavor));
    put(result->message, text_of(s.flavor));
    return false;
}

// Zeroes the whole entry first, so no bytes of an earlier entry remain. The index i shifts the
// serial and uid texts, so entries of one list differ.
void channel_info(const ZM_FuzzRouteScript& s, int i, ZMCLI_WebChannelInfo* c) {
    *c = ZMCLI_WebChannelInfo{};
    c->slot = i;
    put(c->name, text_of(s.flavor));
    // The uint8_t cast wraps the sum, and text_of looks only at its low three bits.
    put(c->serial, text_of(static_cast<uint8_t>(s.flavor + i)));
    put(c->uid, text_of(static_cast<uint8_t>(s.flavor + 2 * i)));
    c->port = i & 3;
    c->bus = 1 + (i & 1);
    c->mode = i % 3;
    c->open = (s.flavor >> 5) & 1;
    c->nominal_bitrate_bps = 500000;
    c->data_bitrate_bps = 2000000;
    put(c->control_owner, text_of(static_cast<uint8_t>(s.flavor + 3)));
    put(c->control_phase, text_of(static_cast<uint8_t>(s.flavor + 5)));
    // The expiry grows by 1000 ms per entry. The generation counts down from UINT64_MAX, so the
    // largest 64-bit numbers reach the JSON writer.
    c->control_expires_in_ms = 1000u * static_cast<uint32_t>(i);
    c->config_generation = UINT64_MAX - static_cast<uint64_t>(i);
}

// Writes count_of(flavor, max) entries, never more than max, into out.
int list_channels(void*, ZMCLI_WebChannelInfo* out, int max, int* count, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *count = count_of(s.flavor, max);
    for (int i = 0; i < *count; i++)
        channel_info(s, i, &out[i]);
    return 0;
}

// The slot comes from flavor bits 0-2 (0 to 7), whatever selector was asked for.
int resolve_channel(void*, const char*, int* slot, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *slot = s.flavor & 7;
    return 0;
}

// Fills the result before deciding success, so a failed send still carries the channel, counts and
// error count, plus a reason.
int send_message(void*, const ZMCLI_WebSendRequest* q, ZMCLI_WebSendResult* out, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    // Copies the requested channel back, truncated to the result field if longer.
    put(out->channel, q->channel);
    out->sent = q->count;
    out->received = s.flavor;
    out->errors = UINT64_MAX;
    // A response the bus gave, as the daemon writes it: hex.
    if (s.flavor & 0x20)
        put(out->data_hex, "00FF7e");
    if (!succeeds(s, r)) {
        put(out->reason, text_of(s.flavor));
        return -1;
    }
    return 0;
}

// The slot comes from flavor bits 0-2 and created from bit 5.
int channel_open(void*, const ZMCLI_WebChannelOpenRequest*, ZMCLI_WebChannelOpenResult* out,
                 ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    out->slot = s.flavor & 7;
    out->created = (s.flavor >> 5) & 1;
    return 0;
}

int channel_close(void*, const char*, int32_t* slot, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *slot = s.flavor & 7;
    return 0;
}

int channel_configure(void*, const ZMCLI_WebChannelConfigRequest*, ZMCLI_WebChannelInfo* out,
                      ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    // Answers with the entry of slot flavor & 7, built as in a listing.
    channel_info(s, s.flavor & 7, out);
    return 0;
}

int channel_stats(void*, const char*, ZMCLI_WebChannelStats* out, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *out = ZMCLI_WebChannelStats{};
    out->slot = s.flavor & 7;
    out->bus = 1 + ((s.flavor >> 5) & 1);
    out->hardware_counters_available = (s.flavor >> 6) & 1;
    // Frame and byte counters sit at UINT32_MAX, and the error counters at 255.
    out->rx_frames = out->tx_bytes = UINT32_MAX;
    out->tec = out->rec = 255;
    return 0;
}

// Each task carries the largest 29-bit identifier and 65535 rounds. The type alternates between
// "remote" and "data" by index.
int list_txtasks(void*, const char*, ZMCLI_WebTxTask* out, int max, int* count, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *count = count_of(s.flavor, max);
    for (int i = 0; i < *count; i++) {
        out[i] = ZMCLI_WebTxTask{};
        out[i].task_id = i;
        out[i].message_id = 0x1FFFFFFFu;
        out[i].cycle_ms = 10;
        out[i].rounds = 65535;
        put(out[i].type, i & 1 ? "data" : "remote");
        out[i].length = 64;
    }
    return 0;
}

int add_txtask(void*, const ZMCLI_WebTxTaskAdd*, int* task_id, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *task_id = s.flavor;
    return 0;
}

// Serves both remove slots of the tables group and answers only success or failure.
int remove_entry(void*, const char*, int, ZMCLI_WebHookResult* r) {
    return succeeds(script(), r) ? 0 : -1;
}

int list_routes(void*, const char*, ZMCLI_WebRoute* out, int max, int* count, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *count = count_of(s.flavor, max);
    for (int i = 0; i < *count; i++)
        out[i] = ZMCLI_WebRoute{i, i & 1 ? -1 : i, i + 1, 0x7FF, static_cast<uint32_t>(i)};
    return 0;
}

int add_route(void*, const ZMCLI_WebRouteAdd*, int* route_id, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *route_id = s.flavor;
    return 0;
}

// Used by both logging hooks, so a start and a status query under one script report the same
// status.
void logging_status_of(const ZM_FuzzRouteScript& s, ZMCLI_WebLoggingStatus* st) {
    *st = ZMCLI_WebLoggingStatus{};
    st->active = (s.flavor >> 5) & 1;
    st->channel_mask = 0xFFFFFFFFu;
    put(st->output_path, text_of(s.flavor));
    put(st->format, s.flavor & 1 ? "blf" : "asc");
    st->duration_sec = s.flavor;
    st->message_count = UINT64_MAX;
    put(st->last_error, text_of(static_cast<uint8_t>(s.flavor + 1)));
}

int logging_start(void*, const ZMCLI_WebLoggingStart*, ZMCLI_WebLoggingStatus* st, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    logging_status_of(s, st);
    return 0;
}

int logging_status(void*, ZMCLI_WebLoggingStatus* st, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    logging_status_of(s, st);
    return 0;
}

// An odd flavor gives slot -1. Bit 1 picks a speed of 0.001 or 1e6, two extremes for the number
// writer.
void replay_status_of(const ZM_FuzzRouteScript& s, ZMCLI_WebReplayStatus* st) {
    *st = ZMCLI_WebReplayStatus{};
    st->active = (s.flavor >> 5) & 1;
    st->channel_slot = (s.flavor & 1) ? -1 : 3;
    put(st->file_path, text_of(s.flavor));
    st->speed = (s.flavor & 2) ? 0.001 : 1e6;
    st->loop = (s.flavor >> 6) & 1;
    st->sent = UINT64_MAX;
    put(st->last_error, text_of(static_cast<uint8_t>(s.flavor + 3)));
}

int replay_start(void*, const ZMCLI_WebReplayStart*, ZMCLI_WebReplayStatus* st, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    replay_status_of(s, st);
    return 0;
}

int replay_status(void*, ZMCLI_WebReplayStatus* st, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    replay_status_of(s, st);
    return 0;
}

// The target is the broadcast address, advertise is empty for an odd flavor, and the counters and
// expiry sit at their type maxima.
void gateway_status_of(const ZM_FuzzRouteScript& s, ZMCLI_WebGatewayStatus* st) {
    *st = ZMCLI_WebGatewayStatus{};
    st->running = (s.flavor >> 5) & 1;
    put(st->name, text_of(s.flavor));
    put(st->target, "255.255.255.255");
    put(st->advertise, s.flavor & 1 ? "" : "10.0.0.1");
    put(st->session_owner, text_of(static_cast<uint8_t>(s.flavor + 2)));
    put(st->session_owner_ipv4, "127.0.0.1");
    st->channels = 8;
    st->local_to_remote = st->dropped = UINT64_MAX;
    st->session_claimed = (s.flavor >> 6) & 1;
    st->session_expires_in_ms = UINT32_MAX;
}

int gateway_start(void*, const ZMCLI_WebGatewayStart*, ZMCLI_WebGatewayStatus* st, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    gateway_status_of(s, st);
    return 0;
}

int gateway_status(void*, ZMCLI_WebGatewayStatus* st, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    gateway_status_of(s, st);
    return 0;
}

// Each device's name shifts with its index. The firmware text starts with 4294967295, the largest
// 32-bit value.
int list_devices(void*, ZMCLI_WebDeviceInfo* out, int max, int* count, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    if (!succeeds(s, r))
        return -1;
    *count = count_of(s.flavor, max);
    for (int i = 0; i < *count; i++) {
        out[i] = ZMCLI_WebDeviceInfo{};
        put(out[i].name, text_of(static_cast<uint8_t>(s.flavor + i)));
        put(out[i].serial, text_of(s.flavor));
        put(out[i].uid, text_of(static_cast<uint8_t>(s.flavor + 1)));
        put(out[i].firmware, "4294967295.1.2.3");
        put(out[i].cid, "FFFF");
        out[i].channel_count = i;
    }
    return 0;
}

// Answers only success or failure, whatever device was named.
int find_device(void*, const char*, ZMCLI_WebHookResult* r) {
    return succeeds(script(), r) ? 0 : -1;
}

// Runs on a job worker, without the command lock (as the daemon's does).
int firmware_check(void*, const ZMCLI_WebFirmwareCheckRequest* q, ZMCLI_WebFirmwareCheckResult* out,
                   ZMCLI_WebHookResult* r) {
    // The script is read once at the start, so a script set by a later input does not change this
    // job.
    const ZM_FuzzRouteScript s = script();
    // A slow release lookup: it runs until web stop cancels it (or 2 s).
    if (s.outcome & 0x20)
        for (int i = 0; i < 400 && !(q->cancel && q->cancel->load()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Checked after the wait as well, so a cancel that came before or during it fails without
    // filling out. A null cancel pointer counts as never cancelled.
    if (q->cancel && q->cancel->load())
        return -1;
    if (!succeeds(s, r))
        return -1;
    put(out->device, text_of(s.flavor));
    put(out->uid, text_of(static_cast<uint8_t>(s.flavor + 1)));
    put(out->cid, "0A0B");
    put(out->current_version, "1.0.0.0");
    put(out->latest_version, text_of(static_cast<uint8_t>(s.flavor + 2)));
    put(out->state, "update_available");
    out->update_available = (s.flavor >> 5) & 1;
    // These two are pointers, not copies. They point at the static texts of text_of, which outlive
    // the call.
    out->changelist_url = text_of(static_cast<uint8_t>(s.flavor + 3));
    out->release_notes = text_of(static_cast<uint8_t>(s.flavor + 4));
    return 0;
}

// The service's own JSON: an ok document, or its error envelope, sized to
// the route's buffer. Without one the route answers from the result.
int service_reply(const ZM_FuzzRouteScript& s, const char* echo, ZMCLI_WebJsonReply* reply, ZMCLI_WebHookResult* r) {
    // Decided once, so the JSON document and the hook result always agree.
    const bool ok = succeeds(s, r);
    // With flavor bit 7 no document is written, and the route must build its answer from the hook
    // result alone.
    if (s.flavor & 0x80)
        return ok ? 0 : -1;
    ZMCLI_JsonWriter w;
    // If the document grows past reply->capacity, zmcli_json_writer_ok fails below and nothing is
    // copied into reply.
    zmcli_json_writer_init(&w, 256, reply->capacity);
    if (ok) {
        zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"echo\":");
        zmcli_json_writer_string(&w, echo);
        zmcli_json_writer_char(&w, '}');
    } else {
        zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"error\":{\"code\":\"service_failed\",\"message\":");
        zmcli_json_writer_string(&w, text_of(s.flavor));
        zmcli_json_writer_raw(&w, ",\"details\":{},\"retryable\":false}}");
    }
    if (zmcli_json_writer_ok(&w)) {
        reply->length = zmcli_json_writer_length(&w);
        std::memcpy(reply->text, zmcli_json_writer_data(&w), reply->length);
        // With flavor bit 6 the reply also carries its own status, 201 or 422, but only when the
        // document fitted.
        if (s.flavor & 0x40)
            reply->status = ok ? 201 : 422;
    }
    zmcli_json_writer_free(&w);
    return ok ? 0 : -1;
}

int execute_xcp(void*, const ZMCLI_WebXcpRequest* q, ZMCLI_WebJsonReply* reply, ZMCLI_WebHookResult* r) {
    // The echoed text is the second-to-last argument, or empty when there are fewer than two.
    return service_reply(script(), q->argc > 1 ? q->argv[q->argc - 2] : "", reply, r);
}

// The daemon's conversion of every request the route passes, which must
// carry each text whole; with outcome bit 6 the same texts also go through
// the real Modbus service as a poll status or value request (service state
// only, no endpoint is reached), and its answer must be one of the table's.
int execute_modbus(void*, const ZMCLI_WebModbusRequest* q, ZMCLI_WebJsonReply* reply, ZMCLI_WebHookResult* r) {
    const ZM_FuzzRouteScript s = script();
    auto typed = std::make_unique<ZMCLI_ModbusTypedRequest>();
    // The conversion must succeed and keep values, job, host and the on_change flag unchanged. Any
    // loss aborts, and the fuzzer records that input.
    if (!daemon_web_modbus_typed(q, "/fuzz/project", typed.get()) || std::strcmp(typed->values, q->values) != 0 ||
        std::strcmp(typed->job, q->job) != 0 || std::strcmp(typed->host, q->host) != 0 ||
        typed->on_change != (q->on_change ? 1 : 0))
        std::abort();
    if (s.outcome & 0x40) {
        // flavor % 3 picks one of the three operations that start at ZMCLI_MODBUS_OP_POLL_STATUS.
        typed->operation = ZMCLI_MODBUS_OP_POLL_STATUS + s.flavor % 3;
        auto result = std::make_unique<ZMCLI_ModbusTypedResult>();
        const int rc = zmcli_modbus_service_execute(typed.get(), result.get());
        // strnlen stops at the buffer's end. n equal to the buffer size means the reply has no
        // terminator.
        const std::size_t n = strnlen(result->reply, sizeof result->reply);
        static const int kStatuses[] = {200, 400, 404, 409, 422, 502, 503, 504};
        // Aborts on a failed call, an empty or unterminated reply, a status outside the table, or
        // rc 0 paired with a status other than 200, or the reverse.
        if (rc < 0 || n == 0 || n == sizeof result->reply ||
            std::find(std::begin(kStatuses), std::end(kStatuses), result->http_status) == std::end(kStatuses) ||
            (rc == 0) != (result->http_status == 200))
            std::abort();
    }
    return service_reply(s, q->values, reply, r);
}

// Reports the process's own uid for any peer and accepts it.
bool same_user(int, unsigned* uid) {
    *uid = static_cast<unsigned>(::getuid());
    return true;
}

} // namespace

// Taken under the same lock the hooks copy under, so a job worker reads either the old script or
// the new one, never a mix.
void zm_fuzz_routes_script(ZM_FuzzRouteScript s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_script = s;
}

// Fills every group. The third services slot is left null.
ZMCLI_WebBackend zm_fuzz_routes_backend() {
    ZMCLI_WebBackend b{};
    b.list_channels = list_channels;
    b.resolve_channel = resolve_channel;
    b.send_message = send_message;
    b.channels = {channel_open, channel_close, channel_configure, channel_stats};
    // remove_entry fills both remove slots.
    b.tables = {list_txtasks, add_txtask, remove_entry, list_routes, add_route, remove_entry};
    // logging_status fills both the second and third logging slots, and replay_status the last two
    // replay slots.
    b.host_jobs = {logging_start, logging_status, logging_status, replay_start, replay_status, replay_status};
    b.gateway = {gateway_status, gateway_start, gateway_status};
    b.devices = {list_devices, find_device, firmware_check};
    b.services = {execute_xcp, execute_modbus, nullptr};
    b.peer_allowed = same_user;
    return b;
}
