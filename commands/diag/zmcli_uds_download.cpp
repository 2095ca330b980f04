// The state-changing standalone UDS commands: uds unlock (SecurityAccess
// with a seed/key library) and uds download (RequestDownload, TransferData,
// RequestTransferExit of a firmware image). Seed and key bytes never reach
// an output or a log.
#include "commands/diag/zmcli_seedkey.h"
#include "commands/diag/zmcli_uds.h"

#include "base/zmcli.h"
#include "engines/fwloader/zmcli_fwloader.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Large enough for any one ISO-TP message (at most 4095 bytes), so no RequestDownload,
// TransferData or TransferExit answer is cut by the buffer.
constexpr size_t kAnswerBuffer = 4096;
// The per-read timeout used when --timeout is absent; the same value is also passed to every send
// and to the seed/key library run.
constexpr int32_t kDefaultTimeoutMs = 5000;

// Automatic-base unsigned number of at most max; false on empty text, a
// sign, trailing characters or overflow.
bool parse_auto(const char* text, uint64_t max, uint64_t* out) {
    // Signs and a leading blank are refused up front because strtoull would accept them, and a
    // leading '-' would wrap to a huge value. Base 0 reads 0x.. as hex, a leading 0 as octal and
    // anything else as decimal, so "0x44" and "68" give the same byte.
    if (text == nullptr || text[0] == '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char* end = nullptr;
    // strtoull does not reset errno, so it is cleared here and ERANGE from this call alone marks
    // an overflow.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // The whole text must be consumed: "12ms" stops at 'm' and is refused, not read as 12.
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// Fills *timeout with --timeout or 5000 ms. A zero, a value above 600000 or an unclean number
// prints the range error and returns false, so callers only return 1.
bool read_timeout(int argc, char** argv, int32_t* timeout) {
    *timeout = kDefaultTimeoutMs;
    const char* t = zmcli_get_option(argc, argv, "timeout");
    if (t == nullptr) return true;
    uint64_t v = 0;
    if (!parse_auto(t, 600000, &v) || v == 0) {
        zmcli_print_error("--timeout must be 1..600000 ms");
        return false;
    }
    *timeout = static_cast<int32_t>(v);
    return true;
}

// A negative answer is 7F, the rejected service and an NRC, hence three bytes at least. A shorter
// answer starting with 7F is treated as invalid, not as an NRC.
bool is_negative(const uint8_t* a, size_t n) { return n >= 3 && a[0] == 0x7F; }

} // namespace

// ---- pure parts -----------------------------------------------------------------------

int zmcli_uds_parse_level(const char* text, uint32_t* level) {
    // Example: "0x11" and "17" both give 0x11, and unlock then sends 27 11 and 27 12. Zero is
    // refused as well as anything above 0x7D.
    uint64_t v = 0;
    // 0x7E would send the key with 7F and then 80: the suppress bit.
    if (!parse_auto(text, 0x7D, &v) || v < 1) return -1;
    *level = static_cast<uint32_t>(v);
    return 0;
}

int zmcli_uds_build_request_download(uint8_t alf, uint32_t address, uint32_t length, uint8_t* out, int capacity,
                                     char* error, size_t error_size) {
    // The low nibble of alf counts address bytes and the high nibble counts size bytes; the
    // default 0x44 means four of each.
    const int addr_bytes = alf & 0x0F, size_bytes = alf >> 4;
    if (addr_bytes < 1 || addr_bytes > 4 || size_bytes < 1 || size_bytes > 4) {
        std::snprintf(error, error_size, "invalid --alf=0x%02X: addr/size nibbles must be 1..4", alf);
        return -1;
    }
    // A four-byte field holds any uint32_t. The bytes >= 4 test also keeps the shift below 32,
    // which would be undefined. With two bytes the value must be under 0x10000.
    auto fits = [](uint32_t v, int bytes) { return bytes >= 4 || v < (1u << (8 * bytes)); };
    if (!fits(address, addr_bytes)) {
        std::snprintf(error, error_size, "address 0x%08X does not fit the %d address byte%s of --alf=0x%02X", address,
                      addr_bytes, addr_bytes == 1 ? "" : "s", alf);
        return -1;
    }
    if (!fits(length, size_bytes)) {
        std::snprintf(error, error_size, "length %u does not fit the %d size byte%s of --alf=0x%02X", length,
                      size_bytes, size_bytes == 1 ? "" : "s", alf);
        return -1;
    }
    // Service, dataFormatIdentifier and alf come before both fields, so at most 3 + 4 + 4 = 11
    // bytes. Example: alf 0x44, address 0x08000000 and length 0x10000 give 34 00 44 08 00 00 00 00
    // 01 00 00, n = 11.
    const int n = 3 + addr_bytes + size_bytes;
    if (capacity < n) {
        std::snprintf(error, error_size, "RequestDownload buffer is too small");
        return -1;
    }
    out[0] = 0x34;
    // A dataFormatIdentifier of 00 announces neither compression nor encryption.
    out[1] = 0x00;
    out[2] = alf;
    // Most significant byte first: address 0x1234 in two bytes becomes 12 34.
    for (int i = 0; i < addr_bytes; i++) out[3 + i] = static_cast<uint8_t>(address >> (8 * (addr_bytes - 1 - i)));
    for (int i = 0; i < size_bytes; i++)
        out[3 + addr_bytes + i] = static_cast<uint8_t>(length >> (8 * (size_bytes - 1 - i)));
    return n;
}

int zmcli_uds_block_data_length(const uint8_t* answer, size_t length, uint32_t maxblock_override,
                                uint32_t* data_per_block) {
    uint64_t max_block = 0;
    bool known = false;
    if (answer != nullptr && length >= 2) {
        // The high nibble of the answer's lengthFormatIdentifier counts the maxNumberOfBlockLength
        // bytes after it. A nibble outside 1..4 or a short answer leaves the length unknown.
        const size_t field = answer[1] >> 4;
        if (field >= 1 && field <= 4 && length >= 2 + field) {
            // Example: 74 20 0F FA gives a field of 2 and max_block 0x0FFA = 4090, so each block
            // carries 4088 data bytes.
            for (size_t i = 0; i < field; i++) max_block = (max_block << 8) | answer[2 + i];
            known = true;
        }
    }
    // A nonzero --maxblock replaces the ECU's value, even one that was readable.
    if (maxblock_override >= 1) {
        max_block = maxblock_override;
        known = true;
    }
    // With neither an announced length nor an override, blocks are as large as one ISO-TP message
    // allows: 4093 data bytes.
    if (!known) {
        *data_per_block = ZMCLI_UDS_MAX_TRANSFER_DATA;
        return 0;
    }
    // maxBlock counts the whole TransferData request. 36 and the counter take two bytes, so at
    // least one data byte must remain.
    if (max_block < 3) return -1;
    // An ECU may announce more than one ISO-TP message carries: every block
    // would fail, so the link's limit wins.
    const uint64_t data = max_block - 2;
    *data_per_block = static_cast<uint32_t>(data < ZMCLI_UDS_MAX_TRANSFER_DATA ? data : ZMCLI_UDS_MAX_TRANSFER_DATA);
    return 0;
}

int zmcli_uds_percent(uint64_t done, uint64_t total) {
    // done * 100 is computed in 64 bits, so a multi-gigabyte image cannot overflow before the
    // division. The result is truncated: 1 of 3 bytes gives 33.
    if (total == 0) return 100;
    return static_cast<int>(done * 100 / total);
}

// ---- uds unlock -----------------------------------------------------------------------

int zmcli_uds_unlock(int argc, char** argv) {
    const char* level_text = zmcli_get_option(argc, argv, "level");
    const char* algo = zmcli_get_option(argc, argv, "algo");
    if (level_text == nullptr) {
        zmcli_print_error("--level is required");
        return 1;
    }
    if (algo == nullptr) {
        zmcli_print_error("--algo is required (path to security DLL/.so)");
        return 1;
    }
    // Options and the endpoint are checked before any library is loaded or channel opened, so such
    // errors never touch the bus.
    int32_t timeout = 0;
    if (!read_timeout(argc, argv, &timeout)) return 1;
    if (apply_uds_session_cli_overrides(argc, argv) != 0) return 1;
    if (require_uds_session() != 0) return 1;
    uint32_t level = 0;
    if (zmcli_uds_parse_level(level_text, &level) != 0) {
        zmcli_print_error("--level %s out of range (expected e.g. 0x11)", level_text);
        return 1;
    }
    // The library is checked before the bus is touched; it runs in a child
    // (killed after the timeout), so a crashing or hanging library cannot
    // take this process and its channel with it.
    ZMCLI_SeedKeyRequest probe{};
    // A probe without a seed only loads and checks the library. A missing or unusable file fails
    // here, before the channel opens.
    probe.library_path = algo;
    probe.timeout_ms = timeout;
    probe.probe_only = 1;
    ZMCLI_SeedKeyResult result{};
    if (zmcli_seedkey_compute(&probe, ZMCLI_SEEDKEY_ISOLATED, &result) != ZMCLI_SEEDKEY_OK) {
        char text[512];
        zmcli_seedkey_error_text(&probe, &result, text, sizeof text);
        zmcli_print_error("%s", text);
        return 1;
    }

    // The destructor closes the channel and link on every return below.
    ZMCLI_UdsStandaloneLink ul;
    if (!ul.open(g_uds_session, "standalone-uds-security-access")) return 1;
    // Setting bit 0 turns any level into the odd requestSeed sub-function: levels 0x10 and 0x11
    // both send 27 11.
    const uint8_t seed_sub = static_cast<uint8_t>(level | 1);
    const uint8_t seed_req[2] = {0x27, seed_sub};
    ZM_StatusTypeDef st = zmcli_isotp_link_send(&ul.link, seed_req, 2, timeout);
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("seed request TX failed: %s", zmcli_status_to_string(st));
        return 1;
    }
    uint8_t answer[64];
    size_t n = sizeof answer;
    st = zmcli_uds_receive_final(&ul.link, 0x27, answer, &n, timeout);
    // At least one seed byte must follow 67 and the echoed sub-function. The answer is wiped
    // before this failure return so no seed bytes linger.
    if (st != ZM_ERROR_OK || n < 3 || answer[0] != 0x67 || answer[1] != seed_sub) {
        zmcli_seedkey_wipe(answer, sizeof answer);
        zmcli_print_error("invalid seed response (expected 67 %02X)", seed_sub);
        return 1;
    }
    ZMCLI_SeedKeyRequest q{};
    q.library_path = algo;
    // The seed is not copied: q.seed points into answer, which must stay intact until compute
    // returns and is wiped right after.
    q.seed = answer + 2;
    q.seed_length = n - 2;
    q.level = level;
    q.timeout_ms = timeout;
    // Only sizes are kept for the final report, never seed or key bytes.
    const size_t seed_size = q.seed_length;
    const ZMCLI_SeedKeyStatus ks = zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_ISOLATED, &result);
    zmcli_seedkey_wipe(answer, sizeof answer);
    if (ks != ZMCLI_SEEDKEY_OK) {
        char text[512];
        zmcli_seedkey_error_text(&q, &result, text, sizeof text);
        zmcli_print_error("%s", text);
        return 1;
    }
    // Holds two header bytes plus up to ZMCLI_SEEDKEY_MAX_KEY key bytes. The sendKey sub-function
    // is requestSeed + 1, the even value.
    uint8_t key_req[2 + ZMCLI_SEEDKEY_MAX_KEY];
    key_req[0] = 0x27;
    key_req[1] = static_cast<uint8_t>(seed_sub + 1);
    std::memcpy(key_req + 2, result.key, result.key_length);
    // key_length is saved before result.key is wiped because the report needs the size.
    const size_t key_size = result.key_length;
    zmcli_seedkey_wipe(result.key, sizeof result.key);
    st = zmcli_isotp_link_send(&ul.link, key_req, 2 + key_size, timeout);
    // The request is wiped whatever the send returned, so key bytes are gone before either exit.
    zmcli_seedkey_wipe(key_req, sizeof key_req);
    if (st != ZM_ERROR_OK) {
        zmcli_print_error("send-key TX failed: %s", zmcli_status_to_string(st));
        return 1;
    }
    n = sizeof answer;
    st = zmcli_uds_receive_final(&ul.link, 0x27, answer, &n, timeout);
    // Only a 67 answer of at least two bytes counts as unlocked. An NRC, a timeout or a pending
    // sequence that runs out all end here.
    if (st != ZM_ERROR_OK || n < 2 || answer[0] != 0x67) {
        zmcli_print_error("security unlock rejected (key not accepted by ECU)");
        return 1;
    }
    // Only the level, the library path (escaped for JSON) and the seed and key sizes are printed.
    if (zmcli_format_is_json()) {
        std::printf("{\"status\":\"ok\",\"level\":%u,\"algo\":\"", level);
        zmcli_print_json_string(algo);
        std::printf("\",\"seed_size\":%zu,\"key_size\":%zu}\n", seed_size, key_size);
    } else {
        std::printf("Security level 0x%X unlocked via %s (seed=%zu bytes, key=%zu bytes)\n", level, algo, seed_size,
                    key_size);
    }
    return 0;
}

