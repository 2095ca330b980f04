// The endpoint slots: commands that address the same physical endpoint run
// one at a time over one kept connection.
#include "daemon/services/modbus/zmcli_modbus_endpoints.h"

#include "commands/modbus/zmcli_modbus.h"
#include "engines/modbus/zmcli_modbus_transport.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kTextMax = 512;

struct Slot {
    bool in_use = false;
    int users = 0;
    std::string key;
    std::string settings;
    ZMCLI_ModbusTransport session{};
    uint64_t last_used_ms = 0; // end of the last command, under the slot's lock
    // The slot's lock: held (busy) while a command runs on the endpoint.
    std::mutex mutex;
    std::condition_variable freed;
    bool busy = false;

    bool try_acquire_for(int ms) {
        std::unique_lock<std::mutex> lk(mutex);
        if (!freed.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !busy; })) return false;
        busy = true;
        return true;
    }
    bool try_acquire() {
        std::lock_guard<std::mutex> lk(mutex);
        if (busy) return false;
        busy = true;
        return true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lk(mutex);
            busy = false;
        }
        freed.notify_one();
    }
};

struct Service {
    std::mutex lock;
    Slot slots[ZMCLI_MODBUS_ENDPOINT_SLOTS];
    zm::platform::AutoEvent cancel;
    std::atomic<bool> stopping{false};
    std::atomic<int> running{0};

    Service() {
        for (Slot& s : slots) zmcli_modbus_session_init(&s.session);
        // The cancel descriptor stays readable once set: every wait of every
        // transport sees it until the service restarts.
        zmcli_modbus_transport_set_cancel_fd(cancel.fd());
    }
};

// Built on first use; a concurrent first caller waits for the constructor.
Service& service() {
    static Service s;
    return s;
}

uint64_t now_ms() {
    return static_cast<uint64_t>(zm::platform::monotonic_us() / 1000);
}

int reply_text(char* reply, std::size_t capacity, const char* text) {
    std::snprintf(reply, capacity, "%s", text);
    return 1;
}

int reply_error(char* reply, std::size_t capacity, int envelope, const char* code, const char* message,
                bool retryable) {
    if (envelope)
        std::snprintf(reply, capacity, "%s", zmcli_modbus_error_document(code, message, nullptr, retryable).c_str());
    else
        std::snprintf(reply, capacity, "ERROR: %s\n", message);
    return 1;
}

// The endpoint key of this thread's last words: a poll worker sends the same
// words every interval. Words naming a bench channel are looked up every
// time (the bench file may change meanwhile).
struct KeyMemo {
    bool valid = false;
    bool keyed = false;
    std::vector<std::string> words;
    std::string project;
    char key[kTextMax] = {};
    char settings[kTextMax] = {};

    bool same(int argc, char** argv, const char* project_dir) const {
        if (!valid || argc < 0 || words.size() != static_cast<std::size_t>(argc)) return false;
        if (project != (project_dir != nullptr ? project_dir : "")) return false;
        for (int i = 0; i < argc; ++i)
            if (argv[i] == nullptr || words[static_cast<std::size_t>(i)] != argv[i]) return false;
        return true;
    }
    void remember(int argc, char** argv, const char* project_dir, bool was_keyed) {
        valid = false;
        words.clear();
        for (int i = 0; i < argc; ++i) {
            if (argv[i] == nullptr || std::strncmp(argv[i], "--channel", 9) == 0) return;
            words.emplace_back(argv[i]);
        }
        project = project_dir != nullptr ? project_dir : "";
        keyed = was_keyed;
        valid = true;
    }
};
thread_local KeyMemo t_key;

struct Limits {
    int (*hung_up)(void*);
    void* arg;
};

// Checked before every request: the daemon stopping or the client gone.
int stop_or_hung_up(void* p) {
    const Limits* l = static_cast<const Limits*>(p);
    if (service().stopping.load()) return 1;
    return l->hung_up != nullptr ? l->hung_up(l->arg) : 0;
}

// Commands that never open the endpoint need no slot.
bool opens_endpoint(const char* action, const char* sub) {
    if (action == nullptr) return false;
    if (std::strcmp(action, "resource") == 0 || std::strcmp(action, "command") == 0)
        return sub != nullptr && (std::strcmp(sub, "read") == 0 || std::strcmp(sub, "write") == 0);
    return true;
}

// A kept TCP connection the peer closed while idle is reopened rather than
// failing the next command (a write would be ambiguous for nothing).
void drop_if_closed(ZMCLI_ModbusTransport* session) {
    if (!session->opened || session->config.transport != ZMCLI_MODBUS_TCP || session->handle < 0) return;
    char c;
    long n = zm::platform::recv_peek(session->handle, &c, 1);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        zmcli_modbus_session_close(session);
    } else if (n > 0) {
        // Bytes nobody asked for (a late answer): start clean.
        zmcli_modbus_session_close(session);
    }
}

} // namespace

