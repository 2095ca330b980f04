/*
 * Tests the command service, a table of handlers keyed by operation id. A request carries argv or
 * named values, and each handler writes named values into a result. The tests cover the built-in
 * version operation, the status and code for unknown, empty and null requests, replacement and
 * capacity rules for registration, truncation and count limits on result values, and first-match
 * lookup of request values. The Service alias frees each service through
 * zmcli_command_service_destroy.
 */
#include "base/zmcli_command_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct ServiceDeleter {
    void operator()(ZMCLI_CommandService* s) const { zmcli_command_service_destroy(s); }
};
using Service = std::unique_ptr<ZMCLI_CommandService, ServiceDeleter>;

ZMCLI_ServiceRequest request_for(const char* const* argv, int argc) {
    // Value-initialization zeroes every other field, so the request's values are null and
    // value_count is 0.
    ZMCLI_ServiceRequest r{};
    r.argv = argv;
    r.argc = argc;
    return r;
}

// Echoes its context string back as the tag value, so a test can see which registration actually
// ran.
int tag_handler(void* context, const ZMCLI_ServiceRequest*, ZMCLI_ServiceResult* result) {
    zmcli_service_result_ok(result);
    zmcli_service_result_string(result, "tag", static_cast<const char*>(context));
    return 0;
}

TEST(CommandService, VersionIsBuiltIn) {
    Service s(zmcli_command_service_create());
    ASSERT_TRUE(s);
    const char* argv[] = {"version"};
    auto req = request_for(argv, 1);
    // make_unique value-initializes the result, so its fields start zeroed.
    auto result = std::make_unique<ZMCLI_ServiceResult>();
    ASSERT_EQ(zmcli_command_service_invoke(s.get(), &req, result.get()), 0);
    EXPECT_EQ(result->ok, 1);
    EXPECT_EQ(result->status, 200);
    ASSERT_EQ(result->count, 3);
    const char* names[] = {"product_version", "build_number", "git_commit"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(result->values[i].name, names[i]);
        EXPECT_EQ(result->values[i].type, ZMCLI_VALUE_STRING);
    }
    EXPECT_STREQ(result->values[0].text, "1.2.1");
    EXPECT_STREQ(result->values[1].text, "24");
    // Only the length of the third value is fixed, at 12 characters; its text is not.
    EXPECT_EQ(std::string(result->values[2].text).size(), 12u);
}

TEST(CommandService, Errors) {
    Service s(zmcli_command_service_create());
    auto result = std::make_unique<ZMCLI_ServiceResult>();
    const char* argv[] = {"channel.enumerate"};
    auto req = request_for(argv, 1);
    // The registry knows this id, but no handler is registered for it, so the call returns 404
    // with operation_not_migrated.
    EXPECT_EQ(zmcli_command_service_invoke(s.get(), &req, result.get()), -1);
    EXPECT_EQ(result->status, 404);
    EXPECT_STREQ(result->code, "operation_not_migrated");
    EXPECT_STREQ(result->message, "operation has no typed handler");
    EXPECT_EQ(result->ok, 0);

    auto empty = request_for(nullptr, 0);
    EXPECT_EQ(zmcli_command_service_invoke(s.get(), &empty, result.get()), -1);
    EXPECT_EQ(result->status, 400);
    EXPECT_STREQ(result->code, "invalid_request");
    EXPECT_STREQ(result->message, "missing structured operation request");
    // A null service is treated like a malformed request and gets status 400.
    EXPECT_EQ(zmcli_command_service_invoke(nullptr, &req, result.get()), -1);
    EXPECT_EQ(result->status, 400);

    // Null code and message are replaced by generic defaults, and the retryable flag is stored as
    // given.
    zmcli_service_result_error(result.get(), 409, nullptr, nullptr, 1);
    EXPECT_STREQ(result->code, "operation_failed");
    EXPECT_STREQ(result->message, "operation failed");
    EXPECT_EQ(result->retryable, 1);
    EXPECT_EQ(result->ok, 0);
}

