// LIN through the device library: option parsers shared by every command,
// protected identifiers and checksums, message building, opening a channel
// as master, slave or monitor, and the bounded master transfer loop with its
// per-frame outcome classification.
#pragma once

#include "zmapi/zmapi.h"

#include <atomic>
#include <cstdint>

enum ZMCLI_LinOutcome : uint32_t {
    ZMCLI_LIN_NONE = 0,
    ZMCLI_LIN_OK = 1,
    ZMCLI_LIN_WRITE_ERROR = 2,
    ZMCLI_LIN_READ_ERROR = 3,
    ZMCLI_LIN_HOST_TIMEOUT = 4,
    ZMCLI_LIN_NO_RESPONSE = 5,
    ZMCLI_LIN_UNEXPECTED_RESPONSE = 6,
    ZMCLI_LIN_PROTOCOL_ERROR = 7,
};

enum : int32_t {
    ZMCLI_LIN_OP_MASTER_WRITE = 0,
    ZMCLI_LIN_OP_MASTER_READ = 1,
    ZMCLI_LIN_OP_SYNC_BREAK = 2,
};

enum : uint8_t {
    ZMCLI_LIN_CHECKSUM_CLASSIC = 1,
    ZMCLI_LIN_CHECKSUM_ENHANCED = 2,
};

enum : int32_t {
    ZMCLI_BUS_CAN = 1,
    ZMCLI_BUS_LIN = 2,
};

#pragma pack(push, 1)
struct ZMCLI_LinResult {
    ZM_DataTypeDef frame;
    uint32_t status;    // library status of a failed step
    uint32_t outcome;   // ZMCLI_LinOutcome
    uint32_t has_frame; // 1 when `frame` holds the received record
};
#pragma pack(pop)
static_assert(sizeof(ZMCLI_LinResult) == 108, "lin result");

struct ZMCLI_LinTransferStats {
    uint32_t sent;
    uint32_t completed;
    uint32_t received;
    uint32_t unexpected;
    uint32_t errors;
    ZMCLI_LinResult* results; // optional
    uint32_t result_count;
    uint32_t result_capacity;
    uint32_t stopped; // 1 when the `running` flag ended the series before its end
};

// Receiver used instead of ZM_Read (the daemon's broker owns the read path):
// <0 read failure (*status set), 0 nothing yet, >0 a record was placed in rec.
typedef int (*ZMCLI_LinReceiver)(void* context, ZM_DataTypeDef* rec, int32_t remaining_ms, uint32_t* status);

int zmcli_parse_lin_mode(const char* text, uint16_t default_mode, uint16_t* out);
int zmcli_parse_lin_tres(const char* text, uint16_t mode, uint16_t* out);
int zmcli_parse_lin_voltage(const char* text, uint16_t mode, uint16_t* out);
int zmcli_parse_lin_version(const char* text, uint8_t* out);
int zmcli_parse_lin_checksum(const char* text, uint8_t id, uint8_t* out);
int zmcli_parse_lin_operation(const char* text, int32_t* out);
int zmcli_parse_lin_bitrate(const char* text, uint16_t* out);

// bus text "can", "lin", "auto", empty or nullptr; out ZMCLI_BUS_CAN/LIN.
int zmcli_bus_from_channel(const ZM_ChannelInfoTypeDef* info, const char* bus, int32_t* out);

uint8_t zmcli_lin_pid(uint8_t id);
uint8_t zmcli_lin_checksum(const uint8_t* data, int length, uint8_t id, uint8_t model);
uint8_t zmcli_init_lin_message(ZM_LinMessageTypeDef* msg, uint8_t id, const uint8_t* data, int length, int publish,
                               uint8_t model);

// LIN slave response task: type 1, respond flag (plus enhanced), the data
// length, `rounds`, identifier and data checksum at bytes 12/13, data at 64.
// Returns the checksum.
uint8_t zmcli_init_lin_response_task(ZM_TxTaskTypeDef* task, uint8_t id, const uint8_t* data, int length,
                                     uint8_t model, uint16_t rounds);
// Primes a slave channel with the responses of every enabled task in use (a
// publishing LIN record each, no timeout), then gives the device 50 ms.
// Returns 0 or the last failing status.
uint32_t zmcli_prime_lin_response_tasks(ZM_ChannelHandle handle, const ZM_TxTaskTypeDef* tasks, int count);
ZM_ChannelHandle zmcli_open_lin_channel_info(const ZM_ChannelInfoTypeDef* info, uint16_t bitrate, uint16_t mode,
                                             uint16_t tres, uint16_t voltage, uint8_t version, uint8_t checksum);
ZM_ChannelHandle zmcli_open_lin_channel_ex(const char* selector, const char* bitrate, uint16_t mode, uint16_t tres,
                                           uint16_t voltage, uint8_t version, uint8_t checksum,
                                           ZM_ChannelInfoTypeDef* out_info);

// `running` (optional): once it reads 0 the series ends at the next step (no
// further frame, the cycle pause and a response wait cut short); the frame
// whose response was still awaited keeps outcome "none" and counts as sent;
// stats->stopped tells.
int zmcli_lin_transfer(ZM_ChannelHandle handle, ZM_NotificationHandle event, int32_t operation, uint8_t id,
                       const uint8_t* data, int length, uint8_t model, int count, int cycle_ms, int timeout_ms,
                       ZMCLI_LinTransferStats* stats, const std::atomic<int>* running = nullptr);
int zmcli_lin_transfer_with_receiver(ZM_ChannelHandle handle, ZM_NotificationHandle event, int32_t operation,
                                     uint8_t id, const uint8_t* data, int length, uint8_t model, int count,
                                     int cycle_ms, int timeout_ms, ZMCLI_LinTransferStats* stats,
                                     ZMCLI_LinReceiver receiver, void* context,
                                     const std::atomic<int>* running = nullptr);

// Classifies a received transmit event of a master-read or sync-break.
uint32_t zmcli_lin_classify(int32_t operation, const ZM_LinMessageTypeDef* rx, int requested_length);

const char* zmcli_lin_operation_name(int32_t operation);
const char* zmcli_lin_outcome_name(uint32_t outcome);
const char* zmcli_lin_mode_name(uint16_t mode);
const char* zmcli_lin_version_name(uint8_t version);
const char* zmcli_lin_checksum_name(uint8_t model);
