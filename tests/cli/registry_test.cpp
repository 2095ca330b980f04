/*
 * Checks the command registry as a table, together with the functions that parse, resolve and
 * validate command lines against it. The registry tests walk every row by index through
 * zmcli_command_at and cross-check lookup by words, lookup by operation id and each row's policy.
 * The option tests drive name and value-type extraction from syntax strings alone. The resolution
 * and validation tests build argument arrays with Argv and pass them to zmcli_command_request_init
 * and the validate functions, which report failures as fixed messages in a caller buffer. Tests
 * that call zmcli_apply_global_options save and restore g_config, because that function writes
 * into it.
 */
#include "base/zmcli.h"
#include "base/zmcli_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Renders a row as its space-separated words for use in failure messages. Its own EXPECT reports
// any path that does not fit 96 bytes.
std::string path_of(const ZMCLI_CommandSpec* s) {
    char buf[96];
    EXPECT_EQ(zmcli_command_path(s, buf, sizeof buf), 0);
    return buf;
}

// Splits an example command line like a shell would for these simple texts:
// spaces separate, double quotes group.
std::vector<std::string> split_words(const char* line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, have = false;
    for (const char* p = line; *p; p++) {
        // A quote toggles grouping and also marks a word as started, so a bare "" still yields one
        // empty word.
        if (*p == '"') {
            quoted = !quoted;
            have = true;
        } else if (*p == ' ' && !quoted) {
            // A run of spaces adds no empty words, because have is false after the first space.
            if (have) out.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += *p;
            have = true;
        }
    }
    if (have) out.push_back(cur);
    return out;
}

// Owns the strings plus a parallel array of pointers into them, so argv() can go where char** is
// expected. No null pointer ends the array, so callers must pass argc.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        // ptrs is filled only after words has been moved into the member, so the pointers refer to
        // the member's own buffers and not to the argument's.
        for (auto& s : words) ptrs.push_back(s.data());
    }
    int argc() const { return static_cast<int>(ptrs.size()); }
    char** argv() { return ptrs.data(); }
};

TEST(Registry, Shape) {
    // Pins the table: 205 rows in 30 categories, and an index one past the end of either returns
    // nullptr.
    ASSERT_EQ(zmcli_command_count(), 205);
    ASSERT_EQ(zmcli_command_category_count(), 30);
    EXPECT_EQ(zmcli_command_at(205), nullptr);
    EXPECT_EQ(zmcli_command_category_at(30), nullptr);
    int groups = 0;
    std::set<std::string> ids;
    for (int i = 0; i < zmcli_command_count(); i++) {
        const ZMCLI_CommandSpec* s = zmcli_command_at(i);
        ASSERT_NE(s->category, nullptr);
        EXPECT_NE(zmcli_command_category_find(s->category), nullptr) << path_of(s);
        EXPECT_NE(s->usage, nullptr) << path_of(s);
        EXPECT_NE(s->summary, nullptr) << path_of(s);
        // A row has a null options table exactly when its option count is zero.
        EXPECT_EQ(s->options == nullptr, s->option_count == 0) << path_of(s);
        // Lookup by words finds this very row: no duplicate paths.
        EXPECT_EQ(zmcli_command_find(s->category, s->action, s->subaction), s) << path_of(s);
        ZMCLI_CommandPolicy p;
        // Group rows have no policy metadata. Every other row has an operation id that is unique
        // across the table and maps back to that same row.
        if (s->is_group) {
            groups++;
            EXPECT_EQ(zmcli_command_metadata(s, &p), -1);
        } else {
            ASSERT_EQ(zmcli_command_metadata(s, &p), 0) << path_of(s);
            EXPECT_TRUE(ids.insert(p.operation_id).second) << p.operation_id;
            EXPECT_EQ(zmcli_command_find_operation(p.operation_id), s);
        }
    }
    // 31 groups plus 174 distinct operation ids make 205, so every row is either a group or an
    // operation with its own id.
    EXPECT_EQ(groups, 31);
    EXPECT_EQ(ids.size(), 174u);
}

