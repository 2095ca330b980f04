// Channel routes (/api/v1/channels...) and the channel list that the SSE
// stream's control event shares.
#include "daemon/services/web/zmcli_web_internal.h"

#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace zm::web::detail {

namespace {

// Writes one channel as a JSON object. The text fields go through the writer's string call, while
// bus and mode are printed as numbers. A bus value of 2 prints "lin" and any other value prints
// "can". The broker counters are read for the slot at the moment of writing, so two calls can
// differ.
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
    // Zero-initialised before the stats call, so any field the call leaves unset is written as 0.
    // The broker's published count is reported as "received" and its timestamp span as
    // "retained_duration_us".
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

// Snapshots up to 32 channels through the backend hook. If the hook fails, it returns false before
// writing anything to w, so the caller can still answer with an error. With with_broker false,
// each entry is a slash-separated token ending in ';' rather than a JSON object, so the bracketed
// result is text for comparing snapshots, not JSON.
bool channels_array(ZMCLI_JsonWriter* w, ZMCLI_WebHookResult* r, bool with_broker) {
    std::vector<ZMCLI_WebChannelInfo> list(32);
    int count = 0;
    std::memset(r, 0, sizeof *r);
    if (g.backend.list_channels(g.backend.context, list.data(), 32, &count, r) != 0)
        return false;
    zmcli_json_writer_char(w, '[');
    // The count the hook reports is clamped to the 32 entries the vector holds, so a larger count
    // never reads past the list.
    for (int i = 0; i < count && i < 32; i++) {
        if (i)
            zmcli_json_writer_char(w, ',');
        if (with_broker) {
            channel_json(w, list[i]);
        } else {
            // Digest form: the identity and control state, without the
            // counters that change with every frame.
            const ZMCLI_WebChannelInfo& c = list[i];
            // Example: slot 0, serial "S1", uid "U1", bus 1, mode 0, open, bitrates 500000 and
            // 2000000, no owner, phase "idle", generation 3 gives
            // "0/S1/U1/1/0/1/500000/2000000//idle/3;". The strings are inserted without escaping.
            zmcli_json_writer_printf(w, "%d/%s/%s/%d/%d/%d/%u/%u/%s/%s/%llu;", c.slot, c.serial, c.uid, c.bus, c.mode,
                                     c.open, c.nominal_bitrate_bps, c.data_bitrate_bps, c.control_owner,
                                     c.control_phase, static_cast<unsigned long long>(c.config_generation));
        }
    }
    zmcli_json_writer_char(w, ']');
    return true;
}

// Answers GET with the full channel objects, using a 4 KiB initial buffer with a 1 MiB cap.
// channels_array is called with two arguments, so with_broker takes its default from the
// declaration. The closing brace is added only on success; on failure the partly written head is
// dropped with the writer.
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

namespace {

int backend_unavailable(int fd) {
    return api_error(fd, 503, "backend_unavailable", "daemon backend is unavailable", true);
}

// Reads the settings of a channel body: strings (an integer is taken as its
// decimal text). False with the offending field when one is neither or too
// long.
bool read_settings(JsonBody& body, ZMCLI_WebChannelSettings* s, const char** bad) {
    // Maps each accepted body field to its 32-byte output buffer in s and to the bit that marks it
    // in s->given. Fields that are absent leave both untouched.
    struct Field {
        const char* name;
        uint32_t bit;
        char* out;
    } fields[] = {
        {"mode", ZMCLI_WEB_SET_MODE, s->mode},
        {"bitrate", ZMCLI_WEB_SET_BITRATE, s->bitrate},
        {"nominal_bitrate", ZMCLI_WEB_SET_NOMINAL_BITRATE, s->nominal_bitrate},
        {"data_bitrate", ZMCLI_WEB_SET_DATA_BITRATE, s->data_bitrate},
        {"termination", ZMCLI_WEB_SET_TERMINATION, s->termination},
        {"pullup", ZMCLI_WEB_SET_PULLUP, s->pullup},
        {"power", ZMCLI_WEB_SET_POWER, s->power},
        {"lin_version", ZMCLI_WEB_SET_LIN_VERSION, s->lin_version},
        {"checksum", ZMCLI_WEB_SET_CHECKSUM, s->checksum},
    };
    for (const Field& f : fields) {
        // A string of up to 31 characters is taken as it is. Any other result other than Absent
        // falls through to the numeric try below.
        const JsonBody::Get got = body.str(f.name, f.out, 32);
        if (got == JsonBody::Ok) {
            s->given |= f.bit;
            continue;
        }
        if (got == JsonBody::Absent)
            continue;
        uint64_t n = 0;
        // Example: {"bitrate":500000} is not a string, but it is a primitive within 0..99999999,
        // so out becomes "500000" and the bitrate bit is set. {"bitrate":true} or an over-long
        // string fails both reads and is reported as bad.
        if (body.type_of(f.name) == ZMCLI_JSON_PRIMITIVE && body.u64(f.name, &n, 0, 99999999) == JsonBody::Ok) {
            std::snprintf(f.out, 32, "%llu", static_cast<unsigned long long>(n));
            s->given |= f.bit;
            continue;
        }
        *bad = f.name;
        return false;
    }
    return true;
}

// The channel a selector names, from the list (the state of one moment):
// 0 with *out, 404 when it names no open channel, 409 when it did a moment
// ago and is gone from the list now.
int find_channel(int fd, const char* selector, ZMCLI_WebChannelInfo* out, bool* answered) {
    *answered = true;
    ZMCLI_WebHookResult r{};
    int slot = -1;
    if (g.backend.resolve_channel(g.backend.context, selector, &slot, &r) != 0)
        return hook_error_or(fd, r, 404, "channel_not_found", "channel selector is not open in the daemon");
    std::vector<ZMCLI_WebChannelInfo> list(32);
    int count = 0;
    // r is cleared so that nothing left by resolve_channel leaks into the list call's result.
    std::memset(&r, 0, sizeof r);
    if (g.backend.list_channels(g.backend.context, list.data(), 32, &count, &r) != 0)
        return web_json_error(fd, 503, "channel_snapshot_failed", "daemon channel state is unavailable", true);
    // The slot must match and the channel must also be open; a slot present but closed falls
    // through to 409.
    for (int i = 0; i < count && i < 32; i++)
        if (list[i].slot == slot && list[i].open) {
            *out = list[i];
            *answered = false;
            return 0;
        }
    return api_error(fd, 409, "channel_state_changed", "channel changed while it was read; retry", true);
}

// Sends one channel wrapped in the ok envelope, with a 1 KiB initial buffer and a 64 KiB cap.
int send_channel(int fd, int status, const ZMCLI_WebChannelInfo& c) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 1024, 1 << 16);
    zmcli_json_writer_raw(&w, "{\"status\":\"ok\",\"channel\":");
    channel_json(&w, c);
    zmcli_json_writer_char(&w, '}');
    const int rc = send_json(fd, status, w);
    zmcli_json_writer_free(&w);
    return rc;
}

