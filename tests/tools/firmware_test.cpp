// Firmware update pieces that need no device: UF2 rules, version texts, the
// release record, InfoHex, boot-volume lookup through the mount table, the
// copy onto a volume and the option errors the handler owns.
#include "base/zmcli.h"
#include "cli/zmcli_dispatch.h"
#include "commands/tools/zmcli_firmware.h"
#include "base/zmcli_sha256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// Nothing here forwards to a daemon.
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

// Block 0 must carry this target address, and block k carries kBase + 256 * k. The "first address"
// case shows that block 0 at kBase + 256 is refused.
constexpr uint32_t kBase = 0x80020000u;

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    // Little-endian: writing 0x07000203 puts 03 02 00 07 at at..at+3.
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

struct Marker {
    size_t block;
    size_t offset; // in the payload; above 224 spills into the next payload
    // The marker's first byte is 3 by default. The "marker of generation 2" case sets it to 2 and
    // expects ZMCLI_UF2_MARKER.
    uint8_t first = 3;
};

// A valid image unless fix changes a block's header (words 0..7) or bytes.
std::vector<uint8_t> image(uint32_t blocks, std::vector<Marker> markers = {{1, 40}},
                           std::function<void(uint32_t k, std::vector<uint8_t>&, size_t at)> fix = nullptr) {
    // Each UF2 block is 512 bytes, a 32-byte header, a 256-byte payload and, at offset 508, the
    // final magic word. Unset bytes stay zero.
    std::vector<uint8_t> v(512u * blocks, 0);
    for (uint32_t k = 0; k < blocks; ++k) {
        const size_t at = 512u * k;
        // Word 0 and word 1 are the magic words. The rest, by the table's case names, are: word 2
        // flags, word 3 target address, word 4 payload size (256), word 5 block number, word 6
        // block count, and word 7 family id.
        const uint32_t words[8] = {0x0A324655u, 0x9E5D5157u, 0x2000u, kBase + 256u * k, 256, k, blocks, 0x0A4D5048u};
        for (int i = 0; i < 8; ++i) put32(v, at + 4 * i, words[i]);
        // Filler bytes run 0x40..0x7F, which never equal a marker's first byte of 3 or 2. Only
        // markers placed below can therefore match.
        for (int i = 0; i < 256; ++i) v[at + 32 + i] = static_cast<uint8_t>(0x40 + (i % 64));
        put32(v, at + 508, 0x0AB16F30u);
    }
    for (const Marker& m : markers) {
        // The 32 marker bytes are first, 2, 0, 7, then twelve 0xFF and sixteen zeros. The
        // validator reports the first four as the version, so 3, 2, 0, 7 comes back as 0x07000203.
        uint8_t bytes[32] = {m.first, 2, 0, 7};
        std::memset(bytes + 4, 0xFF, 12);
        for (int i = 0; i < 32; ++i) {
            const size_t pos = m.offset + i; // position within the payload stream of this block
            // A marker that runs past 256 continues in the next block's payload. At offset 225 in
            // block 1, bytes 0..30 fill positions 225..255 and byte 31 lands at block 2 offset 0.
            // At 224 the last byte lands exactly at 255 and stays in one payload.
            const size_t blk = m.block + pos / 256;
            // Bytes that would fall past the last block are dropped, so a marker near the end is
            // cut short without any error here.
            if (blk < blocks) v[512u * blk + 32 + pos % 256] = bytes[i];
        }
    }
    // fix runs after the markers are placed, so it may overwrite header words or marker bytes
    // alike.
    if (fix)
        for (uint32_t k = 0; k < blocks; ++k) fix(k, v, 512u * k);
    return v;
}

// The returned fix patches header word index with value in every block, or only in block only when
// that is 0 or more. For example, word(5, 0, 1) sets block 1's block number to 0.
std::function<void(uint32_t, std::vector<uint8_t>&, size_t)> word(int index, uint32_t value, int only = -1) {
    return [=](uint32_t k, std::vector<uint8_t>& v, size_t at) {
        if (only < 0 || static_cast<int>(k) == only) put32(v, at + 4 * index, value);
    };
}

