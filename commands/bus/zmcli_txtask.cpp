// Transmit tasks: the record builder and option parsers (shared with the
// daemon's table commands), then the standalone txtask add/remove/list, which
// read the channel's table, change it and write it back in one open/close.
#include "commands/bus/zmcli_txtask.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "base/zmcli_text.h"

#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set while the daemon parses a request: the error becomes its reply.
thread_local std::string* t_error_sink = nullptr;

// Formats the message once and sends it to a single place. While a sink is installed, the text
// replaces whatever the sink held, so only the latest error survives. Otherwise it is printed as a
// command error. If formatting fails, a fixed fallback text is used on either path.
void vprint_error(const char* fmt, va_list ap) {
    char* text = zmcli_vformat_alloc(fmt, ap);
    if (t_error_sink != nullptr)
        *t_error_sink = text != nullptr ? text : "failed to format error message";
    else
        zmcli_print_error("%s", text != nullptr ? text : "failed to format error message");
    std::free(text);
}

// Prints the error; 1 for handlers.
int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns 1 so that a command handler can write "return fail(...)" as its exit status.
int fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint_error(fmt, ap);
    va_end(ap);
    return 1;
}

// Prints the error; -1 for parsers.
int reject(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns -1, the failure value of the parsers, so a parser can end with "return reject(...)".
int reject(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprint_error(fmt, ap);
    va_end(ap);
    return -1;
}

// Little-endian store: 0x12345678 becomes the bytes 78 56 34 12.
void put32(uint8_t* d, uint32_t v) {
    for (int i = 0; i < 4; i++) d[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The inverse of put32: it reads four little-endian bytes back into one value.
uint32_t get32(const uint8_t* d) {
    return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 | static_cast<uint32_t>(d[2]) << 16 |
           static_cast<uint32_t>(d[3]) << 24;
}

// An option given under two names must not say two things.
int aliased_option(int argc, char** argv, const char* name, const char* alias, const char** out) {
    // Both names may be given if their texts are identical, e.g. --rounds=5 --count=5. The texts
    // are compared as strings, so "5" and "05" count as a disagreement. The result is whichever
    // was given, or nullptr when neither was.
    const char* a = zmcli_get_option(argc, argv, name);
    const char* b = zmcli_get_option(argc, argv, alias);
    if (a != nullptr && b != nullptr && std::strcmp(a, b) != 0) {
        fail("--%s=%s and --%s=%s disagree; give one of them", name, a, alias, b);
        return -1;
    }
    *out = a != nullptr ? a : b;
    return 0;
}

// A bounded option: absent keeps *value; present must parse.
int bounded_option(int argc, char** argv, const char* name, int auto_base, uint64_t lo, uint64_t hi, uint64_t* value,
                   bool* given = nullptr) {
    // `given` reports presence even when the text then fails to parse. On failure *value is
    // untouched and -1 is returned, so the caller presets the default in *value.
    const char* text = zmcli_get_option(argc, argv, name);
    if (given != nullptr) *given = text != nullptr;
    if (text == nullptr) return 0;
    uint64_t v = 0;
    if (zmcli_parse_bounded(text, auto_base, hi, &v) != 0 || v < lo) {
        // Limits of 32 bits or wider print in hex ("from 0 to 0xFFFFFFFF"); smaller ones print in
        // decimal ("from 0 to 65535").
        if (hi > 0xFFFFFFFFull || hi == 0xFFFFFFFFull)
            fail("--%s=%s is not a whole number from %llu to 0x%llX", name, text, static_cast<unsigned long long>(lo),
                 static_cast<unsigned long long>(hi));
        else
            fail("--%s=%s is not a whole number from %llu to %llu", name, text, static_cast<unsigned long long>(lo),
                 static_cast<unsigned long long>(hi));
        return -1;
    }
    *value = v;
    return 0;
}

// What one standalone command opens: the handle, the channel's info and its index. The index is
// used only in messages.
struct Opened {
    ZM_ChannelHandle handle = nullptr;
    ZM_ChannelInfoTypeDef info{};
    int channel = 0;
};

// Resolves the selector first so that a LIN-only channel is refused before
// it is opened as CAN.
int open_task_channel(const char* selector, Opened* o) {
    // The index is computed before anything can fail, so every failure message below can name it.
    o->channel = zmcli_txtask_channel_index(selector);
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    ZMCLI_ChannelSpec spec;
    // The LIN refusal applies only when both enumeration and parsing succeed. Otherwise the open
    // below goes ahead and the open helper reports its own problem.
    if (zmcli_enumerate32(entries, &count) == ZM_ERROR_OK && zmcli_parse_channel_spec(selector, &spec) == 0) {
        const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, count, &spec);
        if (e != nullptr && (e->cap & ZM_CAP_LIN) && !(e->cap & ZM_CAP_CAN))
            return fail("Channel %s is a LIN channel; LIN slave response tasks need the daemon (zmcli daemon start)",
                        selector);
    }
    // Opens in normal mode with 120 termination and passes no bit-rate text.
    o->handle = zmcli_open_can_channel_ex(selector, nullptr, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &o->info);
    if (o->handle == nullptr) return fail("Failed to open channel %d", o->channel);
    return 0;
}

// Closes the handle and passes rc through. An error path after the open can then release the
// channel in a single return expression.
int close_fail(ZM_ChannelHandle handle, int rc) {
    ZM_Close(handle);
    return rc;
}

} // namespace

// ---- record and parsers ---------------------------------------------------

int zmcli_parse_bounded(const char* text, int auto_base, uint64_t max, uint64_t* out) {
    // A leading digit is required. strtoull would otherwise accept leading whitespace, "+", or a
    // "-" sign ("-1" would wrap to a huge value).
    if (text == nullptr || out == nullptr || text[0] == '\0') return -1;
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
    int base = 10;
    const char* digits = text;
    if (auto_base) {
        // With auto_base, "0x1F" parses as 31; "0x" with no hex digit after it is refused.
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            digits = text + 2;
            if (!std::isxdigit(static_cast<unsigned char>(digits[0]))) return -1;
        } else if (text[0] == '0' && text[1] != '\0') {
            base = 8;
        }
    }
    errno = 0;
    char* end = nullptr;
    // Without auto_base, "0x10" stops at 'x' and is refused by the end check below.
    const unsigned long long v = std::strtoull(digits, &end, base);
    // The whole text must be consumed and the value must not exceed max; overflow shows up as
    // ERANGE and is refused.
    if (errno != 0 || end == digits || *end != '\0' || v > max) return -1;
    *out = v;
    return 0;
}

