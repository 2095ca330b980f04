// Modbus client speed against its peers, in the same run:
//   - TCP: reads of 10 holding registers on one loopback connection to a
//     libmodbus server; libmodbus's own client and pymodbus's client as peers.
//   - RTU at 115200 on a socat pty pair to a libmodbus server: our rate over
//     the ceiling set by the 1750 us silence plus the peer's measured
//     turnaround; libmodbus's RTU client for reference.
//   - Value decoding with raw text against pymodbus's payload decoder.
//   - Loading a maximal EdgeX profile against python3-yaml's C loader.
//
//   perf_modbus [--benchmark_min_time=...]
#include "engines/modbus/zmcli_modbus_codec.h"
#include "engines/modbus/zmcli_modbus_edgex.h"
#include "engines/modbus/zmcli_modbus_protocol.h"
#include "platform/clock.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Written only by record and the decode benchmark, and read by main after every benchmark has
// finished. Since google benchmark may call a benchmark function more than once, the final run's
// figure is the one kept. A key that never ran reads back as 0 through operator[].
std::map<std::string, double> g_rate; // operations per second, last run of each benchmark
// Mean microseconds from a request's write returning to its answer's last read returning, set by
// BM_RtuRead10_Ours. It stays 0 if that benchmark never completed an iteration, which later turns
// the ceiling row into n/a.
double g_turnaround_us = 0;

// Owns a spawned helper process and, when destroyed, terminates it and waits up to two seconds for
// it to exit. A pid of -1, or any failed spawn result of 0 or below, means there is nothing to
// stop.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            zm::platform::terminate_process(pid, true);
            int code;
            zm::platform::wait_process(pid, 2000, &code);
        }
    }
};

// The directory is created at most once, on the first call, under TMPDIR when it is set and
// non-empty, otherwise under /tmp. mkdtemp overwrites the XXXXXX in place, so it is given a
// writable NUL-terminated copy rather than the string's own buffer.
std::string temp_dir() {
    static std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/zm-perf-modbus-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        return std::string(mkdtemp(buf.data()) ? buf.data() : "/tmp");
    }();
    return dir;
}

// Checks with stat every 10 ms until the path exists or ms milliseconds have passed. Helper
// processes announce readiness this way: a port file, or socat's pty links.
bool wait_path(const std::string& p, int ms = 15000) {
    struct stat st {};
    for (int64_t end = zm::platform::monotonic_ms() + ms; zm::platform::monotonic_ms() < end;
         zm::platform::sleep_ms(10))
        if (stat(p.c_str(), &st) == 0) return true;
    return false;
}

// A file that cannot be opened yields an empty string, so an atoi or atof on the result then gives
// 0.
std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// These globals are destroyed after main returns, in reverse order: the RTU server, then socat,
// then the TCP server.
Child g_tcp_server, g_socat, g_rtu_server;

// On the first call this starts one libmodbus TCP peer, which writes its listening port to
// tcp.port. Both TCP benchmarks and the pymodbus run in main share that one server. The result is
// 0 when the file does not appear within 15 s.
uint16_t tcp_server_port() {
    static uint16_t port = [] {
        std::string file = temp_dir() + "/tcp.port";
        zm::platform::SpawnOptions opt;
        opt.stdout_fd = zm::platform::kStdNull;
        g_tcp_server.pid = zm::platform::spawn_process(ZM_LIBMODBUS_PEER, {"libmodbus_peer", "tcp", file}, opt);
        // A port of 0 tells main to skip the pymodbus TCP figure.
        return wait_path(file) ? static_cast<uint16_t>(std::atoi(slurp(file).c_str())) : uint16_t{0};
    }();
    return port;
}

