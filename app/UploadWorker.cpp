// Collection, format check, connection and the acknowledged frame stream of
// one upload.
#include "UploadWorker.h"

#include "DecimalText.h"
#include "Frame.h"
#include "Network/PsTime.h"
#include "ReadRese.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>

namespace {

// The most audio one data frame can carry beside its sub-header byte and
// the format word.
constexpr uint64_t kFormatWordSize = 8;
// Each data frame also carries the frame head, so one second of audio, as run computes it, must
// fit in what is left after the sub-header byte and the format word.
constexpr uint64_t kMaxAudioPerFrame = kMaxFrameLength - kBinarySubHeaderSize - kFormatWordSize;
constexpr int kSilenceFrames = 3;
// The acknowledgement limit in milliseconds, turned into the PsTime unit that waitReadable and
// send take; each wait for readability and each send gets it whole, not the run as a sum.
constexpr KALDO::PsTime kAckTimeout = UploadWorker::kAckTimeoutMs * KALDO::PS_PER_MILLISECOND;

// Sent as tag frames after the last title: the loop marker only when loop is set, the quit marker
// always, each followed by silence frames.
constexpr std::string_view kLoopMarker = "@@Sorvane-TAG-LOOP@@";
constexpr std::string_view kQuitMarker = "@@Sorvane-TAG-QUIT@@";
// Titles may not begin like a marker: the host would take them for one.
constexpr std::string_view kMarkerPrefix = "@@Sorvane-";

// The texts the dialog receives with MSG_ERROR; process picks between the read and data texts when
// an exception ends the run.
const char* const kFolderError = "folder read error";
const char* const kReadError = "wav read error";
const char* const kMismatch = "wav format mismatch";
const char* const kFrameSizeError = "frame size Error";
const char* const kConnectError = "Host Connect Error";
const char* const kDataError = "rev_check Error";
const char* const kTagError = "tag send Error";

QString qText(const std::string& text) { return QString::fromStdString(text); }

bool hasAudioExtension(const std::string& name)
{
    // A name that is only an extension, such as ".wav", counts as having none. "Track.WAV" yields
    // ".WAV", lowered to ".wav", and is accepted.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string extension = name.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return extension == ".wav" || extension == ".dsf" || extension == ".dff" || extension == ".flac"
        || extension == ".aiff";
}

// "44.1kHz", "48kHz", "2.8MHz": the rate in the unit of the format's kind,
// with one truncated decimal when it is not below a tenth.
QString speedText(const KALDO::StreamFormat& format)
{
    const uint32_t rate = format.sampleRate();
    uint32_t unit = 0;
    const char* name = "";
    if (format.isPCM()) {
        unit = 1000;
        name = "kHz";
    } else if (format.isDSD()) {
        unit = 1000000;
        name = "MHz";
    } else {
        return {};
    }
    // The whole units, then one decimal truncated from the rest. PCM 44100: 44, rest 100 reaches a
    // tenth of 1000, 100 / 100 gives 1, so "44.1kHz"; 48000 has rest 0 and gives "48kHz".
    std::string text = std::to_string(rate / unit);
    const uint32_t rest = rate % unit;
    if (rest >= unit / 10) {
        text += '.';
        text += std::to_string(rest / (unit / 10));
    }
    text += name;
    return qText(text);
}

std::string tagTextOfTitle(const std::string& title)
{
    if (title.compare(0, kMarkerPrefix.size(), kMarkerPrefix) == 0)
        return title.substr(2);
    return title;
}

// One block from the reader of the file's type; false for a type without one.
bool readBlock(WAV& reader, KALDO::Buffer& block, uint64_t request, WAV::ReadRese& packer)
{
    // The request that sendFile passes is what is still missing from one second of audio, so a
    // block never overfills the frame.
    switch (reader.type) {
    case FILE_WAV: reader.readWAV(block, request); return true;
    case FILE_DSF: reader.readDSF(block, request, packer); return true;
    case FILE_DFF: reader.readDFF(block, request, packer); return true;
    case FILE_FLAC: reader.readFLAC(block, request); return true;
    case FILE_AIFF: reader.readAIFF(block, request); return true;
    default: return false;
    }
}

bool moreToRead(WAV& reader)
{
    if (reader.atEnd)
        return false;
    // The FLAC reader decodes from a file of its own; its stream is unused.
    return reader.type == FILE_FLAC || !reader.stream.fail();
}

}  // namespace

UploadWorker::UploadWorker(const KALDO::Endpoint& target_, std::filesystem::path path_, bool pcm2ch32b_,
                           bool loop_)
    : QObject(nullptr), target(target_), path(std::move(path_)), pcm2ch32b(pcm2ch32b_), loop(loop_)
{
}

