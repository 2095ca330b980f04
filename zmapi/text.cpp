// Status names, data-record texts, version and trace settings.
#include "zmapi/zmapi.h"
#include "zmapi/trace.h"

#include "platform/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zm {

namespace {
// Starts at 1, so by default only kTraceError messages pass the filter in trace. Relaxed loads and
// stores are enough here because each value stands alone and guards no other data.
std::atomic<uint32_t> g_log_level{1};
// Read through device_thread_priority when a record starts its threads, so a new value applies
// only to threads started after the store.
std::atomic<int32_t> g_thread_priority{15};

// Pairs a status code with its printed name. ZM_GetErrorText scans an array of these from the
// front and stops at the first match.
struct StatusName {
    ZM_StatusTypeDef code;
    const char* name;
};

// ZM_ERROR_ILLCONFIG has no text on purpose: it falls through to
// "ZM_ERROR_NOT_IMPLEMENTED" like every other value not listed.
constexpr StatusName kStatusNames[] = {
    {ZM_ERROR_OK, "ZM_ERROR_OK"},
    {ZM_ERROR_XMTFULL, "ZM_ERROR_XMTFULL"},
    {ZM_ERROR_OVERRUN, "ZM_ERROR_OVERRUN"},
    {ZM_ERROR_BUSLIGHT, "ZM_ERROR_BUSLIGHT"},
    {ZM_ERROR_BUSHEAVY, "ZM_ERROR_BUSHEAVY"},
    {ZM_ERROR_BUSOFF, "ZM_ERROR_BUSOFF"},
    {ZM_ERROR_QRCVEMPTY, "ZM_ERROR_QRCVEMPTY"},
    {ZM_ERROR_QOVERRUN, "ZM_ERROR_QOVERRUN"},
    {ZM_ERROR_QXMTFULL, "ZM_ERROR_QXMTFULL"},
    {ZM_ERROR_REGTEST, "ZM_ERROR_REGTEST"},
    {ZM_ERROR_NODRIVER, "ZM_ERROR_NODRIVER"},
    {ZM_ERROR_HWINUSE, "ZM_ERROR_HWINUSE"},
    {ZM_ERROR_NETINUSE, "ZM_ERROR_NETINUSE"},
    {ZM_ERROR_ILLHW, "ZM_ERROR_ILLHW"},
    {ZM_ERROR_ILLNET, "ZM_ERROR_ILLNET"},
    {ZM_ERROR_ILLCLIENT, "ZM_ERROR_ILLCLIENT"},
    {ZM_ERROR_RESOURCE, "ZM_ERROR_RESOURCE"},
    {ZM_ERROR_ILLPARAMTYPE, "ZM_ERROR_ILLPARAMTYPE"},
    {ZM_ERROR_ILLPARAMVAL, "ZM_ERROR_ILLPARAMVAL"},
    {ZM_ERROR_UNKNOWN, "ZM_ERROR_UNKNOWN"},
    {ZM_ERROR_ILLDATA, "ZM_ERROR_ILLDATA"},
    {ZM_ERROR_BUSPASSIVE, "ZM_ERROR_BUSPASSIVE"},
    {ZM_ERROR_ANYBUSERR, "ZM_ERROR_ANYBUSERR"},
    {ZM_ERROR_BUSTIMEOUT, "ZM_ERROR_BUSTIMEOUT"},
    {ZM_ERROR_CAUTION, "ZM_ERROR_CAUTION"},
    {ZM_ERROR_INITIALIZE, "ZM_ERROR_INITIALIZE"},
    {ZM_ERROR_ILLOPERATION, "ZM_ERROR_ILLOPERATION"},
};

// Appends one formatted piece to the text; returns the piece's length.
int append(char* text, std::size_t cap, std::size_t& used, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// vsnprintf returns the untruncated length, so used is clamped to cap - 1. For example, with cap
// 1024, used 1020 and a 10-character piece, used becomes 1023, and later appends get room only for
// the terminator, never writing past text. A negative n leaves used unchanged. The return value is
// the untruncated length.
int append(char* text, std::size_t cap, std::size_t& used, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text + used, cap - used, fmt, ap);
    va_end(ap);
    if (n > 0) used = std::min(cap - 1, used + static_cast<std::size_t>(n));
    return n;
}

} // namespace

uint32_t log_level() { return g_log_level.load(std::memory_order_relaxed); }
int32_t device_thread_priority() { return g_thread_priority.load(std::memory_order_relaxed); }