// For each group row, every row with a subaction under the same category and action counts as a
// member. Each member must point at the same options table as its group, compared as pointers.
TEST(Registry, GroupsShareTheirMembersOptions) {
    for (int i = 0; i < zmcli_command_count(); i++) {
        const ZMCLI_CommandSpec* g = zmcli_command_at(i);
        if (!g->is_group) continue;
        int members = 0;
        for (int j = 0; j < zmcli_command_count(); j++) {
            const ZMCLI_CommandSpec* m = zmcli_command_at(j);
            if (m->subaction == nullptr || std::strcmp(m->category, g->category) != 0 ||
                std::strcmp(m->action, g->action) != 0)
                continue;
            members++;
            EXPECT_EQ(m->options, g->options) << path_of(m);
        }
        // A group with no members is reported.
        EXPECT_GT(members, 0) << path_of(g);
    }
}

TEST(Registry, EveryOptionHasANameAndNamesAreUniquePerRow) {
    for (int i = 0; i < zmcli_command_count(); i++) {
        const ZMCLI_CommandSpec* s = zmcli_command_at(i);
        std::set<std::string> names;
        for (int k = 0; k < s->option_count; k++) {
            char name[96];
            // Every option syntax must yield a name, and no two options in one row may share a
            // name.
            ASSERT_EQ(zmcli_command_option_name(&s->options[k], name, sizeof name), 0) << s->options[k].syntax;
            EXPECT_TRUE(names.insert(name).second) << path_of(s) << ": " << name;
            EXPECT_NE(s->options[k].description, nullptr);
        }
    }
}

// Every example is a command line that the registry itself accepts: it
// resolves to its own row (a group's example to one of its members) and
// passes option and format validation.
TEST(Registry, EveryExampleValidates) {
    // Each example is split, its leading program name dropped, and then run through the steps of a
    // real invocation: global option extraction, request resolution, option validation and format
    // validation.
    for (int i = 0; i < zmcli_command_count(); i++) {
        const ZMCLI_CommandSpec* s = zmcli_command_at(i);
        ASSERT_NE(s->example, nullptr) << path_of(s);
        std::vector<std::string> words = split_words(s->example);
        ASSERT_GE(words.size(), 2u);
        ASSERT_EQ(words[0], "zmcli");
        Argv raw(std::vector<std::string>(words.begin() + 1, words.end()));
        // Extraction writes any chosen --format into g_config. The value is read and restored at
        // once, so one example's format cannot leak into the next.
        const ZMCLI_OutputFormat saved = g_config.format;
        std::vector<char*> cmd(raw.ptrs.size() + 1);
        const int n = zmcli_apply_global_options(raw.argc(), raw.argv(), cmd.data());
        ASSERT_GE(n, 0) << s->example;
        const ZMCLI_OutputFormat format = g_config.format;
        g_config.format = saved;
        // When only --version is left there is no command path to resolve, and the example must
        // belong to the version row.
        if (n >= 1 && std::strcmp(cmd[0], "--version") == 0) {
            EXPECT_STREQ(s->category, "version");
            continue;
        }
        ZMCLI_CommandRequest req;
        char id[96], msg[256];
        ASSERT_EQ(zmcli_command_request_init(&req, n, cmd.data(), format, nullptr, id, sizeof id, msg, sizeof msg), 0)
            << s->example << ": " << msg;
        // A group example resolves to one of its members, so only category and action are
        // compared.
        if (s->is_group) {
            EXPECT_STREQ(req.spec->category, s->category) << s->example;
            EXPECT_STREQ(req.spec->action, s->action) << s->example;
        } else {
            EXPECT_EQ(req.spec, s) << s->example << " resolved to " << id;
        }
        EXPECT_EQ(zmcli_command_validate_options(n, cmd.data(), msg, sizeof msg), 0) << s->example << ": " << msg;
        EXPECT_EQ(zmcli_command_validate_format(n, cmd.data(), format, msg, sizeof msg), 0)
            << s->example << ": " << msg;
    }
}

