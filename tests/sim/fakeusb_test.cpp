// The fake libusb against a running simulator, through the libusb API only.
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "sim/harness.h"
#include "sim/wire.h"
#include "zmapi/zmapi.h"
#include "zm_test_paths.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using zm::sim::SimProcess;

namespace {

// There are two analyzers with the same product ID, told apart by uid. one reboots after 100 ms,
// which the reboot tests wait for. two sits behind a PCIe controller at bus 3, port 6, which the
// tree test checks, and request 0xF1 reads back its firmware 2.4.12.0.
const char* kConfig = R"(
socketcand: {port: 0}
devices:
  - {name: one, pid: 0x5021, serial: SN-ONE, uid: 5A4D0000000A, firmware: 2.6.0.0,
     reboot_delay_ms: 100, ports: [{bus: A}, {bus: B}]}
  - {name: two, pid: 0x5021, serial: SN-TWO, uid: 5A4D0000000B, firmware: 2.4.12.0,
     pcie: true, usb_bus: 3, usb_port: 6, ports: [{bus: A}, {bus: B}]}
)";

// Reads string descriptor 3, the serial index that the device descriptor reports, into 13 bytes:
// 12 uid characters and a terminator. Any failure gives an empty string, which matches no uid.
std::string uid_of(libusb_device_handle* h) {
    unsigned char buf[13];
    int n = libusb_get_string_descriptor_ascii(h, 3, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
}

// on_done fills this for one transfer, and the test reads it after it sees calls change. calls is
// the only atomic and is bumped after the other fields. A thread that observes the new count
// therefore also sees the status, length, thread and data written before it.
struct Capture {
    std::atomic<int> calls{0};
    int status = -1;
    int actual = -1;
    std::thread::id thread;
    std::vector<uint8_t> data;
};

// Runs inside libusb event handling, and it records the thread id so tests can check which thread
// delivered the completion. A negative actual length is clamped to 0, so assign never gets a
// reversed range.
void LIBUSB_CALL on_done(libusb_transfer* t) {
    auto* c = static_cast<Capture*>(t->user_data);
    c->status = t->status;
    c->actual = t->actual_length;
    c->thread = std::this_thread::get_id();
    c->data.assign(t->buffer, t->buffer + std::max(0, t->actual_length));
    c->calls++;
}

// Builds one host-to-device CAN record aimed at the given port. ctrl holds the DLC, taken as the
// byte count, so it stays a classic DLC only for 0 to 8 bytes. len is the message size for that
// count, and the result is the header plus len bytes; 8 data bytes give 24, as the frames test
// expects.
std::vector<uint8_t> can_bytes(unsigned port, uint32_t id, std::vector<uint8_t> data) {
    ZM_DataTypeDef r{};
    r.type = ZM_DATA_TYPE_CAN;
    r.dchn = static_cast<uint8_t>(port);
    r.schn = ZM_HOST_SCHN;
    r.payload.can.id.value = id;
    r.payload.can.ctrl.value = static_cast<uint32_t>(data.size());
    if (!data.empty()) std::memcpy(r.payload.can.payload, data.data(), data.size());
    r.len = ZM_CanMessageSize(static_cast<uint32_t>(data.size()));
    auto* p = reinterpret_cast<uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + ZM_HEADER_SIZE + r.len);
}

class FakeUsb : public ::testing::Test {
protected:
    SimProcess sim;
    libusb_context* ctx = nullptr;

    // Starts the simulator from kConfig before creating the libusb context. A failure in either
    // step stops the test with its message.
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(sim.start(ZMSIM_PATH, kConfig, &err)) << err;
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    // Undoes SetUp in reverse order: it exits the context, then stops the simulator. ctx stays
    // null if init failed.
    void TearDown() override {
        if (ctx) libusb_exit(ctx);
        sim.stop();
    }

