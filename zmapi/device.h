// Device record, channel slots and the library's process-wide state.
// Internal to libzmapi.
#pragma once

#include "zmapi/msgq.h"
#include "zmapi/zmapi.h"

#include "platform/event.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace zm {

inline constexpr int32_t kQueueBytes = 1 << 20;
inline constexpr uint32_t kInBufferBytes = 65536;
inline constexpr int kSlotCount = ZM_MAX_PORTS;

// Firmware thresholds in big-endian reading (major in the top byte).
inline constexpr uint32_t kFw1_3_4_8 = 0x01030408u;
inline constexpr uint32_t kFw2_4_11 = 0x02040B00u;
inline constexpr uint32_t kFw2_4_12 = 0x02040C00u;
inline constexpr uint32_t kFw2_6 = 0x02060000u;
inline constexpr uint32_t kFw3_0 = 0x03000000u;
inline constexpr uint32_t kFw3_0_14 = 0x03000E00u;

inline uint32_t fw_be(uint32_t version) { return ZM_VERSION_BE(version); }

#pragma pack(push, 1)
// Identity of a physical device; the device record begins with it.
struct ZM_DeviceInfo {
    uint32_t version;
    char uid[12];
    char sn[16];
    uint16_t vid;
    uint16_t pid;
    libusb_device_handle* usb;
};
#pragma pack(pop)
// 40 bytes with 32-bit pointers; internal only, so the 64-bit handle stays inline.

enum class Transport : uint8_t { Usb, Udp };

struct Device;

// A thread waiting for the transmit events of its own frames.
struct Listener {
    uint8_t seq = 0;
    platform::AutoEvent event;
    std::deque<uint32_t> timestamps;
    uint64_t last_use_us = 0;
    bool waiting = false;
};

struct Channel {
    std::atomic<uint32_t> magic{0};  // first member: the handle points here
    Device* device = nullptr;
    ZM_ChannelInfoTypeDef info{};
    int index = 0;

    // Cached settings.
    std::atomic<uint16_t> mode{0};  // read by the event and write threads
    uint16_t termination = 0xFFFF;
    uint16_t lin_voltage = 0;
    ZM_LinProtocolTypeDef lin_protocol{};
    ZM_BitrateTypeDef bitrate{};
    ZM_RxFilterTypeDef filters[ZM_MAX_FILTERS]{};
    ZM_TxTaskTypeDef tasks[ZM_MAX_TASKS]{};
    ZM_MessageRouteTypeDef routes[ZM_MAX_ROUTES]{};
    std::atomic<int32_t> notify_threshold{0};

    msgq rx{};
    msgq tx{};
    std::unique_ptr<uint8_t[]> rx_buf;
    std::unique_ptr<uint8_t[]> tx_buf;
    std::unique_ptr<platform::AutoEvent> notify;
    std::unique_ptr<platform::AutoEvent> tx_event;

    // Counters.
    std::atomic<uint64_t> rx_records{0}, rx_bytes{0}, rx_lost_bytes{0}, tef_count{0};
    std::atomic<uint64_t> tx_records{0}, tx_bytes{0};
    std::atomic<int64_t> txb{0}, tefb{0};

    // Transmit-event listeners, keyed by thread; guarded by the TEF lock.
    std::map<std::thread::id, std::shared_ptr<Listener>> listeners;
    uint8_t seq_counter = 0;

    std::atomic<uint16_t> ptp_mode{0};
    std::atomic<bool> opened{false};
    std::atomic<bool> active{false};
    bool has_new = false;       // touched only by the IN parser
    bool tef_new = false;       // writer wake due at the end of this IN transfer (IN parser only)
    std::atomic<bool> sending{false};  // a block taken from TX is on the wire

    // Open-time pair for timestamp mapping.
    std::atomic<uint32_t> open_dev_ts{0};
    std::atomic<int64_t> open_host_us{0};
    std::atomic<int64_t> last_rel_us{0};

    // Stale-data fence: records stamped before the open's device time belong
    // to a previous user of the device (frames it received, transmit events
    // whose tags a new writer may hold) and are dropped. `fence_from_us` is
    // the host monotonic time just before the device time was read; 0 = no
    // fence.
    std::atomic<uint32_t> fence_ts{0};
    std::atomic<int64_t> fence_from_us{0};
    std::atomic<uint64_t> stale_records{0};

    bool is_virtual() const { return (info.cap & ZM_CAP_VIRTUAL) != 0; }
    bool is_lin() const { return (info.cap & ZM_CAP_LIN) != 0; }
    bool no_tx_events() const { return (mode & ZM_MODE_NO_TX_EVENTS) != 0; }
};

