// Running a packaged helper program: argument vector, own session, a time
// limit after which its whole process group is killed, and a private result
// file it writes (created with mkstemp in the runtime directory, removed
// after reading).
#pragma once

#include <atomic>
#include <string>
#include <vector>

enum ZMCLI_HelperOutcome {
    ZMCLI_HELPER_OK = 0,
    ZMCLI_HELPER_NOT_EXECUTABLE, // not a regular executable file, or an unsafe path
    ZMCLI_HELPER_NO_RESULT_FILE, // the result file could not be created
    ZMCLI_HELPER_START_FAILED,
    ZMCLI_HELPER_TIMED_OUT,
    ZMCLI_HELPER_EXIT_CODE,      // non-zero exit (or a signal)
    ZMCLI_HELPER_UNREADABLE,     // result missing, unreadable or above 1 MiB
    ZMCLI_HELPER_CANCELLED,      // *cancel was set while it ran: its group was killed
};

struct ZMCLI_HelperRun {
    int outcome = ZMCLI_HELPER_OK;
    int exit_code = 0;
    int error = 0;       // errno of a failed start
    std::string result;  // the result file's text on success
    // The last line the helper wrote to stderr (its reason for failing).
    std::string reason;
};

// Runs helper (an absolute path) with args after argv[0], followed by
// result_option and the result path when result_option is non-null. The
// helper's stdout goes nowhere; its stderr is captured: its last line is
// kept as run->reason, and with verbose the whole of it is copied to our
// stderr once the helper ended. A caller that may have to give up early
// (a service stopping) passes cancel: once set, the helper's group is
// killed within about 50 ms. Returns the outcome (also stored in
// run->outcome).
int zmcli_run_helper(const std::string& helper, const std::vector<std::string>& args, const char* result_option,
                     const char* temp_prefix, int timeout_ms, bool verbose, ZMCLI_HelperRun* run,
                     const std::atomic<bool>* cancel = nullptr);

// True when path is a regular file we may execute and has no character that
// would break a logged command line.
bool zmcli_helper_is_executable(const char* path);

// Milliseconds from the environment variable, else fallback (1..3600000).
int zmcli_helper_limit_ms(const char* env_name, int fallback);

// A private temporary file "<runtime dir>/<prefix>XXXXXX"; "" on failure.
std::string zmcli_private_temp_file(const char* prefix);
