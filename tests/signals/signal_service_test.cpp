// The signal service in-process over the real receive broker: rows attached
// without a device, records published into them by the test, plans on a
// small DBC written by the test. One table of scenarios, one of plan
// requests.
#include "daemon/services/signals/zmcli_signal_service.h"

#include "commands/db/zmcli_database.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "zmapi/zmapi.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Motorola and signed signals, a multiplexor, a standard and an extended
// message of the same number, an FD message and one without signals.
const char* kDbc = R"(VERSION ""

NS_ :

BS_:

BU_: ECU

BO_ 256 Engine: 8 ECU
 SG_ Speed : 0|16@1+ (0.1,0) [0|6553.5] "km/h" ECU
 SG_ Flag : 16|1@1+ (1,0) [0|1] "" ECU
 SG_ Torque : 39|12@0- (0.5,0) [-1024|1023.5] "Nm" ECU

BO_ 512 Mux: 8 ECU
 SG_ Sel M : 0|8@1+ (1,0) [0|255] "" ECU
 SG_ A m0 : 8|16@1+ (1,0) [0|65535] "" ECU
 SG_ B m1 : 8|16@1+ (0.5,0) [0|32767.5] "V" ECU

BO_ 1024 StdMsg: 8 ECU
 SG_ S : 0|8@1+ (1,0) [0|255] "" ECU

BO_ 2147484672 ExtMsg: 8 ECU
 SG_ E : 0|8@1+ (1,0) [0|255] "" ECU

BO_ 1280 FdMsg: 64 ECU
 SG_ Head : 0|8@1+ (1,0) [0|255] "" ECU
 SG_ Tail : 480|16@1+ (1,0) [0|65535] "" ECU

BO_ 1536 Empty: 8 ECU
)";

// Rows the fixture attaches; row 1 has a ring of 8 records so that a cursor
// falls behind quickly.
constexpr int kRows[] = {0, 1, 2, 3};
// The only row given its own ring size; every other row is attached with 0.
constexpr uint32_t kSmallRing = 8;

// One CAN record to publish into a broker row. The defaults describe a received, standard, classic
// data frame at timestamp 0.
struct Frame {
    uint32_t id = 0;
    bool extended = false;
    std::vector<uint8_t> data;
    int dlc = -1; // -1: the data's length
    bool fd = false;
    uint32_t timestamp = 0;
    bool echo = false;
    bool remote = false;
};

// The record is zeroed first so that no field the frame leaves unset carries garbage. Its length
// comes from the DLC code, not from the data. The control field keeps only the code's low 4 bits,
// and at most 64 data bytes are copied.
ZM_DataTypeDef record_of(const Frame& f) {
    ZM_DataTypeDef d;
    std::memset(&d, 0, sizeof d);
    d.type = ZM_DATA_TYPE_CAN | (f.echo ? ZM_DATA_FLAG_ECHO : 0);
    const uint32_t dlc = f.dlc >= 0 ? static_cast<uint32_t>(f.dlc) : static_cast<uint32_t>(f.data.size());
    d.len = ZM_CanMessageSize(dlc);
    d.timestamp = f.timestamp;
    d.payload.can.id.value = ZM_CanIdEncode(f.id, f.extended ? 1 : 0);
    d.payload.can.ctrl.rx.DLC = dlc & 0xF;
    d.payload.can.ctrl.rx.IDE = f.extended ? 1 : 0;
    d.payload.can.ctrl.rx.FDF = f.fd ? 1 : 0;
    d.payload.can.ctrl.rx.RTR = f.remote ? 1 : 0;
    if (!f.data.empty()) std::memcpy(d.payload.can.payload, f.data.data(), std::min<size_t>(f.data.size(), 64));
    return d;
}

// Standard id, classic frame, DLC taken from the data length.
Frame std_frame(uint32_t id, std::vector<uint8_t> data) {
    Frame f;
    f.id = id;
    f.data = std::move(data);
    return f;
}

// Each byte is XORed into the hash, which is then multiplied. The result is formatted as
// "fnv1a64:" plus 16 hex digits, the form a plan's revision is compared with.
std::string fnv_revision(const std::string& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    char text[32];
    std::snprintf(text, sizeof text, "fnv1a64:%016" PRIx64, h);
    return text;
}