    // Opens the analyzer with this USB serial string.
    libusb_device_handle* open_uid(const std::string& uid) {
        // Skips devices of other vendors, such as the hubs, and entries that fail to open. Each
        // opened analyzer whose serial differs is closed again. Freeing the list with unref set
        // drops the list's references while the returned handle stays open. Returns null when no
        // analyzer has that uid.
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device_handle* found = nullptr;
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor d;
            libusb_get_device_descriptor(list[i], &d);
            libusb_device_handle* h = nullptr;
            if (d.idVendor != ZM_VENDOR_ID || libusb_open(list[i], &h) != 0) continue;
            if (uid_of(h) == uid) {
                found = h;
            } else {
                libusb_close(h);
            }
        }
        libusb_free_device_list(list, 1);
        return found;
    }

    // Completions happen only during event handling, so this drives it in 50 ms slices until calls
    // reaches want or ms milliseconds pass. It returns quietly on timeout, and callers assert the
    // count afterwards.
    void pump(Capture& c, int want = 1, int ms = 2000) {
        int64_t end = zm::platform::monotonic_ms() + ms;
        while (c.calls < want && zm::platform::monotonic_ms() < end) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    }

    // Sends vendor OUT request 0xC0 with the mode in wValue and the port in wIndex. The tests use
    // mode 0 on both analyzers and mode 2 for internal loopback. The ASSERT returns only from this
    // helper.
    static void set_mode(libusb_device_handle* h, uint16_t port, uint16_t mode) {
        ASSERT_EQ(libusb_control_transfer(h, 0x40, 0xC0, mode, port, nullptr, 0, 1000), 0);
    }
};

} // namespace

TEST_F(FakeUsb, DeviceListDescriptorsAndTree) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 4);   // two analyzers behind two root hubs
    int analyzers = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        if (d.idVendor != ZM_VENDOR_ID) continue;
        ++analyzers;
        EXPECT_EQ(d.idProduct, 0x5021);
        EXPECT_EQ(d.iSerialNumber, 3);
        libusb_device* parent = libusb_get_parent(list[i]);
        ASSERT_NE(parent, nullptr);
        libusb_device_descriptor pd;
        libusb_get_device_descriptor(parent, &pd);
        EXPECT_EQ(libusb_get_parent(parent), nullptr);
        // two is on bus 3, so its parent is the PCIe card's controller; the analyzer on the other
        // bus hangs off a root hub. Neither parent has a parent of its own.
        if (libusb_get_bus_number(list[i]) == 3) {
            EXPECT_EQ(pd.idVendor, 0x1912);   // the PCIe card's controller
            EXPECT_EQ(pd.idProduct, 0x0014);
            EXPECT_EQ(libusb_get_port_number(list[i]), 6);
        } else {
            EXPECT_EQ(pd.idVendor, 0x1d6b);
        }
    }
    EXPECT_EQ(analyzers, 2);
    libusb_free_device_list(list, 1);

    libusb_device_handle* h = open_uid("5A4D0000000A");
    ASSERT_NE(h, nullptr);
    // The library reads 13 bytes: 12 characters and the terminator.
    unsigned char small[5];
    // With five bytes the library keeps four characters and the terminator, so the call returns 4
    // and the string reads 5A4D.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, small, sizeof small), 4);
    EXPECT_STREQ(reinterpret_cast<char*>(small), "5A4D");
    // Index 0 is refused rather than read as a string. The fake reports no kernel driver on
    // interface 0, so there is nothing to detach.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 0, small, sizeof small), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(h);
}

