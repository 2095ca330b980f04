// DBC signal codec: raw bit extraction and insertion (Intel and Motorola, up
// to 64 bits over 64-byte payloads), raw/physical conversion, multiplexing,
// message lookup, and the per-process cache of parsed DBC files used by the
// dbc commands, message send/recv, the daemon and the signal service.
#pragma once

#include "engines/db/message.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Return codes of the library-style functions.
enum {
    ZMCLI_DBC_OK = 0,
    ZMCLI_DBC_ERR_DATABASE = -1, // database not resolved or not parsed
    ZMCLI_DBC_ERR_MESSAGE = -2,  // message not found
    ZMCLI_DBC_ERR_RANGE = -3,    // a value or the output does not fit
    ZMCLI_DBC_ERR_SIGNAL = -4,   // the message has no signal of a given name
};

// Parsed files kept at once; the least recently used goes first.
constexpr std::size_t kDbcCacheCapacity = 8;

struct DbcLoadedFile {
    std::string path;
    std::vector<zmdb::Message> messages;
};

// Raw value of a signal. `start_bit` is the Intel start bit (unused for
// Motorola signals), `be_start_bit` the DBC start bit of a Motorola signal.
// 0 for null data, a length outside 1..64 or a data length above 64; bits in
// bytes at or beyond `data_len` read as 0.
uint64_t zmcli_dbc_extract_raw(const uint8_t* data, std::size_t data_len, uint32_t start_bit, uint32_t length,
                               zmdb::ByteOrder order, uint32_t be_start_bit);

// offset + factor * raw. Signed signals are sign-extended from `length` bits;
// unsigned values are taken as unsigned (so a 64-bit unsigned raw value with
// bit 63 set stays positive).
double zmcli_dbc_raw_to_physical(uint64_t raw, double factor, double offset, int is_signed, uint32_t length);

// Writes the low `length` bits of `raw` with the same bit mapping as
// extraction; bytes at or beyond `buf_len` are left alone. Returns the
// number of bits written.
int insert_signal_raw(uint8_t* buf, std::size_t buf_len, uint32_t start_bit, uint32_t length, zmdb::ByteOrder order,
                      uint32_t be_start_bit, uint64_t raw);

// Physical value to the raw bits of `signal`, rounded half away from zero.
// Refuses (false, reason in `error`) NaN, infinities, a zero or non-finite
// factor and values whose raw value the signal's bits cannot hold (signed or
// unsigned over its length): they are never wrapped. The file's [min|max]
// is not checked.
bool zmcli_dbc_physical_to_raw(const zmdb::Signal& signal, double physical, uint64_t* raw, char* error,
                               std::size_t error_size);

// By identifier (0x.. hexadecimal; hexadecimal when a letter A-F appears;
// decimal otherwise, with a note on stderr below 2048), else by exact name.
const zmdb::Message* find_message(const DbcLoadedFile& file, const char* selector);

// Plain signals and the multiplexor are always present; a multiplexed one
// when the multiplexor's raw value equals its multiplexed value.
bool signal_is_active(const zmdb::Message& message, const zmdb::Signal& signal, const uint8_t* data,
                      std::size_t length);

struct DbcDecodedSignal {
    const zmdb::Signal* signal;
    uint64_t raw; // before sign extension
    double physical;
};

// Every present signal of `message`, in file order. `data` may be shorter
// than the message: missing bytes read as 0.
void zmcli_dbc_decode_message(const zmdb::Message& message, const uint8_t* data, std::size_t length,
                              std::vector<DbcDecodedSignal>& out);

// Where a database selector leads. Files only until a registry is wired in
// with zmcli_dbc_set_resolver; the signature is the registry's for type
// "dbc". Returns 0 on success, else -1 with the reason in `error`: not
// found, a dangling link, a directory, a FIFO or other special file, an
// unreadable file, a file without the .dbc extension.
typedef int (*ZMCLI_DbcResolver)(const char* selector, char* path, std::size_t path_size, char* name,
                                 std::size_t name_size, char* error, std::size_t error_size);
void zmcli_dbc_set_resolver(ZMCLI_DbcResolver resolver);
int zmcli_dbc_resolve_file(const char* selector, char* path, std::size_t path_size, char* name, std::size_t name_size,
                           char* error, std::size_t error_size);

// Cached parse of the selected database; nullptr with the reason in `error`
// (256 bytes). Lines the parser skipped are printed as warnings when the
// file is parsed. A file whose size, modification time or inode changed is
// parsed again (checked at most every 100 ms per selector). The handle keeps
// its parse alive through reloads and evictions. Callers that decode later
// (message recv) call this first so that a database that cannot be read
// fails before any capture.
std::shared_ptr<const DbcLoadedFile> resolve_dbc(const char* selector, char* error);
// Parses the cache has made in this process.
std::size_t zmcli_dbc_cache_parse_count();
// How long a resolved selector is trusted before the check (ms); 0 checks
// on every use, negative never checks again.
void zmcli_dbc_cache_set_check_interval_ms(int ms);

// Encodes the named signals into a cleared 64-byte `payload`; `length` gets
// the message's length (8 when its dlc is 0). A name the message lacks gives
// ZMCLI_DBC_ERR_SIGNAL, a value that does not fit ZMCLI_DBC_ERR_RANGE, each
// with the reason in `error`.
int zmcli_dbc_encode_message(const zmdb::Message& message, int count, const char* const* names, const double* values,
                             uint8_t* payload, int* length, char* error, std::size_t error_size);

// Encodes the named signals of a message. `payload` receives 64 bytes (zero
// beyond the signals), `length` the message's length (8 when its dlc is 0),
// `id` the identifier, `flags` bit 0 extended, bit 3 FD, bit 2 BRS.
// Returns ZMCLI_DBC_OK or a ZMCLI_DBC_ERR_ code; nothing is encoded when a
// name is unknown or a value does not fit.
int zmcli_dbc_encode_to_buf(const char* message, const char* database, int count, const char* const* names,
                            const double* values, uint8_t* payload, int* length, uint32_t* id, uint32_t* flags);
// The same with the reason of a failure in `error`, ready to print: why the
// database cannot be used, "Message not found: X", "Signal not found: X
// (...)", or why a value does not fit. Message send prints it as it is.
int zmcli_dbc_encode_to_buf_ex(const char* message, const char* database, int count, const char* const* names,
                               const double* values, uint8_t* payload, int* length, uint32_t* id, uint32_t* flags,
                               char* error, std::size_t error_size);

// Decodes a frame into a JSON object text (names and units escaped). Members
// stop once the text reaches out_size - 128 bytes.
int zmcli_dbc_decode_to_json(const char* message, const char* database, const uint8_t* data, int length, char* out,
                             std::size_t out_size);

// Parses a file for the database registry: counts of messages and signals.
int zmcli_dbc_inspect_file(const char* path, int* message_count, int* signal_count, char* error,
                           std::size_t error_size);

// Escaping shared by the JSON and CSV outputs.
void zmcli_dbc_append_json_escaped(std::string& out, const std::string& text);
void zmcli_dbc_append_csv_field(std::string& out, const std::string& text);
