// Threads with a best-effort scheduling priority.
//
// Priorities use the design's scale: 0 normal, positive above normal up to 15
// (time critical), negative below normal down to -15 (idle). Raising a
// priority needs privileges on Linux; without them the request is ignored,
// never an error.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace zm::platform {

inline constexpr int kPriorityIdle = -15;
inline constexpr int kPriorityNormal = 0;
inline constexpr int kPriorityTimeCritical = 15;

// Applies a priority to the calling thread. Returns true when the system
// took it, false when it was refused (the thread runs on unchanged).
bool set_current_thread_priority(int priority);

// Names the calling thread for debuggers (truncated to 15 characters).
void set_current_thread_name(const std::string& name);

class Thread {
public:
    Thread() = default;
    ~Thread();                       // joins when still joinable
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts fn on a new thread at the given priority. False when a thread is
    // already running or the system refused to create one.
    bool start(std::function<void()> fn, int priority = kPriorityNormal, const std::string& name = {});
    void join();
    bool joinable() const { return t_.joinable(); }
    bool is_current() const { return t_.get_id() == std::this_thread::get_id(); }

private:
    std::thread t_;
};

} // namespace zm::platform
