/*
 * Converts a CAN, CAN FD and LIN log between ASC and BLF. It first checks the options and works
 * out both formats from flags or file names. It then makes sure the input is a regular file, is
 * not the output, and has content that matches the chosen input format. Frames flow from a replay
 * input into a log writer that writes to a temporary file named from the output, and the writer is
 * opened only at the first usable frame. A signal flag is checked between frames. On any failure
 * or interruption the temporary file is removed; otherwise it is renamed over the output and a
 * text or JSON summary is printed.
 */
#include "commands/logging/zmcli_convert.h"
#include "platform/file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "engines/logfmt/logwriter.h"
#include "engines/logfmt/zmcli_replay_input.h"

namespace {

// Matches exactly "asc" or "blf", case-sensitive. Anything else returns -1 and leaves *out unset,
// so the caller must not read *out after a failure.
int format_named(const char* text, ZMCLI_LogFormat* out) {
    if (std::strcmp(text, "asc") == 0) *out = ZMCLI_LOG_FORMAT_ASC;
    else if (std::strcmp(text, "blf") == 0) *out = ZMCLI_LOG_FORMAT_BLF;
    else return -1;
    return 0;
}

// Every value other than BLF prints as "asc"; this is used only for the final summary.
const char* format_name(ZMCLI_LogFormat f) {
    return f == ZMCLI_LOG_FORMAT_BLF ? "blf" : "asc";
}

// The record a writer takes for one LIN frame: direction in the echo flag,
// the checksum model in the enhanced bit.
void lin_to_record(const ZMCLI_ReplayFrame& f, ZM_DataTypeDef* rec) {
    // Zeroing first means data bytes past the frame length, and any field set below to nothing,
    // read as zero.
    std::memset(rec, 0, sizeof *rec);
    rec->type = static_cast<uint8_t>(ZM_DATA_TYPE_LIN | (f.tx ? ZM_DATA_FLAG_ECHO : 0));
    // Clamps the length to 0..8, so 12 gives 8 and -1 gives 0. The clamped n is both the length in
    // the control byte and the copy size, so the copy never goes past eight bytes.
    const int n = f.length < 0 ? 0 : (f.length > 8 ? 8 : f.length);
    // LIN identifiers are six bits wide, so 0x7C becomes 0x3C.
    rec->payload.lin.id = static_cast<uint8_t>(f.id & 0x3F);
    rec->payload.lin.ctrl = static_cast<uint8_t>(n | ZM_LIN_CTRL_DATA | (f.lin_enhanced ? ZM_LIN_CTRL_ENHANCED : 0));
    rec->payload.lin.checksum = f.lin_checksum;
    std::memcpy(rec->payload.lin.data, f.data, static_cast<size_t>(n));
    // The record length is the whole LIN payload struct, whatever n is.
    rec->len = sizeof(ZM_LinMessageTypeDef);
}

// Compares device and inode, so two spellings of one file count as the same: relative against
// absolute, a hard link, or a symlink, since stat follows links. It returns false if either stat
// fails, so an output that does not yet exist never matches the input.
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// SIGINT, SIGTERM and SIGHUP end a conversion between frames, so that its
// temporary file is removed instead of left behind.
volatile sig_atomic_t g_convert_signal = 0;

// Only records the signal number; the frame loop and the cleanup read it.
void convert_signal_handler(int sig) {
    g_convert_signal = sig;
}

class SignalGuard {
  public:
    // Clearing the flag first keeps a signal left over from an earlier conversion in this process
    // from stopping this one. The previous dispositions of all three signals are saved for the
    // destructor.
    SignalGuard() {
        g_convert_signal = 0;
        struct sigaction sa {};
        sa.sa_handler = convert_signal_handler;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &previous_[i]);
    }
    // Puts back the saved handlers on every return that follows the guard's construction.
    ~SignalGuard() {
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    }
    // A copy would restore the saved handlers a second time.
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

  private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    // Indexed in the same order as kSignals.
    struct sigaction previous_[3];
};

// Warnings for skipped input lines: the first few by line number, then a
// count, so a damaged log cannot flood the terminal.
struct SkipReport {
    const char* path;
    uint32_t shown = 0;
    // Counts skipped lines beyond kShown; reported once, after a successful conversion.
    uint32_t more = 0;
    static constexpr uint32_t kShown = 10;
};

// Skip callback installed on the replay input; context must point to a SkipReport. For 13 skipped
// lines this gives 10 warnings and more = 3.
void on_skip(void* context, uint32_t line, const char* reason) {
    SkipReport* r = static_cast<SkipReport*>(context);
    if (r->shown < SkipReport::kShown) {
        zmcli_print_warning("%s line %u: %s, skipped", r->path, line, reason);
        r->shown++;
    } else {
        r->more++;
    }
}

} // namespace

