// Shared helpers of the LDF suites: a small cluster to vary, fixture paths.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include "zm_test_paths.h"

// A valid cluster, one section per line, so that a case replacing one
// section knows the line of what it wrote:
//   1 header, 2 protocol, 3 language, 4 speed, 5 nodes, 6 signals,
//   7 frames, 8 schedules, 9 extra (empty unless given).
struct LdfParts {
    std::string header = "LIN_description_file;";
    std::string protocol = "LIN_protocol_version = \"2.1\";";
    std::string language = "LIN_language_version = \"2.1\";";
    std::string speed = "LIN_speed = 19.2 kbps;";
    std::string nodes = "Nodes { Master: M, 5 ms, 0.1 ms; Slaves: S; }";
    std::string signals = "Signals { A: 8, 0x5A, M, S; B: 16, 0, S, M; }";
    std::string frames = "Frames { F: 0x10, M, 2 { A, 8; } G: 0x11, S, 2 { B, 0; } }";
    std::string schedules = "Schedule_tables { T { F delay 10 ms; G delay 20 ms; } }";
    std::string extra;

    std::string text() const {
        return header + "\n" + protocol + "\n" + language + "\n" + speed + "\n" + nodes + "\n" + signals + "\n" +
               frames + "\n" + schedules + "\n" + extra + "\n";
    }
};

inline std::string ldf_fixtures_dir() {
    const char* env = std::getenv("ZM_FIXTURES");
    return std::string(env != nullptr ? env : ZM_FIXTURES_DEFAULT) + "/ldf";
}

// A file under the test's temporary directory; removed by the caller.
inline std::string write_temp_ldf(const std::string& stem, const std::string& text) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/zm_ldf_" + std::to_string(getpid()) + "_" + stem + ".ldf";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}
