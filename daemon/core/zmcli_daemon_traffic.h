// The daemon's traffic commands: message send, message recv, isotp send and
// isotp recv on the channels it holds open, reading through the receive
// broker. None of them holds the command lock across more than one bus
// exchange: they take it briefly for the slot table and then work on a slot
// lease, whose writes are serialised by the slot's own I/O lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/bus/zmcli_lin.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "engines/isotp/zmcli_isotp_transport.h"
#include "zmapi/zmapi.h"

// ---- message send -----------------------------------------------------------
//
// Every front end (the `message send` command over IPC, the Web routes, the
// services to come) sends through daemon_message_send: a request of values
// in, a result of values out, one set of checks with one set of texts.
// Texts the frame rules read as they are (selector, frame type, flag words,
// LIN checksum model, database) stay texts; unset means not given.
struct DaemonMessageSendRequest {
    std::optional<std::string> channel;  // selector; "" stands for slot 0
    bool id_given = false;               // without it: 0x123 on CAN, refused on LIN
    uint32_t id = 0;
    // With signals: the database message to encode them for (a name, or an
    // identifier text); the encoder then gives the identifier, the payload
    // and the frame flags. Ignored without signals.
    std::optional<std::string> message;
    std::optional<std::string> database;
    std::vector<std::string> signal_names;
    std::vector<double> signal_values;
    std::vector<uint8_t> payload;  // at most 64 bytes; none: eight zero bytes on CAN
    std::optional<std::string> type;
    std::optional<std::string> flags;
    std::optional<std::string> checksum;
    bool dlc_given = false;
    long dlc = -1;
    long count = 1;
    long cycle_ms = 0;
    long timeout_ms = 100;
    // The broker cursor a LIN master-read or sync-break reads its responses
    // through (named so the consumer list says who reads).
    std::string lin_cursor = "lin-transaction";
};

enum class DaemonSendOutcome {
    Sent,         // every frame went out; LIN: every exchange ended without error
    Refused,      // a check failed before anything was sent
    NotOpen,      // the selector names no channel the daemon holds
    Stopped,      // the daemon is stopping: a CAN series ended early
    Interrupted,  // the client hung up during a CAN series
    WriteFailed,  // a CAN write failed (zmapi_status)
    LinErrors,    // LIN exchanges ran, some with errors or cut short (lin_totals)
};

// Which check refused a request (outcome Refused), for callers that answer
// with a code of their own rather than the text.
enum class DaemonSendRefusal {
    None,
    Bounds,       // a value outside the command's bounds, or signals that do not encode
    CanFrame,     // no CAN frame can be built: type, remote payload, FD on a classic port
    LinRequest,   // LIN type, identifier, master mode, count, DLC or checksum model
    LinPayload,   // a payload with master-read or sync-break
    LinBroker,    // the slot has no broker row to read LIN responses from
    OutOfMemory,
};

struct DaemonMessageSendResult {
    DaemonSendOutcome outcome = DaemonSendOutcome::Refused;
    DaemonSendRefusal refusal = DaemonSendRefusal::None;
    // Why, without "ERROR: " or a newline: for every outcome but Sent (for
    // LinErrors only when the series was cut short).
    std::string error;
    bool lin = false;
    int channel = -1;   // the number the selector gave
    uint32_t id = 0;
    long requested = 0;
    long sent = 0;      // frames (CAN) or exchanges (LIN) sent
    uint32_t zmapi_status = 0;
    int32_t lin_operation = 0;
    ZMCLI_LinTransferStats lin_totals{};        // results pointer unused
    std::vector<ZMCLI_LinResult> lin_results;  // master-read, sync-break: lin_totals.result_count entries
};

// The checks that need no channel: signal encoding, payload size, DLC cover
// and time bounds, in the order the command has always made them. 0, or -1
// with the text in *error.
int daemon_message_send_check(const DaemonMessageSendRequest& request, std::string* error);
// Checks, takes the command lock (unless locked: the caller holds it) only to
// choose the slot, then sends one frame or exchange at a time under the
// slot's own I/O lock. No formatting. 0 when the outcome is Sent, else -1.
int daemon_message_send(const DaemonMessageSendRequest& request, bool locked, DaemonMessageSendResult* result);
// The daemon's reply to `message send` for a result (text, or JSON with
// --format=json), newline-terminated; a client reading a streamed reply gets
// the interrupted form it prints on its standard error.
void daemon_message_send_reply(const DaemonMessageSendResult& result, bool json, std::string* out);

// Handlers. locked: the caller already holds the command lock (the main
// loop); otherwise (a concurrent thread) the handler takes it only for its
// slot-table work. Each writes a NUL-terminated reply.
// message send: the words read into a DaemonMessageSendRequest, then
// daemon_message_send and daemon_message_send_reply.
void daemon_message_send_command(const std::vector<std::string>& args, bool json, bool locked, char* reply,
                                 std::size_t capacity);
void daemon_message_recv_command(const std::vector<std::string>& args, bool locked, char* reply,
                                 std::size_t capacity);
// false when the action is not one of send/recv on an open slot: the
// command then continues as unknown (the front end runs it standalone).
bool daemon_isotp_command(const std::vector<std::string>& args, bool locked, char* reply, std::size_t capacity);

// LIN receiver over a broker cursor (context: ZMCLI_RxCursor*), for
// zmcli_lin_transfer_with_receiver.
int daemon_lin_broker_receive(void* context, ZM_DataTypeDef* rec, int32_t remaining_ms, uint32_t* status);
void daemon_setup_isotp(ZM_IsotpConfigTypeDef* config, uint32_t request_id, uint32_t response_id, int fd,
                        int padding_given, uint8_t padding);
void daemon_close_rx_cursors(ZMCLI_RxCursor* cursors, int count);


// The client connection of the request served on this thread (-1: none).
// Long commands poll it and end when the client has hung up.
void daemon_set_request_client(int fd);
// The request served on this thread asked for a streamed reply: its command
// may write output (and keepalives) to the client before the final reply.
// Only for requests served off the main loop, after daemon_set_request_client.
void daemon_set_request_stream(bool on);
bool daemon_request_client_gone();

// A channel a capture opened for itself is closed when its last capture
// ends; one the user opens explicitly (command lock held) stays.
void daemon_recv_keep_open(int slot);

// Traffic threads in flight (sends and ISO-TP transfers running off the
// main loop); the daemon waits for them on its way out.
int daemon_traffic_active();
// Set when the daemon stops: series and transfers end at their next frame.
void daemon_traffic_stop_all();
void daemon_traffic_reset();
