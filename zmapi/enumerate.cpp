// Library lifecycle, the open-device list and enumeration with naming.
#include "zmapi/device.h"
#include "zmapi/trace.h"

#include <libusb.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace zm {

namespace {

// Model-name format of each family; the one integer is the channel count.
constexpr const char* kFamilyFormat[16] = {
    "ZM-USB%d",      "ZM-LIN%d",       "ZM-GW%d",     "ZM-GW%d-E",   "ZM-GW%d-X",  "ZM-CANFD%d-Mini",
    "ZM-CANFD%d",    "ZM-IO%d",        "ZM-CANFD%d-Pro", "ZM-BOX%d", "ZM-AIO%d",   "ZM-MODBUS%d",
    "ZM-CAN%d",      "ZM-DIO%d",       "ZM-CANFD%d-PTP", "ZM-CANFD%d-HS",
};

// Default capability bits for each family, indexed like kFamilyFormat by the top nibble of the
// product ID. For family 0, build_channel_entries replaces the entry with a per-channel value read
// from an open device, or with CAN|CANFD when that read fails.
constexpr uint16_t kFamilyCaps[16] = {0x0337, 0x0001, 0, 0, 0, 0x0006, 0x0006, 0, 0x0006, 0, 0x0100, 0x0010,
                                      0x0002, 0x0200, 0x0006, 0x0006};

// Only sub-family 1 gets a suffix: "-S" for a single channel, and "-R" for eight channels of kind
// 2. Every other combination, and every other sub-family, gets none.
const char* family15_suffix(unsigned sub, unsigned n, unsigned kind) {
    if (sub != 1) return "";
    if (n == 1) return "-S";
    if (n == 8 && kind == 2) return "-R";
    return "";
}

// Gives a Roman-numeral suffix for 2, 4, 6 and 8 channels, so a four-channel unit becomes
// "ZM-USB-IV". Any other count, one included, leaves the model as plain "ZM-USB".
const char* usb_suffix(unsigned n) {
    switch (n) {
    case 2: return "-II";
    case 4: return "-IV";
    case 6: return "-VI";
    case 8: return "-VIII";
    default: return "";
    }
}

// Receives twice the per-port channel count, so ports of four channels give "-8" and ports of six
// give "-12". Other counts give no suffix.
const char* pcie_suffix(unsigned n2) {
    switch (n2) {
    case 8: return "-8";
    case 12: return "-12";
    default: return "";
    }
}

// Bits are checked in a fixed order and the first match wins, so a word with both CAN and LIN
// still reads "CAN". Returns nullptr when no listed bit is set, and the caller then appends no
// label.
const char* bus_label(uint16_t cap) {
    if ((cap & (ZM_CAP_CAN | ZM_CAP_CANFD)) == (ZM_CAP_CAN | ZM_CAP_CANFD)) return "CANFD";
    if (cap & ZM_CAP_CAN) return "CAN";
    if (cap & ZM_CAP_LIN) return "LIN";
    if (cap & ZM_CAP_ETH) return "ETH";
    if (cap & ZM_CAP_MODBUS) return "MODBUS";
    if (cap & ZM_CAP_AIO) return "AIO";
    if (cap & ZM_CAP_DIO) return "DIO";
    return nullptr;
}

// Sends a vendor, device-to-host control request with a one-second timeout and returns the byte
// count or a negative libusb error. All threads share one recursive lock for control transfers, so
// code that already holds it may call in again.
int vendor_in(libusb_device_handle* h, uint8_t code, uint16_t value, uint16_t index, void* data, uint16_t len) {
    std::lock_guard<std::recursive_mutex> lock(g().control_lock);
    return libusb_control_transfer(h, 0xC0, code, value, index, static_cast<unsigned char*>(data), len, 1000);
}

NamingInput naming_for(const ZM_DeviceInfo& id, libusb_device_handle* h, libusb_device* usbdev) {
    NamingInput in;
    in.id = id;
    if (h != nullptr) {
        // The lambda keeps the raw handle, so the NamingInput must not be used after that handle
        // closes. A reply shorter than four bytes, a negative error included, is a failure, and
        // only the low 16 bits of the word are kept as the capability.
        in.query_cap = [h, pid = id.pid](int i, uint16_t* cap) {
            uint32_t word = 0;
            int rc = vendor_in(h, 0xF4, 0xC1, static_cast<uint16_t>(i), &word, 4);
            if (rc < 4) {
                trace(kTraceError, "Failed to query dynamic cap from VTN(pid=%04x) device, code=%d\n", pid, rc);
                return false;
            }
            *cap = static_cast<uint16_t>(word & 0xFFFF);
            return true;
        };
    }
    if (usbdev != nullptr) {
        // The device counts as sitting on a PCIe card when its parent hub hangs directly off the
        // root and carries one specific vendor and product ID. Its port number on that hub is then
        // recorded for naming.
        libusb_device* parent = libusb_get_parent(usbdev);
        libusb_device_descriptor pd{};
        if (parent != nullptr && libusb_get_parent(parent) == nullptr &&
            libusb_get_device_descriptor(parent, &pd) == 0 && pd.idVendor == 0x1912 && pd.idProduct == 0x0014) {
            in.pcie = true;
            in.hub_port = libusb_get_port_number(usbdev);
        }
    }
    return in;
}

} // namespace

