// The daemon's Web hooks for the transmit task and route tables: the typed
// table operations of the core, behind the local control check, with the
// slot's configuration committed after a change.
#include "daemon/services/web/zmcli_web_daemon_internal.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Largest 29-bit extended CAN identifier; add_route refuses a message_id above it before taking
// the command lock.
constexpr uint32_t kExtendedIdMax = 0x1FFFFFFF;
// Task type used when the request names none; on LIN any other type makes the slave response
// timed.
constexpr uint8_t kFixedTask = 1;
// Rounds given to a LIN response whose rounds are absent or zero.
constexpr uint16_t kUnlimitedRounds = 0xFFFF;

// Sets the Web result and returns -1, so each refusal is a single return statement.
int fail(ZMCLI_WebHookResult* r, int status, const char* code, const char* message) {
    set_result(r, status, code, message);
    return -1;
}

int channel_not_found(ZMCLI_WebHookResult* r) {
    return fail(r, 404, "channel_not_found", "channel selector is not open in the daemon");
}

// A table operation's failure that no field check of the hook caught.
int table_failure(const DaemonTableResult& t, const char* write_code, ZMCLI_WebHookResult* r) {
    switch (t.outcome) {
    case DaemonTableOutcome::NotOpen:
        return channel_not_found(r);
    case DaemonTableOutcome::WriteFailed:
        return fail(r, 503, write_code, t.error.c_str());
    default:
        return fail(r, 500, "table_operation_failed", t.error.c_str());
    }
}

// The count is zeroed first so a refusal reports no entries. The list is read under the command
// lock and copied out after releasing it.
int list_txtasks(void*, const char* channel, ZMCLI_WebTxTask* out, int max, int* count, ZMCLI_WebHookResult* r) {
    *count = 0;
    DaemonTxTaskListResult t;
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        if (resolve_locked(channel) < 0) return channel_not_found(r);
        if (daemon_txtask_list(std::string(channel), true, &t) != 0)
            return table_failure(t, "zmapi_txtask_read_failed", r);
    }
    // The whole list must fit: with 10 tasks and max 8 nothing is copied and the answer is 500.
    if (static_cast<int>(t.tasks.size()) > max)
        return fail(r, 500, "txtask_capacity_failed", "TX task response capacity is too small");
    for (const DaemonTxTaskEntry& e : t.tasks) {
        ZMCLI_WebTxTask& o = out[(*count)++];
        o = ZMCLI_WebTxTask{};
        o.task_id = e.index;
        o.message_id = e.id;
        o.flags = e.flags;
        o.cycle_ms = e.cycle_ms;
        o.rounds = static_cast<int32_t>(e.rounds);
        o.delay_ms = e.delay_ms;
        std::snprintf(o.type, sizeof o.type, "%s", e.type_name.c_str());
        // Data longer than the Web entry's buffer is cut to its size.
        o.length = static_cast<uint32_t>(std::min<std::size_t>(e.data.size(), sizeof o.data));
        std::memcpy(o.data, e.data.data(), o.length);
    }
    return 0;
}

