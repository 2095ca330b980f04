// Shared helpers of the db suites: fixture paths and temporary DBC files.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include "zm_test_paths.h"

inline std::string fixtures_dir() {
    const char* env = std::getenv("ZM_FIXTURES");
    return env != nullptr && *env ? env : ZM_FIXTURES_DEFAULT;
}

inline std::string db_test_data(const char* name) {
    const char* src = std::getenv("ZM_SOURCE_DIR");
    std::string root = src != nullptr ? src : ZM_TEST_SOURCE_DIR;
    return root + "/tests/db/data/" + name;
}

// A DBC file with the given text under the test's temporary directory.
inline std::string write_temp_dbc(const std::string& stem, const std::string& text) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/zm_db_" + std::to_string(getpid()) + "_" + stem + ".dbc";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}