TEST_F(FakeUsb, VendorControlRequestsReachTheModel) {
    libusb_device_handle* h = open_uid("5A4D0000000B");
    ASSERT_NE(h, nullptr);
    unsigned char v[16];
    ASSERT_EQ(libusb_control_transfer(h, 0xC0, 0xF1, 0, 0, v, 4, 1000), 4);
    EXPECT_EQ(std::vector<uint8_t>(v, v + 4), (std::vector<uint8_t>{2, 4, 12, 0}));
    ASSERT_EQ(libusb_control_transfer(h, 0xC0, 0xF3, 0, 0, v, 16, 1000), 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v)), "SN-TWO");
    // Unknown codes and firmware-gated ones stall.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xF2, 0, 0, v, 4, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0xFD, 1, 255, nullptr, 0, 1000), LIBUSB_ERROR_PIPE);
    // Injected faults.
    ASSERT_EQ(sim.ctl("short two 210 2"), "OK\n");
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xD2, 0, 0, v, 12, 1000), 2);
    ASSERT_EQ(sim.ctl("stall two 0xD0 on"), "OK\n");
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xD0, 0, 0, v, 4, 1000), LIBUSB_ERROR_PIPE);
    // The request log lists what the device saw, in order.
    std::string log = sim.ctl("log two ctrl");
    // The log gives requests in decimal: 241 is 0xF1 and 243 is 0xF3, so the first must appear
    // earlier. 208 is the stalled 0xD0 read, logged with result -1.
    EXPECT_LT(log.find("\"request\":241"), log.find("\"request\":243"));
    EXPECT_NE(log.find("\"request\":208,\"value\":0,\"index\":0,\"length\":4,\"result\":-1"), std::string::npos);
    libusb_close(h);
}

// a and b are two handles on the same analyzer. Release before any claim reports NOT_FOUND, and so
// does a claim on interface 1, since only interface 0 can be claimed. A second claim by the holder
// succeeds, while a claim by the other handle gets BUSY.
TEST_F(FakeUsb, OneClaimerPerInterfaceAcrossHandlesAndProcesses) {
    libusb_device_handle* a = open_uid("5A4D0000000A");
    libusb_device_handle* b = open_uid("5A4D0000000A");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(libusb_release_interface(a, 0), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_claim_interface(a, 0), 0);
    EXPECT_EQ(libusb_claim_interface(a, 0), 0);   // again by the holder: fine
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(a, 1), LIBUSB_ERROR_NOT_FOUND);
    // Bulk transfers of a non-holder are refused as well.
    int done = 0;
    auto rec = can_bytes(0, 1, {});
    EXPECT_EQ(libusb_bulk_transfer(b, 0x01, rec.data(), static_cast<int>(rec.size()), &done, 100), LIBUSB_ERROR_BUSY);

    // Runs the claim probe in its own process against a uid and returns its exit code, so claims
    // must hold across processes. Exit code 3 means busy and 0 means the probe got the interface.
    auto probe = [](const char* uid) {
        pid_t pid = zm::platform::spawn_process(CLAIM_PROBE_PATH, {CLAIM_PROBE_PATH, uid});
        int code = -1;
        EXPECT_EQ(zm::platform::wait_process(pid, 10000, &code), 1);
        return code;
    };
    EXPECT_EQ(probe("5A4D0000000A"), 3);   // another process: busy
    EXPECT_EQ(probe("5A4D0000000B"), 0);   // the other analyzer is free
    // Once a releases, the probe can claim. After the probe exits, b can claim too, so the probe's
    // claim ended with its process.
    ASSERT_EQ(libusb_release_interface(a, 0), 0);
    EXPECT_EQ(probe("5A4D0000000A"), 0);
    EXPECT_EQ(libusb_claim_interface(b, 0), 0);
    // Closing a handle gives its claim back.
    libusb_close(b);
    EXPECT_EQ(libusb_claim_interface(a, 0), 0);
    libusb_close(a);
}