// Detaching comes before any member goes, so a request from another thread cannot reach a worker
// whose socket is already destroyed.
UploadWorker::~UploadWorker() { stop->detach(); }

void UploadWorker::requestStop()
{
    // The flag is set before the close: the send or wait that the close breaks sees the stop and
    // fails without an error message of its own.
    stopRequested.store(true);
    std::lock_guard<std::mutex> guard(socketLock);
    socket.close();
}

void UploadWorker::process()
{
    // Stands if run throws before assigning; the catch then chooses the text by whether a
    // connection had been opened.
    Outcome outcome{false, QString::fromLatin1(kReadError)};
    try {
        outcome = run();
    } catch (...) {
        // No exception may leave a slot; the run ends as a failed step.
        outcome = {false, QString::fromLatin1(socket.isOpen() ? kDataError : kReadError)};
    }
    // fail emits the result and then processEnd, so the dialog learns of the end before the socket
    // is closed.
    fail(outcome.finished, outcome.text);
    // Closed only after processEnd, so the dialog's next request on the
    // control connection can reach the host before the upload's end does.
    {
        std::lock_guard<std::mutex> guard(socketLock);
        socket.close();
    }
    // Dropping the readers closes their files on the worker's thread before it deletes itself.
    readers.clear();
}

void UploadWorker::fail(bool finished, const QString& text)
{
    emit message(WORKER_UPLOAD, finished ? MSG_FINISH : MSG_ERROR, text, 0);
    emit processEnd();
}

void UploadWorker::info(const char* text)
{
    emit message(WORKER_UPLOAD, MSG_INFO, QString::fromLatin1(text), 0);
}

UploadWorker::Outcome UploadWorker::run()
{
    QString error;
    if (!collect(error))
        return {false, error};
    if (format.word != 0) {
        const uint64_t rate = format.sampleRate();
        // Bytes of one second of audio. PCM 44100 Hz, 16 bits, 2 channels: 44100 * 16 * 2 / 8 =
        // 176400, each data frame carries at most that much audio.
        const uint64_t perSecond = rate * format.bitsPerSample() * format.channels() / 8;
        // DSD frames must hold whole groups of one 32-bit word per channel.
        const uint64_t group = format.isDSD() ? 4 * uint64_t{format.channels()} : 1;
        // For DSD with 2 channels the group is 8 bytes, so a second that is not a multiple of 8 is
        // refused.
        if (perSecond == 0 || perSecond > kMaxAudioPerFrame || perSecond % group != 0)
            return {false, QString::fromLatin1(kFrameSizeError)};
        bytesPerSecond = perSecond;
    }
    {
        std::lock_guard<std::mutex> guard(socketLock);
        // A stop that came first leaves no socket to open.
        if (stopRequested.load())
            return {false, QString::fromLatin1(kConnectError)};
        socket.receiveSize = kFrameReceiveSize;
        if (!socket.open(KALDO::KIND_TCP_DUAL))
            return {false, QStringLiteral("Socket Open Error")};
    }
    std::string targetText;
    target.toString(targetText);
    qDebug().noquote() << qText(targetText);
    if (!socket.connect(target))
        return {false, QString::fromLatin1(kConnectError)};
    qDebug() << "Host Connect";
    info("Host Connect");
    // collect leaves no readers when no file had a format, so a folder without typed audio ends
    // here, after the connection has been made.
    if (readers.empty())
        return {false, QStringLiteral("wavfiles Empty")};

    const char* type = format.isPCM() ? "PCM" : format.isDSD() ? "DSD" : "unknown";
    qDebug().noquote() << "Type : " << type;
    qDebug().noquote() << "Speed : " << speedText(format);
    if (format.isPCM())
        qDebug().noquote() << "Bits : " << format.bitsPerSample();
    qDebug().noquote() << "Ch : " << format.channels();

    return stream();
}

