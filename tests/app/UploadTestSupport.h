// Shared by the upload worker tests: audio fixtures made by independent
// tools, their independent decodings, the message record of one run, and
// the summary the test host writes of what it received.
#pragma once

#include "DropDebugLines.h"
#include "byte_builder.h"
#include "MessageKinds.h"
#include "TestHost.h"
#include "UploadWorker.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <vector>

namespace uploadtest {

// Runs a tool to its end; true when it exited with 0.
inline bool tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

inline QByteArray readBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline bool writeBytes(const QString& path, const std::vector<uint8_t>& bytes)
{
    return uploadtest::writeBytes(path, QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<qsizetype>(bytes.size())));
}

// A RIFF file of 44.1 kHz 16-bit stereo whose data chunk holds `dataBytes`
// zero bytes, built field by field.
inline QByteArray silentWav(uint32_t dataBytes)
{
    std::vector<uint8_t> f;
    bytebuild::putId(f, "RIFF");
    bytebuild::putLE(f, 36 + dataBytes, 4);
    bytebuild::putId(f, "WAVE");
    bytebuild::putId(f, "fmt ");
    bytebuild::putLE(f, 16, 4);
    bytebuild::putLE(f, 1, 2);        // integer PCM
    bytebuild::putLE(f, 2, 2);        // channels
    bytebuild::putLE(f, 44100, 4);
    bytebuild::putLE(f, 176400, 4);
    bytebuild::putLE(f, 4, 2);
    bytebuild::putLE(f, 16, 2);
    bytebuild::putId(f, "data");
    bytebuild::putLE(f, dataBytes, 4);
    f.resize(f.size() + dataBytes, 0);
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

// White noise from sox, so every file's bytes differ.
inline bool synth(const QString& path, int rate, int bits, int channels, const QString& seconds)
{
    return tool(QStringLiteral("sox"), {"-D", "-r", QString::number(rate), "-c", QString::number(channels), "-n",
                                        "-b", QString::number(bits), "--comment", "", path, "synth", seconds,
                                        "whitenoise"});
}

// The files the host tests upload, made once per test program.
struct HostTestFiles {
    QTemporaryDir dir;
    QString song;  // 2.5 s: three audio frames, the last one short
    QString big;   // one second of it is more than the socket buffers of both ends hold

    bool make()
    {
        song = dir.path() + "/Song.wav";
        // 8 channels of 32-bit at 384 kHz: 12,288,000 bytes a second.
        big = dir.path() + "/big.wav";
        return dir.isValid() && synth(song, 44100, 16, 2, "2.5") && synth(big, 384000, 32, 8, "0.05");
    }
};

// The samples of a PCM file as the host must receive them: little-endian as
// stored, or widened to two channels of left-justified 32-bit samples.
inline QByteArray soxDecoding(const QString& path, bool widened, int channels)
{
    const QString out = path + ".expected.raw";
    QStringList arguments{"-D", path, "-t", "raw"};
    if (widened)
        arguments << "-e" << "signed" << "-b" << "32";
    arguments << "-L" << out;
    if (widened && channels == 1)
        arguments << "remix" << "1" << "1";
    if (!tool(QStringLiteral("sox"), arguments))
        return {};
    return uploadtest::readBytes(out);
}

inline QByteArray flacDecoding(const QString& path)
{
    const QString out = path + ".expected.raw";
    if (!tool(QStringLiteral("flac"), {"-d", "-s", "-f", "--force-raw-format", "--endian=little",
                                       "--sign=signed", "-o", out, path}))
        return {};
    return uploadtest::readBytes(out);
}

// Every message of one worker, as "KIND|text"; the checks the worker
// interface makes of every message are folded into `misdirected`.
class Recorder {
public:
    void attach(UploadWorker& worker)
    {
        QObject::connect(&worker, &UploadWorker::message, &worker,
                         [this](WORKER_ID id, WORKER_MSG kind, const QString& text, uint64_t value) {
                             QMutexLocker guard(&lock);
                             const bool uploadKind = kind == MSG_INFO || kind == MSG_ERROR || kind == MSG_FINISH;
                             if (id != WORKER_UPLOAD || value != 0 || !uploadKind || ends != 0)
                                 misdirected = true;
                             lines.append(QString::fromLatin1(kindName(kind)) + "|" + text);
                         },
                         Qt::DirectConnection);
        QObject::connect(&worker, &UploadWorker::processEnd, &worker,
                         [this] {
                             QMutexLocker guard(&lock);
                             ++ends;
                         },
                         Qt::DirectConnection);
    }

    QStringList messages()
    {
        QMutexLocker guard(&lock);
        return lines;
    }

    int endCount()
    {
        QMutexLocker guard(&lock);
        return ends;
    }

    bool wrongMessage()
    {
        QMutexLocker guard(&lock);
        return misdirected;
    }

private:
    QMutex lock;
    QStringList lines;
    int ends = 0;
    bool misdirected = false;  // wrong id, kind or value, or a message after processEnd
};

// The summary the host wrote when the latest upload connection ended.
inline QJsonObject hostSummary(TestHost& host)
{
    const QStringList reply = host.ok(QStringLiteral("upload waitend 30"));
    if (reply.size() != 1 || reply[0] == QLatin1String("-"))
        return {};
    return QJsonDocument::fromJson(uploadtest::readBytes(reply[0])).object();
}

inline int acceptedConnections(TestHost& host)
{
    const QStringList reply = host.ok(QStringLiteral("accepted"));
    return reply.size() == 1 ? reply[0].toInt() : -1;
}

// "INFO|Host Connect", the progress of n files, "FINISH|finish".
inline QStringList finishedMessages(int files)
{
    QStringList lines{QStringLiteral("INFO|Host Connect")};
    for (int i = 1; i <= files; ++i)
        lines << QStringLiteral("INFO|upload %1/%2").arg(i).arg(files);
    lines << QStringLiteral("FINISH|finish");
    return lines;
}

// One misbehaviour of the host against one upload of a file: the worker's
// exact messages and the number of frames the host received.
struct Misbehaviour {
    const char* name;
    QStringList switches;  // upload switches of the host
    QStringList messages;
    int framesSeen;
};

inline QStringList hostSwitches(const QString& record, const QStringList& upload)
{
    QStringList out{"--upload", "record=" + record};
    for (const QString& item : upload)
        out << "--upload" << item;
    return out;
}

inline QStringList joined(QStringList head, const QStringList& tail)
{
    head << tail;
    return head;
}

// Frames of the 2.5 s file the misbehaviour tables use: 0 the format, 1-3
// silence, 4-6 audio, 7 the title, 8 the quit marker, 9-11 silence.
inline const QStringList& beforeAudio()
{
    static const QStringList lines{"INFO|Host Connect"};
    return lines;
}

inline const QStringList& duringFile()
{
    static const QStringList lines{"INFO|Host Connect", "INFO|upload 1/1"};
    return lines;
}

inline void runMisbehaviour(const Misbehaviour& row, const QString& file)
{
    QTemporaryDir record;
    QVERIFY(record.isValid());
    TestHost host(hostSwitches(record.path(), row.switches));
    QVERIFY(host.started());
    UploadWorker worker(host.endpoint(), file.toStdString(), false, false);
    Recorder recorder;
    recorder.attach(worker);
    worker.process();
    QCOMPARE(recorder.messages(), row.messages);
    QCOMPARE(recorder.endCount(), 1);
    QVERIFY(!recorder.wrongMessage());
    const QJsonObject summary = hostSummary(host);
    QVERIFY(!summary.isEmpty());
    QCOMPARE(summary["faults"].toArray().size(), 0);
    QCOMPARE(summary["frames"].toArray().size(), row.framesSeen);
}

}  // namespace uploadtest
