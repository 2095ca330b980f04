// Channel and device selectors ("10356/0", "ABCDEF123456/1", "2", "CAN-A"),
// their matching against the library's enumeration, the CAN bit-rate text
// grammar and the helper that opens a CAN channel for a standalone command.
// The daemon parses and matches with the same functions, so a selector names
// the same channel in both modes.
#pragma once

#include "zmapi/zmapi.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum : int32_t {
    ZMCLI_SPEC_INDEX = 0, // enumeration index or channel name
    ZMCLI_SPEC_SN = 1,
    ZMCLI_SPEC_UID = 2,
};

// Parsed channel selector; zero it before parsing.
struct ZMCLI_ChannelSpec {
    int32_t kind;
    char id[32];   // serial or UID text; channel name; empty for an index
    int32_t port;  // 0..7 for SN/UID, -1 for an index, 0 for a name
    int32_t index; // index; -1 for a name; 0 otherwise
};

struct ZMCLI_DeviceSpec {
    int32_t kind; // ZMCLI_SPEC_SN or ZMCLI_SPEC_UID
    char id[32];
    int32_t port; // -1 when no port was given
};

// Identity texts of an entry: printable serial bytes as they are, otherwise
// upper-case hex; the UID as 12 characters, empty when all zero, else 24 hex
// digits. Buffers: 33 bytes for the serial, 25 for the UID.
void zmcli_sn_text(const ZM_ChannelInfoTypeDef* info, char out[33]);
void zmcli_uid_text(const ZM_ChannelInfoTypeDef* info, char out[25]);

int zmcli_parse_channel_spec(const char* text, ZMCLI_ChannelSpec* out);
// Number of selectors parsed (0 for empty text), -1 when any element is invalid.
int zmcli_parse_channel_list_ex(const char* text, ZMCLI_ChannelSpec* out, int capacity);
const ZM_ChannelInfoTypeDef* zmcli_resolve_channel(const ZM_ChannelInfoTypeDef* entries, int count,
                                                   const ZMCLI_ChannelSpec* spec);

int zmcli_parse_device_spec(const char* text, ZMCLI_DeviceSpec* out);
// 0 with the entry copied out, -1 no match, -2 a serial shared by two devices.
int zmcli_resolve_device(const ZM_ChannelInfoTypeDef* entries, int count, const ZMCLI_DeviceSpec* spec,
                         ZM_ChannelInfoTypeDef* out);

// "500/2000", "1M/5M", "250k", "500000"... Notes about reinterpreted values
// go to stderr.
int zmcli_parse_bitrate_pair(const char* text, ZM_BitrateTypeDef* out);

// Opens a CAN channel by selector and installs an accept-all receive filter.
// nullptr after printing the reason on stderr. termination 0 means 120.
ZM_ChannelHandle zmcli_open_can_channel_ex(const char* selector, const char* bitrate, uint16_t mode,
                                           uint16_t termination, ZM_ChannelInfoTypeDef* out_info);

// Why a standalone open of `selector` failed, on stderr. A device in use is
// explained: held by this user's daemon (with what to do), or by another
// process.
void zmcli_report_open_failure(const char* selector, const ZM_ChannelInfoTypeDef* entry, uint32_t status);

// No enumerated channel matches `selector`, on stderr; without a daemon of
// this user it says that devices held by other processes are not listed.
void zmcli_report_no_channel(const char* selector, int enumerated);
// Only the part of it that says devices of other processes are not listed.
void zmcli_report_unlisted_devices();

// Device statistics control request (0xF4); 0 when it fails.
uint32_t zmcli_get_device_stat(ZM_ChannelHandle handle, uint16_t value, uint16_t index);

// Enumerates with room for 32 entries; the library status.
uint32_t zmcli_enumerate32(ZM_ChannelInfoTypeDef entries[32], int32_t* count);

// Hex bytes of one or two digits separated by whitespace, ",", "-" or ":";
// stops at the first other character; at most `capacity` bytes kept.
int zmcli_parse_hex_bytes(const char* text, uint8_t* out, int capacity);

// CAN identifier text: "0x" hex; hex when a letter A-F appears; else decimal
// (a decimal value below 2048 prints the note naming `option`). 0 or -1 for
// text that is not a whole non-negative number or exceeds 0x1FFFFFFF.
int zmcli_parse_can_id_text(const char* text, const char* option, uint32_t* out);

// Smallest DLC code whose byte count covers `length` (0..64).
uint8_t zmcli_dlc_from_length(int length);

// JSON string escape (without quotes) and CSV field quoting for texts that
// come from devices or users.
void zmcli_append_json_text(std::string& out, const char* text);
void zmcli_append_csv_text(std::string& out, const char* text);
