// The bench commands (init, show, validate, import), their printing, and
// the lookups other modules make by logical network name.
#include "commands/bench/zmcli_bench.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "engines/modbus/zmcli_modbus_edgex.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr const char* kBadValue = "invalid bench option, capacity, logical name, timing, UDS ID, or stable channel";
constexpr const char* kInvalidJson = "bench configuration contains invalid JSON";

// Null-tolerant equality: either pointer being null gives false, so even eq(nullptr, nullptr) is
// false. This lets option values from last_value, which may be null, be compared directly.
bool eq(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Membership test for the fixed vocabularies of --bus, --mode, --termination and --power. A null v
// matches nothing because eq rejects it.
bool one_of(const char* v, std::initializer_list<const char*> list) {
    for (const char* s : list)
        if (eq(v, s)) return true;
    return false;
}

// Copies v and its terminator only when its length n satisfies min <= n < size, so the buffer
// keeps room for '\0'; on refusal out is left as it was. Example with size 8: "abcdefg" (7) fits,
// "abcdefgh" (8) is refused, and min 1 rejects "".
bool set_text(char* out, std::size_t size, const char* v, std::size_t min = 0) {
    const std::size_t n = std::strlen(v);
    if (n < min || n >= size) return false;
    std::memcpy(out, v, n + 1);
    return true;
}

// Allocates the profile and zero-fills it, so every count starts at 0 and every text field empty
// before scope selection and loading fill it.
std::unique_ptr<ZMCLI_BenchProfile> new_profile() {
    auto p = std::make_unique<ZMCLI_BenchProfile>();
    std::memset(p.get(), 0, sizeof *p);
    return p;
}

// --global together with the global --project is refused by every command.
bool scope_conflict(bool global) {
    // A non-null g_config.project_dir is taken as the global --project having been given.
    if (global && g_config.project_dir != nullptr) {
        zmcli_print_error("--global and --project are mutually exclusive");
        return true;
    }
    return false;
}

bool open_scope(ZMCLI_BenchProfile* p, bool global, bool create) {
    // create is true only for init and import, which write the profile afterwards; show and
    // validate pass false.
    if (zmcli_bench_select_scope(global ? 1 : 0, create ? 1 : 0, g_config.project_dir, &p->scope) != 0) {
        zmcli_print_error("invalid project or user configuration path");
        return false;
    }
    return true;
}

// ---- JSON helpers ---------------------------------------------------------------

void jstr(std::string& o, const char* t) {
    // Supplies the surrounding quotes; zmcli_append_json_text appends only the text between them.
    o += '"';
    zmcli_append_json_text(o, t);
    o += '"';
}

// Emits "k": so the caller appends the member's value next.
void jkey(std::string& o, const char* k) {
    jstr(o, k);
    o += ':';
}

// Appends one JSON object to o: status, state, scope, target, defaults, then networks, nodes and
// connections as objects keyed by logical name, polls as an array, and issues. Callers pass an
// empty string and add their own line ending.
void render_report(const ZMCLI_BenchProfile* p, const char* status, std::string& o) {
    o += "{\"status\":";
    jstr(o, status);
    o += ",\"state\":";
    jstr(o, zmcli_bench_state(p));
    o += ",\"source\":";
    jstr(o, p->scope.project ? "project" : "global");
    o += ",\"project\":";
    jstr(o, p->scope.project_dir);
    o += ",\"config_dir\":";
    jstr(o, p->scope.config_dir);
    o += ",\"target\":{\"name\":";
    jstr(o, p->name);
    o += ",\"variant\":";
    jstr(o, p->variant);
    o += ",\"kind\":";
    jstr(o, p->kind);
    o += "},\"default_network\":";
    jstr(o, p->default_network);
    o += ",\"default_node\":";
    jstr(o, p->default_node);
    o += ",\"networks\":{";
    for (int i = 0; i < p->network_count; i++) {
        const ZMCLI_BenchNetwork& n = p->networks[i];
        if (i) o += ',';
        jkey(o, n.name);
        o += "{\"bus\":";
        jstr(o, n.bus);
        o += ",\"mode\":";
        jstr(o, n.mode);
        // Six ints of at most 11 characters each plus the fixed key text fit well within 256
        // bytes.
        char nums[256];
        std::snprintf(nums, sizeof nums,
                      ",\"nbitrate_kbps\":%d,\"dbitrate_kbps\":%d,\"bitrate_bps\":%d,\"data_bits\":%d,"
                      "\"stop_bits\":%d,\"tcp_port\":%d,\"parity\":",
                      n.nbitrate_kbps, n.dbitrate_kbps, n.bitrate_bps, n.data_bits, n.stop_bits, n.tcp_port);
        o += nums;
        jstr(o, n.parity);
        o += ",\"databases\":[";
        for (int k = 0; k < n.database_count; k++) {
            if (k) o += ',';
            jstr(o, n.databases[k]);
        }
        o += "]}";
    }
    o += "},\"nodes\":{";
    for (int i = 0; i < p->node_count; i++) {
        const ZMCLI_BenchNode& n = p->nodes[i];
        if (i) o += ',';
        jkey(o, n.name);
        o += "{\"network\":";
        jstr(o, n.network);
        o += ",\"uds\":{\"request_id\":";
        jstr(o, n.request_id);
        o += ",\"response_id\":";
        jstr(o, n.response_id);
        o += ",\"addressing\":";
        jstr(o, n.addressing);
        o += ",\"padding\":";
        jstr(o, n.padding);
        // unit_id is printed as a plain number, so the -1 that add_node sets for "no Modbus unit"
        // appears as -1.
        o += "},\"modbus_unit_id\":" + std::to_string(n.unit_id) + "}";
    }
    o += "},\"connections\":{";
    for (int i = 0; i < p->connection_count; i++) {
        const ZMCLI_BenchConnection& c = p->connections[i];
        if (i) o += ',';
        jkey(o, c.name);
        // Each row pairs a JSON key with a connection text field; the loop bound is derived from
        // the table size (9 rows), so adding a field needs only a new row.
        const char* fields[][2] = {{"channel", c.channel},         {"termination", c.termination},
                                   {"pullup", c.pullup},           {"power", c.power},
                                   {"analyzer_model", c.analyzer_model}, {"firmware", c.firmware},
                                   {"provider", c.provider},       {"serial_port", c.serial_port},
                                   {"host", c.host}};
        o += '{';
        for (std::size_t k = 0; k < sizeof fields / sizeof fields[0]; k++) {
            if (k) o += ',';
            jkey(o, fields[k][0]);
            jstr(o, fields[k][1]);
        }
        o += '}';
    }
    o += "},\"polls\":[";
    for (int i = 0; i < p->poll_count; i++) {
        const ZMCLI_BenchPoll& q = p->polls[i];
        if (i) o += ',';
        o += "{\"name\":";
        jstr(o, q.name);
        o += ",\"network\":";
        jstr(o, q.network);
        o += ",\"source_name\":";
        jstr(o, q.source_name);
        o += ",\"interval_ms\":" + std::to_string(q.interval_ms);
        o += q.on_change ? ",\"on_change\":true}" : ",\"on_change\":false}";
    }
    o += "],\"validated_method\":";
    jstr(o, p->validated_method);
    o += ",\"local_paths\":{\"security_algorithm\":";
    jstr(o, p->security_algorithm);
    o += "},\"issues\":[";
    for (int i = 0; i < p->issue_count; i++) {
        if (i) o += ',';
        // A nonzero error flag gives severity "error"; anything else is reported as a warning.
        o += p->issues[i].error ? "{\"severity\":\"error\",\"message\":" : "{\"severity\":\"warning\",\"message\":";
        jstr(o, p->issues[i].text);
        o += '}';
    }
    o += "]}";
}

// Where a network's connection leads: a Modbus TCP network to its host and
// port, a Modbus serial network to its serial port, any other to its
// analyzer channel; empty when that is not configured.
std::string bench_connection_binding(const ZMCLI_BenchProfile* p, const ZMCLI_BenchNetwork& n) {
    // A connection is looked up under the network's own name, matching how apply_init_options and
    // import create one connection per network name.
    const ZMCLI_BenchConnection* c = bench_find_connection(p, n.name);
    if (c == nullptr) return "";
    // modbus-tcp must be tested before the generic "modbus-" prefix below, which would otherwise
    // also match it and return the serial port.
    if (std::strcmp(n.bus, "modbus-tcp") == 0) {
        if (c->host[0] == '\0') return "";
        // An IPv6 literal is bracketed so the port stays readable.
        const bool v6 = std::strchr(c->host, ':') != nullptr;
        // Example: host "::1" with tcp_port 502 gives "[::1]:502"; host "plc1" with tcp_port 0
        // gives just "plc1".
        return (v6 ? "[" + std::string(c->host) + "]" : std::string(c->host)) +
               (n.tcp_port > 0 ? ":" + std::to_string(n.tcp_port) : std::string());
    }
    // modbus-rtu and modbus-ascii bind to a serial port; can, lin and any other bus fall through
    // to the analyzer channel.
    if (std::strncmp(n.bus, "modbus-", 7) == 0) return c->serial_port;
    return c->channel;
}

// JSON mode prints the full render_report with status taken from status_error. Text mode prints
// only a summary: state, scope, target, each network with its binding, the node count and every
// issue, so status_error has no effect there.
void print_report(const ZMCLI_BenchProfile* p, bool status_error) {
    if (zmcli_format_is_json()) {
        std::string o;
        render_report(p, status_error ? "error" : "ok", o);
        o += '\n';
        std::fputs(o.c_str(), stdout);
        return;
    }
    std::printf("Bench state: %s\n", zmcli_bench_state(p));
    std::printf("  Source:     %s\n", p->scope.project ? "project" : "global");
    // A global scope shows "user default" rather than a directory.
    std::printf("  Project:    %s\n", p->scope.project ? p->scope.project_dir : "user default");
    if (p->name[0] != '\0')
        std::printf("  Target:     %s (%s)\n", p->name, p->kind);
    else
        std::printf("  Target:     %s (%s)\n", "not configured", p->kind);
    std::printf("  Networks:   %d\n", p->network_count);
    for (int i = 0; i < p->network_count; i++) {
        const ZMCLI_BenchNetwork& n = p->networks[i];
        const std::string binding = bench_connection_binding(p, n);
        std::printf("    %-20s %-10s -> %s\n", n.name, n.bus, binding.empty() ? "not configured" : binding.c_str());
    }
    std::printf("  Nodes:      %d\n", p->node_count);
    for (int i = 0; i < p->issue_count; i++)
        std::printf("  %s: %s\n", p->issues[i].error ? "ERROR" : "WARNING", p->issues[i].text);
}

ZMCLI_BenchNetwork* find_network(ZMCLI_BenchProfile* p, const char* name) {
    // Removes const from the shared lookup so init and import can edit the entry; this is sound
    // because p itself is non-const.
    return const_cast<ZMCLI_BenchNetwork*>(bench_find_network(p, name));
}

ZMCLI_BenchConnection* find_connection(ZMCLI_BenchProfile* p, const char* name) {
    return const_cast<ZMCLI_BenchConnection*>(bench_find_connection(p, name));
}

ZMCLI_BenchNode* find_node(ZMCLI_BenchProfile* p, const char* name) {
    // Linear search; the first node with an exactly equal name wins.
    for (int i = 0; i < p->node_count; i++)
        if (eq(p->nodes[i].name, name)) return &p->nodes[i];
    return nullptr;
}

ZMCLI_BenchNetwork* add_network(ZMCLI_BenchProfile* p, const char* name) {
    // Returns null when the table is full. Callers treat that as a failure: init reports
    // kBadValue, and import clears ok.
    if (p->network_count >= ZMCLI_BENCH_MAX_NETWORKS) return nullptr;
    ZMCLI_BenchNetwork& n = p->networks[p->network_count++];
    // The new entry is zeroed and then given bus "can" and mode "normal". A name longer than the
    // field is truncated by snprintf rather than refused.
    std::memset(&n, 0, sizeof n);
    std::snprintf(n.name, sizeof n.name, "%s", name);
    std::strcpy(n.bus, "can");
    std::strcpy(n.mode, "normal");
    return &n;
}

ZMCLI_BenchNode* add_node(ZMCLI_BenchProfile* p, const char* name, const char* network) {
    if (p->node_count >= ZMCLI_BENCH_MAX_NODES) return nullptr;
    ZMCLI_BenchNode& n = p->nodes[p->node_count++];
    std::memset(&n, 0, sizeof n);
    std::snprintf(n.name, sizeof n.name, "%s", name);
    std::snprintf(n.network, sizeof n.network, "%s", network);
    std::strcpy(n.addressing, "normal-11bit");
    // -1 marks "no Modbus unit"; zmcli_bench_resolve_modbus_endpoint_in refuses a node whose
    // unit_id is negative.
    n.unit_id = -1;
    return &n;
}

ZMCLI_BenchConnection* add_connection(ZMCLI_BenchProfile* p, const char* name) {
    if (p->connection_count >= ZMCLI_BENCH_MAX_CONNECTIONS) return nullptr;
    ZMCLI_BenchConnection& c = p->connections[p->connection_count++];
    // A new connection starts with every text field empty, so bench_connection_binding reports it
    // as not configured until options fill it.
    std::memset(&c, 0, sizeof c);
    std::snprintf(c.name, sizeof c.name, "%s", name);
    return &c;
}

// The whole string must be a decimal number within [lo, hi]. Empty input, trailing text such as
// "12x", and out-of-range values (including strtol overflow, which sets errno) are rejected and
// leave *out unchanged. For --modbus-unit-id, "256" and "-1" both fail the range test.
bool parse_int(const char* v, long lo, long hi, int32_t* out) {
    if (v == nullptr || v[0] == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    // Range checking happens on the long before narrowing, so the cast cannot truncate.
    if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
    *out = static_cast<int32_t>(n);
    return true;
}

bool parse_bitrate_option(const char* v, int32_t* out) {
    int note = 0;
    if (zmcli_bench_parse_bitrate(v, out, &note) != 0) return false;
    // The parsed value is in kbps; when the parser flags an interpretation, a note goes to stderr.
    // For example, a stored 500 prints "500 kbps (500000 bps)".
    if (note) std::fprintf(stderr, "NOTE: bitrate '%s' interpreted as %d kbps (%d bps).\n", v, *out, *out * 1000);
    return true;
}

bool parse_can_id(const char* v, const char* option, char* out, std::size_t size) {
    uint32_t id = 0;
    if (zmcli_parse_can_id_text(v, option, &id) != 0) return false;
    // Normalises any accepted ID text to uppercase hex with a 0x prefix; an ID of 0x7e0 is stored
    // as "0x7E0".
    std::snprintf(out, size, "0x%lX", static_cast<unsigned long>(id));
    return true;
}

// One parsed option: its name without any "=value" part, and a value that is null for flags.
struct Option {
    std::string name;
    const char* value;
};

// Options of bench init that take a value. --force and --global are passed to split_options
// separately as flags.
const char* const kInitValueOptions[] = {
    "--network", "--node", "--target", "--variant", "--kind", "--default-network", "--default-node", "--bus",
    "--mode", "--nbitrate", "--dbitrate", "--bitrate", "--database", "--dbc", "--request-id", "--response-id",
    "--addressing", "--padding", "--modbus-unit-id", "--channel", "--termination", "--pullup", "--power",
    "--analyzer-model", "--firmware", "--validated-by", "--security-algorithm"};

// Splits the words into options; false on an unknown, valueless or
// positional word.
bool split_options(int argc, char** argv, const std::vector<const char*>& values,
                   const std::vector<const char*>& flags, std::vector<Option>* out, bool* positional) {
    *positional = false;
    // Keeps every option in command order, duplicates included, so last_value can pick the last
    // one and --database can repeat. Example: {"--bus", "lin", "--force"} becomes {--bus: "lin"}
    // and {--force: null}.
    for (int i = 0; i < argc; i++) {
        const char* w = argv[i];
        // Any word not starting with "--" ends parsing and sets *positional so the caller can word
        // its error.
        if (std::strncmp(w, "--", 2) != 0) {
            *positional = true;
            return false;
        }
        const char* eqs = std::strchr(w, '=');
        std::string name = eqs ? std::string(w, static_cast<std::size_t>(eqs - w)) : std::string(w);
        bool is_value = false, is_flag = false;
        for (const char* v : values) is_value |= name == v;
        for (const char* f : flags) is_flag |= name == f;
        // A flag written with "=", such as "--force=1", is not accepted as a flag; since it is not
        // a value option either, it is refused.
        if (is_flag && eqs == nullptr) {
            out->push_back({name, nullptr});
        } else if (is_value) {
            // Without "=", the next word is taken as the value even if it begins with "--": "--bus
            // --force" sets bus to "--force". A value option in the last position has no value and
            // fails.
            const char* value = eqs ? eqs + 1 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value == nullptr) return false;
            out->push_back({name, value});
        } else {
            return false;
        }
    }
    return true;
}

// The last occurrence wins. A flag yields "" rather than null, so callers test presence with !=
// nullptr; null means the option was absent.
const char* last_value(const std::vector<Option>& opts, const char* name) {
    const char* v = nullptr;
    for (const Option& o : opts)
        if (o.name == name) v = o.value != nullptr ? o.value : "";
    return v;
}

// Applies the bench init options to the profile; false on any bad value.
bool apply_init_options(ZMCLI_BenchProfile* p, const std::vector<Option>& opts) {
    const auto val = [&](const char* n) { return last_value(opts, n); };
    // --target and --variant are only length-checked; --kind must also pass
    // zmcli_bench_valid_name.
    if (const char* v = val("--target"); v && !set_text(p->name, sizeof p->name, v)) return false;
    if (const char* v = val("--variant"); v && !set_text(p->variant, sizeof p->variant, v)) return false;
    if (const char* v = val("--kind"); v && (!zmcli_bench_valid_name(v) || !set_text(p->kind, sizeof p->kind, v)))
        return false;
    if (const char* v = val("--default-network"); v) {
        if (!zmcli_bench_valid_name(v)) return false;
        set_text(p->default_network, sizeof p->default_network, v);
    }
    if (const char* v = val("--default-node"); v) {
        if (!zmcli_bench_valid_name(v)) return false;
        set_text(p->default_node, sizeof p->default_node, v);
    }
    // The network and node default to the explicit option, then the profile's default (which may
    // have just been set above), then "main" and "target". So --default-network X without
    // --network edits X.
    const char* net_name = val("--network");
    if (net_name == nullptr) net_name = p->default_network[0] ? p->default_network : "main";
    const char* node_name = val("--node");
    if (node_name == nullptr) node_name = p->default_node[0] ? p->default_node : "target";
    if (!zmcli_bench_valid_name(net_name) || !zmcli_bench_valid_name(node_name)) return false;

    // Finds or creates the network, node and connection in that order; a null from a full table
    // makes the whole call fail. A new node is attached to net_name, while an existing node keeps
    // its own network. Entries added before a later failure exist only in memory, because init
    // saves only after success.
    ZMCLI_BenchNetwork* net = find_network(p, net_name);
    if (net == nullptr && (net = add_network(p, net_name)) == nullptr) return false;
    ZMCLI_BenchNode* node = find_node(p, node_name);
    if (node == nullptr && (node = add_node(p, node_name, net_name)) == nullptr) return false;
    ZMCLI_BenchConnection* conn = find_connection(p, net_name);
    if (conn == nullptr && (conn = add_connection(p, net_name)) == nullptr) return false;

    if (const char* v = val("--bus"); v) {
        if (!one_of(v, {"can", "lin", "modbus-rtu", "modbus-ascii", "modbus-tcp"})) return false;
        set_text(net->bus, sizeof net->bus, v);
    }
    if (const char* v = val("--mode"); v) {
        if (!one_of(v, {"normal", "listen-only", "loopback", "internal-loopback", "external-loopback", "master",
                        "slave", "listen"}))
            return false;
        set_text(net->mode, sizeof net->mode, v);
    }
    // --nbitrate and --dbitrate go through the bench bitrate parser into kbps; --bitrate is a
    // plain integer in bps from 1 to INT32_MAX.
    if (const char* v = val("--nbitrate"); v && !parse_bitrate_option(v, &net->nbitrate_kbps)) return false;
    if (const char* v = val("--dbitrate"); v && !parse_bitrate_option(v, &net->dbitrate_kbps)) return false;
    if (const char* v = val("--bitrate"); v && !parse_int(v, 1, INT32_MAX, &net->bitrate_bps)) return false;

    // --database may repeat: the first one empties the list; "none" alone
    // leaves it empty. --dbc replaces the list with one entry.
    bool have_db = false, have_dbc = false;
    int db_count = 0;
    bool db_none = false;
    // First pass: count --database occurrences, note any "none", and detect --dbc, before anything
    // is changed.
    for (const Option& o : opts) {
        if (o.name == "--database") {
            have_db = true;
            db_count++;
            db_none |= eq(o.value, "none");
        }
        have_dbc |= o.name == "--dbc";
    }
    // The two forms cannot be mixed.
    if (have_db && have_dbc) return false;
    if (have_db) {
        // "none" is valid only on its own: "--database a --database none" fails.
        if (db_none && db_count > 1) return false;
        // The capacity check comes before writing, so the indices used in the second pass stay
        // within the databases array.
        if (db_count > ZMCLI_BENCH_MAX_DATABASES) return false;
        net->database_count = 0;
        // Second pass copies the names in command order; each must be at least one character long.
        if (!db_none)
            for (const Option& o : opts)
                if (o.name == "--database" &&
                    !set_text(net->databases[net->database_count++], sizeof net->databases[0], o.value, 1))
                    return false;
    }
    if (have_dbc) {
        // Only the last --dbc counts, and "none" leaves the list empty.
        const char* v = val("--dbc");
        net->database_count = 0;
        if (!eq(v, "none") && !set_text(net->databases[net->database_count++], sizeof net->databases[0], v, 1))
            return false;
    }

    // Request and response IDs are stored as normalised hex text, not as numbers.
    if (const char* v = val("--request-id"); v && !parse_can_id(v, "--request-id", node->request_id, sizeof node->request_id))
        return false;
    if (const char* v = val("--response-id");
        v && !parse_can_id(v, "--response-id", node->response_id, sizeof node->response_id))
        return false;
    // Addressing and padding are free text but must not be empty.
    if (const char* v = val("--addressing"); v && !set_text(node->addressing, sizeof node->addressing, v, 1)) return false;
    if (const char* v = val("--padding"); v && !set_text(node->padding, sizeof node->padding, v, 1)) return false;
    if (const char* v = val("--modbus-unit-id"); v && !parse_int(v, 0, 255, &node->unit_id)) return false;

    if (const char* v = val("--channel"); v) {
        // The value must parse as a channel spec of kind ZMCLI_SPEC_SN or ZMCLI_SPEC_UID and fit
        // the field. Any other kind is refused, so a stored channel is never itself a logical
        // name.
        ZMCLI_ChannelSpec spec{};
        if (zmcli_parse_channel_spec(v, &spec) != 0 || (spec.kind != ZMCLI_SPEC_SN && spec.kind != ZMCLI_SPEC_UID) ||
            !set_text(conn->channel, sizeof conn->channel, v))
            return false;
    }
    if (const char* v = val("--termination"); v) {
        if (!one_of(v, {"120", "60", "off", "auto"})) return false;
        set_text(conn->termination, sizeof conn->termination, v);
    }
    if (const char* v = val("--pullup"); v && !set_text(conn->pullup, sizeof conn->pullup, v, 1)) return false;
    if (const char* v = val("--power"); v) {
        if (!one_of(v, {"on", "off"})) return false;
        set_text(conn->power, sizeof conn->power, v);
    }
    if (const char* v = val("--analyzer-model"); v && !set_text(conn->analyzer_model, sizeof conn->analyzer_model, v))
        return false;
    if (const char* v = val("--firmware"); v && !set_text(conn->firmware, sizeof conn->firmware, v)) return false;
    // --validated-by and --security-algorithm are stored at profile level, not per network.
    if (const char* v = val("--validated-by"); v && !set_text(p->validated_method, sizeof p->validated_method, v))
        return false;
    if (const char* v = val("--security-algorithm");
        v && !set_text(p->security_algorithm, sizeof p->security_algorithm, v))
        return false;
    return true;
}

} // namespace

