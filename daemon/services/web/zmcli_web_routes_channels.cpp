// Channel routes (/api/v1/channels...) and the channel list that the SSE
// stream's control event shares.
#include "daemon/services/web/zmcli_web_internal.h"

#include "engines/broker/zmcli_rx_broker.h"

#include <cstring>
#include <vector>

namespace zm::web::detail {

namespace {

void channel_json(ZMCLI_JsonWriter* w, const ZMCLI_WebChannelInfo& c) {
    zmcli_json_writer_printf(w, "{\"slot\":%d,\"name\":", c.slot);
    zmcli_json_writer_string(w, c.name);
    zmcli_json_writer_raw(w, ",\"serial\":");
    zmcli_json_writer_string(w, c.serial);
    zmcli_json_writer_raw(w, ",\"uid\":");
    zmcli_json_writer_string(w, c.uid);
    zmcli_json_writer_printf(w,
                             ",\"port\":%d,\"bus\":\"%s\",\"mode\":%d,\"open\":%s,\"nominal_bitrate_bps\":%u,"
                             "\"data_bitrate_bps\":%u,\"control_owner\":",
                             c.port, c.bus == 2 ? "lin" : "can", c.mode, c.open ? "true" : "false",
                             c.nominal_bitrate_bps, c.data_bitrate_bps);
    zmcli_json_writer_string(w, c.control_owner);
    zmcli_json_writer_raw(w, ",\"control_phase\":");
    zmcli_json_writer_string(w, c.control_phase);
    ZMCLI_RxBrokerStats s{};
    zmcli_rx_broker_stats(c.slot, &s);
    zmcli_json_writer_printf(
        w,
        ",\"control_expires_in_ms\":%u,\"config_generation\":%llu,\"broker\":{\"epoch\":%llu,\"received\":%llu,"
        "\"overwritten\":%llu,\"retained_events\":%llu,\"retained_bytes\":%llu,\"capacity_bytes\":%llu,"
        "\"retained_duration_us\":%llu,\"consumers\":%llu}}",
        c.control_expires_in_ms, static_cast<unsigned long long>(c.config_generation),
        static_cast<unsigned long long>(s.epoch), static_cast<unsigned long long>(s.published),
        static_cast<unsigned long long>(s.overwritten), static_cast<unsigned long long>(s.retained_records),
        static_cast<unsigned long long>(s.retained_bytes), static_cast<unsigned long long>(s.capacity_bytes),
        static_cast<unsigned long long>(s.timestamp_span), static_cast<unsigned long long>(s.consumers));
}

} // namespace

bool channels_array(ZMCLI_JsonWriter* w, ZMCLI_WebHookResult* r, bool with_broker) {
    std::vector<ZMCLI_WebChannelInfo> list(32);
    int count = 0;
    std::memset(r, 0, sizeof *r);
    if (g.backend.list_channels(g.backend.context, list.data(), 32, &count, r) != 0)
        return false;
    zmcli_json_writer_char(w, '[');
    for (int i = 0; i < count && i < 32; i++) {
        if (i)
            zmcli_json_writer_char(w, ',');
        if (with_broker) {
            channel_json(w, list[i]);
        } else {
            // Digest form: the identity and control state, without the
            // counters that change with every frame.
            const ZMCLI_WebChannelInfo& c = list[i];
            zmcli_json_writer_printf(w, "%d/%s/%s/%d/%d/%d/%u/%u/%s/%s/%llu;", c.slot, c.serial, c.uid, c.bus, c.mode,
                                     c.open, c.nominal_bitrate_bps, c.data_bitrate_bps, c.control_owner,
                                     c.control_phase, static_cast<unsigned long long>(c.config_generation));
        }
    }
    zmcli_json_writer_char(w, ']');
    return true;
}

int route_channels(int fd, const ZMCLI_WebRequest&, const RouteContext&) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 4096, 1 << 20);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"channels\":");
    ZMCLI_WebHookResult r{};
    int rc;
    if (!channels_array(&w, &r)) {
        rc = web_json_error(fd, 503, "channel_snapshot_failed", "daemon channel state is unavailable", true);
    } else {
        zmcli_json_writer_char(&w, '}');
        rc = send_json(fd, 200, w);
    }
    zmcli_json_writer_free(&w);
    return rc;
}

int route_channel_open(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_channel_info(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_channel_stats(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_channel_configure(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }
int route_channel_close(int fd, const ZMCLI_WebRequest&, const RouteContext&) { return route_not_built(fd); }

} // namespace zm::web::detail
