// State/configuration directories and resource lookup.
#include "base/zmcli_paths.h"

#include "platform/process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// An empty variable counts as unset, so the lookup falls through to the next candidate.
const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// snprintf returns the length it needed without the terminator, so n equal to size means
// truncation: size 8 with "abcdefgh" gives n 8 and fails.
bool fits(int n, std::size_t size) {
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// kind: 0 state, 1 configuration.
int choose_dir(int kind, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return -1;
    buffer[0] = '\0';
    int n = -1;
    // Candidates are tried in fixed order and the first non-empty variable wins even if its
    // directory cannot be created; later ones are not consulted.
    if (const char* v = env_value(kind == 0 ? "ZMCLI_STATE_DIR" : "ZMCLI_CONFIG_HOME")) {
        n = std::snprintf(buffer, size, "%s", v);
    } else if (const char* v = env_value("LOCALAPPDATA")) {
        n = std::snprintf(buffer, size, kind == 0 ? "%s/ZEMTRAX/ZMCLI" : "%s/ZEMTRAX/ZMCLI/config", v);
    } else if (const char* v = env_value("USERPROFILE")) {
        n = std::snprintf(buffer, size, kind == 0 ? "%s/.zmcli" : "%s/.zmcli/config", v);
    } else if (const char* v = env_value(kind == 0 ? "XDG_STATE_HOME" : "XDG_CONFIG_HOME")) {
        // Linux fallback: XDG base directories. Never ~/.zmcli, which the
        // bench's upward search for a .zmcli folder would take for a project.
        n = std::snprintf(buffer, size, "%s/zmcli", v);
    } else if (const char* v = env_value("HOME")) {
        n = std::snprintf(buffer, size, kind == 0 ? "%s/.local/state/zmcli" : "%s/.config/zmcli", v);
    } else {
        return -1;
    }
    // A truncated path is cleared so the caller never receives a partial directory name.
    if (!fits(n, size)) {
        buffer[0] = '\0';
        return -1;
    }
    // The directory is created on every call; the return value is that of zmcli_make_dirs.
    return zmcli_make_dirs(buffer);
}

// Opens and closes the file, so it succeeds only for a path that exists and can be opened for
// reading.
bool readable(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

bool try_candidate(const char* root, const char* infix, const char* name, char* buffer, std::size_t size) {
    // A null or empty root, such as an unset ZMCLI_HOME, skips the candidate; each attempt
    // overwrites buffer.
    if (root == nullptr || root[0] == '\0') return false;
    const int n = std::snprintf(buffer, size, "%s/%s%s", root, infix, name);
    if (!fits(n, size)) return false;
    return readable(buffer);
}

int resolve(const char* name, char* buffer, std::size_t size, bool allow_cwd) {
    if (name == nullptr || name[0] == '\0' || buffer == nullptr || size == 0) return -1;
    const char* home = env_value("ZMCLI_HOME");
    if (try_candidate(home, "share/zmcli/", name, buffer, size)) return 0;
    if (try_candidate(home, "", name, buffer, size)) return 0;
    const std::string exe = zm::platform::self_exe_path();
    // Executable paths over 1023 bytes are skipped; the directory is split at the last '/' or '\',
    // and a bare name with neither is skipped as well.
    if (!exe.empty() && exe.size() <= 1023) {
        const std::size_t slash = exe.find_last_of("/\\");
        if (slash != std::string::npos) {
            const std::string dir = exe.substr(0, slash);
            if (try_candidate(dir.c_str(), "", name, buffer, size)) return 0;
            if (try_candidate(dir.c_str(), "../share/zmcli/", name, buffer, size)) return 0;
        }
    }
    // The current-directory candidate is name as given, relative to the working directory.
    if (allow_cwd && readable(name) && fits(std::snprintf(buffer, size, "%s", name), size)) return 0;
    buffer[0] = '\0';
    return -1;
}

bool ends_with(const char* s, const char* suffix) {
    const std::size_t a = std::strlen(s), b = std::strlen(suffix);
    return a >= b && std::strcmp(s + a - b, suffix) == 0;
}

} // namespace

int zmcli_make_dirs(const char* path) {
    if (path == nullptr) return -1;
    const std::size_t len = std::strlen(path);
    if (len < 1 || len > 1023) return -1;
    char copy[1024];
    std::memcpy(copy, path, len + 1);
    // Starting at index 1 keeps the leading '/' of an absolute path from becoming an empty
    // component; each separator is cut in turn, so "/a/b" creates "/a" and then "/a/b".
    for (std::size_t i = 1; i < len; i++) {
        if (copy[i] != '/') continue;
        copy[i] = '\0';
        struct stat st;
        if (stat(copy, &st) != 0) {
            // EEXIST is accepted for a component that appeared between stat and mkdir.
            if (mkdir(copy, 0700) != 0 && errno != EEXIST) return -1;
        }
        copy[i] = '/';
    }
    struct stat st;
    if (stat(copy, &st) != 0) {
        if (mkdir(copy, 0700) != 0 && errno != EEXIST) return -1;
        if (stat(copy, &st) != 0) return -1;
    }
    // A path that exists as a regular file yields -1.
    return S_ISDIR(st.st_mode) ? 0 : -1;
}

int zmcli_get_state_dir(char* buffer, std::size_t size) {
    return choose_dir(0, buffer, size);
}

int zmcli_get_config_dir(char* buffer, std::size_t size) {
    return choose_dir(1, buffer, size);
}

int zmcli_resource_is_executable(const char* name) {
    if (name == nullptr) return 0;
    static const char* const prefixes[] = {"packaging/", "skills/", "ai/", "plugins/"};
    for (const char* p : prefixes)
        if (std::strncmp(name, p, std::strlen(p)) == 0) return 1;
    static const char* const suffixes[] = {".so", ".sh", ".ps1", ".py", ".exe", ".dll"};
    for (const char* s : suffixes)
        if (ends_with(name, s)) return 1;
    return 0;
}

int zmcli_resolve_resource(const char* name, char* buffer, std::size_t size) {
    // Running zmcli inside a cloned repository must never pick up that
    // repository's scripts or plug-ins: only data may come from the cwd.
    return resolve(name, buffer, size, !zmcli_resource_is_executable(name));
}

int zmcli_resolve_executable_resource(const char* name, char* buffer, std::size_t size) {
    return resolve(name, buffer, size, false);
}