// Cuts the serial at its first unprintable byte or space and zeroes everything after it, so "AB12
// xyz" becomes "AB12" padded with zeros. Sixteen printable bytes are left with no terminator,
// which is why names print the serial with %.16s.
void clean_serial(char sn[16]) {
    for (int i = 0; i < 16; ++i) {
        const unsigned char c = static_cast<unsigned char>(sn[i]);
        if (!std::isprint(c) || c == ' ') {
            std::memset(sn + i, 0, 16 - i);
            return;
        }
    }
}

// Splits the product ID into nibbles: kind (low), an index into ZM_DLC_LENGTHS for the channel
// count, sub-family, and family (top). Writes one entry per channel, stopping at cap, and returns
// how many it wrote; a cap of zero or less writes nothing.
int build_channel_entries(const NamingInput& in, ZM_ChannelInfoTypeDef* out, int cap) {
    const uint16_t pid = in.id.pid;
    const unsigned kind = pid & 0xF, n = ZM_DLC_LENGTHS[(pid >> 4) & 0xF], sub = (pid >> 8) & 0xF,
                   family = pid >> 12;
    // A kind outside 1 to 3, or a zero channel count, yields no entries.
    if (kind < 1 || kind > 3 || n == 0) return 0;
    const char* model_suffix = family == 15 ? family15_suffix(sub, n, kind) : "";
    char model[48];
    // family is at most 15 because the ID is 16 bits wide, so it always indexes within the
    // 16-entry table.
    std::snprintf(model, sizeof model, kFamilyFormat[family], static_cast<int>(n));
    int written = 0;
    for (unsigned i = 0; i < n && written < cap; ++i) {
        ZM_ChannelInfoTypeDef& e = out[written];
        std::memset(&e, 0, sizeof e);
        e.version = in.id.version;
        std::memcpy(e.uid, in.id.uid, sizeof e.uid);
        std::memcpy(e.sn, in.id.sn, sizeof e.sn);
        e.vid = in.id.vid;
        e.pid = pid;
        e.port = static_cast<uint16_t>(i);
        e.cap = kFamilyCaps[family];
        const char* label = nullptr;
        char model_i[48];
        std::snprintf(model_i, sizeof model_i, "%s", model);
        unsigned display = i + 1;
        // In family 0 with an open handle, each channel is queried. On success the queried bits
        // give the capability, a bus label and the Roman-numeral model. On failure no label is
        // set.
        if (family == 0 && in.query_cap) {
            uint16_t c = 0;
            if (in.query_cap(static_cast<int>(i), &c)) {
                e.cap = c;
                label = bus_label(c);
                std::snprintf(model_i, sizeof model_i, "ZM-USB%s", usb_suffix(n));
            } else {
                e.cap = ZM_CAP_CAN | ZM_CAP_CANFD;
            }
            // On a PCIe card, ports 5 and up number their channels continuously. With n = 4 and
            // hub_port 6, channel i = 0 shows as (6 - 5) * 4 + 0 + 1 = CH5, under model
            // "ZM-PCIE-8".
            if (in.pcie && n > 3 && in.hub_port > 4) {
                std::snprintf(model_i, sizeof model_i, "ZM-PCIE%s", pcie_suffix(2 * n));
                display = (in.hub_port - 5) * n + i + 1;
            }
        }
        char name[160];
        // Names look like "ZM-USB-II(AB12) CH2 <CANFD>": model, family-15 suffix and serial, then
        // the channel number and label added below.
        int len = std::snprintf(name, sizeof name, "%s%s(%.16s)", model_i, model_suffix, in.id.sn);
        // A single channel gets no CH number, only its label if one was found. With several
        // channels the number always appears, and a label only in family 0, the one place a label
        // is set.
        if (n == 1) {
            if (label) len += std::snprintf(name + len, sizeof name - len, " <%s>", label);
        } else {
            len += std::snprintf(name + len, sizeof name - len, " CH%u", display);
            if (family == 0 && label) std::snprintf(name + len, sizeof name - len, " <%s>", label);
        }
        // Text beyond the field is cut.
        std::memcpy(e.name, name, sizeof e.name - 1);
        e.name[sizeof e.name - 1] = '\0';
        ++written;
    }
    return written;
}

} // namespace zm

