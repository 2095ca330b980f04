// Test tool for the interoperability suite.
//   zm_logtool write <path> [start_ns]   records from stdin, one per line:
//       can <channel> <time_ns> <id hex> <flags|-> <dlc> <hex bytes|->
//           flags: x extended, r remote, f FD, b BRS, e ESI, t transmitted
//       lin <channel> <time_ns> <id hex> <checksum hex> <model 0|1> <t|r> <hex bytes|->
//   zm_logtool read <path>    replay frames as JSON lines, then {"end":..,"records":..}
//   zm_logtool blf <path>     raw BLF reader results as JSON lines
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "engines/logfmt/blfreader.h"
#include "engines/logfmt/logwriter.h"
#include "engines/logfmt/zmcli_replay_input.h"
#include "tests/logging/records.h"

namespace {

// Turns pairs of hex digits into bytes. "-" gives no bytes, and an odd trailing digit is dropped,
// so "abc" yields only 0xab.
std::vector<uint8_t> hex_bytes(const std::string& s) {
    std::vector<uint8_t> out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Lowercase two-digit hex of n bytes with no separators; the buffer holds two digits plus the
// terminator snprintf writes.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Opens a writer whose format follows the path's extension, with start as its start time, then
// logs one stdin line at a time. Lines whose first four fields don't parse, or whose kind is
// neither can nor lin, are skipped. The first write returning a negative result stops the input,
// and written sums what each successful write returns.
int do_write(const char* path, uint64_t start) {
    ZMCLI_LogWriter* w = zmcli_log_writer_open(path, zmcli_log_format_for_path(path), start, nullptr, 0);
    if (!w) {
        std::fprintf(stderr, "ERROR: cannot create %s\n", path);
        return 1;
    }
    std::string line;
    unsigned written = 0;
    bool failed = false;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string kind, id, a, b, c, data;
        int channel;
        uint64_t t;
        if (!(in >> kind >> channel >> t >> id)) continue;
        ZM_DataTypeDef rec;
        if (kind == "can") {
            unsigned dlc;
            in >> a >> dlc >> data;
            zmtest::CanSpec s;
            s.id = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
            // The flags field is searched letter by letter, so "-" or any text without these
            // letters sets none of them, and the letters may come in any order.
            s.ext = a.find('x') != std::string::npos;
            s.rtr = a.find('r') != std::string::npos;
            s.fd = a.find('f') != std::string::npos;
            s.brs = a.find('b') != std::string::npos;
            s.esi = a.find('e') != std::string::npos;
            s.tx = a.find('t') != std::string::npos;
            s.dlc = dlc;
            s.data = hex_bytes(data);
            rec = zmtest::make_can(s);
        } else if (kind == "lin") {
            in >> a >> b >> c >> data;
            // For lin, a is the checksum, b the model (1 means enhanced) and c the direction (t
            // means transmitted).
            rec = zmtest::make_lin(static_cast<uint8_t>(std::stoul(id, nullptr, 16)), hex_bytes(data),
                                   static_cast<uint8_t>(std::stoul(a, nullptr, 16)), c == "t", b == "1");
        } else {
            continue;
        }
        int rc = zmcli_log_writer_write(w, &rec, channel, t);
        if (rc < 0) {
            failed = true;
            break;
        }
        written += static_cast<unsigned>(rc);
    }
    uint64_t held = 0;
    // Close runs even after a failed write, so the file is finished and held reports its count.
    int rc = zmcli_log_writer_close(w, &held);
    if (failed || rc != 0) {
        // The count is what the file holds, not what was handed to the writer.
        std::fprintf(stderr, "ERROR: writing %s failed; the file is incomplete (%llu records written)\n", path,
                     static_cast<unsigned long long>(held));
        return 1;
    }
    std::printf("written %u\n", written);
    return 0;
}

// Replays the file and prints one JSON line per frame, with the time in seconds to nine decimals
// and length bytes of data as hex. The closing line carries the last result of next and the record
// counter. The exit code is 0 even when that result is an error, so callers must read the end
// field.
int do_read(const char* path) {
    ZMCLI_ReplayInput in;
    if (zmcli_replay_input_open(&in, path) != 0) {
        std::fprintf(stderr, "ERROR: cannot open %s\n", path);
        return 1;
    }
    ZMCLI_ReplayFrame f;
    int rc;
    while ((rc = zmcli_replay_input_next(&in, &f)) == 1) {
        std::printf("{\"time\":%.9f,\"channel\":%d,\"lin\":%d,\"id\":%u,\"ext\":%d,\"fd\":%d,\"brs\":%d,\"remote\":%d,"
                    "\"dlc\":%d,\"length\":%d,\"data\":\"%s\",\"checksum\":%u,\"enhanced\":%u}\n",
                    f.time, f.channel, f.is_lin, f.id, f.extended, f.fd, f.brs, f.remote, f.dlc, f.length,
                    hex(f.data, static_cast<size_t>(f.length)).c_str(), f.lin_checksum, f.lin_enhanced);
    }
    std::printf("{\"end\":%d,\"records\":%u}\n", rc, in.record);
    zmcli_replay_input_close(&in);
    return 0;
}

// Prints each object the raw BLF reader returns while getnextmsg stays positive. The body is
// dumped as the full BLF_BODY_SIZE buffer whatever the object's size, and the closing line carries
// the final result.
int do_blf(const char* path) {
    BLFReader* r = BLFReader_init(path);
    if (!r) {
        std::fprintf(stderr, "ERROR: cannot open %s\n", path);
        return 1;
    }
    BLFBaseHeader base;
    BLFObjectHeader oh;
    uint8_t body[BLF_BODY_SIZE];
    uint32_t type;
    int rc;
    while ((rc = BLFReader_getnextmsg(r, &base, &oh, body, &type)) > 0) {
        std::printf("{\"rc\":%d,\"type\":%u,\"ns\":%" PRIu64 ",\"body\":\"%s\"}\n", rc, type,
                    BLFReader_timestampToNanoseconds(oh.flags, oh.timestamp), hex(body, BLF_BODY_SIZE).c_str());
    }
    std::printf("{\"end\":%d}\n", rc);
    BLFReader_close(r);
    return 0;
}

} // namespace

// write takes an optional fourth argument as the start time in decimal nanoseconds (unparsable
// text gives 0) and ignores any further ones. read and blf need exactly the path. Any other call
// prints usage and exits 2.
int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "write") == 0)
        return do_write(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 0);
    if (argc == 3 && std::strcmp(argv[1], "read") == 0) return do_read(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "blf") == 0) return do_blf(argv[2]);
    std::fprintf(stderr, "usage: zm_logtool write <path> [start_ns] | read <path> | blf <path>\n");
    return 2;
}
