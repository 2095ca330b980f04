// The standalone isotp commands: send one payload, receive one payload, and
// a small ECU that answers requests from a rules file. Each opens its channel
// itself and runs a direct-mode ISO-TP link on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int zmcli_isotp_send(int argc, char** argv);
int zmcli_isotp_recv(int argc, char** argv);
int zmcli_isotp_ecu_sim(int argc, char** argv);

// The options of isotp send, recv and ecu-sim, read and checked the same way
// by the standalone commands and the daemon: the identifier, payload and
// flag rules of the message commands, every refusal before a channel opens.
enum : int { ZMCLI_ISOTP_CMD_SEND = 0, ZMCLI_ISOTP_CMD_RECV = 1, ZMCLI_ISOTP_CMD_ECU_SIM = 2 };
// A classic first frame carries a 12-bit length.
inline constexpr int ZMCLI_ISOTP_MAX_PAYLOAD = 4095;
struct ZMCLI_IsotpArgs {
    const char* channel = nullptr;
    uint32_t reqid = 0x7E0;
    uint32_t respid = 0x7E8;
    bool fd = false;              // --flags holds fdf
    bool padding = false;         // --padding given
    uint8_t padding_byte = 0xCC;
    long timeout = 0;             // ms; the command's default when not given
    std::vector<uint8_t> data;    // send
    const char* responses = nullptr;  // ecu-sim
    long count = 0;               // ecu-sim: 0 = no limit
};
// require_ids: --reqid and --respid must be given (the standalone commands;
// the daemon defaults them to 0x7E0 / 0x7E8). 0, or -1 with the message
// (no "ERROR:" prefix) in *error.
int zmcli_isotp_parse_args(int command, int argc, char** argv, bool require_ids, ZMCLI_IsotpArgs* args,
                           std::string* error);

// --reqid / --respid text (also --req-id / --resp-id): "0x" hex, hex when a
// letter A-F appears, else decimal (values below 2048 print a note). Returns
// 0, or -1 after printing the error: text that is not a whole identifier and
// anything above 0x1FFFFFFF is refused, never truncated or stored as a
// default.
int zmcli_isotp_parse_identifier(const char* option, const char* text, uint32_t* out);

// One request/response rule of an ecu-sim responses file.
struct ZMCLI_IsotpRule {
    bool wildcard;
    uint8_t request[64];
    int request_length;
    uint8_t response[256];
    int response_length;
};

// Reads at most `capacity` rules from a regular file. Returns the number
// read, or -1 with the message in *error: the file cannot be opened, or it is
// a FIFO, a device or a directory (refused before anything is read).
int zmcli_isotp_load_rules(const char* path, ZMCLI_IsotpRule* rules, int capacity, std::string* error);
// The first rule, in file order, that is a wildcard or equals the request;
// nullptr when none does.
const ZMCLI_IsotpRule* zmcli_isotp_match_rule(const ZMCLI_IsotpRule* rules, int count, const uint8_t* request,
                                              size_t length);