bool UploadWorker::collect(QString& error)
{
    error = QString::fromLatin1(kFolderError);
    std::error_code failure;
    // The error code keeps a failed status from throwing; a path that does not exist is tolerated
    // here and fails later at its open.
    const std::filesystem::file_status status = std::filesystem::status(path, failure);
    // A path that does not exist is tried as a file: its open fails.
    if (failure && status.type() != std::filesystem::file_type::not_found)
        return false;
    if (status.type() == std::filesystem::file_type::directory) {
        std::filesystem::directory_iterator entry(path, failure);
        if (failure)
            return false;
        const std::filesystem::directory_iterator end;
        // The listing order does not matter: readers is an ordered map, and stream sorts by track
        // number.
        while (entry != end) {
            const std::filesystem::path file = entry->path();
            const std::string name = file.filename().string();
            if (hasAudioExtension(name) && !addReader(file, name, error))
                return false;
            entry.increment(failure);
            if (failure) {
                error = QString::fromLatin1(kFolderError);
                return false;
            }
        }
    } else if (!addReader(path, path.string(), error)) {
        return false;
    }
    // Typeless files beside files with audio do not share their format,
    // whichever the listing yields first.
    if (sawTypeless && format.word != 0) {
        error = QString::fromLatin1(kMismatch);
        return false;
    }
    if (format.word == 0)
        readers.clear();
    return true;
}

bool UploadWorker::addReader(const std::filesystem::path& file, const std::string& name, QString& error)
{
    qDebug().noquote() << "detect:" << qText(name);
    const QString wide = qText(name);
    ReaderKey key{wide.toStdU16String(), name};
    // The reader is kept in the map even when its open fails; process clears the map at the end
    // either way.
    auto placed = readers.emplace(std::move(key), std::make_unique<WAV>());
    WAV& reader = *placed.first->second;
    if (!reader.open(file, pcm2ch32b)) {
        error = QString::fromLatin1(kReadError);
        return false;
    }
    const KALDO::StreamFormat fileFormat = reader.pcm2ch32b ? reader.outFormat : reader.format;
    if (fileFormat.word == 0) {
        sawTypeless = true;
        return true;
    }
    // The first file with a format sets it for the whole upload; each later one must carry the
    // same word exactly.
    if (format.word == 0) {
        format = fileFormat;
        return true;
    }
    if (fileFormat.word != format.word) {
        error = QString::fromLatin1(kMismatch);
        return false;
    }
    return true;
}

UploadWorker::Outcome UploadWorker::stream()
{
    const Outcome dataFailed{false, QString::fromLatin1(kDataError)};
    const Outcome tagFailed{false, QString::fromLatin1(kTagError)};

    // The format frame: the word alone, acknowledged as 0.
    dataFrame.reset();
    // startDataFrame puts the format word into the cleared frame; sent as it stands, that frame is
    // the format frame.
    startDataFrame();
    if (!sendWhole(dataFrame.view()))
        return dataFailed;
    dataFrame.reset();
    // The next frame is prepared before the acknowledgement wait, as sendDataFrame does after each
    // send.
    startDataFrame();
    if (!RcvChk(0))
        return dataFailed;
    // Silence frames before the first title each count as a data frame and take the numbers after
    // 0.
    for (int i = 0; i < kSilenceFrames; ++i) {
        if (!sendSilence())
            return dataFailed;
    }

    WAV::ReadRese packer;
    packer.init(format);
    // Play order: by track number; equal numbers keep the name order.
    std::vector<WAV*> order;
    for (const auto& entry : readers)
        order.push_back(entry.second.get());
    std::stable_sort(order.begin(), order.end(), [](const WAV* a, const WAV* b) { return a->track < b->track; });

    const QString count = QString::number(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        WAV& reader = *order[i];
        emit message(WORKER_UPLOAD, MSG_INFO, QStringLiteral("upload ") + QString::number(i + 1) + "/" + count, 0);
        if (!sendFile(reader, packer))
            return dataFailed;
        if (!sendTag(tagTextOfTitle(reader.title)))
            return tagFailed;
        qDebug().noquote() << "Title:" << qText(reader.title);
    }

    KALDO::Buffer remainder;
    // The packer may still hold bytes after the last file; they go out as one more data frame
    // before the markers.
    packer.flush(remainder);
    if (remainder.size() != 0 && !sendData(remainder))
        return dataFailed;

    std::vector<std::string_view> markers;
    if (loop)
        markers.push_back(kLoopMarker);
    markers.push_back(kQuitMarker);
    for (const std::string_view marker : markers) {
        if (!sendTag(std::string(marker)))
            return tagFailed;
        for (int i = 0; i < kSilenceFrames; ++i) {
            if (!sendSilence())
                return dataFailed;
        }
    }
    return {true, QStringLiteral("finish")};
}

