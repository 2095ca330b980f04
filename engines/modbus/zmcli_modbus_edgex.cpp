/*
 * Loads EdgeX device profiles and device definitions from YAML files, via libyaml, into
 * fixed-capacity structs. Document owns the file text, the parser and the parsed tree, and looks
 * up mapping keys. The helpers after it turn scalars into checked text, booleans and numbers.
 * load_profile fills the profile's resources first and its commands second, because each command
 * operation finds its resource by name. load_device parses a deviceList and fills one device entry
 * chosen by name. Any failure is thrown as LoadError, caught at the public entry points, and
 * returned as -1 with the message copied out.
 */
#include "engines/modbus/zmcli_modbus_edgex.h"

#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Raised inside the loaders only; each public entry point catches it.
struct LoadError {
    // Fixed buffer, so throwing needs no allocation; snprintf cuts longer messages to 255
    // characters.
    char message[256];
};

// Formats the message with at most one string argument and throws it. Callers that pass no
// argument use formats without a conversion.
[[noreturn]] void raise(const char* fmt, const char* arg = nullptr) {
    LoadError e;
    std::snprintf(e.message, sizeof e.message, fmt, arg);
    throw e;
}

// Holds one YAML file from open to teardown. Copying is deleted because the parser and document
// hold libyaml state that must be freed exactly once.
class Document {
  public:
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // The flags make the destructor free only what load got as far as setting up, since load can
    // throw at any step.
    ~Document() {
        if (doc_loaded_) yaml_document_delete(&doc_);
        if (parser_ready_) yaml_parser_delete(&parser_);
    }

    // Reads and parses the file; kind names the file in messages.
    void load(const char* path, const char* open_message, const char* size_message) {
        // O_NONBLOCK keeps open from waiting on a FIFO or device node; such files are then
        // rejected by the S_ISREG check below.
        int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) raise("%s", open_message);
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            raise("%s", open_message);
        }
        // The size is checked before any allocation, so an oversized file is refused without being
        // read.
        if (st.st_size > ZMCLI_MODBUS_EDGEX_MAX_FILE) {
            ::close(fd);
            raise("%s", size_message);
        }
        // The whole file is read into text_, which the parser reads from during yaml_parser_load.
        text_.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // EINTR retries the read; end of file or any other error stops the loop. The length check
        // below then turns a short read, such as a file that shrank after fstat, into the open
        // error.
        while (got < text_.size()) {
            ssize_t n = ::read(fd, &text_[got], text_.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (got != text_.size()) raise("%s", open_message);
        // parser_ready_ is set only after a successful initialize, so the destructor never deletes
        // a parser that was never set up.
        if (!yaml_parser_initialize(&parser_)) raise("cannot initialize YAML parser");
        parser_ready_ = true;
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
        // On failure libyaml sets problem for syntax errors; any other failure gets the generic
        // message.
        if (!yaml_parser_load(&parser_, &doc_)) {
            if (parser_.problem) {
                LoadError e;
                std::snprintf(e.message, sizeof e.message, "YAML parse error at line %lu: %s",
                              static_cast<unsigned long>(parser_.problem_mark.line + 1), parser_.problem);
                throw e;
            }
            raise("invalid document");
        }
        doc_loaded_ = true;
    }

    // For an empty file libyaml loads a document with no root node, so this returns null; callers
    // test for that.
    yaml_node_t* root() { return yaml_document_get_root_node(&doc_); }
    yaml_node_t* node(int index) { return yaml_document_get_node(&doc_, index); }

    // Value of key in a mapping node, nullptr when absent (first occurrence).
    yaml_node_t* get(yaml_node_t* map, const char* key) {
        // A null or non-mapping node yields nullptr, so chained lookups such as get(get(...), key)
        // need no checks in between.
        if (!map || map->type != YAML_MAPPING_NODE) return nullptr;
        // The lengths are compared first, so key "name" does not match a scalar "names" that
        // starts with the same bytes.
        const std::size_t klen = std::strlen(key);
        for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
            yaml_node_t* k = node(p->key);
            if (k && k->type == YAML_SCALAR_NODE && k->data.scalar.length == klen &&
                std::memcmp(k->data.scalar.value, key, klen) == 0)
                return node(p->value);
        }
        return nullptr;
    }

  private:
    // Stays alive as long as the Document, because the parser is given a pointer into it rather
    // than a copy.
    std::string text_;
    yaml_parser_t parser_{};
    yaml_document_t doc_{};
    bool parser_ready_ = false;
    bool doc_loaded_ = false;
};