// Reassembles records split across IN transfers.
struct InAssembly {
    uint32_t held = 0;
    uint8_t buf[kInBufferBytes];
};

struct Pacing {
    int32_t max_in_flight;
    int32_t batch;
};

struct Device {
    ZM_DeviceInfo id{};  // first member, as on the wire of the design
    Transport transport = Transport::Usb;
    libusb_context* ctx = nullptr;
    uint8_t bus = 0, address = 0;  // where libusb found it

    std::atomic<bool> running{false};
    std::atomic<bool> event_thread_started{false};
    std::atomic<bool> write_thread_started{false};
    // Set by the event thread when it starts and when it ends, so that open
    // and close wait exactly as long as that takes.
    platform::ManualEvent event_thread_up;
    platform::ManualEvent event_thread_down;
    // Wakes a write thread that has no open slot to wait on (a slot opened,
    // the device is closing).
    platform::AutoEvent write_wake;
    platform::Thread event_thread;
    platform::Thread write_thread;
    bool interface_claimed = false;

    InAssembly assembly;
    libusb_transfer* in_transfer = nullptr;
    std::unique_ptr<uint8_t[]> in_buf;
    std::atomic<bool> in_pending{false};  // the IN transfer is with libusb

    std::atomic<uint64_t> rx_records{0}, rx_undeliverable{0}, in_transfers{0}, in_bytes{0};
    std::atomic<uint64_t> tx_records{0}, tx_bytes{0}, assembly_lost{0};
    std::atomic<int32_t> pacing_override{0};
    int refcount = 0;  // guarded by the device-list lock

    Channel slots[kSlotCount];
    Channel* shared = nullptr;  // slot 24 once set up

    // UDP transport: IO and control sockets, the peer, the control thread and
    // the queue of control responses with its two events.
    int io_fd = -1, ctrl_fd = -1;
    uint32_t peer_ipv4 = 0;  // network order
    bool endpoint_any_peer = false;  // the built-in endpoint answers non-loopback peers
    uint32_t bind_ipv4 = 0;  // network order; 0 = all local addresses
    platform::Thread io_thread;
    platform::Thread ctrl_thread;
    std::mutex resp_lock;
    std::deque<std::vector<uint8_t>> responses;
    platform::AutoEvent resp_ready;
    platform::AutoEvent slot_free;

    Device();
    uint32_t fw() const { return fw_be(id.version); }
    bool has_transport() const { return transport == Transport::Udp || id.usb != nullptr; }
    // Slot that holds the queues for reads and writes of `ch` (the shared slot once open).
    Channel* io_slot(Channel* ch) {
        Channel* s = shared;
        return (s && s->opened.load(std::memory_order_acquire)) ? s : ch;
    }
};

// ---- Process-wide state --------------------------------------------------

struct Globals {
    std::atomic<bool> initialized{false};
    libusb_context* usb = nullptr;  // null when libusb could not start
    std::recursive_mutex device_list_lock;
    std::mutex tef_lock;
    std::mutex queue_lock;
    std::recursive_mutex control_lock;
    std::mutex session_lock;
    std::vector<std::shared_ptr<Device>> devices;  // the open-device list
    // Live channel handles: a handle is looked up here before it is touched,
    // so a stale handle never reaches freed memory.
    std::mutex handle_lock;
    std::unordered_map<const void*, std::shared_ptr<Device>> handles;
};
Globals& g();

// A checked handle: keeps the device record alive for the duration of a call.
struct ChannelRef {
    Channel* ch = nullptr;
    std::shared_ptr<Device> dev;
    explicit operator bool() const { return ch != nullptr; }
};

// Validates a handle: initialised, known and carrying the marker. On failure
// *status is set (ZM_ERROR_INITIALIZE or ZM_ERROR_ILLPARAMVAL, traced).
ChannelRef acquire(ZM_ChannelHandle handle, const char* api, ZM_StatusTypeDef* status);
void register_handle(Channel* ch, const std::shared_ptr<Device>& dev);
void unregister_handle(Channel* ch);

// ---- Transport (usb.cpp) -------------------------------------------------

ZM_StatusTypeDef control(Channel* ch, uint8_t code, uint16_t value, uint16_t index, void* data, uint16_t length);
int64_t statistic(Channel* ch, uint16_t id);
// Opens the USB device of `info`; *status says why when null.
std::shared_ptr<Device> open_usb_device(const ZM_ChannelInfoTypeDef* info, ZM_StatusTypeDef* status);
// Virtual channels: a device record without a wire.
std::shared_ptr<Device> open_virtual_device(const ZM_ChannelInfoTypeDef* info);
void close_device(Device* dev);
// Starts the event and write threads and the IN transfer.
bool start_device(Device* dev);
// Body of a device record's write thread (every transport).
void write_loop(Device* dev);

