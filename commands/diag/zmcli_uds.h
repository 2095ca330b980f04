// The ISO 14229 (UDS) client as it runs standalone: the service database
// that names requests, the diagnostic endpoint, request resolution and the
// suppress-positive-response rule, response-pending handling, and the
// commands uds request, discover, load, save, list, dtc and present send.
// The daemon's UDS session reuses the resolution, suppression and DTC
// request builders: they touch no process state besides what is passed in
// (and the database, which is the process's own).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/isotp/zmcli_isotp_transport.h"

// ---- service database ----------------------------------------------------------

#define ZMCLI_UDS_MAX_SERVICES 64
#define ZMCLI_UDS_MAX_FUNCTIONS 32
#define ZMCLI_UDS_MAX_REQUESTS 16
#define ZMCLI_UDS_MAX_ARGS 8
#define ZMCLI_UDS_MAX_REQUEST_COUNT 256
#define ZMCLI_UDS_NAME_SIZE 128
#define ZMCLI_UDS_DESCRIPTION_SIZE 256
#define ZMCLI_UDS_VALUE_SIZE 16
// What one ISO-TP message (and so one request) carries at most.
#define ZMCLI_UDS_MAX_REQUEST_BYTES 4095

struct ZMCLI_UdsArg {
    char name[ZMCLI_UDS_NAME_SIZE];
    char value[ZMCLI_UDS_VALUE_SIZE]; // hex text
};

struct ZMCLI_UdsRequestDef {
    char name[ZMCLI_UDS_NAME_SIZE];
    ZMCLI_UdsArg args[ZMCLI_UDS_MAX_ARGS];
    int arg_count;
};

struct ZMCLI_UdsFunction {
    char name[ZMCLI_UDS_NAME_SIZE];
    ZMCLI_UdsRequestDef requests[ZMCLI_UDS_MAX_REQUESTS];
    int request_count;
};

struct ZMCLI_UdsService {
    uint8_t id;
    char name[ZMCLI_UDS_NAME_SIZE];
    char description[ZMCLI_UDS_DESCRIPTION_SIZE];
    ZMCLI_UdsFunction functions[ZMCLI_UDS_MAX_FUNCTIONS];
    int function_count;
};

struct ZMCLI_UdsDatabase {
    ZMCLI_UdsService services[ZMCLI_UDS_MAX_SERVICES];
    int service_count;
    int request_count; // requests read, stops at 256
};

// About 40 MB of capacity in zero-fill memory: only pages a load writes
// cost anything, and clearing resets counts, not memory.
extern ZMCLI_UdsDatabase g_uds_db;
extern int g_uds_db_loaded;

// 0 on success, -1 when the file cannot be read or has no <services>.
int load_uds_xml(const char* path);
// Loads the resource res/uds.xml when nothing is loaded; 0 when loaded.
int ensure_uds_loaded();
// A function name (exact, then ignoring case) followed by parameter words:
// the service byte, then the words as hex lists, or without words the
// argument values of the function's first request. Length or -1.
int zmcli_uds_lookup_function(const char* name, const char* const* params, int count, uint8_t* out, int capacity);
// One word: a hex list, else a request name (equal or substring), else a
// function name (exact). Length or -1.
int zmcli_uds_lookup_word(const char* word, uint8_t* out, int capacity);
// An argument value's bytes: none for empty, blank-led, "auto" or non-hex
// values. Returns the bytes added.
int zmcli_uds_arg_value_bytes(const char* value, uint8_t* out, int capacity);

int zmcli_uds_load(int argc, char** argv);
int zmcli_uds_save(int argc, char** argv);
int zmcli_uds_list(int argc, char** argv);

// ---- endpoint and requests -----------------------------------------------------

struct ZMCLI_UdsSession {
    char channel[32];
    uint32_t request_id;  // 0 = unset
    uint32_t response_id; // 0 = unset
    uint8_t fd;
    uint8_t padding_enable;
    uint8_t padding_byte;
    uint8_t configured;
};

extern ZMCLI_UdsSession g_uds_session;

// Copies --channel, --request-id, --response-id and --flags into session.
// An identifier that does not parse is refused naming its option (-1).
int zmcli_uds_session_apply(ZMCLI_UdsSession* session, int argc, char** argv);
int apply_uds_session_cli_overrides(int argc, char** argv);
// Prints the first missing endpoint part and returns 1; 0 when complete.
int zmcli_uds_session_require(ZMCLI_UdsSession* session);
int require_uds_session();
// The ISO-TP configuration every standalone UDS command uses.
void zmcli_uds_build_isotp_config(const ZMCLI_UdsSession* session, ZM_IsotpConfigTypeDef* config);

// Channel and direct-mode link of a standalone UDS command. open() prints
// "Failed to open channel %s" or "Failed to initialize software ISO-TP
// transport"; the destructor closes whatever was opened.
struct ZMCLI_UdsStandaloneLink {
    ZM_ChannelHandle channel = nullptr;
    ZMCLI_IsotpLink link{};
    bool open_link = false;
    ZM_IsotpConfigTypeDef cfg{};

