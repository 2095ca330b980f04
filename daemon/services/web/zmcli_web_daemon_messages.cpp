// The daemon's side of POST /api/v1/messages: the send goes through the
// daemon's own message send (daemon_message_send), so the Web path has the
// checks, the frame rules and the lock discipline of `message send`; only
// the answer differs (a code per refusal instead of the command's text).
#include "daemon/services/web/zmcli_web_daemon_internal.h"

#include "base/zmcli_text.h"
#include "daemon/core/zmcli_daemon_core.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// The numeric flag bits as the flag words the frame rules read.
std::string flag_words(uint32_t flags) {
    static const char* const kWords[] = {"ide", "rtr", "brs", "fdf", "esi"};
    std::string out;
    for (int i = 0; i < 5; i++)
        if (flags & (1u << i)) {
            if (!out.empty())
                out += '+';
            out += kWords[i];
        }
    return out;
}

// A refused or failed send as the Web answers it; the daemon's own text
// goes to out->reason.
void send_failure(const DaemonMessageSendResult& res, ZMCLI_WebSendResult* out, ZMCLI_WebHookResult* r) {
    std::snprintf(out->reason, sizeof out->reason, "%s", res.error.c_str());
    switch (res.outcome) {
    case DaemonSendOutcome::NotOpen:
        out->reason[0] = '\0';
        set_result(r, 404, "channel_not_found", "channel selector is not open in the daemon");
        return;
    case DaemonSendOutcome::WriteFailed:
        set_result(r, 500, "zmapi_write_failed", "the device refused or did not confirm a frame");
        return;
    case DaemonSendOutcome::LinErrors: {
        char text[160];
        std::snprintf(text, sizeof text, "LIN transfer ended with %u error(s) (%u sent, %u received)",
                      res.lin_totals.errors, res.lin_totals.sent, res.lin_totals.received);
        set_result(r, 500, "lin_transfer_failed", text);
        if (!out->reason[0])
            std::snprintf(out->reason, sizeof out->reason, "%s", text);
        return;
    }
    case DaemonSendOutcome::Stopped:
    case DaemonSendOutcome::Interrupted:
        set_result(r, 503, "message_send_failed", "message send stopped before the series ended");
        return;
    case DaemonSendOutcome::Sent:
    case DaemonSendOutcome::Refused:
        break;
    }
    switch (res.refusal) {
    case DaemonSendRefusal::CanFrame:
        set_result(r, 400, "invalid_can_message", "invalid CAN id, payload length, or remote-frame payload");
        return;
    case DaemonSendRefusal::LinRequest:
        set_result(r, 400, "invalid_lin_message", "LIN send requires an open master and valid id/type/payload");
        return;
    case DaemonSendRefusal::LinPayload:
        set_result(r, 400, "invalid_lin_payload", "master-read and sync-break cannot include payload data");
        return;
    case DaemonSendRefusal::LinBroker:
        set_result(r, 503, "rx_broker_unavailable", "the channel has no receive broker for LIN responses");
        return;
    case DaemonSendRefusal::Bounds:
        set_result(r, 400, "invalid_argument", "message requires channel, uint32 id, and optional bytes");
        return;
    case DaemonSendRefusal::OutOfMemory:
    case DaemonSendRefusal::None:
        break;
    }
    set_result(r, 500, "message_send_failed", "message send failed");
}

// Resolves under the command lock, then leaves the lock to the core, which
// takes it again only to lease the slot: a series or a LIN exchange never
// runs under it.
int hook_send_message(void*, const ZMCLI_WebSendRequest* q, ZMCLI_WebSendResult* out, ZMCLI_WebHookResult* r) {
    int slot;
    uint8_t bus;
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        slot = resolve_locked(q->channel);
        bus = slot >= 0 ? daemon_slots()[slot].bus : 0;
    }
    std::snprintf(out->channel, sizeof out->channel, "%s", q->channel);
    if (slot < 0) {
        set_result(r, 404, "channel_not_found", "channel selector is not open in the daemon");
        return -1;
    }
    // Slots of other buses (none today) have no frame rules here.
    if (bus != 0 && bus != ZMCLI_BUS_CAN && bus != ZMCLI_BUS_LIN) {
        set_result(r, 400, "unsupported_bus", "channel bus type does not support message send");
        return -1;
    }
    DaemonMessageSendRequest send;
    send.channel = q->channel;
    send.id_given = true;
    send.id = q->id;
    if (q->has_data)
        send.payload.assign(q->data, q->data + (q->length < 64 ? q->length : 64));
    if (q->has_flags)
        send.flags = flag_words(q->flags);
    if (q->type[0])
        send.type = q->type;
    if (q->checksum[0])
        send.checksum = q->checksum;
    send.dlc_given = q->dlc >= 0;
    send.dlc = q->dlc;
    send.count = q->count;
    send.cycle_ms = q->cycle_ms;
    send.timeout_ms = q->timeout_ms;
    send.lin_cursor = "web-lin-transaction";
    DaemonMessageSendResult res;
    if (daemon_message_send(send, false, &res) != 0) {
        send_failure(res, out, r);
        return -1;
    }
    out->sent = static_cast<uint64_t>(res.sent);
    if (res.lin) {
        out->received = res.lin_totals.received;
        out->errors = res.lin_totals.errors;
        for (uint32_t i = res.lin_totals.result_count; i-- > 0;) {
            if (i >= res.lin_results.size() || !res.lin_results[i].has_frame)
                continue;
            const ZM_LinMessageTypeDef& m = res.lin_results[i].frame.payload.lin;
            const unsigned n = m.ctrl & 0x0Fu;
            std::string hex;
            zmcli_append_hex(hex, m.data, n > 8 ? 8 : static_cast<int>(n), nullptr);
            std::snprintf(out->data_hex, sizeof out->data_hex, "%s", hex.c_str());
            break;
        }
    }
    return 0;
}

} // namespace

void daemon_web_hooks_messages(ZMCLI_WebBackend* b) { b->send_message = hook_send_message; }
