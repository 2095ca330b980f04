/*
 * Runs the daemon's host jobs: logging of open channels to an ASC or BLF file, replay of a log
 * file onto one channel, a periodic tester-present exchange and an XCP pump. Each runs on a
 * DaemonWorker held in a function-local static job record. Commands and Web hooks parse options
 * under the daemon command lock, fill the record, open what must exist before the reply, then
 * start the worker. The thread raises atomic counters and, under g_text_mu, sets its last error,
 * and the status functions copy both out. Slot-closing and neutralize hooks stop replay or tester
 * present on a closing slot and take its handle from logging.
 */
#include "daemon/services/jobs/zmcli_daemon_jobs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "daemon/core/zmcli_daemon_core.h"
#include "engines/logfmt/replay_timing.h"
#include "engines/logfmt/zmcli_blf.h"
#include "engines/logfmt/asclogger.h"
#include "commands/logging/zmcli_logging.h"
#include "commands/logging/zmcli_replay.h"
#include "engines/logfmt/zmcli_replay_input.h"
#include "platform/clock.h"

namespace pf = zm::platform;

// ---- DaemonWorker -----------------------------------------------------------

DaemonWorker::~DaemonWorker() {
    // Runs when a static job record is destroyed; the wait is bounded at 5000 ms.
    stop(5000);
    // A body that outlived every bound must not take the process down with
    // std::terminate: it is left to end on its own.
    std::lock_guard<std::mutex> control(control_);
    if (thread_.joinable())
        thread_.detach();
}

// A previous thread still running is polled every 10 ms for up to bound_ms. If it is still running
// after that, nothing starts and the result is false; with bound 0 the refusal is immediate.
bool DaemonWorker::start(std::function<void(DaemonWorker&)> body, int bound_ms) {
    std::lock_guard<std::mutex> control(control_);
    if (thread_.joinable()) {
        for (int waited = 0; running_.load() && waited < bound_ms; waited += 10)
            pf::sleep_ms(10);
        if (running_.load())
            return false;
        thread_.join();
    }
    // Both flags are set before the thread exists, so active() is already true when start returns
    // and a second start command sees the job as busy.
    active_ = true;
    running_ = true;
    try {
        thread_ = std::thread([this, body = std::move(body)] {
            body(*this);
            // active_ is cleared first. running_ is cleared under mu_ before the notify, so stop's
            // predicate wait cannot miss the change.
            active_ = false;
            {
                std::lock_guard<std::mutex> lk(mu_);
                running_ = false;
            }
            cv_.notify_all();
        });
    } catch (...) {
        active_ = false;
        running_ = false;
        return false;
    }
    return true;
}

// active_ is cleared under mu_, the mutex wait_until_ns checks it under, so a waiting body cannot
// miss this notify.
void DaemonWorker::request_stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        active_ = false;
    }
    cv_.notify_all();
}

// Returns true once the thread is joined, or when there is no thread. A call from the worker's own
// thread returns false rather than join itself. A body still running after bound_ms is left
// joinable and the result is false.
bool DaemonWorker::stop(int bound_ms) {
    request_stop();
    std::lock_guard<std::mutex> control(control_);
    if (!thread_.joinable())
        return true;
    if (thread_.get_id() == std::this_thread::get_id())
        return false;
    {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, std::chrono::milliseconds(bound_ms), [this] { return !running_.load(); });
    }
    if (running_.load())
        return false;
    thread_.join();
    return true;
}

// Joins a body that has finished, so the next start does not wait on it. A running thread is left
// alone.
void DaemonWorker::reap() {
    std::lock_guard<std::mutex> control(control_);
    if (thread_.joinable() && !running_.load() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

// Returns false as soon as a stop is requested and true once the deadline has passed; early
// wakeups only loop. Example: wait_ms(50) returns true after 50 ms unless request_stop comes
// first.
bool DaemonWorker::wait_until_ns(int64_t deadline_ns) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        if (!active_.load())
            return false;
        const int64_t left = deadline_ns - pf::monotonic_ns();
        if (left <= 0)
            return true;
        cv_.wait_for(lk, std::chrono::nanoseconds(left));
    }
}

bool DaemonWorker::wait_ms(int64_t ms) { return wait_until_ns(pf::monotonic_ns() + ms * 1000000); }

