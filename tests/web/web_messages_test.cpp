// POST /api/v1/messages in-process: the idempotency table on its own
// (eviction, entries in progress, a full table, keys that must not be cut),
// then the route over loopback with a stand-in send hook: body refusals,
// the service's bounds and defaults, hook failures, replays and a key sent
// by several clients at once (run by the TSan pass).
#include "daemon/services/web/zmcli_web.h"
#include "daemon/services/web/zmcli_web_http.h"
#include "daemon/services/web/zmcli_web_idempotency.h"

#include "daemon/host/zmcli_daemon.h"
#include "engines/broker/zmcli_rx_broker.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "tests/web/web_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pf = zm::platform;
using namespace zm::web_test;
using zm::web::detail::idempotency_body_hash;
using zm::web::detail::IdempotencyTable;

namespace {

// ---- the table ---------------------------------------------------------------

std::string key_of(int i) { return "key-" + std::to_string(i); }

// begin on an unknown key returns Started and the entry to finish; the same key and hash while
// that entry runs is InProgress, a different hash is Conflict whether or not the entry has
// finished, and after finish the same hash is a Replay with the stored status and body.
TEST(IdempotencyTable, OneKeyThroughItsStates) {
    IdempotencyTable t;
    int entry = -1, status = 0;
    std::string body;
    ASSERT_EQ(t.begin("k", 1, &entry, &status, &body), IdempotencyTable::Started);
    const int first = entry;
    EXPECT_EQ(t.begin("k", 1, &entry, &status, &body), IdempotencyTable::InProgress);
    EXPECT_EQ(t.begin("k", 2, &entry, &status, &body), IdempotencyTable::Conflict);
    t.finish(first, 201, "{\"a\":1}");
    EXPECT_EQ(t.begin("k", 1, &entry, &status, &body), IdempotencyTable::Replay);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(body, "{\"a\":1}");
    EXPECT_EQ(t.begin("k", 2, &entry, &status, &body), IdempotencyTable::Conflict);
    // Keys compare whole: a prefix or an extension is another key.
    EXPECT_EQ(t.begin("kk", 1, &entry, &status, &body), IdempotencyTable::Started);
    // abandon frees the entry without storing an answer, so the same key starts afresh instead of
    // replaying.
    t.abandon(entry);
    EXPECT_EQ(t.begin("kk", 1, &entry, &status, &body), IdempotencyTable::Started);
    // reset forgets every key, so "k" with another hash starts instead of conflicting.
    t.reset();
    EXPECT_EQ(t.begin("k", 2, &entry, &status, &body), IdempotencyTable::Started);
}

// 95 characters is the longest key kept; a 96th character gives KeyTooLong rather than a lookup of
// the first 95.
TEST(IdempotencyTable, LongKeysAreRefusedNeverCut) {
    IdempotencyTable t;
    int entry = -1, status = 0;
    std::string body;
    const std::string k95(95, 'k');
    ASSERT_EQ(t.begin(k95.c_str(), 1, &entry, &status, &body), IdempotencyTable::Started);
    t.finish(entry, 200, "first");
    // Cut to 95 characters, both would replay the first request's answer.
    for (const char last : {'a', 'b'}) {
        const std::string k96 = k95 + last;
        EXPECT_EQ(t.begin(k96.c_str(), 1, &entry, &status, &body), IdempotencyTable::KeyTooLong) << last;
    }
}

// All kEntries entries are filled with finished keys, so the next new key has to take one; the
// newcomer takes key 0's entry, the oldest, which is why key 1 still replays and key 0 then starts
// as unknown.
TEST(IdempotencyTable, FinishedEntriesAreReusedRoundRobin) {
    IdempotencyTable t;
    int entry = -1, status = 0;
    std::string body;
    for (int i = 0; i < IdempotencyTable::kEntries; i++) {
        ASSERT_EQ(t.begin(key_of(i).c_str(), 7, &entry, &status, &body), IdempotencyTable::Started);
        t.finish(entry, 200, key_of(i));
    }
    // The 129th key takes the oldest entry: key 0 runs again, key 1 replays.
    ASSERT_EQ(t.begin("newcomer", 7, &entry, &status, &body), IdempotencyTable::Started);
    t.finish(entry, 200, "newcomer");
    EXPECT_EQ(t.begin(key_of(1).c_str(), 7, &entry, &status, &body), IdempotencyTable::Replay);
    EXPECT_EQ(body, key_of(1));
    EXPECT_EQ(t.begin(key_of(0).c_str(), 7, &entry, &status, &body), IdempotencyTable::Started);
}

TEST(IdempotencyTable, AnEntryInProgressIsNeverTakenAndAFullTableRefuses) {
    IdempotencyTable t;
    int held = -1, entry = -1, status = 0;
    std::string body;
    // "held" stays started and unfinished throughout the loop; each other key is finished at once,
    // so its entry is reusable again on the next round.
    ASSERT_EQ(t.begin("held", 3, &held, &status, &body), IdempotencyTable::Started);
    // Many rounds of other keys pass over the running request's entry.
    for (int i = 0; i < 5 * IdempotencyTable::kEntries; i++) {
        ASSERT_EQ(t.begin(key_of(i).c_str(), 7, &entry, &status, &body), IdempotencyTable::Started) << i;
        // The reuse order passes over the held entry on every round instead of taking it.
        ASSERT_NE(entry, held) << i;
        t.finish(entry, 200, "other");
    }
    // Still unfinished after five rounds, so the key reports InProgress: its entry has kept the
    // key.
    EXPECT_EQ(t.begin("held", 3, &entry, &status, &body), IdempotencyTable::InProgress);
    t.finish(held, 202, "mine");
    ASSERT_EQ(t.begin("held", 3, &entry, &status, &body), IdempotencyTable::Replay);
    EXPECT_EQ(body, "mine");

    // Second half: every entry is started and none finished, so there is nothing to reuse.
    t.reset();
    std::vector<int> running;
    for (int i = 0; i < IdempotencyTable::kEntries; i++) {
        ASSERT_EQ(t.begin(key_of(i).c_str(), 7, &entry, &status, &body), IdempotencyTable::Started);
        running.push_back(entry);
    }
    // A new key gets Full when every entry runs; no running entry is taken from its request.
    EXPECT_EQ(t.begin("one more", 7, &entry, &status, &body), IdempotencyTable::Full);
    // A running key is still told it runs (not that the table is full).
    EXPECT_EQ(t.begin(key_of(5).c_str(), 7, &entry, &status, &body), IdempotencyTable::InProgress);
    // Finishing one entry (index 40 of the started list) makes it the only reusable one, so the
    // next new key must land on exactly that entry.
    t.finish(running[40], 200, "done");
    ASSERT_EQ(t.begin("one more", 7, &entry, &status, &body), IdempotencyTable::Started);
    EXPECT_EQ(entry, running[40]);
}

TEST(IdempotencyTable, BodyHashTellsBodiesApart) {
    EXPECT_EQ(idempotency_body_hash("{\"id\":1}"), idempotency_body_hash("{\"id\":1}"));
    EXPECT_NE(idempotency_body_hash("{\"id\":1}"), idempotency_body_hash("{\"id\":2}"));
    // A single NUL byte hashes apart from the empty body, so the hash covers bytes past an
    // embedded NUL rather than stopping at it.
    EXPECT_NE(idempotency_body_hash(""), idempotency_body_hash(std::string(1, '\0')));
}

// ---- the route with a stand-in backend ----------------------------------------

std::atomic<int> g_sends{0};
// Copy of the last request the hook saw, written under g_command and read by the tests after the
// answer has returned.
ZMCLI_WebSendRequest g_last{};

// What the send hook does next.
struct HookPlan {
    // Nonzero rc makes the hook fail, returning fail as the hook result and reason as the send
    // result's reason text.
    int rc = 0;
    ZMCLI_WebHookResult fail{};
    char reason[256] = "";
    int hold_ms = 0; // the send takes this long (outside any test lock)
    // When set, the hook waits for release() (or 10 s) before going on; g_blocked tells the test
    // it has got there.
    bool block = false;
} g_plan;
// Guards g_plan and g_released; the blocking wait in the hook also uses it with g_release_cv.
std::mutex g_plan_mu;
std::condition_variable g_release_cv;
bool g_released = false;
std::atomic<int> g_blocked{0};

// Every channel resolves to slot 0 with success.
int resolve_channel(void*, const char*, int* slot, ZMCLI_WebHookResult*) {
    *slot = 0;
    return 0;
}

int send_message(void*, const ZMCLI_WebSendRequest* q, ZMCLI_WebSendResult* out, ZMCLI_WebHookResult* r) {
    // A copy taken under g_plan_mu, so plan() may change g_plan while sends are in flight without
    // changing what this call does.
    HookPlan plan;
    {
        std::lock_guard<std::mutex> lk(g_plan_mu);
        plan = g_plan;
    }
    // Counted before blocking or failing, so g_sends counts every call that reached the hook,
    // failed ones included.
    g_sends++;
    if (plan.block) {
        std::unique_lock<std::mutex> lk(g_plan_mu);
        // Raised while holding the lock the wait then releases, so a release() made after the test
        // sees this count cannot slip in before the wait starts; the predicate returns at once if
        // release() already ran.
        g_blocked++;
        g_release_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_released; });
    }
    // The sleep holds no lock, so concurrent hooks overlap instead of running one after another.
    if (plan.hold_ms)
        pf::sleep_ms(plan.hold_ms);
    // g_command serializes writes to g_last between concurrent hooks.
    std::lock_guard<std::mutex> lk(g_command);
    g_last = *q;
    // Failure path: only the planned result and reason are returned, nothing else of out is
    // filled.
    if (plan.rc != 0) {
        *r = plan.fail;
        std::snprintf(out->reason, sizeof out->reason, "%s", plan.reason);
        return -1;
    }
    std::snprintf(out->channel, sizeof out->channel, "%s", q->channel);
    // sent echoes the requested count, so a request with count 10000 shows "sent":10000 in its
    // answer; received, errors and data are fixed.
    out->sent = q->count;
    out->received = 2;
    out->errors = 0;
    std::snprintf(out->data_hex, sizeof out->data_hex, "A1B2");
    return 0;
}