// The client's end of a pty pair whose other end a libmodbus RTU server holds.
std::string rtu_line() {
    // socat links two raw, echo-free ptys at a and b. The RTU server takes a and the clients get
    // b. An empty string comes back if either link never appears. The 300 ms sleep is the only
    // wait for the server to open its end, because it writes no readiness file.
    static std::string line = [] {
        std::string a = temp_dir() + "/peer-tty", b = temp_dir() + "/client-tty";
        zm::platform::SpawnOptions opt;
        opt.stderr_fd = zm::platform::kStdNull;
        g_socat.pid = zm::platform::spawn_process(
            "/usr/bin/socat", {"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, opt);
        if (!wait_path(a) || !wait_path(b)) return std::string();
        g_rtu_server.pid = zm::platform::spawn_process(ZM_LIBMODBUS_PEER, {"libmodbus_peer", "rtu", a, "115200"});
        zm::platform::sleep_ms(300);
        return b;
    }();
    return line;
}

// Runs the Python peer script with args, sends its stdout to py.out and parses that output as the
// peer's rate. It waits up to 300 s. A failed spawn, a wait result other than 1 or a non-zero exit
// code all give -1, which print_row shows as n/a.
double run_python(const std::vector<std::string>& args) {
    std::string out = temp_dir() + "/py.out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    zm::platform::SpawnOptions opt;
    opt.stdout_fd = fd;
    std::vector<std::string> argv{"python3", std::string(ZM_PERF_MODBUS_DIR) + "/modbus_peer_bench.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = zm::platform::spawn_process("/usr/bin/python3", argv, opt);
    ::close(fd);
    int code = -1;
    if (pid <= 0 || zm::platform::wait_process(pid, 300000, &code) != 1 || code != 0) return -1;
    return std::atof(slurp(out).c_str());
}

// Computes the rate from this code's own clock since start_us and does not use the library's
// timing. For example, 20000 iterations over 2 s is stored as 10000 per second. The kIsRate
// counter reports the library's own per-second figure beside it.
void record(benchmark::State& state, const char* name, int64_t start_us) {
    double seconds = static_cast<double>(zm::platform::monotonic_us() - start_us) / 1e6;
    if (seconds > 0) g_rate[name] = static_cast<double>(state.iterations()) / seconds;
    state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The connection is opened once per run, before the timer starts, so every iteration is one
// 10-register read over the same socket.
void BM_TcpRead10_Ours(benchmark::State& state) {
    ZMCLI_ModbusEndpoint e;
    zmcli_modbus_endpoint_config_init(&e);
    e.transport = ZMCLI_MODBUS_TCP;
    std::snprintf(e.host, sizeof e.host, "127.0.0.1");
    // This is 0 if the TCP server never reported a port.
    e.tcp_port = tcp_server_port();
    e.timeout_ms = 2000;
    ZMCLI_ModbusTransport t;
    if (zmcli_modbus_transport_open(&t, &e) != 0) {
        state.SkipWithError(zmcli_modbus_transport_last_error(&t));
        return;
    }
    ZMCLI_ModbusIo io;
    zmcli_modbus_transport_io(&io, &t);
    ZMCLI_ModbusProtocol p;
    zmcli_modbus_protocol_init(nullptr, &p, ZMCLI_MODBUS_TCP, 1, 2000, 200, &io);
    uint16_t regs[10];
    // The start time is taken after connecting, so setup time is not part of g_rate.
    int64_t start = zm::platform::monotonic_us();
    for (auto _ : state) {
        // Breaking right after SkipWithError leaves the timed loop at once. record still runs
        // afterwards with the iterations done so far.
        if (zmcli_modbus_read_registers(nullptr, &p, 0, 0, 10, regs) != ZMCLI_MODBUS_OK) {
            state.SkipWithError("read failed");
            break;
        }
    }
    record(state, "tcp_ours", start);
    zmcli_modbus_transport_close(&t);
}
// Real time is used because each read mostly waits on the peer, so CPU time would overstate the
// rate.
BENCHMARK(BM_TcpRead10_Ours)->UseRealTime();

// Uses the same server and the same unit 1 as the engine's benchmark, so the two TCP rows compare
// the clients alone.
void BM_TcpRead10_Libmodbus(benchmark::State& state) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", tcp_server_port());
    if (!ctx || modbus_connect(ctx) != 0) {
        state.SkipWithError("libmodbus connect failed");
        // modbus_new_tcp may succeed even when connect fails, so the context is freed on that path
        // too.
        if (ctx) modbus_free(ctx);
        return;
    }
    modbus_set_slave(ctx, 1);
    uint16_t regs[10];
    int64_t start = zm::platform::monotonic_us();
    for (auto _ : state) {
        if (modbus_read_registers(ctx, 0, 10, regs) != 10) {
            state.SkipWithError("read failed");
            break;
        }
    }
    record(state, "tcp_libmodbus", start);
    modbus_close(ctx);
    modbus_free(ctx);
}
BENCHMARK(BM_TcpRead10_Libmodbus)->UseRealTime();

// Transfer functions around the transport that note when a request left and
// when the last byte of its answer came: the peer's turnaround.
struct Timed {
    // The real transport to which every call is forwarded.
    ZMCLI_ModbusTransport* t;
    // Each write and each read overwrites its stamp. After a transaction, read_us therefore holds
    // the moment the last read of the answer returned.
    int64_t written_us = 0, read_us = 0;
};
// Matches the read slot of ZMCLI_ModbusIo and takes arg as the Timed it was registered with. The
// stamp is taken whatever the read returns.
int timed_read(uint8_t* b, uint16_t n, int32_t ms, void* arg) {
    auto* tm = static_cast<Timed*>(arg);
    int r = zmcli_modbus_transport_read(b, n, ms, tm->t);
    tm->read_us = zm::platform::monotonic_us();
    return r;
}
int timed_write(const uint8_t* b, uint16_t n, int32_t ms, void* arg) {
    auto* tm = static_cast<Timed*>(arg);
    int r = zmcli_modbus_transport_write(b, n, ms, tm->t);
    tm->written_us = zm::platform::monotonic_us();
    return r;
}
// Flushes pass straight through and are not timed.
void timed_flush(void* arg) {
    zmcli_modbus_transport_flush(static_cast<Timed*>(arg)->t);
}

// Uses the engine's RTU transport over the socat pty at 115200. The I/O goes through the Timed
// callbacks, so each transaction also gives a turnaround sample.
void BM_RtuRead10_Ours(benchmark::State& state) {
    ZMCLI_ModbusEndpoint e;
    zmcli_modbus_endpoint_config_init(&e);
    e.transport = ZMCLI_MODBUS_RTU;
    // If socat never came up, this is an empty port name.
    std::snprintf(e.port, sizeof e.port, "%s", rtu_line().c_str());
    e.baud = 115200;
    ZMCLI_ModbusTransport t;
    if (zmcli_modbus_transport_open(&t, &e) != 0) {
        state.SkipWithError(zmcli_modbus_transport_last_error(&t));
        return;
    }
    Timed tm{&t};
    // Aggregate order is read, write, flush, then the argument handed back to each callback.
    ZMCLI_ModbusIo io{timed_read, timed_write, timed_flush, &tm};
    ZMCLI_ModbusProtocol p;
    zmcli_modbus_protocol_init(nullptr, &p, ZMCLI_MODBUS_RTU, 1, 1000, 100, &io);
    uint16_t regs[10];
    double turnaround = 0;
    int64_t start = zm::platform::monotonic_us();
    for (auto _ : state) {
        if (zmcli_modbus_read_registers(nullptr, &p, 0, 0, 10, regs) != ZMCLI_MODBUS_OK) {
            state.SkipWithError("read failed");
            break;
        }
        // Each sample runs from the request's write returning to the answer's last read returning.
        // It therefore covers the peer's processing plus the answer's trip over the pty.
        turnaround += static_cast<double>(tm.read_us - tm.written_us);
    }
    record(state, "rtu_ours", start);
    // The mean is taken over iterations and guarded against a run with none. The last run's mean
    // is the one left for main.
    if (state.iterations() > 0) g_turnaround_us = turnaround / static_cast<double>(state.iterations());
    state.counters["turnaround_us"] = g_turnaround_us;
    zmcli_modbus_transport_close(&t);
}
BENCHMARK(BM_RtuRead10_Ours)->UseRealTime();

void BM_RtuRead10_Libmodbus(benchmark::State& state) {
    // 'N', 8, 1 is no parity, 8 data bits and 1 stop bit, at the same 115200 baud as the server.
    modbus_t* ctx = modbus_new_rtu(rtu_line().c_str(), 115200, 'N', 8, 1);
    if (!ctx || modbus_connect(ctx) != 0) {
        state.SkipWithError("libmodbus connect failed");
        if (ctx) modbus_free(ctx);
        return;
    }
    modbus_set_slave(ctx, 1);
    uint16_t regs[10];
    int64_t start = zm::platform::monotonic_us();
    for (auto _ : state) {
        if (modbus_read_registers(ctx, 0, 10, regs) != 10) {
            state.SkipWithError("read failed");
            break;
        }
    }
    record(state, "rtu_libmodbus", start);
    modbus_close(ctx);
    modbus_free(ctx);
}
BENCHMARK(BM_RtuRead10_Libmodbus)->UseRealTime();

// Builds a holding-register resource named "r" of the given value type, register count and word
// swap. Every resource gets bit -1 and scale 1.
ZMCLI_ModbusResource decode_resource(const char* type, uint16_t count, int word_swap) {
    ZMCLI_ModbusResource r{};
    std::snprintf(r.name, sizeof r.name, "r");
    std::snprintf(r.value_type, sizeof r.value_type, "%s", type);
    r.table = ZMCLI_MODBUS_TABLE_HOLDING_REGISTERS;
    r.register_count = count;
    r.bit = -1;
    r.scale = 1;
    r.word_swap = word_swap;
    return r;
}

// The same mix as the pymodbus side: Int16, Uint32 (word swap), Float32, Int64.
void BM_CodecDecode(benchmark::State& state) {
    // Register counts follow each type's width: 1 for 16-bit, 2 for 32-bit and 4 for 64-bit.
    const ZMCLI_ModbusResource res[4] = {decode_resource("Int16", 1, 0), decode_resource("Uint32", 2, 1),
                                         decode_resource("Float32", 2, 0), decode_resource("Int64", 4, 0)};
    // Row i belongs to res[i]. Rows shorter than four are zero-padded, and the decoder reads only
    // register_count words of each.
    const uint16_t regs[4][4] = {{0xFFFF}, {1, 2}, {0x4049, 0x0FDB}, {0x8000, 0, 0, 5}};
    ZMCLI_ModbusValue v;
    int64_t start = zm::platform::monotonic_us();
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            // The return value is ignored. DoNotOptimize on the first raw-text byte keeps the
            // compiler from dropping the decode.
            zmcli_modbus_decode_value(&res[i], nullptr, regs[i], &v, nullptr, 0);
            benchmark::DoNotOptimize(v.raw_text[0]);
        }
    }
    // Four values are decoded per iteration. This benchmark keeps CPU time because nothing here
    // waits on I/O.
    state.SetItemsProcessed(state.iterations() * 4);
    double seconds = static_cast<double>(zm::platform::monotonic_us() - start) / 1e6;
    // The figure is in values, not iterations, which is why record is not used. For example, 1000
    // iterations in 0.01 s give 400000 values per second.
    if (seconds > 0) g_rate["decode_ours"] = static_cast<double>(state.iterations()) * 4 / seconds;
}
BENCHMARK(BM_CodecDecode);

// Written once: 16 labels, 256 resources at startingAddress i*4 and 128 commands of 4 operations
// each, with the first two operations of each command carrying mappings. op % 256 cycles through
// the 512 operations, so every resource is referenced twice; command-64's first operation is
// resource-0 again.
std::string maximal_profile_path() {
    static std::string path = [] {
        std::string y = "name: Max\nlabels: [";
        for (int i = 0; i < 16; ++i) y += (i ? ",l" : "l") + std::to_string(i);
        y += "]\ndeviceResources:\n";
        for (int i = 0; i < 256; ++i)
            y += "  - name: resource-" + std::to_string(i) +
                 "\n    description: \"a resource of the maximal profile\"\n"
                 "    attributes: { primaryTable: HOLDING_REGISTERS, startingAddress: " +
                 std::to_string(i * 4) +
                 ", rawType: Int32, isByteSwap: false, isWordSwap: true }\n"
                 "    properties: { valueType: Float64, readWrite: RW, scale: 0.5, offset: -3, minimum: -100, "
                 "maximum: 1e6, units: V, defaultValue: '0' }\n";
        y += "deviceCommands:\n";
        int op = 0;
        for (int c = 0; c < 128; ++c) {
            y += "  - name: command-" + std::to_string(c) + "\n    readWrite: RW\n    resourceOperations:\n";
            for (int k = 0; k < 4; ++k, ++op) {
                y += "      - deviceResource: resource-" + std::to_string(op % 256) + "\n";
                if (k < 2) y += "        mappings: { \"0\": \"off\", \"1\": \"on\" }\n";
            }
        }
        std::string p = temp_dir() + "/maximal.yaml";
        // The temporary stream is flushed and closed at the end of this statement. main hands the
        // same file to the YAML peer, so both sides parse identical text.
        std::ofstream(p) << y;
        return p;
    }();
    return path;
}

void BM_EdgexLoadMaximal(benchmark::State& state) {
    // One profile object is reused, and each load writes into it again.
    std::unique_ptr<ZMCLI_ModbusProfile> p(new ZMCLI_ModbusProfile);
    const std::string path = maximal_profile_path();
    char err[256];
    int64_t start = zm::platform::monotonic_us();
    for (auto _ : state) {
        if (zmcli_modbus_edgex_load(path.c_str(), p.get(), err, sizeof err) != 0) {
            state.SkipWithError(err);
            break;
        }
    }
    record(state, "edgex_ours", start);
}
BENCHMARK(BM_EdgexLoadMaximal)->UseRealTime();

// The ratio is ours over theirs, so a value above 1 means ours is faster. Any peer figure of 0 or
// below, from a failed Python run or a benchmark that did not run, prints as n/a with no ratio.
void print_row(const char* figure, const char* unit, double ours, const char* peer, double theirs) {
    if (theirs > 0)
        std::printf("%-52s %12.0f %-5s %-26s %12.0f %5.2f\n", figure, ours, unit, peer, theirs, ours / theirs);
    else
        std::printf("%-52s %12.0f %-5s %-26s %12s %5s\n", figure, ours, unit, peer, "n/a", "-");
}

} // namespace

