/*
 * Runs one ISO-TP send or receive at a time through the caller's transport callbacks. Each public
 * entry point checks the configuration and transport with config_ok, builds a Session on the
 * stack, runs a single transfer and copies the Session's counters out. Session::send picks a
 * classic single frame, an escaped single frame (length in byte 1), or a first frame followed by
 * consecutive frames that are gated by the peer's flow control and paced by its STmin.
 * Session::receive does the reverse and sends flow control every block_size frames. Outgoing
 * frames are sized, padded and addressed by complete; incoming ones are filtered by
 * receive_matching.
 */
#include "engines/isotp/zmcli_isotp_engine.h"

#include "platform/clock.h"

#include <cstring>

namespace {

// Protocol control information type, carried in the high nibble of byte 0.
constexpr uint8_t kPciSingle = 0x0;
constexpr uint8_t kPciFirst = 0x1;
constexpr uint8_t kPciConsecutive = 0x2;
constexpr uint8_t kPciFlowControl = 0x3;

// Flow status, carried in the low nibble of byte 0 of a flow-control frame.
constexpr uint8_t kFlowCts = 0;
constexpr uint8_t kFlowWait = 1;
constexpr uint8_t kFlowOverflow = 2;

// Largest length the 12-bit first-frame length field can hold (0xFFF).
constexpr uint32_t kMaxPayload = 4095;

bool valid_tx_dl(uint8_t dl, bool fd) {
    if (dl >= 1 && dl <= 8) return true;
    if (!fd) return false;
    switch (dl) {
    case 12:
    case 16:
    case 20:
    case 24:
    case 32:
    case 48:
    case 64:
        return true;
    default:
        return false;
    }
}

// Smallest CAN FD data length that holds `used` bytes: 13 gives 16, 49 gives 64; anything above 64
// also gives 64.
uint8_t fd_round_up(uint32_t used) {
    static const uint8_t sizes[] = {12, 16, 20, 24, 32, 48, 64};
    for (uint8_t s : sizes)
        if (used <= s) return s;
    return 64;
}

// Rejects missing send or receive callbacks, identifiers over 29 bits, standard identifiers over
// 11 bits, a tx_dl the bus type cannot carry, and a max_payload outside 1..4095.
bool config_ok(const ZMCLI_IsotpConfig* cfg, const ZMCLI_IsotpTransport* tp) {
    if (!cfg || !tp || !tp->send || !tp->receive) return false;
    if (cfg->tx_id > 0x1FFFFFFF || cfg->rx_id > 0x1FFFFFFF) return false;
    if (!cfg->tx_extended && cfg->tx_id > 0x7FF) return false;
    if (!cfg->rx_extended && cfg->rx_id > 0x7FF) return false;
    if (!valid_tx_dl(cfg->tx_dl, cfg->fd != 0)) return false;
    if (cfg->max_payload < 1 || cfg->max_payload > kMaxPayload) return false;
    return true;
}

// One running transfer: the configuration, the transport and the counters.
struct Session {
    // Held by reference, so a Session must not outlive the caller's records; the entry points keep
    // it on their own stack.
    const ZMCLI_IsotpConfig& cfg;
    const ZMCLI_IsotpTransport& tp;
    ZMCLI_IsotpStats st{};

    bool cancelled() const { return tp.cancelled && tp.cancelled(tp.user) != 0; }
    // Without now_us this returns 0, which turns off both deadline tracking in receive_matching
    // and STmin pacing in send.
    uint64_t now() const { return tp.now_us ? tp.now_us(tp.user) : 0; }

    // When the frame just sent left the bus: the transport's departure when
    // it knows one, else the time its send returned. A departure in the
    // future of now() is not believed.
    uint64_t sent_time() const {
        const uint64_t t = now();
        if (!tp.departed_us || !tp.now_us) return t;
        const uint64_t d = tp.departed_us(tp.user);
        // A departure of 0 means unknown, and one later than now is discarded; either case falls
        // back to the time the send returned.
        return d != 0 && d <= t ? d : t;
    }