// The type is parsed before the lock, so an unknown name is refused without touching the daemon.
int add_txtask(void*, const ZMCLI_WebTxTaskAdd* q, int* task_id, ZMCLI_WebHookResult* r) {
    static const char kLin[] = "LIN TX task must be a valid slave response";
    static const char kInvalid[] = "TX task fields or capacity are invalid";
    uint8_t type = kFixedTask;
    if (q->type[0] && !daemon_txtask_type(q->type, &type))
        return fail(r, 400, "invalid_txtask_type", "unknown TX task type");
    DaemonTxTaskAddRequest req;
    req.channel = std::string(q->channel);
    req.id_given = true;
    if (q->checksum[0]) req.checksum = std::string(q->checksum);
    // A unique_lock, not a guard, because the LIN path releases it around the add.
    std::unique_lock<std::mutex> lk(daemon_command_mutex());
    const int slot = resolve_locked(q->channel);
    if (slot < 0) return channel_not_found(r);
    // web_local_control fills r itself when it refuses.
    if (!web_local_control(slot, r)) return -1;
    const DaemonSlot& s = daemon_slots()[slot];
    // Bus value 2 takes the LIN slave-response path; any other bus is built as a CAN task.
    const bool lin = s.bus == 2;
    if (lin) {
        // A slave response: answered when its header comes, so no timing.
        if (s.mode != ZM_LIN_MODE_SLAVE || q->message_id > 0x3F || (q->has_data && q->length > 8) ||
            (q->has_rounds && q->rounds > 0xFFFF))
            return fail(r, 400, "invalid_lin_response_task", kLin);
        req.lin_id = static_cast<int>(q->message_id);
        // Length is 0 without data, so the memcpy copies nothing; the check above keeps it at most
        // 8.
        req.lin_length = q->has_data ? static_cast<int>(q->length) : 0;
        std::memcpy(req.lin_data, q->data, static_cast<std::size_t>(req.lin_length));
        // Timed when a nonzero cycle or delay is given or the type is not fixed; for example cycle
        // 0, delay 0 and no type gives an untimed response.
        req.lin_timed = (q->has_cycle && q->cycle_ms != 0) || (q->has_delay && q->delay_ms != 0) ||
                        type != kFixedTask;
        // Absent or zero rounds become 0xFFFF; rounds 5 stays 5.
        req.lin_rounds = !q->has_rounds || q->rounds == 0 ? kUnlimitedRounds : static_cast<long>(q->rounds);
    } else {
        DaemonTxTaskValues v;
        if (q->type[0]) v.type = std::string(q->type);
        // CAN flags must fit one byte: 0x100 is refused.
        if (q->has_flags && q->flags > 0xFF) return fail(r, 400, "invalid_txtask", kInvalid);
        v.flags = static_cast<uint32_t>(q->flags);
        v.id = q->message_id;
        if (q->has_cycle) v.cycle_ms = q->cycle_ms;
        if (q->has_delay) v.delay_ms = q->delay_ms;
        if (q->has_rounds) v.rounds = q->rounds;
        if (q->has_data) v.data = std::vector<uint8_t>(q->data, q->data + std::min<uint32_t>(q->length, sizeof q->data));
        // Each value error of the record builder maps to its own 400 code.
        switch (daemon_txtask_can_record(v, &req.can_task)) {
        case DaemonTxTaskValueError::None:
            break;
        case DaemonTxTaskValueError::Type:
            return fail(r, 400, "invalid_txtask_type", "unknown TX task type");
        case DaemonTxTaskValueError::Identifier:
            return fail(r, 400, "invalid_can_txtask", "CAN TX task identifier is invalid");
        case DaemonTxTaskValueError::Fields:
            return fail(r, 400, "invalid_txtask", kInvalid);
        }
    }
    DaemonTxTaskAddResult t;
    // Arming slave responses is a write per response: the operation takes
    // the lock for each itself.
    if (lin) lk.unlock();
    // The second argument is !lin, matching whether the command lock is held at this call.
    const int rc = daemon_txtask_add(req, !lin, &t);
    // Relocked so the configuration commit and the unique_lock's release happen under the lock.
    if (lin) lk.lock();
    // The configuration is committed on success and also after an arm failure, but only when the
    // result's slot equals its channel.
    if (t.slot >= 0 && (rc == 0 || t.outcome == DaemonTableOutcome::ArmFailed) && t.slot == t.channel)
        daemon_commit_slot_configuration(t.slot);
    if (rc == 0) {
        *task_id = t.index;
        return 0;
    }
    // A full table and a refused task are 400 (fields or capacity); an arm failure is 500 with the
    // core's text.
    switch (t.outcome) {
    case DaemonTableOutcome::Full:
        return fail(r, 400, "invalid_txtask", kInvalid);
    case DaemonTableOutcome::Refused:
        return lin ? fail(r, 400, "invalid_lin_response_task", kLin) : fail(r, 400, "invalid_txtask", kInvalid);
    case DaemonTableOutcome::ArmFailed:
        return fail(r, 500, "lin_response_arm_failed", t.error.c_str());
    default:
        return table_failure(t, "zmapi_txtask_write_failed", r);
    }
}

// require_in_use makes an unused task id a NotFound, answered 404.
int remove_txtask(void*, const char* channel, int task_id, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    const int slot = resolve_locked(channel);
    if (slot < 0) return channel_not_found(r);
    if (!web_local_control(slot, r)) return -1;
    DaemonTxTaskRemoveRequest req;
    req.channel = std::string(channel);
    req.task_id = task_id;
    req.require_in_use = true;
    DaemonTableResult t;
    if (daemon_txtask_remove(req, true, &t) != 0) {
        if (t.outcome == DaemonTableOutcome::NotFound)
            return fail(r, 404, "txtask_not_found", "TX task id does not exist");
        return table_failure(t, "zmapi_txtask_write_failed", r);
    }
    if (t.slot == t.channel) daemon_commit_slot_configuration(t.slot);
    return 0;
}

