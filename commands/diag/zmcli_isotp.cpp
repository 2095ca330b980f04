/*
 * Runs the three standalone ISO-TP commands on a software transport. Each parses its options with
 * zmcli_isotp_parse_args, opens a CAN channel and a direct-mode link through OpenLink, and reports
 * in text, CSV or JSON. send and recv do one transfer with the parsed timeout and let OpenLink's
 * destructor close everything. ecu-sim loads up to 64 rules from a file, then loops receiving
 * requests in 2000 ms rounds and answers each with the first matching rule's response or a
 * three-byte negative response. SIGINT and SIGTERM end that loop through a flag and a link cancel,
 * both shared with the signal handler through namespace-scope atomics.
 */
#include "commands/diag/zmcli_isotp.h"
#include "base/zmcli_text.h"

#include "commands/bus/zmcli_frame_args.h"
#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"
#include "engines/isotp/zmcli_isotp_transport.h"
#include "platform/clock.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Receive buffer size for recv and ecu-sim. It is above ZMCLI_ISOTP_MAX_PAYLOAD (4095), so a full
// classic payload fits.
constexpr size_t kMaxData = 4096;
constexpr int kMaxRules = 64;
// Upper bound for --timeout in milliseconds. A larger value is refused, not clamped.
constexpr long kMaxTimeoutMs = 600000;
// Length of one ecu-sim receive round and its default --timeout. The running flag is rechecked
// each time a round returns.
constexpr int32_t kEcuRoundMs = 2000;

// Returns the value of --name, or the value of --alias when --name is absent. When both are given,
// name wins.
const char* option2(int argc, char** argv, const char* name, const char* alias) {
    const char* v = zmcli_get_option(argc, argv, name);
    return v != nullptr ? v : zmcli_get_option(argc, argv, alias);
}


// Checks that text is one whole number before the shared parser sees it. "0x7E0" passes, while
// "0x" (no digits), " 7E0" (a blank) and "0x0x7E0" (a second x) fail here. Text that passes, such
// as "2016", goes on to zmcli_parse_can_id_text, which decides the base and the range. A failure
// in either becomes the error through zmcli_fail.
int identifier(const char* option, const char* text, uint32_t* out, std::string* error) {
    // Every character must belong to the number: the shared parser would let
    // strtoul skip blanks or take a second "0x".
    const char* digits = text;
    if (text != nullptr && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) digits = text + 2;
    bool whole = text != nullptr && digits[0] != '\0';
    for (const char* p = digits; whole && *p != '\0'; p++)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) whole = false;
    if (!whole || zmcli_parse_can_id_text(text, option, out) != 0)
        return zmcli_fail(error, "Invalid %s '%s': expected a CAN identifier 0x0-0x1FFFFFFF (0x prefix for hex)", option,
                      text != nullptr ? text : "");
    return 0;
}

// Channel and direct-mode link together; the destructor closes both.
struct OpenLink {
    ZM_ChannelHandle channel = nullptr;
    ZMCLI_IsotpLink link{};
    // Set only once the link has opened. The destructor closes the link only when this is set, and
    // ecu-sim clears it after its own close so the link is not closed twice.
    bool link_open = false;

    // Opens the channel in normal mode with 120-ohm termination, builds the ISO-TP config for the
    // given mode and identifiers, applies FD and padding, then opens the link. If the link fails,
    // the channel is closed and nulled here so the destructor has nothing left to do. On success
    // both stay open until the destructor or an explicit close.
    bool open(const ZMCLI_IsotpArgs& a, int mode, const char* cursor_name) {
        ZM_ChannelInfoTypeDef info;
        channel = zmcli_open_can_channel_ex(a.channel, nullptr, ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &info);
        if (channel == nullptr) {
            zmcli_print_error("Failed to open channel %s", a.channel);
            return false;
        }
        ZM_IsotpConfigTypeDef cfg;
        zmcli_isotp_build_config(&cfg, mode, a.reqid, a.respid, a.fd ? 1 : 0);
        // padding_enabled follows --padding. padding_byte is copied either way and keeps the args
        // default 0xCC when --padding is not given.
        cfg.padding_enabled = a.padding ? 1 : 0;
        cfg.padding_byte = a.padding_byte;
        if (zmcli_isotp_link_open(&link, channel, -1, &cfg, cursor_name) != 0) {
            ZM_Close(channel);
            channel = nullptr;
            zmcli_print_error("Failed to initialize software ISO-TP transport");
            return false;
        }
        link_open = true;
        return true;
    }
    ~OpenLink() {
        if (link_open) zmcli_isotp_link_close(&link);
        if (channel != nullptr) ZM_Close(channel);
    }
};