// Both analyzers are claimed with port 0 in mode 0, and each gets a 64 KiB IN transfer on endpoint
// 0x81. A record written to one's OUT endpoint 0x01 reaches two as a plain CAN record. It also
// comes back to one with the echo flag set.
TEST_F(FakeUsb, FramesFlowBetweenDevicesAndCompleteOnlyInEventHandling) {
    libusb_device_handle* one = open_uid("5A4D0000000A");
    libusb_device_handle* two = open_uid("5A4D0000000B");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(libusb_claim_interface(one, 0), 0);
    ASSERT_EQ(libusb_claim_interface(two, 0), 0);
    set_mode(one, 0, 0);
    set_mode(two, 0, 0);

    std::vector<uint8_t> buf1(65536), buf2(65536);
    Capture c1, c2;
    libusb_transfer* t1 = libusb_alloc_transfer(0);
    libusb_transfer* t2 = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t1, one, 0x81, buf1.data(), 65536, on_done, &c1, 0);
    libusb_fill_bulk_transfer(t2, two, 0x81, buf2.data(), 65536, on_done, &c2, 0);
    ASSERT_EQ(libusb_submit_transfer(t1), 0);
    ASSERT_EQ(libusb_submit_transfer(t2), 0);
    EXPECT_EQ(libusb_submit_transfer(t1), LIBUSB_ERROR_BUSY);   // already in flight

    auto rec = can_bytes(0, 0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(one, 0x01, rec.data(), static_cast<int>(rec.size()), &done, 1000), 0);
    EXPECT_EQ(done, static_cast<int>(rec.size()));
    zm::platform::sleep_ms(50);
    EXPECT_EQ(c1.calls, 0);   // nothing completes outside event handling
    EXPECT_EQ(c2.calls, 0);
    // This thread calls pump, so the callbacks run here, which the thread check below relies on.
    pump(c2);
    pump(c1);
    ASSERT_EQ(c2.calls, 1);
    ASSERT_EQ(c1.calls, 1);
    EXPECT_EQ(c2.thread, std::this_thread::get_id());
    EXPECT_EQ(c2.status, LIBUSB_TRANSFER_COMPLETED);
    ASSERT_EQ(c2.actual, 24);
    ZM_DataTypeDef got{};
    std::memcpy(&got, c2.data.data(), 24);
    EXPECT_EQ(got.type, ZM_DATA_TYPE_CAN);
    EXPECT_EQ(got.payload.can.id.value, 0x123u);
    std::memcpy(&got, c1.data.data(), 24);
    EXPECT_EQ(got.type, ZM_DATA_TYPE_CAN | ZM_DATA_FLAG_ECHO);

    // Cancelling completes as cancelled, once.
    ASSERT_EQ(libusb_submit_transfer(t1), 0);
    // The second cancel finds nothing in flight. The callback runs once more, taking calls from 1
    // to 2 with status CANCELLED.
    ASSERT_EQ(libusb_cancel_transfer(t1), 0);
    EXPECT_EQ(libusb_cancel_transfer(t1), LIBUSB_ERROR_NOT_FOUND);
    pump(c1, 2);
    EXPECT_EQ(c1.calls, 2);
    EXPECT_EQ(c1.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(libusb_cancel_transfer(t1), LIBUSB_ERROR_NOT_FOUND);

    // A transfer with a timeout and no data times out.
    t1->timeout = 50;
    // one now receives nothing, so after the 50 ms timeout its third completion reports TIMED_OUT.
    ASSERT_EQ(libusb_submit_transfer(t1), 0);
    pump(c1, 3);
    EXPECT_EQ(c1.status, LIBUSB_TRANSFER_TIMED_OUT);

    // Several records arrive in one transfer; split points cut transfers.
    ASSERT_EQ(sim.ctl("hold two on"), "OK\n");
    // While two is held, the three 24-byte records queue up as 72 bytes. Split points 3 and 30 cut
    // that into pieces of 3, then 30 minus 3 = 27, then 72 minus 30 = 42, one piece per transfer.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(libusb_bulk_transfer(one, 0x01, rec.data(), static_cast<int>(rec.size()), &done, 1000), 0);
    ASSERT_EQ(sim.ctl("split two 3 30"), "OK\n");
    ASSERT_EQ(sim.ctl("hold two off"), "OK\n");
    std::vector<int> sizes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(libusb_submit_transfer(t2), 0);
        // c2 already has one completion from the first exchange, so round i waits for 2 + i.
        pump(c2, 2 + i);
        sizes.push_back(c2.actual);
    }
    EXPECT_EQ(sizes, (std::vector<int>{3, 27, 42}));

    libusb_free_transfer(t1);
    libusb_free_transfer(t2);
    libusb_close(one);
    libusb_close(two);
}

