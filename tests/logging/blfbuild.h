// Hand-built BLF files for reader tests: objects of any type and header
// version, packed into containers cut at arbitrary sizes as other writers do.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zmtest {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One object with a version 1 (32-byte) or version 2 (40-byte) header,
// padded to 4 bytes.
inline Bytes blf_object(uint32_t type, const Bytes& body, uint64_t stamp = 0, int version = 1, uint32_t flags = 2) {
    Bytes o{'L', 'O', 'B', 'J'};
    uint16_t hs = version == 2 ? 40 : 32;
    put(o, hs, 2);
    put(o, version, 2);
    put(o, hs + body.size(), 4);
    put(o, type, 4);
    put(o, flags, 4);
    if (version == 2) {
        put(o, 0, 2); // time stamp status, reserved
        put(o, 0, 2); // object version
        put(o, stamp, 8);
        put(o, 0, 8); // original time stamp
    } else {
        put(o, 0, 2);
        put(o, 0, 2);
        put(o, stamp, 8);
    }
    o.insert(o.end(), body.begin(), body.end());
    while (o.size() % 4) o.push_back(0);
    return o;
}

// A container around payload; padding after it as the writer of the file
// would put it (standard: up to a multiple of 4).
inline Bytes blf_container(const Bytes& payload, uint16_t method = 0, int pad = -1) {
    Bytes c{'L', 'O', 'B', 'J'};
    put(c, 16, 2);
    put(c, 1, 2);
    put(c, 32 + payload.size(), 4);
    put(c, 10, 4);
    put(c, method, 2);
    put(c, 0, 2);
    put(c, 0, 4);
    put(c, payload.size(), 4);
    put(c, 0, 4);
    c.insert(c.end(), payload.begin(), payload.end());
    size_t n = pad >= 0 ? static_cast<size_t>(pad) : (4 - (32 + payload.size()) % 4) % 4;
    c.insert(c.end(), n, 0);
    return c;
}

// A zlib container (compression method 2) around payload; declared is the
// uncompressed size it states (-1: the true one).
inline Bytes blf_zcontainer(const Bytes& payload, int64_t declared = -1) {
    uLongf n = compressBound(payload.size());
    Bytes packed(n);
    compress2(packed.data(), &n, payload.data(), payload.size(), 6);
    packed.resize(n);
    Bytes c{'L', 'O', 'B', 'J'};
    put(c, 16, 2);
    put(c, 1, 2);
    put(c, 32 + packed.size(), 4);
    put(c, 10, 4);
    put(c, 2, 2);
    put(c, 0, 2);
    put(c, 0, 4);
    put(c, declared < 0 ? payload.size() : static_cast<uint64_t>(declared), 4);
    put(c, 0, 4);
    c.insert(c.end(), packed.begin(), packed.end());
    c.insert(c.end(), (4 - (32 + packed.size()) % 4) % 4, 0);
    return c;
}

inline Bytes blf_file_header() {
    Bytes h(144, 0);
    std::memcpy(h.data(), "LOGG", 4);
    h[4] = 144;
    return h;
}

// The object stream cut into containers of at most `cut` payload bytes;
// compressed: every container zlib-compressed, or every other one with mixed.
enum class Packing { stored, zlib, mixed };
inline Bytes blf_file(const Bytes& stream, size_t cut, bool odd_padding = false, Packing packing = Packing::stored) {
    Bytes f = blf_file_header();
    size_t k = 0;
    for (size_t p = 0; p < stream.size(); p += cut, ++k) {
        Bytes part(stream.begin() + p, stream.begin() + std::min(stream.size(), p + cut));
        int pad = odd_padding ? static_cast<int>((32 + part.size()) % 4) : -1;
        const bool z = packing == Packing::zlib || (packing == Packing::mixed && k % 2 == 1);
        Bytes c = z ? blf_zcontainer(part) : blf_container(part, 0, pad);
        f.insert(f.end(), c.begin(), c.end());
    }
    return f;
}

inline Bytes can_body(uint16_t channel, uint32_t id, uint8_t flags, uint8_t dlc, const Bytes& data) {
    Bytes b;
    put(b, channel, 2);
    b.push_back(flags);
    b.push_back(dlc);
    put(b, id, 4);
    Bytes d = data;
    d.resize(8, 0);
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

inline Bytes lin_body(uint16_t channel, uint8_t id, const Bytes& data, uint8_t crc, uint8_t dir) {
    Bytes b;
    put(b, channel, 2);
    b.push_back(id);
    b.push_back(static_cast<uint8_t>(data.size()));
    Bytes d = data;
    d.resize(8, 0);
    b.insert(b.end(), d.begin(), d.end());
    put(b, 0, 4);
    put(b, crc, 2);
    b.push_back(dir);
    b.push_back(0);
    put(b, 0, 4);
    return b;
}

inline Bytes fd64_body(uint8_t channel, uint8_t dlc, uint8_t valid, uint32_t id, uint32_t flags, uint8_t dir,
                       const Bytes& data) {
    Bytes b;
    b.push_back(channel);
    b.push_back(dlc);
    b.push_back(valid);
    b.push_back(0);
    put(b, id, 4);
    put(b, 0, 4); // frame length
    put(b, flags, 4);
    b.resize(34, 0);
    b.push_back(dir);
    b.resize(40, 0);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

} // namespace zmtest
