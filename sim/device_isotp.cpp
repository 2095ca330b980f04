/*
 * Models a device that sends ISO-TP transfers by itself, and also spaces plain CAN frames by a
 * fixed gap. isotp_control stores a 224-byte record per port. When that record asks for device
 * segmentation, isotp_take sends single and first frames at once and holds consecutive frames from
 * the host. isotp_receive then reads the flow control replies that release those frames in blocks
 * paced by STmin. Timed work runs through World::schedule callbacks that check the device
 * generation and the sender's token, so a newer batch, a state change or a power cycle turns stale
 * callbacks into no-ops. Counters kept in stats are read back through isotp_statistic.
 */
#include "sim/device_isotp.h"

#include "sim/model.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zm::sim {

namespace {

using State = IsotpSender::State;

// These are slots of IsotpSender::stats, which isotp_statistic reads at id - ZM_STAT_ISOTP_SF_TX.
constexpr unsigned kSfTx = 0, kFfTx = 1, kCfTx = 2, kFc00 = 3, kFc01 = 4, kFc02 = 5, kTimeout = 6, kFf2Cf = 7,
                   kMaxCf2Cf = 8, kMinCf2Cf = 9;

// Little-endian reads of record bytes; le32 widens the top byte before shifting so the shift stays
// in unsigned range.
uint16_t le16(const uint8_t* d) { return static_cast<uint16_t>(d[0] | (d[1] << 8)); }
uint32_t le32(const uint8_t* d) {
    return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
}

// What the stored record says, read where the library's record keeps it.
struct Record {
    // Points at the port's record bytes; nothing in Record checks their length.
    const uint8_t* raw;
    // Bit 0 of byte 1 swaps the roles: the timeout is read at offset 10 instead of 4, and the two
    // frame templates trade places in tx() and rx().
    bool ecu() const { return raw[1] & 1; }
    // Any byte-1 value from 2 up moves the PCI byte one place into the payload.
    bool ext() const { return raw[1] >= 2; }
    unsigned pci() const { return ext() ? 1 : 0; }
    uint16_t timeout_b_ms() const {
        const uint16_t b = le16(raw + (ecu() ? 10 : 4));
        return b ? b : 5;   // as the host defaults it
    }
    uint8_t stmin() const { return raw[14]; }
    uint8_t block_size() const { return raw[15]; }
    bool device_on() const { return raw[16] == ZM_ISOTP_DEVICE_SEGMENTATION_ON; }
    bool padding() const { return raw[19] != 0; }
    uint8_t pad_byte() const { return raw[20]; }
    // Templates: a ZM_DataTypeDef each, identifier at +8 and control word at +12.
    const uint8_t* tx() const { return raw + 32 + (ecu() ? 96 : 0); }
    const uint8_t* rx() const { return raw + 32 + (ecu() ? 0 : 96); }
};

// Device segmentation needs a full 224-byte record with the segmentation byte on; anything else
// leaves frames to the plain path.
bool device_mode(const Port& p) { return p.isotp.size() == 224 && Record{p.isotp.data()}.device_on(); }

// A frame matches a template on its encoded identifier and on the IDE and FDF bits only; DLC, BRS
// and data are ignored.
bool matches(const ZM_CanMessageTypeDef& m, const uint8_t* tmpl) {
    constexpr uint32_t kBits = ZM_CAN_CTRL_IDE | ZM_CAN_CTRL_FDF;
    return m.id.value == le32(tmpl + 8) && (m.ctrl.value & kBits) == (le32(tmpl + 12) & kBits);
}

bool is_can(const ZM_DataTypeDef& rec) { return (rec.type & ZM_DATA_TYPE_MASK) == ZM_DATA_TYPE_CAN; }

void log_drop(Device& dev, const Port& p, const char* why, size_t frames) {
    dev.add_log("drop", std::string("{\"reason\":\"") + why + "\",\"port\":" + std::to_string(p.index) +
                            ",\"frames\":" + std::to_string(frames) + "}");
}

// A frame the device buffer held and that will not be sent.
void release(Device& dev, Port& p, const ZM_DataTypeDef& rec) {
    // The buffered byte counts drop by header plus payload, clamped at zero, and the frame counts
    // as dropped on the port.
    const size_t size = ZM_HEADER_SIZE + rec.len;
    dev.buffered -= std::min(dev.buffered, size);
    p.buffered -= std::min(p.buffered, size);
    p.dropped++;
}

// Ends the batch; frames of it still to come from the host are dropped too.
void end_batch(Device& dev, Port& p, const char* why) {
    IsotpSender& s = p.isotp_tx;
    const size_t n = s.held.size();
    for (const auto& rec : s.held) release(dev, p, rec);
    s.held.clear();
    // Held frames already came from the host, so they are taken off cfs_left. Any remainder is
    // still to arrive, so the sender goes to discard, and isotp_take drops each of those frames.
    // Example: 10 announced and 3 sent leave 7; with 4 held, 3 are discarded later.
    s.cfs_left -= std::min<uint32_t>(s.cfs_left, static_cast<uint32_t>(n));
    s.state = s.cfs_left ? State::discard : State::idle;
    // A new token makes any pending step or timeout callback for the old batch do nothing.
    ++s.token;
    if (why) log_drop(dev, p, why, n);
}

// A flush or a power cycle since the batch started took its frames away.
bool flushed(Port& p) {
    IsotpSender& s = p.isotp_tx;
    // The epoch is stamped at the first frame. A different p.flush_epoch means the port was
    // flushed since then, and the batch is dropped without a log entry.
    if (s.state == State::idle || s.epoch == p.flush_epoch) return false;
    s.held.clear();
    s.state = State::idle;
    s.cfs_left = 0;
    ++s.token;
    return true;
}

// The frame padded as the record asks (the host normally did it already).
void pad(Device& dev, Port& p, const Record& r, ZM_DataTypeDef& rec) {
    ZM_CanMessageTypeDef& m = rec.payload.can;
    const unsigned dlc = m.ctrl.value & 0xF;
    // Only DLC codes below 8 are filled up to 8 bytes with pad_byte(); FD lengths and full frames
    // pass unchanged.
    if (!r.padding() || dlc >= 8) return;
    std::memset(m.payload + ZM_DLC_LENGTHS[dlc], r.pad_byte(), 8 - ZM_DLC_LENGTHS[dlc]);
    m.ctrl.value = (m.ctrl.value & ~0xFu) | 8u;
    const uint16_t len = ZM_CanMessageSize(8);
    // The record grows to the size of an 8-byte frame, and the buffer counts grow by the same
    // amount, so release later subtracts the right size.
    const size_t grow = len > rec.len ? len - rec.len : 0;
    dev.buffered += grow;
    p.buffered += grow;
    rec.len = std::max(rec.len, len);
}

// Consecutive frames a first frame announces.
uint32_t cf_count(const Record& r, const ZM_CanMessageTypeDef& ff) {
    // Example with pci 0: an 8-byte first frame announcing 20 bytes carries 6 of them. That leaves
    // 14 bytes for 7-byte consecutive frames, so two are expected. A 12-bit length of 0 switches
    // to the 32-bit length in the next four bytes when the frame has room for it.
    const unsigned size = ZM_DLC_LENGTHS[ff.ctrl.value & 0xF];
    const unsigned pci = r.pci();
    if (size < pci + 2) return 0;
    const uint8_t* d = ff.payload + pci;
    uint32_t total = (static_cast<uint32_t>(d[0] & 0x0F) << 8) | d[1];
    unsigned head = pci + 2;
    if (total == 0 && size >= pci + 6) {
        total = (static_cast<uint32_t>(d[2]) << 24) | (static_cast<uint32_t>(d[3]) << 16) |
                (static_cast<uint32_t>(d[4]) << 8) | d[5];
        head = pci + 6;
    }
    const uint32_t first = size > head ? size - head : 0;
    // The fallback of 1 keeps the division defined for a frame too short to carry data.
    const uint32_t per_cf = size > pci + 1 ? size - pci - 1 : 1;
    // This is a ceiling division. A total that fits in the first frame needs no consecutive
    // frames.
    return total > first ? (total - first + per_cf - 1) / per_cf : 0;
}

void arm_timeout(World& w, Device& dev, Port& p, int64_t from) {
    IsotpSender& s = p.isotp_tx;
    const Record r{p.isotp.data()};
    const uint32_t token = s.token, gen = dev.generation();
    const unsigned port = p.index;
    Device* d = &dev;
    // The timeout runs from `from` by the record's millisecond value. The callback captures the
    // token and generation, so it acts only on the same wait during the same power cycle.
    w.schedule(from + static_cast<int64_t>(r.timeout_b_ms()) * 1000, [d, port, token, gen] {
        if (d->generation() != gen) return;
        Port& q = d->port(port);
        IsotpSender& t = q.isotp_tx;
        if (t.token != token || t.state != State::wait_fc || flushed(q)) return;
        t.stats[kTimeout]++;
        end_batch(*d, q, "isotp flow control timeout");
    });
}

void step(World& w, Device& dev, Port& p);

void schedule_step(World& w, Device& dev, Port& p) {
    IsotpSender& s = p.isotp_tx;
    // At most one step is scheduled at a time, and only while sending with a frame held. If the
    // next consecutive frame has not arrived yet, isotp_take schedules the step when it does.
    if (s.step_pending || s.state != State::sending || s.held.empty()) return;
    s.step_pending = true;
    const uint32_t token = s.token, gen = dev.generation();
    const unsigned port = p.index;
    Device* d = &dev;
    World* wp = &w;
    // Never schedules in the past: a late frame goes now, and an early one waits for next_at set
    // from STmin.
    w.schedule(std::max(w.now(), s.next_at), [wp, d, port, token, gen] {
        if (d->generation() != gen) return;
        Port& q = d->port(port);
        if (q.isotp_tx.token != token) return;
        q.isotp_tx.step_pending = false;
        step(*wp, *d, q);
    });
}

// Puts the next consecutive frame on the bus.
void step(World& w, Device& dev, Port& p) {
    IsotpSender& s = p.isotp_tx;
    if (flushed(p) || s.state != State::sending || s.held.empty()) return;
    ZM_DataTypeDef rec = s.held.front();
    s.held.pop_front();
    const int64_t end = w.transmit(dev, p.index, rec);
    auto& st = s.stats;
    st[kCfTx]++;
    // cf_end is -1 before the first consecutive frame of a batch, so the first gap is measured
    // from the end of the first frame.
    if (s.cf_end < 0) {
        st[kFf2Cf] = static_cast<uint32_t>(end - s.ff_end);
    } else {
        const uint32_t gap = static_cast<uint32_t>(end - s.cf_end);
        st[kMaxCf2Cf] = std::max(st[kMaxCf2Cf], gap);
        // A zero minimum means not yet set, so the first gap becomes the minimum.
        st[kMinCf2Cf] = st[kMinCf2Cf] == 0 ? gap : std::min(st[kMinCf2Cf], gap);
    }
    s.cf_end = end;
    s.next_at = end + s.stmin_us;
    // The last frame of the transfer ends the batch before the block count is checked, so no flow
    // control is awaited after it.
    if (--s.cfs_left == 0) {
        s.state = State::idle;
        ++s.token;
        return;
    }
    // With a block size, the frame that empties the block starts a wait for the next flow control,
    // timed from this frame's end.
    if (!s.unlimited && --s.block_left == 0) {
        s.state = State::wait_fc;
        ++s.token;
        arm_timeout(w, dev, p, end);
        return;
    }
    schedule_step(w, dev, p);
}

void paced_step(World& w, Device& dev, Port& p);

void schedule_paced(World& w, Device& dev, Port& p) {
    IsotpSender& s = p.isotp_tx;
    if (s.paced_pending || s.paced.empty()) return;
    s.paced_pending = true;
    const uint32_t gen = dev.generation(), epoch = p.flush_epoch;
    const unsigned port = p.index;
    Device* d = &dev;
    World* wp = &w;
    // The first paced frame goes out at once; each later one waits separation_us after the
    // previous frame's end.
    const int64_t at = s.paced_end < 0 ? w.now() : std::max(w.now(), s.paced_end + s.separation_us);
    w.schedule(at, [wp, d, port, gen, epoch] {
        if (d->generation() != gen) return;
        Port& q = d->port(port);
        q.isotp_tx.paced_pending = false;
        // A flush since scheduling drops the whole paced queue instead of sending it.
        if (q.flush_epoch != epoch) {
            q.isotp_tx.paced.clear();
            return;
        }
        paced_step(*wp, *d, q);
    });
}

void paced_step(World& w, Device& dev, Port& p) {
    IsotpSender& s = p.isotp_tx;
    if (s.paced.empty()) return;
    ZM_DataTypeDef rec = s.paced.front();
    s.paced.pop_front();
    s.paced_end = w.transmit(dev, p.index, rec);
    schedule_paced(w, dev, p);
}

} // namespace