// Same shape as list_txtasks: read under the lock, checked against max, copied after.
int list_routes(void*, const char* channel, ZMCLI_WebRoute* out, int max, int* count, ZMCLI_WebHookResult* r) {
    *count = 0;
    DaemonRouteListResult t;
    {
        std::lock_guard<std::mutex> lk(daemon_command_mutex());
        const int slot = resolve_locked(channel);
        if (slot < 0) return channel_not_found(r);
        // The slot itself (the list takes a number as a closed slot's).
        if (daemon_route_list(std::string(channel), true, &t) != 0 || t.slot != slot)
            return channel_not_found(r);
    }
    if (static_cast<int>(t.routes.size()) > max)
        return fail(r, 500, "route_capacity_failed", "route response capacity is too small");
    // Fields are copied in the Web struct's order: index, source, target, mask, value.
    for (const DaemonRouteEntry& e : t.routes)
        out[(*count)++] = ZMCLI_WebRoute{e.index, e.source, e.target, e.id_mask, e.id_value};
    return 0;
}

// Both source and target must resolve and be under local control; one 404 covers either missing.
int add_route(void*, const ZMCLI_WebRouteAdd* q, int* route_id, ZMCLI_WebHookResult* r) {
    static const char kInvalid[] = "route identifier or hardware capacity is invalid";
    if (q->has_message_id && q->message_id > kExtendedIdMax) return fail(r, 400, "invalid_route", kInvalid);
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    const int src = resolve_locked(q->source);
    const int dst = resolve_locked(q->target);
    if (src < 0 || dst < 0) return fail(r, 404, "channel_not_found", "route source and target must both be open");
    // Frames the route forwards leave on the target: both must be ours.
    if (!web_local_control(src, r) || !web_local_control(dst, r)) return -1;
    ZMCLI_RouteArgs a;
    a.src = q->source;
    a.dst = q->target;
    // Without has_message_id the id is still copied, but has_id is false.
    a.has_id = q->has_message_id != 0;
    a.id = static_cast<uint32_t>(q->message_id);
    DaemonRouteAddResult t;
    if (daemon_route_add(a, true, &t) != 0) {
        switch (t.outcome) {
        // The core's cross-device refusal becomes a 400 of its own.
        case DaemonTableOutcome::CrossDevice:
            return fail(r, 400, "cross_device_route", "hardware routes require source and target ports on one device");
        case DaemonTableOutcome::Full:
            return fail(r, 400, "invalid_route", kInvalid);
        case DaemonTableOutcome::NotOpen:
            return fail(r, 404, "channel_not_found", "route source and target must both be open");
        default:
            return table_failure(t, "zmapi_route_write_failed", r);
        }
    }
    if (t.slot == t.channel) daemon_commit_slot_configuration(t.slot);
    *route_id = t.index;
    return 0;
}

int remove_route(void*, const char* channel, int route_id, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    const int slot = resolve_locked(channel);
    if (slot < 0) return channel_not_found(r);
    if (!web_local_control(slot, r)) return -1;
    DaemonRouteRemoveRequest req;
    // The route is named by its source channel and its index.
    req.args.src = channel;
    req.index = route_id;
    DaemonRouteRemoveResult t;
    if (daemon_route_remove(req, true, &t) != 0) {
        if (t.outcome == DaemonTableOutcome::NotFound) return fail(r, 404, "route_not_found", "route id does not exist");
        return table_failure(t, "zmapi_route_write_failed", r);
    }
    if (t.slot == t.channel) daemon_commit_slot_configuration(t.slot);
    return 0;
}

} // namespace

// Installs the six table hooks on the backend.
void daemon_web_hooks_tables(ZMCLI_WebBackend* b) {
    b->tables.list_txtasks = list_txtasks;
    b->tables.add_txtask = add_txtask;
    b->tables.remove_txtask = remove_txtask;
    b->tables.list_routes = list_routes;
    b->tables.add_route = add_route;
    b->tables.remove_route = remove_route;
}
