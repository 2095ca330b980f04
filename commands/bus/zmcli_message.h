// message send and message recv as standalone commands, and the CAN and LIN
// record formats they print.
#pragma once

#include "base/zmcli.h"
#include "zmapi/zmapi.h"

#include <cstdint>
#include <string>

int zmcli_message_send(int argc, char** argv);
int zmcli_message_recv(int argc, char** argv);

// Relative record time: the first record after a reset is time 0; later ones
// are their device-time distance from it (signed 32-bit µs, clamped at 0).
void zmcli_record_time_reset();
double zmcli_record_time(uint32_t timestamp);

// One LIN record in a format (text and csv end with a newline; the JSON
// object has none). `time` in seconds.
void zmcli_format_lin_record(std::string& out, const ZM_DataTypeDef& rec, ZMCLI_OutputFormat format, double time);
// One CAN record; `decoded` is the decoder's JSON text or nullptr.
void zmcli_format_can_record(std::string& out, const ZM_DataTypeDef& rec, ZMCLI_OutputFormat format, double time,
                             const char* decoded);