// The previous statistics sample of each slot, for the rates; made by the
// first statistics request of a service instance, freed at its stop.
struct Sample {
    // valid is set only when the sample had hardware counters, so a sample without them never
    // serves as the base for a rate.
    bool valid;
    // Taken from the monotonic clock, so it never goes back when the wall clock changes.
    uint64_t at_ms;
    uint32_t tx_frames, rx_frames;
};
// Guards the creation and reset of g_samples and every read and write of its entries.
std::mutex g_samples_mu;
// When allocated, holds 32 entries indexed by channel slot.
std::unique_ptr<Sample[]> g_samples;

} // namespace

// Dropping the samples means the first statistics request after a restart reports rates of 0 and
// interval 0, not rates against a stale sample.
void channels_stop() {
    std::lock_guard<std::mutex> lk(g_samples_mu);
    g_samples.reset();
}

// The body is fully checked before the hook's presence, so a malformed request gets 400 even when
// the backend has no open hook. The reply is 201 when the backend reports it created the channel
// and 200 when it did not.
int route_channel_open(int fd, const ZMCLI_WebRequest& req, const RouteContext&) {
    JsonBody body;
    ZMCLI_WebChannelOpenRequest q{};
    const char* bad = nullptr;
    if (!body.parse(req.body) || body.str("channel", q.channel, sizeof q.channel) != JsonBody::Ok)
        return api_error(fd, 400, "invalid_channel_request", "channel open requires a JSON channel selector", false,
                         "channel");
    if (!read_settings(body, &q.settings, &bad))
        return api_error(fd, 400, "invalid_channel_request", "channel settings must be short strings", false, bad);
    if (!g.backend.channels.open)
        return backend_unavailable(fd);
    ZMCLI_WebChannelOpenResult out{};
    ZMCLI_WebHookResult r{};
    if (g.backend.channels.open(g.backend.context, &q, &out, &r) != 0)
        return hook_error_or(fd, r, 503, "channel_open_failed", "ZMAPI could not open the requested channel");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 128, 4096);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"created\":%s,\"slot\":%d}", out.created ? "true" : "false",
                             out.slot);
    const int rc = send_json(fd, out.created ? 201 : 200, w);
    zmcli_json_writer_free(&w);
    return rc;
}

