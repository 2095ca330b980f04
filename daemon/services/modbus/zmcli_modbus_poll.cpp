// Poll jobs: each reads one profile resource or command on its own thread
// through the endpoint slots (so it shares the kept connection and the
// one-transaction-at-a-time rule with every other user of the endpoint) and
// keeps its newest samples for `modbus value` and the Web stream.
#include "daemon/services/modbus/zmcli_modbus_poll.h"

#include "daemon/services/modbus/zmcli_modbus_endpoints.h"

#include "engines/modbus/zmcli_modbus_codec.h"
#include "engines/modbus/zmcli_modbus_transport.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Poll intervals are in milliseconds; 86400000 is one day, the upper bound that poll_start and the
// --stale-after check both enforce.
constexpr uint32_t kIntervalMin = 10;
constexpr uint32_t kIntervalMax = 86400000;
constexpr int kMaxArgs = 48;
// Size of the buffer each worker gives the endpoint command for one poll's reply; the reply is
// read back as a NUL-terminated string.
constexpr std::size_t kPollReply = 60000;

// One stored reading: sequence numbers start at 1 and are consecutive within a job, timestamp_ms
// is realtime, good means the endpoint command returned 0, and text is a JSON object or array.
struct Sample {
    uint64_t sequence = 0;
    int64_t timestamp_ms = 0;
    bool good = false;
    std::string text;
};

// One poll job slot. Fields other than `active` are read and written under Jobs::lock; `active` is
// atomic so the worker and its hung-up callback can test it without the lock.
struct Job {
    uint64_t generation = 0; // changes whenever the slot is cleared
    bool in_use = false;
    std::atomic<bool> active{false}; // cleared to ask the worker to stop
    // Set by poll_stop or shutdown; a second stop then gets modbus_poll_stopping, and
    // zmcli_modbus_service_wait_sample returns -1.
    bool stopping = false;
    bool running = false;   // the worker thread runs
    bool abandoned = false; // stop gave up waiting: the worker frees the slot
    std::string name;
    std::string kind; // "resource" or "command"
    uint32_t interval_ms = 0;
    uint32_t stale_after_ms = 0;
    bool on_change = false;
    std::vector<std::string> args;
    std::string project;
    // polls counts observations, samples counts stored readings (and sets the next sequence),
    // suppressed counts unchanged readings skipped by on_change, missed counts whole intervals
    // overrun, gaps counts samples dropped from the ring.
    uint64_t polls = 0, samples = 0, suppressed = 0, failures = 0, missed = 0, gaps = 0;
    int64_t last_sample_ms = 0;      // realtime
    int64_t last_observation_ms = 0; // realtime
    int64_t last_observation_tick = 0;
    int64_t last_good_tick = 0; // monotonic; 0 none
    // The quality of the newest observation, including suppressed ones, which count as good.
    bool quality_good = false;
    std::deque<Sample> ring;
    std::size_t ring_bytes = 0; // texts plus one terminator each
    std::thread thread;
    // Readable once the job is asked to stop: ends the worker's sleep and its
    // transport waits.
    std::unique_ptr<zm::platform::AutoEvent> stop;

    // Returns the slot to its free state. Bumping generation lets poll_stop tell that the slot was
    // cleared while it waited. Resetting stop destroys the event whose descriptor the worker used,
    // so the worker must be finished with it first. The swaps and shrink_to_fit release the ring
    // and argument memory, not just empty them.
    void clear() {
        generation++;
        in_use = false;
        active.store(false);
        stopping = running = abandoned = false;
        name.clear();
        kind.clear();
        interval_ms = stale_after_ms = 0;
        on_change = false;
        args.clear();
        args.shrink_to_fit();
        project.clear();
        polls = samples = suppressed = failures = missed = gaps = 0;
        last_sample_ms = last_observation_ms = last_observation_tick = last_good_tick = 0;
        quality_good = false;
        std::deque<Sample>().swap(ring);
        ring_bytes = 0;
        stop.reset();
    }
};

// The jobs live in a fixed array inside a function-local static, so a Job pointer held by a worker
// or by poll_stop stays valid across unlocks; only the slot's contents change.
struct Jobs {
    std::mutex lock;
    std::condition_variable changed; // a sample stored, a job stopping or ended
    Job jobs[ZMCLI_MODBUS_POLL_JOBS];
    bool closing = false;
    int live = 0; // worker threads running (abandoned ones included)
};

Jobs& jobs() {
    static Jobs j;
    return j;
}

// While set, each worker that leaves its poll loop waits before giving up its slot (see
// zmcli_modbus_poll_test_hold).
std::atomic<bool> g_hold{false};

