/*
 * Computes a security-access key from a seed by calling an entry point of a loaded library, either
 * in this process or in a child started from this program's executable. zmcli_seedkey_compute
 * validates the request, then either loads the library itself or frames the request into a pipe.
 * The child, in zmcli_seedkey_child_main, runs the same in-process path and frames a result back.
 * Every path ends in finish, which wipes the key unless the status is OK. Buffers that held seeds,
 * keys or framed messages are wiped after use.
 */
#include "commands/diag/zmcli_seedkey.h"

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "platform/socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The published seed-and-key entry points (C linkage; the key length is an
// out parameter).
using GenerateKeyExFn = int (*)(const unsigned char* seed, unsigned int seed_size, unsigned int level,
                                const char* variant, unsigned char* key, unsigned int max_key_size,
                                unsigned int* key_size);
using GenerateKeyExOptFn = int (*)(const unsigned char* seed, unsigned int seed_size, unsigned int level,
                                   const char* variant, const char* options, unsigned char* key,
                                   unsigned int max_key_size, unsigned int* key_size);

// Tags that open each framed request and result. Decoding refuses a message whose first word
// differs.
constexpr uint32_t kRequestMagic = 0x5A4B5251; // "ZKRQ"
constexpr uint32_t kResultMagic = 0x5A4B5253;  // "ZKRS"
// Length limits for the path and variant, shared by check_request and the child's decoder.
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxVariant = 256;

// Copies text into the fixed detail buffer and truncates whatever does not fit.
void set_detail(ZMCLI_SeedKeyResult* r, const std::string& text) {
    std::snprintf(r->detail, sizeof r->detail, "%s", text.c_str());
}

// Clears every result field and wipes the key. Status starts as OK, so a failure must be set
// through finish.
void reset(ZMCLI_SeedKeyResult* r) {
    zmcli_seedkey_wipe(r->key, sizeof r->key);
    r->status = ZMCLI_SEEDKEY_OK;
    r->key_length = 0;
    r->library_result = 0;
    r->reported_length = 0;
    r->entry_point = nullptr;
    r->detail[0] = '\0';
}

// The single exit for results. It sets the status and, for any failure, wipes the key and zeroes
// its length, so a failed result never carries key bytes.
ZMCLI_SeedKeyStatus finish(ZMCLI_SeedKeyResult* r, ZMCLI_SeedKeyStatus status) {
    r->status = status;
    if (status != ZMCLI_SEEDKEY_OK) {
        zmcli_seedkey_wipe(r->key, sizeof r->key);
        r->key_length = 0;
    }
    return status;
}

// Checks lengths before anything is loaded or sent. The path must be non-empty and under 4096
// characters, the seed within ZMCLI_SEEDKEY_MAX_SEED and non-null when non-empty, the variant
// under 256 and the options under ZMCLI_SEEDKEY_MAX_OPTIONS. A null variant or null options pass.
// Returns OK, or BAD_ARGUMENT with a detail, and leaves the call to finish to the caller.
ZMCLI_SeedKeyStatus check_request(const ZMCLI_SeedKeyRequest* q, ZMCLI_SeedKeyResult* r) {
    if (q->library_path == nullptr || q->library_path[0] == '\0') {
        set_detail(r, "no library path");
        return ZMCLI_SEEDKEY_BAD_ARGUMENT;
    }
    if (std::strlen(q->library_path) >= kMaxPath) {
        set_detail(r, "library path too long");
        return ZMCLI_SEEDKEY_BAD_ARGUMENT;
    }
    if (q->seed_length > ZMCLI_SEEDKEY_MAX_SEED || (q->seed == nullptr && q->seed_length > 0)) {
        set_detail(r, "seed too long");
        return ZMCLI_SEEDKEY_BAD_ARGUMENT;
    }
    if (q->variant != nullptr && std::strlen(q->variant) >= kMaxVariant) {
        set_detail(r, "variant too long");
        return ZMCLI_SEEDKEY_BAD_ARGUMENT;
    }
    if (q->options != nullptr && std::strlen(q->options) >= ZMCLI_SEEDKEY_MAX_OPTIONS) {
        set_detail(r, "options too long");
        return ZMCLI_SEEDKEY_BAD_ARGUMENT;
    }
    return ZMCLI_SEEDKEY_OK;
}

