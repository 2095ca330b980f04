// The Web service's message history: one bounded ring of broker records with
// service-wide event ids, read by history pages and streams through
// snapshots, and its two output forms (event JSON and ZMF1 binary frames).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "engines/broker/zmcli_rx_broker.h"

#pragma pack(push, 1)
struct ZMCLI_WebHistoryEntry {
    uint64_t event_id;
    ZMCLI_RxRecord record;
};
#pragma pack(pop)
static_assert(sizeof(ZMCLI_WebHistoryEntry) == 136, "history entry");

struct ZMCLI_WebHistoryStats {
    uint64_t capacity;
    uint64_t count;
    uint64_t last_id;
    uint64_t overwrites;
    uint64_t appended; // events since init
    uint64_t oldest_timestamp_us;
    uint64_t newest_timestamp_us;
};

class ZMCLI_WebHistory {
  public:
    // False when the ring cannot be allocated. Ids count from first_id, so
    // a service restarted with a later first id never repeats an id.
    bool init(uint32_t capacity, uint64_t first_id = 1);
    void release();
    // Appends under the lock and wakes every waiting stream.
    void append(const ZMCLI_RxRecord* records, int count);
    // Entries after `after` (slot filter or -1), at most max. expired: the
    // event after the cursor is not retained: overwritten, from before this
    // history's first id, or a cursor beyond the newest id (another
    // instance's, or made up); a cursor of 0 means everything retained.
    int snapshot(uint64_t after, int slot, int max, ZMCLI_WebHistoryEntry* out, uint64_t* oldest, uint64_t* newest,
                 bool* expired);
    // Waits until an event after `after` exists, wake() is called or timeout_ms
    // passed. True when there is something newer.
    bool wait_newer(uint64_t after, int timeout_ms);
    void wake();
    ZMCLI_WebHistoryStats stats();
    uint64_t last_id();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    ZMCLI_WebHistoryEntry* ring_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t start_ = 0;
    uint32_t count_ = 0;
    uint64_t last_id_ = 0;
    uint64_t first_id_ = 1;
    uint64_t overwrites_ = 0;
    uint64_t wakes_ = 0;
};

// 64-bit event timestamp in microseconds: epoch high, device time low.
uint64_t web_event_timestamp_us(const ZMCLI_RxRecord& r);
// Event JSON of history pages and SSE (no trailing newline).
void web_event_json(const ZMCLI_WebHistoryEntry& e, std::string* out);
// ZMF1 binary frame of the WebSocket stream: 32 + data bytes (at most 96).
std::size_t web_event_frame(const ZMCLI_WebHistoryEntry& e, uint8_t out[96]);
