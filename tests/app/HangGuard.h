// Ends the test host if a step that must not wait for it has not ended by a
// bound: the host's connections then break, the step ends on its own, and a
// hang becomes a failed test instead of a stuck one.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <signal.h>

// Far beyond a cut-short upload's end and the send limit, so it only tells a
// dialog that waits for the host from one that stops the upload.
constexpr std::chrono::milliseconds kHangBound{10000};

// Kills the host if the guarded step has not ended by the bound: the upload
// then fails on its own and a hang becomes a failed test.
class HangGuard {
public:
    explicit HangGuard(qint64 hostPid)
        : watcher([this, hostPid] {
              std::unique_lock<std::mutex> guard(lock);
              if (!wake.wait_for(guard, kHangBound, [this] { return over; })) {
                  fired = true;
                  ::kill(static_cast<pid_t>(hostPid), SIGKILL);
              }
          })
    {
    }
    ~HangGuard() { end(); }

    // True when the bound passed first.
    bool end()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            over = true;
        }
        wake.notify_all();
        if (watcher.joinable())
            watcher.join();
        return fired;
    }

private:
    std::mutex lock;
    std::condition_variable wake;
    bool over = false;
    bool fired = false;
    std::thread watcher;
};
