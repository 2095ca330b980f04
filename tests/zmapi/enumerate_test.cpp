// Channel entries and names built from a device's identity.
#include "zmapi/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

using namespace zm;

namespace {

// Builds an identity with zeroed fields, the given product id, ZM_VENDOR_ID, a fixed version and a
// fixed uid. strncpy pads the 16-byte serial with zeros but leaves no terminator for a
// 16-character serial. query_cap, pcie and hub_port keep their defaults.
NamingInput device(uint16_t pid, const char* sn = "SN42") {
    NamingInput in;
    std::memset(&in.id, 0, sizeof in.id);
    in.id.pid = pid;
    in.id.vid = ZM_VENDOR_ID;
    in.id.version = 0x00000602;
    std::strncpy(in.id.sn, sn, sizeof in.id.sn);
    std::memcpy(in.id.uid, "UID000000001", 12);
    return in;
}

// Allocates cap entries and shrinks to the count build_channel_entries returns, so cap bounds the
// output: with cap 1, a two-channel device yields only CH1.
std::vector<ZM_ChannelInfoTypeDef> entries(const NamingInput& in, int cap = 64) {
    std::vector<ZM_ChannelInfoTypeDef> out(static_cast<size_t>(cap));
    out.resize(static_cast<size_t>(build_channel_entries(in, out.data(), cap)));
    return out;
}

} // namespace

TEST(Naming, NamesByFamilyCountAndLabels) {
    struct Case {
        const char* what;
        NamingInput in;
        std::vector<std::string> names;
        std::vector<uint16_t> caps;
    };
    auto fam0 = device(0x0021);  // family 0, 2 channels
    // The answers come from a map by index. map::at throws for any index other than 0 and 1, so
    // this device must query only its two channels.
    std::map<int, uint16_t> answers = {{0, 0x0006}, {1, 0x0001}};
    fam0.query_cap = [answers](int i, uint16_t* cap) {
        *cap = answers.at(i);
        return true;
    };
    auto fam0_failed = device(0x0021);
    fam0_failed.query_cap = [](int, uint16_t*) { return false; };
    auto pcie = device(0x0041);  // family 0, 4 channels on the PCIe card's hub, port 6
    pcie.query_cap = [](int, uint16_t* cap) {
        *cap = ZM_CAP_CAN;
        return true;
    };
    pcie.pcie = true;
    pcie.hub_port = 6;
    auto pcie_low_port = pcie;
    pcie_low_port.hub_port = 4;

    // The port always equals the entry index, even where names start at CH5, as for the PCIe card
    // on hub port 6. A failed capability query gives a different model name and capability 6 for
    // both channels.
    Case cases[] = {
        {"single channel", device(0xC012), {"ZM-CAN1(SN42)"}, {ZM_CAP_CAN}},
        {"two CAN FD channels", device(0x6022), {"ZM-CANFD2(SN42) CH1", "ZM-CANFD2(SN42) CH2"}, {6, 6}},
        {"family 0 labels", fam0, {"ZM-USB-II(SN42) CH1 <CANFD>", "ZM-USB-II(SN42) CH2 <LIN>"}, {6, 1}},
        {"family 0 failed query", fam0_failed, {"ZM-USB2(SN42) CH1", "ZM-USB2(SN42) CH2"}, {6, 6}},
        {"PCIe card, hub port 6",
         pcie,
         {"ZM-PCIE-8(SN42) CH5 <CAN>", "ZM-PCIE-8(SN42) CH6 <CAN>", "ZM-PCIE-8(SN42) CH7 <CAN>",
          "ZM-PCIE-8(SN42) CH8 <CAN>"},
         {2, 2, 2, 2}},
        {"PCIe hub port 4 keeps USB naming",
         pcie_low_port,
         {"ZM-USB-IV(SN42) CH1 <CAN>", "ZM-USB-IV(SN42) CH2 <CAN>", "ZM-USB-IV(SN42) CH3 <CAN>",
          "ZM-USB-IV(SN42) CH4 <CAN>"},
         {2, 2, 2, 2}},
        {"family 15 sub-model 1, one channel", device(0xF112), {"ZM-CANFD1-HS-S(SN42)"}, {6}},
        {"family 1 LIN", device(0x1011), {"ZM-LIN1(SN42)"}, {ZM_CAP_LIN}},
    };
    for (const auto& c : cases) {
        auto got = entries(c.in);
        ASSERT_EQ(got.size(), c.names.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(std::string(got[i].name), c.names[i]) << c.what;
            EXPECT_EQ(got[i].cap, c.caps[i]) << c.what;
            EXPECT_EQ(got[i].port, i) << c.what;
            EXPECT_EQ(got[i].pid, c.in.id.pid);
            EXPECT_EQ(std::memcmp(got[i].uid, "UID000000001", 12), 0);
        }
    }
    // 0xF182 yields eight entries, the last named CH8 with no capability label.
    auto r8 = entries(device(0xF182));
    ASSERT_EQ(r8.size(), 8u);
    EXPECT_EQ(std::string(r8[7].name), "ZM-CANFD8-HS-R(SN42) CH8");
}

TEST(Naming, ProductIdsWithoutChannelsAndCapacity) {
    // Each of these ids yields no entries at all.
    for (uint16_t pid : {0x6020, 0x6024, 0x602F, 0x6002})  // kind 0, 4, 15; count code 0
        EXPECT_TRUE(entries(device(pid)).empty()) << std::hex << pid;
    auto one = entries(device(0x6022), 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].port, 0);
    EXPECT_EQ(std::string(one[0].name), "ZM-CANFD2(SN42) CH1");
    // 64 is also the default cap of entries, so this confirms at least 64 entries.
    EXPECT_EQ(entries(device(0x60F2)).size(), 64u);  // count code 15
}

TEST(Naming, SerialCleaningAndLongNamesAreCut) {
    struct Case {
        // Aggregate initialisation zero-fills the rest of raw, so only the 16-character case lacks
        // a terminator.
        const char raw[16];
        std::string want;
    } cases[] = {
        {{'A', 'B', '1', '2', ' ', 'X'}, "AB12"},
        {{'A', 'B', '\x01', 'C'}, "AB"},
        {{'\xff', 'A'}, ""},
        {{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'}, "0123456789ABCDEF"},
    };
    for (const auto& c : cases) {
        char sn[16];
        std::memcpy(sn, c.raw, 16);
        // By the cases, cleaning keeps the serial up to the first space or control byte. A serial
        // starting with 0xFF becomes empty. Every byte after the kept part is zeroed.
        clean_serial(sn);
        EXPECT_EQ(std::string(sn, strnlen(sn, 16)), c.want);
        for (size_t i = c.want.size(); i < 16; ++i) EXPECT_EQ(sn[i], 0);
    }
    // A 16-character serial has no terminator in the record but the name
    // still shows exactly 16 characters.
    auto in = device(0x6022);
    std::memcpy(in.id.sn, "0123456789ABCDEF", 16);
    auto got = entries(in);
    EXPECT_EQ(std::string(got[1].name), "ZM-CANFD2(0123456789ABCDEF) CH2");
    // 64 channels with a long model: the name is cut at 63 characters.
    auto big = device(0x8FF2);
    std::memcpy(big.id.sn, "0123456789ABCDEF", 16);
    auto many = entries(big);
    // strnlen below sizeof proves that every name ends with a terminator inside its buffer.
    for (auto& e : many) EXPECT_LT(strnlen(e.name, sizeof e.name), sizeof e.name);
}
