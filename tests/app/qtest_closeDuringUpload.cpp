// Closing the dialog while an upload runs: the upload is cut short, so the
// destructor returns within moments and leaves no thread running; and the
// dialog's hold on an upload whose worker has already deleted itself is
// harmless. Each upload is wired the way the dialog's upload start wires it.
#include "HangGuard.h"
#include "QuillonControllerGUI.h"
#include "PrivateNetwork.h"
#include "UploadTestSupport.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

using namespace uploadtest;

namespace {

// What a test can still learn of an upload once its worker and thread may be
// gone.
struct Upload {
    Recorder recorder;
    QPointer<QThread> thread;
    std::atomic<bool> threadFinished{false};
    std::atomic<bool> workerGone{false};
};

void startUpload(QuillonControllerGUI& dialog, const KALDO::Endpoint& target, const QString& path,
                 Upload& upload)
{
    auto* thread = new QThread(&dialog);
    auto* worker = new UploadWorker(target, path.toStdString(), false, false);
    worker->moveToThread(thread);
    QVERIFY(QObject::connect(thread, SIGNAL(finished()), thread, SLOT(deleteLater())));
    QVERIFY(QObject::connect(thread, SIGNAL(finished()), worker, SLOT(deleteLater())));
    QVERIFY(QObject::connect(thread, SIGNAL(started()), worker, SLOT(process())));
    QVERIFY(QObject::connect(worker, SIGNAL(processEnd()), thread, SLOT(quit())));
    QVERIFY(QObject::connect(worker, SIGNAL(processEnd()), worker, SLOT(deleteLater())));
    QVERIFY(QObject::connect(worker, SIGNAL(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)), &dialog,
                             SLOT(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t))));

    upload.recorder.attach(*worker);
    upload.thread = thread;
    QObject::connect(thread, &QThread::finished, thread, [&upload] { upload.threadFinished = true; },
                     Qt::DirectConnection);
    QObject::connect(worker, &QObject::destroyed, [&upload] { upload.workerGone = true; });
    dialog.setUploadStop(worker->stopHandle());
    thread->start();
}

}  // namespace

class CloseDuringUploadTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        enterPrivateNetwork();
        qInstallMessageHandler(dropQtDebugLines);
        QVERIFY(files.make());
    }

    void stalledUpload_data()
    {
        QTest::addColumn<QStringList>("switches");
        QTest::addColumn<bool>("bigFile");
        QTest::addColumn<QString>("stalled");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("send into a host that stopped reading")
            << QStringList{"stopreading=1"} << true << "upload waitend"
            << QStringList{"INFO|Host Connect", "ERROR|rev_check Error"};
        // Without a stop this upload would wait as long as the host talks.
        QTest::newRow("wait for an acknowledgement the host holds back")
            << QStringList{"noack=5", "chatter=0.3"} << false << "upload waitframes 6"
            << QStringList{"INFO|Host Connect", "INFO|upload 1/1", "ERROR|rev_check Error"};
    }

    void stalledUpload()
    {
        QFETCH(QStringList, switches);
        QFETCH(bool, bigFile);
        QFETCH(QString, stalled);
        QFETCH(QStringList, messages);
        QTemporaryDir record;
        QVERIFY(record.isValid());
        TestHost host(hostSwitches(record.path(), switches));
        QVERIFY(host.started());
        auto* dialog = new QuillonControllerGUI(std::string());
        Upload upload;
        startUpload(*dialog, host.endpoint(), bigFile ? files.big : files.song, upload);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(host.ok("upload wait"), QStringList{"0"});
        QVERIFY(!host.ok(stalled).value(0).startsWith("failed"));
        QVERIFY(!upload.threadFinished);

        HangGuard guard(host.processId());
        delete dialog;
        QVERIFY2(!guard.end(), "the dialog waited for the upload instead of stopping it");
        QVERIFY(upload.threadFinished);
        QVERIFY(upload.workerGone);
        QVERIFY(upload.thread.isNull());
        QCOMPARE(upload.recorder.messages(), messages);
        QCOMPARE(upload.recorder.endCount(), 1);
        QVERIFY(!upload.recorder.wrongMessage());
    }

    // The worker has ended and deleted itself; the dialog still holds its
    // handle when it closes, either with the thread gone too or with the
    // thread's quit not yet delivered.
    void uploadEndedFirst_data()
    {
        QTest::addColumn<bool>("eventsDelivered");
        QTest::newRow("thread gone") << true;
        QTest::newRow("thread still waiting for its quit") << false;
    }

    void uploadEndedFirst()
    {
        QFETCH(bool, eventsDelivered);
        TestHost host;
        QVERIFY(host.started());
        auto* dialog = new QuillonControllerGUI(std::string());
        Upload upload;
        startUpload(*dialog, host.endpoint(), files.song, upload);
        QVERIFY(!QTest::currentTestFailed());
        if (eventsDelivered) {
            QTRY_VERIFY_WITH_TIMEOUT(upload.thread.isNull(), 30000);
        } else {
            // No events of this thread run meanwhile, so the queued quit waits.
            for (int i = 0; i < 3000 && !upload.workerGone; ++i)
                QThread::msleep(10);
            QVERIFY(!upload.thread.isNull());
        }
        QVERIFY(upload.workerGone);
        QCOMPARE(upload.recorder.messages(), finishedMessages(1));

        HangGuard guard(host.processId());
        delete dialog;
        QVERIFY(!guard.end());
        QVERIFY(upload.threadFinished);
        QVERIFY(upload.thread.isNull());
    }

private:
    HostTestFiles files;
};

QTEST_MAIN(CloseDuringUploadTest)
#include "qtest_closeDuringUpload.moc"