// One fresh world per scenario. It makes a temporary state and project directory and writes the
// DBC as project/bus.dbc. It brings up the broker with rows 0–3 attached without a device, row 1
// on the small ring, and creates the service. The destructor frees the service before shutting the
// broker down.
class Env {
  public:
    Env() {
        char tmpl[] = "/tmp/zm-signal-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir + "/state");
        fs::create_directories(dir + "/project");
        setenv("ZMCLI_STATE_DIR", (dir + "/state").c_str(), 1);
        dbc = dir + "/project/bus.dbc";
        std::ofstream(dbc) << kDbc;
        zmcli_rx_broker_init();
        for (int row : kRows)
            zmcli_rx_broker_attach(row, nullptr, nullptr, row == 1 ? kSmallRing : 0);
        svc = zmcli_signal_service_create();
    }
    ~Env() {
        zmcli_signal_service_destroy(svc);
        zmcli_rx_broker_shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // An empty database argument means the fixture's own DBC.
    std::string add(int slot, const char* message, uint32_t capacity = 0, const std::string& database = "") {
        char id[64] = "", error[512] = "";
        const std::string db = database.empty() ? dbc : database;
        const int rc = zmcli_signal_service_add_plan(svc, slot, nullptr, db.c_str(), message, capacity, id,
                                                     sizeof id, error, sizeof error);
        EXPECT_EQ(rc, 0) << message << ": " << error;
        return id;
    }
    void publish(int row, const Frame& f) {
        ZM_DataTypeDef d = record_of(f);
        ASSERT_EQ(zmcli_rx_broker_publish(row, &d), 0);
    }
    // Timeout 0 and max_records 0, which the bounded-pump scenario shows to mean 256 records. The
    // return value is the number of records taken, not the number of frames decoded.
    int pump(int max_records = 0, int* detached = nullptr) {
        int taken = -1;
        EXPECT_EQ(zmcli_signal_service_pump(svc, 0, max_records, &taken, detached), 0);
        return taken;
    }
    // A linear search by plan id. A missing plan fails the test and yields zeroed stats.
    ZMCLI_SignalPlanStats stats(const std::string& id) {
        ZMCLI_SignalPlanStats st{};
        for (size_t i = 0; i < zmcli_signal_service_plan_count(svc); ++i) {
            if (zmcli_signal_service_plan_at(svc, i, &st) == 0 && id == st.plan_id) return st;
        }
        ADD_FAILURE() << "no plan " << id;
        return ZMCLI_SignalPlanStats{};
    }
    // The latest sample; fails the test when there is none.
    ZMCLI_SignalSample latest(const std::string& id, const char* signal) {
        ZMCLI_SignalSample s{};
        EXPECT_EQ(zmcli_signal_service_latest(svc, id.c_str(), signal, &s), 0) << id << " " << signal;
        return s;
    }
    struct Page {
        std::vector<ZMCLI_SignalSample> samples;
        uint64_t oldest = 0, newest = 0;
        // Starts at -1 so a call that never set it stands out from 0 and 1.
        int truncated = -1;
    };
    // after = 0 reads from the oldest sample kept. A null signal reads every signal of the plan.
    Page history(const std::string& id, const char* signal = nullptr, uint64_t after = 0, size_t capacity = 1000) {
        Page p;
        p.samples.resize(capacity);
        size_t count = 0;
        EXPECT_EQ(zmcli_signal_service_history(svc, id.c_str(), signal, after, p.samples.data(), capacity, &count,
                                               &p.oldest, &p.newest, &p.truncated),
                  0);
        p.samples.resize(count);
        return p;
    }

    std::string dir;
    std::string dbc;
    ZMCLI_SignalService* svc = nullptr;
};

// (sequence, signal, value, quality) of a page, for whole-page comparisons.
struct Row {
    uint64_t sequence;
    std::string signal;
    double value;
    int quality;
    bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.sequence << " " << r.signal << "=" << r.value << " q" << r.quality << "}";
}
std::vector<Row> rows(const Env::Page& p) {
    std::vector<Row> out;
    for (const ZMCLI_SignalSample& s : p.samples) out.push_back({s.sequence, s.signal, s.value, s.quality});
    return out;
}

constexpr int G = ZMCLI_SIGNAL_QUALITY_GOOD;
constexpr int GAP = ZMCLI_SIGNAL_QUALITY_FRAME_GAP;
constexpr int ERR = ZMCLI_SIGNAL_QUALITY_DECODE_ERROR;
constexpr int CHG = ZMCLI_SIGNAL_QUALITY_DATABASE_CHANGED;

struct Scenario {
    const char* name;
    std::function<void(Env&)> run;
};
// gtest uses this to print a parameter, so failures name the scenario instead of dumping its
// bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    {"SamePlanTwiceAndEquivalentSelectorsGiveOnePlan",
     [](Env& e) {
         const std::string id = e.add(0, "Engine");
         EXPECT_EQ(e.add(0, "Engine"), id);
         // "0x100", "256" and octal "0400" are all 256, so each resolves to Engine's plan.
         EXPECT_EQ(e.add(0, "0x100"), id);
         EXPECT_EQ(e.add(0, "256"), id);
         EXPECT_EQ(e.add(0, "0400"), id); // octal
         EXPECT_EQ(zmcli_signal_service_plan_count(e.svc), 1u);
         // One broker consumer per slot, however many adds land on it.
         EXPECT_EQ(zmcli_rx_broker_consumer_count(0), 1);
         // The id is "signal-", the slot, the message id as 8 hex digits and a dash, followed by 8
         // more characters.
         EXPECT_EQ(id.rfind("signal-0-00000100-", 0), 0u) << id;
         EXPECT_EQ(id.size(), std::strlen("signal-0-00000100-") + 8) << id;
         // Another slot is another plan, on its own feed.
         const std::string other = e.add(3, "Engine");
         EXPECT_NE(other, id);
         EXPECT_EQ(other.rfind("signal-3-00000100-", 0), 0u) << other;
         EXPECT_EQ(zmcli_signal_service_plan_count(e.svc), 2u);

         ZMCLI_SignalPlanStats st = e.stats(id);
         EXPECT_STREQ(st.message, "Engine");
         EXPECT_EQ(st.message_id, 0x100u);
         EXPECT_EQ(st.signal_count, 3u);
         EXPECT_EQ(st.history_capacity, ZMCLI_SIGNAL_DEFAULT_CAPACITY);
         // A new plan starts at generation 1. With no samples yet, both bounds are 0.
         EXPECT_EQ(st.generation, 1u);
         EXPECT_EQ(st.oldest_available, 0u);
         EXPECT_EQ(st.newest_available, 0u);
         // The database is reported by its file stem: bus.dbc becomes "bus".
         EXPECT_STREQ(st.database, "bus");
         std::ifstream in(e.dbc, std::ios::binary);
         const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         EXPECT_EQ(std::string(st.revision), fnv_revision(bytes));
     }},
    {"NumericSelectorIgnoresTheExtendedBitNamesMatchExactly",
     [](Env& e) {
         // 0x400 is written twice: standard StdMsg, then extended ExtMsg.
         const std::string by_number = e.add(0, "0x400");
         const std::string std_named = e.add(0, "StdMsg");
         const std::string ext_named = e.add(0, "ExtMsg");
         // The number alone finds StdMsg, the message written first of the two carrying 0x400.
         EXPECT_EQ(by_number, std_named);
         EXPECT_NE(ext_named, std_named);
         EXPECT_STREQ(e.stats(ext_named).message, "ExtMsg");
         EXPECT_EQ(e.stats(ext_named).message_id, 0x400u); // bit 31 cleared
         EXPECT_EQ(zmcli_signal_service_plan_count(e.svc), 2u);
     }},
    {"FrameDecodesIntoEverySignal",
     [](Env& e) {
         const std::string id = e.add(2, "Engine");
         // Speed is bytes 0–1 little-endian, 0x1234 = 4660, times 0.1 gives 466. Flag is bit 0 of
         // byte 2, which is 1.
         Frame f = std_frame(0x100, {0x34, 0x12, 0x01, 0x00, 0xFF, 0xE0, 0x00, 0x00});
         f.timestamp = 123456;
         e.publish(2, f);
         EXPECT_EQ(e.pump(), 1);
         const ZMCLI_SignalSample speed = e.latest(id, "Speed");
         EXPECT_EQ(speed.raw, 0x1234u);
         EXPECT_DOUBLE_EQ(speed.value, 466.0);
         EXPECT_STREQ(speed.unit, "km/h");
         EXPECT_EQ(speed.frame_sequence, 1u);
         EXPECT_EQ(speed.timestamp, 123456u);
         EXPECT_EQ(speed.generation, 1u);
         EXPECT_EQ(speed.message_id, 0x100u);
         EXPECT_EQ(speed.slot, 2);
         EXPECT_EQ(speed.quality, ZMCLI_SIGNAL_QUALITY_GOOD);
         EXPECT_DOUBLE_EQ(e.latest(id, "Flag").value, 1.0);
         // Motorola, 12 bits from bit 39: 0xFF then the high nibble 0xE.
         const ZMCLI_SignalSample torque = e.latest(id, "Torque");
         EXPECT_EQ(torque.raw, 0xFFEu);
         // 0xFFE as a signed 12-bit value is -2, and -2 × 0.5 gives -1.
         EXPECT_DOUBLE_EQ(torque.value, -1.0);
         // A frame's samples take consecutive sequences in the DBC's signal order.
         EXPECT_EQ(rows(e.history(id)),
                   (std::vector<Row>{{1, "Speed", 466.0, G}, {2, "Flag", 1.0, G}, {3, "Torque", -1.0, G}}));
         EXPECT_EQ(e.stats(id).decoded_frames, 1u);
     }},
    {"CapacitySixteenAfterTwentySamples",
     [](Env& e) {
         // StdMsg has one signal, so each frame makes one sample, and 20 frames give sequences
         // 1–20 holding S = i. A capacity of 16 keeps 5–20.
         const std::string id = e.add(0, "StdMsg", 16);
         for (int i = 1; i <= 20; ++i) e.publish(0, std_frame(0x400, {static_cast<uint8_t>(i)}));
         EXPECT_EQ(e.pump(), 20);
         const ZMCLI_SignalPlanStats st = e.stats(id);
         EXPECT_EQ(st.oldest_available, 5u);
         EXPECT_EQ(st.newest_available, 20u);

         // Sequences 3 and 4, which follow `after`, were evicted. The page starts at the oldest
         // kept and is flagged truncated.
         Env::Page p = e.history(id, nullptr, 2);
         EXPECT_EQ(p.truncated, 1);
         EXPECT_EQ(p.oldest, 5u);
         EXPECT_EQ(p.newest, 20u);
         ASSERT_EQ(p.samples.size(), 16u);
         for (size_t i = 0; i < 16; ++i) {
             EXPECT_EQ(p.samples[i].sequence, 5 + i);
             EXPECT_DOUBLE_EQ(p.samples[i].value, double(5 + i)); // frame i carried S = i
         }
         // After 10 everything asked for still exists (11–20), so nothing is flagged.
         p = e.history(id, nullptr, 10);
         EXPECT_EQ(p.truncated, 0);
         ASSERT_EQ(p.samples.size(), 10u);
         EXPECT_EQ(p.samples.front().sequence, 11u);
         // A short page stops when full, from the oldest on.
         p = e.history(id, "S", 0, 3);
         EXPECT_EQ(p.truncated, 1);
         ASSERT_EQ(p.samples.size(), 3u);
         EXPECT_EQ(p.samples.back().sequence, 7u);
         // Bounds only.
         size_t count = 99;
         uint64_t lo = 0, hi = 0;
         // A null buffer of capacity 0 reports only the bounds. The truncated pointer may be null.
         ASSERT_EQ(zmcli_signal_service_history(e.svc, id.c_str(), nullptr, 0, nullptr, 0, &count, &lo, &hi,
                                                nullptr),
                   0);
         EXPECT_EQ(count, 0u);
         EXPECT_EQ(lo, 5u);
         EXPECT_EQ(hi, 20u);
     }},
    {"AfterAtOrBeyondTheNewestGivesNothing",
     [](Env& e) {
         const std::string id = e.add(0, "StdMsg", 16);
         for (int i = 1; i <= 20; ++i) e.publish(0, std_frame(0x400, {static_cast<uint8_t>(i)}));
         e.pump();
         constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
         // Any `after` at or past the newest, up to the largest uint64, yields an empty,
         // untruncated page that still reports the bounds.
         for (uint64_t after : {uint64_t{20}, uint64_t{21}, uint64_t{1} << 40, kMax - 1, kMax}) {
             const Env::Page p = e.history(id, nullptr, after);
             EXPECT_TRUE(p.samples.empty()) << "after " << after;
             EXPECT_EQ(p.truncated, 0) << "after " << after;
             EXPECT_EQ(p.newest, 20u);
         }
         // An empty history answers the same way.
         const std::string empty = e.add(3, "StdMsg");
         const Env::Page p = e.history(empty, nullptr, kMax);
         EXPECT_TRUE(p.samples.empty());
         EXPECT_EQ(p.truncated, 0);
         EXPECT_EQ(p.oldest, 0u);
         EXPECT_EQ(p.newest, 0u);
     }},
    {"SignalFilterOfHistory",
     [](Env& e) {
         const std::string id = e.add(0, "Engine");
         // Speed is byte 0. Torque's 12 bits are byte 4 followed by the high nibble of byte 5:
         // 0x002 and 0x004 scale to 1.0 and 2.0.
         e.publish(0, std_frame(0x100, {1, 0, 0, 0, 0x00, 0x20}));
         e.publish(0, std_frame(0x100, {2, 0, 0, 0, 0x00, 0x40}));
         e.pump();
         EXPECT_EQ(rows(e.history(id, "Torque")),
                   (std::vector<Row>{{3, "Torque", 1.0, G}, {6, "Torque", 2.0, G}}));
         // Signal names match case-sensitively.
         EXPECT_TRUE(e.history(id, "torque").samples.empty());
         // An empty filter behaves like no filter: 2 frames × 3 signals.
         EXPECT_EQ(e.history(id, "").samples.size(), 6u);
     }},
    {"GapRepublishesLastValuesUnderNewSequences",
     [](Env& e) {
         const std::string id = e.add(1, "StdMsg"); // row 1 keeps 8 records
         e.publish(1, std_frame(0x400, {1}));
         EXPECT_EQ(e.pump(), 1);
         // 20 more while nobody reads: the cursor (at record 2) falls behind.
         for (int i = 0; i < 20; ++i) e.publish(1, std_frame(0x400, {static_cast<uint8_t>(10 + i)}));
         EXPECT_EQ(e.pump(), 8);
         // The gap becomes one extra sample, sequence 2, repeating the last value 1, before the
         // surviving frames.
         std::vector<Row> want = {{1, "S", 1, G}, {2, "S", 1, GAP}};
         for (int i = 0; i < 8; ++i) want.push_back({uint64_t(3 + i), "S", double(22 + i), G});
         const Env::Page p = e.history(id);
         EXPECT_EQ(rows(p), want);
         ASSERT_GE(p.samples.size(), 2u);
         EXPECT_EQ(p.samples[1].frame_sequence, 1u); // the republished sample's frame
         EXPECT_EQ(e.stats(id).frame_gaps, 1u);
         // 1 frame before the gap plus the 8 after it.
         EXPECT_EQ(e.stats(id).decoded_frames, 9u);
     }},
    {"EpochChangeRaisesTheGenerationAndRepublishes",
     [](Env& e) {
         const std::string id = e.add(0, "StdMsg");
         e.publish(0, std_frame(0x400, {5}));
         e.pump();
         ASSERT_EQ(zmcli_rx_broker_detach(0), 0);
         // Detaching and reattaching the row starts a new epoch. The pump that notices it takes no
         // record yet still writes a changed-database sample.
         ASSERT_EQ(zmcli_rx_broker_attach(0, nullptr, nullptr, 0), 0);
         EXPECT_EQ(e.pump(), 0);
         e.publish(0, std_frame(0x400, {6}));
         EXPECT_EQ(e.pump(), 1);
         const Env::Page p = e.history(id);
         // The last value 5 is repeated under generation 2, and the new frame follows in that
         // generation.
         EXPECT_EQ(rows(p), (std::vector<Row>{{1, "S", 5, G}, {2, "S", 5, CHG}, {3, "S", 6, G}}));
         ASSERT_EQ(p.samples.size(), 3u);
         EXPECT_EQ(p.samples[0].generation, 1u);
         EXPECT_EQ(p.samples[1].generation, 2u);
         EXPECT_EQ(p.samples[2].generation, 2u);
         EXPECT_EQ(e.stats(id).generation, 2u);
         // The feed is listed on the reopened channel again.
         ASSERT_EQ(zmcli_rx_broker_consumer_count(0), 1);
         ZMCLI_RxConsumerStats cs{};
         ASSERT_EQ(zmcli_rx_broker_consumer_at(0, 0, &cs), 0);
         EXPECT_STREQ(cs.name, "signal-service");
     }},
    {"DlcZeroIsADecodeError",
     [](Env& e) {
         const std::string id = e.add(0, "Engine");
         // Six bytes decode normally: Speed 10 × 0.1 = 1, with Flag and Torque 0, as sequences
         // 1–3.
         e.publish(0, std_frame(0x100, {0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}));
         e.publish(0, std_frame(0x100, {}));
         EXPECT_EQ(e.pump(), 2);
         EXPECT_EQ(rows(e.history(id, nullptr, 3)),
                   (std::vector<Row>{{4, "Speed", 1.0, ERR}, {5, "Flag", 0, ERR}, {6, "Torque", 0, ERR}}));
         const ZMCLI_SignalPlanStats st = e.stats(id);
         EXPECT_EQ(st.decode_errors, 1u);
         EXPECT_EQ(st.decoded_frames, 1u);
         EXPECT_EQ(e.latest(id, "Speed").quality, ZMCLI_SIGNAL_QUALITY_DECODE_ERROR);
     }},
    {"FdLengthsFollowTheDlcCode",
     [](Env& e) {
         const std::string id = e.add(0, "FdMsg");
         std::vector<uint8_t> payload(64, 0);
         // Head is byte 0. Tail is 16 bits at bit 480, that is bytes 60–61 little-endian, 0x1234.
         payload[0] = 7;
         payload[60] = 0x34;
         payload[61] = 0x12;
         struct {
             int dlc;
             bool fd;
             double tail;
         } cases[] = {
             {15, true, 0x1234}, // 64 bytes
             {13, true, 0},      // 32 bytes: byte 60 lies beyond them
             {9, true, 0},       // 12 bytes
             {15, false, 0},     // a classic frame carries 8 bytes whatever the code says
         };
         for (const auto& c : cases) {
             Frame f = std_frame(0x500, payload);
             f.dlc = c.dlc;
             f.fd = c.fd;
             e.publish(0, f);
             EXPECT_EQ(e.pump(), 1);
             // Tail bytes beyond the frame's length read as 0 and still count as a decoded frame.
             // Head, in byte 0, is always present.
             EXPECT_DOUBLE_EQ(e.latest(id, "Tail").value, c.tail) << "dlc " << c.dlc << " fd " << c.fd;
             EXPECT_DOUBLE_EQ(e.latest(id, "Head").value, 7.0);
         }
         EXPECT_EQ(e.stats(id).decoded_frames, 4u);
     }},
    {"MultiplexorMismatchKeepsOldValues",
     [](Env& e) {
         const std::string id = e.add(0, "Mux");
         // Sel 0 selects A, which is bytes 1–2, giving 100.
         e.publish(0, std_frame(0x200, {0, 100, 0}));
         e.pump();
         EXPECT_DOUBLE_EQ(e.latest(id, "A").value, 100.0);
         ZMCLI_SignalSample b{};
         // Return 1 means the plan exists but the signal has no sample yet; for a removed plan the
         // call returns -1.
         EXPECT_EQ(zmcli_signal_service_latest(e.svc, id.c_str(), "B", &b), 1); // no sample yet
         // Sel 1 selects B: 0x012C = 300, times 0.5 gives 150.
         e.publish(0, std_frame(0x200, {1, 0x2C, 0x01})); // B raw 300
         e.publish(0, std_frame(0x200, {2, 0xFF, 0xFF})); // neither
         e.pump();
         const ZMCLI_SignalSample a = e.latest(id, "A");
         EXPECT_DOUBLE_EQ(a.value, 100.0);
         // A frame that did not select A leaves its latest sample, sequence 2, untouched.
         EXPECT_EQ(a.sequence, 2u);
         EXPECT_DOUBLE_EQ(e.latest(id, "B").value, 150.0);
         EXPECT_EQ(rows(e.history(id)), (std::vector<Row>{{1, "Sel", 0, G},
                                                          {2, "A", 100, G},
                                                          {3, "Sel", 1, G},
                                                          {4, "B", 150, G},
                                                          {5, "Sel", 2, G}}));
     }},
    {"RemovingTheLastPlanOfASlotClosesItsCursor",
     [](Env& e) {
         const std::string engine = e.add(0, "Engine");
         const std::string std_msg = e.add(0, "StdMsg");
         const std::string elsewhere = e.add(3, "StdMsg");
         EXPECT_EQ(zmcli_rx_broker_consumer_count(0), 1);
         EXPECT_EQ(zmcli_signal_service_remove_plan(e.svc, engine.c_str()), 0);
         // The slot keeps its consumer while any plan on it remains; only the last removal drops
         // it. A second removal of the same id is refused.
         EXPECT_EQ(zmcli_rx_broker_consumer_count(0), 1);
         EXPECT_EQ(zmcli_signal_service_remove_plan(e.svc, std_msg.c_str()), 0);
         EXPECT_EQ(zmcli_rx_broker_consumer_count(0), 0);
         EXPECT_EQ(zmcli_signal_service_remove_plan(e.svc, std_msg.c_str()), -1);
         EXPECT_EQ(zmcli_signal_service_plan_count(e.svc), 1u);
         // The remaining feed goes on.
         e.publish(3, std_frame(0x400, {9}));
         EXPECT_EQ(e.pump(), 1);
         EXPECT_DOUBLE_EQ(e.latest(elsewhere, "S").value, 9.0);
         ZMCLI_SignalSample s{};
         EXPECT_EQ(zmcli_signal_service_latest(e.svc, engine.c_str(), "Speed", &s), -1);
     }},
    {"IdeBitMustMatchTheMessage",
     [](Env& e) {
         const std::string std_id = e.add(0, "StdMsg");
         const std::string ext_id = e.add(0, "ExtMsg");
         const std::string engine = e.add(0, "Engine");
         Frame ext = std_frame(0x400, {9});
         ext.extended = true;
         e.publish(0, std_frame(0x400, {7}));
         e.publish(0, ext);
         Frame ext_engine = std_frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
         ext_engine.extended = true;
         e.publish(0, ext_engine);
         // All three records are taken. The extended 0x100 frame matches no plan, because Engine
         // is a standard message.
         EXPECT_EQ(e.pump(), 3);
         // The IDE bit sends each 0x400 frame only to the message of its own kind.
         EXPECT_EQ(rows(e.history(std_id)), (std::vector<Row>{{1, "S", 7, G}}));
         EXPECT_EQ(rows(e.history(ext_id)), (std::vector<Row>{{1, "E", 9, G}}));
         EXPECT_EQ(e.stats(std_id).decoded_frames, 1u);
         EXPECT_EQ(e.stats(ext_id).decoded_frames, 1u);
         EXPECT_EQ(e.stats(engine).decoded_frames, 0u);
     }},
    {"RecordsThatAreNoReceivedDataFrameFeedNothing",
     [](Env& e) {
         const std::string id = e.add(0, "StdMsg");
         Frame echo = std_frame(0x400, {1});
         echo.echo = true;
         Frame remote = std_frame(0x400, {});
         remote.dlc = 1;
         remote.remote = true;
         e.publish(0, echo);
         e.publish(0, remote);
         ZM_DataTypeDef lin;
         std::memset(&lin, 0, sizeof lin);
         lin.type = ZM_DATA_TYPE_LIN;
         lin.len = 16;
         lin.payload.lin.id = 0x00; // same low bits as nothing in particular
         ASSERT_EQ(zmcli_rx_broker_publish(0, &lin), 0);
         // Echoed, remote and LIN records are taken from the feed but leave every plan without
         // samples, errors or decoded frames.
         EXPECT_EQ(e.pump(), 3);
         const ZMCLI_SignalPlanStats st = e.stats(id);
         EXPECT_EQ(st.decoded_frames, 0u);
         EXPECT_EQ(st.decode_errors, 0u);
         EXPECT_EQ(st.newest_available, 0u);
     }},
    {"DetachedFeedDoesNotStarveTheOthers",
     [](Env& e) {
         const std::string two = e.add(2, "StdMsg");
         const std::string three = e.add(3, "StdMsg");
         e.publish(2, std_frame(0x400, {1}));
         e.publish(3, std_frame(0x400, {1}));
         EXPECT_EQ(e.pump(), 2);
         ASSERT_EQ(zmcli_rx_broker_detach(2), 0);
         // Whichever feed a call starts with, the open one is read.
         for (uint8_t v = 2; v <= 4; ++v) {
             e.publish(3, std_frame(0x400, {v}));
             int detached = -1, taken = -1;
             // Each call reports the detached feed and still reads the open one, three times over.
             EXPECT_EQ(zmcli_signal_service_pump(e.svc, 0, 0, &taken, &detached), 0);
             EXPECT_EQ(taken, 1);
             EXPECT_EQ(detached, 1);
             EXPECT_DOUBLE_EQ(e.latest(three, "S").value, v);
         }
         EXPECT_EQ(rows(e.history(two)), (std::vector<Row>{{1, "S", 1, G}}));
         // Reopened: the plans of the slot learn of it, then go on.
         ASSERT_EQ(zmcli_rx_broker_attach(2, nullptr, nullptr, 0), 0);
         e.publish(2, std_frame(0x400, {5}));
         int detached = -1;
         EXPECT_EQ(e.pump(0, &detached), 1);
         EXPECT_EQ(detached, 0);
         // Only slot 2's plans see the reattach, as a repeated last value in generation 2. Slot 3
         // stays at generation 1.
         EXPECT_EQ(rows(e.history(two)), (std::vector<Row>{{1, "S", 1, G}, {2, "S", 1, CHG}, {3, "S", 5, G}}));
         EXPECT_EQ(e.stats(two).generation, 2u);
         EXPECT_EQ(e.stats(three).generation, 1u);
     }},
    {"TimestampsCarryTheWrapCount",
     [](Env& e) {
         const std::string id = e.add(0, "StdMsg");
         const uint32_t stamps[] = {0xFFFFFF00u, 0xFFFFFFF0u, 0x00000100u, 0x00001000u};
         // Each stamp below the one before adds 2^32, so 0x00000100 after 0xFFFFFFF0 becomes
         // 0x100000100.
         for (uint32_t t : stamps) {
             Frame f = std_frame(0x400, {1});
             f.timestamp = t;
             e.publish(0, f);
         }
         e.pump();
         const Env::Page p = e.history(id);
         ASSERT_EQ(p.samples.size(), 4u);
         EXPECT_EQ(p.samples[0].timestamp, 0xFFFFFF00ull);
         EXPECT_EQ(p.samples[1].timestamp, 0xFFFFFFF0ull);
         EXPECT_EQ(p.samples[2].timestamp, 0x100000100ull);
         EXPECT_EQ(p.samples[3].timestamp, 0x100001000ull);
     }},
    {"PumpIsBoundedAndTakesTurnsOverTheFeeds",
     [](Env& e) {
         const std::string a = e.add(0, "StdMsg");
         const std::string b = e.add(3, "StdMsg");
         // 600 records over two feeds. Each record is one frame for one plan, so frames decoded
         // equal records taken.
         for (int i = 0; i < 300; ++i) {
             e.publish(0, std_frame(0x400, {1}));
             e.publish(3, std_frame(0x400, {2}));
         }
         EXPECT_EQ(e.pump(10), 10);
         EXPECT_EQ(e.pump(64), 64);
         EXPECT_EQ(e.pump(64), 64);
         // Each feed had its turn within those calls.
         EXPECT_GT(e.stats(a).decoded_frames, 0u);
         EXPECT_GT(e.stats(b).decoded_frames, 0u);
         // 10 + 64 + 64 records taken so far.
         EXPECT_EQ(e.stats(a).decoded_frames + e.stats(b).decoded_frames, 138u);
         EXPECT_EQ(e.pump(), 256); // the default bound
         // The 206 records left after 138 and 256.
         EXPECT_EQ(e.pump(), 600 - 138 - 256);
         EXPECT_EQ(e.pump(), 0);
     }},
};