// ---- commands -----------------------------------------------------------------------

int zmcli_bench_init(int argc, char** argv) {
    std::vector<Option> opts;
    bool positional = false;
    const std::vector<const char*> values(std::begin(kInitValueOptions), std::end(kInitValueOptions));
    // Unknown options, missing values and positional words all share this one message here.
    if (!split_options(argc, argv, values, {"--force", "--global"}, &opts, &positional)) {
        zmcli_print_error("unknown, missing, or malformed bench init option");
        return 1;
    }
    // Flags are present when last_value is non-null, since it reports them as "".
    const bool global = last_value(opts, "--global") != nullptr;
    const bool force = last_value(opts, "--force") != nullptr;
    if (scope_conflict(global)) return 1;
    auto p = new_profile();
    if (!open_scope(p.get(), global, true)) return 1;
    // With a nonzero load result, init stops unless --force is given; --force resets to
    // zmcli_bench_defaults and then applies the options.
    if (zmcli_bench_load(p.get(), nullptr, 0) != 0) {
        if (!force) {
            zmcli_print_error("existing bench JSON is invalid; inspect it or use --force to replace it");
            return 1;
        }
        zmcli_bench_defaults(p.get());
    }
    // No option was saved yet, so a bad value leaves the configuration files as they were.
    if (!apply_init_options(p.get(), opts)) {
        zmcli_print_error("%s", kBadValue);
        return 1;
    }
    if (zmcli_bench_save(p.get()) != 0) {
        zmcli_print_error("failed to write target and local bench configuration");
        return 1;
    }
    // Records that both parts were just written, so the validation and the report that follow
    // treat them as present.
    p->scope.target_present = 1;
    p->scope.local_present = 1;
    // Validation here only fills issues for the report; its error count is ignored, and init exits
    // 0 even when issues are listed.
    zmcli_bench_validate_profile(p.get(), 0, 0);
    print_report(p.get(), false);
    return 0;
}