// Writes the bytes as contiguous uppercase hex with no separators or newline: {0x22, 0xF1} gives
// "22F1".
void print_hex(FILE* out, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; i++) std::fprintf(out, "%02X", data[i]);
}

// ---- ecu-sim stop ------------------------------------------------------------

std::atomic<int> g_ecu_sim_running{1};
// The link the signal handler may cancel. It is set only while ecu-sim's loop runs and is cleared
// before that link closes, so a late signal finds nullptr.
std::atomic<ZMCLI_IsotpLink*> g_ecu_sim_link{nullptr};

// Signal handler for SIGINT and SIGTERM during ecu-sim. It clears the running flag so the loop
// ends after the current receive, and it cancels that receive through the published link. It
// touches only the two atomics.
extern "C" void ecu_sim_stop(int) {
    g_ecu_sim_running.store(0);
    // Ends the receive in progress at once instead of after its round.
    ZMCLI_IsotpLink* l = g_ecu_sim_link.load();
    if (l != nullptr) zmcli_isotp_link_cancel(l);
}

} // namespace

// Wraps identifier but prints the message itself instead of returning it. Returns 0 on success, or
// -1 after printing.
int zmcli_isotp_parse_identifier(const char* option, const char* text, uint32_t* out) {
    std::string why;
    if (identifier(option, text, out, &why) == 0) return 0;
    zmcli_print_error("%s", why.c_str());
    return -1;
}