bool is_scalar(const yaml_node_t* n) {
    return n && n->type == YAML_SCALAR_NODE;
}

// Scalar text as a C string, nullptr when it holds a NUL (no valid text).
const char* scalar_text(const yaml_node_t* n) {
    if (!is_scalar(n)) return nullptr;
    const char* s = reinterpret_cast<const char*>(n->data.scalar.value);
    // libyaml scalars end with a NUL but also carry a length; a scalar with an escaped NUL inside
    // is shorter by strlen than its length and is rejected.
    if (std::strlen(s) != n->data.scalar.length) return nullptr;
    return s;
}

// A text field: missing and optional -> empty.
void get_text(Document& d, yaml_node_t* map, const char* key, const char* path, char* out, std::size_t cap,
              bool required) {
    // out is cleared first, so an optional field that is missing reads as the empty string.
    out[0] = '\0';
    yaml_node_t* n = d.get(map, key);
    if (!n) {
        // A required key that is missing gets the same message as a value that is not a scalar.
        if (required) raise("EdgeX field '%s' must be a scalar", path);
        return;
    }
    const char* s = scalar_text(n);
    if (!s) raise("EdgeX field '%s' must be a scalar", path);
    // cap includes the terminator: a 128-byte field accepts at most 127 characters.
    if (std::strlen(s) >= cap) raise("EdgeX field '%s' is too long", path);
    std::memcpy(out, s, std::strlen(s) + 1);
}

// -1 invalid, else 0 or 1; a missing boolean is false.
int get_bool(Document& d, yaml_node_t* map, const char* key) {
    yaml_node_t* n = d.get(map, key);
    if (!n) return 0;
    const char* s = scalar_text(n);
    if (!s) return -1;
    // Only these exact spellings count; "TRUE" or "yes" give -1, and the caller raises an error
    // for that.
    if (!std::strcmp(s, "true") || !std::strcmp(s, "True") || !std::strcmp(s, "1")) return 1;
    if (!std::strcmp(s, "false") || !std::strcmp(s, "False") || !std::strcmp(s, "0")) return 0;
    return -1;
}

