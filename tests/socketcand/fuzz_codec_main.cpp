// libFuzzer entry for the socketcand codec: the input is a client's byte
// stream, cut into reads at the sizes its first bytes give, split into
// messages and parsed as the service does. Whatever the bytes, the buffer
// stays bounded, a parsed frame keeps its limits, the record of a parsed
// frame gives the same frame back, and what the service writes for it is
// one message again.
// Built and run by scripts/fuzz (target socketcand): clang++ with
// -fsanitize=fuzzer,address,undefined over this file and
// engines/socketcand/zmcli_socketcand_codec.cpp. The committed corpus/codec
// is replayed by socketcand_tests.
#include "engines/socketcand/zmcli_socketcand_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sc = zm::socketcand;

namespace {

bool same(const sc::Frame& a, const sc::Frame& b) {
    return a.id == b.id && a.ext == b.ext && a.fd == b.fd && a.brs == b.brs && a.len == b.len &&
           std::memcmp(a.data, b.data, a.len) == 0;
}

void check(const std::string& inner) {
    sc::Message m;
    std::string error;
    if (!sc::parse_message(inner, m, error)) {
        if (error.empty()) std::abort();
        return;
    }
    const sc::Frame& f = m.frame;
    if (f.len > 64 || (!f.fd && f.len > 8) || f.id > 0x1FFFFFFF || (!f.ext && f.id > 0x7FF)) std::abort();
    if (m.verb != sc::Verb::Send && m.verb != sc::Verb::FdSend && m.verb != sc::Verb::Add && m.verb != sc::Verb::Update)
        return;
    ZM_CanMessageTypeDef rec;
    sc::to_record(f, rec);
    sc::Frame back;
    sc::from_record(rec, back);
    if (!same(f, back)) std::abort();
    std::string text = sc::format_frame(f, 1234567, true);
    std::vector<std::string> out;
    if (!sc::take_messages(text, out) || out.size() != 1 || !text.empty()) std::abort();
    if (out[0].rfind(f.fd ? "fdframe " : "frame ", 0) != 0) std::abort();
    if (!f.fd && m.verb == sc::Verb::Send) {
        ZM_CanMessageTypeDef sent;
        if (!sc::parse_send(inner, sent) || std::memcmp(&sent, &rec, sizeof rec) != 0) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    std::string buffer;
    bool open = true;
    while (at < size && open) {
        const std::size_t take = std::min<std::size_t>(size - at, 1 + data[at] * 37u);
        buffer.append(reinterpret_cast<const char*>(data) + at, take);
        at += take;
        std::vector<std::string> messages;
        open = sc::take_messages(buffer, messages);
        if (buffer.size() > sc::kMessageMax) std::abort();
        for (const std::string& m : messages) {
            if (m.find('>') != std::string::npos) std::abort();
            check(m);
        }
    }
    // An error text is one message whatever it carries.
    std::string err =
        sc::format_error(std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 200)));
    std::vector<std::string> out;
    if (!sc::take_messages(err, out) || out.size() != 1) std::abort();
    return 0;
}