TEST(Registry, OptionNameExtraction) {
    // Traced cases: "--channel=<spec>" loses its dashes and stops at '=', giving channel.
    // "[--check|--force]" gives its first alternative, check. A lone "-v" keeps its dash. "--",
    // "<>" and "" yield no name and fail.
    struct Case {
        const char* syntax;
        const char* name; // nullptr: extraction fails
    } cases[] = {
        {"--channel=<spec>", "channel"},
        {"--version, -v", "version"},
        {"<device>", "device"},
        {"[--check|--force]", "check"},
        {" (--a)", "a"},
        {"-v", "-v"},
        {"--", nullptr},
        {"<>", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // Only the syntax varies between cases; the other fields hold fixed placeholders.
        ZMCLI_CommandOption o = {c.syntax, "no", nullptr, nullptr, "d", nullptr, nullptr, nullptr};
        char buf[32];
        const int rc = zmcli_command_option_name(&o, buf, sizeof buf);
        if (c.name == nullptr) {
            EXPECT_EQ(rc, -1) << c.syntax;
        } else {
            ASSERT_EQ(rc, 0) << c.syntax;
            EXPECT_STREQ(buf, c.name);
        }
    }
    ZMCLI_CommandOption o = {"--channel=<spec>", "no", nullptr, nullptr, "d", nullptr, nullptr, nullptr};
    char small[8];
    EXPECT_EQ(zmcli_command_option_name(&o, small, sizeof small), 0); // 7 + terminator fits
    // With 7 bytes, the 7-character name leaves no room for the terminator, so the call fails.
    EXPECT_EQ(zmcli_command_option_name(&o, small, 7), -1);
    // A null option is refused.
    EXPECT_EQ(zmcli_command_option_name(nullptr, small, sizeof small), -1);
}

TEST(Registry, ValueTypeDerivation) {
    // The cases show the rules: a non-empty explicit type overrides everything, and an empty one
    // counts as absent. No value gives boolean, an alternation like <passive|active> gives enum,
    // and <milliseconds>, <count>, <index> or <port> give integer. <bytes> and <spec> stay string
    // even with a unit.
    struct Case {
        const char* syntax;
        const char* unit;
        const char* explicit_type;
        const char* type;
    } cases[] = {
        {"--length=<bytes>", "bytes", nullptr, "string"},
        {"--decode", nullptr, nullptr, "boolean"},
        {"--timeout=<milliseconds>", "ms", nullptr, "integer"},
        {"--duration=<seconds>", "s", nullptr, "integer"},
        {"--history-capacity=<count>", "events", nullptr, "integer"},
        {"--taskid=<index>", nullptr, nullptr, "integer"},
        {"--padding=<byte>", nullptr, nullptr, "integer"},
        {"--tcp-port=<port>", nullptr, nullptr, "integer"},
        {"--mode=<passive|active>", nullptr, nullptr, "enum"},
        {"--message=<id|DBC-name>, --id=<id>", nullptr, nullptr, "enum"},
        {"--channel=<spec>", nullptr, nullptr, "string"},
        {"--x=<a|b>", nullptr, "integer", "integer"},
        {"--x", nullptr, "", "boolean"},
        {"<device>", nullptr, nullptr, "string"},
    };
    for (const auto& c : cases) {
        ZMCLI_CommandOption o = {c.syntax, "no", nullptr, c.unit, "d", c.explicit_type, nullptr, nullptr};
        EXPECT_STREQ(zmcli_command_option_value_type(&o), c.type) << c.syntax;
    }
    // A null option falls back to string.
    EXPECT_STREQ(zmcli_command_option_value_type(nullptr), "string");
}

TEST(Registry, PolicyNamesAndLookup) {
    // Out-of-range codes map to unknown, such as permission 5, execution -1 and HTTP policy 4.
    EXPECT_STREQ(zmcli_command_permission_name(4), "device-disruptive");
    EXPECT_STREQ(zmcli_command_permission_name(5), "unknown");
    EXPECT_STREQ(zmcli_command_execution_name(2), "job");
    EXPECT_STREQ(zmcli_command_execution_name(-1), "unknown");
    EXPECT_STREQ(zmcli_command_http_policy_name(3), "job");
    EXPECT_STREQ(zmcli_command_http_policy_name(4), "unknown");

    // Each case pins one operation's policy: the three names, the retryable flag and the migrated
    // flag, looked up by operation id.
    struct Case {
        const char* id;
        const char* permission;
        const char* execution;
        const char* http;
        int retryable, migrated;
    } cases[] = {
        {"message.send", "bus-write", "daemon", "mutate", 0, 1},
        {"device.reset", "device-disruptive", "job", "disabled", 0, 0},
        {"modbus.read", "read", "local", "read", 1, 1},
        {"uds.save", "host-file-write", "daemon", "disabled", 0, 0},
        {"logging.start", "host-file-write", "daemon", "mutate", 0, 1},
        {"update", "service-admin", "local", "disabled", 0, 0},
        {"channel.enumerate", "read", "daemon", "disabled", 1, 0},
    };
    for (const auto& c : cases) {
        ZMCLI_CommandPolicy p;
        ASSERT_EQ(zmcli_command_policy_find(c.id, &p), 0) << c.id;
        EXPECT_STREQ(p.operation_id, c.id);
        EXPECT_STREQ(zmcli_command_permission_name(p.permission), c.permission) << c.id;
        EXPECT_STREQ(zmcli_command_execution_name(p.execution), c.execution) << c.id;
        EXPECT_STREQ(zmcli_command_http_policy_name(p.http_policy), c.http) << c.id;
        EXPECT_EQ(p.retryable, c.retryable) << c.id;
        EXPECT_EQ(p.migrated, c.migrated) << c.id;
    }
    ZMCLI_CommandPolicy p;
    // A group's id has no policy row, just like an unknown id.
    EXPECT_EQ(zmcli_command_policy_find("channel.power", &p), -1); // a group
    EXPECT_EQ(zmcli_command_policy_find("nosuch.op", &p), -1);
    // Only a whole id matches. Prefixes, extra segments, trailing or leading dots, near-miss
    // spellings, a group id and the empty string all return nullptr.
    for (const char* id : {"message", "message.send.x", "message.send.", "message.sen", "messages.send", ".help",
                           "help.", "channel.power", "", "checksum.x"})
        EXPECT_EQ(zmcli_command_find_operation(id), nullptr) << id;
    // help is the first row of the table.
    EXPECT_EQ(zmcli_command_find_operation("help"), zmcli_command_at(0));
}

TEST(Registry, PathAndIdBuffers) {
    const ZMCLI_CommandSpec* s = zmcli_command_find("channel", "auto-recover", "status");
    ASSERT_NE(s, nullptr);
    char buf[96];
    // The operation id joins the words with dots and the path joins them with spaces. Each form is
    // 27 characters here.
    ASSERT_EQ(zmcli_command_operation_id(s, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "channel.auto-recover.status");
    ASSERT_EQ(zmcli_command_path(s, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "channel auto-recover status");
    char tight[28];
    EXPECT_EQ(zmcli_command_path(s, tight, sizeof tight), 0); // 27 chars + NUL
    // Declaring 27 bytes leaves no room for the NUL, so the call fails.
    EXPECT_EQ(zmcli_command_path(s, tight, 27), -1);
    EXPECT_EQ(zmcli_command_path(nullptr, buf, sizeof buf), -1);
    // A none word matches only a none field.
    EXPECT_EQ(zmcli_command_find("channel", nullptr, nullptr), nullptr);
    // power with no subaction is the group row itself.
    EXPECT_EQ(zmcli_command_find("channel", "power", nullptr)->is_group, 1);
}

TEST(Resolution, RequestInit) {
    // path_words counts the words taken by the matched path. Trailing words such as 10356 or extra
    // words are left as arguments. An option placed before the last path word ends matching, so
    // message --channel=1 send is unknown.
    struct Case {
        std::vector<std::string> words;
        const char* id;      // expected operation id, or nullptr
        int used;            // words consumed
        const char* message; // expected message when id is nullptr
    } cases[] = {
        {{"device", "reset", "10356"}, "device.reset", 2, nullptr},
        {{"channel", "power", "cycle", "--channel=1/4"}, "channel.power.cycle", 3, nullptr},
        {{"channel", "power", "--channel=1/4"}, nullptr, 0, "command path is a group, not an operation"},
        {{"update", "--check"}, "update", 1, nullptr},
        {{"checksum", "extra", "words"}, "checksum", 1, nullptr},
        {{"message", "--channel=1", "send"}, nullptr, 0, "unknown command path"},
        {{"nosuch"}, nullptr, 0, "unknown command path"},
    };
    for (auto& c : cases) {
        Argv a(c.words);
        ZMCLI_CommandRequest req;
        char id[96], msg[128];
        // The caller pointer, here the Argv itself, must come back unchanged in the request.
        const int rc =
            zmcli_command_request_init(&req, a.argc(), a.argv(), ZMCLI_FORMAT_JSON, &a, id, sizeof id, msg, sizeof msg);
        if (c.id != nullptr) {
            ASSERT_EQ(rc, 0) << c.words[0] << ": " << msg;
            EXPECT_STREQ(req.operation_id, c.id);
            EXPECT_EQ(req.path_words, c.used);
            EXPECT_EQ(req.format, ZMCLI_FORMAT_JSON);
            EXPECT_EQ(req.caller, &a);
            EXPECT_EQ(req.argc, a.argc());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(msg, c.message);
        }
    }
    ZMCLI_CommandRequest req;
    // An 8-byte id buffer cannot hold message.send, which is 12 characters plus NUL. The request
    // is refused with a message instead of being truncated.
    char id[8], msg[128];
    EXPECT_EQ(zmcli_command_request_init(&req, 0, nullptr, ZMCLI_FORMAT_TEXT, nullptr, id, sizeof id, msg, sizeof msg),
              -1);
    EXPECT_STREQ(msg, "empty command request");
    Argv a({"message", "send"});
    EXPECT_EQ(zmcli_command_request_init(&req, a.argc(), a.argv(), ZMCLI_FORMAT_TEXT, nullptr, id, sizeof id, msg,
                                         sizeof msg),
              -1);
    EXPECT_STREQ(msg, "operation id buffer is too small");
}

TEST(Validation, OptionMessages) {
    // Removed options produce a hint naming their replacement, but only on the operation that had
    // them: --request on message.recv is just unknown. A single-dash word is accepted, and
    // --format after a path is unknown unless the operation declares it.
    struct Case {
        std::vector<std::string> words;
        const char* message; // nullptr: accepted
    } cases[] = {
        {{"message", "send", "--channel=10356/0", "--id=0x10", "--data", "01 02"}, nullptr},
        {{"message", "send", "--foo"}, "unknown option '--foo' for message.send"},
        {{"message", "send", "--channel=1", "--id=0x10", "--request"}, "--request was removed; use --type=<operation>"},
        {{"message", "send", "--sync-break=1"}, "--sync-break was removed; use --type=<operation>"},
        {{"message", "send", "--master-read"}, "--master-read was removed; use --type=<operation>"},
        {{"message", "recv", "--request"}, "unknown option '--request' for message.recv"},
        {{"update", "--dry-run"}, "--dry-run was removed; use update --check"},
        {{"update", "--check", "--foo=1"}, "unknown option '--foo' for update"},
        // An option that takes a value never takes the next option as its value.
        {{"message", "send", "--data", "--x"}, "--data requires a value"},
        {{"message", "send", "--"}, "invalid empty option"},
        {{"message", "send", "--=3"}, "invalid empty option"},
        {{"message", "send", "-x", "positional"}, nullptr},
        {{"message", "send", "--format=xml"}, "unknown option '--format' for message.send"},
        {{"logging", "start", "--format=blf", "--channel=1", "--output=a.blf"}, nullptr},
        {{"channel", "enumerate", "--channel=1"}, "unknown option '--channel' for channel.enumerate"},
        {{"device", "reset", "10356", "--timeout", "5000"}, nullptr},
        {{"route", "add", "--src=1/0", "--dst=1/1", "--id=0x100"}, nullptr},
        {{"route", "add", "--src=1/0", "--dst=1/1", "--idx=1"}, "unknown option '--idx' for route.add"},
        // Options are case-sensitive and must match a whole name.
        {{"message", "send", "--Channel=1"}, "unknown option '--Channel' for message.send"},
        {{"message", "send", "--chan=1"}, "unknown option '--chan' for message.send"},
        // Unresolvable paths pass: the dispatcher reports them in its own words.
        {{"nosuch", "--foo"}, nullptr},
        {{"channel", "power", "--foo"}, nullptr},
    };
    for (auto& c : cases) {
        Argv a(c.words);
        // msg is pre-filled so that the diagnostic for an unexpected result shows whether the
        // validator wrote to it.
        char msg[256] = "stale";
        const int rc = zmcli_command_validate_options(a.argc(), a.argv(), msg, sizeof msg);
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 0) << c.words[0] << " " << c.words[1] << ": " << msg;
        } else {
            EXPECT_EQ(rc, -1) << c.message;
            EXPECT_STREQ(msg, c.message);
        }
    }
}

// Options declared with "=<value>" need one: a bare "--count" used to fall
// back to the default without a word.
TEST(Validation, MissingValues) {
    // Options declared with a value fail at the end of the line and before another --option, while
    // a following word starting with a single dash, such as -1, is taken as the value. --data=
    // counts as supplied. Flags like --decode take nothing.
    struct Case {
        std::vector<std::string> words;
        const char* message; // nullptr: accepted
    } cases[] = {
        {{"message", "send", "--channel=10356/0", "--id=0x1", "--count"}, "--count requires a value"},
        {{"message", "send", "--channel", "--id=0x1"}, "--channel requires a value"},
        {{"message", "send", "--channel=10356/0", "--id=0x1", "--data"}, "--data requires a value"},
        {{"message", "recv", "--channel=10356/0", "--duration", "--decode"}, "--duration requires a value"},
        {{"channel", "claim", "--channel=1/0", "--timeout"}, "--timeout requires a value"},
        {{"checksum", "--file"}, "--file requires a value"},
        {{"daemon", "start", "--channel", "10356/0", "--mode"}, "--mode requires a value"},
        // Values as separate words, including ones that start with a single dash.
        {{"message", "send", "--channel", "10356/0", "--id", "0x1", "--count", "3"}, nullptr},
        {{"message", "send", "--channel=10356/0", "--id=0x1", "--timeout", "-1"}, nullptr},
        // An empty value is a value; the command judges it.
        {{"message", "send", "--channel=10356/0", "--id=0x1", "--data="}, nullptr},
        // Flags need none, whatever follows.
        {{"message", "recv", "--channel=10356/0", "--decode", "--count=1"}, nullptr},
        {{"message", "recv", "--channel=10356/0", "--decode"}, nullptr},
        {{"update", "--check"}, nullptr},
        {{"bench", "validate", "--hardware"}, nullptr},
    };
    for (auto& c : cases) {
        Argv a(c.words);
        char msg[256] = "stale";
        const int rc = zmcli_command_validate_options(a.argc(), a.argv(), msg, sizeof msg);
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 0) << c.words[0] << " " << c.words.back() << ": " << msg;
        } else {
            EXPECT_EQ(rc, -1) << c.message;
            EXPECT_STREQ(msg, c.message);
        }
    }
}