// Plain base-10 digits, no sign; false on anything else or above max.
bool parse_unsigned(const char* s, std::size_t len, uint64_t max, uint64_t* out) {
    if (!s || len == 0) return false;
    uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        // The check runs after every digit, so v never exceeds max before the next multiply and
        // cannot wrap. Example with max 15: "16" fails at the second digit. Leading zeros pass, so
        // "007" gives 7.
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// A missing key, a non-scalar, a sign or an out-of-range value all give false; callers cannot tell
// these cases apart.
bool unsigned_field(Document& d, yaml_node_t* map, const char* key, uint64_t max, uint64_t* out) {
    const char* s = scalar_text(d.get(map, key));
    return s && parse_unsigned(s, std::strlen(s), max, out);
}

// 1 present and valid, 0 absent, -1 invalid.
int number_field(Document& d, yaml_node_t* map, const char* key, double* out) {
    yaml_node_t* n = d.get(map, key);
    if (!n) return 0;
    const char* s = scalar_text(n);
    if (!s || !*s) return -1;
    // The whitelist turns away what strtod would otherwise take, such as "inf", "nan", hex forms
    // and leading spaces.
    for (const char* p = s; *p; ++p)
        if (!std::strchr("+-.0123456789eE", *p)) return -1;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    // The whole string must be consumed and the result finite; "1e400" sets ERANGE and gives -1.
    // On -1 or 0, *out keeps its earlier value, so load_resource's default scale of 1 survives.
    if (end == s || *end || errno == ERANGE || !std::isfinite(v)) return -1;
    *out = v;
    return 1;
}

bool read_write_valid(const char* s) {
    return !std::strcmp(s, "R") || !std::strcmp(s, "W") || !std::strcmp(s, "RW");
}

// Fills the next free resource slot; load_profile has already checked that a slot is free.
// resource_count grows only at the end, so an entry that throws is not counted.
void load_resource(Document& d, yaml_node_t* entry, ZMCLI_ModbusProfile* p) {
    ZMCLI_ModbusResource* r = &p->resources[p->resource_count];
    // The zeroing sets every flag and limit off; scale 1 and bit -1 are the defaults when scale
    // and a bit suffix are not given.
    std::memset(r, 0, sizeof *r);
    r->scale = 1;
    r->bit = -1;
    get_text(d, entry, "name", "deviceResources.name", r->name, sizeof r->name, true);
    get_text(d, entry, "description", "deviceResources.description", r->description, sizeof r->description, false);
    int hidden = get_bool(d, entry, "isHidden");
    if (hidden < 0) raise("invalid EdgeX isHidden value");
    r->hidden = hidden;
    // The name is compared only with entries already accepted; the first duplicate name aborts the
    // whole load.
    for (int i = 0; i < p->resource_count; ++i)
        if (!std::strcmp(p->resources[i].name, r->name)) raise("duplicate EdgeX device resource name");

    yaml_node_t* attrs = d.get(entry, "attributes");
    yaml_node_t* props = d.get(entry, "properties");
    if (!attrs || attrs->type != YAML_MAPPING_NODE || !props || props->type != YAML_MAPPING_NODE)
        raise("EdgeX resource requires attributes and properties mappings");

    const char* table = scalar_text(d.get(attrs, "primaryTable"));
    if (!table) raise("unsupported primaryTable or invalid startingAddress");
    // Both spellings of the discrete-inputs table map to 2. The numbers match the
    // ZMCLI_MODBUS_TABLE_* values.
    if (!std::strcmp(table, "COILS"))
        r->table = 1;
    else if (!std::strcmp(table, "DISCRETES_INPUT") || !std::strcmp(table, "DISCRETE_INPUTS"))
        r->table = 2;
    else if (!std::strcmp(table, "HOLDING_REGISTERS"))
        r->table = 3;
    else if (!std::strcmp(table, "INPUT_REGISTERS"))
        r->table = 4;
    else
        raise("unsupported primaryTable or invalid startingAddress");
    const char* start = scalar_text(d.get(attrs, "startingAddress"));
    if (!start) raise("unsupported primaryTable or invalid startingAddress");
    // "40.3" splits into address 40 and bit 3; "40" leaves bit at -1. "40." fails because the part
    // after the dot is empty, and bits above 15 are rejected.
    const char* dot = std::strchr(start, '.');
    uint64_t address = 0, bit = 0;
    if (!parse_unsigned(start, dot ? static_cast<std::size_t>(dot - start) : std::strlen(start), 65535, &address) ||
        (dot && !parse_unsigned(dot + 1, std::strlen(dot + 1), 15, &bit)))
        raise("unsupported primaryTable or invalid startingAddress");
    r->address = static_cast<uint16_t>(address);
    if (dot) r->bit = static_cast<int32_t>(bit);

    get_text(d, attrs, "rawType", "attributes.rawType", r->raw_type, sizeof r->raw_type, false);
    get_text(d, props, "valueType", "properties.valueType", r->value_type, sizeof r->value_type, true);
    get_text(d, props, "readWrite", "properties.readWrite", r->read_write, sizeof r->read_write, true);
    get_text(d, props, "units", "properties.units", r->units, sizeof r->units, false);
    get_text(d, props, "defaultValue", "properties.defaultValue", r->default_value, sizeof r->default_value, false);
    r->has_default = r->default_value[0] != '\0';
    if (!read_write_valid(r->read_write)) raise("readWrite must be R, W, or RW");

    // Coil and discrete-input resources always span one unit, whatever their type.
    if (r->table == 1 || r->table == 2) {
        r->register_count = 1;
    } else {
        const char* type = zmcli_modbus_effective_raw_type(r);
        uint64_t count = 0;
        // A String span comes from stringRegisterSize, from 1 to 125. Other types take their size
        // from the codec, which returns 0 for unknown types.
        if (!std::strcmp(type, "String")) {
            if (!unsigned_field(d, attrs, "stringRegisterSize", 125, &count) || count < 1)
                raise("unsupported rawType/valueType or out-of-range resource span");
        } else {
            count = static_cast<uint64_t>(zmcli_modbus_type_registers(type));
        }
        // The sum is done in 64 bits, so it cannot wrap. Example: address 65534 with a 4-register
        // type gives 65538, which is above 65536 and raises.
        if (count == 0 || address + count > 65536) raise("unsupported rawType/valueType or out-of-range resource span");
        r->register_count = static_cast<uint16_t>(count);
    }

    int bs = get_bool(d, attrs, "isByteSwap");
    int ws = get_bool(d, attrs, "isWordSwap");
    int sc = number_field(d, props, "scale", &r->scale);
    int of = number_field(d, props, "offset", &r->offset);
    int mn = number_field(d, props, "minimum", &r->minimum);
    int mx = number_field(d, props, "maximum", &r->maximum);
    // All six fields are read before any is checked, so any bad value gives the same message.
    if (bs < 0 || ws < 0 || sc < 0 || of < 0 || mn < 0 || mx < 0)
        raise("invalid EdgeX boolean or numeric resource property");
    r->byte_swap = bs;
    r->word_swap = ws;
    r->has_minimum = mn == 1;
    r->has_maximum = mx == 1;
    // Counted only once every check has passed.
    ++p->resource_count;
}

// Commands are read after all resources, so each operation can find its resource by name among the
// ones already loaded.
void load_command(Document& d, yaml_node_t* entry, ZMCLI_ModbusProfile* p) {
    ZMCLI_ModbusCommand* c = &p->commands[p->command_count];
    std::memset(c, 0, sizeof *c);
    get_text(d, entry, "name", "deviceCommands.name", c->name, sizeof c->name, true);
    get_text(d, entry, "readWrite", "deviceCommands.readWrite", c->read_write, sizeof c->read_write, true);
    int hidden = get_bool(d, entry, "isHidden");
    if (hidden < 0) raise("invalid EdgeX isHidden value");
    c->hidden = hidden;
    if (!read_write_valid(c->read_write)) raise("deviceCommands.readWrite must be R, W, or RW");
    for (int i = 0; i < p->command_count; ++i)
        if (!std::strcmp(p->commands[i].name, c->name)) raise("duplicate EdgeX device command name");

    yaml_node_t* ops = d.get(entry, "resourceOperations");
    if (!ops || ops->type != YAML_SEQUENCE_NODE) raise("device command requires resourceOperations");
    // The operations and mappings of all commands share flat arrays in the profile. A command owns
    // the run that starts at first_operation, and each operation owns the run that starts at
    // first_mapping.
    c->first_operation = p->operation_count;
    // Access is checked per operation. Example: an "RW" command that uses an "R"-only resource
    // raises the conflict error, because it writes.
    const bool reads = std::strchr(c->read_write, 'R') != nullptr;
    const bool writes = std::strchr(c->read_write, 'W') != nullptr;
    for (yaml_node_item_t* it = ops->data.sequence.items.start; it < ops->data.sequence.items.top; ++it) {
        yaml_node_t* op = d.node(*it);
        if (!op || op->type != YAML_MAPPING_NODE) raise("device command requires resourceOperations");
        if (p->operation_count >= ZMCLI_MODBUS_MAX_OPERATIONS) raise("too many EdgeX resource operations");
        char resource[128];
        get_text(d, op, "deviceResource", "resourceOperations.deviceResource", resource, sizeof resource, true);
        int index = -1;
        if (!zmcli_modbus_edgex_find_resource(p, resource, &index))
            raise("device command references an unknown resource");
        const char* rw = p->resources[index].read_write;
        if ((reads && !std::strcmp(rw, "W")) || (writes && !std::strcmp(rw, "R")))
            raise("device command access conflicts with a referenced resource");
        // The slot is filled before operation_count grows, which is safe because the capacity was
        // checked above.
        ZMCLI_ModbusOperation* o = &p->operations[p->operation_count];
        o->resource_index = index;
        o->first_mapping = p->mapping_count;
        o->mapping_count = 0;
        yaml_node_t* maps = d.get(op, "mappings");
        // mappings is optional. When present, each scalar key and value pair is copied in order,
        // up to the shared mapping limit.
        if (maps) {
            if (maps->type != YAML_MAPPING_NODE) raise("EdgeX mappings must be a mapping");
            for (yaml_node_pair_t* pr = maps->data.mapping.pairs.start; pr < maps->data.mapping.pairs.top; ++pr) {
                const char* k = scalar_text(d.node(pr->key));
                const char* v = scalar_text(d.node(pr->value));
                if (!k) raise("EdgeX field '%s' must be a scalar", "mappings.key");
                if (!v) raise("EdgeX field '%s' must be a scalar", "mappings.value");
                if (p->mapping_count >= ZMCLI_MODBUS_MAX_MAPPINGS) raise("too many EdgeX command mappings");
                ZMCLI_ModbusMapping* m = &p->mappings[p->mapping_count];
                if (std::strlen(k) >= sizeof m->key) raise("EdgeX field '%s' is too long", "mappings.key");
                if (std::strlen(v) >= sizeof m->value) raise("EdgeX field '%s' is too long", "mappings.value");
                std::memcpy(m->key, k, std::strlen(k) + 1);
                std::memcpy(m->value, v, std::strlen(v) + 1);
                ++p->mapping_count;
                ++o->mapping_count;
            }
        }
        ++p->operation_count;
        ++c->operation_count;
    }
    // A command whose resourceOperations list is empty is rejected even though it parsed.
    if (c->operation_count == 0) raise("device command has no resource operations");
    ++p->command_count;
}

// A null or empty path is rejected before any file access.
void load_profile(const char* path, ZMCLI_ModbusProfile* p) {
    if (!path || !*path) raise("profile path is required");
    Document d;
    d.load(path, "cannot open EdgeX profile", "EdgeX profile exceeds the 2 MiB limit");
    // The profile is cleared only after the file has parsed, so a file that cannot be opened or
    // parsed leaves the caller's profile unchanged. Later errors leave it partly filled.
    std::memset(p, 0, sizeof *p);
    yaml_node_t* root = d.root();
    if (!root || root->type != YAML_MAPPING_NODE) raise("EdgeX profile root must be a mapping");
    get_text(d, root, "name", "name", p->name, sizeof p->name, true);
    get_text(d, root, "manufacturer", "manufacturer", p->manufacturer, sizeof p->manufacturer, false);
    get_text(d, root, "model", "model", p->model, sizeof p->model, false);
    get_text(d, root, "description", "description", p->description, sizeof p->description, false);

    // labels is optional, but when present it must be a sequence of short scalars.
    if (yaml_node_t* labels = d.get(root, "labels")) {
        if (labels->type != YAML_SEQUENCE_NODE) raise("EdgeX labels must be a sequence");
        for (yaml_node_item_t* it = labels->data.sequence.items.start; it < labels->data.sequence.items.top; ++it) {
            if (p->label_count >= ZMCLI_MODBUS_MAX_LABELS) raise("too many EdgeX profile labels");
            const char* s = scalar_text(d.node(*it));
            if (!s) raise("EdgeX field '%s' must be a scalar", "labels");
            if (std::strlen(s) >= sizeof p->labels[0]) raise("EdgeX field '%s' is too long", "labels");
            std::memcpy(p->labels[p->label_count++], s, std::strlen(s) + 1);
        }
    }

    yaml_node_t* res = d.get(root, "deviceResources");
    if (!res || res->type != YAML_SEQUENCE_NODE) raise("deviceResources must be a sequence");
    for (yaml_node_item_t* it = res->data.sequence.items.start; it < res->data.sequence.items.top; ++it) {
        yaml_node_t* entry = d.node(*it);
        if (!entry || entry->type != YAML_MAPPING_NODE || p->resource_count >= ZMCLI_MODBUS_MAX_RESOURCES)
            raise("invalid or excessive EdgeX deviceResources");
        load_resource(d, entry, p);
    }
    // deviceResources is required and must hold at least one entry; deviceCommands below is
    // optional.
    if (p->resource_count == 0) raise("EdgeX profile has no deviceResources");

    if (yaml_node_t* cmds = d.get(root, "deviceCommands")) {
        if (cmds->type != YAML_SEQUENCE_NODE) raise("deviceCommands must be a sequence");
        for (yaml_node_item_t* it = cmds->data.sequence.items.start; it < cmds->data.sequence.items.top; ++it) {
            yaml_node_t* entry = d.node(*it);
            if (!entry || entry->type != YAML_MAPPING_NODE || p->command_count >= ZMCLI_MODBUS_MAX_COMMANDS)
                raise("invalid or excessive EdgeX deviceCommands");
            load_command(d, entry, p);
        }
    }
}

// "500ms", "10s", "5m", "24h": a positive integer and one unit, at most 24 h.
bool parse_interval(const char* s, uint32_t* ms) {
    // Counts the leading digits, then takes the rest as the unit. "10s" gives v 10 and factor
    // 1000, so 10000 ms; "ms" without digits fails in parse_unsigned because len is 0.
    if (!s) return false;
    std::size_t n = 0;
    while (s[n] >= '0' && s[n] <= '9') ++n;
    uint64_t v = 0;
    if (!parse_unsigned(s, n, 86400000ull, &v) || v == 0) return false;
    const char* unit = s + n;
    uint64_t factor;
    if (!std::strcmp(unit, "ms"))
        factor = 1;
    else if (!std::strcmp(unit, "s"))
        factor = 1000;
    else if (!std::strcmp(unit, "m"))
        factor = 60000;
    else if (!std::strcmp(unit, "h"))
        factor = 3600000;
    else
        return false;
    // v is at most 86400000 and the factor at most 3600000, so the product fits in 64 bits.
    // Example: "25h" gives 90000000, which is above the 24 h limit.
    if (v * factor > 86400000ull) return false;
    *ms = static_cast<uint32_t>(v * factor);
    return true;
}

// Clears dev and fills it from one deviceList entry.
void fill_device(Document& d, yaml_node_t* entry, ZMCLI_ModbusDevice* dev) {
    std::memset(dev, 0, sizeof *dev);
    get_text(d, entry, "name", "device.name", dev->name, sizeof dev->name, true);
    get_text(d, entry, "profileName", "device.profileName", dev->profile_name, sizeof dev->profile_name, true);
    get_text(d, entry, "description", "device.description", dev->description, sizeof dev->description, false);

    yaml_node_t* protocols = d.get(entry, "protocols");
    static const char* const kinds[3][2] = {{"modbus-tcp", "tcp"}, {"modbus-rtu", "rtu"}, {"modbus-ascii", "ascii"}};
    yaml_node_t* proto = nullptr;
    if (protocols && protocols->type == YAML_MAPPING_NODE) {
        // Protocols are tried in this fixed order and the first key found wins. A modbus-tcp key
        // that is not a mapping then raises, even when a modbus-rtu entry is also present.
        for (const auto& k : kinds) {
            if ((proto = d.get(protocols, k[0]))) {
                std::snprintf(dev->protocol, sizeof dev->protocol, "%s", k[1]);
                break;
            }
        }
    }
    if (!proto || proto->type != YAML_MAPPING_NODE)
        raise("selected EdgeX device needs one modbus-tcp, modbus-rtu, or modbus-ascii protocol");
    const bool tcp = !std::strcmp(dev->protocol, "tcp");

    const char* address = scalar_text(d.get(proto, "Address"));
    uint64_t unit = 0;
    // The highest allowed UnitID is 255 over TCP and 247 on serial lines.
    if (!address || !*address || std::strlen(address) >= sizeof dev->address ||
        !unsigned_field(d, proto, "UnitID", tcp ? 255 : 247, &unit))
        raise("invalid EdgeX Address or UnitID");
    std::memcpy(dev->address, address, std::strlen(address) + 1);
    dev->unit_id = static_cast<uint8_t>(unit);

    if (tcp) {
        // Port 502 is the default when Port is absent; a Port that is present must be 1 to 65535.
        dev->tcp_port = 502;
        if (d.get(proto, "Port")) {
            uint64_t port = 0;
            if (!unsigned_field(d, proto, "Port", 65535, &port) || port == 0) raise("invalid EdgeX Modbus TCP Port");
            dev->tcp_port = static_cast<uint16_t>(port);
        }
    } else {
        uint64_t baud = 0, bits = 0, stop = 0;
        // Accepted serial ranges are baud 1 to 4000000, data bits 7 to 8 and stop bits 1 to 2.
        if (!unsigned_field(d, proto, "BaudRate", 4000000, &baud) || baud == 0 ||
            !unsigned_field(d, proto, "DataBits", 8, &bits) || bits < 7)
            raise("invalid EdgeX serial parameters");
        if (!unsigned_field(d, proto, "StopBits", 2, &stop) || stop < 1) raise("invalid EdgeX serial StopBits");
        const char* parity = scalar_text(d.get(proto, "Parity"));
        if (!parity || std::strlen(parity) != 1 || !std::strchr("NnEeOo", parity[0]))
            raise("invalid EdgeX serial Parity");
        dev->baud = static_cast<uint32_t>(baud);
        dev->data_bits = static_cast<uint8_t>(bits);
        dev->stop_bits = static_cast<uint8_t>(stop);
        // Lower-case parity is turned to upper case. Example: 'e' gives 'e' - 'a' + 'A', which is
        // 'E'. 'N', 'E' and 'O' are already at or below 'Z' and stay unchanged.
        dev->parity = static_cast<char>(parity[0] >= 'a' ? parity[0] - 'a' + 'A' : parity[0]);
    }

    // The default is 1000 ms. Timeout is given in whole seconds from 1 to 600 and stored in
    // milliseconds.
    dev->timeout_ms = 1000;
    if (d.get(proto, "Timeout")) {
        uint64_t seconds = 0;
        if (!unsigned_field(d, proto, "Timeout", 600, &seconds) || seconds < 1) raise("invalid EdgeX protocol Timeout");
        dev->timeout_ms = static_cast<uint32_t>(seconds * 1000);
    }

    if (yaml_node_t* events = d.get(entry, "autoEvents")) {
        if (events->type != YAML_SEQUENCE_NODE) raise("EdgeX autoEvents must be a sequence");
        for (yaml_node_item_t* it = events->data.sequence.items.start; it < events->data.sequence.items.top; ++it) {
            yaml_node_t* ev = d.node(*it);
            if (!ev || ev->type != YAML_MAPPING_NODE || dev->auto_event_count >= ZMCLI_MODBUS_MAX_AUTO_EVENTS)
                raise("invalid or excessive EdgeX autoEvents");
            ZMCLI_ModbusAutoEvent* a = &dev->auto_events[dev->auto_event_count];
            const char* source = scalar_text(d.get(ev, "sourceName"));
            // onChange is optional and missing means false. sourceName must be non-empty, and
            // interval must pass parse_interval.
            int on_change = get_bool(d, ev, "onChange");
            if (!source || !*source || std::strlen(source) >= sizeof a->source_name ||
                !parse_interval(scalar_text(d.get(ev, "interval")), &a->interval_ms) || on_change < 0)
                raise("invalid EdgeX autoEvent");
            std::memcpy(a->source_name, source, std::strlen(source) + 1);
            a->on_change = on_change;
            ++dev->auto_event_count;
        }
    }
}

// Unlike load_profile, this does not clear dev unless a matching entry is found.
void load_device(const char* path, const char* name, ZMCLI_ModbusDevice* dev) {
    if (!path || !*path || !name || !*name) raise("EdgeX device file and --device are required");
    Document d;
    d.load(path, "cannot open EdgeX device definition", "EdgeX device definition exceeds the 2 MiB limit");
    yaml_node_t* root = d.root();
    yaml_node_t* list = d.get(root, "deviceList");
    if (!list || list->type != YAML_SEQUENCE_NODE) raise("EdgeX deviceList must be a sequence");
    bool found = false;
    for (yaml_node_item_t* it = list->data.sequence.items.start; it < list->data.sequence.items.top; ++it) {
        yaml_node_t* entry = d.node(*it);
        // Entries that are not mappings or whose name does not match are skipped, not rejected, so
        // only the chosen device has to be valid.
        if (!entry || entry->type != YAML_MAPPING_NODE) continue;
        const char* entry_name = scalar_text(d.get(entry, "name"));
        if (!entry_name || std::strcmp(entry_name, name) != 0) continue;
        // A second entry with the same name raises before fill_device can overwrite the first.
        if (found) raise("duplicate EdgeX device name");
        fill_device(d, entry, dev);
        found = true;
    }
    if (!found) raise("requested EdgeX device was not found");
}

// Always returns -1; the message is copied only when the caller gave a buffer.
int report(const LoadError& e, char* error, std::size_t size) {
    if (error && size > 0) std::snprintf(error, size, "%s", e.message);
    return -1;
}

} // namespace

