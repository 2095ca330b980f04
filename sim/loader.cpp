// The simulated generation-3 loader and its boot volume (see loader.h).
#include "sim/loader.h"

#include "sim/model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace zm::sim {
namespace {

constexpr int64_t kPollUs = 50000;   // how often the loader looks at its volume

struct Volume {
    std::string label;
    std::string node;    // fake block device the label points at
    std::string mount;   // mount point directory
};

// Per-device loader state, kept in g_state keyed by the device's address. While active, the boot
// volumes are shown and poll keeps rescheduling itself.
struct LoaderState {
    bool active = false;
    bool old_version = false;      // fault: comes back with the firmware it had
    bool second_volume = false;    // fault: another boot volume appears with ours
    std::vector<Volume> volumes;   // ours first
    // Size and modification time in nanoseconds of the image last examined. -1 makes sure the
    // first file seen after entering the loader is always read.
    int64_t seen_size = -1;
    int64_t seen_mtime = -1;
    int rejected = 0;
    int accepted = 0;
};

// g_mounted is keyed by label, so two devices can never show the same label at once; loader_enter
// picks the free one.
std::string g_root;                       // boot-volume directory; "" = no loader
bool g_root_read = false;
std::map<const Device*, LoaderState> g_state;
std::map<std::string, Volume> g_mounted;  // by label: what the mount table shows

// The environment variable is read only on the first call. loader_control calls this before
// overwriting g_root, so a later first read cannot replace the directory the test set.
const std::string& root() {
    if (!g_root_read) {
        g_root_read = true;
        if (const char* r = std::getenv("ZMSIM_BOOT_DIR")) g_root = r;
    }
    return g_root;
}

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Mount-table text escapes blanks and backslashes as octal.
std::string escape(const std::string& s) {
    // For example, a mount point containing a space is written with \040 in its place.
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", static_cast<unsigned char>(c));
            out += b;
        } else {
            out += c;
        }
    }
    return out;
}

// Rewrites the whole table from g_mounted: a fixed root line, then one vfat line per label, with
// ids counting up from 101. It writes mountinfo.tmp and renames it over mountinfo, so a reader
// sees either the old table or the new one, never a partial one.
void write_mount_table() {
    const fs::path dir(root());
    std::ostringstream t;
    int id = 100;
    t << "21 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n";
    for (const auto& [label, v] : g_mounted) {
        ++id;
        t << id << " 21 8:" << id << " / " << escape(v.mount) << " rw,nosuid,nodev,relatime - vfat "
          << escape(v.node) << " rw\n";
    }
    const fs::path tmp = dir / "mountinfo.tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << t.str();
    }
    std::error_code ec;
    fs::rename(tmp, dir / "mountinfo", ec);
}

// Creates the empty node file and mount directory, both named devname-label, under the root. It
// then records the label in g_mounted, rewrites the table and replaces any older by-label link.
Volume present_volume(const std::string& devname, const std::string& label) {
    const fs::path dir(root());
    Volume v;
    v.label = label;
    v.node = (dir / "dev" / (devname + "-" + label)).string();
    v.mount = (dir / "volumes" / (devname + "-" + label)).string();
    std::error_code ec;
    fs::create_directories(dir / "dev", ec);
    fs::create_directories(dir / "by-label", ec);
    fs::create_directories(v.mount, ec);
    std::ofstream(v.node, std::ios::app).close();
    // Mounted first, then labelled: a host sees the volume complete.
    g_mounted[label] = v;
    write_mount_table();
    fs::remove(dir / "by-label" / label, ec);
    fs::create_symlink(v.node, dir / "by-label" / label, ec);
    return v;
}

void remove_volume(const Volume& v) {
    std::error_code ec;
    auto it = g_mounted.find(v.label);
    // The link and table line go only while the label still belongs to this volume's node, so
    // another device's volume with the same label is left alone. The directory and node file are
    // removed either way.
    if (it != g_mounted.end() && it->second.node == v.node) {
        fs::remove(fs::path(root()) / "by-label" / v.label, ec);
        g_mounted.erase(it);
        write_mount_table();
    }
    fs::remove_all(v.mount, ec);
    fs::remove(v.node, ec);
}

