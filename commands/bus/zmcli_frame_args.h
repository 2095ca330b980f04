// The CAN frame arguments of `message send` (and of every daemon command that
// takes an identifier, a payload or flag words): one parser for the
// standalone command and the daemon, so both refuse the same texts with the
// same words. Failures return -1 with the message in *error (no "ERROR:"
// prefix, no newline).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zmapi/zmapi.h"

// Flag words of --flags, joined by "+".
enum : uint32_t {
    ZMCLI_FRAME_IDE = 1,
    ZMCLI_FRAME_RTR = 2,
    ZMCLI_FRAME_BRS = 4,
    ZMCLI_FRAME_FDF = 8,
    ZMCLI_FRAME_ESI = 16,
};

// Every time value (timeout, cycle) is bounded: a wait whose end a user
// cannot see is never the result of a typo.
inline constexpr long ZMCLI_FRAME_MAX_TIME_MS = 60000;
inline constexpr int ZMCLI_FRAME_MAX_SIGNALS = 32;

// Identifier text: "0x" hex; hex when a letter A-F appears; else decimal (a
// decimal value below 2048 writes a note naming the option on stderr).
// -1 for anything else and for values above 0x1FFFFFFF (never truncated).
long zmcli_parse_message_id(const char* text);

// Hex payload: tokens separated by whitespace, ",", "-" or ":"; a token is one
// or two hex digits, or an even run of them ("0102" = 01 02). Returns the
// number of bytes (all of them, even past capacity; at most capacity stored),
// or -1 with the offending token in *bad.
int zmcli_parse_data(const char* text, uint8_t* out, int capacity, std::string* bad);

// Flag words ide, rtr, brs, fdf, esi joined by "+". 0, or -1 with the first
// unknown word in *bad.
int zmcli_parse_flags(const char* text, uint32_t* flags, std::string* bad);

// --data of a frame: at most 64 bytes, at least one.
int zmcli_frame_parse_payload(const char* text, uint8_t out[64], int* length, std::string* error);
// --message/--id as a CAN identifier.
int zmcli_frame_parse_id(const char* text, uint32_t* id, std::string* error);
// A whole decimal number for --<option>.
int zmcli_frame_parse_decimal(const char* option, const char* text, long* out, std::string* error);
// --<option> as milliseconds 0..60000.
int zmcli_frame_check_time(const char* option, long value, std::string* error);
// --dlc (when given) must cover the payload.
int zmcli_frame_check_dlc_covers(long dlc, int length, std::string* error);

// message recv: --count a whole number from 0 (0: no count), --duration whole
// seconds from 0 (0: no duration) to this bound. The same in the daemon.
inline constexpr long ZMCLI_RECV_MAX_DURATION_S = 86400;
// Either text may be null (left as it is in *count / *duration).
int zmcli_recv_parse_limits(const char* count_text, const char* duration_text, long* count, long* duration,
                            std::string* error);

// --signal=name=value texts, in order, at most 32 kept.
int zmcli_frame_parse_signals(const std::vector<const char*>& texts, std::vector<std::string>* names,
                              std::vector<double>* values, std::string* error);
// Encodes the signals of a DBC message (a name, or an identifier text as a
// fallback). On success: payload (64 bytes), length, identifier and the
// encoder's flag bits.
int zmcli_frame_encode_signals(const char* message, const char* database, const std::vector<std::string>& names,
                               const std::vector<double>& values, uint8_t payload[64], int* length, uint32_t* id,
                               uint32_t* flags, std::string* error);

// What a CAN frame is built from.
struct ZMCLI_CanFrameRequest {
    uint32_t id;
    const uint8_t* payload;  // 64 bytes
    int length;
    const char* type;        // "data", "remote" or null
    const char* flags;       // --flags text or null
    uint32_t encoder_flags;  // used when no --flags was given and have_encoder_flags
    bool have_encoder_flags;
    bool dlc_given;
    long dlc;
    bool channel_fd;         // the channel can send CAN FD frames
    const char* channel;     // for the message about a classic-only channel
};

// Applies the frame rules (type, remote frames, flag words, FD by length,
// bit-rate switch, DLC) and fills the message to write.
int zmcli_can_frame_build(const ZMCLI_CanFrameRequest& req, ZM_CanMessageTypeDef* msg, std::string* error);
