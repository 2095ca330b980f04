// Bench profile in-process: bit-rate texts, logical names, scope selection
// (including the directories the upward search must pass over), the loader's
// refusals, the file layout round trip, the replace-on-write, and the
// Modbus endpoint and channel lookups.
#include "commands/bench/zmcli_bench.h"
#include "base/zmcli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads the whole file as bytes with no newline translation. A file that cannot be opened gives an
// empty string, because copying from its buffer inserts nothing.
std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Truncates or creates the file, so each call replaces the whole fixture text. Binary mode keeps
// the bytes exactly as given.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A private tree with its own configuration and state directories; the
// process's working directory and environment are restored afterwards.
class BenchDir : public testing::Test {
protected:
    // Holds the realpath of the temporary tree. Paths the library returns are compared string for
    // string against root-based texts, so any symlink in the temporary prefix must already be
    // resolved here.
    std::string root;
    char old_cwd[4096] = "";

    // Works in this order: make the tree, resolve it, save the working directory, point the
    // configuration and state directories inside the tree, and clear the variables that could
    // steer scope selection (the symlink test shows USERPROFILE moves the state directory). Then
    // it clears the shared project directory and changes into the tree.
    void SetUp() override {
        char tmpl[] = "/tmp/zm_bench_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char real[4096];
        ASSERT_NE(realpath(tmpl, real), nullptr);
        root = real;
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        // The --global scope resolves to this directory, as ScopeOrder checks with s.dir == root +
        // "/config".
        setenv("ZMCLI_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("ZMCLI_STATE_DIR", (root + "/state").c_str(), 1);
        for (const char* v : {"ZMCLI_PROJECT", "LOCALAPPDATA", "USERPROFILE"}) unsetenv(v);
        // The global is cleared both here and in TearDown, so every test starts with no project
        // directory in g_config.
        g_config.project_dir = nullptr;
        ASSERT_EQ(chdir(root.c_str()), 0);
    }
    // Changes back to the saved directory first, so the process is not left inside a tree that the
    // next step deletes.
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd), 0);
        // The mkdtemp name has no quote characters, so single-quoting root keeps the shell command
        // to one path.
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        g_config.project_dir = nullptr;
    }
    // Creates the directory and any missing parents under root and returns its absolute path. It
    // uses EXPECT because ASSERT_* only works in functions returning void.
    std::string mkdirs(const std::string& rel) {
        std::string cmd = "mkdir -p '" + root + "/" + rel + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return root + "/" + rel;
    }
    // Loads the profile of an explicit project directory: scope selection with the global and
    // create flags both 0, then zmcli_bench_load. It hands back the profile and reports the load
    // result through rc (0 loaded, -1 refused in the tests below).
    std::unique_ptr<ZMCLI_BenchProfile> load_at(const std::string& project, int* rc) {
        auto p = std::make_unique<ZMCLI_BenchProfile>();
        std::memset(p.get(), 0, sizeof *p);
        EXPECT_EQ(zmcli_bench_select_scope(0, 0, project.c_str(), &p->scope), 0);
        *rc = zmcli_bench_load(p.get(), nullptr, 0);
        return p;
    }
};

