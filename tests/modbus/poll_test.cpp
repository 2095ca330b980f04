// Poll jobs, values and typed requests of the Modbus service, in-process
// against the scripted TCP peer: the sample ring and its cursor, on-change
// suppression, quality and staleness, a stop that does not wait without
// limit, one connection shared with forwarded commands, the shutdown, and
// every user of the service at once (run under ThreadSanitizer too).
#include "commands/modbus/zmcli_modbus.h"
#include "daemon/services/modbus/zmcli_modbus_service.h"
#include "zm_test_paths.h"

#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"
#include "commands/db/zmcli_database.h"
#include "peer_util.h"
#include "platform/clock.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace mbtest;

// The program's hooks: no daemon in this suite.
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

// Runs during static initialisation for its side effects. Every reply is formatted as JSON, and
// the database resolver and resource lister are registered with the Modbus code.
const bool g_json = (g_config.format = ZMCLI_FORMAT_JSON,
                     zmcli_modbus_set_database_registry(zmcli_database_resolve, zmcli_database_resource_list), true);

int64_t now_ms() {
    return zm::platform::monotonic_us() / 1000;
}

// The log file holds "accept" and "overlap" marker lines; every other non-empty line is one
// request the peer saw, beginning with its function code.
struct ScriptPeer {
    TempDir dir;
    Peer peer;
    uint16_t port = 0;
    std::string control, log;

    ScriptPeer() {
        control = dir.file("control.json");
        log = dir.file("peer.log");
        // Both files exist with valid content before the peer starts, so its first read of the
        // control file finds an empty object.
        write_text(control, "{}");
        write_text(log, "");
        const std::string port_file = dir.file("peer.port");
        if (peer.start(python(), {"python3", ZM_MODBUS_SCRIPT_PEER, port_file, control, log}) &&
            wait_for_path(port_file, 30000))
            port = static_cast<uint16_t>(std::atoi(read_text(port_file).c_str()));
    }
    // Overwrites the control file. Tests never assume it acts at once and instead wait for its
    // effect.
    void set(const std::string& json) { write_text(control, json); }
    std::vector<std::string> lines() const {
        std::istringstream in(read_text(log));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && l != "accept" && l != "overlap") out.push_back(l);
        return out;
    }
    // Counts exact whole-line matches: count("accept") is the number of connections.
    int count(const std::string& what) const {
        std::istringstream in(read_text(log));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == what;
        return n;
    }
    int requests() const {
        std::istringstream in(read_text(log));
        int n = 0;
        for (std::string l; std::getline(in, l);) n += !l.empty() && l != "accept" && l != "overlap";
        return n;
    }
};

// A profile with one small reading (Level, holding register 5) and a
// command (Bulk) whose answer is some kilobytes of text.
std::string write_profile(const TempDir& dir) {
    // Level is holding register 5. Text0..Text23 each read 125 registers as a string, from 1000 in
    // steps of 125, so the last ends at 3999; Bulk reads all 24.
    std::string y = "name: PollBench\ndeviceResources:\n"
                    "  - name: Level\n"
                    "    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: 5 }\n"
                    "    properties: { valueType: Uint16, readWrite: RW }\n";
    for (int i = 0; i < 24; ++i)
        y += "  - name: Text" + std::to_string(i) +
             "\n    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: " + std::to_string(1000 + i * 125) +
             ", stringRegisterSize: 125 }\n    properties: { valueType: String, readWrite: R }\n";
    y += "deviceCommands:\n  - name: Bulk\n    readWrite: R\n    resourceOperations:\n";
    for (int i = 0; i < 24; ++i) y += "      - { deviceResource: Text" + std::to_string(i) + " }\n";
    const std::string path = dir.file("bench.yaml");
    write_text(path, y);
    return path;
}

struct Fixture {
    TempDir dir;
    std::string profile = write_profile(dir);
};

Fixture& fixture() {
    // Built once for the program, so every test shares one profile file, removed when the static
    // is destroyed.
    static Fixture f;
    return f;
}

std::vector<std::string> endpoint(uint16_t port) {
    return {"--transport=tcp", "--host=127.0.0.1", "--tcp-port=" + std::to_string(port), "--unit-id=1"};
}

// One service call with the words given; the reply text.
std::string call(const char* action, const char* sub, std::vector<std::string> words, int* rc = nullptr,
                 std::size_t capacity = 65536) {
    // words is taken by value so its strings stay alive and writable for the char* argv.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::vector<char> buf(capacity);
    const int r = zmcli_modbus_service_command(action, sub, static_cast<int>(argv.size()), argv.data(), 1, nullptr,
                                               buf.data(), buf.size());
    if (rc != nullptr) *rc = r;
    // The reply is read up to its first NUL; the zero-filled buffer yields an empty string if
    // nothing was written.
    return std::string(buf.data());
}

std::string start_job(const std::string& job, uint16_t port, std::vector<std::string> more, int* rc = nullptr) {
    std::vector<std::string> w = {"--job=" + job, "--database=" + fixture().profile};
    for (auto& e : endpoint(port)) w.push_back(e);
    for (auto& m : more) w.push_back(m);
    return call("poll", "start", w, rc);
}

std::string stop_job(const std::string& job, int* rc = nullptr) {
    return call("poll", "stop", {"--job=" + job}, rc);
}