// ---- uds download ---------------------------------------------------------------------

namespace {

// Reports one failed step. JSON goes to stdout with every answer byte; text goes to stderr with at
// most 16 answer bytes plus the full count.
void print_download_error(const char* stage, int segment, int total_segments, uint32_t segment_addr, int percent,
                          const char* expect, const uint8_t* actual, size_t actual_length, const char* message) {
    if (zmcli_format_is_json()) {
        std::printf("{\"status\":\"error\",\"stage\":\"%s\",\"segment\":%d,\"total_segments\":%d,\"segment_addr\":"
                    "\"0x%08X\",\"percent\":%d,\"expect\":\"%s\",\"actual\":\"",
                    stage, segment, total_segments, segment_addr, percent, expect);
        for (size_t i = 0; i < actual_length; i++) std::printf("%02X", actual[i]);
        std::fputs("\",\"message\":\"", stdout);
        zmcli_print_json_string(message);
        std::fputs("\"}\n", stdout);
        std::fflush(stdout);
        return;
    }
    // stdout is flushed first, so progress lines already printed come out before the error when
    // both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "ERROR [%s] segment %d/%d @ 0x%08X (%d%%): %s\n", stage, segment, total_segments,
                 segment_addr, percent, message);
    std::fprintf(stderr, "  expected: %s\n", expect);
    if (actual_length > 0) {
        std::fputs("  actual:   ", stderr);
        for (size_t i = 0; i < actual_length && i < 16; i++) std::fprintf(stderr, "%02X ", actual[i]);
        std::fprintf(stderr, "(%zu bytes)\n", actual_length);
    }
}