int zmcli_bench_show(int argc, char** argv) {
    bool global = false;
    // Only --global is read here; the error message names --project because it arrives through
    // g_config.project_dir, which scope_conflict checks.
    for (int i = 0; i < argc; i++) {
        if (eq(argv[i], "--global")) {
            global = true;
            continue;
        }
        zmcli_print_error("bench show accepts only --project and --global");
        return 1;
    }
    if (scope_conflict(global)) return 1;
    auto p = new_profile();
    if (!open_scope(p.get(), global, false)) return 1;
    if (zmcli_bench_load(p.get(), nullptr, 0) != 0) {
        zmcli_print_error("%s", kInvalidJson);
        return 1;
    }
    zmcli_bench_validate_profile(p.get(), 0, 0);
    print_report(p.get(), false);
    return 0;
}

// Unlike show, validate passes a database check of 1 and optionally a hardware check; "hardware"
// is also accepted as a bare word.
int zmcli_bench_validate(int argc, char** argv) {
    bool global = false, hardware = false;
    for (int i = 0; i < argc; i++) {
        if (eq(argv[i], "--global")) {
            global = true;
        } else if (eq(argv[i], "--hardware") || eq(argv[i], "hardware")) {
            hardware = true;
        } else {
            zmcli_print_error("bench validate accepts only --project, --global, and --hardware");
            return 1;
        }
    }
    if (scope_conflict(global)) return 1;
    auto p = new_profile();
    if (!open_scope(p.get(), global, false)) return 1;
    if (zmcli_bench_load(p.get(), nullptr, 0) != 0) {
        zmcli_print_error("%s", kInvalidJson);
        return 1;
    }
    const int errors = zmcli_bench_validate_profile(p.get(), 1, hardware ? 1 : 0);
    print_report(p.get(), errors > 0);
    // Only error-severity issues counted by validation make the exit code 1; warnings alone still
    // exit 0.
    return errors > 0 ? 1 : 0;
}