    bool open(const ZMCLI_UdsSession& session, const char* name);
    ~ZMCLI_UdsStandaloneLink();
};

#define ZMCLI_UDS_RESOLVE_FAILED (-1)
#define ZMCLI_UDS_RESOLVE_TOO_LONG (-2)
// Request bytes from the first word and the further words (raw hex joined
// whole, a function or request name from the database). Length, -1 when
// nothing resolves, -2 when the request does not fit capacity (nothing is
// cut).
int zmcli_uds_resolve_request(const char* first, const char* const* rest, int rest_count, uint8_t* out, int capacity);
// Applies a requested suppress-positive-response bit and reports whether
// the request is suppressed. 0, or -1 with the reason in error.
int zmcli_uds_prepare_suppression(uint8_t* request, int length, int requested, int* suppressed, char* error,
                                  size_t error_size);
// Receives the final answer to a request of service sid, skipping
// response-pending answers (7F sid 78): at most 30 reads within 30 s, each
// read with timeout_ms. *length: capacity in, final answer length out (0
// when none came). *pending (optional): the response-pending answers seen.
// An ECU still busy when the reads or the time run out, or silent after a
// response-pending answer, gives ZM_ERROR_BUSTIMEOUT with *length 0 and
// *pending > 0: a timeout of the pending sequence, never a negative answer.
ZM_StatusTypeDef zmcli_uds_receive_final(ZMCLI_IsotpLink* link, uint8_t sid, uint8_t* buffer, size_t* length,
                                         int32_t timeout_ms, int* pending = nullptr);
// The same with the fixed 5000 ms per read.
ZM_StatusTypeDef read_isotp_with_pending(ZMCLI_IsotpLink* link, uint8_t sid, uint8_t* buffer, size_t* length);
// "ECU still busy after N response-pending answers".
void zmcli_uds_pending_text(int pending, char* out, size_t size);

int zmcli_uds_request(int argc, char** argv);
int zmcli_uds_discover(int argc, char** argv);

// ---- DTC services and TesterPresent --------------------------------------------

#define ZMCLI_UDS_DTC_CLEAR 0x14FD

struct ZMCLI_UdsDtcRequest {
    int action;
    uint32_t dtc;
    uint8_t record;
    uint32_t group;
    int32_t timeout_ms;
    uint8_t request[8];
    int request_length;
};

int zmcli_uds_dtc_action_from_text(const char* word);
const char* zmcli_uds_dtc_action_name(int action);
// 0, or -1 for empty text, a sign, trailing characters or a value above max.
int zmcli_uds_parse_number(const char* text, uint32_t max, int hex_default, uint32_t* out);
int zmcli_uds_dtc_build_request(int action, uint8_t mask, uint32_t dtc, int dtc_given, uint8_t record,
                                int record_given, uint32_t group, uint8_t* out, int capacity, char* error,
                                size_t error_size);
// Parses a uds dtc command line (optional action word, then options); prints
// the error and returns -1, else 0.
int zmcli_uds_dtc_parse(int argc, char** argv, ZMCLI_UdsDtcRequest* out);
int zmcli_uds_dtc_validate(int argc, char** argv);
// "testFailed|confirmed", or "none".
void zmcli_uds_dtc_status_flags(uint8_t status, char* out, size_t size);

int zmcli_uds_dtc(int argc, char** argv);
int zmcli_uds_present(int argc, char** argv);

// ---- SecurityAccess and download -----------------------------------------------

// A --level value: automatic base, 0x01..0x7D (the send-key sub-function,
// (level | 1) + 1, must stay below the suppress bit). 0 or -1.
int zmcli_uds_parse_level(const char* text, uint32_t* level);

// A RequestDownload request: 34 00 alf address length (big-endian in the
// alf's byte counts). Length, or -1 with the reason in error: nibbles
// outside 1..4, or an address or length wider than its field (never cut).
int zmcli_uds_build_request_download(uint8_t alf, uint32_t address, uint32_t length, uint8_t* out, int capacity,
                                     char* error, size_t error_size);

// Data bytes per TransferData block from a positive RequestDownload answer
// (74 lfi maxBlock...) and the --maxblock override (0 = none). 0, or -1 when
// the maximum block length is below 3 ("ECU maxBlock too small"). At most
// ZMCLI_UDS_MAX_TRANSFER_DATA: the request also carries 36 and the counter.
#define ZMCLI_UDS_MAX_TRANSFER_DATA (ZMCLI_UDS_MAX_REQUEST_BYTES - 2)
int zmcli_uds_block_data_length(const uint8_t* answer, size_t length, uint32_t maxblock_override,
                                uint32_t* data_per_block);

// done * 100 / total in 64 bits (0 for an empty total).
int zmcli_uds_percent(uint64_t done, uint64_t total);

int zmcli_uds_unlock(int argc, char** argv);
int zmcli_uds_download(int argc, char** argv);