// Major in the top byte: 0x03010200 prints as 3.1.2.0.
std::string version_text(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
           "." + std::to_string(v & 0xFF);
}

// Runs every kPollUs while the loader is active. A change in size or modification time triggers a
// full read and check. On success the volumes go, the loader ends and reappear_at is set, so
// World::advance plugs the device back. With old_version set, the firmware is left as it was.
void poll(World& world, Device& dev) {
    LoaderState& st = g_state[&dev];
    if (!st.active) return;
    const fs::path file = fs::path(st.volumes.front().mount) / "ZMCLI_UPDATE.BIN";
    struct stat sb;
    if (::stat(file.c_str(), &sb) == 0 &&
        (sb.st_size != st.seen_size || sb.st_mtim.tv_sec * 1000000000ll + sb.st_mtim.tv_nsec != st.seen_mtime)) {
        st.seen_size = sb.st_size;
        st.seen_mtime = sb.st_mtim.tv_sec * 1000000000ll + sb.st_mtim.tv_nsec;
        std::ifstream f(file, std::ios::binary);
        std::vector<unsigned char> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        unsigned version = 0;
        const std::string reason = loader_check_image(image, &version);
        if (reason.empty()) {
            ++st.accepted;
            if (!st.old_version) dev.set_firmware(version);
            dev.add_log("event", "{\"loader\":\"accepted\",\"version\":\"" + version_text(version) + "\"}");
            for (const Volume& v : st.volumes) remove_volume(v);
            st.volumes.clear();
            st.active = false;
            const int delay = dev.config().loader_delay_ms;
            // A negative loader_delay_ms leaves reappear_at at -1, so the device stays away until
            // plugged by hand.
            dev.reappear_at = delay >= 0 ? world.now() + static_cast<int64_t>(delay) * 1000 : -1;
            return;
        }
        // A partly written file fails too; the next change is looked at again.
        ++st.rejected;
        dev.add_log("event", "{\"loader\":\"rejected\",\"reason\":\"" + reason + "\"}");
    }
    // The callback keeps references to world and dev, so both must outlive the polling.
    world.schedule(world.now() + kPollUs, [&world, &dev] { poll(world, dev); });
}

// Tries name or uid first, then a decimal id. A key such as "12x" fails the whole-string check and
// throws.
Device& find(World& world, const std::string& key) {
    if (Device* d = world.device_by_name(key)) return *d;
    char* end = nullptr;
    const long id = std::strtol(key.c_str(), &end, 10);
    if (!key.empty() && *end == '\0')
        if (Device* d = world.device(static_cast<int>(id))) return *d;
    throw std::runtime_error("no device \"" + key + "\"");
}

bool on_off(const std::string& w) {
    if (w == "on") return true;
    if (w == "off") return false;
    throw std::runtime_error("expected on or off, not \"" + w + "\"");
}

} // namespace

