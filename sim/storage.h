// The simulated devices' storage: each device's files live in its configured
// directory. A logging record (0xCB, mode 1 or 2) writes the masked ports'
// CAN traffic there as ASC or BLF until mode 0; a replay record (0xCC) plays
// a stored file onto the masked ports, looping when cyclic.
#pragma once

#include "sim/model.h"

#include <map>
#include <memory>
#include <string>

struct ZMCLI_LogWriter;
struct ZMCLI_ReplayInput;

namespace zm::sim {

class Storage : public StorageBackend {
public:
    explicit Storage(World& world);
    ~Storage() override;

    bool set_logging(Device& dev, const uint8_t* rec) override;
    bool set_replay(Device& dev, const uint8_t* rec) override;
    void frame(Device& dev, unsigned port, const ZM_DataTypeDef& rec, bool tx) override;
    uint64_t used_bytes(const Device& dev) override;

    // The host path of a device path (at most 29 characters, "/" or a
    // leading "/" for the storage root, no ".." component); empty when the
    // device has no storage directory or the path is refused.
    static std::string resolve(const DeviceConfig& cfg, const std::string& device_path);

private:
    struct Recording {
        ZMCLI_LogWriter* writer = nullptr;
        uint16_t mask = 0;
        int64_t start_us = 0;      // world time of time 0
        int64_t start_wall_ns = 0;
        std::string path;
    };
    struct Replay {
        std::unique_ptr<ZMCLI_ReplayInput> input;
        uint16_t mask = 0;
        bool cyclic = false;
        uint32_t epoch = 0;        // a newer record cancels what is scheduled
        int64_t start_us = 0;      // world time of the file's first frame
        double first = -1;         // the file's first frame time (s)
    };
    void stop_logging(Device& dev, Recording& r, const char* why);
    void schedule_next(Device& dev, Replay& r);
    void fail(Device& dev, const std::string& what);

    World& world_;
    std::map<int, Recording> recordings_;
    std::map<int, Replay> replays_;
};

} // namespace zm::sim
