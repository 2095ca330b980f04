// The daemon's traffic commands: message send, message recv, isotp send and
// isotp recv on the channels it holds open, reading through the receive
// broker. None of them holds the command lock across more than one bus
// exchange: they take it briefly for the slot table and then work on a slot
// lease, whose writes are serialised by the slot's own I/O lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engines/broker/zmcli_rx_broker.h"
#include "engines/isotp/zmcli_isotp_transport.h"
#include "zmapi/zmapi.h"

// Handlers. locked: the caller already holds the command lock (the main
// loop); otherwise (a concurrent thread) the handler takes it only for its
// slot-table work. Each writes a NUL-terminated reply.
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