// The shared answer, and whether it was a replay.
struct Answer : zm::web_test::Answer {
    // Requires the exact header line, bounded by CRLF on both sides and with the value true.
    bool replayed() const { return head.find("\r\nIdempotency-Replayed: true\r\n") != std::string::npos; }
};

class WebMessages : public WebLoopback {
protected:
    // Plan, release flag and counters are reset before the service starts, so no send from this
    // test sees an earlier test's plan.
    void SetUp() override {
        WebLoopback::SetUp();
        if (HasFatalFailure())
            return;
        {
            std::lock_guard<std::mutex> lk(g_plan_mu);
            g_plan = HookPlan{};
            g_released = false;
        }
        g_sends = 0;
        g_blocked = 0;
        ZMCLI_WebBackend b = minimal_backend();
        b.resolve_channel = resolve_channel;
        b.send_message = send_message;
        start_with(b);
    }
    // release() comes first, so a hook still blocked wakes at once rather than after its 10 s.
    void TearDown() override {
        release();
        WebLoopback::TearDown();
    }
    static void release() {
        std::lock_guard<std::mutex> lk(g_plan_mu);
        g_released = true;
        g_release_cv.notify_all();
    }
    static void plan(const HookPlan& p) {
        std::lock_guard<std::mutex> lk(g_plan_mu);
        g_plan = p;
    }
    Answer post(const std::string& body, const std::string& key = "") const {
        // The Idempotency-Key header is added only for a non-empty key, so post(body) sends no key
        // at all.
        const std::string idempotency = key.empty() ? "" : "Idempotency-Key: " + key + "\r\n";
        // Wraps the loopback answer in this Answer so replayed() can be asked of it.
        return {request("POST", "/api/v1/messages", json_headers(body) + idempotency, body, 15000)};
    }
};