// Monotonic time for scheduling and staleness, realtime for the timestamps reported to clients.
int64_t tick_ms() {
    return zm::platform::monotonic_ms();
}
int64_t wall_ms() {
    return zm::platform::realtime_us() / 1000;
}

// Every fixed text reply is an error here, so it always returns 1; snprintf truncates to capacity.
int text(char* reply, std::size_t capacity, const char* t) {
    std::snprintf(reply, capacity, "%s", t);
    return 1;
}

// The string as a JSON string literal.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    zmcli_modbus_json_escape(out, s.c_str());
    out += '"';
    return out;
}

// Copies doc with its terminator and returns rc (0 for success, 1 for a JSON error). A doc that
// does not fit, terminator included, is replaced by the too_large text with rc 1.
int answer(char* reply, std::size_t capacity, const std::string& doc, int rc, const char* too_large) {
    if (doc.size() + 1 > capacity) return text(reply, capacity, too_large);
    std::memcpy(reply, doc.data(), doc.size());
    reply[doc.size()] = '\0';
    return rc;
}

// Names are 1..63 characters from letters, digits, '-', '.' and '_', so they can be printed into
// JSON and messages without escaping, as poll_start and poll_stop do.
bool name_valid(const char* s) {
    if (s == nullptr) return false;
    const std::size_t n = std::strlen(s);
    if (n < 1 || n > 63) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Plain decimal, consumed whole.
bool decimal(const char* s, unsigned long long* out) {
    // Rejects an empty string, signs, spaces and any non-digit. For example, "0010" gives 10. The
    // overflow guard refuses a value before multiplying by 10 and adding 9 could pass ULLONG_MAX.
    if (s == nullptr || *s == '\0') return false;
    unsigned long long v = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (v > (~0ULL - 9) / 10) return false;
        v = v * 10 + static_cast<unsigned long long>(*p - '0');
    }
    *out = v;
    return true;
}

// An option's value: "--name=value" or "--name value"; null when absent.
const char* option(int argc, char** argv, const char* name) {
    // Matches the exact word or the word followed by '=', so "--jobs" does not match "--job". A
    // flag given as the last word yields "", which the callers' checks then reject.
    const std::size_t n = std::strlen(name);
    for (int i = 0; i < argc; ++i) {
        const char* w = argv[i];
        if (w == nullptr || std::strncmp(w, name, n) != 0) continue;
        if (w[n] == '=') return w + n + 1;
        if (w[n] == '\0') return i + 1 < argc && argv[i + 1] != nullptr ? argv[i + 1] : "";
    }
    return nullptr;
}

// `bare` is an optional second spelling, such as "on-change" beside "--on-change".
bool flag(int argc, char** argv, const char* word, const char* bare) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && (std::strcmp(argv[i], word) == 0 || (bare && std::strcmp(argv[i], bare) == 0)))
            return true;
    return false;
}

// Under the lock.
Job* find_job(Jobs& js, const char* name) {
    // poll_start refuses duplicate names, so at most one in-use slot matches.
    for (Job& j : js.jobs)
        if (j.in_use && j.name == name) return &j;
    return nullptr;
}

// The part of a reply the on-change test compares: from the first
// "result": on, else from "results":, else the whole text.
const char* compared_part(const std::string& s, const char* key) {
    // Returns a pointer into s itself, so it is valid only while s is unchanged.
    const std::size_t at = s.find(key);
    return at == std::string::npos ? nullptr : s.c_str() + at;
}
// The "result": key is used only if both replies have it. Otherwise both sides fall back to
// "results":, and a side without that key is compared whole. Text before the key is ignored, so
// fields ahead of it do not count as a change.
bool same_reading(const std::string& a, const std::string& b) {
    const char* pa = compared_part(a, "\"result\":");
    const char* pb = compared_part(b, "\"result\":");
    if (pa == nullptr || pb == nullptr) {
        pa = compared_part(a, "\"results\":");
        pb = compared_part(b, "\"results\":");
        if (pa == nullptr) pa = a.c_str();
        if (pb == nullptr) pb = b.c_str();
    }
    return std::strcmp(pa, pb) == 0;
}