int zmcli_parse_task_type(const char* text, uint8_t* out) {
    // "random" and "randomdata" map to the same type, so a task added as "random" is listed as
    // "randomdata".
    static const struct {
        const char* name;
        uint8_t type;
    } kTypes[] = {{"fixed", ZMCLI_TASK_FIXED},   {"incdata", ZMCLI_TASK_INCDATA},    {"incid", ZMCLI_TASK_INCID},
                  {"random", ZMCLI_TASK_RANDOM}, {"randomdata", ZMCLI_TASK_RANDOM}, {"randomid", ZMCLI_TASK_RANDOMID}};
    if (text == nullptr) return -1;
    for (const auto& t : kTypes)
        if (std::strcmp(text, t.name) == 0) {
            *out = t.type;
            return 0;
        }
    return -1;
}

const char* zmcli_task_type_name(uint8_t type) {
    switch (type) {
    case ZMCLI_TASK_FIXED: return "fixed";
    case ZMCLI_TASK_INCDATA: return "incdata";
    case ZMCLI_TASK_INCID: return "incid";
    case ZMCLI_TASK_RANDOM: return "randomdata";
    case ZMCLI_TASK_RANDOMID: return "randomid";
    default: return "unknown";
    }
}

int zmcli_parse_frame_flags(const char* text, uint8_t* out, char* bad, std::size_t bad_size) {
    static const struct {
        const char* name;
        uint8_t bit;
    } kFlags[] = {{"ide", ZMCLI_FRAME_IDE}, {"rtr", ZMCLI_FRAME_RTR}, {"brs", ZMCLI_FRAME_BRS},
                  {"fdf", ZMCLI_FRAME_FDF}, {"esi", ZMCLI_FRAME_ESI}};
    // Splits on '+': "ide+brs" sets both bits. Empty pieces, as in "ide++rtr" or a leading "+",
    // are skipped. A repeated name sets the same bit again. Null text yields no flags and
    // succeeds.
    uint8_t flags = 0;
    const char* p = text != nullptr ? text : "";
    while (*p != '\0') {
        const char* end = std::strchr(p, '+');
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        bool known = false;
        for (const auto& f : kFlags)
            if (std::strlen(f.name) == n && std::strncmp(p, f.name, n) == 0) {
                flags |= f.bit;
                known = true;
            }
        // A misspelt flag would change what is sent or matched without a word.
        if (!known && n > 0) {
            // The unknown piece is copied out, truncated to bad_size, for the caller's message.
            // *out is left unchanged on this failure.
            if (bad != nullptr && bad_size > 0) std::snprintf(bad, bad_size, "%.*s", static_cast<int>(n), p);
            return -1;
        }
        p += n;
        if (*p == '+') p++;
    }
    *out = flags;
    return 0;
}

