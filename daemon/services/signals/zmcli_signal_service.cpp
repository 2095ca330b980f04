// Signal service: plans, per-slot broker feeds, the pump that decodes frames
// into samples, and the latest/history queries.
#include "daemon/services/signals/zmcli_signal_service.h"

#include "base/zmcli_text.h"
#include "commands/db/zmcli_database.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "engines/db/zmcli_dbc_codec.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// The 64-bit FNV-1a offset basis and prime, used both for file revisions and for plan ids.
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
// The flag added to a frame's key when the frame is extended, so standard id 0x123 and extended id
// 0x123 are different index keys.
constexpr uint32_t kExtendedKey = 0x80000000u;
// All feeds open their broker cursor under this one name.
constexpr const char* kCursorName = "signal-service";
// Records one broker read takes from a feed; the next feed gets its turn
// after that, so one busy channel cannot hold the others back for a whole
// pump call.
constexpr int kReadChunk = 64;

// Folds each byte into the running hash: xor first, then multiply, in that order. Passing the
// result back in as hash continues the same hash over more data.
uint64_t fnv1a(uint64_t hash, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= kFnvPrime;
    }
    return hash;
}

uint64_t fnv1a_u32(uint64_t hash, uint32_t v) {
    // The bytes are taken lowest first, so the hash of an integer does not depend on the host's
    // byte order.
    const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return fnv1a(hash, bytes, sizeof bytes);
}