namespace {

// The bound of every job stop here; the Web stop-logging message quotes the same 2500 ms.
constexpr int kStopBoundMs = 2500;
// Records taken from one cursor per read.
constexpr int kBatch = 64;

// Truncates to size with a NUL; a null text becomes an empty string.
void copy_text(char* out, std::size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

std::string json_text(const char* text) {
    std::string s;
    zmcli_append_json_text(s, text ? text : "");
    return s;
}

// Job records: commands write them under the command lock; the threads
// write their own counters and, under g_text_mu, their last error.
std::mutex g_text_mu;

struct LogSource;

// A single static instance, reset field by field by start_logging before each thread starts.
struct LoggingJob {
    DaemonWorker worker;
    // The running job's sources, for the slot-closing hook: it takes a
    // closing slot's handle from them (under sources_mu) before it goes.
    std::mutex sources_mu;
    // The vector is owned by the running thread; this pointer only lets the slot-closing hook
    // reach it. It is read and written under sources_mu and cleared by the thread on exit if it
    // still points at its own vector.
    std::vector<LogSource>* sources = nullptr;
    uint32_t channels = 0;
    char path[1024] = "";
    bool asc = true;
    // Seconds; 0 logs until stopped, since the thread checks only a positive duration.
    int32_t duration = 0;
    int64_t start_ms = 0;
    std::atomic<int32_t> messages{0};
    std::atomic<uint64_t> gaps{0}, dropped{0}, errors{0};
    char last_error[128] = "";
};

struct ReplayJob {
    DaemonWorker worker;
    // -1 until the first replay start; it keeps the last slot after the job ends.
    int32_t slot = -1;
    char path[1024] = "";
    double speed = 1.0;
    bool loop = false;
    int64_t start_ms = 0;
    std::atomic<int32_t> sent{0}, errors{0};
    char last_error[128] = "";
};

struct TesterPresentJob {
    DaemonWorker worker;
    DaemonTesterPresentConfig config{};
    std::atomic<uint64_t> sent{0}, responses{0}, failures{0};
    int64_t start_ms = 0;
    std::atomic<int64_t> last_ms{0};
    std::atomic<uint32_t> last_status{0};
    // -1 means no negative response was seen.
    std::atomic<int32_t> last_nrc{-1};
};

// Constructed on first use and destroyed at exit, which runs each DaemonWorker's bounded stop.
LoggingJob& logging_job() {
    static LoggingJob job;
    return job;
}
ReplayJob& replay_job() {
    static ReplayJob job;
    return job;
}
TesterPresentJob& tp_job() {
    static TesterPresentJob job;
    return job;
}
DaemonWorker& xcp_worker() {
    static DaemonWorker w;
    return w;
}
// Bodies plugged in from outside. With none set, tester present counts a failure each turn and the
// XCP pump only idles.
std::atomic<DaemonTesterPresentBody> g_tp_body{nullptr};
std::atomic<DaemonXcpPumpBody> g_xcp_body{nullptr};
std::atomic<void (*)(int)> g_xcp_slot_closing{nullptr};

void replay_set_error(const char* code) {
    ReplayJob& j = replay_job();
    j.errors++;
    std::lock_guard<std::mutex> lk(g_text_mu);
    copy_text(j.last_error, sizeof j.last_error, code);
}

// Whole seconds since start_ms. Example: 2500 ms ago gives 2; a start in the future gives 0.
uint32_t elapsed_since(int64_t start_ms) {
    const int64_t d = pf::monotonic_ms() - start_ms;
    return d > 0 ? static_cast<uint32_t>(d / 1000) : 0;
}

// ---- logging thread ---------------------------------------------------------

struct LogSource {
    ZMCLI_RxCursor cursor{};
    int slot = -1;
    // 1-based position in the order the cursors opened. Example: mask slots 2 and 5 give logical 1
    // and 2; a slot whose cursor failed takes no number.
    int logical = 0;
    // The slot's handle for the records' times; null from the moment the
    // slot's handle is about to close (LoggingJob::sources_mu).
    ZM_ChannelHandle handle = nullptr;
    ZM_ChannelInfoTypeDef info{};  // the channel, to know it again when it is back
    // 19200 stands unless a LIN slot has a configured bit rate.
    unsigned lin_bitrate = 19200;
    bool attached = true;  // the cursor is open on the slot's current attachment
    bool gone = false;     // the slot was closed for good
    bool noted = false;    // its time away is counted
    // Earliest monotonic ms at which look_for_source checks the slot again; it advances 100 ms per
    // look.
    int64_t look_at_ms = 0;
    // i is the next unwritten record in buf and n how many the last read filled.
    ZMCLI_RxRecord buf[kBatch];
    uint64_t times[kBatch];  // host ns of buf's records
    int n = 0, i = 0;
    // Device microseconds (extended across the 32-bit wrap by the journal)
    // to host microseconds, taken from the library's mapping of the first
    // record: every device's records then share the host's time base.
    bool mapped = false;
    int64_t offset_us = 0;
    // cursor.dropped as of the last count, so each gap adds only the new drops.
    uint64_t dropped_seen = 0;
};

// A PTP time from a trailer is used as it is. Otherwise the device time is extended to 64 bits and
// shifted by an offset fixed at the first record: host H for device 5,000,000 µs gives offset
// H−5,000,000, and a record at 5,000,250 µs becomes H+250 µs, times 1000 in ns. A result not above
// zero gives 0.
uint64_t record_time_ns(LogSource& s, const ZMCLI_RxRecord& r) {
    uint64_t ns = 0;
    // PTP trailers carry the device's synchronised time already.
    if (r.data.trailer && s.handle && ZM_GetDataPtpTimestamp(s.handle, &r.data, &ns) == ZM_ERROR_OK)
        return ns;
    // timestamp_epoch holds the count of 32-bit wraps, so shifting it up and ORing in the 32-bit
    // time extends the time.
    const int64_t ext_us = static_cast<int64_t>((static_cast<uint64_t>(r.timestamp_epoch) << 32) | r.timestamp);
    if (!s.mapped) {
        uint64_t host_us = 0;
        if (!s.handle || ZM_MapTimestamp(s.handle, r.data.timestamp, &host_us) != ZM_ERROR_OK)
            host_us = static_cast<uint64_t>(pf::realtime_us());
        s.offset_us = static_cast<int64_t>(host_us) - ext_us;
        s.mapped = true;
    }
    const int64_t us = ext_us + s.offset_us;
    return us > 0 ? static_cast<uint64_t>(us) * 1000 : 0;
}

// The ASC header; false on a write failure.
bool write_asc_header(FILE* fp, const std::vector<LogSource>& sources) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // Maps the 24-hour clock to 12-hour form: hour 0 prints 12 am, hour 13 prints 1 pm.
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    bool ok = std::fprintf(fp, "date %s %s %d %d:%02d:%02d %s %d\n", days[tm.tm_wday % 7], months[tm.tm_mon % 12],
                           tm.tm_mday, hour12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "am" : "pm",
                           tm.tm_year + 1900) > 0;
    ok = ok && std::fputs("base hex  timestamps absolute\nno internal events logged\n// version 8.1.0\n", fp) >= 0;
    ok = ok && std::fflush(fp) == 0;
    if (!ok)
        return false;
    ok = std::fputs("// channel mapping (logical = SN/port physical):\n", fp) >= 0;
    for (const LogSource& s : sources) {
        char sn[45];
        // One comment line per source maps its logical number to the device serial and physical
        // port.
        daemon_slot_serial(daemon_slots()[s.slot], sn);
        ok = ok && std::fprintf(fp, "//   ch%d = SN%s/port%d\n", s.logical, sn, s.info.port) > 0;
    }
    ok = ok && std::fputs("Begin Triggerblock\n", fp) >= 0;
    return ok && std::fflush(fp) == 0;
}

// Same port on the same device: how a reopened slot is recognised as the channel a source was
// logging.
bool same_channel(const ZM_ChannelInfoTypeDef& a, const ZM_ChannelInfoTypeDef& b) {
    return a.port == b.port && daemon_channels_share_device(&a, &b) != 0;
}

// One batch from a source's cursor (waiting up to timeout_ms), its records'
// times taken while the handle cannot go away. A cursor whose slot went
// away (its row detached, or attached anew) is closed: the source waits for
// its channel to come back.
enum class SourceRead { kData, kNothing, kLost, kBroken };

SourceRead read_source(LoggingJob& job, LogSource& s, int timeout_ms) {
    s.i = s.n = 0;
    const int rc = zmcli_rx_broker_read_batch(&s.cursor, s.buf, kBatch, &s.n, timeout_ms);
    // A gap still delivers records; it only adds to the gap count and to dropped the drops since
    // the last read. Example: cursor.dropped 40 with 25 already seen adds 15.
    if (rc == ZMCLI_RX_GAP) {
        job.gaps++;
        job.dropped += s.cursor.dropped - s.dropped_seen;
        s.dropped_seen = s.cursor.dropped;
    }
    // The slot-closing hook nulls handles under this mutex, so the handle cannot be cleared
    // between its check and its use in record_time_ns.
    std::lock_guard<std::mutex> lk(job.sources_mu);
    // A detached row, or a new epoch after the handle was taken away, means the slot changed under
    // the cursor. The cursor is closed, and look_for_source may reopen it at once since look_at_ms
    // is 0.
    if (rc == ZMCLI_RX_DETACHED || (rc == ZMCLI_RX_EPOCH && !s.handle)) {
        zmcli_rx_broker_cursor_close(&s.cursor);
        s.attached = false;
        s.handle = nullptr;
        s.n = 0;
        s.look_at_ms = 0;
        return SourceRead::kLost;
    }
    if (rc == ZMCLI_RX_EPOCH)
        s.mapped = false;  // the row started over (an exclusive session): its clock too
    // An invalid cursor ends the whole job as a broken stream.
    if (rc == ZMCLI_RX_INVALID)
        return SourceRead::kBroken;
    for (int k = 0; k < s.n; k++)
        s.times[k] = record_time_ns(s, s.buf[k]);
    return s.n > 0 ? SourceRead::kData : SourceRead::kNothing;
}

// A source whose cursor lost its slot: is the channel open again (reattach,
// from the oldest record of the new attachment), waiting for its device, or
// closed for good? Looked at under the command lock, so the slot is not
// half-way through a change; a busy lock is tried again at the next look.
void look_for_source(LoggingJob& job, LogSource& s, int64_t now_ms) {
    if (now_ms < s.look_at_ms)
        return;
    s.look_at_ms = now_ms + 100;
    if (!zmcli_daemon_command_try_lock())
        return;
    const DaemonSlot& d = daemon_slots()[s.slot];
    const bool back = d.open && same_channel(d.info, s.info);
    // noted makes one absence count one gap and one error, however many looks it takes.
    if ((back || d.lost) && !s.noted) {
        // What the channel received meanwhile is not in the file: one gap.
        s.noted = true;
        job.gaps++;
        daemon_logging_set_error("channel_lost");
        if (!back)
            std::fprintf(stderr, "Daemon: logging lost slot %d (its device went away); waiting for it\n", s.slot);
    }
    if (back) {
        // If the reopen fails the source stays detached and is looked at again 100 ms later.
        if (zmcli_rx_broker_cursor_open_named(s.slot, 1, "logging", nullptr, &s.cursor) == 0) {
            std::lock_guard<std::mutex> lk(job.sources_mu);
            s.handle = d.handle;
            s.attached = true;
            s.noted = false;
            // The new attachment's times are remapped from its first record, and drops are counted
            // afresh.
            s.mapped = false;
            s.dropped_seen = 0;
            s.n = s.i = 0;
            std::fprintf(stderr, "Daemon: logging resumed on slot %d\n", s.slot);
        }
    } else if (!d.lost) {
        s.gone = true;
        std::fprintf(stderr, "Daemon: logging ends on slot %d (closed)\n", s.slot);
    }
    zmcli_daemon_command_unlock();
    std::fflush(stderr);
}

// Where the logging thread writes: a path, or a name in a directory the
// Web route confined (dir_fd owned by the thread).
struct LogOutput {
    std::string path;
    int dir_fd = -1;
    std::string name;
};

// Closes the confined directory descriptor when the logging thread returns by any path.
struct OwnedFd {
    int fd;
    ~OwnedFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Takes ownership of the sources vector and of target.dir_fd. Every exit path closes the attached
// cursors and clears job.sources.
void logging_thread(DaemonWorker& w, std::vector<LogSource>* owned, LogOutput target, bool asc, int32_t duration) {
    std::unique_ptr<std::vector<LogSource>> holder(owned);
    OwnedFd dir{target.dir_fd};
    const std::string& path = target.path;
    std::vector<LogSource>& src = *owned;
    LoggingJob& job = logging_job();
    auto close_cursors = [&] {
        std::lock_guard<std::mutex> lk(job.sources_mu);
        for (LogSource& s : src)
            if (s.attached)
                zmcli_rx_broker_cursor_close(&s.cursor);
        // A new job may have taken the record already.
        if (job.sources == owned)
            job.sources = nullptr;
    };
    // No cursor could be opened, so there is nothing to log.
    if (src.empty()) {
        daemon_logging_set_error("channel_closed");
        close_cursors();
        return;
    }
    const int64_t start = pf::monotonic_ms();
    FILE* fp = nullptr;
    ZMCLI_BlfHandle blf = nullptr;
    // An open that works tells a target that cannot be created from one
    // that cannot be written (a full disk, /dev/full).
    FILE* probe = nullptr;
    if (dir.fd >= 0) {
        // The confined open refuses names with a slash, symlinks and anything but a regular file;
        // if fdopen fails, the descriptor is closed here.
        const int f = daemon_web_open_log_output(dir.fd, target.name.c_str());
        if (f >= 0 && !(probe = ::fdopen(f, asc ? "w" : "wb")))
            ::close(f);
    } else {
        probe = std::fopen(path.c_str(), asc ? "w" : "wb");
    }
    if (!probe) {
        std::fprintf(stderr, "ERROR: Daemon logging failed to open %s\n", path.c_str());
        daemon_logging_set_error("open_failed");
        close_cursors();
        return;
    }
    bool failed = false;
    if (asc) {
        fp = probe;
        if (!write_asc_header(fp, src)) {
            std::fprintf(stderr, "ERROR: Daemon logging failed to write %s\n", path.c_str());
            daemon_logging_set_error("write_failed");
            failed = true;
        }
    } else {
        // Times are host-mapped (or PTP from trailers): 0 lets the writer
        // take the first object's time, so the header's start time is on the
        // same clock as the object times. A confined file is reopened through
        // its descriptor: the very file created above, whatever its name
        // points at by now.
        if (dir.fd >= 0) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", ::fileno(probe));
            // The probe is closed only after the reopen, so the /proc path still names its open
            // descriptor. In the other branch the probe is closed first and the path opened again.
            blf = zmcli_blf_open(self, 0);
            std::fclose(probe);
        } else {
            std::fclose(probe);
            blf = zmcli_blf_open(path.c_str(), 0);
        }
        if (!blf) {
            std::fprintf(stderr, "ERROR: Daemon logging failed to write %s\n", path.c_str());
            daemon_logging_set_error("write_failed");
            close_cursors();
            return;
        }
    }
    // first_ns is the zero of ASC times, and last_ns keeps every written time from going back.
    uint64_t first_ns = 0, last_ns = 0;
    bool have_first = false;
    std::size_t round_robin = 0;
    char line[1024];
    // What was written reaches the file when traffic pauses (a wait that
    // finds nothing) and at least once per interval while it keeps coming.
    const int64_t flush_ms = zmcli_log_flush_interval_ms();
    int64_t flushed_at = start;
    bool pending = false;
    // A quiet flush, after a wait that found nothing, happens at once; otherwise only once
    // flush_ms has passed. Nothing is flushed when nothing is pending, after a failure, or when
    // flush_ms is not positive. Example: flush_ms 1000 with a record every 10 ms flushes once a
    // second.
    auto flush = [&](bool quiet) {
        const int64_t now = pf::monotonic_ms();
        if (!pending || flush_ms <= 0 || failed || (!quiet && now - flushed_at < flush_ms))
            return;
        const bool ok = asc ? std::fflush(fp) == 0 : zmcli_blf_flush(blf) == 0;
        if (!ok) {
            std::fprintf(stderr, "ERROR: Daemon logging write failed for %s\n", path.c_str());
            daemon_logging_set_error("flush_failed");
            failed = true;
        }
        pending = false;
        flushed_at = now;
    };
    while (!failed && w.active()) {
        if (duration > 0 && pf::monotonic_ms() - start >= static_cast<int64_t>(duration) * 1000)
            break;
        const int64_t now = pf::monotonic_ms();
        bool broken = false, any = false, waiting = false;
        std::size_t live = 0;
        // A first pass that never blocks: detached sources are looked for, sources with records
        // left are counted, and drained ones are read with no wait.
        for (LogSource& s : src) {
            if (!s.gone && !s.attached)
                look_for_source(job, s, now);
            if (s.gone)
                continue;
            live++;
            if (!s.attached) {
                waiting = true;
                continue;
            }
            if (s.i < s.n) {
                any = true;
                continue;
            }
            const SourceRead r = read_source(job, s, 0);
            broken |= r == SourceRead::kBroken;
            any |= r == SourceRead::kData;
            waiting |= r == SourceRead::kLost;
        }
        // Every source ended for good, so the job ends.
        if (live == 0) {
            daemon_logging_set_error("channel_closed");
            break;
        }
        if (!any && !broken) {
            // Nothing came: one cursor is waited on (or a pause while every
            // channel is away); a wait that ends empty is a pause in the
            // traffic, and the file gets what it has.
            LogSource* pick = nullptr;
            // The wait rotates over attached sources so that no single channel always takes the 50
            // ms wait.
            for (std::size_t k = 0; k < src.size() && !pick; k++) {
                LogSource& s = src[round_robin++ % src.size()];
                if (s.attached && !s.gone)
                    pick = &s;
            }
            SourceRead r = SourceRead::kNothing;
            if (pick) {
                r = read_source(job, *pick, 50);
                broken |= r == SourceRead::kBroken;
                any = r == SourceRead::kData;
            } else if (waiting && !w.wait_ms(50)) {
                break;
            }
            // Only a wait that returned nothing flushes; a lost cursor or data does not.
            if (r == SourceRead::kNothing)
                flush(true);
        }
        if (broken) {
            std::fprintf(stderr, "ERROR: logging RX stream changed\n");
            break;
        }
        // Write everything buffered, oldest first across the channels.
        for (;;) {
            LogSource* pick = nullptr;
            uint64_t pick_ns = 0;
            for (LogSource& s : src) {
                while (s.i < s.n) {
                    const unsigned kind = s.buf[s.i].data.type & ZM_DATA_TYPE_MASK;
                    if (kind == ZM_DATA_TYPE_CAN || kind == ZM_DATA_TYPE_LIN)
                        break;
                    s.i++;
                }
                if (s.i >= s.n)
                    continue;
                const uint64_t t = s.times[s.i];
                if (!pick || t < pick_ns) {
                    pick = &s;
                    pick_ns = t;
                }
            }
            if (!pick)
                break;
            const ZM_DataTypeDef& rec = pick->buf[pick->i++].data;
            // A record that reached the host later than a newer one of
            // another device keeps the file's times in order.
            if (have_first && pick_ns < last_ns)
                pick_ns = last_ns;
            if (!have_first) {
                first_ns = pick_ns;
                have_first = true;
            }
            last_ns = pick_ns;
            bool ok;
            if (asc) {
                // ASC times are seconds since the first written record.
                const double seconds = static_cast<double>(pick_ns - first_ns) / 1e9;
                const int n = (rec.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_LIN
                                  ? zmcli_asc_format_lin_line(line, sizeof line, &rec, pick->logical, seconds,
                                                              pick->lin_bitrate)
                                  : zmcli_asc_format_frame(line, sizeof line, &rec, pick->logical, seconds);
                ok = n > 0 && std::fwrite(line, 1, static_cast<std::size_t>(n), fp) == static_cast<std::size_t>(n);
            } else {
                const int model = (rec.payload.lin.ctrl & ZM_LIN_CTRL_ENHANCED) ? 1 : 0;
                ok = zmcli_blf_write_at(blf, &rec, pick->logical, model, pick_ns) >= 0;
            }
            if (!ok) {
                std::fprintf(stderr, "ERROR: Daemon logging write failed for %s\n", path.c_str());
                daemon_logging_set_error("write_failed");
                failed = true;
                break;
            }
            pending = true;
            // Besides the timed flush, an ASC file is flushed every 100 messages.
            const int32_t m = ++job.messages;
            if (asc && m % 100 == 0 && std::fflush(fp) != 0) {
                daemon_logging_set_error("flush_failed");
                failed = true;
                break;
            }
        }
        flush(false);
    }
    // The count reported at the end; for BLF it comes from the writer.
    uint64_t held = static_cast<uint64_t>(job.messages.load());
    if (asc) {
        // The file is closed even when the trailer failed. The first error raised in the loop is
        // kept, not replaced by a close error.
        bool ok = std::fputs("End TriggerBlock\n", fp) >= 0;
        ok = std::fflush(fp) == 0 && ok;
        const bool closed = std::fclose(fp) == 0;
        if (!failed && (!ok || !closed))
            daemon_logging_set_error(!ok ? "flush_failed" : "close_failed");
    } else {
        // After a write failure the file holds fewer records than were handed
        // over: the log says what a reader will find.
        zmcli_blf_flush(blf);
        held = zmcli_blf_messages(blf);
        if (zmcli_blf_close(blf) != 0 && !failed)
            daemon_logging_set_error("close_failed");
        else if (!failed)
            held = static_cast<uint64_t>(job.messages.load());
    }
    // Cursors are closed last, after the file is finished.
    close_cursors();
    std::fprintf(stderr, "Daemon: logging stopped, %llu messages written to %s\n", static_cast<unsigned long long>(held),
                 path.c_str());
    std::fflush(stderr);
}

// ---- replay thread ----------------------------------------------------------

struct ReplayTarget {
    int slot;
    ZM_ChannelHandle handle;
    // Frames of the other bus are not sent; they count as send errors.
    uint8_t bus;  // 1 CAN, 2 LIN
};

// Opens the file on the worker thread and, when looping, plays it again until stopped. A parse
// error ends the current pass and all looping.
void replay_thread(DaemonWorker& w, ReplayTarget t, std::string path, double speed, bool loop) {
    ReplayJob& job = replay_job();
    ZMCLI_ReplayInput input;
    if (zmcli_replay_input_open(&input, path.c_str()) != 0) {
        std::fprintf(stderr, "ERROR: Daemon replay failed to open %s\n", path.c_str());
        std::fflush(stderr);
        replay_set_error("open_failed");
        return;
    }
    ZMCLI_ReplayClock clock;
    zmcli_replay_clock_init(&clock, speed, 0, 0);
    bool first_pass = true;
    while (w.active() && (first_pass || loop)) {
        first_pass = false;
        // Each pass rewinds the file and restarts the clock, so frame times count again from the
        // file's start.
        if (zmcli_replay_input_rewind(&input) != 0) {
            replay_set_error("rewind_failed");
            break;
        }
        zmcli_replay_clock_restart(&clock);
        ZMCLI_ReplayFrame f;
        while (w.active()) {
            const int rc = zmcli_replay_input_next(&input, &f);
            if (rc == 0)
                break;
            if (rc < 0) {
                replay_set_error("parse_failed");
                loop = false;
                break;
            }
            const int64_t due = zmcli_replay_clock_deadline(&clock, f.time, pf::monotonic_ns());
            // The long part of a wait wakes on stop; the last stretch is
            // slept finely so the frame leaves on time.
            if (!w.wait_until_ns(due - 2000000))
                break;
            // Example: a frame due in 100 ms is waited on for 98 ms where a stop can wake it, then
            // slept for the last 2 ms; a stop in that stretch is caught just below, before
            // sending.
            zmcli_replay_wait_until(due);
            if (!w.active())
                break;
            ZM_StatusTypeDef st = ZM_ERROR_ILLOPERATION;
            if (!f.is_lin && t.bus == 1) {
                ZM_CanMessageTypeDef msg;
                zmcli_replay_frame_to_message(&f, &msg);
                st = ZM_WriteCanMessage(t.handle, &msg, 0, 0, nullptr);
            } else if (f.is_lin && t.bus == 2) {
                ZM_LinMessageTypeDef msg;
                // The LIN id is cut to six bits and the data to at most 8 bytes. The checksum from
                // the file is sent as given.
                zmcli_init_lin_message(&msg, static_cast<uint8_t>(f.id & 0x3F), f.data, std::min(f.length, 8), 1,
                                       f.lin_enhanced ? ZMCLI_LIN_CHECKSUM_ENHANCED : ZMCLI_LIN_CHECKSUM_CLASSIC);
                msg.flags |= ZM_LIN_FLAG_CHECKSUM_GIVEN;
                msg.checksum = f.lin_checksum;
                st = ZM_WriteLinMessage(t.handle, &msg, 0, 1000, nullptr);
            }
            if (st == ZM_ERROR_OK)
                job.sent++;
            else
                replay_set_error("send_failed");
        }
    }
    zmcli_replay_input_close(&input);
    std::fprintf(stderr, "Daemon: replay stopped, %d sent, %d errors from %s\n", job.sent.load(), job.errors.load(),
                 path.c_str());
    std::fflush(stderr);
}

// ---- tester present and XCP pump -------------------------------------------

// An exchange under way finishes when the job is stopped (its answer is
// counted, never a failure the stop made); only the daemon's stop cuts it.
bool tester_present_keep_going() { return !daemon_stop_requested(); }

// Each turn reads the target under the command lock, runs the body outside it, records the
// outcome, then waits the configured interval.
void tester_present_thread(DaemonWorker& w) {
    TesterPresentJob& job = tp_job();
    while (w.active() && !daemon_stop_requested()) {
        // The command lock only to read the slot: the exchange itself may
        // wait for a UDS transfer in flight, and must not hold up commands.
        DaemonTesterPresentTarget target;
        {
            std::lock_guard<std::mutex> lk(daemon_command_mutex());
            // A stop that came while this thread waited for the lock wins.
            if (!w.active() || daemon_stop_requested())
                break;
            target = daemon_tester_present_target(job.config.channel);
        }
        target.keep_going = tester_present_keep_going;
        bool sent = false, positive = false;
        uint32_t status = 0;
        int32_t nrc = -1;
        const DaemonTesterPresentBody body = g_tp_body.load();
        // Without a body a turn counts as a failure with status ZM_ERROR_ILLOPERATION.
        const int rc = body ? body(job.config, target, &sent, &positive, &status, &nrc) : -1;
        job.sent += sent ? 1 : 0;
        job.responses += positive ? 1 : 0;
        job.failures += rc != 0 ? 1 : 0;
        job.last_status = body ? status : static_cast<uint32_t>(ZM_ERROR_ILLOPERATION);
        job.last_nrc = nrc;
        job.last_ms = pf::monotonic_ms();
        // The interval is at least 1 ms, and a stop during the wait ends the thread.
        if (!w.wait_ms(std::max(1, job.config.interval_ms)))
            break;
    }
}

// Calls the plugged-in body about every 5 ms until stopped or the daemon stops.
void xcp_pump_thread(DaemonWorker& w) {
    while (w.active() && !daemon_stop_requested()) {
        if (DaemonXcpPumpBody body = g_xcp_body.load())
            body();
        if (!w.wait_ms(5))
            break;
    }
}

// ---- option parsing shared by the commands and the Web hooks ----------------

double number_or(const char* text, double fallback) {
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end == text || !std::isfinite(v) ? fallback : v;
}

// Strips spaces and tabs only; an all-blank text gives an empty string.
std::string trim(const std::string& e) {
    const std::size_t b = e.find_first_not_of(" \t"), z = e.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : e.substr(b, z - b + 1);
}

// A replay channel: the number as a slot when that slot is open, else the
// port of an open slot; other selectors as the daemon resolves them.
int replay_slot_of(const char* text) {
    const std::string v = trim(text ? text : "");
    DaemonSlot* slots = daemon_slots();
    if (v.empty())
        return slots[0].open ? 0 : -1;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (end && *end == '\0' && n >= 0) {
        if (n < ZMCLI_DAEMON_SLOTS && slots[n].open)
            return static_cast<int>(n);
        for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
            if (slots[i].open && slots[i].info.port == n)
                return i;
        return -1;
    }
    const int slot = daemon_resolve_ch(v.c_str());
    return slot >= 0 && slots[slot].open ? slot : -1;
}

// Opens the logging cursors of the slots in mask, in slot order.
std::vector<LogSource>* open_log_sources(uint32_t mask) {
    auto* out = new std::vector<LogSource>();
    DaemonSlot* slots = daemon_slots();
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++) {
        if (!(mask & (1u << i)) || !slots[i].open)
            continue;
        out->emplace_back();
        LogSource& s = out->back();
        if (zmcli_rx_broker_cursor_open_named(i, 0, "logging", nullptr, &s.cursor) != 0) {
            out->pop_back();
            continue;
        }
        s.slot = i;
        s.logical = static_cast<int>(out->size());
        s.handle = slots[i].handle;
        s.info = slots[i].info;
        s.lin_bitrate = slots[i].bus == 2 && slots[i].bitrate.nbitrate ? slots[i].bitrate.nbitrate : 19200;
    }
    return out;
}

// A confined output must be creatable, or be a regular file that opens
// for writing, without following a symlink; the probe leaves no file.
bool confined_output_writable(int dir_fd, const char* name, std::string* why) {
    int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        ::unlinkat(dir_fd, name, 0);
        return true;
    }
    if (errno == EEXIST)
        fd = ::openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ::close(fd);
        return true;
    }
    // An open that succeeded on something not regular reports "not a regular file"; a failed open
    // reports its errno.
    const int e = fd >= 0 ? EINVAL : errno;
    if (fd >= 0)
        ::close(fd);
    *why = std::string("cannot write output_path ") + name + ": " +
           (e == EINVAL ? "not a regular file" : std::strerror(e));
    return false;
}

