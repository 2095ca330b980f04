/*
 * Runs the convert command: reads an ASC or BLF log frame by frame and writes it again in either
 * format. Formats come from --input-format and --output-format, or from the paths when those
 * options are absent. Output goes to a temporary file beside the target. That file is renamed onto
 * the output path only after every frame is written and both files are closed; on any failure it
 * is removed instead. A summary with frame and skipped counts is printed as JSON or as text.
 */
#include "logging/zmcli_convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/zmcli_selector.h"
#include "cli/zmcli.h"
#include "logging/logwriter.h"
#include "logging/zmcli_replay_input.h"
#include "platform/clock.h"

namespace {

// A null text means the option was not given, so the format follows the path. Only the exact words
// asc and blf are accepted; anything else returns -1 and leaves out unchanged.
int format_of(const char* text, const char* path, ZMCLI_LogFormat* out) {
    if (text == nullptr) {
        *out = zmcli_log_format_for_path(path);
        return 0;
    }
    if (std::strcmp(text, "asc") == 0) *out = ZMCLI_LOG_FORMAT_ASC;
    else if (std::strcmp(text, "blf") == 0) *out = ZMCLI_LOG_FORMAT_BLF;
    else return -1;
    return 0;
}

// The record a writer takes for one LIN frame: direction in the echo flag,
// the checksum model in the enhanced bit.
void lin_to_record(const ZMCLI_ReplayFrame& f, ZM_DataTypeDef* rec) {
    std::memset(rec, 0, sizeof *rec);
    rec->type = static_cast<uint8_t>(ZM_DATA_TYPE_LIN | (f.tx ? ZM_DATA_FLAG_ECHO : 0));
    // The length is clamped to 0..8 before copying, so 12 copies 8 bytes and -1 copies none. The
    // identifier is cut to 6 bits.
    const int n = f.length < 0 ? 0 : (f.length > 8 ? 8 : f.length);
    rec->payload.lin.id = static_cast<uint8_t>(f.id & 0x3F);
    rec->payload.lin.ctrl = static_cast<uint8_t>(n | ZM_LIN_CTRL_DATA | (f.lin_enhanced ? ZM_LIN_CTRL_ENHANCED : 0));
    rec->payload.lin.checksum = f.lin_checksum;
    std::memcpy(rec->payload.lin.data, f.data, static_cast<size_t>(n));
    rec->len = sizeof(ZM_LinMessageTypeDef);
}

// Compares device and inode, so two spellings of one file are caught. Returns false when either
// stat fails, as for an output that does not exist yet.
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

int zmcli_convert(int argc, char** argv) {
    const char* input = zmcli_get_option(argc, argv, "input");
    const char* output = zmcli_get_option(argc, argv, "output");
    if (input == nullptr || *input == '\0') {
        zmcli_print_error("--input is required");
        return 1;
    }
    if (output == nullptr || *output == '\0') {
        zmcli_print_error("--output is required");
        return 1;
    }
    ZMCLI_LogFormat in_format, out_format;
    if (format_of(zmcli_get_option(argc, argv, "input-format"), input, &in_format) != 0) {
        zmcli_print_error("--input-format must be asc or blf");
        return 1;
    }
    if (format_of(zmcli_get_option(argc, argv, "output-format"), output, &out_format) != 0) {
        zmcli_print_error("--output-format must be asc or blf");
        return 1;
    }
    // Refuses an output that is the input, whether by name or by file identity.
    if (std::strcmp(input, output) == 0 || same_file(input, output)) {
        zmcli_print_error("--output names the input file: %s", output);
        return 1;
    }
    ZMCLI_ReplayInput in;
    int rc = zmcli_replay_input_open(&in, input);
    if (rc == 0) {
        // The reader picks by extension; an explicit format overrides it.
        const int want_blf = in_format == ZMCLI_LOG_FORMAT_BLF;
        // On a mismatch, the reader is closed and rebuilt by hand: cleared, given the path and the
        // wanted format, rewound, and for text input also given its own stream.
        if (want_blf != in.is_blf) {
            zmcli_replay_input_close(&in);
            std::memset(&in, 0, sizeof in);
            std::snprintf(in.path, sizeof in.path, "%s", input);
            in.is_blf = want_blf;
            rc = zmcli_replay_input_rewind(&in);
            if (rc == 0 && !want_blf) {
                in.text = std::fopen(input, "r");
                rc = in.text ? 0 : -1;
            }
        }
    }
    if (rc != 0) {
        zmcli_replay_input_close(&in);
        zmcli_print_error("Failed to open %s", input);
        return 1;
    }
    // Adds .part and the process id, so out.blf becomes something like out.blf.part1234 and
    // separate runs do not share a temporary file.
    const std::string temp = std::string(output) + ".part" + std::to_string(static_cast<long>(getpid()));
    // Frame times are relative; time 0 of the output is now.
    const uint64_t base = static_cast<uint64_t>(zm::platform::realtime_us()) * 1000u;
    ZMCLI_LogWriter* writer = zmcli_log_writer_open(temp.c_str(), out_format, base, nullptr, 0);
    if (writer == nullptr) {
        zmcli_replay_input_close(&in);
        zmcli_print_error("Failed to create %s", output);
        return 1;
    }
    uint64_t frames = 0, skipped = 0;
    const char* failure = nullptr;
    ZMCLI_ReplayFrame frame;
    for (;;) {
        const int n = zmcli_replay_input_next(&in, &frame);
        if (n == 0) break;
        if (n < 0) {
            failure = "malformed, truncated or unsupported (compressed) input";
            break;
        }
        // A frame without a valid channel, or with a negative time, is counted as skipped rather
        // than failing the run.
        if (frame.channel < 1 || frame.time < 0) {
            skipped++;
            continue;
        }
        // Seconds become rounded microseconds, then nanoseconds after base. For example, 1.2345678
        // s becomes 1234568 us, so t is base + 1234568000 ns.
        const uint64_t t = base + static_cast<uint64_t>(std::llround(frame.time * 1e6)) * 1000u;
        int written;
        if (frame.is_lin) {
            ZM_DataTypeDef rec;
            lin_to_record(frame, &rec);
            written = zmcli_log_writer_write(writer, &rec, frame.channel, t);
        } else {
            // Straight from the file's fields: a device record would cut a
            // standard identifier to 11 bits and size the data by the code.
            const ZMCLI_AscCanFrame can{frame.id,
                                        frame.extended != 0,
                                        frame.remote != 0,
                                        frame.fd != 0,
                                        frame.brs != 0,
                                        frame.esi != 0,
                                        frame.tx != 0,
                                        static_cast<unsigned>(frame.dlc),
                                        static_cast<unsigned>(frame.length < 0 ? 0 : frame.length),
                                        frame.data};
            written = zmcli_log_writer_write_can(writer, &can, frame.channel, t);
        }
        if (written < 0) {
            failure = "write failed";
            break;
        }
        frames++;
    }
    // Adds the frames the reader skipped on its own to the count.
    skipped += in.skipped;
    // A text input that stops before its end marker counts as truncated; this check does not apply
    // to BLF input.
    if (failure == nullptr && !in.is_blf && !in.ended) failure = "input ends before \"End TriggerBlock\" (truncated)";
    zmcli_replay_input_close(&in);
    // The writer is closed before the rename, and a close failure is treated as a write failure.
    const int closed = zmcli_log_writer_close(writer);
    if (failure == nullptr && closed != 0) failure = "write failed";
    if (failure == nullptr && std::rename(temp.c_str(), output) != 0) failure = "cannot rename the finished file";
    if (failure != nullptr) {
        std::remove(temp.c_str());
        zmcli_print_error("convert %s -> %s failed: %s", input, output, failure);
        return 1;
    }
    const char* in_name = in_format == ZMCLI_LOG_FORMAT_BLF ? "blf" : "asc";
    const char* out_name = out_format == ZMCLI_LOG_FORMAT_BLF ? "blf" : "asc";
    // Both paths are escaped through zmcli_append_json_text; the format names and counts are
    // inserted as they are.
    if (zmcli_format_is_json()) {
        std::string out = "{\"status\":\"ok\",\"input\":\"";
        zmcli_append_json_text(out, input);
        out += "\",\"output\":\"";
        zmcli_append_json_text(out, output);
        out += std::string("\",\"input_format\":\"") + in_name + "\",\"output_format\":\"" + out_name +
               "\",\"frames\":" + std::to_string(frames) + ",\"skipped\":" + std::to_string(skipped) + "}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::printf("Converted %llu frame(s) from %s (%s) to %s (%s), %llu skipped\n",
                    static_cast<unsigned long long>(frames), input, in_name, output, out_name,
                    static_cast<unsigned long long>(skipped));
    }
    return 0;
}
