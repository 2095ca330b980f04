// The signal routes and stream in-process over loopback while a broker
// worker publishes and the collector pumps: client threads create, query,
// stream and remove plans at the same time (the TSan pass runs this), every
// streamed value is the decode of the frame it came from, and web stop ends
// the streams before the service is destroyed.
#include "daemon/services/web/zmcli_web.h"

#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace pf = zm::platform;
using namespace zm::web_test;

namespace {

// Written into the working directory: plan paths stay inside it.
constexpr const char kDbc[] = "zm_web_signal_threads.dbc";

int resolve_slot0(void*, const char* selector, int* slot, ZMCLI_WebHookResult* r) {
    std::lock_guard<std::mutex> lk(g_command);
    if (std::strcmp(selector, "0") == 0) {
        *slot = 0;
        return 0;
    }
    r->status = 404;
    return -1;
}

// A frame of Engine (0x100): Speed is bytes 0-1 (factor 0.25), Count byte 2.
void publish_engine(uint16_t speed, uint8_t count) {
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.payload.can.id.value = ZM_CanIdEncode(0x100, 0);
    d.payload.can.ctrl.value = 8;
    d.len = ZM_CanMessageSize(8);
    d.payload.can.payload[0] = static_cast<uint8_t>(speed);
    d.payload.can.payload[1] = static_cast<uint8_t>(speed >> 8);
    d.payload.can.payload[2] = count;
    zmcli_rx_broker_publish(0, &d);
}

// The value of "name":<number> after position at in text; false when absent.
bool number_after(const std::string& text, const char* name, std::size_t at, double* out) {
    const std::string key = std::string("\"") + name + "\":";
    const std::size_t p = text.find(key, at);
    if (p == std::string::npos)
        return false;
    *out = std::strtod(text.c_str() + p + key.size(), nullptr);
    return true;
}

// Reads until the event with the given id has arrived whole: its id line
// opens it, a blank line ends it, and a read may stop between the two.
bool read_event(int fd, unsigned long long id, std::string* seen, int limit_ms) {
    const std::string line = "id: " + std::to_string(id) + "\n";
    const int64_t end = pf::monotonic_ms() + limit_ms;
    char buf[4096];
    for (;;) {
        const std::size_t at = seen->find(line);
        if (at != std::string::npos && seen->find("\n\n", at) != std::string::npos) return true;
        if (pf::monotonic_ms() >= end) return false;
        const long n = pf::recv_with_timeout(fd, buf, sizeof buf, 100);
        if (n == 0) return false;
        if (n > 0) seen->append(buf, static_cast<std::size_t>(n));
    }
}

class WebSignalThreads : public WebLoopback {
  protected:
    void SetUp() override {
        WebLoopback::SetUp();
        if (HasFatalFailure())
            return;
        std::FILE* f = std::fopen(kDbc, "w");
        ASSERT_NE(f, nullptr);
        std::fputs("VERSION \"\"\n\nBU_: ECU\n\n"
                   "BO_ 256 Engine: 8 ECU\n"
                   " SG_ Speed : 0|16@1+ (0.25,0) [0|16383.75] \"rpm\" ECU\n"
                   " SG_ Count : 16|8@1+ (1,0) [0|255] \"\" ECU\n\n"
                   "BO_ 512 Door: 8 ECU\n"
                   " SG_ Open : 0|1@1+ (1,0) [0|1] \"\" ECU\n",
                   f);
        std::fclose(f);
        ASSERT_EQ(zmcli_rx_broker_attach(0, nullptr, nullptr, 4096), 0);
        ZMCLI_WebBackend b = minimal_backend();
        b.resolve_channel = resolve_slot0;
        start_with(b);
    }
    void TearDown() override {
        WebLoopback::TearDown();
        std::remove(kDbc);
    }
    Answer post_plan(const char* message) const {
        const std::string body =
            std::string("{\"channel\":\"0\",\"database\":\"") + kDbc + "\",\"message\":\"" + message + "\"}";
        return request("POST", "/api/v1/signals/plans", json_headers(body), body);
    }
    static std::string plan_id(const Answer& a) {
        const std::size_t p = a.body.find("\"plan_id\":\"");
        if (p == std::string::npos)
            return "";
        const std::size_t s = p + 11;
        return a.body.substr(s, a.body.find('"', s) - s);
    }
};

TEST_F(WebSignalThreads, PumpWhileClientsQueryStreamAndChangePlans) {
    const Answer created = post_plan("Engine");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string pid = plan_id(created);
    ASSERT_FALSE(pid.empty());

    // Two streams on Speed from the start.
    std::vector<int> streams;
    const std::string stream_req = request_text(port, "GET", "/api/v1/signals/stream?plan=" + pid + "&signal=Speed",
                                                "");
    for (int i = 0; i < 2; i++) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(pf::send_all(fd, stream_req.data(), stream_req.size()));
        streams.push_back(fd);
    }
    std::vector<std::string> seen(streams.size());
    for (std::size_t i = 0; i < streams.size(); i++)
        ASSERT_TRUE(read_until(streams[i], "\r\n\r\n", &seen[i])) << seen[i];