// Reads one device from an EdgeX Modbus file and builds a proposal for a network, node and
// connection named after it. Without --apply it only prints the proposal; with --apply it also
// writes it into the bench profile.
int zmcli_bench_import(int argc, char** argv) {
    std::vector<Option> opts;
    bool positional = false;
    if (!split_options(argc, argv, {"--file", "--source-format", "--device"}, {"--apply", "--replace", "--global"},
                       &opts, &positional)) {
        zmcli_print_error(positional ? "unexpected positional bench import argument"
                                     : "unknown or malformed bench import option");
        return 1;
    }
    const char* file = last_value(opts, "--file");
    const char* format = last_value(opts, "--source-format");
    const char* device_name = last_value(opts, "--device");
    const bool apply = last_value(opts, "--apply") != nullptr;
    const bool replace = last_value(opts, "--replace") != nullptr;
    const bool global = last_value(opts, "--global") != nullptr;
    // The format must be exactly "edgex-modbus", and both the file and device names must be
    // non-empty.
    if (file == nullptr || file[0] == '\0' || !eq(format, "edgex-modbus") || device_name == nullptr ||
        device_name[0] == '\0') {
        zmcli_print_error("bench import requires --file, --source-format=edgex-modbus, and --device");
        return 1;
    }
    if (replace && !apply) {
        zmcli_print_error("--replace is valid only together with --apply");
        return 1;
    }
    if (scope_conflict(global)) return 1;

    // The device struct is zeroed so fields that the loader leaves unset read as 0 or empty; on
    // failure the loader's message in error is reported.
    auto dev = std::make_unique<ZMCLI_ModbusDevice>();
    std::memset(dev.get(), 0, sizeof *dev);
    char error[512] = "";
    if (zmcli_modbus_edgex_load_device(file, device_name, dev.get(), error, sizeof error) != 0) {
        zmcli_print_error_code("modbus_decode_error", "%s", error);
        return 1;
    }
    // The device name becomes the logical name of the network, node, connection and poll prefix,
    // so it must pass the bench name rule.
    if (!zmcli_bench_valid_name(dev->name)) {
        zmcli_print_error("EdgeX device name is not a valid bench logical name");
        return 1;
    }
    auto p = new_profile();
    if (!open_scope(p.get(), global, true)) return 1;
    if (zmcli_bench_load(p.get(), nullptr, 0) != 0) {
        zmcli_print_error("existing bench JSON is invalid");
        return 1;
    }
    const char* name = dev->name;
    // A conflict means any of the three kinds of entry already uses the device name; it is
    // reported in both proposal and apply modes.
    const bool conflict = find_network(p.get(), name) != nullptr || find_node(p.get(), name) != nullptr ||
                          find_connection(p.get(), name) != nullptr;
    // Polls on the device's network are replaced, so only the polls of other networks count
    // against capacity. Example: 10 polls, 3 of them on this network, plus 4 autoEvents gives 7 +
    // 4 = 11. The check runs before --apply is considered, so an oversized device fails even as a
    // preview.
    int other_polls = 0;
    for (int i = 0; i < p->poll_count; i++)
        if (!eq(p->polls[i].network, name)) other_polls++;
    if (other_polls + dev->auto_event_count > ZMCLI_BENCH_MAX_POLLS) {
        zmcli_print_error("EdgeX autoEvents exceed bench poll capacity");
        return 1;
    }
    // Only a "tcp" protocol uses a socket provider; every other protocol is treated as serial. A
    // device without parity is shown and stored as 'N'.
    const bool tcp = eq(dev->protocol, "tcp");
    const char* provider = tcp ? "os-socket" : "os-serial";
    const char parity = dev->parity != '\0' ? dev->parity : 'N';

    if (apply) {
        // Refusing here happens before any entry is touched.
        if (conflict && !replace) {
            zmcli_print_error("bench import name conflict; review the proposal and use --apply --replace explicitly");
            return 1;
        }
        bool ok = true;
        // Existing entries are reused in place and then wiped, so their position in the tables is
        // kept but none of their old settings survive the replacement.
        ZMCLI_BenchNetwork* net = find_network(p.get(), name);
        if (net == nullptr) net = add_network(p.get(), name);
        ZMCLI_BenchNode* node = find_node(p.get(), name);
        if (node == nullptr) node = add_node(p.get(), name, name);
        ZMCLI_BenchConnection* conn = find_connection(p.get(), name);
        if (conn == nullptr) conn = add_connection(p.get(), name);
        ok = net != nullptr && node != nullptr && conn != nullptr;
        if (ok) {
            std::memset(net, 0, sizeof *net);
            std::snprintf(net->name, sizeof net->name, "%s", name);
            // The bus is "modbus-" followed by the protocol, e.g. "rtu" gives "modbus-rtu", which
            // is the form the endpoint resolver later splits apart.
            std::snprintf(net->bus, sizeof net->bus, "modbus-%s", dev->protocol);
            std::strcpy(net->mode, "master");
            net->bitrate_bps = static_cast<int32_t>(dev->baud);
            net->data_bits = dev->data_bits;
            net->stop_bits = dev->stop_bits;
            net->parity[0] = parity;
            net->parity[1] = '\0';
            net->tcp_port = dev->tcp_port;
            // database_count was zeroed by the memset above, so the profile name becomes the only
            // database.
            if (dev->profile_name[0] != '\0')
                ok = set_text(net->databases[net->database_count++], sizeof net->databases[0], dev->profile_name);
            std::memset(node, 0, sizeof *node);
            std::snprintf(node->name, sizeof node->name, "%s", name);
            std::snprintf(node->network, sizeof node->network, "%s", name);
            std::strcpy(node->addressing, "normal-11bit");
            node->unit_id = dev->unit_id;
            std::memset(conn, 0, sizeof *conn);
            std::snprintf(conn->name, sizeof conn->name, "%s", name);
            std::snprintf(conn->provider, sizeof conn->provider, "%s", provider);
            // The device address goes to host for TCP or serial_port otherwise; an address too
            // long for the field clears ok.
            if (tcp)
                ok = ok && set_text(conn->host, sizeof conn->host, dev->address);
            else
                ok = ok && set_text(conn->serial_port, sizeof conn->serial_port, dev->address);
            // The device's polls replace those of its network.
            int kept = 0;
            // Compacts the poll array in place, keeping other networks' polls in their original
            // order.
            for (int i = 0; i < p->poll_count; i++)
                if (!eq(p->polls[i].network, name)) p->polls[kept++] = p->polls[i];
            p->poll_count = kept;
            // Capacity was checked above, so these appends stay in range.
            for (int i = 0; i < dev->auto_event_count && ok; i++) {
                ZMCLI_BenchPoll& q = p->polls[p->poll_count++];
                std::memset(&q, 0, sizeof q);
                // Names are the first 40 characters of the device name plus a 1-based index, e.g.
                // "pump-1", "pump-2".
                std::snprintf(q.name, sizeof q.name, "%.40s-%d", name, i + 1);
                std::snprintf(q.network, sizeof q.network, "%s", name);
                ok = set_text(q.source_name, sizeof q.source_name, dev->auto_events[i].source_name);
                q.interval_ms = static_cast<int32_t>(dev->auto_events[i].interval_ms);
                q.on_change = dev->auto_events[i].on_change ? 1 : 0;
            }
            // The target name and defaults are filled only when they are empty or point at a
            // missing entry, so existing choices survive an import.
            if (p->name[0] == '\0') set_text(p->name, sizeof p->name, name);
            if (p->default_network[0] == '\0' || find_network(p.get(), p->default_network) == nullptr)
                set_text(p->default_network, sizeof p->default_network, name);
            if (p->default_node[0] == '\0' || find_node(p.get(), p->default_node) == nullptr)
                set_text(p->default_node, sizeof p->default_node, name);
        }
        // The profile changes exist only in memory until save, so a failed ok writes nothing.
        if (!ok || zmcli_bench_save(p.get()) != 0) {
            zmcli_print_error("failed to apply EdgeX Modbus bench proposal");
            return 1;
        }
    }

    // The proposal is printed whether or not it was applied, with conflict and applied stating
    // what happened.
    if (zmcli_format_is_json()) {
        std::string o = "{\"status\":\"ok\",\"operation\":\"bench.import\",\"source_format\":\"edgex-modbus\",\"device\":";
        jstr(o, name);
        o += ",\"profile_name\":";
        jstr(o, dev->profile_name);
        o += ",\"proposal\":{\"network\":";
        jstr(o, name);
        o += ",\"bus\":\"modbus-";
        zmcli_append_json_text(o, dev->protocol);
        o += "\",\"node\":";
        jstr(o, name);
        char buf[256];
        // provider is inserted without escaping; it is always one of the two constant strings
        // chosen above.
        std::snprintf(buf, sizeof buf, ",\"unit_id\":%u,\"provider\":\"%s\",\"address\":", static_cast<unsigned>(dev->unit_id),
                      provider);
        o += buf;
        jstr(o, dev->address);
        std::snprintf(buf, sizeof buf,
                      ",\"tcp_port\":%u,\"baud_rate\":%u,\"data_bits\":%u,\"stop_bits\":%u,\"parity\":\"%c\",\"polls\":[",
                      static_cast<unsigned>(dev->tcp_port), static_cast<unsigned>(dev->baud),
                      static_cast<unsigned>(dev->data_bits), static_cast<unsigned>(dev->stop_bits), parity);
        o += buf;
        for (int i = 0; i < dev->auto_event_count; i++) {
            if (i) o += ',';
            o += "{\"source_name\":";
            jstr(o, dev->auto_events[i].source_name);
            o += ",\"interval_ms\":" + std::to_string(dev->auto_events[i].interval_ms);
            o += dev->auto_events[i].on_change ? ",\"on_change\":true}" : ",\"on_change\":false}";
        }
        o += "]},\"conflict\":";
        o += conflict ? "true" : "false";
        o += ",\"applied\":";
        o += apply ? "true" : "false";
        o += "}\n";
        std::fputs(o.c_str(), stdout);
    } else {
        std::printf("EdgeX Modbus bench proposal: %s\n", name);
        std::printf("  Profile:   %s\n", dev->profile_name);
        std::printf("  Network:   %s (modbus-%s)\n", name, dev->protocol);
        std::printf("  Unit ID:   %u\n", static_cast<unsigned>(dev->unit_id));
        std::printf("  Binding:   %s %s\n", provider, dev->address);
        std::printf("  AutoEvents:%d\n", dev->auto_event_count);
        std::printf("  Conflict:  %s\n", conflict ? "yes" : "no");
        std::printf("  Applied:   %s\n", apply ? "yes" : "no");
    }
    return 0;
}