// A counter of the job's status row ("polls", "samples", ...); -1 without the job.
long long counter(const std::string& job, const std::string& key) {
    const std::string s = call("poll", "status", {"--job=" + job});
    // The first "key": wins. + key.size() + 3 skips the two quotes and the colon, so "polls":12
    // parses as 12.
    const std::size_t at = s.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::atoll(s.c_str() + at + key.size() + 3);
}
// Takes the first "key":. A string value comes back without its quotes and unescaped; anything
// else is raw text up to the next ',' or '}', so "count":3} gives 3.
std::string field(const std::string& doc, const std::string& key) {
    const std::size_t at = doc.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    std::size_t b = at + key.size() + 3, e = b;
    if (doc[b] == '"') {
        e = doc.find('"', b + 1);
        return doc.substr(b + 1, e - b - 1);
    }
    while (e < doc.size() && doc[e] != ',' && doc[e] != '}') ++e;
    return doc.substr(b, e - b);
}

// A last check after the deadline lets a condition that turned true during the final sleep still
// pass.
bool wait_until(const std::function<bool()>& ok, int ms = 20000) {
    const int64_t end = now_ms() + ms;
    while (now_ms() < end) {
        if (ok()) return true;
        zm::platform::sleep_ms(5);
    }
    return ok();
}

// Each test declares it first, so it is destroyed last, after its peers are killed. It releases
// any hold, shuts the service down within 5 s and restarts it, so the next test starts with no
// jobs.
struct ServiceReset {
    ~ServiceReset() {
        zmcli_modbus_poll_test_hold(0);
        zmcli_modbus_service_shutdown(5000);
        zmcli_modbus_service_restart();
    }
};

TEST(ModbusPoll, RingKeeps256AndTheCursorExpiresBeforeTheOldest) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    int rc = 1;
    const std::string started =
        start_job("ring", peer.port, {"--interval=10", "--resource=Level", "--timeout=600000"}, &rc);
    ASSERT_EQ(rc, 0) << started;
    // Waits for a sample after sequence 299, so at least 300 exist.
    ASSERT_EQ(zmcli_modbus_service_wait_sample("ring", 299, 30000), 1);
    // The peer falls silent and the job waits on it: the ring stands still
    // while the cursors are tried, however slowly this runs.
    peer.set(R"({"silent": true})");
    std::vector<char> buf(1 << 21);
    long long before = -1;
    // Stable means two status reads, 200 ms apart, return the same samples count. The first read
    // always differs from -1.
    ASSERT_TRUE(wait_until([&] {
        const long long now = counter("ring", "samples");
        const bool still = now == before;
        before = now;
        if (!still) zm::platform::sleep_ms(200);
        return still;
    }));
    // Read everything at one moment: the ring holds the newest 256.
    ASSERT_EQ(zmcli_modbus_service_value_history("ring", 0, 256, buf.data(), buf.size()), 0) << buf.data();
    const std::string all(buf.data());
    const long long oldest = std::atoll(field(all, "oldest_sequence").c_str());
    const long long latest = std::atoll(field(all, "latest_sequence").c_str());
    ASSERT_GE(latest, 300);
    // Keeping 256 means oldest = latest - 255 and latest - 256 evicted sequences: latest 300 gives
    // oldest 45 and gaps 44.
    EXPECT_EQ(oldest, latest - 255) << all;
    EXPECT_EQ(field(all, "count"), "256");
    EXPECT_EQ(std::atoll(field(all, "gaps").c_str()), latest - 256);
    // With 300 samples the oldest kept is 45: --after 44 is the last cursor
    // that loses nothing; the one before it is refused.
    const std::string ok = call("value", "history", {"--job=ring", "--after=" + std::to_string(oldest - 1), "--count=2"},
                                &rc);
    EXPECT_EQ(rc, 0) << ok;
    EXPECT_NE(ok.find("\"samples\":[{\"sequence\":" + std::to_string(oldest) + ","), std::string::npos) << ok;
    EXPECT_EQ(field(ok, "next_after"), std::to_string(oldest + 1));
    // Both cursors need an evicted sample (with oldest 45, after 43 needs 44). The answer is
    // modbus_cursor_expired, which maps to 409.
    for (long long after : {1LL, oldest - 2}) {
        const std::string gone = call("value", "history", {"--job=ring", "--after=" + std::to_string(after)}, &rc);
        EXPECT_EQ(rc, 1) << gone;
        EXPECT_NE(gone.find("\"code\":\"modbus_cursor_expired\""), std::string::npos) << gone;
        EXPECT_NE(gone.find("\"requested_after\":" + std::to_string(after) + ","), std::string::npos) << gone;
        EXPECT_GE(std::atoll(field(gone, "oldest_sequence").c_str()), oldest) << gone;
        EXPECT_EQ(zmcli_modbus_http_status(gone.c_str()), 409);
    }
    // Stop succeeds even while the worker is blocked on the silent peer.
    EXPECT_EQ(call("poll", "stop", {"--job=ring"}, &rc).rfind("{\"status\":\"ok\"", 0), 0u);
}