void zmcli_build_can_task(const ZMCLI_TxTaskSpec* spec, ZM_TxTaskTypeDef* task) {
    // Starting from zeros means pattern bytes stay zero for fixed and randomid tasks. The payload
    // also stays zero beyond the copied length.
    std::memset(task, 0, sizeof *task);
    uint8_t* raw = task->raw;
    raw[ZMCLI_TASK_OFF_TYPE] = spec->type;
    raw[1] = 1;
    raw[ZMCLI_TASK_OFF_FLAGS] = spec->flags;
    zmcli_task_set_u16(*task, ZMCLI_TASK_OFF_DELAY, spec->delay);
    zmcli_task_set_u16(*task, ZMCLI_TASK_OFF_CYCLE, spec->cycle);
    zmcli_task_set_u16(*task, ZMCLI_TASK_OFF_ROUNDS, spec->rounds);
    zmcli_task_set_u16(*task, 10, 1);
    // The identifier is stored little-endian in the library's encoding, standard or extended as
    // chosen by the IDE flag.
    put32(raw + ZMCLI_TASK_OFF_ID, ZM_CanIdEncode(spec->id, (spec->flags & ZMCLI_FRAME_IDE) != 0));
    // A negative length means no --data was given: the length byte says 8 and the payload stays
    // all zero.
    if (spec->length < 0) {
        raw[ZMCLI_TASK_OFF_LENGTH] = 8;
    } else {
        // Lengths above 64 are clamped to 64, the size of the payload area that is copied.
        const int n = spec->length > 64 ? 64 : spec->length;
        raw[ZMCLI_TASK_OFF_LENGTH] = static_cast<uint8_t>(n);
        std::memcpy(raw + ZMCLI_TASK_OFF_PAYLOAD, spec->data, static_cast<std::size_t>(n));
    }
    uint8_t* pat = raw + ZMCLI_TASK_OFF_PATTERN;
    switch (spec->type) {
    // incdata layout: the start bit as two little-endian bytes at 0 and 1, the field width at 2,
    // then min, max and step as 32-bit values at 4, 8 and 12.
    case ZMCLI_TASK_INCDATA:
        pat[0] = static_cast<uint8_t>(spec->start_bit & 0xFF);
        pat[1] = static_cast<uint8_t>(spec->start_bit >> 8);
        pat[2] = spec->nbits;
        put32(pat + 4, spec->min);
        put32(pat + 8, spec->max);
        put32(pat + 12, spec->step);
        break;
    // incid stores the identifier range and step as 32-bit values at 0, 4 and 8.
    case ZMCLI_TASK_INCID:
        put32(pat, spec->min);
        put32(pat + 4, spec->max);
        put32(pat + 8, spec->step);
        break;
    // Random data uses the same field layout as incdata but stores no step.
    case ZMCLI_TASK_RANDOM:
        pat[0] = static_cast<uint8_t>(spec->start_bit & 0xFF);
        pat[1] = static_cast<uint8_t>(spec->start_bit >> 8);
        pat[2] = spec->nbits;
        put32(pat + 4, spec->min);
        put32(pat + 8, spec->max);
        break;
    default: break;
    }
}

