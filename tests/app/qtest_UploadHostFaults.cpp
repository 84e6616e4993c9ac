// A host that closes, answers late, chatters, answers with other lines or
// keys, sends its answers byte by byte or stops reading, against one upload
// of a 2.5 s file; and a stop from outside that ends an upload which would
// otherwise wait for ever. Each row gives the exact messages.
#include "UploadTestSupport.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <vector>

using namespace uploadtest;

namespace {

const QStringList dataClosed{"INFO|Socket Error", "ERROR|rev_check Error"};
const QStringList tagClosed{"INFO|Socket Error", "ERROR|tag send Error"};

const std::vector<Misbehaviour>& rows()
{
    const QStringList finished = finishedMessages(1);
    static const std::vector<Misbehaviour> table = {
        {"closes after the format frame", {"closeafter=0"}, joined(beforeAudio(), dataClosed), 1},
        {"closes during the audio", {"closeafter=5"}, joined(duringFile(), dataClosed), 6},
        {"closes during the title", {"closeafter=7"}, joined(duringFile(), tagClosed), 8},
        {"late within the limit", {"late=7:1.2"}, finished, 12},
        // Other lines restart the wait: 2.6 s pass without the number.
        {"chatter keeps the wait going", {"late=5:2.6", "chatter=0.4"}, finished, 12},
        {"other keys and numbers first", {"extra=0,4,7,8"}, finished, 12},
        {"DataTag for every frame", {"ack=tag"}, finished, 12},
        {"DataStack for every frame", {"ack=stack"}, finished, 12},
        {"one byte per send", {"split=1"}, finished, 12},
        {"number after a blank", {"number=spaced"}, finished, 12},
        {"number before other text", {"number=suffixed"}, finished, 12},
        {"number with a sign", {"number=signed"}, finished, 12},
    };
    return table;
}

}  // namespace

class UploadHostFaultsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qInstallMessageHandler(dropQtDebugLines);
        QVERIFY(files.make());
    }

    void misbehaviours_data()
    {
        QTest::addColumn<int>("row");
        for (size_t i = 0; i < rows().size(); ++i)
            QTest::newRow(rows()[i].name) << static_cast<int>(i);
    }

    void misbehaviours()
    {
        QFETCH(int, row);
        runMisbehaviour(rows()[static_cast<size_t>(row)], files.song);
    }

    void stalledSend();
    void stopWhileWaiting();

private:
    HostTestFiles files;
};

// The host stops reading after the format frame: the first silence frame
// cannot be sent, and the send gives up once it has made no progress for
// the limit. A failed send reports no message of its own.
void UploadHostFaultsTest::stalledSend()
{
    QTemporaryDir record;
    QVERIFY(record.isValid());
    TestHost host(hostSwitches(record.path(), {"stopreading=1"}));
    QVERIFY(host.started());
    UploadWorker worker(host.endpoint(), files.big.toStdString(), false, false);
    Recorder recorder;
    recorder.attach(worker);
    worker.process();
    QCOMPARE(recorder.messages(), QStringList({"INFO|Host Connect", "ERROR|rev_check Error"}));
    QCOMPARE(recorder.endCount(), 1);
}

// A host that keeps talking but never acknowledges would hold the upload
// for ever; a stop from another thread ends it, without "finish".
void UploadHostFaultsTest::stopWhileWaiting()
{
    QTemporaryDir record;
    QVERIFY(record.isValid());
    TestHost host(hostSwitches(record.path(), {"noack=5", "chatter=0.3"}));
    QVERIFY(host.started());
    auto* worker = new UploadWorker(host.endpoint(), files.song.toStdString(), false, false);
    Recorder recorder;
    recorder.attach(*worker);
    QThread thread;
    worker->moveToThread(&thread);
    QVERIFY(QObject::connect(&thread, SIGNAL(started()), worker, SLOT(process())));
    // Direct: this thread waits for the worker's and runs no event loop.
    QVERIFY(QObject::connect(worker, SIGNAL(processEnd()), &thread, SLOT(quit()), Qt::DirectConnection));
    thread.start();

    QCOMPARE(host.ok("upload wait"), QStringList{"0"});
    QCOMPARE(host.ok("upload waitframes 6"), QStringList{"6"});
    QTest::qWait(2500);  // longer than the acknowledgement limit: the chatter holds the wait
    QCOMPARE(recorder.endCount(), 0);
    worker->requestStop();
    QVERIFY(thread.wait(10000));
    QCOMPARE(recorder.messages(), QStringList({"INFO|Host Connect", "INFO|upload 1/1", "ERROR|rev_check Error"}));
    QCOMPARE(recorder.endCount(), 1);
    delete worker;
}

QTEST_GUILESS_MAIN(UploadHostFaultsTest)
#include "qtest_UploadHostFaults.moc"
