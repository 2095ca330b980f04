// The daemon's table commands: transmit tasks, routes, LIN slave responses
// and a LIN master's system schedule on the channels the daemon holds. The
// host copy in the slot is the source: every change is made on a copy,
// written to the device, and stored only when the write succeeded.
// Everything here runs under the daemon command lock; arming LIN slave
// responses (a write per response, then a pause) gives it up between writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/bus/zmcli_route.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "zmapi/zmapi.h"

// The same for an open slot, read once per open.
int daemon_slot_txtask_capacity(DaemonSlot* slot);

// Loads count tasks into the slot's device and, on success, its host copy.
// Count 0 clears the device table. ILLPARAMVAL for a missing slot or handle,
// a count above 64 or above the capacity; the host copy is kept on failure.
ZM_StatusTypeDef daemon_apply_txtasks(DaemonSlot* slot, const ZM_TxTaskTypeDef* tasks, int count);

// Fills work (64 records) with the transmit tasks of a system schedule: each
// used entry at its own index, delay = smallest delay + the delays of the
// entries before it, cycle = the sum of all delays. ILLPARAMVAL for a count
// above 64, a used entry with delay 0 or a sum above 65535.
ZM_StatusTypeDef daemon_build_system_schedule(const DaemonLinScheduleEntry* entries, int count,
                                              ZM_TxTaskTypeDef* work);
// Builds and loads it (count 0: no tasks).
ZM_StatusTypeDef daemon_compile_system_schedule(DaemonSlot* slot, const DaemonLinScheduleEntry* entries, int count,
                                                ZM_TxTaskTypeDef* work);

// ---- typed table operations -------------------------------------------------
// The commands and the Web hooks share these: a request of values in, a
// result of values out, one set of checks with one set of texts. A table
// command's channel is the selector's open slot, else the first open slot
// with that port ("" or absent: slot 0); results name the number given.
// locked: the caller holds the command lock throughout; otherwise the
// function takes it itself (and gives it up between the writes that arm
// LIN slave responses).

enum class DaemonTableOutcome {
    Done,
    NotOpen,      // a channel the daemon does not hold (not_open names it)
    Refused,      // a field check failed; nothing was written
    Full,         // no free place in the table (or the device's capacity)
    CrossDevice,  // a route between ports of two devices
    NotFound,     // no such task or route
    WriteFailed,  // the device refused the table (zmapi_status)
    ArmFailed,    // LIN: the table is loaded and stored, arming failed
};

struct DaemonTableResult {
    DaemonTableOutcome outcome = DaemonTableOutcome::Refused;
    // Why, without "ERROR: " or a newline, for every outcome but Done and
    // NotOpen.
    std::string error;
    std::string not_open;  // NotOpen: the selector as given
    int channel = 0;       // the number the selector gave
    int slot = -1;         // the slot acted on
    uint32_t zmapi_status = 0;
};

// txtask add. A CAN slot takes can_task, built and checked by the caller
// (spec_error: why it could not be; refused once the channel is known); a
// LIN slave slot takes the response fields.
struct DaemonTxTaskAddRequest {
    std::optional<std::string> channel;
    bool id_given = false;
    ZM_TxTaskTypeDef can_task{};
    std::string spec_error;
    int lin_id = -1;            // 0..0x3F; -1: absent or out of range
    uint8_t lin_data[64] = {};
    int lin_length = 0;         // above 8 is refused
    bool lin_timed = false;     // a cycle or delay other than 0, or a type other than fixed
    long lin_rounds = 0xFFFF;   // outside 1..65535 is refused
    std::optional<std::string> checksum;
};

struct DaemonTxTaskAddResult : DaemonTableResult {
    bool lin = false;
    int index = -1;       // the task's place in the table
    int lin_id = 0;
    int lin_length = 0;
    uint8_t lin_model = 0;
};

struct DaemonTxTaskEntry {
    int index = 0;
    uint8_t type = 0;
    std::string type_name;  // "fixed", "incdata", ...
    uint8_t flags = 0;
    uint32_t id = 0;      // LIN: the identifier byte
    int cycle_ms = 0;
    int delay_ms = 0;
    int length = 0;       // the record's length code (bits 0-6)
    unsigned rounds = 0;
    std::vector<uint8_t> data;  // the payload the length code covers
};