// Codes 0 to 0x7F are milliseconds, and 0xF1 to 0xF9 are hundreds of microseconds; every other
// code counts as 127 ms. For example, 0x14 gives 20000 µs and 0xF3 gives 300 µs.
uint32_t isotp_stmin_gap_us(uint8_t code) {
    if (code <= 0x7F) return code * 1000u;
    if (code >= 0xF1 && code <= 0xF9) return (code - 0xF0u) * 100u;
    return 127000u;
}

// The request is told apart by its length alone: 16, 4 or 224 bytes. It returns kStall for any
// other length or unsupported case, and returns the length otherwise.
int isotp_control(Device& dev, Port& p, const uint8_t* data, uint16_t len) {
    if (len == 16) {
        std::memcpy(p.lin_protocol.data(), data, 16);
        return len;
    }
    if (len == 4) {
        // A 4-byte separation needs a pid with a bit of 0xE0 set and firmware from kFwIsotpStmin.
        // The bytes are kept raw and also read little-endian into separation_us.
        if (!(dev.config().pid & 0xE0) || dev.firmware() < kFwIsotpStmin) return kStall;
        std::memcpy(p.separation.data(), data, 4);
        p.isotp_tx.separation_us = le32(data);
        return len;
    }
    // A full record needs firmware from kFwIsotpDevice and a port with CAN capability.
    if (len != 224 || dev.firmware() < kFwIsotpDevice || !(p.cap & ZM_CAP_CAN)) return kStall;
    p.isotp.assign(data, data + 224);
    // Turning device segmentation on clears the counters; a record with it off keeps them.
    if (Record{data}.device_on()) p.isotp_tx.stats = {};
    return len;
}

