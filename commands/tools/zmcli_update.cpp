// update: asks the packaged check helper for the latest release and hands an
// installation to the packaged install helper, which waits for us to exit.
#include "commands/tools/zmcli_update.h"

#include "commands/bus/zmcli_selector.h"
#include "base/version.h"
#include "base/zmcli.h"
#include "base/zmcli_json.h"
#include "base/zmcli_paths.h"
#include "platform/process.h"
#include "commands/tools/zmcli_helper_run.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char* kDownloadSite = "https://downloads.zmcli.example/";
constexpr const char* kCheckHelper = "packaging/check-update";
constexpr const char* kInstallHelper = "packaging/install";
constexpr int kDefaultCheckLimitMs = 60000;

// Escapes s with zmcli_append_json_text; callers put the surrounding quotes themselves.
std::string json_text(const char* s) {
    std::string out;
    zmcli_append_json_text(out, s);
    return out;
}

// "--name=value" or "--name value"; nullptr when absent. *present is set
// when the option appears at all.
const char* option_value(int argc, char** argv, const char* name, bool* present) {
    // Matches by prefix, then checks the next character, so "--package" matches neither
    // "--package-path" nor "--packagex". The first occurrence wins, and a bare option as the last
    // word returns "" with *present set.
    const std::size_t n = std::strlen(name);
    for (int i = 0; i < argc; ++i) {
        const char* w = argv[i];
        if (w == nullptr || std::strncmp(w, name, n) != 0) continue;
        if (w[n] == '=') {
            *present = true;
            return w + n + 1;
        }
        if (w[n] == '\0') {
            *present = true;
            return i + 1 < argc ? argv[i + 1] : "";
        }
    }
    return nullptr;
}