// What global option extraction leaves of --format: values that are no
// output format are refused with the list, wherever they stand, unless the
// operation has a --format of its own after its path.
TEST(Validation, GlobalFormatValues) {
    // The refusal lists the four accepted output formats. Matching is case-sensitive, as the JSON
    // case shows.
    const char* kXml = "invalid --format value 'xml' (text, json, jsonl, csv)";
    struct Case {
        std::vector<std::string> words;
        const char* message; // nullptr: accepted
    } cases[] = {
        {{"channel", "enumerate", "--format=xml"}, kXml},
        {{"--format=xml", "channel", "enumerate"}, kXml},
        {{"channel", "enumerate", "--format", "xml"}, kXml},
        {{"--format", "xml", "channel", "enumerate"}, kXml},
        {{"--format=xml"}, kXml},
        {{"--format=xml", "nosuch"}, kXml},
        {{"channel", "enumerate", "--format="}, "invalid --format value '' (text, json, jsonl, csv)"},
        {{"channel", "enumerate", "--format"}, "--format requires a value"},
        {{"channel", "enumerate", "--format", "--verbose"}, "--format requires a value"},
        {{"message", "send", "--format=JSON"}, "invalid --format value 'JSON' (text, json, jsonl, csv)"},
        // Before the path a --format is the global one even for these.
        {{"--format=blf", "logging", "start"}, "invalid --format value 'blf' (text, json, jsonl, csv)"},
        // The operation's own --format: its handler checks the value.
        {{"logging", "start", "--format=blf"}, nullptr},
        {{"checksum", "--file=a.bin", "--format", "bin"}, nullptr},
        {{"uds", "download", "--file=a.s19", "--format=s19"}, nullptr},
        {{"channel", "enumerate"}, nullptr},
    };
    for (auto& c : cases) {
        Argv a(c.words);
        char msg[256] = "stale";
        const int rc = zmcli_command_validate_global_format(a.argc(), a.argv(), msg, sizeof msg);
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 0) << c.words[0] << ": " << msg;
        } else {
            EXPECT_EQ(rc, -1) << c.message;
            EXPECT_STREQ(msg, c.message);
        }
    }
}

