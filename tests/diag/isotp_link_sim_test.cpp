// The ISO-TP link on channels of the simulated analyzer: frame conversion,
// the status mapping, the refusals of open, and both receive modes. Broker
// mode reads through a real receive broker row attached to a real channel,
// beside a logging-style cursor that must keep every frame.
#include "engines/broker/zmcli_rx_broker.h"
#include "engines/isotp/zmcli_isotp_transport.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "sim/harness.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Virtual channels bind the library's fixed UDP ports: keep them private.
const bool g_private_net = zm::platform::enter_private_network();

// ---- pure parts --------------------------------------------------------------

ZM_DataTypeDef can_record(uint32_t id, bool extended, uint32_t ctrl_bits, uint8_t dlc, uint8_t first = 0x02) {
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.len = 72;
    d.timestamp = 1234;
    d.payload.can.id.value = ZM_CanIdEncode(id, extended ? 1 : 0);
    d.payload.can.ctrl.value = dlc | ctrl_bits | (extended ? ZM_CAN_CTRL_IDE : 0);
    d.payload.can.payload[0] = first;
    return d;
}

TEST(IsotpLinkFrames, ReceivedRecordsTheEngineMustNotSeeAreRejected) {
    struct Case {
        const char* what;
        ZM_DataTypeDef record;
        int accepted;
    };
    ZM_DataTypeDef echo = can_record(0x7E8, false, 0, 8);
    echo.type |= ZM_DATA_FLAG_ECHO;
    ZM_DataTypeDef lin = can_record(0x7E8, false, 0, 8);
    lin.type = ZM_DATA_TYPE_LIN;
    const Case cases[] = {
        {"classic data frame", can_record(0x7E8, false, 0, 8), 1},
        {"DLC 0", can_record(0x7E8, false, 0, 0), 0},
        {"transmit echo of our own frame", echo, 0},
        {"LIN record", lin, 0},
        {"remote frame", can_record(0x7E8, false, ZM_CAN_CTRL_RTR, 8), 0},
    };
    for (const Case& c : cases) {
        ZMCLI_IsotpFrame f{};
        EXPECT_EQ(zmcli_isotp_data_to_frame(&c.record, 7, 3, &f), c.accepted) << c.what;
    }
}

TEST(IsotpLinkFrames, ConversionKeepsIdentifierKindFlagsAndLength) {
    ZM_DataTypeDef d = can_record(0x18DAF110, true, ZM_CAN_CTRL_FDF | ZM_CAN_CTRL_BRS, 13);
    ZMCLI_IsotpFrame f{};
    ASSERT_EQ(zmcli_isotp_data_to_frame(&d, 42, 9, &f), 1);
    EXPECT_EQ(f.id, 0x18DAF110u);
    EXPECT_EQ(f.extended, 1);
    EXPECT_EQ(f.fd, 1);
    EXPECT_EQ(f.brs, 1);
    EXPECT_EQ(f.length, 32);
    EXPECT_EQ(f.timestamp, 1234u);
    EXPECT_EQ(f.sequence, 42u);
    EXPECT_EQ(f.epoch, 9u);

    // And back: the host header of a frame we send, the DLC code for each
    // length (rounded up to the next CAN FD size) and the flag bits.
    const struct {
        uint8_t length;
        uint32_t dlc;
    } lengths[] = {{1, 1}, {8, 8}, {9, 9}, {12, 9}, {13, 10}, {20, 11}, {24, 12}, {25, 13}, {33, 14}, {48, 14}, {64, 15}};
    for (const auto& c : lengths) {
        ZMCLI_IsotpFrame out{};
        out.id = 0x123;
        out.extended = 1;
        out.fd = 1;
        out.length = c.length;
        out.data[0] = 0xA5;
        out.data[63] = 0x5A;
        ZM_DataTypeDef r;
        zmcli_isotp_frame_to_data(&out, &r);
        uint32_t header;
        std::memcpy(&header, &r, sizeof header);
        EXPECT_EQ(header, 0x0048FFE2u) << int(c.length);
        EXPECT_EQ(r.payload.can.ctrl.value, c.dlc | ZM_CAN_CTRL_IDE | ZM_CAN_CTRL_FDF) << int(c.length);
        EXPECT_EQ(ZM_CanIdDecode(r.payload.can.id.value, 1), 0x123u);
        EXPECT_EQ(r.payload.can.payload[0], 0xA5);
        EXPECT_EQ(r.payload.can.payload[63], 0x5A);
    }
}

