// The simulated analyzer's device model: what the firmware of each analyzer
// does, and the buses that join their ports. It knows nothing of USB
// transports: a transport (the simulator process) feeds control requests and
// bulk OUT bytes in and drains the bulk IN stream.
//
// The model is single-threaded: its owner serialises every call and moves the
// clock (set_now) before each one. Time is in microseconds of an arbitrary
// monotonic base.
#pragma once

#include "sim/device_isotp.h"
#include "sim/traffic.h"
#include "zmapi/zmapi.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zm::sim {

// Control transfer result for a stalled (refused) request.
inline constexpr int kStall = -1;

// Firmware versions as read big-endian (major in the top byte).
inline constexpr uint32_t fw(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}
inline constexpr uint32_t kFwFlushCommands = fw(2, 4, 12, 0);   // 0xFE 0x1111 / 0x2222
inline constexpr uint32_t kFwSelfPacing = fw(2, 6, 0, 0);       // PTP, 0xF5, NAK on full buffer

// LIN error flags in byte 6 of a received LIN message.
inline constexpr uint8_t kLinErrNoResponse = 0x02;
inline constexpr uint8_t kLinErrShort = 0x04;
inline constexpr uint8_t kLinErrChecksum = 0x08;

struct PortConfig {
    uint32_t cap = 0;        // capability word (0xF4 wValue 0xC1); 0 = family default
    std::string bus;         // named bus; empty = not wired (every frame is unacknowledged)
};

struct DeviceConfig {
    std::string name;                 // for logs and the control interface
    uint16_t pid = 0x5021;
    std::string serial;               // up to 16 raw bytes (answer to 0xF3)
    std::string uid;                  // USB serial-number string
    uint32_t firmware = fw(2, 6, 0, 0);
    std::vector<PortConfig> ports;    // empty = as many as the product id's channel count
    uint8_t usb_bus = 1;
    uint8_t usb_port = 1;             // port number on the parent hub
    bool pcie = false;                // parent is the PCIe card's host controller
    uint32_t clock_start = 0;         // device µs clock at power-up
    uint32_t tx_buffer = 20480;       // device transmit buffer (statistic 15)
    bool storage = true;              // configuration storage (statistic 8)
    // On-device storage: files of offline logging and replay live here
    // (empty: records are kept but nothing is written or played).
    std::string storage_dir;
    uint32_t storage_kb = 4096;       // statistic 7; 8 answers what is left
    int reboot_delay_ms = 300;        // after 0xFE 0xAA55; negative = never comes back
    int loader_delay_ms = 300;        // after 0xFF
    // Device properties answered over 0xF4 (7 total and 8 free storage in kB,
    // 65 filter, 66 task and 70 route capacity, 98 offline logging). A
    // configured 0 answers 0 ("not reported"); an id that is not configured
    // keeps the default (7 and 8: the device storage; the others stall).
    std::map<uint16_t, uint32_t> properties;
};

// Family default capability word, as the library derives it from the product id.
uint32_t family_default_cap(uint16_t pid);
// Channel count from the product id's count nibble.
unsigned channel_count(uint16_t pid);
// LIN checksum over data (enhanced: includes the protected identifier).
uint8_t lin_checksum(uint8_t id, const uint8_t* data, unsigned n, bool enhanced);
uint8_t lin_protected_id(uint8_t id);

struct LinResponse {
    std::vector<uint8_t> data;   // bytes actually sent
    uint8_t dlc = 0;             // declared length (short when data.size() < dlc)
    bool bad_checksum = false;
    bool enhanced = false;
    int given_checksum = -1;     // sent as is when >= 0 (the node chose its checksum byte)
    bool primed = false;         // armed by the host's write, not scripted through the control socket
};

struct LogEntry {
    int64_t time_us = 0;
    std::string kind;            // "ctrl", "out", "in", "drop", "event"
    std::string text;            // one line; JSON object for "ctrl" and frame kinds
};

