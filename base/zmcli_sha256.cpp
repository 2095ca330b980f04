/*
 * Computes SHA-256 digests of memory and files, streaming input through the 64-byte block buffer
 * held in ZMCLI_Sha256. Calls must come in order: init sets the starting state, update compresses
 * whole blocks straight from the caller's memory and keeps any tail in block, and final pads,
 * compresses and writes the big-endian digest. Compression goes through blocks(), which picks the
 * SHA-extension routine or the portable one from a process-wide atomic flag. That flag is set from
 * CPUID during static initialization and can be changed through zmcli_sha256_set_accelerated.
 * zmcli_sha256_file reads a file in 256 KiB chunks into the same streaming path.
 */
#include "base/zmcli_sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86 builds; elsewhere the accelerated routine and the CPUID probe are compiled
// out and the flag stays 0.
#define ZM_SHA256_X86 1
#endif

namespace {

// Round constants, one added per round: indexed by i in the portable loop and read four at a time
// from 4*i in the SHA-extension loop.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Callers pass counts from 2 to 25, so neither shift reaches 32, which would be undefined for a
// 32-bit value.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Assembles the word from four bytes by shifts, so the result does not depend on host byte order.
inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Compresses count consecutive 64-byte blocks into state; data must hold count*64 bytes.
void blocks_portable(uint32_t state[8], const uint8_t* data, std::size_t count) {
    uint32_t w[64];
    while (count-- > 0) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        // Expands the 16 loaded words to the 64-word schedule, each new word built from words i-2,
        // i-7, i-15 and i-16.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adds the working variables back into the state, so each block's result builds on the
        // state left by the previous one.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += 64;
    }
}

#ifdef ZM_SHA256_X86
// The SHA extensions keep the state as ABEF and CDGH halves; four rounds per
// step, the message schedule with sha256msg1/msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_shani(uint32_t state[8], const uint8_t* data,
                                                              std::size_t count) {
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);          // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);    // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);  // CDGH

    while (count-- > 0) {
        // abef and cdgh keep the state from before this block for the add after the 16 steps of
        // four rounds.
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        __m128i w[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            __m128i cur;
            // The first four steps load message words straight from the block; later steps derive
            // them from the four previous vectors held as a ring in w.
            if (i < 4) {
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
            } else {
                // w[i&3] holds words 4(i-4).., w[(i+1)&3] 4(i-3).., and so on.
                __m128i x = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                cur = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
            }
            w[i & 3] = cur;
            __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
            // Each sha256rnds2 call does two rounds with the low two words of msg; the 0x0E
            // shuffle moves the high two words down for the next two rounds.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
        data += 64;
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);       // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);    // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0); // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);    // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// Requires SSSE3 and SSE4.1 from leaf 1 ECX and the SHA bit from leaf 7 EBX, checking first that
// leaf 7 exists; these match the target attribute of blocks_shani.
bool cpu_has_sha() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse41 = (c & bit_SSE4_1) != 0 && (c & bit_SSSE3) != 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return sse41 && (b & bit_SHA) != 0;
}

// Evaluated during static initialization, so the choice is made before main runs; relaxed loads
// are used since the flag only selects a routine.
std::atomic<int> g_accelerated{cpu_has_sha() ? 1 : 0};
#else
std::atomic<int> g_accelerated{0};
#endif

void blocks(uint32_t state[8], const uint8_t* data, std::size_t count) {
#ifdef ZM_SHA256_X86
    if (g_accelerated.load(std::memory_order_relaxed)) {
        blocks_shani(state, data, count);
        return;
    }
#endif
    blocks_portable(state, data, count);
}

} // namespace

int zmcli_sha256_accelerated() {
    return g_accelerated.load();
}

void zmcli_sha256_set_accelerated(int enabled) {
#ifdef ZM_SHA256_X86
    // Enabling is refused when the CPU lacks the extensions, so the flag never selects
    // blocks_shani on hardware that cannot run it; on other architectures the call has no effect.
    g_accelerated.store(enabled && cpu_has_sha() ? 1 : 0);
#else
    (void)enabled;
#endif
}

void zmcli_sha256_init(ZMCLI_Sha256* ctx) {
    static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // length counts the bytes fed so far; used counts the bytes waiting in block.
    std::memcpy(ctx->state, kInitial, sizeof kInitial);
    ctx->length = 0;
    ctx->used = 0;
}

void zmcli_sha256_update(ZMCLI_Sha256* ctx, const void* data, std::size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->length += size;
    // A partial block is topped up first: with used 10 and size 100, 54 bytes complete the block,
    // it is compressed, and the remaining 46 are stored below with used 46.
    if (ctx->used > 0) {
        std::size_t take = 64 - ctx->used < size ? 64 - ctx->used : size;
        std::memcpy(ctx->block + ctx->used, p, take);
        ctx->used += take;
        p += take;
        size -= take;
        if (ctx->used < 64) return;
        blocks(ctx->state, ctx->block, 1);
        ctx->used = 0;
    }
    if (size >= 64) {
        blocks(ctx->state, p, size / 64);
        // Masking with ~63 skips the bytes already compressed: size 200 compresses 3 blocks and
        // leaves 8 for the tail copy.
        p += size & ~std::size_t{63};
        size &= 63;
    }
    if (size > 0) {
        std::memcpy(ctx->block, p, size);
        ctx->used = size;
    }
}

void zmcli_sha256_final(ZMCLI_Sha256* ctx, uint8_t digest[32]) {
    const uint64_t bits = ctx->length * 8;
    uint8_t pad[72] = {0x80};
    // Pad to 56 mod 64, then the length in bits, big-endian.
    std::size_t pad_len = ctx->used < 56 ? 56 - ctx->used : 120 - ctx->used;
    // pad_len counts the 0x80 byte and zeros: used 10 gives 46, used 60 gives 60, so padding
    // spills into a second block; the 8 length bytes follow, at most 72 bytes in all.
    for (int i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    const uint64_t length = ctx->length;
    zmcli_sha256_update(ctx, pad, pad_len + 8);
    // update added the padding to length; restoring it keeps length equal to the message size.
    ctx->length = length;
    // Writes each state word big-endian, most significant byte first.
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
    }
}

void zmcli_sha256(const void* data, std::size_t size, uint8_t digest[32]) {
    ZMCLI_Sha256 ctx;
    zmcli_sha256_init(&ctx);
    zmcli_sha256_update(&ctx, data, size);
    zmcli_sha256_final(&ctx, digest);
}

// High nibble first in lowercase digits; hex must hold 65 bytes for the terminator.
void zmcli_sha256_hex(const uint8_t digest[32], char hex[65]) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    hex[64] = '\0';
}

int zmcli_sha256_file(const char* path, char hex[65]) {
    // O_NONBLOCK: a FIFO put in place of the file must not hang the caller.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ZMCLI_SHA256_FILE_OPEN;
    ZMCLI_Sha256 ctx;
    zmcli_sha256_init(&ctx);
    // 256 KiB read buffer kept on the heap rather than the stack.
    std::vector<uint8_t> buffer(1 << 18);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        // Interrupted reads retry; any other error closes the descriptor and reports a read
        // failure, and a zero-byte read ends the loop as end of file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return ZMCLI_SHA256_FILE_READ;
        }
        if (n == 0) break;
        zmcli_sha256_update(&ctx, buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    uint8_t digest[32];
    zmcli_sha256_final(&ctx, digest);
    zmcli_sha256_hex(digest, hex);
    return ZMCLI_SHA256_FILE_OK;
}