// Each body refusal answers 400 with its own message and names the field;
// nothing reaches the hook.
TEST_F(WebMessages, BodyRefusalsInOrder) {
    // 191 hex digits: one more makes 192 and fails the length bound ("bounded string"), while 191
    // itself passes the length check and fails for its odd digit count.
    const std::string hex191(191, 'a');
    // The list follows the order in which fields are checked: a body with several faults is
    // refused for the first field in that order, as the missing-channel case with bad id and data
    // shows.
    struct {
        std::string body;
        const char* message;
        const char* field; // "" when none is named
    } const cases[] = {
        {"", "request body must be one JSON object", ""},
        {"[1]", "request body must be one JSON object", ""},
        {"{\"channel\":\"0\",", "request body must be one JSON object", ""},
        {"{\"id\":1}", "channel is required", "channel"},
        {"{\"channel\":5,\"id\":1}", "channel must be a selector of at most 127 characters without NUL", "channel"},
        // A NUL inside would end the selector early: another channel than sent.
        {"{\"channel\":\"0\\u0000x\",\"id\":1}", "channel must be a selector of at most 127 characters without NUL", "channel"},
        {"{\"channel\":\"" + std::string(128, 'c') + "\",\"id\":1}", "channel must be a selector of at most 127 characters without NUL", "channel"},
        // The channel comes first, whatever else is wrong.
        {"{\"id\":-1,\"data\":1}", "channel is required", "channel"},
        {"{\"channel\":\"0\"}", "id is required", "id"},
        {"{\"channel\":\"0\",\"id\":\"0x\"}", "id string must be one complete integer", "id"},
        {"{\"channel\":\"0\",\"id\":\"12 \"}", "id string must be one complete integer", "id"},
        {"{\"channel\":\"0\",\"id\":\"0x12g\"}", "id string must be one complete integer", "id"},
        {"{\"channel\":\"0\",\"id\":\"-5\"}", "id string must be one complete integer", "id"},
        {"{\"channel\":\"0\",\"id\":\"1a\"}", "id string must be one complete integer", "id"},
        {"{\"channel\":\"0\",\"id\":\"99999999999999999999999\"}", "id string must be one complete integer", "id"},
        {"{\"channel\":\"0\",\"id\":-1}", "id must be an integer or 0x-prefixed string", "id"},
        {"{\"channel\":\"0\",\"id\":1.5}", "id must be an integer or 0x-prefixed string", "id"},
        {"{\"channel\":\"0\",\"id\":true}", "id must be an integer or 0x-prefixed string", "id"},
        {"{\"channel\":\"0\",\"id\":[1]}", "id must be an integer or 0x-prefixed string", "id"},
        {"{\"channel\":\"0\",\"id\":1,\"data\":12}", "data must be a bounded string", "data"},
        {"{\"channel\":\"0\",\"id\":1,\"data\":\"" + hex191 + "a\"}", "data must be a bounded string", "data"},
        {"{\"channel\":\"0\",\"id\":1,\"data\":\"" + hex191 + "\"}", "data must contain complete hexadecimal bytes",
         "data"},
        {"{\"channel\":\"0\",\"id\":1,\"data\":\"0g\"}", "data must contain complete hexadecimal bytes", "data"},
        {"{\"channel\":\"0\",\"id\":1,\"data\":\"01 02\"}", "data must contain complete hexadecimal bytes", "data"},
        {"{\"channel\":\"0\",\"id\":1,\"flags\":-1}", "optional numeric fields must be non-negative integers", "flags"},
        {"{\"channel\":\"0\",\"id\":1,\"timeout_ms\":\"5\"}", "optional numeric fields must be non-negative integers",
         "timeout_ms"},
        {"{\"channel\":\"0\",\"id\":1,\"dlc\":1.0}", "optional numeric fields must be non-negative integers", "dlc"},
        {"{\"channel\":\"0\",\"id\":1,\"count\":null}", "optional numeric fields must be non-negative integers",
         "count"},
        {"{\"channel\":\"0\",\"id\":1,\"cycle_ms\":1e3}", "optional numeric fields must be non-negative integers",
         "cycle_ms"},
        {"{\"channel\":\"0\",\"id\":1,\"type\":\"" + std::string(24, 't') + "\"}", "type must be a bounded string",
         "type"},
        {"{\"channel\":\"0\",\"id\":1,\"type\":7}", "type must be a bounded string", "type"},
        {"{\"channel\":\"0\",\"id\":1,\"checksum\":\"" + std::string(16, 'c') + "\"}",
         "checksum must be a bounded string", "checksum"},
    };
    // Each case must be refused with invalid_request, its own message, and details naming the
    // field or an empty object.
    for (const auto& c : cases) {
        const Answer a = post(c.body);
        EXPECT_EQ(a.status, 400) << c.body << "\n" << a.body;
        EXPECT_TRUE(a.has("\"code\":\"invalid_request\"")) << c.body << "\n" << a.body;
        EXPECT_TRUE(a.has(std::string("\"message\":\"") + c.message + "\"")) << c.body << "\n" << a.body;
        const std::string details = *c.field ? std::string("\"details\":{\"field\":\"") + c.field + "\"}"
                                              : std::string("\"details\":{}");
        EXPECT_TRUE(a.has(details)) << c.body << "\n" << a.body;
    }
    // None of the refused bodies reached the send hook.
    EXPECT_EQ(g_sends.load(), 0);
}

