// Host logging job from broker cursors to a file: records/s the logging
// thread writes while a publisher keeps two broker rows fed as fast as the
// job takes them (never more than half a ring ahead, so no gap is allowed).
//   perf_daemon_jobs_logging <asc|blf> <records> <output>
// Prints one line: format, records written, seconds, records/s, gaps. The
// python-can peer writing the same records is run beside it by
// perf/daemon/jobs_bench.py.
#include "daemon/services/jobs/zmcli_daemon_jobs.h"
#include "daemon/core/zmcli_daemon_slots.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s asc|blf RECORDS OUTPUT\n", argv[0]);
        return 2;
    }
    const std::string format = argv[1];
    const long records = std::strtol(argv[2], nullptr, 10);
    const char* output = argv[3];
    constexpr uint32_t kCapacity = 65536;
    daemon_slots_reset();
    daemon_jobs_reset();
    if (zmcli_rx_broker_init() != 0)
        return 1;
    for (int slot : {0, 1}) {
        DaemonSlot& s = daemon_slots()[slot];
        s.open = 1;
        s.bus = 1;
        std::snprintf(s.info.sn, sizeof s.info.sn, "%d", 10356 + slot);
        s.info.port = 0;
        zmcli_rx_broker_attach(slot, nullptr, nullptr, kCapacity);
    }
    std::vector<std::string> args = {"logging", "start", "--channel=0,1", std::string("--output=") + output,
                                     "--format=" + format};
    char reply[512];
    daemon_logging_command(args, false, reply, sizeof reply);
    if (std::strncmp(reply, "OK", 2) != 0) {
        std::fprintf(stderr, "%s", reply);
        return 1;
    }
    ZM_DataTypeDef d{};
    d.type = ZM_DATA_TYPE_CAN;
    d.len = sizeof(ZM_CanMessageTypeDef);
    d.payload.can.ctrl.value = 8;
    const int64_t t0 = zm::platform::monotonic_ns();
    DaemonLoggingStatus st{};
    for (long i = 0; i < records; i++) {
        if ((i & 1023) == 0) {
            // Throttle to the writer: at most half a ring per row ahead.
            for (;;) {
                daemon_logging_get_status(&st);
                if (i - st.messages < static_cast<long>(kCapacity)) break;
                zm::platform::sleep_us(50);
            }
        }
        d.timestamp = static_cast<uint32_t>(i * 10);
        d.payload.can.id.value = static_cast<uint32_t>(0x100 + (i & 0x3FF));
        std::memcpy(d.payload.can.payload, &i, 8);
        zmcli_rx_broker_publish(static_cast<int>(i & 1), &d);
    }
    for (;;) {
        daemon_logging_get_status(&st);
        if (st.messages >= records || !st.active) break;
        zm::platform::sleep_us(100);
    }
    const int64_t t1 = zm::platform::monotonic_ns();
    args = {"logging", "stop"};
    daemon_logging_command(args, false, reply, sizeof reply);
    const int64_t t2 = zm::platform::monotonic_ns();
    daemon_logging_get_status(&st);
    const double secs = static_cast<double>(t2 - t0) / 1e9;
    std::printf("%s records=%d seconds=%.3f rate=%.0f gaps=%llu dropped=%llu close_ms=%.1f\n", format.c_str(),
                st.messages, secs, st.messages / secs, static_cast<unsigned long long>(st.gaps),
                static_cast<unsigned long long>(st.dropped), (t2 - t1) / 1e6);
    zmcli_rx_broker_shutdown();
    return st.messages == records && st.gaps == 0 ? 0 : 1;
}