void print_text(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

std::string dpkg_info_dir() {
    // A non-empty ZMCLI_DPKG_INFO_DIR replaces the standard dpkg info directory.
    const char* d = std::getenv("ZMCLI_DPKG_INFO_DIR");
    return d != nullptr && d[0] != '\0' ? d : "/var/lib/dpkg/info";
}

std::string real_self() {
    std::string self = zm::platform::self_exe_path();
    char buf[4096];
    // realpath resolves symlinks so the dpkg lists are searched for the canonical path; if it
    // fails, the unresolved path is used.
    if (!self.empty() && ::realpath(self.c_str(), buf) != nullptr) return buf;
    return self;
}

// Check step; 0 with *check filled and *raw the result text, or 1 after
// printing the error.
int run_check(ZMCLI_UpdateCheck* check, std::string* raw) {
    char helper[1024];
    if (zmcli_resolve_executable_resource(kCheckHelper, helper, sizeof helper) != 0 ||
        !zmcli_helper_is_executable(helper)) {
        zmcli_print_error("Bundled update checker not found; reinstall ZMCLI from %s", kDownloadSite);
        return 1;
    }
    // Seconds are shown whole when the limit divides by 1000 and with one decimal otherwise: 60000
    // prints "60 s", 2500 prints "2.5 s".
    const int limit = zmcli_helper_limit_ms("ZMCLI_UPDATE_HELPER_TIMEOUT_MS", kDefaultCheckLimitMs);
    // A server that accepts and never answers must not look like a hang.
    if (limit % 1000 == 0)
        std::fprintf(stderr, "Checking the ZMCLI release server for updates (timeout %d s)...\n", limit / 1000);
    else
        std::fprintf(stderr, "Checking the ZMCLI release server for updates (timeout %.1f s)...\n", limit / 1000.0);
    std::fflush(stderr);
    ZMCLI_HelperRun run;
    // No cancel is passed, so the run ends only by exit, the time limit or a start failure. The
    // result comes back through a "zmu"-prefixed file named after --result-path.
    zmcli_run_helper(helper, {"--current-version", ZMCLI_VERSION}, "--result-path", "zmu", limit, g_config.verbose,
                     &run);
    switch (run.outcome) {
    case ZMCLI_HELPER_OK: break;
    case ZMCLI_HELPER_NO_RESULT_FILE: zmcli_print_error("Unable to prepare the update check"); return 1;
    case ZMCLI_HELPER_TIMED_OUT:
        zmcli_print_error("Unable to query the ZMCLI release server (timed out after %d ms)", limit);
        return 1;
    // Covers not-executable, start failure, non-zero exit and an unreadable result. The helper's
    // last stderr line is appended when there is one.
    default:
        if (!run.reason.empty())
            zmcli_print_error("Unable to query the ZMCLI release server: %s", run.reason.c_str());
        else
            zmcli_print_error("Unable to query the ZMCLI release server");
        return 1;
    }
    if (zmcli_update_parse_check(run.result.c_str(), check) != 0) {
        zmcli_print_error("The ZMCLI release server returned an invalid update response");
        return 1;
    }
    *raw = std::move(run.result);
    return 0;
}

// Quoting is only for the logged command; the argument vector itself carries values unquoted.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

int install(const char* version, const char* package, const char* current) {
    char helper[1024];
    if (zmcli_resolve_executable_resource(kInstallHelper, helper, sizeof helper) != 0 ||
        !zmcli_helper_is_executable(helper)) {
        zmcli_print_error("Bundled updater not found; reinstall ZMCLI from %s", kDownloadSite);
        return 1;
    }
    const std::string root = zmcli_update_install_root(helper);
    const std::string self = real_self();
    // Files a package manager put in place are its to replace.
    if (zmcli_update_dpkg_owns(dpkg_info_dir().c_str(), self.c_str())) {
        zmcli_print_error("This ZMCLI is managed by the system package manager; update it with apt (for example "
                          "'sudo apt install --only-upgrade zmcli')");
        return 1;
    }
    if (root.empty()) {
        // A build tree is neither a package nor an installation of ours.
        const std::string tree = zmcli_update_build_tree(helper);
        // With no install root, the build-tree message is given when the helper sits in a CMake
        // tree; otherwise the package-or-by-hand message is given.
        if (!tree.empty())
            zmcli_print_error("This ZMCLI runs from the build tree %s; build a newer source tree, or install a "
                              "release with 'zmcli update' from an installed copy",
                              tree.c_str());
        else
            zmcli_print_error("This ZMCLI has no current-version marker beside it, so it was installed by a package "
                              "manager or by hand; update it the same way (with apt, for example 'sudo apt install "
                              "--only-upgrade zmcli')");
        return 1;
    }
    std::string log_path;
    char state[1024];
    if (zmcli_get_state_dir(state, sizeof state) == 0) log_path = std::string(state) + "/update.log";

    std::vector<std::string> args;
    std::string shown = helper;
    // add appends the option and value to args and a quoted copy to shown, which is printed only
    // with verbose.
    auto add = [&](const char* name, const std::string& value) {
        args.emplace_back(name);
        args.push_back(value);
        shown += std::string(" ") + name + " " + quoted(value);
    };
    if (version != nullptr) add("--version", version);
    if (package != nullptr) add("--package-path", package);
    add("--install-root", root);
    if (!log_path.empty()) add("--log-path", log_path);
    // --wait-for-pid always goes last, with our own process id. Nothing here waits for the spawned
    // helper, so install returns as soon as it starts.
    const std::string pid = std::to_string(zm::platform::current_process_id());
    args.emplace_back("--wait-for-pid");
    args.push_back(pid);
    shown += " --wait-for-pid " + pid;
    if (g_config.verbose) std::fprintf(stderr, "NOTE: updater command: %s\n", shown.c_str());

    std::vector<std::string> argv{helper};
    argv.insert(argv.end(), args.begin(), args.end());
    zm::platform::SpawnOptions opt;
    opt.new_session = true; // outlives us: it replaces our files after we exit
    opt.stdin_fd = zm::platform::kStdNull;
    opt.stdout_fd = zm::platform::kStdNull;
    opt.stderr_fd = zm::platform::kStdNull;
    int err = 0;
    if (zm::platform::spawn_process(helper, argv, opt, &err) < 0) {
        zmcli_print_error("Unable to start update installer (error %d: %s)", err, std::strerror(err));
        return 1;
    }
    // Falls back to the package path when only --package was given, so the message may name a file
    // rather than a version.
    const char* shown_version = version != nullptr ? version : package;
    if (zmcli_format_is_json()) {
        print_text("{\"status\":\"ok\",\"action\":\"update\",\"state\":\"scheduled\",\"version\":\"" +
                   json_text(shown_version) + "\",\"current_version\":\"" + json_text(current) + "\"}\n");
    } else {
        char line[1200];
        std::snprintf(line, sizeof line, "Update scheduled for %s; the installer will continue after ZMCLI exits.\n",
                      shown_version);
        print_text(line);
    }
    return 0;
}

} // namespace

