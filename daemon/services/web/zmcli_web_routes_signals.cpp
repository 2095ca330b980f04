// Decoded signals (/api/v1/signals): the plans, the latest sample of a
// signal and pages of its history, all answered from the signal service
// under the one signal lock; and that service's life and pump inside the Web
// service. The stream is zmcli_web_stream_signals.cpp.
#include "daemon/services/web/zmcli_web_internal.h"

#include "commands/db/zmcli_database.h"
#include "daemon/services/signals/zmcli_signal_service.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zm::web::detail {

// Shared by the routes, the pump and the streams. The service pointer, the pumped counter and
// every service call are used only under mu, and cv wakes streams after a pump, a wake or a plan
// removal.
SignalState g_signals;

namespace {

// Sent for missing plan fields, and also for a database selector that is neither a registered name
// nor a usable path.
const char kPlanBad[] = "signal plan requires channel, database, and message strings";
const char kNoSignal[] = "signal plan or signal does not exist";
// At most this many records are pumped per call. A call that takes all 512 reports that more may
// be waiting.
constexpr int kPumpRecords = 512;
// A history page holds 1000 samples at most and 100 when no limit is given.
constexpr std::size_t kPageMax = 1000;
constexpr std::size_t kPageDefault = 100;

// Length of the UTF-8 sequence at p (1..4), 0 when it is none.
std::size_t utf8_length(const unsigned char* p) {
    // Checks the lead byte, each continuation byte, and the decoded code point. For example, C3 A9
    // decodes to 0xE9, which is at least 0x80, so the length is 2. C0 80 decodes to 0, below the
    // minimum, so it is an overlong form and gives 0.
    const unsigned char b = p[0];
    std::size_t n;
    unsigned min;
    unsigned cp;
    if (b < 0x80)
        return 1;
    if ((b & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = b & 0x07;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0; // also stops at the terminating NUL
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, code points past U+10FFFF and UTF-16 surrogate halves are not valid UTF-8,
    // so they give 0 and their bytes are re-encoded one by one.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Names and units come from DBC files, often written in Latin-1: a byte that
// starts no valid UTF-8 sequence is taken as the Latin-1 character it is, so
// the answer stays valid JSON.
void signal_json_text(ZMCLI_JsonWriter* w, const char* text) {
    std::string clean;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const std::size_t n = utf8_length(p);
        if (n) {
            clean.append(reinterpret_cast<const char*>(p), n);
            p += n;
            continue;
        }
        // A stray byte is re-encoded as the two-byte UTF-8 form of the same Latin-1 code point:
        // 0xE9 becomes 0xC3 0xA9. Bytes below 0x80 never reach this point, because they always
        // have length 1.
        clean += static_cast<char>(0xC0 | (*p >> 6));
        clean += static_cast<char>(0x80 | (*p & 0x3F));
        p++;
    }
    zmcli_json_writer_string(w, clean.c_str());
}

// A physical value; JSON has no word for what is not finite.
void json_value(ZMCLI_JsonWriter* w, double v) {
    // %.17g gives enough digits for a double to be read back exactly. NaN and infinities become
    // null.
    if (std::isfinite(v))
        zmcli_json_writer_printf(w, "%.17g", v);
    else
        zmcli_json_writer_raw(w, "null");
}

void sample_json(ZMCLI_JsonWriter* w, const ZMCLI_SignalSample& s) {
    zmcli_json_writer_raw(w, "{\"signal\":");
    signal_json_text(w, s.signal);
    zmcli_json_writer_raw(w, ",\"unit\":");
    signal_json_text(w, s.unit);
    zmcli_json_writer_raw(w, ",\"value\":");
    json_value(w, s.value);
    // The quality name is written through %s without escaping, next to the numeric sequence, frame
    // sequence and timestamp fields.
    zmcli_json_writer_printf(w, ",\"raw\":%llu,\"sequence\":%llu,\"frame_sequence\":%llu,\"timestamp_us\":%llu,"
                                "\"quality\":\"%s\"}",
                             static_cast<unsigned long long>(s.raw), static_cast<unsigned long long>(s.sequence),
                             static_cast<unsigned long long>(s.frame_sequence),
                             static_cast<unsigned long long>(s.timestamp), zmcli_signal_quality_name(s.quality));
}

// A required query parameter of at most max_len bytes, not empty.
bool query_required(const ZMCLI_WebRequest& req, const char* name, std::string* out, std::size_t max_len) {
    // Gives false when the parameter is absent, rejected by query_text under max_len, or present
    // but empty.
    return query_text(req, name, out, max_len) && !out->empty();
}

// The "plan" and "signal" queries (signal optional when not required);
// false once answered.
bool plan_and_signal(int fd, const ZMCLI_WebRequest& req, bool signal_required, std::string* plan,
                     std::string* signal) {
    char probe[4];
    // The error is sent first and false returned through the comma operator, so callers only
    // return 0 and must not answer again.
    if (!query_required(req, "plan", plan, 255))
        return api_error(fd, 400, "signal_selector_required", "plan and signal query parameters are required",
                         false, "plan"),
               false;
    // web_query_get is called with the small probe buffer only to ask whether signal is present.
    // When it is present or required, it must be non-empty and at most 255 bytes.
    const bool given = web_query_get(req.query, "signal", probe, sizeof probe) || signal_required;
    if (given && !query_required(req, "signal", signal, 255))
        return api_error(fd, 400, "signal_selector_required", "plan and signal query parameters are required",
                         false, "signal"),
               false;
    return true;
}

// Where a plan's database comes from: a registered name as it stands, any
// other selector is a file the client named and stays inside the daemon's
// directory. Answers and returns false on a refusal.
bool plan_database(int fd, const std::string& selector, std::string* database) {
    // A selector that is a valid database name is first tried as a registered resource. Only
    // otherwise is it treated as a file path.
    if (zmcli_database_name_valid(selector.c_str())) {
        ZMCLI_DatabaseResourceInfo info{};
        // A registered name is kept even when its lookup fails with an error other than "database
        // resource was not found", so the service can report that error when the plan is added.
        char error[600] = "";
        // Registered, even when its file is now unreadable: the service
        // then says why.
        if (zmcli_database_resource_info(selector.c_str(), &info, error, sizeof error) == 0 ||
            (error[0] && std::strcmp(error, "database resource was not found") != 0)) {
            *database = selector;
            return true;
        }
    }
    std::string resolved;
    // confine_input resolves the path against the daemon's directory, and each refusal has its own
    // status: 403 outside, 404 missing, 422 not a regular file. Invalid falls through to the 400
    // below.
    switch (confine_input(selector, &resolved)) {
    case Confine::Ok:
        *database = resolved;
        return true;
    case Confine::Forbidden:
        api_error(fd, 403, "database_path_forbidden",
                  "database file must remain inside the ZMCLI project working directory", false, "database");
        return false;
    case Confine::NotFound:
        api_error(fd, 404, "database_not_found", "database resource or file was not found", false, "database");
        return false;
    case Confine::NotRegular:
        api_error(fd, 422, "database_file_not_regular", "database file must be a regular file", false, "database");
        return false;
    case Confine::Invalid:
        break;
    }
    api_error(fd, 400, "invalid_request", kPlanBad, false, "database");
    return false;
}

} // namespace

// ---- the service's life -------------------------------------------------------

bool signals_start() {
    // The service is replaced under the lock and the pumped counter is reset. The caller is told
    // only whether a service now exists.
    std::lock_guard<std::mutex> lk(g_signals.mu);
    g_signals.service = zmcli_signal_service_create();
    g_signals.pumped = 0;
    return g_signals.service != nullptr;
}

void signals_stop() {
    std::lock_guard<std::mutex> lk(g_signals.mu);
    // The pointer is cleared under the same lock, so routes that run afterwards see no service and
    // answer 503 or 404 instead of touching a destroyed one.
    zmcli_signal_service_destroy(g_signals.service);
    g_signals.service = nullptr;
}

// Returns true only when a full batch of kPumpRecords was taken, so the caller can pump again at
// once. It returns false with no service, no plans or a short batch.
bool signals_pump() {
    int taken = 0;
    {
        std::lock_guard<std::mutex> lk(g_signals.mu);
        if (!g_signals.service || zmcli_signal_service_plan_count(g_signals.service) == 0)
            return false;
        int detached = 0;
        // A failed read leaves the others' samples made: they are still sent.
        zmcli_signal_service_pump(g_signals.service, 0, kPumpRecords, &taken, &detached);
        // pumped changes under the lock before streams are woken, so a stream waiting on cv can
        // compare it against its last value and see the new data.
        if (taken > 0)
            g_signals.pumped++;
    }
    // The notify is outside the lock, so woken streams do not block at once on mu still held here.
    if (taken > 0)
        g_signals.cv.notify_all();
    return taken >= kPumpRecords;
}

// Bumps pumped and wakes every waiting stream without pumping anything, making them look at the
// service again.
void signals_wake() {
    {
        std::lock_guard<std::mutex> lk(g_signals.mu);
        g_signals.pumped++;
    }
    g_signals.cv.notify_all();
}

// ---- routes -------------------------------------------------------------------

int route_signals(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, 8u << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"plans\":[");
    {
        std::lock_guard<std::mutex> lk(g_signals.mu);
        // With no service the list is empty, and the answer is still 200.
        const std::size_t n = g_signals.service ? zmcli_signal_service_plan_count(g_signals.service) : 0;
        for (std::size_t i = 0; i < n; i++) {
            ZMCLI_SignalPlanStats s{};
            // Listing stops at the first index the service refuses, so the array may hold fewer
            // plans than the count.
            if (zmcli_signal_service_plan_at(g_signals.service, i, &s) != 0)
                break;
            if (i)
                zmcli_json_writer_char(&w, ',');
            zmcli_json_writer_raw(&w, "{\"plan_id\":");
            signal_json_text(&w, s.plan_id);
            zmcli_json_writer_raw(&w, ",\"database\":");
            signal_json_text(&w, s.database);
            zmcli_json_writer_raw(&w, ",\"revision\":");
            signal_json_text(&w, s.revision);
            zmcli_json_writer_raw(&w, ",\"message\":");
            signal_json_text(&w, s.message);
            zmcli_json_writer_printf(
                &w,
                ",\"message_id\":%u,\"channel\":%d,\"signal_count\":%llu,\"decoded_frames\":%llu,"
                "\"decode_errors\":%llu,\"frame_gaps\":%llu,\"generation\":%llu,\"history_capacity\":%u,"
                "\"oldest_available\":%llu,\"newest_available\":%llu}",
                s.message_id, s.slot, static_cast<unsigned long long>(s.signal_count),
                static_cast<unsigned long long>(s.decoded_frames), static_cast<unsigned long long>(s.decode_errors),
                static_cast<unsigned long long>(s.frame_gaps), static_cast<unsigned long long>(s.generation),
                s.history_capacity, static_cast<unsigned long long>(s.oldest_available),
                static_cast<unsigned long long>(s.newest_available));
        }
    }
    zmcli_json_writer_raw(&w, "]}");
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int route_signal_plan_create(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    JsonBody body;
    if (!body.parse(req.body))
        return api_error(fd, 400, "invalid_request", kPlanBad);
    std::string channel, selector, message;
    // Each of channel, database and message must be a non-empty string of at most 1023 bytes. The
    // first one that fails is named in the error.
    for (auto [name, out] : {std::pair<const char*, std::string*>{"channel", &channel}, {"database", &selector},
                             {"message", &message}})
        if (body.str(name, out, 1023) != JsonBody::Ok || out->empty())
            return api_error(fd, 400, "invalid_request", kPlanBad, false, name);
    uint64_t capacity = 0;
    // history_capacity is optional. When absent, 0 is passed to the service; when present, it must
    // lie in 16..100000 or the answer is 400.
    if (body.has("history_capacity") &&
        body.u64("history_capacity", &capacity, 16, 100000) != JsonBody::Ok)
        return api_error(fd, 400, "invalid_history_capacity", "history_capacity must be 16..100000", false,
                         "history_capacity");

    // The daemon's hook takes the command lock: never under the signal lock.
    int slot = -1;
    ZMCLI_WebHookResult r{};
    // The channel is resolved before the signal lock is taken. A failure with status 0 or 404
    // counts as an unopened channel, and any other status is answered by hook_error_or.
    if (g.backend.resolve_channel(g.backend.context, channel.c_str(), &slot, &r) != 0 || slot < 0) {
        if (r.status == 0 || r.status == 404)
            return api_error(fd, 404, "channel_not_found", "channel selector is not open in the daemon", false,
                             "channel");
        return hook_error_or(fd, r, 500, "channel_resolve_failed", "channel selector could not be resolved");
    }
    std::string database;
    // plan_database has already answered its refusal, so only 0 is returned here.
    if (!plan_database(fd, selector, &database))
        return 0;

    char plan_id[64] = "";
    char error[512] = "";
    int rc;
    bool created = false;
    {
        std::lock_guard<std::mutex> lk(g_signals.mu);
        // Returning here releases the lock with the lock_guard, and the 503 is marked retryable.
        if (!g_signals.service)
            return api_error(fd, 503, "signal_service_unavailable", "signal service is not running", true);
        // created is judged by the plan count growing. An add that succeeds but leaves the count
        // unchanged answers 200 with created false instead of 201.
        const std::size_t before = zmcli_signal_service_plan_count(g_signals.service);
        rc = zmcli_signal_service_add_plan(g_signals.service, slot, nullptr, database.c_str(), message.c_str(),
                                           static_cast<uint32_t>(capacity), plan_id, sizeof plan_id, error,
                                           sizeof error, confine_root().c_str());
        created = rc == 0 && zmcli_signal_service_plan_count(g_signals.service) > before;
    }
    if (rc != 0)
        return api_error(fd, 400, "signal_plan_invalid", error[0] ? error : "signal plan was refused");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 256, 4096);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"plan_id\":");
    zmcli_json_writer_string(&w, plan_id);
    zmcli_json_writer_printf(&w, ",\"created\":%s}", created ? "true" : "false");
    const int sent = send_json(fd, created ? 201 : 200, w);
    zmcli_json_writer_free(&w);
    return sent;
}

