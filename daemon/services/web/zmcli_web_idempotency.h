// The idempotency table of POST /api/v1/messages: a request that carries an
// Idempotency-Key runs once; a retry with the same key and body gets the
// stored answer again. Included by the message routes and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace zm::web::detail {

class IdempotencyTable {
public:
    static constexpr int kEntries = 128;
    static constexpr std::size_t kKeyMax = 95;

    enum Outcome {
        Started,    // a new key holds *entry (in progress) until finish or abandon
        Replay,     // the key finished with this body: *status and *body to send again
        Conflict,   // the key was used with another body
        InProgress, // the key's request is still running
        Full,       // every entry is held by a running request
        KeyTooLong, // longer than kKeyMax: never cut, two such keys could meet
    };

    // Forgets every key (a starting service).
    void reset();
    // Looks the key up, or takes the next entry round-robin for it. An entry
    // in progress is never taken: its request will finish into it.
    Outcome begin(const char* key, uint64_t body_hash, int* entry, int* status, std::string* body);
    // The answer of the request that began entry, kept for replays.
    void finish(int entry, int status, const std::string& body);
    // The request ends without an answer worth replaying: the entry is free
    // and the key may run again.
    void abandon(int entry);

private:
    struct Entry {
        char key[kKeyMax + 1] = "";
        uint64_t hash = 0;
        int state = 0; // 0 free, 1 in progress, 2 done
        int status = 0;
        std::string body;
    };
    std::mutex mu_;
    Entry entries_[kEntries];
    int next_ = 0;
};

// The 64-bit hash (FNV-1a) the table compares bodies by.
uint64_t idempotency_body_hash(const std::string& body);

} // namespace zm::web::detail