bool zmcli_update_version_valid(const char* text) {
    if (text == nullptr) return false;
    int groups = 0, digits = 0;
    for (const char* p = text;; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            ++digits;
        } else if (*p == '.' || *p == '\0') {
            if (digits == 0) return false;
            ++groups;
            digits = 0;
            if (*p == '\0') break;
        } else {
            return false;
        }
    }
    return groups == 3;
}

int zmcli_update_parse_check(const char* text, ZMCLI_UpdateCheck* out) {
    ZMCLI_JsonToken tokens[64];
    // At most 64 tokens are parsed, and the root token must be an object.
    if (text == nullptr || zmcli_json_parse(text, tokens, 64) < 1 || tokens[0].type != ZMCLI_JSON_OBJECT) return -1;
    // A missing key empties buf and passes unless required. A present key passes only when
    // zmcli_json_string returns 0 while writing into size bytes.
    auto field = [&](const char* name, char* buf, std::size_t size, bool required) {
        const int i = zmcli_json_object_get(text, tokens, 0, name);
        if (i < 0) {
            buf[0] = '\0';
            return !required;
        }
        return zmcli_json_string(text, &tokens[i], buf, size) == 0;
    };
    *out = ZMCLI_UpdateCheck{};
    if (!field("current_version", out->current_version, sizeof out->current_version, true) ||
        !field("latest_version", out->latest_version, sizeof out->latest_version, true) ||
        !field("state", out->state, sizeof out->state, true) ||
        !field("release_notes_url", out->release_notes_url, sizeof out->release_notes_url, false))
        return -1;
    // Release notes go through a 65536-byte scratch buffer before being copied into the string.
    std::vector<char> notes(65536);
    if (!field("release_notes", notes.data(), notes.size(), false)) return -1;
    out->release_notes = notes.data();
    if (!zmcli_update_version_valid(out->current_version) || !zmcli_update_version_valid(out->latest_version))
        return -1;
    // state must be exactly one of the three names; any other value rejects the whole response.
    if (std::strcmp(out->state, "update_available") != 0 && std::strcmp(out->state, "up_to_date") != 0 &&
        std::strcmp(out->state, "local_newer") != 0)
        return -1;
    return 0;
}

