// Devices, firmware-check jobs and the bench (/api/v1/devices, /api/v1/jobs,
// /api/v1/bench). A firmware check runs on a worker thread of its own and
// writes only its job slot, under the job table's lock; web stop tells the
// workers to give up, joins them, then frees the table.
#include "daemon/services/web/zmcli_web_internal.h"

#include "base/zmcli.h"
#include "commands/bench/zmcli_bench.h"
#include "commands/bus/zmcli_selector.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace zm::web::detail {

namespace {

// The job table's size. When all 16 slots hold queued or running jobs, a new check is refused with
// 503.
constexpr int kJobSlots = 16;
constexpr const char* kCheckOperation = "device.update.check";
// The 2 MiB cap on the bench reply; route_bench turns an overflow into a 500.
constexpr std::size_t kBenchResponseLimit = 2u << 20;

// Stored as a plain int in JobSlot::state. kEmpty is 0, so a value-initialised slot is empty.
enum JobState { kEmpty = 0, kQueued = 1, kRunning = 2, kSucceeded = 3, kFailed = 4 };

const char* state_name(int s) {
    switch (s) {
    case kQueued: return "queued";
    case kRunning: return "running";
    case kSucceeded: return "succeeded";
    case kFailed: return "failed";
    default: return "empty";
    }
}

// id 0 means the slot holds no job. The three times are monotonic milliseconds and stay 0 until
// that stage is reached.
struct JobSlot {
    uint64_t id = 0;
    int state = kEmpty;
    char selector[128] = "";
    uint64_t created_ms = 0;
    uint64_t started_ms = 0;
    uint64_t completed_ms = 0;
    ZMCLI_WebFirmwareCheckResult result{};
    std::string error;
    // Joined before the slot takes another job and before the table goes.
    std::thread worker;
};

struct JobTable {
    JobSlot slots[kJobSlots];
    // Starts at 1, so 0 is never a real job id and route_firmware_check can use it to mark a
    // failed start.
    uint64_t next_id = 1;
    // Web stop: running checks give up.
    std::atomic<bool> stopping{false};
};

// The Web state lock of the jobs: guards the table pointer and every slot.
std::mutex g_jobs_mu;
// Created by the first check of an instance, released by devices_stop.
std::unique_ptr<JobTable> g_jobs;

uint64_t now_ms() { return static_cast<uint64_t>(zm::platform::monotonic_ms()); }

// Copies the selector under the lock, then runs the blocking backend check without it, passing the
// table's stopping flag as the cancel signal. The result is written only if the slot still holds
// this job's id, so a slot that has since taken another job is not overwritten.
void worker_main(JobTable* t, int index, uint64_t id) {
    ZMCLI_WebFirmwareCheckRequest q{};
    {
        std::lock_guard<std::mutex> lk(g_jobs_mu);
        JobSlot& s = t->slots[index];
        s.state = kRunning;
        s.started_ms = now_ms();
        std::memcpy(q.selector, s.selector, sizeof q.selector);
    }
    q.cancel = &t->stopping;
    ZMCLI_WebFirmwareCheckResult res{};
    ZMCLI_WebHookResult r{};
    const int rc = g.backend.devices.firmware_check(g.backend.context, &q, &res, &r);
    std::lock_guard<std::mutex> lk(g_jobs_mu);
    JobSlot& s = t->slots[index];
    if (s.id != id)
        return;
    s.completed_ms = now_ms();
    if (rc == 0) {
        s.state = kSucceeded;
        s.result = std::move(res);
    } else {
        s.state = kFailed;
        // An empty message from the hook is replaced by a generic one, so a failed job never
        // reports an empty error.
        s.error = r.message[0] ? r.message : "firmware check failed";
    }
}

// Under g_jobs_mu: the slot a new job takes (empty first, else the finished
// job that completed first), or -1 when every job is queued or running.
int free_slot(const JobTable& t) {
    int best = -1;
    for (int i = 0; i < kJobSlots; i++) {
        const JobSlot& s = t.slots[i];
        if (s.state == kEmpty)
            return i;
        if (s.state != kSucceeded && s.state != kFailed)
            continue;
        if (best < 0 || s.completed_ms < t.slots[best].completed_ms ||
            (s.completed_ms == t.slots[best].completed_ms && s.id < t.slots[best].id))
            best = i;
    }
    return best;
}

// cancel_supported is false in every job object. "result" appears only for succeeded jobs and
// "error" only for failed ones.
void job_json(ZMCLI_JsonWriter* w, const JobSlot& s) {
    zmcli_json_writer_printf(w, "{\"job_id\":%llu,\"operation_id\":\"%s\",\"state\":\"%s\",\"selector\":",
                             static_cast<unsigned long long>(s.id), kCheckOperation, state_name(s.state));
    zmcli_json_writer_string(w, s.selector);
    zmcli_json_writer_printf(w, ",\"created_ms\":%llu,\"started_ms\":%llu,\"completed_ms\":%llu,"
                                "\"cancel_supported\":false",
                             static_cast<unsigned long long>(s.created_ms),
                             static_cast<unsigned long long>(s.started_ms),
                             static_cast<unsigned long long>(s.completed_ms));
    if (s.state == kSucceeded) {
        const ZMCLI_WebFirmwareCheckResult& r = s.result;
        zmcli_json_writer_raw(w, ",\"result\":{\"device\":");
        zmcli_json_writer_string(w, r.device);
        zmcli_json_writer_raw(w, ",\"uid\":");
        zmcli_json_writer_string(w, r.uid);
        zmcli_json_writer_raw(w, ",\"cid\":");
        zmcli_json_writer_string(w, r.cid);
        zmcli_json_writer_raw(w, ",\"current_version\":");
        zmcli_json_writer_string(w, r.current_version);
        zmcli_json_writer_raw(w, ",\"latest_version\":");
        zmcli_json_writer_string(w, r.latest_version);
        zmcli_json_writer_raw(w, ",\"state\":");
        zmcli_json_writer_string(w, r.state);
        zmcli_json_writer_printf(w, ",\"update_available\":%s,\"changelist_url\":",
                                 r.update_available ? "true" : "false");
        zmcli_json_writer_string(w, r.changelist_url.c_str());
        zmcli_json_writer_raw(w, ",\"release_notes\":");
        zmcli_json_writer_string(w, r.release_notes.c_str());
        zmcli_json_writer_char(w, '}');
    } else if (s.state == kFailed) {
        zmcli_json_writer_raw(w, ",\"error\":{\"code\":\"firmware_check_failed\",\"message\":");
        zmcli_json_writer_string(w, s.error.c_str());
        zmcli_json_writer_char(w, '}');
    }
    zmcli_json_writer_char(w, '}');
}

// The job id of the path: a positive decimal.
bool job_id_of(const RouteContext& rc, uint64_t* id) { return parse_u64(rc.param, id) && *id != 0; }

int invalid_job_id(int fd) { return api_error(fd, 400, "invalid_job_id", "job id must be a positive integer"); }

// Under g_jobs_mu: the slot holding job id, or null.
const JobSlot* find_job(uint64_t id) {
    if (!g_jobs)
        return nullptr;
    for (const JobSlot& s : g_jobs->slots)
        if (s.state != kEmpty && s.id == id)
            return &s;
    return nullptr;
}

int backend_unavailable(int fd) {
    return api_error(fd, 503, "backend_unavailable", "daemon backend is unavailable", true);
}

} // namespace

