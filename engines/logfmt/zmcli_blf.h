// The BLF writer as the logging paths use it: one opaque handle per file,
// fed with the device library's data records.
#pragma once

#include <cstdint>

#include "zmapi/zmapi.h"

typedef struct blf_writer* ZMCLI_BlfHandle;

// Creates path with a placeholder header. start_time_ns becomes time stamp 0;
// 0 takes the first object's time. Null on a missing path, lack of memory or
// a file that cannot be created and written.
ZMCLI_BlfHandle zmcli_blf_open(const char* path, uint64_t start_time_ns);

// Adds one CAN, CAN FD or LIN record. channel is the 1-based logical channel;
// lin_checksum_model 0 (classic) or 1 (enhanced) adds a LIN_CHECKSUM_INFO
// object first. The record's time is its PTP time from the channel handle
// (ZM_GetDataPtpTimestamp), else, without a handle or when that fails, its
// microsecond stamp x 1000.
// 1 = object added, 0 = not a CAN or LIN record, -1 = bad argument or the file
// has had a write failure (it is incomplete).
int zmcli_blf_write(ZMCLI_BlfHandle handle, ZM_ChannelHandle channel_handle, const ZM_DataTypeDef* record, int channel,
                    int lin_checksum_model, int lin_bitrate);

// As zmcli_blf_write with the record's absolute time given in ns.
int zmcli_blf_write_at(ZMCLI_BlfHandle handle, const ZM_DataTypeDef* record, int channel, int lin_checksum_model,
                       uint64_t time_ns);

// Puts every record added so far in the file (the open container and a header
// that describes it), so a reader sees them all; cheap when nothing is pending.
// 0, or -1 when the file has had a write failure.
int zmcli_blf_flush(ZMCLI_BlfHandle handle);

// Records (CAN, CAN FD, LIN) the file holds: those added whose container was
// written. After a write failure, what is readable in the file.
uint64_t zmcli_blf_messages(ZMCLI_BlfHandle handle);

// Writes the last container and the header and closes; the handle is freed in
// every case. 0, or -1 for a null handle or when the file is incomplete.
int zmcli_blf_close(ZMCLI_BlfHandle handle);