// ---- lookups ----------------------------------------------------------------------------

namespace {

// A --channel value may hold an alias when one of its items has no '/' and
// is not all digits; only then is any bench file read.
bool may_contain_alias(const char* value) {
    // Splits the value at commas and skips each item's leading blanks. An item is a candidate if
    // it is non-empty, has no '/', and is not all digits. Examples: "0" and "usb/1" are not;
    // "main" and "0, main" are. Trailing blanks count as characters, so "5 " is a candidate.
    const char* p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        const char* end = std::strchr(p, ',');
        const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        bool slash = false, digits = true;
        for (std::size_t i = 0; i < n; i++) {
            slash |= p[i] == '/';
            digits &= p[i] >= '0' && p[i] <= '9';
        }
        if (n > 0 && !slash && !digits) return true;
        if (end == nullptr) return false;
        p = end + 1;
    }
}

// Counts argv words rewritten across every call in the process; it is capped at 64 below.
int g_rewritten = 0;

// 0 unchanged, 1 rewritten into out, -1 after printing.
int expand_value(const char* value, const ZMCLI_BenchProfile* p, std::string* out) {
    // Rebuilds the value item by item. An item whose trimmed text names a bench network is
    // replaced by its connection's channel; other items are kept raw, leading blanks included.
    // Example: with network "main" bound to channel C, "main, 2" becomes "C, 2".
    std::string result;
    bool changed = false;
    const char* item = value;
    for (;;) {
        const char* end = std::strchr(item, ',');
        std::string raw = end ? std::string(item, static_cast<std::size_t>(end - item)) : std::string(item);
        std::size_t skip = 0;
        while (skip < raw.size() && (raw[skip] == ' ' || raw[skip] == '\t')) skip++;
        const std::string trimmed = raw.substr(skip);
        // Adds a comma before every item after the first. The item != value test also covers a
        // first item that contributed empty text.
        if (!result.empty() || item != value) result += ',';
        if (bench_find_network(p, trimmed.c_str()) != nullptr) {
            const ZMCLI_BenchConnection* c = bench_find_connection(p, trimmed.c_str());
            // A named network without a channel is a hard error, printed here so the caller only
            // propagates -1.
            if (c == nullptr || c->channel[0] == '\0') {
                zmcli_print_error("logical network '%s' has no local channel binding", trimmed.c_str());
                return -1;
            }
            result += c->channel;
            changed = true;
        } else {
            result += raw;
        }
        if (end == nullptr) break;
        item = end + 1;
    }
    // When nothing matched, out is left untouched and the caller keeps the original word.
    if (!changed) return 0;
    *out = result;
    return 1;
}

} // namespace