// Sets up the job and starts its thread (the caller holds the command lock):
// 0; -1 with *why when the output cannot be written (checked before the
// reply); -2 when the thread could not be started.
int start_logging(uint32_t mask, const LogOutput& out, bool asc, int32_t duration, std::string* why) {
    const std::string& path = out.path;
    char reason[1200];
    if (out.dir_fd >= 0) {
        if (!confined_output_writable(out.dir_fd, out.name.c_str(), why))
            return -1;
    } else if (!zmcli_log_output_writable(path.c_str(), reason, sizeof reason)) {
        *why = reason;
        return -1;
    }
    LoggingJob& job = logging_job();
    // Joins a finished previous thread before the record is reused.
    job.worker.reap();
    job.channels = mask;
    {
        std::lock_guard<std::mutex> lk(g_text_mu);
        copy_text(job.path, sizeof job.path, path.c_str());
        job.last_error[0] = '\0';
    }
    job.asc = asc;
    job.duration = duration;
    job.start_ms = pf::monotonic_ms();
    job.messages = 0;
    // Counters are zeroed before the thread starts, so status never shows the last job's numbers
    // as the new one's.
    job.gaps = job.dropped = job.errors = 0;
    // Cursors open before the reply, so nothing sent after it is missed.
    std::vector<LogSource>* sources = open_log_sources(mask);
    {
        // Known to the slot-closing hook from here on: a slot closed before
        // the thread runs still takes its handle out of the job.
        std::lock_guard<std::mutex> lk(job.sources_mu);
        job.sources = sources;
    }
    LogOutput target = out;
    // The thread gets its own close-on-exec copy of the directory; the caller keeps and closes the
    // original.
    if (out.dir_fd >= 0 && (target.dir_fd = ::fcntl(out.dir_fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        std::lock_guard<std::mutex> lk(job.sources_mu);
        for (LogSource& s : *sources)
            zmcli_rx_broker_cursor_close(&s.cursor);
        job.sources = nullptr;
        delete sources;
        *why = "cannot hold the output directory open";
        return -1;
    }
    if (!job.worker.start(
            [sources, target, asc, duration](DaemonWorker& w) { logging_thread(w, sources, target, asc, duration); })) {
        // The thread never ran, so the duplicate, cursors and vector it would own are released
        // here.
        if (target.dir_fd >= 0)
            ::close(target.dir_fd);
        std::lock_guard<std::mutex> lk(job.sources_mu);
        for (LogSource& s : *sources)
            zmcli_rx_broker_cursor_close(&s.cursor);
        job.sources = nullptr;
        delete sources;
        return -2;
    }
    return 0;
}

// Example: speed 0 plays at 1x, while status still shows the speed asked for.
bool start_replay(int slot, const std::string& path, double speed, bool loop) {
    ReplayJob& job = replay_job();
    job.worker.reap();
    job.slot = slot;
    {
        std::lock_guard<std::mutex> lk(g_text_mu);
        copy_text(job.path, sizeof job.path, path.c_str());
        job.last_error[0] = '\0';
    }
    job.speed = speed;
    job.loop = loop;
    job.start_ms = pf::monotonic_ms();
    job.sent = 0;
    job.errors = 0;
    const DaemonSlot& s = daemon_slots()[slot];
    // The handle and bus are taken now, under the caller's lock, and passed by value to the
    // thread.
    const ReplayTarget t{slot, s.handle, s.bus};
    const double sp = speed > 0 ? speed : 1.0;
    return job.worker.start([t, path, sp, loop](DaemonWorker& w) { replay_thread(w, t, path, sp, loop); });
}

// Stops the logging job and waits for its file to be finished.
bool stop_logging() { return logging_job().worker.stop(kStopBoundMs); }
bool stop_replay() { return replay_job().worker.stop(kStopBoundMs); }

// ---- device entries of the status replies -----------------------------------

void path_field(const uint8_t* field, char out[31]) {
    std::size_t n = 0;
    while (n < 30 && field[n])
        n++;
    std::memcpy(out, field, n);
    out[n] = '\0';
}

const char* storage_mode(uint8_t mode) { return mode == 1 ? "always_on" : mode == 2 ? "triggered" : "off"; }

// One entry per physical device among the open CAN and LIN slots.
void device_entries(bool replay, bool json, std::string& out) {
    DaemonSlot* slots = daemon_slots();
    std::vector<std::string> seen;
    bool first = true;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS && seen.size() < 32; i++) {
        const DaemonSlot& s = slots[i];
        if (!s.open)
            continue;
        char sn[45];
        daemon_slot_serial(s, sn);
        if (std::find(seen.begin(), seen.end(), sn) != seen.end())
            continue;
        seen.emplace_back(sn);
        const bool supported = zmcli_get_device_stat(s.handle, replay ? 99 : 98, s.info.port) != 0;
        const std::string name = json_text(sn);
        if (json && !first)
            out += ",";
        first = false;
        if (!supported) {
            if (json)
                zmcli_appendf(out, "{\"serial\":\"%s\",\"supported\":false,\"active\":false}", name.c_str());
            else
                zmcli_appendf(out, "[dev %s] %s=n/a (no offline %s)\n", sn, replay ? "replay" : "offline",
                              replay ? "replay" : "storage");
            continue;
        }
        // Bytes taken from the raw record: mode at 1, the channel mask little-endian at 4–5, the
        // cyclic flag at 7 and the path at 18.
        uint8_t raw[96] = {};
        if (replay) {
            ZM_ReplayConfigTypeDef rec{};
            ZM_GetReplay(s.handle, &rec);
            std::memcpy(raw, rec.raw, sizeof rec.raw);
        } else {
            ZM_LogConfigTypeDef rec{};
            ZM_GetLogging(s.handle, &rec);
            std::memcpy(raw, rec.raw, sizeof rec.raw);
        }
        const uint8_t mode = raw[1];
        const bool on = mode == 1 || mode == 2;
        // Example: raw[4] 0x03 and raw[5] 0x01 give mask 0x0103.
        const unsigned mask = static_cast<unsigned>(raw[4] | (raw[5] << 8));
        char path[31];
        path_field(raw + 18, path);
        if (replay) {
            if (json)
                zmcli_appendf(out,
                              "{\"serial\":\"%s\",\"supported\":true,\"active\":%s,\"mode\":\"%s\",\"channels\":%u,"
                              "\"path\":\"%s\",\"cyclic\":%s}",
                              name.c_str(), on ? "true" : "false", storage_mode(mode), mask, json_text(path).c_str(),
                              raw[7] ? "true" : "false");
            else
                zmcli_appendf(out, "[dev %s] replay=%s mode=%s channels=0x%04X path=%s cyclic=%s\n", sn,
                              on ? "on " : "off", storage_mode(mode), mask, path, raw[7] ? "yes" : "no");
        } else {
            const uint32_t free_kb = zmcli_get_device_stat(s.handle, 8, s.info.port);
            const uint32_t total_kb = zmcli_get_device_stat(s.handle, 7, s.info.port);
            if (json)
                zmcli_appendf(out,
                              "{\"serial\":\"%s\",\"supported\":true,\"active\":%s,\"mode\":\"%s\",\"channels\":%u,"
                              "\"path\":\"%s\",\"free_kb\":%u,\"total_kb\":%u}",
                              name.c_str(), on ? "true" : "false", storage_mode(mode), mask, json_text(path).c_str(),
                              free_kb, total_kb);
            else
                zmcli_appendf(out, "[dev %s] offline=%s mode=%s channels=0x%04X path=%s storage=%u/%u kB free\n", sn,
                              on ? "on " : "off", storage_mode(mode), mask, path, free_kb, total_kb);
        }
    }
}

// ---- commands ---------------------------------------------------------------

const char* opt(const std::vector<std::string>& args, const char* name) {
    const std::size_t n = std::strlen(name);
    const char* found = nullptr;
    for (std::size_t i = 2; i < args.size(); i++)
        if (args[i].compare(0, n, name) == 0)
            found = args[i].c_str() + n;
    return found;
}

bool has(const std::vector<std::string>& args, const char* word) {
    for (std::size_t i = 2; i < args.size(); i++)
        if (args[i] == word)
            return true;
    return false;
}

// Refuses a second job, checks every option, then starts logging under the caller's command lock
// and replies.
void logging_start_command(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity) {
    if (has(args, "--hardware")) {
        zmcli_reply_printf(reply, capacity,
                           "ERROR: offline logging is generation-2.5-only and is not silently converted to daemon "
                           "online logging\n");
        return;
    }
    LoggingJob& job = logging_job();
    if (job.worker.active()) {
        zmcli_reply_printf(reply, capacity, "ERROR: logging already active\n");
        return;
    }
    const char* list = opt(args, "--channel=");
    const char* output = opt(args, "--output=");
    const char* duration_text = opt(args, "--duration=");
    const char* file_format = nullptr;
    // json and jsonl are skipped here; the last asc or blf given wins, and anything else is
    // refused.
    for (std::size_t i = 2; i < args.size(); i++) {
        if (args[i].rfind("--format=", 0) != 0)
            continue;
        const std::string f = args[i].substr(9);
        if (f == "json" || f == "jsonl")
            continue;
        if (f != "asc" && f != "blf") {
            zmcli_reply_printf(reply, capacity, "ERROR: --format must be asc or blf\n");
            return;
        }
        file_format = args[i].c_str() + 9;
    }
    // The limits keep the path within job.path's 1024 bytes.
    if ((list && std::strlen(list) > 255) || (output && std::strlen(output) > 1023)) {
        zmcli_reply_printf(reply, capacity, "ERROR: --channel or --output is too long\n");
        return;
    }
    uint32_t mask = 0;
    const std::string text = list ? list : "";
    // Empty entries are skipped, and a lost slot gets its own error. Example: "0, 2" gives mask
    // 0x5.
    for (std::size_t pos = 0; !text.empty();) {
        const std::size_t comma = text.find(',', pos);
        const std::string e = trim(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (!e.empty()) {
            // Every channel named must be one the daemon holds now.
            const int slot = daemon_resolve_ch(e.c_str());
            if (slot >= 0 && slot < ZMCLI_DAEMON_SLOTS && daemon_slots()[slot].lost) {
                daemon_lost_slot_error(slot, reply, capacity);
                return;
            }
            if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !daemon_slots()[slot].open) {
                daemon_not_open_error(e.c_str(), reply, capacity);
                return;
            }
            mask |= 1u << slot;
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (mask == 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: --channel is required\n");
        return;
    }
    long duration = 0;
    if (!zmcli_logging_duration(duration_text, &duration)) {
        zmcli_reply_printf(reply, capacity,
                           "ERROR: Invalid --duration value: %s (whole seconds, 1 or more; leave it out to log until "
                           "'logging stop')\n",
                           duration_text);
        return;
    }
    char why[1200];
    bool blf = false;
    if (!zmcli_logging_output_format(file_format, output, &blf, why, sizeof why)) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", why);
        return;
    }
    const std::string path = output;
    const bool asc = !blf;
    std::string refused;
    LogOutput target;
    target.path = path;
    const int rc = start_logging(mask, target, asc, static_cast<int32_t>(duration), &refused);
    if (rc == -1) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", refused.c_str());
        return;
    }
    if (rc != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: failed to create logging thread\n");
        return;
    }
    if (json)
        zmcli_reply_printf(reply, capacity,
                           "{\"status\":\"ok\",\"state\":\"started\",\"channels\":%u,\"file\":\"%s\",\"format\":\"%s\","
                           "\"duration_seconds\":%d}\n",
                           mask, json_text(path.c_str()).c_str(), asc ? "asc" : "blf", static_cast<int>(duration));
    else
        zmcli_reply_printf(reply, capacity, "OK: logging started, channels=0x%04X\n", mask);
}

void logging_status_command(bool json, char* reply, std::size_t capacity) {
    DaemonLoggingStatus st;
    daemon_logging_get_status(&st);
    std::string out;
    if (json) {
        zmcli_appendf(out,
                      "{\"status\":\"ok\",\"host\":{\"active\":%s,\"channels\":%u,\"file\":\"%s\",\"format\":\"%s\","
                      "\"elapsed_seconds\":%u,\"duration_seconds\":%d,\"messages\":%d,\"gaps\":%llu,\"dropped\":%llu,"
                      "\"errors\":%llu,\"last_error\":\"%s\"},\"devices\":[",
                      st.active ? "true" : "false", st.channels, json_text(st.path).c_str(), st.asc ? "asc" : "blf",
                      st.elapsed_seconds, st.duration, st.messages, static_cast<unsigned long long>(st.gaps),
                      static_cast<unsigned long long>(st.dropped), static_cast<unsigned long long>(st.errors),
                      json_text(st.last_error).c_str());
        device_entries(false, true, out);
        out += "]}\n";
    } else {
        zmcli_appendf(out,
                      "[host] %s channels=0x%04X file=%s elapsed=%us msgs=%d gaps=%llu dropped=%llu errors=%llu "
                      "last_error=%s",
                      st.active ? "active" : "inactive", st.channels, st.path[0] ? st.path : "(none)",
                      st.elapsed_seconds, st.messages, static_cast<unsigned long long>(st.gaps),
                      static_cast<unsigned long long>(st.dropped), static_cast<unsigned long long>(st.errors),
                      st.last_error[0] ? st.last_error : "(none)");
        if (st.duration > 0)
            zmcli_appendf(out, " duration=%ds", st.duration);
        out += "\n";
        device_entries(false, false, out);
    }
    zmcli_reply_text(reply, capacity, out);
}

void replay_start_command(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity) {
    ReplayJob& job = replay_job();
    if (job.worker.active()) {
        zmcli_reply_printf(reply, capacity, "ERROR: replay already active\n");
        return;
    }
    const char* channel = opt(args, "--channel=");
    const char* file = opt(args, "--file=");
    if (!file || !*file) {
        zmcli_reply_printf(reply, capacity, "ERROR: --file is required\n");
        return;
    }
    if (std::strlen(file) > 1023) {
        zmcli_reply_printf(reply, capacity, "ERROR: --file is longer than 1023 characters\n");
        return;
    }
    // A missing or unparsable speed is 1.0.
    const double speed = number_or(opt(args, "--speed="), 1.0);
    const bool loop = has(args, "--loop");
    const int slot = replay_slot_of(channel);
    if (slot < 0) {
        // A lost slot gets the lost-slot error; anything else is "not open", naming "0" when no
        // channel was given.
        const std::string named = trim(channel ? channel : "");
        const int lost = named.empty() ? -1 : daemon_resolve_ch(named.c_str());
        if (lost >= 0 && lost < ZMCLI_DAEMON_SLOTS && daemon_slots()[lost].lost)
            daemon_lost_slot_error(lost, reply, capacity);
        else
            daemon_not_open_error(named.empty() ? "0" : named.c_str(), reply, capacity);
        return;
    }
    // The file is opened and its start read before the reply: a replay that
    // cannot play it is refused here, not reported later as open_failed.
    char why[1200];
    if (!zmcli_replay_input_check(file, why, sizeof why)) {
        zmcli_reply_printf(reply, capacity, "ERROR: cannot replay --file %s: %s\n", file, why);
        return;
    }
    if (!start_replay(slot, file, speed, loop)) {
        zmcli_reply_printf(reply, capacity, "ERROR: failed to create replay thread\n");
        return;
    }
    if (json)
        zmcli_reply_printf(reply, capacity,
                           "{\"status\":\"ok\",\"state\":\"started\",\"channel\":%d,\"file\":\"%s\",\"speed\":%.6g,"
                           "\"loop\":%s}\n",
                           slot, json_text(file).c_str(), speed, loop ? "true" : "false");
    else
        zmcli_reply_printf(reply, capacity, "OK: replay started on channel %d (file=%s, speed=%.1fx%s)\n", slot, file,
                           speed, loop ? ", looping" : "");
}

void replay_status_command(bool json, char* reply, std::size_t capacity) {
    DaemonReplayStatus st;
    daemon_replay_get_status(&st);
    std::string out;
    if (json) {
        zmcli_appendf(out,
                      "{\"status\":\"ok\",\"host\":{\"active\":%s,\"channel\":%d,\"file\":\"%s\",\"speed\":%.6g,"
                      "\"loop\":%s,\"sent\":%d,\"errors\":%d,\"elapsed_seconds\":%u,\"last_error\":\"%s\"},"
                      "\"devices\":[",
                      st.active ? "true" : "false", st.slot, json_text(st.path).c_str(), st.speed,
                      st.loop ? "true" : "false", st.sent, st.errors, st.elapsed_seconds,
                      json_text(st.last_error).c_str());
        device_entries(true, true, out);
        out += "]}\n";
    } else {
        zmcli_appendf(out, "[host] %s channel=%d file=%s sent=%d errors=%d elapsed=%us last_error=%s\n",
                      st.active ? "active" : "inactive", st.slot, st.path[0] ? st.path : "(none)", st.sent, st.errors,
                      st.elapsed_seconds, st.last_error[0] ? st.last_error : "(none)");
        device_entries(true, false, out);
    }
    zmcli_reply_text(reply, capacity, out);
}

} // namespace

