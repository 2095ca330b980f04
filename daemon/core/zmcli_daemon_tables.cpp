/*
 * Carries out the daemon's table commands on its channel slots: transmit tasks, message routes, a
 * LIN slave's response table and a LIN master's system schedule. Each change copies a slot's host
 * table into a work array and writes that array to the device, through daemon_apply_txtasks (which
 * also refreshes tx_tasks and bumps the slot's table epoch) or through ZM_SetMsgRoutes. The copy
 * goes back into the slot only when the write succeeded, so a failed write leaves the host table
 * unchanged. Text handlers read the option words and format text or JSON replies, while the typed
 * daemon_* operations do the slot work and report DaemonTableResult outcomes. TableLock either
 * relies on the command lock the caller already holds or takes it itself, and LIN response priming
 * gives it up between bus writes, checking g_table_epoch and the slot's handle each time it takes
 * it back.
 */
#include "daemon/core/zmcli_daemon_tables.h"

#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_route.h"
#include "commands/bus/zmcli_selector.h"
#include "commands/bus/zmcli_txtask.h"
#include "base/zmcli.h"
#include "base/zmcli_text.h"
#include "daemon/core/zmcli_control_arbiter.h"
#include "daemon/core/zmcli_daemon_shared.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The value of "--name=" from argument `from` on (the first one), or null.
const char* opt(const std::vector<std::string>& args, const char* name, std::size_t from = 2) {
    // Matching is by prefix, so the name carries its "=" ("--id=" does not match "--idle=") and
    // only the first match counts. `from` skips the command words: 2 for "txtask add ...", 3 for
    // "lin response set ...". Example: {"txtask","add","--id=0x10"} with "--id=" gives "0x10".
    const std::size_t len = std::strlen(name);
    for (std::size_t i = from; i < args.size(); i++)
        if (args[i].compare(0, len, name) == 0) return args[i].c_str() + len;
    return nullptr;
}

bool json_exact(const std::vector<std::string>& args) {
    // Only the first --format= option is looked at, and only "json" itself counts: "jsonl" gives
    // false here, unlike reply_format.
    const char* f = opt(args, "--format=");
    return f != nullptr && std::strcmp(f, "json") == 0;
}

// A whole decimal number from lo to hi; anything else is refused, never 0.
bool whole(const char* text, uint64_t lo, uint64_t hi, uint64_t* out) {
    uint64_t v = 0;
    // The parser is bounded below by 0, so the lower bound is checked afterwards. On a refusal
    // *out is not written: whole("0", 1, 0xFFFF, &v) is false and v keeps its value.
    if (zmcli_parse_bounded(text, 0, hi, &v) != 0 || v < lo) return false;
    *out = v;
    return true;
}

uint32_t get32(const uint8_t* d) {
    // Little-endian: the bytes 0x23 0x01 0x00 0x00 give 0x123.
    return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
           static_cast<uint32_t>(d[3]) << 24;
}

// Slot of a table command: the selector's open slot, else the first open
// slot with that port. *number is what the selector gave (for replies).
int table_slot(const char* selector, int* number) {
    // *number keeps what the selector gave even when the port fallback wins, so commit_other can
    // tell the named slot from the one used.
    const int n = selector == nullptr || selector[0] == '\0' ? 0 : daemon_resolve_ch(selector);
    *number = n;
    const DaemonSlot* slots = daemon_slots();
    // The named slot wins only when it is open; a lost or closed one falls through to the port
    // search.
    if (n >= 0 && n < ZMCLI_DAEMON_SLOTS && slots[n].open) return n;
    for (int i = 0; i < ZMCLI_DAEMON_SLOTS; i++)
        if (slots[i].open && static_cast<int>(slots[i].info.port) == n) return i;
    return -1;
}

// The configuration channel of lin response / lin schedule: a LIN slot held
// open, no port fallback.
int lin_config_slot(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    // These commands read "lin", "response" or "schedule", then the sub-command, so options start
    // at index 3.
    const char* sel = opt(args, "--channel=", 3);
    if (sel == nullptr) {
        zmcli_reply_printf(reply, capacity, "ERROR: --channel is required\n");
        return -1;
    }
    // "--channel=" with an empty value still names slot 0, but the option itself must be present.
    const int slot = sel[0] == '\0' ? 0 : daemon_resolve_ch(sel);
    if (slot < 0 || slot >= ZMCLI_DAEMON_SLOTS || !daemon_slots()[slot].open) {
        daemon_not_open_error(sel, reply, capacity);
        return -1;
    }
    // Only the bus is checked here; the callers check master or slave mode next.
    if (daemon_slots()[slot].bus != 2) {
        zmcli_reply_printf(reply, capacity, "ERROR: channel %s is not a LIN channel\n", sel);
        return -1;
    }
    return slot;
}

// The command processor commits the slots named on the command line; a
// slot reached another way (port fallback, a route's target) is committed
// here.
// A table command's channel that the daemon does not hold, named as written
// (absent or empty stands for slot 0).
void reply_not_open(const char* selector, char* reply, std::size_t capacity) {
    // Replies name the selector as written; null or empty stands for slot 0 and is shown as "0".
    daemon_not_open_error(selector != nullptr && *selector ? selector : "0", reply, capacity);
}

void commit_other(int slot, int named) {
    // `named` is the number the selector gave; when the slot used is that one, the command
    // processor commits it, so it is not committed twice.
    if (slot >= 0 && slot != named) zmcli_control_commit_configuration(daemon_arbiter(), slot);
}

// A LIN identifier from --id / --message (0..0x3F), or -1.
int lin_id(const char* text) {
    uint32_t id = 0;
    // Parsed as a CAN identifier text (errors name "--id"), then anything above 0x3F is refused:
    // "0x40" gives -1, and so does an absent text.
    if (text == nullptr || zmcli_parse_can_id_text(text, "--id", &id) != 0 || id > 0x3F) return -1;
    return static_cast<int>(id);
}

const char* checksum_word(const ZM_TxTaskTypeDef& t) {
    // Only the enhanced flag bit picks the word; the respond and checksum-given bits are not
    // looked at.
    return (t.raw[ZMCLI_TASK_OFF_FLAGS] & ZMCLI_LIN_TASK_ENHANCED) ? "enhanced" : "classic";
}

// The top bit of the length byte is masked off, leaving 0..127.
int task_length(const ZM_TxTaskTypeDef& t) { return t.raw[ZMCLI_TASK_OFF_LENGTH] & 0x7F; }

// ---- arming LIN responses off the command lock --------------------------------

// Bumped by every table load of a slot: a priming started for an older table
// stops, the newer one arms itself.
uint64_t g_table_epoch[ZMCLI_DAEMON_SLOTS];

// The command lock of a handler: the main loop's, held throughout, or one
// taken here for the slot-table work and given up between bus exchanges.
class TableLock {
public:
    // With held true the caller owns daemon_command_mutex for the whole handler and release and
    // take do nothing, so priming keeps the lock throughout. With false the mutex is taken here,
    // and the unique_lock's destructor gives it up if it is still owned.
    explicit TableLock(bool held) : held_(held) {
        if (!held_) lk_ = std::unique_lock<std::mutex>(daemon_command_mutex());
    }
    void release() {
        // The owns_lock checks make a repeated release or take harmless, so prime_responses can
        // release both inside its loop and at its end.
        if (!held_ && lk_.owns_lock()) lk_.unlock();
    }
    void take() {
        if (!held_ && !lk_.owns_lock()) lk_.lock();
    }

private:
    bool held_;
    std::unique_lock<std::mutex> lk_;
};

// What a priming works with once the lock is given up.
struct PrimeJob {
    int slot = -1;
    ZM_ChannelHandle handle = nullptr;
    uint64_t epoch = 0;
    int count = 0;
    ZM_TxTaskTypeDef tasks[ZMCLI_DAEMON_TABLE_SIZE];
};

PrimeJob prime_job(const DaemonSlot& s) {
    PrimeJob j;
    // The slot number comes from the reference's position in the array, so `s` must be an element
    // of daemon_slots().
    j.slot = static_cast<int>(&s - daemon_slots());
    j.handle = s.handle;
    // The epoch at the time of the copy; prime_responses stops writing once the slot's epoch has
    // moved on.
    j.epoch = g_table_epoch[j.slot];
    j.count = s.lin_response_count;
    // All 64 entries are copied; only the first `count` are used.
    std::memcpy(j.tasks, s.lin_responses, sizeof j.tasks);
    return j;
}

enum PrimeOutcome { PRIMED, PRIME_FAILED, PRIME_CLOSED };

// Writes each slave response once, every write under the command lock with
// the slot checked first (a close or a newer table may come in between),
// then lets the device take them without the lock. Ends with the lock given
// up; *failure is the last failed write.
PrimeOutcome prime_responses(TableLock& lock, const PrimeJob& j, uint32_t* failure) {
    *failure = 0;
    // Entries are sent in table order, one bus write each.
    for (int i = 0; i < j.count; i++) {
        const ZM_TxTaskTypeDef& task = j.tasks[i];
        const uint8_t flags = task.raw[ZMCLI_TASK_OFF_FLAGS];
        // Freed places and entries without the respond flag are skipped.
        if (!zmcli_task_in_use(task) || !(flags & ZMCLI_LIN_TASK_RESPOND)) continue;
        const uint8_t model =
            (flags & ZMCLI_LIN_TASK_ENHANCED) ? ZMCLI_LIN_CHECKSUM_ENHANCED : ZMCLI_LIN_CHECKSUM_CLASSIC;
        ZM_LinMessageTypeDef msg;
        // The message is built from the snapshot alone, before the lock is taken again.
        zmcli_init_lin_message(&msg, task.raw[ZMCLI_TASK_OFF_ID], task.raw + ZMCLI_TASK_OFF_PAYLOAD,
                               task.raw[ZMCLI_TASK_OFF_LENGTH] & 0x7F, 1, model);
        // With the checksum-given flag the stored checksum sits in the byte right after the
        // identifier and is sent as stored.
        if (flags & ZMCLI_LIN_TASK_CHECKSUM_GIVEN) {
            msg.flags |= ZM_LIN_FLAG_CHECKSUM_GIVEN;
            msg.checksum = task.raw[ZMCLI_TASK_OFF_ID + 1];
        }
        // The lock is taken again for every write: between writes another command may close the
        // slot or load a newer table.
        lock.take();
        const DaemonSlot& s = daemon_slots()[j.slot];
        // A different handle means the slot was closed and opened again, so this job's handle must
        // not be used.
        if (!s.open || s.handle != j.handle) {
            lock.release();
            return PRIME_CLOSED;
        }
        // Superseded: the loop ends with the lock held, it is given up below, and the outcome is
        // PRIMED unless an earlier write failed, since the newer table arms itself.
        if (g_table_epoch[j.slot] != j.epoch) break;  // superseded
        // Written under the lock, which is released at once so other commands can run between bus
        // exchanges.
        const uint32_t st = ZM_WriteLinMessage(j.handle, &msg, 0, 0, nullptr);
        lock.release();
        // Only the last failure is kept; later successful writes do not clear it.
        if (st != ZM_ERROR_OK) *failure = st;
    }
    lock.release();
    // 50 ms without the lock for the device to take the responses; the caller's reply waits for
    // this.
    zm::platform::sleep_ms(50);
    return *failure != 0 ? PRIME_FAILED : PRIMED;
}