using namespace zm;

namespace {

// Swaps the list out under the lock so that slot teardown and device close run without holding it;
// the global list is empty afterwards. A slot is torn down if it still carries the channel magic
// or is marked opened.
void close_all_devices() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::recursive_mutex> lock(g().device_list_lock);
        devices.swap(g().devices);
    }
    for (auto& dev : devices) {
        for (auto& slot : dev->slots)
            if (slot.magic.load() == ZM_CHANNEL_MAGIC || slot.opened.load()) teardown_slot(&slot);
        close_device(dev.get());
    }
}

// Marks where an open device's entries sit in the caller's array (count entries from index start),
// so a later rediscovery can rewrite them in place.
struct OpenPlace {
    std::shared_ptr<Device> dev;
    int start;
    int count;
};

} // namespace

extern "C" {

// Fails on a second call without ZM_UnInit. A libusb failure is not fatal: g().usb stays null and
// enumeration skips the bus scan. initialized is published last, after the context is stored.
ZM_API ZM_StatusTypeDef ZM_Init(void) {
    if (g().initialized.load()) return ZM_ERROR_ILLOPERATION;
    libusb_context* ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0) {
        // No USB subsystem (containers): remote and virtual channels still work.
        trace(kTraceError, "failed to initialize libusb, code=%d, msg=%s.\n", rc, libusb_error_name(rc));
        ctx = nullptr;
    }
    close_all_devices();
    g().usb = ctx;
    g().initialized.store(true, std::memory_order_release);
    return ZM_ERROR_OK;
}

// Sessions and devices are closed before initialized is cleared and the handle table emptied. The
// libusb context is released last, after every device is closed.
ZM_API ZM_StatusTypeDef ZM_UnInit(void) {
    if (!g().initialized.load()) return ZM_ERROR_INITIALIZE;
    release_all_sessions();
    close_all_devices();
    g().initialized.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(g().handle_lock);
        g().handles.clear();
    }
    if (g().usb != nullptr) {
        libusb_exit(g().usb);
        g().usb = nullptr;
    }
    return ZM_ERROR_OK;
}