// The XCP entry point: the resource byte, a seed of at most 255 bytes and a
// 62-byte key buffer.
// What the library claimed is checked before any of its key is believed;
// the library's buffer is wiped whatever the outcome.
ZMCLI_SeedKeyStatus take_key(ZMCLI_SeedKeyResult* r, unsigned char* key, std::size_t capacity, unsigned key_size) {
    // reported_length is recorded even when the key is refused, so the error text can name the
    // size that was claimed.
    r->reported_length = key_size;
    ZMCLI_SeedKeyStatus st = ZMCLI_SEEDKEY_OK;
    // The checks run in order: a nonzero library result first, then a zero length, then a length
    // over capacity. Result 5 gives LIBRARY_ERROR whatever the length, while result 0 with
    // key_size 0 gives EMPTY_KEY.
    if (r->library_result != 0) st = ZMCLI_SEEDKEY_LIBRARY_ERROR;
    else if (key_size == 0) st = ZMCLI_SEEDKEY_EMPTY_KEY;
    else if (key_size > capacity) st = ZMCLI_SEEDKEY_KEY_TOO_LONG;
    if (st == ZMCLI_SEEDKEY_OK) {
        std::memcpy(r->key, key, key_size);
        r->key_length = key_size;
    }
    // The full capacity is wiped, not only the key_size bytes.
    zmcli_seedkey_wipe(key, capacity);
    return finish(r, st);
}

// Looks up the XCP entry point. A probe stops right after the lookup, with entry_point set and no
// key.
ZMCLI_SeedKeyStatus compute_xcp_here(const ZMCLI_SeedKeyRequest* q, ZMCLI_SeedKeyResult* r,
                                     zm::platform::DynamicLibrary& lib) {
    auto fn = reinterpret_cast<ZMCLI_XcpComputeKeyFn>(lib.symbol(ZMCLI_XCP_COMPUTE_KEY));
    if (fn == nullptr) {
        set_detail(r, lib.error());
        return finish(r, ZMCLI_SEEDKEY_NO_ENTRY_POINT);
    }
    r->entry_point = ZMCLI_XCP_COMPUTE_KEY;
    if (q->probe_only) return finish(r, ZMCLI_SEEDKEY_OK);
    // The seed length is passed as one byte, so a length of 300 would arrive as 44. Anything over
    // 255 is therefore refused.
    if (q->seed_length > 255) {
        set_detail(r, "an XCP seed is at most 255 bytes");
        return finish(r, ZMCLI_SEEDKEY_BAD_ARGUMENT);
    }
    unsigned char key[ZMCLI_SEEDKEY_XCP_MAX_KEY] = {};
    // An in/out value: it goes in as the buffer capacity and comes back as the key length the
    // library reports.
    unsigned char key_size = ZMCLI_SEEDKEY_XCP_MAX_KEY;
    // A non-null pointer passed in place of an empty seed, so the library never receives nullptr
    // for the seed.
    static const unsigned char kNoSeed = 0;
    r->library_result = fn(static_cast<unsigned char>(q->level), q->seed_length > 0 ? q->seed : &kNoSeed,
                           static_cast<unsigned char>(q->seed_length), key, &key_size);
    return take_key(r, key, sizeof key, key_size);
}