// Arms the slot's response table; on failure the reply is "ERROR: <what>:
// <reason>" and false comes back.
bool arm_or_report(TableLock& lock, const DaemonSlot& s, const char* what, char* reply, std::size_t capacity) {
    // On PRIMED the reply is left untouched, so the caller writes its own OK line afterwards.
    uint32_t armed = 0;
    const PrimeOutcome primed = prime_responses(lock, prime_job(s), &armed);
    if (primed == PRIME_CLOSED)
        zmcli_reply_printf(reply, capacity, "ERROR: %s: channel closed\n", what);
    else if (primed == PRIME_FAILED)
        zmcli_reply_printf(reply, capacity, "ERROR: %s: %s (0x%X)\n", what, zmcli_status_to_string(armed), armed);
    return primed == PRIMED;
}

// ---- txtask -----------------------------------------------------------------

// A removed task leaves a zeroed place (the others keep their indices); the
// next add takes the first such place, else the table could only fill up.
int unused_place(const ZM_TxTaskTypeDef* tasks, int count) {
    // An all-zero record marks a freed place. Example: [A, zero, B] with count 3 gives 1; [A, B]
    // with count 2 gives 2, an append place the caller checks against the table size.
    static const ZM_TxTaskTypeDef kUnused{};
    for (int i = 0; i < count; ++i)
        if (std::memcmp(&tasks[i], &kUnused, sizeof kUnused) == 0) return i;
    return count;
}

const char* selector_of(const std::optional<std::string>& channel) {
    return channel ? channel->c_str() : nullptr;
}

// Text longer than 511 characters is cut. The outcome and error are set and -1 comes back, so
// callers can write `return refuse(...)`.
int refuse(DaemonTableResult* r, DaemonTableOutcome outcome, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    r->outcome = outcome;
    r->error = text;
    return -1;
}

int not_open(DaemonTableResult* r, const char* selector) {
    r->outcome = DaemonTableOutcome::NotOpen;
    // A null selector becomes "", which reply_failure turns back into null and reply_not_open into
    // "0".
    r->not_open = selector != nullptr ? selector : "";
    return -1;
}

int write_failed(DaemonTableResult* r, ZM_StatusTypeDef st) {
    // The library status is kept beside the text for callers that report it.
    r->zmapi_status = st;
    return refuse(r, DaemonTableOutcome::WriteFailed, "ZM_SetTxTasks failed: %s (0x%X)", zmcli_status_to_string(st),
                  st);
}

// Arms the slot's response table; false with "<what>: <reason>" in *error.
bool arm_or_text(TableLock& lock, const DaemonSlot& s, const char* what, std::string* error) {
    uint32_t armed = 0;
    const PrimeOutcome primed = prime_responses(lock, prime_job(s), &armed);
    // On success *error becomes empty.
    char text[256] = "";
    if (primed == PRIME_CLOSED)
        std::snprintf(text, sizeof text, "%s: channel closed", what);
    else if (primed == PRIME_FAILED)
        std::snprintf(text, sizeof text, "%s: %s (0x%X)", what, zmcli_status_to_string(armed), armed);
    *error = text;
    return primed == PRIMED;
}

int txtask_add_lin(const DaemonTxTaskAddRequest& q, DaemonSlot& s, int slot, TableLock& lock,
                   DaemonTxTaskAddResult* r) {
    // Set first, so that even a refusal tells the handler the LIN path was taken.
    r->lin = true;
    // A LIN slot takes response tasks only when opened as slave; a master's tasks come from its
    // system schedule.
    if (s.mode != ZM_LIN_MODE_SLAVE)
        return refuse(r, DaemonTableOutcome::Refused, "LIN response task requires a channel opened as slave");
    if (q.lin_id < 0 || q.lin_id > 0x3F || q.lin_length > 8)
        return refuse(r, DaemonTableOutcome::Refused,
                      "LIN response task requires ID 0x00..0x3F and 0..8 data bytes");
    // The text reader sets lin_timed when --cycle or --delay is not zero or --type is not fixed.
    if (q.lin_timed)
        return refuse(r, DaemonTableOutcome::Refused,
                      "LIN slave response tasks are header-triggered fixed tasks; use --cycle=0");
    // Clamped so a stored count outside 0..64 cannot index past the arrays.
    const int count = std::clamp(s.lin_response_count, 0, ZMCLI_DAEMON_TABLE_SIZE);
    const int index = unused_place(s.lin_responses, count);
    const bool rounds_ok = q.lin_rounds >= 1 && q.lin_rounds <= 0xFFFF;
    // Bad rounds are reported as Refused even when the table is also full; a full table alone is
    // Full. index reaches 64 only when every one of the 64 places is in use.
    if (!rounds_ok || index >= ZMCLI_DAEMON_TABLE_SIZE)
        return refuse(r, rounds_ok ? DaemonTableOutcome::Full : DaemonTableOutcome::Refused,
                      "invalid LIN response rounds or task table full");
    uint8_t model = 0;
    // The identifier goes to the parser together with the checksum text; when --checksum was not
    // given, null is passed.
    if (zmcli_parse_lin_checksum(selector_of(q.checksum), static_cast<uint8_t>(q.lin_id), &model) != 0)
        return refuse(r, DaemonTableOutcome::Refused, "invalid LIN checksum type");
    // The write goes from a copy: the slot's table changes only after the device took the new one.
    ZM_TxTaskTypeDef work[ZMCLI_DAEMON_TABLE_SIZE];
    std::memcpy(work, s.lin_responses, sizeof work);
    zmcli_init_lin_response_task(&work[index], static_cast<uint8_t>(q.lin_id), q.lin_data, q.lin_length, model,
                                 static_cast<uint16_t>(q.lin_rounds));
    // An append grows the table by one; reusing a freed place keeps the count.
    const int total = index == count ? count + 1 : count;
    // The response table is written as the device's whole transmit task table; the epoch bump
    // inside stops any priming still running for the previous table.
    const ZM_StatusTypeDef st = daemon_apply_txtasks(&s, work, total);
    if (st != ZM_ERROR_OK) return write_failed(r, st);
    std::memcpy(s.lin_responses, work, sizeof work);
    s.lin_response_count = total;
    // The slot is committed whether or not the selector named it.
    zmcli_control_commit_configuration(daemon_arbiter(), slot);
    r->index = index;
    r->lin_id = q.lin_id;
    r->lin_length = q.lin_length;
    r->lin_model = model;
    // Arming comes after the table is stored: on failure the table stays written and kept, and
    // only the outcome says ArmFailed. When this operation took the lock, it has been given up by
    // now.
    if (!arm_or_text(lock, s, "failed to arm LIN response table", &r->error)) {
        r->outcome = DaemonTableOutcome::ArmFailed;
        return -1;
    }
    r->outcome = DaemonTableOutcome::Done;
    return 0;
}

// ---- routes -------------------------------------------------------------------

// The slot of --src/--dst: empty or absent is slot 0.
int route_end(const char* text) { return text == nullptr || text[0] == '\0' ? 0 : daemon_resolve_ch(text); }

// The reply format of a table command as the front end asked for it.
ZMCLI_OutputFormat reply_format(const std::vector<std::string>& args) {
    // Starts at 2, past the command and action words; the first json or jsonl option wins,
    // anything else gives text.
    for (std::size_t i = 2; i < args.size(); i++) {
        if (args[i] == "--format=json") return ZMCLI_FORMAT_JSON;
        if (args[i] == "--format=jsonl") return ZMCLI_FORMAT_JSONL;
    }
    return ZMCLI_FORMAT_TEXT;
}

// The words of a command as the shared option parsers take them.
std::vector<char*> option_words(const std::vector<std::string>& args) {
    std::vector<char*> words;
    // The pointers stay valid only while args lives; the closing null is not counted in the argc
    // the callers pass.
    for (const std::string& a : args) words.push_back(const_cast<char*>(a.c_str()));
    words.push_back(nullptr);
    return words;
}

// ---- the commands over the typed operations ------------------------------------

// The reply of a failed table operation.
void reply_failure(const DaemonTableResult& r, char* reply, std::size_t capacity) {
    // NotOpen uses the shared not-open wording; every other outcome is "ERROR: " plus the text
    // refuse stored.
    if (r.outcome == DaemonTableOutcome::NotOpen)
        reply_not_open(r.not_open.empty() ? nullptr : r.not_open.c_str(), reply, capacity);
    else
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", r.error.c_str());
}

