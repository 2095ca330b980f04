// SHA-256 (FIPS 180-4): a streaming context, one-shot helpers and the hash
// of a whole file as 64 lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZMCLI_Sha256 {
    uint32_t state[8];
    uint64_t length; // bytes hashed so far
    uint8_t block[64];
    std::size_t used; // bytes waiting in block
};

void zmcli_sha256_init(ZMCLI_Sha256* ctx);
void zmcli_sha256_update(ZMCLI_Sha256* ctx, const void* data, std::size_t size);
void zmcli_sha256_final(ZMCLI_Sha256* ctx, uint8_t digest[32]);
void zmcli_sha256(const void* data, std::size_t size, uint8_t digest[32]);
// 64 lower-case hex digits and a terminator.
void zmcli_sha256_hex(const uint8_t digest[32], char hex[65]);

enum {
    ZMCLI_SHA256_FILE_OK = 0,
    ZMCLI_SHA256_FILE_OPEN = -1, // the file cannot be opened
    ZMCLI_SHA256_FILE_READ = -2, // a read failed part way
};
// Hashes the whole file; hex gets 64 digits on success.
int zmcli_sha256_file(const char* path, char hex[65]);

// 1 when the processor's SHA extensions are used. Tests switch them off to
// check the portable rounds against the same vectors.
int zmcli_sha256_accelerated();
void zmcli_sha256_set_accelerated(int enabled);