// Under the lock.
void store_sample(Job& j, std::string reply, bool good) {
    // Evicts oldest samples first until the new text plus its terminator fits the byte budget.
    // Then it makes room under the count cap. Every eviction counts as a gap. A single reply
    // larger than the whole budget is still stored once the ring is empty.
    const std::size_t need = reply.size() + 1;
    while (!j.ring.empty() && j.ring_bytes + need > ZMCLI_MODBUS_SAMPLE_TEXT_BYTES) {
        j.ring_bytes -= j.ring.front().text.size() + 1;
        j.ring.pop_front();
        j.gaps++;
    }
    if (j.ring.size() >= static_cast<std::size_t>(ZMCLI_MODBUS_SAMPLE_RING)) {
        j.ring_bytes -= j.ring.front().text.size() + 1;
        j.ring.pop_front();
        j.gaps++;
    }
    Sample s;
    // The sequence is taken from samples, so sequences stay consecutive even when on_change
    // suppresses readings.
    s.sequence = ++j.samples;
    s.timestamp_ms = wall_ms();
    s.good = good;
    s.text = std::move(reply);
    j.ring_bytes += need;
    j.last_sample_ms = s.timestamp_ms;
    j.quality_good = good;
    if (!good) j.failures++;
    j.ring.push_back(std::move(s));
}

// Hung-up callback for the endpoint command: it reports 1 once the job's stop has cleared active.
int job_stopped(void* p) {
    return static_cast<Job*>(p)->active.load() ? 0 : 1;
}

// Runs one job until active is cleared. The worker copies its settings under the lock and then
// polls from those copies. poll_start holds the lock while creating this thread, so the copy waits
// until every field is set.
void worker(Job* job) {
    Jobs& js = jobs();
    std::string kind;
    std::vector<std::string> words;
    std::string project;
    uint32_t interval = 0;
    int stop_fd = -1;
    {
        std::lock_guard<std::mutex> lk(js.lock);
        kind = job->kind;
        words = job->args;
        project = job->project;
        interval = job->interval_ms;
        stop_fd = job->stop->fd();
    }
    // The stop event's descriptor becomes this thread's transport cancel descriptor, so setting
    // the event also ends transport waits.
    zmcli_modbus_transport_set_thread_cancel_fd(stop_fd);
    std::vector<char*> argv;
    // argv points into `words`, which is never resized afterwards, so the pointers stay valid for
    // the whole loop.
    for (std::string& w : words) argv.push_back(w.data());
    std::vector<char> buf(kPollReply);

    // Polls fall due on a grid of the interval on the monotonic clock (after
    // the first, which runs at once): the wake-up's latency never lengthens a
    // period, and jobs with the same interval fall due together, so their
    // polls run back to back on their endpoint while its code and connection
    // are warm. Spread apart, every poll pays for a cold wake-up of its own:
    // 32 jobs on one endpoint cost about a third more CPU per poll that way.
    const int64_t interval_us = static_cast<int64_t>(interval) * 1000;
    while (job->active.load()) {
        const int64_t t0 = zm::platform::monotonic_us();
        // An endpoint command that writes nothing then leaves an empty reply, which becomes "{}".
        buf[0] = '\0';
        // envelope 1, subaction "read", a deadline argument of 0, and job_stopped with the job as
        // hung-up argument. A missing project is passed as null rather than "".
        const int rc = zmcli_modbus_endpoint_command(kind.c_str(), "read", static_cast<int>(argv.size()), argv.data(),
                                                     1, project.empty() ? nullptr : project.c_str(), buf.data(),
                                                     buf.size(), 0, job_stopped, job);
        std::string reply(buf.data());
        while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
        if (reply.empty()) reply = "{}";
        // A reply that is not JSON, such as an "ERROR: ..." text, is wrapped in a retryable
        // modbus_poll_failed error object. Its text becomes the escaped message, so every stored
        // sample is JSON.
        if (reply[0] != '{' && reply[0] != '[') {
            std::string wrapped = "{\"status\":\"error\",\"error\":{\"code\":\"modbus_poll_failed\",\"message\":";
            wrapped += quoted(reply);
            wrapped += ",\"details\":{},\"retryable\":true}}";
            reply.swap(wrapped);
        }
        {
            std::lock_guard<std::mutex> lk(js.lock);
            // A read cut short by the job's own stop is no observation.
            if (!job->active.load()) break;
            const int64_t now_tick = tick_ms();
            job->polls++;
            job->last_observation_ms = wall_ms();
            job->last_observation_tick = now_tick;
            if (rc == 0) job->last_good_tick = now_tick;
            // A reading is suppressed only when it succeeded, the newest stored sample was also
            // good, and the readings are the same. A failure is always stored. The first success
            // after a failure is stored even if it equals an older good sample.
            if (job->on_change && rc == 0 && !job->ring.empty() && job->ring.back().good &&
                same_reading(reply, job->ring.back().text)) {
                job->suppressed++;
                job->quality_good = true;
            } else {
                store_sample(*job, std::move(reply), rc == 0);
            }
        }
        js.changed.notify_all();

        const int64_t now = zm::platform::monotonic_us();
        // The next boundary on the interval grid. For example, with a 1000 ms interval and now at
        // 5,300,000 us, next is 6,000,000 us, so the sleep is 700 ms.
        const int64_t next = (now / interval_us + 1) * interval_us;
        const int64_t elapsed = now - t0;
        if (elapsed < interval_us) {
            // Sleeps until then; the stop event ends it at once.
            for (int64_t left = next - now; left > 0 && job->active.load();
                 left = next - zm::platform::monotonic_us()) {
                if (zm::platform::wait_readable_us(stop_fd, left) != 0) break;
            }
        } else {
            // A poll as long as the interval: poll again at once.
            std::lock_guard<std::mutex> lk(js.lock);
            // For example, a 2,500 ms poll on a 1000 ms interval adds 2 missed deadlines, and the
            // next poll starts at once.
            job->missed += static_cast<uint64_t>(elapsed / interval_us);
        }
    }

    // A test holds a stopped worker here, as one stuck past the stop's wait.
    while (g_hold.load()) zm::platform::sleep_ms(5);
    // The cancel descriptor is dropped before the slot can be cleared, because clear() destroys
    // the event that owns it.
    zmcli_modbus_transport_set_thread_cancel_fd(-1);
    {
        std::lock_guard<std::mutex> lk(js.lock);
        job->running = false;
        // live was incremented by poll_start before this thread existed, so shutdown's wait for
        // live == 0 covers this worker until this point.
        js.live--;
        if (job->abandoned) job->clear(); // nobody joins it: the slot is free now
    }
    js.changed.notify_all();
}

