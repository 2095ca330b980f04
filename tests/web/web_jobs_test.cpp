// Firmware-check jobs of the Web service over loopback with a stand-in
// backend: the selector checks before a job is accepted, the job objects
// and their errors, the 16-slot table with eviction of the oldest finished
// job, and web stop while checks still wait for their release lookup (run
// by the TSan pass: workers write their slots while the table is released).
#include "daemon/services/web/zmcli_web.h"

#include "daemon/host/zmcli_daemon.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace pf = zm::platform;
using namespace zm::web_test;

namespace {

// Checks of "10356" wait until released (or cancelled, or 30 s passed);
// "10356/1" succeeds at once, "10356/2" fails at once.
std::mutex g_gate_mu;
// Notified only by release_all; waiting checks also wake every 10 ms on their own, because a
// cancel flag or the 30 s deadline can change without any notify on this variable.
std::condition_variable g_gate_cv;
// Read and written under g_gate_mu; SetUp clears it before the service starts, so each test begins
// with bare "10356" checks held at the gate.
bool g_released = false;
// Raised on entry to the gate wait and lowered on leaving it; the stop test expects 0 after
// shutdown, meaning no check is still inside the hook.
std::atomic<int> g_waiting{0};
// Counts checks that left the wait unreleased while their cancel flag was set; a check that only
// reaches its 30 s deadline is not counted.
std::atomic<int> g_cancelled{0};

// Reports one device whose name holds a quote and a newline, so the devices listing shows how
// device text is escaped; when max is below 1 it reports zero devices and still returns success.
int list_devices(void*, ZMCLI_WebDeviceInfo* out, int max, int* count, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_command);
    *count = 0;
    if (max < 1)
        return 0;
    // Zeroes the whole record first, so any field not filled below reaches the service as zeros or
    // empty strings.
    std::memset(out, 0, sizeof *out);
    std::snprintf(out->name, sizeof out->name, "bench \"A\"\n");
    std::snprintf(out->serial, sizeof out->serial, "10356");
    std::snprintf(out->uid, sizeof out->uid, "5A4D00000001");
    std::snprintf(out->firmware, sizeof out->firmware, "3.1.0.0");
    std::snprintf(out->cid, sizeof out->cid, "5021");
    out->generation = 3;
    out->channel_count = 2;
    *count = 1;
    return 0;
}

// Compares only the first five characters, so "10356", "10356/1", "10356/2" and "10356/8" are all
// accepted here; the 400 the refusal table expects for "10356/8" therefore comes from the service,
// not from this hook.
int find_device(void*, const char* selector, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(g_command);
    if (std::strncmp(selector, "10356", 5) == 0)
        return 0;
    // Exact "10357" is the ambiguous case (409); every other unmatched selector is reported absent
    // (404).
    if (std::strcmp(selector, "10357") == 0)
        hook_error(r, 409, "device_selector_ambiguous", "device selector matches more than one UID");
    else
        hook_error(r, 404, "device_not_found", "device selector is not currently present");
    return -1;
}

// Unlike the two device hooks above it does not take g_command, so a check held at the gate does
// not stall device listings or lookups made meanwhile.
int firmware_check(void*, const ZMCLI_WebFirmwareCheckRequest* q, ZMCLI_WebFirmwareCheckResult* out,
                   ZMCLI_WebHookResult* r) {
    // Exact match: "10356/2" fails at once with a 500 that the job records as its error.
    if (std::strcmp(q->selector, "10356/2") == 0) {
        hook_error(r, 500, "firmware_check_failed", "device was not found or is not a local generation-3 device");
        return -1;
    }
    if (std::strcmp(q->selector, "10356") == 0) {
        // Counted before the lock is taken, so the count also covers a check still waiting for
        // g_gate_mu.
        g_waiting++;
        std::unique_lock<std::mutex> lk(g_gate_mu);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The condition is re-tested after every wake: release, the request's cancel flag or the
        // deadline ends the loop, and the 10 ms timeout bounds how late a cancel is noticed.
        while (!g_released && !q->cancel->load() && std::chrono::steady_clock::now() < end)
            g_gate_cv.wait_for(lk, std::chrono::milliseconds(10));
        g_waiting--;
        // Release wins over cancel: a released check succeeds even if its flag was also set.
        // Otherwise it fails, and is counted as cancelled only when the flag is what ended the
        // wait.
        if (!g_released) {
            if (q->cancel->load())
                g_cancelled++;
            hook_error(r, 500, "firmware_check_failed", "firmware check was cancelled");
            return -1;
        }
    }
    // Copies at most 47 characters of the selector into device, so the result echoes the selector,
    // e.g. "10356/1".
    std::snprintf(out->device, sizeof out->device, "%.47s", q->selector);
    std::snprintf(out->uid, sizeof out->uid, "5A4D00000001");
    std::snprintf(out->cid, sizeof out->cid, "5021");
    std::snprintf(out->current_version, sizeof out->current_version, "3.1.0.0");
    std::snprintf(out->latest_version, sizeof out->latest_version, "3.2.0.0");
    std::snprintf(out->state, sizeof out->state, "update_available");
    out->update_available = 1;
    // Both pointers are string literals with static storage, so they stay valid after the hook
    // returns; the notes mix a quote, newline, tab and backslash to test escaping in the job
    // result.
    out->changelist_url = "http://x/changes";
    out->release_notes = "Line \"one\"\n\ttwo\\";
    return 0;
}

