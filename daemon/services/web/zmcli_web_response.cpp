// Answers on a client socket: the response head, JSON bodies and errors,
// WebSocket frames and files. Every byte to a client leaves through
// send_all or send_file_rest, which give up on a peer that takes nothing.
#include "daemon/services/web/zmcli_web_internal.h"

#include "platform/socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pf = zm::platform;

namespace zm::web::detail {

namespace {

// Bounds each wait for writability. A peer that accepts no bytes for a full second ends the send
// with failure.
constexpr int kSendStallMs = 1000;

// An unknown status still goes out with its number; only the phrase falls back to "Error".
const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

} // namespace

// Counts every response of status 400 or above passed to web_send_response, whether or not its
// bytes reach the peer.
std::atomic<uint64_t> g_errors{0};

// Loops over partial sends until len is 0. EINTR retries at once, while EAGAIN and EWOULDBLOCK
// wait up to kSendStallMs first. A send returning 0, a timeout or any other error gives false.
// more selects send_some_more, which is used when a body follows the head.
bool send_all(int fd, const void* data, std::size_t len, bool more) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const long n = more ? pf::send_some_more(fd, p, len) : pf::send_some(fd, p, len);
        if (n > 0) {
            p += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (errno != EINTR && pf::wait_writable(fd, kSendStallMs) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Returns the head length, or -1 if it would not fit in kHeadLimit; snprintf's truncation shows as
// n >= kHeadLimit. A null content_type means application/json. Every header in extra_headers must
// end in CRLF itself, because the blank line that ends the head follows it directly.
int response_head(char* head, int status, const char* content_type, std::size_t length, const char* extra_headers) {
    const int n = std::snprintf(
        head, kHeadLimit,
        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\nConnection: close\r\nCache-Control: "
        "no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'self'; connect-src "
        "'self' ws:; script-src 'self'; style-src 'self' 'unsafe-inline'\r\n%s\r\n",
        status, reason_phrase(status), content_type ? content_type : "application/json",
        static_cast<unsigned long long>(length), extra_headers ? extra_headers : "");
    return n < 0 || n >= static_cast<int>(kHeadLimit) ? -1 : n;
}

int send_json(int fd, int status, const ZMCLI_JsonWriter& w) {
    // A writer that failed its limit is answered with a fixed 500 body instead of its partial
    // output.
    if (!zmcli_json_writer_ok(&w))
        return web_send_response(fd, 500, "application/json; charset=utf-8",
                                 "{\"status\":\"error\",\"error\":{\"code\":\"response_too_large\",\"message\":"
                                 "\"response exceeded its limit\",\"details\":{},\"retryable\":false}}",
                                 133, nullptr);
    return web_send_response(fd, status, "application/json; charset=utf-8", zmcli_json_writer_data(&w),
                             zmcli_json_writer_length(&w), nullptr);
}

// A zero status becomes 500, and empty code or message fields get generic texts. Only a 503 is
// marked retryable.
int hook_error(int fd, const ZMCLI_WebHookResult& r) {
    const int status = r.status ? r.status : 500;
    return web_json_error(fd, status, r.code[0] ? r.code : "backend_failed",
                          r.message[0] ? r.message : "daemon backend operation failed", status == 503);
}

// *offset is advanced by the platform call and is left where sending stopped. With wait false, a
// full socket returns SocketFull, and a later call can resume from the same offset. A send of 0
// bytes is Failed.
FileSend send_file_rest(int fd, int f, uint64_t* offset, uint64_t size, bool wait) {
    while (*offset < size) {
        const long n = pf::send_file_some(fd, f, offset, static_cast<std::size_t>(size - *offset));
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait)
                return FileSend::SocketFull;
            if (pf::wait_writable(fd, kSendStallMs) > 0)
                continue;
        }
        return FileSend::Failed;
    }
    return FileSend::Done;
}

} // namespace zm::web::detail

using namespace zm::web::detail;

// A head that does not fit returns -1 before any byte is sent. The error counter has already been
// raised by then.
int web_send_response(int fd, int status, const char* content_type, const char* body, std::size_t length,
                      const char* extra_headers) {
    if (status >= 400)
        g_errors++;
    char head[kHeadLimit];
    const int n = response_head(head, status, content_type, length, extra_headers);
    if (n < 0)
        return -1;
    // A body of 1 to 4096 bytes is copied after the head into one stack buffer sized kHeadLimit +
    // 4096, so a single send_all carries the whole response.
    if (length && length <= 4096) {
        // Small answers leave in one segment.
        char one[kHeadLimit + 4096];
        std::memcpy(one, head, static_cast<std::size_t>(n));
        std::memcpy(one + n, body, length);
        return send_all(fd, one, static_cast<std::size_t>(n) + length) ? 0 : -1;
    }
    // For a larger body the head goes first with more set, then the body separately. An empty body
    // sends only the head.
    if (!send_all(fd, head, static_cast<std::size_t>(n), length != 0))
        return -1;
    if (length && !send_all(fd, body, length))
        return -1;
    return 0;
}

int web_json_error(int fd, int status, const char* code, const char* message, bool retryable) {
    return api_error(fd, status, code, message, retryable, nullptr);
}

// Sends 409 cursor_expired, marked retryable. The details give the range of cursors still
// available, so the client can restart from oldest.
int web_json_cursor_expired(int fd, const char* message, uint64_t oldest, uint64_t newest) {
    ZMCLI_JsonWriter w;
    zmcli_json_writer_init(&w, 256, 4096);
    zmcli_json_writer_raw(&w, "{\"status\":\"error\",\"error\":{\"code\":\"cursor_expired\",\"message\":");
    zmcli_json_writer_string(&w, message);
    zmcli_json_writer_printf(&w,
                             ",\"details\":{\"oldest_available\":%llu,\"newest_available\":%llu},\"retryable\":true}}",
                             static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(newest));
    const int rc = send_json(fd, 409, w);
    zmcli_json_writer_free(&w);
    return rc;
}

// The frame head takes at most 10 bytes. Payloads of up to 256 bytes are joined with it into one
// 266-byte buffer and go in a single send_all.
int websocket_frame(int fd, int opcode, const void* payload, std::size_t length) {
    uint8_t head[10];
    const std::size_t hn = web_ws_frame_head(opcode, length, head);
    if (length <= 256) {
        uint8_t one[266];
        std::memcpy(one, head, hn);
        if (length)
            std::memcpy(one + hn, payload, length);
        return send_all(fd, one, hn + length) ? 0 : -1;
    }
    return send_all(fd, head, hn) && send_all(fd, payload, length) ? 0 : -1;
}

// Polls with a zero timeout, so it never blocks. An error counts as closed and no pending data as
// open. Otherwise one byte is peeked without being consumed: 0 means an orderly shutdown, and an
// error other than EAGAIN, EWOULDBLOCK or EINTR also means closed.
bool web_socket_peer_closed(int fd) {
    const int r = pf::wait_readable(fd, 0);
    if (r < 0)
        return true;
    if (r == 0)
        return false;
    char c;
    const long n = pf::recv_peek(fd, &c, 1);
    if (n == 0)
        return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}
