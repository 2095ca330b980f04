// Hardware ISO-TP: one ISO 15765-2 message per call, segmented by the device
// where its firmware can, else in software over the ordinary read and write
// paths (so every transport, virtual and remote channels included, works).
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace zm {

namespace {

// Largest batch handed to one ZM_WriteMultiple. device_write refuses messages with more frames
// than this.
constexpr int32_t kMaxFrames = 587;  // one batch handed to the write path
// Used wherever a timeout of 0 would otherwise mean no wait: frame writes, flow controls and
// flow-control waits.
constexpr int32_t kDefaultWriteTimeout = 1000;
// Timeout B that device_form puts in place of a zero tester or ECU value.
constexpr uint16_t kDefaultTimeoutB = 5;
// ISO-TP counters are traced only for firmware versions above this one.
constexpr uint32_t kFw2_4_12_5 = 0x02040C05u;

// Indexed from ZM_STAT_ISOTP_SF_TX upward; the order must match the counter ids trace_statistics
// reads.
const char* const kStatNames[10] = {
    "ZM_STAT_ISOTP_SF_TX",       "ZM_STAT_ISOTP_FF_TX",          "ZM_STAT_ISOTP_CF_TX",
    "ZM_STAT_ISOTP_FC00_RX",     "ZM_STAT_ISOTP_FC01_RX",        "ZM_STAT_ISOTP_FC02_RX",
    "ZM_STAT_ISOTP_P2TIMEOUT",   "ZM_STAT_ISOTP_FF2CF_DELAY",    "ZM_STAT_ISOTP_MAX_CF2CF_DELAY",
    "ZM_STAT_ISOTP_MIN_CF2CF_DELAY"};

// Progress callbacks registered out of band, by record address.
struct Progress {
    ZM_IsotpProgressCallback fn = nullptr;
    void* user = nullptr;
};
// progress_lock guards progress_map. progress_of returns a copy, so callbacks run without the
// lock.
std::mutex progress_lock;
// Keyed by the config's address, so a callback applies only to calls passing that same object; a
// copy of the config has none.
std::map<const ZM_IsotpConfigTypeDef*, Progress> progress_map;

Progress progress_of(const ZM_IsotpConfigTypeDef* cfg) {
    std::lock_guard<std::mutex> lock(progress_lock);
    auto it = progress_map.find(cfg);
    return it == progress_map.end() ? Progress{} : it->second;
}

// done and total are message bytes. Nothing happens when no callback is registered.
void report(const Progress& p, uint32_t done, uint32_t total) {
    if (p.fn == nullptr) return;
    ZM_IsotpProgressTypeDef ctx{done, total};
    p.fn(&ctx, p.user);
}

// The roles of the two templates: modes 0/2 send with the first.
struct Roles {
    const ZM_CanMessageTypeDef* tx;
    const ZM_CanMessageTypeDef* rx;
    bool ecu;
    bool ext;
    unsigned pci;  // index of the protocol control byte
};

// Mode bit 0 picks the ECU side and swaps the templates. Modes 2 and up use extended addressing,
// with the address byte first and the PCI at index 1. Mode 3 sends with templates[1] and has pci
// 1.
Roles roles_of(const ZM_IsotpConfigTypeDef* cfg) {
    Roles r;
    r.ecu = (cfg->mode & 1) != 0;
    r.ext = cfg->mode >= 2;
    r.tx = &cfg->templates[r.ecu ? 1 : 0].payload.can;
    r.rx = &cfg->templates[r.ecu ? 0 : 1].payload.can;
    r.pci = r.ext ? 1 : 0;
    return r;
}

// Smallest DLC whose length holds bytes. 15 when no entry is large enough.
uint8_t dlc_for(unsigned bytes) {
    for (uint8_t d = 0; d < 16; ++d)
        if (ZM_DLC_LENGTHS[d] >= bytes) return d;
    return 15;
}

// One frame of the send template carrying `bytes`; padded up to the chosen
// DLC (and to 8 bytes when padding is on).
void build_frame(const ZM_IsotpConfigTypeDef* cfg, const Roles& r, const uint8_t* bytes, unsigned n,
                 ZM_DataTypeDef* rec) {
    // The record is zeroed first, and only IDE, FDF and BRS are taken from the template, so the
    // sequence field and other control bits start at 0.
    std::memset(rec, 0, sizeof *rec);
    rec->type = ZM_DATA_TYPE_CAN;
    rec->schn = ZM_HOST_SCHN;
    ZM_CanMessageTypeDef& m = rec->payload.can;
    m.id = r.tx->id;
    m.ctrl.value = r.tx->ctrl.value & (ZM_CAN_CTRL_IDE | ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS);
    uint8_t dlc = dlc_for(n);
    // With padding on, a frame never goes shorter than DLC 8. Without it, the bytes between n and
    // the chosen DLC's length are still filled with padding_byte.
    if (cfg->padding_enabled && dlc < 8) dlc = 8;
    m.ctrl.tx.DLC = dlc;
    const unsigned size = ZM_DLC_LENGTHS[dlc];
    std::memcpy(m.payload, bytes, n);
    std::memset(m.payload + n, cfg->padding_byte, size - n);
    rec->len = static_cast<uint16_t>(8 + size);
}

bool template_matches(const ZM_CanMessageTypeDef& got, const ZM_CanMessageTypeDef* want) {
    // Frames match on id plus IDE and FDF. BRS is not compared.
    constexpr uint32_t kBits = ZM_CAN_CTRL_IDE | ZM_CAN_CTRL_FDF;
    return got.id.value == want->id.value && (got.ctrl.value & kBits) == (want->ctrl.value & kBits);
}

bool is_can(const ZM_DataTypeDef& rec) {
    // Echoed records are skipped, so the host's own transmitted frames are never taken as the
    // peer's.
    return (rec.type & ZM_DATA_FLAG_ECHO) == 0 && (rec.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_CAN;
}

// Time left of a deadline; -1 = none.
int32_t left_ms(int64_t deadline) {
    if (deadline < 0) return -1;
    return static_cast<int32_t>(std::max<int64_t>(0, deadline - platform::monotonic_ms()));
}

// Reads the next record within the deadline; false on timeout or failure.
ZM_StatusTypeDef next_record(ZM_ChannelHandle h, ZM_DataTypeDef* rec, int64_t deadline) {
    // A single-record read. A short read that still returns OK is reported as a timeout, so
    // callers see one result for no frame.
    int32_t n = 1;
    ZM_StatusTypeDef st = ZM_ReadMultiple(h, rec, &n, left_ms(deadline));
    if (st == ZM_ERROR_OK && n == 1) return ZM_ERROR_OK;
    return st == ZM_ERROR_OK ? ZM_ERROR_BUSTIMEOUT : st;
}

struct FlowControl {
    uint8_t bs = 0;
    uint8_t stmin = 0;
};

ZM_StatusTypeDef wait_flow_control(ZM_ChannelHandle h, const ZM_IsotpConfigTypeDef* cfg, const Roles& r,
                                   int32_t timeout, FlowControl* fc) {
    // The role's own timeout B caps the wait. With b=5 and timeout 1000 the wait is 5 ms. With b=0
    // and timeout 200 it is 200. With b=0 and timeout 0 or negative, kDefaultWriteTimeout applies.
    const uint16_t b = r.ecu ? cfg->ecu_timeout_b : cfg->tester_timeout_b;
    const int32_t wait = (b != 0 && (timeout <= 0 || timeout > b)) ? b : timeout;
    int64_t deadline = wait > 0 ? platform::monotonic_ms() + wait : platform::monotonic_ms() + kDefaultWriteTimeout;
    ZM_DataTypeDef rec;
    for (;;) {
        ZM_StatusTypeDef st = next_record(h, &rec, deadline);
        if (st == ZM_ERROR_BUSTIMEOUT) return ZM_ERROR_BUSTIMEOUT;
        if (st != ZM_ERROR_OK) return st;
        // Anything other than a peer frame on the receive template is read and dropped, and the
        // loop keeps going until the deadline.
        if (!is_can(rec) || !template_matches(rec.payload.can, r.rx)) continue;
        const uint8_t* d = rec.payload.can.payload;
        const unsigned size = ZM_DLC_LENGTHS[rec.payload.can.ctrl.rx.DLC];
        // A flow control needs its PCI, BS and STmin bytes, and a high PCI nibble of 3.
        if (size < r.pci + 3 || (d[r.pci] >> 4) != 3) continue;
        switch (d[r.pci] & 0x0F) {
        // Continue to send: the receiver's block size and STmin go back to the caller.
        case 0:
            fc->bs = d[r.pci + 1];
            fc->stmin = d[r.pci + 2];
            return ZM_ERROR_OK;
        // Wait: the deadline restarts from now, so each wait frame extends the time allowed for
        // the next flow control.
        case 1:
            deadline = platform::monotonic_ms() + (b != 0 ? b : (wait > 0 ? wait : kDefaultWriteTimeout));
            break;
        // Overflow: the receiver refused the message.
        case 2:
            return ZM_ERROR_ILLCLIENT;
        default:
            break;
        }
    }
}

// The 224-byte device form: the host-pointer fields zeroed, timeout B
// defaulted, the device-segmentation switch set as asked.
void device_form(const ZM_IsotpConfigTypeDef* cfg, bool enable, ZM_IsotpConfigTypeDef* out) {
    // All fields are copied, then the host-only fields are cleared before the struct goes to the
    // device.
    std::memcpy(out, cfg, sizeof *out);
    out->progress_callback = 0;
    out->user_value = 0;
    out->reserved0 = enable ? ZM_ISOTP_DEVICE_SEGMENTATION_ON : 0;
    if (out->tester_timeout_b == 0) {
        trace(kTraceVerbose, "UDS Tester timeout B is not configured, default as 5ms.\n");
        out->tester_timeout_b = kDefaultTimeoutB;
    }
    if (out->ecu_timeout_b == 0) {
        trace(kTraceVerbose, "UDS ECU timeout B is not configured, default as 5ms.\n");
        out->ecu_timeout_b = kDefaultTimeoutB;
    }
}

void trace_statistics(Channel* ch) {
    // Nothing is read unless verbose tracing is on and the firmware reports ISO-TP counters.
    if (log_level() < kTraceVerbose || ch->device->fw() <= kFw2_4_12_5) return;
    for (uint16_t i = 0; i < 10; ++i)
        trace(kTraceVerbose, "ISOTP COUNTER[%s]: %d\n", kStatNames[i],
              static_cast<int>(statistic(ch, static_cast<uint16_t>(ZM_STAT_ISOTP_SF_TX + i))));
}

// Builds the first frame and every consecutive frame of `data`.
std::vector<ZM_DataTypeDef> segment(const ZM_IsotpConfigTypeDef* cfg, const Roles& r, const uint8_t* data,
                                    uint32_t length, unsigned n) {
    std::vector<ZM_DataTypeDef> frames;
    // 64 bytes covers the largest frame the DLC table allows.
    uint8_t buf[64];
    unsigned at = 0;
    if (r.ext) buf[at++] = cfg->extended_address;
    // Lengths over 4095 use the escape first frame: 0x10 0x00 and then the 32-bit length, high
    // byte first. Otherwise the 12-bit length goes in the PCI low nibble and the next byte, so 300
    // becomes 0x11 0x2C.
    if (length > 4095) {
        buf[at++] = 0x10;
        buf[at++] = 0x00;
        for (int s = 24; s >= 0; s -= 8) buf[at++] = static_cast<uint8_t>(length >> s);
    } else {
        buf[at++] = static_cast<uint8_t>(0x10 | (length >> 8));
        buf[at++] = static_cast<uint8_t>(length);
    }
    // The first frame carries as much data as fits after its header. With n=8, no address and
    // length 20, it carries 6 bytes, then two CFs of 7, giving three frames.
    uint32_t off = std::min<uint32_t>(length, n - at);
    std::memcpy(buf + at, data, off);
    frames.emplace_back();
    build_frame(cfg, r, buf, at + off, &frames.back());
    uint8_t sn = 1;
    while (off < length) {
        at = 0;
        if (r.ext) buf[at++] = cfg->extended_address;
        buf[at++] = static_cast<uint8_t>(0x20 | sn);
        const uint32_t chunk = std::min<uint32_t>(length - off, n - at);
        std::memcpy(buf + at, data + off, chunk);
        frames.emplace_back();
        build_frame(cfg, r, buf, at + chunk, &frames.back());
        off += chunk;
        // The sequence number starts at 1 and wraps from 15 to 0.
        sn = static_cast<uint8_t>((sn + 1) & 0x0F);
    }
    return frames;
}

// Consecutive-frame payload bytes per frame.
unsigned cf_bytes(const Roles& r, unsigned n) { return n - r.pci - 1; }
// First-frame data bytes: frame size minus PCI index minus the 6-byte escape header or the 2-byte
// normal one. This is the frame's capacity, not capped at length.
unsigned ff_bytes(const Roles& r, unsigned n, uint32_t length) { return n - r.pci - (length > 4095 ? 6 : 2); }

// Reads and drops what is queued now: flow controls left from before a first
// frame (one a device transfer left behind, say) must not release its blocks.
void drop_queued(ZM_ChannelHandle h) {
    ZM_DataTypeDef stale[16];
    int32_t n;
    do {
        // Batches of 16 with zero timeout. A short batch makes ZM_ReadMultiple return a timeout,
        // which also ends the loop once the queue is empty.
        n = 16;
        if (ZM_ReadMultiple(h, stale, &n, 0) != ZM_ERROR_OK) break;
    } while (n == 16);
}

// Device segmentation. The first frame goes alone and the host waits for the
// receiver's first flow control itself: an overflow answers only a first
// frame, and a device that drops the batch on it sends no transmit events,
// so waiting for those would only end with the caller's timeout. The device
// paces the consecutive frames and takes the later flow controls.
ZM_StatusTypeDef device_write(ZM_ChannelHandle h, Channel* ch, const ZM_IsotpConfigTypeDef* cfg, const Roles& r,
                              std::vector<ZM_DataTypeDef>& frames, int32_t timeout, bool* fell_back) {
    ZM_IsotpConfigTypeDef form;
    device_form(cfg, true, &form);
    const uint16_t port = ch->info.port;
    // If the device rejects the config, nothing has been sent. fell_back tells ZM_WriteIsotp to
    // segment in software instead.
    if (control(ch, 0xC6, 0, port, &form, sizeof form) != ZM_ERROR_OK) {
        trace(kTraceError, "Failed to apply ISOTP full config for port %d of device %.16s (version=%08x).\n", port,
              ch->info.sn, ch->device->id.version);
        *fell_back = true;
        return ZM_ERROR_OK;
    }
    trace(kTraceVerbose, "Hardware ISOTP enabled.\n");
    ZM_StatusTypeDef st = ZM_ERROR_OK;
    const int32_t total = static_cast<int32_t>(frames.size());
    // A negative timeout waits without end, as the write path does.
    const int64_t deadline = timeout < 0 ? -1 : platform::monotonic_ms() + (timeout > 0 ? timeout : kDefaultWriteTimeout);
    // At least 1 ms, because a timeout of 0 would make the write path skip the confirmation.
    auto write_timeout = [&] { return deadline < 0 ? -1 : std::max<int32_t>(1, left_ms(deadline)); };
    int32_t sent = 0;
    // A message with too many frames sends nothing, but the config below is still restored.
    if (total > kMaxFrames) {
        st = ZM_ERROR_QXMTFULL;
    } else {
        drop_queued(h);
        st = ZM_Write(h, &frames[0], write_timeout(), nullptr);
        if (st == ZM_ERROR_OK) sent = 1;
        // A first frame that holds the whole message has nothing to release.
        if (st == ZM_ERROR_OK && total > 1) {
            FlowControl fc;
            // A positive timeout passes what is left. A zero or negative one is passed as is, and
            // wait_flow_control then falls back to timeout B or the default.
            st = wait_flow_control(h, cfg, r, timeout > 0 ? left_ms(deadline) : timeout, &fc);
        }
        if (st == ZM_ERROR_OK && total > 1) {
            int32_t count = total - 1;
            // All remaining frames go in one batch. sent adds only those confirmed.
            st = ZM_WriteMultiple(h, &frames[1], &count, write_timeout(), nullptr);
            sent += count;
        }
        if (st != ZM_ERROR_OK) {
            trace(kTraceError, "Failed to write ISOTP chunks to device: %d of %d frames sent, error 0x%08x.\n", sent,
                  total, st);
            // On any failure the channel buffer is cleared so unsent frames do not go out later.
            ZM_ClearBuffer(h);
        }
    }
    // Device segmentation is switched off on every path that reached here. A failed restore is
    // only traced, and the transfer result is returned.
    device_form(cfg, false, &form);
    if (control(ch, 0xC6, 0, port, &form, sizeof form) != ZM_ERROR_OK)
        trace(kTraceError, "Failed to restore ISOTP full config for port %d of device %.16s.\n", port, ch->info.sn);
    else
        trace(kTraceVerbose, "Hardware ISOTP disabled.\n");
    return st;
}

} // namespace

uint32_t isotp_stmin_us(uint8_t code) {
    // 0x00-0x7F are milliseconds and 0xF1-0xF9 are 100 µs steps: 0x0A gives 10000 and 0xF3 gives
    // 300.
    if (code <= 0x7F) return code * 1000u;
    if (code >= 0xF1 && code <= 0xF9) return (code - 0xF0u) * 100u;
    return 127000u;  // reserved codes: the longest valid gap
}

} // namespace zm

using namespace zm;

extern "C" {

ZM_API uint32_t ZM_IsotpStminMicroseconds(uint8_t code) { return isotp_stmin_us(code); }

ZM_API ZM_StatusTypeDef ZM_SetIsotpProgressCallback(const ZM_IsotpConfigTypeDef* config,
                                                    ZM_IsotpProgressCallback callback, void* user) {
    if (config == nullptr) return ZM_ERROR_ILLPARAMVAL;
    std::lock_guard<std::mutex> lock(progress_lock);
    // A null callback unregisters the config. A new one replaces any earlier registration.
    if (callback == nullptr) progress_map.erase(config);
    else progress_map[config] = Progress{callback, user};
    return ZM_ERROR_OK;
}

ZM_API ZM_StatusTypeDef ZM_WriteIsotp(ZM_ChannelHandle handle, const uint8_t* data, uint32_t length, int32_t timeout,
                                      const ZM_IsotpConfigTypeDef* config) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_WriteIsotp", &st);
    if (!ref) return st;
    if (data == nullptr || length == 0 || config == nullptr) return ZM_ERROR_ILLPARAMVAL;
    const Roles r = roles_of(config);
    // Both template ids must be set, and the send template needs a non-zero DLC, which sets the
    // frame size n.
    if (config->templates[0].payload.can.id.value == 0 || config->templates[1].payload.can.id.value == 0 ||
        r.tx->ctrl.tx.DLC == 0)
        return ZM_ERROR_ILLPARAMVAL;
    // n is the data bytes per frame from the send template. p counts the PCI byte plus the address
    // byte when extended.
    const unsigned n = ZM_DLC_LENGTHS[r.tx->ctrl.tx.DLC];
    const unsigned p = r.pci + 1;
    const Progress progress = progress_of(config);

    // Single frame: the nibble form up to 8 bytes of frame, the escape form beyond.
    const bool nibble = length + p <= std::min(n, 8u);
    const bool escape = !nibble && config->escape_forms && length + p + 1 <= n;
    if (nibble || escape) {
        uint8_t buf[64];
        unsigned at = 0;
        if (r.ext) buf[at++] = config->extended_address;
        if (nibble) {
            buf[at++] = static_cast<uint8_t>(length);
        } else {
            buf[at++] = 0x00;
            buf[at++] = static_cast<uint8_t>(length);
        }
        std::memcpy(buf + at, data, length);
        ZM_DataTypeDef rec;
        build_frame(config, r, buf, at + length, &rec);
        // A single frame uses the caller's timeout unchanged, so 0 sends without a confirmation.
        st = ZM_Write(handle, &rec, timeout, nullptr);
        if (st != ZM_ERROR_OK) {
            trace(kTraceError, "ZM_WriteIsotp(SF) failed with error 0x%08x.\n", st);
            return st;
        }
        report(progress, length, length);
        return ZM_ERROR_OK;
    }
    // Messages over 4095 bytes can only use the escape first frame.
    if (length > 4095 && !config->escape_forms) return ZM_ERROR_ILLPARAMVAL;
    // A frame must hold the PCI plus at least 6 bytes, which leaves room for the escape first
    // frame's header.
    if (n < p + 6) return ZM_ERROR_ILLPARAMVAL;

    std::vector<ZM_DataTypeDef> frames = segment(config, r, data, length, n);
    Channel* ch = ref.ch;
    const uint32_t fw = ref.dev->fw();
    // Device segmentation needs firmware above this version, a length of 4095 or less, no opt-out,
    // a real channel and a USB transport. If the device rejects the config, the software path
    // below runs instead.
    if (fw > 0x02040BFFu && length <= 4095 && !config->no_device_segmentation && !ch->is_virtual() &&
        ref.dev->transport == Transport::Usb) {
        bool fell_back = false;
        st = device_write(handle, ch, config, r, frames, timeout, &fell_back);
        if (!fell_back) {
            if (st == ZM_ERROR_OK) report(progress, length, length);
            trace_statistics(ch);
            return st;
        }
    }

    // Software segmentation.
    drop_queued(handle);
    const int64_t deadline = timeout > 0 ? platform::monotonic_ms() + timeout : -1;
    // Zero becomes kDefaultWriteTimeout so the first frame is confirmed before the host waits for
    // the flow control.
    st = ZM_Write(handle, &frames[0], timeout != 0 ? timeout : kDefaultWriteTimeout, nullptr);
    if (st != ZM_ERROR_OK) return st;
    uint32_t done = ff_bytes(r, n, length);
    report(progress, done, length);
    // When this is true, the device paces consecutive frames itself once told the gap, and the
    // host sends them in batches.
    const bool device_stmin = (ref.dev->id.pid & 0xE0) && fw > kFw1_3_4_8 && ref.dev->transport == Transport::Usb;
    size_t next = 1;
    uint32_t last_stmin_us = 0xFFFFFFFFu;
    while (next < frames.size()) {
        FlowControl fc;
        // Every block starts with a flow control. Without a positive timeout, the caller's value
        // goes to wait_flow_control unchanged.
        st = wait_flow_control(handle, config, r, deadline < 0 ? timeout : left_ms(deadline), &fc);
        if (st != ZM_ERROR_OK) return st;
        // A zero STmin or BS in the flow control falls back to the config's value, so a receiver
        // cannot ask for no gap or no block limit when the config sets one.
        const uint8_t stmin = fc.stmin != 0 ? fc.stmin : config->stmin;
        const int32_t bs = fc.bs != 0 ? fc.bs : config->block_size;
        const uint32_t gap_us = isotp_stmin_us(stmin);
        // The device gets STmin only when it changes, and last_stmin_us starts at a value no gap
        // equals. A failed send is retried at the next block.
        if (device_stmin && gap_us != last_stmin_us) {
            uint8_t word[4];
            std::memcpy(word, &gap_us, 4);
            if (control(ch, 0xC6, 0, ch->info.port, word, sizeof word) != ZM_ERROR_OK)
                trace(kTraceError, "Failed to set ISOTP STmin for port %d of device %.16s.\n", ch->info.port,
                      ch->info.sn);
            else
                last_stmin_us = gap_us;
        }
        // Block size 0: everything left goes without another flow control,
        // in batches the write path takes.
        const size_t left = frames.size() - next;
        // Example: with 40 frames left, bs 0 sends 40 and bs 8 sends 8 before the next flow
        // control.
        const int32_t count = static_cast<int32_t>(bs == 0 ? left : std::min<size_t>(bs, left));
        // A device that cannot pace gets the frames one at a time.
        const bool host_pacing = !device_stmin && gap_us != 0;
        for (int32_t sent = 0; sent < count;) {
            // The deadline is checked before every write, so a long block cannot run past the
            // caller's timeout.
            if (deadline >= 0 && left_ms(deadline) == 0) return ZM_ERROR_BUSTIMEOUT;
            if (host_pacing && sent > 0) platform::sleep_us(gap_us);
            int32_t k = host_pacing ? 1 : std::min(count - sent, kMaxFrames);
            const int32_t want = k;
            st = ZM_WriteMultiple(handle, &frames[next + sent], &k,
                                  deadline >= 0 ? std::max<int32_t>(1, left_ms(deadline)) : kDefaultWriteTimeout,
                                  nullptr);
            if (st != ZM_ERROR_OK) return st;
            // A batch confirmed only in part counts as a timeout.
            if (k != want) return ZM_ERROR_BUSTIMEOUT;
            sent += k;
        }
        next += static_cast<size_t>(count);
        // done grows by a full CF payload per frame and is capped at length, because the last CF
        // may be partly padding.
        done = std::min<uint32_t>(length, done + static_cast<uint32_t>(count) * cf_bytes(r, n));
        report(progress, done, length);
    }
    return ZM_ERROR_OK;
}

ZM_API ZM_StatusTypeDef ZM_ReadIsotp(ZM_ChannelHandle handle, uint8_t* data, uint32_t* length, int32_t timeout,
                                     const ZM_IsotpConfigTypeDef* config) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_ReadIsotp", &st);
    if (!ref) return st;
    if (data == nullptr || length == nullptr || *length == 0 || config == nullptr) {
        trace(kTraceError, "Invalid ZM_ReadIsotp call: handle=%p, data=%p, nbytes=%p, *nbytes=%d, config=%p.\n",
              handle, static_cast<void*>(data), static_cast<void*>(length), length ? static_cast<int>(*length) : 0,
              static_cast<const void*>(config));
        return ZM_ERROR_ILLPARAMVAL;
    }
    const Roles r = roles_of(config);
    // The receive template needs an id and a DLC of at least 8, read through the tx view of its
    // control word.
    if (r.rx->id.value == 0 || r.rx->ctrl.tx.DLC < 8) {
        trace(kTraceError,
              "Invalid ZM_ReadIsotp call: requestTemplateMsg->id(SID=%x,EID=%x), requestTemplateMsg->ctrl.tx.DLC=%d\n",
              r.rx->id.bits.SID, r.rx->id.bits.EID, r.rx->ctrl.tx.DLC);
        return ZM_ERROR_ILLPARAMVAL;
    }
    // *length starts as the buffer capacity. It is overwritten with the message size, the bytes so
    // far, or the size a too-small buffer needed.
    const uint32_t capacity = *length;
    const Progress progress = progress_of(config);
    const int64_t start = platform::monotonic_ms();
    // A timeout of 0 only reads what is already queued. A negative one waits without limit.
    const int64_t deadline = timeout >= 0 ? start + timeout : -1;

    // Flow controls go out on the send template with the config's BS and STmin. A zero timeout
    // becomes the default so each one is confirmed.
    auto send_fc = [&](uint8_t fs) {
        uint8_t buf[4];
        unsigned at = 0;
        if (r.ext) buf[at++] = config->extended_address;
        buf[at++] = static_cast<uint8_t>(0x30 | fs);
        buf[at++] = config->block_size;
        buf[at++] = config->stmin;
        ZM_DataTypeDef rec;
        build_frame(config, r, buf, at, &rec);
        return ZM_Write(handle, &rec, timeout > 0 ? timeout : kDefaultWriteTimeout, nullptr);
    };

    // State of the transfer in progress; total 0 = waiting for a start.
    uint32_t total = 0, got = 0;
    // expect_sn is the next consecutive-frame number. in_block counts CFs since the last flow
    // control sent.
    uint8_t expect_sn = 0;
    int32_t in_block = 0;
    ZM_DataTypeDef rec;
    for (;;) {
        st = next_record(handle, &rec, deadline);
        // *length reports what arrived before the timeout, 0 when no transfer started.
        if (st == ZM_ERROR_BUSTIMEOUT) {
            trace(kTraceVerbose, "ZMAPI_ReadIsotp::timeout1: initialTimeout=%d, elapsedTick=%d\n", timeout,
                  static_cast<int>(platform::monotonic_ms() - start));
            if (total == 0)
                trace(kTraceVerbose,
                      "ZMAPI_ReadIsotp::timeout2: start frame notification is not received in %d ms.\n", timeout);
            *length = got;
            return ZM_ERROR_BUSTIMEOUT;
        }
        if (st != ZM_ERROR_OK) return st;
        if (!is_can(rec)) continue;
        const ZM_CanMessageTypeDef& m = rec.payload.can;
        const bool ours = template_matches(m, r.rx);
        // With accept_functional set, a standard-id frame with id 0x7DF that does not match the
        // template is taken as a functional request. Its PCI is at index 0 with no address byte.
        const bool functional = !ours && config->accept_functional && (m.ctrl.value & ZM_CAN_CTRL_IDE) == 0 &&
                                m.id.value == 0x7DF;
        if (!ours && !functional) continue;
        const unsigned size = ZM_DLC_LENGTHS[m.ctrl.rx.DLC];
        const uint8_t* d = m.payload;
        const unsigned pi = functional ? 0 : r.pci;
        if (size <= pi) continue;
        const uint8_t kind = d[pi] >> 4;
        if (functional && kind != 0) continue;  // functional requests are single frames only

        // A new single or first frame abandons any transfer in progress, and its bytes are lost.
        if (kind == 0 || kind == 1) {
            if (total != 0) trace(kTraceVerbose, "Restart new transaction now.\n");
            total = got = 0;
        }
        if (kind == 0) {
            uint32_t len = d[pi] & 0x0F;
            unsigned at = pi + 1;
            // A low nibble of 0 on a frame longer than 8 bytes is the escape form, with the length
            // in the next byte.
            if (len == 0 && size > 8) {
                len = size > pi + 1 ? d[pi + 1] : 0;
                at = pi + 2;
            }
            // Zero lengths and lengths past the frame's end are ignored, and reading continues.
            if (len == 0 || at + len > size) continue;
            *length = len;
            // The message does not fit: nothing is copied, and *length gives the size needed.
            if (len > capacity) return ZM_ERROR_QOVERRUN;
            std::memcpy(data, d + at, len);
            report(progress, len, len);
            return ZM_ERROR_OK;
        }
        if (kind == 1) {
            if (size < pi + 2) continue;
            // A 12-bit length of 0 means the 32-bit length follows, high byte first.
            uint32_t len = (static_cast<uint32_t>(d[pi] & 0x0F) << 8) | d[pi + 1];
            unsigned at = pi + 2;
            if (len == 0) {
                if (size < pi + 6) continue;
                len = (uint32_t{d[pi + 2]} << 24) | (uint32_t{d[pi + 3]} << 16) | (uint32_t{d[pi + 4]} << 8) |
                      d[pi + 5];
                at = pi + 6;
            }
            if (len == 0) continue;
            if (len > capacity) {
                // The sender gets an overflow flow control, and its write result is not checked.
                send_fc(2);
                *length = len;
                return ZM_ERROR_QOVERRUN;
            }
            const uint32_t first = std::min<uint32_t>(len, size - at);
            std::memcpy(data, d + at, first);
            total = len;
            got = first;
            expect_sn = 1;
            in_block = 0;
            report(progress, got, total);
            // An FD first frame can hold the whole message (a sender without
            // the escape form): no consecutive frame follows, nor waits for us.
            if (got >= total) {
                *length = got;
                return ZM_ERROR_OK;
            }
            // Continue to send, which lets the sender start its first block.
            st = send_fc(0);
            if (st != ZM_ERROR_OK) {
                *length = got;
                return st;
            }
            continue;
        }
        // Consecutive frames outside a transfer and unknown frame kinds are ignored.
        if (kind != 2 || total == 0) continue;
        const uint8_t sn = d[pi] & 0x0F;
        if (sn != expect_sn) {
            // A repeat of the previous number is skipped: expecting 5, a 4 is dropped. Any other
            // gap ends the read. Expecting 5 and getting 7 traces 2 lost and returns
            // ZM_ERROR_ILLDATA.
            if (sn == ((expect_sn + 15) & 0x0F)) {
                trace(kTraceVerbose, "ZM_ReadIsotp: repeated consecutive frame %d skipped.\n", sn);
                continue;
            }
            trace(kTraceError, "ZM_ReadIsotp: %d consecutive frames lost (expected %d, got %d).\n",
                  (sn - expect_sn + 16) & 0x0F, expect_sn, sn);
            *length = got;
            return ZM_ERROR_ILLDATA;
        }
        // The last CF is capped at the bytes still missing, so its padding is not copied.
        const uint32_t chunk = std::min<uint32_t>(total - got, size - pi - 1);
        std::memcpy(data + got, d + pi + 1, chunk);
        got += chunk;
        expect_sn = static_cast<uint8_t>((expect_sn + 1) & 0x0F);
        report(progress, got, total);
        if (got >= total) {
            *length = got;
            return ZM_ERROR_OK;
        }
        // After every block_size CFs another flow control is sent. With block_size 0 none follows
        // the first.
        if (config->block_size != 0 && ++in_block >= config->block_size) {
            in_block = 0;
            st = send_fc(0);
            if (st != ZM_ERROR_OK) {
                *length = got;
                return st;
            }
        }
    }
}

} // extern "C"
