// Receive broker: one journal ring per daemon slot, filled by a single worker
// that drains the device, read by any number of consumers through their own
// cursors so that consumers never take frames from each other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zmapi/zmapi.h"

inline constexpr int ZMCLI_RX_ROWS = 32;
inline constexpr int ZMCLI_RX_MAX_CONSUMERS = 32;
inline constexpr uint32_t ZMCLI_RX_DEFAULT_CAPACITY = 8192;

// Read result codes.
inline constexpr int ZMCLI_RX_RECORD = 1;
inline constexpr int ZMCLI_RX_TIMEOUT = 0;
inline constexpr int ZMCLI_RX_GAP = 2;
inline constexpr int ZMCLI_RX_EPOCH = 3;
inline constexpr int ZMCLI_RX_DETACHED = -2;
inline constexpr int ZMCLI_RX_INVALID = -1;

#pragma pack(push, 1)
typedef struct {
    ZM_DataTypeDef data;
    uint64_t sequence;
    uint32_t timestamp;
    uint32_t timestamp_epoch;
    uint64_t epoch;
    uint32_t row;
    uint32_t reserved;
} ZMCLI_RxRecord;
#pragma pack(pop)
static_assert(sizeof(ZMCLI_RxRecord) == 128, "journal record");
static_assert(offsetof(ZMCLI_RxRecord, sequence) == 96, "journal sequence");
static_assert(offsetof(ZMCLI_RxRecord, timestamp) == 104, "journal timestamp");
static_assert(offsetof(ZMCLI_RxRecord, timestamp_epoch) == 108, "journal timestamp epoch");
static_assert(offsetof(ZMCLI_RxRecord, epoch) == 112, "journal epoch");
static_assert(offsetof(ZMCLI_RxRecord, row) == 120, "journal row");

// All zero accepts everything.
typedef struct {
    uint32_t types;          // bit n = accept record type n; 0 = all
    uint32_t direction;      // 0 any, 1 received only, 2 transmit events only
    uint32_t range_enabled;
    uint32_t id_min;
    uint32_t id_max;
    uint32_t id_mask;
    uint32_t id_value;
} ZMCLI_RxFilter;

typedef struct {
    int32_t row;
    int32_t consumer;  // -1 when closed
    uint32_t token;
    uint64_t position;
    uint64_t epoch;
    uint64_t gaps;
    uint64_t dropped;
    uint64_t delivered;
    uint64_t filtered;
    uint64_t last_sequence;
    ZMCLI_RxFilter filter;
} ZMCLI_RxCursor;

typedef struct {
    uint64_t epoch;
    uint64_t oldest;
    uint64_t next;
    uint64_t published;
    uint64_t overwritten;
    uint64_t read_errors;
    uint64_t exclusive_sessions;
    uint32_t token_counter;
    uint64_t retained_records;
    uint64_t retained_bytes;
    uint64_t capacity_bytes;
    uint32_t oldest_timestamp;
    uint32_t oldest_timestamp_epoch;
    uint32_t newest_timestamp;
    uint32_t newest_timestamp_epoch;
    uint64_t timestamp_span;
    uint32_t capacity;
    uint32_t consumers;
    int32_t attached;
    int32_t exclusive;
} ZMCLI_RxBrokerStats;

typedef struct {
    char name[48];
    int32_t row;
    uint64_t epoch;
    uint64_t position;
    uint64_t delivered;
    uint64_t filtered;
    uint64_t gaps;
    uint64_t dropped;
    uint64_t last_sequence;
    uint64_t lag;   // records between position and next
    uint64_t lost;  // records already overwritten ahead of position
} ZMCLI_RxConsumerStats;

int zmcli_rx_broker_init();
void zmcli_rx_broker_shutdown();
int zmcli_rx_broker_attach(int row, ZM_ChannelHandle handle, ZM_NotificationHandle notification, uint32_t capacity);
int zmcli_rx_broker_detach(int row);
int zmcli_rx_broker_is_attached(int row);
int zmcli_rx_broker_publish(int row, const ZM_DataTypeDef* data);

// One thread following every row (the Web history collector) sleeps until
// any row publishes: take the count before looking at the rows, then wait
// with it, so nothing published in between is slept through. Returns 1 when
// the count moved past `seen`, 0 after timeout_ms (0 or negative: no wait)
// or zmcli_rx_broker_wake_any.
uint64_t zmcli_rx_broker_publish_count();
int zmcli_rx_broker_wait_any(uint64_t seen, int timeout_ms);
void zmcli_rx_broker_wake_any();

int zmcli_rx_broker_cursor_open_named(int row, int from_oldest, const char* name, const ZMCLI_RxFilter* filter,
                                      ZMCLI_RxCursor* cursor);
int zmcli_rx_broker_cursor_open(int row, int from_oldest, ZMCLI_RxCursor* cursor);
void zmcli_rx_broker_cursor_close(ZMCLI_RxCursor* cursor);
// timeout_ms: 0 never waits, negative waits without limit.
int zmcli_rx_broker_read(ZMCLI_RxCursor* cursor, ZMCLI_RxRecord* record, int timeout_ms);
int zmcli_rx_broker_read_batch(ZMCLI_RxCursor* cursor, ZMCLI_RxRecord* records, int count, int* read_count,
                               int timeout_ms);

int zmcli_rx_broker_stats(int row, ZMCLI_RxBrokerStats* stats);
int zmcli_rx_broker_consumer_stats(const ZMCLI_RxCursor* cursor, ZMCLI_RxConsumerStats* stats);
int zmcli_rx_broker_consumer_count(int row);
int zmcli_rx_broker_consumer_at(int row, int n, ZMCLI_RxConsumerStats* stats);

int zmcli_rx_broker_exclusive_begin(int row, int timeout_ms);
int zmcli_rx_broker_exclusive_end(int row);

void zmcli_rx_filter_init(ZMCLI_RxFilter* filter);
int zmcli_rx_filter_matches(const ZMCLI_RxFilter* filter, const ZMCLI_RxRecord* record);
