/*
 * Turns YAML text into a SimConfig using libyaml's document API: the whole text is loaded as one
 * node tree, then the Doc wrapper looks up keys and list items while parse_config walks the root
 * settings, devices, traffic, uds_nodes and xcp_nodes. Every key is optional; an absent key keeps
 * the default already in the target or one derived from the entry's position. Checking does not
 * stop at the first problem: parsing goes on, only the first message lands in error, and the
 * result tells whether any check failed. Entries are appended to out even when their own checks
 * failed.
 */
#include "sim/config.h"

#include <yaml.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zm::sim {

namespace {

class Doc {
public:
    explicit Doc(yaml_document_t* d) : d_(d) {}
    yaml_node_t* node(int i) const { return yaml_document_get_node(d_, i); }
    // Linear scan of the pairs; the first scalar key equal to key wins, so with a duplicate key
    // the earlier value is used. A null or non-mapping node yields nullptr, so lookups chained
    // from an absent node just find nothing.
    yaml_node_t* get(yaml_node_t* map, const std::string& key) const {
        if (!map || map->type != YAML_MAPPING_NODE) return nullptr;
        for (auto* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
            yaml_node_t* k = node(p->key);
            if (k && k->type == YAML_SCALAR_NODE &&
                key == std::string(reinterpret_cast<char*>(k->data.scalar.value), k->data.scalar.length))
                return node(p->value);
        }
        return nullptr;
    }
    // A null or non-sequence node gives an empty list, so a missing or mistyped list (even
    // "devices") contributes no entries and raises no error.
    std::vector<yaml_node_t*> items(yaml_node_t* seq) const {
        std::vector<yaml_node_t*> v;
        if (seq && seq->type == YAML_SEQUENCE_NODE)
            for (auto* i = seq->data.sequence.items.start; i < seq->data.sequence.items.top; ++i) v.push_back(node(*i));
        return v;
    }
    // Leaves out untouched when n is not a scalar.
    static bool scalar(yaml_node_t* n, std::string& out) {
        if (!n || n->type != YAML_SCALAR_NODE) return false;
        out.assign(reinterpret_cast<char*>(n->data.scalar.value), n->data.scalar.length);
        return true;
    }

private:
    yaml_document_t* d_;
};

// Base 0: "0x1F" is hex and a leading 0 means octal ("010" is 8). Any trailing character, as in
// "12abc", rejects the text; leading whitespace is accepted by strtoll.
bool to_number(const std::string& s, long long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 0);
    return end && *end == 0;
}

// v is written only on a recognised word, so callers keep their default otherwise.
bool to_bool(const std::string& s, bool& v) {
    if (s == "true" || s == "yes" || s == "on" || s == "1") { v = true; return true; }
    if (s == "false" || s == "no" || s == "off" || s == "0") { v = false; return true; }
    return false;
}

} // namespace

bool parse_firmware(const std::string& text, uint32_t& out) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return false;
    out = fw(a, b, c, d);
    return true;
}