// Each 512-byte block must carry the fixed words at 0, 4 and 508, and the flag bits. It must also
// have the address 0x80020000 + 256 × block number, and the words at 16, 20 and 28 must be 256,
// the block number and a fixed value. Every block repeats block 0's count. The address limit
// allows at most 3584 blocks. A 3-block image needs addresses 0x80020000, 0x80020100 and
// 0x80020200, with count 3 in each block.
std::string loader_check_image(const std::vector<unsigned char>& img, unsigned* version) {
    // The size must be a nonzero multiple of 512, up to 16 MiB.
    if (img.empty() || img.size() > 0x1000000 || img.size() % 512) return "size";
    const size_t blocks = img.size() / 512;
    uint32_t count = 0;
    int markers = 0;
    for (size_t k = 0; k < blocks; ++k) {
        const unsigned char* b = img.data() + k * 512;
        const uint32_t addr = le32(b + 12);
        if (le32(b) != 0x0A324655u || le32(b + 4) != 0x9E5D5157u || le32(b + 508) != 0x0AB16F30u) return "magic";
        // Bit 0x2000 must be set and bit 0x0001 clear.
        if ((le32(b + 8) & 0x2001u) != 0x2000u) return "flags";
        if (addr != 0x80020000u + 256u * k || uint64_t(addr) + 256 > 0x80100000u) return "address";
        if (le32(b + 16) != 256 || le32(b + 20) != k || le32(b + 28) != 0x0A4D5048u) return "block header";
        if (k == 0) count = le32(b + 24);
        if (count == 0 || le32(b + 24) != count) return "block count";
        // Scans the 225 offsets from 32 to 256 of each block for a marker: byte 3, three free
        // bytes, twelve 0xFF bytes and sixteen zero bytes. p[0..3] then form the version, so its
        // major is always 3. Only the first marker sets *version, and the image needs exactly one
        // in total.
        for (int off = 0; off <= 224; ++off) {
            const unsigned char* p = b + 32 + off;
            if (p[0] != 3) continue;
            bool ok = true;
            for (int i = 4; i < 32 && ok; ++i) ok = p[i] == (i < 16 ? 0xFF : 0x00);
            if (!ok) continue;
            if (++markers == 1) *version = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
    }
    // Block 0's count must equal the number of blocks, so a file shorter than its count fails
    // here.
    if (count != blocks) return "block count";
    if (markers != 1) return "version marker";
    return {};
}

bool loader_enter(World& world, Device& dev) {
    // Only firmware with major version 3 enters, and only when a boot-volume root is set.
    if ((dev.firmware() >> 24) != 3 || root().empty()) return false;
    LoaderState& st = g_state[&dev];
    dev.power_cycle(-1);
    // power_cycle logged the departure; the loader keeps it off the bus until
    // an image is accepted.
    dev.add_log("event", "{\"loader\":\"entered\"}");
    st.active = true;
    // Reset so that the first image on the new volume is always read, even if an identical file
    // was seen on an earlier entry.
    st.seen_size = st.seen_mtime = -1;
    st.volumes.clear();
    const std::string name = dev.config().name;
    // Our volume takes RAREZER unless another device already shows it, in which case it takes
    // ZMBOOT.
    st.volumes.push_back(present_volume(name, g_mounted.count("RAREZER") ? "ZMBOOT" : "RAREZER"));
    // The second-volume fault adds the other label under a node named name-other, unless that
    // label is already mounted.
    if (st.second_volume) {
        const std::string other = st.volumes.front().label == "RAREZER" ? "ZMBOOT" : "RAREZER";
        if (!g_mounted.count(other)) st.volumes.push_back(present_volume(name + "-other", other));
    }
    world.schedule(world.now() + kPollUs, [&world, &dev] { poll(world, dev); });
    return true;
}

std::string loader_control(World& world, const std::vector<std::string>& a) {
    // Calling root() first marks the environment as read, so this directory wins whichever comes
    // first. The by-label directory and an empty mount table are created at once.
    if (a.size() == 2 && a[0] == "root") {
        root();
        g_root = a[1];
        std::error_code ec;
        fs::create_directories(fs::path(g_root) / "by-label", ec);
        if (ec) throw std::runtime_error("cannot create " + g_root + ": " + ec.message());
        write_mount_table();
        return {};
    }
    if (a.size() < 2) throw std::runtime_error("usage: loader root DIR | loader DEV status|old-version|second-volume ...");
    Device& dev = find(world, a[0]);
    LoaderState& st = g_state[&dev];
    // Looking up g_state creates an inactive entry for a device never seen before, so status works
    // on any device.
    if (a[1] == "status") {
        std::string vols;
        for (const Volume& v : st.volumes) vols += (vols.empty() ? "\"" : ",\"") + v.mount + "\"";
        return std::string("{\"active\":") + (st.active ? "true" : "false") + ",\"volumes\":[" + vols +
               "],\"accepted\":" + std::to_string(st.accepted) + ",\"rejected\":" + std::to_string(st.rejected) +
               ",\"firmware\":\"" + version_text(dev.firmware()) + "\"}\n";
    }
    if (a.size() == 3 && a[1] == "old-version") {
        st.old_version = on_off(a[2]);
        return {};
    }
    if (a.size() == 3 && a[1] == "second-volume") {
        st.second_volume = on_off(a[2]);
        return {};
    }
    throw std::runtime_error("unknown loader command \"" + a[1] + "\"");
}

} // namespace zm::sim
