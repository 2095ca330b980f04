// ai setup / ai status: copies the packaged skill files into the agents'
// skill directories and compares what is installed with them byte for byte.
#include "commands/tools/zmcli_ai.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Paths relative both to the packaged skills/zmcli resource directory and to a target's skill
// directory; install creates references/ before writing the entries that live under it.
const char* const kSkillFiles[] = {
    "SKILL.md",
    "references/environment.md",
    "references/command-discovery.md",
    "references/development.md",
    "references/web-automation.md",
    "references/modbus.md",
    "references/verification-validation.md",
    "references/debugging.md",
};
// Only Codex targets get this file; file_at returns it for the index just past the shared table.
constexpr const char* kCodexExtra = "agents/openai.yaml";

// One agent's state, filled by run, install and inspect and read by report; failed is set by
// install on any directory or file error, or by run when a setup target still differs after
// installing.
struct Target {
    const char* name;  // "codex" / "claude"
    const char* label; // "Codex" / "Claude"
    bool codex;
    bool selected = false;
    bool installed = false;
    bool source_available = false;
    bool up_to_date = false;
    bool failed = false;
    std::string path;
};

// An empty variable counts as unset, so an empty AGENTS_HOME falls back to the home directory.
const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Every word is scanned, so the last --target wins; with no option the value stays "all". A bare
// --target as the final word gives "", which matches nothing and returns -1.
int parse_target(int argc, char** argv, bool* codex, bool* claude) {
    const char* value = "all";
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        if (std::strncmp(argv[i], "--target=", 9) == 0) value = argv[i] + 9;
        else if (std::strcmp(argv[i], "--target") == 0) value = i + 1 < argc && argv[i + 1] ? argv[i + 1] : "";
    }
    *codex = *claude = false;
    if (std::strcmp(value, "all") == 0) *codex = *claude = true;
    else if (std::strcmp(value, "codex") == 0) *codex = true;
    else if (std::strcmp(value, "claude") == 0 || std::strcmp(value, "claude-code") == 0) *claude = true;
    else return -1;
    return 0;
}

// The shared files plus the Codex extra: nine for Codex and eight for Claude with the eight-entry
// table.
int file_count(const Target& t) { return static_cast<int>(sizeof kSkillFiles / sizeof kSkillFiles[0]) + (t.codex ? 1 : 0); }
const char* file_at(int i) {
    return i < static_cast<int>(sizeof kSkillFiles / sizeof kSkillFiles[0]) ? kSkillFiles[i] : kCodexExtra;
}

// Finds a packaged file through the executable's resources; false when that lookup reports
// non-zero.
bool source_of(const char* rel, std::string* out) {
    char buf[1024];
    if (zmcli_resolve_executable_resource((std::string("skills/zmcli/") + rel).c_str(), buf, sizeof buf) != 0)
        return false;
    *out = buf;
    return true;
}