TEST(IsotpLinkStatus, EngineStatusesMapToLibraryCodes) {
    const struct {
        int engine;
        uint32_t last;
        uint32_t want;
    } cases[] = {
        {ZMCLI_ISOTP_OK, 0, ZM_ERROR_OK},
        {ZMCLI_ISOTP_INVALID_ARGUMENT, 0, ZM_ERROR_ILLPARAMVAL},
        {ZMCLI_ISOTP_TIMEOUT, 0, ZM_ERROR_BUSTIMEOUT},
        {ZMCLI_ISOTP_IO_ERROR, ZM_ERROR_BUSOFF, ZM_ERROR_BUSOFF},
        {ZMCLI_ISOTP_IO_ERROR, 0, ZM_ERROR_UNKNOWN},
        {ZMCLI_ISOTP_PROTOCOL_ERROR, 0, ZM_ERROR_ILLCLIENT},
        {ZMCLI_ISOTP_OVERFLOW, 0, ZM_ERROR_ILLCLIENT},
        {ZMCLI_ISOTP_BUFFER_TOO_SMALL, 0, ZM_ERROR_QOVERRUN},
        {ZMCLI_ISOTP_BROKER_GAP, 0, ZM_ERROR_QOVERRUN},
        {ZMCLI_ISOTP_BROKER_EPOCH, 0, ZM_ERROR_ILLCLIENT},
        {ZMCLI_ISOTP_CHANNEL_CLOSED, 0, ZM_ERROR_ILLCLIENT},
        {ZMCLI_ISOTP_CANCELLED, 0, ZM_ERROR_ILLCLIENT},
        {99, 0, ZM_ERROR_ILLCLIENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zmcli_isotp_status_to_zmapi(c.engine, c.last), c.want) << c.engine;
}

TEST(IsotpLinkOpen, NullAndClosedLinksAreRefused) {
    EXPECT_STREQ(zmcli_isotp_link_error(nullptr), "invalid ISO-TP link");
    uint8_t b[8] = {1};
    size_t n = sizeof b;
    EXPECT_EQ(zmcli_isotp_link_send(nullptr, b, 1, 10), ZM_ERROR_ILLCLIENT);
    EXPECT_EQ(zmcli_isotp_link_receive(nullptr, b, &n, 10), ZM_ERROR_ILLCLIENT);
    ZMCLI_IsotpLink link{};
    EXPECT_EQ(zmcli_isotp_link_send(&link, b, 1, 10), ZM_ERROR_ILLCLIENT);
    ZM_IsotpConfigTypeDef cfg;
    zmcli_isotp_build_config(&cfg, ZM_ISOTP_MODE_TESTER, 0x7E0, 0x7E8, 0);
    EXPECT_EQ(zmcli_isotp_link_open(nullptr, reinterpret_cast<ZM_ChannelHandle>(1), -1, &cfg, nullptr), -1);
    EXPECT_EQ(zmcli_isotp_link_open(&link, nullptr, -1, &cfg, nullptr), -1);
    EXPECT_EQ(zmcli_isotp_link_open(&link, reinterpret_cast<ZM_ChannelHandle>(1), -1, nullptr, nullptr), -1);
    for (uint8_t mode : {2, 3}) {
        cfg.mode = mode;
        EXPECT_EQ(zmcli_isotp_link_open(&link, reinterpret_cast<ZM_ChannelHandle>(1), 0, &cfg, nullptr), -1) << mode;
    }
    EXPECT_EQ(zmcli_isotp_link_send(&link, b, 1, 10), ZM_ERROR_ILLCLIENT);
}

TEST(IsotpLinkOpen, TemplatesGiveIdentifiersByModeAndBlockSizeDefaultsTo8) {
    ZM_IsotpConfigTypeDef cfg;
    zmcli_isotp_build_config(&cfg, ZM_ISOTP_MODE_ECU, 0x18DA10F1, 0x7E8, 1);
    cfg.stmin = 0xF3;
    ASSERT_EQ(zmcli_rx_broker_init(), 0);
    constexpr int kRow = 30;
    ASSERT_EQ(zmcli_rx_broker_attach(kRow, nullptr, nullptr, 16), 0);
    ZMCLI_IsotpLink link;
    ASSERT_EQ(zmcli_isotp_link_open(&link, reinterpret_cast<ZM_ChannelHandle>(1), kRow, &cfg, ""), 0);
    // ECU mode: frames go out with the response identifier.
    EXPECT_EQ(link.config.tx_id, 0x7E8u);
    EXPECT_EQ(link.config.tx_extended, 0);
    EXPECT_EQ(link.config.rx_id, 0x18DA10F1u);
    EXPECT_EQ(link.config.rx_extended, 1);
    EXPECT_EQ(link.config.fd, 1);
    EXPECT_EQ(link.config.brs, 1);
    EXPECT_EQ(link.config.tx_dl, 8);
    EXPECT_EQ(link.config.block_size, 8);
    EXPECT_EQ(link.config.stmin, 0xF3);
    ZMCLI_RxConsumerStats cs;
    ASSERT_EQ(zmcli_rx_broker_consumer_stats(&link.cursor, &cs), 0);
    EXPECT_STREQ(cs.name, "isotp");
    EXPECT_EQ(link.cursor.filter.id_value, 0x18DA10F1u);
    zmcli_isotp_link_close(&link);
    EXPECT_EQ(zmcli_rx_broker_consumer_count(kRow), 0);

    // Every cursor of the row taken: the link cannot open.
    std::vector<ZMCLI_RxCursor> all(ZMCLI_RX_MAX_CONSUMERS);
    for (auto& c : all) ASSERT_EQ(zmcli_rx_broker_cursor_open(kRow, 0, &c), 0);
    EXPECT_EQ(zmcli_isotp_link_open(&link, reinterpret_cast<ZM_ChannelHandle>(1), kRow, &cfg, "x"), -1);
    for (auto& c : all) zmcli_rx_broker_cursor_close(&c);
    zmcli_rx_broker_detach(kRow);
    EXPECT_EQ(zmcli_isotp_link_open(&link, reinterpret_cast<ZM_ChannelHandle>(1), kRow, &cfg, "x"), -1);
    zmcli_rx_broker_shutdown();
}

// ---- on the simulator ----------------------------------------------------------

// Two CAN FD analyzers whose first ports share bus "A".
const char* kBench = R"({
  "socketcand": {"port": 0},
  "devices": [
    {"name": "rx", "pid": "0x5021", "serial": "ZM5021000001", "uid": "5A4D00000001",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "B"}]},
    {"name": "tx", "pid": "0x5021", "serial": "ZM5021000009", "uid": "5A4D00000009",
     "firmware": "2.6.0.0", "ports": [{"bus": "A"}, {"bus": "C"}]}
  ]
})";