// Returns 0 on success and 1 on any error after printing it. Every check up to the content check
// runs before the temporary file exists, so a rejected run leaves no file behind.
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
    const char* in_text = zmcli_get_option(argc, argv, "input-format");
    const char* out_text = zmcli_get_option(argc, argv, "output-format");
    ZMCLI_LogFormat in_format, out_format;
    // Without --input-format the condition is false and the format comes from the input's name on
    // the next line.
    if (in_text != nullptr ? format_named(in_text, &in_format) != 0 : false) {
        zmcli_print_error("--input-format must be asc or blf");
        return 1;
    }
    // A wrong guess from the extension is caught below, where the file's content is checked.
    if (in_text == nullptr) in_format = zmcli_log_format_for_path(input);
    if (out_text != nullptr) {
        if (format_named(out_text, &out_format) != 0) {
            zmcli_print_error("--output-format must be asc or blf");
            return 1;
        }
    } else if (zmcli_log_format_for_output(output, &out_format) != 0) {
        // Writing ASC into a file named .mf4 or .txt would pass for a
        // conversion to that format.
        zmcli_print_error("Cannot tell the output format of %s: name it .asc or .blf, or give --output-format=asc|blf",
                          output);
        return 1;
    }
    const bool compress = zmcli_has_flag(argc, argv, "compress") != 0;
    if (compress && out_format != ZMCLI_LOG_FORMAT_BLF) {
        zmcli_print_error("--compress applies to BLF output only");
        return 1;
    }
    struct stat st;
    if (stat(input, &st) != 0) {
        zmcli_print_error("Failed to open %s: %s", input, std::strerror(errno));
        return 1;
    }
    // A FIFO or a device never ends the way a log does (/dev/zero runs
    // forever) and cannot be read twice.
    if (!S_ISREG(st.st_mode)) {
        zmcli_print_error("Not a regular file: %s (%s)", input, zm::platform::file_kind(st.st_mode));
        return 1;
    }
    // strcmp catches identical strings even where stat fails; same_file catches different paths
    // that lead to one file.
    if (std::strcmp(input, output) == 0 || same_file(input, output)) {
        zmcli_print_error("--output names the input file: %s", output);
        return 1;
    }
    // A negative result means the file could not be read, and errno from that attempt is reported.
    // Otherwise the value is compared with 1 for BLF and 0 for anything else.
    const int content_blf = zmcli_log_content_is_blf(input);
    if (content_blf < 0) {
        zmcli_print_error("Failed to open %s: %s", input, std::strerror(errno));
        return 1;
    }
    const bool want_blf = in_format == ZMCLI_LOG_FORMAT_BLF;
    // For example, a BLF file named .asc with no --input-format gives content_blf 1 and want_blf
    // false, so the error suggests --input-format=blf.
    if (content_blf != (want_blf ? 1 : 0)) {
        if (in_text != nullptr)
            zmcli_print_error("%s does not match --input-format=%s: its content is %s", input, in_text,
                              content_blf ? "BLF" : "not BLF (no \"LOGG\" signature; ASC text?)");
        else
            zmcli_print_error("%s does not match its extension: its content is %s; give --input-format=%s", input,
                              content_blf ? "BLF" : "not BLF (no \"LOGG\" signature)", content_blf ? "blf" : "asc");
        return 1;
    }
    ZMCLI_ReplayInput in;
    // Close runs even when opening fails, so whatever the open set up is released.
    if (zmcli_replay_input_open_as(&in, input, want_blf ? 1 : 0) != 0) {
        zmcli_replay_input_close(&in);
        zmcli_print_error("Failed to open %s: not a readable %s file", input, want_blf ? "BLF" : "ASC");
        return 1;
    }
    // report outlives the replay input, which is closed before the function ends, so the context
    // pointer stays valid for every callback.
    SkipReport report{input};
    in.on_skip = on_skip;
    in.on_skip_context = &report;

    // Handlers are taken over only once the input is open; earlier failures exit under the
    // previous handling.
    SignalGuard signals;
    // For example, out.blf.part4242: it sits in the output's own directory, and the pid keeps two
    // runs on one output apart.
    const std::string temp = std::string(output) + ".part" + std::to_string(static_cast<long>(getpid()));
    ZMCLI_LogWriter* writer = nullptr;
    // Absolute start time in nanoseconds; each frame's offset is added to it.
    uint64_t base = 0;
    // The writer opens at the first frame: an ASC date line comes before it,
    // and the recording's date is the output's.
    auto open_writer = [&]() {
        // Without a known date, time stamps stay relative to an unknown start
        // (a BLF header of zeros; an ASC date line of today).
        base = in.start_ns != 0 ? in.start_ns : 1;
        // The writer only ever writes the temporary path. Compression level 6 is set right after
        // opening, before any frame is written.
        writer = zmcli_log_writer_open(temp.c_str(), out_format, base, nullptr, 0);
        if (writer != nullptr && compress) zmcli_log_writer_set_compression(writer, 6);
        return writer != nullptr;
    };
    uint64_t frames = 0, skipped = 0;
    const char* failure = nullptr;
    bool create_failed = false;
    ZMCLI_ReplayFrame frame;
    // The signal is checked before each read, so an interruption lands between frames. next
    // returns 0 at the end of input and a negative value on error.
    for (;;) {
        if (g_convert_signal != 0) break;
        const int n = zmcli_replay_input_next(&in, &frame);
        if (n == 0) break;
        if (n < 0) {
            failure = want_blf ? "malformed or unsupported BLF data" : "read error";
            break;
        }
        // Frames on channel 0 or with a negative time are counted as skipped. They are never
        // written and do not open the writer.
        if (frame.channel < 1 || frame.time < 0) {
            skipped++;
            continue;
        }
        // The first usable frame comes after the input's header or date line, so start_ns is
        // already known here.
        if (writer == nullptr && !open_writer()) {
            create_failed = true;
            break;
        }
        // For example, base 1 plus an offset of 2000000 gives 2000001.
        const uint64_t t = base + frame.time_ns;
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
            // Any negative return ends the conversion as a write failure.
            written = zmcli_log_writer_write_can(writer, &can, frame.channel, t);
        }
        if (written < 0) {
            failure = "write failed";
            break;
        }
        frames++;
    }
    // An input with no usable frames still gets an output holding only a header. It is not opened
    // after a read failure, a failed creation or a signal.
    if (!create_failed && failure == nullptr && g_convert_signal == 0 && writer == nullptr && !open_writer())
        create_failed = true;
    // Adds the lines the reader dropped itself to the frames rejected in the loop.
    skipped += in.skipped;
    // Taken before the input is closed on the next line.
    const bool cut = !in.is_blf && in.begun && !in.ended;
    zmcli_replay_input_close(&in);
    // The writer is closed before any rename, so the renamed file is complete; a close error
    // becomes a write failure below.
    const int closed = writer != nullptr ? zmcli_log_writer_close(writer) : 0;
    // The checks run in order: creation failure, then signal, then other failures. Each one
    // removes the temporary file, so the output is never touched.
    if (create_failed) {
        std::remove(temp.c_str());
        zmcli_print_error("Failed to create %s", output);
        return 1;
    }
    if (g_convert_signal != 0) {
        std::remove(temp.c_str());
        zmcli_print_error("convert %s -> %s interrupted by %s; nothing written", input, output,
                          strsignal(g_convert_signal));
        return 1;
    }
    if (failure == nullptr && closed != 0) failure = "write failed";
    // This is the only place the output path is written, and only after every earlier step
    // succeeded.
    if (failure == nullptr && std::rename(temp.c_str(), output) != 0) failure = "cannot rename the finished file";
    if (failure != nullptr) {
        std::remove(temp.c_str());
        zmcli_print_error("convert %s -> %s failed after %llu frame(s): %s", input, output,
                          static_cast<unsigned long long>(frames), failure);
        return 1;
    }
    // The count beyond the first ten warnings appears only on success.
    if (report.more > 0) zmcli_print_warning("%s: %u more line(s) skipped", input, report.more);
    // A trigger block without its end: the log was cut (a crash); what it
    // holds was converted.
    if (cut) zmcli_print_warning("%s ends before \"End TriggerBlock\": the log is cut short", input);
    const char* in_name = format_name(in_format);
    const char* out_name = format_name(out_format);
    // Paths are escaped for JSON; format names and counts are fixed text.
    if (zmcli_format_is_json()) {
        std::string out = "{\"status\":\"ok\",\"input\":\"";
        zmcli_append_json_text(out, input);
        out += "\",\"output\":\"";
        zmcli_append_json_text(out, output);
        out += std::string("\",\"input_format\":\"") + in_name + "\",\"output_format\":\"" + out_name +
               "\",\"frames\":" + std::to_string(frames) + ",\"skipped\":" + std::to_string(skipped) +
               ",\"truncated\":" + (cut ? "true" : "false") + "}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::printf("Converted %llu frame(s) from %s (%s) to %s (%s), %llu skipped\n",
                    static_cast<unsigned long long>(frames), input, in_name, output, out_name,
                    static_cast<unsigned long long>(skipped));
    }
    return 0;
}