// The channel's bus decides how the option words are read, so the slot is looked up once here and
// again, under its own lock, by daemon_txtask_add.
void txtask_add(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    DaemonTxTaskAddRequest q;
    // An absent --channel leaves the optional empty, which table_slot takes as slot 0.
    if (const char* c = opt(args, "--channel=")) q.channel = c;
    const char* m = opt(args, "--message=");
    // --message wins over --id when both are given.
    const char* idt = m != nullptr ? m : opt(args, "--id=");
    q.id_given = idt != nullptr;
    // The words are read the way the channel's bus reads them (each reader
    // has its own notes and refusals).
    bool can_slot = false, lin_slave = false;
    {
        // A short look under the lock; the end of the block gives it up, when this handler took
        // it, before the parsing below.
        TableLock peek(locked);
        int number = 0;
        const int slot = table_slot(selector_of(q.channel), &number);
        if (slot >= 0) {
            const DaemonSlot& s = daemon_slots()[slot];
            // Any bus other than LIN (2) is read as CAN.
            can_slot = s.bus != 2;
            lin_slave = s.bus == 2 && s.mode == ZM_LIN_MODE_SLAVE;
        }
    }
    // Without an identifier the CAN parser is not run, and daemon_txtask_add refuses with
    // "--message or --id is required".
    if (can_slot && q.id_given) {
        // The standalone parser, so both refuse the same texts with the same
        // words; the daemon's cycle defaults to 10 ms.
        std::vector<std::string> words(args.begin() + 2, args.end());
        if (opt(args, "--cycle=") == nullptr) words.emplace_back("--cycle=10");
        std::vector<char*> argv;
        // The words start at index 2, past "txtask add"; argv points into them and has no closing
        // null, its size is passed instead.
        for (std::string& w : words) argv.push_back(w.data());
        ZMCLI_TxTaskSpec spec;
        // Success empties any text the parser left, and a refusal without text gets a generic one.
        // can_task is built only on success, which daemon_txtask_add checks.
        if (zmcli_txtask_spec_parse(static_cast<int>(argv.size()), argv.data(), &spec, nullptr, &q.spec_error) == 0) {
            q.spec_error.clear();
            zmcli_build_can_task(&spec, &q.can_task);
        } else if (q.spec_error.empty()) {
            q.spec_error = "invalid TX task options";
        }
    }
    // A LIN master gets neither reader; txtask_add_lin refuses it by mode.
    if (lin_slave) {
        // A LIN slave response reads the words its own way.
        q.lin_id = lin_id(idt);
        // The payload length comes from the hex text; txtask_add_lin refuses lengths over 8.
        if (const char* data = opt(args, "--data=")) q.lin_length = zmcli_parse_hex_bytes(data, q.lin_data, 9);
        uint64_t cycle = 0, delay = 0, rounds = ZMCLI_TASK_ROUNDS_UNLIMITED;
        const char* cycle_text = opt(args, "--cycle=");
        const char* delay_text = opt(args, "--delay=");
        const char* type = opt(args, "--type=");
        uint8_t type_code = ZMCLI_TASK_FIXED;
        // Any timing makes the task timed: --cycle=10 or --delay=5 does, --cycle=0 does not, and
        // unparseable text or a --type other than fixed counts as timed too, so the refusal can
        // point at --cycle=0.
        q.lin_timed =
            (cycle_text != nullptr && (!whole(cycle_text, 0, 0xFFFF, &cycle) || cycle != 0)) ||
            (delay_text != nullptr && (!whole(delay_text, 0, 0xFFFF, &delay) || delay != 0)) ||
            (type != nullptr && (zmcli_parse_task_type(type, &type_code) != 0 || type_code != ZMCLI_TASK_FIXED));
        const char* rounds_text = opt(args, "--rounds=");
        // --count is read only when --rounds is absent.
        if (rounds_text == nullptr) rounds_text = opt(args, "--count=");
        if (rounds_text != nullptr)
            q.lin_rounds = whole(rounds_text, 1, 0xFFFF, &rounds) ? static_cast<long>(rounds) : -1;
        if (const char* c = opt(args, "--checksum=")) q.checksum = c;
    }

    DaemonTxTaskAddResult r;
    // locked passes through, since daemon_txtask_add may give up and retake the lock while arming
    // LIN responses.
    if (daemon_txtask_add(q, locked, &r) != 0) {
        reply_failure(r, reply, capacity);
        return;
    }
    // A CAN add answers with this one line in every format.
    if (!r.lin) {
        zmcli_reply_printf(reply, capacity, "OK: txtask added\n");
        return;
    }
    const char* f = opt(args, "--format=");
    // Both json and jsonl give the JSON line here.
    if (f != nullptr && (std::strcmp(f, "json") == 0 || std::strcmp(f, "jsonl") == 0))
        zmcli_reply_printf(reply, capacity,
                     "{\"status\":\"ok\",\"bus\":\"lin\",\"operation\":\"response-task\",\"taskid\":%d,\"channel\":%d,"
                     "\"id\":\"0x%02X\",\"dlc\":%d,\"checksum_type\":\"%s\"}\n",
                     r.index, r.channel, r.lin_id, r.lin_length, zmcli_lin_checksum_name(r.lin_model));
    else
        zmcli_reply_printf(reply, capacity, "OK: LIN slave response task %d added on channel %d, id=0x%02X, dlc=%d, checksum=%s\n",
                     r.index, r.channel, r.lin_id, r.lin_length, zmcli_lin_checksum_name(r.lin_model));
}

// Runs inside the TableLock of daemon_txtask_command, hence locked=true below.
void txtask_list(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    std::optional<std::string> channel;
    if (const char* c = opt(args, "--channel=")) channel = c;
    DaemonTxTaskListResult r;
    if (daemon_txtask_list(channel, true, &r) != 0) {
        reply_failure(r, reply, capacity);
        return;
    }
    const bool json = json_exact(args);
    std::string body;
    int count = 0;
    for (const DaemonTxTaskEntry& t : r.tasks) {
        if (json) {
            if (count > 0) body += ',';
            zmcli_appendf(body, "{\"index\":%d,\"type\":\"%s\",\"id\":\"0x%X\",\"cycle\":%d,\"length\":%d,\"flags\":%u,\"nrounds\":%u}",
                    t.index, t.type_name.c_str(), t.id, t.cycle_ms, t.length, t.flags, t.rounds);
        } else {
            zmcli_appendf(body, "  Task %d: type=%s id=0x%03X cycle=%dms len=%d [", t.index, t.type_name.c_str(),
                    t.id, t.cycle_ms, t.length);
            // At most eight payload bytes are shown, followed by "..." whatever the length.
            const int bytes = std::min(t.length < 16 ? ZM_DLC_LENGTHS[t.length] : 8, 8);
            zmcli_append_hex(body, t.data.data(), bytes, nullptr);
            body += "...]\n";
        }
        count++;
    }
    std::string out;
    if (json)
        zmcli_appendf(out, "{\"status\":\"ok\",\"count\":%d,\"channel\":%d,\"tasks\":[%s]}\n", count, r.channel, body.c_str());
    else
        zmcli_appendf(out, "OK: %d txtask(s) on channel %d\n", count, r.channel), out += body;
    zmcli_reply_text(reply, capacity, out);
}

void txtask_remove(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    DaemonTxTaskRemoveRequest q;
    if (const char* c = opt(args, "--channel=")) q.channel = c;
    const char* text = opt(args, "--taskid=");
    uint64_t id = 0;
    // Only a whole number 0..63 is stored in q.task_id; otherwise the request's own value stays
    // and the operation decides.
    if (text != nullptr && whole(text, 0, ZMCLI_DAEMON_TABLE_SIZE - 1, &id)) q.task_id = static_cast<long>(id);
    DaemonTableResult r;
    // true: daemon_txtask_command already holds the command lock for this handler.
    if (daemon_txtask_remove(q, true, &r) != 0) {
        reply_failure(r, reply, capacity);
        return;
    }
    zmcli_reply_printf(reply, capacity, "OK: txtask removed\n");
}

// The daemon's routes take the standalone command's options, checks and
// replies; only where the table lives differs (the slot's host copy, written
// whole to the device).
void route_add(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    std::vector<char*> words = option_words(args);
    ZMCLI_RouteArgs a;
    std::string why;
    // A parse failure replies with the shared parser's own words, as the standalone command does.
    if (zmcli_route_parse_add(static_cast<int>(args.size()), words.data(), &a, &why) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", why.c_str());
        return;
    }
    DaemonRouteAddResult r;
    // true tells the operation the command lock is already held; this handler takes none.
    if (daemon_route_add(a, true, &r) != 0) {
        reply_failure(r, reply, capacity);
        return;
    }
    zmcli_reply_text(reply, capacity, zmcli_route_added_text(reply_format(args), r.index, r.route, a));
}

void route_remove(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    std::vector<char*> words = option_words(args);
    DaemonRouteRemoveRequest q;
    std::string why;
    if (zmcli_route_parse_remove(static_cast<int>(args.size()), words.data(), &q.args, &why) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: %s\n", why.c_str());
        return;
    }
    DaemonRouteRemoveResult r;
    if (daemon_route_remove(q, true, &r) != 0) {
        reply_failure(r, reply, capacity);
        return;
    }
    // The removed count and the source text as given go to the shared reply text.
    zmcli_reply_text(reply, capacity, zmcli_route_removed_text(reply_format(args), r.removed, q.args.src));
}

void route_list(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    std::optional<std::string> channel;
    if (const char* c = opt(args, "--channel=")) channel = c;
    DaemonRouteListResult r;
    if (daemon_route_list(channel, true, &r) != 0) {
        reply_failure(r, reply, capacity);
        return;
    }
    const bool json = json_exact(args);
    std::string body;
    for (const DaemonRouteEntry& e : r.routes) {
        const int i = e.index;
        // Entries are numbered from 0 without gaps, so index 0 is the only one written without a
        // leading comma.
        if (json)
            zmcli_appendf(body, "%s{\"index\":%d,\"source\":%d,\"target\":%d,\"idmask\":\"0x%X\",\"idvalue\":\"0x%X\"}",
                    i ? "," : "", i, e.source, e.target, e.id_mask, e.id_value);
        else
            zmcli_appendf(body, "  Route %d: src=%d -> tgt=%d id=0x%X/0x%X\n", i, e.source, e.target, e.id_mask,
                    e.id_value);
    }
    const int count = static_cast<int>(r.routes.size());
    std::string out;
    if (json)
        zmcli_appendf(out, "{\"status\":\"ok\",\"count\":%d,\"channel\":%d,\"routes\":[", count, r.channel), out += body,
            out += "]}\n";
    else
        zmcli_appendf(out, "OK: %d route(s) on channel %d\n", count, r.channel), out += body;
    zmcli_reply_text(reply, capacity, out);
}