    // Fills the header fields and the padding; `used` bytes of data are set.
    void complete(ZMCLI_IsotpFrame& f, uint32_t used) const {
        // Up to 8 bytes, the frame is padded to tx_dl only when padding is on. Above 8, it is
        // always rounded up to a legal FD length and may be padded further. Example: 13 bytes with
        // tx_dl 64 and no padding go out as 16 bytes, with bytes 13..15 set to padding_byte.
        uint32_t len = used;
        if (used <= 8) {
            if (cfg.padding_enabled && cfg.tx_dl > len) len = cfg.tx_dl;
        } else {
            len = fd_round_up(used);
            if (cfg.padding_enabled && cfg.tx_dl > len) len = cfg.tx_dl;
        }
        if (len > used) std::memset(f.data + used, cfg.padding_byte, len - used);
        f.length = static_cast<uint8_t>(len);
        f.id = cfg.tx_id;
        f.extended = cfg.tx_extended ? 1 : 0;
        f.fd = cfg.fd ? 1 : 0;
        f.brs = cfg.brs ? 1 : 0;
        // The same frame struct is reused for every frame of a transfer, so these fields are reset
        // on each send.
        f.timestamp = 0;
        f.sequence = 0;
        f.epoch = 0;
    }

    int send_frame(ZMCLI_IsotpFrame& f, uint32_t used, int32_t timeout_ms) {
        complete(f, used);
        int rc = tp.send(tp.user, &f, timeout_ms);
        if (rc != ZMCLI_ISOTP_OK) return rc;
        st.tx_frames++;
        return ZMCLI_ISOTP_OK;
    }

    // Waits for the next frame that passes the identifier filter.
    int receive_matching(ZMCLI_IsotpFrame& f, int32_t timeout_ms) {
        // A positive timeout spans all the frames the filter drops. Without a clock, each call to
        // receive gets the full timeout again.
        const bool track = timeout_ms > 0 && tp.now_us;
        const uint64_t start = track ? now() : 0;
        for (;;) {
            if (cancelled()) return ZMCLI_ISOTP_CANCELLED;
            int32_t wait = timeout_ms < 0 ? -1 : timeout_ms;
            if (timeout_ms == 0) return ZMCLI_ISOTP_TIMEOUT;
            if (track) {
                uint64_t t = now();
                uint64_t elapsed_ms = t > start ? (t - start) / 1000 : 0;
                if (elapsed_ms >= static_cast<uint64_t>(timeout_ms)) return ZMCLI_ISOTP_TIMEOUT;
                // Only the remaining time is passed on: with a timeout of 100 and 30 ms already
                // spent, the wait is 70.
                wait = static_cast<int32_t>(timeout_ms - static_cast<int32_t>(elapsed_ms));
            }
            // Cleared so a transport that fills fewer bytes leaves no data from the previous
            // frame.
            std::memset(&f, 0, sizeof f);
            int rc = tp.receive(tp.user, &f, wait);
            if (rc != ZMCLI_ISOTP_OK) return rc;
            // A frame with another identifier, identifier kind, FD flag or an impossible length is
            // dropped without being counted.
            if (f.id != cfg.rx_id || (f.extended != 0) != (cfg.rx_extended != 0) || (f.fd != 0) != (cfg.fd != 0) ||
                f.length < 1 || f.length > 64)
                continue;
            st.rx_frames++;
            // Only broker frames carry a sequence number; first_sequence keeps the first one seen
            // during the call.
            if (f.sequence != 0) {
                if (st.first_sequence == 0) st.first_sequence = f.sequence;
                st.last_sequence = f.sequence;
                st.last_epoch = f.epoch;
            }
            return ZMCLI_ISOTP_OK;
        }
    }

    // Sender side: waits for CTS, tolerating up to max_wait_frames WAITs.
    int wait_flow_control(int32_t timeout_ms, uint8_t& bs, uint8_t& stmin) {
        uint32_t waits = 0;
        for (;;) {
            ZMCLI_IsotpFrame f;
            int rc = receive_matching(f, timeout_ms);
            if (rc != ZMCLI_ISOTP_OK) return rc;
            // While waiting for flow control, any other frame ends the transfer as a protocol
            // error rather than being skipped.
            if (f.length < 3 || (f.data[0] >> 4) != kPciFlowControl) return ZMCLI_ISOTP_PROTOCOL_ERROR;
            st.fc_frames++;
            switch (f.data[0] & 0x0F) {
            case kFlowCts:
                bs = f.data[1];
                stmin = f.data[2];
                st.last_block_size = bs;
                st.last_stmin = stmin;
                return ZMCLI_ISOTP_OK;
            case kFlowWait:
                st.fc_wait_frames++;
                // Counted per wait: with max_wait_frames 3, the fourth WAIT in a row fails.
                if (++waits > cfg.max_wait_frames) return ZMCLI_ISOTP_WAIT_LIMIT;
                break;
            case kFlowOverflow:
                return ZMCLI_ISOTP_OVERFLOW;
            default:
                return ZMCLI_ISOTP_PROTOCOL_ERROR;
            }
        }
    }

