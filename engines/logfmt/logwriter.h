// One writer shape over both log formats, the format chosen by the caller or
// by the file name. The matching reader is the replay input
// (zmcli_replay_input.h).
#pragma once

#include <cstdint>

#include "engines/logfmt/asclogger.h"
#include "zmapi/zmapi.h"

enum ZMCLI_LogFormat { ZMCLI_LOG_FORMAT_ASC = 0, ZMCLI_LOG_FORMAT_BLF = 1 };

struct ZMCLI_LogWriter;

// ".blf" in any letter case is BLF, anything else ASC.
ZMCLI_LogFormat zmcli_log_format_for_path(const char* path);

// The format an output file name asks for: ".asc" or ".blf" in any letter
// case. -1 for any other name (".mf4", ".txt", none), which no writer here
// produces; the caller refuses it or takes an explicit format.
int zmcli_log_format_for_output(const char* path, ZMCLI_LogFormat* format);

// start_time_ns becomes time 0 of the log and its recording date (the BLF
// measurement start, the ASC date line); 0 takes the first record's time (the
// ASC date is then the time of opening). channels (optional) name the logical
// channels in the ASC header. Null when the file cannot be created.
ZMCLI_LogWriter* zmcli_log_writer_open(const char* path, ZMCLI_LogFormat format, uint64_t start_time_ns,
                                       const ZMCLI_AscChannel* channels, int count);

// One record at its absolute time. LIN records carry their checksum model in
// the record's enhanced-checksum bit (ASC writes them as LIN lines at
// 19200 bit/s). 1 = written, 0 = not a kind this format logs, -1 = bad argument
// or an earlier write failed.
int zmcli_log_writer_write(ZMCLI_LogWriter* writer, const ZM_DataTypeDef* record, int channel, uint64_t time_ns);

// One CAN or CAN FD frame as a log file holds it (identifier, code and bytes
// as given, see ZMCLI_AscCanFrame) at its absolute time; as
// zmcli_log_writer_write.
int zmcli_log_writer_write_can(ZMCLI_LogWriter* writer, const ZMCLI_AscCanFrame* frame, int channel,
                               uint64_t time_ns);

// BLF only: log containers written from here on are zlib-compressed at level
// 1-9; 0 stores them (the default). 0, or -1 for an ASC writer or a bad level.
int zmcli_log_writer_set_compression(ZMCLI_LogWriter* writer, int level);

// Makes every record written so far durable and readable in the file (BLF:
// the open container is written out, so a reader sees every record up to
// here; ASC: the buffered lines are written). Cheap when nothing is pending.
// 0, or -1 on a write failure (now or earlier).
int zmcli_log_writer_flush(ZMCLI_LogWriter* writer);

// Records the file holds so far: a record counts once the bytes holding it
// are written, so after a write failure this is what a reader finds.
uint64_t zmcli_log_writer_messages(const ZMCLI_LogWriter* writer);

// Finishes and frees the writer: 0, or -1 when the file is incomplete.
// messages (optional) receives the records the finished file holds.
int zmcli_log_writer_close(ZMCLI_LogWriter* writer, uint64_t* messages = nullptr);
