// `zmcli update`: release check and the detached install helper.
#pragma once

#include <cstddef>
#include <string>

struct ZMCLI_UpdateCheck {
    char current_version[32];
    char latest_version[32];
    char state[32];
    char release_notes_url[1024];
    std::string release_notes; // at most 65535 bytes
};

int zmcli_update(int argc, char** argv);

// ---- pieces, exposed for tests ----------------------------------------------

// Exactly three non-empty digit groups separated by dots.
bool zmcli_update_version_valid(const char* text);
// Parses the check helper's result; 0, or -1 when any rule fails.
int zmcli_update_parse_check(const char* text, ZMCLI_UpdateCheck* out);
// Install root derived from the install helper's path: the part before
// "/versions/", else the part before "/share/zmcli/packaging/" when it holds
// a "current-version" marker, else "".
std::string zmcli_update_install_root(const char* helper_path);
// The CMake build tree a helper was staged in (its root holds CMakeCache.txt),
// or "" when the helper does not come from one.
std::string zmcli_update_build_tree(const char* helper_path);
// True when a dpkg file list in dpkg_info_dir names binary_path.
bool zmcli_update_dpkg_owns(const char* dpkg_info_dir, const char* binary_path);
