/*
 * Turns one text command line into an action on the simulated World and a text reply. run_control
 * splits the line into words, and run picks the command by its first word. Helpers parse numbers,
 * hex bytes, devices, ports and CAN frames, and throw Error with a message on any bad word.
 * run_control turns that Error, or any std::exception, into an "ERROR:" reply. Otherwise the reply
 * is "OK" followed by one line per result, with records written as one JSON object per line. The
 * uds, xcp and loader commands are handed on with their first word dropped.
 */
#include "sim/control.h"
#include "sim/loader.h"

#include "sim/uds_node.h"
#include "sim/xcp_node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace zm::sim {

namespace {

// Splits on any run of whitespace, so repeated spaces or tabs give no empty words; a blank line
// gives an empty vector.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Uses strtoll with base 0, so "0x1F" is read as hex and a leading 0 as octal. The whole string
// must be used, so "12abc" fails.
bool number(const std::string& s, long long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 0);
    return *end == 0;
}

// The separators ':', '-' and '.' are dropped first, so "01:02-03" and "010203" both give three
// bytes. A word made only of separators, such as "-", gives empty data and succeeds.
bool unhex(const std::string& s, std::vector<uint8_t>& out) {
    out.clear();
    std::string t;
    for (char c : s)
        if (c != ':' && c != '-' && c != '.') t.push_back(c);
    if (t == "-" || t.empty()) return true;
    // An odd digit count such as "abc" fails rather than guessing which nibble stands alone.
    if (t.size() % 2) return false;
    for (size_t i = 0; i < t.size(); i += 2) {
        char* end = nullptr;
        std::string b = t.substr(i, 2);
        long v = std::strtol(b.c_str(), &end, 16);
        // Each pair is parsed on its own, so one non-hex character anywhere fails the whole word.
        if (*end) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string json_escape(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o.push_back('\\');
            o.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o.push_back(static_cast<char>(c));
        }
    }
    return o;
}

std::string fw_text(uint32_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
    return b;
}

// Thrown by any helper or command on bad input; run_control turns its msg into the "ERROR:" reply.
struct Error {
    std::string msg;
};

// A device name is tried before a numeric id, so a device named "3" is found ahead of the device
// with id 3. Throws Error when neither matches.
Device& find_device(World& w, const std::string& key) {
    if (Device* d = w.device_by_name(key)) return *d;
    long long id;
    if (number(key, id))
        if (Device* d = w.device(static_cast<int>(id))) return *d;
    throw Error{"no device \"" + key + "\""};
}

// Accepts a port number from 0 to port_count()-1, so a device with two ports takes only 0 or 1.
unsigned find_port(Device& d, const std::string& s) {
    long long p;
    if (!number(s, p) || p < 0 || p >= static_cast<long long>(d.port_count()))
        throw Error{"no port \"" + s + "\" on " + d.config().name};
    return static_cast<unsigned>(p);
}

// Both bounds are inclusive. The message names the kind of value, as in: bad identifier
// "0x20000000".
long long need_number(const std::string& s, long long lo, long long hi, const char* what) {
    long long v;
    if (!number(s, v) || v < lo || v > hi) throw Error{std::string("bad ") + what + " \"" + s + "\""};
    return v;
}

// Only the exact lowercase words are taken; "ON" or "1" throw.
bool on_off(const std::string& s) {
    if (s == "on") return true;
    if (s == "off") return false;
    throw Error{"expected on or off, not \"" + s + "\""};
}