TEST(CommandService, RegistrationReplacesAndIsBounded) {
    Service s(zmcli_command_service_create());
    static char first[] = "first", second[] = "second";
    ASSERT_EQ(zmcli_command_service_register(s.get(), "message.send", tag_handler, first), 0);
    // Registering the same id again replaces the handler; the invoke below returns the second
    // context.
    ASSERT_EQ(zmcli_command_service_register(s.get(), "message.send", tag_handler, second), 0);
    const char* argv[] = {"message.send"};
    auto req = request_for(argv, 1);
    auto result = std::make_unique<ZMCLI_ServiceResult>();
    ASSERT_EQ(zmcli_command_service_invoke(s.get(), &req, result.get()), 0);
    EXPECT_STREQ(result->values[0].text, "second");
    EXPECT_EQ(zmcli_command_service_has_handler(s.get(), "message.send"), 1);
    // Handler lookup is case-sensitive.
    EXPECT_EQ(zmcli_command_service_has_handler(s.get(), "Message.send"), 0);

    EXPECT_EQ(zmcli_command_service_register(s.get(), "", tag_handler, nullptr), -1);
    EXPECT_EQ(zmcli_command_service_register(s.get(), "x", nullptr, nullptr), -1);
    EXPECT_EQ(zmcli_command_service_register(nullptr, "x", tag_handler, nullptr), -1);
    // An id that would be cut to fit could shadow another operation.
    EXPECT_EQ(zmcli_command_service_register(s.get(), std::string(96, 'a').c_str(), tag_handler, nullptr), -1);
    // 95 characters is the longest id accepted.
    EXPECT_EQ(zmcli_command_service_register(s.get(), std::string(95, 'a').c_str(), tag_handler, nullptr), 0);

    // version, message.send and the 95-character id are 3 of 128.
    for (int i = 0; i < 125; i++)
        ASSERT_EQ(zmcli_command_service_register(s.get(), ("op." + std::to_string(i)).c_str(), tag_handler, nullptr),
                  0);
    // Once all 128 slots are full, a new id is refused, but replacing an existing id succeeds
    // because it needs no new slot.
    EXPECT_EQ(zmcli_command_service_register(s.get(), "one.too.many", tag_handler, nullptr), -1);
    EXPECT_EQ(zmcli_command_service_register(s.get(), "op.7", tag_handler, second), 0); // replacing still works
}

TEST(CommandService, ResultValuesAreBounded) {
    auto result = std::make_unique<ZMCLI_ServiceResult>();
    zmcli_service_result_ok(result.get());
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(zmcli_service_result_uint64(result.get(), ("v" + std::to_string(i)).c_str(), i), 0);
    // The 65th value is refused, and the count stays at 64.
    EXPECT_EQ(zmcli_service_result_bool(result.get(), "v64", 1), -1);
    EXPECT_EQ(result->count, 64);
    EXPECT_EQ(result->values[63].u64, 63u);
    EXPECT_STREQ(result->values[63].name, "v63");

    // Calling ok again resets the values, so the next one lands at index 0.
    zmcli_service_result_ok(result.get());
    EXPECT_EQ(zmcli_service_result_string(result.get(), std::string(60, 'n').c_str(), std::string(300, 't').c_str()),
              0);
    // Overlong names and texts are cut to 47 and 255 characters and still return 0, unlike
    // registration, which refuses an id that would be cut.
    EXPECT_EQ(std::string(result->values[0].name).size(), 47u);
    EXPECT_EQ(std::string(result->values[0].text).size(), 255u);
    // A null text is stored as an empty string, but a null name is refused.
    EXPECT_EQ(zmcli_service_result_string(result.get(), "empty", nullptr), 0);
    EXPECT_STREQ(result->values[1].text, "");
    EXPECT_EQ(zmcli_service_result_string(result.get(), nullptr, "x"), -1);
    EXPECT_EQ(zmcli_service_result_bool(nullptr, "x", 1), -1);
}

TEST(CommandService, RequestValueLookup) {
    ZMCLI_ServiceValue values[3] = {};
    values[0].name = "channel";
    values[0].type = ZMCLI_VALUE_STRING;
    values[0].value.text = "10356/0";
    values[1].name = "count";
    values[1].type = ZMCLI_VALUE_UINT64;
    values[1].value.u64 = 5;
    values[2].name = "channel";
    values[2].type = ZMCLI_VALUE_STRING;
    values[2].value.text = "later";
    ZMCLI_ServiceRequest req{};
    req.values = values;
    req.value_count = 3;
    // With two entries named channel, the first one wins, so later duplicates cannot override it.
    const ZMCLI_ServiceValue* v = zmcli_service_value(&req, "channel");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->value.text, "10356/0");
    EXPECT_EQ(zmcli_service_value(&req, "count")->value.u64, 5u);
    EXPECT_EQ(zmcli_service_value(&req, "missing"), nullptr);
    // A null request gives nullptr.
    EXPECT_EQ(zmcli_service_value(nullptr, "channel"), nullptr);
}

} // namespace