TEST(ModbusPoll, HistoryPagesAndLatest) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    int rc = 1;
    start_job("pages", peer.port, {"--interval=10", "--resource=Level"}, &rc);
    ASSERT_EQ(rc, 0);
    // A sample after 5 exists, so sequences 3..5 are all present, as is 6.
    ASSERT_EQ(zmcli_modbus_service_wait_sample("pages", 5, 20000), 1);
    // With after=2 and count 3 the page holds 3, 4 and 5, and next_after is the last one returned.
    const std::string page = call("value", "history", {"--job=pages", "--after=2", "--count=3"}, &rc);
    ASSERT_EQ(rc, 0) << page;
    EXPECT_NE(page.find("\"samples\":[{\"sequence\":3,"), std::string::npos) << page;
    EXPECT_NE(page.find("{\"sequence\":5,"), std::string::npos) << page;
    EXPECT_EQ(page.find("{\"sequence\":6,"), std::string::npos) << page;
    EXPECT_EQ(field(page, "count"), "3");
    EXPECT_EQ(field(page, "next_after"), "5");
    // The reading the peer gives (holding register 5 = 38), marked good.
    EXPECT_NE(page.find("\"quality\":\"good\",\"sample\":{\"status\":\"ok\""), std::string::npos) << page;
    // Past the newest: nothing, and the cursor stays.
    const std::string none = call("value", "history", {"--job=pages", "--after=100000"}, &rc);
    EXPECT_EQ(rc, 0) << none;
    EXPECT_EQ(field(none, "count"), "0");
    EXPECT_EQ(field(none, "next_after"), "100000");
    const std::string latest = call("value", "latest", {"--job=pages"}, &rc);
    EXPECT_EQ(rc, 0) << latest;
    EXPECT_EQ(latest.rfind("{\"status\":\"ok\",\"job\":\"pages\",\"latest\":{\"sequence\":", 0), 0u) << latest;
    EXPECT_NE(latest.find("38"), std::string::npos) << latest;
    // Refusals of the value words.
    const struct {
        const char* sub;
        std::vector<std::string> words;
        const char* reply;
    } refused[] = {
        {"latest", {}, "ERROR: modbus value requires a stable --job\n"},
        {"history", {"--job=pages", "--count=0"}, "ERROR: --count must be 1..256\n"},
        {"history", {"--job=pages", "--count=257"}, "ERROR: --count must be 1..256\n"},
        {"history", {"--job=pages", "--after=-1"}, "ERROR: --after must be a non-negative sequence\n"},
        {"latest", {"--job=nosuch"}, "ERROR: Modbus poll value is not available\n"},
        {"oldest", {"--job=pages"}, "ERROR: modbus value requires latest or history\n"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(call("value", c.sub, c.words, &rc), c.reply) << c.sub;
        EXPECT_EQ(rc, 1);
    }
}

TEST(ModbusPoll, UnchangingReadingsKeepOneSample) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    int rc = 1;
    // With --on-change a sample is stored only when the reading differs, and the peer's register 5
    // never changes.
    const std::string r = start_job("steady", peer.port, {"--interval=10", "--resource=Level", "--on-change"}, &rc);
    ASSERT_EQ(rc, 0) << r;
    EXPECT_NE(r.find("\"on_change\":true"), std::string::npos) << r;
    ASSERT_TRUE(wait_until([] { return counter("steady", "polls") >= 10; }));
    const std::string s = call("poll", "status", {"--job=steady"});
    EXPECT_EQ(field(s, "samples"), "1") << s;
    // Only the first poll is stored, so every later one is suppressed: suppressed = polls - 1.
    EXPECT_EQ(std::atoll(field(s, "suppressed").c_str()), std::atoll(field(s, "polls").c_str()) - 1) << s;
    EXPECT_EQ(field(s, "quality"), "good");
    // A failed reading is stored (bad), and the next good one again.
    peer.set("{\"fail_address\": 5}");
    ASSERT_TRUE(wait_until([] { return counter("steady", "failures") >= 1; }));
    peer.set("{}");
    ASSERT_TRUE(wait_until([] { return field(call("poll", "status", {"--job=steady"}), "quality") == "good"; }));
    EXPECT_GE(counter("steady", "samples"), 3);
}

// Jobs with one interval poll on one grid however far apart they started,
// so they meet at their endpoint warm, back to back.
TEST(ModbusPoll, JobsOfOneIntervalPollTogether) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    int rc = 1;
    start_job("grid-a", peer.port, {"--interval=200", "--resource=Level"}, &rc);
    ASSERT_EQ(rc, 0);
    // grid-b starts 100 ms after grid-a, half of the 200 ms interval.
    zm::platform::sleep_ms(100);
    start_job("grid-b", peer.port, {"--interval=200", "--resource=Level"}, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(zmcli_modbus_service_wait_sample("grid-a", 5, 20000), 1);
    ASSERT_EQ(zmcli_modbus_service_wait_sample("grid-b", 5, 20000), 1);
    auto stamps = [](const char* job) {
        std::vector<long long> out;
        // Samples 2..5. The first is skipped, and 15 is the length of "timestamp_ms":.
        const std::string h = call("value", "history", {std::string("--job=") + job, "--after=1", "--count=4"});
        for (std::size_t at = h.find("\"timestamp_ms\":"); at != std::string::npos;
             at = h.find("\"timestamp_ms\":", at + 1))
            out.push_back(std::atoll(h.c_str() + at + 15));
        return out;
    };
    const std::vector<long long> a = stamps("grid-a"), b = stamps("grid-b");
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    // Each of b's polls after its first against a's nearest: together, not
    // 100 ms apart as they started (a late wake-up or a slow transaction
    // under load may miss one).
    int together = 0;
    for (long long t : b) {
        // Starts far above any real gap, so the first comparison always replaces it.
        long long nearest = 1LL << 40;
        for (long long u : a) nearest = std::min(nearest, t > u ? t - u : u - t);
        // Within 50 ms, half of the 100 ms start offset, counts as together.
        if (nearest <= 50) together++;
    }
    EXPECT_GE(together, 3) << "a: " << a[0] << " " << a[1] << " " << a[2] << " " << a[3] << "; b: " << b[0] << " "
                           << b[1] << " " << b[2] << " " << b[3];
}