// Each case gives the expected kbit/s, or -1 when refused. The note is checked only on success.
// Bare numbers up to 10000 are read as kbit/s ("10000" gives 10000). Larger bare numbers are read
// as bit/s: "500000" gives 500 and "20000" gives 20, both with note 1. "10001" is refused because
// it is not a whole kbit/s. Likewise "1500bps" and "1.5k" are refused. "65535k" is the largest
// accepted value.
TEST(BenchBitrate, Texts) {
    struct Case {
        const char* text;
        int kbps; // -1: refused
        int note;
    };
    const Case cases[] = {
        {"500", 500, 0},        {"500000", 500, 1},   {"1,000k", 1000, 1},  {"0.5m", 500, 0},
        {"0.5M", 500, 0},       {"2mbps", 2000, 0},   {"250KBPS", 250, 0},  {"125000bps", 125, 0},
        {"10000", 10000, 0},    {"10001", -1, 0},     {"20000", 20, 1},     {"1_000_000", 1000, 1},
        {"65535", -1, 0},       {"65535k", 65535, 0}, {"65536k", -1, 0},    {"0", -1, 0},
        {"1.5k", -1, 0},        {"500x", -1, 0},      {"", -1, 0},          {"k", -1, 0},
        {"1500bps", -1, 0},     {"-5", -1, 0},
    };
    for (const Case& c : cases) {
        int32_t kbps = 0;
        // Starts at -1, so a parser that never writes the note fails the check even when 0 is
        // expected.
        int note = -1;
        const int rc = zmcli_bench_parse_bitrate(c.text, &kbps, &note);
        if (c.kbps < 0) {
            EXPECT_EQ(rc, -1) << c.text;
        } else {
            ASSERT_EQ(rc, 0) << c.text;
            EXPECT_EQ(kbps, c.kbps) << c.text;
            EXPECT_EQ(note, c.note) << c.text;
        }
    }
    // 63 characters besides separators at most.
    int32_t kbps = 0;
    int note = 0;
    // 60 zeros plus "500" is 63 characters and is accepted. One more leading zero makes 64 and is
    // refused: leading zeros count toward the limit.
    EXPECT_EQ(zmcli_bench_parse_bitrate((std::string(60, '0') + "500").c_str(), &kbps, &note), 0);
    EXPECT_EQ(zmcli_bench_parse_bitrate((std::string(61, '0') + "500").c_str(), &kbps, &note), -1);
}

// The longest accepted name is 63 characters: "a", 60 digits and "ab". The refused one has 61
// digits, so it is 64. A name may not start with '-', '.' or '_', and may not contain spaces, '/',
// ',' or non-ASCII bytes.
TEST(BenchNames, LogicalNames) {
    for (const char* ok : {"body", "a", "9", "Body-1.x_y", "a123456789012345678901234567890123456789012345678901234567890ab"})
        EXPECT_EQ(zmcli_bench_valid_name(ok), 1) << ok;
    for (const char* bad : {"", "-a", ".a", "_a", "a b", "a/b", "ä", "a,b",
                            "a1234567890123456789012345678901234567890123456789012345678901ab"})
        EXPECT_EQ(zmcli_bench_valid_name(bad), 0) << bad;
}

// Checks precedence from p/a/b. The upward search finds p/.zmcli. ZMCLI_PROJECT overrides the
// search, an explicit project overrides ZMCLI_PROJECT, and the first flag (global) overrides all
// of them.
TEST_F(BenchDir, ScopeOrder) {
    const std::string proj = mkdirs("p/.zmcli");
    const std::string deep = mkdirs("p/a/b");
    const std::string other = mkdirs("other");
    ASSERT_EQ(chdir(deep.c_str()), 0);
    ZMCLI_BenchScope s{};
    // upward search
    ASSERT_EQ(zmcli_bench_select_scope(0, 0, nullptr, &s), 0);
    EXPECT_EQ(s.project, 1);
    EXPECT_EQ(std::string(s.project_dir), root + "/p");
    EXPECT_EQ(std::string(s.target_path), root + "/p/.zmcli/target.json");
    EXPECT_EQ(std::string(s.local_path), root + "/p/.zmcli/bench.local.json");
    // environment beats the search; an explicit project beats the environment
    setenv("ZMCLI_PROJECT", other.c_str(), 1);
    ASSERT_EQ(zmcli_bench_select_scope(0, 0, nullptr, &s), 0);
    EXPECT_EQ(std::string(s.project_dir), other);
    // "../.." is taken relative to the working directory p/a/b, so it names root/p.
    ASSERT_EQ(zmcli_bench_select_scope(0, 0, "../..", &s), 0);
    EXPECT_EQ(std::string(s.project_dir), root + "/p");
    // --global beats everything
    ASSERT_EQ(zmcli_bench_select_scope(1, 0, "../..", &s), 0);
    EXPECT_EQ(s.project, 0);
    EXPECT_EQ(std::string(s.dir), root + "/config");
    // Removed so the not-found case below is decided by the search alone.
    unsetenv("ZMCLI_PROJECT");
    // nothing found: global, or the current directory when creating
    ASSERT_EQ(chdir(other.c_str()), 0);
    ASSERT_EQ(zmcli_bench_select_scope(0, 0, nullptr, &s), 0);
    EXPECT_EQ(s.project, 0);
    // With the second flag set (creating) and no .zmcli above "other", the current directory
    // becomes the project instead of the global scope.
    ASSERT_EQ(zmcli_bench_select_scope(0, 1, nullptr, &s), 0);
    EXPECT_EQ(s.project, 1);
    EXPECT_EQ(std::string(s.project_dir), other);
    // a project path naming a file cannot be used
    write_text(root + "/file", "x");
    // An explicit path naming a regular file gives -1 even when creating.
    EXPECT_EQ(zmcli_bench_select_scope(0, 1, (root + "/file").c_str(), &s), -1);
}