// ---- poll -------------------------------------------------------------------------

int poll_start(int argc, char** argv, const char* project_dir, char* reply, std::size_t capacity) {
    // Returns 0 with a JSON reply once the worker runs, otherwise 1 with an error text.
    static const char kUsage[] = "ERROR: poll start requires a stable --job, --interval, a profile selector, one "
                                 "resource or command, and endpoint options\n";
    const char* job = option(argc, argv, "--job");
    const char* interval_text = option(argc, argv, "--interval");
    const char* stale_text = option(argc, argv, "--stale-after");
    const char* resource = option(argc, argv, "--resource");
    const char* command = option(argc, argv, "--command");
    // A profile needs --database or --channel; an endpoint needs --channel or --transport, so
    // --channel alone satisfies both.
    const bool profile = option(argc, argv, "--database") != nullptr || option(argc, argv, "--channel") != nullptr;
    const bool endpoint = option(argc, argv, "--channel") != nullptr || option(argc, argv, "--transport") != nullptr;
    const bool on_change = flag(argc, argv, "--on-change", "on-change");
    // Exactly one of --resource and --command must be non-empty, and both must not appear at all.
    // For example, "--resource r --command ''" is refused.
    const bool one_source = (resource != nullptr && *resource) != (command != nullptr && *command) &&
                            !(resource != nullptr && command != nullptr);
    if (!name_valid(job) || interval_text == nullptr || !profile || !one_source || !endpoint)
        return text(reply, capacity, kUsage);
    unsigned long long interval = 0;
    if (!decimal(interval_text, &interval) || interval < kIntervalMin || interval > kIntervalMax)
        return text(reply, capacity, "ERROR: --interval must be 10..86400000 ms\n");
    // The default stale time is twice the interval, capped at the maximum. For example, 60,000,000
    // ms would give 120,000,000 ms, so 86,400000 ms is used. interval is at most 86400000, so
    // doubling cannot overflow.
    unsigned long long stale = interval * 2 > kIntervalMax ? kIntervalMax : interval * 2;
    if (stale_text != nullptr && (!decimal(stale_text, &stale) || stale < interval || stale > kIntervalMax))
        return text(reply, capacity, "ERROR: --stale-after must be interval..86400000 ms\n");

    // The worker's own words: everything but the job's settings.
    std::vector<std::string> copied;
    // Builds the worker's argv by removing the job's own settings and the on-change flag, with
    // their separate values. For example, "--job j1 --interval 500 --channel c --resource r"
    // leaves "--channel c --resource r". An "=value" form is one word.
    for (int i = 0; i < argc; ++i) {
        const char* w = argv[i];
        if (w == nullptr) continue;
        if (std::strcmp(w, "--on-change") == 0 || std::strcmp(w, "on-change") == 0) continue;
        bool own = false;
        for (const char* o : {"--job", "--interval", "--stale-after"}) {
            if (std::strncmp(w, o, std::strlen(o)) != 0) continue;
            own = true;
            if (w[std::strlen(o)] == '\0') ++i; // "--job name": its value too
        }
        if (own) continue;
        copied.emplace_back(w);
    }
    if (copied.size() > static_cast<std::size_t>(kMaxArgs))
        return text(reply, capacity, "ERROR: unable to copy poll arguments\n");
    // one_source guarantees that command is absent when resource is given.
    const char* kind = resource != nullptr ? "resource" : "command";

    Jobs& js = jobs();
    Job* slot = nullptr;
    {
        // The closing check, duplicate-name check, slot choice and thread start all happen under
        // one lock hold. Two concurrent starts with the same name therefore cannot both succeed,
        // and shutdown cannot miss a new worker.
        std::lock_guard<std::mutex> lk(js.lock);
        if (js.closing) return text(reply, capacity, "ERROR: the Modbus service is stopping\n");
        if (find_job(js, job) != nullptr) return text(reply, capacity, "ERROR: Modbus poll job already exists\n");
        for (Job& j : js.jobs) {
            if (!j.in_use) {
                slot = &j;
                break;
            }
        }
        if (slot == nullptr) return text(reply, capacity, "ERROR: Modbus poll job limit reached\n");
        // clear() drops anything left in the free slot and bumps its generation before the new job
        // fills it.
        slot->clear();
        slot->stop = std::make_unique<zm::platform::AutoEvent>();
        if (!slot->stop->valid()) {
            slot->clear();
            return text(reply, capacity, "ERROR: unable to start Modbus poll worker\n");
        }
        slot->in_use = true;
        slot->active.store(true);
        slot->name = job;
        slot->kind = kind;
        slot->interval_ms = static_cast<uint32_t>(interval);
        slot->stale_after_ms = static_cast<uint32_t>(stale);
        slot->on_change = on_change;
        slot->args = std::move(copied);
        slot->project = project_dir != nullptr ? project_dir : "";
        slot->running = true;
        js.live++;
        // std::thread throws when the thread cannot be created. The live count and the slot are
        // then rolled back, so no phantom worker is counted.
        try {
            slot->thread = std::thread(worker, slot);
        } catch (...) {
            js.live--;
            slot->clear();
            return text(reply, capacity, "ERROR: unable to start Modbus poll worker\n");
        }
    }
    char doc[512];
    std::snprintf(doc, sizeof doc,
                  "{\"status\":\"ok\",\"operation\":\"poll.start\",\"job\":\"%s\",\"source_kind\":\"%s\","
                  "\"interval_ms\":%lu,\"stale_after_ms\":%u,\"on_change\":%s}\n",
                  job, kind, static_cast<unsigned long>(interval), static_cast<unsigned>(stale),
                  on_change ? "true" : "false");
    // job is name_valid and kind is one of two literals, so printing them unescaped keeps the JSON
    // well-formed.
    return answer(reply, capacity, doc, 0, "ERROR: poll start response too large\n");
}

