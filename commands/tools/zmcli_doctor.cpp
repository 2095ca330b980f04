// doctor: versions, the loaded library, the OS, the channels found and,
// with --channel, a listen-only probe of one channel and its state.
#include "commands/tools/zmcli_doctor.h"

#include "commands/bus/zmcli_selector.h"
#include "base/version.h"
#include "base/zmcli.h"
#include "platform/dynlib.h"
#include "zmapi/zmapi.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/utsname.h>

namespace {

// The probe only listens: on a live bus at another rate a normal-mode node
// would destroy every frame with error frames.
constexpr uint16_t kProbeMode = ZM_CAN_MODE_LISTEN_ONLY;
// Rates for the listen-only CAN probe, printed with kbit/s units: 500 for the nominal phase and
// 2000 for the data phase.
constexpr uint16_t kProbeNominal = 500, kProbeData = 2000;
// Bit rate in bit/s given to a channel that is probed as LIN in listen-only mode.
constexpr uint16_t kProbeLinBitrate = 19200;
// libusb's LIBUSB_ERROR_ACCESS. A libusb_open that returns it counts the analyzer as present on
// USB but not openable for lack of permission.
constexpr int kLibusbErrorAccess = -3;

// printf-style formatting into a std::string; the attribute lets the compiler check the arguments
// against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Builds the text with zmcli_vformat_alloc and frees its buffer afterwards. When that call returns
// null, the result is an empty string rather than an error.
std::string fmt(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    char* t = zmcli_vformat_alloc(f, ap);
    va_end(ap);
    std::string s = t != nullptr ? t : "";
    std::free(t);
    return s;
}

std::string version_text(uint32_t v) {
    return fmt("0x%08X (%u.%u.%u.%u)", v, v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// The library's error text followed by the numeric status. The buffer is zeroed first, so a call
// that writes nothing leaves an empty text.
std::string status_text(ZM_StatusTypeDef st) {
    char buf[128] = {};
    ZM_GetErrorText(st, buf, sizeof buf);
    return fmt("%s (0x%08X)", buf, st);
}

// Kernel name, release and machine from uname, separated by blanks; a failing uname yields just
// "Linux".
std::string os_text() {
    struct utsname u;
    if (::uname(&u) != 0) return "Linux";
    return fmt("%s %s %s", u.sysname, u.release, u.machine);
}

// Two uppercase hex digits per byte with no separators: the bytes {0x0A, 0xFF} give "0AFF".
std::string hex(const uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += fmt("%02X", p[i]);
    return s;
}

// One line per device query, each with the call's status.
// What a LIN port can tell about itself; the CAN queries do not apply.
std::string lin_state(ZM_ChannelHandle h) {
    // For LIN, only the error counters of the status query are shown; the other status fields and
    // the CAN-only queries are left out.
    std::string out;
    ZM_CanStatusInfoTypeDef cs{};
    const ZM_StatusTypeDef st = ZM_GetCanStatus(h, &cs);
    out += fmt("  %-18s %s", "LIN status:", status_text(st).c_str());
    if (st == ZM_ERROR_OK) out += fmt("  tec=%u rec=%u", cs.tec, cs.rec);
    out += "\n";
    return out;
}

// Runs every query in turn even after one fails, so the report shows which queries the device
// answers. Values follow a status only when it is ZM_ERROR_OK and the value text is non-empty.
std::string channel_state(ZM_ChannelHandle h) {
    std::string out;
    auto line = [&](const char* what, ZM_StatusTypeDef st, const std::string& values) {
        out += fmt("  %-18s %s", what, status_text(st).c_str());
        if (st == ZM_ERROR_OK && !values.empty()) out += "  " + values;
        out += "\n";
    };
    ZM_CanModeTypeDef mode = 0;
    ZM_StatusTypeDef st = ZM_GetCanMode(h, &mode);
    line("CAN mode:", st, fmt("mode=%u", mode));
    ZM_BitrateTypeDef br{};
    st = ZM_GetBitrate(h, &br);
    line("Bit rate:", st,
         fmt("nominal=%u kbit/s data=%u kbit/s sample=%u/%u clock=%u MHz nbtr=0x%04X dbtr=0x%04X", br.nbitrate,
             br.dbitrate, br.nsamplepos, br.dsamplepos, br.clockfreq, br.nbtr, br.dbtr));
    ZM_TerminalResistorTypeDef term = 0;
    st = ZM_GetTerminalRegister(h, &term);
    line("Terminal resistor:", st, fmt("%u", term));
    // The buffers are zero-initialized, so an entry the device does not fill reads as zeros. Only
    // the first of the 8 filters, 4 tasks or 4 routes is printed.
    ZM_RxFilterTypeDef filters[8]{};
    st = ZM_GetRxFilters(h, filters, 8);
    line("Receive filters:", st, "first=" + hex(filters[0].raw, sizeof filters[0].raw));
    ZM_CanStatusInfoTypeDef cs{};
    st = ZM_GetCanStatus(h, &cs);
    line("CAN status:", st,
         fmt("busoff=%u config_fault=%u txbp=%u rxbp=%u txwarn=%u rxwarn=%u tec=%u rec=%u", cs.busoff, cs.config_fault,
             cs.txbp, cs.rxbp, cs.txwarn, cs.rxwarn, cs.tec, cs.rec));
    ZM_TxTaskTypeDef tasks[4]{};
    st = ZM_GetTxTasks(h, tasks, 4);
    // Shows 16 bytes of the first task's raw form, not the whole of it.
    line("Transmit tasks:", st, "first=" + hex(tasks[0].raw, 16));
    ZM_MessageRouteTypeDef routes[4]{};
    st = ZM_GetMsgRoutes(h, routes, 4);
    line("Routes:", st, "first=" + hex(routes[0].raw, sizeof routes[0].raw));
    ZM_LogConfigTypeDef log{};
    st = ZM_GetLogging(h, &log);
    line("Logging:", st, hex(log.raw, 16));
    ZM_ReplayConfigTypeDef replay{};
    st = ZM_GetReplay(h, &replay);
    line("Replay:", st, hex(replay.raw, 16));
    return out;
}

// Path of the libusb mapped into this process, "" when none is.
std::string loaded_libusb() {
    // Reads this process's own mapping table. Each line's path is taken from its first '/', and
    // the first mapping whose path contains the libusb-1.0 soname is returned.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t at = line.find('/');
        if (at == std::string::npos) continue;
        const std::string path = line.substr(at);
        if (path.find("/libusb-1.0.so") != std::string::npos) return path;
    }
    return {};
}

void add_json_string(std::string& out, const std::string& s) { zmcli_append_json_text(out, s.c_str()); }

} // namespace

// Opens, by its path, the libusb that is already mapped and calls it through looked-up symbols, so
// no link-time libusb dependency is needed. Without a mapped libusb, or with any of the seven
// symbols missing, it returns the all-false probe.
ZMCLI_UsbProbe zmcli_doctor_usb_probe() {
    ZMCLI_UsbProbe probe;
    const std::string path = loaded_libusb();
    zm::platform::DynamicLibrary lib;
    if (path.empty() || !lib.open(path)) return probe;
    using InitFn = int (*)(void**);
    using ExitFn = void (*)(void*);
    using ListFn = long (*)(void*, void***);
    using FreeListFn = void (*)(void**, int);
    using DescFn = int (*)(void*, void*);
    using OpenFn = int (*)(void*, void**);
    using CloseFn = void (*)(void*);
    auto init = reinterpret_cast<InitFn>(lib.symbol("libusb_init"));
    auto exit_ = reinterpret_cast<ExitFn>(lib.symbol("libusb_exit"));
    auto list = reinterpret_cast<ListFn>(lib.symbol("libusb_get_device_list"));
    auto free_list = reinterpret_cast<FreeListFn>(lib.symbol("libusb_free_device_list"));
    auto desc = reinterpret_cast<DescFn>(lib.symbol("libusb_get_device_descriptor"));
    auto open = reinterpret_cast<OpenFn>(lib.symbol("libusb_open"));
    auto close = reinterpret_cast<CloseFn>(lib.symbol("libusb_close"));
    // libusb_loaded is set only after every entry point has resolved.
    if (!init || !exit_ || !list || !free_list || !desc || !open || !close) return probe;
    probe.libusb_loaded = true;
    // Uses a context of its own, released with libusb_exit at the end. An init failure is reported
    // as having no USB subsystem, and counting stops there.
    void* ctx = nullptr;
    if (init(&ctx) != 0) {
        probe.init_failed = true;
        return probe;
    }
    void** devices = nullptr;
    // On error the list call returns a negative count, which skips both the loop and the free
    // below.
    const long n = list(ctx, &devices);
    for (long i = 0; i < n; ++i) {
        // struct libusb_device_descriptor: idVendor at offset 8.
        uint8_t d[18] = {};
        // A device whose descriptor cannot be read is skipped and not counted.
        if (desc(devices[i], d) != 0) continue;
        // idVendor is little-endian: bytes 0x34 at offset 8 and 0x12 at offset 9 give 0x1234.
        const uint16_t vendor = static_cast<uint16_t>(d[8] | d[9] << 8);
        if (vendor != ZM_VENDOR_ID) continue;
        ++probe.analyzers;
        void* h = nullptr;
        // The open only tests access, and a handle that opens is closed at once. Failures other
        // than the access error are neither counted nor reported.
        const int rc = open(devices[i], &h);
        if (rc == 0) close(h);
        else if (rc == kLibusbErrorAccess) ++probe.access_denied;
    }
    // The argument 1 asks libusb to unreference each device while the list is freed.
    if (n >= 0) free_list(devices, 1);
    exit_(ctx);
    return probe;
}

int zmcli_doctor(int argc, char** argv) {
    // zmcli_get_option returns null when --channel is absent. That skips the probe and leaves
    // channel_ok out of the result.
    const char* requested = zmcli_get_option(argc, argv, "channel");
    const uint32_t runtime = ZM_GetVersion();
    const uint32_t header = ZM_LIBRARY_VERSION;
    // If the library loaded at run time differs from the header this program was built against,
    // the whole check fails.
    const bool versions_match = runtime == header;
    // Locates the shared object that holds ZM_GetVersion; when no path is found, the default
    // library name is shown instead.
    std::string runtime_path = zm::platform::module_path_of(reinterpret_cast<const void*>(&ZM_GetVersion));
    if (runtime_path.empty()) runtime_path = "libzmapi.so";
    const std::string compiler = fmt("gcc-%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);

    // At most 32 channels are listed. If enumeration fails, count is forced to 0 so that no
    // uninitialized entry is read.
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    const bool enum_ok = zmcli_enumerate32(entries, &count) == ZM_ERROR_OK;
    if (!enum_ok) count = 0;
    int real = 0, virt = 0;
    for (int i = 0; i < count; ++i) {
        // A channel counts as real when it has a serial text or a vendor id, and as virtual
        // otherwise.
        if (entries[i].sn[0] != '\0' || entries[i].vid != 0) ++real;
        else ++virt;
    }

    std::vector<std::string> hints;
    // USB hints are gathered whatever the enumeration result, so a failed enumeration can still
    // come with its likely cause.
    const ZMCLI_UsbProbe usb = zmcli_doctor_usb_probe();
    if (usb.init_failed)
        hints.push_back("libusb cannot start: this system has no USB subsystem (a container without USB?). "
                        "Run on the host or pass /dev/bus/usb into the container.");
    if (usb.access_denied > 0)
        hints.push_back(fmt("%d analyzer(s) visible on USB but not openable (permission denied): install the udev rule "
                            "from the README (vendor 0810, group plugdev), add your user to that group and replug.",
                            usb.access_denied));

    bool channel_ok = false;
    std::string section;
    if (requested != nullptr) {
        ZMCLI_ChannelSpec spec{};
        // info stays null when the spec does not parse, when enumeration failed, or when
        // zmcli_resolve_channel finds no match. All three cases are reported as not found.
        const ZM_ChannelInfoTypeDef* info =
            zmcli_parse_channel_spec(requested, &spec) == 0 && enum_ok ? zmcli_resolve_channel(entries, count, &spec)
                                                                      : nullptr;
        // A channel is probed as LIN only when it has the LIN capability and lacks CAN; a channel
        // with both is probed as CAN.
        const bool lin = info != nullptr && (info->cap & ZM_CAP_LIN) != 0 && (info->cap & ZM_CAP_CAN) == 0;
        if (info == nullptr) {
            section = fmt("  Channel %s was not found.\n", requested);
        } else if (lin) {
            // A LIN port is probed as LIN: a monitor with the pull-up off
            // neither drives the bus nor answers a header.
            ZM_BitrateTypeDef br{};
            br.nbitrate = kProbeLinBitrate;
            ZM_ChannelHandle h = nullptr;
            // The open result is shown whether or not it succeeds. On success the handle is closed
            // again right after the state is read.
            const ZM_StatusTypeDef st = ZM_OpenEx(&h, info, ZM_LIN_MODE_LISTEN_ONLY, ZM_TERMINATION_OFF, &br, nullptr, 0);
            section = fmt("  Open (LIN listen-only, %u bit/s): %s\n", kProbeLinBitrate, status_text(st).c_str());
            if (st == ZM_ERROR_OK && h != nullptr) {
                channel_ok = true;
                if (!zmcli_format_is_json()) section += lin_state(h);
                ZM_Close(h);
            } else if (st & ZM_ERROR_HWINUSE) {
                hints.push_back(fmt("Channel %s is held by another process, such as the zmcli daemon: run the "
                                    "command through the daemon or stop it with 'zmcli daemon stop'.",
                                    requested));
            }
        } else {
            ZM_BitrateTypeDef br{};
            br.nbitrate = kProbeNominal;
            br.dbitrate = kProbeData;
            ZM_ChannelHandle h = nullptr;
            // Opened listen-only with ZM_TERMINATION_120 and the probe rates. On failure only the
            // open line and a possible daemon hint are produced.
            const ZM_StatusTypeDef st = ZM_OpenEx(&h, info, kProbeMode, ZM_TERMINATION_120, &br, nullptr, 0);
            if (st == ZM_ERROR_OK && h != nullptr) {
                channel_ok = true;
                section = fmt("  Open (listen-only, %u/%u kbit/s): %s\n", kProbeNominal, kProbeData,
                              status_text(st).c_str());
                if (!zmcli_format_is_json()) section += channel_state(h);
                ZM_Close(h);
            } else {
                section = fmt("  Open (listen-only, %u/%u kbit/s): %s\n", kProbeNominal, kProbeData,
                              status_text(st).c_str());
                if (st & ZM_ERROR_HWINUSE)
                    hints.push_back(fmt("Channel %s is held by another process, such as the zmcli daemon: run the "
                                        "command through the daemon or stop it with 'zmcli daemon stop'.",
                                        requested));
            }
        }
    }
    // Success needs matching versions, a working enumeration and, only when --channel was given,
    // an open of that channel. Hints never change the result.
    const bool ok = versions_match && enum_ok && (requested == nullptr || channel_ok);

    std::string out;
    if (zmcli_format_is_json()) {
        // The JSON is built by hand. Texts from outside go through add_json_string, while version
        // and build texts are inserted by fmt without escaping.
        out = fmt("{\"status\":\"%s\",\"zmcli_version\":\"%s\",\"build_number\":\"%s\",\"git_commit\":\"", ok ? "ok" : "error",
                  ZMCLI_VERSION, ZMCLI_BUILD_NUMBER);
        add_json_string(out, ZMCLI_GIT_COMMIT);
        out += fmt("\",\"zmapi_runtime_version\":\"0x%08X\",\"zmapi_header_version\":\"0x%08X\",\"versions_match\":%s,"
                   "\"runtime_path\":\"",
                   runtime, header, versions_match ? "true" : "false");
        add_json_string(out, runtime_path);
        out += "\",\"platform\":\"linux\",\"compiler\":\"" + compiler + "\",\"os\":\"";
        add_json_string(out, os_text());
        out += fmt("\",\"enumeration\":{\"ok\":%s,\"channels\":%d,\"real_devices\":%d,\"virtual_channels\":%d},"
                   "\"requested_channel\":",
                   enum_ok ? "true" : "false", count, real, virt);
        // requested_channel is a JSON null when --channel was not given.
        if (requested != nullptr) {
            out += "\"";
            add_json_string(out, requested);
            out += "\"";
        } else {
            out += "null";
        }
        out += fmt(",\"channel_accessible\":%s,\"hints\":[", channel_ok ? "true" : "false");
        for (std::size_t i = 0; i < hints.size(); ++i) {
            // A comma precedes each hint after the first.
            out += i ? ",\"" : "\"";
            add_json_string(out, hints[i]);
            out += "\"";
        }
        out += "]}\n";
    } else {
        // Text report. The state lines from lin_state and channel_state appear only in this
        // format.
        out = "=== zmcli doctor ===\n\n";
        out += fmt("zmcli version:    %s\nBuild number:     %s\nGit commit:       %s\n", ZMCLI_VERSION, ZMCLI_BUILD_NUMBER,
                   ZMCLI_GIT_COMMIT);
        out += "ZMAPI runtime:    " + version_text(runtime) + "\n";
        out += "ZMAPI header:     " + version_text(header) + "\n";
        if (!versions_match) out += "  *** MISMATCH: DLL runtime version != header compile-time version ***\n";
        out += "ZMAPI library:    " + runtime_path + "\n";
        out += "Operating system: " + os_text() + "\n";
        out += "Compiler:         " + compiler + "\n";
        out += std::string("Build date:       ") + __DATE__ + "\n";
        out += "\n--- Hardware ---\n";
        out += fmt("Channels found:  %d\n\n", count);
        for (int i = 0; i < count; ++i) {
            const ZM_ChannelInfoTypeDef& e = entries[i];
            char sn[33], uid[25];
            zmcli_sn_text(&e, sn);
            zmcli_uid_text(&e, uid);
            const uint32_t v = ZM_VERSION_BE(e.version);
            out += fmt("  [%d] %s\n", i, e.name);
            out += fmt("       SN: %s  UID: %s\n", sn, uid);
            out += fmt("       VID:PID: 0x%04X:0x%04X   Firmware: %u.%u.%u.%u (0x%08X)\n", e.vid, e.pid, v >> 24,
                       (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, e.version);
            out += fmt("       Port: %u   Capability: 0x%04X\n", e.port, e.cap);
        }
        out += fmt("\nReal devices: %d, Virtual: %d\n", real, virt);
        if (requested != nullptr) out += fmt("\n--- Channel state: %s ---\n", requested) + section;
        if (!hints.empty()) {
            out += "\n--- Hints ---\n";
            for (const std::string& h : hints) out += "  - " + h + "\n";
        }
        // Exactly one verdict line is printed, in order of precedence: version mismatch, then
        // failed enumeration, then any other failure such as a channel that could not be opened.
        if (!versions_match)
            out += fmt("\n*** DOCTOR RESULT: DLL/HEADER VERSION MISMATCH ***\n    DLL says 0x%08X, header says 0x%08X\n",
                       runtime, header);
        else if (!enum_ok)
            out += "\n*** DOCTOR RESULT: HARDWARE ENUMERATION FAILED ***\n";
        else if (!ok)
            out += "\n*** DOCTOR RESULT: ENVIRONMENT CHECK FAILED ***\n";
        else
            out += "\nDoctor OK: DLL and header versions match.\n";
    }
    // The report is written in one piece and flushed. The exit code 1 mirrors ok being false in
    // both formats.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