int zmcli_message_id_option(int argc, char** argv, uint32_t* id, const char** text, int* present) {
    const char* m = zmcli_get_option(argc, argv, "message");
    const char* i = zmcli_get_option(argc, argv, "id");
    *present = 0;
    if (m != nullptr && i != nullptr && std::strcmp(m, i) != 0) {
        fail("--message=%s and --id=%s disagree; give one of them", m, i);
        return -1;
    }
    const char* t = m != nullptr ? m : i;
    if (text != nullptr) *text = t;
    if (t == nullptr) return 0;
    // The option name passed is the one the text came from, so any note names what the user typed.
    if (zmcli_parse_can_id_text(t, m != nullptr ? "--message" : "--id", id) != 0) {
        // Say so when the number itself is fine but wider than any identifier.
        uint64_t wide = 0;
        // Reparses with the same base rule: a "0x" prefix or any letter a-f means hex, otherwise
        // decimal. For example, "0x20000000" exceeds 0x1FFFFFFF, and "99999999999999999999999"
        // overflows with ERANGE. Both get the specific message.
        const bool hex = (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) || std::strpbrk(t, "abcdefABCDEF") != nullptr;
        const char* digits = (t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) ? t + 2 : t;
        char* end = nullptr;
        errno = 0;
        if (digits[0] != '\0' && std::isxdigit(static_cast<unsigned char>(digits[0]))) {
            wide = std::strtoull(digits, &end, hex ? 16 : 10);
            if (errno == ERANGE || (end != nullptr && *end == '\0' && wide > 0x1FFFFFFFull)) {
                fail("Invalid message ID: %s (above 0x1FFFFFFF, the largest identifier)", t);
                return -1;
            }
        }
        // Any other failure, such as "12z" or "-5", gets the generic message.
        fail("Invalid message ID: %s", t);
        return -1;
    }
    *present = 1;
    return 0;
}