constexpr int kRow = 3;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class LinkOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_private_net);
        std::string err;
        ASSERT_TRUE(sim_.start(ZMSIM_PATH, kBench, &err)) << err;
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        ASSERT_EQ(zmcli_rx_broker_init(), 0);
        rx_ = open("ZM5021000001");
        tx_ = open("ZM5021000009");
        ASSERT_NE(rx_, nullptr);
        ASSERT_NE(tx_, nullptr);
        ZM_NotificationHandle n = nullptr;
        ASSERT_EQ(ZM_GetNotification(rx_, &n), ZM_ERROR_OK);
        ASSERT_EQ(zmcli_rx_broker_attach(kRow, rx_, n, 0), 0);
        notification_ = n;
    }
    void TearDown() override {
        zmcli_rx_broker_shutdown();
        if (rx_) ZM_Close(rx_);
        if (tx_) ZM_Close(tx_);
        ZM_UnInit();
        sim_.stop();
    }

    static ZM_ChannelHandle open(const char* serial) {
        ZM_ChannelInfoTypeDef entries[16];
        int32_t count = 16;
        if (ZM_Enumerate(entries, &count) != ZM_ERROR_OK) return nullptr;
        for (int i = 0; i < count; ++i) {
            if (std::string(entries[i].sn, strnlen(entries[i].sn, sizeof entries[i].sn)) != serial ||
                entries[i].port != 0)
                continue;
            ZM_BitrateTypeDef rate{};
            rate.nbitrate = 500;
            rate.dbitrate = 2000;
            ZM_ChannelHandle h = nullptr;
            if (ZM_OpenEx(&h, &entries[i], ZM_CAN_MODE_NORMAL, ZM_TERMINATION_120, &rate, nullptr, 0) != ZM_ERROR_OK)
                return nullptr;
            return h;
        }
        return nullptr;
    }

    // Tester on the broker row (0x7E0 out, 0x7E8 in).
    void open_broker_tester(ZMCLI_IsotpLink* link, uint8_t block_size = 0) {
        ZM_IsotpConfigTypeDef cfg;
        zmcli_isotp_build_config(&cfg, ZM_ISOTP_MODE_TESTER, 0x7E0, 0x7E8, 0);
        cfg.block_size = block_size;
        ASSERT_EQ(zmcli_isotp_link_open(link, rx_, kRow, &cfg, "isotp-test"), 0);
    }
    // The ECU on the other device, reading its channel directly.
    void open_direct_ecu(ZMCLI_IsotpLink* link, uint8_t stmin = 0) {
        ZM_IsotpConfigTypeDef cfg;
        zmcli_isotp_build_config(&cfg, ZM_ISOTP_MODE_ECU, 0x7E0, 0x7E8, 0);
        cfg.stmin = stmin;
        ASSERT_EQ(zmcli_isotp_link_open(link, tx_, -1, &cfg, nullptr), 0);
    }

    // Reads the peer's channel until a frame with this identifier arrives.
    bool peer_sees(uint32_t id, uint8_t first_byte, int timeout_ms) {
        const int64_t end = zm::platform::monotonic_ms() + timeout_ms;
        while (zm::platform::monotonic_ms() < end) {
            ZM_DataTypeDef d;
            ZMCLI_IsotpFrame f;
            if (ZM_Read(tx_, &d) == ZM_ERROR_OK) {
                if (zmcli_isotp_data_to_frame(&d, 0, 0, &f) && f.id == id && f.data[0] == first_byte) return true;
                continue;
            }
            zm::platform::sleep_ms(1);
        }
        return false;
    }

    void peer_write(uint32_t id, std::initializer_list<uint8_t> bytes) {
        ZMCLI_IsotpFrame f{};
        f.id = id;
        f.length = 8;
        size_t i = 0;
        for (uint8_t b : bytes) f.data[i++] = b;
        ZM_DataTypeDef d;
        zmcli_isotp_frame_to_data(&f, &d);
        ASSERT_EQ(ZM_Write(tx_, &d, 1000, nullptr), ZM_ERROR_OK);
    }

    zm::sim::SimProcess sim_;
    ZM_ChannelHandle rx_ = nullptr;
    ZM_ChannelHandle tx_ = nullptr;
    ZM_NotificationHandle notification_ = nullptr;
};

