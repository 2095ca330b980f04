// Byte ring for variable-length data records (8-byte header, `len` payload
// bytes). One producer and one consumer per queue; callers hold the queue
// lock around every operation.
#pragma once

#include <cstdint>

namespace zm {

// Slack after the buffer: a record split by the wrap point is made
// contiguous there.
inline constexpr int32_t kQueueSlack = 96;
inline constexpr int32_t kQueueCorruptLen = 1024;

struct msgq {
    uint8_t* data;   // `size` bytes plus kQueueSlack
    int32_t size;
    int32_t wrap;    // end of valid data when the writer wrapped to the start
    int32_t wpos;
    int32_t rpos;
    int32_t wpend;   // end of the record being written, or -1
    int32_t rpend;   // end of the record being read, or -1
};

void Q_Init(msgq* q, uint8_t* buffer, int32_t size);
void Q_Reset(msgq* q);
uint8_t* Q_BeginWrite(msgq* q, int32_t n);
void Q_EndWrite(msgq* q);
void Q_EndWriteEx(msgq* q, int32_t less);
uint8_t* Q_BeginReadMsg(msgq* q);
// Longest contiguous run of whole records, at most max_n bytes (0 = no limit).
uint8_t* Q_BeginReadMem(msgq* q, int32_t max_n, int32_t* n);
void Q_EndRead(msgq* q);
// Bytes that can still be written as one record (upper bound, for status flags).
int32_t Q_Free(const msgq* q);
bool Q_Empty(const msgq* q);

} // namespace zm
