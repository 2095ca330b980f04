/* Record layout as a C compiler sees the public header: the table test
 * compares it with the C++ view and the wire sizes. */
#include "zmapi/zmapi.h"

#include <stddef.h>

#define ENTRY(type, field) offsetof(type, field)

/* Sizes first, then offsets, in the order of the test's table. */
const size_t zm_c_layout[] = {
    sizeof(ZM_ChannelInfoTypeDef), sizeof(ZM_DataTypeDef), sizeof(ZM_CanMessageTypeDef), sizeof(ZM_LinMessageTypeDef),
    sizeof(ZM_BitrateTypeDef), sizeof(ZM_CanStatusInfoTypeDef), sizeof(ZM_RxFilterTypeDef), sizeof(ZM_TxTaskTypeDef),
    sizeof(ZM_MessageRouteTypeDef), sizeof(ZM_LogConfigTypeDef), sizeof(ZM_ReplayConfigTypeDef),
    sizeof(ZM_LinProtocolTypeDef), sizeof(ZM_AutosetConfigTypeDef), sizeof(ZM_PtpTimeTypeDef),
    ENTRY(ZM_ChannelInfoTypeDef, sn), ENTRY(ZM_ChannelInfoTypeDef, uid), ENTRY(ZM_ChannelInfoTypeDef, version),
    ENTRY(ZM_ChannelInfoTypeDef, vid), ENTRY(ZM_ChannelInfoTypeDef, pid), ENTRY(ZM_ChannelInfoTypeDef, port),
    ENTRY(ZM_ChannelInfoTypeDef, cap), ENTRY(ZM_ChannelInfoTypeDef, ipv4), ENTRY(ZM_DataTypeDef, len),
    ENTRY(ZM_DataTypeDef, timestamp), ENTRY(ZM_DataTypeDef, payload), ENTRY(ZM_CanMessageTypeDef, ctrl),
    ENTRY(ZM_CanMessageTypeDef, payload), ENTRY(ZM_LinMessageTypeDef, ctrl), ENTRY(ZM_LinMessageTypeDef, flags),
    ENTRY(ZM_LinMessageTypeDef, err), ENTRY(ZM_LinMessageTypeDef, checksum), ENTRY(ZM_LinMessageTypeDef, data),
    ENTRY(ZM_BitrateTypeDef, dbitrate), ENTRY(ZM_BitrateTypeDef, nsamplepos), ENTRY(ZM_BitrateTypeDef, clockfreq),
    ENTRY(ZM_BitrateTypeDef, nbtr), ENTRY(ZM_BitrateTypeDef, dbtr), ENTRY(ZM_CanStatusInfoTypeDef, tec),
    ENTRY(ZM_AutosetConfigTypeDef, passive_time_ms), ENTRY(ZM_AutosetConfigTypeDef, probe_timeout_ms),
    ENTRY(ZM_AutosetConfigTypeDef, probe), ENTRY(ZM_PtpTimeTypeDef, trigger),
};
const size_t zm_c_layout_count = sizeof zm_c_layout / sizeof zm_c_layout[0];

/* Header bit fields as C packs them: type 2, trailer, group 7, dchn 3, schn 15. */
unsigned zm_c_header_bytes(void) {
    ZM_DataTypeDef d = {0};
    d.type = 2;
    d.trailer = 1;
    d.group = 7;
    d.dchn = 3;
    d.schn = 15;
    const unsigned char* raw = (const unsigned char*)&d;
    return raw[0] | (raw[1] << 8);
}