// Here a separate thread handles events, so completions arrive off the main thread, which waits by
// yielding. Every third round injects a frame into one's port 0, so the transfer may complete
// before the cancel. Across 200 rounds at least one cancel must win.
TEST_F(FakeUsb, SubmitCancelAndEventHandlingFromTwoThreads) {
    libusb_device_handle* h = open_uid("5A4D0000000A");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    std::atomic<bool> stop{false};
    std::thread events([&] {
        while (!stop) {
            timeval tv{0, 20000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    });
    constexpr int kRounds = 200;
    std::vector<uint8_t> buf(4096);
    Capture c;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, buf.data(), static_cast<int>(buf.size()), on_done, &c, 0);
    int cancelled = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(libusb_submit_transfer(t), 0);
        if (i % 3 == 0) {
            ASSERT_EQ(sim.ctl("inject one 0 can 0x55 0102"), "OK\n");
        }
        int rc = libusb_cancel_transfer(t);
        EXPECT_TRUE(rc == 0 || rc == LIBUSB_ERROR_NOT_FOUND);   // it may have completed already
        int64_t end = zm::platform::monotonic_ms() + 2000;
        while (c.calls < i + 1 && zm::platform::monotonic_ms() < end) std::this_thread::yield();
        ASSERT_EQ(c.calls, i + 1);
        EXPECT_TRUE(c.status == LIBUSB_TRANSFER_CANCELLED || c.status == LIBUSB_TRANSFER_COMPLETED);
        cancelled += c.status == LIBUSB_TRANSFER_CANCELLED;
        // The callback ran on the events thread, never on the thread that submitted and cancelled.
        EXPECT_NE(c.thread, std::this_thread::get_id());
    }
    stop = true;
    events.join();
    EXPECT_GT(cancelled, 0);
    libusb_free_transfer(t);
    libusb_close(h);
}

// The reboot request with value 0xAA55 succeeds, and then the pending IN transfer ends with
// NO_DEVICE. The old handle stays dead for both control requests and resubmits.
TEST_F(FakeUsb, UnplugAndRebootEndTransfersWithNoDevice) {
    libusb_device_handle* h = open_uid("5A4D0000000A");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    std::vector<uint8_t> buf(512);
    Capture c;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, buf.data(), 512, on_done, &c, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Reboot: the request itself succeeds, then the device is gone.
    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0xFE, 0xAA55, 0, nullptr, 0, 1000), 0);
    pump(c);
    EXPECT_EQ(c.status, LIBUSB_TRANSFER_NO_DEVICE);
    unsigned char v[4];
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xF1, 0, 0, v, 4, 1000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);

    // It comes back after its reboot delay as a new device.
    libusb_device_handle* again = nullptr;
    // one's reboot delay is 100 ms, and 100 tries at 20 ms apart give it two seconds to reappear.
    for (int i = 0; i < 100 && !again; ++i) {
        zm::platform::sleep_ms(20);
        again = open_uid("5A4D0000000A");
    }
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(libusb_control_transfer(again, 0xC0, 0xF1, 0, 0, v, 4, 1000), 4);
    // Unplugged for good: opening a stale list entry fails.
    libusb_device** list = nullptr;
    // The list is taken before the unplug, so it still holds one's entry, and opening that stale
    // entry fails.
    ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(sim.ctl("unplug one"), "OK\n");
    int opened = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        libusb_device_handle* x = nullptr;
        if (d.idVendor == ZM_VENDOR_ID && libusb_open(list[i], &x) == 0) {
            ++opened;
            libusb_close(x);
        }
    }
    EXPECT_EQ(opened, 1);   // only "two"
    libusb_free_device_list(list, 1);
    // The handle opened after the reboot belongs to the now unplugged device, so claiming through
    // it fails.
    EXPECT_EQ(libusb_claim_interface(again, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_free_transfer(t);
    libusb_close(again);
}

// ZMSIM_SOCKET points at a path with no simulator, yet init succeeds and the list holds only its
// terminating null. Setting ZMSIM_LIBUSB_INIT to fail makes init return LIBUSB_ERROR_OTHER, and
// the variable is unset right after.
TEST(FakeUsbAlone, NoSimulatorMeansAnEmptyBusAndInitCanBeMadeToFail) {
    setenv("ZMSIM_SOCKET", "/nonexistent/zmsim.sock", 1);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(ctx, &list), 0);
    EXPECT_EQ(list[0], nullptr);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    setenv("ZMSIM_LIBUSB_INIT", "fail", 1);
    EXPECT_EQ(libusb_init(&ctx), LIBUSB_ERROR_OTHER);
    unsetenv("ZMSIM_LIBUSB_INIT");
    // libusb_error_name names both error codes and transfer statuses.
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_BUSY), "LIBUSB_ERROR_BUSY");
    EXPECT_STREQ(libusb_error_name(LIBUSB_TRANSFER_CANCELLED), "LIBUSB_TRANSFER_CANCELLED");
}

