// A device record without a wire, for driving the library's internal units
// (IN parser, queues, listeners) in-process. Records are fed in by the test;
// nothing here answers control requests.
#pragma once

#include "zmapi/device.h"

#include <cstring>
#include <memory>
#include <vector>

namespace zm::testing {

// Firmware version as stored by a device: bytes major, minor, patch, build.
inline uint32_t fw_version(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) | (static_cast<uint32_t>(c) << 16) |
           (static_cast<uint32_t>(d) << 24);
}

struct LocalDevice {
    std::shared_ptr<Device> dev = std::make_shared<Device>();

    explicit LocalDevice(uint16_t pid = 0x5021, uint32_t version = fw_version(2, 6, 0, 0)) {
        dev->id.pid = pid;
        dev->id.vid = ZM_VENDOR_ID;
        dev->id.version = version;
        std::memcpy(dev->id.uid, "LOCAL0000001", 12);
    }
    ~LocalDevice() {
        for (auto& slot : dev->slots)
            if (slot.magic.load() == ZM_CHANNEL_MAGIC) unregister_handle(&slot);
    }

    Channel* open(int port, uint16_t cap = ZM_CAP_CAN | ZM_CAP_CANFD) {
        ZM_ChannelInfoTypeDef info{};
        std::strcpy(info.name, "local");
        info.port = static_cast<uint16_t>(port);
        info.cap = cap;
        info.pid = dev->id.pid;
        setup_slot(dev.get(), port, &info);
        Channel* ch = &dev->slots[port];
        ch->opened = true;
        ch->active = true;
        register_handle(ch, dev);
        return ch;
    }

    // Every record queued to the slot's RX queue, as raw bytes.
    std::vector<std::vector<uint8_t>> drain_rx(int slot) {
        std::vector<std::vector<uint8_t>> out;
        Channel* ch = &dev->slots[slot];
        std::lock_guard<std::mutex> lock(g().queue_lock);
        while (uint8_t* rec = Q_BeginReadMsg(&ch->rx)) {
            uint16_t len = static_cast<uint16_t>(rec[2] | (rec[3] << 8));
            out.emplace_back(rec, rec + 8 + len);
            Q_EndRead(&ch->rx);
        }
        return out;
    }
};

// One data record in wire form.
inline std::vector<uint8_t> can_record(int channel, uint32_t id, uint8_t dlc, uint32_t ts, bool echo = false,
                                       uint8_t seq = 0, uint8_t fill = 0xA5) {
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN | (echo ? ZM_DATA_FLAG_ECHO : 0);
    d.group = static_cast<uint8_t>(channel / 16);
    d.schn = static_cast<uint8_t>(channel % 16);
    d.dchn = 15;
    d.len = ZM_CanMessageSize(dlc);
    d.timestamp = ts;
    d.payload.can.id.value = id;
    d.payload.can.ctrl.tx.DLC = dlc & 0xF;
    d.payload.can.ctrl.tx.SEQ = seq;
    for (unsigned i = 0; i < ZM_DLC_LENGTHS[dlc & 0xF]; ++i) d.payload.can.payload[i] = static_cast<uint8_t>(fill + i);
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    return std::vector<uint8_t>(p, p + 8 + d.len);
}

inline void append(std::vector<uint8_t>& stream, const std::vector<uint8_t>& rec) {
    stream.insert(stream.end(), rec.begin(), rec.end());
}

} // namespace zm::testing