TEST(ModbusPoll, TextsPast1MiBEvictTheOldest) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    int rc = 1;
    // Bulk's answer is kilobytes long, so the text budget decides eviction, not the 256 slots.
    // gaps >= 1 shows an eviction has happened.
    start_job("bulk", peer.port, {"--interval=10", "--command=Bulk"}, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(wait_until([] { return counter("bulk", "gaps") >= 1; }, 60000));
    std::vector<char> buf(1 << 22);
    ASSERT_EQ(zmcli_modbus_service_value_history("bulk", 0, 256, buf.data(), buf.size()), 0) << buf.data();
    const std::string all(buf.data());
    const long long kept = std::atoll(field(all, "count").c_str());
    // Evicted by size, well before 256 entries.
    EXPECT_LT(kept, 256) << kept;
    // The stored texts: each sample object is head + text + "}".
    std::size_t bytes = 0, largest = 0;
    // A sample object runs from its '{' to just before the next entry's },{"sequence":, or for the
    // last one the closing }],"count":. n leaves out the closing brace and + 1 adds it back.
    for (std::size_t at = all.find("\"sample\":"); at != std::string::npos; at = all.find(",\"sample\":", at + 1)) {
        const std::size_t b = all.find('{', at);
        const std::size_t e = all.find("},{\"sequence\":", b);
        const std::size_t end = e == std::string::npos ? all.rfind("}],\"count\":") : e;
        const std::size_t n = end - b; // the text without the sample object's closing brace
        bytes += n + 1;
        largest = n > largest ? n : largest;
    }
    EXPECT_GT(largest, 4096u);
    EXPECT_LE(bytes, ZMCLI_MODBUS_SAMPLE_TEXT_BYTES);
    // The kept texts fit the budget, yet one more text of the largest size would pass it, so the
    // ring is filled to within one entry.
    EXPECT_GT(bytes + largest + 1, ZMCLI_MODBUS_SAMPLE_TEXT_BYTES);
    // The kept sequences are contiguous: latest - oldest + 1 equals the count.
    EXPECT_EQ(std::atoll(field(all, "latest_sequence").c_str()) - std::atoll(field(all, "oldest_sequence").c_str()) + 1,
              kept);
}

TEST(ModbusPoll, FailingPeerGivesBadQualityAndStaleThenRecovers) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    int rc = 1;
    // --stale-after=100 is five poll intervals. Once reads fail, the job must report both bad
    // quality and stale.
    start_job("flaky", peer.port, {"--interval=20", "--stale-after=100", "--resource=Level"}, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(wait_until([] { return field(call("poll", "status", {"--job=flaky"}), "quality") == "good"; }));
    EXPECT_EQ(field(call("poll", "status", {"--job=flaky"}), "stale"), "false");
    peer.set("{\"fail_address\": 5}");
    ASSERT_TRUE(wait_until([] {
        const std::string s = call("poll", "status", {"--job=flaky"});
        return field(s, "quality") == "bad" && field(s, "stale") == "true";
    }));
    EXPECT_GE(counter("flaky", "failures"), 1);
    const std::string latest = call("value", "latest", {"--job=flaky"});
    // The latest entry keeps the failed reading as an error sample marked bad.
    EXPECT_NE(latest.find("\"quality\":\"bad\",\"sample\":{\"status\":\"error\""), std::string::npos) << latest;
    peer.set("{}");
    ASSERT_TRUE(wait_until([] {
        const std::string s = call("poll", "status", {"--job=flaky"});
        return field(s, "quality") == "good" && field(s, "stale") == "false";
    }));
}

TEST(ModbusPoll, StopEndsAWorkerWaitingOnASilentPeer) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    // Silent from the start, so the first request goes unanswered for the whole 600 s timeout.
    peer.set("{\"silent\": true}");
    int rc = 1;
    start_job("quiet", peer.port, {"--interval=10", "--resource=Level", "--timeout=600000"}, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(wait_until([&] { return peer.requests() >= 1; }));
    // A second job queues behind it for the endpoint.
    start_job("queued", peer.port, {"--interval=10", "--resource=Level", "--timeout=600000"}, &rc);
    ASSERT_EQ(rc, 0);
    // Gives queued time to begin waiting before the stops.
    zm::platform::sleep_ms(100);
    // queued is stopped while still waiting, then quiet is stopped in the middle of its
    // transaction.
    for (const char* job : {"queued", "quiet"}) {
        const int64_t t0 = now_ms();
        const std::string r = stop_job(job, &rc);
        EXPECT_EQ(rc, 0) << r;
        EXPECT_EQ(r, std::string("{\"status\":\"ok\",\"operation\":\"poll.stop\",\"job\":\"") + job + "\"}\n");
        // Generous: without the stop's wake-ups this waits 600 s.
        EXPECT_LT(now_ms() - t0, static_cast<int64_t>(ZMCLI_MODBUS_POLL_STOP_WAIT_MS)) << job;
    }
    EXPECT_EQ(zmcli_modbus_poll_workers_running(), 0);
    // Exactly one request ever reached the peer; the queued job never sent one.
    EXPECT_EQ(peer.requests(), 1);
}

