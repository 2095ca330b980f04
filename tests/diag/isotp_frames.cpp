// Line-driven front to the ISO-TP engine for cross-checks against other
// implementations. One request per input line, one answer line each:
//   send <tx_dl> <fd> <pad> <payload hex>        -> <frame hex> ...
//   recv <fd> <block_size> <frame hex> ...        -> ok <payload hex> [<flow-control hex> ...]
//                                                   | status <n>
// The sender's peer answers every first frame (and every block when asked)
// with CTS; frames carry id 0x7E0 one way and 0x7E8 the other.
#include "engines/isotp/zmcli_isotp_engine.h"

#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bridges text commands to the ISO-TP engine through an in-memory Wire that stands in for the bus.
// Each input line gets its own Wire and config. wire_send records every outgoing frame and, when
// answer_ff is set, queues a reply after each first frame. wire_receive hands queued frames back
// in FIFO order. main fills the inbox or config, runs one engine call and prints either the
// recorded frames or the numeric status.
std::string to_hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// An odd-length string is rejected before out is cleared, so out keeps its previous contents; main
// ignores the result.
bool from_hex(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return true;
}

struct Wire {
    // Frames fed to the engine in order; for recv it is filled up front, for send only by
    // wire_send's replies.
    std::deque<ZMCLI_IsotpFrame> inbox;
    std::vector<ZMCLI_IsotpFrame> sent;
    // Set only for send, so during recv the engine's own flow-control frames are recorded but
    // never answered.
    bool answer_ff = false;
    bool fd = false;
};

int wire_send(void* u, const ZMCLI_IsotpFrame* f, int32_t) {
    auto* w = static_cast<Wire*>(u);
    w->sent.push_back(*f);
    // A top nibble of 1 marks a first frame (0x10 gives 1); the reply is 3 bytes, 0x30 followed by
    // two zero bytes from value-initialisation.
    if (w->answer_ff && (f->data[0] >> 4) == 1) {
        ZMCLI_IsotpFrame fc{};
        fc.id = 0x7E8;
        fc.fd = w->fd;
        fc.length = 3;
        fc.data[0] = 0x30;
        w->inbox.push_back(fc);
    }
    return 0;
}

int wire_receive(void* u, ZMCLI_IsotpFrame* f, int32_t) {
    auto* w = static_cast<Wire*>(u);
    // An empty inbox reports a timeout, so a recv line with too few frames ends with that status.
    if (w->inbox.empty()) return ZMCLI_ISOTP_TIMEOUT;
    *f = w->inbox.front();
    w->inbox.pop_front();
    return 0;
}

} // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        // Building the Wire and config per line keeps frames and settings from leaking between
        // requests.
        Wire w;
        ZMCLI_IsotpTransport tp{&w, wire_send, wire_receive, nullptr, nullptr, nullptr, nullptr};
        ZMCLI_IsotpConfig cfg;
        zmcli_isotp_config_init(&cfg);
        if (cmd == "send") {
            int dl, fd, pad;
            std::string hex;
            in >> dl >> fd >> pad >> hex;
            std::vector<uint8_t> payload;
            from_hex(hex, payload);
            cfg.tx_id = 0x7E0;
            cfg.rx_id = 0x7E8;
            cfg.tx_dl = static_cast<uint8_t>(dl);
            cfg.fd = static_cast<uint8_t>(fd);
            cfg.padding_enabled = static_cast<uint8_t>(pad);
            w.answer_ff = true;
            w.fd = fd != 0;
            int rc = zmcli_isotp_engine_send(&cfg, &tp, payload.data(), payload.size(), 100, nullptr);
            if (rc != 0) {
                std::cout << "status " << rc << "\n";
                continue;
            }
            for (size_t i = 0; i < w.sent.size(); ++i)
                std::cout << (i ? " " : "") << to_hex(w.sent[i].data, w.sent[i].length);
            std::cout << "\n";
        } else if (cmd == "recv") {
            int fd, bs;
            in >> fd >> bs;
            std::string hex;
            while (in >> hex) {
                std::vector<uint8_t> b;
                from_hex(hex, b);
                ZMCLI_IsotpFrame f{};
                f.id = 0x7E0;
                f.fd = static_cast<uint8_t>(fd);
                // Frames longer than 64 bytes are cut to 64 so the copy into data stays in bounds.
                f.length = static_cast<uint8_t>(b.size() > 64 ? 64 : b.size());
                std::copy(b.begin(), b.begin() + f.length, f.data);
                w.inbox.push_back(f);
            }
            cfg.tx_id = 0x7E8;
            cfg.rx_id = 0x7E0;
            cfg.fd = static_cast<uint8_t>(fd);
            // The receiver's frame size follows fd: 64 bytes for FD, 8 for classic CAN.
            cfg.tx_dl = fd ? 64 : 8;
            cfg.block_size = static_cast<uint8_t>(bs);
            uint8_t buf[4095];
            // len enters as the buffer capacity (4095) and comes back as the reassembled payload
            // length.
            size_t len = sizeof buf;
            int rc = zmcli_isotp_engine_receive(&cfg, &tp, buf, &len, 100, nullptr);
            if (rc != 0) {
                std::cout << "status " << rc << "\n";
                continue;
            }
            std::cout << "ok " << to_hex(buf, len);
            // Here sent holds the flow-control frames the receiving engine emitted, in order.
            for (auto& f : w.sent) std::cout << " " << to_hex(f.data, f.length);
            std::cout << "\n";
        } else {
            std::cout << "status -1\n";
        }
        std::cout.flush();
    }
    return 0;
}
