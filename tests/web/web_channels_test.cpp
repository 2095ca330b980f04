// The channel routes over loopback with stand-in hooks: what reaches a hook
// from a body (and what never does), the answers of missing hooks, a channel
// that vanishes between lookup and list, and the statistics rates taken
// against the previous sample of the slot (freed by web stop).
#include "daemon/services/web/zmcli_web.h"

#include "daemon/host/zmcli_daemon.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace pf = zm::platform;
using namespace zm::web_test;

namespace {

// What the stand-in daemon holds and what its hooks saw.
struct Stand {
    // Taken by every hook that reads or writes this struct and by the test body around each
    // request, so the fields are never touched by both at once; resolve_channel touches none of
    // them and takes no lock.
    std::mutex mu;
    bool listed = true;                  // slot 0 is in the channel list
    // Copied out whole by stats_hook on each stats request; SetUp gives it bus 1 and hardware
    // counters, and the rate test changes only the frame counters.
    ZMCLI_WebChannelStats stats{};
    // Raised once per hook call; a test reads the count before and after a request to prove
    // whether a body reached the hook at all.
    int open_calls = 0, configure_calls = 0;
    // Settings handed to the open or configure hook by the most recent call; tests clear it before
    // a request so stale values cannot pass a check.
    ZMCLI_WebChannelSettings last{};
} g_stand;

// With listed false the hook succeeds with zero channels, so a selector that still resolves is
// absent from the list; this builds the lookup-then-list conflict.
int list_channels(void*, ZMCLI_WebChannelInfo* out, int max, int* count, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_stand.mu);
    if (!g_stand.listed) {
        *count = 0;
        return 0;
    }
    return list_one_channel(out, max, count);
}

// Only the exact text "10356/0" resolves, to slot 0, so the route must hand over the decoded
// selector ("10356%2F0" in the path); anything else fails with 404 and the code channel_not_found.
int resolve_channel(void*, const char* selector, int* slot, ZMCLI_WebHookResult* r) {
    if (std::strcmp(selector, "10356/0") == 0) {
        *slot = 0;
        return 0;
    }
    r->status = 404;
    std::snprintf(r->code, sizeof r->code, "channel_not_found");
    return -1;
}

// Always answers slot 3 and created, which the open test expects back in the response body.
int open_hook(void*, const ZMCLI_WebChannelOpenRequest* q, ZMCLI_WebChannelOpenResult* out, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_stand.mu);
    g_stand.open_calls++;
    g_stand.last = q->settings;
    out->slot = 3;
    out->created = 1;
    return 0;
}

// The answer is zeroed first so that open is the only field set.
int configure_hook(void*, const ZMCLI_WebChannelConfigRequest* q, ZMCLI_WebChannelInfo* out, ZMCLI_WebHookResult*) {
    std::lock_guard<std::mutex> lk(g_stand.mu);
    g_stand.configure_calls++;
    g_stand.last = q->settings;
    std::memset(out, 0, sizeof *out);
    out->open = 1;
    return 0;
}

// An unknown selector fails with 404 but fills no code.
int stats_hook(void*, const char* selector, ZMCLI_WebChannelStats* out, ZMCLI_WebHookResult* r) {
    if (std::strcmp(selector, "10356/0") != 0) {
        r->status = 404;
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_stand.mu);
    *out = g_stand.stats;
    return 0;
}

// The list and resolve hooks are always set; with channel_hooks false the open, configure and
// stats hooks are left as minimal_backend has them, which the missing-hook test expects to answer
// 503.
ZMCLI_WebBackend backend(bool channel_hooks) {
    ZMCLI_WebBackend b = minimal_backend();
    b.list_channels = list_channels;
    b.resolve_channel = resolve_channel;
    if (channel_hooks) {
        b.channels.open = open_hook;
        b.channels.configure = configure_hook;
        b.channels.stats = stats_hook;
    }
    return b;
}

class WebChannels : public WebLoopback {
  protected:
    // g_stand is one global shared by every test of this fixture, so each test starts by restoring
    // its defaults after the base fixture's setup.
    void SetUp() override {
        WebLoopback::SetUp();
        std::lock_guard<std::mutex> lk(g_stand.mu);
        g_stand.listed = true;
        g_stand.stats = ZMCLI_WebChannelStats{};
        g_stand.stats.bus = 1;
        g_stand.stats.hardware_counters_available = 1;
        g_stand.open_calls = g_stand.configure_calls = 0;
        g_stand.last = ZMCLI_WebChannelSettings{};
    }
    void start(bool channel_hooks = true) { start_with(backend(channel_hooks)); }
    // JSON headers go only with a non-empty body, so GET and DELETE are sent bare.
    Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
        return request(method, path, body.empty() ? "" : json_headers(body), body);
    }
    // The number after "name": in a body.
    static double number(const Answer& a, const char* name) {
        // Takes the first occurrence of the quoted key followed by a colon and lets strtod stop at
        // the first non-number character: in a body holding "tx_total":160, the name tx_total
        // gives 160. A key that is not found gives -1.
        const std::string key = std::string("\"") + name + "\":";
        const std::size_t at = a.body.find(key);
        return at == std::string::npos ? -1 : std::strtod(a.body.c_str() + at + key.size(), nullptr);
    }
};