std::string stopping_error(const std::string& job) {
    return "{\"status\":\"error\",\"error\":{\"code\":\"modbus_poll_stopping\",\"message\":\"Modbus poll job is "
           "already stopping\",\"details\":{\"job\":" +
           quoted(job) + "},\"retryable\":true}}\n";
}

// Stops one job and waits a bounded time for its worker. The reply is success when the worker
// ended or shutdown removed the job; it is modbus_poll_stopping when the job was already stopping
// or the wait ran out.
int poll_stop(int argc, char** argv, char* reply, std::size_t capacity) {
    const char* name = option(argc, argv, "--job");
    if (!name_valid(name)) return text(reply, capacity, "ERROR: poll stop requires a stable --job\n");
    Jobs& js = jobs();
    std::unique_lock<std::mutex> lk(js.lock);
    Job* j = find_job(js, name);
    if (j == nullptr) return text(reply, capacity, "ERROR: Modbus poll job was not found\n");
    if (j->stopping) return answer(reply, capacity, stopping_error(name), 1, "ERROR: poll stop response too large\n");
    j->stopping = true;
    j->active.store(false);
    j->stop->set();
    // Wakes any zmcli_modbus_service_wait_sample caller so it sees stopping and returns -1.
    js.changed.notify_all();
    // The worker's waits end on the stop event; one that does not end within
    // the bound is left to free its slot itself.
    const uint64_t generation = j->generation;
    // The generation snapshot detects a clear by shutdown, or by an abandoned worker, while the
    // lock is released inside wait_for or during the join.
    const auto gone = [j, generation] { return j->generation != generation; };
    const bool ended = js.changed.wait_for(lk, std::chrono::milliseconds(ZMCLI_MODBUS_POLL_STOP_WAIT_MS),
                                           [j, &gone] { return !j->running || gone(); });
    char doc[160];
    std::snprintf(doc, sizeof doc, "{\"status\":\"ok\",\"operation\":\"poll.stop\",\"job\":\"%s\"}\n", name);
    // The service's shutdown took the job over meanwhile: it is gone.
    if (gone()) return answer(reply, capacity, doc, 0, "ERROR: poll stop response too large\n");
    if (!ended) {
        // The slot stays in use under its name. The detached worker clears it when it finally
        // exits, and until then the name cannot be reused.
        j->abandoned = true;
        j->thread.detach();
        return answer(reply, capacity, stopping_error(name), 1, "ERROR: poll stop response too large\n");
    }
    // The join runs with the lock released, because a thread can take time to exit and holding the
    // lock would block every other command. After relocking, the generation is checked again,
    // since shutdown may have cleared the slot during the join.
    std::thread t = std::move(j->thread);
    lk.unlock();
    if (t.joinable()) t.join();
    lk.lock();
    if (!gone()) j->clear();
    lk.unlock();
    return answer(reply, capacity, doc, 0, "ERROR: poll stop response too large\n");
}