bool parse_config(const std::string& text, SimConfig& out, std::string& error) {
    yaml_parser_t parser;
    yaml_document_t document;
    if (!yaml_parser_initialize(&parser)) {
        error = "cannot start the YAML parser";
        return false;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // problem_mark.line counts from zero, hence the + 1.
    if (!yaml_parser_load(&parser, &document)) {
        std::ostringstream m;
        m << "YAML error at line " << parser.problem_mark.line + 1 << ": "
          << (parser.problem ? parser.problem : "unknown problem");
        error = m.str();
        // No document was loaded, so only the parser is released here.
        yaml_parser_delete(&parser);
        return false;
    }
    Doc doc(&document);
    bool ok = true;
    // Records only the first failure's message; later failures just keep ok false.
    auto fail = [&](const std::string& msg) {
        if (ok) error = msg;
        ok = false;
    };
    // Returns false both when the key is absent (no error) and when the value is bad (error
    // recorded), so callers assign only on true and keep their default. The range is inclusive: a
    // socketcand port of 70000 fails with "from 0 to 65535".
    auto num = [&](yaml_node_t* map, const char* key, long long lo, long long hi, long long& v) {
        std::string s;
        yaml_node_t* n = doc.get(map, key);
        if (!n) return false;
        if (!Doc::scalar(n, s) || !to_number(s, v) || v < lo || v > hi) {
            fail(std::string("\"") + key + "\" must be a number from " + std::to_string(lo) + " to " +
                 std::to_string(hi));
            return false;
        }
        return true;
    };
    // v changes only when the value is a recognised boolean word.
    auto flag = [&](yaml_node_t* map, const char* key, bool& v) {
        std::string s;
        yaml_node_t* n = doc.get(map, key);
        if (n && (!Doc::scalar(n, s) || !to_bool(s, v))) fail(std::string("\"") + key + "\" must be true or false");
    };
    auto text_of = [&](yaml_node_t* map, const char* key, std::string& v) {
        yaml_node_t* n = doc.get(map, key);
        if (n && !Doc::scalar(n, v)) fail(std::string("\"") + key + "\" must be a string");
    };

    yaml_node_t* root = yaml_document_get_root_node(&document);
    if (!root || root->type != YAML_MAPPING_NODE) {
        fail("the configuration must be a mapping with a \"devices\" list");
    } else {
        flag(root, "timing", out.timing);
        if (yaml_node_t* sc = doc.get(root, "socketcand")) {
            text_of(sc, "host", out.socketcand_host);
            long long port;
            if (num(sc, "port", 0, 65535, port)) out.socketcand_port = static_cast<int>(port);
        }
        int index = 0;
        // Defaults come from the position in the list: the first device is dev0 with serial
        // SIM1000, uid 5A4D00010000 and usb_port 1, the second dev1, SIM1001, 5A4D00010001,
        // usb_port 2.
        for (yaml_node_t* dn : doc.items(doc.get(root, "devices"))) {
            DeviceConfig d;
            d.name = "dev" + std::to_string(index);
            text_of(dn, "name", d.name);
            long long v;
            if (num(dn, "pid", 0, 0xFFFF, v)) d.pid = static_cast<uint16_t>(v);
            d.serial = "SIM" + std::to_string(1000 + index);
            text_of(dn, "serial", d.serial);
            // Checked after the override, so it applies to configured serials; the generated ones
            // are short.
            if (d.serial.size() > 16) fail("\"serial\" has at most 16 bytes");
            char uid[16];
            // Four letters, eight hex digits and the terminator fit the 16-byte buffer.
            std::snprintf(uid, sizeof uid, "5A4D%08X", 0x10000 + index);
            d.uid = uid;
            text_of(dn, "uid", d.uid);
            std::string fwtext;
            text_of(dn, "firmware", fwtext);
            // An absent or empty firmware keeps the default in DeviceConfig.
            if (!fwtext.empty() && !parse_firmware(fwtext, d.firmware)) fail("\"firmware\" must look like 2.6.0.0");
            if (num(dn, "usb_bus", 1, 255, v)) d.usb_bus = static_cast<uint8_t>(v);
            d.usb_port = static_cast<uint8_t>(index + 1);
            if (num(dn, "usb_port", 1, 255, v)) d.usb_port = static_cast<uint8_t>(v);
            flag(dn, "pcie", d.pcie);
            if (num(dn, "clock_start", 0, 0xFFFFFFFFll, v)) d.clock_start = static_cast<uint32_t>(v);
            if (num(dn, "tx_buffer", 64, 1 << 24, v)) d.tx_buffer = static_cast<uint32_t>(v);
            flag(dn, "storage", d.storage);
            text_of(dn, "storage_dir", d.storage_dir);
            if (num(dn, "storage_kb", 0, 0xFFFFFFFFll, v)) d.storage_kb = static_cast<uint32_t>(v);
            if (num(dn, "reboot_delay_ms", -1, 3600000, v)) d.reboot_delay_ms = static_cast<int>(v);
            if (num(dn, "loader_delay_ms", -1, 3600000, v)) d.loader_delay_ms = static_cast<int>(v);
            // properties: {66: 64, 70: 0} -- 0xF4 answers by property id.
            if (yaml_node_t* props = doc.get(dn, "properties")) {
                if (props->type != YAML_MAPPING_NODE) fail("\"properties\" must map property ids to values");
                // A non-mapping value starts the loop at nullptr, so it does not run. The first
                // bad entry ends the loop with earlier entries already stored; a repeated id keeps
                // the last value.
                for (auto* pr = props->type == YAML_MAPPING_NODE ? props->data.mapping.pairs.start : nullptr;
                     pr && pr < props->data.mapping.pairs.top; ++pr) {
                    std::string ks, vs;
                    long long key = 0, val = 0;
                    if (!Doc::scalar(doc.node(pr->key), ks) || !Doc::scalar(doc.node(pr->value), vs) ||
                        !to_number(ks, key) || !to_number(vs, val) || key < 1 || key > 0xFFFF || val < 0 ||
                        val > 0xFFFFFFFFll) {
                        fail("\"properties\" entries are id: value with 1 <= id <= 65535 and a 32-bit value");
                        break;
                    }
                    d.properties[static_cast<uint16_t>(key)] = static_cast<uint32_t>(val);
                }
            }
            // get yields nullptr on a non-mapping item, so such an item still adds a port with
            // default values.
            for (yaml_node_t* pn : doc.items(doc.get(dn, "ports"))) {
                PortConfig p;
                text_of(pn, "bus", p.bus);
                if (num(pn, "cap", 0, 0xFFFF, v)) p.cap = static_cast<uint32_t>(v);
                d.ports.push_back(p);
            }
            // The ports are already pushed; only the error is recorded.
            if (d.ports.size() > 24) fail("a device has at most 24 ports");
            out.devices.push_back(d);
            ++index;
        }
        for (yaml_node_t* tn : doc.items(doc.get(root, "traffic"))) {
            TrafficConfig t;
            long long v;
            text_of(tn, "bus", t.bus);
            if (t.bus.empty()) fail("a \"traffic\" entry needs a \"bus\"");
            if (num(tn, "nbitrate", 1, 1000, v)) t.nbitrate = static_cast<unsigned>(v);
            if (num(tn, "dbitrate", 1, 10000, v)) t.dbitrate = static_cast<unsigned>(v);
            if (num(tn, "fps", 0, 1000000, v)) t.fps = static_cast<unsigned>(v);
            if (num(tn, "id_min", 0, 0x1FFFFFFF, v)) t.id_min = static_cast<uint32_t>(v);
            if (num(tn, "id_max", 0, 0x1FFFFFFF, v)) t.id_max = static_cast<uint32_t>(v);
            std::string mix;
            text_of(tn, "mix", mix);
            // parse_traffic_mix decides what a valid mix string is.
            if (!mix.empty() && !parse_traffic_mix(mix, t.mix)) fail("\"mix\" lists classic, fd or brs");
            flag(tn, "fd_capable", t.fd_capable);
            out.traffic.push_back(t);
        }
        // Scripted UDS ECUs: name, bus, request_id, response_id, then node
        // options by name (fd: true, dl: 64, pad: 0x55 or off, bs: 8, ...).
        for (yaml_node_t* un : doc.items(doc.get(root, "uds_nodes"))) {
            UdsNodeConfig u;
            long long v;
            text_of(un, "name", u.name);
            text_of(un, "bus", u.bus);
            if (u.name.empty() || u.bus.empty()) fail("a \"uds_nodes\" entry needs a \"name\" and a \"bus\"");
            if (num(un, "request_id", 0, 0x1FFFFFFF, v)) u.request_id = static_cast<uint32_t>(v);
            if (num(un, "response_id", 0, 0x1FFFFFFF, v)) u.response_id = static_cast<uint32_t>(v);
            // Every scalar pair besides the four fixed keys becomes a "key=value" word for
            // uds_node_option; non-scalar values such as the dtcs list are skipped. For example,
            // "dl: 64" becomes "dl=64", "fd: true" becomes "fd", "fd: false" becomes "classic",
            // and "padding: false" becomes "nopad". A value to_bool rejects stays as "fd=value".
            if (un && un->type == YAML_MAPPING_NODE)
                for (auto* p = un->data.mapping.pairs.start; p < un->data.mapping.pairs.top; ++p) {
                    std::string key, val, err;
                    if (!Doc::scalar(doc.node(p->key), key) || !Doc::scalar(doc.node(p->value), val)) continue;
                    if (key == "name" || key == "bus" || key == "request_id" || key == "response_id") continue;
                    bool b = false;
                    std::string word = key + "=" + val;
                    if ((key == "fd" || key == "brs") && to_bool(val, b)) word = b ? key : "classic";
                    if (key == "padding" && to_bool(val, b)) word = b ? "pad=0xCC" : "nopad";
                    if (!uds_node_option(word, u, err)) fail("uds node " + u.name + ": " + err);
                }
            // Each DTC's hex strings are split into two-character pairs read by strtoul base 16
            // with no digit check, unlike XCP memory data; an odd last character is dropped.
            for (yaml_node_t* dn : doc.items(doc.get(un, "dtcs"))) {
                UdsDtc d;
                if (num(dn, "code", 0, 0xFFFFFF, v)) d.code = static_cast<uint32_t>(v);
                if (num(dn, "status", 0, 255, v)) d.status = static_cast<uint8_t>(v);
                for (const char* key : {"snapshot", "extended"}) {
                    std::string hex;
                    text_of(dn, key, hex);
                    // The first letter tells the two keys apart.
                    std::vector<uint8_t>& to = key[0] == 's' ? d.snapshot : d.extended;
                    for (size_t i = 0; i + 1 < hex.size(); i += 2)
                        to.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
                }
                u.dtcs.push_back(d);
            }
            out.uds_nodes.push_back(u);
        }
        // Scripted XCP slaves: name, bus, master_id, slave_id, memory (a list
        // of {address, data}), then node options by name (ag: 2, order: msb,
        // max_cto: 64, fd: true, protect: cal-pag, events: "10,100", ...).
        for (yaml_node_t* xn : doc.items(doc.get(root, "xcp_nodes"))) {
            SimConfig::XcpSlave x;
            long long v;
            text_of(xn, "name", x.cfg.name);
            text_of(xn, "bus", x.cfg.bus);
            if (x.cfg.name.empty() || x.cfg.bus.empty()) fail("an \"xcp_nodes\" entry needs a \"name\" and a \"bus\"");
            if (num(xn, "master_id", 0, 0x1FFFFFFF, v)) x.cfg.master_id = static_cast<uint32_t>(v);
            if (num(xn, "slave_id", 0, 0x1FFFFFFF, v)) x.cfg.slave_id = static_cast<uint32_t>(v);
            // Same word building as for UDS nodes, except that "padding: true" gives a bare "pad"
            // and "msb_first" maps to "msb" or "lsb".
            if (xn && xn->type == YAML_MAPPING_NODE)
                for (auto* p = xn->data.mapping.pairs.start; p < xn->data.mapping.pairs.top; ++p) {
                    std::string key, val, err;
                    if (!Doc::scalar(doc.node(p->key), key) || !Doc::scalar(doc.node(p->value), val)) continue;
                    if (key == "name" || key == "bus" || key == "master_id" || key == "slave_id") continue;
                    bool b = false;
                    std::string word = key + "=" + val;
                    if ((key == "fd" || key == "brs") && to_bool(val, b)) word = b ? key : "classic";
                    if (key == "padding" && to_bool(val, b)) word = b ? "pad" : "nopad";
                    if (key == "msb_first" && to_bool(val, b)) word = b ? "msb" : "lsb";
                    if (!xcp_node_option(word, x.cfg, err)) fail("xcp node " + x.cfg.name + ": " + err);
                }
            std::string err;
            // Runs once all options are applied and before memory is read.
            if (!xcp_node_check(x.cfg, err)) fail("xcp node " + x.cfg.name + ": " + err);
            for (yaml_node_t* mn : doc.items(doc.get(xn, "memory"))) {
                std::string hex;
                // num returns false for both an absent and an out-of-range address; for the latter
                // its range message was recorded first, and since only the first message is kept,
                // it is the one reported. Either way the entry is skipped.
                if (!num(mn, "address", 0, 0xFFFFFFFF, v)) {
                    fail("xcp node " + x.cfg.name + ": a memory entry needs an \"address\"");
                    continue;
                }
                text_of(mn, "data", hex);
                std::vector<uint8_t> data;
                // The data must be a non-empty, even-length string of hex digits: "0A1" and "0AZZ"
                // are both rejected, and a rejected entry is not stored even though bytes were
                // decoded up to the bad pair.
                bool good = !hex.empty() && hex.size() % 2 == 0;
                for (size_t i = 0; good && i + 1 < hex.size(); i += 2) {
                    good = std::isxdigit(static_cast<unsigned char>(hex[i])) && std::isxdigit(static_cast<unsigned char>(hex[i + 1]));
                    data.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
                }
                if (!good) fail("xcp node " + x.cfg.name + ": memory data is hex bytes");
                else x.memory.emplace_back(static_cast<uint32_t>(v), data);
            }
            out.xcp_nodes.push_back(x);
        }
    }
    // Reached on every path after a successful load, valid content or not.
    yaml_document_delete(&document);
    yaml_parser_delete(&parser);
    return ok;
}

// Reads the whole file in binary mode; only a failed open is reported here, everything else comes
// from parse_config.
bool load_config(const std::string& path, SimConfig& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_config(ss.str(), out, error);
}

} // namespace zm::sim