int zmcli_txtask_spec_from_options(int argc, char** argv, ZMCLI_TxTaskSpec* spec, const char** id_text) {
    // Defaults: a fixed type, unlimited rounds, no data (length -1, later 8 zero bytes), a 32-bit
    // field and a step of 1.
    std::memset(spec, 0, sizeof *spec);
    spec->type = ZMCLI_TASK_FIXED;
    spec->rounds = ZMCLI_TASK_ROUNDS_UNLIMITED;
    spec->length = -1;
    spec->nbits = 32;
    spec->step = 1;

    int present = 0;
    const char* text = nullptr;
    // The identifier is parsed before the presence checks, so a conflicting or malformed --message
    // is reported ahead of a missing --cycle.
    if (zmcli_message_id_option(argc, argv, &spec->id, &text, &present) != 0) return -1;
    if (id_text != nullptr) *id_text = text;
    if (!present) return reject("--message is required");
    const char* cycle = zmcli_get_option(argc, argv, "cycle");
    // Only presence is checked here; the value is range-checked below.
    if (cycle == nullptr) return reject("--cycle is required");

    const char* type = zmcli_get_option(argc, argv, "type");
    if (type != nullptr && zmcli_parse_task_type(type, &spec->type) != 0)
        return reject("Unknown TX task type: %s (fixed/incdata/incid/random/randomdata/randomid)", type);
    const char* flags = zmcli_get_option(argc, argv, "flags");
    char bad[32] = "";
    if (flags != nullptr && zmcli_parse_frame_flags(flags, &spec->flags, bad, sizeof bad) != 0)
        return reject("Unknown flag '%s' in --flags=%s (ide, rtr, brs, fdf, esi)", bad, flags);
    // A bit-rate switch only exists in an FD frame.
    if (spec->flags & ZMCLI_FRAME_BRS) spec->flags |= ZMCLI_FRAME_FDF;

    uint64_t v = 0;
    // Cycle and delay are decimal only (auto_base 0), from 0 to 65535.
    if (bounded_option(argc, argv, "cycle", 0, 0, 0xFFFF, &v) != 0) return -1;
    spec->cycle = static_cast<uint16_t>(v);
    v = 0;
    if (bounded_option(argc, argv, "delay", 0, 0, 0xFFFF, &v) != 0) return -1;
    spec->delay = static_cast<uint16_t>(v);
    // 0xFFFF is the record's "unlimited": a count has to stay below it.
    const char* rounds = nullptr;
    if (aliased_option(argc, argv, "rounds", "count", &rounds) != 0) return -1;
    if (rounds != nullptr) {
        // Decimal 1..65534; zero is refused. Leaving the option out keeps the unlimited default.
        if (zmcli_parse_bounded(rounds, 0, 0xFFFE, &v) != 0 || v == 0)
            return reject("--rounds=%s is not a whole number from 1 to 65534 (leave it out for unlimited)", rounds);
        spec->rounds = static_cast<uint16_t>(v);
    }

    const char* data = zmcli_get_option(argc, argv, "data");
    // The length becomes the number of bytes parsed, at most 64.
    if (data != nullptr) spec->length = zmcli_parse_hex_bytes(data, spec->data, 64);
    const int length = spec->length < 0 ? 8 : spec->length;
    if (length > 8 && !(spec->flags & ZMCLI_FRAME_FDF))
        return fail("--data has %d bytes; a classic frame carries at most 8 (add --flags=fdf)", length), -1;

    const bool ext = (spec->flags & ZMCLI_FRAME_IDE) != 0;
    // For example, 0x800 without ide exceeds 0x7FF and is refused below.
    const uint32_t id_max = ext ? 0x1FFFFFFFu : 0x7FFu;
    if (spec->id > id_max)
        return reject("Message ID 0x%X does not fit 11 bits; add --flags=ide to send it as an extended identifier",
                      spec->id);

    // Pattern parameters: bit fields for the data patterns, identifiers for incid.
    v = 0;
    // The range 0..511 covers every bit position of a 64-byte payload.
    if (bounded_option(argc, argv, "inc-startbit", 0, 0, 511, &v) != 0) return -1;
    spec->start_bit = static_cast<uint16_t>(v);
    v = 32;
    if (bounded_option(argc, argv, "inc-nbits", 0, 1, 32, &v) != 0) return -1;
    spec->nbits = static_cast<uint8_t>(v);
    const bool data_pattern = spec->type == ZMCLI_TASK_INCDATA || spec->type == ZMCLI_TASK_RANDOM;
    // For incid the bound is the identifier limit. For data patterns it follows the width: nbits
    // 12 gives 0xFFF. Width 32 is special-cased to 0xFFFFFFFF rather than shifting by 32.
    const uint64_t field_max = spec->type == ZMCLI_TASK_INCID ? id_max
                               : spec->nbits >= 32            ? 0xFFFFFFFFull
                                                              : (1ull << spec->nbits) - 1;
    v = 0;
    // The inc options accept 0x hex and leading-zero octal, unlike cycle. inc-max defaults to
    // field_max, so an omitted maximum covers the whole field.
    if (bounded_option(argc, argv, "inc-min", 1, 0, 0xFFFFFFFFull, &v) != 0) return -1;
    spec->min = static_cast<uint32_t>(v);
    v = field_max;
    if (bounded_option(argc, argv, "inc-max", 1, 0, 0xFFFFFFFFull, &v) != 0) return -1;
    spec->max = static_cast<uint32_t>(v);
    v = 1;
    if (bounded_option(argc, argv, "inc-step", 1, 1, 0xFFFFFFFFull, &v) != 0) return -1;
    spec->step = static_cast<uint32_t>(v);
    // For fixed and randomid tasks the pattern values are parsed but not range-checked, and the
    // record builder does not store them.
    if (data_pattern || spec->type == ZMCLI_TASK_INCID) {
        const char* what = spec->type == ZMCLI_TASK_INCID ? "identifier range" : "field";
        if (spec->max > field_max || spec->min > field_max) {
            // Without IDE, field_max for incid is 0x7FF, so the message names the flag that raises
            // it.
            if (spec->type == ZMCLI_TASK_INCID && !ext)
                return reject("--inc-min/--inc-max above 0x7FF need --flags=ide");
            return reject("--inc-min/--inc-max must fit the %s (at most 0x%llX)", what,
                        static_cast<unsigned long long>(field_max));
        }
        if (spec->min > spec->max)
            return reject("--inc-min=0x%X is above --inc-max=0x%X", spec->min, spec->max);
    }
    // Example: start bit 56 with 16 bits in the default 8-byte payload needs 72 bits, more than
    // 64, and is refused. Start bit 0 with 32 bits fits.
    if (data_pattern && spec->start_bit + spec->nbits > length * 8)
        return reject("Pattern field (start bit %u, %u bits) does not fit the %d-byte payload", spec->start_bit,
                    spec->nbits, length);
    return 0;
}

