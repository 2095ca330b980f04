/*
 * Implements the DBC commands: decoding a payload, encoding signal assignments, and listing or
 * showing messages and signals. Each command reads its options before the database is opened, then
 * gets the file from open_database (--database, else --dbc, through resolve_dbc) and looks the
 * message up with find_message. It then builds one output string in json, csv or text and sends it
 * through zmcli_emit. Every failure prints through zmcli_print_error and returns 1; success
 * returns 0.
 */
#include "commands/db/zmcli_dbc.h"
#include "base/zmcli_text.h"

#include "base/zmcli.h"
#include "engines/db/zmcli_dbc_codec.h"
#include "commands/db/zmcli_db_output.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using zmdb::Message;
using zmdb::Signal;

namespace {

// Options of this family that take a value; in the "--name value" form the
// value word is not a positional argument.
const char* const kValueNames[] = {"database", "dbc", "message", "signal", "filter", "data"};
// The count comes from the array itself, so adding a name to kValueNames is enough for its spaced
// value to stop counting as a positional word.
constexpr ZMCLI_DbValueOptions kValueOptions{kValueNames, sizeof kValueNames / sizeof kValueNames[0]};

bool is_value_option_word(const char* word) { return zmcli_db_value_option_word(word, kValueOptions); }

std::vector<const char*> positionals(int argc, char** argv) { return zmcli_db_positionals(argc, argv, kValueOptions); }

// --database wins when both are given; with neither, a null selector is passed on to resolve_dbc.
const char* database_option(int argc, char** argv) {
    const char* db = zmcli_get_option(argc, argv, "database");
    return db != nullptr ? db : zmcli_get_option(argc, argv, "dbc");
}

// Prints the resolver's error itself, so callers only return 1 on null. The shared_ptr keeps the
// loaded file, and the Message pointers taken from its messages, alive for the whole command.
std::shared_ptr<const DbcLoadedFile> open_database(int argc, char** argv) {
    char error[256];
    std::shared_ptr<const DbcLoadedFile> file = resolve_dbc(database_option(argc, argv), error);
    if (file == nullptr) zmcli_print_error("%s", error);
    return file;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    zmcli_dbc_append_json_escaped(out, text);
    out += '"';
    return out;
}

std::string csv_field(const std::string& text) {
    std::string out;
    zmcli_dbc_append_csv_field(out, text);
    return out;
}

// Doubles that JSON cannot carry (a file may give "inf") print as null.
std::string json_number(double v) {
    // %.17g gives enough digits for a double to read back to the same value; NaN goes to null the
    // same way as inf.
    return std::isfinite(v) ? zmcli_format("%.17g", v) : std::string("null");
}

const char* json_bool(bool v) {
    return v ? "true" : "false";
}

// A payload longer than 8 bytes makes the message count as FD even when its fd flag is clear.
// Decode and encode report this derived value, while list and show print the stored flags.
bool effective_fd(const Message& m) {
    return m.fd || m.dlc > 8;
}

// Hex bytes: blanks, ':', ',' and '-' separate; one or two digits a byte;
// any other character ends the list. At most 64 bytes.
int parse_hex_bytes(const char* text, uint8_t* out, int capacity) {
    // Example: "de:ad be-EF" gives DE AD BE EF. "ABC" gives AB then 0C, because a digit pair is
    // taken greedily and a lone digit is its own byte. "12 zz 34" gives only 12. Digits past
    // capacity are not read, and empty or separator-only text gives 0.
    int count = 0;
    const char* p = text;
    while (*p != '\0' && count < capacity) {
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ':' || *p == ',' || *p == '-') {
            ++p;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(*p))) break;
        int value = 0;
        int digits = 0;
        while (digits < 2 && std::isxdigit(static_cast<unsigned char>(*p))) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
            ++p;
        }
        out[count++] = static_cast<uint8_t>(value);
    }
    return count;
}

