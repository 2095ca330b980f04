// Bench profile: scope selection, the two JSON files (read and written),
// validation and the bit-rate texts.
#include "commands/bench/zmcli_bench.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli_json.h"
#include "base/zmcli_paths.h"
#include "zmapi/zmapi.h"

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Upper bound in bytes both for reading a profile file and for a rendered document; larger ones
// are rejected.
constexpr std::size_t kMaxFile = 1048576;
// Capacity of each parser's token buffer. A document needing more tokens fails with "too many JSON
// tokens".
constexpr int kMaxTokens = 4096;

// Treats a variable that is set to an empty string the same as an unset one.
const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// Copies text together with its NUL, or returns false and leaves out untouched when text plus NUL
// does not fit in size.
bool copy_text(char* out, std::size_t size, const char* text) {
    const std::size_t n = std::strlen(text);
    if (n >= size) return false;
    std::memcpy(out, text, n + 1);
    return true;
}

// Absolute form of path: realpath when it exists, else joined to the
// current directory.
bool absolute_path(const char* path, char* out, std::size_t size) {
    // An empty or null path has no absolute form.
    if (path == nullptr || path[0] == '\0') return false;
    char resolved[PATH_MAX];
    // realpath resolves symlinks and dot segments, but only for paths that exist.
    if (realpath(path, resolved) != nullptr) return copy_text(out, size, resolved);
    // A missing absolute path is kept literally, without normalisation.
    if (path[0] == '/') return copy_text(out, size, path);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    // A missing relative path is joined to the current directory as written, so "a/../b" keeps its
    // dot segments. The check rejects output that snprintf truncated.
    const int n = std::snprintf(out, size, "%s/%s", cwd, path);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// The user's state directory as the path rules would choose it, without
// creating it. With USERPROFILE set it is $USERPROFILE/.zmcli, which looks
// exactly like a project folder to the upward search.
bool state_dir_candidate(char* out, std::size_t size) {
    // The variables are tried in a fixed order, and the first non-empty one wins. For example,
    // with only HOME=/home/u set, the result is /home/u/.local/state/zmcli.
    int n = -1;
    if (const char* v = env_value("ZMCLI_STATE_DIR"))
        n = std::snprintf(out, size, "%s", v);
    else if (const char* v = env_value("LOCALAPPDATA"))
        n = std::snprintf(out, size, "%s/ZEMTRAX/ZMCLI", v);
    else if (const char* v = env_value("USERPROFILE"))
        n = std::snprintf(out, size, "%s/.zmcli", v);
    else if (const char* v = env_value("XDG_STATE_HOME"))
        n = std::snprintf(out, size, "%s/zmcli", v);
    else if (const char* v = env_value("HOME"))
        n = std::snprintf(out, size, "%s/.local/state/zmcli", v);
    // False when no variable is set (n stays -1) or when the result would be truncated.
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// Nearest ancestor of the current directory holding a usable .zmcli folder.
// A .zmcli that is a symlink, is owned by someone else, or is the user's
// state directory is passed over: another user's folder in a shared parent
// must not rebind this user's channels and paths.
bool search_upward(char* out, std::size_t size) {
    // The state directory's device and inode are taken once before the walk. Comparing them
    // matches the same directory even when it is reached by a different path spelling.
    char dir[PATH_MAX];
    if (getcwd(dir, sizeof dir) == nullptr) return false;
    struct stat state {};
    char state_dir[PATH_MAX];
    const bool have_state = state_dir_candidate(state_dir, sizeof state_dir) && stat(state_dir, &state) == 0;
    const uid_t me = geteuid();
    // From /home/u/proj it checks /home/u/proj/.zmcli, then /home/u/.zmcli, then /home/.zmcli,
    // then /.zmcli, and returns false after the root.
    for (;;) {
        // At the root, dir is "/", so the prefix is dropped to avoid "//.zmcli".
        std::string candidate = std::string(std::strcmp(dir, "/") == 0 ? "" : dir) + "/.zmcli";
        struct stat st {};
        // lstat is used so that a symlink is not reported as a directory and is skipped. Ownership
        // is compared with the effective user id.
        if (lstat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me &&
            !(have_state && st.st_dev == state.st_dev && st.st_ino == state.st_ino))
            return copy_text(out, size, dir);
        // The root has been checked, so the walk ends without a match.
        if (std::strcmp(dir, "/") == 0) return false;
        // Cuts the last component. "/home" leaves only the leading slash, so it becomes "/" rather
        // than an empty string.
        char* slash = std::strrchr(dir, '/');
        if (slash == dir)
            dir[1] = '\0';
        else
            *slash = '\0';
    }
}

} // namespace

// Accepts 1 to 63 characters of ASCII letters, digits, '-', '.' and '_', but the first must be a
// letter or digit. "bench-1" passes, while "_x", "" and "a b" fail.
int zmcli_bench_valid_name(const char* name) {
    if (name == nullptr) return 0;
    const std::size_t n = std::strlen(name);
    if (n < 1 || n > 63) return 0;
    for (std::size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) continue;
        // The i == 0 test rejects a punctuation character in first position even when it is one of
        // the three allowed ones.
        if (i == 0 || (c != '-' && c != '.' && c != '_')) return 0;
    }
    return 1;
}

// Fills scope with the profile directory and its two file paths. Global use, or no project found,
// uses the config directory; otherwise it uses <project>/.zmcli. It returns -1 when a path cannot
// be formed.
int zmcli_bench_select_scope(int global, int create, const char* project_dir, ZMCLI_BenchScope* scope) {
    std::memset(scope, 0, sizeof *scope);
    const char* project = nullptr;
    char found[PATH_MAX];
    // Project precedence: the explicit argument, then ZMCLI_PROJECT, then the nearest qualifying
    // .zmcli above the current directory, then "." when create is set. With global set, no project
    // is used.
    if (!global) {
        if (project_dir != nullptr && project_dir[0] != '\0')
            project = project_dir;
        else if (const char* env = env_value("ZMCLI_PROJECT"))
            project = env;
        else if (search_upward(found, sizeof found))
            project = found;
        else if (create)
            project = ".";
    }
    char config[ZMCLI_BENCH_PATH];
    const bool have_config = zmcli_get_config_dir(config, sizeof config) == 0;
    // config_dir is filled whenever a config directory exists, even for project scope. Validation
    // uses it as the base for relative database paths.
    if (have_config && !absolute_path(config, scope->config_dir, sizeof scope->config_dir)) return -1;
    if (project == nullptr) {
        // Without a project, the config directory is the only place to keep profiles, so its
        // absence is an error.
        if (!have_config) return -1;
        copy_text(scope->dir, sizeof scope->dir, scope->config_dir);
    } else {
        if (!absolute_path(project, scope->project_dir, sizeof scope->project_dir)) return -1;
        struct stat st {};
        // A project path that does not exist yet passes, so create can make it. An existing
        // non-directory fails.
        if (stat(scope->project_dir, &st) == 0 && !S_ISDIR(st.st_mode)) return -1;
        // For the root directory the prefix is empty, which gives "/.zmcli" instead of "//.zmcli".
        const int n = std::snprintf(scope->dir, sizeof scope->dir, "%s/.zmcli",
                                    std::strcmp(scope->project_dir, "/") == 0 ? "" : scope->project_dir);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof scope->dir) return -1;
        scope->project = 1;
    }
    // Both files always sit directly in scope->dir. zmcli_bench_save relies on this when it syncs
    // only one directory.
    std::snprintf(scope->target_path, sizeof scope->target_path, "%s/target.json", scope->dir);
    std::snprintf(scope->local_path, sizeof scope->local_path, "%s/bench.local.json", scope->dir);
    return 0;
}

