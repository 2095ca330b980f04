/* Seed/key libraries for the tests, one per SEEDKEY_KIND (see the CMake
 * list). The key is the algorithm the simulated ECU node checks:
 *   key[i] = ((seed[i] ^ 0x5A) + (level | 1) + 7 * i) mod 256, as long as the seed.
 * XCP libraries export ZMCLI_XcpComputeKey, the same with the resource byte as
 * the level. The misbehaving kinds fail in one way each. */
#include <signal.h>
#include <unistd.h>

#define KIND_BOTH 1     /* both entry points; the plain one gives a wrong key */
#define KIND_EX 2       /* the plain entry point only */
#define KIND_NONE 3     /* neither entry point */
#define KIND_ERROR 4    /* non-zero result */
#define KIND_EMPTY 5    /* key length 0 */
#define KIND_OVERSIZE 6 /* claims 65 bytes */
#define KIND_CRASH 7    /* segmentation fault */
#define KIND_HANG 8     /* never returns */

#if SEEDKEY_KIND != KIND_NONE
static int compute(const unsigned char* seed, unsigned int seed_size, unsigned int level, unsigned char* key,
                   unsigned int max_key, unsigned int* key_size) {
    unsigned int i;
    if (seed_size > max_key) return 2;
    for (i = 0; i < seed_size; ++i) key[i] = (unsigned char)((seed[i] ^ 0x5A) + (level | 1) + 7 * i);
    *key_size = seed_size;
    return 0;
}
#endif

#if SEEDKEY_KIND == KIND_NONE
int GenerateKey(const unsigned char* seed, unsigned int seed_size, unsigned char* key) {
    (void)seed;
    (void)seed_size;
    (void)key;
    return 0;
}
#else
#if SEEDKEY_KIND != KIND_EX
int GenerateKeyExOpt(const unsigned char* seed, unsigned int seed_size, unsigned int level, const char* variant,
                     const char* options, unsigned char* key, unsigned int max_key, unsigned int* key_size) {
    /* This system passes neither a variant nor options. */
    if (variant != 0 || options != 0) return 9;
#if SEEDKEY_KIND == KIND_ERROR
    (void)seed; (void)seed_size; (void)level; (void)key; (void)max_key; (void)key_size;
    return 5;
#elif SEEDKEY_KIND == KIND_EMPTY
    (void)seed; (void)seed_size; (void)level; (void)key; (void)max_key;
    *key_size = 0;
    return 0;
#elif SEEDKEY_KIND == KIND_OVERSIZE
    {
        unsigned int i;
        (void)seed; (void)seed_size; (void)level;
        for (i = 0; i < max_key; ++i) key[i] = 0xA5;
        *key_size = max_key + 1;
        return 0;
    }
#elif SEEDKEY_KIND == KIND_CRASH
    (void)seed; (void)seed_size; (void)level; (void)key; (void)max_key; (void)key_size;
    kill(getpid(), SIGSEGV);
    return 0;
#elif SEEDKEY_KIND == KIND_HANG
    (void)seed; (void)seed_size; (void)level; (void)key; (void)max_key; (void)key_size;
    for (;;) pause();
#else
    return compute(seed, seed_size, level, key, max_key, key_size);
#endif
}
#endif

int GenerateKeyEx(const unsigned char* seed, unsigned int seed_size, unsigned int level, const char* variant,
                  unsigned char* key, unsigned int max_key, unsigned int* key_size) {
    int rc;
    if (variant != 0) return 9;
    rc = compute(seed, seed_size, level, key, max_key, key_size);
#if SEEDKEY_KIND != KIND_EX
    /* The preferred entry point must have been taken: this one lies. */
    {
        unsigned int i;
        for (i = 0; i < *key_size; ++i) key[i] ^= 0xFF;
    }
#endif
    return rc;
}
#endif

#if SEEDKEY_KIND != KIND_NONE
/* The XCP entry point: the same algorithm with the resource byte as the
 * level; the misbehaving kinds fail here the same way. */
int ZMCLI_XcpComputeKey(unsigned char resource, const unsigned char* seed, unsigned char seed_length, unsigned char* key,
                        unsigned char* key_length) {
#if SEEDKEY_KIND == KIND_ERROR
    (void)resource; (void)seed; (void)seed_length; (void)key; (void)key_length;
    return 5;
#elif SEEDKEY_KIND == KIND_EMPTY
    (void)resource; (void)seed; (void)seed_length; (void)key;
    *key_length = 0;
    return 0;
#elif SEEDKEY_KIND == KIND_OVERSIZE
    {
        unsigned int i;
        (void)resource; (void)seed; (void)seed_length;
        for (i = 0; i < *key_length; ++i) key[i] = 0xA5;
        *key_length = (unsigned char)(*key_length + 1);
        return 0;
    }
#elif SEEDKEY_KIND == KIND_CRASH
    (void)resource; (void)seed; (void)seed_length; (void)key; (void)key_length;
    kill(getpid(), SIGSEGV);
    return 0;
#elif SEEDKEY_KIND == KIND_HANG
    (void)resource; (void)seed; (void)seed_length; (void)key; (void)key_length;
    for (;;) pause();
#else
    unsigned int size = 0;
    int rc = compute(seed, seed_length, resource, key, *key_length, &size);
    if (rc == 0) *key_length = (unsigned char)size;
    return rc;
#endif
}
#endif