// ---- LIN responses --------------------------------------------------------------

int find_response(const DaemonSlot& s, int id) {
    // Only the first lin_response_count places are searched; the first in-use entry with that
    // identifier wins.
    for (int i = 0; i < s.lin_response_count; i++)
        if (s.lin_responses[i].raw[0] != 0 && s.lin_responses[i].raw[ZMCLI_TASK_OFF_ID] == id) return i;
    return -1;
}

void response_json(std::string& out, const ZM_TxTaskTypeDef& t) {
    // dlc shows the masked length byte; the hex data is capped at 8 bytes.
    zmcli_appendf(out, "\"id\":\"0x%02X\",\"dlc\":%u,\"data\":\"", t.raw[ZMCLI_TASK_OFF_ID], task_length(t));
    zmcli_append_hex(out, t.raw + ZMCLI_TASK_OFF_PAYLOAD, std::min(task_length(t), 8), nullptr);
    zmcli_appendf(out, "\",\"checksum\":\"%s\",\"rounds\":%u", checksum_word(t), zmcli_task_u16(t, ZMCLI_TASK_OFF_ROUNDS));
}

void response_set(const std::vector<std::string>& args, DaemonSlot& s, int slot, int id, bool json, TableLock& lock,
                  char* reply, std::size_t capacity) {
    // An absent or empty --data gives a zero-length response.
    const char* data = opt(args, "--data=", 3);
    uint8_t bytes[16] = {};
    int length = 0;
    if (data != nullptr && data[0] != '\0') {
        // A payload that does not parse to 1..8 bytes is refused.
        length = zmcli_parse_hex_bytes(data, bytes, 9);
        if (length <= 0 || length > 8) {
            zmcli_reply_printf(reply, capacity, "ERROR: invalid LIN response data\n");
            return;
        }
    }
    // Without --rounds the response repeats without limit; when given it must be 1..65535.
    uint64_t rounds = ZMCLI_TASK_ROUNDS_UNLIMITED;
    const char* rounds_text = opt(args, "--rounds=", 3);
    if (rounds_text != nullptr && !whole(rounds_text, 1, 0xFFFF, &rounds)) {
        zmcli_reply_printf(reply, capacity, "ERROR: --rounds must be 1..65535\n");
        return;
    }
    uint8_t model = 0;
    if (zmcli_parse_lin_checksum(opt(args, "--checksum=", 3), static_cast<uint8_t>(id), &model) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: invalid LIN checksum model\n");
        return;
    }
    // An existing response for this identifier is replaced in place; otherwise the first freed
    // place is taken, else the table grows.
    int index = find_response(s, id);
    for (int i = 0; index < 0 && i < s.lin_response_count; i++)
        if (s.lin_responses[i].raw[0] == 0) index = i;
    if (index < 0) {
        // Full only when all 64 places are in use and none holds this identifier.
        if (s.lin_response_count >= ZMCLI_DAEMON_TABLE_SIZE) {
            zmcli_reply_printf(reply, capacity, "ERROR: LIN response table is full\n");
            return;
        }
        index = s.lin_response_count;
    }
    ZM_TxTaskTypeDef work[ZMCLI_DAEMON_TABLE_SIZE];
    std::memcpy(work, s.lin_responses, sizeof work);
    zmcli_init_lin_response_task(&work[index], static_cast<uint8_t>(id), bytes, length, model,
                                 static_cast<uint16_t>(rounds));
    // Example: count 3 and index 1 keep 3; index 3, an append, gives 4.
    const int count = std::max(s.lin_response_count, index + 1);
    // Written as the device's task table; the epoch bump stops any priming of the older table.
    const ZM_StatusTypeDef st = daemon_apply_txtasks(&s, work, count);
    if (st != ZM_ERROR_OK) {
        zmcli_reply_printf(reply, capacity, "ERROR: apply LIN response table failed: %s (0x%X)\n", zmcli_status_to_string(st), st);
        return;
    }
    std::memcpy(s.lin_responses, work, sizeof work);
    s.lin_response_count = count;
    zmcli_control_commit_configuration(daemon_arbiter(), slot);
    // On an arming failure the table stays set and the reply carries the error instead of an OK
    // line.
    if (!arm_or_report(lock, s, "LIN response table applied but arming failed", reply, capacity)) return;
    if (json)
        zmcli_reply_printf(reply, capacity,
                     "{\"status\":\"ok\",\"bus\":\"lin\",\"operation\":\"response-set\",\"channel\":%d,\"id\":\"0x%02X\","
                     "\"dlc\":%d,\"checksum\":\"%s\"}\n",
                     slot, id, length, zmcli_lin_checksum_name(model));
    else
        zmcli_reply_printf(reply, capacity, "OK: LIN slave response 0x%02X set (dlc=%d checksum=%s)\n", id, length,
                     zmcli_lin_checksum_name(model));
}

// ---- system schedule --------------------------------------------------------------

const char* operation_of(const DaemonLinScheduleEntry& e) { return zmcli_lin_operation_name(e.operation); }

// Freed places are zero and do not count.
bool schedule_has_entries(const DaemonSlot& s) {
    for (int i = 0; i < s.lin_schedule_count; i++)
        if (s.lin_schedule[i].task.raw[0] != 0) return true;
    return false;
}

int used_entries(const DaemonSlot& s) {
    int n = 0;
    for (int i = 0; i < s.lin_schedule_count; i++) n += s.lin_schedule[i].task.raw[0] != 0;
    return n;
}

// The order of the checks decides which error a bad command gets: identifier, type, delay, data,
// length, checksum, then room.
void schedule_add(const std::vector<std::string>& args, DaemonSlot& s, char* reply, std::size_t capacity) {
    const int id = lin_id(opt(args, "--id=", 3));
    if (id < 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: --id must be a LIN identifier from 0x00 to 0x3F\n");
        return;
    }
    int32_t op = 0;
    if (zmcli_parse_lin_operation(opt(args, "--type=", 3), &op) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: schedule --type must be master-write, master-read, or sync-break\n");
        return;
    }
    uint64_t delay = 0;
    const char* delay_text = opt(args, "--delay=", 3);
    // --delay is required: it is the gap before the next entry and builds the period, and 0 is
    // refused.
    if (delay_text == nullptr || !whole(delay_text, 1, 0xFFFF, &delay)) {
        zmcli_reply_printf(reply, capacity, "ERROR: schedule --delay must be 1..65535 ms\n");
        return;
    }
    const char* data = opt(args, "--data=", 3);
    uint8_t bytes[16] = {};
    int length = 0;
    if (data != nullptr && data[0] != '\0') {
        // Only a master-write entry carries a payload.
        if (op != ZMCLI_LIN_OP_MASTER_WRITE) {
            zmcli_reply_printf(reply, capacity,
                         "ERROR: master-read and sync-break schedule entries cannot include --data\n");
            return;
        }
        length = zmcli_parse_hex_bytes(data, bytes, 9);
    }
    const char* dlc_text = opt(args, "--dlc=", 3);
    uint64_t dlc = 0;
    // Example: master-write with a two-byte --data and no --dlc gives dlc 2, with --dlc=3 it is
    // refused; master-read defaults to 8 and takes --dlc as given; sync-break is always 0.
    bool bad = dlc_text != nullptr && !whole(dlc_text, 0, 8, &dlc);
    if (!bad) {
        if (op == ZMCLI_LIN_OP_MASTER_READ && dlc_text == nullptr) dlc = 8;
        if (op == ZMCLI_LIN_OP_SYNC_BREAK) dlc = 0;
        if (op == ZMCLI_LIN_OP_MASTER_WRITE) {
            if (dlc_text == nullptr) dlc = static_cast<uint64_t>(length);
            bad = length > 8 || static_cast<int>(dlc) != length;
        }
    }
    if (bad) {
        zmcli_reply_printf(reply, capacity, "ERROR: invalid LIN schedule DLC or payload length\n");
        return;
    }
    uint8_t model = 0;
    if (zmcli_parse_lin_checksum(opt(args, "--checksum=", 3), static_cast<uint8_t>(id), &model) != 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: invalid LIN checksum model\n");
        return;
    }
    int index = -1;
    // The first freed place, else an append; entries keep their indices, which show and remove
    // use.
    for (int i = 0; index < 0 && i < s.lin_schedule_count; i++)
        if (s.lin_schedule[i].task.raw[0] == 0) index = i;
    if (index < 0) {
        if (s.lin_schedule_count >= ZMCLI_DAEMON_TABLE_SIZE) {
            zmcli_reply_printf(reply, capacity, "ERROR: system schedule is full\n");
            return;
        }
        index = s.lin_schedule_count;
    }
    DaemonLinScheduleEntry work[ZMCLI_DAEMON_TABLE_SIZE];
    std::memcpy(work, s.lin_schedule, sizeof work);
    DaemonLinScheduleEntry& e = work[index];
    // The place is cleared first, so nothing of a removed entry is left behind, its delay
    // included.
    std::memset(&e, 0, sizeof e);
    // Built like a slave response with unlimited rounds, then adjusted: master-read drops the
    // respond flag and sync-break replaces every flag with the sync-break one.
    zmcli_init_lin_response_task(&e.task, static_cast<uint8_t>(id), bytes, static_cast<int>(dlc), model,
                                 ZMCLI_TASK_ROUNDS_UNLIMITED);
    if (op == ZMCLI_LIN_OP_MASTER_READ)
        e.task.raw[ZMCLI_TASK_OFF_FLAGS] &= static_cast<uint8_t>(~ZMCLI_LIN_TASK_RESPOND);
    else if (op == ZMCLI_LIN_OP_SYNC_BREAK)
        e.task.raw[ZMCLI_TASK_OFF_FLAGS] = ZMCLI_LIN_TASK_SYNC_BREAK;
    e.delay_ms = static_cast<uint16_t>(delay);
    e.operation = static_cast<uint8_t>(op);
    const int count = std::max(s.lin_schedule_count, index + 1);
    // The device is loaded when the schedule is active or when this is its first used entry, which
    // activates it. Adding to a deactivated schedule that has entries changes the host copy only,
    // and active stays 0.
    const bool load = s.lin_schedule_active || !schedule_has_entries(s);
    if (load) {
        ZM_TxTaskTypeDef tasks[ZMCLI_DAEMON_TABLE_SIZE];
        // The compiled schedule replaces the device's whole task table; on failure neither the
        // host copy nor the active flag changes.
        const ZM_StatusTypeDef st = daemon_compile_system_schedule(&s, work, count, tasks);
        if (st != ZM_ERROR_OK) {
            zmcli_reply_printf(reply, capacity, "ERROR: add system schedule entry failed: %s (0x%X)\n",
                         zmcli_status_to_string(st), st);
            return;
        }
        s.lin_schedule_active = 1;
    }
    std::memcpy(s.lin_schedule, work, sizeof work);
    s.lin_schedule_count = count;
    zmcli_reply_printf(reply, capacity, "OK: system schedule entry %d added\n", index);
}

} // namespace

