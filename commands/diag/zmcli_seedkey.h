// Seed/key computation through an ECU-specific algorithm library (a .so
// loaded by explicit path). The library exports GenerateKeyExOpt (preferred)
// or GenerateKeyEx; what it computes is outside this system, so its result is
// examined before a key leaves this module: a non-zero result, an empty key
// or a key longer than the buffer is a failure and no key is handed back.
//
// Two modes. In-process loads the library here. Isolated runs the call in a
// child (this executable started with ZMCLI_SEEDKEY_VERB; seed and key cross
// through pipes) that is killed after the time limit, so a library that
// crashes or hangs cannot take down a process holding channels. The daemon
// uses only the isolated mode.
//
// Seed and key bytes are secrets: nothing here prints or logs them, and the
// error texts never contain them.
#pragma once

#include <cstddef>
#include <cstdint>

// Hidden first word of the child's command line; cli/main.cpp hands it to
// zmcli_seedkey_child_main before anything else runs.
#define ZMCLI_SEEDKEY_VERB "__seedkey__"

// The key buffer handed to the library, and so the longest key.
#define ZMCLI_SEEDKEY_MAX_KEY 64
// An XCP key travels in one UNLOCK CTO: its buffer is 62 bytes.
#define ZMCLI_SEEDKEY_XCP_MAX_KEY 62

// The XCP libraries' entry point (C linkage). key_length: in the buffer's
// size (62), out the key's length. 0 on success.
typedef int (*ZMCLI_XcpComputeKeyFn)(unsigned char resource, const unsigned char* seed, unsigned char seed_length,
                                     unsigned char* key, unsigned char* key_length);
#define ZMCLI_XCP_COMPUTE_KEY "ZMCLI_XcpComputeKey"
// The longest seed and options accepted (a UDS answer carries at most 4095).
#define ZMCLI_SEEDKEY_MAX_SEED 4096
#define ZMCLI_SEEDKEY_MAX_OPTIONS 1024
#define ZMCLI_SEEDKEY_DEFAULT_TIMEOUT_MS 5000

enum ZMCLI_SeedKeyMode {
    ZMCLI_SEEDKEY_IN_PROCESS = 0,
    ZMCLI_SEEDKEY_ISOLATED = 1,
};

enum ZMCLI_SeedKeyStatus {
    ZMCLI_SEEDKEY_OK = 0,
    ZMCLI_SEEDKEY_BAD_ARGUMENT,   // no path, seed too long, null pointers
    ZMCLI_SEEDKEY_LOAD_FAILED,    // path refused or the loader failed (detail: loader text)
    ZMCLI_SEEDKEY_NO_ENTRY_POINT, // neither entry point exported (XCP: ZMCLI_XcpComputeKey)
    ZMCLI_SEEDKEY_LIBRARY_ERROR,  // the library returned non-zero (library_result)
    ZMCLI_SEEDKEY_EMPTY_KEY,      // the library reported a key length of 0
    ZMCLI_SEEDKEY_KEY_TOO_LONG,   // the library reported more than ZMCLI_SEEDKEY_MAX_KEY
    ZMCLI_SEEDKEY_CRASHED,        // isolated: the child died (detail: how)
    ZMCLI_SEEDKEY_TIMEOUT,        // isolated: no answer within the time limit; the child was killed
    ZMCLI_SEEDKEY_CHILD_FAILED,   // isolated: the child could not be started or spoke nonsense
};

struct ZMCLI_SeedKeyRequest {
    const char* library_path;  // must contain '/': never searched for
    const uint8_t* seed;
    size_t seed_length;
    uint32_t level;            // handed to the library as given
    const char* variant;       // nullptr = no variant
    const char* options;       // GenerateKeyExOpt only; nullptr = none
    int timeout_ms;            // isolated mode; <= 0 = ZMCLI_SEEDKEY_DEFAULT_TIMEOUT_MS
    const char* program;       // isolated mode: executable started with the verb; nullptr = this one
    int probe_only;            // load and find the entry point, call nothing (OK with no key)
    int xcp;                   // call ZMCLI_XcpComputeKey (level = resource byte) instead
};

struct ZMCLI_SeedKeyResult {
    ZMCLI_SeedKeyStatus status;
    uint8_t key[ZMCLI_SEEDKEY_MAX_KEY];
    size_t key_length;         // 0 unless status is OK
    int library_result;        // what the entry point returned
    unsigned reported_length;  // the key length the library claimed
    const char* entry_point;   // "GenerateKeyExOpt", "GenerateKeyEx", "ZMCLI_XcpComputeKey" or nullptr
    char detail[256];          // loader text, signal, ... (never key material)
};

// Computes the key. Returns result->status. The library is unloaded before
// this returns on every path (in isolated mode it never loads here at all).
ZMCLI_SeedKeyStatus zmcli_seedkey_compute(const ZMCLI_SeedKeyRequest* request, ZMCLI_SeedKeyMode mode,
                                          ZMCLI_SeedKeyResult* result);

// One-line English text for a failed result, naming the library path.
void zmcli_seedkey_error_text(const ZMCLI_SeedKeyRequest* request, const ZMCLI_SeedKeyResult* result, char* out,
                              size_t size);

// Body of the child process (argv after the hidden verb). Reads one request
// from descriptor 3, writes the result to descriptor 4. Exit status 0 when
// a result was written.
int zmcli_seedkey_child_main(int argc, char** argv);

// Reads a child's result message (what ZMCLI_SEEDKEY_VERB writes; the child
// runs an outside library, so the bytes are not trusted). 0 with *result
// filled, or -1 for anything malformed (result then holds no key). probe:
// the request was probe_only (an OK result then carries no key).
int zmcli_seedkey_decode_result(const uint8_t* data, size_t size, int probe, ZMCLI_SeedKeyResult* result);

// Wipes key material (not optimised away).
void zmcli_seedkey_wipe(void* data, size_t size);