int route_devices(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    // At most 32 devices are listed; the first object gets no leading comma.
    if (!g.backend.devices.list_devices)
        return backend_unavailable(fd);
    std::vector<ZMCLI_WebDeviceInfo> list(32);
    int count = 0;
    ZMCLI_WebHookResult r{};
    if (g.backend.devices.list_devices(g.backend.context, list.data(), 32, &count, &r) != 0)
        return hook_error_or(fd, r, 503, "device_enumeration_failed", "device enumeration failed");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, 1 << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"devices\":[");
    for (int i = 0; i < count && i < 32; i++) {
        const ZMCLI_WebDeviceInfo& d = list[static_cast<std::size_t>(i)];
        zmcli_json_writer_raw(&w, i ? ",{\"name\":" : "{\"name\":");
        zmcli_json_writer_string(&w, d.name);
        zmcli_json_writer_raw(&w, ",\"serial\":");
        zmcli_json_writer_string(&w, d.serial);
        zmcli_json_writer_raw(&w, ",\"uid\":");
        zmcli_json_writer_string(&w, d.uid);
        zmcli_json_writer_raw(&w, ",\"firmware\":");
        zmcli_json_writer_string(&w, d.firmware);
        zmcli_json_writer_raw(&w, ",\"cid\":");
        zmcli_json_writer_string(&w, d.cid);
        zmcli_json_writer_printf(&w, ",\"generation\":%d,\"channel_count\":%d}", d.generation, d.channel_count);
    }
    zmcli_json_writer_raw(&w, "]}");
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