// On entry *count is the array capacity; on return it is the number of entries written. Entries
// are written in this order: open USB devices, unopened devices found on the bus, then up to two
// virtual channels. A capacity of 0 returns 0, not the number available.
ZM_API ZM_StatusTypeDef ZM_Enumerate(ZM_ChannelInfoTypeDef* infos, int32_t* count) {
    if (!g().initialized.load()) return ZM_ERROR_INITIALIZE;
    if (count == nullptr || *count < 0 || (*count > 0 && infos == nullptr)) return ZM_ERROR_ILLPARAMVAL;
    const int cap = *count;
    int n = 0;
    std::vector<OpenPlace> places;
    {
        std::lock_guard<std::recursive_mutex> lock(g().device_list_lock);
        for (auto& dev : g().devices) {
            if (dev->transport != Transport::Usb) continue;  // listed through its own entries
            // Without a handle, the naming step gets no capability query and no PCIe check.
            libusb_device* usbdev = dev->id.usb ? libusb_get_device(dev->id.usb) : nullptr;
            NamingInput in = naming_for(dev->id, dev->id.usb, usbdev);
            const int start = n;
            // Each call writes at most cap - n entries, so n never passes cap. A place is recorded
            // even when nothing fitted.
            n += build_channel_entries(in, infos + n, cap - n);
            places.push_back({dev, start, n - start});
        }
    }
    libusb_context* ctx = g().usb;
    libusb_device** list = nullptr;
    // Without a libusb context, total is -1, so the scan loop and the list free are both skipped.
    const ssize_t total = ctx ? libusb_get_device_list(ctx, &list) : -1;
    for (ssize_t i = 0; i < total; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != ZM_VENDOR_ID) continue;
        // A device this process holds open is already listed, with its record.
        bool held = false;
        const uint8_t bus = libusb_get_bus_number(list[i]), address = libusb_get_device_address(list[i]);
        // A device counts as held if it is the same libusb_device, or has the same bus and a
        // nonzero address.
        for (auto& p : places) {
            if (p.dev->id.usb == nullptr) continue;
            if (libusb_get_device(p.dev->id.usb) == list[i] ||
                (address != 0 && p.dev->bus == bus && p.dev->address == address))
                held = true;
        }
        if (held) continue;
        libusb_device_handle* h = nullptr;
        int rc = libusb_open(list[i], &h);
        if (rc != 0) {
            trace(kTraceError, "Failed to open [VID:%04x PID:%04x], code=%d, msg=%s.\n", desc.idVendor,
                  desc.idProduct, rc, libusb_error_name(rc));
            continue;
        }
        ZM_DeviceInfo id{};
        char sn[16] = {};
        uint32_t version = 0;
        unsigned char serial[14] = {};
        // Reads the serial number, version and serial string descriptor; any failure closes the
        // device and skips it. The descriptor is read with a limit of 13 into a 14-byte zeroed
        // buffer.
        int rsn = vendor_in(h, 0xF3, 0, 0, sn, sizeof sn);
        int rver = vendor_in(h, 0xF1, 0, 0, &version, sizeof version);
        int ruid = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, serial, 13);
        if (rsn < 0 || rver < 0 || ruid < 0) {
            trace(kTraceError, "Failed to read device info: SN=%d(%s), VER=%d(%s), UID=%d(%s).\n", rsn,
                  libusb_error_name(rsn), rver, libusb_error_name(rver), ruid, libusb_error_name(ruid));
            libusb_close(h);
            continue;
        }
        clean_serial(sn);
        id.version = version;
        std::memcpy(id.sn, sn, sizeof id.sn);
        // Copies only as many bytes as the descriptor returned, capped at the uid field size; the
        // rest stays zero.
        std::memcpy(id.uid, serial, std::min<size_t>(static_cast<size_t>(ruid), sizeof id.uid));
        id.vid = desc.idVendor;
        id.pid = desc.idProduct;
        id.usb = h;
        NamingInput in = naming_for(id, h, list[i]);
        OpenPlace* again = nullptr;
        // A uid match here is an open-device entry that the held check did not catch. If several
        // match, the last one wins.
        for (auto& p : places)
            if (std::memcmp(p.dev->id.uid, id.uid, sizeof id.uid) == 0) again = &p;
        if (again != nullptr) {
            // Seen again under another address: refresh its entries in place;
            // the open record stays in the list for the handles that use it.
            trace(kTraceVerbose, "Opened yet re-discovered by libusb.\n");
            // Rewrites exactly that device's existing entries, so n and the entries after them
            // stay put.
            build_channel_entries(in, infos + again->start, again->count);
        } else {
            n += build_channel_entries(in, infos + n, cap - n);
        }
        trace(kTraceVerbose, "Close device.\n");
        // The handle is closed once naming is done. The query_cap lambda that captured it goes out
        // of scope with in at the end of this iteration.
        libusb_close(h);
    }
    if (total >= 0) libusb_free_device_list(list, 1);
    // Virtual channels come last and only while room remains, so a nearly full array gets one or
    // none.
    for (int v = 0; v < 2 && n < cap; ++v, ++n) {
        ZM_ChannelInfoTypeDef& e = infos[n];
        std::memset(&e, 0, sizeof e);
        std::snprintf(e.name, sizeof e.name, "Virtual Channel %d", v + 1);
        e.port = static_cast<uint16_t>(v);
        e.cap = 0x4007;
        e.ipv4 = 0x0100007Fu;  // 127.0.0.1 in network byte order
    }
    *count = n;
    return ZM_ERROR_OK;
}

