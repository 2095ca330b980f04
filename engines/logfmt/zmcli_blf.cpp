/*
 * Turns device data records into BLF writer calls. zmcli_blf_write resolves the record's time in
 * ns and passes it on to zmcli_blf_write_at. That function unpacks CAN, CAN FD or LIN fields into
 * the writer's arguments, changes the 1-based channel to 0-based, and returns 0 for any other
 * kind. Flush, message count and close hand straight through to the writer.
 */
#include "engines/logfmt/zmcli_blf.h"

#include "engines/logfmt/blflogger.h"

ZMCLI_BlfHandle zmcli_blf_open(const char* path, uint64_t start_time_ns) {
    return create_blf_writer(path, start_time_ns);
}

int zmcli_blf_write_at(ZMCLI_BlfHandle w, const ZM_DataTypeDef* record, int channel, int lin_checksum_model,
                       uint64_t time_ns) {
    if (!w || !record || channel < 1) return -1;
    const bool echo = (record->type & ZM_DATA_FLAG_ECHO) != 0;
    int rc;
    switch (record->type & ZM_DATA_TYPE_MASK) {
    case ZM_DATA_TYPE_CAN: {
        const ZM_CanMessageTypeDef& m = record->payload.can;
        // The low 4 bits of ctrl are the code. Bit 8 goes in the argument where the frame path
        // passes ESI. An echoed record is logged as transmitted (not received).
        const uint32_t ctrl = m.ctrl.value;
        const bool ide = (ctrl & ZM_CAN_CTRL_IDE) != 0;
        uint32_t id = ZM_CanIdDecode(m.id.value, ide);
        rc = on_can_message_received(w, time_ns, id, m.payload, static_cast<uint8_t>(ctrl & 0x0F), channel - 1, ide,
                                     (ctrl & ZM_CAN_CTRL_RTR) != 0, (ctrl & ZM_CAN_CTRL_FDF) != 0, !echo,
                                     (ctrl & ZM_CAN_CTRL_BRS) != 0, (ctrl & (1u << 8)) != 0);
        break;
    }
    case ZM_DATA_TYPE_LIN: {
        const ZM_LinMessageTypeDef& m = record->payload.lin;
        rc = on_lin_message_received_ex(w, time_ns, m.id, m.data, static_cast<uint8_t>(m.ctrl & ZM_LIN_CTRL_DLC_MASK),
                                        channel - 1, m.checksum, echo ? 1 : 0, lin_checksum_model);
        break;
    }
    default:
        return 0;
    }
    return rc == 0 ? 1 : -1;
}

int zmcli_blf_write(ZMCLI_BlfHandle w, ZM_ChannelHandle channel_handle, const ZM_DataTypeDef* record, int channel,
                    int lin_checksum_model, int lin_bitrate) {
    (void)lin_bitrate;
    if (!w || !record || channel < 1) return -1;
    uint64_t time_ns = 0;
    // Without a handle or a PTP time, the microsecond stamp is scaled, so 1500 becomes 1,500,000
    // ns.
    if (!channel_handle || ZM_GetDataPtpTimestamp(channel_handle, record, &time_ns) != ZM_ERROR_OK)
        time_ns = static_cast<uint64_t>(record->timestamp) * 1000;
    return zmcli_blf_write_at(w, record, channel, lin_checksum_model, time_ns);
}

int zmcli_blf_flush(ZMCLI_BlfHandle w) {
    return blf_writer_flush(w);
}

uint64_t zmcli_blf_messages(ZMCLI_BlfHandle w) {
    return w ? w->records_written : 0;
}

int zmcli_blf_close(ZMCLI_BlfHandle w) {
    if (!w) return -1;
    return destroy_blf_writer(w);
}