TEST(Uf2Rules, TableOfImages) {
    // (0x80100000 - 0x80020000) / 256 = 0xE0000 / 256 = 3584 blocks, so image(full) ends exactly
    // at 0x80100000 and image(full + 1) goes 256 bytes past it.
    const uint32_t full = (0x80100000u - kBase) / 256; // blocks up to the end of the application range
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int status;
    } cases[] = {
        {"valid", image(4), ZMCLI_UF2_OK},
        {"valid, marker at payload end", image(2, {{0, 224}}), ZMCLI_UF2_OK},
        {"valid, whole range", image(full, {{full - 1, 0}}), ZMCLI_UF2_OK},
        {"513 bytes", [] { auto v = image(1, {{0, 0}}); v.push_back(0); return v; }(), ZMCLI_UF2_SIZE},
        {"empty", {}, ZMCLI_UF2_SIZE},
        {"first magic", image(3, {{0, 0}}, word(0, 0, 1)), ZMCLI_UF2_MAGIC},
        {"second magic", image(3, {{0, 0}}, word(1, 0, 2)), ZMCLI_UF2_MAGIC},
        {"final magic", image(3, {{0, 0}}, word(127, 0, 0)), ZMCLI_UF2_MAGIC},
        {"not-main-flash flag", image(3, {{0, 0}}, word(2, 0x2001)), ZMCLI_UF2_FLAGS},
        {"no family flag", image(3, {{0, 0}}, word(2, 0)), ZMCLI_UF2_FLAGS},
        {"address gap", image(3, {{0, 0}}, word(3, kBase + 512, 1)), ZMCLI_UF2_ADDRESS},
        {"first address", image(3, {{0, 0}}, word(3, kBase + 256, 0)), ZMCLI_UF2_ADDRESS},
        {"end above 0x80100000", image(full + 1, {{0, 0}}), ZMCLI_UF2_ADDRESS},
        {"payload size", image(3, {{0, 0}}, word(4, 255, 2)), ZMCLI_UF2_PAYLOAD_SIZE},
        {"block number", image(3, {{0, 0}}, word(5, 0, 1)), ZMCLI_UF2_BLOCK_NUMBER},
        {"zero block count", image(3, {{0, 0}}, word(6, 0)), ZMCLI_UF2_BLOCK_COUNT},
        {"changing block count", image(3, {{0, 0}}, word(6, 4, 2)), ZMCLI_UF2_BLOCK_COUNT},
        {"count above blocks read", image(3, {{0, 0}}, word(6, 4)), ZMCLI_UF2_BLOCK_COUNT},
        {"family id", image(3, {{0, 0}}, word(7, 0x0A4D5049u, 1)), ZMCLI_UF2_FAMILY},
        {"marker absent", image(3, {}), ZMCLI_UF2_MARKER},
        {"marker twice", image(3, {{0, 0}, {2, 100}}), ZMCLI_UF2_MARKER},
        {"marker twice in one payload", image(3, {{1, 0}, {1, 200}}), ZMCLI_UF2_MARKER},
        {"marker across payloads", image(3, {{1, 225}}), ZMCLI_UF2_MARKER},
        {"marker of generation 2", image(3, {{1, 0, 2}}), ZMCLI_UF2_MARKER},
    };
    for (const Case& c : cases) {
        uint32_t version = 0;
        // The version is zeroed before each case, so an OK case cannot pass on a value left by the
        // previous one.
        EXPECT_EQ(zmcli_uf2_validate(c.data.data(), c.data.size(), &version), c.status) << c.name;
        if (c.status == ZMCLI_UF2_OK) {
            EXPECT_EQ(version, 0x07000203u) << c.name; // 3.2.0.7
        }
    }
}

