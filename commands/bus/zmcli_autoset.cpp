/*
 * Runs CAN bit-rate and termination detection on one selected channel and reports the result.
 * zmcli_channel_autoset_command first checks every option and writes them into a zero-filled
 * ZM_AutosetConfigTypeDef, all before touching hardware. It then refuses to run while the daemon
 * answers, enumerates the channels, resolves the selected one and checks that it is a physical CAN
 * port. ZM_AutosetEx is given on_probe and a Context; each candidate it reports updates the
 * Context's counters and may be streamed as JSONL or verbose text. The Context then supplies the
 * candidate count, strongest evidence and timeout flag to the final JSON, CSV or text report.
 */
#include "commands/bus/zmcli_autoset.h"
#include "base/zmcli_daemon_link.h"

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "platform/clock.h"
#include "zmapi/zmapi.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A decimal integer that is the whole text, within [lo, hi].
bool whole_decimal(const char* text, long lo, long hi, long* out) {
    // Null and empty text are rejected before strtol, which would otherwise return 0 for them.
    if (text == nullptr || *text == '\0') return false;
    // The digit-only scan rejects signs, spaces and prefixes that strtol would quietly accept,
    // such as " 5" or "+5".
    for (const char* p = text; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // errno is cleared so that a range error from a very long digit string, above LONG_MAX, counts
    // as a failure instead of a clamped value.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The range check comes after the full parse: "60001" with hi 60000 fails and leaves *out
    // untouched.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// 0x-prefixed or letter-bearing values are hexadecimal, the rest decimal.
bool parse_probe_id(const char* text, uint32_t* id, bool* decimal) {
    // Signs are refused here because strtoull would accept them, and a minus sign would wrap to a
    // huge unsigned value.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
    const char* digits = text;
    int base = 10;
    // Examples: "0x1A" parses the digits "1A" in base 16. "1a" has no prefix but contains a
    // letter, so it is base 16 too. "123" stays decimal 123.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        digits = text + 2;
        base = 16;
    } else {
        for (const char* p = text; *p; ++p)
            if (std::strchr("abcdefABCDEF", *p) != nullptr) base = 16;
    }
    // Requires a hex digit at the start of the digits. This rejects a bare "0x" and the leading
    // whitespace that strtoull would skip.
    if (*digits == '\0' || !std::isxdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits, &end, base);
    // The upper bound 0x1FFFFFFF is the largest 29-bit identifier. A decimal text with a stray
    // non-digit, such as "12g", leaves end on that character and fails.
    if (errno != 0 || *end != '\0' || v > 0x1FFFFFFFull) return false;
    *id = static_cast<uint32_t>(v);
    *decimal = base == 10;
    return true;
}

// Hex bytes of one or two digits, separated by whitespace , - : ; stops at
// anything else. Counts every byte but stores at most 64: a longer probe is
// refused, never cut.
int parse_probe_data(const char* text, uint8_t out[64]) {
    // n keeps counting past 64 so the caller can spot an oversized probe from the return value
    // alone.
    int n = 0;
    const char* p = text;
    while (*p) {
        // Separators are skipped anywhere, even in runs or at the start, so "01-02", "01 , 02" and
        // ":01" all give the same bytes.
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == ',' || *p == '-' || *p == ':') {
            ++p;
            continue;
        }
        // Parsing ends at the first other character and returns the count so far, so text after
        // valid bytes does not change the result.
        if (!std::isxdigit(static_cast<unsigned char>(*p))) break;
        unsigned v = 0;
        int digits = 0;
        // At most two digits form one byte, so an unseparated run splits into pairs: "abc" gives
        // 0xAB, then 0x0C.
        while (digits < 2 && std::isxdigit(static_cast<unsigned char>(*p))) {
            char c = *p++;
            v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                           : (std::tolower(c) - 'a' + 10));
            ++digits;
        }
        if (n < 64) out[n] = static_cast<uint8_t>(v);
        ++n;
    }
    return n;
}

