/*
 * Turns CAN frame option texts into checked values for one CAN frame. Small parsers handle the
 * identifier, the hex payload, flag words, whole decimals, time and count limits, and signal
 * assignments. zmcli_frame_encode_signals can fill the payload, identifier and flags from a DBC
 * message instead of raw --data. zmcli_can_frame_build runs last: it takes the parsed values in a
 * ZMCLI_CanFrameRequest, settles any conflicts between them, and writes the ZM_CanMessageTypeDef.
 * Each parser reports its refusal through zmcli_fail into *error, so callers only pass the text
 * on.
 */
#include "commands/bus/zmcli_frame_args.h"
#include "base/zmcli_text.h"

#include "commands/bus/zmcli_selector.h"
#include "engines/db/zmcli_dbc_codec.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {


// Value of one hex digit in either case, or -1, which zmcli_parse_data uses to reject a token.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters that split payload tokens, so "01 02", "01,02", "01-02" and "01:02" all give the same
// two bytes.
bool separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '-' || c == ':';
}

} // namespace

// Returns the identifier as a long so that -1 can mark a failure without clashing with any valid
// 29-bit value.
long zmcli_parse_message_id(const char* text) {
    uint32_t v = 0;
    if (zmcli_parse_can_id_text(text, "--message", &v) != 0) return -1;
    return static_cast<long>(v);
}

// Splits the text into tokens and checks each one. Example: "1 02 a0b1" gives 01, 02, A0, B1, so 4
// bytes. "012" fails because a run longer than two digits must have an even length. A null or
// empty text returns 0, which callers must treat as "no bytes".
int zmcli_parse_data(const char* text, uint8_t* out, int capacity, std::string* bad) {
    if (text == nullptr) return 0;
    int n = 0;
    const char* p = text;
    while (*p != '\0') {
        while (*p != '\0' && separator(*p)) p++;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !separator(*p)) p++;
        const std::size_t len = static_cast<std::size_t>(p - start);
        bool hex = true;
        for (std::size_t i = 0; i < len; i++)
            if (hexval(start[i]) < 0) hex = false;
        // Any non-hex character fails the whole token. The token is copied into *bad so the
        // message can name it.
        if (!hex || (len > 2 && len % 2 != 0)) {
            if (bad != nullptr) bad->assign(start, len);
            return -1;
        }
        if (len <= 2) {
            const int v = len == 1 ? hexval(start[0]) : hexval(start[0]) * 16 + hexval(start[1]);
            // Bytes past capacity are still counted, so the caller can see the real size and
            // refuse it; they are just not stored.
            if (n < capacity) out[n] = static_cast<uint8_t>(v);
            n++;
        } else {
            for (std::size_t i = 0; i < len; i += 2) {
                if (n < capacity) out[n] = static_cast<uint8_t>(hexval(start[i]) * 16 + hexval(start[i + 1]));
                n++;
            }
        }
    }
    return n;
}

// Walks the text in pieces split at '+'. Example: "ide+brs" sets IDE|BRS. An empty or null text
// yields 0 and succeeds. An unknown word stops the parse, leaving *flags untouched.
int zmcli_parse_flags(const char* text, uint32_t* flags, std::string* bad) {
    uint32_t bits = 0;
    std::string all(text != nullptr ? text : "");
    std::size_t pos = 0;
    while (pos <= all.size()) {
        std::size_t plus = all.find('+', pos);
        std::string word = all.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        // Moving past the end (size + 1) ends the loop after the last piece, including the empty
        // piece after a trailing '+'.
        pos = plus == std::string::npos ? all.size() + 1 : plus + 1;
        if (word.empty()) continue;  // "ide+" or "+" alone name nothing more
        if (word == "ide") bits |= ZMCLI_FRAME_IDE;
        else if (word == "rtr") bits |= ZMCLI_FRAME_RTR;
        else if (word == "brs") bits |= ZMCLI_FRAME_BRS;
        else if (word == "fdf") bits |= ZMCLI_FRAME_FDF;
        else if (word == "esi") bits |= ZMCLI_FRAME_ESI;
        else {
            if (bad != nullptr) *bad = word;
            return -1;
        }
    }
    if (flags != nullptr) *flags = bits;
    return 0;
}

int zmcli_frame_parse_payload(const char* text, uint8_t out[64], int* length, std::string* error) {
    std::string bad;
    // Uses capacity 64 and relies on the returned count still counting bytes past 64, so the n >
    // 64 branch can report the true count, e.g. 70.
    const int n = zmcli_parse_data(text, out, 64, &bad);
    if (n < 0) return zmcli_fail(error, "Failed to parse data hex bytes: %s (invalid byte '%s')", text, bad.c_str());
    if (n == 0) return zmcli_fail(error, "Failed to parse data hex bytes: %s", text != nullptr ? text : "");
    if (n > 64) return zmcli_fail(error, "--data has %d bytes; a frame carries at most 64", n);
    *length = n;
    return 0;
}