// Resets a profile before loading. scope's paths are left as they are, because zmcli_bench_load
// reads the file paths from p->scope right after this call.
void zmcli_bench_defaults(ZMCLI_BenchProfile* p) {
    // Entries of the lists are cleared as they are added: the profile is
    // large (mostly database paths) and is reloaded on every lookup.
    p->name[0] = p->variant[0] = '\0';
    // Only the counts are reset. Readers clear each entry as they fill it, and renderers and
    // validation read only entries below these counts.
    p->network_count = p->node_count = p->connection_count = p->poll_count = p->issue_count = 0;
    p->validated_method[0] = p->security_algorithm[0] = '\0';
    // Present flags start at 0, and a load sets each one only when its file exists.
    p->scope.target_present = 0;
    p->scope.local_present = 0;
    p->schema_version = 1;
    p->local_schema_version = 1;
    // These defaults survive a load whenever the files leave out the matching members, because
    // Reader::str leaves missing members unchanged.
    std::strcpy(p->kind, "target");
    std::strcpy(p->default_network, "main");
    std::strcpy(p->default_node, "target");
}

// ---- reading ------------------------------------------------------------------

namespace {

// Cheap name hash: duplicate checks and lookups compare hashes first.
uint32_t name_hash(const char* s) {
    // 32-bit FNV-1a hash. Equal names always give equal hashes, so a hash mismatch lets find_named
    // skip the strcmp.
    uint32_t h = 2166136261u;
    for (; *s != '\0'; s++) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
    return h;
}

// Index of name in a list of names with their hashes, or -1.
template <typename T>
int find_named(const T* items, const uint32_t* hashes, int count, const char* name, uint32_t hash) {
    // Hashes are only a filter. A match is confirmed with strcmp, so a collision cannot make two
    // different names equal.
    for (int i = 0; i < count; i++)
        if (hashes[i] == hash && std::strcmp(items[i].name, name) == 0) return i;
    return -1;
}

// Typed member access over one parsed token array. The first failure is kept in error, and later
// calls still run but cannot overwrite it.
struct Reader {
    const char* text;
    const ZMCLI_JsonToken* tok;
    std::string error;

    // Records the message only when no error is held yet. It always returns false, so callers can
    // write "return r.fail(...)". Messages longer than 255 bytes are truncated.
    bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Keeps the first error, so the reported cause is the earliest problem in reading order.
        if (!error.empty()) return false;
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        error = buf;
        return false;
    }
    // Token index of the member's value, or a negative number when the member is absent.
    int get(int obj, const char* name) const { return zmcli_json_object_get(text, tok, obj, name); }
    // Missing member: unchanged. Wrong type or too long: invalid.
    bool str(int obj, const char* name, char* out, std::size_t size) {
        const int v = get(obj, name);
        // The out buffer keeps its previous (default) value when the member is absent.
        if (v < 0) return true;
        if (tok[v].type != ZMCLI_JSON_STRING || zmcli_json_string(text, &tok[v], out, size) != 0)
            return fail("member '%s' is not a string of at most %zu characters", name, size - 1);
        return true;
    }
    // Missing members leave *out unchanged. Any value the library's integer parser rejects, such
    // as a string, is an error.
    bool integer(int obj, const char* name, int32_t* out) {
        const int v = get(obj, name);
        if (v < 0) return true;
        if (zmcli_json_integer(text, &tok[v], out) != 0) return fail("member '%s' is not an integer", name);
        return true;
    }
    // Accepts the literals true and false, or any integer, where non-zero means 1. The renderer
    // writes on_change as 0 or 1, and this branch reads it back.
    bool boolean(int obj, const char* name, int32_t* out) {
        const int v = get(obj, name);
        if (v < 0) return true;
        const int len = tok[v].end - tok[v].start;
        const char* s = text + tok[v].start;
        if (tok[v].type == ZMCLI_JSON_PRIMITIVE && len == 4 && std::memcmp(s, "true", 4) == 0) {
            *out = 1;
        } else if (tok[v].type == ZMCLI_JSON_PRIMITIVE && len == 5 && std::memcmp(s, "false", 5) == 0) {
            *out = 0;
        } else {
            int32_t n = 0;
            if (zmcli_json_integer(text, &tok[v], &n) != 0) return fail("member '%s' is not a flag", name);
            *out = n != 0;
        }
        return true;
    }
    // Returns the value's token index, -1 when the member is absent, or -2 after recording an
    // error when it is not an object. Callers tell the last two apart.
    int object(int obj, const char* name) {
        const int v = get(obj, name);
        if (v >= 0 && tok[v].type != ZMCLI_JSON_OBJECT) {
            fail("member '%s' is not an object", name);
            return -2;
        }
        return v;
    }
    // Key index of each member of an object, in order.
    std::vector<int> keys(int obj) const {
        // The token's size counts keys and values together, so size/2 is the number of members.
        // Each key is at i with its value at i+1, and zmcli_json_next skips the whole value,
        // nested ones included, to reach the next key.
        std::vector<int> out;
        int i = obj + 1;
        for (int m = 0; m < tok[obj].size / 2; m++) {
            out.push_back(i);
            i = zmcli_json_next(tok, i + 1);
        }
        return out;
    }
    // Decodes an object key as a name. It fails both on decoding and on zmcli_bench_valid_name, so
    // profile keys obey the same rules as names on the command line.
    bool key_name(int key, char* out, std::size_t size, const char* what) {
        if (zmcli_json_string(text, &tok[key], out, size) != 0 || !zmcli_bench_valid_name(out))
            return fail("invalid %s name", what);
        return true;
    }
};

