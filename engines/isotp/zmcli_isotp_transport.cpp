#include "engines/isotp/zmcli_isotp_transport.h"

#include "platform/clock.h"

#include <atomic>
#include <cstring>

namespace {

// Longest single wait inside a receive, so that a cancel from another thread
// is seen even while the caller waits without limit.
constexpr int32_t kCancelPollMs = 50;

// Received frames only: the broker filter keeps transmit events away.
constexpr uint32_t kBrokerCanTypes = 1u << ZM_DATA_TYPE_CAN;
constexpr uint32_t kBrokerReceivedOnly = 1;

// A transmit-event tag no waiting writer is ever given.
constexpr uint32_t kUnclaimedTag = 64;

// With the device pacing, every so many consecutive frames one is confirmed:
// the device never holds more than that many of ours.
constexpr uint32_t kDeviceQueueFrames = 8;
// Longest a held frame can take to leave (its separation time aside): a
// classic frame at 10 kbit/s, an FD frame at a slow nominal rate.
constexpr uint32_t kFrameDrainUs = 20000;

bool cancel_requested(const ZMCLI_IsotpLink* l) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(l->cancel)).load(std::memory_order_relaxed) != 0;
}

int cb_cancelled(void* user) {
    return cancel_requested(static_cast<ZMCLI_IsotpLink*>(user)) ? 1 : 0;
}

// The device paces our frames at the STmin of the flow control in force.
bool device_paces(const ZMCLI_IsotpLink* l) {
    return l->device_gap_us != 0 && l->device_gap_us == zmcli_isotp_stmin_us(l->peer_stmin);
}

// Sets the port's separation time; a device that refuses it is not asked
// again and the engine's own pacing stays in charge.
void set_device_gap(ZMCLI_IsotpLink* l, uint32_t us) {
    if (us == l->device_gap_us || (us != 0 && !l->device_can_pace)) return;
    uint8_t word[4] = {static_cast<uint8_t>(us), static_cast<uint8_t>(us >> 8), static_cast<uint8_t>(us >> 16),
                       static_cast<uint8_t>(us >> 24)};
    if (ZM_Control(l->channel, 0xC6, 0, l->port, word, sizeof word) == ZM_ERROR_OK) {
        l->device_gap_us = us;
        return;
    }
    l->device_can_pace = 0;
    // A clear that failed leaves the device pacing at most: both sides pace.
    if (us == 0) l->device_gap_us = 0;
}

int cb_send(void* user, const ZMCLI_IsotpFrame* f, int32_t timeout_ms) {
    auto* l = static_cast<ZMCLI_IsotpLink*>(user);
    if (f == nullptr || f->length < 1 || f->length > 64) return ZMCLI_ISOTP_INVALID_ARGUMENT;
    ZM_DataTypeDef d;
    zmcli_isotp_frame_to_data(f, &d);

    int32_t wait = timeout_ms;
    const uint8_t pci = f->data[0] >> 4;
    if (pci == 1 && f->length >= 2) {
        const uint32_t total = (static_cast<uint32_t>(f->data[0] & 0x0F) << 8) | f->data[1];
        const uint32_t carried = f->length - 2u;
        l->segmented_left = total > carried ? total - carried : 0;
    } else if (pci == 2 && l->segmented_left > 0) {
        const uint32_t carried = f->length - 1u;
        l->segmented_left -= carried < l->segmented_left ? carried : l->segmented_left;
        // Waiting for every frame's transmit event leaves the bus idle for
        // the round trip between frames. With no separation time asked for,
        // or with the device keeping it, queue all but the last; its
        // confirmation covers the frames before it, as the device sends in
        // order. A paced queue is confirmed every few frames to keep it short.
        const bool queue = zmcli_isotp_stmin_us(l->peer_stmin) == 0 ||
                           (device_paces(l) && l->unconfirmed + 1 < kDeviceQueueFrames);
        if (l->segmented_left > 0 && queue) {
            wait = 0;
            // An unstamped record keeps tag 0, which a waiting writer of this
            // channel may hold: its confirmation would then come from our
            // queued frame. The library never hands out tags 64-127.
            d.payload.can.ctrl.value = (d.payload.can.ctrl.value & ~ZM_CAN_CTRL_SEQ_MASK) |
                                       (kUnclaimedTag << ZM_CAN_CTRL_SEQ_SHIFT);
        }
    }
    l->departed_us = 0;
    uint32_t stamp = 0;
    const uint64_t issued = zmcli_isotp_monotonic_now_us(nullptr);
    const ZM_StatusTypeDef st = ZM_Write(l->channel, &d, wait, &stamp);
    if (st != ZM_ERROR_OK) {
        l->last_zmapi_status = st;
        return ZMCLI_ISOTP_IO_ERROR;
    }
    if (wait != 0) {
        l->departed_us =
            zmcli_isotp_departure_note(&l->departure, issued, zmcli_isotp_monotonic_now_us(nullptr), stamp);
        l->unconfirmed = 0;
    } else {
        l->unconfirmed++;
    }
    return ZMCLI_ISOTP_OK;
}