// Frees the loaded image on every return after fw_load, including the early error exits.
struct ImageHolder {
    ZMCLI_FwImage image{};
    ~ImageHolder() { fw_image_free(&image); }
};

} // namespace

int zmcli_uds_download(int argc, char** argv) {
    const char* file = zmcli_get_option(argc, argv, "file");
    if (file == nullptr) {
        zmcli_print_error("--file is required");
        return 1;
    }
    const char* format = zmcli_get_option(argc, argv, "format");
    if (format == nullptr) format = "auto";
    int32_t timeout = 0;
    if (!read_timeout(argc, argv, &timeout)) return 1;
    // alf defaults to 0x44, four address and four size bytes, which fits any 32-bit segment.
    uint64_t alf = 0x44, addr = 0, size = 0, maxblock = 0;
    const char* alf_text = zmcli_get_option(argc, argv, "alf");
    if (alf_text != nullptr && !parse_auto(alf_text, 0xFF, &alf)) {
        zmcli_print_error("invalid --alf '%s': expected a byte such as 0x44", alf_text);
        return 1;
    }
    const char* addr_text = zmcli_get_option(argc, argv, "addr");
    if (addr_text != nullptr && !parse_auto(addr_text, 0xFFFFFFFFu, &addr)) {
        zmcli_print_error("invalid --addr '%s': expected a 32-bit address", addr_text);
        return 1;
    }
    const char* size_text = zmcli_get_option(argc, argv, "size");
    // A size of zero is refused because it would leave nothing to send.
    if (size_text != nullptr && (!parse_auto(size_text, 0xFFFFFFFFu, &size) || size == 0)) {
        zmcli_print_error("invalid --size '%s': expected 1..4294967295 bytes", size_text);
        return 1;
    }
    const char* maxblock_text = zmcli_get_option(argc, argv, "maxblock");
    if (maxblock_text != nullptr && !parse_auto(maxblock_text, 0xFFFFFFFFu, &maxblock)) {
        zmcli_print_error("invalid --maxblock '%s': expected a block length in bytes", maxblock_text);
        return 1;
    }
    if (apply_uds_session_cli_overrides(argc, argv) != 0) return 1;
    if (require_uds_session() != 0) return 1;

    ImageHolder holder;
    ZMCLI_FwImage& image = holder.image;
    if (fw_load(file, format, &image) != 0) return 1;
    if (image.count <= 0) {
        zmcli_print_error("image contains no data segments");
        return 1;
    }
    // --addr and --size act only on the first segment of a binary image. For any other format,
    // giving either option is an error.
    const bool binary = std::strcmp(image.format, "bin") == 0;
    if (!binary && (addr_text != nullptr || size_text != nullptr)) {
        zmcli_print_error("--addr and --size apply to binary images only (this image is %s)", image.format);
        return 1;
    }
    if (binary) {
        ZMCLI_FwSegment& seg = image.segments[0];
        if (addr_text != nullptr) seg.start = static_cast<uint32_t>(addr);
        // --size can only shorten the segment; a value at or above the loaded length leaves it as
        // it is.
        if (size_text != nullptr && size < seg.length) seg.length = static_cast<uint32_t>(size);
    }
    // Every segment's request is built before anything is sent: an address
    // or length too wide for --alf is refused, never cut.
    char error[256];
    uint8_t request[16];
    for (int i = 0; i < image.count; i++) {
        const ZMCLI_FwSegment& seg = image.segments[i];
        // The check is done in 64 bits: 0xFFFFFF00 plus 0x200 bytes reaches 0x100000100 and is
        // refused, where 32-bit addition would wrap.
        if (static_cast<uint64_t>(seg.start) + seg.length > 0x100000000ull) {
            zmcli_print_error("segment %d: 0x%08X + %u bytes runs past the 32-bit address space", i, seg.start,
                              seg.length);
            return 1;
        }
        if (zmcli_uds_build_request_download(static_cast<uint8_t>(alf), image.segments[i].start,
                                             image.segments[i].length, request, sizeof request, error,
                                             sizeof error) < 0) {
            // An invalid alf always fails at segment 0, so that message gets no segment prefix.
            // Later segments can only fail on address or length width.
            if (i > 0 || std::strncmp(error, "invalid --alf", 13) != 0)
                zmcli_print_error("segment %d: %s", i, error);
            else
                zmcli_print_error("%s", error);
            return 1;
        }
    }

    ZMCLI_UdsStandaloneLink ul;
    if (!ul.open(g_uds_session, "standalone-uds-download")) return 1;
    // The totals and counters span the whole image, so percentages and the block count run on
    // across segments.
    const uint64_t total = fw_image_total_bytes(&image);
    const int segments = image.count;
    uint64_t done = 0;
    int blocks = 0;
    std::vector<uint8_t> answer(kAnswerBuffer);
    // One buffer serves every TransferData request: 2 header bytes plus at most 4093 data bytes
    // fill exactly 4095.
    std::vector<uint8_t> block(ZMCLI_UDS_MAX_REQUEST_BYTES);
    // JSONL gets a line for each block and text a line every 32 blocks; other formats print only
    // the final summary.
    const bool jsonl = g_config.format == ZMCLI_FORMAT_JSONL;
    const bool text = g_config.format == ZMCLI_FORMAT_TEXT;

    for (int s = 0; s < segments; s++) {
        const ZMCLI_FwSegment& seg = image.segments[s];
        // Each segment owns the percentage range from the bytes done before it to the bytes done
        // after it.
        const int pct_start = zmcli_uds_percent(done, total);
        const int pct_end = zmcli_uds_percent(done + seg.length, total);
        // Captures the current segment, so every failure reports its index, start address and the
        // percentage reached, and yields exit code 1.
        auto fail = [&](const char* stage, int percent, const char* expect, const uint8_t* a, size_t an,
                        const char* message) {
            print_download_error(stage, s, segments, seg.start, percent, expect, a, an, message);
            return 1;
        };

        // Built from the same inputs the check loop accepted, so rn is a positive length here.
        const int rn = zmcli_uds_build_request_download(static_cast<uint8_t>(alf), seg.start, seg.length, request,
                                                        sizeof request, error, sizeof error);
        ZM_StatusTypeDef st = zmcli_isotp_link_send(&ul.link, request, static_cast<size_t>(rn), timeout);
        if (st != ZM_ERROR_OK) return fail("request_download", pct_start, "TX ok", nullptr, 0, zmcli_status_to_string(st));
        size_t an = answer.size();
        st = zmcli_uds_receive_final(&ul.link, 0x34, answer.data(), &an, timeout);
        // A failed read is judged as no answer whatever an held, so an earlier answer still in the
        // buffer is never taken for this one.
        if (st != ZM_ERROR_OK) an = 0;
        if (an < 2 || answer[0] != 0x74) {
            return fail("request_download", pct_start, "74 <lf> <maxBlock>", answer.data(), an,
                        is_negative(answer.data(), an) ? "ECU rejected RequestDownload (NRC)"
                                                       : "no/invalid response to RequestDownload");
        }
        uint32_t per_block = 0;
        // per_block is set for this segment only, because each RequestDownload gets its own
        // answer.
        if (zmcli_uds_block_data_length(answer.data(), an, static_cast<uint32_t>(maxblock), &per_block) != 0)
            return fail("request_download", pct_start, "maxBlock > 2", answer.data(), an, "ECU maxBlock too small");

        // The counter restarts at 1 for every segment, since each RequestDownload opens a new
        // transfer.
        uint8_t counter = 1;
        uint32_t pos = 0;
        while (pos < seg.length) {
            // The last block takes only the remainder: 10000 bytes at 4088 per block go as 4088,
            // 4088 and 1824.
            const uint32_t chunk = seg.length - pos < per_block ? seg.length - pos : per_block;
            block[0] = 0x36;
            block[1] = counter;
            std::memcpy(block.data() + 2, seg.data + pos, chunk);
            // Interpolates inside the segment's range. Example: a segment spanning 20% to 60%,
            // half sent, reports 20 + 40 / 2 = 40.
            const int pct_here =
                seg.length == 0 ? pct_start
                                : pct_start + static_cast<int>(static_cast<uint64_t>(pct_end - pct_start) * pos / seg.length);
            char expect[8];
            std::snprintf(expect, sizeof expect, "76 %02X", counter);
            st = zmcli_isotp_link_send(&ul.link, block.data(), 2 + chunk, timeout);
            if (st != ZM_ERROR_OK) return fail("transfer_data", pct_here, "TX ok", nullptr, 0, zmcli_status_to_string(st));
            an = answer.size();
            st = zmcli_uds_receive_final(&ul.link, 0x36, answer.data(), &an, timeout);
            if (st != ZM_ERROR_OK) an = 0;
            // A positive answer must echo the counter just sent; a 76 with another counter is
            // reported as a sequence mismatch.
            if (an < 2 || answer[0] != 0x76 || answer[1] != counter) {
                const char* why = is_negative(answer.data(), an)      ? "ECU NRC during TransferData"
                                  : an >= 2 && answer[0] == 0x76 ? "blockSequenceCounter mismatch"
                                                                      : "no/invalid response";
                char message[128];
                std::snprintf(message, sizeof message, "TransferData seq=%u rejected: %s", counter, why);
                return fail("transfer_data", pct_here, expect, answer.data(), an, message);
            }
            pos += chunk;
            done += chunk;
            blocks++;
            if (jsonl) {
                std::printf("{\"status\":\"ok\",\"event\":\"progress\",\"segment\":%d,\"block\":%u,\"total_bytes\":%" PRIu64
                            ",\"done_bytes\":%" PRIu64 ",\"percent\":%d}\n",
                            s, counter, total, done, zmcli_uds_percent(done, total));
                std::fflush(stdout);
            } else if (text && blocks % 32 == 0) {
                std::printf("  Progress: seg %d/%d  %" PRIu64 "/%" PRIu64 " bytes (%d%%)\n", s + 1, segments, done,
                            total, zmcli_uds_percent(done, total));
                std::fflush(stdout);
            }
            counter = static_cast<uint8_t>(counter + 1); // FF wraps to 00
        }

        // Each segment ends with its own RequestTransferExit before the next segment's
        // RequestDownload is sent.
        const uint8_t exit_req[1] = {0x37};
        st = zmcli_isotp_link_send(&ul.link, exit_req, 1, timeout);
        if (st != ZM_ERROR_OK) return fail("transfer_exit", pct_end, "TX ok", nullptr, 0, zmcli_status_to_string(st));
        an = answer.size();
        st = zmcli_uds_receive_final(&ul.link, 0x37, answer.data(), &an, timeout);
        if (st != ZM_ERROR_OK) an = 0;
        if (an < 1 || answer[0] != 0x77)
            return fail("transfer_exit", pct_end, "77", answer.data(), an, "TransferExit rejected");
    }
    // Reached only after every segment's exit answer began with 77.
    if (zmcli_format_is_json())
        std::printf("{\"status\":\"ok\",\"segments\":%d,\"blocks\":%d,\"bytes\":%" PRIu64 "}\n", segments, blocks, total);
    else
        std::printf("Download complete: %d segment(s), %d blocks, %" PRIu64 " bytes\n", segments, blocks, total);
    return 0;
}