// ---- public -----------------------------------------------------------------

void daemon_logging_set_error(const char* code) {
    // Also called from the logging thread; errors counts every call, while last_error keeps only
    // the latest code.
    LoggingJob& j = logging_job();
    j.errors++;
    std::lock_guard<std::mutex> lk(g_text_mu);
    copy_text(j.last_error, sizeof j.last_error, code);
}

// Elapsed time is reported only while the job is active.
void daemon_logging_get_status(DaemonLoggingStatus* out) {
    LoggingJob& j = logging_job();
    std::memset(out, 0, sizeof *out);
    out->active = j.worker.active();
    out->channels = j.channels;
    out->asc = j.asc;
    out->duration = j.duration;
    out->elapsed_seconds = out->active ? elapsed_since(j.start_ms) : 0;
    out->messages = j.messages.load();
    out->gaps = j.gaps.load();
    out->dropped = j.dropped.load();
    out->errors = j.errors.load();
    std::lock_guard<std::mutex> lk(g_text_mu);
    copy_text(out->path, sizeof out->path, j.path);
    copy_text(out->last_error, sizeof out->last_error, j.last_error);
}

void daemon_replay_get_status(DaemonReplayStatus* out) {
    ReplayJob& j = replay_job();
    std::memset(out, 0, sizeof *out);
    out->active = j.worker.active();
    out->slot = j.slot;
    out->speed = j.speed;
    out->loop = j.loop;
    out->sent = j.sent.load();
    out->errors = j.errors.load();
    out->elapsed_seconds = out->active ? elapsed_since(j.start_ms) : 0;
    std::lock_guard<std::mutex> lk(g_text_mu);
    copy_text(out->path, sizeof out->path, j.path);
    copy_text(out->last_error, sizeof out->last_error, j.last_error);
}