    // Our frame advertises the configured BS and STmin. It is counted before sending, so it counts
    // even if the send fails.
    int send_flow_control(uint8_t status, int32_t timeout_ms) {
        ZMCLI_IsotpFrame f{};
        f.data[0] = static_cast<uint8_t>((kPciFlowControl << 4) | status);
        f.data[1] = cfg.block_size;
        f.data[2] = cfg.stmin;
        st.last_block_size = cfg.block_size;
        st.last_stmin = cfg.stmin;
        st.fc_frames++;
        return send_frame(f, 3, timeout_ms);
    }

    int send(const uint8_t* payload, uint32_t length, int32_t timeout_ms) {
        const uint8_t dl = cfg.tx_dl;
        ZMCLI_IsotpFrame f{};
        bool escape = false;
        bool single = false;
        // Up to 7 bytes use a classic single frame when it fits in tx_dl. On padded FD with tx_dl
        // above 8, they use the escaped form instead. 8..255 bytes use the escaped form when
        // length plus 2 fits. Example: 40 bytes with FD tx_dl 64 become one 42-byte frame, rounded
        // up to 48.
        if (length <= 7) {
            if (cfg.fd && cfg.padding_enabled && dl > 8)
                escape = true;
            else if (length + 1 <= dl)
                single = true;
        } else if (length + 2 <= dl && length <= 255) {
            escape = true;
        }
        if (single) {
            f.data[0] = static_cast<uint8_t>(length);
            std::memcpy(f.data + 1, payload, length);
            return finish_send(send_frame(f, length + 1, timeout_ms), length);
        }
        if (escape) {
            f.data[0] = 0;
            f.data[1] = static_cast<uint8_t>(length);
            std::memcpy(f.data + 2, payload, length);
            return finish_send(send_frame(f, length + 2, timeout_ms), length);
        }
        // A segmented transfer needs tx_dl above 2 so the first frame carries data.
        if (length > kMaxPayload || dl <= 2) return ZMCLI_ISOTP_INVALID_ARGUMENT;

        // The 12-bit length is split across two bytes: 300 (0x12C) gives 0x11 then 0x2C. The first
        // frame carries tx_dl-2 data bytes.
        f.data[0] = static_cast<uint8_t>((kPciFirst << 4) | (length >> 8));
        f.data[1] = static_cast<uint8_t>(length & 0xFF);
        uint32_t offset = dl - 2u;
        std::memcpy(f.data + 2, payload, offset);
        int rc = send_frame(f, dl, timeout_ms);
        if (rc != ZMCLI_ISOTP_OK) return rc;
        uint8_t bs = 0, stmin = 0;
        rc = wait_flow_control(timeout_ms, bs, stmin);
        if (rc != ZMCLI_ISOTP_OK) return rc;

        // Sequence numbers start at 1 after the first frame and wrap from 15 to 0.
        uint8_t sn = 1;
        uint32_t in_block = 0;
        bool have_prev = false;
        uint64_t prev_sent = 0;
        while (offset < length) {
            if (cancelled()) return ZMCLI_ISOTP_CANCELLED;
            // A BS of 0 means the peer sends no further flow control for this message.
            if (bs != 0 && in_block >= bs) {
                rc = wait_flow_control(timeout_ms, bs, stmin);
                if (rc != ZMCLI_ISOTP_OK) return rc;
                in_block = 0;
                // STmin separates consecutive frames within a block; the
                // first of the next one answers the flow control at once.
                have_prev = false;
            }
            // Recomputed for every frame, because a later flow control can change STmin.
            const uint32_t gap = zmcli_isotp_stmin_us(stmin);
            // Only the rest of the gap is slept, measured from the previous frame's departure.
            // STmin 0xF3 is 300 us: sent at 1000, now 1150, so sleep 150.
            if (have_prev && gap != 0 && tp.sleep_us && tp.now_us) {
                const uint64_t due = prev_sent + gap;
                const uint64_t t = now();
                if (t < due) {
                    uint64_t d = due - t;
                    tp.sleep_us(tp.user, d > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(d));
                }
            }
            const uint32_t remaining = length - offset;
            // Example: 20 bytes with tx_dl 8 go out as a first frame with 6 bytes, then two
            // consecutive frames with 7 each.
            const uint32_t chunk = remaining < dl - 1u ? remaining : dl - 1u;
            f.data[0] = static_cast<uint8_t>((kPciConsecutive << 4) | sn);
            std::memcpy(f.data + 1, payload + offset, chunk);
            // Full frames are sent at tx_dl. The shorter last frame passes its true size, so
            // complete rounds or pads it.
            rc = send_frame(f, chunk == dl - 1u ? dl : chunk + 1, timeout_ms);
            if (rc != ZMCLI_ISOTP_OK) return rc;
            prev_sent = sent_time();
            have_prev = true;
            offset += chunk;
            in_block++;
            sn = static_cast<uint8_t>((sn + 1) & 0x0F);
        }
        st.bytes = length;
        return ZMCLI_ISOTP_OK;
    }

