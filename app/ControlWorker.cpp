// Connection loop, reply handling and request senders of the control worker.
#include "ControlWorker.h"

#include "DecimalText.h"
#include "Frame.h"
#include "FrameBuffer.h"
#include "Network/PsTime.h"

#include <QDebug>

#include <chrono>
#include <limits>
#include <thread>

namespace {

// The readiness poll: short enough that a stop ends the worker at once.
constexpr KALDO::PsTime kPollTimeout = 500'000'000;
// Longest the loop holds back for a waiter that does not get the lock,
// for instance one queued behind a sender stuck in its send.
constexpr std::chrono::microseconds kLetInLimit{1000};

QString qText(const std::string& text) { return QString::fromStdString(text); }

// "LST:" and the minutes right-aligned in three columns, ":", two-digit seconds.
QString lastTimeText(int64_t t)
{
    const int64_t minutes = t / 60;
    const int64_t seconds = t - 60 * minutes;
    std::string text = "LST:";
    if (minutes < 10)
        text += "  ";
    else if (minutes < 100)
        text += " ";
    text += std::to_string(minutes) + ":";
    if (seconds < 10)
        text += "0";
    text += std::to_string(seconds);
    return qText(text);
}

}  // namespace

ControlWorker::ControlWorker(const KALDO::Endpoint& target_, bool wantTargetList_)
    : QObject(nullptr), target(target_), wantTargetList(wantTargetList_)
{
}

ControlWorker::~ControlWorker() = default;

void ControlWorker::requestStop(bool quietly)
{
    // Quiet first: a worker that saw the stop alone would report "finish".
    if (quietly)
        quiet.exchange(true);
    stop.exchange(true);
    const std::unique_lock<std::mutex> guard = lockFromOutside();
    socket.close();
}

void ControlWorker::report(WORKER_MSG kind, const QString& text, uint64_t value)
{
    emit message(WORKER_CONTROL, kind, text, value);
}

void ControlWorker::process()
{
    report(MSG_DISCONNECT, QStringLiteral("start"));
    Ending ending{MSG_ERROR, "Socket Error"};
    try {
        ending = serve();
    } catch (...) {
        // No exception may leave a slot; the worker ends as on a lost connection.
    }
    if (!quiet.load())
        report(ending.kind, QString::fromLatin1(ending.text));
    emit processEnd();
}

ControlWorker::Ending ControlWorker::serve()
{
    const Ending finished{MSG_FINISH, "finish"};
    const Ending socketError{MSG_ERROR, "Socket Error"};
    {
        // Opened under the lock after the stop test, so a worker the dialog
        // has already abandoned never takes a socket of its own.
        std::lock_guard<std::mutex> guard(lock);
        if (stop.load())
            return finished;
        socket.receiveSize = kFrameReceiveSize;
        if (!socket.open(KALDO::KIND_TCP_DUAL))
            return {MSG_ERROR, "Socket Open Error"};
    }
    std::string targetText;
    target.toString(targetText);
    qDebug().noquote() << qText(targetText);

    // Without the lock: a close from outside must be able to cut it short.
    const bool joined = socket.connect(target);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stop.load())
            return finished;
        if (!joined)
            return {MSG_ERROR, "Host Connect Error"};
        connected = true;
    }
    if (!quiet.load())
        report(MSG_INFO, QStringLiteral("Host Connect"));
    sendRequest("Request", "Status");
    if (wantTargetList)
        requestTargetList();
    report(MSG_READY, QString());

    KALDO::Buffer atHand;
    for (;;) {
        letWaitersIn();
        {
            std::unique_lock<std::mutex> guard(lock);
            if (stop.load())
                return finished;
            const KALDO::ReadyState ready = socket.waitReadable(&kPollTimeout);
            // A stop wins over whatever the wait brought.
            if (stop.load())
                return finished;
            if (ready == KALDO::READY_ERROR)
                return socketError;
            if (ready == KALDO::READY_TIMEOUT)
                continue;
            if (!socket.receive(atHand))
                return socketError;
        }
        readFrames(atHand, socket.pending, [this](const Frame& frame) { return handleFrame(frame); });
    }
}

bool ControlWorker::handleFrame(const Frame& frame)
{
    qDebug() << "FrameType : " << int{frame.type};
    if (frame.type != FRAME_TEXT)
        return true;
    for (const auto& [key, value] : parseKeyValues(frame.payload)) {
        qDebug().noquote() << "GetMessage " << qText(key) << "=" << qText(value);
        handleReply(key, value);
    }
    return true;
}

void ControlWorker::handleReply(const std::string& key, const std::string& value)
{
    if (key == "Status")
        handleStatus(value);
    else if (key == "LastTime")
        report(MSG_LAST_TIME, lastTimeText(KALDO::readSignedDecimal(value)));
    else if (key == "TargetList")
        handleTargetList(value);
    else if (key == "Tag")
        handleTag(value);
}