// Checks in order: the selector's length and syntax, the presence of the hooks, and the presence
// of the device. A slot is reserved only after all three pass, so refused requests never use one.
int route_firmware_check(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    ZMCLI_DeviceSpec spec{};
    if (std::strlen(rc.param) > 127 || zmcli_parse_device_spec(rc.param, &spec) != 0)
        return api_error(fd, 400, "invalid_device_selector", "use a serial, UID, or either followed by /port");
    const ZMCLI_WebDeviceHooks& h = g.backend.devices;
    if (!h.find_device || !h.firmware_check)
        return backend_unavailable(fd);
    ZMCLI_WebHookResult r{};
    if (h.find_device(g.backend.context, rc.param, &r) != 0)
        return hook_error_or(fd, r, 404, "device_not_found", "device selector is not currently present");

    std::thread finished; // the worker of an evicted job, joined off the lock
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lk(g_jobs_mu);
        if (!g_jobs)
            g_jobs = std::make_unique<JobTable>();
        JobTable* t = g_jobs.get();
        const int index = free_slot(*t);
        if (index < 0)
            return api_error(fd, 503, "job_capacity_exhausted", "no firmware-check job slot is available", true);
        JobSlot& s = t->slots[index];
        // The evicted job's thread is moved out and joined after the lock is released, so the lock
        // is not held while that thread exits.
        finished = std::move(s.worker);
        id = t->next_id++;
        s.id = id;
        s.state = kQueued;
        std::snprintf(s.selector, sizeof s.selector, "%s", rc.param);
        s.created_ms = now_ms();
        s.started_ms = 0;
        s.completed_ms = 0;
        s.result = ZMCLI_WebFirmwareCheckResult{};
        s.error.clear();
        // If thread creation throws, the slot goes back to empty. id 0 then makes the route answer
        // 500.
        try {
            s.worker = std::thread(worker_main, t, index, id);
        } catch (...) {
            s.id = 0;
            s.state = kEmpty;
            id = 0;
        }
    }
    if (finished.joinable())
        finished.join();
    if (id == 0)
        return api_error(fd, 500, "job_start_failed", "failed to create firmware-check worker");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 128, 1024);
    // Answers 202 with the path to poll. Once its slot is reused, the job is gone and polling gets
    // 404.
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"accepted\":true,\"job_id\":%llu,\"poll\":\"/api/v1/jobs/%llu\"}",
                             static_cast<unsigned long long>(id), static_cast<unsigned long long>(id));
    const int ret = send_json(fd, 202, w);
    zmcli_json_writer_free(&w);
    return ret;
}