// ---- shared functions ---------------------------------------------------------------

int daemon_slot_txtask_capacity(DaemonSlot* slot) {
    // A device property: read once per open of the slot (each read is a
    // control exchange, and table commands ask twice).
    if (slot->tx_task_capacity <= 0) slot->tx_task_capacity = daemon_txtask_capacity(slot->handle);
    // A read that gives 0 or less is returned as it is and read again on the next call.
    return slot->tx_task_capacity;
}

ZM_StatusTypeDef daemon_apply_txtasks(DaemonSlot* slot, const ZM_TxTaskTypeDef* tasks, int count) {
    // count must fit the host arrays; the device's own limit is checked further down, only for a
    // non-empty table.
    if (slot == nullptr || slot->handle == nullptr || count < 0 || count > ZMCLI_DAEMON_TABLE_SIZE)
        return ZM_ERROR_ILLPARAMVAL;
    const DaemonSlot* first = daemon_slots();
    // The epoch moves before the write, whether the write then succeeds or not; a slot record
    // outside the array has no epoch.
    if (slot >= first && slot < first + ZMCLI_DAEMON_SLOTS) g_table_epoch[slot - first]++;
    // Count 0 clears the device's table instead of writing one, so tasks may be null here.
    if (count == 0) {
        const ZM_StatusTypeDef st = daemon_clear_txtasks(slot->handle);
        if (st != ZM_ERROR_OK) return st;
        std::memset(slot->tx_tasks, 0, sizeof slot->tx_tasks);
        slot->tx_task_count = 0;
        return ZM_ERROR_OK;
    }
    // Example: a capacity of 32 and a count of 33 give ILLPARAMVAL without touching the device.
    if (tasks == nullptr || count > daemon_slot_txtask_capacity(slot)) return ZM_ERROR_ILLPARAMVAL;
    const ZM_StatusTypeDef st = ZM_SetTxTasks(slot->handle, tasks, count);
    if (st != ZM_ERROR_OK) return st;
    // The mirror holds exactly what was written, zero from count on. LIN responses and schedules
    // are written through here too, so tx_tasks is whichever table was loaded last.
    std::memset(slot->tx_tasks, 0, sizeof slot->tx_tasks);
    std::memcpy(slot->tx_tasks, tasks, sizeof(ZM_TxTaskTypeDef) * static_cast<std::size_t>(count));
    slot->tx_task_count = count;
    return ZM_ERROR_OK;
}

ZM_StatusTypeDef daemon_build_system_schedule(const DaemonLinScheduleEntry* entries, int count,
                                              ZM_TxTaskTypeDef* work) {
    if (work == nullptr || count < 0 || count > ZMCLI_DAEMON_TABLE_SIZE || (count > 0 && entries == nullptr))
        return ZM_ERROR_ILLPARAMVAL;
    // All 64 places are zeroed, so freed entries stay unused places at their own index.
    std::memset(work, 0, sizeof(ZM_TxTaskTypeDef) * ZMCLI_DAEMON_TABLE_SIZE);
    uint32_t total = 0, smallest = 0;
    for (int i = 0; i < count; i++) {
        const DaemonLinScheduleEntry& e = entries[i];
        if (e.task.raw[0] == 0) continue;
        // Every used entry must have a gap.
        if (e.delay_ms == 0) return ZM_ERROR_ILLPARAMVAL;
        total += e.delay_ms;
        smallest = smallest == 0 ? e.delay_ms : std::min<uint32_t>(smallest, e.delay_ms);
    }
    // The period goes into the 16-bit cycle field, so the gaps may add up to 65535 at most.
    if (total > 0xFFFF) return ZM_ERROR_ILLPARAMVAL;
    uint32_t sum = 0;
    for (int i = 0; i < count; i++) {
        const DaemonLinScheduleEntry& e = entries[i];
        if (e.task.raw[0] == 0) continue;
        // Example: gaps 10, 20 and 30 give total 60 and smallest 10, so offsets 10, 20 and 40 and
        // cycle 60; the next period's first entry comes at 70, 30 after the last, which is its
        // gap.
        work[i] = e.task;
        // Offsets start at the smallest gap so that the last entry of one
        // period and the first of the next are never sent together.
        zmcli_task_set_u16(work[i], ZMCLI_TASK_OFF_DELAY, static_cast<uint16_t>(sum + smallest));
        sum += e.delay_ms;
    }
    // Every used task repeats with the whole period.
    for (int i = 0; i < count; i++)
        if (work[i].raw[0] != 0) zmcli_task_set_u16(work[i], ZMCLI_TASK_OFF_CYCLE, static_cast<uint16_t>(total));
    return ZM_ERROR_OK;
}

ZM_StatusTypeDef daemon_compile_system_schedule(DaemonSlot* slot, const DaemonLinScheduleEntry* entries, int count,
                                                ZM_TxTaskTypeDef* work) {
    if (slot == nullptr) return ZM_ERROR_ILLPARAMVAL;
    const ZM_StatusTypeDef st = daemon_build_system_schedule(entries, count, work);
    if (st != ZM_ERROR_OK) return st;
    // An empty count clears the device's table, with null passed for the tasks.
    return daemon_apply_txtasks(slot, count > 0 ? work : nullptr, count);
}

// ---- typed table operations ---------------------------------------------------------

bool daemon_txtask_type(const char* name, uint8_t* type) {
    return name != nullptr && zmcli_parse_task_type(name, type) == 0;
}

DaemonTxTaskValueError daemon_txtask_can_record(const DaemonTxTaskValues& v, ZM_TxTaskTypeDef* task) {
    // Defaults: fixed type, cycle 10 ms, delay 0, unlimited rounds, and no payload (length -1).
    ZMCLI_TxTaskSpec spec{};
    spec.type = ZMCLI_TASK_FIXED;
    if (v.type && !daemon_txtask_type(v.type->c_str(), &spec.type)) return DaemonTxTaskValueError::Type;
    // Only the five low flag bits are accepted.
    if (v.flags > 0x1F) return DaemonTxTaskValueError::Fields;
    spec.flags = static_cast<uint8_t>(v.flags);
    // A bit-rate switch only exists in an FD frame.
    if (spec.flags & ZMCLI_FRAME_BRS) spec.flags |= ZMCLI_FRAME_FDF;
    const bool ext = (spec.flags & ZMCLI_FRAME_IDE) != 0;
    // The identifier range follows the IDE flag: up to 0x7FF standard, 0x1FFFFFFF extended.
    const uint32_t id_max = ext ? 0x1FFFFFFFu : 0x7FFu;
    if (v.id > id_max) return DaemonTxTaskValueError::Identifier;
    spec.id = v.id;
    const uint64_t cycle = v.cycle_ms.value_or(10), delay = v.delay_ms.value_or(0);
    const uint64_t rounds = v.rounds.value_or(0);
    // Each timing field is 16 bits wide on the device.
    if (cycle > 0xFFFF || delay > 0xFFFF || rounds > 0xFFFF) return DaemonTxTaskValueError::Fields;
    spec.cycle = static_cast<uint16_t>(cycle);
    spec.delay = static_cast<uint16_t>(delay);
    // Rounds of 0 and absent rounds both mean unlimited.
    spec.rounds = rounds == 0 ? ZMCLI_TASK_ROUNDS_UNLIMITED : static_cast<uint16_t>(rounds);
    spec.length = -1;
    if (v.data) {
        const std::size_t n = v.data->size();
        // More than 8 bytes need an FD frame, and 64 is the most.
        if (n > 64 || (n > 8 && !(spec.flags & ZMCLI_FRAME_FDF))) return DaemonTxTaskValueError::Fields;
        spec.length = static_cast<int32_t>(n);
        if (n > 0) std::memcpy(spec.data, v.data->data(), n);
    }
    // Pattern parameters as the option reader's defaults give them: the
    // whole identifier range, or a field over the payload's first bits.
    const int length = spec.length < 0 ? 8 : spec.length;
    spec.step = 1;
    spec.nbits = 32;
    // The incrementing-data and random patterns work on a 32-bit field, so they need at least 4
    // payload bytes, and their maximum is the whole 32-bit range.
    if (spec.type == ZMCLI_TASK_INCDATA || spec.type == ZMCLI_TASK_RANDOM) {
        if (length < 4) return DaemonTxTaskValueError::Fields;
        spec.max = 0xFFFFFFFFu;
    } else if (spec.type == ZMCLI_TASK_INCID) {
        // An incrementing identifier runs over the whole range the IDE flag allows.
        spec.max = id_max;
    }
    zmcli_build_can_task(&spec, task);
    return DaemonTxTaskValueError::None;
}