// mid/.zmcli is a symlink to another directory. The search from top/mid/work must pass over it and
// stop at top, whose .zmcli is a real directory.
TEST_F(BenchDir, UpwardSearchSkipsSymlinkAndStateDirectory) {
    mkdirs("top/.zmcli");
    const std::string mid = mkdirs("top/mid");
    const std::string elsewhere = mkdirs("elsewhere");
    ASSERT_EQ(symlink(elsewhere.c_str(), (mid + "/.zmcli").c_str()), 0);
    const std::string work = mkdirs("top/mid/work");
    ASSERT_EQ(chdir(work.c_str()), 0);
    ZMCLI_BenchScope s{};
    ASSERT_EQ(zmcli_bench_select_scope(0, 0, nullptr, &s), 0);
    EXPECT_EQ(std::string(s.project_dir), root + "/top") << "a symlinked .zmcli was taken";

    // With USERPROFILE the state directory is $USERPROFILE/.zmcli.
    const std::string home = mkdirs("home/.zmcli");
    const std::string x = mkdirs("home/work/x");
    // ZMCLI_STATE_DIR is removed first, so USERPROFILE decides the state directory. home/.zmcli
    // then counts as state, not as a project. Once USERPROFILE is unset as well, the same
    // directory is taken as the project root/home.
    unsetenv("ZMCLI_STATE_DIR");
    setenv("USERPROFILE", (root + "/home").c_str(), 1);
    ASSERT_EQ(chdir(x.c_str()), 0);
    ASSERT_EQ(zmcli_bench_select_scope(0, 0, nullptr, &s), 0);
    EXPECT_EQ(s.project, 0) << "the state directory was taken for a project: " << s.project_dir;
    unsetenv("USERPROFILE");
    ASSERT_EQ(zmcli_bench_select_scope(0, 0, nullptr, &s), 0);
    EXPECT_EQ(s.project, 1);
    EXPECT_EQ(std::string(s.project_dir), root + "/home");
}

