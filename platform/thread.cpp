#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zm::platform {

bool set_current_thread_priority(int priority) {
    if (priority >= kPriorityTimeCritical) {
        sched_param sp{};
        sp.sched_priority = sched_get_priority_min(SCHED_RR);
        if (pthread_setschedparam(pthread_self(), SCHED_RR, &sp) == 0) return true;
        // EPERM: fall through to the highest nice level we may take.
        priority = 2;
    }
    // Map -15..2 onto nice 19..-10; nice below the current value needs
    // privileges and fails with EPERM, which leaves the thread as it was.
    int nice_value;
    if (priority <= kPriorityIdle) nice_value = 19;
    else if (priority < 0) nice_value = -priority * 2;  // -1 -> 2, -2 -> 4 ...
    else nice_value = -priority * 5;                     // 1 -> -5, 2 -> -10
    if (nice_value > 19) nice_value = 19;
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) == 0;
}

void set_current_thread_name(const std::string& name) {
    std::string shortened = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
}

Thread::~Thread() { join(); }

bool Thread::start(std::function<void()> fn, int priority, const std::string& name) {
    if (t_.joinable()) return false;
    try {
        t_ = std::thread([fn = std::move(fn), priority, name] {
            if (priority != kPriorityNormal) set_current_thread_priority(priority);
            if (!name.empty()) set_current_thread_name(name);
            fn();
        });
    } catch (...) {
        return false;
    }
    return true;
}

void Thread::join() {
    if (t_.joinable() && !is_current()) t_.join();
}

} // namespace zm::platform