struct Port {
    unsigned index = 0;
    uint32_t cap = 0;
    std::string bus;
    uint16_t mode = 4;
    ZM_BitrateTypeDef bitrate{};
    uint16_t termination = 0xFFFF;
    uint16_t lin_voltage = 0;
    std::array<uint8_t, 16> lin_protocol{};
    std::array<uint8_t, 4> separation{};
    std::vector<uint8_t> isotp;
    IsotpSender isotp_tx;
    std::array<std::array<uint8_t, 32>, 32> filters{};
    std::array<std::array<uint8_t, 128>, 64> tasks{};
    std::array<std::array<uint8_t, 16>, 64> routes{};
    // Fault confinement.
    int tec = 0;
    int rec = 0;
    bool busoff = false;
    bool config_fault = false;
    int recovery = 0;   // loopback frames sent while bus-off
    size_t buffered = 0;        // bytes of this port in the device transmit buffer
    uint32_t flush_epoch = 0;   // bumped by 0xFE 0x1111: frames from before are dropped
    // LIN slave responses by frame identifier.
    std::map<uint8_t, LinResponse> lin_responses;
    // Running state of each transmit task.
    struct TaskState {
        int64_t next_at = -1;   // world time of the next frame, -1 = idle
        uint32_t rounds = 0;    // left; 0xFFFF = unlimited
        uint32_t value = 0;     // pattern counter
    };
    std::array<TaskState, 64> task_state{};
    uint64_t tasks_pending = 0;   // written, started by the next commit (0xFE 0x2222)
    // Counters. Bytes are data bytes of the frames; receive errors are
    // frames the port saw but could not take (another bit rate on its bus, a
    // LIN frame with an error flag).
    uint64_t tx_frames = 0, rx_frames = 0, tx_errors = 0, dropped = 0;
    uint64_t tx_bytes = 0, rx_bytes = 0, rx_errors = 0;

    bool is_lin() const { return (cap & ZM_CAP_LIN) && !(cap & ZM_CAP_CAN); }
    bool off() const { return is_lin() ? (mode & 0x1F) == 0 : (mode & 0x1F) == 4; }
    uint16_t base_mode() const { return mode & ~ZM_MODE_NO_TX_EVENTS; }
};

class World;
class Device;

// On-device logging and replay (sim/storage.cpp); World::storage is null in a
// bare model, which then only keeps the records.
class StorageBackend {
public:
    virtual ~StorageBackend() = default;
    // A logging (96 bytes) or replay (88 bytes) record was written; false
    // refuses it (the request stalls).
    virtual bool set_logging(Device& dev, const uint8_t* rec) = 0;
    virtual bool set_replay(Device& dev, const uint8_t* rec) = 0;
    // A CAN frame the port received (tx false) or sent on its bus.
    virtual void frame(Device& dev, unsigned port, const ZM_DataTypeDef& rec, bool tx) = 0;
    virtual uint64_t used_bytes(const Device& dev) = 0;
};

// Items of a stored configuration (0xF8/0xF9/0xFA value).
inline constexpr uint16_t kItemMode = 0x0001, kItemBitrate = 0x0004, kItemTermination = 0x0008,
                          kItemFilters = 0x0100, kItemTasks = 0x0200, kItemRoutes = 0x0400, kItemLogging = 0x0800,
                          kItemReplay = 0x1000;

class Device {
public:
    Device(World& world, int id, const DeviceConfig& cfg);

    int id() const { return id_; }
    const DeviceConfig& config() const { return cfg_; }
    uint32_t firmware() const { return cfg_.firmware; }
    // Present on the bus (false while rebooting or unplugged). Every
    // disappearance bumps the generation, so stale handles can tell.
    bool present() const { return present_; }
    uint32_t generation() const { return generation_; }
    unsigned port_count() const { return static_cast<unsigned>(ports_.size()); }
    Port& port(unsigned i) { return ports_.at(i); }