// Rewrites --channel=V and --channel V words in place, replacing logical network names with their
// channels. Returns 0 when done or not applicable, and -1 after printing an error. The bench
// profile from the default scope is loaded lazily, once, at the first value that may hold an
// alias.
int zmcli_bench_expand_channel_arguments(int argc, char** argv) {
    std::unique_ptr<ZMCLI_BenchProfile> p;
    bool loaded = false, usable = false;
    for (int i = 0; i < argc; i++) {
        const char* w = argv[i];
        const char* value = nullptr;
        int target = i;
        bool inline_form = false;
        if (std::strncmp(w, "--channel=", 10) == 0) {
            value = w + 10;
            inline_form = true;
        } else if (std::strcmp(w, "--channel") == 0 && i + 1 < argc) {
            value = argv[i + 1];
            target = i + 1;
        } else {
            continue;
        }
        if (!may_contain_alias(value)) continue;
        if (!loaded) {
            loaded = true;
            p = new_profile();
            if (zmcli_bench_select_scope(0, 0, g_config.project_dir, &p->scope) == 0) {
                if (zmcli_bench_load(p.get(), nullptr, 0) != 0) {
                    zmcli_print_error("cannot resolve logical channel because bench JSON is invalid");
                    return -1;
                }
                // A profile without networks cannot resolve any alias.
                usable = p->network_count > 0;
            }
        }
        // Without a usable profile no later value can match either, so the scan ends here with
        // every word unchanged.
        if (!usable) return 0;
        std::string expanded;
        const int rc = expand_value(value, p.get(), &expanded);
        if (rc < 0) return -1;
        if (rc == 0) continue;
        // Expanded text is limited to 2047 characters.
        if (expanded.size() > 2047) {
            zmcli_print_error("logical channel value is too long");
            return -1;
        }
        if (g_rewritten >= 64) {
            zmcli_print_error("too many logical channel arguments");
            return -1;
        }
        g_rewritten++;
        // Lives as long as the process: the words are used until exit.
        static std::deque<std::string> rewritten_words;
        // A deque keeps earlier elements in place on push_back, so pointers already stored in argv
        // stay valid.
        rewritten_words.push_back(inline_form ? "--channel=" + expanded : expanded);
        // argv now points into the owned string; data() is writable in C++17.
        argv[target] = rewritten_words.back().data();
        // The separate value word was just replaced, so it is skipped.
        if (!inline_form) i++;
    }
    return 0;
}