void daemon_logging_command(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity) {
    const std::string action = args.size() > 1 ? args[1] : "";
    if (action == "start") {
        logging_start_command(args, json, reply, capacity);
    } else if (action == "stop") {
        // Waits up to 2500 ms for the file to be finished before replying.
        if (!stop_logging())
            zmcli_reply_printf(reply, capacity, "ERROR: logging stop timed out while finalizing log file\n");
        else
            zmcli_reply_printf(reply, capacity, json ? "{\"status\":\"ok\",\"state\":\"stopped\"}\n" : "OK: logging stopped\n");
    } else if (action == "status") {
        logging_status_command(json, reply, capacity);
    } else {
        zmcli_reply_printf(reply, capacity, "ERROR: unknown logging action '%.64s'\n", action.c_str());
    }
}

void daemon_replay_command(const std::vector<std::string>& args, bool json, char* reply, std::size_t capacity) {
    const std::string action = args.size() > 1 ? args[1] : "";
    if (action == "start") {
        replay_start_command(args, json, reply, capacity);
    } else if (action == "stop") {
        // Joined before the reply: no frame leaves after it.
        if (!stop_replay())
            zmcli_reply_printf(reply, capacity, "ERROR: replay stop timed out\n");
        else
            zmcli_reply_printf(reply, capacity, json ? "{\"status\":\"ok\",\"state\":\"stopped\"}\n" : "OK: replay stopped\n");
    } else if (action == "status") {
        replay_status_command(json, reply, capacity);
    } else {
        zmcli_reply_printf(reply, capacity, "ERROR: unknown replay action '%.64s'\n", action.c_str());
    }
}