// CAN frame from words: ID HEX [ext] [fd] [brs] [rtr]
ZM_CanMessageTypeDef can_frame(const std::vector<std::string>& w, size_t at) {
    // The identifier is at w[at] and the data at w[at+1]. Flag words run from there to the end of
    // the line, so the frame must come last in a command.
    if (w.size() < at + 2) throw Error{"a CAN frame needs an identifier and data (\"-\" for none)"};
    ZM_CanMessageTypeDef m{};
    long long id = need_number(w[at], 0, 0x1FFFFFFF, "identifier");
    std::vector<uint8_t> data;
    if (!unhex(w[at + 1], data) || data.size() > 64) throw Error{"bad data \"" + w[at + 1] + "\""};
    // An identifier above 0x7FF needs 29 bits, and data longer than 8 bytes needs FD, so both
    // flags turn on by themselves. The "ext" and "fd" words can only force them on, never off.
    bool ext = id > 0x7FF, fd = data.size() > 8;
    uint32_t ctrl = 0;
    for (size_t i = at + 2; i < w.size(); ++i) {
        if (w[i] == "ext") ext = true;
        else if (w[i] == "fd") fd = true;
        else if (w[i] == "brs") ctrl |= ZM_CAN_CTRL_BRS | ZM_CAN_CTRL_FDF;
        else if (w[i] == "rtr") ctrl |= ZM_CAN_CTRL_RTR;
        else if (w[i] == "esi") ctrl |= (1u << 8) | ZM_CAN_CTRL_FDF;   // error state indicator
        else throw Error{"unknown frame flag \"" + w[i] + "\""};
    }
    // The DLC is the code whose entry in ZM_DLC_LENGTHS equals the data length. 16 stays as the
    // no-match marker, so a length the table lacks throws.
    unsigned dlc = 16;
    for (unsigned c = 0; c < 16; ++c)
        if (ZM_DLC_LENGTHS[c] == data.size()) { dlc = c; break; }
    if (dlc == 16 || (!fd && dlc > 8)) throw Error{"no DLC gives " + std::to_string(data.size()) + " bytes"};
    if (fd) ctrl |= ZM_CAN_CTRL_FDF;
    if (ext) ctrl |= ZM_CAN_CTRL_IDE;
    m.id.value = ZM_CanIdEncode(static_cast<uint32_t>(id), ext);
    // The DLC code sits in the low four bits of the control word, under the flag bits gathered
    // above.
    m.ctrl.value = ctrl | dlc;
    if (!data.empty()) std::memcpy(m.payload, data.data(), data.size());
    return m;
}

