#include "sim/socketcand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zm::sim::socketcand {

std::vector<std::string> take_messages(std::string& buffer) {
    std::vector<std::string> out;
    for (;;) {
        size_t start = buffer.find('<');
        if (start == std::string::npos) {
            buffer.clear();
            break;
        }
        size_t end = buffer.find('>', start);
        if (end == std::string::npos) {
            buffer.erase(0, start);
            if (buffer.size() > 4096) buffer.clear();   // nobody sends messages that long
            break;
        }
        std::string inner = buffer.substr(start + 1, end - start - 1);
        buffer.erase(0, end + 1);
        size_t a = inner.find_first_not_of(' '), b = inner.find_last_not_of(' ');
        out.push_back(a == std::string::npos ? std::string() : inner.substr(a, b - a + 1));
    }
    return out;
}

bool parse_send(const std::string& message, ZM_CanMessageTypeDef& out) {
    std::istringstream in(message);
    std::string word, id_text, dlc_text;
    if (!(in >> word) || word != "send" || !(in >> id_text >> dlc_text)) return false;
    char* end = nullptr;
    unsigned long id = std::strtoul(id_text.c_str(), &end, 16);
    if (*end || id > 0x1FFFFFFF) return false;
    unsigned long dlc = std::strtoul(dlc_text.c_str(), &end, 16);
    if (*end || dlc > 8) return false;
    out = ZM_CanMessageTypeDef{};
    unsigned n = 0;
    std::string b;
    while (in >> b) {
        unsigned long v = std::strtoul(b.c_str(), &end, 16);
        if (*end || v > 255 || n >= 8) return false;
        out.payload[n++] = static_cast<uint8_t>(v);
    }
    if (n != dlc) return false;
    bool ext = id_text.size() > 3 || id > 0x7FF;
    out.id.value = ZM_CanIdEncode(static_cast<uint32_t>(id), ext);
    out.ctrl.value = static_cast<uint32_t>(dlc) | (ext ? ZM_CAN_CTRL_IDE : 0);
    return true;
}

std::string format_frame(const ZM_CanMessageTypeDef& msg, int64_t realtime_us) {
    uint32_t ctrl = msg.ctrl.value;
    if (ctrl & ZM_CAN_CTRL_FDF) return {};
    bool ext = ctrl & ZM_CAN_CTRL_IDE;
    unsigned n = ZM_DLC_LENGTHS[ctrl & 0xF];
    if (n > 8) n = 8;
    if (ctrl & ZM_CAN_CTRL_RTR) n = 0;
    char head[64];
    std::snprintf(head, sizeof head, ext ? " < frame %08X %lld.%06lld " : " < frame %03X %lld.%06lld ",
                  ZM_CanIdDecode(msg.id.value, ext), static_cast<long long>(realtime_us / 1000000),
                  static_cast<long long>(realtime_us % 1000000));
    std::string s = head;
    for (unsigned i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", msg.payload[i]);
        s += b;
    }
    // The leading blank keeps a peer that drops one character after the last
    // message it parsed (python-can 4.1 does) in step with the stream. Not a
    // trailing one: a read ending on it leaves a lone blank, which that peer
    // logs as bad data, once per read at bus speed.
    s += " >";
    return s;
}

} // namespace zm::sim::socketcand