uint64_t cb_departed(void* user) {
    return static_cast<ZMCLI_IsotpLink*>(user)->departed_us;
}

// The device holds each frame for the separation time itself: nothing to
// wait for on the host, which only keeps the device's queue filled.
void cb_sleep(void* user, uint32_t us) {
    if (device_paces(static_cast<const ZMCLI_IsotpLink*>(user))) return;
    zmcli_isotp_monotonic_sleep_us(nullptr, us);
}

// The sender's pacing decision needs the STmin of the flow control in force.
// A flow control comes once the peer has every frame sent before it: none of
// ours is held by the device, and its separation time can change.
void note_flow_control(ZMCLI_IsotpLink* l, const ZMCLI_IsotpFrame* f) {
    if (f->id != l->config.rx_id || (f->extended != 0) != (l->config.rx_extended != 0)) return;
    if (f->length < 3 || f->data[0] != 0x30) return;
    l->peer_stmin = f->data[2];
    if (!l->broker_mode && l->segmented_left > 0) {
        set_device_gap(l, zmcli_isotp_stmin_us(l->peer_stmin));
        l->unconfirmed = 0;
    }
}

// Milliseconds left of a positive timeout, or the wait to use for 0 / -1.
int32_t wait_left(int32_t timeout_ms, int64_t start_ms) {
    if (timeout_ms <= 0) return timeout_ms;
    const int64_t left = timeout_ms - (zm::platform::monotonic_ms() - start_ms);
    return left > 0 ? static_cast<int32_t>(left) : 0;
}

int32_t poll_slice(int32_t wait) {
    return (wait < 0 || wait > kCancelPollMs) ? kCancelPollMs : wait;
}

int receive_direct(ZMCLI_IsotpLink* l, ZMCLI_IsotpFrame* f, int32_t timeout_ms) {
    const int64_t start = zm::platform::monotonic_ms();
    for (;;) {
        ZM_DataTypeDef d;
        const ZM_StatusTypeDef st = ZM_Read(l->channel, &d);
        if (st == ZM_ERROR_OK) {
            if (zmcli_isotp_data_to_frame(&d, 0, 0, f)) {
                note_flow_control(l, f);
                return ZMCLI_ISOTP_OK;
            }
            continue;
        }
        if (st != ZM_ERROR_QRCVEMPTY) {
            l->last_zmapi_status = st;
            return ZMCLI_ISOTP_IO_ERROR;
        }
        if (cancel_requested(l)) return ZMCLI_ISOTP_CANCELLED;
        const int32_t wait = wait_left(timeout_ms, start);
        if (wait == 0) return ZMCLI_ISOTP_TIMEOUT;
        const int32_t r = ZM_WaitForNotifications(&l->notification, 1, poll_slice(wait));
        if (r == -2) return ZMCLI_ISOTP_TIMEOUT;
    }
}

int receive_broker(ZMCLI_IsotpLink* l, ZMCLI_IsotpFrame* f, int32_t timeout_ms) {
    const int64_t start = zm::platform::monotonic_ms();
    for (;;) {
        if (cancel_requested(l)) return ZMCLI_ISOTP_CANCELLED;
        const int32_t wait = wait_left(timeout_ms, start);
        if (wait == 0 && timeout_ms != 0) return ZMCLI_ISOTP_TIMEOUT;
        ZMCLI_RxRecord rec;
        const int r = zmcli_rx_broker_read(&l->cursor, &rec, wait == 0 ? 0 : poll_slice(wait));
        switch (r) {
        case ZMCLI_RX_RECORD:
            if (zmcli_isotp_data_to_frame(&rec.data, rec.sequence, rec.epoch, f)) {
                note_flow_control(l, f);
                return ZMCLI_ISOTP_OK;
            }
            if (timeout_ms == 0) return ZMCLI_ISOTP_TIMEOUT;
            break;
        case ZMCLI_RX_TIMEOUT:
            if (timeout_ms == 0) return ZMCLI_ISOTP_TIMEOUT;
            break;
        case ZMCLI_RX_GAP:
            return ZMCLI_ISOTP_BROKER_GAP;
        case ZMCLI_RX_EPOCH:
            return ZMCLI_ISOTP_BROKER_EPOCH;
        case ZMCLI_RX_DETACHED:
            return ZMCLI_ISOTP_CHANNEL_CLOSED;
        default:
            return ZMCLI_ISOTP_IO_ERROR;
        }
    }
}