// Request and response across the two modes, with a logging-style cursor on
// the same row: the link's filtered cursor takes nothing away from it.
TEST_F(LinkOnSimulator, BrokerTesterAndDirectEcuExchangeWhileALoggerSeesEveryFrame) {
    // The logger reads beside the transfers (the row holds only 64 records).
    ZMCLI_RxCursor logger;
    ASSERT_EQ(zmcli_rx_broker_cursor_open_named(kRow, 0, "logging", nullptr, &logger), 0);
    std::atomic<bool> done{false};
    auto logging = std::async(std::launch::async, [&] {
        int ecu_frames = 0;
        ZMCLI_RxRecord rec;
        for (;;) {
            const int r = zmcli_rx_broker_read(&logger, &rec, 100);
            ZMCLI_IsotpFrame f;
            if (r == ZMCLI_RX_RECORD && zmcli_isotp_data_to_frame(&rec.data, 0, 0, &f) && f.id == 0x7E8) ++ecu_frames;
            if (r == ZMCLI_RX_TIMEOUT && done.load()) return ecu_frames;
            if (r != ZMCLI_RX_RECORD && r != ZMCLI_RX_TIMEOUT) return -r;
        }
    });
    struct Stop {
        std::atomic<bool>& flag;
        ~Stop() { flag.store(true); }
    } stop_logging{done}; // also when an assertion leaves early
    ZMCLI_IsotpLink tester, ecu;
    open_broker_tester(&tester, 4);
    open_direct_ecu(&ecu);

    const std::vector<uint8_t> request = pattern(300, 1), response = pattern(1000, 9);
    auto ecu_side = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(4095);
        size_t n = buf.size();
        ZM_StatusTypeDef st = zmcli_isotp_link_receive(&ecu, buf.data(), &n, 3000);
        if (st != ZM_ERROR_OK) return st;
        buf.resize(n);
        if (buf != request) return ZM_StatusTypeDef(ZM_ERROR_ILLDATA);
        return zmcli_isotp_link_send(&ecu, response.data(), response.size(), 3000);
    });
    ASSERT_EQ(zmcli_isotp_link_send(&tester, request.data(), request.size(), 3000), ZM_ERROR_OK)
        << zmcli_isotp_link_error(&tester);
    // The ECU's receiver runs with BS 8 (its configuration leaves BS 0):
    // 300 bytes are a first frame and 42 consecutive frames.
    EXPECT_EQ(tester.stats.fc_frames, 1u + 41u / 8u);
    EXPECT_EQ(tester.stats.last_block_size, 8);
    std::vector<uint8_t> got(4095);
    size_t n = got.size();
    ASSERT_EQ(zmcli_isotp_link_receive(&tester, got.data(), &n, 3000), ZM_ERROR_OK) << zmcli_isotp_link_error(&tester);
    got.resize(n);
    EXPECT_EQ(got, response);
    ASSERT_EQ(ecu_side.get(), ZM_ERROR_OK) << zmcli_isotp_link_error(&ecu);

    // 1000 bytes: first frame and 142 consecutive frames, one flow control
    // per block of 4 from the broker-side receiver.
    const uint32_t cfs = (1000 - 6 + 6) / 7;
    EXPECT_EQ(tester.stats.rx_frames, 1 + cfs);
    EXPECT_EQ(tester.stats.tx_frames, (cfs + 3) / 4);
    EXPECT_NE(tester.stats.first_sequence, 0u);
    EXPECT_GT(tester.stats.last_sequence, tester.stats.first_sequence);
    EXPECT_EQ(tester.stats.last_epoch, logger.epoch);

    // The logger saw the ECU's frames of both transfers (flow control of the
    // request, the whole response) and nothing was lost on the way.
    done.store(true);
    EXPECT_EQ(logging.get(), static_cast<int>((1 + 41 / 8) + (1 + cfs)));
    EXPECT_EQ(logger.gaps, 0u);
    zmcli_rx_broker_cursor_close(&logger);
    zmcli_isotp_link_close(&tester);
    zmcli_isotp_link_close(&ecu);
}