int zmcli_bench_resolve_channel(const char* name, char* buffer, std::size_t size) {
    // Returns 0 for anything that cannot be a single alias: null, empty, a comma list, a path with
    // '/', or all digits.
    if (name == nullptr || name[0] == '\0' || !may_contain_alias(name) || std::strchr(name, ',') != nullptr) return 0;
    auto p = new_profile();
    if (zmcli_bench_select_scope(0, 0, g_config.project_dir, &p->scope) != 0) return 0;
    // Invalid JSON gives -1; an unselectable scope or an unknown network gives 0.
    if (zmcli_bench_load(p.get(), nullptr, 0) != 0) return -1;
    if (bench_find_network(p.get(), name) == nullptr) return 0;
    const ZMCLI_BenchConnection* c = bench_find_connection(p.get(), name);
    if (c == nullptr || c->channel[0] == '\0') return -1;
    // A network that exists but has no channel, a null buffer, or a buffer too small for the
    // channel plus '\0' all give -1.
    if (buffer == nullptr || std::strlen(c->channel) >= size) return -1;
    std::memcpy(buffer, c->channel, std::strlen(c->channel) + 1);
    return 1;
}

int zmcli_bench_resolve_modbus_endpoint(const char* name, const char* project_dir, ZMCLI_BenchModbusEndpoint* out) {
    // Forwards with global 0; note the parameter order differs from the _in variant.
    return zmcli_bench_resolve_modbus_endpoint_in(0, project_dir, name, out);
}