TEST(ModbusPoll, AWorkerHeldPastTheBoundFreesItsSlotWhenItEnds) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    int rc = 1;
    start_job("held", peer.port, {"--interval=10", "--resource=Level"}, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(zmcli_modbus_service_wait_sample("held", 0, 20000), 1);
    // This test hook keeps the worker from finishing, so the stop below runs past its bound.
    zmcli_modbus_poll_test_hold(1);
    std::string r = stop_job("held", &rc);
    // A stop that cannot finish within its bound answers modbus_poll_stopping, marked retryable,
    // which maps to 409.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(r, "{\"status\":\"error\",\"error\":{\"code\":\"modbus_poll_stopping\",\"message\":\"Modbus poll job is "
                 "already stopping\",\"details\":{\"job\":\"held\"},\"retryable\":true}}\n");
    EXPECT_EQ(zmcli_modbus_http_status(r.c_str()), 409);
    // Still there, stopping: a second stop says so, the name stays taken.
    EXPECT_EQ(stop_job("held", &rc), r);
    EXPECT_EQ(field(call("poll", "status", {"--job=held"}), "active"), "false");
    EXPECT_EQ(start_job("held", peer.port, {"--interval=10", "--resource=Level"}, &rc),
              "ERROR: Modbus poll job already exists\n");
    // A stopping job is no longer waited on, so the call returns -1.
    EXPECT_EQ(zmcli_modbus_service_wait_sample("held", 0, 0), -1);
    zmcli_modbus_poll_test_hold(0);
    // Releasing the hold lets the worker end. Only then is the slot freed and the name removed, so
    // the same name can start again.
    ASSERT_TRUE(wait_until([] { return zmcli_modbus_poll_workers_running() == 0; }));
    EXPECT_EQ(call("poll", "status", {}), "{\"status\":\"ok\",\"jobs\":[]}\n");
    EXPECT_EQ(stop_job("held", &rc), "ERROR: Modbus poll job was not found\n");
    start_job("held", peer.port, {"--interval=10", "--resource=Level"}, &rc);
    EXPECT_EQ(rc, 0);
}

TEST(ModbusPoll, JobsAndCommandsShareOneConnectionOneTransactionAtATime) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    int rc = 1;
    for (int i = 0; i < 4; ++i) {
        // Four polling jobs on one endpoint, while three threads add 20 one-shot reads each below.
        start_job("share" + std::to_string(i), peer.port, {"--interval=10", "--resource=Level"}, &rc);
        ASSERT_EQ(rc, 0);
    }
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::vector<std::string> w = endpoint(peer.port);
                w.push_back("--table=holding-registers");
                w.push_back("--address=" + std::to_string(t * 10 + i));
                w.push_back("--count=1");
                int r = 1;
                const std::string out = call("read", nullptr, w, &r);
                // Each read must return the pattern value of its own address, so a reply handed to
                // the wrong caller is counted as a failure.
                if (r != 0 || out.find("\"values\":[" + std::to_string(pattern_hr(t * 10 + i)) + "]") ==
                                  std::string::npos)
                    failed++;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(wait_until([] { return counter("share3", "polls") >= 10; }));
    EXPECT_EQ(failed.load(), 0);
    // One accept means everything shared a single connection.
    EXPECT_EQ(peer.count("accept"), 1);
    EXPECT_EQ(peer.count("overlap"), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(counter("share" + std::to_string(i), "failures"), 0);
}

TEST(ModbusPoll, ShutdownEndsAll32WorkersAndClosesTheSessions) {
    ServiceReset reset;
    ScriptPeer peer, quiet;
    ASSERT_NE(peer.port, 0);
    ASSERT_NE(quiet.port, 0);
    quiet.set("{\"silent\": true}");
    int rc = 1;
    // Fills the job table exactly; j32 must then be refused.
    for (int i = 0; i < ZMCLI_MODBUS_POLL_JOBS; ++i) {
        // A few wait on the silent endpoint the whole time.
        start_job("j" + std::to_string(i), i < 4 ? quiet.port : peer.port,
                  {"--interval=20", "--resource=Level", "--timeout=600000"}, &rc);
        ASSERT_EQ(rc, 0) << i;
    }
    EXPECT_EQ(start_job("j32", peer.port, {"--interval=20", "--resource=Level"}, &rc),
              "ERROR: Modbus poll job limit reached\n");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(zmcli_modbus_poll_workers_running(), ZMCLI_MODBUS_POLL_JOBS);
    // Shutdown begins only after the silent endpoint holds a blocked request and j31 has polled
    // twice, so both kinds of worker are live.
    ASSERT_TRUE(wait_until([&] { return quiet.requests() >= 1 && counter("j31", "polls") >= 2; }));
    const int64_t t0 = now_ms();
    zmcli_modbus_service_shutdown(5000);
    // Even the workers blocked on 600 s transactions must end within the 5 s bound.
    EXPECT_LT(now_ms() - t0, 5000);
    EXPECT_EQ(zmcli_modbus_poll_workers_running(), 0);
    int used = -1, open = -1;
    // used and open must both read 0 after shutdown.
    zmcli_modbus_service_stats(&used, &open);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(call("poll", "status", {}), "{\"status\":\"ok\",\"jobs\":[]}\n");
    // Refused until restarted.
    EXPECT_EQ(start_job("late", peer.port, {"--interval=20", "--resource=Level"}, &rc),
              "ERROR: the Modbus service is stopping\n");
    zmcli_modbus_service_restart();
    start_job("late", peer.port, {"--interval=20", "--resource=Level"}, &rc);
    EXPECT_EQ(rc, 0);
}