    // Used by both single-frame paths: bytes is recorded only when the send succeeded.
    int finish_send(int rc, uint32_t length) {
        if (rc == ZMCLI_ISOTP_OK) st.bytes = length;
        return rc;
    }

    int receive(uint8_t* buffer, size_t* length, int32_t timeout_ms) {
        // Saved first, because *length is overwritten with the payload or needed size.
        const size_t capacity = *length;
        ZMCLI_IsotpFrame f;
        int rc = receive_matching(f, timeout_ms);
        if (rc != ZMCLI_ISOTP_OK) return rc;

        const uint8_t pci = f.data[0] >> 4;
        if (pci == kPciSingle) {
            uint32_t len, start;
            // A nonzero low nibble is the classic length. Zero means the escaped form, with the
            // length in byte 1, where 0 is invalid.
            if (f.data[0] & 0x0F) {
                len = f.data[0] & 0x0F;
                start = 1;
            } else {
                if (f.length < 2 || f.data[1] == 0) return ZMCLI_ISOTP_PROTOCOL_ERROR;
                len = f.data[1];
                start = 2;
            }
            // The declared length must fit within the received frame as well as within
            // max_payload.
            if (len > cfg.max_payload || start + len > f.length) return ZMCLI_ISOTP_PROTOCOL_ERROR;
            // Nothing is copied; the caller learns the size it needs.
            if (len > capacity) {
                *length = len;
                return ZMCLI_ISOTP_BUFFER_TOO_SMALL;
            }
            std::memcpy(buffer, f.data + start, len);
            *length = len;
            st.bytes = len;
            return ZMCLI_ISOTP_OK;
        }
        if (pci != kPciFirst) return ZMCLI_ISOTP_PROTOCOL_ERROR;

        if (f.length < 2) return ZMCLI_ISOTP_PROTOCOL_ERROR;
        const uint32_t total = (static_cast<uint32_t>(f.data[0] & 0x0F) << 8) | f.data[1];
        if (total == 0) return ZMCLI_ISOTP_PROTOCOL_ERROR;
        // Over max_payload, the transfer fails without answering. Over the caller's capacity, an
        // overflow flow control is tried and its result ignored.
        if (total > cfg.max_payload) return ZMCLI_ISOTP_OVERFLOW;
        if (total > capacity) {
            *length = total;
            (void)send_flow_control(kFlowOverflow, timeout_ms);
            return ZMCLI_ISOTP_BUFFER_TOO_SMALL;
        }
        // The first frame's data is clipped to the total in case the peer's frame is longer.
        uint32_t got = f.length - 2u;
        if (got > total) got = total;
        std::memcpy(buffer, f.data + 2, got);
        rc = send_flow_control(kFlowCts, timeout_ms);
        if (rc != ZMCLI_ISOTP_OK) return rc;

        uint8_t expect = 1;
        uint32_t in_block = 0;
        while (got < total) {
            rc = receive_matching(f, timeout_ms);
            if (rc != ZMCLI_ISOTP_OK) return rc;
            if ((f.data[0] >> 4) != kPciConsecutive || f.length < 2) return ZMCLI_ISOTP_PROTOCOL_ERROR;
            if ((f.data[0] & 0x0F) != expect) return ZMCLI_ISOTP_SEQUENCE_ERROR;
            uint32_t n = f.length - 1u;
            // The last consecutive frame may carry padding; only the bytes still missing are kept.
            if (n > total - got) n = total - got;
            std::memcpy(buffer + got, f.data + 1, n);
            got += n;
            // Breaking here keeps a flow control from following the final frame.
            if (got >= total) break;
            // After every block_size frames, another CTS is sent; a block size of 0 lets the peer
            // send everything after the first CTS.
            if (cfg.block_size != 0 && ++in_block >= cfg.block_size) {
                rc = send_flow_control(kFlowCts, timeout_ms);
                if (rc != ZMCLI_ISOTP_OK) return rc;
                in_block = 0;
            }
            expect = static_cast<uint8_t>((expect + 1) & 0x0F);
        }
        *length = total;
        st.bytes = total;
        return ZMCLI_ISOTP_OK;
    }
};

} // namespace