// Reads a whole file of at most 1 MiB: 1 read, 0 missing, -1 unusable.
int read_file(const char* path, std::string* out) {
    // The result codes let a missing file count as "not configured" while any other failure aborts
    // the load.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // Only ENOENT counts as missing. For example, a permission error gives -1.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st {};
    // Directories, devices and files over 1 MiB are rejected before anything is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFile) {
        close(fd);
        return -1;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        out->append(buf, static_cast<std::size_t>(n));
        // The size is checked again while reading, because the file can grow after fstat.
        if (out->size() > kMaxFile) {
            close(fd);
            return -1;
        }
    }
    close(fd);
    return 1;
}

// Token storage of one document, kept between loads (lookups reload often).
struct Tokens {
    // Allocated once per owning thread_local and reused, so repeated loads do not allocate
    // kMaxTokens tokens each time.
    std::unique_ptr<ZMCLI_JsonToken[]> buf{new ZMCLI_JsonToken[kMaxTokens]};
    ZMCLI_JsonToken* data() { return buf.get(); }
    ZMCLI_JsonToken& operator[](int i) { return buf[static_cast<std::size_t>(i)]; }
};

// Parses text into tokens and requires an object at the root. On failure it sets a short reason
// and returns false.
bool parse_doc(const std::string& text, Tokens& tokens, std::string* error) {
    // An embedded NUL would end the C string that the parser gets, so the rest of the file would
    // silently go unread.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        *error = "file contains a NUL byte";
        return false;
    }
    // A result of -2 means the token buffer ran out, and any other value below 1 is a syntax
    // error.
    const int n = zmcli_json_parse(text.c_str(), tokens.data(), kMaxTokens);
    if (n < 1) {
        *error = n == -2 ? "too many JSON tokens" : "JSON syntax error";
        return false;
    }
    if (tokens[0].type != ZMCLI_JSON_OBJECT) {
        *error = "root is not an object";
        return false;
    }
    return true;
}

// Fills the profile from target.json: schema version, target identity, defaults, networks, nodes
// and polls. It stops at the first error, which is copied into *error.
bool read_target(const std::string& text, ZMCLI_BenchProfile* p, std::string* error) {
    // Each reader function has its own token buffer, so target and local documents never share
    // tokens.
    thread_local Tokens tokens;
    if (!parse_doc(text, tokens, error)) return false;
    Reader r{text.c_str(), tokens.data(), {}};
    const auto done = [&]() {
        *error = r.error;
        return r.error.empty();
    };
    uint32_t node_hashes[ZMCLI_BENCH_MAX_NODES];
    uint32_t poll_hashes[ZMCLI_BENCH_MAX_POLLS];
    // A missing schema_version keeps the default of 1. Validation later flags any other value.
    r.integer(0, "schema_version", &p->schema_version);
    const int target = r.object(0, "target");
    if (target >= 0) {
        r.str(target, "name", p->name, sizeof p->name);
        r.str(target, "variant", p->variant, sizeof p->variant);
        r.str(target, "kind", p->kind, sizeof p->kind);
        // The kind must be a valid name only when the file gives one. The default "target" is not
        // rechecked.
        if (r.get(target, "kind") >= 0 && !zmcli_bench_valid_name(p->kind)) r.fail("invalid target kind");
    }
    r.str(0, "default_network", p->default_network, sizeof p->default_network);
    r.str(0, "default_node", p->default_node, sizeof p->default_node);
    if (!done()) return false;

    const int networks = r.object(0, "networks");
    if (networks >= 0) {
        // Each "return r.fail(...), done()" records the error and returns false through done.
        // Networks already counted stay in the profile.
        for (const int key : r.keys(networks)) {
            if (p->network_count >= ZMCLI_BENCH_MAX_NETWORKS) return r.fail("more than 16 networks"), done();
            ZMCLI_BenchNetwork& n = p->networks[p->network_count];
            // Clears only the members before the database paths, which are the bulk of each entry.
            // Paths past database_count are never read.
            std::memset(&n, 0, offsetof(ZMCLI_BenchNetwork, databases));
            n.database_count = 0;
            if (!r.key_name(key, n.name, sizeof n.name, "network")) return done();
            for (int i = 0; i < p->network_count; i++)
                if (std::strcmp(p->networks[i].name, n.name) == 0) return r.fail("duplicate network name"), done();
            // The value token directly follows its key.
            const int v = key + 1;
            if (tokens[v].type != ZMCLI_JSON_OBJECT) return r.fail("network is not an object"), done();
            r.str(v, "bus", n.bus, sizeof n.bus);
            r.str(v, "mode", n.mode, sizeof n.mode);
            r.integer(v, "nbitrate_kbps", &n.nbitrate_kbps);
            r.integer(v, "dbitrate_kbps", &n.dbitrate_kbps);
            r.integer(v, "bitrate_bps", &n.bitrate_bps);
            r.integer(v, "data_bits", &n.data_bits);
            r.integer(v, "stop_bits", &n.stop_bits);
            r.integer(v, "tcp_port", &n.tcp_port);
            r.str(v, "parity", n.parity, sizeof n.parity);
            const int dbs = r.get(v, "databases");
            if (dbs >= 0) {
                // The databases member is optional. When present, it must be an array made only of
                // strings.
                if (tokens[dbs].type != ZMCLI_JSON_ARRAY) return r.fail("databases is not an array of strings"), done();
                int item = dbs + 1;
                for (int k = 0; k < tokens[dbs].size; k++) {
                    // The limit is checked before each add, so a 17th database fails even when it
                    // is the last element.
                    if (n.database_count >= ZMCLI_BENCH_MAX_DATABASES) return r.fail("more than 16 databases"), done();
                    if (tokens[item].type != ZMCLI_JSON_STRING ||
                        zmcli_json_string(text.c_str(), &tokens[item], n.databases[n.database_count], 1024) != 0)
                        return r.fail("databases is not an array of strings"), done();
                    n.database_count++;
                    item = zmcli_json_next(tokens.data(), item);
                }
            }
            // Catches failures of the str and integer reads above before the network is counted.
            if (!done()) return false;
            p->network_count++;
        }
    } else if (networks == -2) {
        return done();
    }

    const int nodes = r.object(0, "nodes");
    if (nodes >= 0) {
        // Node names are checked for duplicates by hash first and then by name.
        for (const int key : r.keys(nodes)) {
            if (p->node_count >= ZMCLI_BENCH_MAX_NODES) return r.fail("more than 32 nodes"), done();
            ZMCLI_BenchNode& n = p->nodes[p->node_count];
            // Nodes are cleared whole, unlike networks.
            std::memset(&n, 0, sizeof n);
            std::strcpy(n.addressing, "normal-11bit");
            // An absent modbus unit_id stays -1. The renderer then leaves out the modbus object,
            // and validation reports it for Modbus networks.
            n.unit_id = -1;
            if (!r.key_name(key, n.name, sizeof n.name, "node")) return done();
            // The new hash is stored at the not-yet-counted index, and the search covers only the
            // existing nodes.
            node_hashes[p->node_count] = name_hash(n.name);
            if (find_named(p->nodes, node_hashes, p->node_count, n.name, node_hashes[p->node_count]) >= 0)
                return r.fail("duplicate node name"), done();
            const int v = key + 1;
            if (tokens[v].type != ZMCLI_JSON_OBJECT) return r.fail("node is not an object"), done();
            r.str(v, "network", n.network, sizeof n.network);
            const int uds = r.object(v, "uds");
            if (uds >= 0) {
                r.str(uds, "request_id", n.request_id, sizeof n.request_id);
                r.str(uds, "response_id", n.response_id, sizeof n.response_id);
                r.str(uds, "addressing", n.addressing, sizeof n.addressing);
                r.str(uds, "padding", n.padding, sizeof n.padding);
            }
            const int modbus = r.object(v, "modbus");
            if (modbus >= 0) r.integer(modbus, "unit_id", &n.unit_id);
            if (!done()) return false;
            p->node_count++;
        }
    } else if (nodes == -2) {
        return done();
    }

    // Polls are an array rather than an object, so their names come from a "name" member and not
    // from keys.
    const int polls = r.get(0, "polls");
    if (polls >= 0) {
        if (tokens[polls].type != ZMCLI_JSON_ARRAY) return r.fail("polls is not an array"), done();
        int item = polls + 1;
        for (int k = 0; k < tokens[polls].size; k++) {
            if (p->poll_count >= ZMCLI_BENCH_MAX_POLLS) return r.fail("more than 64 polls"), done();
            if (tokens[item].type != ZMCLI_JSON_OBJECT) return r.fail("poll is not an object"), done();
            ZMCLI_BenchPoll& q = p->polls[p->poll_count];
            std::memset(&q, 0, sizeof q);
            r.str(item, "name", q.name, sizeof q.name);
            r.str(item, "network", q.network, sizeof q.network);
            r.str(item, "source_name", q.source_name, sizeof q.source_name);
            r.integer(item, "interval_ms", &q.interval_ms);
            r.boolean(item, "on_change", &q.on_change);
            if (!done()) return false;
            // The poll is checked after reading, so missing or empty members also fail. An
            // interval of 0 is rejected along with negative values.
            if (!zmcli_bench_valid_name(q.name) || q.network[0] == '\0' || q.source_name[0] == '\0' ||
                q.interval_ms <= 0)
                return r.fail("poll without valid name, network, source or positive interval"), done();
            poll_hashes[p->poll_count] = name_hash(q.name);
            if (find_named(p->polls, poll_hashes, p->poll_count, q.name, poll_hashes[p->poll_count]) >= 0)
                return r.fail("duplicate poll name"), done();
            p->poll_count++;
            item = zmcli_json_next(tokens.data(), item);
        }
    }
    return done();
}

