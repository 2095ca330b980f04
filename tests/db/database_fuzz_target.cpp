/*
 * Two fuzz entry points: zm_fuzz_dbc reads the input as DBC text and pushes every parsed message
 * through decode and encode against a fixed frame, and zm_fuzz_registry checks the registry
 * readers and writer against each other. Both return 0 and signal a finding only through
 * __builtin_trap. The registry run needs both readers to agree on the status, the resources and,
 * on failure, the error text. It then requires that formatting accepted resources and parsing them
 * again gives the same list back.
 */
#include "tests/db/database_fuzz_target.h"

#include "engines/db/dbciterator.h"
#include "commands/db/zmcli_database.h"
#include "engines/db/zmcli_dbc_codec.h"

#include <exception>
#include <sstream>
#include <string>
#include <vector>

int zm_fuzz_dbc(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        zmdb::DBCIterator parsed(in);
        uint8_t frame[64];
        // The bytes depend on the input size, so inputs of different lengths decode different
        // bits; for size 3, byte 0 is 3, byte 1 is 40 and byte 7 is 262 mod 256, which is 6.
        for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<uint8_t>(i * 37 + size);
        std::vector<DbcDecodedSignal> out;
        for (const zmdb::Message& m : parsed) {
            // frame and payload hold 64 bytes, so a larger dlc accepted by the parser would read
            // or write past them.
            if (m.dlc > 64) __builtin_trap();
            for (const zmdb::Signal& s : m.signals)
                if (s.length < 1 || s.length > 64) __builtin_trap();
            zmcli_dbc_decode_message(m, frame, m.dlc, out);
            // A decode may drop signals but must never yield more entries than the message
            // declares.
            if (out.size() > m.signals.size()) __builtin_trap();
            uint8_t payload[64];
            int length = 0;
            char error[256];
            // Encoding with no signal values and null arrays only has to return without crashing;
            // its result and error are not checked.
            zmcli_dbc_encode_message(m, 0, nullptr, nullptr, payload, &length, error, sizeof error);
        }
    } catch (const std::exception&) {
        // A refused file is an answer too.
    }
    return 0;
}

namespace {

// Resources are compared in order, so a reader that reorders entries counts as a mismatch.
bool same_resources(const std::vector<zmdb::DatabaseResource>& a, const std::vector<zmdb::DatabaseResource>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].path != b[i].path ||
            a[i].source_hash != b[i].source_hash || a[i].loaded_at != b[i].loaded_at)
            return false;
    }
    return true;
}

} // namespace

int zm_fuzz_registry(const uint8_t* data, size_t size) {
    std::vector<zmdb::DatabaseResource> first;
    char error[256] = "";
    const char* text_in = reinterpret_cast<const char*>(data);
    const int rc = zmdb::database_registry_parse(text_in, size, first, error, sizeof error);
    // The one-pass reader of the writer's layout answers exactly as the
    // token reader does.
    std::vector<zmdb::DatabaseResource> tokens;
    char tokens_error[256] = "";
    if (zmdb::database_registry_parse_tokens(text_in, size, tokens, tokens_error, sizeof tokens_error) != rc ||
        !same_resources(first, tokens) || (rc != 0 && std::string(error) != tokens_error))
        __builtin_trap();
    if (rc != 0) return 0;
    // Accepted: no NUL, and no other version than this program's.
    const std::string in(text_in, size);
    if (in.find('\0') != std::string::npos || in.find("\"version\": 2") != std::string::npos) __builtin_trap();
    const std::string text = zmdb::database_registry_format(first);
    std::vector<zmdb::DatabaseResource> second;
    if (zmdb::database_registry_parse(text.data(), text.size(), second, error, sizeof error) != 0) {
        // The writer may only produce what the reader takes, unless the
        // escaping grew it past the size limit.
        if (text.size() <= kDatabaseRegistryMaxBytes) __builtin_trap();
        return 0;
    }
    // The reparse must keep every compared field, loaded_at and source_hash included, not just the
    // names.
    if (!same_resources(first, second)) __builtin_trap();
    return 0;
}