Pacing pacing_for(uint16_t pid, bool udp, int32_t override_bytes);

// ---- UDP transport (udp.cpp) ----------------------------------------------

// Finds or creates the UDP device record for info->ipv4 and sets up the slot
// of info->port in it. Null when the record cannot be created.
std::shared_ptr<Device> open_udp_device(const ZM_ChannelInfoTypeDef* info, ZM_StatusTypeDef* status);
ZM_StatusTypeDef udp_control(Channel* ch, uint8_t code, uint16_t value, uint16_t index, void* data, uint16_t length);
// Virtual channels: stamps each record and delivers it to every virtual slot
// of the record, the sender's copy as its echo.
void loop_virtual(Device* dev, uint8_t* block, int32_t n);
// Sends one block of records to the peer's IO port; false on failure.
bool udp_send_block(Device* dev, const uint8_t* block, int32_t n);
void close_udp_device(Device* dev);
// Releases every remote session still held, newest first.
void release_all_sessions();

// ---- IN stream (instream.cpp) -------------------------------------------

// How long a fence stands: stale data is what the device had queued when the
// channel opened, and it arrives at once; well below the 71-minute wrap of
// the 32-bit device clock.
inline constexpr int64_t kFenceUs = 60'000'000;
// Raises the stale-data fence of `ch` at device time `device_ts`, read after
// host monotonic time `from_us`.
void arm_fence(Channel* ch, uint32_t device_ts, int64_t from_us);
// True when a record stamped `ts` predates a fence raised at `fence_ts`
// (device time) read after `from_us`, judged at host time `now_us`: a record
// of this user cannot be stamped later than the host time elapsed since then
// (plus drift), whatever the 32-bit clock wrapped to.
bool predates_fence(uint32_t fence_ts, int64_t from_us, uint32_t ts, int64_t now_us);

// Parses one IN transfer into the slots of the device.
void parse_in_stream(Device* dev, const uint8_t* data, uint32_t length);
// Queues one complete record into the RX queue of its slot.
void process_record(Device* dev, const uint8_t* rec, uint32_t size);
// Transmit-event processing and queueing of one record for slot `ch`; true
// when the record went to the receive queue (the caller signals the reader).
// With `defer_tx_wake` a transmit event only marks `tef_new`: the caller
// wakes the writer once for the whole transfer.
bool deliver_record(Channel* ch, const uint8_t* rec, uint32_t size, bool defer_tx_wake = false);

// ---- Channel slots (channel.cpp) -----------------------------------------

void setup_slot(Device* dev, int index, const ZM_ChannelInfoTypeDef* info);
void teardown_slot(Channel* ch);
void wake_and_drop_listeners(Channel* ch);
void reset_queues(Channel* ch);
ZM_StatusTypeDef clear_buffer(Channel* ch);
void refresh_open_time(Channel* ch);
uint32_t host_clock_us32();

// ---- Queue helpers (io.cpp) ----------------------------------------------

// Copies a record into a queue under the queue lock; false when full.
bool queue_record(msgq* q, const uint8_t* rec, uint32_t size);
// The calling thread's transmit-event listener on `ch` (null: no free tag).
std::shared_ptr<Listener> get_listener(Channel* ch);
ZM_StatusTypeDef wait_tef(Channel* ch, uint8_t tag, int32_t timeout_ms, uint32_t* ts);
ZM_StatusTypeDef map_timestamp(Channel* ch, uint32_t ts, uint64_t* host_us);

// ---- Status flags (config.cpp) -------------------------------------------

ZM_StatusTypeDef can_status_flags(const ZM_CanStatusInfoTypeDef& st, uint32_t fw_be_version, bool txq_nearly_full);
ZM_StatusTypeDef lin_status_flags(const ZM_CanStatusInfoTypeDef& st, bool txq_nearly_full);

// ---- Naming (enumerate.cpp) ----------------------------------------------

struct NamingInput {
    ZM_DeviceInfo id;
    // Family 0: reads channel i's capability word (control 0xF4/0xC1); null
    // when there is no USB handle to ask.
    std::function<bool(int, uint16_t*)> query_cap;
    bool pcie = false;         // parent is the PCIe card's root hub
    uint8_t hub_port = 0;
};
// Builds a device's channel entries into out[0..cap); returns how many.
int build_channel_entries(const NamingInput& in, ZM_ChannelInfoTypeDef* out, int cap);
// Cleans the 16-byte serial text in place.
void clean_serial(char sn[16]);

} // namespace zm
