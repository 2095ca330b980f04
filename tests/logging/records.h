// Builders for the device library's data records and small file helpers used
// by the logging tests and tools.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "zm_test_paths.h"

#include "zmapi/zmapi.h"

// Tests name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zmtest {

// Describes one CAN record for make_can. us becomes the record's timestamp, and data is copied up
// to 64 bytes whatever dlc says.
struct CanSpec {
    uint32_t id = 0;
    bool ext = false, fd = false, brs = false, esi = false, rtr = false, tx = false;
    unsigned dlc = 0;
    std::vector<uint8_t> data;
    uint32_t us = 0;
};

inline ZM_DataTypeDef make_can(const CanSpec& s) {
    ZM_DataTypeDef r;
    std::memset(&r, 0, sizeof r);
    // Transmitted frames are marked with the echo flag on the type.
    r.type = ZM_DATA_TYPE_CAN | (s.tx ? ZM_DATA_FLAG_ECHO : 0);
    r.timestamp = s.us;
    r.payload.can.id.value = ZM_CanIdEncode(s.id, s.ext);
    // Only the low four bits of dlc are kept, so a dlc of 16 encodes as 0. ESI sets bit 8 of the
    // control word.
    r.payload.can.ctrl.value = (s.dlc & 0xF) | (s.ext ? ZM_CAN_CTRL_IDE : 0) | (s.rtr ? ZM_CAN_CTRL_RTR : 0) |
                               (s.brs ? ZM_CAN_CTRL_BRS : 0) | (s.fd ? ZM_CAN_CTRL_FDF : 0) | (s.esi ? (1u << 8) : 0);
    if (!s.data.empty()) std::memcpy(r.payload.can.payload, s.data.data(), s.data.size() > 64 ? 64 : s.data.size());
    return r;
}

inline ZM_DataTypeDef make_lin(uint8_t id, std::vector<uint8_t> data, uint8_t checksum, bool tx, bool enhanced,
                               uint32_t us = 0) {
    ZM_DataTypeDef r;
    std::memset(&r, 0, sizeof r);
    r.type = ZM_DATA_TYPE_LIN | (tx ? ZM_DATA_FLAG_ECHO : 0);
    r.timestamp = us;
    r.payload.lin.id = id;
    // The control word's low four bits carry the data length itself, not a code, and data past 8
    // bytes is not copied.
    r.payload.lin.ctrl = static_cast<uint8_t>((data.size() & 0xF) | (enhanced ? ZM_LIN_CTRL_ENHANCED : 0));
    r.payload.lin.checksum = checksum;
    if (!data.empty()) std::memcpy(r.payload.lin.data, data.data(), data.size() > 8 ? 8 : data.size());
    return r;
}

// Counts up from first modulo 256, so seq(3, 0xFE) gives FE FF 00.
inline std::vector<uint8_t> seq(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// A missing or unreadable file gives an empty vector.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A non-empty ZM_FIXTURES overrides the compiled default; an empty one is ignored.
inline std::string fixtures_dir() {
    const char* env = std::getenv("ZM_FIXTURES");
    return env && *env ? env : ZM_FIXTURES_DEFAULT;
}

inline std::string source_dir() {
    const char* env = std::getenv("ZM_SOURCE_DIR");
    return env && *env ? env : ZM_TEST_SOURCE_DIR;
}

// Little-endian readers with no bounds check: o plus the width read must not exceed b.size().
inline uint16_t le16(const std::vector<uint8_t>& b, size_t o) {
    return static_cast<uint16_t>(b[o] | (b[o + 1] << 8));
}
inline uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
    return static_cast<uint32_t>(b[o]) | (static_cast<uint32_t>(b[o + 1]) << 8) |
           (static_cast<uint32_t>(b[o + 2]) << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}
// The low word is at o and the high word at o + 4.
inline uint64_t le64(const std::vector<uint8_t>& b, size_t o) {
    return le32(b, o) | (static_cast<uint64_t>(le32(b, o + 4)) << 32);
}

} // namespace zmtest