// Resets *a to its defaults first, so options that are not given keep the struct's values (reqid
// 0x7E0, respid 0x7E8, padding byte 0xCC). Options are checked in a fixed order and the first
// failure returns before any channel is touched. The per-command parts run only for their command:
// --data for send, and --responses and --count for ecu-sim.
int zmcli_isotp_parse_args(int command, int argc, char** argv, bool require_ids, ZMCLI_IsotpArgs* a,
                           std::string* error) {
    *a = ZMCLI_IsotpArgs{};
    a->channel = zmcli_get_option(argc, argv, "channel");
    // With require_ids false, a missing --channel passes and a->channel stays nullptr.
    if (a->channel == nullptr && require_ids) return zmcli_fail(error, "--channel is required");
    const char* req = option2(argc, argv, "reqid", "req-id");
    if (req == nullptr && require_ids) return zmcli_fail(error, "--reqid is required");
    const char* resp = option2(argc, argv, "respid", "resp-id");
    if (resp == nullptr && require_ids) return zmcli_fail(error, "--respid is required");
    // Identifiers are parsed only when given. With require_ids false, a missing one keeps its
    // default.
    if (req != nullptr && identifier("--reqid", req, &a->reqid, error) != 0) return -1;
    if (resp != nullptr && identifier("--respid", resp, &a->respid, error) != 0) return -1;
    // The flag words of the message commands; only fdf matters here.
    const char* flags = zmcli_get_option(argc, argv, "flags");
    if (flags != nullptr) {
        uint32_t bits = 0;
        std::string bad;
        if (zmcli_parse_flags(flags, &bits, &bad) != 0)
            return zmcli_fail(error, "unknown --flags word '%s' (ide, rtr, brs, fdf, esi joined by +)", bad.c_str());
        // Only the fdf bit is kept. Any other accepted flag word has no effect here.
        a->fd = (bits & ZMCLI_FRAME_FDF) != 0;
    }
    const char* pad = zmcli_get_option(argc, argv, "padding");
    if (pad != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(pad, &end, 0);
        // strtol with base 0 reads 0x as hex, a leading 0 as octal and anything else as decimal.
        // It would also skip blanks and accept a sign, so those are refused first and "-1" or "
        // 0x10" cannot pass. For example, "0xCC" gives 204, which is stored as the padding byte.
        if (pad[0] == '\0' || pad[0] == '-' || pad[0] == '+' || std::isspace(static_cast<unsigned char>(pad[0])) ||
            errno != 0 || *end != '\0' || v < 0 || v > 0xFF)
            return zmcli_fail(error, "Invalid --padding '%s': expected a byte value 0-0xFF", pad);
        a->padding = true;
        a->padding_byte = static_cast<uint8_t>(v);
    }
    if (command == ZMCLI_ISOTP_CMD_SEND) {
        const char* data = zmcli_get_option(argc, argv, "data");
        if (data == nullptr) return zmcli_fail(error, "--data is required");
        // The payload tokens of the message commands, counted in full before
        // anything is opened or sent.
        std::string bad;
        // The first pass, with a null buffer, only counts bytes. This lets the length be checked
        // against 4095 before the vector is sized, and the second call then fills exactly n bytes.
        const int n = zmcli_parse_data(data, nullptr, 0, &bad);
        if (n < 0) return zmcli_fail(error, "Failed to parse data hex bytes: %s (invalid byte '%s')", data, bad.c_str());
        if (n == 0) return zmcli_fail(error, "Failed to parse data hex bytes: %s", data);
        if (n > ZMCLI_ISOTP_MAX_PAYLOAD)
            return zmcli_fail(error, "--data has %d bytes; ISO-TP carries at most %d", n, ZMCLI_ISOTP_MAX_PAYLOAD);
        a->data.resize(static_cast<size_t>(n));
        zmcli_parse_data(data, a->data.data(), n, nullptr);
    }
    if (command == ZMCLI_ISOTP_CMD_ECU_SIM) {
        a->responses = zmcli_get_option(argc, argv, "responses");
        if (a->responses == nullptr) return zmcli_fail(error, "--responses=<file> is required");
        const char* count_text = zmcli_get_option(argc, argv, "count");
        if (count_text != nullptr) {
            char* end = nullptr;
            errno = 0;
            // Base 10 only. Values below 1, including negatives, pass this check, and ecu-sim
            // treats any count below 1 as no limit.
            a->count = std::strtol(count_text, &end, 10);
            if (count_text[0] == '\0' || errno != 0 || *end != '\0' || a->count > 0x7FFFFFFF)
                return zmcli_fail(error, "Invalid --count '%s': expected a whole number (0 = no limit)", count_text);
        }
    }
    // The default is 2000 ms for ecu-sim, where it bounds each answer's send, and 5000 ms for send
    // and recv.
    a->timeout = command == ZMCLI_ISOTP_CMD_ECU_SIM ? kEcuRoundMs : 5000;
    const char* timeout = zmcli_get_option(argc, argv, "timeout");
    if (timeout != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(timeout, &end, 10);
        // Accepts 1 to 600000 ms: "0" and "700000" are refused, while "250" sets 250.
        if (timeout[0] == '\0' || errno != 0 || *end != '\0' || v < 1 || v > kMaxTimeoutMs)
            return zmcli_fail(error, "Invalid --timeout '%s': expected milliseconds 1-%ld", timeout, kMaxTimeoutMs);
        a->timeout = v;
    }
    return 0;
}