// Returns 0 on success. Errors from loading, and allocation failure inside Document, come back as
// -1 with a message.
int zmcli_modbus_edgex_load(const char* path, ZMCLI_ModbusProfile* profile, char* error, std::size_t error_size) {
    try {
        // A null profile is reported with the same message as a missing path.
        if (!profile) raise("profile path is required");
        load_profile(path, profile);
        return 0;
    } catch (const LoadError& e) {
        return report(e, error, error_size);
    } catch (const std::bad_alloc&) {
        LoadError e;
        std::snprintf(e.message, sizeof e.message, "out of memory");
        return report(e, error, error_size);
    }
}

int zmcli_modbus_edgex_inspect_file(const char* path, int* resource_count, int* command_count, char* error,
                                    std::size_t error_size) {
    // nothrow new makes allocation failure a -1 result instead of an exception, and unique_ptr
    // frees the profile on every return.
    std::unique_ptr<ZMCLI_ModbusProfile> p(new (std::nothrow) ZMCLI_ModbusProfile);
    if (!p) {
        if (error && error_size) std::snprintf(error, error_size, "out of memory");
        return -1;
    }
    // The counts are written only after a successful load; on failure they keep the caller's
    // values.
    if (zmcli_modbus_edgex_load(path, p.get(), error, error_size) != 0) return -1;
    if (resource_count) *resource_count = p->resource_count;
    if (command_count) *command_count = p->command_count;
    return 0;
}

