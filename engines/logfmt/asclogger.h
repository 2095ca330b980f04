// ASC writer: the text log layout that host logging writes (header, channel
// mapping, one line per CAN or CAN FD frame, trailer). The replay input reads
// every line it writes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zmapi/zmapi.h"

struct ZMCLI_AscChannel {
    char sn[16]; // the channel's serial field as the library reports it
    int port;
};

struct ZMCLI_AscWriter {
    int fd;
    uint64_t base_time; // ns; frame times are written relative to it
    int io_error;       // sticky: some write failed, the file is incomplete
    // Lines wait here and go to the file in large writes. Record lines are
    // the ones between rec_lo and rec_hi; they count as written once the
    // bytes holding them are in the file.
    char* buf;
    size_t fill;
    size_t rec_lo, rec_hi;
    uint64_t records_pending;
    uint64_t records_written;
    uint64_t file_bytes; // in the file
};

// Creates path and writes the date, base and version header lines (the date in
// local time now). Null when the path is empty or the file cannot be written.
ZMCLI_AscWriter* zmcli_asc_open(const char* path);
// The same with the recording's date (ns since 1970) in the date line; a time
// before 1990 (0 included) is no date: now.
ZMCLI_AscWriter* zmcli_asc_open_at(const char* path, uint64_t date_ns);

// Writes the lines waiting in memory, so a reader sees every record written so
// far. 0, or -1 when the file has had a write failure.
int zmcli_asc_flush(ZMCLI_AscWriter* writer);

// The channel mapping comment lines (logical channels numbered from 1 in the
// order given) and "Begin Triggerblock". base_time_ns becomes time 0.
int zmcli_asc_begin(ZMCLI_AscWriter* writer, const ZMCLI_AscChannel* channels, int count, uint64_t base_time_ns);

// One frame line for a CAN record on the 1-based logical channel at time_ns
// (a time before the base counts as 0). 1 = written, 0 = not a CAN record,
// -1 = bad argument or the file has had a write failure.
int zmcli_asc_write(ZMCLI_AscWriter* writer, const ZM_DataTypeDef* record, int channel, uint64_t time_ns);

// As zmcli_asc_write with the record's PTP time from the channel handle
// (ZM_GetDataPtpTimestamp), or the host PTP time when that fails.
int zmcli_asc_write_record(ZMCLI_AscWriter* writer, ZM_ChannelHandle channel_handle, const ZM_DataTypeDef* record,
                           int channel);

// "End TriggerBlock", close, free. 0, or -1 when the file is incomplete.
// messages (optional) receives the frame lines the file holds.
int zmcli_asc_close(ZMCLI_AscWriter* writer, uint64_t* messages = nullptr);

// The frame line alone (newline included) into out; its length, or -1 when
// the record is not a CAN record or out is too small.
int zmcli_asc_format_frame(char* out, size_t size, const ZM_DataTypeDef* record, int channel, double seconds);

// A CAN or CAN FD frame as a log file holds it, not limited to what a device
// record can carry: a standard frame keeps an identifier above 0x7FF, and
// length (the bytes carried) may disagree with the DLC code.
struct ZMCLI_AscCanFrame {
    uint32_t id;
    bool extended, remote, fd, brs, esi, tx;
    unsigned dlc;    // code as written, 0-15
    unsigned length; // data bytes, at most 8 classic, 64 FD
    const uint8_t* data;
};

// Longest frame line the formatters produce.
constexpr size_t ZMCLI_ASC_LINE_MAX = 512;

// The frame line for a time in ns relative to the log's base; the length, or
// -1 when out is too small (ZMCLI_ASC_LINE_MAX always fits).
int zmcli_asc_format_can(char* out, size_t size, const ZMCLI_AscCanFrame* frame, int channel, uint64_t relative_ns);

// One such line at time_ns (relative to the writer's base); as zmcli_asc_write.
int zmcli_asc_write_can(ZMCLI_AscWriter* writer, const ZMCLI_AscCanFrame* frame, int channel, uint64_t time_ns);

// The LIN frame line of the ASC log, newline included: "Li" for logical
// channel 1, "L<n>" for the others; direction Tx for transmit events;
// checksum model from the record's enhanced-checksum bit; bitrate in bit/s.
// Its length, or -1 when the record is not a LIN record or out is too small.
int zmcli_asc_format_lin_line(char* out, size_t size, const ZM_DataTypeDef* record, int channel, double seconds,
                              unsigned bitrate);
// One LIN line at time_ns relative to the writer's base; as zmcli_asc_write.
int zmcli_asc_write_lin(ZMCLI_AscWriter* writer, const ZM_DataTypeDef* record, int channel, uint64_t time_ns,
                        unsigned bitrate);

// The serial text of a channel mapping line: printable characters, else the
// bytes as hexadecimal pairs.
void zmcli_asc_serial_text(const char sn[16], char* out, size_t size);