int zmcli_modbus_endpoint_command(const char* action, const char* subaction, int argc, char** argv,
                                         int envelope, const char* project_dir, char* reply, std::size_t capacity,
                                         int64_t deadline_ms, int (*hung_up)(void* arg), void* arg) {
    if (reply == nullptr || capacity < 2) return 1;
    reply[0] = '\0';
    Service& svc = service();
    if (svc.stopping.load())
        return reply_error(reply, capacity, envelope, "command_failed", "the Modbus service is stopping", true);
    Limits limits{hung_up, arg};

    char key[kTextMax];
    char settings[kTextMax];
    key[0] = settings[0] = '\0';
    bool keyed = false;
    if (opens_endpoint(action, subaction)) {
        KeyMemo& m = t_key;
        if (m.same(argc, argv, project_dir)) {
            keyed = m.keyed;
        } else {
            ZMCLI_ModbusEndpoint ep{};
            keyed = zmcli_modbus_parse_endpoint(argc, argv, project_dir, &ep) == 0 &&
                    zmcli_modbus_endpoint_key(&ep, m.key, sizeof m.key, m.settings, sizeof m.settings) == 0;
            m.remember(argc, argv, project_dir, keyed);
        }
        if (keyed) {
            std::memcpy(key, m.key, sizeof key);
            std::memcpy(settings, m.settings, sizeof settings);
        }
    }
    if (!keyed) {
        zmcli_modbus_set_thread_limits(deadline_ms, stop_or_hung_up, &limits);
        int rc = zmcli_modbus_command_to_buffer(action, subaction, argc, argv, envelope, project_dir, reply, capacity);
        zmcli_modbus_set_thread_limits(0, nullptr, nullptr);
        if (rc < 0) return reply_text(reply, capacity, "ERROR: Modbus command failed\n");
        return rc;
    }

    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lk(svc.lock);
        for (Slot& s : svc.slots) {
            if (s.in_use && s.key == key) {
                slot = &s;
                break;
            }
        }
        if (slot != nullptr && slot->settings != settings)
            return reply_error(reply, capacity, 1, "modbus_endpoint_configuration_conflict",
                               "the physical Modbus endpoint is already open with different serial settings", false);
        if (slot == nullptr) {
            for (Slot& s : svc.slots) {
                if (!s.in_use) {
                    slot = &s;
                    slot->in_use = true;
                    slot->users = 0;
                    slot->key = key;
                    slot->settings = settings;
                    zmcli_modbus_session_init(&slot->session);
                    break;
                }
            }
            if (slot == nullptr)
                return reply_error(reply, capacity, 1, "modbus_endpoint_limit", "Modbus endpoint limit reached", true);
        }
        slot->users++;
    }

    // Wait for the endpoint in short steps: a stop, a client that left or a
    // spent budget ends the wait with nothing sent.
    bool locked = slot->try_acquire();
    int rc = 1;
    while (!locked) {
        if (slot->try_acquire_for(20)) {
            locked = true;
            break;
        }
        if (svc.stopping.load()) {
            reply_error(reply, capacity, envelope, "command_failed", "the Modbus service is stopping", true);
            break;
        }
        if (hung_up != nullptr && hung_up(arg) != 0) {
            reply_error(reply, capacity, envelope, "command_failed",
                        "the client disconnected; no request was sent", false);
            break;
        }
        if (deadline_ms > 0 && static_cast<int64_t>(now_ms()) >= deadline_ms) {
            reply_error(reply, capacity, envelope, "modbus_timeout",
                        "the time budget ran out waiting for the busy Modbus endpoint; nothing was sent", true);
            break;
        }
    }
    if (locked) {
        svc.running++;
        if (svc.stopping.load()) {
            reply_error(reply, capacity, envelope, "command_failed", "the Modbus service is stopping", true);
        } else {
            // Only a connection that sat idle can have been dropped unseen;
            // back-to-back commands skip the check.
            if (now_ms() - slot->last_used_ms > 50) drop_if_closed(&slot->session);
            zmcli_modbus_set_thread_limits(deadline_ms, stop_or_hung_up, &limits);
            rc = zmcli_modbus_command_to_buffer_session(&slot->session, action, reply, subaction, argc, argv,
                                                        envelope, project_dir, capacity);
            zmcli_modbus_set_thread_limits(0, nullptr, nullptr);
            slot->last_used_ms = now_ms();
            if (rc < 0) {
                reply_text(reply, capacity, "ERROR: Modbus command failed\n");
                rc = 1;
            }
        }
        svc.running--;
        slot->release();
    }
    {
        std::lock_guard<std::mutex> lk(svc.lock);
        slot->users--;
        if (slot->users == 0 && !slot->session.opened) {
            slot->in_use = false;
            slot->key.clear();
            slot->settings.clear();
        }
    }
    return rc;
}

void zmcli_modbus_endpoints_stop(int wait_ms) {
    Service& svc = service();
    svc.stopping.store(true);
    svc.cancel.set();
    const uint64_t end = now_ms() + static_cast<uint64_t>(wait_ms < 0 ? 0 : wait_ms);
    while (svc.running.load() > 0 && now_ms() < end) zm::platform::sleep_ms(5);
    for (Slot& s : svc.slots) {
        // A command still running past the wait keeps its session; it
        // closes it itself when it fails on the cancelled wait.
        if (!s.try_acquire()) continue;
        std::lock_guard<std::mutex> lk(svc.lock);
        if (s.in_use) zmcli_modbus_session_close(&s.session);
        if (s.in_use && s.users == 0) {
            s.in_use = false;
            s.key.clear();
            s.settings.clear();
        }
        s.release();
    }
}

void zmcli_modbus_endpoints_restart() {
    Service& svc = service();
    svc.cancel.reset();
    svc.stopping.store(false);
}

void zmcli_modbus_endpoints_stats(int* slots_in_use, int* sessions_open) {
    Service& svc = service();
    std::lock_guard<std::mutex> lk(svc.lock);
    int used = 0, open = 0;
    for (Slot& s : svc.slots) {
        if (!s.in_use) continue;
        used++;
        if (s.session.opened) open++;
    }
    if (slots_in_use) *slots_in_use = used;
    if (sessions_open) *sessions_open = open;
}