// ---- typed requests ---------------------------------------------------------------

void set(char* field, std::size_t size, const std::string& text) {
    // snprintf truncates to the field and always terminates it.
    std::snprintf(field, size, "%s", text.c_str());
}
// sizeof of the member gives its capacity, so f must be a char array, not a pointer.
#define SET(r, f, v) set((r).f, sizeof (r).f, (v))

// A zeroed request with the TCP endpoint on unit 1 and the shared profile; every field is text,
// the port included.
std::unique_ptr<ZMCLI_ModbusTypedRequest> typed(int op, uint16_t port) {
    auto r = std::make_unique<ZMCLI_ModbusTypedRequest>();
    std::memset(r.get(), 0, sizeof *r);
    r->operation = op;
    SET(*r, transport, "tcp");
    SET(*r, host, "127.0.0.1");
    SET(*r, tcp_port, std::to_string(port));
    SET(*r, unit_id, "1");
    SET(*r, database, fixture().profile);
    return r;
}

TEST(ModbusTyped, EveryOperationRunsItsAction) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    auto result = std::make_unique<ZMCLI_ModbusTypedResult>();
    const struct {
        int op;
        std::function<void(ZMCLI_ModbusTypedRequest&)> fill;
        const char* seen; // in the reply, or the function code the peer saw last ("20 ")
    } cases[] = {
        {1, [](auto& r) { SET(r, table, "holding-registers"), SET(r, address, "5"), SET(r, count, "1"); },
         "\"operation\":\"read\""},
        {2, [](auto& r) { SET(r, table, "holding-registers"), SET(r, address, "7"), SET(r, values, "9"); },
         "\"operation\":\"write\""},
        {3, [](auto& r) { SET(r, file_number, "1"), SET(r, record_number, "0"), SET(r, count, "1"); },
         "20 "},
        {4, [](auto& r) { SET(r, file_number, "1"), SET(r, record_number, "0"), SET(r, values, "1"); },
         "21 "},
        {5, [](auto& r) { SET(r, address, "0"); }, "24 "},
        {6, [](auto&) {}, "\"operation\":\"status\""},
        {7, [](auto&) {}, "\"Text23\""},
        {8, [](auto& r) { SET(r, resource, "Level"); }, "\"Level\""},
        {9, [](auto& r) { SET(r, resource, "Level"); }, "\"operation\":\"resource.read\""},
        {10, [](auto& r) { SET(r, resource, "Level"), SET(r, value, "12"); }, "resource.write"},
        {11, [](auto&) {}, "\"Bulk\""},
        {12, [](auto& r) { SET(r, command, "Bulk"); }, "\"Text0\""},
        {13, [](auto& r) { SET(r, command, "Bulk"); }, "command.read"},
        {14, [](auto& r) { SET(r, command, "Bulk"), SET(r, value, "x"); }, "\"status\":\"error\""},
        {15, [](auto& r) { SET(r, job, "typed"), SET(r, interval, "10"), SET(r, resource, "Level"); },
         "\"operation\":\"poll.start\""},
        {17, [](auto&) {}, "{\"status\":\"ok\",\"jobs\":[{\"job\":\"typed\""},
        {18, [](auto& r) { SET(r, job, "typed"); }, "\"latest\":{\"sequence\":"},
        {19, [](auto& r) { SET(r, job, "typed"), SET(r, after, "0"), SET(r, count, "1"); }, "\"next_after\":"},
        {16, [](auto& r) { SET(r, job, "typed"); }, "\"operation\":\"poll.stop\""},
    };
    // The order of the cases matters. Op 15 starts the job "typed", ops 17, 18 and 19 read it, and
    // op 16 stops it last.
    for (const auto& c : cases) {
        auto r = typed(c.op, peer.port);
        c.fill(*r);
        if (c.op == 18) {
            // latest needs at least one sample, so the loop waits for the first.
            ASSERT_EQ(zmcli_modbus_service_wait_sample("typed", 0, 20000), 1);
        }
        const int rc = zmcli_modbus_service_execute(r.get(), result.get());
        // Ops 3 to 5 are checked against the peer's log instead of the reply.
        if (c.op >= 3 && c.op <= 5) {
            // This peer has no file records or queues: it saw the request.
            const std::vector<std::string> seen = peer.lines();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().rfind(c.seen, 0), 0u) << c.op << ": " << seen.back();
        } else {
            EXPECT_NE(std::strstr(result->reply, c.seen), nullptr) << c.op << ": " << result->reply;
        }
        // ok agrees with the return code. http_status is 200 on success and otherwise the status
        // derived from the reply text.
        EXPECT_EQ(rc == 0, result->ok == 1) << c.op;
        EXPECT_EQ(result->http_status, rc == 0 ? 200 : zmcli_modbus_http_status(result->reply)) << c.op;
    }
}

