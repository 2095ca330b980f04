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