// The link's receiver is held inside the write of its flow control (the
// device keeps the transmit event back) while the row's ring, 64 records,
// turns over: the transfer ends with the gap, not with a payload that
// silently lacks frames.
TEST_F(LinkOnSimulator, BrokerGapMidTransferEndsTheTransfer) {
    ASSERT_EQ(zmcli_rx_broker_attach(kRow, rx_, notification_, 64), 0);
    ZMCLI_IsotpLink tester;
    open_broker_tester(&tester);
    ASSERT_EQ(sim_.ctl("withhold rx on"), "OK\n");
    auto receiving = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(4095);
        size_t n = buf.size();
        return zmcli_isotp_link_receive(&tester, buf.data(), &n, 5000);
    });
    peer_write(0x7E8, {0x10, 100, 1, 2, 3, 4, 5, 6}); // first frame of 100 bytes
    ASSERT_TRUE(peer_sees(0x7E0, 0x30, 3000));         // its flow control is on the bus
    ZM_DataTypeDef filler = can_record(0x100, false, 0, 8);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(zmcli_rx_broker_publish(kRow, &filler), 0);
    ASSERT_EQ(sim_.ctl("withhold rx off"), "OK\n");
    ASSERT_EQ(sim_.ctl("release rx"), "OK\n");
    peer_write(0x7E8, {0x21, 7, 8, 9, 10, 11, 12, 13});

    EXPECT_EQ(receiving.get(), ZM_ERROR_QOVERRUN);
    EXPECT_EQ(tester.last_status, ZMCLI_ISOTP_BROKER_GAP);
    EXPECT_STREQ(zmcli_isotp_link_error(&tester), "receive broker gap");
    EXPECT_EQ(tester.stats.bytes, 0u);
    zmcli_isotp_link_close(&tester);
}