// Each case writes both files and loads them; a valid case expects 0 and any other -1. The good
// case shows that unknown keys in the local file are accepted.
TEST_F(BenchDir, InvalidProfiles) {
    const std::string good_target = R"({"schema_version":1,"networks":{"body":{"bus":"can","databases":["a.dbc"]}},)"
                                    R"("polls":[{"name":"p","network":"body","source_name":"s","interval_ms":5}]})";
    std::string many_networks = "{\"networks\":{";
    // Builds networks n0 to n16 with valid names, so only the count of 17 is at fault.
    for (int i = 0; i < 17; i++) many_networks += (i ? "," : "") + std::string("\"n") + std::to_string(i) + "\":{}";
    many_networks += "}}";
    struct Case {
        const char* what;
        std::string target;
        std::string local;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"good", good_target, R"({"connections":{"body":{"channel":"1/0"}},"unknown":[1,2]})", true},
        {"empty objects", "{}", "{}", true},
        {"syntax", "{", "{}", false},
        {"root array", "[]", "{}", false},
        {"bad network name", R"({"networks":{"-x":{}}})", "{}", false},
        {"duplicate network", R"({"networks":{"a":{},"a":{}}})", "{}", false},
        {"17 networks", many_networks, "{}", false},
        {"databases not array", R"({"networks":{"a":{"databases":"x"}}})", "{}", false},
        {"databases not strings", R"({"networks":{"a":{"databases":[1]}}})", "{}", false},
        {"poll without interval", R"({"polls":[{"name":"p","network":"a","source_name":"s"}]})", "{}", false},
        {"poll zero interval", R"({"polls":[{"name":"p","network":"a","source_name":"s","interval_ms":0}]})", "{}", false},
        {"poll without name", R"({"polls":[{"network":"a","source_name":"s","interval_ms":5}]})", "{}", false},
        {"duplicate connection", "{}", R"({"connections":{"a":{},"a":{}}})", false},
        {"bad connection name", "{}", R"({"connections":{"a b":{}}})", false},
        {"bad kind", R"({"target":{"kind":"a b"}})", "{}", false},
        {"too many tokens", "", "{}", false},
    };
    const std::string proj = mkdirs("p/.zmcli");
    for (const Case& c : cases) {
        // The token case has no target text of its own. It writes a 5000-element number array
        // instead and expects the load to be refused.
        if (std::string(c.what) == "too many tokens") {
            std::string arr;
            for (int i = 0; i < 5000; i++) arr += i ? ",1" : "1";
            write_text(proj + "/target.json", "{\"x\":[" + arr + "]}");
            write_text(proj + "/bench.local.json", "{}");
            int rc = 0;
            // The profile is dropped; only the load result matters here.
            load_at(root + "/p", &rc);
            EXPECT_EQ(rc, -1) << c.what;
            continue;
        }
        write_text(proj + "/target.json", c.target);
        write_text(proj + "/bench.local.json", c.local);
        int rc = 0;
        auto p = load_at(root + "/p", &rc);
        EXPECT_EQ(rc, c.valid ? 0 : -1) << c.what;
    }
    // over 1 MiB
    write_text(proj + "/target.json", "{\"x\":\"" + std::string(1048576, 'a') + "\"}");
    int rc = 0;
    load_at(root + "/p", &rc);
    EXPECT_EQ(rc, -1);
}

