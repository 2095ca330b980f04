// The replay schedule: deadlines follow the recorded times exactly (no
// whole-millisecond truncation, no drift from the time spent sending), with
// the 60 s rule and fixed delays; and the ASC LIN line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engines/logfmt/asclogger.h"
#include "engines/logfmt/replay_timing.h"
#include "engines/logfmt/zmcli_replay_input.h"

namespace {

constexpr int64_t kStart = 1'000'000'000;

TEST(ReplayTiming, DeadlinesFollowRecordedTimes) {
    struct Case {
        double speed;
        int fixed;
        double delay_ms;
        double times[4];
        int64_t offsets_ns[4]; // deadline - start
    } cases[] = {
        // 1 kHz with a 0.25 ms gap: sub-millisecond gaps are kept.
        {1.0, 0, 0, {0.0, 0.001, 0.00125, 0.00225}, {0, 1'000'000, 1'250'000, 2'250'000}},
        // Speed 2 halves each gap; a time going backwards adds nothing.
        {2.0, 0, 0, {5.0, 5.1, 5.05, 5.25}, {0, 50'000'000, 50'000'000, 150'000'000}},
        // A 90 s gap is not waited for at all (nor is 60 s exactly).
        {1.0, 0, 0, {0.0, 90.0, 150.0, 150.5}, {0, 0, 0, 500'000'000}},
        // Fixed delays replace the recorded gaps; speed 0 counts as 1.
        {0.0, 1, 5.0, {0.0, 0.0, 100.0, 100.0}, {0, 5'000'000, 10'000'000, 15'000'000}},
        // Back to back.
        {1.0, 1, 0, {0.0, 1.0, 2.0, 3.0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        ZMCLI_ReplayClock clock;
        zmcli_replay_clock_init(&clock, c.speed, c.fixed, c.delay_ms);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c.offsets_ns[i], zmcli_replay_clock_deadline(&clock, c.times[i], kStart + i * 10) - kStart)
                << "speed " << c.speed << " frame " << i;
    }
}

TEST(ReplayTiming, SlowSendsDoNotDriftAndRestartReanchors) {
    ZMCLI_ReplayClock clock;
    zmcli_replay_clock_init(&clock, 1.0, 0, 0);
    // 60,000 frames at 1 kHz while each send is late by 0.3 ms: the deadline of
    // the last one is still exactly 59.999 s after the first.
    int64_t now = kStart, deadline = 0;
    for (int i = 0; i < 60000; ++i) {
        deadline = zmcli_replay_clock_deadline(&clock, i * 0.001, now);
        now = (deadline > now ? deadline : now) + 300'000;
    }
    EXPECT_EQ(59'999'000'000, deadline - kStart);
    zmcli_replay_clock_restart(&clock);
    EXPECT_EQ(now, zmcli_replay_clock_deadline(&clock, 0.0, now));
}

TEST(ReplayTiming, WaitReachesTheDeadline) {
    // Generous bound only: the wait returns no earlier than the deadline.
    ZMCLI_ReplayClock clock;
    zmcli_replay_clock_init(&clock, 1.0, 0, 0);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t t0 = ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
    zmcli_replay_wait_until(t0 + 3'000'000);
    clock_gettime(CLOCK_MONOTONIC, &ts);
    EXPECT_GE(ts.tv_sec * 1'000'000'000LL + ts.tv_nsec, t0 + 3'000'000);
}

TEST(AscLinLine, FormatsAndParsesBack) {
    ZM_DataTypeDef rec;
    std::memset(&rec, 0, sizeof rec);
    rec.type = ZM_DATA_TYPE_LIN;
    rec.payload.lin.id = 0x21;
    rec.payload.lin.ctrl = 2 | ZM_LIN_CTRL_ENHANCED;
    rec.payload.lin.checksum = 0x5A;
    rec.payload.lin.data[0] = 0x01;
    rec.payload.lin.data[1] = 0xFE;
    char line[512];
    ASSERT_GT(zmcli_asc_format_lin_line(line, sizeof line, &rec, 1, 1.5, 19200), 0);
    EXPECT_EQ(std::string("1.500000 Li 21 Rx 2 01 FE checksum = 5A header time = 0, full time = 0 SOF = 0.000000 "
                          "BR = 19200 break = 0 0 EOH = 0.000000 EOB = 0.000000 0.000000 sim = 0 EOF = 0.000000 "
                          "RBR = 19200 HBR = 19200.000000 HSO = 0 RSO = 0 CSM = enhanced\n"),
              line);
    rec.type = ZM_DATA_TYPE_LIN | ZM_DATA_FLAG_ECHO;
    rec.payload.lin.ctrl = 2;
    ASSERT_GT(zmcli_asc_format_lin_line(line, sizeof line, &rec, 2, 0.25, 9600), 0);
    EXPECT_EQ(0, std::strncmp(line, "0.250000 L2 21 Tx 2 01 FE", 25)) << line;
    ZMCLI_ReplayFrame f;
    ASSERT_EQ(1, zmcli_parse_asc_line(line, &f));
    EXPECT_EQ(1, f.is_lin);
    EXPECT_EQ(2, f.channel);
    EXPECT_EQ(1, f.tx);
    EXPECT_EQ(0, f.lin_enhanced);
    EXPECT_EQ(0x5A, f.lin_checksum);
    rec.type = ZM_DATA_TYPE_CAN;
    EXPECT_EQ(-1, zmcli_asc_format_lin_line(line, sizeof line, &rec, 1, 0, 19200));
}

} // namespace