// Plain signals, and any multiplexor value not named here, print "none".
const char* multiplex_text(const Signal& s) {
    switch (s.multiplexor) {
    case zmdb::SIGNAL_MULTIPLEXED:
        return "multiplexed";
    case zmdb::SIGNAL_MULTIPLEXOR:
        return "multiplexor";
    default:
        return "none";
    }
}

// Every byte order other than BIG_ENDIAN_ORDER prints as intel.
const char* byte_order_text(const Signal& s) {
    return s.byte_order == zmdb::BIG_ENDIAN_ORDER ? "motorola" : "intel";
}

std::string signal_json(const Signal& s) {
    std::string out = "{\"name\":" + json_string(s.name);
    out += zmcli_format(",\"start_bit\":%u,\"length\":%u,\"byte_order\":\"%s\",\"signed\":%s,", s.start_bit, s.length,
                  byte_order_text(s), json_bool(s.sign != 0));
    out += "\"factor\":" + json_number(s.factor) + ",\"offset\":" + json_number(s.offset) +
           ",\"minimum\":" + json_number(s.minimum) + ",\"maximum\":" + json_number(s.maximum);
    out += ",\"unit\":" + json_string(s.unit);
    out += zmcli_format(",\"multiplex\":\"%s\",\"multiplex_value\":", multiplex_text(s));
    // Only a multiplexed signal has a selector value; the multiplexor itself and plain signals get
    // null.
    out += s.multiplexor == zmdb::SIGNAL_MULTIPLEXED
               ? zmcli_format("%llu", static_cast<unsigned long long>(s.multiplexed_value))
               : std::string("null");
    out += '}';
    return out;
}

// Twelve columns, matching the header used by signal list and signal show; the last is empty
// unless the signal is multiplexed. Numbers go through %.17g unfiltered, so a non-finite value
// prints as printf text here, where JSON has null.
std::string signal_csv(const Signal& s) {
    std::string out = csv_field(s.name);
    out += zmcli_format(",%u,%u,%s,%s,%.17g,%.17g,%.17g,%.17g,", s.start_bit, s.length, byte_order_text(s),
                  s.sign ? "yes" : "no", s.factor, s.offset, s.minimum, s.maximum);
    out += csv_field(s.unit);
    out += zmcli_format(",%s,", multiplex_text(s));
    if (s.multiplexor == zmdb::SIGNAL_MULTIPLEXED)
        out += zmcli_format("%llu", static_cast<unsigned long long>(s.multiplexed_value));
    out += '\n';
    return out;
}

// Human text uses shorter precision (%.10g and %g) than the machine formats do.
std::string signal_text(const Signal& s) {
    return zmcli_format("%-30s %u|%u %s %s factor=%.10g offset=%.10g [%g|%g] %s %s\n", s.name.c_str(), s.start_bit, s.length,
                  byte_order_text(s), s.sign ? "signed" : "unsigned", s.factor, s.offset, s.minimum, s.maximum,
                  s.unit.c_str(), multiplex_text(s));
}

// --message, required; prints the error itself.
const Message* required_message(int argc, char** argv, const DbcLoadedFile& file, const char** selector_out) {
    const char* selector = zmcli_get_option(argc, argv, "message");
    if (selector == nullptr || *selector == '\0') {
        zmcli_print_error("--message is required");
        return nullptr;
    }
    // selector_out is written only when a non-empty message selector was given.
    if (selector_out != nullptr) *selector_out = selector;
    const Message* m = find_message(file, selector);
    if (m == nullptr) zmcli_print_error("Message not found: %s", selector);
    return m;
}

} // namespace