TEST_F(BenchDir, WriteReadRoundTripAndTemporaryFiles) {
    auto p = std::make_unique<ZMCLI_BenchProfile>();
    std::memset(p.get(), 0, sizeof *p);
    // The create flag is set and p does not exist yet. The directory listing further down shows
    // that saving made p/.zmcli.
    ASSERT_EQ(zmcli_bench_select_scope(0, 1, (root + "/p").c_str(), &p->scope), 0);
    // Defaults are applied before the fields are set, so fields left unset keep whatever the
    // library chooses.
    zmcli_bench_defaults(p.get());
    std::snprintf(p->name, sizeof p->name, "q\"b\\s\x01\t\n\x1f/");
    p->network_count = 1;
    std::strcpy(p->networks[0].name, "body");
    std::strcpy(p->networks[0].bus, "can");
    p->networks[0].nbitrate_kbps = 500;
    p->networks[0].database_count = 2;
    std::strcpy(p->networks[0].databases[0], "a.dbc");
    std::strcpy(p->networks[0].databases[1], "b\\c.dbc");
    p->node_count = 1;
    std::strcpy(p->nodes[0].name, "ecu");
    std::strcpy(p->nodes[0].network, "body");
    p->nodes[0].unit_id = 7;
    p->poll_count = 1;
    std::strcpy(p->polls[0].name, "p1");
    std::strcpy(p->polls[0].network, "body");
    std::strcpy(p->polls[0].source_name, "s");
    p->polls[0].interval_ms = 100;
    p->polls[0].on_change = 1;
    p->connection_count = 1;
    std::strcpy(p->connections[0].name, "body");
    std::strcpy(p->connections[0].channel, "10356/1");
    ASSERT_EQ(zmcli_bench_save(p.get()), 0);
    const std::string target = read_all(p->scope.target_path);
    EXPECT_NE(target.find("\"name\": \"q\\\"b\\\\s\\u0001\\t\\n\\u001f/\""), std::string::npos) << target;

    int rc = 0;
    auto back = load_at(root + "/p", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(back->name, p->name);
    EXPECT_STREQ(back->networks[0].databases[1], "b\\c.dbc");
    EXPECT_EQ(back->nodes[0].unit_id, 7);
    EXPECT_EQ(back->polls[0].on_change, 1);
    EXPECT_STREQ(back->connections[0].channel, "10356/1");
    // Writing the loaded profile again gives the same bytes.
    ASSERT_EQ(zmcli_bench_save(back.get()), 0);
    EXPECT_EQ(read_all(p->scope.target_path), target);
    // Only the two files and the .gitignore remain: no temporary file left.
    EXPECT_EQ(read_all(root + "/p/.zmcli/.gitignore"), "bench.local.json\ncaptures/\n");
    std::string listing;
    // ls -A shows hidden files but not . and .., so an exact listing also rules out a leftover
    // staging file.
    FILE* ls = popen(("ls -A '" + root + "/p/.zmcli'").c_str(), "r");
    char line[256];
    while (fgets(line, sizeof line, ls)) listing += line;
    pclose(ls);
    EXPECT_EQ(listing, ".gitignore\nbench.local.json\ntarget.json\n");
}

TEST_F(BenchDir, FailedWriteKeepsOldFileAndRemovesTemporary) {
    // Root ignores directory permissions, so this branch makes staging fail another way: a path
    // through the regular file f.json cannot be created.
    if (geteuid() == 0) {
        // root ignores directory permissions; the tmpfs case of the e2e suite covers it
        const std::string dir = mkdirs("ro");
        write_text(dir + "/f.json", "old");
        // a target whose directory is a file cannot be staged
        EXPECT_EQ(zmcli_bench_write_file((dir + "/f.json/x").c_str(), "new", 3), -1);
        EXPECT_EQ(read_all(dir + "/f.json"), "old");
        return;
    }
    const std::string dir = mkdirs("ro");
    write_text(dir + "/f.json", "old");
    // Mode 0500 forbids creating files in the directory. Write permission is restored before
    // checking, because TearDown's rm -rf needs it to delete f.json.
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    EXPECT_EQ(zmcli_bench_write_file((dir + "/f.json").c_str(), "new", 3), -1);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(read_all(dir + "/f.json"), "old");
}

// Results are 1 for resolved, 0 for a name that is no bench network ("absent") and -1 for a
// network that cannot give an endpoint. "two" has two nodes and neither is default_node. "pick"
// also has two, but main-node is the default_node, so unit 9 is chosen. The other -1 cases lack a
// unit_id, a connection, a provider matching a modbus-ascii bus, or are not Modbus.
TEST_F(BenchDir, ModbusEndpointLookup) {
    const std::string proj = mkdirs("p/.zmcli");
    write_text(proj + "/target.json", R"({
      "default_node": "main-node",
      "networks": {
        "tcp": {"bus": "modbus-tcp", "tcp_port": 1502, "databases": ["meter", "other"]},
        "rtu": {"bus": "modbus-rtu", "bitrate_bps": 19200, "data_bits": 8, "stop_bits": 1, "parity": "E"},
        "two": {"bus": "modbus-tcp", "tcp_port": 502},
        "pick": {"bus": "modbus-tcp", "tcp_port": 502},
        "nounit": {"bus": "modbus-tcp", "tcp_port": 502},
        "noconn": {"bus": "modbus-tcp", "tcp_port": 502},
        "badprov": {"bus": "modbus-ascii", "bitrate_bps": 9600},
        "can": {"bus": "can"}
      },
      "nodes": {
        "t1": {"network": "tcp", "modbus": {"unit_id": 3}},
        "r1": {"network": "rtu", "modbus": {"unit_id": 247}},
        "a": {"network": "two", "modbus": {"unit_id": 1}},
        "b": {"network": "two", "modbus": {"unit_id": 2}},
        "x": {"network": "pick", "modbus": {"unit_id": 1}},
        "main-node": {"network": "pick", "modbus": {"unit_id": 9}},
        "u": {"network": "nounit"},
        "n": {"network": "noconn", "modbus": {"unit_id": 1}},
        "bp": {"network": "badprov", "modbus": {"unit_id": 1}}
      }
    })");
    write_text(proj + "/bench.local.json", R"({"connections": {
      "tcp": {"provider": "os-socket", "host": "127.0.0.1"},
      "rtu": {"provider": "os-serial", "serial_port": "/dev/ttyS1"},
      "two": {"provider": "os-socket", "host": "h"},
      "pick": {"provider": "os-socket", "host": "h"},
      "nounit": {"provider": "os-socket", "host": "h"},
      "badprov": {"provider": "os-socket", "serial_port": "/dev/ttyS2"},
      "can": {"channel": "1/0"}
    }})");
    struct Case {
        const char* name;
        int rc;
        const char* transport;
        const char* address;
        int unit;
    };
    const Case cases[] = {
        {"tcp", 1, "tcp", "127.0.0.1", 3}, {"rtu", 1, "rtu", "/dev/ttyS1", 247}, {"two", -1, "", "", 0},
        {"pick", 1, "tcp", "h", 9},        {"nounit", -1, "", "", 0},            {"noconn", -1, "", "", 0},
        {"badprov", -1, "", "", 0},        {"can", -1, "", "", 0},               {"absent", 0, "", "", 0},
    };
    for (const Case& c : cases) {
        ZMCLI_BenchModbusEndpoint e{};
        const int rc = zmcli_bench_resolve_modbus_endpoint(c.name, (root + "/p").c_str(), &e);
        EXPECT_EQ(rc, c.rc) << c.name;
        // Endpoint fields are checked only when the lookup resolved.
        if (rc == 1) {
            EXPECT_STREQ(e.transport, c.transport) << c.name;
            EXPECT_STREQ(e.address, c.address) << c.name;
            EXPECT_EQ(e.unit_id, c.unit) << c.name;
        }
    }
    // The tcp network has two databases and the endpoint takes the first, "meter". The rtu network
    // names none, so its database is empty.
    ZMCLI_BenchModbusEndpoint e{};
    ASSERT_EQ(zmcli_bench_resolve_modbus_endpoint("tcp", (root + "/p").c_str(), &e), 1);
    EXPECT_EQ(e.tcp_port, 1502);
    EXPECT_STREQ(e.database, "meter");
    ASSERT_EQ(zmcli_bench_resolve_modbus_endpoint("rtu", (root + "/p").c_str(), &e), 1);
    EXPECT_EQ(e.baud, 19200);
    EXPECT_EQ(e.data_bits, 8);
    EXPECT_EQ(e.stop_bits, 1);
    EXPECT_EQ(e.parity, 'E');
    EXPECT_STREQ(e.database, "");
}