// Returns how many rules were stored, at most capacity, and reads no lines after that. Blank
// lines, lines starting with # after any blanks, and lines without two words are skipped. number
// still counts skipped lines, so warnings name the real file line. A request word of * makes a
// wildcard rule with no request bytes.
int zmcli_isotp_load_rules(const char* path, ZMCLI_IsotpRule* rules, int capacity, std::string* error) {
    // Opened without waiting for a FIFO's writer and checked before a byte is
    // read: a FIFO, a device or a directory never yields a rules file.
    const int fd = path != nullptr ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) return zmcli_fail(error, "Cannot open responses file: %s", path != nullptr ? path : "");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return zmcli_fail(error, "Cannot open responses file: %s", path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return zmcli_fail(error, "Cannot open responses file: %s (%s)", path,
                      S_ISDIR(st.st_mode) ? "a directory" : "not a regular file");
    }
    // fdopen takes over fd, so from here fclose closes it.
    FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        return zmcli_fail(error, "Cannot open responses file: %s", path);
    }
    int n = 0, number = 0;
    char line[1026];
    while (n < capacity && std::fgets(line, sizeof line, f) != nullptr) {
        number++;
        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0' || *p == '\n' || *p == '\r' || *p == '#') continue;
        // Each buffer holds 257 characters plus the terminator, one more than the 255 allowed, so
        // an over-long word is detected instead of fitting exactly.
        char req[258], resp[258];
        if (std::sscanf(p, "%257s %257s", req, resp) != 2) continue;
        // A cut word would become a different request or response.
        if (std::strlen(req) > 255 || std::strlen(resp) > 255) {
            zmcli_print_warning("%s line %d ignored: a word is longer than 255 characters", path, number);
            continue;
        }
        ZMCLI_IsotpRule& r = rules[n];
        r = ZMCLI_IsotpRule{};
        r.wildcard = std::strcmp(req, "*") == 0;
        // Hex is parsed into fixed buffers of 64 request bytes and 256 response bytes, with the
        // lengths that zmcli_parse_hex_bytes returns.
        if (!r.wildcard) r.request_length = zmcli_parse_hex_bytes(req, r.request, sizeof r.request);
        r.response_length = zmcli_parse_hex_bytes(resp, r.response, sizeof r.response);
        n++;
    }
    std::fclose(f);
    return n;
}

// Scans in file order, so a wildcard placed before a specific rule shadows it. An exact rule
// matches only a non-empty request with the same length and bytes, so an empty request can match
// only a wildcard.
const ZMCLI_IsotpRule* zmcli_isotp_match_rule(const ZMCLI_IsotpRule* rules, int count, const uint8_t* request,
                                              size_t length) {
    for (int i = 0; i < count; i++) {
        const ZMCLI_IsotpRule& r = rules[i];
        if (r.wildcard) return &r;
        if (static_cast<size_t>(r.request_length) == length && length > 0 &&
            std::memcmp(r.request, request, length) == 0)
            return &r;
    }
    return nullptr;
}

// Sends one payload in tester mode: the options are parsed with identifiers required, the link
// opens, and one send runs with the parsed timeout. JSON output adds the link's frame counters.
// OpenLink closes the link and the channel on every return.
int zmcli_isotp_send(int argc, char** argv) {
    ZMCLI_IsotpArgs a;
    std::string why;
    if (zmcli_isotp_parse_args(ZMCLI_ISOTP_CMD_SEND, argc, argv, true, &a, &why) != 0) {
        zmcli_print_error("%s", why.c_str());
        return 1;
    }
    const int n = static_cast<int>(a.data.size());
    const long timeout = a.timeout;

    OpenLink ol;
    if (!ol.open(a, ZM_ISOTP_MODE_TESTER, "standalone-isotp-send")) return 1;
    const ZM_StatusTypeDef st = zmcli_isotp_link_send(&ol.link, a.data.data(), static_cast<size_t>(n),
                                                      static_cast<int32_t>(timeout));
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("ISOTP send failed: %s (%s)", zmcli_status_to_string(st), zmcli_isotp_link_error(&ol.link));
        return 1;
    }
    if (zmcli_format_is_json()) {
        std::fputs("{\"status\":\"ok\",\"channel\":\"", stdout);
        zmcli_print_json_string(a.channel);
        std::printf("\",\"reqid\":\"0x%X\",\"respid\":\"0x%X\",\"bytes\":%d,\"transport\":\"software\","
                    "\"tx_frames\":%u,\"rx_frames\":%u,\"flow_control_visible\":true}\n",
                    a.reqid, a.respid, n, ol.link.stats.tx_frames, ol.link.stats.rx_frames);
    } else {
        std::printf("ISOTP sent %d bytes on channel %s (req=0x%X resp=0x%X)\n", n, a.channel, a.reqid, a.respid);
    }
    return 0;
}

