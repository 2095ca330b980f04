// Fuzz entry point of the daemon's IPC request parsing, shared by the
// libFuzzer driver and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

// Treats data as one request as the accept loop hands it on: the structured
// JSON form, the text form and its tokens, option normalisation, routing,
// the operation class, the client's timeout and the JSON error reply.
// Traps when a result breaks what the callers rely on.
int zm_fuzz_daemon_ipc(const uint8_t* data, size_t size);