TEST(ModbusTyped, InvalidRequestsAnswer400) {
    auto result = std::make_unique<ZMCLI_ModbusTypedResult>();
    const std::string invalid = "{\"status\":\"error\",\"error\":{\"code\":\"invalid_modbus_request\",\"message\":"
                                "\"typed Modbus request is invalid\",\"details\":{},\"retryable\":false}}\n";
    // 0, 20 and -1 are outside the operation numbers exercised above.
    for (int op : {0, 20, -1}) {
        auto r = typed(op, 1);
        EXPECT_EQ(zmcli_modbus_service_execute(r.get(), result.get()), 1) << op;
        EXPECT_EQ(result->http_status, 400) << op;
        EXPECT_EQ(result->ok, 0);
        EXPECT_EQ(result->reply, invalid);
    }
    // The longest text field makes an option over 511 characters.
    auto r = typed(2, 1);
    SET(*r, values, std::string(511, '1'));
    EXPECT_EQ(zmcli_modbus_service_execute(r.get(), result.get()), 1);
    EXPECT_EQ(result->http_status, 400);
    EXPECT_EQ(result->reply, invalid);
    // A field without its terminator.
    r = typed(17, 1);
    // Every byte of job is 'a', with no terminator inside the field.
    std::memset(r->job, 'a', sizeof r->job);
    EXPECT_EQ(zmcli_modbus_service_execute(r.get(), result.get()), 1);
    EXPECT_EQ(result->http_status, 400);
    // 48 options pass, 49 do not.
    std::vector<std::string> words(49, "--job=x");
    std::vector<const char*> opts;
    for (auto& w : words) opts.push_back(w.c_str());
    // The same --job option repeated 48 times is accepted, so only the number of options decides.
    EXPECT_EQ(zmcli_modbus_service_execute_options(17, "", 48, opts.data(), result.get(), 0, nullptr, nullptr), 0)
        << result->reply;
    EXPECT_EQ(result->http_status, 200);
    EXPECT_EQ(zmcli_modbus_service_execute_options(17, "", 49, opts.data(), result.get(), 0, nullptr, nullptr), 1);
    EXPECT_EQ(result->http_status, 400);
    EXPECT_EQ(result->reply, invalid);
    // A null request or result returns -1, and with no result there is nowhere to store a status.
    EXPECT_EQ(zmcli_modbus_service_execute(nullptr, result.get()), -1);
    EXPECT_EQ(zmcli_modbus_service_execute(r.get(), nullptr), -1);
}

TEST(ModbusTyped, FailuresMapToTheirStatus) {
    // Pure mapping, no peer. The status comes from the error code in a JSON reply, or from the
    // text of a plain ERROR: line.
    const std::string doc = "{\"status\":\"error\",\"error\":{\"code\":\"";
    const struct {
        std::string reply;
        int status;
    } rows[] = {
        {doc + "modbus_cursor_expired\"}}", 409},
        {doc + "modbus_source_changed\"}}", 409},
        {doc + "modbus_endpoint_configuration_conflict\"}}", 409},
        {doc + "modbus_poll_stopping\"}}", 409},
        {"ERROR: Modbus poll job already exists\n", 409},
        {"ERROR: Modbus poll value is not available\n", 409},
        {doc + "modbus_timeout\"}}", 504},
        {doc + "modbus_ambiguous_write\"}}", 504},
        {doc + "modbus_transport_error\"}}", 502},
        {doc + "modbus_crc_error\"}}", 502},
        {doc + "modbus_lrc_error\"}}", 502},
        {doc + "modbus_malformed_response\"}}", 502},
        {doc + "modbus_unit_mismatch\"}}", 502},
        {doc + "modbus_transaction_mismatch\"}}", 502},
        {doc + "modbus_exception\"}}", 502},
        {doc + "modbus_write_verification_failed\"}}", 502},
        {doc + "modbus_endpoint_limit\"}}", 503},
        {doc + "modbus_invalid_config\"}}", 400},
        {doc + "modbus_decode_error\"}}", 400},
        {doc + "invalid_modbus_request\"}}", 400},
        {"ERROR: Modbus poll job was not found\n", 404},
        {"ERROR: Modbus poll job limit reached\n", 422},
        // A code is matched whole, not as the start of a longer one.
        {doc + "modbus_timeout_soon\"}}", 422},
        // The first rule wins: a conflict that mentions a timeout is 409.
        {doc + "modbus_endpoint_configuration_conflict\",\"details\":{\"was\":\"modbus_timeout\"}}}", 409},
    };
    for (const auto& row : rows) EXPECT_EQ(zmcli_modbus_http_status(row.reply.c_str()), row.status) << row.reply;
}