// Receives one payload in tester mode into a 4096-byte buffer. len goes in as the capacity and
// comes back as the received length.
int zmcli_isotp_recv(int argc, char** argv) {
    ZMCLI_IsotpArgs a;
    std::string why;
    if (zmcli_isotp_parse_args(ZMCLI_ISOTP_CMD_RECV, argc, argv, true, &a, &why) != 0) {
        zmcli_print_error("%s", why.c_str());
        return 1;
    }
    const long timeout = a.timeout;

    OpenLink ol;
    if (!ol.open(a, ZM_ISOTP_MODE_TESTER, "standalone-isotp-recv")) return 1;
    uint8_t buf[kMaxData];
    size_t len = sizeof buf;
    const ZM_StatusTypeDef st = zmcli_isotp_link_receive(&ol.link, buf, &len, static_cast<int32_t>(timeout));
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("ISOTP recv failed: %s (%s)", zmcli_status_to_string(st), zmcli_isotp_link_error(&ol.link));
        return 1;
    }
    const unsigned n = static_cast<unsigned>(len);
    if (zmcli_format_is_json()) {
        std::fputs("{\"status\":\"ok\",\"channel\":\"", stdout);
        zmcli_print_json_string(a.channel);
        std::printf("\",\"respid\":\"0x%X\",\"bytes\":%u,\"transport\":\"software\",\"tx_frames\":%u,"
                    "\"rx_frames\":%u,\"flow_control_visible\":true,\"data\":\"",
                    a.respid, n, ol.link.stats.tx_frames, ol.link.stats.rx_frames);
        print_hex(stdout, buf, len);
        std::fputs("\"}\n", stdout);
    } else if (g_config.format == ZMCLI_FORMAT_CSV) {
        std::printf("bytes,data\n%u,", n);
        for (size_t i = 0; i < len; i++) std::printf(i == 0 ? "%02X" : " %02X", buf[i]);
        std::fputs("\n", stdout);
    } else {
        // Text output breaks the hex dump after every 16 bytes onto an indented new line.
        std::printf("ISOTP received %u bytes on channel %s (resp=0x%X):\n  ", n, a.channel, a.respid);
        for (size_t i = 0; i < len; i++) {
            std::printf("%02X ", buf[i]);
            if ((i + 1) % 16 == 0) std::fputs("\n  ", stdout);
        }
        std::fputs("\n", stdout);
    }
    return 0;
}