struct DaemonTxTaskListResult : DaemonTableResult {
    std::vector<DaemonTxTaskEntry> tasks;  // what the device holds, in use only
};

struct DaemonTxTaskRemoveRequest {
    std::optional<std::string> channel;
    long task_id = -1;          // 0..63; anything else is refused
    // Refuse a place that holds no task (a removed one stays a zeroed place).
    bool require_in_use = false;
};

// A CAN task given as values (the Web's fields) rather than option words.
// Absent times and rounds take the command's defaults: cycle 10 ms, no
// delay, unlimited rounds (also for rounds 0).
struct DaemonTxTaskValues {
    std::optional<std::string> type;  // a task type name
    uint32_t flags = 0;               // frame flag bits (IDE 1, RTR 2, BRS 4, FDF 8, ESI 16)
    uint32_t id = 0;
    std::optional<uint64_t> cycle_ms, delay_ms, rounds;
    std::optional<std::vector<uint8_t>> data;
};

enum class DaemonTxTaskValueError { None, Type, Identifier, Fields };

// The task type of a name (1 fixed ... 5 randomid); false for another name.
bool daemon_txtask_type(const char* name, uint8_t* type);
// Builds the CAN record of values, checked as the option reader checks its
// words: an unknown type, an identifier that does not fit (11 bits, 29 with
// IDE), or another field out of range (times and rounds of 16 bits, flags,
// more than 8 bytes without FDF, more than 64).
DaemonTxTaskValueError daemon_txtask_can_record(const DaemonTxTaskValues& values, ZM_TxTaskTypeDef* task);

int daemon_txtask_add(const DaemonTxTaskAddRequest& request, bool locked, DaemonTxTaskAddResult* result);
int daemon_txtask_list(const std::optional<std::string>& channel, bool locked, DaemonTxTaskListResult* result);
int daemon_txtask_remove(const DaemonTxTaskRemoveRequest& request, bool locked, DaemonTableResult* result);

// route add: the options as zmcli_route_parse_add reads them.
struct DaemonRouteAddResult : DaemonTableResult {
    int index = -1;
    int target_slot = -1;
    ZM_MessageRouteTypeDef route{};
};

struct DaemonRouteEntry {
    int index = 0;
    int source = -1;  // slots on the same device; -1 when closed
    int target = -1;
    uint32_t id_mask = 0;
    uint32_t id_value = 0;
};

struct DaemonRouteListResult : DaemonTableResult {
    std::vector<DaemonRouteEntry> routes;
};

// route remove: by index (the route_id a list shows), or every route of the
// source that matches the options of zmcli_route_parse_remove.
struct DaemonRouteRemoveRequest {
    ZMCLI_RouteArgs args;
    int index = -1;  // >= 0: that route only; args.src names the channel
};

struct DaemonRouteRemoveResult : DaemonTableResult {
    int removed = 0;
};

int daemon_route_add(const ZMCLI_RouteArgs& request, bool locked, DaemonRouteAddResult* result);
// A closed slot given by number still lists what it stores.
int daemon_route_list(const std::optional<std::string>& channel, bool locked, DaemonRouteListResult* result);
int daemon_route_remove(const DaemonRouteRemoveRequest& request, bool locked, DaemonRouteRemoveResult* result);

// Handlers (normalised arguments): reply into reply.
// locked: the caller holds the command lock throughout (the main loop);
// otherwise the handler takes it itself.
void daemon_txtask_command(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity);
void daemon_route_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);
void daemon_lin_response_command(const std::vector<std::string>& args, bool locked, char* reply,
                                 std::size_t capacity);
void daemon_lin_schedule_command(const std::vector<std::string>& args, char* reply, std::size_t capacity);

// True when `txtask add` with these (normalised) arguments targets an open
// LIN slave slot: it arms slave responses, a write per response and a pause,
// so it runs off the main loop. Takes the command lock; the caller must not
// hold it.
bool daemon_txtask_add_arms(const std::vector<std::string>& args);