bool UploadWorker::sendFile(WAV& reader, WAV::ReadRese& packer)
{
    KALDO::Buffer block;
    while (moreToRead(reader)) {
        if (!readBlock(reader, block, bytesPerSecond - audioInFrame(), packer))
            break;
        if (block.size() == 0)
            break;
        // Only when the frame holds no audio yet: the block becomes the frame body given beside
        // the head, announced by sendDataFrame.
        if (audioInFrame() == 0 && block.size() == bytesPerSecond) {
            // A whole second read at once goes out behind the frame's head
            // as it stands, without a copy into the frame.
            if (!sendDataFrame(block.view()))
                return false;
            continue;
        }
        if (!dataFrame.append(block.view()))
            return false;
        // A frame reaching one second of audio goes out at once; the next block then starts a
        // fresh frame.
        if (audioInFrame() >= bytesPerSecond && !sendDataFrame())
            return false;
    }
    // The file's last, shorter frame: no frame holds audio of two files.
    if (audioInFrame() != 0)
        return sendDataFrame();
    return true;
}

bool UploadWorker::sendSilence()
{
    // Called only when the frame holds just its head and format word, so the frame carries exactly
    // one second of silence.
    uint8_t* silence = dataFrame.grow(bytesPerSecond);
    if (silence == nullptr)
        return false;
    std::memset(silence, format.silenceByte(), bytesPerSecond);
    return sendDataFrame();
}

bool UploadWorker::sendData(const KALDO::Buffer& block)
{
    if (!dataFrame.append(block.view()))
        return false;
    return sendDataFrame();
}

void UploadWorker::startDataFrame()
{
    uint8_t* word = dataFrame.grow(kFormatWordSize);
    format.toBytes(word);
}

uint64_t UploadWorker::audioInFrame() const
{
    // Audio bytes are what the frame holds beyond its head, the sub-header byte and the format
    // word.
    return dataFrame.bytes.size() - kFrameHeaderSize - kBinarySubHeaderSize - kFormatWordSize;
}

bool UploadWorker::sendDataFrame(KALDO::BufferView body)
{
    // A body sent beside the frame must be announced in the head first, or the host would read
    // only the head's own contents.
    if (body.size != 0 && !dataFrame.announce(body.size))
        return false;
    if (!sendWhole(dataFrame.view(), body))
        return false;
    // The number rises only after a whole send, and the host must acknowledge that number. After
    // five data frames the sixth waits for 6.
    ++counter;
    dataFrame.reset();
    startDataFrame();
    return RcvChk(counter);
}

bool UploadWorker::sendTag(const std::string& text)
{
    FrameBuffer tag(true);
    if (!tag.append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
        return false;
    if (!sendWhole(tag.view()))
        return false;
    // A tag adds no number: it is acknowledged with the number of the last data frame, so after
    // ten data frames a tag waits for 10.
    return RcvChk(counter);
}

bool UploadWorker::sendWhole(KALDO::BufferView bytes, KALDO::BufferView more)
{
    if (stopRequested.load())
        return false;
    const bool sent = socket.send({bytes, more}, kAckTimeout);
    // A send that completed while a stop arrived still counts as failed, so the run ends at the
    // next step.
    return sent && !stopRequested.load();
}

bool UploadWorker::RcvChk(uint64_t n)
{
    KALDO::Buffer atHand;
    for (;;) {
        if (stopRequested.load())
            return false;
        // The limit applies to each wait, so text frames naming other numbers keep the loop going
        // as long as replies keep arriving.
        const KALDO::ReadyState ready = socket.waitReadable(&kAckTimeout);
        // A stopped run reports no failure of its own.
        if (stopRequested.load())
            return false;
        if (ready == KALDO::READY_ERROR) {
            info("Socket Error");
            return false;
        }
        if (ready == KALDO::READY_TIMEOUT) {
            info("Timeout RcvChk");
            return false;
        }
        if (!socket.receive(atHand)) {
            if (!stopRequested.load())
                info("Socket Error");
            return false;
        }
        bool matched = false;
        // Unread bytes of a frame not yet complete stay in socket.pending for the next receive;
        // binary frames are passed over.
        readFrames(atHand, socket.pending, [&matched, n](const Frame& frame) {
            if (frame.type != FRAME_TEXT)
                return true;
            for (const auto& [key, value] : parseKeyValues(frame.payload)) {
                if (key != "DataStack" && key != "DataTag")
                    continue;
                const int64_t number = KALDO::readSignedDecimal(value);
                // DataStack and DataTag are both accepted for either kind of frame; a negative or
                // different number is skipped, so a reply of 4 while 5 is awaited keeps the loop
                // waiting.
                if (number >= 0 && static_cast<uint64_t>(number) == n) {
                    matched = true;
                    return false;  // the bytes behind this frame are dropped
                }
            }
            return true;
        });
        if (matched) {
            // Anything received behind the matching reply is dropped together with what is
            // pending.
            socket.pending.clear();
            return true;
        }
    }
}