int zmcli_frame_parse_id(const char* text, uint32_t* id, std::string* error) {
    const long v = zmcli_parse_message_id(text);
    if (v < 0) return zmcli_fail(error, "Invalid message ID: %s", text != nullptr ? text : "");
    *id = static_cast<uint32_t>(v);
    return 0;
}

int zmcli_frame_parse_decimal(const char* option, const char* text, long* out, std::string* error) {
    char* end = nullptr;
    errno = 0;
    // strtol itself accepts a sign and leading whitespace. The checks below add: no empty text, no
    // overflow (errno), at least one digit, and nothing left over.
    const long v = text != nullptr ? std::strtol(text, &end, 10) : 0;
    if (text == nullptr || text[0] == '\0' || errno != 0 || end == text || *end != '\0')
        return zmcli_fail(error, "Invalid --%s value: %s", option, text != nullptr ? text : "");
    *out = v;
    return 0;
}

int zmcli_frame_check_time(const char* option, long value, std::string* error) {
    if (value < 0 || value > ZMCLI_FRAME_MAX_TIME_MS)
        return zmcli_fail(error, "--%s must be in range 0..%ld ms", option, ZMCLI_FRAME_MAX_TIME_MS);
    return 0;
}

int zmcli_frame_check_dlc_covers(long dlc, int length, std::string* error) {
    // A DLC outside 0..15 passes here; zmcli_can_frame_build refuses it separately. Within range,
    // the payload may not be longer than the table's byte count for that DLC.
    if (dlc >= 0 && dlc <= 15 && length > ZM_DLC_LENGTHS[dlc])
        return zmcli_fail(error, "--dlc=%ld carries %d byte(s) but --data has %d", dlc, ZM_DLC_LENGTHS[dlc], length);
    return 0;
}

int zmcli_recv_parse_limits(const char* count_text, const char* duration_text, long* count, long* duration,
                            std::string* error) {
    if (count_text != nullptr) {
        long v = 0;
        // On a parse failure or a negative value, the error is written again with the
        // option-specific text, so the caller sees that message.
        if (zmcli_frame_parse_decimal("count", count_text, &v, error) != 0 || v < 0)
            return zmcli_fail(error, "Invalid --count value: %s", count_text);
        *count = v;
    }
    if (duration_text != nullptr) {
        long v = 0;
        if (zmcli_frame_parse_decimal("duration", duration_text, &v, error) != 0 || v < 0 ||
            v > ZMCLI_RECV_MAX_DURATION_S)
            return zmcli_fail(error, "Invalid --duration value: %s (whole seconds, 0..%ld)", duration_text,
                         ZMCLI_RECV_MAX_DURATION_S);
        *duration = v;
    }
    return 0;
}

int zmcli_frame_parse_signals(const std::vector<const char*>& texts, std::vector<std::string>* names,
                              std::vector<double>* values, std::string* error) {
    for (const char* assign : texts) {
        // Assignments after the 32nd are dropped without an error.
        if (names->size() >= static_cast<std::size_t>(ZMCLI_FRAME_MAX_SIGNALS)) break;
        // name=value, or name:value when the text holds no "=".
        const char* eq = std::strchr(assign, '=');
        if (eq == nullptr) eq = std::strchr(assign, ':');
        char* end = nullptr;
        const double v = eq != nullptr ? std::strtod(eq + 1, &end) : 0;
        // Refuses a missing separator, an empty name ("=5"), no number ("speed="), and trailing
        // text after the number. '=' is searched first, so "a:b=1" has the name "a:b".
        if (eq == nullptr || eq == assign || end == eq + 1 || *end != '\0')
            return zmcli_fail(error, "Invalid --signal assignment: %s (expected name=value or name:value)", assign);
        // Names longer than 127 characters are cut to 127.
        const std::size_t n = static_cast<std::size_t>(eq - assign) > 127 ? 127 : static_cast<std::size_t>(eq - assign);
        names->emplace_back(assign, n);
        values->push_back(v);
    }
    return 0;
}