    constexpr int kFrames = 3000;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        for (int k = 1; k <= kFrames; k++) {
            publish_engine(static_cast<uint16_t>(k), static_cast<uint8_t>(k));
            if (k % 50 == 0)
                pf::sleep_ms(2); // within the broker's ring: no gap
        }
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; c++)
        clients.emplace_back([&] {
            while (!done.load()) {
                const Answer l = request("GET", "/api/v1/signals/latest?plan=" + pid + "&signal=Speed", "");
                const Answer h = request("GET", "/api/v1/signals/history?plan=" + pid + "&signal=Count&limit=50",
                                         "");
                const Answer all = request("GET", "/api/v1/signals", "");
                if ((l.status != 200 && l.status != 404) || h.status != 200 || all.status != 200)
                    bad++;
            }
        });
    // Plans come and go on the same slot while the pump reads it.
    clients.emplace_back([&] {
        while (!done.load()) {
            const Answer a = post_plan("Door");
            const std::string id = plan_id(a);
            const Answer d = request("DELETE", "/api/v1/signals/plans/" + id, "");
            if (a.status != 201 || d.status != 200)
                bad++;
        }
    });
    publisher.join();
    // Every frame decoded, then the streams have the last one.
    for (std::size_t i = 0; i < streams.size(); i++)
        EXPECT_TRUE(read_event(streams[i], 2 * kFrames - 1, &seen[i], 30000)) << "stream " << i;
    done = true;
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(bad.load(), 0);

    // Each stream: Speed samples 1, 3, 5... (two signals a frame), value =
    // frame number * 0.25, all good, no gap.
    for (std::size_t i = 0; i < streams.size(); i++) {
        const std::string& s = seen[i];
        EXPECT_EQ(s.find("event: gap"), std::string::npos);
        std::size_t at = 0;
        int k = 0;
        while ((at = s.find("event: signal\ndata: ", at)) != std::string::npos) {
            k++;
            double seq = 0, raw = 0, value = 0;
            ASSERT_TRUE(number_after(s, "sequence", at, &seq));
            ASSERT_TRUE(number_after(s, "raw", at, &raw));
            ASSERT_TRUE(number_after(s, "value", at, &value));
            ASSERT_EQ(seq, 2.0 * k - 1) << "stream " << i;
            ASSERT_EQ(raw, k);
            ASSERT_EQ(value, k * 0.25);
            ASSERT_NE(s.find("\"quality\":\"good\"", at), std::string::npos);
            at++;
        }
        EXPECT_EQ(k, kFrames) << "stream " << i;
    }

    // web stop while the streams are open: they end, then the service goes.
    zmcli_web_shutdown();
    for (std::size_t i = 0; i < streams.size(); i++) {
        std::string rest;
        char buf[4096];
        long n;
        const int64_t end = pf::monotonic_ms() + 20000;
        while ((n = pf::recv_with_timeout(streams[i], buf, sizeof buf, 100)) != 0 && pf::monotonic_ms() < end)
            ;
        EXPECT_EQ(n, 0) << "stream " << i << " still open after web stop";
        pf::close_fd(streams[i]);
    }
}

} // namespace
