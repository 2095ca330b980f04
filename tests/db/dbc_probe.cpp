// Test peer driver: exposes the parser and codec on stdin/stdout so the
// cross-check suite can compare them with an independent implementation.
//   dbc_probe structure FILE           one JSON line per message
//   dbc_probe decode FILE  < "INDEX HEX" lines   -> {"name":[raw,physical],...} of present signals
//   dbc_probe encode FILE  < "INDEX name=value ..." lines -> payload hex (or "ERR text")
#include "engines/db/dbciterator.h"
#include "engines/db/zmcli_dbc_codec.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace zmdb;

namespace {

// Builds a JSON string literal: an opening quote, the text as appended by
// zmcli_dbc_append_json_escaped, and a closing quote.
std::string json(const std::string& text) {
    std::string out = "\"";
    zmcli_dbc_append_json_escaped(out, text);
    return out + "\"";
}

// %.17g prints 17 significant digits, enough for any double to read back as the same value, so the
// suite can compare exact numbers. For example, 0.1 comes out as 0.10000000000000001.
std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Writes one object per message in iteration order, with signals in their stored order. Booleans
// are written as JSON literals, and multiplexor and multiplexed_value as the integers the parser
// stored.
void structure(const DBCIterator& db) {
    for (const Message& m : db) {
        std::string out = "{\"name\":" + json(m.name) + ",\"id\":" + std::to_string(m.can_id()) +
                          ",\"extended\":" + (m.extended ? "true" : "false") + ",\"dlc\":" + std::to_string(m.dlc) +
                          ",\"fd\":" + (m.fd ? "true" : "false") + ",\"brs\":" + (m.brs ? "true" : "false") +
                          ",\"cycle_time\":" + std::to_string(m.cycle_time) + ",\"signals\":[";
        for (std::size_t i = 0; i < m.signals.size(); ++i) {
            const Signal& s = m.signals[i];
            if (i > 0) out += ',';
            out += "{\"name\":" + json(s.name) + ",\"start_bit\":" + std::to_string(s.start_bit) +
                   ",\"length\":" + std::to_string(s.length) +
                   ",\"little_endian\":" + (s.byte_order == LITTLE_ENDIAN_ORDER ? "true" : "false") +
                   ",\"signed\":" + (s.sign ? "true" : "false") + ",\"factor\":" + num(s.factor) +
                   ",\"offset\":" + num(s.offset) + ",\"minimum\":" + num(s.minimum) +
                   ",\"maximum\":" + num(s.maximum) + ",\"unit\":" + json(s.unit) +
                   ",\"multiplexor\":" + std::to_string(s.multiplexor) +
                   ",\"multiplexed_value\":" + std::to_string(s.multiplexed_value) + "}";
        }
        std::cout << out << "]}\n";
    }
}

// Reads two hex digits per byte, and a trailing odd digit is dropped since a pair needs i + 1 <
// size. "ABC" gives {0xAB}, and an empty string gives no bytes. A pair std::stoul cannot read
// throws, and main reports it with status 1.
std::vector<uint8_t> parse_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void decode(const DBCIterator& db) {
    // Declared once outside the loop and handed to each decode call; the output line is built from
    // what it holds after that call.
    std::vector<DbcDecodedSignal> decoded;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::size_t index;
        std::string hex;
        words >> index >> hex;
        // at() throws std::out_of_range for an index past the last message; main catches it and
        // exits with status 1, which ends the session.
        const Message& m = db.messages().at(index);
        std::vector<uint8_t> data = parse_hex(hex);
        zmcli_dbc_decode_message(m, data.data(), data.size(), decoded);
        std::string out = "{";
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            if (i > 0) out += ',';
            out += json(decoded[i].signal->name) + ":[" + std::to_string(decoded[i].raw) + "," +
                   num(decoded[i].physical) + "]";
        }
        std::cout << out << "}\n";
    }
}

void encode(const DBCIterator& db) {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::size_t index;
        words >> index;
        const Message& m = db.messages().at(index);
        std::vector<std::string> names;
        std::vector<double> values;
        for (std::string w; words >> w;) {
            std::size_t eq = w.find('=');
            names.push_back(w.substr(0, eq));
            // strtod is given no end pointer, so a value it cannot read becomes 0 rather than an
            // error.
            values.push_back(std::strtod(w.c_str() + eq + 1, nullptr));
        }
        // Pointers are taken only once names is complete, because later push_back calls could move
        // the strings and leave earlier c_str() pointers dangling.
        std::vector<const char*> ptrs;
        for (auto& n : names) ptrs.push_back(n.c_str());
        // 64 bytes is the largest CAN FD payload; the encoder reports how many bytes it used
        // through length.
        uint8_t payload[64];
        int length = 0;
        char error[256];
        // A nonzero result prints ERR with the encoder's text and goes on to the next line, so one
        // bad request does not end the run.
        if (zmcli_dbc_encode_message(m, static_cast<int>(names.size()), ptrs.data(), values.data(), payload, &length,
                                     error, sizeof error) != 0) {
            std::cout << "ERR " << error << "\n";
            continue;
        }
        char hex[3];
        std::string out;
        for (int i = 0; i < length; ++i) {
            std::snprintf(hex, sizeof hex, "%02X", payload[i]);
            out += hex;
        }
        std::cout << out << "\n";
    }
}

} // namespace

// Exit status 2 means wrong arguments or an unknown mode, 1 an exception, and 0 success. The file
// is parsed before the mode is checked, so an unreadable file gives 1 even when the mode is bad.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dbc_probe structure|decode|encode FILE\n");
        return 2;
    }
    try {
        DBCIterator db{std::string(argv[2])};
        std::string mode = argv[1];
        if (mode == "structure")
            structure(db);
        else if (mode == "decode")
            decode(db);
        else if (mode == "encode")
            encode(db);
        else
            return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dbc_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