int cb_receive(void* user, ZMCLI_IsotpFrame* f, int32_t timeout_ms) {
    auto* l = static_cast<ZMCLI_IsotpLink*>(user);
    return l->broker_mode ? receive_broker(l, f, timeout_ms) : receive_direct(l, f, timeout_ms);
}

void template_fields(const ZM_DataTypeDef& t, uint32_t* id, uint8_t* extended) {
    const uint32_t ctrl = t.payload.can.ctrl.value;
    *extended = (ctrl & ZM_CAN_CTRL_IDE) ? 1 : 0;
    *id = ZM_CanIdDecode(t.payload.can.id.value, *extended);
}

void fill_template(ZM_DataTypeDef* t, uint32_t id, int fd) {
    std::memset(t, 0, sizeof *t);
    t->type = ZM_DATA_TYPE_CAN;
    t->group = 7;
    t->dchn = 15;
    t->schn = ZM_HOST_SCHN;
    t->len = 72;
    const bool extended = id > 0x7FF;
    t->payload.can.id.value = ZM_CanIdEncode(id, extended ? 1 : 0);
    uint32_t ctrl = 8;
    if (extended) ctrl |= ZM_CAN_CTRL_IDE;
    if (fd) ctrl |= ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS;
    t->payload.can.ctrl.value = ctrl;
}

} // namespace

uint64_t zmcli_isotp_departure_note(ZMCLI_IsotpDepartureClock* c, uint64_t issued_us, uint64_t confirmed_us,
                                    uint32_t device_stamp) {
    const int64_t issued = static_cast<int64_t>(issued_us);
    const int64_t confirmed = static_cast<int64_t>(confirmed_us);
    if (c->started)
        c->device += static_cast<int32_t>(device_stamp - c->last_stamp); // across the wrap
    else
        c->device = device_stamp;
    c->last_stamp = device_stamp;
    const int64_t up = confirmed - c->device;
    const int64_t low = issued - c->device;
    int64_t best = up;
    if (c->started) {
        // Aged bounds widen by 1/4096 of their age, each its own way.
        const int64_t aged_up = c->upper + (confirmed - c->upper_at) / 4096;
        const int64_t aged_low = c->lower - (confirmed - c->lower_at) / 4096;
        const int64_t best_low = low >= aged_low ? low : aged_low;
        best = up <= aged_up ? up : aged_up;
        if (best >= best_low) {
            if (best == up) {
                c->upper = up;
                c->upper_at = confirmed;
            }
            if (best_low == low) {
                c->lower = low;
                c->lower_at = confirmed;
            }
        } else {
            c->started = 0; // contradiction: start over from this frame
            best = up;
        }
    }
    if (!c->started) {
        c->upper = up;
        c->lower = low;
        c->upper_at = c->lower_at = confirmed;
        c->started = 1;
    }
    const int64_t departed = c->device + best;
    return departed > 0 ? static_cast<uint64_t>(departed) : 0;
}

uint8_t zmcli_isotp_length_to_dlc(uint32_t length) {
    if (length <= 8) return static_cast<uint8_t>(length);
    if (length <= 12) return 9;
    if (length <= 16) return 10;
    if (length <= 20) return 11;
    if (length <= 24) return 12;
    if (length <= 32) return 13;
    if (length <= 48) return 14;
    return 15;
}

void zmcli_isotp_frame_to_data(const ZMCLI_IsotpFrame* f, ZM_DataTypeDef* d) {
    std::memset(d, 0, sizeof *d);
    d->type = ZM_DATA_TYPE_CAN;
    d->group = 7;
    d->dchn = 15;
    d->schn = ZM_HOST_SCHN;
    d->len = 72;
    ZM_CanMessageTypeDef& m = d->payload.can;
    m.id.value = ZM_CanIdEncode(f->id, f->extended ? 1 : 0);
    uint32_t ctrl = zmcli_isotp_length_to_dlc(f->length);
    if (f->extended) ctrl |= ZM_CAN_CTRL_IDE;
    if (f->brs) ctrl |= ZM_CAN_CTRL_BRS;
    if (f->fd) ctrl |= ZM_CAN_CTRL_FDF;
    m.ctrl.value = ctrl;
    std::memcpy(m.payload, f->data, sizeof m.payload);
}