// Runs from p/sub, so the project comes from the upward search. "67890/1" needs 8 bytes with its
// terminator, so a 7-byte buffer gives -1. A network without a connection also gives -1. Names
// that are not networks, plain numbers and serial/port forms give 0.
TEST_F(BenchDir, ChannelLookupAndProjectDirectory) {
    const std::string proj = mkdirs("p/.zmcli");
    write_text(proj + "/target.json", R"({"networks": {"body": {}, "unbound": {}}})");
    write_text(proj + "/bench.local.json", R"({"connections": {"body": {"channel": "67890/1"}}})");
    const std::string sub = mkdirs("p/sub");
    ASSERT_EQ(chdir(sub.c_str()), 0);
    char buf[64];
    EXPECT_EQ(zmcli_bench_resolve_channel("body", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "67890/1");
    EXPECT_EQ(zmcli_bench_resolve_channel("body", buf, 7), -1); // too small
    EXPECT_EQ(zmcli_bench_resolve_channel("unbound", buf, sizeof buf), -1);
    EXPECT_EQ(zmcli_bench_resolve_channel("other", buf, sizeof buf), 0);
    EXPECT_EQ(zmcli_bench_resolve_channel("3", buf, sizeof buf), 0);
    EXPECT_EQ(zmcli_bench_resolve_channel("10356/0", buf, sizeof buf), 0);
    EXPECT_EQ(zmcli_bench_project_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root + "/p");

    // Numeric and SN forms never read the files: an invalid file changes nothing.
    write_text(proj + "/target.json", "{");
    EXPECT_EQ(zmcli_bench_resolve_channel("3", buf, sizeof buf), 0);
    EXPECT_EQ(zmcli_bench_resolve_channel("10356/0", buf, sizeof buf), 0);
    EXPECT_EQ(zmcli_bench_resolve_channel("body", buf, sizeof buf), -1);
    char a[] = "--channel=10356/0,3";
    char* words[] = {a};
    EXPECT_EQ(zmcli_bench_expand_channel_arguments(1, words), 0);
    EXPECT_STREQ(words[0], "--channel=10356/0,3");
}

// Both "--channel=VALUE" and a separate "--channel" followed by its value are expanded. Each
// comma-separated item naming a network is replaced and others such as "12345/0" or " CAN-A" are
// kept. Leading spaces before a replaced item go, and non-channel options like --id are left
// alone.
TEST_F(BenchDir, ChannelExpansion) {
    const std::string proj = mkdirs("p/.zmcli");
    write_text(proj + "/target.json", R"({"networks": {"body": {}, "pt": {}}})");
    write_text(proj + "/bench.local.json",
               R"({"connections": {"body": {"channel": "67890/1"}, "pt": {"channel": "ABCDEF123456/0"}}})");
    ASSERT_EQ(chdir((root + "/p").c_str()), 0);
    char w0[] = "message";
    char w1[] = "--channel=body,12345/0";
    char w2[] = "--channel";
    char w3[] = " pt, CAN-A";
    char w4[] = "--id=body";
    char* words[] = {w0, w1, w2, w3, w4};
    ASSERT_EQ(zmcli_bench_expand_channel_arguments(5, words), 0);
    EXPECT_STREQ(words[1], "--channel=67890/1,12345/0");
    EXPECT_STREQ(words[3], "ABCDEF123456/0, CAN-A");
    EXPECT_STREQ(words[4], "--id=body");
}

// The CAN network body has no nominal bitrate, so the snapshot succeeds (0) with a NEEDS_INPUT
// error document. The caller frees the text with std::free.
TEST_F(BenchDir, SnapshotAndExpansionLimits) {
    const std::string proj = mkdirs("p/.zmcli");
    write_text(proj + "/target.json", R"({"target": {"name": "T"}, "networks": {"body": {"bus": "can"}}})");
    write_text(proj + "/bench.local.json", R"({"connections": {"body": {"channel": "67890/1"}}})");
    ASSERT_EQ(chdir((root + "/p").c_str()), 0);
    char* json = nullptr;
    ASSERT_EQ(zmcli_bench_snapshot(0, 0, &json), 0);
    const std::string doc = json;
    std::free(json);
    // rfind from position 0 works as a starts-with test.
    EXPECT_EQ(doc.rfind("{\"status\":\"error\",\"state\":\"NEEDS_INPUT\",\"source\":\"project\",\"project\":\"" + root +
                            "/p\"",
                        0),
              0u)
        << doc;
    EXPECT_NE(doc.find("\"connections\":{\"body\":{\"channel\":\"67890/1\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("CAN nominal bitrate is not configured: body"), std::string::npos) << doc;

    // A rewritten value over 2047 characters fails.
    std::string many = "--channel=body";
    for (int i = 0; i < 300; i++) many += ",body";
    std::vector<char> long_word(many.begin(), many.end());
    long_word.push_back('\0');
    char* one[] = {long_word.data()};
    EXPECT_EQ(zmcli_bench_expand_channel_arguments(1, one), -1);
    // At most 64 rewritten arguments per process.
    std::vector<std::string> texts(70, "--channel=body");
    std::vector<char*> words;
    for (auto& t : texts) words.push_back(t.data());
    EXPECT_EQ(zmcli_bench_expand_channel_arguments(static_cast<int>(words.size()), words.data()), -1);
    int rewritten = 0;
    for (char* w : words) rewritten += std::strcmp(w, "--channel=67890/1") == 0;
    EXPECT_LE(rewritten, 64);
    EXPECT_GE(rewritten, 60); // the other tests of this process rewrote a few

    // With an unreadable target file the snapshot gives -2 and leaves the output pointer null.
    write_text(proj + "/target.json", "{");
    json = nullptr;
    EXPECT_EQ(zmcli_bench_snapshot(0, 0, &json), -2);
    EXPECT_EQ(json, nullptr);
}

} // namespace