// Fills the profile from bench.local.json: per-network connections, the validated method and the
// security algorithm path. Errors are reported the way read_target reports them.
bool read_local(const std::string& text, ZMCLI_BenchProfile* p, std::string* error) {
    thread_local Tokens tokens;
    if (!parse_doc(text, tokens, error)) return false;
    Reader r{text.c_str(), tokens.data(), {}};
    const auto done = [&]() {
        *error = r.error;
        return r.error.empty();
    };
    // The local file has its own schema_version, which is stored apart from the target's.
    r.integer(0, "schema_version", &p->local_schema_version);
    const int conns = r.object(0, "connections");
    if (conns >= 0) {
        for (const int key : r.keys(conns)) {
            if (p->connection_count >= ZMCLI_BENCH_MAX_CONNECTIONS) return r.fail("more than 16 connections"), done();
            ZMCLI_BenchConnection& c = p->connections[p->connection_count];
            std::memset(&c, 0, sizeof c);
            if (!r.key_name(key, c.name, sizeof c.name, "connection")) return done();
            for (int i = 0; i < p->connection_count; i++)
                if (std::strcmp(p->connections[i].name, c.name) == 0) return r.fail("duplicate connection name"), done();
            const int v = key + 1;
            if (tokens[v].type != ZMCLI_JSON_OBJECT) return r.fail("connection is not an object"), done();
            r.str(v, "channel", c.channel, sizeof c.channel);
            r.str(v, "termination", c.termination, sizeof c.termination);
            r.str(v, "pullup", c.pullup, sizeof c.pullup);
            r.str(v, "power", c.power, sizeof c.power);
            r.str(v, "analyzer_model", c.analyzer_model, sizeof c.analyzer_model);
            r.str(v, "firmware", c.firmware, sizeof c.firmware);
            r.str(v, "provider", c.provider, sizeof c.provider);
            r.str(v, "serial_port", c.serial_port, sizeof c.serial_port);
            r.str(v, "host", c.host, sizeof c.host);
            if (!done()) return false;
            p->connection_count++;
        }
    } else if (conns == -2) {
        return done();
    }
    const int validated = r.object(0, "validated");
    // An absent "validated" or "local_paths" object keeps the empty defaults. A non-object is
    // recorded as an error and reported by done().
    if (validated >= 0) r.str(validated, "method", p->validated_method, sizeof p->validated_method);
    const int paths = r.object(0, "local_paths");
    if (paths >= 0) r.str(paths, "security_algorithm", p->security_algorithm, sizeof p->security_algorithm);
    return done();
}

} // namespace

// Loads both profile files from the paths already in p->scope. It returns 0 even when both files
// are missing; validation reports missing files.
int zmcli_bench_load(ZMCLI_BenchProfile* p, char* error, std::size_t error_size) {
    // Resets contents but keeps p->scope, so the caller must set the scope paths before calling.
    zmcli_bench_defaults(p);
    auto fail = [&](const char* file, const std::string& why) {
        if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s: %s", file, why.c_str());
        return -1;
    };
    std::string text;
    std::string why;
    // The target file is read fully before the local file, so a broken target.json stops the load
    // before bench.local.json is looked at.
    int rc = read_file(p->scope.target_path, &text);
    if (rc < 0) return fail("target.json", "cannot be read");
    if (rc > 0) {
        p->scope.target_present = 1;
        // Errors are prefixed with the file name, for example "target.json: duplicate node name".
        if (!read_target(text, p, &why)) return fail("target.json", why);
    }
    // The same text buffer is reused for the second file, because read_file clears it first.
    rc = read_file(p->scope.local_path, &text);
    if (rc < 0) return fail("bench.local.json", "cannot be read");
    if (rc > 0) {
        p->scope.local_present = 1;
        if (!read_local(text, p, &why)) return fail("bench.local.json", why);
    }
    return 0;
}