int route_signal_plan_delete(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    int removed;
    {
        std::lock_guard<std::mutex> lk(g_signals.mu);
        // No service counts as not found, so both cases give the 404 below.
        removed = g_signals.service ? zmcli_signal_service_remove_plan(g_signals.service, rc.param) : -1;
    }
    // Streams on the plan look again at once and end.
    g_signals.cv.notify_all();
    // The streams were notified even when nothing was removed. They find their plan unchanged and
    // go on.
    if (removed != 0)
        return api_error(fd, 404, "signal_plan_not_found", "signal plan does not exist");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 256, 4096);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"plan_id\":");
    zmcli_json_writer_string(&w, rc.param);
    zmcli_json_writer_char(&w, '}');
    const int sent = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return sent;
}

int route_signal_latest(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    std::string plan, signal;
    // Both plan and signal are required here, so plan_and_signal answers any missing one.
    if (!plan_and_signal(fd, req, true, &plan, &signal))
        return 0;
    ZMCLI_SignalSample s{};
    int rc;
    {
        std::lock_guard<std::mutex> lk(g_signals.mu);
        rc = g_signals.service ? zmcli_signal_service_latest(g_signals.service, plan.c_str(), signal.c_str(), &s)
                               : -1;
    }
    // A negative return means the plan or signal is unknown. A positive one means it is known but
    // has no sample yet; both are 404, with different codes.
    if (rc < 0)
        return api_error(fd, 404, "signal_not_found", kNoSignal);
    if (rc > 0)
        return api_error(fd, 404, "signal_sample_not_found", "plan or latest signal sample is unavailable");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 512, 8192);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"sample\":");
    sample_json(&w, s);
    zmcli_json_writer_char(&w, '}');
    const int sent = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return sent;
}