// "message.send" bounds: refusals name the field; what passes reaches the
// hook with the defaults filled in and the answer is the service result.
TEST_F(WebMessages, ServiceBoundsDefaultsAndResult) {
    // Each value sits one step past a bound whose edge the accepted requests below reach: id
    // 0x20000000 (536870912) against 0x1FFFFFFF, 65 data bytes against 64, timeout_ms and cycle_ms
    // 3600001 against 3600000, dlc 16 against 15, count 0 and 10001 against 1 and 10000; flags 32
    // is refused while 0 passes.
    const char* const refused[][2] = {
        {"{\"channel\":\"0\",\"id\":536870912}", "id"},
        {"{\"channel\":\"0\",\"id\":\"0x20000000\"}", "id"},
        {"{\"channel\":\"0\",\"id\":1,\"data\":\"" /* 65 bytes */
         "0001020304050607080910111213141516171819202122232425262728293031"
         "3233343536373839404142434445464748495051525354555657585960616263"
         "64\"}",
         "data"},
        {"{\"channel\":\"0\",\"id\":1,\"timeout_ms\":3600001}", "timeout_ms"},
        {"{\"channel\":\"0\",\"id\":1,\"dlc\":16}", "dlc"},
        {"{\"channel\":\"0\",\"id\":1,\"count\":0}", "count"},
        {"{\"channel\":\"0\",\"id\":1,\"count\":10001}", "count"},
        {"{\"channel\":\"0\",\"id\":1,\"cycle_ms\":3600001}", "cycle_ms"},
        {"{\"channel\":\"0\",\"id\":1,\"flags\":32}", "flags"},
    };
    for (const auto& c : refused) {
        const Answer a = post(c[0]);
        EXPECT_EQ(a.status, 400) << c[0] << a.body;
        // These refusals use invalid_argument with one fixed message and retryable false, unlike
        // the invalid_request body refusals, while still naming the field.
        EXPECT_TRUE(a.has("{\"code\":\"invalid_argument\",\"message\":\"message requires channel, uint32 id, and "
                          "optional bytes\",\"details\":{\"field\":\"" +
                          std::string(c[1]) + "\"},\"retryable\":false}"))
            << c[0] << a.body;
    }
    // The bounds are checked before the hook, so no send happened.
    EXPECT_EQ(g_sends.load(), 0);

    // Minimal request: a hex-string id at the top of the range and every optional field left out.
    Answer a = post("{\"channel\":\"10356/0\",\"id\":\"0x1FFFFFFF\"}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"status\":\"ok\",\"result\":{\"channel\":\"10356/0\",\"sent\":1,\"received\":2,\"errors\":0,"
                      "\"data\":\"A1B2\"}}");
    // Filled-in defaults: timeout 100, dlc -1, count 1, cycle 0, no data or flags, and empty type
    // and checksum.
    EXPECT_EQ(g_last.id, 0x1FFFFFFFu);
    EXPECT_EQ(g_last.timeout_ms, 100u);
    EXPECT_EQ(g_last.dlc, -1);
    EXPECT_EQ(g_last.count, 1u);
    EXPECT_EQ(g_last.cycle_ms, 0u);
    EXPECT_EQ(g_last.has_data, 0);
    EXPECT_EQ(g_last.has_flags, 0);
    EXPECT_STREQ(g_last.type, "");
    EXPECT_STREQ(g_last.checksum, "");

    // 64 bytes 0x00 to 0x3F written as 128 lowercase hex digits, the largest payload accepted.
    std::string data64;
    for (int i = 0; i < 64; i++) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", i);
        data64 += b;
    }
    // Every optional field at its accepted edge; the empty channel and the decimal id string
    // "2047" are also accepted and passed on to the hook.
    a = post("{\"channel\":\"\",\"id\":\"2047\",\"data\":\"" + data64 +
             "\",\"flags\":0,\"timeout_ms\":3600000,\"dlc\":15,\"count\":10000,\"cycle_ms\":3600000,"
             "\"type\":\"remote\",\"checksum\":\"enhanced\"}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(g_last.id, 2047u);
    EXPECT_EQ(g_last.length, 64u);
    EXPECT_EQ(g_last.has_data, 1);
    EXPECT_EQ(g_last.data[0], 0x00);
    EXPECT_EQ(g_last.data[63], 0x3F);
    EXPECT_EQ(g_last.has_flags, 1);
    EXPECT_EQ(g_last.flags, 0u);
    EXPECT_EQ(g_last.timeout_ms, 3600000u);
    EXPECT_EQ(g_last.dlc, 15);
    EXPECT_EQ(g_last.count, 10000u);
    EXPECT_STREQ(g_last.type, "remote");
    EXPECT_STREQ(g_last.checksum, "enhanced");
    // The hook echoes count as sent, so the answer shows the 10000 from the request.
    EXPECT_TRUE(a.has("\"sent\":10000"));
    // Exactly the two accepted requests reached the hook.
    EXPECT_EQ(g_sends.load(), 2);
}