int zmcli_isotp_data_to_frame(const ZM_DataTypeDef* d, uint64_t sequence, uint64_t epoch, ZMCLI_IsotpFrame* f) {
    if (d == nullptr || f == nullptr) return 0;
    if ((d->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN || (d->type & ZM_DATA_FLAG_ECHO) != 0) return 0;
    const ZM_CanMessageTypeDef& m = d->payload.can;
    const uint32_t ctrl = m.ctrl.value;
    const uint32_t dlc = ctrl & 0x0Fu;
    // A remote frame carries no data whatever its DLC says.
    if (dlc == 0 || (ctrl & ZM_CAN_CTRL_RTR) != 0) return 0;
    f->extended = (ctrl & ZM_CAN_CTRL_IDE) ? 1 : 0;
    f->id = ZM_CanIdDecode(m.id.value, f->extended);
    f->fd = (ctrl & ZM_CAN_CTRL_FDF) ? 1 : 0;
    f->brs = (ctrl & ZM_CAN_CTRL_BRS) ? 1 : 0;
    f->length = ZM_DLC_LENGTHS[dlc];
    f->timestamp = d->timestamp;
    f->sequence = sequence;
    f->epoch = epoch;
    std::memcpy(f->data, m.payload, sizeof f->data);
    return 1;
}

ZM_StatusTypeDef zmcli_isotp_status_to_zmapi(int engine_status, uint32_t last_zmapi_status) {
    switch (engine_status) {
    case ZMCLI_ISOTP_OK:
        return ZM_ERROR_OK;
    case ZMCLI_ISOTP_INVALID_ARGUMENT:
        return ZM_ERROR_ILLPARAMVAL;
    case ZMCLI_ISOTP_TIMEOUT:
        return ZM_ERROR_BUSTIMEOUT;
    case ZMCLI_ISOTP_IO_ERROR:
        return last_zmapi_status != 0 ? last_zmapi_status : ZM_ERROR_UNKNOWN;
    case ZMCLI_ISOTP_BUFFER_TOO_SMALL:
    case ZMCLI_ISOTP_BROKER_GAP:
        return ZM_ERROR_QOVERRUN;
    default:
        return ZM_ERROR_ILLCLIENT;
    }
}

void zmcli_isotp_build_config(ZM_IsotpConfigTypeDef* c, int mode, uint32_t request_id, uint32_t response_id, int fd) {
    std::memset(c, 0, sizeof *c);
    c->version = 1;
    c->mode = static_cast<uint8_t>(mode);
    c->tester_timeout_a = c->tester_timeout_b = c->tester_timeout_c = 1000;
    c->ecu_timeout_a = c->ecu_timeout_b = c->ecu_timeout_c = 1000;
    c->padding_byte = 0xCC;
    fill_template(&c->templates[0], request_id, fd);
    fill_template(&c->templates[1], response_id, fd);
}

int zmcli_isotp_link_open(ZMCLI_IsotpLink* link, ZM_ChannelHandle channel, int broker_slot,
                          const ZM_IsotpConfigTypeDef* config, const char* cursor_name) {
    if (link == nullptr) return -1;
    std::memset(link, 0, sizeof *link);
    link->broker_slot = -1;
    link->cursor.consumer = -1;
    if (config == nullptr || channel == nullptr) return -1;
    if (config->mode != ZM_ISOTP_MODE_TESTER && config->mode != ZM_ISOTP_MODE_ECU) return -1;
    const ZM_DataTypeDef& tx = config->templates[config->mode == ZM_ISOTP_MODE_TESTER ? 0 : 1];
    const ZM_DataTypeDef& rx = config->templates[config->mode == ZM_ISOTP_MODE_TESTER ? 1 : 0];

    ZMCLI_IsotpConfig& cfg = link->config;
    zmcli_isotp_config_init(&cfg);
    template_fields(tx, &cfg.tx_id, &cfg.tx_extended);
    template_fields(rx, &cfg.rx_id, &cfg.rx_extended);
    const uint32_t tx_ctrl = tx.payload.can.ctrl.value;
    cfg.fd = (tx_ctrl & ZM_CAN_CTRL_FDF) ? 1 : 0;
    cfg.brs = (tx_ctrl & ZM_CAN_CTRL_BRS) ? 1 : 0;
    cfg.tx_dl = ZM_DLC_LENGTHS[tx_ctrl & 0x0Fu];
    cfg.padding_enabled = config->padding_enabled ? 1 : 0;
    cfg.padding_byte = config->padding_byte;
    cfg.block_size = config->block_size != 0 ? config->block_size : 8;
    cfg.stmin = config->stmin;
    link->channel = channel;

    if (broker_slot >= 0) {
        if (zmcli_rx_broker_is_attached(broker_slot) != 1) return -1;
        ZMCLI_RxFilter filter;
        zmcli_rx_filter_init(&filter);
        filter.types = kBrokerCanTypes;
        filter.direction = kBrokerReceivedOnly;
        filter.id_mask = 0x1FFFFFFF;
        filter.id_value = cfg.rx_id;
        const char* name = (cursor_name != nullptr && cursor_name[0] != '\0') ? cursor_name : "isotp";
        if (zmcli_rx_broker_cursor_open_named(broker_slot, 0, name, &filter, &link->cursor) != 0) {
            link->cursor.consumer = -1;
            return -1;
        }
        link->broker_slot = broker_slot;
        link->broker_mode = 1;
        link->cursor_open = 1;
    } else if (ZM_GetNotification(channel, &link->notification) != ZM_ERROR_OK || link->notification == nullptr) {
        return -1;
    } else {
        // A virtual channel accepts any control and paces nothing; a remote
        // one reaches its device over the network, out of order with frames.
        ZM_ChannelInfoTypeDef info;
        if (ZM_GetChannelInfo(channel, &info) == ZM_ERROR_OK && !(info.cap & (ZM_CAP_VIRTUAL | ZM_CAP_REMOTE))) {
            link->port = info.port;
            link->device_can_pace = 1;
        }
    }

    ZMCLI_IsotpTransport& tp = link->transport;
    tp.user = link;
    tp.send = cb_send;
    tp.receive = cb_receive;
    // Sub-millisecond STmin codes (0xF1-0xF9) need a microsecond clock and
    // sleep; a millisecond tick lets frames go out early.
    tp.now_us = zmcli_isotp_monotonic_now_us;
    tp.sleep_us = cb_sleep;
    tp.cancelled = cb_cancelled;
    tp.departed_us = cb_departed;
    link->open = 1;
    return 0;
}

namespace {

bool begin_transfer(ZMCLI_IsotpLink* link) {
    if (link == nullptr || !link->open) return false;
    std::memset(&link->stats, 0, sizeof link->stats);
    link->last_zmapi_status = 0;
    link->peer_stmin = 0;
    link->segmented_left = 0;
    link->departure = ZMCLI_IsotpDepartureClock{};
    link->departed_us = 0;
    link->unconfirmed = 0;
    return true;
}

// The port's separation time is the sender's for one message only. After a
// failure, frames may still be held: they leave at the separation time
// before it is cleared.
void end_device_pacing(ZMCLI_IsotpLink* link) {
    if (link->device_gap_us == 0) return;
    if (link->last_status != ZMCLI_ISOTP_OK && link->unconfirmed > 0)
        zm::platform::sleep_us(static_cast<int64_t>(link->unconfirmed) * (link->device_gap_us + kFrameDrainUs));
    set_device_gap(link, 0);
}

} // namespace

ZM_StatusTypeDef zmcli_isotp_link_send(ZMCLI_IsotpLink* link, const uint8_t* payload, size_t length,
                                       int32_t timeout_ms) {
    if (!begin_transfer(link)) return ZM_ERROR_ILLCLIENT;
    link->last_status =
        zmcli_isotp_engine_send(&link->config, &link->transport, payload, length, timeout_ms, &link->stats);
    end_device_pacing(link);
    return zmcli_isotp_status_to_zmapi(link->last_status, link->last_zmapi_status);
}

ZM_StatusTypeDef zmcli_isotp_link_receive(ZMCLI_IsotpLink* link, uint8_t* buffer, size_t* length, int32_t timeout_ms) {
    if (!begin_transfer(link)) return ZM_ERROR_ILLCLIENT;
    link->last_status =
        zmcli_isotp_engine_receive(&link->config, &link->transport, buffer, length, timeout_ms, &link->stats);
    return zmcli_isotp_status_to_zmapi(link->last_status, link->last_zmapi_status);
}

const char* zmcli_isotp_link_error(const ZMCLI_IsotpLink* link) {
    if (link == nullptr) return "invalid ISO-TP link";
    return zmcli_isotp_engine_status_string(link->last_status);
}

void zmcli_isotp_link_cancel(ZMCLI_IsotpLink* link) {
    if (link == nullptr) return;
    std::atomic_ref<uint8_t>(link->cancel).store(1, std::memory_order_relaxed);
}

void zmcli_isotp_link_close(ZMCLI_IsotpLink* link) {
    if (link == nullptr) return;
    if (link->cursor_open) {
        zmcli_rx_broker_cursor_close(&link->cursor);
        link->cursor_open = 0;
    }
    link->open = 0;
}
