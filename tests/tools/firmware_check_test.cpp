// zmcli_firmware_check in-process, against the simulated analyzer and a
// release helper stand-in under $ZMCLI_HOME that writes a given record.
#include "cli/zmcli_dispatch.h"
#include "sim/harness.h"
#include "commands/tools/zmcli_firmware.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

// The program's hooks are not needed here: nothing forwards to a daemon.
const ZMCLI_Hooks g_zmcli_hooks = {};

namespace {

const char* kConfig = R"(socketcand: {port: 0}
devices:
  - {name: g3, pid: 0x5021, serial: "10356", uid: 5A4D00000001, firmware: 3.1.0.0}
  - {name: g2, pid: 0x5021, serial: "10358", uid: 5A4D00000003, firmware: 2.6.0.0}
)";

class FirmwareCheck : public ::testing::Test {
protected:
    // ZMCLI_HOME and TMPDIR both point inside the simulator's directory before any check runs. The
    // helper is therefore found there and its result file lands there, and nothing outside the run
    // is touched.
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(sim.start(ZMSIM_PATH, kConfig, &err)) << err;
        home = fs::path(sim.dir()) / "home";
        // helper() writes its script into this directory, so it must exist before any test calls
        // helper().
        fs::create_directories(home / "share/zmcli/packaging");
        ::setenv("ZMCLI_HOME", home.c_str(), 1);
        // The helper's result files go to the runtime directory under TMPDIR.
        if (const char* t = std::getenv("TMPDIR")) saved_tmpdir = t;
        // The directory must exist before the check writes a result file under TMPDIR.
        fs::create_directories(fs::path(sim.dir()) / "tmp");
        ::setenv("TMPDIR", (fs::path(sim.dir()) / "tmp").c_str(), 1);
        ASSERT_EQ(ZM_Init(), ZM_ERROR_OK);
        // Each test gets a new record, so fields filled by one test cannot satisfy another test's
        // expectations.
        rec.reset(new ZMCLI_FirmwareCheck);
    }
    void TearDown() override {
        ZM_UnInit();
        ::unsetenv("ZMCLI_HOME");
        // An empty saved value means TMPDIR was unset or empty at SetUp, so it is removed rather
        // than restored as an empty string.
        if (saved_tmpdir.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    }
    // The helper writes record to its --result-path and logs its arguments.
    void helper(const std::string& record) {
        const fs::path p = home / "share/zmcli/packaging/firmware-release";
        // The script writes all its arguments on one line to args, scans them for the word after
        // --result-path, then prints the record there. printf '%s' adds no newline, and the record
        // sits inside single quotes, so it must not contain one.
        std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << (home / "args").string()
                         << "\nwhile [ $# -gt 0 ]; do [ \"$1\" = --result-path ] && out=$2; shift; done\n"
                         << "printf '%s' '" << record << "' > \"$out\"\n";
        // owner_all includes execute permission; the check could not run the script without it.
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string args() {
        std::ifstream f(home / "args");
        std::string s;
        // Only the first line is read, and it holds the whole argument list the script echoed.
        std::getline(f, s);
        return s;
    }
    zm::sim::SimProcess sim;
    std::string saved_tmpdir;
    fs::path home;
    std::unique_ptr<ZMCLI_FirmwareCheck> rec;
    char error[256] = {};
};

TEST_F(FirmwareCheck, RecordFields) {
    helper(R"({"cid":"5021","current_version":"3.1.0.0","latest_version":"3.2.0.0","state":"update_available",)"
           R"("changelist_url":"http://x/c","release_notes":"Fixes.","sha256":")" + std::string(64, 'b') + R"("})");
    ASSERT_EQ(zmcli_firmware_check("10356", rec.get(), error, sizeof error), 0) << error;
    EXPECT_STREQ(rec->device, "10356");
    EXPECT_STREQ(rec->uid, "5A4D00000001");
    EXPECT_STREQ(rec->cid, "5021");
    EXPECT_STREQ(rec->current_version, "3.1.0.0");
    EXPECT_STREQ(rec->latest_version, "3.2.0.0");
    EXPECT_STREQ(rec->state, "update_available");
    EXPECT_STREQ(rec->changelist_url, "http://x/c");
    EXPECT_STREQ(rec->release_notes, "Fixes.");
    // The flag is set to 1 here because the record's state is update_available; for local_newer it
    // stays 0.
    EXPECT_EQ(rec->update_available, 1);
    // What the helper was told: mode, CID and the device's version.
    const std::string a = args();
    // rfind(..., 0) is a prefix test. A result of 0 means the line starts with these options, with
    // the result path as its last word.
    EXPECT_EQ(a.rfind("--mode check --cid 5021 --current-version 3.1.0.0 --result-path ", 0), 0u) << a;
    // The result file is gone afterwards.
    EXPECT_FALSE(fs::exists(a.substr(a.rfind(' ') + 1)));
}

TEST_F(FirmwareCheck, ThreeErrors) {
    // One record serves all four calls. Its latest_version "3.2" has three parts, which the
    // release parser refuses, so the last call fails on the record.
    helper(R"({"cid":"5021","current_version":"3.1.0.0","latest_version":"3.2","state":"update_available"})");
    EXPECT_EQ(zmcli_firmware_check("12", rec.get(), error, sizeof error), -1);
    EXPECT_STREQ(error, "invalid device selector; use serial, UID, or either followed by /port");
    EXPECT_EQ(zmcli_firmware_check("10358", rec.get(), error, sizeof error), -1); // generation 2
    EXPECT_STREQ(error, "device was not found or is not a local generation-3 device");
    // An unknown serial gets the same message as the generation-2 device, so the two cases are not
    // told apart.
    EXPECT_EQ(zmcli_firmware_check("99999", rec.get(), error, sizeof error), -1);
    EXPECT_STREQ(error, "device was not found or is not a local generation-3 device");
    EXPECT_EQ(zmcli_firmware_check("10356", rec.get(), error, sizeof error), -1); // malformed record
    EXPECT_STREQ(error, "unable to read or validate the CID 5021 firmware changelist");
}

} // namespace
