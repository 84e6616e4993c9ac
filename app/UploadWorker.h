// One upload of a folder or a single file of audio to a host: the files are
// collected and opened, checked for one common stream format, and sent on a
// connection of their own as acknowledged frames of one second each, with
// titles, silence and the closing markers. process() runs on a thread of its
// own; requestStop() may be called from any thread, and stopHandle() gives a
// way to call it that stays safe after the worker has deleted itself.
#pragma once

#include "FrameBuffer.h"
#include "Network/Endpoint.h"
#include "Network/Socket/BufferedSocket.h"
#include "StreamFormat.h"
#include "UploadStop.h"
#include "WAV.h"
#include "WorkerTypes.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class UploadWorker : public QObject {
    Q_OBJECT

public:
    UploadWorker(const KALDO::Endpoint& target, std::filesystem::path path, bool pcm2ch32b,
                 bool loop);
    ~UploadWorker() override;

    // Ends the run within moments, wherever it is: the flag is set and the
    // connection shut down, so a wait or a stalled send returns at once. The
    // run then ends with the error text of the step it was in (before the
    // connection: "Host Connect Error"); it never reports "finish". Safe to
    // call from any thread, before, during or after process().
    void requestStop();

    // The same stop, for a thread that cannot know whether the worker still
    // exists: take it while the worker surely does, before its thread starts.
    std::shared_ptr<UploadStop> stopHandle() const { return stop; }

    const KALDO::Endpoint target;
    const std::filesystem::path path;
    const bool pcm2ch32b;
    const bool loop;

    // Longest a send may go without the host taking a byte, and the longest
    // silence of the host while an acknowledgement is awaited.
    static constexpr uint64_t kAckTimeoutMs = 2000;

signals:
    void message(WORKER_ID, WORKER_MSG, const QString&, uint64_t);
    void processEnd();

public slots:
    void process();

private:
    struct Outcome {
        bool finished;
        QString text;
    };
    // Readers keyed by file name in the order the host plays ties in: UTF-16
    // code units first, the raw bytes only to keep names apart that read
    // alike once invalid UTF-8 is replaced.
    using ReaderKey = std::pair<std::u16string, std::string>;

    Outcome run();
    bool collect(QString& error);
    bool addReader(const std::filesystem::path& file, const std::string& name, QString& error);
    Outcome stream();
    // Every block of one file as data frames of one second, the last one
    // shorter; false when a frame was not delivered.
    bool sendFile(WAV& reader, WAV::ReadRese& packer);
    bool sendSilence();

    bool RcvChk(uint64_t n);
    bool sendData(const KALDO::Buffer& block);
    bool sendTag(const std::string& text);
    void fail(bool finished, const QString& text);

    // Sends the data frame under assembly, with `body` behind it as the
    // rest of its audio, and waits for its number.
    bool sendDataFrame(KALDO::BufferView body = {});
    // The bytes, and `more` straight behind them, as one stretch of the
    // stream, failing once the host has taken nothing for the limit.
    bool sendWhole(KALDO::BufferView bytes, KALDO::BufferView more = {});
    void startDataFrame();
    uint64_t audioInFrame() const;
    void info(const char* text);

    // Created with the worker and detached first in its destructor.
    const std::shared_ptr<UploadStop> stop{new UploadStop(this)};
    std::atomic<bool> stopRequested{false};
    // Held around the open and around every close from outside, so the two
    // never overlap; waits and sends run without it and are cut short by the
    // close.
    std::mutex socketLock;
    KALDO::BufferedSocket socket;

    // State of the run.
    std::map<ReaderKey, std::unique_ptr<WAV>> readers;
    bool sawTypeless = false;
    KALDO::StreamFormat format;
    uint64_t bytesPerSecond = 0;
    FrameBuffer dataFrame{false};
    uint64_t counter = 0;
};