// Installs the hooks that let slot changes and reset-defaults reach the jobs.
void daemon_jobs_reset() {
    daemon_set_neutralize_jobs_hook(daemon_jobs_neutralize);
    daemon_set_slot_closing_hook(daemon_jobs_slot_closing);
    // reset-defaults ends the jobs (it runs under the command lock).
    g_daemon_stop_jobs_for_reset = daemon_stop_all_jobs;
    // The pump runs for the daemon's life once the XCP side plugs its body in.
    daemon_xcp_pump_start();
}

// For callers holding the command lock: tester present releases it while it waits. The XCP pump
// keeps running.
void daemon_stop_all_jobs() {
    stop_logging();
    stop_replay();
    daemon_tester_present_stop(true);
}

std::vector<std::string> daemon_running_jobs() {
    std::vector<std::string> out;
    // The last path component, at most 96 characters.
    auto base = [](const char* path) {
        const char* slash = std::strrchr(path, '/');
        return std::string(slash ? slash + 1 : path).substr(0, 96);
    };
    DaemonLoggingStatus l;
    daemon_logging_get_status(&l);
    if (l.active)
        out.push_back("host logging to " + base(l.path));
    DaemonReplayStatus r;
    daemon_replay_get_status(&r);
    if (r.active)
        out.push_back("host replay of " + base(r.path));
    if (tp_job().worker.active())
        out.push_back("tester present on channel " + std::to_string(tp_job().config.channel));
    return out;
}

