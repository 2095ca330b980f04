// The system schedule compiler: which entries become tasks, at which offset
// and with which period, and the schedules it refuses.
#include "commands/bus/zmcli_lin.h"
#include "commands/bus/zmcli_txtask.h"
#include "daemon/core/zmcli_daemon_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// delay 0 marks an unused entry.
std::vector<DaemonLinScheduleEntry> schedule(const std::vector<int>& delays) {
    // Sized to at least 64 entries so the builder always reads a full table; with 65 delays every
    // entry is kept, so the refusal case sees all of them.
    std::vector<DaemonLinScheduleEntry> out(delays.size() > 64 ? delays.size() : 64);
    for (std::size_t i = 0; i < delays.size(); i++) {
        // A skipped entry stays value-initialized with delay 0, which is how an unused entry is
        // marked.
        if (delays[i] < 0) continue;  // unused
        // The task id is the index masked to six bits, so the id check further down can compare it
        // with the index for all 64 places.
        zmcli_init_lin_response_task(&out[i].task, static_cast<uint8_t>(i & 0x3F), nullptr, 0,
                                     ZMCLI_LIN_CHECKSUM_ENHANCED, 0xFFFF);
        out[i].delay_ms = static_cast<uint16_t>(delays[i]);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<int> delays;              // -1: unused entry
    ZM_StatusTypeDef status;
    std::vector<int> offsets;             // per index, -1: no task
    int period;
};

TEST(DaemonSystemSchedule, CompilesOffsetsAndPeriod) {
    const std::vector<Case> cases = {
        {"three entries", {10, 20, 30}, ZM_ERROR_OK, {10, 20, 40}, 60},
        {"unused entries keep their places", {10, -1, 20, -1, 30}, ZM_ERROR_OK, {10, -1, 20, -1, 40}, 60},
        {"the smallest delay starts the period", {30, 5, 20}, ZM_ERROR_OK, {5, 35, 40}, 55},
        {"a sum of 65535", {65000, 535}, ZM_ERROR_OK, {535, 65535}, 65535},
        {"a sum of 65536", {65000, 536}, ZM_ERROR_ILLPARAMVAL, {}, 0},
        {"a used entry without delay", {10, 0}, ZM_ERROR_ILLPARAMVAL, {}, 0},
        {"no entries", {}, ZM_ERROR_OK, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = schedule(c.delays);
        ZM_TxTaskTypeDef work[64];
        // Filling with 0xEE makes an index the builder leaves unwritten fail the raw[0] == 0
        // check: every place without a task must come back zeroed.
        std::memset(work, 0xEE, sizeof work);
        // The period checked is the sum of the used delays: 10 + 20 + 30 = 60, and 30 + 5 + 20 =
        // 55.
        ASSERT_EQ(daemon_build_system_schedule(entries.data(), static_cast<int>(c.delays.size()), work), c.status);
        // A refused schedule has no contents worth checking.
        if (c.status != ZM_ERROR_OK) continue;
        for (int i = 0; i < 64; i++) {
            // Indices past the case's offsets list expect no task.
            const int want = i < static_cast<int>(c.offsets.size()) ? c.offsets[i] : -1;
            if (want < 0) {
                EXPECT_EQ(work[i].raw[0], 0) << i;
                continue;
            }
            EXPECT_EQ(zmcli_task_u16(work[i], ZMCLI_TASK_OFF_DELAY), want) << i;
            EXPECT_EQ(zmcli_task_u16(work[i], ZMCLI_TASK_OFF_CYCLE), c.period) << i;
            EXPECT_EQ(work[i].raw[ZMCLI_TASK_OFF_ID], i) << i;
        }
    }
}

TEST(DaemonSystemSchedule, EntryCounts) {
    ZM_TxTaskTypeDef work[64];
    // Sixty-four entries of delay 1 sum to 64, which is both the period and the offset of the last
    // entry.
    auto full = schedule(std::vector<int>(64, 1));
    ASSERT_EQ(daemon_build_system_schedule(full.data(), 64, work), ZM_ERROR_OK);
    EXPECT_EQ(zmcli_task_u16(work[63], ZMCLI_TASK_OFF_DELAY), 64);
    EXPECT_EQ(zmcli_task_u16(work[0], ZMCLI_TASK_OFF_CYCLE), 64);
    auto over = schedule(std::vector<int>(65, 1));
    EXPECT_EQ(daemon_build_system_schedule(over.data(), 65, work), ZM_ERROR_ILLPARAMVAL);
    EXPECT_EQ(daemon_build_system_schedule(nullptr, 0, work), ZM_ERROR_OK);
    // A null slot is refused before any entry is read.
    EXPECT_EQ(daemon_compile_system_schedule(nullptr, full.data(), 1, work), ZM_ERROR_ILLPARAMVAL);
    // A value-initialized slot is not open, so applying tasks to it is refused.
    DaemonSlot closed{};
    EXPECT_EQ(daemon_apply_txtasks(&closed, work, 1), ZM_ERROR_ILLPARAMVAL);
}

} // namespace
