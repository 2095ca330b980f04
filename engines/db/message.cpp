/*
 * Reads one BO_ message: the header line gives identifier, name, dlc and sender, header_problem
 * decides whether such a frame can exist, and the signal lines that follow go through
 * parse_signal_line until a line is not a signal line. That line is rewound for the caller.
 * Signals that cannot exist are dropped and reported in skipped; a message that cannot exist still
 * consumes its signals but only the message is reported, except for the pseudo message of
 * unassigned signals. operator>> runs the same reader without reports and turns a rejected message
 * into failbit.
 */
#include "engines/db/message.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace zmdb {

namespace {

// Vector tools file signals that belong to no message under this name, with
// an identifier no bus can carry; it is no message, so it goes silently.
constexpr const char* kIndependentSignalsMessage = "VECTOR__INDEPENDENT_SIG_MSG";

// Why a message header describes a frame that cannot exist; empty when it can.
std::string header_problem(const std::string& id_word, const Message& m) {
    // %.40s caps the identifier text, so every message fits the 128-byte buffer.
    char text[128];
    // strtoull only reports overflow through errno, so errno is cleared first.
    errno = 0;
    unsigned long long id = std::strtoull(id_word.c_str(), nullptr, 10);
    // The checks run on the raw text because strtoull accepts a leading '-' and negates the
    // result: "-1" would otherwise read as 0xFFFFFFFFFFFFFFFF.
    if (errno == ERANGE || id > 0xFFFFFFFFull || (!id_word.empty() && id_word[0] == '-')) {
        std::snprintf(text, sizeof text, "identifier %.40s does not fit 32 bits", id_word.c_str());
        return text;
    }
    // With bit 31 set, the remaining bits must fit 29: 0xA0000000 leaves 0x20000000, which is too
    // wide.
    if ((m.id & kExtendedIdFlag) != 0 && m.can_id() > kMaxExtendedId) {
        std::snprintf(text, sizeof text, "extended identifier 0x%X is wider than 29 bits", m.can_id());
        return text;
    }
    // Without bit 31, 2047 is the largest identifier; 2048 is refused.
    if ((m.id & kExtendedIdFlag) == 0 && m.id > kMaxStandardId) {
        std::snprintf(text, sizeof text,
                      "standard identifier 0x%X is wider than 11 bits (extended ones are written with bit 31 set)",
                      m.id);
        return text;
    }
    // A dlc of 65 fails, and so does a negative dlc, which read_message has already turned into
    // UINT32_MAX.
    if (m.dlc > kMaxMessageBytes) {
        std::snprintf(text, sizeof text, "dlc %u (at most %u bytes)", m.dlc, kMaxMessageBytes);
        return text;
    }
    return "";
}

} // namespace

std::set<std::string> Message::receivers() const {
    std::set<std::string> all;
    // The set removes duplicate receivers and keeps them sorted.
    for (const Signal& s : signals) all.insert(s.receivers.begin(), s.receivers.end());
    return all;
}

bool read_message(std::istream& in, Message& message, std::vector<DbcSkippedLine>* skipped) {
    // The caller has already read "BO_", so this position lies on the header line and gives the
    // line number of the message report.
    std::streampos header_at = in.tellg();
    std::string line;
    // At the end of input nothing is read and message is left as it was.
    if (!std::getline(in, line)) return true;
    std::istringstream head(line);
    std::string id_word, name, colon, dlc_word, sender;
    head >> id_word >> name;
    // Takes both "Name:" and "Name :"; in the first form every ':' in the name is removed.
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
    if (dlc_word.size() > 0 && dlc_word[0] == '-') m.dlc = UINT32_MAX;
    m.sender = sender;
    m.cycle_time = 0;
    // A dlc above 8 can only be CAN FD, so dlc 64 sets fd.
    m.extended = (m.id & kExtendedIdFlag) != 0;
    m.fd = m.dlc > 8;
    m.brs = false;
    std::string problem = header_problem(id_word, m);

    // Signal lines up to the first line that is not one; that line stays
    // unread for the caller.
    for (;;) {
        // A line starting with 'B' (BO_, BA_ and so on) ends the signals without being read;
        // signal lines normally start with blanks.
        if (in.peek() == 'B') break;
        std::streampos before = in.tellg();
        if (!std::getline(in, line)) break;
        // Strips the '\r' of a CRLF line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Signal s;
        std::string why;
        if (!parse_signal_line(line, s, &why)) {
            // On a stream that cannot report its position, tellg gives -1 and the line cannot be
            // put back.
            if (before != std::streampos(-1)) {
                in.clear();
                in.seekg(before);
            }
            break;
        }
        if (!problem.empty()) continue; // the message goes with all its signals
        if (!why.empty()) {
            if (skipped != nullptr)
                skipped->push_back({before, "signal '" + s.name + "' of message '" + m.name + "' skipped: " + why});
            continue;
        }
        m.signals.push_back(std::move(s));
    }
    // Clears the eofbit or failbit left by the last getline, so the caller's next read is not
    // blocked by it.
    in.clear();
    if (!problem.empty() && skipped != nullptr && m.name != kIndependentSignalsMessage)
        skipped->push_back({header_at, "message '" + m.name + "' skipped: " + problem});
    message = std::move(m);
    return problem.empty();
}

std::istream& operator>>(std::istream& in, Message& message) {
    if (!read_message(in, message, nullptr)) in.setstate(std::ios::failbit);
    return in;
}

} // namespace zmdb