// For callers not holding the command lock; also stops the XCP pump.
void daemon_stop_all_jobs_unlocked() {
    stop_logging();
    stop_replay();
    daemon_tester_present_stop(false);
    daemon_xcp_pump_stop();
}

// A replay on the slot is stopped and joined. Logging sources on it lose their handle. Tester
// present on it is only asked to stop, not waited for.
void daemon_jobs_slot_closing(int slot) {
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS)
        return;
    ReplayJob& r = replay_job();
    if (r.slot == slot && r.worker.running())
        stop_replay();
    // The logging job outlives its channels (a device that leaves and comes
    // back is logged on): it only lets go of the handle, at once.
    LoggingJob& l = logging_job();
    {
        std::lock_guard<std::mutex> lk(l.sources_mu);
        if (l.sources)
            for (LogSource& s : *l.sources)
                if (s.slot == slot)
                    s.handle = nullptr;
    }
    TesterPresentJob& t = tp_job();
    if (t.worker.running() && t.config.channel == slot)
        t.worker.request_stop();
    if (void (*xcp)(int) = g_xcp_slot_closing.load())
        xcp(slot);
}

// Like the slot-closing hook for replay and tester present, but logging and the XCP hook are left
// alone.
void daemon_jobs_neutralize(int slot) {
    ReplayJob& r = replay_job();
    if (r.slot == slot && r.worker.running())
        stop_replay();
    TesterPresentJob& t = tp_job();
    if (t.worker.running() && t.config.channel == slot)
        t.worker.request_stop();
}

void daemon_set_tester_present_body(DaemonTesterPresentBody body) { g_tp_body = body; }

// The channel is tried as a slot, then as a port of an open slot. Without a match or a handle the
// target is returned default-built.
DaemonTesterPresentTarget daemon_tester_present_target(int channel) {
    DaemonTesterPresentTarget t;
    const DaemonSlot* slots = daemon_slots();
    int slot = -1;
    if (channel >= 0 && channel < ZMCLI_DAEMON_SLOTS && slots[channel].open)
        slot = channel;
    for (int i = 0; slot < 0 && i < ZMCLI_DAEMON_SLOTS; i++)
        if (slots[i].open && static_cast<int>(slots[i].info.port) == channel)
            slot = i;
    if (slot < 0 || slots[slot].handle == nullptr)
        return t;
    t.slot = slot;
    t.handle = slots[slot].handle;
    t.generation = daemon_slot_io_generation(slot);
    return t;
}

void daemon_tester_present_request_stop() { tp_job().worker.request_stop(); }

// -1 while a job is active. -2 when the previous thread is still finishing, or when the thread
// cannot be created.
int daemon_tester_present_start(const DaemonTesterPresentConfig& config) {
    TesterPresentJob& j = tp_job();
    if (j.worker.active())
        return -1;
    j.worker.reap();
    if (j.worker.running())
        return -2;
    j.config = config;
    j.sent = j.responses = j.failures = 0;
    j.start_ms = pf::monotonic_ms();
    j.last_ms = 0;
    j.last_status = 0;
    j.last_nrc = -1;
    return j.worker.start(tester_present_thread, 0) ? 0 : -2;
}

// A thread not running is only joined. Otherwise the command lock is released for the wait and
// taken back, whatever the result.
bool daemon_tester_present_stop(bool holding_lock) {
    TesterPresentJob& j = tp_job();
    if (!j.worker.running()) {
        j.worker.stop(0);
        return true;
    }
    // The thread takes the command lock to read its slot each turn: it
    // cannot end while the caller sits on it.
    if (holding_lock)
        zmcli_daemon_command_unlock();
    const bool ended = j.worker.stop(kStopBoundMs);
    if (holding_lock)
        zmcli_daemon_command_lock();
    return ended;
}

void daemon_tester_present_get_status(DaemonTesterPresentStatus* out) {
    TesterPresentJob& j = tp_job();
    out->active = j.worker.active();
    out->running = j.worker.running();
    out->config = j.config;
    out->sent = j.sent.load();
    out->responses = j.responses.load();
    out->failures = j.failures.load();
    out->start_ms = j.start_ms;
    out->last_ms = j.last_ms.load();
    out->last_status = j.last_status.load();
    out->last_nrc = j.last_nrc.load();
}

