/*
 * Reads one BO_ message. It splits the header line into id, name, dlc and sender and derives the
 * extended and fd flags from them. It then takes Signal records until one read fails and clears
 * that failure so the caller can go on to its next keyword.
 */
#include "db/message.h"

#include <cstdlib>
#include <sstream>

namespace zmdb {

std::set<std::string> Message::receivers() const {
    std::set<std::string> all;
    for (const Signal& s : signals) all.insert(s.receivers.begin(), s.receivers.end());
    return all;
}

std::istream& operator>>(std::istream& in, Message& message) {
    std::string line;
    if (!std::getline(in, line)) return in;
    std::istringstream head(line);
    std::string id_word, name, colon, dlc_word, sender;
    head >> id_word >> name;
    // Accepts both "Name:" and "Name :"; in the second form the lone colon is read and discarded.
    if (name.find(':') == std::string::npos) {
        head >> colon;
    } else {
        std::erase(name, ':');
    }
    head >> dlc_word >> sender;

    Message m;
    m.id = static_cast<uint32_t>(std::strtoull(id_word.c_str(), nullptr, 10));
    m.name = name;
    m.dlc = static_cast<uint32_t>(std::strtoull(dlc_word.c_str(), nullptr, 10));
    // Forces any negative dlc text to trip the kMaxMessageBytes check below.
    if (dlc_word.size() > 0 && dlc_word[0] == '-') m.dlc = UINT32_MAX;
    m.sender = sender;
    m.cycle_time = 0;
    m.extended = (m.id & 0x80000000u) != 0;
    m.fd = m.dlc > 8;
    m.brs = false;
    if (m.dlc > kMaxMessageBytes) {
        message = std::move(m);
        in.setstate(std::ios::failbit);
        return in;
    }

    for (;;) {
        Signal s;
        if (!(in >> s)) break;
        m.signals.push_back(std::move(s));
    }
    // Without this, the failed signal read that ends the loop would also end the caller's reading.
    in.clear();
    message = std::move(m);
    return in;
}

} // namespace zmdb
