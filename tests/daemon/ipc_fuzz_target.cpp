#include "tests/daemon/ipc_fuzz_target.h"

#include "base/zmcli_json.h"
#include "daemon/host/zmcli_daemon.h"
#include "daemon/host/zmcli_daemon_command.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Each normalised word is an input word, or an option joined with the word
// after it; words keep their order and none is invented.
void check_normalised(const std::vector<std::string>& in, const std::vector<std::string>& out) {
    if (out.size() > in.size() || out.size() > 128) __builtin_trap();
    std::size_t j = 0;
    for (const std::string& o : out) {
        if (j < in.size() && o == in[j]) {
            j++;
        } else if (j + 1 < in.size() && in[j].rfind("--", 0) == 0 && o == in[j] + "=" + in[j + 1]) {
            j += 2;
        } else {
            __builtin_trap();
        }
    }
}

} // namespace

int zm_fuzz_daemon_ipc(const uint8_t* data, size_t size) {
    // The accept loop hands on a C string: a NUL byte ends the request.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const char* request = bytes.c_str();
    const std::size_t length = std::strlen(request);

    // Structured form.
    std::vector<std::string> args;
    std::string project;
    const int n = daemon_parse_ipc_request(request, &args, &project);
    if (n >= 0) {
        if (static_cast<std::size_t>(n) != args.size() || args.size() > 128 || project.size() > 1023)
            __builtin_trap();
        std::size_t total = 0;
        for (const std::string& a : args) total += a.size() + 1;
        if (total > 65536 + sizeof "--format=jsonl") __builtin_trap();
        check_normalised(args, daemon_normalize_options(args));
    }

    // Text form: at most 128 words from the first 2047 bytes; an unquoted
    // word holds no separator.
    const std::vector<std::string> words = daemon_tokenize_request(request);
    std::size_t chars = 0;
    for (const std::string& w : words) chars += w.size();
    if (words.size() > 128 || chars > 2047) __builtin_trap();
    const std::vector<std::string> normalised = daemon_normalize_options(words);
    check_normalised(words, normalised);
    // Text requests are far below the joining budget: a second pass changes nothing.
    if (daemon_normalize_options(normalised) != normalised) __builtin_trap();

    const std::vector<std::string>& used = request[0] == '{' ? args : words;
    const int op = daemon_local_operation(normalised);
    if (op < -1 || op > 2 || (op == -1) != normalised.empty()) __builtin_trap();
    const int route = daemon_command_route(request);
    if (route != ZMCLI_ROUTE_MAIN && route != ZMCLI_ROUTE_RECEIVE && route != ZMCLI_ROUTE_TRAFFIC) __builtin_trap();
    // Only a capture goes to a receive thread (a request the structured
    // parser refused is served on the main loop and answered there).
    if (route == ZMCLI_ROUTE_RECEIVE) {
        const bool refused = request[0] == '{' && n < 0;
        if (refused || used.size() < 2 || used[0] != "message" || used[1] != "recv") __builtin_trap();
    }

    // -1: no bound of its own (the client waits while the daemon's keepalives come).
    const int timeout = zmcli_daemon_client_timeout_ms(request, length);
    if (timeout != -1 && (timeout < 11000 || timeout > 2000000000)) __builtin_trap();
    (void)zmcli_daemon_request_wants_json(request);

    // The request's text as an error reply, converted for a JSON client:
    // one well-formed object ending the line.
    std::vector<char> reply(length + 64);
    std::memcpy(reply.data(), "ERROR: ", 7);
    std::memcpy(reply.data() + 7, request, length);
    std::memcpy(reply.data() + 7 + length, "\n", 2);
    const std::size_t capacity = 4 * length + 4096;
    reply.resize(capacity);
    zmcli_daemon_format_json_error(reply.data(), capacity);
    const std::size_t out = strnlen(reply.data(), capacity);
    if (out == capacity) __builtin_trap();
    if (reply[0] == '{') {
        std::vector<ZMCLI_JsonToken> tokens(64);
        if (zmcli_json_parse(reply.data(), tokens.data(), static_cast<int>(tokens.size())) < 1 ||
            tokens[0].type != ZMCLI_JSON_OBJECT || reply[out - 1] != '\n')
            __builtin_trap();
    }
    return 0;
}
