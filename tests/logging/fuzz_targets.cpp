/*
 * Fuzz entry points for the replay input. zm_fuzz_blf writes the input to a scratch .blf file and
 * reads it through zmcli_replay_input_next. zm_fuzz_asc parses the text line by line with both ASC
 * line parsers and then reads it again as an .asc file. Any broken rule stops the process with
 * __builtin_trap, which the fuzzer reports as a crash. Both scratch paths share one random stem,
 * made once per process.
 */
#include "tests/logging/fuzz_targets.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "engines/logfmt/zmcli_replay_input.h"

namespace {

const std::string& scratch_path(const char* ext = ".blf") {
    static const std::string stem = [] {
        std::random_device rd;
        return (std::filesystem::temp_directory_path() / ("zm_fuzz_" + std::to_string(rd()))).string();
    }();
    static const std::string blf = stem + ".blf", asc = stem + ".asc";
    // Only a second character 'b' selects the .blf path; any other extension gets the .asc path.
    return ext[1] == 'b' ? blf : asc;
}

// A classic frame carries exactly the bytes its code stands for: anything
// else would be bytes the log does not hold.
void check_frame(const ZMCLI_ReplayFrame& frame) {
    if (frame.length < 0 || frame.length > 64) __builtin_trap();
    // A classic data frame's length must equal its DLC capped at 8, so DLC 12 gives 8.
    if (!frame.fd && !frame.is_lin && !frame.remote && frame.length != (frame.dlc > 8 ? 8 : frame.dlc))
        __builtin_trap();
}

} // namespace

int zm_fuzz_blf(const uint8_t* data, size_t size) {
    const std::string& path = scratch_path();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    ZMCLI_ReplayInput in;
    // 0 means the file opened; the scratch file is removed afterwards either way.
    if (zmcli_replay_input_open(&in, path.c_str()) == 0) {
        ZMCLI_ReplayFrame frame;
        // Every call consumes at least one object, so the pass ends.
        while (zmcli_replay_input_next(&in, &frame) == 1) {
            if (frame.length < 0 || frame.length > 64) __builtin_trap();
        }
        zmcli_replay_input_close(&in);
    }
    std::remove(path.c_str());
    return 0;
}

int zm_fuzz_asc(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // Using <= lets an empty segment after a trailing newline be parsed too.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        // Each line keeps its newline, as it would have when read from a file.
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        ZMCLI_ReplayFrame frame;
        const int ex = zmcli_parse_asc_line_ex(line.c_str(), &frame);
        if (ex < -1 || ex > 1) __builtin_trap();
        if (ex == 1) check_frame(frame);
        // The plain parser must accept a line exactly when the _ex parser returns 1.
        if ((zmcli_parse_asc_line(line.c_str(), &frame) == 1) != (ex == 1)) __builtin_trap();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The same text as a file: long lines, a cut last line, trigger blocks.
    const std::string& path = scratch_path(".asc");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    ZMCLI_ReplayInput in;
    if (zmcli_replay_input_open(&in, path.c_str()) == 0) {
        ZMCLI_ReplayFrame frame;
        while (zmcli_replay_input_next(&in, &frame) == 1) check_frame(frame);
        // Counts of malformed lines may never exceed the skipped or record counts.
        if (in.malformed > in.skipped || in.malformed > in.record) __builtin_trap();
        zmcli_replay_input_close(&in);
    }
    std::remove(path.c_str());
    return 0;
}
