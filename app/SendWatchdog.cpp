// The watching thread sleeps until the deadline of the armed send and acts
// only when no progress has moved the deadline meanwhile.
#include "SendWatchdog.h"

#include <utility>

SendWatchdog::SendWatchdog(std::chrono::milliseconds limit, std::function<void()> onStall)
    : limit_(limit), onStall_(std::move(onStall))
{
    thread_ = std::thread([this] { watch(); });
}

SendWatchdog::~SendWatchdog()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SendWatchdog::arm()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = true;
        deadline_ = std::chrono::steady_clock::now() + limit_;
    }
    wake_.notify_all();
}

void SendWatchdog::progress()
{
    // A later deadline needs no wake-up: the thread looks again when the
    // old one passes.
    std::lock_guard<std::mutex> guard(lock_);
    deadline_ = std::chrono::steady_clock::now() + limit_;
}

void SendWatchdog::disarm()
{
    std::lock_guard<std::mutex> guard(lock_);
    armed_ = false;
}

bool SendWatchdog::fired()
{
    std::lock_guard<std::mutex> guard(lock_);
    return fired_;
}

void SendWatchdog::watch()
{
    std::unique_lock<std::mutex> guard(lock_);
    while (!quit_) {
        if (!armed_) {
            wake_.wait(guard);
            continue;
        }
        const auto deadline = deadline_;
        if (wake_.wait_until(guard, deadline) != std::cv_status::timeout)
            continue;
        if (!armed_ || quit_ || deadline_ != deadline)
            continue;
        armed_ = false;
        fired_ = true;
        // The action runs outside the lock: it may take a while (a socket
        // shutdown), and the sender must not wait on it to report progress.
        guard.unlock();
        onStall_();
        guard.lock();
    }
}