int zmcli_txtask_spec_parse(int argc, char** argv, ZMCLI_TxTaskSpec* spec, const char** id_text, std::string* error) {
    // The previous sink is saved and restored, so a nested call leaves an outer sink in place.
    // Meanwhile every message goes to the local string and nothing is printed.
    std::string* saved = t_error_sink;
    std::string sink;
    t_error_sink = &sink;
    const int rc = zmcli_txtask_spec_from_options(argc, argv, spec, id_text);
    t_error_sink = saved;
    // `error` receives the last reported message, or an empty string on success.
    if (error != nullptr) *error = sink;
    return rc;
}

// ---- table helpers --------------------------------------------------------

int zmcli_txtask_capacity(ZM_ChannelHandle handle) {
    // A nonzero statistic is taken as the device's slot count and capped at ZM_MAX_TASKS. Zero,
    // which is also what a failed request returns, falls back to the version check.
    const uint32_t reported = zmcli_get_device_stat(handle, 66, 0);
    if (reported != 0) return reported > ZM_MAX_TASKS ? ZM_MAX_TASKS : static_cast<int>(reported);
    ZM_ChannelInfoTypeDef info;
    if (ZM_GetChannelInfo(handle, &info) != ZM_ERROR_OK) return ZM_MAX_TASKS;
    // If the low byte of the version is below 3, there is a single slot: 0x0102 gives 1. If the
    // info query fails, the full ZM_MAX_TASKS is assumed.
    return (info.version & 0xFFu) < 3 ? 1 : ZM_MAX_TASKS;
}

int zmcli_txtask_channel_index(const char* selector) {
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    ZMCLI_ChannelSpec spec;
    if (selector != nullptr && zmcli_enumerate32(entries, &count) == ZM_ERROR_OK &&
        zmcli_parse_channel_spec(selector, &spec) == 0) {
        const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, count, &spec);
        // The index is the entry's position in the enumeration, taken by pointer difference.
        if (e != nullptr) return static_cast<int>(e - entries);
    }
    // Fallback is the leading number via atoi: "2" gives 2, while "CAN-A" or "ABCDEF123456/1"
    // gives 0; a null selector gives 0.
    return selector != nullptr ? std::atoi(selector) : 0;
}

// ---- commands ---------------------------------------------------------------