// The slot is reopened (new journal) or closed under a transfer. A reader
// that waits in the broker while the row is reopened sees the row closed
// first; the new journal shows when the reopening happens while the link is
// busy elsewhere (held in the write of its flow control, as in the gap test).
TEST_F(LinkOnSimulator, EpochChangeAndCloseEndTheTransferWithTheirStatus) {
    const struct {
        const char* what;
        bool reopen;
        int status;
        const char* text;
    } cases[] = {
        {"reopened", true, ZMCLI_ISOTP_BROKER_EPOCH, "receive broker epoch changed"},
        {"closed", false, ZMCLI_ISOTP_CHANNEL_CLOSED, "channel closed"},
    };
    for (const auto& c : cases) {
        ZMCLI_IsotpLink tester;
        open_broker_tester(&tester);
        if (c.reopen) {
            ASSERT_EQ(sim_.ctl("withhold rx on"), "OK\n");
        }
        auto receiving = std::async(std::launch::async, [&] {
            std::vector<uint8_t> buf(4095);
            size_t n = buf.size();
            return zmcli_isotp_link_receive(&tester, buf.data(), &n, 5000);
        });
        peer_write(0x7E8, {0x10, 100, 1, 2, 3, 4, 5, 6});
        ASSERT_TRUE(peer_sees(0x7E0, 0x30, 3000)) << c.what;
        if (c.reopen) {
            ASSERT_EQ(zmcli_rx_broker_attach(kRow, rx_, notification_, 0), 0);
            ASSERT_EQ(sim_.ctl("withhold rx off"), "OK\n");
            ASSERT_EQ(sim_.ctl("release rx"), "OK\n");
        } else {
            zm::platform::sleep_ms(50); // let it wait in the broker
            ASSERT_EQ(zmcli_rx_broker_detach(kRow), 0);
        }
        EXPECT_EQ(receiving.get(), ZM_ERROR_ILLCLIENT) << c.what;
        EXPECT_EQ(tester.last_status, c.status) << c.what;
        EXPECT_STREQ(zmcli_isotp_link_error(&tester), c.text) << c.what;
        zmcli_isotp_link_close(&tester);
        ASSERT_EQ(zmcli_rx_broker_attach(kRow, rx_, notification_, 0), 0);
    }
}