// Enumerates into a local 32-entry array, so only the first 32 entries are filtered. An entry is
// kept if its capability shares any bit with capmask, up to *count entries. A zero count is
// rejected, and if enumeration fails *count becomes 0 and that status is returned.
ZM_API ZM_StatusTypeDef ZM_EnumerateByCap(ZM_ChannelInfoTypeDef* infos, int32_t* count, uint16_t capmask) {
    if (infos == nullptr || count == nullptr || *count <= 0) return ZM_ERROR_ILLPARAMVAL;
    ZM_ChannelInfoTypeDef all[32];
    int32_t n = 32;
    ZM_StatusTypeDef st = ZM_Enumerate(all, &n);
    if (st != ZM_ERROR_OK) n = 0;
    int32_t copied = 0;
    for (int32_t i = 0; i < n && copied < *count; ++i)
        if (all[i].cap & capmask) infos[copied++] = all[i];
    *count = copied;
    return st;
}

// The handle is checked before info, so a bad handle reports acquire's status even when info is
// null.
ZM_API ZM_StatusTypeDef ZM_GetChannelInfo(ZM_ChannelHandle handle, ZM_ChannelInfoTypeDef* info) {
    ZM_StatusTypeDef st;
    ChannelRef ref = acquire(handle, "ZM_GetChannelInfo", &st);
    if (!ref) return st;
    if (info == nullptr) return ZM_ERROR_ILLPARAMVAL;
    *info = ref.ch->info;
    return ZM_ERROR_OK;
}

// Returns the channel handle unchanged as the device handle.
ZM_API ZM_StatusTypeDef ZM_GetDevice(ZM_ChannelHandle handle, ZM_DeviceHandle* device) {
    if (device == nullptr) return ZM_ERROR_ILLPARAMVAL;
    *device = handle;
    return ZM_ERROR_OK;
}

// index counts entries in ZM_Enumerate order, virtual channels included, over at most 256 entries.
// The entry is opened with fixed arguments, and a partly opened handle is closed on failure.
ZM_API ZM_ChannelHandle ZM_OpenCan(int32_t index) {
    if (!g().initialized.load()) return nullptr;
    auto infos = std::make_unique<ZM_ChannelInfoTypeDef[]>(256);
    int32_t n = 256;
    if (ZM_Enumerate(infos.get(), &n) != ZM_ERROR_OK) return nullptr;
    if (index < 0 || index >= n || infos[index].name[0] == '\0') return nullptr;
    ZM_ChannelHandle h = nullptr;
    ZM_StatusTypeDef st = ZM_OpenEx(&h, &infos[index], 0, 0xFFFF, nullptr, nullptr, 0);
    if (st != ZM_ERROR_OK) {
        if (h != nullptr) ZM_Close(h);
        return nullptr;
    }
    return h;
}

} // extern "C"