int zmcli_dbc_decode(int argc, char** argv) {
    const char* selector = zmcli_get_option(argc, argv, "message");
    if (selector == nullptr || *selector == '\0') {
        zmcli_print_error("--message is required");
        return 1;
    }
    const char* data_text = zmcli_get_option(argc, argv, "data");
    if (data_text == nullptr) {
        zmcli_print_error("--data is required");
        return 1;
    }
    std::shared_ptr<const DbcLoadedFile> file = open_database(argc, argv);
    if (file == nullptr) return 1;
    const Message* m = find_message(*file, selector);
    if (m == nullptr) {
        zmcli_print_error("Message not found: %s", selector);
        return 1;
    }
    // The buffer is zeroed and sized for the 64-byte CAN FD maximum. parse_hex_bytes stops at 64,
    // so extra bytes in --data are ignored. An empty or non-hex --data gives 0 bytes and is
    // refused.
    uint8_t data[64] = {};
    int count = parse_hex_bytes(data_text, data, 64);
    if (count == 0) {
        zmcli_print_error("Invalid data");
        return 1;
    }

    std::vector<DbcDecodedSignal> decoded;
    zmcli_dbc_decode_message(*m, data, static_cast<std::size_t>(count), decoded);
    bool fd = effective_fd(*m);
    // BRS is reported only for an FD frame, whatever the message's own brs flag says.
    bool brs = fd && m->brs;
    std::string out;
    if (zmcli_format_is_json()) {
        out = "{\"status\":\"ok\",\"message\":" + json_string(m->name);
        out += zmcli_format(",\"id\":\"0x%X\",\"extended\":%s,\"fd\":%s,\"brs\":%s,\"signals\":{", m->can_id(),
                      json_bool(m->extended), json_bool(fd), json_bool(brs));
        bool first = true;
        for (const DbcDecodedSignal& d : decoded) {
            if (!first) out += ',';
            first = false;
            out += json_string(d.signal->name);
            out += zmcli_format(":{\"raw\":%llu,\"physical\":", static_cast<unsigned long long>(d.raw));
            // A non-finite physical value becomes null in JSON; the CSV and text branches print it
            // as printf does.
            out += std::isfinite(d.physical) ? zmcli_format("%.10g", d.physical) : std::string("null");
            out += ",\"unit\":" + json_string(d.signal->unit) + "}";
        }
        out += "}}\n";
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        out = "signal,raw,physical,unit\n";
        for (const DbcDecodedSignal& d : decoded)
            out += csv_field(d.signal->name) +
                   zmcli_format(",%llu,%.10g,", static_cast<unsigned long long>(d.raw), d.physical) +
                   csv_field(d.signal->unit) + "\n";
    } else {
        // The shown DLC is the larger of the message's dlc and the bytes given: dlc 8 with 3 bytes
        // shows DLC=8, and dlc 8 with 12 bytes shows DLC=12.
        int decode_len = static_cast<int>(m->dlc) > count ? static_cast<int>(m->dlc) : count;
        out = zmcli_format("Message: %s (ID=0x%X, DLC=%d, %s%s%s)\n", m->name.c_str(), m->can_id(), decode_len,
                     m->extended ? "EXT" : "STD", fd ? ",FD" : "", brs ? ",BRS" : "");
        out += "Raw:";
        for (int i = 0; i < count; ++i) out += zmcli_format(" %02X", data[i]);
        out += '\n';
        for (const DbcDecodedSignal& d : decoded)
            out += zmcli_format("  %-30s raw=%-8llu phys=%-12.6g %s\n", d.signal->name.c_str(),
                          static_cast<unsigned long long>(d.raw), d.physical, d.signal->unit.c_str());
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_dbc_encode(int argc, char** argv) {
    const char* selector = zmcli_get_option(argc, argv, "message");
    if (selector == nullptr || *selector == '\0') {
        zmcli_print_error("--message is required");
        return 1;
    }
    // Assignments: name=value words and --signal=name=value (or "--signal
    // name=value"); other "--" words are options.
    std::vector<std::string> names;
    // names and values are parallel: index i of each is one assignment, in command-line order,
    // with repeated names kept.
    std::vector<double> values;
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        if (word == nullptr) continue;
        bool explicit_signal = false;
        // "--signal=rpm=1500" is stripped to "rpm=1500". Marking it explicit makes a missing '='
        // an error instead of an ignored word.
        if (std::strncmp(word, "--signal=", 9) == 0) {
            word += 9;
            explicit_signal = true;
        } else if (std::strcmp(word, "--signal") == 0) {
            // For a spaced --signal, the next word is only checked here, not consumed. The loop
            // reaches it next and parses it as an ordinary name=value word. A --signal at the end,
            // or before a null word, is ignored.
            if (i + 1 < argc && argv[i + 1] != nullptr && std::strchr(argv[i + 1], '=') == nullptr) {
                zmcli_print_error("Invalid signal assignment: %s", argv[i + 1]);
                return 1;
            }
            continue; // the next word is the assignment
        } else if (word[0] == '-' && word[1] == '-') {
            // This branch keeps "--message=X" and "--data=..." from being read as assignments. It
            // also skips the value word of a spaced option, so in "--message Engine" the word
            // Engine is never parsed.
            if (is_value_option_word(word)) ++i;
            continue;
        }
        const char* eq = std::strchr(word, '=');
        if (eq == nullptr) {
            if (explicit_signal) {
                zmcli_print_error("Invalid signal assignment: %s", word);
                return 1;
            }
            // Plain words without '=' are ignored.
            continue;
        }
        std::string name(word, eq);
        const char* value_text = eq + 1;
        char* end = nullptr;
        errno = 0;
        // strtod accepts forms such as "1e3", "0x10" (16) and "inf". The check below refuses "=5",
        // "rpm=", "rpm=abc" and "rpm=5kg"; the last fails because end stops at 'k'.
        double value = std::strtod(value_text, &end);
        if (name.empty() || *value_text == '\0' || end == value_text || *end != '\0') {
            zmcli_print_error("Invalid signal assignment: %s", word);
            return 1;
        }
        names.push_back(name);
        values.push_back(value);
    }

    std::shared_ptr<const DbcLoadedFile> file = open_database(argc, argv);
    if (file == nullptr) return 1;
    const Message* m = find_message(*file, selector);
    if (m == nullptr) {
        zmcli_print_error("Message not found: %s", selector);
        return 1;
    }
    // name_ptrs is built only after names is complete, so no later push_back can move the strings
    // that its c_str pointers refer to.
    std::vector<const char*> name_ptrs;
    for (const std::string& n : names) name_ptrs.push_back(n.c_str());
    uint8_t payload[64];
    int length = 0;
    char error[256];
    if (zmcli_dbc_encode_message(*m, static_cast<int>(names.size()), name_ptrs.data(), values.data(), payload, &length,
                                 error, sizeof error) != ZMCLI_DBC_OK) {
        zmcli_print_error("%s", error);
        return 1;
    }
    bool fd = effective_fd(*m);
    bool brs = fd && m->brs;
    std::string out;
    if (zmcli_format_is_json()) {
        out = "{\"status\":\"ok\",\"message\":" + json_string(m->name);
        // dlc here is the length the encoder returned, not the message's dlc, and data is one
        // unbroken hex string.
        out += zmcli_format(",\"id\":\"0x%X\",\"dlc\":%d,\"extended\":%s,\"fd\":%s,\"brs\":%s,\"data\":\"", m->can_id(),
                      length, json_bool(m->extended), json_bool(fd), json_bool(brs));
        for (int i = 0; i < length; ++i) out += zmcli_format("%02X", payload[i]);
        out += "\"}\n";
    } else {
        out = zmcli_format("%s (0x%X) DLC=%d %s%s%s: ", m->name.c_str(), m->can_id(), length, m->extended ? "EXT" : "STD",
                     fd ? ",FD" : "", brs ? ",BRS" : "");
        // Text bytes are space-separated, with a trailing space before the newline.
        for (int i = 0; i < length; ++i) out += zmcli_format("%02X ", payload[i]);
        out += '\n';
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_dbc_message_list(int argc, char** argv) {
    const char* filter = zmcli_get_option(argc, argv, "filter");
    if (filter == nullptr) {
        std::vector<const char*> words = positionals(argc, argv);
        if (!words.empty()) filter = words[0];
    }
    // With no --filter and no positional word the needle is empty. An empty needle is found in
    // every name, so all messages are listed.
    std::string needle = filter != nullptr ? filter : "";
    for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    std::shared_ptr<const DbcLoadedFile> file = open_database(argc, argv);
    if (file == nullptr) return 1;
    std::vector<const Message*> shown;
    for (const Message& m : file->messages) {
        std::string name = m.name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Both sides are lowercased, giving a case-insensitive substring match in file order:
        // "eng" matches "EngineData".
        if (name.find(needle) != std::string::npos) shown.push_back(&m);
    }

    std::string out;
    if (zmcli_format_is_json()) {
        std::vector<std::string> items;
        for (const Message* m : shown)
            items.push_back(zmcli_format("{\"id\":\"0x%X\",\"name\":", m->can_id()) + json_string(m->name) +
                            zmcli_format(",\"dlc\":%d,\"signals\":%d,\"extended\":%s,\"fd\":%s,\"brs\":%s}",
                                         static_cast<int>(m->dlc), static_cast<int>(m->signals.size()),
                                         json_bool(m->extended), json_bool(m->fd), json_bool(m->brs)));
        // With an empty head, each jsonl item line carries only status and message.
        out = zmcli_db_json_list("", "messages", "message", items);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        out = "id,name,dlc,signals,extended,fd,brs\n";
        for (const Message* m : shown)
            out += zmcli_format("0x%X,", m->can_id()) + csv_field(m->name) +
                   zmcli_format(",%d,%d,%s,%s,%s\n", static_cast<int>(m->dlc), static_cast<int>(m->signals.size()),
                          m->extended ? "yes" : "no", m->fd ? "yes" : "no", m->brs ? "yes" : "no");
    } else {
        // %04X pads IDs to at least four hex digits, so 0x1A prints as 0x001A; longer extended IDs
        // print in full.
        for (const Message* m : shown)
            out += zmcli_format("0x%04X %-35s DLC=%d %2d signals %s%s%s\n", m->can_id(), m->name.c_str(),
                          static_cast<int>(m->dlc), static_cast<int>(m->signals.size()),
                          m->extended ? "[EXT]" : "[STD]", m->fd ? "[FD]" : "", m->brs ? "[BRS]" : "");
        // Only the text format gets this line. JSON shows an empty list with count 0, and CSV
        // shows just the header.
        if (shown.empty()) out = "No messages found\n";
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_dbc_message_show(int argc, char** argv) {
    // The selector comes from --message or else the first positional word, and it goes to
    // find_message unchanged.
    const char* selector = zmcli_get_option(argc, argv, "message");
    if (selector == nullptr) {
        std::vector<const char*> words = positionals(argc, argv);
        if (!words.empty()) selector = words[0];
    }
    if (selector == nullptr || *selector == '\0') {
        zmcli_print_error("message name or ID is required");
        return 1;
    }
    std::shared_ptr<const DbcLoadedFile> file = open_database(argc, argv);
    if (file == nullptr) return 1;
    const Message* m = find_message(*file, selector);
    if (m == nullptr) {
        zmcli_print_error("Message not found: %s", selector);
        return 1;
    }
    std::string out;
    if (zmcli_format_is_json()) {
        // JSON nests the fields under a message object, unlike decode and encode, which put them
        // at top level.
        out = zmcli_format("{\"status\":\"ok\",\"message\":{\"id\":\"0x%X\",\"name\":", m->can_id()) + json_string(m->name);
        out += zmcli_format(",\"dlc\":%d,\"sender\":", static_cast<int>(m->dlc)) + json_string(m->sender);
        out += zmcli_format(",\"cycle_ms\":%u,\"signals\":%d,\"extended\":%s,\"fd\":%s,\"brs\":%s}}\n", m->cycle_time,
                      static_cast<int>(m->signals.size()), json_bool(m->extended), json_bool(m->fd), json_bool(m->brs));
    } else {
        out = zmcli_format("%s ID=0x%X DLC=%d sender=%s cycle=%ums signals=%d %s%s%s\n", m->name.c_str(), m->can_id(),
                     static_cast<int>(m->dlc), m->sender.c_str(), m->cycle_time, static_cast<int>(m->signals.size()),
                     m->extended ? "EXT" : "STD", m->fd ? ",FD" : "", m->brs ? ",BRS" : "");
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_dbc_signal_list(int argc, char** argv) {
    // Only presence is checked before the database is opened. An empty --message still loads the
    // file, and required_message then refuses it.
    if (zmcli_get_option(argc, argv, "message") == nullptr) {
        zmcli_print_error("--message is required");
        return 1;
    }
    std::shared_ptr<const DbcLoadedFile> file = open_database(argc, argv);
    if (file == nullptr) return 1;
    const Message* m = required_message(argc, argv, *file, nullptr);
    if (m == nullptr) return 1;
    std::string out;
    if (zmcli_format_is_json()) {
        std::vector<std::string> items;
        for (const Signal& s : m->signals) items.push_back(signal_json(s));
        // The head puts the message name on every jsonl line and in the json document.
        out = zmcli_db_json_list("\"message\":" + json_string(m->name) + ",", "signals", "signal", items);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        out = "name,start_bit,length,byte_order,signed,factor,offset,minimum,maximum,unit,multiplex,multiplex_value\n";
        for (const Signal& s : m->signals) out += signal_csv(s);
    } else {
        for (const Signal& s : m->signals) out += signal_text(s);
    }
    zmcli_emit(out);
    return 0;
}

int zmcli_dbc_signal_show(int argc, char** argv) {
    const char* message_selector = zmcli_get_option(argc, argv, "message");
    if (message_selector == nullptr) {
        zmcli_print_error("--message is required");
        return 1;
    }
    const char* signal_name = zmcli_get_option(argc, argv, "signal");
    if (signal_name == nullptr) {
        // Without --signal, the first positional word that differs from the message selector is
        // taken, so a positional repeating the selector is skipped. A spaced --message value is
        // already excluded by positionals.
        for (const char* word : positionals(argc, argv)) {
            if (std::strcmp(word, message_selector) != 0) {
                signal_name = word;
                break;
            }
        }
    }
    if (signal_name == nullptr || *signal_name == '\0') {
        zmcli_print_error("signal name is required");
        return 1;
    }
    std::shared_ptr<const DbcLoadedFile> file = open_database(argc, argv);
    if (file == nullptr) return 1;
    const Message* m = required_message(argc, argv, *file, nullptr);
    if (m == nullptr) return 1;
    const Signal* signal = nullptr;
    // The match is exact and case-sensitive; the first signal with that name wins.
    for (const Signal& s : m->signals) {
        if (s.name == signal_name) {
            signal = &s;
            break;
        }
    }
    if (signal == nullptr) {
        zmcli_print_error("Signal not found: %s", signal_name);
        return 1;
    }
    std::string out;
    if (zmcli_format_is_json()) {
        out = "{\"status\":\"ok\",\"message\":" + json_string(m->name) + ",\"signal\":" + signal_json(*signal) + "}\n";
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        // Same header and columns as signal list, with a single row.
        out = "name,start_bit,length,byte_order,signed,factor,offset,minimum,maximum,unit,multiplex,multiplex_value\n";
        out += signal_csv(*signal);
    } else {
        out = signal_text(*signal);
    }
    zmcli_emit(out);
    return 0;
}