// A failed hook: its status, code and message (defaults 500,
// message_send_failed, message send failed), the daemon's text as details,
// retryable only for 503.
TEST_F(WebMessages, HookFailuresAndTheirDefaults) {
    // Each planned hook failure with the exact answer expected: a status of 0 falls back to 500
    // with the default code and message, an empty reason leaves details empty, an empty message
    // takes the default even when a code is given, and quotes and backslashes in the reason are
    // escaped.
    struct {
        int status;
        const char* code;
        const char* message;
        const char* reason;
        std::string expect;
        int http;
    } const cases[] = {
        {0, "", "", "",
         "{\"status\":\"error\",\"error\":{\"code\":\"message_send_failed\",\"message\":\"message send failed\","
         "\"details\":{},\"retryable\":false}}",
         500},
        {400, "invalid_can_message", "invalid CAN id, payload length, or remote-frame payload",
         "CAN remote frames cannot include --data",
         "{\"status\":\"error\",\"error\":{\"code\":\"invalid_can_message\",\"message\":\"invalid CAN id, payload "
         "length, or remote-frame payload\",\"details\":{\"reason\":\"CAN remote frames cannot include --data\"},"
         "\"retryable\":false}}",
         400},
        {503, "rx_broker_unavailable", "", "quote \" and \\ stay JSON",
         "{\"status\":\"error\",\"error\":{\"code\":\"rx_broker_unavailable\",\"message\":\"message send failed\","
         "\"details\":{\"reason\":\"quote \\\" and \\\\ stay JSON\"},\"retryable\":true}}",
         503},
    };
    for (const auto& c : cases) {
        HookPlan p;
        // rc -1 makes the hook fail with this result; the plan is set before the post, and the
        // hook copies it on each call.
        p.rc = -1;
        p.fail.status = c.status;
        std::snprintf(p.fail.code, sizeof p.fail.code, "%s", c.code);
        std::snprintf(p.fail.message, sizeof p.fail.message, "%s", c.message);
        std::snprintf(p.reason, sizeof p.reason, "%s", c.reason);
        plan(p);
        const Answer a = post("{\"channel\":\"0\",\"id\":1}");
        EXPECT_EQ(a.status, c.http) << a.body;
        EXPECT_EQ(a.body, c.expect);
    }
}