// find_channel sends every error itself. Only its success path reaches send_channel.
int route_channel_info(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    ZMCLI_WebChannelInfo c{};
    bool answered = false;
    const int sent = find_channel(fd, rc.param, &c, &answered);
    if (answered)
        return sent;
    return send_channel(fd, 200, c);
}

int route_channel_configure(int fd, const ZMCLI_WebRequest& req, const RouteContext& rc) {
    // The selector length is capped at 127 characters before it is copied into the request.
    if (std::strlen(rc.param) > 127)
        return api_error(fd, 400, "invalid_channel", "channel selector is too long");
    JsonBody body;
    if (!body.parse(req.body))
        return api_error(fd, 400, "invalid_request", "channel config body must be a JSON object");
    ZMCLI_WebChannelConfigRequest q{};
    std::snprintf(q.channel, sizeof q.channel, "%s", rc.param);
    const char* bad = nullptr;
    if (!read_settings(body, &q.settings, &bad))
        return api_error(fd, 400, "invalid_request", "channel config fields must be short strings", false, bad);
    const uint32_t given = q.settings.given;
    // A body that sets a field from the CAN-only group and one from the LIN-only group is refused
    // as a whole; nothing is applied.
    if ((given & ZMCLI_WEB_SET_CAN_ONLY) && (given & ZMCLI_WEB_SET_LIN_ONLY))
        return api_error(fd, 400, "multiple_channel_config_groups",
                         "one PATCH may change only one hardware configuration group");
    // A body with none of the settings fields, such as {}, leaves given at 0 and is refused here.
    if (!given)
        return api_error(fd, 400, "empty_channel_config", "channel config has no mutable fields");
    if (!g.backend.channels.configure)
        return backend_unavailable(fd);
    ZMCLI_WebChannelInfo c{};
    ZMCLI_WebHookResult r{};
    // On success the backend fills c with the channel as it stands after the change, and that is
    // what is returned.
    if (g.backend.channels.configure(g.backend.context, &q, &c, &r) != 0)
        return hook_error_or(fd, r, 503, "zmapi_config_failed", "channel configuration failed");
    return send_channel(fd, 200, c);
}

int route_channel_close(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    if (!g.backend.channels.close)
        return backend_unavailable(fd);
    int32_t slot = -1;
    ZMCLI_WebHookResult r{};
    // The backend resolves the selector and reports the slot it closed, which is echoed in the
    // reply.
    if (g.backend.channels.close(g.backend.context, rc.param, &slot, &r) != 0)
        return hook_error_or(fd, r, 404, "channel_not_found", "channel selector is not open in the daemon");
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 128, 4096);
    zmcli_json_writer_printf(&w, "{\"status\":\"ok\",\"state\":\"closed\",\"slot\":%d}", slot);
    const int sent = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return sent;
}