// ---- writing ------------------------------------------------------------------

namespace {

// Two-space indented layout; strings escape '"', '\\' and control characters.
struct Out {
    // The document being built. Callers put in structural braces and newlines directly and use the
    // helpers for keys and values.
    std::string s;
    void str(const char* t) {
        s += '"';
        for (const char* p = t; *p != '\0'; p++) {
            const unsigned char c = static_cast<unsigned char>(*p);
            switch (c) {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\b': s += "\\b"; break;
            case '\t': s += "\\t"; break;
            case '\n': s += "\\n"; break;
            case '\f': s += "\\f"; break;
            case '\r': s += "\\r"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    s += esc;
                } else {
                    s += static_cast<char>(c);
                }
            }
        }
        s += '"';
    }
    // Two spaces per level, so level 3 is six spaces.
    void indent(int level) { s.append(static_cast<std::size_t>(level) * 2, ' '); }
    void key(int level, const char* k) {
        indent(level);
        str(k);
        s += ": ";
    }
    // When last is set, the comma is dropped so the member can close its object.
    void kv(int level, const char* k, const char* v, bool last = false) {
        key(level, k);
        str(v);
        s += last ? "\n" : ",\n";
    }
    void kn(int level, const char* k, long v, bool last = false) {
        key(level, k);
        s += std::to_string(v);
        s += last ? "\n" : ",\n";
    }
    void close(int level, char c, bool last) {
        indent(level);
        s += c;
        s += last ? "\n" : ",\n";
    }
};

// Copies the document into a malloc'd NUL-terminated buffer that the caller must free. Documents
// over 1 MiB are refused, because the reader would reject them.
int finish(Out& o, char** text, std::size_t* length) {
    if (o.s.size() > kMaxFile) return -1;
    *text = static_cast<char*>(std::malloc(o.s.size() + 1));
    if (*text == nullptr) return -1;
    std::memcpy(*text, o.s.c_str(), o.s.size() + 1);
    *length = o.s.size();
    return 0;
}

} // namespace

// Renders target.json in a fixed member order. Every string member is written, even when empty, so
// the file shows all settable fields.
int zmcli_bench_render_target(const ZMCLI_BenchProfile* p, char** text, std::size_t* length) {
    Out o;
    o.s = "{\n";
    o.kn(1, "schema_version", p->schema_version);
    o.key(1, "target");
    o.s += "{\n";
    o.kv(2, "name", p->name);
    o.kv(2, "variant", p->variant);
    o.kv(2, "kind", p->kind, true);
    o.close(1, '}', false);
    o.kv(1, "default_network", p->default_network);
    o.kv(1, "default_node", p->default_node);
    o.key(1, "networks");
    // An empty object stays on one line. The comma is needed because more top-level members
    // follow.
    if (p->network_count == 0) o.s += "{},\n";
    else {
        o.s += "{\n";
        for (int i = 0; i < p->network_count; i++) {
            const ZMCLI_BenchNetwork& n = p->networks[i];
            o.key(2, n.name);
            o.s += "{\n";
            o.kv(3, "bus", n.bus);
            o.kv(3, "mode", n.mode);
            o.kn(3, "nbitrate_kbps", n.nbitrate_kbps);
            o.kn(3, "dbitrate_kbps", n.dbitrate_kbps);
            o.kn(3, "bitrate_bps", n.bitrate_bps);
            o.kn(3, "data_bits", n.data_bits);
            o.kn(3, "stop_bits", n.stop_bits);
            o.kn(3, "tcp_port", n.tcp_port);
            o.kv(3, "parity", n.parity);
            o.key(3, "databases");
            // databases is the last network member, so both the empty form and the closing bracket
            // end without a comma.
            if (n.database_count == 0) o.s += "[]\n";
            else {
                o.s += "[\n";
                for (int k = 0; k < n.database_count; k++) {
                    o.indent(4);
                    o.str(n.databases[k]);
                    o.s += k + 1 < n.database_count ? ",\n" : "\n";
                }
                // After this, the network object closes with a comma unless it is the last
                // network.
                o.close(3, ']', true);
            }
            o.close(2, '}', i + 1 == p->network_count);
        }
        o.close(1, '}', false);
    }
    o.key(1, "nodes");
    if (p->node_count == 0) o.s += "{},\n";
    else {
        o.s += "{\n";
        for (int i = 0; i < p->node_count; i++) {
            const ZMCLI_BenchNode& n = p->nodes[i];
            o.key(2, n.name);
            o.s += "{\n";
            o.kv(3, "network", n.network);
            o.key(3, "uds");
            o.s += "{\n";
            o.kv(4, "request_id", n.request_id);
            o.kv(4, "response_id", n.response_id);
            o.kv(4, "addressing", n.addressing);
            o.kv(4, "padding", n.padding, true);
            // The modbus object is written only for nodes with a unit id. A missing unit id
            // therefore round-trips as -1.
            const bool modbus = n.unit_id >= 0;
            // uds is the last member of the node when modbus is left out, so its closing brace
            // then takes no comma.
            o.close(3, '}', !modbus);
            if (modbus) {
                o.key(3, "modbus");
                o.s += "{\n";
                o.kn(4, "unit_id", n.unit_id, true);
                o.close(3, '}', true);
            }
            o.close(2, '}', i + 1 == p->node_count);
        }
        o.close(1, '}', false);
    }
    // polls is the last top-level member, so both its forms end without a comma.
    o.key(1, "polls");
    if (p->poll_count == 0) o.s += "[]\n";
    else {
        o.s += "[\n";
        for (int i = 0; i < p->poll_count; i++) {
            const ZMCLI_BenchPoll& q = p->polls[i];
            o.indent(2);
            o.s += "{\n";
            o.kv(3, "name", q.name);
            o.kv(3, "network", q.network);
            o.kv(3, "source_name", q.source_name);
            o.kn(3, "interval_ms", q.interval_ms);
            // Written as 0 or 1 rather than true or false. Reader::boolean accepts both forms.
            o.kn(3, "on_change", q.on_change ? 1 : 0, true);
            o.close(2, '}', i + 1 == p->poll_count);
        }
        o.close(1, ']', true);
    }
    o.s += "}\n";
    return finish(o, text, length);
}