int route_signal_history(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    std::string plan, signal;
    if (!plan_and_signal(fd, req, false, &plan, &signal))
        return 0;
    char v[48];
    uint64_t after = 0;
    // Without after the page starts from the beginning. A value that is not a decimal u64 is a
    // 400.
    if (web_query_get(req.query, "after", v, sizeof v) && !parse_u64(v, &after))
        return api_error(fd, 400, "invalid_cursor", "after must be a decimal sample sequence", false, "after");
    std::size_t limit = kPageDefault;
    if (web_query_get(req.query, "limit", v, sizeof v)) {
        // For example, "0", "5000" and "abc" all give limit 1000.
        uint64_t l = 0;
        // As the message history: anything outside 1..1000 is a full page.
        limit = parse_u64(v, &l) && l >= 1 && l <= kPageMax ? static_cast<std::size_t>(l) : kPageMax;
    }
    // The page buffer is allocated before the lock is taken, so the lock covers only the service
    // calls.
    std::vector<ZMCLI_SignalSample> samples(limit);
    std::size_t count = 0;
    uint64_t oldest = 0, newest = 0;
    int truncated = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lk(g_signals.mu);
        rc = -1;
        if (g_signals.service) {
            // When a signal is named, it is first checked with latest. Any return of 0 or more
            // means the signal exists, even with no samples yet, and only then is history asked
            // for.
            ZMCLI_SignalSample probe{};
            // An unknown signal would page nothing for ever: say so.
            if (signal.empty() ||
                zmcli_signal_service_latest(g_signals.service, plan.c_str(), signal.c_str(), &probe) >= 0)
                rc = zmcli_signal_service_history(g_signals.service, plan.c_str(),
                                                  signal.empty() ? nullptr : signal.c_str(), after, samples.data(),
                                                  samples.size(), &count, &oldest, &newest, &truncated);
        }
    }
    if (rc != 0)
        return api_error(fd, 404, "signal_not_found", kNoSignal);
    // The next page starts after the last sample returned; a page that is
    // not full looked at everything up to the newest.
    uint64_t next = after;
    // With after 0 and limit 100: a full page of 100 continues from the 100th sample's sequence. A
    // page of 40 with newest 57 continues from 57. With nothing newer than after, next stays at
    // after.
    if (count == limit)
        next = samples[count - 1].sequence;
    else if (newest > after)
        next = newest;
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 16384, 2u << 20);
    // oldest and newest are the bounds the service gave for this request, sent whether or not the
    // page has samples.
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"oldest_available\":%llu,\"newest_available\":%llu,\"samples\":[",
                             static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(newest));
    for (std::size_t i = 0; i < count; i++) {
        if (i)
            zmcli_json_writer_char(&w, ',');
        sample_json(&w, samples[i]);
    }
    // truncated is the service's flag, passed through as a JSON boolean. next_after is the cursor
    // worked out above.
    zmcli_json_writer_printf(&w, "],\"truncated\":%s,\"next_after\":%llu}", truncated ? "true" : "false",
                             static_cast<unsigned long long>(next));
    const int sent = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return sent;
}

} // namespace zm::web::detail