TEST(ModbusTyped, RealFailuresCarryTheirStatus) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    auto result = std::make_unique<ZMCLI_ModbusTypedResult>();
    auto latest = typed(ZMCLI_MODBUS_OP_VALUE_LATEST, peer.port);
    SET(*latest, job, "nosuch");
    // latest of an unknown job answers 409, while stopping an unknown job answers 404.
    EXPECT_EQ(zmcli_modbus_service_execute(latest.get(), result.get()), 1);
    EXPECT_EQ(result->http_status, 409) << result->reply;
    auto stop = typed(ZMCLI_MODBUS_OP_POLL_STOP, peer.port);
    SET(*stop, job, "nosuch");
    zmcli_modbus_service_execute(stop.get(), result.get());
    EXPECT_EQ(result->http_status, 404) << result->reply;
    // A failed peer read maps to 502, and a silent peer with a 100 ms timeout maps to 504.
    peer.set("{\"fail_address\": 5}");
    auto read = typed(ZMCLI_MODBUS_OP_RESOURCE_READ, peer.port);
    SET(*read, resource, "Level");
    zmcli_modbus_service_execute(read.get(), result.get());
    EXPECT_EQ(result->http_status, 502) << result->reply;
    peer.set("{\"silent\": true}");
    SET(*read, timeout, "100");
    zmcli_modbus_service_execute(read.get(), result.get());
    EXPECT_EQ(result->http_status, 504) << result->reply;
    auto start = typed(ZMCLI_MODBUS_OP_POLL_START, peer.port);
    SET(*start, job, "bounds");
    SET(*start, interval, "10");
    // 5 ms is below the 10 ms interval, so the start is refused with 422.
    SET(*start, stale_after, "5");
    SET(*start, resource, "Level");
    zmcli_modbus_service_execute(start.get(), result.get());
    EXPECT_STREQ(result->reply, "ERROR: --stale-after must be interval..86400000 ms\n");
    EXPECT_EQ(result->http_status, 422);
}

// ---- everything at once -------------------------------------------------------------

TEST(ModbusPollThreads, WorkersCommandsTypedRequestsStopsAndShutdown) {
    ServiceReset reset;
    ScriptPeer peer;
    ASSERT_NE(peer.port, 0);
    std::atomic<bool> run{true};
    std::atomic<bool> stopping{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    // Jobs come and go.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; run.load(); ++i) {
                // Three names per thread are reused, so a start can meet a job of the same name
                // that is still stopping.
                const std::string job = "churn" + std::to_string(t) + "-" + std::to_string(i % 3);
                int rc = 1;
                start_job(job, peer.port, {"--interval=10", "--resource=Level"}, &rc);
                // Waits at most 50 ms and ignores the result, so the stops catch jobs at varied
                // points.
                zmcli_modbus_service_wait_sample(job.c_str(), 0, 50);
                const std::string s = stop_job(job, &rc);
                // A stop may find its job gone (for example, its start was refused after the
                // shutdown) or still stopping; anything else counts as unexpected.
                if (rc != 0 && s.find("not found") == std::string::npos && s.find("stopping") == std::string::npos) {
                    unexpected++;
                    ADD_FAILURE() << s;
                }
            }
        });
    }
    // Long-lived jobs read by the value calls and a waiter.
    for (int i = 0; i < 3; ++i) {
        int rc = 1;
        start_job("steady" + std::to_string(i), peer.port, {"--interval=10", "--resource=Level"}, &rc);
        ASSERT_EQ(rc, 0);
    }
    threads.emplace_back([&] {
        std::vector<char> buf(65536);
        uint64_t after = 0;
        while (run.load()) {
            // Waits for samples after the last seen sequence, then moves the cursor to the latest
            // one read.
            if (zmcli_modbus_service_wait_sample("steady0", after, 200) == 1) {
                zmcli_modbus_service_value_history("steady0", 0, 4, buf.data(), buf.size());
                after = std::strtoull(field(buf.data(), "latest_sequence").c_str(), nullptr, 10);
            }
            call("poll", "status", {});
        }
    });
    threads.emplace_back([&] {
        auto result = std::make_unique<ZMCLI_ModbusTypedResult>();
        while (run.load()) {
            auto r = typed(ZMCLI_MODBUS_OP_READ, peer.port);
            SET(*r, table, "coils");
            SET(*r, address, "3");
            SET(*r, count, "1");
            // Until the shutdown every read succeeds; a read it cancels
            // in flight fails, one after it is refused.
            if (zmcli_modbus_service_execute(r.get(), result.get()) != 0 && !stopping.load()) {
                unexpected++;
                ADD_FAILURE() << result->reply;
            }
            auto v = typed(ZMCLI_MODBUS_OP_VALUE_HISTORY, peer.port);
            SET(*v, job, "steady1");
            zmcli_modbus_service_execute(v.get(), result.get());
        }
    });
    // Gives 1.5 s of everything running together before the shutdown.
    zm::platform::sleep_ms(1500);
    // Shutdown while all of it runs; the users see the service stopping.
    stopping = true;
    zmcli_modbus_service_shutdown(5000);
    EXPECT_EQ(zmcli_modbus_poll_workers_running(), 0);
    run = false;
    for (auto& t : threads) t.join();
    // A second shutdown, after every user has returned, must also leave no worker running.
    zmcli_modbus_service_shutdown(5000);
    EXPECT_EQ(zmcli_modbus_poll_workers_running(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    // No overlap check here: a stop cancels its worker's transaction in
    // flight, and the peer may still be answering it on the closed
    // connection when the next user's request arrives on a new one.
}

} // namespace