// Loads the library and calls its key entry point, with XCP requests branching off right after
// loading. GenerateKeyExOpt is preferred, and GenerateKeyEx is looked up only when it is absent. A
// probe returns OK naming whichever was found, without calling it. The library closes when lib
// goes out of scope.
ZMCLI_SeedKeyStatus compute_here(const ZMCLI_SeedKeyRequest* q, ZMCLI_SeedKeyResult* r) {
    zm::platform::DynamicLibrary lib; // closed on every return
    if (!lib.open(q->library_path)) {
        set_detail(r, lib.error());
        return finish(r, ZMCLI_SEEDKEY_LOAD_FAILED);
    }
    if (q->xcp) return compute_xcp_here(q, r, lib);
    auto opt = reinterpret_cast<GenerateKeyExOptFn>(lib.symbol("GenerateKeyExOpt"));
    GenerateKeyExFn ex = nullptr;
    if (opt == nullptr) ex = reinterpret_cast<GenerateKeyExFn>(lib.symbol("GenerateKeyEx"));
    if (opt == nullptr && ex == nullptr) {
        set_detail(r, lib.error());
        return finish(r, ZMCLI_SEEDKEY_NO_ENTRY_POINT);
    }
    if (q->probe_only) {
        r->entry_point = opt != nullptr ? "GenerateKeyExOpt" : "GenerateKeyEx";
        return finish(r, ZMCLI_SEEDKEY_OK);
    }
    // The library writes into a buffer of its own capacity; what it claims
    // is checked before any of it is believed.
    unsigned char key[ZMCLI_SEEDKEY_MAX_KEY] = {};
    unsigned int key_size = 0;
    static const unsigned char kNoSeed = 0;
    const unsigned char* seed = q->seed_length > 0 ? q->seed : &kNoSeed;
    const auto seed_size = static_cast<unsigned int>(q->seed_length);
    if (opt != nullptr) {
        r->entry_point = "GenerateKeyExOpt";
        // Only the Opt entry point receives options. With GenerateKeyEx they are not passed.
        r->library_result = opt(seed, seed_size, q->level, q->variant, q->options, key, sizeof key, &key_size);
    } else {
        r->entry_point = "GenerateKeyEx";
        r->library_result = ex(seed, seed_size, q->level, q->variant, key, sizeof key, &key_size);
    }
    return take_key(r, key, sizeof key, key_size);
}

// ---- pipe framing ------------------------------------------------------------------------

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    // Appends in little-endian order: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes length-prefixed bytes: a 4-byte length, then the data. n must fit in 32 bits.
void put_blob(std::vector<uint8_t>& b, const void* data, size_t n) {
    put_u32(b, static_cast<uint32_t>(n));
    const auto* p = static_cast<const uint8_t*>(data);
    b.insert(b.end(), p, p + n);
}

// Text fields carry a presence flag: a null variant differs from "".
void put_text(std::vector<uint8_t>& b, const char* s) {
    // A length of 0xFFFFFFFF marks a null text. "ab" is written as 02 00 00 00 followed by its two
    // bytes.
    if (s == nullptr) {
        put_u32(b, 0xFFFFFFFFu);
        return;
    }
    put_blob(b, s, std::strlen(s));
}

// A bounds-checked cursor over a framed message. A short or oversized field sets ok to false and
// consumes nothing. Callers check ok, or the bool returns, before trusting values, and check that
// left is 0 to refuse trailing bytes.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;
    uint32_t u32() {
        if (left < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
        p += 4;
        left -= 4;
        return v;
    }
    bool blob(std::vector<uint8_t>& out, size_t max) {
        uint32_t n = u32();
        // A length above max, or above the bytes remaining, fails without reading anything.
        if (!ok || n > max || n > left) return ok = false;
        out.assign(p, p + n);
        p += n;
        left -= n;
        return true;
    }
    bool text(std::string& out, bool& present, size_t max) {
        const uint32_t n = u32();
        if (!ok) return false;
        present = n != 0xFFFFFFFFu;
        if (!present) return true;
        // Embedded NUL bytes are refused because the text is later used as a C string, where a NUL
        // would cut it short.
        if (n > max || n > left || std::memchr(p, 0, n) != nullptr) return ok = false;
        out.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return true;
    }
};