std::string zmcli_update_install_root(const char* helper_path) {
    std::string p = helper_path != nullptr ? helper_path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    // Backslashes have become slashes. "/opt/z/versions/1.2.3/packaging/install" returns "/opt/z"
    // with no marker check. "/usr/local/share/zmcli/packaging/install" gives "/usr/local",
    // canonicalised when realpath succeeds, and is kept only if it holds a regular file
    // current-version.
    std::size_t at = p.find("/versions/");
    if (at != std::string::npos) return p.substr(0, at);
    at = p.find("/share/zmcli/packaging/");
    if (at == std::string::npos) return {};
    std::string root = p.substr(0, at);
    char real[4096];
    // An empty prefix, from a path that begins with "/share/zmcli/packaging/", is resolved as "/".
    if (::realpath(root.empty() ? "/" : root.c_str(), real) != nullptr) root = real;
    struct stat st;
    if (::stat((root + "/current-version").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return root;
}

// Same derivation as the second branch of zmcli_update_install_root, without backslash conversion,
// and with CMakeCache.txt as the marker.
std::string zmcli_update_build_tree(const char* helper_path) {
    std::string p = helper_path != nullptr ? helper_path : "";
    const std::size_t at = p.find("/share/zmcli/packaging/");
    if (at == std::string::npos) return {};
    std::string root = p.substr(0, at);
    char real[4096];
    if (::realpath(root.empty() ? "/" : root.c_str(), real) != nullptr) root = real;
    struct stat st;
    if (::stat((root + "/CMakeCache.txt").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return root;
}

bool zmcli_update_dpkg_owns(const char* dpkg_info_dir, const char* binary_path) {
    if (dpkg_info_dir == nullptr || binary_path == nullptr || binary_path[0] == '\0') return false;
    DIR* d = ::opendir(dpkg_info_dir);
    if (d == nullptr) return false;
    bool owned = false;
    while (!owned) {
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const std::size_t n = std::strlen(e->d_name);
        // Only entries of at least six characters ending in ".list" are read, so a bare ".list" is
        // skipped.
        if (n < 6 || std::strcmp(e->d_name + n - 5, ".list") != 0) continue;
        std::ifstream in(std::string(dpkg_info_dir) + "/" + e->d_name);
        std::string line;
        // Each line is compared whole against binary_path, and the outer loop stops after the
        // first match. An unopenable directory or file list counts as not owned.
        while (std::getline(in, line))
            if (line == binary_path) {
                owned = true;
                break;
            }
    }
    ::closedir(d);
    return owned;
}

int zmcli_update(int argc, char** argv) {
    bool have_version = false, have_package = false, dry = false;
    const char* version = option_value(argc, argv, "--version", &have_version);
    const char* package = option_value(argc, argv, "--package", &have_package);
    // --dry-run is looked up only for its presence, and is then refused.
    option_value(argc, argv, "--dry-run", &dry);
    const bool check_only = zmcli_has_flag(argc, argv, "--check") != 0;
    if (dry) {
        zmcli_print_error("--dry-run is not supported; use 'zmcli update --check'");
        return 1;
    }
    if (have_version && !zmcli_update_version_valid(version)) {
        zmcli_print_error("Invalid --version value; expected X.Y.Z");
        return 1;
    }
    // The package path may not be empty or hold CR, LF or a double quote, the same characters
    // zmcli_helper_is_executable rejects.
    if (have_package && (package == nullptr || package[0] == '\0' || std::strpbrk(package, "\r\n\"") != nullptr)) {
        zmcli_print_error("Invalid --package path");
        return 1;
    }
    if (check_only && (have_version || have_package)) {
        zmcli_print_error("--check cannot be combined with --version or --package");
        return 1;
    }
    // An explicit --version or --package installs directly without a release check, reporting
    // ZMCLI_VERSION as the current version.
    if (have_version || have_package)
        return install(have_version ? version : nullptr, have_package ? package : nullptr, ZMCLI_VERSION);

    ZMCLI_UpdateCheck check;
    std::string raw;
    if (run_check(&check, &raw) != 0) return 1;
    const bool available = std::strcmp(check.state, "update_available") == 0;
    // In JSON mode, a check-only run or one with nothing available prints the helper's record as
    // is. When an update is available nothing is printed here, and install writes the single JSON
    // record.
    if (zmcli_format_is_json()) {
        if (check_only || !available) {
            print_text(raw); // the helper's record, unchanged
            return 0;
        }
    } else {
        char line[256];
        if (std::strcmp(check.state, "up_to_date") == 0) {
            std::snprintf(line, sizeof line, "ZMCLI %s is already up to date.\n", check.current_version);
        } else if (std::strcmp(check.state, "local_newer") == 0) {
            std::snprintf(line, sizeof line, "Installed ZMCLI %s is newer than the latest published version %s.\n",
                          check.current_version, check.latest_version);
        } else {
            std::snprintf(line, sizeof line, "ZMCLI update available: %s -> %s\n", check.current_version,
                          check.latest_version);
        }
        std::string out = line;
        // Release notes appear only in text mode and only when an update is available.
        if (available && !check.release_notes.empty()) out += "\n" + check.release_notes + "\n";
        print_text(out);
        if (check_only || !available) return 0;
    }
    // Reached only when an update is available and --check was not given; the latest version from
    // the check is installed.
    return install(check.latest_version, nullptr, check.current_version);
}