// Returns true when the frame was consumed here, that is sent, held, dropped or queued for pacing.
// Returns false when the caller should handle it as usual.
bool isotp_take(World& w, Device& dev, Port& p, const ZM_DataTypeDef& in) {
    if (!is_can(in)) return false;
    IsotpSender& s = p.isotp_tx;
    // Called for its side effect: a batch cut off by a flush goes back to idle before this frame
    // is judged.
    flushed(p);
    const bool device = device_mode(p);
    if (device) {
        const Record r{p.isotp.data()};
        const ZM_CanMessageTypeDef& m = in.payload.can;
        const unsigned pci = r.pci();
        // Only frames that match the tx template and have room for a PCI byte are segmented. The
        // high nibble of that byte gives the kind: 0 single, 1 first, 2 consecutive.
        if (matches(m, r.tx()) && ZM_DLC_LENGTHS[m.ctrl.value & 0xF] > pci) {
            const uint8_t kind = m.payload[pci] >> 4;
            ZM_DataTypeDef rec = in;
            if (kind == 0 || kind == 1 || kind == 2) pad(dev, p, r, rec);
            if (kind == 0) {
                s.stats[kSfTx]++;
                w.transmit(dev, p.index, rec);
                return true;
            }
            if (kind == 1) {
                // A new first frame while a batch is running ends that batch and drops its held
                // frames.
                if (s.state != State::idle) end_batch(dev, p, "isotp transfer superseded");
                s.stats[kFfTx]++;
                s.cfs_left = cf_count(r, m);
                s.state = s.cfs_left ? State::wait_fc : State::idle;
                s.epoch = p.flush_epoch;
                s.cf_end = -1;
                s.step_pending = false;
                ++s.token;
                s.ff_end = w.transmit(dev, p.index, rec);
                if (s.state == State::wait_fc) arm_timeout(w, dev, p, s.ff_end);
                return true;
            }
            // A consecutive frame that arrives while idle is not taken here; in device mode it is
            // handed back to the caller.
            if (kind == 2 && s.state != State::idle) {
                if (s.state == State::discard) {
                    release(dev, p, rec);
                    if (--s.cfs_left == 0) s.state = State::idle;
                    return true;
                }
                // step sends held frames in order, so frames can arrive before the flow control
                // and wait for it.
                s.held.push_back(rec);
                schedule_step(w, dev, p);
                return true;
            }
        }
    }
    // Frames are never paced in device mode. Without a separation set, every frame is left to the
    // caller.
    if (s.separation_us == 0 || device) return false;
    s.paced.push_back(in);
    schedule_paced(w, dev, p);
    return true;
}