// Writes the whole buffer and retries after EINTR. Any other error, or a write of zero bytes,
// returns false.
bool write_all(int fd, const std::vector<uint8_t>& b) {
    size_t done = 0;
    while (done < b.size()) {
        long n = zm::platform::fd_write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until end of file, at most max bytes, waiting until deadline_ms
// (monotonic; 0 = no limit). 1 = EOF reached, 0 = time ran out, -1 = error
// or too much.
int read_to_eof(int fd, std::vector<uint8_t>& out, size_t max, uint64_t deadline_ms) {
    uint8_t buf[4096];
    for (;;) {
        // Without a deadline, the read blocks until data or end of file arrives.
        if (deadline_ms != 0) {
            const uint64_t now = zm::platform::monotonic_ms();
            if (now >= deadline_ms) return 0;
            const int w = zm::platform::wait_readable(fd, static_cast<int>(deadline_ms - now));
            if (w == 0) return 0;
            if (w < 0) return -1;
        }
        long n = zm::platform::fd_read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 1;
        // Fails as soon as the total would exceed max, before the chunk is appended, so out never
        // holds more than max bytes.
        if (out.size() + static_cast<size_t>(n) > max) return -1;
        out.insert(out.end(), buf, buf + n);
    }
}

// The request layout is the tag, library path, level, seed blob, variant, options, then a flags
// word. zmcli_seedkey_child_main reads the fields back in the same order.
std::vector<uint8_t> encode_request(const ZMCLI_SeedKeyRequest* q) {
    std::vector<uint8_t> b;
    put_u32(b, kRequestMagic);
    put_text(b, q->library_path);
    put_u32(b, q->level);
    put_blob(b, q->seed, q->seed_length);
    put_text(b, q->variant);
    put_text(b, q->options);
    // Bit 0 probe, bit 1 the XCP entry point.
    put_u32(b, (q->probe_only ? 1u : 0u) | (q->xcp ? 2u : 0u));
    return b;
}

// The result layout is the tag, status, library result, reported length, an entry-point code, the
// key blob and the detail. The entry point travels as a code (0 none, 1 GenerateKeyEx, 2
// GenerateKeyExOpt, 3 XCP) because a pointer means nothing in another process.
std::vector<uint8_t> encode_result(const ZMCLI_SeedKeyResult* r) {
    std::vector<uint8_t> b;
    put_u32(b, kResultMagic);
    put_u32(b, static_cast<uint32_t>(r->status));
    put_u32(b, static_cast<uint32_t>(r->library_result));
    put_u32(b, r->reported_length);
    put_u32(b, r->entry_point == nullptr                                    ? 0
               : std::strcmp(r->entry_point, ZMCLI_XCP_COMPUTE_KEY) == 0    ? 3
               : std::strcmp(r->entry_point, "GenerateKeyExOpt") == 0       ? 2
                                                                            : 1);
    put_blob(b, r->key, r->key_length);
    put_text(b, r->detail);
    return b;
}

// Parses a child's result into r. Returns false on any malformed field, trailing byte, status
// beyond ZMCLI_SEEDKEY_CHILD_FAILED, or entry code above 3. probe is what was asked: an OK result
// must carry a key exactly when probe is false. The temporary key copy is wiped on every path.
bool decode_result(const std::vector<uint8_t>& b, bool probe, ZMCLI_SeedKeyResult* r) {
    Reader rd{b.data(), b.size()};
    if (rd.u32() != kResultMagic) return false;
    const uint32_t status = rd.u32();
    const auto library_result = static_cast<int>(rd.u32());
    const uint32_t reported = rd.u32();
    const uint32_t entry = rd.u32();
    std::vector<uint8_t> key;
    std::string detail;
    bool present = false;
    if (!rd.ok || !rd.blob(key, ZMCLI_SEEDKEY_MAX_KEY) || !rd.text(detail, present, sizeof r->detail) || rd.left != 0 ||
        status > ZMCLI_SEEDKEY_CHILD_FAILED || entry > 3) {
        zmcli_seedkey_wipe(key.data(), key.size());
        return false;
    }
    r->library_result = library_result;
    r->reported_length = reported;
    r->entry_point = entry == 3   ? ZMCLI_XCP_COMPUTE_KEY
                     : entry == 2 ? "GenerateKeyExOpt"
                     : entry == 1 ? "GenerateKeyEx"
                                  : nullptr;
    set_detail(r, detail);
    const auto st = static_cast<ZMCLI_SeedKeyStatus>(status);
    // A child that says OK must hand over a key of a sane length.
    if (st == ZMCLI_SEEDKEY_OK && key.empty() != probe) {
        zmcli_seedkey_wipe(key.data(), key.size());
        return false;
    }
    if (!key.empty()) std::memcpy(r->key, key.data(), key.size());
    // A non-OK status keeps the length at 0, and finish wipes any bytes copied in.
    r->key_length = st == ZMCLI_SEEDKEY_OK ? key.size() : 0;
    zmcli_seedkey_wipe(key.data(), key.size());
    finish(r, st);
    return true;
}

// Closes the descriptor if it is open and marks it -1, so a second drop does nothing.
void drop_fd(int& fd) {
    if (fd >= 0) zm::platform::close_fd(fd);
    fd = -1;
}

// Writes everything to a non-blocking descriptor by the deadline.
bool write_until(int fd, const std::vector<uint8_t>& b, uint64_t deadline_ms) {
    size_t done = 0;
    while (done < b.size()) {
        const long n = zm::platform::fd_write(fd, b.data() + done, b.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // EAGAIN (pipe full) and EINTR are retried every 200 µs until the deadline. Other errors
        // fail at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (static_cast<uint64_t>(zm::platform::monotonic_ms()) >= deadline_ms) return false;
        zm::platform::sleep_us(200);
    }
    return true;
}

// A child that closed its result pipe is on its way out: look often (the
// platform's wait polls every 5 ms, which would dominate a key call).
int reap(pid_t pid, int timeout_ms, int* code) {
    // A timeout_ms of 0 makes this a single non-blocking check. Returns the first nonzero answer
    // from wait_process, or 0 once the deadline passes, and compute_isolated reads 1 as reaped.
    const uint64_t deadline = zm::platform::monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        const int w = zm::platform::wait_process(pid, 0, code);
        if (w != 0 || static_cast<uint64_t>(zm::platform::monotonic_ms()) >= deadline) return w;
        zm::platform::sleep_us(100);
    }
}

// Runs the key call in a child. Two pipes carry the request in and the result out, and the child
// gets only those two descriptors plus null standard streams. One deadline, the request's timeout
// or else the default, bounds both writing and reading. The child is waited for once spawned, and
// terminated first if it has not exited. The status comes from whether the request was sent,
// whether the answer reached end of file, how the child exited, and whether the result decodes.
ZMCLI_SeedKeyStatus compute_isolated(const ZMCLI_SeedKeyRequest* q, ZMCLI_SeedKeyResult* r) {
    const std::string program = q->program != nullptr ? q->program : zm::platform::self_exe_path();
    if (program.empty()) {
        set_detail(r, "cannot find this program's executable");
        return finish(r, ZMCLI_SEEDKEY_CHILD_FAILED);
    }
    int req_r = -1, req_w = -1, res_r = -1, res_w = -1;
    if (!zm::platform::create_pipe(&req_r, &req_w) || !zm::platform::create_pipe(&res_r, &res_w)) {
        set_detail(r, std::string("pipe: ") + std::strerror(errno));
        // If the second pipe fails, only the first pair is open, and res_r and res_w are still -1.
        drop_fd(req_r);
        drop_fd(req_w);
        return finish(r, ZMCLI_SEEDKEY_CHILD_FAILED);
    }
    zm::platform::SpawnOptions opts;
    // The library may print: it gets no terminal and no stream of ours.
    opts.stdin_fd = zm::platform::kStdNull;
    opts.stdout_fd = zm::platform::kStdNull;
    opts.stderr_fd = zm::platform::kStdNull;
    opts.pass_fds = {req_r, res_w};
    int err = 0;
    const pid_t pid = zm::platform::spawn_process(program, {program, ZMCLI_SEEDKEY_VERB}, opts, &err);
    // The parent's copy of the result write end is closed right after spawning, so end of file on
    // res_r arrives as soon as the child closes its copy or exits.
    drop_fd(res_w);
    if (pid < 0) {
        drop_fd(req_r);
        drop_fd(req_w);
        drop_fd(res_r);
        set_detail(r, "cannot start " + program + ": " + std::strerror(err));
        return finish(r, ZMCLI_SEEDKEY_CHILD_FAILED);
    }
    const int timeout = q->timeout_ms > 0 ? q->timeout_ms : ZMCLI_SEEDKEY_DEFAULT_TIMEOUT_MS;
    const uint64_t deadline = zm::platform::monotonic_ms() + static_cast<uint64_t>(timeout);
    const bool request_probe = q->probe_only != 0;
    // Our own read end stays open while writing: a child that dies at once
    // leaves a reader, so the write never becomes a SIGPIPE of this process,
    // and the non-blocking write gives up at the deadline.
    std::vector<uint8_t> request = encode_request(q);
    const bool sent = zm::platform::set_nonblocking(req_w, true) && write_until(req_w, request, deadline);
    zmcli_seedkey_wipe(request.data(), request.size());
    // Closing the write end gives the child end of file, which its read_to_eof needs before it
    // decodes anything.
    drop_fd(req_w);
    drop_fd(req_r);
    std::vector<uint8_t> answer;
    // If the request was not sent, nothing is read and got stays 0. The answer is capped at 64
    // KiB.
    const int got = sent ? read_to_eof(res_r, answer, 64 * 1024, deadline) : 0;
    drop_fd(res_r);
    int code = 0;
    // After end of file, the child gets up to 1000 ms to exit. Otherwise it is checked once and,
    // if still running, terminated and then waited for without limit.
    int waited = reap(pid, got == 1 ? 1000 : 0, &code);
    if (waited != 1) {
        zm::platform::terminate_process(pid, true);
        zm::platform::wait_process(pid, -1, &code);
    }
    ZMCLI_SeedKeyStatus st;
    if (!sent) {
        set_detail(r, "the key process did not take the request (stopped)");
        st = ZMCLI_SEEDKEY_CHILD_FAILED;
    } else if (got == 0) {
        char t[96];
        std::snprintf(t, sizeof t, "no answer within %d ms (stopped)", timeout);
        set_detail(r, t);
        st = ZMCLI_SEEDKEY_TIMEOUT;
    } else if (got == 1 && waited == 1 && code == 0 && decode_result(answer, request_probe, r)) {
        st = r->status;
    } else if (waited == 1 && code > 128) {
        char t[96];
        std::snprintf(t, sizeof t, "the library crashed the key process (signal %d)", code - 128);
        set_detail(r, t);
        st = ZMCLI_SEEDKEY_CRASHED;
    } else {
        char t[96];
        std::snprintf(t, sizeof t, "the key process ended without a result (exit %d)", code);
        set_detail(r, t);
        // A reaped child with a nonzero exit counts as crashed. An unreaped child, or exit 0 with
        // a bad result, counts as CHILD_FAILED.
        st = waited == 1 && code != 0 ? ZMCLI_SEEDKEY_CRASHED : ZMCLI_SEEDKEY_CHILD_FAILED;
    }
    zmcli_seedkey_wipe(answer.data(), answer.size());
    return finish(r, st);
}

} // namespace

// Public decoder for a result frame. The result is reset first, and the input is copied and the
// copy wiped afterwards. Null data is treated as empty. On failure the result is reset again,
// marked CHILD_FAILED, and -1 is returned.
int zmcli_seedkey_decode_result(const uint8_t* data, size_t size, int probe, ZMCLI_SeedKeyResult* result) {
    if (result == nullptr) return -1;
    reset(result);
    std::vector<uint8_t> bytes(data, data + (data != nullptr ? size : 0));
    const bool ok = decode_result(bytes, probe != 0, result);
    zmcli_seedkey_wipe(bytes.data(), bytes.size());
    if (!ok) {
        reset(result);
        result->status = ZMCLI_SEEDKEY_CHILD_FAILED;
        return -1;
    }
    return 0;
}

// Writes through a volatile pointer so the zeroing is not dropped as a dead store.
void zmcli_seedkey_wipe(void* data, size_t size) {
    if (data == nullptr) return;
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// The entry point for both modes. The result is reset and the request checked, and a path without
// '/' is refused as LOAD_FAILED before any library loads or any child starts. "libkey.so" is
// refused, while "./libkey.so" goes on. A null result returns BAD_ARGUMENT with nothing written.
ZMCLI_SeedKeyStatus zmcli_seedkey_compute(const ZMCLI_SeedKeyRequest* request, ZMCLI_SeedKeyMode mode,
                                          ZMCLI_SeedKeyResult* result) {
    if (result == nullptr) return ZMCLI_SEEDKEY_BAD_ARGUMENT;
    reset(result);
    if (request == nullptr) return finish(result, ZMCLI_SEEDKEY_BAD_ARGUMENT);
    const ZMCLI_SeedKeyStatus st = check_request(request, result);
    if (st != ZMCLI_SEEDKEY_OK) return finish(result, st);
    // Refused here in both modes: the child would only be told the same.
    if (std::strchr(request->library_path, '/') == nullptr) {
        set_detail(result, std::string("not a library path (expected a path containing '/'): ") + request->library_path);
        return finish(result, ZMCLI_SEEDKEY_LOAD_FAILED);
    }
    return mode == ZMCLI_SEEDKEY_ISOLATED ? compute_isolated(request, result) : compute_here(request, result);
}

// Formats a one-line message for r's status, written to out through snprintf and truncated to
// size. Each message names the library path, and adds the detail, entry point, library result or
// reported length where that status has one.
void zmcli_seedkey_error_text(const ZMCLI_SeedKeyRequest* q, const ZMCLI_SeedKeyResult* r, char* out, size_t size) {
    const char* path = q != nullptr && q->library_path != nullptr ? q->library_path : "";
    switch (r->status) {
    case ZMCLI_SEEDKEY_OK:
        std::snprintf(out, size, "key computed by '%s'", path);
        break;
    case ZMCLI_SEEDKEY_BAD_ARGUMENT:
        std::snprintf(out, size, "seed/key request refused: %s", r->detail);
        break;
    case ZMCLI_SEEDKEY_LOAD_FAILED:
        std::snprintf(out, size, "--algo '%s' could not be loaded as a DLL (%s) — security algorithm DLL is required",
                      path, r->detail);
        break;
    case ZMCLI_SEEDKEY_NO_ENTRY_POINT:
        std::snprintf(out, size, "security DLL '%s' does not export GenerateKeyEx or GenerateKeyExOpt", path);
        break;
    case ZMCLI_SEEDKEY_LIBRARY_ERROR:
        std::snprintf(out, size, "security DLL '%s' %s failed with result %d; no key sent", path,
                      r->entry_point != nullptr ? r->entry_point : "entry point", r->library_result);
        break;
    case ZMCLI_SEEDKEY_EMPTY_KEY:
        std::snprintf(out, size, "security DLL '%s' returned an empty key; no key sent", path);
        break;
    case ZMCLI_SEEDKEY_KEY_TOO_LONG:
        std::snprintf(out, size, "security DLL '%s' reported a %u-byte key, more than the %d-byte buffer; no key sent",
                      path, r->reported_length, ZMCLI_SEEDKEY_MAX_KEY);
        break;
    case ZMCLI_SEEDKEY_CRASHED:
        std::snprintf(out, size, "security DLL '%s' failed: %s; no key sent", path, r->detail);
        break;
    case ZMCLI_SEEDKEY_TIMEOUT:
        std::snprintf(out, size, "security DLL '%s' gave no key: %s; no key sent", path, r->detail);
        break;
    case ZMCLI_SEEDKEY_CHILD_FAILED:
        std::snprintf(out, size, "seed/key process failed for '%s': %s", path, r->detail);
        break;
    }
}

// The child side of compute_isolated. It reads the whole request from descriptor 3, up to a size
// that covers the largest valid request, and decodes it with the same Reader rules. It then
// computes in process and writes the framed result to descriptor 4. Exit 2 means the request was
// unreadable or malformed, 3 that the result could not be written, and 0 success; the key status
// itself travels in the result.
int zmcli_seedkey_child_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    constexpr int kIn = 3, kOut = 4;
    std::vector<uint8_t> raw;
    if (read_to_eof(kIn, raw, 2 * kMaxPath + ZMCLI_SEEDKEY_MAX_SEED + ZMCLI_SEEDKEY_MAX_OPTIONS + 64, 0) != 1)
        return 2;
    zm::platform::close_fd(kIn);
    Reader rd{raw.data(), raw.size()};
    std::string path, variant, options;
    bool has_path = false, has_variant = false, has_options = false;
    std::vector<uint8_t> seed;
    // A null library path is refused here. The compute call checks the rest again.
    const bool ok = rd.u32() == kRequestMagic && rd.text(path, has_path, kMaxPath) && has_path;
    const uint32_t level = ok ? rd.u32() : 0;
    const bool parsed = ok && rd.ok && rd.blob(seed, ZMCLI_SEEDKEY_MAX_SEED) && rd.text(variant, has_variant, kMaxVariant) &&
                        rd.text(options, has_options, ZMCLI_SEEDKEY_MAX_OPTIONS);
    const uint32_t probe = parsed ? rd.u32() : 0;
    // The flags word may use only bits 0 and 1, so values above 3 are refused.
    const bool complete = parsed && rd.ok && rd.left == 0 && probe <= 3;
    zmcli_seedkey_wipe(raw.data(), raw.size());
    if (!complete) return 2;
    ZMCLI_SeedKeyRequest q{};
    q.library_path = path.c_str();
    q.seed = seed.data();
    q.seed_length = seed.size();
    q.level = level;
    q.variant = has_variant ? variant.c_str() : nullptr;
    q.options = has_options ? options.c_str() : nullptr;
    q.probe_only = static_cast<int>(probe & 1u);
    q.xcp = (probe & 2u) != 0 ? 1 : 0;
    ZMCLI_SeedKeyResult r{};
    // The in-process call repeats check_request and the '/' check on what the parent sent.
    zmcli_seedkey_compute(&q, ZMCLI_SEEDKEY_IN_PROCESS, &r);
    zmcli_seedkey_wipe(seed.data(), seed.size());
    std::vector<uint8_t> out = encode_result(&r);
    // The key is wiped from r once it is encoded, and the encoded copy is wiped after writing.
    zmcli_seedkey_wipe(r.key, sizeof r.key);
    const bool written = write_all(kOut, out);
    zmcli_seedkey_wipe(out.data(), out.size());
    zm::platform::close_fd(kOut);
    return written ? 0 : 3;
}