// Same key and body: one send, the answer again with the replay header;
// another body is a conflict; a key whose request runs is told so; a
// retryable failure is not kept, so its retry runs.
TEST_F(WebMessages, IdempotentReplaysConflictsAndRunningKeys) {
    // The same body under one key is sent once; the second answer carries the replay header and
    // the same bytes.
    const std::string body = "{\"channel\":\"0\",\"id\":\"0x123\",\"data\":\"0102\"}";
    const Answer first = post(body, "abc");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_FALSE(first.replayed());
    const Answer again = post(body, "abc");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.replayed()) << again.head;
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(g_sends.load(), 1);
    // The key alone names the request: a key sharing its prefix is new.
    EXPECT_FALSE(post(body, "abcd").replayed());
    // A new key, so the hook ran a second time.
    EXPECT_EQ(g_sends.load(), 2);

    // Same key with another body (id 0x124): 409 and no send.
    const Answer other = post("{\"channel\":\"0\",\"id\":\"0x124\"}", "abc");
    EXPECT_EQ(other.status, 409);
    EXPECT_TRUE(other.has("\"code\":\"idempotency_conflict\",\"message\":\"the idempotency key was already used "
                          "with a different body\",\"details\":{},\"retryable\":false"))
        << other.body;

    // A refusal is an answer too: replayed without a second send.
    const Answer bad = post("{\"channel\":\"0\",\"id\":\"0x20000000\"}", "refused");
    EXPECT_EQ(bad.status, 400);
    // The 400 for an out-of-range id is stored under its key, so the repeat replays it with the
    // header.
    const Answer bad_again = post("{\"channel\":\"0\",\"id\":\"0x20000000\"}", "refused");
    EXPECT_EQ(bad_again.status, 400);
    EXPECT_TRUE(bad_again.replayed());

    // A 503 from the hook is retryable and not stored, so the same key runs again once the plan is
    // cleared: two sends in all.
    HookPlan busy;
    busy.rc = -1;
    busy.fail.status = 503;
    std::snprintf(busy.fail.code, sizeof busy.fail.code, "channel_control_faulted");
    plan(busy);
    const int before = g_sends.load();
    EXPECT_EQ(post(body, "retry").status, 503);
    plan(HookPlan{});
    const Answer retried = post(body, "retry");
    EXPECT_EQ(retried.status, 200);
    EXPECT_FALSE(retried.replayed());
    EXPECT_EQ(g_sends.load(), before + 2);

    // A request that runs holds its key.
    HookPlan hold;
    hold.block = true;
    plan(hold);
    // The runner's post blocks in the hook until release(); its key stays in progress meanwhile.
    std::thread runner([&] { EXPECT_EQ(post(body, "slow").status, 200); });
    // Waits up to 10 s for the hook to reach its wait, so the next post is sure to find the key
    // running.
    const int64_t end = pf::monotonic_ms() + 10000;
    while (g_blocked.load() == 0 && pf::monotonic_ms() < end)
        pf::sleep_ms(5);
    ASSERT_EQ(g_blocked.load(), 1);
    // Same key and body while the first runs: 409 request_in_progress, retryable, with no second
    // send.
    const Answer running = post(body, "slow");
    EXPECT_EQ(running.status, 409);
    EXPECT_TRUE(running.has("\"code\":\"request_in_progress\",\"message\":\"the idempotent request is still "
                            "running\",\"details\":{},\"retryable\":true"))
        << running.body;
    // Once released, the runner finishes with 200 and the key holds its answer, so the third post
    // replays it.
    release();
    runner.join();
    const Answer done = post(body, "slow");
    EXPECT_EQ(done.status, 200);
    EXPECT_TRUE(done.replayed());
}

