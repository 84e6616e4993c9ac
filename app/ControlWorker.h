// The control connection to one sink: requests from the dialog's buttons
// go out as one-line text frames, the host's replies come back as worker
// messages. process() runs on a thread of its own; the request senders run
// on the GUI thread and share the socket under the worker's lock.
#pragma once

#include "Network/Endpoint.h"
#include "Network/Socket/BufferedSocket.h"
#include "WorkerTypes.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct Frame;

class ControlWorker : public QObject {
    Q_OBJECT

public:
    ControlWorker(const KALDO::Endpoint& target, bool wantTargetList);
    ~ControlWorker() override;

    // Ends the worker from another thread: the connection is shut down, so
    // a connect in progress ends at once and the loop at its next pass; no
    // request goes out any more. quietly: no "Host Connect" and no final
    // message either, for a worker the dialog gives up. Safe to call from
    // any thread, as often as wanted, until the worker is destroyed.
    void requestStop(bool quietly = false);

    // Request senders (GUI thread). Each writes at most one frame, only
    // once the connection stands; none reports anything.
    void requestTargetList();
    void playPause();
    void connectTarget(int index);
    void seekFront();
    void seekQuit();
    void seekRelative(int seconds);
    void seekTo(uint64_t seconds);

    const KALDO::Endpoint target;
    // Set by requestStop; tested around every wait.
    std::atomic<bool> stop{false};
    // Touched under lock only, by either thread; requestStop closes it from
    // outside under lock.
    KALDO::BufferedSocket socket;
    // "A B" of every target-list reply so far; under lock.
    std::vector<std::string> targets;
    std::atomic<bool> statusKnown{false};
    std::atomic<bool> playing{false};
    const bool wantTargetList;
    // Set by requestStop(true): no "Host Connect" and no final message.
    std::atomic<bool> quiet{false};
    std::mutex lock;

signals:
    void message(WORKER_ID, WORKER_MSG, const QString&, uint64_t);
    void processEnd();

public slots:
    void process();

private:
    struct Ending {
        WORKER_MSG kind;
        const char* text;
    };

    Ending serve();
    bool handleFrame(const Frame& frame);
    void handleReply(const std::string& key, const std::string& value);
    void handleStatus(const std::string& value);
    void handleTargetList(const std::string& value);
    void handleTag(const std::string& value);
    void sendRequest(std::string_view key, std::string_view value);
    void report(WORKER_MSG kind, const QString& text, uint64_t value = 0);
    // The lock for a thread other than the loop's. std::mutex is not fair,
    // and the loop takes it again right after releasing it, so the loop
    // lets such a waiter in before its next pass.
    std::unique_lock<std::mutex> lockFromOutside();
    void letWaitersIn();

    std::atomic<int> waitingFromOutside{0};

    // True from a successful connect on; a send on a socket that is still
    // connecting would block the GUI thread. Under lock.
    bool connected = false;
};
