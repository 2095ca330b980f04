// Bench-only preload for zmcli: standalone UDS commands open their channel at
// 500 kbit/s (they take no bit-rate option). With this library preloaded,
// every channel open takes the nominal rate ZM_BENCH_NBITRATE (kbit/s)
// instead, so the same command runs on a faster bus of the simulator. Never
// part of the product.
#include "platform/dynlib.h"
#include "zmapi/zmapi.h"

#include <cstdio>
#include <cstdlib>

namespace {

using OpenEx = ZM_StatusTypeDef (*)(ZM_ChannelHandle*, const ZM_ChannelInfoTypeDef*, uint16_t,
                                    ZM_TerminalResistorTypeDef, const ZM_BitrateTypeDef*, const ZM_RxFilterTypeDef*,
                                    int32_t);

// The library's own entry: its file is where ZM_Close lives.
OpenEx real_open() {
    static zm::platform::DynamicLibrary lib;
    static OpenEx fn = [] {
        const std::string path = zm::platform::module_path_of(reinterpret_cast<const void*>(&ZM_Close));
        if (path.empty() || !lib.open(path)) return OpenEx{};
        return reinterpret_cast<OpenEx>(lib.symbol("ZM_OpenEx"));
    }();
    return fn;
}

} // namespace

extern "C" ZM_API ZM_StatusTypeDef ZM_OpenEx(ZM_ChannelHandle* handle, const ZM_ChannelInfoTypeDef* info,
                                             uint16_t mode, ZM_TerminalResistorTypeDef termination,
                                             const ZM_BitrateTypeDef* bitrate, const ZM_RxFilterTypeDef* filters,
                                             int32_t nfilters) {
    const OpenEx open = real_open();
    if (open == nullptr) {
        std::fprintf(stderr, "bitrate shim: the library's ZM_OpenEx was not found\n");
        return ZM_ERROR_UNKNOWN;
    }
    const char* text = std::getenv("ZM_BENCH_NBITRATE");
    if (text == nullptr || bitrate == nullptr) return open(handle, info, mode, termination, bitrate, filters, nfilters);
    ZM_BitrateTypeDef rate = *bitrate;
    rate.nbitrate = static_cast<uint16_t>(std::atoi(text));
    return open(handle, info, mode, termination, &rate, filters, nfilters);
}