// Maps a payload length to the CAN FD data length code. Lengths up to 8 are their own code and
// longer ones round up to the next FD size: 13 bytes gives code 10 (16 bytes), and 49 to 64 bytes
// give 15.
uint8_t dlc_for(int bytes) {
    if (bytes <= 8) return static_cast<uint8_t>(bytes);
    if (bytes <= 12) return 9;
    if (bytes <= 16) return 10;
    if (bytes <= 20) return 11;
    if (bytes <= 24) return 12;
    if (bytes <= 32) return 13;
    if (bytes <= 48) return 14;
    return 15;
}

// Turns the termination value reported by autoset into the text used in every output. Values other
// than 0, 60, 120 and 0xFFFF print as "unknown".
const char* termination_text(uint16_t t) {
    switch (t) {
    case 0: return "auto";
    case 60: return "60";
    case 120: return "120";
    case 0xFFFF: return "off";
    default: return "unknown";
    }
}

// The command and on_probe share this through the callback's user pointer. start_ms and timeout_ms
// set the soft deadline, and the counters feed the final report.
struct Context {
    int64_t start_ms = 0;
    int64_t timeout_ms = 0;
    // Incremented once per on_probe call, that is, once per reported candidate.
    int candidates = 0;
    // The highest evidence value seen across all candidates; it is reported whether or not the
    // search succeeds.
    int max_confirmations = 0;
    // Set only by on_probe. On failure it picks the "timeout" reason ahead of the mode-based ones.
    bool timed_out = false;
    bool active = false;
};

// These three choose wording by mode, so probe events and the final result name the same kind of
// evidence: acknowledged transmissions when active, received messages when passive.
const char* mode_text(const Context& c) { return c.active ? "active" : "passive"; }
const char* evidence_text(const Context& c) { return c.active ? "tx_ack" : "rx_message"; }
const char* evidence_label(const Context& c) { return c.active ? "TX-ACK" : "RX"; }

// Called once per candidate; evidence is the number of confirmations counted for it.
int32_t on_probe(const ZM_BitrateTypeDef* rate, uint16_t termination, int32_t evidence, void* user) {
    Context& c = *static_cast<Context*>(user);
    c.candidates++;
    if (evidence > c.max_confirmations) c.max_confirmations = evidence;
    // JSONL gets one flushed line per probe on stdout, so a reader sees progress live. Text mode
    // prints to stderr only with verbose, and other formats print nothing here.
    if (g_config.format == ZMCLI_FORMAT_JSONL) {
        std::printf("{\"status\":\"ok\",\"event\":\"autoset_probe\",\"nbitrate_kbps\":%u,\"dbitrate_kbps\":%u,"
                    "\"terminal_resistor\":\"%s\",\"mode\":\"%s\",\"evidence_type\":\"%s\",\"confirmations\":%d}\n",
                    rate->nbitrate, rate->dbitrate, termination_text(termination), mode_text(c), evidence_text(c),
                    evidence);
        std::fflush(stdout);
    } else if (g_config.format == ZMCLI_FORMAT_TEXT && g_config.verbose) {
        std::fprintf(stderr, "Probe %u/%u kbit/s, resistor %s ohm: %d %s confirmation(s)\n", rate->nbitrate,
                     rate->dbitrate, termination_text(termination), evidence, evidence_label(c));
    }
    // Past the soft deadline only a candidate with real evidence may go on
    // to its verification.
    if (zm::platform::monotonic_ms() - c.start_ms >= c.timeout_ms && evidence <= 2) {
        c.timed_out = true;
        return 1;
    }
    return 0;
}

} // namespace