TEST(Validation, FormatMessages) {
    // Some operations restrict output formats. xcp daq receive refuses csv and jsonl, and the
    // Modbus operations refuse text and csv, each with a message naming the refused format.
    // Unrestricted and unresolved paths pass.
    struct Case {
        std::vector<std::string> words;
        ZMCLI_OutputFormat format;
        const char* message;
    } cases[] = {
        {{"xcp", "daq", "receive"},
         ZMCLI_FORMAT_CSV,
         "xcp daq receive supports text or bounded JSON; use --format=json, not csv"},
        {{"xcp", "daq", "receive"},
         ZMCLI_FORMAT_JSONL,
         "xcp daq receive supports text or bounded JSON; use --format=json, not jsonl"},
        {{"xcp", "daq", "receive"}, ZMCLI_FORMAT_JSON, nullptr},
        {{"xcp", "daq", "receive"}, ZMCLI_FORMAT_TEXT, nullptr},
        {{"modbus", "read"}, ZMCLI_FORMAT_TEXT, "Modbus commands return structured JSON; use --format=json, not text"},
        {{"modbus", "poll", "status"},
         ZMCLI_FORMAT_CSV,
         "Modbus commands return structured JSON; use --format=json, not csv"},
        {{"modbus", "read"}, ZMCLI_FORMAT_JSONL, nullptr},
        {{"modbus", "value", "history"}, ZMCLI_FORMAT_JSON, nullptr},
        {{"message", "recv"}, ZMCLI_FORMAT_CSV, nullptr},
        {{"modbus"}, ZMCLI_FORMAT_TEXT, nullptr}, // no such operation: passes
    };
    for (auto& c : cases) {
        Argv a(c.words);
        char msg[256];
        const int rc = zmcli_command_validate_format(a.argc(), a.argv(), c.format, msg, sizeof msg);
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 0) << c.words[0];
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(msg, c.message);
        }
    }
}