int daemon_txtask_add(const DaemonTxTaskAddRequest& q, bool locked, DaemonTxTaskAddResult* r) {
    *r = DaemonTxTaskAddResult{};
    // When the caller does not hold the command lock it is taken here; the LIN path may give it up
    // while arming.
    TableLock lock(locked);
    const int slot = table_slot(selector_of(q.channel), &r->channel);
    // not_open names the selector as written; r->channel already holds its number.
    if (slot < 0) return not_open(r, selector_of(q.channel));
    r->slot = slot;
    DaemonSlot& s = daemon_slots()[slot];
    // Every LIN slot goes to the response path, which refuses a master.
    if (s.bus == 2) return txtask_add_lin(q, s, slot, lock, r);
    if (!q.id_given) return refuse(r, DaemonTableOutcome::Refused, "--message or --id is required");
    // The text reader's refusal is passed on unchanged.
    if (!q.spec_error.empty()) return refuse(r, DaemonTableOutcome::Refused, "%s", q.spec_error.c_str());
    // A record never built (the channel changed bus since its words were read).
    if (!zmcli_task_in_use(q.can_task)) return refuse(r, DaemonTableOutcome::Refused, "invalid TX task options");
    const int count = std::clamp(s.tx_task_count, 0, ZMCLI_DAEMON_TABLE_SIZE);
    const int place = unused_place(s.tx_tasks, count);
    // A freed place is reused even at capacity; an append needs room, and only then is the
    // capacity read. Example: capacity 32, count 32 and no freed place give Full.
    if (place == count && count >= daemon_slot_txtask_capacity(&s))
        return refuse(r, DaemonTableOutcome::Full, "TX task table is full");
    ZM_TxTaskTypeDef work[ZMCLI_DAEMON_TABLE_SIZE];
    std::memcpy(work, s.tx_tasks, sizeof work);
    work[place] = q.can_task;
    // An append grows the table by one; a reused place keeps the count.
    const ZM_StatusTypeDef st = daemon_apply_txtasks(&s, work, place == count ? count + 1 : count);
    if (st != ZM_ERROR_OK) return write_failed(r, st);
    commit_other(slot, r->channel);
    r->index = place;
    r->outcome = DaemonTableOutcome::Done;
    return 0;
}

int daemon_txtask_list(const std::optional<std::string>& channel, bool locked, DaemonTxTaskListResult* r) {
    *r = DaemonTxTaskListResult{};
    TableLock lock(locked);
    const int slot = table_slot(selector_of(channel), &r->channel);
    if (slot < 0) return not_open(r, selector_of(channel));
    r->slot = slot;
    DaemonSlot& s = daemon_slots()[slot];
    ZM_TxTaskTypeDef work[ZMCLI_DAEMON_TABLE_SIZE] = {};
    // Only the places the host wrote are read back.
    const int n = std::clamp(s.tx_task_count, 0, ZMCLI_DAEMON_TABLE_SIZE);
    // What the device holds, not what the host meant it to hold.
    if (n > 0) {
        // A failed read is reported with the WriteFailed outcome, like a failed write.
        const ZM_StatusTypeDef st = ZM_GetTxTasks(s.handle, work, n);
        if (st != ZM_ERROR_OK) {
            r->zmapi_status = st;
            return refuse(r, DaemonTableOutcome::WriteFailed, "ZM_GetTxTasks failed: %s (0x%X)",
                          zmcli_status_to_string(st), st);
        }
    }
    for (int i = 0; i < n; i++) {
        const ZM_TxTaskTypeDef& t = work[i];
        const uint8_t type = t.raw[ZMCLI_TASK_OFF_TYPE];
        // Zeroed places and unknown type codes are left out; the listed indices stay the device's.
        if (type < ZMCLI_TASK_FIXED || type > ZMCLI_TASK_RANDOMID) continue;
        DaemonTxTaskEntry e;
        e.index = i;
        e.type = type;
        e.type_name = zmcli_task_type_name(type);
        e.flags = t.raw[ZMCLI_TASK_OFF_FLAGS];
        // A LIN task keeps a one-byte identifier; a CAN task a 32-bit little-endian record,
        // decoded with its IDE flag.
        e.id = s.bus == 2 ? t.raw[ZMCLI_TASK_OFF_ID]
                          : ZM_CanIdDecode(get32(t.raw + ZMCLI_TASK_OFF_ID), (e.flags & ZMCLI_FRAME_IDE) != 0);
        e.cycle_ms = zmcli_task_u16(t, ZMCLI_TASK_OFF_CYCLE);
        e.delay_ms = zmcli_task_u16(t, ZMCLI_TASK_OFF_DELAY);
        e.length = task_length(t);
        e.rounds = zmcli_task_u16(t, ZMCLI_TASK_OFF_ROUNDS);
        // The record keeps the byte count (at most 64).
        const int bytes = std::min(e.length, 64);
        e.data.assign(t.raw + ZMCLI_TASK_OFF_PAYLOAD, t.raw + ZMCLI_TASK_OFF_PAYLOAD + bytes);
        r->tasks.push_back(std::move(e));
    }
    r->outcome = DaemonTableOutcome::Done;
    return 0;
}

int daemon_txtask_remove(const DaemonTxTaskRemoveRequest& q, bool locked, DaemonTableResult* r) {
    *r = DaemonTableResult{};
    TableLock lock(locked);
    const int slot = table_slot(selector_of(q.channel), &r->channel);
    // The task id is checked apart from the slot, so a closed slot can still tell not-open from
    // not-found.
    const bool valid = q.task_id >= 0 && q.task_id < ZMCLI_DAEMON_TABLE_SIZE;
    const int number = r->channel;
    if (slot < 0) {
        // For a closed slot the stored count of the number the selector gave decides. Example:
        // lost slot 3 holds 5 tasks; --taskid=2 answers not open, --taskid=7 invalid taskid.
        const int stored = number >= 0 && number < ZMCLI_DAEMON_SLOTS ? daemon_slots()[number].tx_task_count : 0;
        if (valid && q.task_id < stored) return not_open(r, selector_of(q.channel));
        return refuse(r, DaemonTableOutcome::NotFound, "invalid taskid");
    }
    r->slot = slot;
    DaemonSlot& s = daemon_slots()[slot];
    // With require_in_use a place already freed is refused too.
    if (!valid || q.task_id >= s.tx_task_count ||
        (q.require_in_use && !zmcli_task_in_use(s.tx_tasks[q.task_id])))
        return refuse(r, DaemonTableOutcome::NotFound, "invalid taskid");
    const long id = q.task_id;
    ZM_TxTaskTypeDef work[ZMCLI_DAEMON_TABLE_SIZE];
    std::memcpy(work, s.tx_tasks, sizeof work);
    // Zeroed, not taken out: the other tasks keep their indices and the count stays.
    std::memset(&work[id], 0, sizeof work[id]);
    const ZM_StatusTypeDef st = daemon_apply_txtasks(&s, work, s.tx_task_count);
    if (st != ZM_ERROR_OK) return write_failed(r, st);
    // On a LIN slot the response at the same index is freed as well, keeping lin_responses in step
    // with the table just written.
    if (s.bus == 2 && s.lin_response_count > static_cast<int>(id))
        std::memset(&s.lin_responses[id], 0, sizeof s.lin_responses[id]);
    commit_other(slot, number);
    r->outcome = DaemonTableOutcome::Done;
    return 0;
}

int daemon_route_add(const ZMCLI_RouteArgs& a, bool locked, DaemonRouteAddResult* r) {
    *r = DaemonRouteAddResult{};
    TableLock lock(locked);
    const int src = table_slot(a.src, &r->channel);
    if (src < 0) return not_open(r, a.src);
    r->slot = src;
    DaemonSlot* slots = daemon_slots();
    DaemonSlot& s = slots[src];
    // For routes other than unicast, the mask from the arguments fills the destination field.
    uint16_t dest = a.mask;
    int dst = -1;
    if (a.type == ZMCLI_ROUTE_UNICAST) {
        dst = route_end(a.dst);
        // A unicast target must be held open; when it is not, it is named as written.
        if (dst < 0 || dst >= ZMCLI_DAEMON_SLOTS || !slots[dst].open) return not_open(r, a.dst);
        std::string why;
        // Both ends must be on one device, as the shared check decides.
        if (zmcli_route_check_devices(s.info, slots[dst].info, &why) != 0)
            return refuse(r, DaemonTableOutcome::CrossDevice, "%s", why.c_str());
        // The device names the target by its port, not by the daemon's slot number.
        dest = static_cast<uint16_t>(slots[dst].info.port);
    }
    // Routes are only appended here and removal compacts them, so the count alone decides
    // fullness.
    if (s.route_count >= ZMCLI_DAEMON_TABLE_SIZE)
        return refuse(r, DaemonTableOutcome::Full, "Maximum number of routes (%d) reached", ZMCLI_DAEMON_TABLE_SIZE);
    ZM_MessageRouteTypeDef work[ZMCLI_DAEMON_TABLE_SIZE];
    std::memcpy(work, s.routes, sizeof work);
    const int index = s.route_count;
    zmcli_build_route(&work[index], a.type, static_cast<uint8_t>(s.info.port), dest,
                      a.has_id ? static_cast<int64_t>(a.id) : -1, a.flags);
    // Only the routes in use so far plus the new one are written.
    const ZM_StatusTypeDef st = ZM_SetMsgRoutes(s.handle, work, index + 1);
    if (st != ZM_ERROR_OK) {
        r->zmapi_status = st;
        return refuse(r, DaemonTableOutcome::WriteFailed, "ZM_SetMsgRoutes failed: %s", zmcli_status_to_string(st));
    }
    std::memcpy(s.routes, work, sizeof work);
    s.route_count++;
    commit_other(src, r->channel);
    // The target's configuration changes too; it is committed unless it is the source itself.
    if (dst >= 0) commit_other(dst, src);
    r->index = index;
    r->target_slot = dst;
    r->route = work[index];
    r->outcome = DaemonTableOutcome::Done;
    return 0;
}