int zmcli_channel_autoset_command(int argc, char** argv) {
    // The argc > 0 guard avoids calling zmcli_get_option with no arguments. A missing selector is
    // an error because autoset needs one concrete channel.
    const char* selector = argc > 0 ? zmcli_get_option(argc, argv, "channel") : nullptr;
    if (selector == nullptr) {
        zmcli_print_error("--channel is required (use SN/port from 'zmcli channel enumerate')");
        return 1;
    }
    ZMCLI_ChannelSpec spec;
    if (zmcli_parse_channel_spec(selector, &spec) != 0) {
        zmcli_print_error("Invalid channel specification: %s", selector);
        return 1;
    }
    // The soft deadline defaults to 10000 ms. An explicit --timeout must be 1 to 60000, or the
    // command stops.
    long timeout = 10000;
    if (const char* t = zmcli_get_option(argc, argv, "timeout"); t != nullptr && !whole_decimal(t, 1, 60000, &timeout)) {
        zmcli_print_error("--timeout must be an integer from 1 to 60000 milliseconds");
        return 1;
    }
    bool active = false;
    // "listen" is accepted as another word for passive, and giving no --mode means passive.
    if (const char* m = zmcli_get_option(argc, argv, "mode"); m != nullptr) {
        if (std::strcmp(m, "active") == 0) active = true;
        else if (std::strcmp(m, "passive") != 0 && std::strcmp(m, "listen") != 0) {
            zmcli_print_error("--mode must be passive, listen, or active");
            return 1;
        }
    }
    ZM_AutosetConfigTypeDef cfg;
    // Zero-filling leaves every option that was not given at 0, so the library sees only the
    // fields set below.
    std::memset(&cfg, 0, sizeof cfg);
    cfg.version = 1;
    cfg.mode = active ? 1 : 0;
    long v = 0;
    if (const char* c = zmcli_get_option(argc, argv, "confirmations"); c != nullptr) {
        // The range 3 to 255 fits the uint8_t field.
        if (!whole_decimal(c, 3, 255, &v)) {
            zmcli_print_error("--confirmations must be an integer from 3 to 255");
            return 1;
        }
        cfg.confirmations = static_cast<uint8_t>(v);
    }
    if (const char* o = zmcli_get_option(argc, argv, "observation"); o != nullptr) {
        if (active) {
            zmcli_print_error("--observation is only valid in passive mode");
            return 1;
        }
        if (!whole_decimal(o, 1, 65535, &v)) {
            zmcli_print_error("--observation must be an integer from 1 to 65535 milliseconds");
            return 1;
        }
        // The range 1 to 65535 fits the uint16_t field without truncation; the same holds for
        // --probe-timeout below.
        cfg.passive_time_ms = static_cast<uint16_t>(v);
    }
    const char* probe_timeout = zmcli_get_option(argc, argv, "probe-timeout");
    const char* probe_id = zmcli_get_option(argc, argv, "probe-id");
    const char* probe_data = zmcli_get_option(argc, argv, "probe-data");
    // All three probe options describe the transmitted frame, so any of them in passive mode is
    // rejected before hardware is touched.
    if (!active && (probe_timeout != nullptr || probe_id != nullptr || probe_data != nullptr)) {
        zmcli_print_error("--probe-timeout, --probe-id, and --probe-data require --mode=active");
        return 1;
    }
    if (probe_timeout != nullptr) {
        if (!whole_decimal(probe_timeout, 1, 65535, &v)) {
            zmcli_print_error("--probe-timeout must be an integer from 1 to 65535 milliseconds");
            return 1;
        }
        cfg.probe_timeout_ms = static_cast<uint16_t>(v);
    }
    if (probe_id != nullptr) {
        uint32_t id = 0;
        bool decimal = false;
        if (!parse_probe_id(probe_id, &id, &decimal)) {
            zmcli_print_error("--probe-id must be a valid 11-bit or 29-bit CAN ID");
            return 1;
        }
        // Warns when a decimal reading looks like an intended 11-bit hex ID: "100" becomes 0x64,
        // not 0x100.
        if (decimal && id < 2048)
            std::fprintf(stderr, "NOTE: --probe-id %s was read as decimal (0x%X); use a 0x prefix for hexadecimal.\n",
                         probe_id, id);
        // Any ID above 0x7FF cannot be a standard ID, so it becomes extended and the IDE control
        // bit is set.
        const bool ext = id > 0x7FF;
        cfg.probe.id.value = ZM_CanIdEncode(id, ext);
        if (ext) cfg.probe.ctrl.value |= ZM_CAN_CTRL_IDE;
    }
    if (probe_data != nullptr) {
        uint8_t bytes[64];
        int n = parse_probe_data(probe_data, bytes);
        // An n above 64 means the text held more bytes than fit. Zero means nothing parsed, as
        // with "zz".
        if (n == 0 || n > 64) {
            zmcli_print_error("--probe-data must contain 1 to 64 hexadecimal bytes");
            return 1;
        }
        // Bytes past n stay zero from the memset, so a 13-byte payload sent with length code 10
        // carries three zero pad bytes.
        std::memcpy(cfg.probe.payload, bytes, static_cast<size_t>(n));
        // Only the low four bits, the length code, are replaced, which keeps the IDE bit set above
        // for an extended ID.
        cfg.probe.ctrl.value = (cfg.probe.ctrl.value & ~0xFu) | dlc_for(n);
    }

    // The daemon keeps channels open: probing under it would fight it for them.
    if (zmcli_daemon_link_answers()) {
        zmcli_print_error("channel autoset requires exclusive hardware access; stop the daemon first");
        return 1;
    }
    // The daemon check comes before this, so enumeration and probing happen only when the daemon
    // is not answering.
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    const uint32_t est = zmcli_enumerate32(entries, &count);
    if (est != ZM_ERROR_OK) {
        zmcli_print_error("ZM_Enumerate failed: %s (0x%X)", zmcli_status_to_string(est), est);
        return 1;
    }
    const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, count, &spec);
    if (e == nullptr) {
        zmcli_print_error("Channel '%s' not found", selector);
        return 1;
    }
    // Autoset tries CAN bit rates: a LIN port or a virtual channel has none
    // to find, and probing one only runs the whole candidate list out.
    if ((e->cap & ZM_CAP_CAN) == 0) {
        zmcli_print_error("channel autoset detects CAN bit timing; %s is %s", selector,
                          (e->cap & ZM_CAP_LIN) != 0 ? "a LIN channel" : "not a CAN channel");
        return 1;
    }
    if ((e->cap & ZM_CAP_VIRTUAL) != 0) {
        zmcli_print_error("channel autoset needs a physical CAN bus; %s is a virtual channel", selector);
        return 1;
    }
    // Printed on stderr just before the search, so machine-readable stdout carries only the
    // results.
    if (active) std::fputs("NOTE: active AutoSet transmits CAN probe frames and may affect a live network.\n", stderr);

    Context ctx;
    ctx.start_ms = zm::platform::monotonic_ms();
    ctx.timeout_ms = timeout;
    ctx.active = active;
    ZM_BitrateTypeDef rate;
    std::memset(&rate, 0, sizeof rate);
    uint16_t termination = 0;
    // The whole search runs in this process. rate and termination are filled on success, and ctx
    // is updated through on_probe during the call.
    const ZM_StatusTypeDef st = ZM_AutosetEx(e, &rate, &termination, &cfg, on_probe, &ctx);

    char sn[33];
    zmcli_sn_text(e, sn);
    const unsigned port = e->port;
    std::string out;
    char buf[512];
    const bool json = zmcli_format_is_json();
    if (st != ZM_ERROR_OK) {
        // The reason is chosen in order: a channel held elsewhere comes first, then a deadline
        // stop, then the mode's own no-result reason. For example, passive mode without a timeout
        // gives "no_active_bus_detected".
        const bool held = st == ZM_ERROR_HWINUSE;
        if (json) {
            const char* reason = held ? "channel_in_use"
                                 : ctx.timed_out ? "timeout"
                                 : active        ? "no_acknowledged_candidate"
                                                 : "no_active_bus_detected";
            // The serial is escaped with zmcli_append_json_text before snprintf formats the rest
            // into buf.
            out = "{\"event\":\"autoset_result\",\"status\":\"error\",\"channel\":\"";
            zmcli_append_json_text(out, sn);
            std::snprintf(buf, sizeof buf,
                          "/%u\",\"error\":\"%s\",\"reason\":\"%s\",\"mode\":\"%s\",\"evidence_type\":\"%s\","
                          "\"candidates_tested\":%d,\"max_confirmations\":%d}\n",
                          port, zmcli_status_to_string(st), reason, mode_text(ctx), evidence_text(ctx), ctx.candidates,
                          ctx.max_confirmations);
            out += buf;
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        } else {
            const char* why = held ? " (channel in use by another program or handle)"
                              : ctx.timed_out ? " (timeout)"
                              : active        ? " (no probe received enough acknowledgements)"
                                              : " (no valid active CAN traffic detected)";
            zmcli_print_error("Autoset failed on %s/%u: %s%s", sn, port, zmcli_status_to_string(st), why);
        }
        // Every failure exits 1. The report goes to stdout for JSON and through zmcli_print_error
        // otherwise.
        return 1;
    }
    const char* res = termination_text(termination);
    if (json) {
        out = "{\"event\":\"autoset_result\",\"status\":\"ok\",\"channel\":\"";
        zmcli_append_json_text(out, sn);
        std::snprintf(buf, sizeof buf, "/%u\",\"sn\":\"", port);
        out += buf;
        zmcli_append_json_text(out, sn);
        // The last key is named by mode and repeats max_confirmations, so the same number appears
        // as max_acknowledged_probes or max_observed_messages.
        std::snprintf(buf, sizeof buf,
                      "\",\"port\":%u,\"nbitrate_kbps\":%u,\"dbitrate_kbps\":%u,\"nsamplepos\":%u,\"dsamplepos\":%u,"
                      "\"terminal_resistor\":\"%s\",\"mode\":\"%s\",\"evidence_type\":\"%s\",\"candidates_tested\":%d,"
                      "\"max_confirmations\":%d,\"%s\":%d}\n",
                      port, rate.nbitrate, rate.dbitrate, rate.nsamplepos, rate.dsamplepos, res, mode_text(ctx),
                      evidence_text(ctx), ctx.candidates, ctx.max_confirmations,
                      active ? "max_acknowledged_probes" : "max_observed_messages", ctx.max_confirmations);
        out += buf;
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        // CSV writes the header row and then the single data row.
        out = "channel,sn,port,nbitrate_kbps,dbitrate_kbps,nsamplepos,dsamplepos,terminal_resistor,mode,evidence_type,"
              "candidates_tested,max_confirmations\n";
        // The channel column is one field: the serial's quoting covers it.
        std::string chan = std::string(sn) + "/" + std::to_string(port);
        zmcli_append_csv_text(out, chan.c_str());
        out += ',';
        zmcli_append_csv_text(out, sn);
        std::snprintf(buf, sizeof buf, ",%u,%u,%u,%u,%u,%s,%s,%s,%d,%d\n", port, rate.nbitrate, rate.dbitrate,
                      rate.nsamplepos, rate.dsamplepos, res, mode_text(ctx), evidence_text(ctx), ctx.candidates,
                      ctx.max_confirmations);
        out += buf;
    } else {
        // The default text output is a two-line summary; sample positions appear only in JSON and
        // CSV.
        std::snprintf(buf, sizeof buf,
                      "Detected CAN bus on %s/%u using %s AutoSet: nominal=%u kbit/s, data=%u kbit/s, resistor=%s ohm\n"
                      "Tested %d candidate(s); maximum evidence was %d %s confirmation(s).\n",
                      sn, port, mode_text(ctx), rate.nbitrate, rate.dbitrate, res, ctx.candidates,
                      ctx.max_confirmations, evidence_label(ctx));
        out = buf;
    }
    // Every success path writes the built string once and flushes.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}