// Runs the simulated ECU until a signal arrives or --count exchanges are done. Rules load before
// anything opens, so a bad or empty rules file fails without touching the bus. Every request
// received counts as an exchange, whether answered or not. Rounds that time out or fail do not
// count.
int zmcli_isotp_ecu_sim(int argc, char** argv) {
    ZMCLI_IsotpArgs a;
    std::string why;
    if (zmcli_isotp_parse_args(ZMCLI_ISOTP_CMD_ECU_SIM, argc, argv, true, &a, &why) != 0) {
        zmcli_print_error("%s", why.c_str());
        return 1;
    }
    const long count = a.count;
    // The raw text is read again only to print the limit as given. It is non-null whenever count
    // is 1 or more.
    const char* count_text = zmcli_get_option(argc, argv, "count");
    const long timeout = a.timeout;
    std::vector<ZMCLI_IsotpRule> rules(kMaxRules);
    const int nrules = zmcli_isotp_load_rules(a.responses, rules.data(), kMaxRules, &why);
    if (nrules < 0) {
        zmcli_print_error("%s", why.c_str());
        return 1;
    }
    if (nrules == 0) {
        zmcli_print_error("No response rules loaded");
        return 1;
    }

    OpenLink ol;
    if (!ol.open(a, ZM_ISOTP_MODE_ECU, "standalone-isotp-ecu-sim")) return 1;
    // The flag and the link are published before the handlers are installed, so a signal that
    // arrives at once finds a link to cancel.
    g_ecu_sim_running.store(1);
    g_ecu_sim_link.store(&ol.link);
    void (*old_int)(int) = std::signal(SIGINT, ecu_sim_stop);
    void (*old_term)(int) = std::signal(SIGTERM, ecu_sim_stop);

    std::fprintf(stderr, "ECU-SIM: listening on ch%s reqid=0x%X respid=0x%X (%d rules, max=%s)\n", a.channel, a.reqid,
                 a.respid, nrules, count < 1 ? "infinite" : count_text);
    std::fflush(stderr);
    // READY goes to stdout after the listening line on stderr, and both are flushed, so a process
    // reading this output sees it as soon as requests can be taken.
    std::fputs("READY\n", stdout);
    std::fflush(stdout);

    long exchanges = 0;
    std::vector<uint8_t> buf(kMaxData);
    while (g_ecu_sim_running.load() != 0 && (count < 1 || exchanges < count)) {
        size_t len = buf.size();
        // Each round waits at most 2000 ms whatever --timeout says. --timeout applies only to the
        // answers sent.
        const ZM_StatusTypeDef st = zmcli_isotp_link_receive(&ol.link, buf.data(), &len, kEcuRoundMs);
        if (st != ZM_ERROR_OK) {
            // A broken channel fails at once: do not spin on it.
            if (ol.link.last_status == ZMCLI_ISOTP_IO_ERROR) zm::platform::sleep_ms(100);
            continue;
        }
        const ZMCLI_IsotpRule* rule = zmcli_isotp_match_rule(rules.data(), nrules, buf.data(), len);
        if (rule != nullptr) {
            // The exchange is logged only when the answer was sent. A failed send prints nothing
            // but is still counted.
            if (zmcli_isotp_link_send(&ol.link, rule->response, static_cast<size_t>(rule->response_length),
                                      static_cast<int32_t>(timeout)) == ZM_ERROR_OK) {
                std::fputs("ECU-SIM: ", stderr);
                print_hex(stderr, buf.data(), len);
                std::fputs(" -> ", stderr);
                print_hex(stderr, rule->response, static_cast<size_t>(rule->response_length));
                std::fputs("\n", stderr);
            }
        } else {
            // When no rule matches, the answer is 0x7F, the request's first byte, then 0x11.
            const uint8_t nrc[3] = {0x7F, buf[0], 0x11};
            zmcli_isotp_link_send(&ol.link, nrc, sizeof nrc, static_cast<int32_t>(timeout));
            std::fprintf(stderr, "ECU-SIM: no rule for %d-byte request (SID=0x%02X), sent NRC\n", static_cast<int>(len),
                         buf[0]);
        }
        std::fflush(stderr);
        exchanges++;
    }

    // Teardown runs in this order: handlers restored, shared link cleared, then the link closed,
    // so no signal can cancel a closed link. The fields are reset by hand so OpenLink's destructor
    // does not close them a second time.
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    g_ecu_sim_link.store(nullptr);
    zmcli_isotp_link_close(&ol.link);
    ol.link_open = false;
    ZM_Close(ol.channel);
    ol.channel = nullptr;
    std::fprintf(stderr, "ECU-SIM: stopped after %ld exchanges\n", exchanges);
    return 0;
}
