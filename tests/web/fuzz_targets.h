// Fuzz entry points of the Web service's wire parsers, shared by the
// libFuzzer drivers and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>

// The request as it may arrive in pieces: every split point must agree with
// the whole, and what a complete request reports stays inside its limits.
int zm_fuzz_web_http(const uint8_t* data, size_t size);
// Client WebSocket frames back to back (masking, fragments, control frames).
int zm_fuzz_web_ws(const uint8_t* data, size_t size);

// A request to one body-taking route of the table (every POST, PUT, PATCH
// and DELETE row) through the real dispatch, with a stand-in backend whose
// every hook answers as the input says. The input: the row (byte 0), the
// hooks' script (bytes 1-2), header flags (byte 3; bit 0 sends an
// Idempotency-Key), then the path parameter, the query and the key, each a
// length byte and its bytes, and the rest is the body. Every answer must be
// one complete HTTP response whose body is an ok document (2xx) or an error
// envelope (4xx/5xx). Begin starts the Web service once (a free loopback
// port, a scratch state directory); end stops it.
void zm_fuzz_web_routes_begin();
int zm_fuzz_web_routes(const uint8_t* data, size_t size);
void zm_fuzz_web_routes_end();
