/* A checksum plug-in for the tests. Its 16-byte result echoes what it was
 * given: poly, init and xorout (big-endian) and the byte sum of the data.
 * Some parameter values make it misbehave on purpose. */
#include <stdint.h>

static void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

int ComputeChecksum(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t out_capacity, uint32_t* out_length,
                    uint32_t poly, uint32_t init, uint32_t xorout, uint32_t reserved) {
    if (out_capacity != 16 || reserved != 0) return 99;
    if (poly == 0xDEAD) return -1;                     /* plain failure */
    if (xorout == 0xFA && length >= 48) return 1;      /* fails on large buffers only */
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += data[i];
    put32(out, poly);
    put32(out + 4, init);
    put32(out + 8, xorout);
    put32(out + 12, sum);
    *out_length = 16;
    if (poly == 0x0B16) *out_length = 17;              /* claims more than the buffer */
    if (poly == 0x2E40) *out_length = 0;                /* claims nothing */
    if (poly == 0x0003) *out_length = 3;
    return 0;
}