// Reports every in-use job, or only the one named by --job. An unknown filter gives an empty list,
// not an error.
int poll_status(int argc, char** argv, char* reply, std::size_t capacity) {
    const char* filter = option(argc, argv, "--job");
    Jobs& js = jobs();
    std::string doc;
    doc.reserve(512);
    doc = "{\"status\":\"ok\",\"jobs\":[";
    {
        std::lock_guard<std::mutex> lk(js.lock);
        const int64_t now = tick_ms();
        bool first = true;
        for (Job& j : js.jobs) {
            if (!j.in_use || (filter != nullptr && j.name != filter)) continue;
            // Quality stays "unknown" until a first sample is stored or a reading is suppressed.
            const char* quality = j.samples == 0 && j.suppressed == 0 ? "unknown" : (j.quality_good ? "good" : "bad");
            // Stale: no good reading within the stale-after time (a peer that
            // fails every poll is observed, but its value is not current).
            const bool stale = j.last_good_tick == 0 || now - j.last_good_tick > static_cast<int64_t>(j.stale_after_ms);
            char row[1024];
            std::snprintf(row, sizeof row,
                          "%s{\"job\":%s,\"source_kind\":\"%s\",\"active\":%s,\"interval_ms\":%u,\"stale_after_ms\":%u,"
                          "\"polls\":%llu,\"samples\":%llu,\"suppressed\":%llu,\"failures\":%llu,"
                          "\"missed_deadlines\":%llu,\"gaps\":%llu,\"last_timestamp_ms\":%llu,"
                          "\"last_observation_ms\":%llu,\"quality\":\"%s\",\"stale\":%s}",
                          first ? "" : ",", quoted(j.name).c_str(), j.kind.c_str(),
                          j.active.load() ? "true" : "false", j.interval_ms, j.stale_after_ms,
                          static_cast<unsigned long long>(j.polls), static_cast<unsigned long long>(j.samples),
                          static_cast<unsigned long long>(j.suppressed), static_cast<unsigned long long>(j.failures),
                          static_cast<unsigned long long>(j.missed), static_cast<unsigned long long>(j.gaps),
                          static_cast<unsigned long long>(j.last_sample_ms),
                          static_cast<unsigned long long>(j.last_observation_ms), quality, stale ? "true" : "false");
            doc += row;
            first = false;
        }
    }
    doc += "]}\n";
    return answer(reply, capacity, doc, 0, "ERROR: poll status response too large\n");
}

// ---- values -----------------------------------------------------------------------

void sample_json(std::string& out, const Sample& s) {
    char head[160];
    std::snprintf(head, sizeof head, "{\"sequence\":%llu,\"timestamp_ms\":%llu,\"quality\":\"%s\",\"sample\":",
                  static_cast<unsigned long long>(s.sequence), static_cast<unsigned long long>(s.timestamp_ms),
                  s.good ? "good" : "bad");
    out += head;
    out += s.text.empty() ? "{}" : s.text;
    out += '}';
}

const char kNotAvailable[] = "ERROR: Modbus poll value is not available\n";
const char kValueTooLarge[] = "ERROR: value response too large\n";

// Returns the newest stored sample, or an error while the job has stored none.
int value_latest(const char* name, char* reply, std::size_t capacity) {
    Jobs& js = jobs();
    std::string doc;
    {
        std::lock_guard<std::mutex> lk(js.lock);
        Job* j = find_job(js, name);
        if (j == nullptr || j->ring.empty()) return text(reply, capacity, kNotAvailable);
        doc.reserve(j->ring.back().text.size() + 256);
        doc = "{\"status\":\"ok\",\"job\":" + quoted(name) + ",\"latest\":";
        sample_json(doc, j->ring.back());
    }
    doc += "}\n";
    return answer(reply, capacity, doc, 0, kValueTooLarge);
}

