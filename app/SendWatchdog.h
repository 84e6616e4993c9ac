// Cuts short a blocking send that has stopped making progress: while armed,
// a thread of its own calls the stall action once no progress has been
// reported for the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SendWatchdog {
public:
    SendWatchdog(std::chrono::milliseconds limit, std::function<void()> onStall);
    ~SendWatchdog();
    SendWatchdog(const SendWatchdog&) = delete;
    SendWatchdog& operator=(const SendWatchdog&) = delete;

    // A send begins; the limit counts from now.
    void arm();
    // The send moved on; the limit counts again from now.
    void progress();
    // The send is over, however it ended.
    void disarm();
    // The stall action has run.
    bool fired();

private:
    void watch();

    const std::chrono::milliseconds limit_;
    const std::function<void()> onStall_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool armed_ = false;
    bool quit_ = false;
    bool fired_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};