// Each route whose hook is unset must answer 503 with backend_unavailable marked retryable, DELETE
// and stats included.
TEST_F(WebChannels, MissingHooksAnswerUnavailable) {
    start(false);
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/api/v1/channels", "{\"channel\":\"10356/0\"}"},
             {"PATCH", "/api/v1/channels/10356%2F0", "{\"mode\":\"normal\"}"},
             {"DELETE", "/api/v1/channels/10356%2F0", ""},
             {"GET", "/api/v1/channels/10356%2F0/stats", ""}}) {
        const Answer a = call(method, path, body);
        EXPECT_EQ(a.status, 503) << method << " " << path;
        EXPECT_TRUE(a.has("\"code\":\"backend_unavailable\"") && a.has("\"retryable\":true")) << a.body;
    }
}

// The first GET succeeds while slot 0 is listed. With the list emptied, resolve still succeeds, so
// the route answers 409 channel_state_changed. The selector 10357/0 already fails at resolve and
// gets 404.
TEST_F(WebChannels, AChannelGoneFromTheListIsAConflict) {
    start();
    EXPECT_EQ(call("GET", "/api/v1/channels/10356%2F0").status, 200);
    {
        std::lock_guard<std::mutex> lk(g_stand.mu);
        g_stand.listed = false;
    }
    const Answer a = call("GET", "/api/v1/channels/10356%2F0");
    EXPECT_EQ(a.status, 409);
    EXPECT_TRUE(a.has("\"code\":\"channel_state_changed\"")) << a.body;
    EXPECT_EQ(call("GET", "/api/v1/channels/10357%2F0").status, 404);
}

// What a body gives a hook: given bits only for fields sent, texts whole,
// integers as their decimal text; refused bodies never reach it.
TEST_F(WebChannels, BodiesReachTheHooksWholeOrNotAtAll) {
    start();
    // given is the bit mask the hook must see; nominal and mode are the texts expected when their
    // bits are set.
    struct Case {
        const char* body;
        int status;
        uint32_t given;
        const char* nominal;
        const char* mode;
    } const patch[] = {
        {"{\"nominal_bitrate\":250}", 200, ZMCLI_WEB_SET_NOMINAL_BITRATE, "250", nullptr},
        {"{\"nominal_bitrate\":\"1M\",\"mode\":\"normal\",\"x\":1}", 200,
         ZMCLI_WEB_SET_NOMINAL_BITRATE | ZMCLI_WEB_SET_MODE, "1M", "normal"},
        {"{\"mode\":\"normal\",\"pullup\":\"1k\",\"termination\":\"off\"}", 400, 0, nullptr, nullptr},
        {"{\"nominal_bitrate\":-1}", 400, 0, nullptr, nullptr},
        {"{\"nominal_bitrate\":2.5}", 400, 0, nullptr, nullptr},
        {"{\"nominal_bitrate\":true}", 400, 0, nullptr, nullptr},
        {"{\"nominal_bitrate\":null}", 400, 0, nullptr, nullptr},
        {"{\"mode\":\"norm\\u0000al\"}", 400, 0, nullptr, nullptr},
        {"{\"mode\":\"0123456789012345678901234567890\"}", 200, ZMCLI_WEB_SET_MODE, nullptr,
         "0123456789012345678901234567890"},
        {"{\"mode\":\"01234567890123456789012345678901\"}", 400, 0, nullptr, nullptr},
        {"{\"mode\":[\"normal\"]}", 400, 0, nullptr, nullptr},
        {"{\"mode\":{\"a\":{\"b\":[1,2,{}]}}}", 400, 0, nullptr, nullptr},
        {"[]", 400, 0, nullptr, nullptr},
        {"{", 400, 0, nullptr, nullptr},
        {"{}", 400, 0, nullptr, nullptr},
        {"\"text\"", 400, 0, nullptr, nullptr},
    };
    // Per case, the call count is recorded and last is cleared, so a refused body is shown never
    // to call configure.
    for (const Case& c : patch) {
        int calls_before;
        {
            std::lock_guard<std::mutex> lk(g_stand.mu);
            calls_before = g_stand.configure_calls;
            g_stand.last = ZMCLI_WebChannelSettings{};
        }
        const Answer a = call("PATCH", "/api/v1/channels/10356%2F0", c.body);
        EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
        std::lock_guard<std::mutex> lk(g_stand.mu);
        // A 200 means exactly one configure call and any refusal means none. By the table, an
        // unknown field next to known ones is ignored, an empty object is refused, a 31-character
        // mode passes whole and a 32-character one is refused.
        EXPECT_EQ(g_stand.configure_calls, calls_before + (c.status == 200 ? 1 : 0)) << c.body;
        if (c.status != 200)
            continue;
        EXPECT_EQ(g_stand.last.given, c.given) << c.body;
        if (c.given & ZMCLI_WEB_SET_NOMINAL_BITRATE) {
            EXPECT_STREQ(g_stand.last.nominal_bitrate, c.nominal) << c.body;
        }
        if (c.given & ZMCLI_WEB_SET_MODE) {
            EXPECT_STREQ(g_stand.last.mode, c.mode) << c.body;
        }
    }
    // Open: the selector must be a string; a body without one never opens.
    for (const char* body : {"{}", "{\"channel\":5}", "{\"channel\":\"10356/0\",\"power\":{}}", "nope"})
        EXPECT_EQ(call("POST", "/api/v1/channels", body).status, 400) << body;
    // 10356/1 is not a selector that resolve_channel accepts, yet the open answers 201 with the
    // hook's slot.
    const Answer opened = call("POST", "/api/v1/channels", "{\"channel\":\"10356/1\",\"termination\":\"off\"}");
    EXPECT_EQ(opened.status, 201);
    EXPECT_TRUE(opened.has("{\"status\":\"ok\",\"created\":true,\"slot\":3}")) << opened.body;
    std::lock_guard<std::mutex> lk(g_stand.mu);
    EXPECT_EQ(g_stand.open_calls, 1);
    // Only the field the body sent is marked given.
    EXPECT_EQ(g_stand.last.given, ZMCLI_WEB_SET_TERMINATION);
    EXPECT_STREQ(g_stand.last.termination, "off");
}