// Cancel from another thread ends a wait without limit, in both modes.
TEST_F(LinkOnSimulator, CancelEndsAWaitWithoutLimit) {
    for (bool broker : {true, false}) {
        ZMCLI_IsotpLink link;
        if (broker)
            open_broker_tester(&link);
        else
            open_direct_ecu(&link);
        auto receiving = std::async(std::launch::async, [&] {
            uint8_t buf[64];
            size_t n = sizeof buf;
            return zmcli_isotp_link_receive(&link, buf, &n, -1);
        });
        EXPECT_EQ(receiving.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        zmcli_isotp_link_cancel(&link);
        ASSERT_EQ(receiving.wait_for(std::chrono::seconds(10)), std::future_status::ready) << broker;
        EXPECT_EQ(receiving.get(), ZM_ERROR_ILLCLIENT);
        EXPECT_EQ(link.last_status, ZMCLI_ISOTP_CANCELLED);
        zmcli_isotp_link_close(&link);
    }
}

// A silent bus and an unanswered first frame: the library's own code for a
// write nobody acknowledges, the timeout for missing flow control.
TEST_F(LinkOnSimulator, UnacknowledgedWriteAndMissingFlowControl) {
    ZMCLI_IsotpLink tester;
    open_broker_tester(&tester);
    const std::vector<uint8_t> payload = pattern(20, 3);
    ASSERT_EQ(zmcli_isotp_link_send(&tester, payload.data(), payload.size(), 300), ZM_ERROR_BUSTIMEOUT);
    EXPECT_EQ(tester.last_status, ZMCLI_ISOTP_TIMEOUT); // acknowledged by tx, nobody answers
    EXPECT_EQ(tester.stats.tx_frames, 1u);

    ZM_Close(tx_);
    tx_ = nullptr;
    EXPECT_EQ(zmcli_isotp_link_send(&tester, payload.data(), payload.size(), 300), ZM_ERROR_BUSTIMEOUT);
    EXPECT_EQ(tester.last_status, ZMCLI_ISOTP_IO_ERROR); // no node acknowledges the first frame
    EXPECT_EQ(tester.last_zmapi_status, ZM_ERROR_BUSTIMEOUT);
    EXPECT_STREQ(zmcli_isotp_link_error(&tester), "I/O error");
    zmcli_isotp_link_close(&tester);
}

// STmin below a millisecond (0xF1-0xF9) needs the link's clock and sleep in
// microseconds: on a millisecond tick the clock cannot tell frames 300 µs
// apart, and a 200 µs sleep takes a whole millisecond.
TEST_F(LinkOnSimulator, PacingClockAndSleepResolveBelowAMillisecond) {
    ZMCLI_IsotpLink link;
    open_direct_ecu(&link);
    const ZMCLI_IsotpTransport& tp = link.transport;
    ASSERT_NE(tp.now_us, nullptr);
    ASSERT_NE(tp.sleep_us, nullptr);
    bool fine_clock = false, short_sleep = false;
    for (int i = 0; i < 20 && !(fine_clock && short_sleep); ++i) {
        const uint64_t a = tp.now_us(tp.user);
        const int64_t spin_until = zm::platform::monotonic_ns() + 300000;
        while (zm::platform::monotonic_ns() < spin_until) {
        }
        const uint64_t b = tp.now_us(tp.user);
        fine_clock = fine_clock || ((b - a) % 1000 != 0);
        const int64_t t0 = zm::platform::monotonic_ns();
        tp.sleep_us(tp.user, 200);
        const int64_t slept = zm::platform::monotonic_ns() - t0;
        EXPECT_GE(slept, 200000); // never early
        short_sleep = short_sleep || slept < 1000000;
    }
    EXPECT_TRUE(fine_clock);
    EXPECT_TRUE(short_sleep);
    zmcli_isotp_link_close(&link);
}

// The receiver's STmin of 0xF5 (500 µs) holds between consecutive frames as
// the other node sees them (device receive times in the simulator's log).
// In broker mode other writers share the port: the link leaves the device's
// separation time alone and paces on the host.
TEST_F(LinkOnSimulator, SubMillisecondStminIsKeptOnTheBus) {
    ZMCLI_IsotpLink tester, ecu;
    open_broker_tester(&tester);
    open_direct_ecu(&ecu, 0xF5);
    ASSERT_EQ(sim_.ctl("log-clear tx"), "OK\n");
    ASSERT_EQ(sim_.ctl("log-clear rx"), "OK\n");
    const std::vector<uint8_t> payload = pattern(7 * 40 + 6, 5);
    auto ecu_side = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(4095);
        size_t n = buf.size();
        return zmcli_isotp_link_receive(&ecu, buf.data(), &n, 3000);
    });
    ASSERT_EQ(zmcli_isotp_link_send(&tester, payload.data(), payload.size(), 3000), ZM_ERROR_OK)
        << zmcli_isotp_link_error(&tester);
    ASSERT_EQ(ecu_side.get(), ZM_ERROR_OK);
    EXPECT_EQ(tester.stats.last_stmin, 0xF5);

    // Records queued to the ECU's host: header (timestamp at byte 4), the
    // identifier word, the control word, then the data.
    const std::string log = sim_.ctl("log tx in");
    std::vector<uint32_t> times;
    const std::string key = "\"record\":\"";
    for (size_t pos = 0; (pos = log.find(key, pos)) != std::string::npos;) {
        pos += key.size();
        auto byte_at = [&](size_t i) { return static_cast<uint32_t>(std::stoul(log.substr(pos + 2 * i, 2), nullptr, 16)); };
        const uint32_t id = byte_at(8) | byte_at(9) << 8;
        if ((byte_at(0) & 0x0F) != ZM_DATA_TYPE_CAN || id != 0x7E0 || (byte_at(16) >> 4) != 2) continue;
        times.push_back(byte_at(4) | byte_at(5) << 8 | byte_at(6) << 16 | byte_at(7) << 24);
    }
    ASSERT_EQ(times.size(), 40u) << log.substr(0, 2000);
    // Within each block of 8; the first of a block answers the ECU's flow control.
    for (size_t i = 1; i < times.size(); ++i) {
        if (i % 8 == 0) continue;
        EXPECT_GE(times[i] - times[i - 1], 500u) << i;
    }
    EXPECT_EQ(sim_.ctl("log rx ctrl").find("\"request\":198,"), std::string::npos);
    zmcli_isotp_link_close(&tester);
    zmcli_isotp_link_close(&ecu);
}

} // namespace