TEST(Uf2Rules, FileCheckMatchesMemoryAndHashes) {
    // The process id in the name keeps concurrent test runs from sharing the directory.
    const fs::path dir = fs::temp_directory_path() / ("zmfw_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // 3000 blocks make 1,536,000 bytes, so the file check has to read in several chunks and keep
    // its state across them.
    const auto good = image(3000, {{2999, 10}}); // several read chunks
    const fs::path p = dir / "a.uf2";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(good.data()), good.size());
    uint32_t version = 0;
    char sha[65] = {};
    ASSERT_EQ(zmcli_uf2_validate_file(p.c_str(), &version, sha), ZMCLI_UF2_OK);
    EXPECT_EQ(version, 0x07000203u);
    char expected[65];
    uint8_t digest[32];
    zmcli_sha256(good.data(), good.size(), digest);
    zmcli_sha256_hex(digest, expected);
    EXPECT_STREQ(sha, expected);
    // Only block 2998's address is broken, near the end of the file, so the error is found only if
    // the file check reads that far.
    const auto bad = image(3000, {{2999, 10}}, word(3, 0, 2998));
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bad.data()), bad.size());
    EXPECT_EQ(zmcli_uf2_validate_file(p.c_str(), &version, sha), ZMCLI_UF2_ADDRESS);
    // A missing file gives ZMCLI_UF2_IO, and passing nullptr for the hash output is accepted.
    EXPECT_EQ(zmcli_uf2_validate_file((dir / "missing").c_str(), &version, nullptr), ZMCLI_UF2_IO);
    EXPECT_EQ(zmcli_uf2_validate_file(dir.c_str(), &version, nullptr), ZMCLI_UF2_IO); // a directory
    fs::remove_all(dir);
}

TEST(FirmwareText, Versions) {
    struct {
        const char* text;
        int rc;
        uint32_t v;
    } cases[] = {
        {"3.2.0.7", 0, 0x07000203u}, {"255.255.255.255", 0, 0xFFFFFFFFu}, {"0.0.0.0", 0, 0},
        {"3.2.0", -1, 0},            {"3.2.0.256", -1, 0},                {"3.2.0.7 ", -1, 0},
        {"3.2.0.7.1", -1, 0},        {"3..0.7", -1, 0},                   {"-3.2.0.7", -1, 0},
        {"0003.2.0.7", -1, 0},       {"", -1, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(zmcli_firmware_parse_version(c.text, &v), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.v) << c.text;
            char back[32];
            zmcli_firmware_version_text(v, back);
            EXPECT_STREQ(back, c.text);
        }
    }
}

TEST(FirmwareText, ReleaseRecords) {
    // In the second case, sha256 is 64 upper-case hex digits. The parser stores them lower-case,
    // as checked after the loop.
    const std::string sha(64, 'A');
    struct {
        std::string json;
        int rc;
    } cases[] = {
        {R"({"cid":"5021","current_version":"3.1.0.0","latest_version":"3.2.0.0","state":"update_available"})", 0},
        {R"({"cid":"5021","current_version":"x","latest_version":"3.2.0.0","state":"local_newer","sha256":")" + sha +
             R"(","changelist_url":"u","release_notes":"n"})",
         0},
        {R"({"current_version":"3.1.0.0","latest_version":"3.2.0.0","state":"up_to_date"})", -1},
        {R"({"cid":"5021","current_version":"3.1.0.0","latest_version":"3.2","state":"up_to_date"})", -1},
        {R"({"cid":"5021","current_version":"3.1.0.0","latest_version":"3.2.0.0","state":"newer"})", -1},
        {R"({"cid":"50215021","current_version":"3.1.0.0","latest_version":"3.2.0.0","state":"up_to_date"})", -1},
        {R"({"cid":5021,"current_version":"3.1.0.0","latest_version":"3.2.0.0","state":"up_to_date"})", -1},
        {R"({"cid":"5021","current_version":"3.1.0.0","latest_version":"3.2.0.0","state":"up_to_date","sha256":"ab"})",
         -1},
        {R"(["cid"])", -1},
        {"", -1},
    };
    static ZMCLI_FirmwareCheck rec;
    for (const auto& c : cases) {
        // The record is cleared before each case, so fields from an earlier parse cannot carry
        // over.
        std::memset(&rec, 0, sizeof rec);
        EXPECT_EQ(zmcli_firmware_parse_release(c.json.c_str(), &rec), c.rc) << c.json;
    }
    // Case 1 is parsed again because the loop's last parse, of the empty text, failed. Case 1 also
    // shows that current_version "x" is accepted while latest_version must parse as a version.
    ASSERT_EQ(zmcli_firmware_parse_release(cases[1].json.c_str(), &rec), 0);
    EXPECT_STREQ(rec.cid, "5021");
    EXPECT_STREQ(rec.state, "local_newer");
    EXPECT_EQ(rec.update_available, 0);
    EXPECT_EQ(std::string(rec.sha256), std::string(64, 'a')); // compared lower-case
    EXPECT_STREQ(rec.changelist_url, "u");
    EXPECT_STREQ(rec.release_notes, "n");
    // A record with more than 64 tokens is refused, not truncated.
    std::string big = R"({"cid":"5021","current_version":"3.1.0.0","latest_version":"3.2.0.0","state":"up_to_date")";
    // Counting the object as one token plus a key and a value for each pair gives 1 + 2 * 4 + 2 *
    // 40 = 89 tokens, above the 64 limit.
    for (int i = 0; i < 40; ++i) big += ",\"x" + std::to_string(i) + "\":1";
    EXPECT_EQ(zmcli_firmware_parse_release((big + "}").c_str(), &rec), -1);
}