// The flag is set under g_gate_mu, so a waiter cannot test it and then start waiting after the
// notify has already gone out.
void release_all() {
    std::lock_guard<std::mutex> lk(g_gate_mu);
    g_released = true;
    g_gate_cv.notify_all();
}

// minimal_backend plus the three device hooks; MissingHooksAnswerUnavailable zeroes them again to
// test the answers without device hooks.
ZMCLI_WebBackend backend() {
    ZMCLI_WebBackend b = minimal_backend();
    b.devices.list_devices = list_devices;
    b.devices.find_device = find_device;
    b.devices.firmware_check = firmware_check;
    return b;
}

class WebJobs : public WebLoopback {
  protected:
    // Gate state is reset before the service starts so no check of this test sees a stale release;
    // g_waiting is left as is because each gated check lowers it on leaving.
    void SetUp() override {
        g_released = false;
        g_cancelled = 0;
        WebLoopback::SetUp();
        // If the base setup failed there is no loopback to serve on, so the service is not
        // started.
        if (HasFatalFailure())
            return;
        start();
    }
    void TearDown() override {
        // Releasing first lets checks still at the gate end at once rather than after their 30 s
        // deadline.
        release_all();
        WebLoopback::TearDown();
    }
    void start() { start_with(backend()); }
    // One request: the status, and the body in *body.
    int call(const char* method, const std::string& path, std::string* body = nullptr) {
        // Sends headers built for an empty body, since none of these routes takes one.
        const Answer a = request(method, path, json_headers(""));
        if (body)
            *body = a.body;
        return a.status;
    }
    // Starts a check; its job id, 0 when refused.
    uint64_t check(const char* selector) {
        // Each '/' becomes %2F so a selector like "10356/1" stays one path segment:
        // "/api/v1/devices/10356%2F1"; no other character is escaped.
        std::string path = "/api/v1/devices/";
        for (const char* c = selector; *c; c++)
            path += *c == '/' ? std::string("%2F") : std::string(1, *c);
        std::string body;
        // Any status but 202 counts as a refusal and yields 0, which no accepted job has since ids
        // begin at 1.
        if (call("POST", path + "/firmware-check", &body) != 202)
            return 0;
        const std::size_t at = body.find("\"job_id\":");
        // 9 is the length of "\"job_id\":"; strtoull reads the digits and stops at the next comma,
        // so the accept body of job 1 yields 1.
        return at == std::string::npos ? 0 : std::strtoull(body.c_str() + at + 9, nullptr, 10);
    }
    // The job's body once its state is the given one (or "" after 10 s).
    std::string wait_state(uint64_t id, const char* state) {
        const std::string want = std::string("\"state\":\"") + state + "\"";
        // 1000 tries with 10 ms sleeps give roughly 10 s; a body in another state, or a non-200
        // answer, just means another try.
        for (int i = 0; i < 1000; i++) {
            std::string body;
            if (call("GET", "/api/v1/jobs/" + std::to_string(id), &body) == 200 && body.find(want) != std::string::npos)
                return body;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
};

TEST_F(WebJobs, DevicesJobObjectsAndRefusals) {
    std::string body;
    ASSERT_EQ(call("GET", "/api/v1/devices", &body), 200);
    // Texts from the device go through the JSON writer.
    EXPECT_EQ(body, "{\"status\":\"ok\",\"devices\":[{\"name\":\"bench \\\"A\\\"\\n\",\"serial\":\"10356\","
                    "\"uid\":\"5A4D00000001\",\"firmware\":\"3.1.0.0\",\"cid\":\"5021\",\"generation\":3,"
                    "\"channel_count\":2}]}");

    ASSERT_EQ(call("GET", "/api/v1/jobs", &body), 200);
    EXPECT_EQ(body, "{\"status\":\"ok\",\"jobs\":[],\"count\":0}");

    // The table is fresh, so the first accepted job takes id 1 and the answer names its poll path.
    ASSERT_EQ(call("POST", "/api/v1/devices/10356%2F1/firmware-check", &body), 202);
    EXPECT_EQ(body, "{\"status\":\"ok\",\"accepted\":true,\"job_id\":1,\"poll\":\"/api/v1/jobs/1\"}");
    body = wait_state(1, "succeeded");
    ASSERT_NE(body, "");
    EXPECT_NE(body.find("{\"status\":\"ok\",\"job\":{\"job_id\":1,\"operation_id\":\"device.update.check\","
                        "\"state\":\"succeeded\",\"selector\":\"10356/1\",\"created_ms\":"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("\"cancel_supported\":false,\"result\":{\"device\":\"10356/1\",\"uid\":\"5A4D00000001\","
                        "\"cid\":\"5021\",\"current_version\":\"3.1.0.0\",\"latest_version\":\"3.2.0.0\","
                        "\"state\":\"update_available\",\"update_available\":true,"
                        "\"changelist_url\":\"http://x/changes\",\"release_notes\":\"Line \\\"one\\\"\\n\\ttwo\\\\\"}}}"),
              std::string::npos)
        << body;

    const uint64_t failed = check("10356/2");
    ASSERT_EQ(failed, 2u);
    body = wait_state(failed, "failed");
    EXPECT_NE(body.find("\"error\":{\"code\":\"firmware_check_failed\",\"message\":\"device was not found or is not "
                        "a local generation-3 device\"}}}"),
              std::string::npos)
        << body;
    // A failed job carries an error object and no result at all.
    EXPECT_EQ(body.find("\"result\""), std::string::npos) << body;

    ASSERT_EQ(call("GET", "/api/v1/jobs", &body), 200);
    EXPECT_NE(body.find("\"job_id\":1,"), std::string::npos);
    // The listing orders jobs by id, job 1 before job 2, and counts both.
    EXPECT_LT(body.find("\"job_id\":1,"), body.find("\"job_id\":2,"));
    EXPECT_NE(body.find("],\"count\":2}"), std::string::npos) << body;

    // Each refused request with its status and error code; job 1 has finished and has
    // cancel_supported false, so deleting it is refused as not cancelable rather than as unknown.
    struct {
        const char* method;
        std::string path;
        int status;
        const char* code;
    } const cases[] = {
        {"POST", "/api/v1/devices/12/firmware-check", 400, "invalid_device_selector"},
        {"POST", "/api/v1/devices/10356%2F8/firmware-check", 400, "invalid_device_selector"},
        {"POST", "/api/v1/devices/" + std::string(128, 'A') + "/firmware-check", 400, "invalid_device_selector"},
        {"POST", "/api/v1/devices/99999/firmware-check", 404, "device_not_found"},
        {"POST", "/api/v1/devices/10357/firmware-check", 409, "device_selector_ambiguous"},
        {"GET", "/api/v1/jobs/0", 400, "invalid_job_id"},
        {"GET", "/api/v1/jobs/-1", 400, "invalid_job_id"},
        {"GET", "/api/v1/jobs/1x", 400, "invalid_job_id"},
        {"GET", "/api/v1/jobs/99999999999999999999999", 400, "invalid_job_id"},
        {"GET", "/api/v1/jobs/3", 404, "job_not_found"},
        {"DELETE", "/api/v1/jobs/1", 409, "job_not_cancelable"},
        {"DELETE", "/api/v1/jobs/3", 404, "job_not_found"},
        {"DELETE", "/api/v1/jobs/x", 400, "invalid_job_id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.path, &body), c.status) << c.method << " " << c.path;
        EXPECT_NE(body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << c.path << body;
    }
    // Refusals take no slot.
    ASSERT_EQ(call("GET", "/api/v1/jobs", &body), 200);
    // Still two jobs: none of the refused requests took a slot or an id.
    EXPECT_NE(body.find("],\"count\":2}"), std::string::npos) << body;
}

TEST_F(WebJobs, SixteenSlotsEvictTheOldestFinished) {
    // Jobs 1 and 2 finish; 3 to 16 then wait at the gate, so the sixteen slots hold two finished
    // and fourteen unfinished jobs.
    ASSERT_EQ(check("10356/1"), 1u);
    ASSERT_NE(wait_state(1, "succeeded"), "");
    ASSERT_EQ(check("10356/2"), 2u);
    ASSERT_NE(wait_state(2, "failed"), "");
    for (uint64_t id = 3; id <= 16; id++)
        ASSERT_EQ(check("10356"), id);
    // Full: the next two take the finished jobs' slots, oldest first.
    ASSERT_EQ(check("10356"), 17u);
    // Job 17 took job 1's slot, the older finished one, while job 2 is kept until job 18 arrives.
    std::string body;
    EXPECT_EQ(call("GET", "/api/v1/jobs/1", &body), 404);
    EXPECT_NE(body.find("job id does not exist or was evicted"), std::string::npos);
    EXPECT_EQ(call("GET", "/api/v1/jobs/2", &body), 200);
    ASSERT_EQ(check("10356"), 18u);
    EXPECT_EQ(call("GET", "/api/v1/jobs/2", &body), 404);
    // Sixteen queued or running: no slot.
    EXPECT_EQ(call("POST", "/api/v1/devices/10356/firmware-check", &body), 503);
    EXPECT_NE(body.find("\"code\":\"job_capacity_exhausted\",\"message\":\"no firmware-check job slot is "
                        "available\""),
              std::string::npos)
        << body;
    release_all();
    // The job that completed first (the lower id on a tie) is the one to go.
    uint64_t oldest = 0, oldest_ms = 0;
    // Strict less-than with ids in ascending order keeps the lower id on a tie in completed_ms; 15
    // is the length of "\"completed_ms\":".
    for (uint64_t id = 3; id <= 18; id++) {
        body = wait_state(id, "succeeded");
        ASSERT_NE(body, "") << id;
        const uint64_t ms = std::strtoull(body.c_str() + body.find("\"completed_ms\":") + 15, nullptr, 10);
        if (oldest == 0 || ms < oldest_ms)
            oldest = id, oldest_ms = ms;
    }
    // Finished slots are free again; the ids go on.
    EXPECT_EQ(check("10356/1"), 19u);
    for (uint64_t id = 3; id <= 18; id++)
        EXPECT_EQ(call("GET", "/api/v1/jobs/" + std::to_string(id), &body), id == oldest ? 404 : 200) << id;
}

TEST_F(WebJobs, WebStopEndsRunningChecksAndFreesTheTable) {
    // Four gated checks are started; each would otherwise sit at the gate up to its 30 s deadline.
    for (uint64_t id = 1; id <= 4; id++)
        ASSERT_EQ(check("10356"), id);
    for (uint64_t id = 1; id <= 4; id++)
        ASSERT_NE(wait_state(id, "running"), "") << id;
    // Each check would otherwise wait its 30 s: stop tells them to give up
    // and joins them before the table goes.
    const int64_t t0 = pf::monotonic_ms();
    zmcli_web_shutdown();
    const int64_t took = pf::monotonic_ms() - t0;
    // Finishing well under 10 s, with four cancels counted and no waiter left, shows shutdown set
    // every cancel flag and waited for the checks to leave.
    EXPECT_LT(took, 10000);
    EXPECT_EQ(g_cancelled.load(), 4);
    EXPECT_EQ(g_waiting.load(), 0);

    // A new instance starts with an empty table and ids from 1.
    start();
    std::string body;
    ASSERT_EQ(call("GET", "/api/v1/jobs", &body), 200);
    EXPECT_EQ(body, "{\"status\":\"ok\",\"jobs\":[],\"count\":0}");
    EXPECT_EQ(check("10356/1"), 1u);
    EXPECT_NE(wait_state(1, "succeeded"), "");
}

TEST_F(WebJobs, MissingHooksAnswerUnavailable) {
    // SetUp already started the service with all hooks, so it is stopped and restarted with the
    // device hooks zeroed; both device routes then answer 503 backend_unavailable, marked
    // retryable.
    zmcli_web_shutdown();
    ZMCLI_WebBackend b = backend();
    b.devices = ZMCLI_WebDeviceHooks{};
    char err[256] = "";
    ASSERT_EQ(zmcli_web_start(&cfg, &b, err, sizeof err), 0) << err;
    std::string body;
    for (const char* path : {"/api/v1/devices", "/api/v1/devices/10356/firmware-check"}) {
        EXPECT_EQ(call(std::strstr(path, "firmware") ? "POST" : "GET", path, &body), 503) << path;
        EXPECT_NE(body.find("\"code\":\"backend_unavailable\""), std::string::npos) << body;
        EXPECT_NE(body.find("\"retryable\":true"), std::string::npos) << body;
    }
}

} // namespace