// Renders bench.local.json. The validated and local_paths objects are always written, even when
// their strings are empty.
int zmcli_bench_render_local(const ZMCLI_BenchProfile* p, char** text, std::size_t* length) {
    Out o;
    o.s = "{\n";
    o.kn(1, "schema_version", p->local_schema_version);
    o.key(1, "connections");
    if (p->connection_count == 0) o.s += "{},\n";
    else {
        o.s += "{\n";
        for (int i = 0; i < p->connection_count; i++) {
            const ZMCLI_BenchConnection& c = p->connections[i];
            o.key(2, c.name);
            o.s += "{\n";
            o.kv(3, "channel", c.channel);
            o.kv(3, "termination", c.termination);
            o.kv(3, "pullup", c.pullup);
            o.kv(3, "power", c.power);
            o.kv(3, "analyzer_model", c.analyzer_model);
            o.kv(3, "firmware", c.firmware);
            o.kv(3, "provider", c.provider);
            o.kv(3, "serial_port", c.serial_port);
            o.kv(3, "host", c.host, true);
            o.close(2, '}', i + 1 == p->connection_count);
        }
        o.close(1, '}', false);
    }
    // The connections member above always ends with a comma, because these two objects follow it.
    o.key(1, "validated");
    o.s += "{\n";
    o.kv(2, "method", p->validated_method, true);
    o.close(1, '}', false);
    o.key(1, "local_paths");
    o.s += "{\n";
    o.kv(2, "security_algorithm", p->security_algorithm, true);
    o.close(1, '}', true);
    o.s += "}\n";
    return finish(o, text, length);
}

