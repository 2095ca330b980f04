// Signal service: decoded, timestamped signal samples made from the daemon's
// receive broker. A plan is one DBC message on one daemon channel; every
// received frame of that message is decoded into its signals, each kept as a
// latest sample and in a bounded history ring with a quality mark.
//
// The service has no lock of its own: its owner (the Web service) keeps one
// signal lock that the pump, every query and every change take.
#pragma once

#include <cstddef>
#include <cstdint>

enum ZMCLI_SignalQuality : int32_t {
    ZMCLI_SIGNAL_QUALITY_GOOD = 0,
    ZMCLI_SIGNAL_QUALITY_FRAME_GAP = 1,
    ZMCLI_SIGNAL_QUALITY_DECODE_ERROR = 2,
    ZMCLI_SIGNAL_QUALITY_DATABASE_CHANGED = 3,
};

// "good", "frame_gap", "decode_error", "database_changed"; "unknown" else.
const char* zmcli_signal_quality_name(int quality);

// Multiplex modes of a definition (the DBC parser numbers the last two the
// other way round).
inline constexpr int32_t ZMCLI_SIGNAL_MUX_PLAIN = 0;
inline constexpr int32_t ZMCLI_SIGNAL_MUX_MULTIPLEXOR = 1;
inline constexpr int32_t ZMCLI_SIGNAL_MUX_MULTIPLEXED = 2;

inline constexpr uint32_t ZMCLI_SIGNAL_DEFAULT_CAPACITY = 8192;
inline constexpr int ZMCLI_SIGNAL_DEFAULT_PUMP_RECORDS = 256;

struct ZMCLI_SignalDefinition {
    char name[96];
    char unit[32];
    uint32_t start_bit; // DBC start bit (the most significant bit of a Motorola signal)
    uint32_t bit_length;
    int32_t little_endian;
    int32_t is_signed;
    int32_t multiplex_mode; // ZMCLI_SIGNAL_MUX_*
    uint16_t multiplexed_value;
    double factor;
    double offset;
    double minimum;
    double maximum;
};

struct ZMCLI_SignalSample {
    uint64_t sequence;       // position in the plan's history, from 1
    uint64_t frame_sequence; // broker sequence of the frame
    uint64_t timestamp;      // us: wrap count in the high half, device timestamp in the low half
    uint64_t generation;
    uint64_t raw;
    uint32_t message_id;
    int32_t slot;
    double value;
    ZMCLI_SignalQuality quality;
    char signal[96];
    char unit[32];
};

struct ZMCLI_SignalPlanStats {
    char plan_id[64];
    char revision[40]; // "fnv1a64:" + 16 hex digits, empty when the file could not be read
    char database[96]; // resource name from the registry
    char message[96];
    uint32_t message_id; // bit 31 cleared
    int32_t slot;
    uint32_t signal_count;
    uint32_t history_capacity;
    uint64_t generation;
    uint64_t decoded_frames;
    uint64_t decode_errors;
    uint64_t frame_gaps;
    uint64_t oldest_available; // 0 while the history is empty
    uint64_t newest_available;
};

struct ZMCLI_SignalService;

ZMCLI_SignalService* zmcli_signal_service_create();
// Closes every feed's broker cursor and frees everything.
void zmcli_signal_service_destroy(ZMCLI_SignalService* service);

// Adds a plan for one DBC message on a daemon slot. `database` is a registry
// name or a DBC file path, `message` an identifier (C base prefixes, up to
// 0x1FFFFFFF) or an exact message name; namespace null means "default";
// history_capacity 0 means 8192. Adding an existing plan (same slot, file and
// message) adds nothing and hands back its id.
//
// confine_root: when given, a `database` that is no valid registry name is a
// file the caller's client named, and it must lie inside that directory (a
// relative path is taken from it); registered names are not confined.
//
// 0 with the plan id in plan_id, or -1 with the reason in error.
int zmcli_signal_service_add_plan(ZMCLI_SignalService* service, int slot, const char* ns, const char* database,
                                  const char* message, uint32_t history_capacity, char* plan_id,
                                  std::size_t plan_id_size, char* error, std::size_t error_size,
                                  const char* confine_root = nullptr);

// 0, or -1 for an unknown plan. The last plan of a slot closes its cursor.
int zmcli_signal_service_remove_plan(ZMCLI_SignalService* service, const char* plan_id);

// Reads the feeds and decodes what arrived: passes over every feed with a
// rotating start, until a pass brings nothing new or max_records (0 = 256)
// were taken. Only the first read of a pass may wait, and only while nothing
// has been taken, up to wait_ms.
// A feed whose channel is detached is skipped for the pass and the others go
// on; detached_feeds (may be null) gets the number of feeds found detached.
// 0, or -1 for missing arguments or a failed broker read.
int zmcli_signal_service_pump(ZMCLI_SignalService* service, int wait_ms, int max_records, int* records_taken,
                              int* detached_feeds = nullptr);

std::size_t zmcli_signal_service_plan_count(const ZMCLI_SignalService* service);
// Plans in creation order. 0, or -1 past the end.
int zmcli_signal_service_plan_at(const ZMCLI_SignalService* service, std::size_t index,
                                 ZMCLI_SignalPlanStats* stats);

// 0 with the sample, 1 when the signal has no sample yet, -1 for an unknown
// plan or signal.
int zmcli_signal_service_latest(const ZMCLI_SignalService* service, const char* plan_id, const char* signal,
                                ZMCLI_SignalSample* sample);

// Samples with a sequence above `after`, oldest first, at most `capacity`
// (samples may be null when capacity is 0: only the bounds are reported).
// signal null or empty: every signal. truncated is set when samples after
// `after` were already overwritten (the page starts at the oldest). An
// `after` at or beyond the newest sample gives none. 0, or -1 for an unknown
// plan or missing outputs.
int zmcli_signal_service_history(const ZMCLI_SignalService* service, const char* plan_id, const char* signal,
                                 uint64_t after, ZMCLI_SignalSample* samples, std::size_t capacity,
                                 std::size_t* count, uint64_t* oldest, uint64_t* newest, int* truncated);