// Always returns -1, so callers can return its result. The message is written only when an error
// buffer of at least one byte is given.
int fail(char* error, std::size_t size, const char* fmt, ...) {
    if (error != nullptr && size > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(error, size, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// Revision of a file's bytes; false when it cannot be read.
bool file_revision(const std::string& path, std::string* revision) {
    // The whole file is hashed in 64 KiB reads. EINTR is retried, and any other read error returns
    // false, so a revision is never built from a partial read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t hash = kFnvBasis;
    unsigned char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        hash = fnv1a(hash, buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return false;
    char text[32];
    // The form is "fnv1a64:" followed by 16 lowercase hex digits of the hash.
    std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(hash));
    *revision = text;
    return true;
}

// A client's file path, kept inside `root` (relative paths start there).
// Empty when accepted, else the reason.
const char* confine_file(const char* selector, const char* root, std::string* resolved) {
    char real_root[PATH_MAX];
    // An unresolvable root is reported as a confinement failure rather than as a missing file.
    if (::realpath(root, real_root) == nullptr)
        return "database file must remain inside the ZMCLI project working directory";
    const std::string base = real_root;
    std::string wanted = selector;
    // An empty selector, or one of PATH_MAX characters or more, is reported as not found before
    // any path work.
    if (wanted.empty() || wanted.size() >= PATH_MAX) return "database file was not found";
    if (wanted[0] != '/') wanted = (base == "/" ? "/" : base + "/") + wanted;
    char real[PATH_MAX];
    // realpath resolves "..", "." and symbolic links, so the prefix test below compares the final
    // location, not the spelling of the path.
    if (::realpath(wanted.c_str(), real) == nullptr) return "database file was not found";
    const std::string path = real;
    // The character after the prefix must be '/' or the path must end there. With root /srv/p,
    // /srv/p/a.dbc is accepted but /srv/pq/a.dbc is refused. Root "/" accepts every path.
    const bool inside = base == "/" || (path.compare(0, base.size(), base) == 0 &&
                                        (path.size() == base.size() || path[base.size()] == '/'));
    if (!inside) return "database file must remain inside the ZMCLI project working directory";
    struct stat st{};
    if (::stat(real, &st) != 0) return "database file was not found";
    // Directories and device files are refused even when they are inside the root.
    if (!S_ISREG(st.st_mode)) return "database file must be a regular file";
    *resolved = path;
    return "";
}

// A whole number in C notation (0x.., 0.., decimal) up to 0x1FFFFFFF.
bool numeric_selector(const char* text, uint32_t* id) {
    // Only text starting with a digit is read as a number, so a message named Engine is matched by
    // name.
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 follows C notation: "0x100" is 256, and a leading zero means octal, so "010" is 8.
    const unsigned long long v = std::strtoull(text, &end, 0);
    // The whole text must be consumed, with no overflow and no value above kMaxExtendedId; "12abc"
    // is rejected.
    if (errno != 0 || end == text || *end != '\0' || v > zmdb::kMaxExtendedId) return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

// One history entry; the plan's constants and the definition's name and unit
// complete it into a ZMCLI_SignalSample when it is read.
struct Entry {
    // A plan-wide sequence taken from next_sequence. 0 marks a ring slot never written.
    uint64_t sequence;
    uint64_t frame_sequence;
    // Set in decode to the broker's epoch in the upper 32 bits and its timestamp in the lower 32
    // bits.
    uint64_t timestamp;
    // The plan's generation when the entry was made; it grows on each database-changed mark.
    uint64_t generation;
    uint64_t raw;
    double value;
    // Holds a ZMCLI_SignalQuality value.
    int32_t quality;
    // The index into the plan's definitions, latest and present vectors.
    uint32_t definition;
};

// Holds one message decoded for one slot. latest and present hold one entry per definition. ring
// holds the last capacity entries, and ring_pos always equals (next_sequence - 1) % capacity.
struct Plan {
    std::string id;
    std::string ns;
    std::string path;
    std::string database;
    std::string revision;
    std::string message;
    uint32_t message_id = 0;
    bool extended = false;
    int slot = 0;
    std::vector<ZMCLI_SignalDefinition> definitions;
    std::vector<zmdb::ByteOrder> orders;
    std::vector<uint64_t> mux_values; // the full value (the definition keeps 16 bits)
    // The index of the first multiplexor definition, or -1 when the message has none.
    int multiplexor = -1;
    std::vector<Entry> latest;
    std::vector<uint8_t> present;
    std::unique_ptr<Entry[]> ring;
    uint32_t capacity = 0;
    uint32_t ring_pos = 0; // where the next sequence goes
    // Starts at 1, so a newest value of 0 means the plan has no history yet.
    uint64_t next_sequence = 1;
    uint64_t generation = 1;
    uint64_t decoded_frames = 0;
    uint64_t decode_errors = 0;
    uint64_t frame_gaps = 0;

    uint64_t newest() const { return next_sequence - 1; }
    uint64_t oldest() const {
        if (newest() == 0) return 0;
        // With capacity 4 and next_sequence 7 (six entries stored), newest is 6 and oldest is 3,
        // so sequences 3 to 6 are in the ring. Until the ring wraps, oldest is 1.
        return next_sequence > uint64_t(capacity) + 1 ? next_sequence - capacity : 1;
    }
};

// There is one feed per slot, with one broker cursor shared by every plan on that slot.
struct Feed {
    int slot = 0;
    ZMCLI_RxCursor cursor{};
    std::vector<Plan*> plans;
    // (identifier | kExtendedKey for IDE) -> the plans that frame feeds
    std::unordered_map<uint32_t, std::vector<Plan*>> index;
    bool detached = false; // seen detached during the current pump call
};

void append(Plan& plan, const Entry& e0) {
    Entry e = e0;
    // Every appended entry gets a new sequence, even a re-emitted mark. This happens after the
    // caller has filled the other fields.
    e.sequence = plan.next_sequence++;
    plan.ring[plan.ring_pos] = e;
    // ring_pos and the sequence advance together from aligned starts, which lets history find
    // sequence s at (s - 1) % capacity.
    if (++plan.ring_pos == plan.capacity) plan.ring_pos = 0;
    // latest follows every append, so after a mark the latest value carries the mark's quality.
    plan.latest[e.definition] = e;
    plan.present[e.definition] = 1;
}

// The last known values again, under new sequences, with a new mark.
void mark(Plan& plan, ZMCLI_SignalQuality quality) {
    // Each definition that already has a value is re-emitted with the same raw, value, timestamp
    // and frame sequence, but with the current generation and the given quality. Readers thus see
    // the mark in sequence order. Definitions never seen are skipped.
    for (std::size_t i = 0; i < plan.definitions.size(); ++i) {
        if (!plan.present[i]) continue;
        Entry e = plan.latest[i];
        e.quality = quality;
        e.generation = plan.generation;
        append(plan, e);
    }
}

void decode(Plan& plan, const ZMCLI_RxRecord& record, const uint8_t* data, std::size_t length) {
    Entry e{};
    e.frame_sequence = record.sequence;
    // The broker's epoch and timestamp are packed into one value, so later epochs sort after
    // earlier ones.
    e.timestamp = (uint64_t(record.timestamp_epoch) << 32) | record.timestamp;
    e.generation = plan.generation;
    e.quality = ZMCLI_SIGNAL_QUALITY_GOOD;
    uint64_t mux_raw = 0;
    // Without a multiplexor, mux_raw stays 0 and every multiplexed signal is skipped below.
    if (plan.multiplexor >= 0) {
        const ZMCLI_SignalDefinition& m = plan.definitions[plan.multiplexor];
        mux_raw = zmcli_dbc_extract_raw(data, length, m.start_bit, m.bit_length, plan.orders[plan.multiplexor],
                                        m.start_bit);
    }
    const std::size_t n = plan.definitions.size();
    for (std::size_t i = 0; i < n; ++i) {
        const ZMCLI_SignalDefinition& d = plan.definitions[i];
        // Only multiplexed signals whose full value equals the multiplexor's raw value are
        // decoded. When the multiplexor reads 2, plain signals, the multiplexor itself and the
        // signals for 2 are stored, and the others are not.
        if (d.multiplex_mode == ZMCLI_SIGNAL_MUX_MULTIPLEXED &&
            (plan.multiplexor < 0 || mux_raw != plan.mux_values[i]))
            continue;
        // One entry is reused for every signal. Each append gets its own sequence, and all of them
        // share the frame's timestamp and frame sequence.
        e.raw = zmcli_dbc_extract_raw(data, length, d.start_bit, d.bit_length, plan.orders[i], d.start_bit);
        e.value = zmcli_dbc_raw_to_physical(e.raw, d.factor, d.offset, d.is_signed, d.bit_length);
        e.definition = static_cast<uint32_t>(i);
        append(plan, e);
    }
}

void rebuild_index(Feed& feed) {
    // Rebuilt from scratch on each change, so the index never keeps a plan that was removed from
    // the feed.
    feed.index.clear();
    for (Plan* p : feed.plans)
        feed.index[p->message_id | (p->extended ? kExtendedKey : 0u)].push_back(p);
}

// Combines a stored entry with the plan's constants and its definition's name and unit.
void fill_sample(const Plan& plan, const Entry& e, ZMCLI_SignalSample* out) {
    const ZMCLI_SignalDefinition& d = plan.definitions[e.definition];
    out->sequence = e.sequence;
    out->frame_sequence = e.frame_sequence;
    out->timestamp = e.timestamp;
    out->generation = e.generation;
    out->raw = e.raw;
    out->message_id = plan.message_id;
    out->slot = plan.slot;
    out->value = e.value;
    out->quality = static_cast<ZMCLI_SignalQuality>(e.quality);
    std::memcpy(out->signal, d.name, sizeof out->signal);
    std::memcpy(out->unit, d.unit, sizeof out->unit);
}

// Reads a record that is not a received CAN frame as "not for any plan".
bool frame_key(const ZM_DataTypeDef& data, uint32_t* key, std::size_t* length) {
    if (data.type != ZM_DATA_TYPE_CAN || data.len < 8) return false; // transmit echoes carry the echo bit
    const ZM_CanMessageTypeDef& m = data.payload.can;
    // A remote frame asks for the message; it carries none of its bits.
    if (m.ctrl.rx.RTR) return false;
    // An extended id puts the standard part in the upper 11 of 29 bits: SID 0x123 with EID 0 gives
    // 0x48C0000.
    uint32_t id = m.id.bits.SID;
    if (m.ctrl.rx.IDE) id = (id << 18) | m.id.bits.EID;
    *key = id | (m.ctrl.rx.IDE ? kExtendedKey : 0u);
    const uint32_t dlc = m.ctrl.rx.DLC;
    // Codes above 8 mean more bytes only on a CAN FD frame.
    *length = m.ctrl.rx.FDF ? ZM_DLC_LENGTHS[dlc] : std::min<uint32_t>(dlc, 8);
    return true;
}

} // namespace

// Plans are owned through unique_ptr, so the Plan pointers held in feeds stay valid while the
// vector grows. Feeds are stored by value, so references to them change when a feed is added or
// removed. buffer is scratch space for every read in pump.
struct ZMCLI_SignalService {
    std::vector<std::unique_ptr<Plan>> plans;
    std::vector<Feed> feeds;
    std::size_t rotate = 0;
    ZMCLI_RxRecord buffer[kReadChunk];
};

const char* zmcli_signal_quality_name(int quality) {
    // Any value outside the four known qualities is named "unknown".
    switch (quality) {
    case ZMCLI_SIGNAL_QUALITY_GOOD:
        return "good";
    case ZMCLI_SIGNAL_QUALITY_FRAME_GAP:
        return "frame_gap";
    case ZMCLI_SIGNAL_QUALITY_DECODE_ERROR:
        return "decode_error";
    case ZMCLI_SIGNAL_QUALITY_DATABASE_CHANGED:
        return "database_changed";
    default:
        return "unknown";
    }
}

ZMCLI_SignalService* zmcli_signal_service_create() {
    // Returns null on allocation failure, not an exception.
    return new (std::nothrow) ZMCLI_SignalService();
}

void zmcli_signal_service_destroy(ZMCLI_SignalService* service) {
    // Every feed cursor is closed before the service, with its plans and histories, is freed.
    if (service == nullptr) return;
    for (Feed& f : service->feeds)
        zmcli_rx_broker_cursor_close(&f.cursor);
    delete service;
}

int zmcli_signal_service_add_plan(ZMCLI_SignalService* service, int slot, const char* ns, const char* database,
                                  const char* message, uint32_t history_capacity, char* plan_id,
                                  std::size_t plan_id_size, char* error, std::size_t error_size,
                                  const char* confine_root) {
    // The error text is cleared first, so on success it is an empty string.
    if (error != nullptr && error_size > 0) error[0] = '\0';
    if (service == nullptr || slot < 0 || database == nullptr || *database == '\0' || message == nullptr ||
        *message == '\0' || plan_id == nullptr || plan_id_size == 0)
        return fail(error, error_size, "invalid signal plan request");

    std::string selector = database;
    // A database given as a valid database name is resolved as a name. Any other selector is
    // treated as a file path and must stay under confine_root. With no confine_root, no path check
    // is made.
    if (confine_root != nullptr && !zmcli_database_name_valid(database)) {
        const char* why = confine_file(database, confine_root, &selector);
        if (*why != '\0') return fail(error, error_size, "%s", why);
    }
    char path[4096] = "";
    char name[128] = "";
    char why[512] = "";
    // A resolution failure without its own reason gets a generic not-found message.
    if (zmcli_database_resolve(selector.c_str(), "dbc", path, sizeof path, name, sizeof name, why, sizeof why) != 0)
        return fail(error, error_size, "%s", why[0] ? why : "database resource was not found");

    auto plan = std::make_unique<Plan>();
    plan->ns = ns != nullptr && *ns != '\0' ? ns : "default";
    plan->path = path;
    plan->database = name;
    plan->slot = slot;
    // A capacity of 0 selects ZMCLI_SIGNAL_DEFAULT_CAPACITY.
    plan->capacity = history_capacity != 0 ? history_capacity : ZMCLI_SIGNAL_DEFAULT_CAPACITY;
    // The revision is taken from the file's bytes before parsing, so the plan reports the revision
    // of the file that was resolved.
    if (!file_revision(plan->path, &plan->revision)) return fail(error, error_size, "cannot read DBC resource");

    const zmdb::Message* found = nullptr;
    std::shared_ptr<const DbcLoadedFile> file;
    // The parser and message search run inside try, so an exception becomes a -1 with its text
    // rather than leaving this function.
    try {
        char parse_error[256] = "";
        file = resolve_dbc(plan->path.c_str(), parse_error);
        if (!file)
            return fail(error, error_size, "%s", parse_error[0] ? parse_error : "DBC parser rejected the signal plan");
        uint32_t wanted = 0;
        // A selector that starts with a digit is always compared with can_id; anything else is
        // compared with message names. The first match wins.
        const bool numeric = numeric_selector(message, &wanted);
        for (const zmdb::Message& m : file->messages) {
            if (numeric ? m.can_id() == wanted : m.name == message) {
                found = &m;
                break;
            }
        }
    } catch (const std::exception& e) {
        return fail(error, error_size, "%s", e.what());
    } catch (...) {
        return fail(error, error_size, "DBC parser rejected the signal plan");
    }
    if (found == nullptr) return fail(error, error_size, "DBC message was not found");
    if (found->signals.empty()) return fail(error, error_size, "DBC message contains no signals");

    plan->message = found->name;
    plan->message_id = found->can_id();
    // The message counts as extended when its flag is set or the raw id carries the extended bit.
    plan->extended = found->extended || (found->id & zmdb::kExtendedIdFlag) != 0;
    for (const zmdb::Signal& s : found->signals) {
        ZMCLI_SignalDefinition d{};
        zmcli_reply_text(d.name, sizeof d.name, s.name);
        zmcli_reply_text(d.unit, sizeof d.unit, s.unit);
        d.start_bit = s.start_bit;
        d.bit_length = s.length;
        // Every order other than big-endian is reported as little-endian.
        d.little_endian = s.byte_order == zmdb::BIG_ENDIAN_ORDER ? 0 : 1;
        d.is_signed = s.sign != 0 ? 1 : 0;
        d.multiplex_mode = s.multiplexor == zmdb::SIGNAL_MULTIPLEXOR    ? ZMCLI_SIGNAL_MUX_MULTIPLEXOR
                           : s.multiplexor == zmdb::SIGNAL_MULTIPLEXED ? ZMCLI_SIGNAL_MUX_MULTIPLEXED
                                                                        : ZMCLI_SIGNAL_MUX_PLAIN;
        // The definition keeps only the low 16 bits, so 0x10005 is stored as 5. Decoding compares
        // against the full value in mux_values.
        d.multiplexed_value = static_cast<uint16_t>(s.multiplexed_value);
        d.factor = s.factor;
        d.offset = s.offset;
        d.minimum = s.minimum;
        d.maximum = s.maximum;
        // Only the first multiplexor is used; later ones are decoded as ordinary signals.
        if (d.multiplex_mode == ZMCLI_SIGNAL_MUX_MULTIPLEXOR && plan->multiplexor < 0)
            plan->multiplexor = static_cast<int>(plan->definitions.size());
        plan->definitions.push_back(d);
        plan->orders.push_back(s.byte_order);
        plan->mux_values.push_back(s.multiplexed_value);
    }

    // The identifier is hashed as the file writes it (bit 31 for extended),
    // so a standard and an extended message of one number are two plans.
    uint64_t hash = fnv1a_u32(kFnvBasis, static_cast<uint32_t>(slot));
    // The hash covers the slot, the resolved path and the id with its extended bit. The same
    // message from another file or slot therefore gets another id.
    hash = fnv1a(hash, plan->path.data(), plan->path.size());
    hash = fnv1a_u32(hash, plan->message_id | (plan->extended ? zmdb::kExtendedIdFlag : 0u));
    char id[64];
    // For slot 2 and message 0x123 this gives "signal-2-00000123-" followed by the low 32 bits of
    // the hash in hex.
    std::snprintf(id, sizeof id, "signal-%d-%08x-%08x", slot, plan->message_id, static_cast<uint32_t>(hash));
    plan->id = id;
    zmcli_reply_text(plan_id, plan_id_size, plan->id);
    // A plan with the same id already exists: the id is written back and 0 is returned, the
    // existing plan and its history are kept, and the new one is discarded.
    for (const auto& p : service->plans)
        if (p->id == plan->id) return 0;

    try {
        plan->latest.assign(plan->definitions.size(), Entry{});
        plan->present.assign(plan->definitions.size(), 0);
        // A very large capacity ends in bad_alloc, reported as -1, with the service unchanged.
        plan->ring.reset(new Entry[plan->capacity]()); // zeroed: sequence 0 is never a position
    } catch (const std::bad_alloc&) {
        return fail(error, error_size, "signal plan history of %u samples cannot be allocated", plan->capacity);
    }

    Feed* feed = nullptr;
    // Only one feed exists per slot, so the first match found is the only match.
    for (Feed& f : service->feeds)
        if (f.slot == slot) feed = &f;
    if (feed == nullptr) {
        Feed f;
        f.slot = slot;
        if (zmcli_rx_broker_cursor_open_named(slot, 0, kCursorName, nullptr, &f.cursor) != 0)
            return fail(error, error_size, "RX broker is not attached to signal-plan channel");
        try {
            // If storing the feed fails, its newly opened cursor is closed so that no broker
            // consumer is left behind.
            service->feeds.push_back(std::move(f));
        } catch (...) {
            zmcli_rx_broker_cursor_close(&f.cursor);
            return fail(error, error_size, "signal plan cannot be stored");
        }
        feed = &service->feeds.back();
    }
    // The pointer is taken before the move; the unique_ptr keeps the same address afterwards.
    feed->plans.push_back(plan.get());
    rebuild_index(*feed);
    // The plan is stored last, so every earlier failure leaves the service as it was.
    service->plans.push_back(std::move(plan));
    return 0;
}

int zmcli_signal_service_remove_plan(ZMCLI_SignalService* service, const char* plan_id) {
    if (service == nullptr || plan_id == nullptr) return -1;
    auto it = std::find_if(service->plans.begin(), service->plans.end(),
                           [&](const std::unique_ptr<Plan>& p) { return p->id == plan_id; });
    // An unknown id returns -1 and changes nothing.
    if (it == service->plans.end()) return -1;
    Plan* plan = it->get();
    for (std::size_t i = 0; i < service->feeds.size(); ++i) {
        Feed& f = service->feeds[i];
        if (f.slot != plan->slot) continue;
        f.plans.erase(std::remove(f.plans.begin(), f.plans.end(), plan), f.plans.end());
        // The last plan of a slot closes the feed's cursor and removes the feed. rotate is reset
        // when it points past the shortened vector.
        if (f.plans.empty()) {
            zmcli_rx_broker_cursor_close(&f.cursor);
            service->feeds.erase(service->feeds.begin() + static_cast<std::ptrdiff_t>(i));
            if (service->rotate >= service->feeds.size()) service->rotate = 0;
        } else {
            rebuild_index(f);
        }
        break;
    }
    // The plan is freed only after no feed references it any more.
    service->plans.erase(it);
    return 0;
}

namespace {

// After the channel was opened again the broker has forgotten the consumer
// record of the old cursor (reading goes on, but the channel's statistics no
// longer list it): take a fresh one at the same place, the new journal's start.
void renew_cursor(Feed& feed) {
    ZMCLI_RxConsumerStats stats;
    // If the broker still knows the cursor's consumer record, nothing is changed.
    if (zmcli_rx_broker_consumer_stats(&feed.cursor, &stats) == 0) return;
    ZMCLI_RxCursor fresh{};
    // When opening the fresh cursor fails, the old one is kept and reading continues through it.
    if (zmcli_rx_broker_cursor_open_named(feed.slot, 1, kCursorName, nullptr, &fresh) != 0) return;
    // The fresh cursor carries over the old cursor's gap and drop counters, so the totals continue
    // across the reopen.
    fresh.gaps = feed.cursor.gaps;
    fresh.dropped = feed.cursor.dropped;
    feed.cursor = fresh;
}

void feed_records(Feed& feed, const ZMCLI_RxRecord* records, int count) {
    for (int k = 0; k < count; ++k) {
        const ZMCLI_RxRecord& r = records[k];
        uint32_t key = 0;
        std::size_t length = 0;
        // Records that are not received frames, or that have no plan, are skipped without touching
        // any plan.
        if (!frame_key(r.data, &key, &length)) continue;
        auto hit = feed.index.find(key);
        if (hit == feed.index.end()) continue;
        for (Plan* plan : hit->second) {
            // A frame with no data bytes carries no signal bits. It counts as a decode error, and
            // the last values are re-emitted with the decode_error quality.
            if (length == 0) {
                plan->decode_errors++;
                mark(*plan, ZMCLI_SIGNAL_QUALITY_DECODE_ERROR);
                continue;
            }
            decode(*plan, r, r.data.payload.can.payload, length);
            plan->decoded_frames++;
        }
    }
}

void mark_feed(Feed& feed, ZMCLI_SignalQuality quality) {
    for (Plan* plan : feed.plans) {
        if (quality == ZMCLI_SIGNAL_QUALITY_FRAME_GAP) plan->frame_gaps++;
        // Raising the generation before mark makes the re-emitted entries carry the new
        // generation.
        if (quality == ZMCLI_SIGNAL_QUALITY_DATABASE_CHANGED) plan->generation++;
        mark(*plan, quality);
    }
}

} // namespace

int zmcli_signal_service_pump(ZMCLI_SignalService* service, int wait_ms, int max_records, int* records_taken,
                              int* detached_feeds) {
    // Both outputs are cleared first, so they read 0 even when the call fails at once.
    if (records_taken != nullptr) *records_taken = 0;
    if (detached_feeds != nullptr) *detached_feeds = 0;
    if (service == nullptr || records_taken == nullptr) return -1;
    // A max_records of 0 or below selects ZMCLI_SIGNAL_DEFAULT_PUMP_RECORDS.
    const int limit = max_records > 0 ? max_records : ZMCLI_SIGNAL_DEFAULT_PUMP_RECORDS;
    int taken = 0;
    int result = 0;
    for (Feed& f : service->feeds)
        f.detached = false;
    // With no feeds, nothing is read and the call returns 0 at once, without waiting wait_ms.
    bool again = !service->feeds.empty();
    // Rounds repeat while some feed delivered something or reported an event. They stop at the
    // record limit or on an error.
    while (again && taken < limit && result == 0) {
        again = false;
        const std::size_t n = service->feeds.size();
        const std::size_t start = service->rotate % n;
        for (std::size_t k = 0; k < n && taken < limit; ++k) {
            Feed& feed = service->feeds[(start + k) % n];
            // Only the first read of the call may wait. Every later read polls with a timeout of
            // 0, so one call waits at most once.
            const int timeout = (k == 0 && taken == 0) ? wait_ms : 0;
            const uint64_t gaps_before = feed.cursor.gaps;
            int got = 0;
            const int rc = zmcli_rx_broker_read_batch(&feed.cursor, service->buffer,
                                                      std::min(kReadChunk, limit - taken), &got, timeout);
            if (rc == ZMCLI_RX_RECORD) {
                taken += got;
                feed_records(feed, service->buffer, got);
                // A record skipped as unreadable after those delivered.
                if (feed.cursor.gaps != gaps_before) mark_feed(feed, ZMCLI_SIGNAL_QUALITY_FRAME_GAP);
                again = true;
            } else if (rc == ZMCLI_RX_GAP) {
                mark_feed(feed, ZMCLI_SIGNAL_QUALITY_FRAME_GAP);
                again = true;
            } else if (rc == ZMCLI_RX_EPOCH) {
                mark_feed(feed, ZMCLI_SIGNAL_QUALITY_DATABASE_CHANGED);
                renew_cursor(feed);
                again = true;
            } else if (rc == ZMCLI_RX_DETACHED) {
                // Closed channel: its plans wait for it to come back (the
                // epoch change then marks them); the other feeds go on.
                feed.detached = true;
            } else if (rc != ZMCLI_RX_TIMEOUT) {
                // An unknown result stops the call with -1; records_taken still reports what was
                // taken before it.
                result = -1;
                break;
            }
        }
        // The next round, or the next call, starts one feed further, so the feeds take turns at
        // being read first.
        service->rotate = (start + 1) % n;
    }
    *records_taken = taken;
    if (detached_feeds != nullptr)
        for (const Feed& f : service->feeds)
            *detached_feeds += f.detached ? 1 : 0;
    return result;
}

std::size_t zmcli_signal_service_plan_count(const ZMCLI_SignalService* service) {
    return service != nullptr ? service->plans.size() : 0;
}

int zmcli_signal_service_plan_at(const ZMCLI_SignalService* service, std::size_t index,
                                 ZMCLI_SignalPlanStats* stats) {
    // Fills a snapshot copy of one plan's identity and counters. The index follows the order in
    // which plans were added and shifts when a plan is removed.
    if (service == nullptr || stats == nullptr || index >= service->plans.size()) return -1;
    const Plan& p = *service->plans[index];
    std::memset(stats, 0, sizeof *stats);
    zmcli_reply_text(stats->plan_id, sizeof stats->plan_id, p.id);
    zmcli_reply_text(stats->revision, sizeof stats->revision, p.revision);
    zmcli_reply_text(stats->database, sizeof stats->database, p.database);
    zmcli_reply_text(stats->message, sizeof stats->message, p.message);
    stats->message_id = p.message_id;
    stats->slot = p.slot;
    stats->signal_count = static_cast<uint32_t>(p.definitions.size());
    stats->history_capacity = p.capacity;
    stats->generation = p.generation;
    stats->decoded_frames = p.decoded_frames;
    stats->decode_errors = p.decode_errors;
    stats->frame_gaps = p.frame_gaps;
    stats->oldest_available = p.oldest();
    stats->newest_available = p.newest();
    return 0;
}

namespace {

const Plan* find_plan(const ZMCLI_SignalService* service, const char* plan_id) {
    if (service == nullptr || plan_id == nullptr) return nullptr;
    // A linear search by exact id.
    for (const auto& p : service->plans)
        if (p->id == plan_id) return p.get();
    return nullptr;
}

} // namespace

int zmcli_signal_service_latest(const ZMCLI_SignalService* service, const char* plan_id, const char* signal,
                                ZMCLI_SignalSample* sample) {
    const Plan* plan = find_plan(service, plan_id);
    if (plan == nullptr || signal == nullptr || sample == nullptr) return -1;
    for (std::size_t i = 0; i < plan->definitions.size(); ++i) {
        if (std::strcmp(plan->definitions[i].name, signal) != 0) continue;
        // 1 means the signal exists but has no value yet; -1 means an unknown plan or signal name.
        // The first definition with a matching name is used.
        if (!plan->present[i]) return 1;
        std::memset(sample, 0, sizeof *sample);
        fill_sample(*plan, plan->latest[i], sample);
        return 0;
    }
    return -1;
}

int zmcli_signal_service_history(const ZMCLI_SignalService* service, const char* plan_id, const char* signal,
                                 uint64_t after, ZMCLI_SignalSample* samples, std::size_t capacity,
                                 std::size_t* count, uint64_t* oldest, uint64_t* newest, int* truncated) {
    const Plan* plan = find_plan(service, plan_id);
    // A null samples array is allowed only with capacity 0.
    if (plan == nullptr || count == nullptr || (samples == nullptr && capacity > 0)) return -1;
    *count = 0;
    if (truncated != nullptr) *truncated = 0;
    const uint64_t lo = plan->oldest();
    const uint64_t hi = plan->newest();
    if (oldest != nullptr) *oldest = lo;
    if (newest != nullptr) *newest = hi;
    // Nothing newer than `after`: also keeps after + 1 from wrapping.
    if (hi == 0 || after >= hi || capacity == 0) {
        // With capacity 0, truncated still reports that entries after the cursor have been
        // overwritten.
        if (hi != 0 && after < hi && after + 1 < lo && truncated != nullptr) *truncated = 1;
        return 0;
    }
    uint64_t pos = after + 1;
    // A cursor that has fallen behind resumes at the oldest stored entry. With capacity 4, oldest
    // 7 and newest 10, after 3 returns 7 to 10 and sets truncated.
    if (pos < lo) {
        pos = lo;
        if (truncated != nullptr) *truncated = 1;
    }
    const bool filtered = signal != nullptr && *signal != '\0';
    std::vector<uint8_t> wanted;
    if (filtered) {
        wanted.resize(plan->definitions.size());
        bool any = false;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            wanted[i] = std::strcmp(plan->definitions[i].name, signal) == 0;
            any = any || wanted[i];
        }
        // A signal name the plan lacks answers 0 with a count of 0, not -1.
        if (!any) return 0;
    }
    std::size_t n = 0;
    // Sequences are scanned in order; with a filter, entries of other signals are passed over and
    // do not use up capacity.
    for (; pos <= hi && n < capacity; ++pos) {
        // The ring slot follows the invariant that sequence s is stored at (s - 1) % capacity.
        const Entry& e = plan->ring[(pos - 1) % plan->capacity];
        // Only the entry whose sequence matches pos is returned; any other content of that slot is
        // skipped.
        if (e.sequence != pos) continue;
        if (filtered && !wanted[e.definition]) continue;
        std::memset(&samples[n], 0, sizeof samples[n]);
        fill_sample(*plan, e, &samples[n]);
        ++n;
    }
    *count = n;
    return 0;
}