namespace {

// A staged file's path, kept until it has been renamed or removed, and its descriptor, or -1 once
// closed.
struct TempFile {
    std::string path;
    int fd = -1;
};

// Loops until all bytes are written. It retries on EINTR and fails on an error or a zero-length
// write.
bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 would never make progress, so it is treated as failure.
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// A unique temporary file beside target, written and flushed to disk; two
// writers never share one.
bool stage(const char* target, const char* data, std::size_t length, TempFile* t) {
    // The temporary file sits in the target's directory, so the later rename stays within one
    // filesystem.
    std::string tmpl = std::string(target) + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // mkostemp replaces XXXXXX with a unique suffix and opens the file exclusively. Concurrent
    // writers therefore each get their own file.
    const int fd = mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    t->path = name.data();
    t->fd = fd;
    // fchmod widens mkostemp's owner-only mode to 0644 to match a normally created file. fsync
    // puts the data on disk before any rename can expose it. On failure, fd and path stay set in t
    // so that discard can clean up.
    if (fchmod(fd, 0644) != 0 || !write_all(fd, data, length) || fsync(fd) != 0) return false;
    // A failing close can report a write error that was held back, so it counts as a staging
    // failure.
    const int rc = close(fd);
    t->fd = -1;
    return rc == 0;
}

// Closes and deletes a staged file that is still pending. Entries whose path was cleared after
// renaming are left alone.
void discard(TempFile* t) {
    if (t->fd >= 0) close(t->fd);
    t->fd = -1;
    // Renamed entries have an empty path, which stops the unlink from removing the file now in
    // place.
    if (!t->path.empty()) unlink(t->path.c_str());
    t->path.clear();
}

// fsyncs the directory holding file, so that renames into it survive a crash.
// "/a/.zmcli/target.json" syncs "/a/.zmcli", and "/x" syncs "/".
bool sync_dir(const char* file) {
    std::string dir(file);
    const std::size_t slash = dir.rfind('/');
    // A slash at index 0 means the file is in the root directory.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Stages every file first so that a failure (a full disk) leaves all of
// the old files as they were; then renames each over its target.
bool replace_files(const char* const* paths, const char* const* data, const std::size_t* lengths, int count) {
    // All temporary files are written before any target is touched. A failure while staging
    // therefore removes every temporary and leaves all targets unchanged.
    std::vector<TempFile> temps(static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++) {
        if (!stage(paths[i], data[i], lengths[i], &temps[static_cast<std::size_t>(i)])) {
            for (auto& t : temps) discard(&t);
            return false;
        }
    }
    // Renames in array order. If a rename fails, the remaining temporaries are removed. Targets
    // already renamed stay replaced.
    for (int i = 0; i < count; i++) {
        if (rename(temps[static_cast<std::size_t>(i)].path.c_str(), paths[i]) != 0) {
            for (auto& t : temps) discard(&t);
            return false;
        }
        // Marks the entry as done so that a later discard does not unlink the file that now holds
        // the target's name.
        temps[static_cast<std::size_t>(i)].path.clear();
    }
    // Only the first path's directory is synced. zmcli_bench_save's two files share scope->dir.
    return sync_dir(paths[0]);
}

} // namespace

// Replaces one file through the same stage, rename and sync path used for profiles.
int zmcli_bench_write_file(const char* path, const char* data, std::size_t length) {
    return replace_files(&path, &data, &length, 1) ? 0 : -1;
}

// Creates the scope directory, writes a one-time .gitignore in project scope, then renders both
// documents and replaces both files together.
int zmcli_bench_save(const ZMCLI_BenchProfile* p) {
    if (zmcli_make_dirs(p->scope.dir) != 0) return -1;
    if (p->scope.project) {
        // Git ignore rules that keep the machine-local file and captures out of version control,
        // while target.json stays shared.
        const std::string ignore = std::string(p->scope.dir) + "/.gitignore";
        // O_EXCL creates the file only when it does not exist, so an edited .gitignore is never
        // overwritten. O_NOFOLLOW refuses a symlink in its place.
        const int fd = open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            static const char kIgnore[] = "bench.local.json\ncaptures/\n";
            const bool ok = write_all(fd, kIgnore, sizeof kIgnore - 1);
            if (close(fd) != 0 || !ok) {
                unlink(ignore.c_str());
                return -1;
            }
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    // Buffers start null so that both free calls below are valid on every path, even when
    // rendering fails.
    char* texts[2] = {nullptr, nullptr};
    std::size_t lengths[2] = {0, 0};
    int rc = -1;
    if (zmcli_bench_render_target(p, &texts[0], &lengths[0]) == 0 &&
        zmcli_bench_render_local(p, &texts[1], &lengths[1]) == 0) {
        const char* paths[2] = {p->scope.target_path, p->scope.local_path};
        const char* data[2] = {texts[0], texts[1]};
        rc = replace_files(paths, data, lengths, 2) ? 0 : -1;
    }
    // Frees the buffers from finish. free accepts null, which covers renders that failed.
    std::free(texts[0]);
    std::free(texts[1]);
    return rc;
}

// ---- validation -----------------------------------------------------------------

namespace {

// Appends one issue. Issues past ZMCLI_BENCH_MAX_ISSUES are dropped without notice. The name is
// cut to 180 characters so the message prefix stays visible.
void add_issue(ZMCLI_BenchProfile* p, bool error, const char* message, const char* name = nullptr) {
    if (p->issue_count >= ZMCLI_BENCH_MAX_ISSUES) return;
    ZMCLI_BenchIssue& i = p->issues[p->issue_count++];
    // Produces "message: name", for example "default network is not defined: main".
    if (name != nullptr)
        std::snprintf(i.text, sizeof i.text, "%s: %.180s", message, name);
    else
        std::snprintf(i.text, sizeof i.text, "%s", message);
    i.error = error ? 1 : 0;
}

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Any bus whose name begins with "modbus-" counts as Modbus, including modbus-tcp.
bool modbus_bus(const char* bus) {
    return starts_with(bus, "modbus-");
}

// Only the RTU and ASCII serial variants, which need a bitrate and framing. modbus-tcp is
// excluded.
bool modbus_serial(const char* bus) {
    return std::strcmp(bus, "modbus-rtu") == 0 || std::strcmp(bus, "modbus-ascii") == 0;
}

} // namespace

// Linear lookup by exact name. It returns a pointer into p, or null.
const ZMCLI_BenchNetwork* bench_find_network(const ZMCLI_BenchProfile* p, const char* name) {
    for (int i = 0; i < p->network_count; i++)
        if (std::strcmp(p->networks[i].name, name) == 0) return &p->networks[i];
    return nullptr;
}

const ZMCLI_BenchConnection* bench_find_connection(const ZMCLI_BenchProfile* p, const char* name) {
    for (int i = 0; i < p->connection_count; i++)
        if (std::strcmp(p->connections[i].name, name) == 0) return &p->connections[i];
    return nullptr;
}

// Only serial-number and UID selectors count as stable. An index selector, or text that fails to
// parse, is rejected for storing in a profile.
static bool stable_selector(const char* channel) {
    ZMCLI_ChannelSpec spec{};
    return zmcli_parse_channel_spec(channel, &spec) == 0 && (spec.kind == ZMCLI_SPEC_SN || spec.kind == ZMCLI_SPEC_UID);
}

// Rebuilds p->issues from scratch and returns the number of errors. Warnings are recorded but not
// counted. Hardware enumeration and database stat calls happen only when requested.
int zmcli_bench_validate_profile(ZMCLI_BenchProfile* p, int database_check, int hardware_check) {
    p->issue_count = 0;
    uint32_t net_hashes[ZMCLI_BENCH_MAX_NETWORKS];
    // Network name hashes are computed once and reused by every network-existence check below.
    for (int i = 0; i < p->network_count; i++) net_hashes[i] = name_hash(p->networks[i].name);
    const auto network_exists = [&](const char* name) {
        return find_named(p->networks, net_hashes, p->network_count, name, name_hash(name)) >= 0;
    };
    // Missing files are errors here, because zmcli_bench_load accepts them without complaint.
    if (!p->scope.target_present) add_issue(p, true, "missing target.json");
    if (!p->scope.local_present) add_issue(p, true, "missing bench.local.json");
    if (p->scope.target_present && p->schema_version != 1) add_issue(p, true, "unsupported target.json schema_version");
    if (p->scope.local_present && p->local_schema_version != 1)
        add_issue(p, true, "unsupported bench.local.json schema_version");

    // A missing target name is only a warning, the same severity as an absent CAN database.
    if (p->name[0] == '\0') add_issue(p, false, "target name is not configured");
    if (p->network_count == 0) add_issue(p, true, "no logical network is configured");
    if (bench_find_network(p, p->default_network) == nullptr)
        add_issue(p, true, "default network is not defined", p->default_network);
    bool node_found = false;
    for (int i = 0; i < p->node_count; i++)
        if (std::strcmp(p->nodes[i].name, p->default_node) == 0) node_found = true;
    if (!node_found) add_issue(p, true, "default node is not defined", p->default_node);

    // Up to 32 channel entries from one enumeration are shared by all network checks.
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    bool enumerated = false;
    // Enumerates only when some network is not Modbus, because Modbus networks never consult
    // channel entries.
    if (hardware_check) {
        bool wanted = false;
        for (int i = 0; i < p->network_count; i++)
            if (!modbus_bus(p->networks[i].bus)) wanted = true;
        if (wanted) {
            if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK)
                add_issue(p, true, "ZMAPI hardware enumeration failed");
            else
                enumerated = true;
        }
    }

    // Each network yields its own issues, plus at most one issue about its connection and one per
    // missing database.
    for (int i = 0; i < p->network_count; i++) {
        const ZMCLI_BenchNetwork& n = p->networks[i];
        const char* bus = n.bus;
        if (bus[0] == '\0') add_issue(p, true, "network bus is not configured", n.name);
        if (std::strcmp(bus, "can") == 0 && n.nbitrate_kbps <= 0)
            add_issue(p, true, "CAN nominal bitrate is not configured", n.name);
        if ((std::strcmp(bus, "lin") == 0 || modbus_serial(bus)) && n.bitrate_bps <= 0)
            add_issue(p, true, "network bitrate_bps is not configured", n.name);
        if (modbus_serial(bus) &&
            (n.data_bits < 7 || n.data_bits > 8 || n.stop_bits < 1 || n.stop_bits > 2 || n.parity[0] == '\0'))
            add_issue(p, true, "Modbus serial framing is incomplete", n.name);
        if (std::strcmp(bus, "modbus-tcp") == 0 && (n.tcp_port < 1 || n.tcp_port > 65535))
            add_issue(p, true, "Modbus TCP port is not configured", n.name);
        if (std::strcmp(bus, "can") == 0 && n.database_count == 0)
            add_issue(p, false, "database is not configured; raw messages remain available", n.name);

        // Connections are matched to networks by identical name. A network with no connection of
        // the same name is an error.
        const ZMCLI_BenchConnection* c = bench_find_connection(p, n.name);
        if (c == nullptr) {
            add_issue(p, true, "local connection is not configured", n.name);
        } else if (std::strcmp(bus, "modbus-tcp") == 0) {
            if (std::strcmp(c->provider, "os-socket") != 0 || c->host[0] == '\0')
                add_issue(p, true, "Modbus TCP os-socket host is not configured", n.name);
        } else if (modbus_serial(bus)) {
            if (std::strcmp(c->provider, "os-serial") != 0 || c->serial_port[0] == '\0')
                add_issue(p, true, "Modbus os-serial port is not configured", n.name);
        } else if (c->channel[0] == '\0') {
            add_issue(p, true, "physical channel is not configured", n.name);
        } else if (!stable_selector(c->channel)) {
            add_issue(p, true, "persisted channel is not a stable selector", n.name);
        } else if (enumerated) {
            ZMCLI_ChannelSpec spec{};
            zmcli_parse_channel_spec(c->channel, &spec);
            const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, count, &spec);
            if (e == nullptr) {
                add_issue(p, true, "configured physical channel is not present", n.name);
            } else {
                // For CAN, either the classic or the FD capability bit is enough. Buses other than
                // can and lin have no capability check.
                const bool can = std::strcmp(bus, "can") == 0 && (e->cap & (ZM_CAP_CAN | ZM_CAP_CANFD)) != 0;
                const bool lin = std::strcmp(bus, "lin") == 0 && (e->cap & ZM_CAP_LIN) != 0;
                if ((std::strcmp(bus, "can") == 0 && !can) || (std::strcmp(bus, "lin") == 0 && !lin))
                    add_issue(p, true, "channel capability does not match network bus", n.name);
            }
        }

        // Relative database paths resolve against the project directory in project scope and
        // against the config directory otherwise, so "db/x.dbc" in project /p means /p/db/x.dbc.
        if (database_check && !modbus_bus(bus)) {
            const char* base = p->scope.project ? p->scope.project_dir : p->scope.config_dir;
            for (int k = 0; k < n.database_count; k++) {
                const char* db = n.databases[k];
                std::string path = db[0] == '/' ? std::string(db) : std::string(base) + "/" + db;
                struct stat st {};
                if (stat(path.c_str(), &st) != 0) add_issue(p, true, "database path does not exist", db);
            }
        }
    }