int route_jobs(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    ZMCLI_JsonWriter w;
    // Release notes may each be 64 KiB before escaping.
    zmcli_json_writer_init(&w, 4096, 16u << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"jobs\":[");
    int count = 0;
    {
        std::lock_guard<std::mutex> lk(g_jobs_mu);
        if (g_jobs) {
            std::vector<const JobSlot*> jobs;
            for (const JobSlot& s : g_jobs->slots)
                if (s.state != kEmpty)
                    jobs.push_back(&s);
            // The jobs are sorted by id, so the list runs from oldest to newest whatever slots
            // they occupy.
            std::sort(jobs.begin(), jobs.end(), [](const JobSlot* a, const JobSlot* b) { return a->id < b->id; });
            for (const JobSlot* s : jobs) {
                if (count++)
                    zmcli_json_writer_char(&w, ',');
                job_json(&w, *s);
            }
        }
    }
    zmcli_json_writer_printf(&w, "],\"count\":%d}", count);
    const int rc = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

int route_job_get(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    uint64_t id = 0;
    if (!job_id_of(rc, &id))
        return invalid_job_id(fd);
    ZMCLI_JsonWriter w;
    // The envelope head is written before the lookup. When no job matches, this writer is
    // discarded and a 404 is sent instead.
    zmcli_json_writer_init(&w, 1024, 1u << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"job\":");
    bool found = false;
    {
        std::lock_guard<std::mutex> lk(g_jobs_mu);
        if (const JobSlot* s = find_job(id)) {
            job_json(&w, *s);
            found = true;
        }
    }
    zmcli_json_writer_char(&w, '}');
    const int ret = found ? send_json(fd, 200, w)
                          : api_error(fd, 404, "job_not_found", "job id does not exist or was evicted");
    zmcli_json_writer_free(&w);
    return ret;
}

int route_job_cancel(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    uint64_t id = 0;
    if (!job_id_of(rc, &id))
        return invalid_job_id(fd);
    bool found;
    {
        std::lock_guard<std::mutex> lk(g_jobs_mu);
        // The job's existence decides only 404 versus 409; the job itself is never touched.
        found = find_job(id) != nullptr;
    }
    if (!found)
        return api_error(fd, 404, "job_not_found", "job id does not exist or was evicted");
    return api_error(fd, 409, "job_not_cancelable",
                     "firmware version checks are bounded and do not support cancellation");
}

int route_bench(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    ZMCLI_BenchScope scope{};
    // 404 when no scope can be selected or when neither the target nor the local bench file
    // exists.
    if (zmcli_bench_select_scope(0, 0, g_config.project_dir, &scope) != 0 ||
        (::access(scope.target_path, F_OK) != 0 && ::access(scope.local_path, F_OK) != 0))
        return api_error(fd, 404, "bench_not_found", "no project or global bench configuration is available");
    char* doc = nullptr;
    // A result of -2 means the configuration is not valid JSON. Any other failure, or no document,
    // is treated as not found.
    const int st = zmcli_bench_snapshot(0, 0, &doc);
    if (st == -2)
        return api_error(fd, 400, "invalid_bench_json", "bench configuration contains invalid JSON");
    if (st != 0 || !doc)
        return api_error(fd, 404, "bench_not_found", "no project or global bench configuration is available");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, kBenchResponseLimit);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"bench\":");
    // doc is already JSON text, so it is inserted raw and freed with free once it is copied into
    // the writer.
    zmcli_json_writer_raw(&w, doc);
    zmcli_json_writer_char(&w, '}');
    std::free(doc);
    // zmcli_json_writer_ok reports false once the 2 MiB cap was hit, and that case answers 500.
    const int rc = zmcli_json_writer_ok(&w)
                       ? send_json(fd, 200, w)
                       : api_error(fd, 500, "bench_response_too_large", "bench response exceeded the Web response limit");
    zmcli_json_writer_free(&w);
    return rc;
}

void devices_stop() {
    std::unique_ptr<JobTable> t;
    {
        std::lock_guard<std::mutex> lk(g_jobs_mu);
        // The table is taken out under the lock, so a check arriving afterwards builds a fresh
        // table. The local t keeps the old table alive while its workers, which still hold
        // pointers to it, are joined.
        t = std::move(g_jobs);
    }
    if (!t)
        return;
    // A worker still waiting for the release lookup ends it and writes its
    // slot (the table lives until every worker is joined).
    t->stopping = true;
    for (JobSlot& s : t->slots)
        if (s.worker.joinable())
            s.worker.join();
}

} // namespace zm::web::detail