int value_history(const char* name, bool has_after, uint64_t after, unsigned count, char* reply,
                  std::size_t capacity) {
    Jobs& js = jobs();
    std::string doc;
    doc.reserve(1024);
    {
        std::lock_guard<std::mutex> lk(js.lock);
        Job* j = find_job(js, name);
        if (j == nullptr || j->ring.empty()) return text(reply, capacity, kNotAvailable);
        // Sequences in the ring run consecutively from oldest to latest.
        const uint64_t oldest = j->ring.front().sequence;
        const uint64_t latest = j->ring.back().sequence;
        char num[256];
        // The cursor has expired when the sample just after `after` has been evicted. For example,
        // with oldest 50, after 48 is expired (49 < 50), while after 49 is served from sequence
        // 50. An after of 0 never expires.
        if (has_after && after != 0 && after + 1 < oldest) {
            std::snprintf(num, sizeof num,
                          ",\"requested_after\":%llu,\"oldest_sequence\":%llu,\"latest_sequence\":%llu},"
                          "\"retryable\":true}}\n",
                          static_cast<unsigned long long>(after), static_cast<unsigned long long>(oldest),
                          static_cast<unsigned long long>(latest));
            doc = "{\"status\":\"error\",\"error\":{\"code\":\"modbus_cursor_expired\",\"message\":\"requested Modbus "
                  "history is no longer retained\",\"details\":{\"job\":" +
                  quoted(name) + num;
            return answer(reply, capacity, doc, 1, kValueTooLarge);
        }
        std::size_t first = 0;
        const std::size_t n = j->ring.size();
        if (has_after) {
            // Sequences in the ring are consecutive.
            first = after < oldest ? 0 : static_cast<std::size_t>(after - oldest + 1);
            if (first > n) first = n;
        } else {
            // Without a cursor, the newest `count` samples are returned.
            first = n > count ? n - count : 0;
        }
        const std::size_t last = first + count < n ? first + count : n;
        std::snprintf(num, sizeof num, ",\"oldest_sequence\":%llu,\"latest_sequence\":%llu,\"samples\":[",
                      static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(latest));
        doc = "{\"status\":\"ok\",\"job\":" + quoted(name) + num;
        // next_after is the last sequence returned. When nothing is returned it is the cursor, or
        // 0 without one, so a client can pass it back as --after.
        uint64_t next_after = has_after ? after : 0;
        for (std::size_t i = first; i < last; ++i) {
            if (i > first) doc += ',';
            sample_json(doc, j->ring[i]);
            next_after = j->ring[i].sequence;
            // The reply is abandoned as soon as it would exceed capacity, rather than after
            // building the whole list.
            if (doc.size() + 1 > capacity) return text(reply, capacity, kValueTooLarge);
        }
        std::snprintf(num, sizeof num, "],\"count\":%u,\"next_after\":%llu,\"gaps\":%llu}\n",
                      static_cast<unsigned>(last - first), static_cast<unsigned long long>(next_after),
                      static_cast<unsigned long long>(j->gaps));
        doc += num;
    }
    return answer(reply, capacity, doc, 0, kValueTooLarge);
}

int value_command(const char* sub, int argc, char** argv, char* reply, std::size_t capacity) {
    const bool latest = sub != nullptr && std::strcmp(sub, "latest") == 0;
    const bool history = sub != nullptr && std::strcmp(sub, "history") == 0;
    if (!latest && !history) return text(reply, capacity, "ERROR: modbus value requires latest or history\n");
    const char* name = option(argc, argv, "--job");
    if (!name_valid(name)) return text(reply, capacity, "ERROR: modbus value requires a stable --job\n");
    // --count defaults to 100 and accepts 1..256. Any given --after, even 0, makes history a
    // cursor read; --after 0 therefore starts from the oldest retained sample.
    unsigned long long count = 100;
    const char* count_text = option(argc, argv, "--count");
    if (count_text != nullptr && (!decimal(count_text, &count) || count < 1 || count > 256))
        return text(reply, capacity, "ERROR: --count must be 1..256\n");
    unsigned long long after = 0;
    const char* after_text = option(argc, argv, "--after");
    if (after_text != nullptr && !decimal(after_text, &after))
        return text(reply, capacity, "ERROR: --after must be a non-negative sequence\n");
    if (latest) return value_latest(name, reply, capacity);
    return value_history(name, after_text != nullptr, after, static_cast<unsigned>(count), reply, capacity);
}

} // namespace