TEST_F(WebChannels, RatesComeFromThePreviousSampleOfTheSlot) {
    start();
    const std::string path = "/api/v1/channels/10356%2F0/stats";
    // Counters are changed under the lock so that a stats request in flight never sees half an
    // update.
    auto set_counters = [](uint32_t tx, uint32_t rx) {
        std::lock_guard<std::mutex> lk(g_stand.mu);
        g_stand.stats.tx_frames = tx;
        g_stand.stats.rx_frames = rx;
    };
    set_counters(100, 40);
    Answer a = call("GET", path);
    ASSERT_EQ(a.status, 200) << a.body;
    // The first sample of a slot has nothing to compare against, so both the interval and the rate
    // are 0.
    EXPECT_EQ(number(a, "sample_interval_ms"), 0);
    EXPECT_EQ(number(a, "tx_per_second"), 0);
    pf::sleep_ms(50);
    set_counters(160, 70);
    a = call("GET", path);
    const double interval = number(a, "sample_interval_ms");
    ASSERT_GE(interval, 50) << a.body;
    // Rate equals the counter delta per interval: tx went from 100 to 160, a delta of 60, so a
    // measured interval of 60 ms gives 1000 frames per second. The tolerance is 1% of the expected
    // value.
    EXPECT_NEAR(number(a, "tx_per_second"), 60 * 1000.0 / interval, 0.01 * 60 * 1000.0 / interval);
    EXPECT_NEAR(number(a, "rx_per_second"), 30 * 1000.0 / interval, 0.01 * 30 * 1000.0 / interval);
    EXPECT_EQ(number(a, "tx_total"), 160);
    // Counters that went back (another channel in the slot, a reset device)
    // give no rate.
    set_counters(5, 5);
    // tx went from 160 to 5, below the previous sample, so no interval or rate is reported.
    a = call("GET", path);
    EXPECT_EQ(number(a, "sample_interval_ms"), 0) << a.body;
    EXPECT_EQ(number(a, "tx_per_second"), 0);
    // A new service instance starts without samples.
    zmcli_web_shutdown();
    // After shutdown the restarted service holds no samples, so 50/50 again gives interval 0 even
    // though it is above the last sample of 5.
    start();
    set_counters(50, 50);
    a = call("GET", path);
    EXPECT_EQ(number(a, "sample_interval_ms"), 0) << a.body;
    // bus 1 from SetUp yields a "can" object and no "lin" one.
    EXPECT_TRUE(a.has("\"can\":{") && !a.has("\"lin\":{")) << a.body;
    EXPECT_EQ(call("GET", "/api/v1/channels/10357%2F0/stats").status, 404);
}

} // namespace