// libusb_get_device returns the same object that the device list hands out. After a reboot the
// device comes back as a new object at a new address on the same bus. h still refers to the old
// object until it is closed.
TEST_F(FakeUsb, ReferencedDevicesKeepTheirObjectAndReappearAtANewAddress) {
    libusb_device_handle* h = open_uid("5A4D0000000A");
    ASSERT_NE(h, nullptr);
    libusb_device* mine = libusb_get_device(h);
    uint8_t address = libusb_get_device_address(mine);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    int same = 0;
    for (ssize_t i = 0; i < n; ++i) same += list[i] == mine;
    EXPECT_EQ(same, 1);   // the open handle's device is the listed object
    libusb_free_device_list(list, 1);

    ASSERT_EQ(libusb_control_transfer(h, 0x40, 0xFE, 0xAA55, 0, nullptr, 0, 1000), 0);
    libusb_device_handle* again = nullptr;
    for (int i = 0; i < 100 && !again; ++i) {
        zm::platform::sleep_ms(20);
        again = open_uid("5A4D0000000A");
    }
    ASSERT_NE(again, nullptr);
    EXPECT_NE(libusb_get_device(again), mine);
    EXPECT_NE(libusb_get_device_address(libusb_get_device(again)), address);
    EXPECT_EQ(libusb_get_bus_number(libusb_get_device(again)), libusb_get_bus_number(mine));
    libusb_close(again);
    libusb_close(h);
}

TEST_F(FakeUsb, CloseIsNotStarvedByABusyEventThread) {
    // The device library's event thread handles events in a tight loop while
    // other threads open and close handles for enumeration.
    std::atomic<bool> stop{false};
    // Long 250 ms slices keep this thread inside event handling almost all the time. Meanwhile the
    // main thread opens and closes two twenty times while held keeps one open.
    std::thread events([&] {
        while (!stop) {
            timeval tv{0, 250000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    });
    libusb_device_handle* held = open_uid("5A4D0000000A");
    ASSERT_NE(held, nullptr);
    int64_t start = zm::platform::monotonic_ms();
    for (int i = 0; i < 20; ++i) {
        libusb_device_handle* h = open_uid("5A4D0000000B");
        ASSERT_NE(h, nullptr);
        libusb_close(h);
    }
    // A sanity bound only: a starved close never returns at all.
    EXPECT_LT(zm::platform::monotonic_ms() - start, 20000);
    stop = true;
    events.join();
    libusb_close(held);
}

// Stopping the simulator under an open, claimed handle ends the pending transfer with NO_DEVICE.
// Later control requests and submits fail the same way, and the device list comes back empty.
TEST_F(FakeUsb, SimulatorGoneMeansNoDevice) {
    libusb_device_handle* h = open_uid("5A4D0000000B");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    std::vector<uint8_t> buf(512);
    Capture c;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, buf.data(), 512, on_done, &c, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    sim.stop();
    pump(c);
    EXPECT_EQ(c.status, LIBUSB_TRANSFER_NO_DEVICE);
    unsigned char v[4];
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0xF1, 0, 0, v, 4, 1000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(ctx, &list), 0);
    libusb_free_device_list(list, 1);
    libusb_free_transfer(t);
    libusb_close(h);
}

// Mode 2 loops every frame back on port 0. out-error one 1 io makes the next OUT transfer fail
// with IO and move 0 bytes, and the one after goes through. in-error one 2 stall makes the next
// two IN transfers stall, and the third completes with what the one sent frame produced.
TEST_F(FakeUsb, InjectedTransferErrors) {
    libusb_device_handle* h = open_uid("5A4D0000000A");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    set_mode(h, 0, 2);   // internal loopback: every frame comes back
    ASSERT_EQ(sim.ctl("out-error one 1 io"), "OK\n");
    ASSERT_EQ(sim.ctl("in-error one 2 stall"), "OK\n");
    auto rec = can_bytes(0, 0x77, {1});
    int done = -1;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, rec.data(), static_cast<int>(rec.size()), &done, 1000), LIBUSB_ERROR_IO);
    EXPECT_EQ(done, 0);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, rec.data(), static_cast<int>(rec.size()), &done, 1000), 0);

    std::vector<uint8_t> buf(4096);
    Capture c;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, buf.data(), 4096, on_done, &c, 0);
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(libusb_submit_transfer(t), 0);
        pump(c, i + 1);
        statuses.push_back(c.status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{LIBUSB_TRANSFER_STALL, LIBUSB_TRANSFER_STALL, LIBUSB_TRANSFER_COMPLETED}));
    EXPECT_EQ(c.actual, 2 * 20);   // the one frame that went: its event and its loopback copy
    // An unknown IN status name is rejected with an error that quotes it.
    EXPECT_EQ(sim.ctl("in-error one 1 sideways"), "ERROR: unknown IN status \"sideways\"\n");
    libusb_free_transfer(t);
    libusb_close(h);
}