void daemon_set_xcp_pump_body(DaemonXcpPumpBody body) { g_xcp_body = body; }

void daemon_set_xcp_slot_closing(void (*closing)(int slot)) { g_xcp_slot_closing = closing; }

// Refused without a body or while the pump is active.
bool daemon_xcp_pump_start() {
    if (!g_xcp_body.load() || xcp_worker().active())
        return false;
    return xcp_worker().start(xcp_pump_thread);
}

bool daemon_xcp_pump_stop() { return xcp_worker().stop(kStopBoundMs); }
bool daemon_xcp_pump_running() { return xcp_worker().running(); }

// ---- Web hooks ----------------------------------------------------------------

void daemon_web_action_error(DaemonWebActionResult* r, int status, const char* code, const char* message) {
    if (!r)
        return;
    r->http_status = status;
    copy_text(r->code, sizeof r->code, code);
    copy_text(r->message, sizeof r->message, message);
}

namespace {
// Clears code and message, so a reused result carries no stale error.
void web_ok(DaemonWebActionResult* r, int status, int slot) {
    if (!r)
        return;
    r->http_status = status;
    r->slot = slot;
    r->code[0] = r->message[0] = '\0';
}

// The local control check of the Web routes; false with the result filled.
bool web_control_ok(int slot, DaemonWebActionResult* r) {
    DaemonControlRefusal refusal{};
    if (daemon_web_require_local_control(slot, &refusal))
        return true;
    daemon_web_action_error(r, refusal.status, refusal.code, refusal.message);
    if (r)
        r->slot = slot;
    return false;
}
} // namespace

// The descriptor is checked to be a regular file before it is truncated, so nothing else is ever
// cut. O_NONBLOCK is cleared afterwards for the writes. On failure errno holds the cause.
int daemon_web_open_log_output(int dir_fd, const char* name) {
    if (dir_fd < 0 || !name || !*name || std::strchr(name, '/')) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK: a FIFO put under the name fails here instead of waiting.
    const int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void daemon_web_fill_logging_status(DaemonWebLoggingStatus* out) {
    DaemonLoggingStatus st;
    daemon_logging_get_status(&st);
    std::memset(out, 0, sizeof *out);
    out->active = st.active;
    out->channels = st.channels;
    copy_text(out->path, sizeof out->path, st.path);
    copy_text(out->format, sizeof out->format, st.asc ? "asc" : "blf");
    out->duration = st.duration;
    out->elapsed_seconds = st.elapsed_seconds;
    out->messages = st.messages;
    out->gaps = st.gaps;
    out->dropped = st.dropped;
    out->errors = st.errors;
    copy_text(out->last_error, sizeof out->last_error, st.last_error);
}

void daemon_web_fill_replay_status(DaemonWebReplayStatus* out) {
    DaemonReplayStatus st;
    daemon_replay_get_status(&st);
    std::memset(out, 0, sizeof *out);
    out->active = st.active;
    out->slot = st.slot;
    copy_text(out->path, sizeof out->path, st.path);
    out->loop = st.loop;
    out->speed = st.speed;
    out->sent = st.sent;
    out->errors = st.errors;
    out->elapsed_seconds = st.elapsed_seconds;
    copy_text(out->last_error, sizeof out->last_error, st.last_error);
}

// Takes the command lock itself. Only asc or blf is accepted, and each listed channel must be an
// open slot; leading spaces of an entry are dropped.
int daemon_web_start_logging(const DaemonWebLoggingRequest* req, DaemonWebActionResult* r,
                             DaemonWebLoggingStatus* status) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    if (r)
        r->slot = -1;
    if (logging_job().worker.active()) {
        daemon_web_action_error(r, 409, "logging_already_active", "host logging is already active");
        return -1;
    }
    const char* format = req && req->format ? req->format : "";
    if (std::strcmp(format, "asc") != 0 && std::strcmp(format, "blf") != 0) {
        daemon_web_action_error(r, 422, "unsupported_logging_format", "daemon host logging supports asc or blf");
        return -1;
    }
    const std::string list = req && req->channels ? req->channels : "";
    uint32_t mask = 0;
    if (!list.empty()) {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t comma = list.find(',', pos);
            std::string e = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            e.erase(0, std::min(e.find_first_not_of(' '), e.size()));
            const int slot = e.empty() ? 0 : daemon_resolve_ch(e.c_str());
            if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !daemon_slots()[slot].open) {
                daemon_web_action_error(r, 404, "channel_not_found", "a logging channel selector is not open");
                return -1;
            }
            mask |= 1u << slot;
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }
    // Duration 0 logs until stopped.
    if (mask == 0 || !req->output_path || !*req->output_path || req->duration < 0) {
        daemon_web_action_error(r, 400, "invalid_logging_request",
                                "channels, output_path, and a non-negative duration are required");
        return -1;
    }
    std::string why;
    LogOutput target;
    target.path = req->output_path;
    if (req->output_dir_fd >= 0) {
        if (!req->output_name || !*req->output_name) {
            daemon_web_action_error(r, 400, "invalid_logging_request", "output file name is required");
            return -1;
        }
        target.dir_fd = req->output_dir_fd;  // duplicated by start_logging
        target.name = req->output_name;
    }
    const int rc = start_logging(mask, target, std::strcmp(format, "asc") == 0, req->duration, &why);
    if (rc == -1) {
        // An unwritable output is a bad request (400); a thread that cannot start is 503.
        daemon_web_action_error(r, 400, "invalid_logging_request", why.c_str());
        return -1;
    }
    if (rc != 0) {
        daemon_web_action_error(r, 503, "logging_thread_failed", "failed to create the logging worker");
        return -1;
    }
    web_ok(r, 201, -1);
    if (status)
        daemon_web_fill_logging_status(status);
    return 0;
}

int daemon_web_stop_logging(DaemonWebActionResult* r, DaemonWebLoggingStatus* status) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    if (!stop_logging()) {
        daemon_web_action_error(r, 503, "logging_flush_timeout", "logging did not flush within 2500 ms");
        return -1;
    }
    web_ok(r, 200, -1);
    if (status)
        daemon_web_fill_logging_status(status);
    return 0;
}

int daemon_web_get_logging(DaemonWebActionResult* r, DaemonWebLoggingStatus* status) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    web_ok(r, 200, -1);
    if (status)
        daemon_web_fill_logging_status(status);
    return 0;
}

// Checks in order: channel, local control, parameters, then the file. The slot configuration is
// committed only after the replay has started.
int daemon_web_start_replay(const DaemonWebReplayRequest* req, DaemonWebActionResult* r,
                            DaemonWebReplayStatus* status) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    if (r)
        r->slot = -1;
    if (replay_job().worker.active()) {
        daemon_web_action_error(r, 409, "replay_already_active", "host replay is already active");
        return -1;
    }
    const int slot = replay_slot_of(req ? req->channel : nullptr);
    if (slot < 0) {
        daemon_web_action_error(r, 404, "channel_not_found", "replay channel selector is not open");
        return -1;
    }
    if (!web_control_ok(slot, r))
        return -1;
    if (!req->file_path || !*req->file_path || !(req->speed > 0 && req->speed <= 100)) {
        daemon_web_action_error(r, 400, "invalid_replay_request",
                                "file_path and speed in the range (0, 100] are required");
        return -1;
    }
    char why[1200];
    if (!zmcli_replay_input_check(req->file_path, why, sizeof why)) {
        const std::string message = std::string("file_path cannot be replayed: ") + why;
        daemon_web_action_error(r, 400, "invalid_replay_request", message.c_str());
        return -1;
    }
    if (!start_replay(slot, req->file_path, req->speed, req->loop != 0)) {
        daemon_web_action_error(r, 503, "replay_thread_failed", "failed to create the replay worker");
        return -1;
    }
    daemon_commit_slot_configuration(slot);
    web_ok(r, 201, slot);
    if (status)
        daemon_web_fill_replay_status(status);
    return 0;
}

// Local control is checked only while a replay is active on a slot. The stop's own result is not
// reported: the reply is 200.
int daemon_web_stop_replay(DaemonWebActionResult* r, DaemonWebReplayStatus* status) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    ReplayJob& j = replay_job();
    const int slot = j.slot;
    if (j.worker.active() && slot >= 0) {
        if (!web_control_ok(slot, r))
            return -1;
        daemon_commit_slot_configuration(slot);
    }
    stop_replay();
    web_ok(r, 200, slot);
    if (status)
        daemon_web_fill_replay_status(status);
    return 0;
}

int daemon_web_get_replay(DaemonWebActionResult* r, DaemonWebReplayStatus* status) {
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    web_ok(r, 200, replay_job().slot);
    if (status)
        daemon_web_fill_replay_status(status);
    return 0;
}