    // One vendor control request. For IN requests the answer goes to data
    // (at most len bytes); returns the byte count, or kStall.
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t len);

    // Bulk OUT on endpoint 0x01: whole records are taken while the device
    // buffer has room. Returns the bytes taken (self-pacing firmware takes
    // fewer than given when its buffer is full; older firmware takes all and
    // drops what does not fit).
    size_t bulk_out(const uint8_t* data, size_t len);
    // True when a self-pacing device would take at least one more record now.
    bool out_ready(size_t record_len) const;

    // Bulk IN on endpoint 0x81: bytes available for the next transfer and the
    // transfer itself (honours split points and the hold switch).
    size_t in_available() const;
    size_t read_in(uint8_t* data, size_t max);
    void append_in(const uint8_t* data, size_t len);   // raw bytes (also garbage)

    uint32_t device_us() const;        // the 32-bit microsecond clock
    uint64_t ptp_time() const;         // ns (or µs for the 3.0.0-3.0.13 firmware)

    // Fault injection.
    std::set<uint8_t> stall_codes;               // control codes that stall
    std::map<uint8_t, int> short_codes;          // control codes answered with fewer bytes
    std::set<uint64_t> in_splits;                // absolute IN stream offsets where a transfer ends
    bool in_hold = false;                        // IN transfers get nothing while set
    bool withhold_events = false;                // transmit events are kept back
    bool deny_open = false;                      // opens fail with LIBUSB_ERROR_ACCESS (no udev access)
    // Transfers that fail on purpose: the next n bulk OUT transfers end with
    // out_fault ("timeout", "io", "pipe") taking nothing; the next n bulk IN
    // transfers end with in_fault ("error", "stall", "overflow", "timeout").
    // "halt" stalls like "pipe" and leaves the OUT endpoint halted: every
    // later OUT transfer stalls until the host clears the halt.
    int out_fault_count = 0;
    std::string out_fault;
    bool out_halted = false;
    int in_fault_count = 0;
    std::string in_fault;
    void release_events();                       // queue the kept-back events
    uint64_t in_offset() const { return in_sent_; }   // IN bytes handed out since power-up
    size_t held_event_bytes() const { return held_events_.size(); }
    // The loader (sim/loader.cpp) installs the version of an accepted image.
    void set_firmware(uint32_t v) { cfg_.firmware = v; }
    void set_delays(int reboot_ms, int loader_ms) {
        cfg_.reboot_delay_ms = reboot_ms;
        cfg_.loader_delay_ms = loader_ms;
    }
    // Fault confinement reaches bus-off on a CAN port: counter at 256, the
    // "event" log entry, nothing sent until recovered. False for a port
    // without CAN.
    bool enter_busoff(unsigned port);
    // Sets a CAN port's error counters and the state they imply (TEC 256:
    // bus-off; below it, out of bus-off). False for a port without CAN.
    bool set_error_counters(unsigned port, int tec, int rec);
    void unplug();                               // gone until plug()
    void plug();

    // Log of control requests and frames.
    std::deque<LogEntry> log;
    size_t log_limit = 200000;
    bool log_enabled = true;
    void add_log(const std::string& kind, const std::string& text);

    // Statistics visible over 0xF4. Properties 1-6 are the ports' bus
    // counters (received frames, bytes, sent frames, bytes, receive and
    // transmit errors) of the port given, or of all ports for 0xFFFF; these
    // count the USB stream.
    uint64_t rx_records = 0, rx_bytes = 0, tx_records = 0, tx_bytes = 0, out_dropped_bytes = 0, in_dropped_bytes = 0;
    static constexpr size_t kInStreamLimit = 16u << 20;   // bytes waiting for bulk IN

    // Internal, used by World.
    void queue_in_record(const ZM_DataTypeDef& rec);
    void queue_event(const ZM_DataTypeDef& rec);
    size_t buffered = 0;          // bytes waiting in the device transmit buffer
    void power_cycle(int delay_ms);
    void reset_state();
    int64_t reappear_at = -1;     // world time, -1 = not scheduled
    uint32_t flush_epoch = 0;     // bumped by a flush: frames in flight from before are dropped
    uint16_t ptp_mode = 0;

private:
    int control_in(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t len);
    int control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data, uint16_t len);
    bool port_ok(uint16_t index) const { return index < ports_.size(); }
    void set_mode(Port& p, uint16_t mode);
    uint32_t statistic(uint16_t id, uint16_t index) const;

    World& world_;
    int id_;
    DeviceConfig cfg_;
    std::vector<Port> ports_;
    bool present_ = true;
    uint32_t generation_ = 1;
    int64_t boot_us_ = 0;
    std::deque<uint8_t> in_;
    uint64_t in_sent_ = 0;        // bytes handed out over bulk IN since power-up
    std::vector<uint8_t> held_events_;
    std::array<uint8_t, 96> logging_{};
    std::array<uint8_t, 88> replay_{};
    // Stored configuration per port: the items saved (bits of kItem*) and
    // their values.
    struct Stored {
        uint16_t items = 0;
        Port port;
        std::array<uint8_t, 96> logging{};
        std::array<uint8_t, 88> replay{};
    };
    std::map<uint16_t, Stored> stored_;
    int stored_config(uint8_t request, uint16_t items, uint16_t index, uint8_t* data, uint16_t len);
    // PTP: time = base + elapsed since base_at; a pending write applies at a
    // trigger count.
    uint64_t ptp_base_ = 0;
    int64_t ptp_base_at_ = 0;
    bool ptp_pending_ = false;
    uint64_t ptp_pending_time_ = 0;
    int64_t ptp_pending_at_ = 0;
    uint16_t buffer_mode_ = 0;
    uint32_t trigger() const;
    void apply_pending_ptp();
    friend class World;
};

// A frame seen on a bus, for the log and for bus taps (socketcand).
struct BusFrame {
    std::string bus;
    ZM_DataTypeDef record{};     // as the sender wrote it (type without the echo flag)
    int device = -1;             // sender device id, -1 for a tap
    int port = -1;
    int tap = 0;                 // sending tap, 0 for a device
};

class World {
public:
    explicit World(bool timing = false);

    // Clock: set before every call from the owner's monotonic clock (or by
    // hand in tests). Runs whatever fell due, each at its own time.
    void set_now(int64_t us);
    int64_t now() const { return now_; }
    // Earliest time at which something is due, or -1.
    int64_t next_due() const;
    bool timing() const { return timing_; }
    void set_timing(bool on) { timing_ = on; }