// Each Env is built inside the test body, so no scenario inherits another's broker or service
// state.
class SignalScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(SignalScenario, Runs) {
    Env env;
    ASSERT_NE(env.svc, nullptr);
    GetParam().run(env);
}

// Each instance is named after its scenario, and the names must therefore be valid test names.
INSTANTIATE_TEST_SUITE_P(Table, SignalScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Plan requests that are refused, with the reason the caller shows.
TEST(SignalPlanRequests, RefusedRequestsAddNothing) {
    Env e;
    // A file outside the project, a link inside the project pointing to it, and a directory named
    // like a DBC: the three ways out of confinement that the cases try.
    const std::string outside = e.dir + "/outside.dbc";
    std::ofstream(outside) << kDbc;
    fs::create_symlink(outside, e.dir + "/project/link.dbc");
    fs::create_directories(e.dir + "/project/dir.dbc");
    const std::string root = e.dir + "/project";
    struct Case {
        int slot;
        std::string database;
        const char* message;
        const char* confine_root;
        const char* error;
    } cases[] = {
        {0, "", "Engine", nullptr, "invalid signal plan request"},
        {-1, e.dbc, "Engine", nullptr, "invalid signal plan request"},
        {0, e.dbc, "", nullptr, "invalid signal plan request"},
        {0, e.dbc, "0x7FF", nullptr, "DBC message was not found"},
        {0, e.dbc, "engine", nullptr, "DBC message was not found"},
        {0, e.dbc, "0x20000000", nullptr, "DBC message was not found"},
        {0, e.dbc, "Empty", nullptr, "DBC message contains no signals"},
        {9, e.dbc, "Engine", nullptr, "RX broker is not attached to signal-plan channel"},
        {0, outside, "Engine", root.c_str(), "database file must remain inside the ZMCLI project working directory"},
        {0, "../outside.dbc", "Engine", root.c_str(),
         "database file must remain inside the ZMCLI project working directory"},
        {0, "link.dbc", "Engine", root.c_str(), "database file must remain inside the ZMCLI project working directory"},
        {0, "missing.dbc", "Engine", root.c_str(), "database file was not found"},
        {0, "dir.dbc", "Engine", root.c_str(), "database file must be a regular file"},
    };
    for (const Case& c : cases) {
        char id[64] = "unchanged", error[512] = "";
        EXPECT_EQ(zmcli_signal_service_add_plan(e.svc, c.slot, nullptr, c.database.c_str(), c.message, 0, id,
                                                sizeof id, error, sizeof error, c.confine_root),
                  -1)
            << c.database << " " << c.message;
        EXPECT_STREQ(error, c.error) << c.database << " " << c.message;
    }
    // Missing file name, then missing id buffer: both refused.
    char id[64], error[512] = "";
    EXPECT_EQ(zmcli_signal_service_add_plan(e.svc, 0, nullptr, nullptr, "Engine", 0, id, sizeof id, error,
                                            sizeof error),
              -1);
    EXPECT_EQ(zmcli_signal_service_add_plan(e.svc, 0, nullptr, e.dbc.c_str(), "Engine", 0, nullptr, 0, error,
                                            sizeof error),
              -1);
    // A file the registry cannot take: its reason is passed on.
    EXPECT_EQ(zmcli_signal_service_add_plan(e.svc, 0, nullptr, (e.dir + "/none.dbc").c_str(), "Engine", 0, id,
                                            sizeof id, error, sizeof error),
              -1);
    EXPECT_NE(std::string(error), "");
    // No refused request leaves a plan or a consumer on row 0 behind.
    EXPECT_EQ(zmcli_signal_service_plan_count(e.svc), 0u);
    EXPECT_EQ(zmcli_rx_broker_consumer_count(0), 0);
}

// Confinement applies to files a client names; registered names are the
// registry's business, wherever their file lies.
TEST(SignalPlanRequests, ConfinedPathsAndRegisteredNames) {
    Env e;
    const std::string root = e.dir + "/project";
    const std::string outside = e.dir + "/registered.dbc";
    std::ofstream(outside) << kDbc;
    ZMCLI_DatabaseResourceInfo info{};
    int created = 0;
    char error[512] = "";
    // Registers the file outside the project under the name "powertrain", so it can be reached by
    // name alone.
    ASSERT_EQ(zmcli_database_resource_load(outside.c_str(), "powertrain", "dbc", &info, &created, error,
                                           sizeof error),
              0)
        << error;

    char id[64] = "";
    // Named through the registry, the file is accepted even with a root set, although it lies
    // outside that root.
    ASSERT_EQ(zmcli_signal_service_add_plan(e.svc, 0, "lab", "powertrain", "Engine", 0, id, sizeof id, error,
                                            sizeof error, root.c_str()),
              0)
        << error;
    const ZMCLI_SignalPlanStats by_name = e.stats(id);
    EXPECT_STREQ(by_name.database, "powertrain");

    // A relative path starts at the root; the same file by its absolute path
    // is the same plan.
    char rel[64] = "", abs[64] = "";
    ASSERT_EQ(zmcli_signal_service_add_plan(e.svc, 0, nullptr, "bus.dbc", "Engine", 0, rel, sizeof rel, error,
                                            sizeof error, root.c_str()),
              0)
        << error;
    ASSERT_EQ(zmcli_signal_service_add_plan(e.svc, 0, nullptr, e.dbc.c_str(), "Engine", 0, abs, sizeof abs, error,
                                            sizeof error, root.c_str()),
              0)
        << error;
    // A relative path starts at the root. "bus.dbc" and the absolute path are therefore one file
    // and one plan.
    EXPECT_STREQ(rel, abs);
    EXPECT_STRNE(rel, id); // another file
    EXPECT_EQ(zmcli_signal_service_plan_count(e.svc), 2u);

    // A short buffer gets the id cut.
    char shortid[8];
    ASSERT_EQ(zmcli_signal_service_add_plan(e.svc, 0, nullptr, e.dbc.c_str(), "Engine", 0, shortid,
                                            sizeof shortid, error, sizeof error),
              0);
    // Eight bytes keep the first seven characters and the NUL.
    EXPECT_STREQ(shortid, "signal-");
}

TEST(SignalQualityNames, EveryMarkAndTheRest) {
    const std::pair<int, const char*> names[] = {
        {0, "good"}, {1, "frame_gap"}, {2, "decode_error"}, {3, "database_changed"}, {4, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [q, name] : names) EXPECT_STREQ(zmcli_signal_quality_name(q), name) << q;
}

} // namespace