// The Python peers run only after every C++ benchmark has finished, so they never compete with
// those measurements for the machine.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Reuses the already running TCP server, and skips pymodbus when no port was obtained.
    double py_tcp = tcp_server_port() ? run_python({"tcp-client", std::to_string(tcp_server_port()), "3"}) : -1;
    double py_decode = run_python({"decode", "400000"});
    double py_yaml = run_python({"yaml", maximal_profile_path(), "20"});
    // One RTU transaction per silence plus turnaround. For example, a turnaround of 2250 us gives
    // 1e6 / 4000 = 250 tx/s. With no measured turnaround the ceiling is 0, which prints as n/a.
    const double ceiling = g_turnaround_us > 0 ? 1e6 / (1750.0 + g_turnaround_us) : 0;

    std::printf("\n%-52s %18s %-26s %12s %5s\n", "figure", "ours", "peer", "peer", "ratio");
    print_row("TCP read 10 holding registers (tx/s)", "", g_rate["tcp_ours"], "libmodbus client",
              g_rate["tcp_libmodbus"]);
    print_row("TCP read 10 holding registers (tx/s)", "", g_rate["tcp_ours"], "pymodbus client", py_tcp);
    print_row("RTU 115200 pty read 10 registers (tx/s)", "", g_rate["rtu_ours"], "ceiling 1750us+turnaround", ceiling);
    print_row("RTU 115200 pty read 10 registers (tx/s)", "", g_rate["rtu_ours"], "libmodbus RTU client",
              g_rate["rtu_libmodbus"]);
    // The turnaround is printed in microseconds, below the two RTU rows.
    std::printf("%-52s %12.0f us\n", "  peer turnaround (request out -> answer in)", g_turnaround_us);
    print_row("decode with raw text (values/s)", "", g_rate["decode_ours"], "pymodbus payload decoder", py_decode);
    print_row("load maximal EdgeX profile (loads/s)", "", g_rate["edgex_ours"], "python3-yaml CSafeLoader", py_yaml);
    // Removes the temporary directory with everything in it: the port file, the pty links, the
    // YAML profile and py.out. The helper processes are stopped later, by the Child destructors.
    pid_t rm = zm::platform::spawn_process("/bin/rm", {"rm", "-rf", "--", temp_dir()});
    int code;
    if (rm > 0) zm::platform::wait_process(rm, 10000, &code);
    return 0;
}