TEST(FirmwareText, InfoHexCarriesTheTargetVersion) {
    // info.version 0x103 differs from the target version, so the decoded version shows the target
    // replaced it.
    ZM_ChannelInfoTypeDef info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.name, "CAN FD");
    // The five serial characters are copied without a terminator; the memset above zeroes the rest
    // of the field.
    std::memcpy(info.sn, "10356", 5);
    info.version = 0x00000103u;
    info.pid = 0x5021;
    // 216 hex characters, two per byte of the 108-byte info block, plus NUL.
    char hex[217];
    zmcli_firmware_info_hex(&info, 0x07000203u, hex);
    ASSERT_EQ(std::strlen(hex), 216u);
    uint8_t back[108];
    for (int i = 0; i < 108; ++i) {
        // Every character must be an upper-case hex digit. Each decoded byte is XORed with
        // kZmcliInfoHexXor to undo the encoding.
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(hex[2 * i])) && !std::islower(hex[2 * i]));
        back[i] = static_cast<uint8_t>(std::strtoul(std::string(hex + 2 * i, 2).c_str(), nullptr, 16) ^ kZmcliInfoHexXor);
    }
    ZM_ChannelInfoTypeDef decoded;
    std::memcpy(&decoded, back, sizeof decoded);
    EXPECT_EQ(decoded.version, 0x07000203u);
    EXPECT_EQ(decoded.pid, 0x5021);
    EXPECT_STREQ(decoded.name, "CAN FD");
}

class BootVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        // remove_all first clears anything left by an earlier run that had the same process id.
        dir = fs::temp_directory_path() / ("zmfw_vol_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "by-label");
        fs::create_directories(dir / "my vol");
        // sdb1 and sdc1 are plain files; the label links point at them, and mount table lines name
        // them as sources.
        std::ofstream(dir / "sdb1").close();
        std::ofstream(dir / "sdc1").close();
        ::setenv("ZMCLI_DISK_LABEL_DIR", (dir / "by-label").c_str(), 1);
        ::setenv("ZMCLI_MOUNTINFO", (dir / "mountinfo").c_str(), 1);
        // The table starts with only the root entry, so no labelled device is mounted at first.
        mountinfo("");
    }
    void TearDown() override {
        ::unsetenv("ZMCLI_DISK_LABEL_DIR");
        ::unsetenv("ZMCLI_MOUNTINFO");
        fs::remove_all(dir);
    }
    void mountinfo(const std::string& extra) {
        // Fields of a mountinfo line: id, parent, major:minor, root, mount point, options, "-",
        // file system type, source, and super options. A volume's mount is found by matching the
        // source to the device its label link points at.
        std::ofstream(dir / "mountinfo") << "21 1 8:2 / / rw - ext4 /dev/sda2 rw\n" << extra;
    }
    fs::path dir;
};

