/*
 * Unit tests of the control arbiter, a table of per-slot owner (none, local or remote) and phase,
 * plus one remote session with a lease. Each fixture test starts from a freshly initialised
 * arbiter and passes every time in milliseconds explicitly, so no clock is read. Local claims and
 * remote channel claims write the same per-slot owner fields, and zmcli_control_check decides
 * access from owner, phase, requester and session. A remote release runs in order: begin, complete
 * per channel, then finish.
 */
#include "daemon/core/zmcli_control_arbiter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The two session ids differ only in their last byte, so any check that tells them apart must
// compare all 16 bytes.
const uint8_t kSessionA[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSessionB[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};

class Arbiter : public ::testing::Test {
protected:
    void SetUp() override { zmcli_control_arbiter_init(&a); }
    ZMCLI_ControlArbiter a;
};

TEST_F(Arbiter, LocalClaimIsAllOrNothing) {
    ASSERT_EQ(zmcli_control_claim_remote_session(&a, 77, "gw", kSessionA, 0, 1000), ZMCLI_CONTROL_OK);
    ASSERT_EQ(zmcli_control_claim_remote_channel(&a, 1, kSessionA), ZMCLI_CONTROL_OK);
    const int slots[] = {0, 1};
    int failing = 99;
    // Slot 1 is held by the remote session, so the pair is refused; failing names slot 1, and slot
    // 0 is not left claimed.
    EXPECT_EQ(zmcli_control_claim_local(&a, slots, 2, 10, 500, &failing), ZMCLI_CONTROL_BUSY);
    EXPECT_EQ(failing, 1);
    EXPECT_EQ(a.channels[0].owner, uint32_t(ZMCLI_CONTROL_OWNER_NONE));

    // A faulted slot is reported as FAULTED rather than BUSY, again without claiming the other
    // slot.
    zmcli_control_set_phase(&a, 2, ZMCLI_CONTROL_PHASE_FAULTED);
    const int faulted[] = {0, 2};
    EXPECT_EQ(zmcli_control_claim_local(&a, faulted, 2, 10, 500, &failing), ZMCLI_CONTROL_FAULTED);
    EXPECT_EQ(failing, 2);
    EXPECT_EQ(a.channels[0].owner, uint32_t(ZMCLI_CONTROL_OWNER_NONE));

    // A slot in the configuring phase refuses a local claim as busy, even though it has no owner.
    zmcli_control_set_phase(&a, 3, ZMCLI_CONTROL_PHASE_CONFIGURING);
    const int configuring[] = {3};
    EXPECT_EQ(zmcli_control_claim_local(&a, configuring, 1, 10, 500, &failing), ZMCLI_CONTROL_BUSY);
}

// Each case must return INVALID and set failing to -1: the lease must be nonzero, slot indices 0
// to 31, count 1 to 32, with no slot repeated. A null arbiter is refused even with a null failing
// pointer.
TEST_F(Arbiter, LocalClaimArgumentsAreValidated) {
    struct Case {
        const char* what;
        int slots[3];
        int count;
        uint32_t lease;
    } cases[] = {
        {"zero lease", {0}, 1, 0},
        {"no slots", {0}, 0, 100},
        {"slot out of range", {32}, 1, 100},
        {"negative slot", {-1}, 1, 100},
        {"duplicate", {4, 5, 4}, 3, 100},
        {"too many", {0}, 33, 100},
    };
    for (const Case& c : cases) {
        // Preset to 7 so the test sees that the call overwrote it.
        int failing = 7;
        EXPECT_EQ(zmcli_control_claim_local(&a, c.slots, c.count, 0, c.lease, &failing), ZMCLI_CONTROL_INVALID)
            << c.what;
        EXPECT_EQ(failing, -1) << c.what;
    }
    EXPECT_EQ(zmcli_control_claim_local(nullptr, cases[0].slots, 1, 0, 100, nullptr), ZMCLI_CONTROL_INVALID);
}

// The claim at 1000 with a 500 ms lease expires at 1500; renewing at 1400 moves expiry to 1900.
// Expiry keeps the claim at 1899 and drops it at 1900, so a claim ends once now reaches its expiry
// time.
TEST_F(Arbiter, RenewExpireAndRelease) {
    const int slot[] = {4};
    ASSERT_EQ(zmcli_control_claim_local(&a, slot, 1, 1000, 500, nullptr), ZMCLI_CONTROL_OK);
    ASSERT_EQ(zmcli_control_claim_local(&a, slot, 1, 1400, 500, nullptr), ZMCLI_CONTROL_OK);
    EXPECT_EQ(a.channels[4].local_expires_ms, 1900u);
    zmcli_control_commit_configuration(&a, 4);
    zmcli_control_expire_local(&a, 1899);
    EXPECT_EQ(a.channels[4].owner, uint32_t(ZMCLI_CONTROL_OWNER_LOCAL));
    zmcli_control_expire_local(&a, 1900);
    EXPECT_EQ(a.channels[4].owner, uint32_t(ZMCLI_CONTROL_OWNER_NONE));
    EXPECT_EQ(a.channels[4].config_generation, 1u);  // kept across expiry

    int failing = 0;
    // After the lease expired, release reports NOT_OWNER and names slot 4.
    EXPECT_EQ(zmcli_control_release_local(&a, slot, 1, &failing), ZMCLI_CONTROL_NOT_OWNER);
    EXPECT_EQ(failing, 4);
    // A new claim at time 0 is released at once; a successful release zeroes the stored expiry.
    ASSERT_EQ(zmcli_control_claim_local(&a, slot, 1, 0, 10, nullptr), ZMCLI_CONTROL_OK);
    EXPECT_EQ(zmcli_control_release_local(&a, slot, 1, &failing), ZMCLI_CONTROL_OK);
    EXPECT_EQ(a.channels[4].local_expires_ms, 0u);
}

// Times past 2^32 ms (49.7 days of uptime) must not wrap a claim into the past.
TEST_F(Arbiter, ExpiryUsesSixtyFourBitTime) {
    // 0xFFFFFF00 plus 1000 passes 2^32, so the stored expiry matches only if the sum is kept in 64
    // bits.
    const uint64_t now = 0xFFFFFF00ull;  // just below the 32-bit wrap
    const int slot[] = {9};
    ASSERT_EQ(zmcli_control_claim_local(&a, slot, 1, now, 1000, nullptr), ZMCLI_CONTROL_OK);
    EXPECT_EQ(a.channels[9].local_expires_ms, now + 1000);
    zmcli_control_expire_local(&a, now + 10);
    EXPECT_EQ(a.channels[9].owner, uint32_t(ZMCLI_CONTROL_OWNER_LOCAL));
    zmcli_control_expire_local(&a, now + 1000);
    EXPECT_EQ(a.channels[9].owner, uint32_t(ZMCLI_CONTROL_OWNER_NONE));
}

// As the case names show, requester 1 is local and 2 is remote; access 0 is read, 1 send and 2
// write. Phases 1 to 5 are configuring, closing, neutralizing, faulted and disconnected. Requester
// 3 and access 3 are invalid.
TEST_F(Arbiter, CheckTable) {
    struct Case {
        const char* what;
        uint32_t owner;
        uint32_t phase;
        int requester;
        const uint8_t* session;
        int access;
        int expected;
    } cases[] = {
        {"free write", ZMCLI_CONTROL_OWNER_NONE, 0, 1, nullptr, 2, ZMCLI_CONTROL_OK},
        {"faulted read", ZMCLI_CONTROL_OWNER_NONE, 4, 1, nullptr, 0, ZMCLI_CONTROL_FAULTED},
        {"disconnected send", ZMCLI_CONTROL_OWNER_NONE, 5, 1, nullptr, 1, ZMCLI_CONTROL_FAULTED},
        {"neutralizing write", ZMCLI_CONTROL_OWNER_NONE, 3, 1, nullptr, 2, ZMCLI_CONTROL_BUSY},
        {"neutralizing read", ZMCLI_CONTROL_OWNER_NONE, 3, 1, nullptr, 0, ZMCLI_CONTROL_OK},
        {"closing write", ZMCLI_CONTROL_OWNER_NONE, 2, 1, nullptr, 2, ZMCLI_CONTROL_BUSY},
        {"configuring write", ZMCLI_CONTROL_OWNER_NONE, 1, 1, nullptr, 2, ZMCLI_CONTROL_OK},
        {"local owner, local write", ZMCLI_CONTROL_OWNER_LOCAL, 0, 1, nullptr, 2, ZMCLI_CONTROL_OK},
        {"local owner, remote write", ZMCLI_CONTROL_OWNER_LOCAL, 0, 2, kSessionA, 2, ZMCLI_CONTROL_BUSY},
        {"remote owner, same session", ZMCLI_CONTROL_OWNER_REMOTE, 0, 2, kSessionA, 2, ZMCLI_CONTROL_OK},
        {"remote owner, other session", ZMCLI_CONTROL_OWNER_REMOTE, 0, 2, kSessionB, 2, ZMCLI_CONTROL_BUSY},
        {"remote owner, no session", ZMCLI_CONTROL_OWNER_REMOTE, 0, 2, nullptr, 2, ZMCLI_CONTROL_BUSY},
        {"remote owner, local write", ZMCLI_CONTROL_OWNER_REMOTE, 0, 1, nullptr, 2, ZMCLI_CONTROL_BUSY},
        {"remote owner, local send", ZMCLI_CONTROL_OWNER_REMOTE, 0, 1, nullptr, 1, ZMCLI_CONTROL_OK},
        {"bad requester", ZMCLI_CONTROL_OWNER_NONE, 0, 3, nullptr, 0, ZMCLI_CONTROL_INVALID},
        {"bad access", ZMCLI_CONTROL_OWNER_NONE, 0, 1, nullptr, 3, ZMCLI_CONTROL_INVALID},
    };
    for (const Case& c : cases) {
        zmcli_control_arbiter_init(&a);
        a.channels[0].owner = c.owner;
        a.channels[0].phase = c.phase;
        // Every case stores session A on the slot, so the remote cases differ only in the session
        // passed.
        std::memcpy(a.channels[0].session_id, kSessionA, 16);
        EXPECT_EQ(zmcli_control_check(&a, 0, c.requester, c.session, c.access), c.expected) << c.what;
    }
    // Slot 32 lies past the table and is invalid.
    EXPECT_EQ(zmcli_control_check(&a, 32, 1, nullptr, 0), ZMCLI_CONTROL_INVALID);
}

TEST_F(Arbiter, RemoteSessionLifecycle) {
    ASSERT_EQ(zmcli_control_claim_remote_session(&a, 77, "a-very-long-session-name-beyond-31", kSessionA, 100, 1000),
              ZMCLI_CONTROL_OK);
    // A session name longer than 31 characters is cut to 31.
    EXPECT_EQ(std::strlen(a.session.name), 31u);
    // While the session is active, another client id or another session id is refused as busy; a
    // zero lease is invalid.
    EXPECT_EQ(zmcli_control_claim_remote_session(&a, 78, nullptr, kSessionA, 100, 1000), ZMCLI_CONTROL_BUSY);
    EXPECT_EQ(zmcli_control_claim_remote_session(&a, 77, nullptr, kSessionB, 100, 1000), ZMCLI_CONTROL_BUSY);
    EXPECT_EQ(zmcli_control_claim_remote_session(&a, 77, nullptr, kSessionA, 100, 0), ZMCLI_CONTROL_INVALID);
    // A heartbeat needs both the client id and the session id to match. The accepted one at 500
    // with the 1000 ms lease sets expiry to 1500.
    EXPECT_EQ(zmcli_control_heartbeat_remote_session(&a, 77, kSessionB, 200), ZMCLI_CONTROL_STALE_SESSION);
    EXPECT_EQ(zmcli_control_heartbeat_remote_session(&a, 78, kSessionA, 200), ZMCLI_CONTROL_STALE_SESSION);
    ASSERT_EQ(zmcli_control_heartbeat_remote_session(&a, 77, kSessionA, 500), ZMCLI_CONTROL_OK);
    EXPECT_EQ(a.session.expires_ms, 1500u);

    // A channel claim needs the current session. A locally claimed slot is busy, and claiming a
    // slot the session already holds succeeds again.
    EXPECT_EQ(zmcli_control_claim_remote_channel(&a, 2, kSessionB), ZMCLI_CONTROL_STALE_SESSION);
    const int local[] = {3};
    ASSERT_EQ(zmcli_control_claim_local(&a, local, 1, 500, 100000, nullptr), ZMCLI_CONTROL_OK);
    EXPECT_EQ(zmcli_control_claim_remote_channel(&a, 3, kSessionA), ZMCLI_CONTROL_BUSY);
    ASSERT_EQ(zmcli_control_claim_remote_channel(&a, 2, kSessionA), ZMCLI_CONTROL_OK);
    ASSERT_EQ(zmcli_control_claim_remote_channel(&a, 5, kSessionA), ZMCLI_CONTROL_OK);
    ASSERT_EQ(zmcli_control_claim_remote_channel(&a, 5, kSessionA), ZMCLI_CONTROL_OK);

    // Lease runs out: the owned channels go to neutralizing, the local claim stays.
    EXPECT_EQ(zmcli_control_expire(&a, 1499), 0u);
    // Expiry returns a bitmask of the slots moved to neutralizing, bits 2 and 5 here; the local
    // claim on slot 3 and the session itself remain.
    EXPECT_EQ(zmcli_control_expire(&a, 1500), (1u << 2) | (1u << 5));
    EXPECT_EQ(a.channels[2].phase, uint32_t(ZMCLI_CONTROL_PHASE_NEUTRALIZING));
    EXPECT_EQ(a.channels[3].owner, uint32_t(ZMCLI_CONTROL_OWNER_LOCAL));
    EXPECT_EQ(a.session.active, 1u);

    uint32_t mask = 0;
    // Begin checks the client id as well, and fills the mask with the slots the session still
    // owns.
    EXPECT_EQ(zmcli_control_begin_remote_release(&a, 78, kSessionA, &mask), ZMCLI_CONTROL_STALE_SESSION);
    ASSERT_EQ(zmcli_control_begin_remote_release(&a, 77, kSessionA, &mask), ZMCLI_CONTROL_OK);
    EXPECT_EQ(mask, (1u << 2) | (1u << 5));
    // Completing a slot the session does not own returns NOT_OWNER. A success flag of 1 returns
    // the slot to no owner and active; 0 marks it faulted and keeps the status passed in.
    EXPECT_EQ(zmcli_control_complete_remote_channel_release(&a, 3, kSessionA, 1, 0), ZMCLI_CONTROL_NOT_OWNER);
    EXPECT_EQ(zmcli_control_complete_remote_channel_release(&a, 2, kSessionA, 1, 0), ZMCLI_CONTROL_OK);
    EXPECT_EQ(a.channels[2].owner, uint32_t(ZMCLI_CONTROL_OWNER_NONE));
    EXPECT_EQ(a.channels[2].phase, uint32_t(ZMCLI_CONTROL_PHASE_ACTIVE));
    EXPECT_EQ(zmcli_control_complete_remote_channel_release(&a, 5, kSessionA, 0, 0x10), ZMCLI_CONTROL_FAULTED);
    EXPECT_EQ(a.channels[5].phase, uint32_t(ZMCLI_CONTROL_PHASE_FAULTED));
    EXPECT_EQ(a.channels[5].last_status, 0x10);
    // Finish returns 0 and ends the session, which frees it for another client.
    EXPECT_EQ(zmcli_control_finish_remote_release(&a), 0);
    EXPECT_EQ(a.session.active, 0u);
    // A new client may now take the session.
    EXPECT_EQ(zmcli_control_claim_remote_session(&a, 78, nullptr, kSessionB, 2000, 1000), ZMCLI_CONTROL_OK);
    // A commit clears the fault.
    zmcli_control_commit_configuration(&a, 5);
    // The commit clears the fault and status and raises the generation from 0 to 1.
    EXPECT_EQ(a.channels[5].phase, uint32_t(ZMCLI_CONTROL_PHASE_ACTIVE));
    EXPECT_EQ(a.channels[5].last_status, 0);
    EXPECT_EQ(a.channels[5].config_generation, 1u);
}

// Owner, phase and result names beyond their tables, negative values included, read "unknown".
TEST(ArbiterNames, OutOfRangeIsUnknown) {
    EXPECT_STREQ(zmcli_control_owner_name(2), "remote");
    EXPECT_STREQ(zmcli_control_owner_name(3), "unknown");
    EXPECT_STREQ(zmcli_control_phase_name(3), "neutralizing");
    EXPECT_STREQ(zmcli_control_phase_name(-1), "unknown");
    EXPECT_STREQ(zmcli_control_result_name(3), "stale_session");
    EXPECT_STREQ(zmcli_control_result_name(6), "unknown");
}

} // namespace