// The simulator reads whatever a connection has sent at once: requests that
// arrive together are all answered, and one that arrives in pieces is
// answered once it is whole.
TEST_F(FakeUsb, RequestsArrivingTogetherOrInPiecesAreAllAnswered) {
    namespace wire = zm::sim::wire;
    namespace P = zm::platform;
    // Talks to the simulator's socket directly through the wire protocol, without libusb. list
    // holds one complete List request, built once and then cut into pieces by the cases.
    const int fd = P::unix_connect(sim.socket_path());
    ASSERT_GE(fd, 0);
    wire::Writer one(wire::kList);
    const std::vector<uint8_t> list = one.done();
    // Case one sends three requests back to back. Case two cuts inside the first two bytes, which
    // it calls the length. Case three cuts the body at byte 5, sends the rest with the first 3
    // bytes of a second request, then sends the remainder, so two replies are due.
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> sends;   // each one send, a pause between
        int replies;
    } cases[] = {
        {"three requests in one send", {[&] {
             std::vector<uint8_t> b;
             for (int i = 0; i < 3; ++i) b.insert(b.end(), list.begin(), list.end());
             return b;
         }()}, 3},
        {"length split", {{list.begin(), list.begin() + 2}, {list.begin() + 2, list.end()}}, 1},
        {"body split, then the next request's start", {{list.begin(), list.begin() + 5},
                                                       [&] {
                                                           std::vector<uint8_t> b(list.begin() + 5, list.end());
                                                           b.insert(b.end(), list.begin(), list.begin() + 3);
                                                           return b;
                                                       }(),
                                                       {list.begin() + 3, list.end()}}, 2},
    };
    for (const Case& c : cases) {
        for (const auto& piece : c.sends) {
            ASSERT_TRUE(P::send_all(fd, piece.data(), piece.size())) << c.what;
            // Each piece goes out as its own write, with 30 ms between writes.
            P::sleep_ms(30);
        }
        for (int i = 0; i < c.replies; ++i) {
            ASSERT_EQ(P::wait_readable(fd, 2000), 1) << c.what << ": reply " << i;
            std::vector<uint8_t> reply;
            ASSERT_TRUE(wire::recv_message(fd, reply)) << c.what;
            wire::Reader r(reply);
            EXPECT_EQ(r.type(), wire::kListReply) << c.what;
            EXPECT_EQ(r.u32(), 2u) << c.what;   // both analyzers of the configuration
        }
        // After the expected replies, 100 ms of silence shows that no reply was made for a partial
        // request.
        EXPECT_EQ(P::wait_readable(fd, 100), 0) << c.what << ": more replies than requests";
    }
    P::close_fd(fd);
}