    // Nodes must name an existing network. Nodes on Modbus networks also need a unit id.
    for (int i = 0; i < p->node_count; i++) {
        const ZMCLI_BenchNode& n = p->nodes[i];
        const int net_index = find_named(p->networks, net_hashes, p->network_count, n.network, name_hash(n.network));
        const ZMCLI_BenchNetwork* net = net_index >= 0 ? &p->networks[net_index] : nullptr;
        if (net == nullptr) add_issue(p, true, "node references an unknown network", n.name);
        else if (modbus_bus(net->bus) && n.unit_id < 0)
            add_issue(p, true, "Modbus node Unit ID is not configured", n.name);
        // Request and response IDs must both be set or both be empty. Exactly one of them is an
        // error.
        if ((n.request_id[0] == '\0') != (n.response_id[0] == '\0'))
            add_issue(p, true, "node has an incomplete UDS ID pair", n.name);
    }
    // Connections whose name matches no network are reported, for example leftovers after a
    // network was renamed.
    for (int i = 0; i < p->connection_count; i++)
        if (!network_exists(p->connections[i].name))
            add_issue(p, true, "local connection references an unknown network", p->connections[i].name);
    for (int i = 0; i < p->poll_count; i++) {
        const ZMCLI_BenchPoll& q = p->polls[i];
        if (!network_exists(q.network)) add_issue(p, true, "poll references an unknown network", q.name);
        if (q.source_name[0] == '\0' || q.interval_ms <= 0) add_issue(p, true, "poll source or interval is invalid", q.name);
    }
    // The security algorithm path is checked only when one is set.
    if (p->security_algorithm[0] != '\0') {
        struct stat st {};
        if (stat(p->security_algorithm, &st) != 0) add_issue(p, true, "security algorithm path does not exist");
    }
    // Only issues flagged as errors are counted. Warnings change the state but not this count.
    int errors = 0;
    for (int i = 0; i < p->issue_count; i++) errors += p->issues[i].error;
    return errors;
}

// READY when there are no issues, NEEDS_INPUT when any error exists, and DEGRADED when only
// warnings remain. It reflects the last zmcli_bench_validate_profile run.
const char* zmcli_bench_state(const ZMCLI_BenchProfile* p) {
    if (p->issue_count == 0) return "READY";
    for (int i = 0; i < p->issue_count; i++)
        if (p->issues[i].error) return "NEEDS_INPUT";
    return "DEGRADED";
}

// ---- bit-rate texts -------------------------------------------------------------

int zmcli_bench_parse_bitrate(const char* text, int32_t* kbps, int* note) {
    // Parses a bitrate text into whole kbit/s between 1 and 65535. *note is set when separators
    // were dropped or a bare number was read as bit/s. It returns -1 on anything else.
    if (text == nullptr) return -1;
    // Holds the text with ',' and '_' removed, so "1_000k" and "1,000k" both become "1000k". More
    // than 63 remaining characters is rejected.
    char digits[64];
    std::size_t n = 0;
    bool separators = false;
    for (const char* p = text; *p != '\0'; p++) {
        // Separators may appear anywhere and are dropped. Their presence still sets the note.
        if (*p == ',' || *p == '_') {
            separators = true;
            continue;
        }
        if (n >= 63) return -1;
        digits[n++] = *p;
    }
    digits[n] = '\0';
    // mantissa and decimal places
    unsigned long long mant = 0;
    int places = 0;
    std::size_t i = 0;
    bool any = false, dot = false;
    // Reads digits and at most one dot. A second dot ends the number and becomes part of the unit,
    // which then fails to match.
    for (; i < n; i++) {
        const char c = digits[i];
        if (c >= '0' && c <= '9') {
            // Rejects before multiplying, which keeps mant below about 10^12. Later scaling by
            // 1000 then cannot overflow.
            if (mant > 100000000000ULL) return -1;
            mant = mant * 10 + static_cast<unsigned>(c - '0');
            any = true;
            if (dot) places++;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    // Text with no digit at all, such as "" or "k", is invalid.
    if (!any) return -1;
    const char* unit = digits + i;
    unsigned long long num = mant, den = 1;
    // The decimal places become a power-of-ten denominator, so "1.25" gives mant 125 and den 100.
    for (int k = 0; k < places; k++) den *= 10;
    bool converted = false;
    if (*unit == '\0') {
        // A bare number above 10,000 is bit/s.
        if (mant > 10000ULL * den) {
            // "500000" becomes 500000/1000 = 500 kbit/s with the note set. "10000" stays 10000
            // kbit/s.
            den *= 1000;
            converted = true;
        }
    } else if (strcasecmp(unit, "k") == 0 || strcasecmp(unit, "kbps") == 0) {
    } else if (strcasecmp(unit, "m") == 0 || strcasecmp(unit, "mbps") == 0) {
        // Mbit/s scales the numerator, so "1.5M" gives 15*1000/10 = 1500 kbit/s.
        num *= 1000;
    } else if (strcasecmp(unit, "bps") == 0) {
        // Explicit bit/s is divided by 1000 with no note, so "500000bps" gives 500.
        den *= 1000;
    } else {
        return -1;
    }
    // Results that are not whole kbit/s are rejected. "125.5k" gives 1255/10, which has a
    // remainder, and "1500bps" gives 1500/1000.
    if (num % den != 0) return -1;
    const unsigned long long v = num / den;
    // Zero and values above 65535 kbit/s are out of range, so "0.5k" fails its remainder check and
    // "70M" fails here.
    if (v < 1 || v > 65535) return -1;
    *kbps = static_cast<int32_t>(v);
    *note = (separators || converted) ? 1 : 0;
    return 0;
}