// The header parser keeps 95 characters; one more is refused with 400
// before anything runs (a cut key could replay another request).
TEST_F(WebMessages, KeyLongerThan95IsRefused) {
    // A 95-character key passes; adding a 96th, whether that extends the stored key ('k') or not
    // ('z'), gives 400 with no replay.
    const std::string body = "{\"channel\":\"0\",\"id\":1}";
    ASSERT_EQ(post(body, std::string(95, 'k')).status, 200);
    for (const char last : {'k', 'z'}) {
        const Answer a = post(body, std::string(95, 'k') + last);
        EXPECT_EQ(a.status, 400) << a.head;
        EXPECT_TRUE(a.has("\"code\":\"invalid_request\",\"message\":\"Idempotency-Key header exceeds 95 "
                          "characters\""))
            << a.body;
        EXPECT_FALSE(a.replayed());
    }
    // Only the 95-character request reached the hook.
    EXPECT_EQ(g_sends.load(), 1);
}

// Several clients send with one key at once: the hook runs once; every
// other client gets the replay or is told the request runs.
TEST_F(WebMessages, ConcurrentSendsWithOneKeySendOnce) {
    HookPlan p;
    // Each send holds 50 ms so the eight requests overlap the first one's run.
    p.hold_ms = 50;
    plan(p);
    const std::string body = "{\"channel\":\"0\",\"id\":7,\"data\":\"AA\"}";
    constexpr int kClients = 8;
    std::vector<Answer> answers(kClients);
    std::vector<std::thread> threads;
    // Each thread counts itself in and spins until all eight have started, so the posts leave
    // close together.
    std::atomic<int> ready{0};
    for (int i = 0; i < kClients; i++)
        threads.emplace_back([&, i] {
            ready++;
            while (ready.load() < kClients)
                std::this_thread::yield();
            // Each thread writes only its own element, so the answers vector needs no lock.
            answers[static_cast<std::size_t>(i)] = post(body, "same");
        });
    for (std::thread& t : threads)
        t.join();
    // One send for eight clients: all others were answered from the key.
    EXPECT_EQ(g_sends.load(), 1);
    int fresh = 0;
    for (const Answer& a : answers) {
        // Each answer is a fresh 200, a 409 request_in_progress or a replayed 200; anything else
        // fails the test.
        if (a.status == 200 && !a.replayed())
            fresh++;
        else if (a.status == 409)
            EXPECT_TRUE(a.has("request_in_progress")) << a.body;
        else
            EXPECT_TRUE(a.status == 200 && a.replayed()) << a.status << a.body;
    }
    // Exactly one client got the fresh answer.
    EXPECT_EQ(fresh, 1);
}

} // namespace