    Device& add_device(const DeviceConfig& cfg);
    Device* device(int id);
    Device* device_by_name(const std::string& name);
    std::vector<std::unique_ptr<Device>>& devices() { return devices_; }

    // A peer outside the devices (socketcand client, control interface) puts
    // a classic or FD frame on a bus. It is acknowledged when any active node
    // is there; returns false when nobody took it.
    bool tap_send(const std::string& bus, const ZM_CanMessageTypeDef& msg, int from_tap = 0);
    // Like tap_send, but the frame first takes its bus time (under timing) at
    // the sender's bit rates, queued behind what already occupies the bus;
    // done (may be empty) runs when it has been delivered.
    void tap_transmit(const std::string& bus, const ZM_CanMessageTypeDef& msg, int from_tap, unsigned nbitrate,
                      unsigned dbitrate, std::function<void(bool acked)> done);
    // Bus time of one CAN frame at these rates (0 with timing off).
    int64_t can_frame_us(const ZM_CanMessageTypeDef& msg, unsigned nbitrate, unsigned dbitrate) const;
    // Scripted ECU nodes (sim/uds_node.h), created on first use.
    std::shared_ptr<void> uds_nodes;
    // Scripted XCP slaves (sim/xcp_node.h), created on first use.
    std::shared_ptr<void> xcp_nodes;
    // A tap sees every frame that completes on its bus and counts as an
    // acknowledging node there (it adapts to any bit rate).
    using Tap = std::function<void(const BusFrame&)>;
    int add_tap(const std::string& bus, Tap tap);
    bool has_tap(const std::string& bus, int except = 0) const;
    void remove_tap(int id);
    // Every bus name known (wired ports plus taps' buses).
    std::set<std::string> bus_names() const;

    // Traffic generators (sim/traffic.cpp). add_traffic returns the id.
    int add_traffic(const TrafficConfig& cfg);
    bool remove_traffic(int id);
    void clear_traffic() { traffic_.clear(); }
    struct TrafficNode {
        TrafficConfig cfg;
        int64_t start = 0;      // world time of the first frame
        uint64_t sent = 0;      // frames put on the bus so far
    };
    const std::map<int, TrafficNode>& traffic() const { return traffic_; }

    // Internal: a port transmits a record. Records from the host (bulk OUT)
    // occupy the device buffer and give transmit events; the device's own
    // frames (tasks, routes) do neither. hops limits routing chains.
    // Returns the bus time at which the frame ends.
    int64_t transmit(Device& dev, unsigned port, const ZM_DataTypeDef& rec, bool from_host = true, int hops = 0);
    // Internal: (re)starts a transmit task after its record was written.
    void start_task(Device& dev, unsigned port, unsigned slot);
    void schedule(int64_t at, std::function<void()> fn);
    void run_due();
    StorageBackend* storage = nullptr;   // not owned

private:
    void advance();   // runs what is due at now_
    void complete_can(Device& dev, unsigned port, ZM_DataTypeDef rec, bool from_host, int hops);
    void complete_lin(Device& dev, unsigned port, ZM_DataTypeDef rec, bool from_host = true);
    void fire_lin_header(Device& dev, Port& p, unsigned slot);
    void route(Device& dev, Port& p, const ZM_DataTypeDef& rec, int hops);
    void run_tasks();
    void fire_task(Device& dev, Port& p, unsigned slot);
    uint32_t random_u32();
    uint64_t rng_ = 0x9E3779B97F4A7C15ull;
    void deliver_rx(Device& dev, Port& p, const ZM_DataTypeDef& rec);
    void emit_event(Device& dev, Port& p, ZM_DataTypeDef rec);
    void notify_taps(const BusFrame& f);
    void traffic_tick(int id);
    void traffic_deliver(const TrafficNode& t, const ZM_DataTypeDef& rec);
    // How the generators on a port's bus take a frame sent at its rates.
    void traffic_ack(const Port& p, bool fdf, bool brs, bool& acked, bool& destroyed) const;
    bool traffic_on(const std::string& bus, bool fdf) const;
    int64_t frame_duration_us(const Port& p, const ZM_DataTypeDef& rec) const;
    struct Node { Device* dev; Port* port; };
    std::vector<Node> nodes_on(const std::string& bus);

    bool timing_;
    int64_t now_ = 0;
    std::vector<std::unique_ptr<Device>> devices_;
    std::map<std::string, int64_t> bus_busy_until_;
    std::multimap<int64_t, std::function<void()>> due_;
    std::map<int, std::pair<std::string, Tap>> taps_;
    int next_tap_ = 1;
    bool running_due_ = false;
    std::map<int, TrafficNode> traffic_;
    int next_traffic_ = 1;
};

// Hex text of bytes ("0102ff").
std::string hex(const uint8_t* data, size_t len);

} // namespace zm::sim