int zmcli_txtask_add(int argc, char** argv) {
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (channel == nullptr) return fail("--channel is required");
    ZMCLI_TxTaskSpec spec;
    const char* id_text = nullptr;
    // All options are checked and the record built before any open, so a bad option never touches
    // the device.
    if (zmcli_txtask_spec_from_options(argc, argv, &spec, &id_text) != 0) return 1;
    // The raw --type text is kept so text output echoes what the user wrote.
    const char* type_text = zmcli_get_option(argc, argv, "type");
    ZM_TxTaskTypeDef record;
    zmcli_build_can_task(&spec, &record);

    Opened o;
    if (open_task_channel(channel, &o) != 0) return 1;
    const int capacity = zmcli_txtask_capacity(o.handle);
    ZM_TxTaskTypeDef table[ZM_MAX_TASKS];
    std::memset(table, 0, sizeof table);
    // Without the current table a write could only replace tasks we never saw.
    const uint32_t st = ZM_GetTxTasks(o.handle, table, capacity);
    if (st != ZM_ERROR_OK)
        return close_fail(o.handle, fail("ZM_GetTxTasks failed: %s", zmcli_status_to_string(st)));
    int slot = -1;
    // Takes the lowest-indexed slot that is not in use.
    for (int i = 0; i < capacity && slot < 0; i++)
        if (!zmcli_task_in_use(table[i])) slot = i;
    if (slot < 0) return close_fail(o.handle, fail("Maximum number of TX tasks (%d) reached", capacity));
    table[slot] = record;
    // The whole table is written back, so the other slots are rewritten with the contents just
    // read.
    const uint32_t wst = ZM_SetTxTasks(o.handle, table, capacity);
    if (wst != ZM_ERROR_OK)
        return close_fail(o.handle, fail("ZM_SetTxTasks failed: %s", zmcli_status_to_string(wst)));
    // Activation follows the successful write, and the channel is closed before any output is
    // built.
    ZM_Activate(o.handle);
    ZM_Close(o.handle);

    std::string out;
    // JSON reports the type as its number; the text line shows the --type text or "fixed".
    if (g_config.format == ZMCLI_FORMAT_JSON)
        zmcli_appendf(out, "{\"status\":\"ok\",\"taskid\":%d,\"channel\":%d,\"type\":%d,\"cycle\":%d,\"id\":\"0x%X\"}\n", slot,
                o.channel, spec.type, spec.cycle, spec.id);
    else
        zmcli_appendf(out, "TX task %d added on channel %d: type=%s cycle=%dms id=0x%X\n", slot, o.channel,
                type_text != nullptr ? type_text : "fixed", spec.cycle, spec.id);
    zmcli_emit(out);
    return 0;
}

int zmcli_txtask_remove(int argc, char** argv) {
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (channel == nullptr) return fail("--channel is required");
    const char* taskid = zmcli_get_option(argc, argv, "taskid");
    if (taskid == nullptr) return fail("--taskid is required");
    uint64_t id = 0;
    // Task IDs are decimal 0..65535 here. The range against capacity is checked only after
    // opening, because capacity comes from the device.
    if (zmcli_parse_bounded(taskid, 0, 0xFFFF, &id) != 0)
        return fail("Invalid task ID %s (a whole number is expected)", taskid);

    Opened o;
    if (open_task_channel(channel, &o) != 0) return 1;
    const int capacity = zmcli_txtask_capacity(o.handle);
    ZM_TxTaskTypeDef table[ZM_MAX_TASKS];
    std::memset(table, 0, sizeof table);
    const uint32_t st = ZM_GetTxTasks(o.handle, table, capacity);
    if (st != ZM_ERROR_OK)
        return close_fail(o.handle, fail("ZM_GetTxTasks failed: %s", zmcli_status_to_string(st)));
    if (id >= static_cast<uint64_t>(capacity))
        return close_fail(o.handle,
                          fail("Invalid task ID %llu (valid range: 0-%d)", static_cast<unsigned long long>(id),
                               capacity - 1));
    // Zeroes the chosen record whether or not it held a task, then writes the whole table back.
    std::memset(&table[id], 0, sizeof table[id]);
    const uint32_t wst = ZM_SetTxTasks(o.handle, table, capacity);
    if (wst != ZM_ERROR_OK)
        return close_fail(o.handle, fail("ZM_SetTxTasks failed: %s", zmcli_status_to_string(wst)));
    ZM_Close(o.handle);

    std::string out;
    // Text output gets both "OK: task removed" and the detailed line below; JSON gets only the
    // status object.
    if (zmcli_format_is_json())
        out += "{\"status\":\"ok\",\"message\":\"task removed\"}\n";
    else
        out += "OK: task removed\n";
    if (g_config.format != ZMCLI_FORMAT_JSON)
        zmcli_appendf(out, "TX task %llu removed from channel %d\n", static_cast<unsigned long long>(id), o.channel);
    zmcli_emit(out);
    return 0;
}