int daemon_route_remove(const DaemonRouteRemoveRequest& q, bool locked, DaemonRouteRemoveResult* r) {
    *r = DaemonRouteRemoveResult{};
    const ZMCLI_RouteArgs& a = q.args;
    TableLock lock(locked);
    const int src = table_slot(a.src, &r->channel);
    if (src < 0) return not_open(r, a.src);
    r->slot = src;
    DaemonSlot* slots = daemon_slots();
    DaemonSlot& s = slots[src];
    ZM_MessageRouteTypeDef cleared[ZMCLI_DAEMON_TABLE_SIZE];
    // Matching works on a copy; the slot changes only after the device took the new table.
    std::memcpy(cleared, s.routes, sizeof cleared);
    int removed = 0;
    // A given index removes that one route; otherwise every route matching --dst and --id is
    // removed.
    if (q.index >= 0) {
        // An index past the table or on a freed place removes nothing and ends as NotFound.
        if (q.index < s.route_count && zmcli_route_in_use(cleared[q.index])) {
            std::memset(&cleared[q.index], 0, sizeof cleared[q.index]);
            removed = 1;
        }
    } else {
        // --dst: a channel the daemon holds, or a port number; any when absent.
        int64_t dest = -1;
        // Without --dst, dest stays -1, which matches any destination.
        if (a.dst != nullptr) {
            const int dst = route_end(a.dst);
            uint64_t port = 0;
            ZMCLI_ChannelSpec spec{};
            // Order: the port of a held channel, then a bare port number, then a channel text the
            // daemon does not hold (not open), else refused. Example: --dst=3 with slot 3 not held
            // is read as port 3.
            if (dst >= 0 && dst < ZMCLI_DAEMON_SLOTS && slots[dst].open)
                dest = slots[dst].info.port;
            else if (zmcli_parse_bounded(a.dst, 1, 0xFFFF, &port) == 0)
                dest = static_cast<int64_t>(port);
            else if (zmcli_parse_channel_spec(a.dst, &spec) == 0)
                return not_open(r, a.dst);
            else
                return refuse(r, DaemonTableOutcome::Refused,
                              "Invalid --dst: %s (a channel of this device or a port number)", a.dst);
        }
        removed = zmcli_route_clear_matching(cleared, s.route_count, dest, a.has_id, a.id);
    }
    if (removed == 0) return refuse(r, DaemonTableOutcome::NotFound, "No matching route found");
    // The host copy stays in the order added; the whole previous table is
    // rewritten (the freed places included), so a removed route stops
    // forwarding whatever the device's clearing capacity. The copy changes
    // only when that write succeeded.
    ZM_MessageRouteTypeDef work[ZMCLI_DAEMON_TABLE_SIZE] = {};
    int n = 0;
    // Compaction keeps the order added; n counts what is left.
    for (int i = 0; i < s.route_count; i++)
        if (zmcli_route_in_use(cleared[i])) work[n++] = cleared[i];
    // route_count places are written while only n are in use, so the freed places go to the device
    // as zero routes.
    const ZM_StatusTypeDef st = ZM_SetMsgRoutes(s.handle, work, s.route_count);
    if (st != ZM_ERROR_OK) {
        r->zmapi_status = st;
        return refuse(r, DaemonTableOutcome::WriteFailed, "ZM_SetMsgRoutes failed: %s", zmcli_status_to_string(st));
    }
    std::memcpy(s.routes, work, sizeof work);
    s.route_count = n;
    commit_other(src, r->channel);
    r->removed = removed;
    r->outcome = DaemonTableOutcome::Done;
    return 0;
}

int daemon_route_list(const std::optional<std::string>& channel, bool locked, DaemonRouteListResult* r) {
    *r = DaemonRouteListResult{};
    TableLock lock(locked);
    const char* sel = selector_of(channel);
    int number = sel == nullptr || sel[0] == '\0' ? 0 : daemon_resolve_ch(sel);
    // A closed slot still lists what it stores: its number is taken as given.
    uint64_t given = 0;
    // A whole number 0..31 that does not resolve still names that slot, so "7" for a slot not held
    // lists slot 7's stored copy.
    if (number < 0 && sel != nullptr && whole(sel, 0, ZMCLI_DAEMON_SLOTS - 1, &given)) number = static_cast<int>(given);
    if (number < 0 || number >= ZMCLI_DAEMON_SLOTS) return not_open(r, sel);
    r->channel = number;
    r->slot = number;
    const DaemonSlot& s = daemon_slots()[number];
    for (int i = 0; i < s.route_count; i++) {
        const ZM_MessageRouteTypeDef& route = s.routes[i];
        DaemonRouteEntry e;
        e.index = i;
        // Ports are mapped back to slot numbers on the same device; a closed slot, or a port with
        // no open slot, shows -1.
        e.source = s.open ? daemon_slot_for_device_port(number, route.raw[ZMCLI_ROUTE_OFF_SOURCE]) : -1;
        // Only unicast routes have a target; the others show -1.
        e.target = s.open && route.raw[ZMCLI_ROUTE_OFF_TYPE] == ZMCLI_ROUTE_UNICAST
                       ? daemon_slot_for_device_port(number, zmcli_route_dest(route))
                       : -1;
        e.id_mask = zmcli_route_idmask(route);
        e.id_value = zmcli_route_idvalue(route);
        r->routes.push_back(e);
    }
    r->outcome = DaemonTableOutcome::Done;
    return 0;
}

// ---- handlers -------------------------------------------------------------------------

void daemon_txtask_command(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity) {
    // The second word is the action; an absent one falls to the error reply.
    const std::string action = args.size() > 1 ? args[1] : "";
    // add is dispatched before this handler's lock, since it takes the lock itself in pieces and
    // std::mutex does not allow one thread to lock it twice.
    if (action == "add") {
        txtask_add(args, locked, reply, capacity);
        return;
    }
    // list and remove run under this one lock and tell their operations it is held.
    TableLock lock(locked);
    if (action == "list")
        txtask_list(args, reply, capacity);
    else if (action == "remove")
        txtask_remove(args, reply, capacity);
    else
        zmcli_reply_printf(reply, capacity, "ERROR: txtask requires add, list, or remove\n");
}

bool daemon_txtask_add_arms(const std::vector<std::string>& args) {
    // Takes the command lock itself, so the caller must not hold it.
    std::lock_guard<std::mutex> lk(daemon_command_mutex());
    int number = 0;
    const int slot = table_slot(opt(args, "--channel="), &number);
    if (slot < 0) return false;
    const DaemonSlot& s = daemon_slots()[slot];
    // True when an add on this channel would arm LIN responses: an open LIN slave slot, reached
    // the way table_slot finds it.
    return s.bus == 2 && s.mode == ZM_LIN_MODE_SLAVE;
}

// No lock is taken here; the route handlers pass locked=true to their operations.
void daemon_route_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    const std::string action = args.size() > 1 ? args[1] : "";
    if (action == "add")
        route_add(args, reply, capacity);
    else if (action == "remove")
        route_remove(args, reply, capacity);
    else if (action == "list")
        route_list(args, reply, capacity);
    else
        zmcli_reply_printf(reply, capacity, "ERROR: route requires add, list, or remove\n");
}

void daemon_lin_response_command(const std::vector<std::string>& args, bool locked, char* reply,
                                 std::size_t capacity) {
    TableLock lock(locked);
    const std::string sub = args.size() > 2 ? args[2] : "";
    // The sub-command is checked before --channel, so a bad one gets this error whatever the
    // channel.
    if (sub != "get" && sub != "set" && sub != "list" && sub != "remove" && sub != "clear") {
        zmcli_reply_printf(reply, capacity, "ERROR: lin response requires get, set, list, remove, or clear\n");
        return;
    }
    const int slot = lin_config_slot(args, reply, capacity);
    if (slot < 0) return;
    DaemonSlot& s = daemon_slots()[slot];
    // Responses belong to a slave; a master uses lin schedule.
    if (s.mode != ZM_LIN_MODE_SLAVE) {
        zmcli_reply_printf(reply, capacity, "ERROR: lin response requires a channel configured as slave\n");
        return;
    }
    const bool json = json_exact(args);
    if (sub == "list") {
        std::string out;
        if (json) zmcli_appendf(out, "{\"status\":\"ok\",\"channel\":%d,\"responses\":[", slot);
        int n = 0;
        for (int i = 0; i < s.lin_response_count; i++) {
            const ZM_TxTaskTypeDef& t = s.lin_responses[i];
            // Freed places are skipped in both formats.
            if (t.raw[0] == 0) continue;
            if (json) {
                out += n ? ",{" : "{";
                response_json(out, t);
                out += "}";
            } else {
                zmcli_appendf(out, "response id=0x%02X dlc=%u data=", t.raw[ZMCLI_TASK_OFF_ID], task_length(t));
                zmcli_append_hex(out, t.raw + ZMCLI_TASK_OFF_PAYLOAD, std::min(task_length(t), 8), " ");
                zmcli_appendf(out, " checksum=%s rounds=%u\n", checksum_word(t), zmcli_task_u16(t, ZMCLI_TASK_OFF_ROUNDS));
            }
            n++;
        }
        // JSON keeps an empty array; text with no responses becomes a single OK line.
        if (json)
            out += "]}\n";
        else if (n == 0)
            out = "OK: no LIN slave responses\n";
        zmcli_reply_text(reply, capacity, out);
        return;
    }
    if (sub == "clear") {
        // Clearing writes an empty task table; nothing is armed and the slot is not committed
        // here.
        const ZM_StatusTypeDef st = daemon_apply_txtasks(&s, nullptr, 0);
        if (st != ZM_ERROR_OK) {
            zmcli_reply_printf(reply, capacity, "ERROR: clear LIN responses failed: %s (0x%X)\n", zmcli_status_to_string(st), st);
            return;
        }
        std::memset(s.lin_responses, 0, sizeof s.lin_responses);
        s.lin_response_count = 0;
        if (json)
            zmcli_reply_printf(reply, capacity, "{\"status\":\"ok\",\"operation\":\"response-clear\",\"channel\":%d}\n", slot);
        else
            zmcli_reply_printf(reply, capacity, "OK: LIN slave responses cleared\n");
        return;
    }
    // get, set and remove all need an identifier.
    const int id = lin_id(opt(args, "--id=", 3));
    if (id < 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: --id must be a LIN identifier from 0x00 to 0x3F\n");
        return;
    }
    if (sub == "set") {
        response_set(args, s, slot, id, json, lock, reply, capacity);
        return;
    }
    const int index = find_response(s, id);
    if (index < 0) {
        zmcli_reply_printf(reply, capacity, "ERROR: LIN slave response is not configured\n");
        return;
    }
    if (sub == "get") {
        const ZM_TxTaskTypeDef& t = s.lin_responses[index];
        std::string out;
        if (json) {
            zmcli_appendf(out, "{\"status\":\"ok\",\"channel\":%d,", slot);
            response_json(out, t);
            out += "}\n";
        } else {
            // The text form prints the length and bytes only, not checksum or rounds.
            zmcli_appendf(out, "LIN response 0x%02X [%u] ", id, task_length(t));
            zmcli_append_hex(out, t.raw + ZMCLI_TASK_OFF_PAYLOAD, std::min(task_length(t), 8), " ");
            out += "\n";
        }
        zmcli_reply_text(reply, capacity, out);
        return;
    }
    // remove
    ZM_TxTaskTypeDef work[ZMCLI_DAEMON_TABLE_SIZE];
    // Zeroing keeps the other responses at their indices and the count stays, so a later set can
    // reuse the place.
    std::memcpy(work, s.lin_responses, sizeof work);
    std::memset(&work[index], 0, sizeof work[index]);
    const ZM_StatusTypeDef st = daemon_apply_txtasks(&s, work, s.lin_response_count);
    if (st != ZM_ERROR_OK) {
        zmcli_reply_printf(reply, capacity, "ERROR: remove LIN response failed: %s (0x%X)\n", zmcli_status_to_string(st), st);
        return;
    }
    std::memcpy(s.lin_responses, work, sizeof work);
    // The remaining responses are primed again after the new table load; on failure the reply
    // carries the error.
    if (!arm_or_report(lock, s, "LIN response removed but remaining table arming failed", reply, capacity)) return;
    if (json)
        zmcli_reply_printf(reply, capacity, "{\"status\":\"ok\",\"operation\":\"response-remove\",\"channel\":%d,\"id\":\"0x%02X\"}\n",
                     slot, id);
    else
        zmcli_reply_printf(reply, capacity, "OK: LIN slave response 0x%02X removed\n", id);
}