int zmcli_bench_resolve_modbus_endpoint_in(int global, const char* project_dir, const char* name,
                                           ZMCLI_BenchModbusEndpoint* out) {
    // Returns 0 when the name is not a bench network (or inputs are null, or no scope), -1 when it
    // is one but cannot give an endpoint, and 1 with out filled.
    if (name == nullptr || out == nullptr) return 0;
    auto p = new_profile();
    // A non-empty project_dir argument overrides the global --project; the global scope passes no
    // directory at all.
    const char* dir = project_dir != nullptr && project_dir[0] != '\0' ? project_dir : g_config.project_dir;
    if (zmcli_bench_select_scope(global, 0, global ? nullptr : dir, &p->scope) != 0) return 0;
    if (zmcli_bench_load(p.get(), nullptr, 0) != 0) return -1;
    const ZMCLI_BenchNetwork* net = bench_find_network(p.get(), name);
    if (net == nullptr) return 0;
    if (std::strncmp(net->bus, "modbus-", 7) != 0) return -1;
    const ZMCLI_BenchConnection* c = bench_find_connection(p.get(), name);
    if (c == nullptr) return -1;
    // Picks the node on this network whose name equals default_node, or else the only node on the
    // network. Two nodes on "plc" with default_node elsewhere leave node null and give -1.
    const ZMCLI_BenchNode* node = nullptr;
    int on_network = 0;
    const ZMCLI_BenchNode* only = nullptr;
    for (int i = 0; i < p->node_count; i++) {
        if (!eq(p->nodes[i].network, name)) continue;
        on_network++;
        only = &p->nodes[i];
        if (eq(p->nodes[i].name, p->default_node)) node = &p->nodes[i];
    }
    if (node == nullptr && on_network == 1) node = only;
    // A unit_id of -1, as set by add_node, means no Modbus unit was configured.
    if (node == nullptr || node->unit_id < 0) return -1;
    std::memset(out, 0, sizeof *out);
    // Skips the "modbus-" prefix already checked above: "modbus-rtu" gives "rtu".
    const char* transport = net->bus + 7;
    if (eq(transport, "tcp")) {
        // The provider must match the transport, as import writes it: os-socket for tcp, os-serial
        // for rtu and ascii.
        if (!eq(c->provider, "os-socket") || c->host[0] == '\0') return -1;
        std::snprintf(out->address, sizeof out->address, "%s", c->host);
    } else if (eq(transport, "rtu") || eq(transport, "ascii")) {
        if (!eq(c->provider, "os-serial") || c->serial_port[0] == '\0') return -1;
        std::snprintf(out->address, sizeof out->address, "%s", c->serial_port);
    } else {
        return -1;
    }
    std::snprintf(out->transport, sizeof out->transport, "%s", transport);
    out->tcp_port = net->tcp_port;
    out->baud = net->bitrate_bps;
    out->data_bits = net->data_bits;
    out->stop_bits = net->stop_bits;
    // Missing parity reads as 'N', the same default that import applies.
    out->parity = net->parity[0] != '\0' ? net->parity[0] : 'N';
    out->unit_id = node->unit_id;
    // Only the first database is passed on.
    if (net->database_count > 0) std::snprintf(out->database, sizeof out->database, "%s", net->databases[0]);
    return 1;
}

int zmcli_bench_project_dir(char* buffer, std::size_t size) {
    // On success the buffer holds the project directory, or is left empty with 0 for a global
    // scope; -1 means bad arguments, scope failure or a buffer too small.
    if (buffer == nullptr || size == 0) return -1;
    buffer[0] = '\0';
    ZMCLI_BenchScope scope{};
    if (zmcli_bench_select_scope(0, 0, g_config.project_dir, &scope) != 0) return -1;
    if (!scope.project) return 0;
    if (std::strlen(scope.project_dir) >= size) return -1;
    std::snprintf(buffer, size, "%s", scope.project_dir);
    return 0;
}

// Returns the same JSON as the JSON report in a strdup-allocated string that the caller must free.
// It returns -2 for invalid bench JSON and -1 for other failures, and 0 even when validation finds
// errors, which then show only in "status".
int zmcli_bench_snapshot(int database_check, int hardware_check, char** json) {
    if (json == nullptr) return -1;
    *json = nullptr;
    auto p = new_profile();
    if (zmcli_bench_select_scope(0, 0, g_config.project_dir, &p->scope) != 0) return -1;
    if (zmcli_bench_load(p.get(), nullptr, 0) != 0) return -2;
    const int errors = zmcli_bench_validate_profile(p.get(), database_check, hardware_check);
    std::string o;
    render_report(p.get(), errors > 0 ? "error" : "ok", o);
    *json = strdup(o.c_str());
    return *json != nullptr ? 0 : -1;
}