const ZMCLI_ModbusResource* zmcli_modbus_edgex_find_resource(const ZMCLI_ModbusProfile* p, const char* name,
                                                             int* index) {
    // Linear search in file order; names are unique after loading, so the first match is the only
    // one.
    if (!p || !name) return nullptr;
    for (int i = 0; i < p->resource_count; ++i) {
        if (!std::strcmp(p->resources[i].name, name)) {
            // index is written only on a hit; load_command relies on that hit before it uses the
            // index.
            if (index) *index = i;
            return &p->resources[i];
        }
    }
    return nullptr;
}

const ZMCLI_ModbusCommand* zmcli_modbus_edgex_find_command(const ZMCLI_ModbusProfile* p, const char* name) {
    if (!p || !name) return nullptr;
    // Same linear, exact-match search as for resources, over the loaded commands.
    for (int i = 0; i < p->command_count; ++i)
        if (!std::strcmp(p->commands[i].name, name)) return &p->commands[i];
    return nullptr;
}

int zmcli_modbus_edgex_load_device(const char* path, const char* device_name, ZMCLI_ModbusDevice* device, char* error,
                                   std::size_t error_size) {
    try {
        // A null device is reported with the same message as a missing file or device name.
        if (!device) raise("EdgeX device file and --device are required");
        load_device(path, device_name, device);
        return 0;
    } catch (const LoadError& e) {
        return report(e, error, error_size);
    } catch (const std::bad_alloc&) {
        LoadError e;
        std::snprintf(e.message, sizeof e.message, "out of memory");
        return report(e, error, error_size);
    }
}