// w holds at least one word, because run_control checks that. Each branch reads its arguments only
// after need() has confirmed the count.
std::string run(World& world, const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    std::ostringstream out;
    // "OK" is written first but only returned if nothing throws; a throw discards everything
    // gathered in out.
    out << "OK\n";
    // n counts the command word too, so need(3, ...) asks for the command plus two arguments.
    auto need = [&](size_t n, const char* usage) {
        if (w.size() < n) throw Error{std::string("usage: ") + usage};
    };
    if (cmd == "devices") {
        // Writes one JSON object per device, each on its own line. pid is written as four
        // lowercase hex digits and firmware in dotted form.
        for (auto& d : world.devices()) {
            const DeviceConfig& c = d->config();
            char pid[8];
            std::snprintf(pid, sizeof pid, "%04x", c.pid);
            out << "{\"id\":" << d->id() << ",\"name\":\"" << json_escape(c.name) << "\",\"uid\":\""
                << json_escape(c.uid) << "\",\"serial\":\"" << json_escape(c.serial) << "\",\"pid\":\"" << pid
                << "\",\"firmware\":\"" << fw_text(c.firmware) << "\",\"present\":" << (d->present() ? "true" : "false")
                << ",\"generation\":" << d->generation() << ",\"ports\":" << d->port_count() << "}\n";
        }
    } else if (cmd == "buses") {
        for (auto& b : world.bus_names()) out << b << "\n";
    } else if (cmd == "timing") {
        need(2, "timing on|off");
        world.set_timing(on_off(w[1]));
    } else if (cmd == "status") {
        need(3, "status DEV PORT");
        Device& d = find_device(world, w[1]);
        Port& p = d.port(find_port(d, w[2]));
        // Port counters and the device's ptp, held-event and dropped-byte figures come in one
        // object, so they can be checked together.
        out << "{\"mode\":" << p.mode << ",\"bus\":\"" << json_escape(p.bus) << "\",\"nbitrate\":" << p.bitrate.nbitrate
            << ",\"dbitrate\":" << p.bitrate.dbitrate << ",\"termination\":" << p.termination
            << ",\"lin_voltage\":" << p.lin_voltage << ",\"tec\":" << p.tec << ",\"rec\":" << p.rec
            << ",\"busoff\":" << (p.busoff ? "true" : "false") << ",\"tx_frames\":" << p.tx_frames
            << ",\"rx_frames\":" << p.rx_frames << ",\"dropped\":" << p.dropped << ",\"ptp_mode\":" << d.ptp_mode
            << ",\"held_event_bytes\":" << d.held_event_bytes() << ",\"out_dropped_bytes\":" << d.out_dropped_bytes
            << "}\n";
    } else if (cmd == "send") {
        need(4, "send BUS ID HEX [ext] [fd] [brs] [rtr]");
        // can_frame starts reading at w[2], so everything after the bus name forms the frame. The
        // reply says whether the bus acknowledged it.
        bool acked = world.tap_send(w[1], can_frame(w, 2));
        out << (acked ? "acked" : "unacknowledged") << "\n";
    } else if (cmd == "inject") {
        need(5, "inject DEV PORT can ID HEX [flags] | inject DEV PORT lin ID HEX [err=N]");
        Device& d = find_device(world, w[1]);
        unsigned port = find_port(d, w[2]);
        ZM_DataTypeDef r{};
        // The port number is split into group and channel: port 18 gives group 1 and channel 2,
        // with the source and destination channel equal.
        r.group = static_cast<uint8_t>(port / 16);
        r.schn = r.dchn = static_cast<uint8_t>(port % 16);
        // The record is stamped with the device's own clock.
        r.timestamp = d.device_us();
        if (w[3] == "can") {
            r.type = ZM_DATA_TYPE_CAN;
            r.payload.can = can_frame(w, 4);
            // The record length follows the frame's DLC, read back from the low four bits of the
            // control word.
            r.len = ZM_CanMessageSize(r.payload.can.ctrl.value & 0xF);
        } else if (w[3] == "lin") {
            r.type = ZM_DATA_TYPE_LIN;
            r.len = 16;
            ZM_LinMessageTypeDef& m = r.payload.lin;
            m.id = static_cast<uint8_t>(need_number(w[4], 0, 63, "LIN identifier"));
            std::vector<uint8_t> data;
            if (!unhex(w[5], data) || data.size() > 8) throw Error{"bad LIN data"};
            // The byte count goes into ctrl, with ZM_LIN_CTRL_DATA set only when there is data, so
            // "-" gives an empty frame.
            m.ctrl = static_cast<uint8_t>(data.size() | (data.empty() ? 0 : ZM_LIN_CTRL_DATA));
            if (!data.empty()) std::memcpy(m.data, data.data(), data.size());
            m.checksum = lin_checksum(m.id, m.data, static_cast<unsigned>(data.size()), false);
            // Every injected LIN record carries ZM_LIN_ERR_SYNC_BREAK. Each err=N word ORs more
            // flags in; other words after the data are ignored.
            m.err = ZM_LIN_ERR_SYNC_BREAK;
            for (size_t i = 6; i < w.size(); ++i)
                if (w[i].rfind("err=", 0) == 0) m.err |= static_cast<uint8_t>(need_number(w[i].substr(4), 0, 0x7E, "error flags"));
        } else {
            throw Error{"inject takes can or lin"};
        }
        // The finished record joins the device's IN stream for that port.
        d.queue_in_record(r);
    } else if (cmd == "raw") {
        need(3, "raw DEV HEX");
        Device& d = find_device(world, w[1]);
        std::vector<uint8_t> bytes;
        if (!unhex(w[2], bytes)) throw Error{"bad hex"};
        // The bytes go into the IN stream exactly as given, with no record header added.
        d.append_in(bytes.data(), bytes.size());
    } else if (cmd == "lin-prime") {
        need(5, "lin-prime DEV PORT ID HEX [dlc=N] [checksum-error] [enhanced]");
        Device& d = find_device(world, w[1]);
        Port& p = d.port(find_port(d, w[2]));
        uint8_t id = static_cast<uint8_t>(need_number(w[3], 0, 63, "LIN identifier"));
        LinResponse r;
        // The response is stored per identifier and replaces any earlier one for it. A dlc= word
        // can state a length from 0 to 8 that differs from the data given.
        if (!unhex(w[4], r.data) || r.data.size() > 8) throw Error{"bad LIN data"};
        r.dlc = static_cast<uint8_t>(r.data.size());
        for (size_t i = 5; i < w.size(); ++i) {
            if (w[i].rfind("dlc=", 0) == 0) r.dlc = static_cast<uint8_t>(need_number(w[i].substr(4), 0, 8, "dlc"));
            else if (w[i] == "checksum-error") r.bad_checksum = true;
            else if (w[i] == "enhanced") r.enhanced = true;
            else throw Error{"unknown option \"" + w[i] + "\""};
        }
        p.lin_responses[id] = r;
    } else if (cmd == "lin-clear") {
        need(3, "lin-clear DEV PORT [ID]");
        Device& d = find_device(world, w[1]);
        Port& p = d.port(find_port(d, w[2]));
        // With an identifier, only that entry goes; without one, every primed response on the port
        // is cleared. Erasing an identifier that is not present does nothing.
        if (w.size() > 3) p.lin_responses.erase(static_cast<uint8_t>(need_number(w[3], 0, 63, "LIN identifier")));
        else p.lin_responses.clear();
    } else if (cmd == "busoff") {
        need(3, "busoff DEV PORT");
        Device& d = find_device(world, w[1]);
        // Throws when enter_busoff refuses, and reports that as the port having no CAN.
        if (!d.enter_busoff(find_port(d, w[2]))) throw Error{"port " + w[2] + " of " + d.config().name + " has no CAN"};
    } else if (cmd == "counters") {
        need(5, "counters DEV PORT TEC REC");
        Device& d = find_device(world, w[1]);
        // TEC is accepted up to 256 and REC up to 255. Both are checked before the port is looked
        // up, so a bad counter is reported first.
        const int tec = static_cast<int>(need_number(w[3], 0, 256, "TEC"));
        const int rec = static_cast<int>(need_number(w[4], 0, 255, "REC"));
        if (!d.set_error_counters(find_port(d, w[2]), tec, rec))
            throw Error{"port " + w[2] + " of " + d.config().name + " has no CAN"};
    } else if (cmd == "stall") {
        need(4, "stall DEV CODE on|off");
        Device& d = find_device(world, w[1]);
        uint8_t code = static_cast<uint8_t>(need_number(w[2], 0, 255, "code"));
        // stall_codes is a set, so turning a code on twice leaves one entry, and turning off a
        // code that is not present does nothing.
        if (on_off(w[3])) d.stall_codes.insert(code);
        else d.stall_codes.erase(code);
    } else if (cmd == "short") {
        need(4, "short DEV CODE N|off");
        Device& d = find_device(world, w[1]);
        uint8_t code = static_cast<uint8_t>(need_number(w[2], 0, 255, "code"));
        // "off" removes the code. Any other word must be a length from 0 to 4096 and replaces an
        // earlier length for that code.
        if (w[3] == "off") d.short_codes.erase(code);
        else d.short_codes[code] = static_cast<int>(need_number(w[3], 0, 4096, "length"));
    } else if (cmd == "split") {
        need(3, "split DEV OFFSET...");
        Device& d = find_device(world, w[1]);
        // Each offset, from 1 to 1<<24, counts from the current in_offset(). So "split dev 10 20"
        // stores the two absolute positions in_offset()+10 and in_offset()+20.
        for (size_t i = 2; i < w.size(); ++i)
            d.in_splits.insert(d.in_offset() + static_cast<uint64_t>(need_number(w[i], 1, 1 << 24, "offset")));
    } else if (cmd == "out-error") {
        need(4, "out-error DEV COUNT timeout|io|pipe|halt");
        Device& d = find_device(world, w[1]);
        // The kind word is checked before the count. The count and the kind are then stored
        // together and replace any earlier setting.
        if (w[3] != "timeout" && w[3] != "io" && w[3] != "pipe" && w[3] != "halt")
            throw Error{"unknown OUT error \"" + w[3] + "\""};
        d.out_fault_count = static_cast<int>(need_number(w[2], 0, 1000000, "count"));
        d.out_fault = w[3];
    } else if (cmd == "in-error") {
        need(4, "in-error DEV COUNT error|stall|overflow|timeout");
        Device& d = find_device(world, w[1]);
        // Same pattern as out-error, with its own set of accepted status words.
        if (w[3] != "error" && w[3] != "stall" && w[3] != "overflow" && w[3] != "timeout")
            throw Error{"unknown IN status \"" + w[3] + "\""};
        d.in_fault_count = static_cast<int>(need_number(w[2], 0, 1000000, "count"));
        d.in_fault = w[3];
    } else if (cmd == "hold") {
        need(3, "hold DEV on|off");
        // hold, withhold, access and logging only set a flag on the device, which the device code
        // reads.
        find_device(world, w[1]).in_hold = on_off(w[2]);
    } else if (cmd == "withhold") {
        need(3, "withhold DEV on|off");
        find_device(world, w[1]).withhold_events = on_off(w[2]);
    } else if (cmd == "release") {
        need(2, "release DEV");
        find_device(world, w[1]).release_events();
    } else if (cmd == "access") {
        need(3, "access DEV allow|deny");
        if (w[2] != "allow" && w[2] != "deny") throw Error{"usage: access DEV allow|deny"};
        // Any word other than allow or deny is refused, so a typo never changes the flag.
        find_device(world, w[1]).deny_open = w[2] == "deny";
    } else if (cmd == "unplug") {
        need(2, "unplug DEV");
        find_device(world, w[1]).unplug();
    } else if (cmd == "plug") {
        need(2, "plug DEV");
        find_device(world, w[1]).plug();
    } else if (cmd == "delay") {
        need(4, "delay DEV REBOOT_MS LOADER_MS");
        // Both delays take values from -1 up to 3600000 milliseconds.
        find_device(world, w[1]).set_delays(static_cast<int>(need_number(w[2], -1, 3600000, "delay")),
                                            static_cast<int>(need_number(w[3], -1, 3600000, "delay")));
    } else if (cmd == "log") {
        need(2, "log DEV [KIND]");
        Device& d = find_device(world, w[1]);
        // With a KIND word, only entries of that exact kind are listed, in log order. The entry's
        // text is written unquoted as the data value, so it has to be JSON already.
        for (auto& e : d.log)
            if (w.size() < 3 || e.kind == w[2])
                out << "{\"t\":" << e.time_us << ",\"kind\":\"" << e.kind << "\",\"data\":" << e.text << "}\n";
    } else if (cmd == "logging") {
        need(3, "logging DEV on|off");
        find_device(world, w[1]).log_enabled = on_off(w[2]);
    } else if (cmd == "traffic") {
        need(2, "traffic add BUS NOMINAL[/DATA] FPS [MIX] [ids=LO-HI] [fd] | traffic remove ID|all | traffic list");
        if (w[1] == "add") {
            need(5, "traffic add BUS NOMINAL[/DATA] FPS [MIX] [ids=LO-HI] [fd]");
            TrafficConfig t;
            t.bus = w[2];
            // NOMINAL/DATA is split at the slash, so "500/2000" gives 500 and 2000. Without a
            // slash only the nominal rate is set, and dbitrate keeps the TrafficConfig default.
            size_t slash = w[3].find('/');
            t.nbitrate = static_cast<unsigned>(need_number(w[3].substr(0, slash), 1, 1000, "nominal rate"));
            if (slash != std::string::npos)
                t.dbitrate = static_cast<unsigned>(need_number(w[3].substr(slash + 1), 1, 10000, "data rate"));
            t.fps = static_cast<unsigned>(need_number(w[4], 0, 1000000, "frame rate"));
            for (size_t i = 5; i < w.size(); ++i) {
                if (w[i].rfind("ids=", 0) == 0) {
                    std::string r = w[i].substr(4);
                    size_t dash = r.find('-');
                    // Numbers are read with base 0, so "ids=0x100-0x1FF" works. A single value
                    // such as "ids=0x123" sets both bounds to that identifier.
                    t.id_min = static_cast<uint32_t>(need_number(r.substr(0, dash), 0, 0x1FFFFFFF, "identifier"));
                    t.id_max = dash == std::string::npos
                                   ? t.id_min
                                   : static_cast<uint32_t>(need_number(r.substr(dash + 1), 0, 0x1FFFFFFF, "identifier"));
                } else if (w[i] == "fd") {
                    t.fd_capable = true;
                } else if (!parse_traffic_mix(w[i], t.mix)) {
                    throw Error{"bad traffic word \"" + w[i] + "\""};
                }
            }
            // The reply line is the new generator's id as add_traffic returns it; "traffic remove"
            // takes that id.
            out << world.add_traffic(t) << "\n";
        } else if (w[1] == "remove") {
            need(3, "traffic remove ID|all");
            // "all" clears every generator. A number from 1 to 1<<30 that names no generator is an
            // error.
            if (w[2] == "all") world.clear_traffic();
            else if (!world.remove_traffic(static_cast<int>(need_number(w[2], 1, 1 << 30, "generator"))))
                throw Error{"no generator " + w[2]};
        } else if (w[1] == "list") {
            for (auto& [id, t] : world.traffic())
                out << "{\"id\":" << id << ",\"bus\":\"" << json_escape(t.cfg.bus) << "\",\"nbitrate\":" << t.cfg.nbitrate
                    << ",\"dbitrate\":" << t.cfg.dbitrate << ",\"fps\":" << t.cfg.fps << ",\"mix\":\"" << t.cfg.mix
                    << "\",\"fd_capable\":" << (t.cfg.fd_capable ? "true" : "false") << ",\"sent\":" << t.sent << "}\n";
        } else {
            throw Error{"traffic takes add, remove or list"};
        }
    } else if (cmd == "uds") {
        // The sub-handler gets the words after the command word, and its reply is appended after
        // the "OK" line.
        out << uds_control(world, std::vector<std::string>(w.begin() + 1, w.end()));
    } else if (cmd == "xcp") {
        out << xcp_control(world, std::vector<std::string>(w.begin() + 1, w.end()));
    } else if (cmd == "loader") {
        out << loader_control(world, std::vector<std::string>(w.begin() + 1, w.end()));
    } else if (cmd == "log-clear") {
        need(2, "log-clear DEV");
        find_device(world, w[1]).log.clear();
    } else {
        throw Error{"unknown command \"" + cmd + "\""};
    }
    return out.str();
}

} // namespace

std::string run_control(World& world, const std::string& line) {
    auto w = words(line);
    // An empty or all-blank line never reaches run, so run can always read w[0].
    if (w.empty()) return "ERROR: empty command\n";
    try {
        return run(world, w);
    } catch (const Error& e) {
        return "ERROR: " + e.msg + "\n";
    } catch (const std::exception& e) {
        return std::string("ERROR: ") + e.what() + "\n";
    }
}

} // namespace zm::sim