// Whole file, or false when it cannot be read (links are not followed).
bool read_file(const std::string& path, std::string* out) {
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out->clear();
    char buf[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop with whatever was already appended and makes the result
        // false.
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Written to a temporary name and renamed over the installed file.
bool write_file(const std::string& path, const std::string& data) {
    // The temporary file sits beside the target, so the rename replaces the installed file in one
    // step and readers see either the old or the new content.
    const std::string tmp = path + ".zmcli-tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that reports zero bytes counts as a failure rather than being retried forever.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    // On any failure the temporary file is removed and the installed file is left as it was.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// installed only means SKILL.md exists; up_to_date also needs every packaged file to resolve and
// to match its installed copy byte for byte.
void inspect(Target* t) {
    struct stat st;
    t->installed = !t->path.empty() && ::stat((t->path + "/SKILL.md").c_str(), &st) == 0;
    t->source_available = true;
    bool same = true;
    for (int i = 0; i < file_count(*t); ++i) {
        std::string src, a, b;
        if (!source_of(file_at(i), &src)) {
            t->source_available = false;
            same = false;
            continue;
        }
        // After the first difference, or when nothing is installed, files are no longer read, but
        // every source is still resolved so source_available stays accurate.
        if (!same || !t->installed) continue;
        if (!read_file(src, &a) || !read_file(t->path + "/" + file_at(i), &b) || a != b) same = false;
    }
    t->up_to_date = t->installed && t->source_available && same;
}

// Directories are made first; a file that fails marks the target failed, but the remaining files
// are still written.
void install(Target* t) {
    if (t->path.empty() || zmcli_make_dirs((t->path + "/references").c_str()) != 0 ||
        (t->codex && zmcli_make_dirs((t->path + "/agents").c_str()) != 0)) {
        t->failed = true;
        return;
    }
    for (int i = 0; i < file_count(*t); ++i) {
        std::string src, data;
        if (!source_of(file_at(i), &src) || !read_file(src, &data) ||
            !write_file(t->path + "/" + file_at(i), data))
            t->failed = true;
    }
}

// JSON describes both targets, selected or not, and says "error" only for setup with a failure;
// text lists only the selected targets.
void report(Target* targets, bool setup) {
    bool any_failed = false;
    for (int i = 0; i < 2; ++i) any_failed = any_failed || targets[i].failed;
    std::string out;
    if (zmcli_format_is_json()) {
        out = std::string("{\"status\":\"") + (setup && any_failed ? "error" : "ok") + "\"";
        for (int i = 0; i < 2; ++i) {
            const Target& t = targets[i];
            auto b = [](bool v) { return v ? "true" : "false"; };
            out += std::string(",\"") + t.name + "\":{\"selected\":" + b(t.selected) + ",\"installed\":" +
                   b(t.installed) + ",\"source_available\":" + b(t.source_available) + ",\"up_to_date\":" +
                   b(t.up_to_date) + ",\"path\":\"";
            zmcli_append_json_text(out, t.path.c_str());
            out += "\"}";
        }
        out += "}\n";
    } else {
        for (int i = 0; i < 2; ++i) {
            const Target& t = targets[i];
            if (!t.selected) continue;
            const char* state;
            // In setup a target also shows as failed when the check after installing found a
            // difference.
            if (setup) state = t.failed || !t.up_to_date ? "failed" : "installed, up to date";
            else if (!t.installed) state = "not installed";
            else state = t.up_to_date ? "installed, up to date" : "installed, update required";
            out += std::string(t.label) + " skill: " + state + " (" + t.path + ")\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// Both targets get a path and an inspect even when unselected, so the JSON always describes both;
// install runs before inspect so the check sees the newly written files.
int run(int argc, char** argv, bool setup) {
    bool codex = false, claude = false;
    if (parse_target(argc, argv, &codex, &claude) != 0) {
        zmcli_print_error("--target must be all, codex, or claude");
        return 1;
    }
    Target targets[2] = {{"codex", "Codex", true}, {"claude", "Claude", false}};
    targets[0].selected = codex;
    targets[1].selected = claude;
    for (Target& t : targets) {
        t.path = zmcli_ai_skill_dir(t.name);
        if (setup && t.selected) install(&t);
        inspect(&t);
        if (setup && t.selected && !t.up_to_date) t.failed = true;
    }
    report(targets, setup);
    // status exits 0 even when an update is required; only a setup with a failed target returns 1.
    return setup && (targets[0].failed || targets[1].failed) ? 1 : 0;
}

} // namespace

// AGENTS_HOME (Codex) or CLAUDE_CONFIG_DIR (Claude) gives the base directly; otherwise HOME, then
// USERPROFILE, gets the default subdirectory. Example: HOME=/home/u with codex gives
// /home/u/.agents/skills/zmcli.
std::string zmcli_ai_skill_dir(const char* target) {
    const bool codex = std::strcmp(target, "codex") == 0;
    std::string dir;
    if (const char* base = env_nonempty(codex ? "AGENTS_HOME" : "CLAUDE_CONFIG_DIR")) {
        dir = std::string(base) + "/skills/zmcli";
    } else {
        const char* home = env_nonempty("HOME");
        if (home == nullptr) home = env_nonempty("USERPROFILE");
        if (home == nullptr) return {};
        dir = std::string(home) + (codex ? "/.agents/skills/zmcli" : "/.claude/skills/zmcli");
    }
    // Backslashes from a Windows-style variable become forward slashes, the separator every path
    // built in this file uses.
    for (char& c : dir)
        if (c == '\\') c = '/';
    // A path over 1023 characters yields "", which install treats as a failure and inspect as not
    // installed.
    if (dir.size() > 1023) return {};
    return dir;
}

int zmcli_ai_setup(int argc, char** argv) { return run(argc, argv, true); }
int zmcli_ai_status(int argc, char** argv) { return run(argc, argv, false); }