void ControlWorker::handleStatus(const std::string& value)
{
    qDebug().noquote() << "HostStatus : " << qText(value);
    // playing is written before statusKnown, so a sender that sees the
    // status known also sees the play state that came with it.
    if (value == "Disconnect") {
        statusKnown.exchange(false);
        playing.exchange(false);
        report(MSG_DISCONNECT, QString());
    } else if (value == "Play") {
        playing.exchange(true);
        statusKnown.exchange(true);
        report(MSG_PLAY, QString());
    } else if (value == "Pause") {
        playing.exchange(false);
        statusKnown.exchange(true);
        report(MSG_PAUSE, QString());
    }
}

void ControlWorker::handleTargetList(const std::string& value)
{
    const size_t first = value.find(' ');
    if (first == std::string::npos)
        return;
    const size_t second = value.find(' ', first + 1);
    if (second == std::string::npos)
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        targets.push_back(value.substr(0, second));
    }
    report(MSG_TARGET, qText(value));
}

void ControlWorker::handleTag(const std::string& value)
{
    qDebug().noquote() << "TAG " << qText(value);
    const size_t first = value.find(':');
    if (first == std::string::npos)
        return;
    const size_t second = value.find(':', first + 1);
    if (second == std::string::npos)
        return;
    const std::string_view text(value);
    if (KALDO::readSignedDecimal(text.substr(0, first)) == 0) {
        report(MSG_TAG_RESET, QStringLiteral("reset"));
        return;
    }
    const int64_t seconds = KALDO::readSignedDecimal(text.substr(first + 1, second - first - 1));
    report(MSG_TAG, qText(value.substr(second + 1)), static_cast<uint64_t>(seconds));
}

std::unique_lock<std::mutex> ControlWorker::lockFromOutside()
{
    waitingFromOutside.fetch_add(1);
    std::unique_lock<std::mutex> guard(lock);
    waitingFromOutside.fetch_sub(1);
    return guard;
}

void ControlWorker::letWaitersIn()
{
    const auto until = std::chrono::steady_clock::now() + kLetInLimit;
    while (waitingFromOutside.load() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

void ControlWorker::sendRequest(std::string_view key, std::string_view value)
{
    FrameBuffer frame;
    if (!frame.appendLine(key, value))
        return;
    const std::unique_lock<std::mutex> guard = lockFromOutside();
    // A socket closed from outside, or one still connecting, is left alone.
    if (!connected || stop.load() || !socket.isOpen())
        return;
    socket.send(frame.view());
}

void ControlWorker::requestTargetList()
{
    {
        const std::unique_lock<std::mutex> guard = lockFromOutside();
        targets.clear();
    }
    sendRequest("Request", "TargetList");
}

void ControlWorker::playPause()
{
    if (!statusKnown.load())
        return;
    sendRequest(playing.load() ? "Pause" : "Play", "");
}

void ControlWorker::connectTarget(int index)
{
    std::string entry;
    {
        const std::unique_lock<std::mutex> guard = lockFromOutside();
        if (index < 0 || static_cast<size_t>(index) >= targets.size())
            return;
        entry = targets[static_cast<size_t>(index)];
    }
    const size_t blank = entry.find(' ');
    if (blank == std::string::npos)
        return;
    KALDO::Endpoint endpoint;
    if (!endpoint.parse(entry.substr(0, blank)))
        return;
    const std::string_view number = std::string_view(entry).substr(blank + 1);
    size_t end = 0;
    int64_t id = KALDO::readSignedDecimal(number, &end);
    if (end != number.size())
        return;
    if (id > std::numeric_limits<int32_t>::max())
        id = std::numeric_limits<int32_t>::max();
    if (id < std::numeric_limits<int32_t>::min())
        id = std::numeric_limits<int32_t>::min();
    std::string text;
    endpoint.toString(text);
    // The host reads the number as unsigned: -1 goes out as 4294967295.
    text += ' ';
    text += std::to_string(static_cast<uint32_t>(static_cast<int32_t>(id)));
    sendRequest("Connect", text);
}

void ControlWorker::seekFront()
{
    if (statusKnown.load())
        sendRequest("Seek", "Front");
}

void ControlWorker::seekQuit()
{
    if (statusKnown.load())
        sendRequest("Seek", "Quit");
}

void ControlWorker::seekRelative(int seconds)
{
    if (!statusKnown.load())
        return;
    std::string step = seconds > 0 ? "+" : "";
    step += std::to_string(seconds);
    sendRequest("Seek", step);
}

void ControlWorker::seekTo(uint64_t seconds)
{
    if (statusKnown.load())
        sendRequest("Seek", std::to_string(seconds));
}