void isotp_receive(World& w, Device& dev, Port& p, const ZM_DataTypeDef& rec) {
    IsotpSender& s = p.isotp_tx;
    // Only a flow control that a live batch is waiting for is read; anything else is ignored.
    if (s.state != State::wait_fc || !is_can(rec) || p.isotp.size() != 224 || flushed(p)) return;
    const Record r{p.isotp.data()};
    const ZM_CanMessageTypeDef& m = rec.payload.can;
    const unsigned pci = r.pci();
    // A flow control must match the rx template, carry the PCI, block size and STmin bytes, and
    // have PCI kind 3.
    if (!matches(m, r.rx()) || ZM_DLC_LENGTHS[m.ctrl.value & 0xF] < pci + 3 || (m.payload[pci] >> 4) != 3) return;
    switch (m.payload[pci] & 0x0F) {
    case 0: {
        s.stats[kFc00]++;
        // A block size or STmin of 0 in the frame is replaced by the record's value. A block size
        // that is still 0 sends the rest as one block.
        const uint8_t bs = m.payload[pci + 1] ? m.payload[pci + 1] : r.block_size();
        const uint8_t code = m.payload[pci + 2] ? m.payload[pci + 2] : r.stmin();
        s.block_left = bs;
        s.unlimited = bs == 0;
        s.stmin_us = isotp_stmin_gap_us(code);
        s.state = State::sending;
        ++s.token;
        s.step_pending = false;
        // The first frame of a block goes as soon as the flow control is in.
        s.next_at = w.now();
        schedule_step(w, dev, p);
        break;
    }
    // Wait keeps the batch and restarts the timeout from now; the new token cancels the older
    // timeout.
    case 1:
        s.stats[kFc01]++;
        ++s.token;
        arm_timeout(w, dev, p, w.now());
        break;
    // Overflow ends the batch and drops every held frame.
    case 2:
        s.stats[kFc02]++;
        end_batch(dev, p, "isotp overflow");
        break;
    default: break;   // reserved flow status: keep waiting
    }
}

uint32_t isotp_statistic(const Device& dev, const Port* p, uint16_t id) {
    // An id out of range, or firmware before kFwIsotpStatistics, returns 0xFFFFFFFF. With no port,
    // a valid id reads 0.
    if (dev.firmware() < kFwIsotpStatistics || id < ZM_STAT_ISOTP_SF_TX || id > ZM_STAT_ISOTP_MIN_CF2CF_DELAY)
        return 0xFFFFFFFFu;
    return p ? p->isotp_tx.stats[id - ZM_STAT_ISOTP_SF_TX] : 0;
}

} // namespace zm::sim