// The "value" action reads stored samples; any other action is treated as poll and dispatched on
// its subaction.
int zmcli_modbus_poll_command(const char* action, const char* subaction, int argc, char** argv, int envelope,
                              const char* project_dir, char* reply, std::size_t capacity) {
    (void)envelope; // the replies are JSON or the fixed error texts either way
    if (std::strcmp(action, "value") == 0) return value_command(subaction, argc, argv, reply, capacity);
    if (subaction == nullptr) return text(reply, capacity, "ERROR: modbus poll requires start, stop, or status\n");
    if (std::strcmp(subaction, "start") == 0) return poll_start(argc, argv, project_dir, reply, capacity);
    if (std::strcmp(subaction, "stop") == 0) return poll_stop(argc, argv, reply, capacity);
    if (std::strcmp(subaction, "status") == 0) return poll_status(argc, argv, reply, capacity);
    return text(reply, capacity, "ERROR: unknown modbus poll action\n");
}

// Stops every job for service shutdown and refuses new starts until zmcli_modbus_poll_restart. A
// negative wait_ms means no wait. Workers still running after the wait are marked abandoned and
// detached, and they free their own slots. Finished workers are joined with the lock released, and
// every remaining slot is then cleared.
void zmcli_modbus_poll_shutdown(int wait_ms) {
    Jobs& js = jobs();
    std::unique_lock<std::mutex> lk(js.lock);
    js.closing = true;
    for (Job& j : js.jobs) {
        if (!j.in_use || !j.stop) continue;
        j.stopping = true;
        j.active.store(false);
        j.stop->set();
    }
    js.changed.notify_all();
    js.changed.wait_for(lk, std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms), [&js] { return js.live == 0; });
    std::vector<std::thread> ended;
    for (Job& j : js.jobs) {
        // Slots already abandoned by poll_stop are left to their workers.
        if (!j.in_use || j.abandoned) continue;
        if (j.running) {
            // Past the bound: it ends on its own and frees its slot then.
            j.abandoned = true;
            if (j.thread.joinable()) j.thread.detach();
            continue;
        }
        if (j.thread.joinable()) ended.push_back(std::move(j.thread));
    }
    lk.unlock();
    for (std::thread& t : ended) t.join();
    lk.lock();
    for (Job& j : js.jobs)
        if (j.in_use && !j.abandoned) j.clear();
}

// Only lifts the refusal of new starts; jobs stopped by shutdown are not brought back.
void zmcli_modbus_poll_restart() {
    Jobs& js = jobs();
    std::lock_guard<std::mutex> lk(js.lock);
    js.closing = false;
}

// Unlike `modbus value history`, an after of 0 here means no cursor, so the newest `count` samples
// are returned. Returns 1 without writing when reply cannot hold even one character and its
// terminator.
int zmcli_modbus_service_value_history(const char* job, uint64_t after, int count, char* reply, std::size_t capacity) {
    if (reply == nullptr || capacity < 2) return 1;
    reply[0] = '\0';
    if (!name_valid(job)) return text(reply, capacity, "ERROR: modbus value requires a stable --job\n");
    if (count < 1 || count > ZMCLI_MODBUS_SAMPLE_RING) return text(reply, capacity, "ERROR: --count must be 1..256\n");
    return value_history(job, after != 0, after, static_cast<unsigned>(count), reply, capacity);
}

// Waits until the job has stored more than `after` samples, since sequences equal the sample
// count. Returns 1 when it has, 0 when timeout_ms passes first, and -1 when the job is missing or
// stopping. The job is looked up again after every wake-up because its slot may have been cleared
// or reused while the lock was released.
int zmcli_modbus_service_wait_sample(const char* job, uint64_t after, int timeout_ms) {
    if (job == nullptr) return -1;
    Jobs& js = jobs();
    std::unique_lock<std::mutex> lk(js.lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        Job* j = find_job(js, job);
        if (j == nullptr || j->stopping) return -1;
        if (j->samples > after) return 1;
        if (js.changed.wait_until(lk, until) == std::cv_status::timeout) {
            j = find_job(js, job);
            if (j == nullptr || j->stopping) return -1;
            return j->samples > after ? 1 : 0;
        }
    }
}

// Nonzero holds each worker that leaves its loop in place, still counted as live, until it is
// called again with 0.
void zmcli_modbus_poll_test_hold(int hold) {
    g_hold.store(hold != 0);
}

// Counts worker threads that have not yet finished, detached ones included.
int zmcli_modbus_poll_workers_running() {
    Jobs& js = jobs();
    std::lock_guard<std::mutex> lk(js.lock);
    return js.live;
}