// Takes no lock of its own and gives none up.
void daemon_lin_schedule_command(const std::vector<std::string>& args, char* reply, std::size_t capacity) {
    const std::string sub = args.size() > 2 ? args[2] : "";
    // The sub-command is checked before --channel, so a bad one gets this error whatever the
    // channel.
    static const char* const kSubs[] = {"list", "show", "add", "remove", "clear", "activate", "deactivate"};
    if (std::none_of(std::begin(kSubs), std::end(kSubs), [&](const char* w) { return sub == w; })) {
        zmcli_reply_printf(reply, capacity,
                     "ERROR: lin schedule requires list, show, add, remove, clear, activate, or deactivate\n");
        return;
    }
    const int slot = lin_config_slot(args, reply, capacity);
    if (slot < 0) return;
    DaemonSlot& s = daemon_slots()[slot];
    // Only a master has a system schedule.
    if (s.mode != ZM_LIN_MODE_MASTER) {
        zmcli_reply_printf(reply, capacity, "ERROR: lin schedule requires a channel configured as master\n");
        return;
    }
    const bool json = json_exact(args);
    // Scratch space for the compiled tasks of remove and activate.
    ZM_TxTaskTypeDef tasks[ZMCLI_DAEMON_TABLE_SIZE];
    if (sub == "list") {
        if (json)
            zmcli_reply_printf(reply, capacity,
                         "{\"status\":\"ok\",\"channel\":%d,\"schedules\":[{\"name\":\"system\",\"source\":\"zmcli\","
                         "\"entries\":%d,\"active\":%s}]}\n",
                         slot, used_entries(s), s.lin_schedule_active ? "true" : "false");
        else
            zmcli_reply_printf(reply, capacity, "system entries=%d active=%s source=zmcli\n", used_entries(s),
                         s.lin_schedule_active ? "yes" : "no");
    } else if (sub == "show") {
        // The first word after the sub-command that is not an option names the schedule; none or
        // "system" shows the system schedule.
        const auto named = std::find_if(args.begin() + 3, args.end(), [](const std::string& a) { return a.rfind("-", 0) != 0; });
        if (named != args.end() && *named != "system") {
            zmcli_reply_printf(reply, capacity,
                         "ERROR: only the reserved system schedule is available until LDF loading is implemented\n");
            return;
        }
        std::string out;
        if (json) zmcli_appendf(out, "{\"status\":\"ok\",\"name\":\"system\",\"active\":%s,\"entries\":[",
                          s.lin_schedule_active ? "true" : "false");
        int n = 0;
        for (int i = 0; i < s.lin_schedule_count; i++) {
            const DaemonLinScheduleEntry& e = s.lin_schedule[i];
            if (e.task.raw[0] == 0) continue;
            const int dlc = task_length(e.task);
            if (json) {
                zmcli_appendf(out, "%s{\"entry\":%d,\"id\":\"0x%02X\",\"type\":\"%s\",\"delay_ms\":%u,\"dlc\":%u,\"data\":\"",
                        n ? "," : "", i, e.task.raw[ZMCLI_TASK_OFF_ID], operation_of(e), e.delay_ms, dlc);
                // Data is shown only for master-write; the other operations carry none.
                if (e.operation == ZMCLI_LIN_OP_MASTER_WRITE)
                    zmcli_append_hex(out, e.task.raw + ZMCLI_TASK_OFF_PAYLOAD, std::min(dlc, 8), nullptr);
                out += "\"}";
            } else {
                zmcli_appendf(out, "entry=%d id=0x%02X type=%s delay=%u ms dlc=%u data=", i, e.task.raw[ZMCLI_TASK_OFF_ID],
                        operation_of(e), e.delay_ms, dlc);
                if (e.operation == ZMCLI_LIN_OP_MASTER_WRITE)
                    zmcli_append_hex(out, e.task.raw + ZMCLI_TASK_OFF_PAYLOAD, std::min(dlc, 8), " ");
                out += "\n";
            }
            n++;
        }
        if (json)
            out += "]}\n";
        else if (n == 0)
            out = "OK: system schedule is empty\n";
        zmcli_reply_text(reply, capacity, out);
    } else if (sub == "add") {
        schedule_add(args, s, reply, capacity);
    } else if (sub == "remove") {
        const char* text = opt(args, "--entry=", 3);
        uint64_t entry = 0;
        // A freed entry or one past the count is refused like a bad number.
        if (text == nullptr || !whole(text, 0, ZMCLI_DAEMON_TABLE_SIZE - 1, &entry) ||
            static_cast<int>(entry) >= s.lin_schedule_count || s.lin_schedule[entry].task.raw[0] == 0) {
            zmcli_reply_printf(reply, capacity, "ERROR: invalid system schedule --entry\n");
            return;
        }
        DaemonLinScheduleEntry work[ZMCLI_DAEMON_TABLE_SIZE];
        std::memcpy(work, s.lin_schedule, sizeof work);
        std::memset(&work[entry], 0, sizeof work[entry]);
        // Only an active schedule is written to the device; an inactive one changes the host copy
        // alone and is compiled on activate.
        if (s.lin_schedule_active) {
            // The count stays, so the freed entry remains a zero place that the compiler skips.
            const ZM_StatusTypeDef st = daemon_compile_system_schedule(&s, work, s.lin_schedule_count, tasks);
            if (st != ZM_ERROR_OK) {
                zmcli_reply_printf(reply, capacity, "ERROR: remove system schedule entry failed: %s (0x%X)\n",
                             zmcli_status_to_string(st), st);
                return;
            }
        }
        std::memcpy(s.lin_schedule, work, sizeof work);
        zmcli_reply_printf(reply, capacity, "OK: system schedule entry %d removed\n", static_cast<int>(entry));
    } else if (sub == "clear") {
        // The device's table is cleared only when the schedule was loaded; host entries and the
        // active flag are reset in any case.
        if (s.lin_schedule_active) {
            const ZM_StatusTypeDef st = daemon_apply_txtasks(&s, nullptr, 0);
            if (st != ZM_ERROR_OK) {
                zmcli_reply_printf(reply, capacity, "ERROR: clear system schedule failed: %s (0x%X)\n",
                             zmcli_status_to_string(st), st);
                return;
            }
        }
        std::memset(s.lin_schedule, 0, sizeof s.lin_schedule);
        s.lin_schedule_count = 0;
        s.lin_schedule_active = 0;
        zmcli_reply_printf(reply, capacity, "OK: system schedule cleared\n");
    } else if (sub == "activate") {
        if (!schedule_has_entries(s)) {
            zmcli_reply_printf(reply, capacity, "ERROR: system schedule is empty\n");
            return;
        }
        // Compiled from the stored entries; active is set only after the device took them.
        const ZM_StatusTypeDef st = daemon_compile_system_schedule(&s, s.lin_schedule, s.lin_schedule_count, tasks);
        if (st != ZM_ERROR_OK) {
            zmcli_reply_printf(reply, capacity, "ERROR: activate system schedule failed: %s (0x%X)\n",
                         zmcli_status_to_string(st), st);
            return;
        }
        s.lin_schedule_active = 1;
        zmcli_reply_printf(reply, capacity, "OK: system schedule activated\n");
    } else if (sub == "deactivate") {
        // Clears the whole device task table and keeps the entries, so activate can load them
        // again.
        const ZM_StatusTypeDef st = daemon_apply_txtasks(&s, nullptr, 0);
        if (st != ZM_ERROR_OK) {
            zmcli_reply_printf(reply, capacity, "ERROR: deactivate system schedule failed: %s (0x%X)\n",
                         zmcli_status_to_string(st), st);
            return;
        }
        s.lin_schedule_active = 0;
        zmcli_reply_printf(reply, capacity, "OK: system schedule deactivated\n");
    } else {
        zmcli_reply_printf(reply, capacity, "ERROR: unsupported lin schedule operation\n");
    }
}