TEST(GlobalOptions, ExtractionAndOverride) {
    // Saved restores g_config when the test ends, even after a fatal ASSERT returns early.
    struct Saved {
        ZMCLI_Config c = g_config;
        ~Saved() { g_config = c; }
    } saved;
    // Traced: --format=csv, --to=x:1, --project /p, --verbose and --format=json are consumed,
    // leaving 4 of the 10 words. --format=xml stays because it is not a format. json overrides csv
    // because it comes later.
    Argv a({"--format=csv", "message", "--to=x:1", "send", "--project", "/p", "--verbose", "--format=json",
            "--format=xml", "--channel=1"});
    std::vector<char*> words(a.ptrs.size());
    const int n = zmcli_apply_global_options(a.argc(), a.argv(), words.data());
    ASSERT_EQ(n, 4);
    EXPECT_STREQ(words[0], "message");
    EXPECT_STREQ(words[1], "send");
    EXPECT_STREQ(words[2], "--format=xml");
    EXPECT_STREQ(words[3], "--channel=1");
    EXPECT_EQ(g_config.format, ZMCLI_FORMAT_JSON); // the later occurrence wins
    EXPECT_STREQ(g_config.daemon_endpoint, "x:1");
    EXPECT_STREQ(g_config.project_dir, "/p");
    EXPECT_EQ(g_config.verbose, 1);

    // "--format json" as two words selects the format too; another value
    // stays for validation, with its word.
    for (auto& c : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"--format", "jsonl", "version"}, 1}, {{"version", "--format", "xml"}, 3}, {{"version", "--format"}, 2}}) {
        Argv b(c.first);
        std::vector<char*> w(b.ptrs.size());
        g_config.format = ZMCLI_FORMAT_TEXT;
        EXPECT_EQ(zmcli_apply_global_options(b.argc(), b.argv(), w.data()), c.second) << c.first[1];
        EXPECT_EQ(g_config.format, c.second == 1 ? ZMCLI_FORMAT_JSONL : ZMCLI_FORMAT_TEXT);
    }

    // --project with no following word and --project= with an empty value both fail with the same
    // stderr message.
    for (auto bad : {std::vector<std::string>{"x", "--project"}, std::vector<std::string>{"--project=", "x"}}) {
        Argv b(bad);
        std::vector<char*> w(b.ptrs.size());
        testing::internal::CaptureStderr();
        g_config.format = ZMCLI_FORMAT_TEXT;
        EXPECT_EQ(zmcli_apply_global_options(b.argc(), b.argv(), w.data()), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: --project requires a directory\n");
    }
}

} // namespace