TEST_F(BootVolumes, LabelsResolveToTheirMountPoints) {
    ZMCLI_BootVolume v[4];
    // With no label links there are no volumes, and 0 is returned rather than an error.
    EXPECT_EQ(zmcli_find_boot_volumes(v, 4), 0);
    fs::create_symlink(dir / "sdb1", dir / "by-label" / "RAREZER");
    ASSERT_EQ(zmcli_find_boot_volumes(v, 4), 1);
    EXPECT_STREQ(v[0].label, "RAREZER");
    // The device is the link's target path, not the link in by-label.
    EXPECT_EQ(v[0].device, (dir / "sdb1").string());
    EXPECT_STREQ(v[0].mount, ""); // labelled, not mounted
    // Mount points with blanks come escaped in the table.
    std::string escaped = (dir / "my vol").string();
    // The table writes a blank as the octal escape \040. The lookup must turn it back into a
    // space, which the next check confirms.
    escaped.replace(escaped.find(' '), 1, "\\040");
    mountinfo("40 21 8:17 / " + escaped + " rw,relatime - vfat " + (dir / "sdb1").string() + " rw\n");
    ASSERT_EQ(zmcli_find_boot_volumes(v, 4), 1);
    EXPECT_EQ(v[0].mount, (dir / "my vol").string());
    fs::create_symlink(dir / "sdc1", dir / "by-label" / "ZMBOOT");
    ASSERT_EQ(zmcli_find_boot_volumes(v, 4), 2);
    EXPECT_STREQ(v[1].label, "ZMBOOT");
    EXPECT_STREQ(v[1].mount, "");
    ::setenv("ZMCLI_MOUNTINFO", (dir / "absent").c_str(), 1);
    // Once the mount table cannot be read, the call returns -1 even though label links exist.
    EXPECT_EQ(zmcli_find_boot_volumes(v, 4), -1);
}

TEST_F(BootVolumes, CopyWritesTheImageAndFollowsNoLink) {
    const auto img = image(8);
    const fs::path src = dir / "fw.uf2";
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), img.size());
    const fs::path vol = dir / "my vol";
    // The image is written as ZMCLI_UPDATE.BIN at the top of the volume directory.
    ASSERT_EQ(zmcli_firmware_copy_to_volume(src.c_str(), vol.c_str()), 0);
    std::ifstream in(vol / "ZMCLI_UPDATE.BIN", std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, img);
    // A link planted as the file name is not followed.
    fs::remove(vol / "ZMCLI_UPDATE.BIN");
    // The link points at a path that does not exist. The copy fails with ELOOP instead of creating
    // that file through the link.
    fs::create_symlink(dir / "elsewhere", vol / "ZMCLI_UPDATE.BIN");
    EXPECT_EQ(zmcli_firmware_copy_to_volume(src.c_str(), vol.c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    // Nor is a mount point that is a link.
    fs::create_symlink(vol, dir / "linkvol");
    EXPECT_EQ(zmcli_firmware_copy_to_volume(src.c_str(), (dir / "linkvol").c_str()), -1);
}

// Option errors the command line's registry normally answers first; the
// handler still owns them (daemon and direct callers).
TEST(DeviceUpdateOptions, HandlerMessages) {
    // Each case passes only the option words as argv, with no program name, and expects exit code
    // 1 and this exact stderr text, newline included.
    struct {
        std::vector<const char*> words;
        const char* error;
    } cases[] = {
        {{"--file"}, "ERROR: --file requires a firmware path\n"},
        {{"--timeout"}, "ERROR: --timeout requires milliseconds\n"},
        {{"--bogus"}, "ERROR: Unknown device update option '--bogus'\n"},
        {{"--device"}, "ERROR: --device requires a device selector\n"},
        {{"--channel", "--check"}, "ERROR: --channel requires a device selector\n"},
        {{"--check", "--force"}, "ERROR: --check cannot be combined with --force\n"},
        {{"--timeout", "abc"}, "ERROR: --timeout must be an integer number of milliseconds\n"},
    };
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
        testing::internal::CaptureStderr();
        const int rc = zmcli_device_update(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_EQ(rc, 1);
    }
}

} // namespace