int route_channel_stats(int fd, const ZMCLI_WebRequest&, const RouteContext& rc) {
    if (!g.backend.channels.stats)
        return backend_unavailable(fd);
    ZMCLI_WebChannelStats st{};
    ZMCLI_WebHookResult r{};
    if (g.backend.channels.stats(g.backend.context, rc.param, &st, &r) != 0)
        return hook_error_or(fd, r, 503, "channel_stats_failed", "channel statistics are unavailable");
    // The slot indexes the 32-entry sample array, so a slot outside 0..31 is answered as
    // unavailable before any indexing.
    if (st.slot < 0 || st.slot >= 32)
        return web_json_error(fd, 503, "channel_stats_failed", "channel statistics are unavailable", true);
    const uint64_t now = static_cast<uint64_t>(zm::platform::monotonic_ms());
    uint32_t interval = 0;
    double tx_rate = 0, rx_rate = 0;
    {
        std::lock_guard<std::mutex> lk(g_samples_mu);
        // The array is allocated zeroed on first use, so every entry starts with valid false.
        if (!g_samples)
            g_samples.reset(new Sample[32]());
        Sample& prev = g_samples[st.slot];
        // Counters that went back belong to another channel (or a reset
        // device): no rate from them.
        if (prev.valid && now > prev.at_ms && st.tx_frames >= prev.tx_frames && st.rx_frames >= prev.rx_frames &&
            st.hardware_counters_available) {
            interval = static_cast<uint32_t>(now - prev.at_ms);
            tx_rate = (st.tx_frames - prev.tx_frames) * 1000.0 / interval;
            rx_rate = (st.rx_frames - prev.rx_frames) * 1000.0 / interval;
        }
        // The current reading replaces the previous sample even when no rate was computed, so the
        // next request measures from this one.
        prev = Sample{st.hardware_counters_available != 0, now, st.tx_frames, st.rx_frames};
    }
    // The library keeps no receive queue depth one can read: the broker's
    // worker drains it as frames come, and what waits is in "broker".
    ZMCLI_RxBrokerStats b{};
    zmcli_rx_broker_stats(st.slot, &b);
    // next > oldest means at least one record is retained. Otherwise both timestamps are reported
    // as 0 rather than as stale values.
    const bool retained = b.next > b.oldest;
    using ull = unsigned long long;
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 1024, 1 << 16);
    zmcli_json_writer_printf(
        &w,
        "{\"status\":\"ok\",\"stats\":{\"slot\":%d,\"bus_type\":%d,\"hardware_counters_available\":%s,"
        "\"sample_interval_ms\":%u,\"messages\":{\"tx_total\":%u,\"rx_total\":%u,\"tx_per_second\":%.6g,"
        "\"rx_per_second\":%.6g},\"bytes\":{\"tx_total\":%u,\"rx_total\":%u},\"errors\":{\"tx_total\":%u,"
        "\"rx_total\":%u},\"queues\":{\"tx_bytes\":%u,\"rx_bytes\":%u},\"bus_status_code\":%u,",
        st.slot, st.bus, st.hardware_counters_available ? "true" : "false", interval, st.tx_frames, st.rx_frames,
        tx_rate, rx_rate, st.tx_bytes, st.rx_bytes, st.tx_errors, st.rx_errors, st.tx_queue_bytes, 0u,
        st.bus_status);
    // Bus 2 gets the "lin" block; any other bus gets the "can" block with its error counters.
    if (st.bus == 2)
        zmcli_json_writer_printf(&w, "\"lin\":{\"active\":%u,\"sleep\":%u,\"errors\":%u},", st.lin_active,
                                 st.lin_sleep, static_cast<unsigned>(st.txbp));
    else
        zmcli_json_writer_printf(&w,
                                 "\"can\":{\"bus_off\":%u,\"tx_passive\":%u,\"rx_passive\":%u,\"tx_warning\":%u,"
                                 "\"rx_warning\":%u,\"tec\":%u,\"rec\":%u},",
                                 st.busoff, st.txbp, st.rxbp, st.txwarn, st.rxwarn, st.tec, st.rec);
    // Each timestamp puts its epoch in the high 32 bits above the 32-bit timestamp. Example: epoch
    // 1 with timestamp 5 gives 4294967296 + 5 = 4294967301.
    zmcli_json_writer_printf(
        &w,
        "\"broker\":{\"received\":%llu,\"overwritten\":%llu,\"read_errors\":%llu,\"retained_events\":%llu,"
        "\"retained_bytes\":%llu,\"capacity_bytes\":%llu,\"oldest_timestamp_us\":%llu,\"newest_timestamp_us\":%llu,"
        "\"retained_duration_us\":%llu,\"consumer_count\":%u}}}",
        static_cast<ull>(b.published), static_cast<ull>(b.overwritten), static_cast<ull>(b.read_errors),
        static_cast<ull>(b.retained_records), static_cast<ull>(b.retained_bytes), static_cast<ull>(b.capacity_bytes),
        static_cast<ull>(retained ? (static_cast<uint64_t>(b.oldest_timestamp_epoch) << 32 | b.oldest_timestamp) : 0),
        static_cast<ull>(retained ? (static_cast<uint64_t>(b.newest_timestamp_epoch) << 32 | b.newest_timestamp) : 0),
        static_cast<ull>(b.timestamp_span), b.consumers);
    const int sent = send_json(fd, 200, w);
    zmcli_json_writer_free(&w);
    return sent;
}

} // namespace zm::web::detail
