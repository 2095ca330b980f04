// The standalone isotp commands: send one payload, receive one payload, and
// a small ECU that answers requests from a rules file. Each opens its channel
// itself and runs a direct-mode ISO-TP link on it.
#pragma once

#include <cstddef>
#include <cstdint>

int zmcli_isotp_send(int argc, char** argv);
int zmcli_isotp_recv(int argc, char** argv);
int zmcli_isotp_ecu_sim(int argc, char** argv);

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

// Reads at most `capacity` rules. Returns the number read, or -1 when the
// file cannot be opened.
int zmcli_isotp_load_rules(const char* path, ZMCLI_IsotpRule* rules, int capacity);
// The first rule, in file order, that is a wildcard or equals the request;
// nullptr when none does.
const ZMCLI_IsotpRule* zmcli_isotp_match_rule(const ZMCLI_IsotpRule* rules, int count, const uint8_t* request,
                                              size_t length);