// Everything not set below is zeroed: identifiers 0, classic CAN, padding off, BS 0, STmin 0.
ZMCLI_IsotpConfig* zmcli_isotp_config_init(ZMCLI_IsotpConfig* cfg) {
    if (!cfg) return nullptr;
    std::memset(cfg, 0, sizeof *cfg);
    cfg->tx_dl = 8;
    cfg->padding_byte = 0xCC;
    cfg->max_wait_frames = 3;
    cfg->max_payload = kMaxPayload;
    return cfg;
}

int zmcli_isotp_engine_send(const ZMCLI_IsotpConfig* cfg, const ZMCLI_IsotpTransport* tp, const uint8_t* payload,
                            size_t length, int32_t timeout_ms, ZMCLI_IsotpStats* stats) {
    if (stats) std::memset(stats, 0, sizeof *stats);
    // length is checked against max_payload (at most 4095) before the cast, so the narrowing to 32
    // bits loses nothing.
    if (!config_ok(cfg, tp) || !payload || length == 0 || length > cfg->max_payload)
        return ZMCLI_ISOTP_INVALID_ARGUMENT;
    Session s{*cfg, *tp};
    int rc = s.send(payload, static_cast<uint32_t>(length), timeout_ms);
    // Stats are copied out on failure too, showing how far the transfer got.
    if (stats) *stats = s.st;
    return rc;
}

int zmcli_isotp_engine_receive(const ZMCLI_IsotpConfig* cfg, const ZMCLI_IsotpTransport* tp, uint8_t* buffer,
                               size_t* length, int32_t timeout_ms, ZMCLI_IsotpStats* stats) {
    if (stats) std::memset(stats, 0, sizeof *stats);
    if (!config_ok(cfg, tp) || !buffer || !length || *length == 0) return ZMCLI_ISOTP_INVALID_ARGUMENT;
    Session s{*cfg, *tp};
    int rc = s.receive(buffer, length, timeout_ms);
    if (stats) *stats = s.st;
    return rc;
}

const char* zmcli_isotp_engine_status_string(int status) {
    switch (status) {
    case ZMCLI_ISOTP_OK:
        return "ok";
    case ZMCLI_ISOTP_INVALID_ARGUMENT:
        return "invalid argument";
    case ZMCLI_ISOTP_TIMEOUT:
        return "timeout";
    case ZMCLI_ISOTP_IO_ERROR:
        return "I/O error";
    case ZMCLI_ISOTP_PROTOCOL_ERROR:
        return "protocol error";
    case ZMCLI_ISOTP_SEQUENCE_ERROR:
        return "consecutive-frame sequence error";
    case ZMCLI_ISOTP_OVERFLOW:
        return "remote flow-control overflow";
    case ZMCLI_ISOTP_BUFFER_TOO_SMALL:
        return "receive buffer too small";
    case ZMCLI_ISOTP_WAIT_LIMIT:
        return "flow-control WAIT limit exceeded";
    case ZMCLI_ISOTP_BROKER_GAP:
        return "receive broker gap";
    case ZMCLI_ISOTP_BROKER_EPOCH:
        return "receive broker epoch changed";
    case ZMCLI_ISOTP_CHANNEL_CLOSED:
        return "channel closed";
    case ZMCLI_ISOTP_CANCELLED:
        return "cancelled";
    default:
        return "unknown ISO-TP error";
    }
}

// Codes 0x00-0x7F are milliseconds, and 0xF1-0xF9 are 100..900 us. Example: 0x0A gives 10000, 0xF5
// gives 500, 0x80 gives 127000.
uint32_t zmcli_isotp_stmin_us(uint8_t code) {
    if (code <= 0x7F) return code * 1000u;
    if (code >= 0xF1 && code <= 0xF9) return (code - 0xF0u) * 100u;
    return 127000u;
}

uint64_t zmcli_isotp_monotonic_now_us(void*) {
    return static_cast<uint64_t>(zm::platform::monotonic_us());
}

void zmcli_isotp_monotonic_sleep_us(void*, uint32_t us) {
    // A timed sleep wakes up to the kernel's timer slack (50 us by default)
    // late, which every paced frame would add to its STmin: sleep short of
    // the deadline by that much and spin the rest.
    constexpr uint32_t kSlackUs = 60;
    // The deadline is fixed before sleeping, so the spin absorbs any late wake-up; waits of 60 us
    // or less are spun in full.
    const int64_t deadline = zm::platform::monotonic_ns() + static_cast<int64_t>(us) * 1000;
    if (us > kSlackUs) zm::platform::sleep_us(us - kSlackUs);
    while (zm::platform::monotonic_ns() < deadline) {
    }
}