// The level check and the sink check run before any formatting, so a filtered call costs no
// vsnprintf. At the default level 1, a kTraceVerbose (3) message is dropped here.
void trace(uint32_t level, const char* fmt, ...) {
    if (level > log_level() || !platform::trace_enabled()) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // Longer messages are cut to 1023 bytes, and the length handed to the sink excludes the
    // terminator.
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1);
    platform::trace_write(line, len);
}

} // namespace zm

extern "C" {

ZM_API char* ZM_GetErrorText(ZM_StatusTypeDef status, char* buffer, uint32_t length) {
    // Any status missing from kStatusNames keeps this default name.
    const char* name = "ZM_ERROR_NOT_IMPLEMENTED";
    for (const auto& entry : zm::kStatusNames) {
        if (entry.code == status) {
            name = entry.name;
            break;
        }
    }
    // With a null buffer or zero length nothing is written, and buffer is returned unchanged.
    // Otherwise at most length bytes are copied.
    if (buffer && length > 0) std::strncpy(buffer, name, length);
    return buffer;
}

ZM_API char* ZM_GetDataText(const ZM_DataTypeDef* data, char* buffer, uint32_t length) {
    char text[1024];
    std::size_t used = 0;
    // Holds the return value of the most recent append, which is the length of that one piece, not
    // of the whole text.
    int last = 0;
    text[0] = '\0';
    if (data == nullptr) {
        last = zm::append(text, sizeof text, used, "<null>");
    } else if (data->type == ZM_DATA_TYPE_LIN) {
        const ZM_LinMessageTypeDef& m = data->payload.lin;
        // The payload length comes from the DLC bits of ctrl. The loop below also stops at the
        // size of m.data.
        unsigned dlc = m.ctrl & ZM_LIN_CTRL_DLC_MASK;
        last = zm::append(text, sizeof text, used, "LIN: group=%d, src=%d, dst=%d, ts=%u, ID=%x, length=%d, payload=",
                          data->group, data->schn, data->dchn, data->timestamp, m.id, dlc);
        for (unsigned i = 0; i < dlc && i < sizeof m.data; ++i)
            last = zm::append(text, sizeof text, used, "%02x ", m.data[i]);
    } else if (data->type == ZM_DATA_TYPE_CAN) {
        const ZM_CanMessageTypeDef& m = data->payload.can;
        // DLC is a code, not a byte count: ZM_DLC_LENGTHS turns it into the number of payload
        // bytes printed by the loop below.
        unsigned dlc = m.ctrl.tx.DLC;
        last = zm::append(text, sizeof text, used, "CAN%s: group=%d, src=%d, dst=%d, ts=%u, SID=%x, EID=%x, DLC=%d, payload=",
                          m.ctrl.tx.FDF ? "FD" : "", data->group, data->schn, data->dchn, data->timestamp,
                          static_cast<unsigned>(m.id.bits.SID), static_cast<unsigned>(m.id.bits.EID), dlc);
        for (unsigned i = 0; i < ZM_DLC_LENGTHS[dlc]; ++i)
            last = zm::append(text, sizeof text, used, "%02x ", m.payload[i]);
    } else {
        last = zm::append(text, sizeof text, used, "UKOWN DATA %d: group=%d, src=%d, dst=%d, ts=%u, length=%d.",
                          data->type, data->group, data->schn, data->dchn, data->timestamp, data->len);
    }
    // With no buffer, the length of the last appended piece is returned encoded in the pointer
    // value instead of any text.
    if (buffer == nullptr) return reinterpret_cast<char*>(static_cast<uintptr_t>(last > 0 ? last : 0));
    // A zero length yields nullptr even when a buffer is given.
    if (length == 0) return nullptr;
    std::strncpy(buffer, text, length);
    return buffer;
}

ZM_API uint32_t ZM_GetVersion(void) { return ZM_LIBRARY_VERSION; }

ZM_API uint32_t ZM_GetLogLevel(void) { return zm::log_level(); }

// Applies to the next trace call on any thread. Since trace drops only levels above this value,
// any value of 3 or more lets every TraceLevel through.
ZM_API void ZM_SetLogLevel(uint32_t level) { zm::g_log_level.store(level, std::memory_order_relaxed); }

ZM_API void ZM_SetThreadPriority(int32_t priority) {
    zm::g_thread_priority.store(priority, std::memory_order_relaxed);
}

} // extern "C"