int zmcli_txtask_list(int argc, char** argv) {
    const char* channel = zmcli_get_option(argc, argv, "channel");
    if (channel == nullptr) return fail("--channel is required");
    Opened o;
    if (open_task_channel(channel, &o) != 0) return 1;
    const int capacity = zmcli_txtask_capacity(o.handle);
    ZM_TxTaskTypeDef table[ZM_MAX_TASKS];
    std::memset(table, 0, sizeof table);
    const uint32_t st = ZM_GetTxTasks(o.handle, table, capacity);
    // The channel is closed before the status is checked, so the handle is released on both paths.
    // Output is built from the local copy.
    ZM_Close(o.handle);
    if (st != ZM_ERROR_OK) return fail("ZM_GetTxTasks failed: %s", zmcli_status_to_string(st));

    std::string out;
    const ZMCLI_OutputFormat format = g_config.format;
    // JSON opens the array here, and a comma is added before every entry after the first, based on
    // count. CSV starts with its header row.
    if (format == ZMCLI_FORMAT_JSON) zmcli_appendf(out, "{\"status\":\"ok\",\"channel\":%d,\"tasks\":[", o.channel);
    if (format == ZMCLI_FORMAT_CSV) out += "taskid,type,cycle,delay,nrounds,id,flags,length\n";
    int count = 0;
    for (int i = 0; i < capacity; i++) {
        const ZM_TxTaskTypeDef& t = table[i];
        if (!zmcli_task_in_use(t)) continue;
        const uint8_t flags = t.raw[ZMCLI_TASK_OFF_FLAGS];
        const uint32_t id = ZM_CanIdDecode(get32(t.raw + ZMCLI_TASK_OFF_ID), (flags & ZMCLI_FRAME_IDE) != 0);
        // The top bit of the length byte is masked off. Payload printing is additionally capped at
        // 64 bytes.
        const int length = t.raw[ZMCLI_TASK_OFF_LENGTH] & 0x7F;
        const char* name = zmcli_task_type_name(t.raw[ZMCLI_TASK_OFF_TYPE]);
        const int cycle = zmcli_task_u16(t, ZMCLI_TASK_OFF_CYCLE), delay = zmcli_task_u16(t, ZMCLI_TASK_OFF_DELAY),
                  rounds = zmcli_task_u16(t, ZMCLI_TASK_OFF_ROUNDS);
        if (format == ZMCLI_FORMAT_JSON) {
            if (count > 0) out += ',';
            zmcli_appendf(out,
                    "{\"taskid\":%d,\"type\":\"%s\",\"cycle\":%d,\"delay\":%d,\"nrounds\":%d,\"id\":\"0x%X\",\"flags\":%d,"
                    "\"length\":%d}",
                    i, name, cycle, delay, rounds, id, flags, length);
        } else if (format == ZMCLI_FORMAT_CSV) {
            zmcli_appendf(out, "%d,%s,%d,%d,%d,0x%X,%d,%d\n", i, name, cycle, delay, rounds, id, flags, length);
        } else {
            zmcli_appendf(out, "Task %d: type=%s cycle=%dms delay=%d rounds=%d id=0x%X flags=0x%02X len=%d\n", i, name, cycle,
                    delay, rounds, id, flags, length);
            if (length > 0) {
                out += "  Payload: ";
                for (int b = 0; b < length && b < 64; b++) zmcli_appendf(out, "%02X ", t.raw[ZMCLI_TASK_OFF_PAYLOAD + b]);
                out += '\n';
            }
        }
        count++;
    }
    if (format == ZMCLI_FORMAT_JSON) zmcli_appendf(out, "],\"count\":%d}\n", count);
    // This notice is text-only when no slot is in use. JSON reports count 0, and CSV shows only
    // its header.
    if (format == ZMCLI_FORMAT_TEXT && count == 0) zmcli_appendf(out, "No TX tasks on channel %d\n", o.channel);
    zmcli_emit(out);
    return 0;
}