int zmcli_frame_encode_signals(const char* message, const char* database, const std::vector<std::string>& names,
                               const std::vector<double>& values, uint8_t payload[64], int* length, uint32_t* id,
                               uint32_t* flags, std::string* error) {
    std::vector<const char*> name_ptrs;
    for (const auto& n : names) name_ptrs.push_back(n.c_str());
    const int count = static_cast<int>(names.size());
    int len = 0;
    // The codec's own reason goes out with the refusal: "not found", a FIFO,
    // a value out of range are different mistakes.
    char reason[256] = "";
    int rc = zmcli_dbc_encode_to_buf_ex(message, database, count, name_ptrs.data(), values.data(), payload, &len, id,
                                        flags, reason, sizeof reason);
    // If the codec rejects the message text and it parses as a CAN identifier, the encode is
    // retried once with the identifier written as "0x%X". Example: "256" is retried as "0x100".
    if (rc == ZMCLI_DBC_ERR_MESSAGE) {
        uint32_t numeric = 0;
        if (zmcli_parse_can_id_text(message, "--message", &numeric) == 0) {
            char idtext[16];
            std::snprintf(idtext, sizeof idtext, "0x%X", numeric);
            rc = zmcli_dbc_encode_to_buf_ex(idtext, database, count, name_ptrs.data(), values.data(), payload, &len,
                                            id, flags, reason, sizeof reason);
        }
    }
    if (rc != ZMCLI_DBC_OK) {
        if (reason[0] == '\0') return zmcli_fail(error, "Failed to encode signals for message: %s", message);
        return zmcli_fail(error, "Failed to encode signals for message: %s: %s", message, reason);
    }
    *length = len < 0 ? 0 : (len > 64 ? 64 : len);
    return 0;
}

int zmcli_can_frame_build(const ZMCLI_CanFrameRequest& a, ZM_CanMessageTypeDef* msg, std::string* error) {
    bool rtr = false;
    // A null type or "data" gives a data frame, "remote" gives an RTR frame, and anything else is
    // refused.
    if (a.type != nullptr && std::strcmp(a.type, "data") != 0) {
        if (std::strcmp(a.type, "remote") != 0) return zmcli_fail(error, "CAN --type must be data or remote");
        rtr = true;
    }
    // Checked here and again after the flag words, because "rtr" in --flags can also make the
    // frame remote.
    if (rtr && a.length > 0) return zmcli_fail(error, "CAN remote frames cannot include --data");
    if (a.dlc_given && (a.dlc < 0 || a.dlc > 15)) return zmcli_fail(error, "CAN --dlc must be in range 0..15");

    bool ide = false, brs = false, fdf = false;
    // An explicit --flags text replaces the encoder's flags entirely. The encoder's flags are used
    // only when no --flags was given; they never set RTR.
    if (a.flags != nullptr) {
        uint32_t bits = 0;
        std::string bad;
        if (zmcli_parse_flags(a.flags, &bits, &bad) != 0)
            return zmcli_fail(error, "unknown --flags word '%s' (ide, rtr, brs, fdf, esi joined by +)", bad.c_str());
        ide = bits & ZMCLI_FRAME_IDE;
        rtr = rtr || (bits & ZMCLI_FRAME_RTR);
        brs = bits & ZMCLI_FRAME_BRS;
        fdf = bits & ZMCLI_FRAME_FDF;
        if (rtr && a.length > 0) return zmcli_fail(error, "CAN remote frames cannot include --data");
    } else if (a.have_encoder_flags) {
        ide = (a.encoder_flags & ZMCLI_FRAME_IDE) != 0;
        fdf = (a.encoder_flags & ZMCLI_FRAME_FDF) != 0;
        brs = (a.encoder_flags & ZMCLI_FRAME_BRS) != 0;
    }
    // An identifier above 0x7FF needs the extended format. Example: 0x800 sets IDE even when the
    // user did not ask for it.
    if (!ide) ide = a.id > 0x7FF;
    // A payload over 8 bytes needs FD, so FD and bit-rate switch are turned on together. Example:
    // 12 bytes with no flags becomes an FD frame with BRS. This only happens when fdf was not set;
    // a user who set fdf without brs keeps BRS off.
    if (a.length > 8 && !fdf) fdf = brs = true;
    if (rtr && fdf) return zmcli_fail(error, "CAN remote frames cannot be CAN FD frames");
    if (brs && !fdf) return zmcli_fail(error, "CAN --flags=brs needs fdf (bit-rate switch exists only in CAN FD frames)");
    if (fdf && !a.channel_fd)
        return zmcli_fail(error,
                     "channel %s is classic CAN only: CAN FD frames (fdf, brs or more than 8 data bytes) cannot be "
                     "sent on it",
                     a.channel != nullptr ? a.channel : "");
    // A given DLC is masked to 4 bits, having been range-checked above; otherwise the DLC is
    // derived from the payload length.
    const uint8_t dlc = a.dlc_given ? static_cast<uint8_t>(a.dlc & 0x0F) : zmcli_dlc_from_length(a.length);
    std::memset(msg, 0, sizeof *msg);
    msg->ctrl.value = dlc | (ide ? ZM_CAN_CTRL_IDE : 0) | (rtr ? ZM_CAN_CTRL_RTR : 0) | (brs ? ZM_CAN_CTRL_BRS : 0) |
                      (fdf ? ZM_CAN_CTRL_FDF : 0);
    msg->id.value = ZM_CanIdEncode(a.id, ide);
    // Copies the full 64 bytes, so a.payload must point to 64 readable bytes whatever the length
    // is.
    std::memcpy(msg->payload, a.payload, sizeof msg->payload);
    return 0;
}
