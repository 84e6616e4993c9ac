// ControlWorker on its own thread against the test host over loopback:
// message sequences, the exact request frames and their conditions, the
// reply texts and values, endings, and bad input from the host.
#include "ControlWorker.h"
#include "DropDebugLines.h"
#include "MessageKinds.h"
#include "RequestFrame.h"
#include "TestHost.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Sent behind the replies under test: its message marks that every reply
// before it has been handled.
const QString syncReply = QStringLiteral("LastTime=7\\r\\n");
// What the worker reports for the reply "LastTime=7", as the recorder writes it: 7 seconds
// formatted as "LST:  0:07", with value 0. Tests wait for it to learn that every reply sent before
// the sync has been handled.
const QString syncMessage = QStringLiteral("LAST_TIME|LST:  0:07|0");

}  // namespace

// Collects the worker's messages as "KIND|text|value" lines. It lives on the test's thread while
// the worker runs on another, so the string-based connections are queued. Its slots then run only
// when this thread processes events, as the qWaitFor loops do, and the plain fields need no lock.
class Recorder : public QObject {
    Q_OBJECT

public slots:
    void message(WORKER_ID id, WORKER_MSG kind, const QString& text, uint64_t value)
    {
        if (id != WORKER_CONTROL || ends != 0)
            misdirected = true;
        // Example: kind MSG_TAG, text "Intro", value 125 is recorded as "TAG|Intro|125". A message
        // that has an empty text still keeps both separators, as in "READY||0".
        lines.append(QStringLiteral("%1|%2|%3").arg(QLatin1String(kindName(kind)), text).arg(value));
    }
    // Counts processEnd signals. Each test expects exactly one, and any message that arrives after
    // it sets misdirected.
    void ended() { ++ends; }

public:
    QStringList lines;
    int ends = 0;
    bool misdirected = false;  // a wrong id, or a message after processEnd
};

// One worker on a thread of its own, wired by the signature strings the
// dialog uses.
class Run {
public:
    // Builds the worker, moves it to its own thread, wires it and starts the thread. Because of
    // this order, process() first runs on the worker's thread and every connection is in place
    // before any signal can fire.
    explicit Run(const KALDO::Endpoint& target, bool wantTargetList = false)
        : worker(new ControlWorker(target, wantTargetList))
    {
        worker->moveToThread(&thread);
        // True only if all four connects succeed. Connections made by signature string fail at run
        // time, not at compile time, when a signature does not match. Tests check wired so that a
        // mismatch fails the test at once instead of timing out. processEnd goes to the recorder
        // and also quits the thread.
        wired = QObject::connect(&thread, SIGNAL(started()), worker, SLOT(process()))
            && QObject::connect(worker, SIGNAL(processEnd()), &recorder, SLOT(ended()))
            && QObject::connect(worker, SIGNAL(processEnd()), &thread, SLOT(quit()))
            && QObject::connect(worker, SIGNAL(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)),
                                &recorder,
                                SLOT(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)));
        thread.start();
    }

    // Shuts the worker down quietly, lets the thread's event loop end and joins the thread. Only
    // then is the worker deleted, so it is never freed while its thread may still run it.
    ~Run()
    {
        abandon(true);
        thread.quit();
        thread.wait();
        delete worker;
    }

    // What the dialog does to a worker it gives up.
    void abandon(bool quiet)
    {
        // With quiet set first, the stop and the closed socket add no closing message to the
        // record. The abandonedByTheDialog rows show this: quiet gives no FINISH, not quiet gives
        // "FINISH|finish".
        if (quiet)
            worker->quiet.exchange(true);
        worker->stop.exchange(true);
        // The socket is closed while holding the worker's own lock, so the close cannot fall
        // between the steps of any worker code that holds that lock.
        std::lock_guard<std::mutex> guard(worker->lock);
        worker->socket.close();
    }

    // Counts recorded lines that start with prefix. A full line such as syncMessage counts only
    // exact matches plus any longer line that begins with it.
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : recorder.lines)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // Spins the event loop, which delivers the queued messages, until at least `times` lines match
    // or the timeout in milliseconds passes. The second argument is a count, not a time.
    bool waitFor(const QString& prefix, int times = 1, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return count(prefix) >= times; }, timeoutMs);
    }

    // Waits up to 15 s for the worker's thread to end after processEnd has quit it.
    bool waitFinished()
    {
        const bool finished = QTest::qWaitFor([&] { return thread.isFinished(); }, 15000);
        // Messages queued before the thread ended may still be waiting in this thread's event
        // queue. Processing them once here lets tests compare the full record right after the
        // wait.
        QCoreApplication::processEvents();
        return finished;
    }

    // The messages behind MSG_READY.
    QStringList afterReady() const
    {
        // Returns an empty list when the worker never became ready. A comparison against the
        // expected replies then fails instead of reading from the wrong place.
        const qsizetype ready = recorder.lines.indexOf(QStringLiteral("READY||0"));
        return ready < 0 ? QStringList{} : recorder.lines.mid(ready + 1);
    }

    // Owned by Run and deleted in its destructor once the thread has stopped; the worker has no
    // parent.
    ControlWorker* worker;
    QThread thread;
    Recorder recorder;
    bool wired = false;
};

// Each test starts its own TestHost, mostly with "--status none" so the host adds no replies of
// its own. Each test drives one Run against that host. Requests are checked as the hex frames the
// host read, and replies as the recorder's lines.
class ControlWorkerTest : public QObject {
    Q_OBJECT

private:
    // Sends a reply and the sync frame behind it, then waits for the sync.
    static bool replyAndSync(TestHost& host, Run& run, const QString& body)
    {
        // Counts the sync messages already recorded, so a test that syncs twice waits for a new
        // one rather than finding the earlier one. The host's "ok" command returns an empty list
        // on success.
        const int before = run.count(QStringLiteral("LAST_TIME|LST:  0:07"));
        return host.ok("control reply " + body + syncReply).isEmpty()
            && run.waitFor(QStringLiteral("LAST_TIME|LST:  0:07"), before + 1);
    }

    // After a receive that the reader rule discards, the sync reply may
    // have been dropped with it; send it until one gets through.
    static bool syncThroughDiscards(TestHost& host, Run& run)
    {
        // Up to 100 rounds of one sync send followed by a 100 ms wait, about 10 s in all. It stops
        // early with false if the host answers the send with anything but an empty list.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (!host.ok("control reply " + syncReply).isEmpty())
                return false;
            if (QTest::qWaitFor([&] { return run.count(QStringLiteral("LAST_TIME")) > 0; }, 100))
                return true;
        }
        return false;
    }

    // The worker stands connected and the host has read its status request.
    static bool connected(TestHost& host, Run& run)
    {
        // READY must come first. Then the host must have read exactly one request, the status
        // request, before anything the test sends.
        return host.started() && run.wired && run.waitFor(QStringLiteral("READY"))
            && host.ok("control waitrequests 1").value(0) == statusRequest;
    }

private slots:
    // Installed before any test runs, so every worker's Qt log output passes through
    // dropQtDebugLines.
    void initTestCase() { qInstallMessageHandler(dropQtDebugLines); }

    void messageSequenceFromConnectToStop_data()
    {
        QTest::addColumn<bool>("wantTargetList");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("with target list") << true << QStringList{statusRequest, targetListRequest};
        QTest::newRow("status only") << false << QStringList{statusRequest};
    }

    // The worker sends its opening requests without being asked: status always, and the target
    // list only when wantTargetList is set. After the stop flag is set the worker ends with
    // "FINISH|finish" and exactly one processEnd.
    void messageSequenceFromConnectToStop()
    {
        QFETCH(bool, wantTargetList);
        QFETCH(QStringList, requests);
        TestHost host({"--status", "none"});
        Run run(host.endpoint(), wantTargetList);
        QVERIFY(run.wired);
        QVERIFY(run.waitFor(QStringLiteral("READY")));
        // The barrier request shows that nothing else was sent before it.
        run.worker->requestTargetList();
        // Requests reach the host in order. Waiting for the initial requests plus the barrier, and
        // getting exactly that list, shows that the worker sent nothing in between.
        QCOMPARE(host.ok(QStringLiteral("control waitrequests %1").arg(requests.size() + 1)),
                 requests + QStringList{targetListRequest});

        run.worker->stop.exchange(true);
        QVERIFY(run.waitFinished());
        QCOMPARE(run.recorder.lines, (QStringList{"DISCONNECT|start|0", "INFO|Host Connect|0",
                                                  "READY||0", "FINISH|finish|0"}));
        QCOMPARE(run.recorder.ends, 1);
        QVERIFY(!run.recorder.misdirected);
    }

    // Each sender acts only after the matching status has been seen. For example, playPause sends
    // "Play=" while paused and "Pause=" while playing, and sends nothing before any status, after
    // Disconnect, or for a status in the wrong case. requestTargetList sends regardless of status.
    void requestSendersAndTheirConditions_data()
    {
        QTest::addColumn<QString>("status");  // reply lines sent before the request
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("line");  // the request the host reads; empty: none

        QTest::newRow("play/pause before any status") << "" << "playPause" << "";
        QTest::newRow("pause while paused") << "Status=Pause\\r\\n" << "playPause" << "Play=";
        QTest::newRow("pause while playing") << "Status=Play\\r\\n" << "playPause" << "Pause=";
        QTest::newRow("pause after disconnect") << "Status=Play\\r\\nStatus=Disconnect\\r\\n"
                                                << "playPause" << "";
        QTest::newRow("status in other case ignored") << "Status=play\\r\\n" << "playPause" << "";
        QTest::newRow("front before any status") << "" << "seekFront" << "";
        QTest::newRow("front") << "Status=Pause\\r\\n" << "seekFront" << "Seek=Front";
        QTest::newRow("quit") << "Status=Play\\r\\n" << "seekQuit" << "Seek=Quit";
        QTest::newRow("quit after disconnect") << "Status=Pause\\r\\nStatus=Disconnect\\r\\n"
                                               << "seekQuit" << "";
        QTest::newRow("forward 60") << "Status=Play\\r\\n" << "seekRelative 60" << "Seek=+60";
        QTest::newRow("back 60") << "Status=Play\\r\\n" << "seekRelative -60" << "Seek=-60";
        QTest::newRow("relative 0") << "Status=Play\\r\\n" << "seekRelative 0" << "Seek=0";
        QTest::newRow("relative before any status") << "" << "seekRelative 60" << "";
        QTest::newRow("seek to") << "Status=Pause\\r\\n" << "seekTo 3725" << "Seek=3725";
        QTest::newRow("seek to largest") << "Status=Pause\\r\\n" << "seekTo 18446744073709551615"
                                         << "Seek=18446744073709551615";
        QTest::newRow("seek to before any status") << "" << "seekTo 5" << "";
        QTest::newRow("target list needs no status") << "" << "requestTargetList"
                                                     << "Request=TargetList";
        QTest::newRow("target list after disconnect") << "Status=Disconnect\\r\\n"
                                                      << "requestTargetList" << "Request=TargetList";
    }

    void requestSendersAndTheirConditions()
    {
        QFETCH(QString, status);
        QFETCH(QString, action);
        QFETCH(QString, line);
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        // The status replies go in with a sync behind them, so the worker has handled them before
        // the action runs.
        if (!status.isEmpty())
            QVERIFY(replyAndSync(host, run, status));

        const QStringList words = action.split(' ');
        ControlWorker& worker = *run.worker;
        if (words[0] == "playPause")
            worker.playPause();
        else if (words[0] == "seekFront")
            worker.seekFront();
        else if (words[0] == "seekQuit")
            worker.seekQuit();
        else if (words[0] == "seekRelative")
            worker.seekRelative(words[1].toInt());
        else if (words[0] == "seekTo")
            worker.seekTo(words[1].toULongLong());
        else if (words[0] == "requestTargetList")
            worker.requestTargetList();
        else
            QFAIL("unknown action");
        worker.requestTargetList();  // barrier

        // The expected frames: the opening status request, then the action's line if any, then the
        // barrier's target-list request. The count passed to waitrequests follows from that, for
        // example 3 when the action sends a line.
        QStringList expected{statusRequest};
        if (!line.isEmpty())
            expected.append(requestHex(line.toUtf8()));
        expected.append(targetListRequest);
        QCOMPARE(host.ok(QStringLiteral("control waitrequests %1").arg(expected.size())), expected);
    }

    // Each reply line and the exact messages it yields. Unknown keys, keys in the wrong case, a
    // TargetList with a single blank and a Tag with one colon yield nothing. Everything behind the
    // second colon of a Tag is its text, colons included.
    void replies_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QStringList>("messages");

        QTest::newRow("last time 0") << "LastTime=0" << QStringList{"LAST_TIME|LST:  0:00|0"};
        QTest::newRow("last time 75") << "LastTime=75" << QStringList{"LAST_TIME|LST:  1:15|0"};
        QTest::newRow("last time 61") << "LastTime=61" << QStringList{"LAST_TIME|LST:  1:01|0"};
        QTest::newRow("last time 605") << "LastTime=605" << QStringList{"LAST_TIME|LST: 10:05|0"};
        // 6000 s is 100 minutes, so the minute field grows past its usual width: "LST:100:00",
        // against " 0:00" for small values.
        QTest::newRow("last time 6000") << "LastTime=6000" << QStringList{"LAST_TIME|LST:100:00|0"};
        QTest::newRow("last time abc") << "LastTime=abc" << QStringList{"LAST_TIME|LST:  0:00|0"};
        // The expected text for -5 is pinned exactly as the worker produces it, "0:0-5". For "abc"
        // the expected time is 0.
        QTest::newRow("last time negative") << "LastTime=-5" << QStringList{"LAST_TIME|LST:  0:0-5|0"};
        QTest::newRow("last time blanks and tail") << "LastTime= 125s" << QStringList{"LAST_TIME|LST:  2:05|0"};
        QTest::newRow("status play") << "Status=Play" << QStringList{"PLAY||0"};
        QTest::newRow("status pause") << "Status=Pause" << QStringList{"PAUSE||0"};
        QTest::newRow("status disconnect") << "Status=Disconnect" << QStringList{"DISCONNECT||0"};
        QTest::newRow("status other case") << "Status=play" << QStringList{};
        QTest::newRow("target one blank") << "TargetList=a b" << QStringList{};
        QTest::newRow("target two blanks") << "TargetList=a b c" << QStringList{"TARGET|a b c|0"};
        QTest::newRow("target free text") << "TargetList=fe80::1,19642 7 Living Room"
                                          << QStringList{"TARGET|fe80::1,19642 7 Living Room|0"};
        QTest::newRow("tag reset") << "Tag=0:0:x" << QStringList{"TAG_RESET|reset|0"};
        QTest::newRow("tag title") << "Tag=3:125:Intro" << QStringList{"TAG|Intro|125"};
        QTest::newRow("tag one colon") << "Tag=1:2" << QStringList{};
        QTest::newRow("tag colons in text") << "Tag=1:2:a:b" << QStringList{"TAG|a:b|2"};
        QTest::newRow("tag empty x resets") << "Tag=:5:x" << QStringList{"TAG_RESET|reset|0"};
        QTest::newRow("tag text x resets") << "Tag=abc:5:x" << QStringList{"TAG_RESET|reset|0"};
        QTest::newRow("tag empty time") << "Tag=2::x" << QStringList{"TAG|x|0"};
        // A time of -5 is carried in the 64-bit unsigned value as 2^64 - 5 = 18446744073709551611.
        QTest::newRow("tag negative time") << "Tag=2:-5:x" << QStringList{"TAG|x|18446744073709551611"};
        QTest::newRow("tag quit marker") << "Tag=4:600:@@Sorvane-TAG-QUIT@@"
                                         << QStringList{"TAG|@@Sorvane-TAG-QUIT@@|600"};
        QTest::newRow("tag utf-8 text") << "Tag=1:9:Caf\\xc3\\xa9" << QStringList{"TAG|Caf\u00e9|9"};
        QTest::newRow("unknown key") << "Volume=5" << QStringList{};
        QTest::newRow("key case matters") << "lasttime=5" << QStringList{};
        // One frame may carry several CR LF separated lines. Each one yields its own message, in
        // the order the lines appear.
        QTest::newRow("several lines in one frame")
            << "Tag=0:0:\\r\\nTag=1:180:One\\r\\nTag=2:400:Two\\r\\nStatus=Play"
            << QStringList{"TAG_RESET|reset|0", "TAG|One|180", "TAG|Two|400", "PLAY||0"};
    }

    void replies()
    {
        QFETCH(QString, reply);
        QFETCH(QStringList, messages);
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        // The reply is sent with a sync behind it, and afterReady must then hold exactly the
        // expected messages followed by the sync message.
        QVERIFY(replyAndSync(host, run, reply + "\\r\\n"));
        QCOMPARE(run.afterReady(), messages + QStringList{syncMessage});
    }

    // How the host cuts a fixed frame into sends: whole, one byte per send, at given byte offsets,
    // or in the same flush as the sync frame. Every way must give the same three messages and then
    // the sync.
    void repliesSplitOrCoalesced_data()
    {
        QTest::addColumn<QString>("flush");
        QTest::newRow("whole") << "whole";
        QTest::newRow("one byte per send") << "bytes";
        QTest::newRow("split inside header") << "at:2";
        QTest::newRow("split behind header") << "at:9";
        QTest::newRow("split inside body") << "at:30";
        QTest::newRow("split in several places") << "at:1,8,14,15,40";
        QTest::newRow("coalesced with next frame") << "coalesced";
    }

    void repliesSplitOrCoalesced()
    {
        QFETCH(QString, flush);
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        QVERIFY(host.ok("control frame Status=Play\\r\\nTag=3:125:Intro\\r\\nTargetList=fe80::1,5 2 Room")
                    .isEmpty());
        // In the coalesced row the sync frame is queued before the single flush, so both frames
        // can arrive in one receive. The other rows flush the reply in pieces, then send the sync
        // separately.
        if (flush == "coalesced") {
            QVERIFY(host.ok("control frame " + syncReply).isEmpty());
            QCOMPARE(host.ok("control flush whole").size(), 1);
        } else {
            QCOMPARE(host.ok("control flush " + flush).size(), 1);
            QVERIFY(host.ok("control reply " + syncReply).isEmpty());
        }
        QVERIFY(run.waitFor(syncMessage));
        QCOMPARE(run.afterReady(),
                 (QStringList{"PLAY||0", "TAG|Intro|125", "TARGET|fe80::1,5 2 Room|0", syncMessage}));
    }

    void replyLongerThanOneReceive()
    {
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        // A 40,004-character target text, far longer than one receive of the worker. The whole
        // line must still come out as a single TARGET message.
        const QString text = "a b " + QString(40000, 'x');
        QVERIFY(replyAndSync(host, run, "TargetList=" + text + "\\r\\n"));
        QCOMPARE(run.afterReady(), (QStringList{"TARGET|" + text + "|0", syncMessage}));
    }

    // Each row gives the TargetList entries the worker has stored, the index passed to
    // connectTarget, and the Connect line the host must read. The entry's name after the number is
    // never sent.
    void connectTarget_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("line");  // empty: nothing sent

        QTest::newRow("normalised endpoint") << QStringList{"FE80::0001,19642 7 Living"} << 0
                                             << "Connect=fe80::1,19642 7";
        // The IPv4-mapped form of an IPv6 address goes out in dotted IPv4 form. Plain dotted text
        // in the entry is refused.
        QTest::newRow("mapped IPv4 goes out dotted") << QStringList{"::ffff:c0a8:114,80 2 x"} << 0
                                                     << "Connect=192.168.1.20,80 2";
        QTest::newRow("dotted text refused") << QStringList{"192.168.1.20,80 2 x"} << 0 << "";
        QTest::newRow("second entry") << QStringList{"fe80::1,5 1 a", "fe80::2,6 2 b"} << 1
                                      << "Connect=fe80::2,6 2";
        QTest::newRow("index below range") << QStringList{"fe80::1,5 1 a"} << -1 << "";
        QTest::newRow("index above range") << QStringList{"fe80::1,5 1 a"} << 1 << "";
        QTest::newRow("number with tail refused") << QStringList{"fe80::1,5 2x y"} << 0 << "";
        QTest::newRow("sign alone refused") << QStringList{"fe80::1,5 + y"} << 0 << "";
        // The number field is carried as an unsigned 32-bit value: -1 goes out as 2^32 - 1 =
        // 4294967295.
        QTest::newRow("negative number as unsigned") << QStringList{"fe80::1,5 -1 y"} << 0
                                                     << "Connect=fe80::1,5 4294967295";
        QTest::newRow("large number stops at int32") << QStringList{"fe80::1,5 99999999999 y"} << 0
                                                     << "Connect=fe80::1,5 2147483647";
        // Out-of-range numbers are clamped to the int32 range before that unsigned view.
        // -99999999999 becomes -2147483648, which is printed as 2147483648.
        QTest::newRow("small number stops at int32") << QStringList{"fe80::1,5 -99999999999 y"} << 0
                                                     << "Connect=fe80::1,5 2147483648";
        QTest::newRow("empty number reads 0") << QStringList{"fe80::1,5  y"} << 0
                                              << "Connect=fe80::1,5 0";
        // 70000 - 65536 = 4464.
        QTest::newRow("port taken mod 65536") << QStringList{"fe80::1,70000 3 y"} << 0
                                              << "Connect=fe80::1,4464 3";
        QTest::newRow("endpoint without port refused") << QStringList{"fe80::1 3 y"} << 0 << "";
    }

    void connectTarget()
    {
        QFETCH(QStringList, entries);
        QFETCH(int, index);
        QFETCH(QString, line);
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        for (const QString& entry : entries)
            QVERIFY(host.ok("control reply TargetList=" + entry + "\\r\\n").isEmpty());
        QVERIFY(run.waitFor(QStringLiteral("TARGET"), static_cast<int>(entries.size())));

        // The first call may send a Connect line. The second comes after the list has been
        // emptied, so it must send nothing; that is why expected holds at most one Connect line
        // and then two target-list requests.
        run.worker->connectTarget(index);
        run.worker->requestTargetList();  // barrier; it also empties the entries
        run.worker->connectTarget(index);
        run.worker->requestTargetList();

        QStringList expected{statusRequest};
        if (!line.isEmpty())
            expected.append(requestHex(line.toUtf8()));
        expected.append(targetListRequest);
        expected.append(targetListRequest);
        QCOMPARE(host.ok(QStringLiteral("control waitrequests %1").arg(expected.size())), expected);
    }

    // This time the host answers with its own status and targets, and the worker asks for the list
    // itself. The status Play is the reason playPause sends "Pause=".
    void hostAnswersOnItsOwn()
    {
        TestHost host({"--status", "Play", "--target", "fe80::1,19642 7 Living", "--target",
                       "fe80::2,19642 8 Kitchen"});
        Run run(host.endpoint(), true);
        QVERIFY(run.wired);
        QVERIFY(run.waitFor(QStringLiteral("TARGET"), 2));
        QCOMPARE(run.afterReady(), (QStringList{"PLAY||0", "TARGET|fe80::1,19642 7 Living|0",
                                                "TARGET|fe80::2,19642 8 Kitchen|0"}));
        // Index 1 is the Kitchen entry. The Connect line drops the name.
        run.worker->connectTarget(1);
        run.worker->playPause();
        QCOMPARE(host.ok("control waitrequests 4"),
                 (QStringList{statusRequest, targetListRequest,
                              requestHex("Connect=fe80::2,19642 8"), requestHex("Pause=")}));
    }

    // A close or reset by the host ends the worker with "ERROR|Socket Error". With quiet set, the
    // worker ends with no message at all.
    void hostCloses_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<QStringList>("ending");
        QTest::newRow("close") << "close" << false << QStringList{"ERROR|Socket Error|0"};
        QTest::newRow("reset") << "reset" << false << QStringList{"ERROR|Socket Error|0"};
        QTest::newRow("close, quiet") << "close" << true << QStringList{};
    }

    void hostCloses()
    {
        QFETCH(QString, how);
        QFETCH(bool, quiet);
        QFETCH(QStringList, ending);
        TestHost host({"--status", "Pause"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        QVERIFY(run.waitFor(QStringLiteral("PAUSE")));
        // Set after READY and PAUSE, so only the ending depends on quiet.
        run.worker->quiet.exchange(quiet);
        QVERIFY(host.ok("control " + how).isEmpty());
        QVERIFY(run.waitFinished());
        QCOMPARE(run.afterReady(), QStringList{"PAUSE||0"} + ending);
        QCOMPARE(run.recorder.ends, 1);
        QVERIFY(!run.recorder.misdirected);
        // Sends on a connection the host has closed fail quietly; none may
        // end the process.
        for (int i = 0; i < 3; ++i) {
            run.worker->playPause();
            run.worker->seekTo(1);
            run.worker->requestTargetList();
        }
    }

    // The host reports a port to connect to. Connecting there fails, and the worker reports the
    // connect error straight after its start message, with nothing in between.
    void unreachableHost()
    {
        TestHost host;
        const QStringList free = host.ok("freeport");
        QCOMPARE(free.size(), 1);
        Run run(TestHost::endpointOn(static_cast<uint16_t>(free[0].toUInt())));
        QVERIFY(run.waitFinished());
        QCOMPARE(run.recorder.lines, (QStringList{"DISCONNECT|start|0", "ERROR|Host Connect Error|0"}));
        QCOMPARE(run.recorder.ends, 1);
    }

    // Abandoning the worker after it has connected: quiet suppresses FINISH. Afterwards the host
    // must see the socket closed and must have read nothing after the status request.
    void abandonedByTheDialog_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<QStringList>("ending");
        QTest::newRow("quiet") << true << QStringList{};
        QTest::newRow("not quiet") << false << QStringList{"FINISH|finish|0"};
    }

    void abandonedByTheDialog()
    {
        QFETCH(bool, quiet);
        QFETCH(QStringList, ending);
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        run.abandon(quiet);
        QVERIFY(run.waitFinished());
        QCOMPARE(run.recorder.lines,
                 (QStringList{"DISCONNECT|start|0", "INFO|Host Connect|0", "READY||0"} + ending));
        QCOMPARE(run.recorder.ends, 1);
        QVERIFY(host.ok("control waitclosed").isEmpty());
        run.worker->requestTargetList();  // the closed socket is left alone
        QCOMPARE(host.ok("control requests"), QStringList{statusRequest});
    }

    // Quiet suppresses INFO "Host Connect", but READY still arrives, so the dialog can still tell
    // that the worker is connected.
    void quietWorkerIsStillHeardConnecting()
    {
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        run.worker->quiet.exchange(true);
        QVERIFY(run.waitFor(QStringLiteral("READY")));
        run.worker->stop.exchange(true);
        QVERIFY(run.waitFinished());
        QCOMPARE(run.recorder.lines, (QStringList{"DISCONNECT|start|0", "READY||0"}));
        QCOMPARE(run.recorder.ends, 1);
    }

    // The same abandon while the connect to the "hangport" port is still pending. Only the start
    // message and, when not quiet, FINISH are recorded.
    void abandonedWhileConnecting_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<QStringList>("ending");
        QTest::newRow("quiet") << true << QStringList{};
        QTest::newRow("not quiet") << false << QStringList{"FINISH|finish|0"};
    }

    void abandonedWhileConnecting()
    {
        QFETCH(bool, quiet);
        QFETCH(QStringList, ending);
        TestHost host;
        const QStringList hanging = host.ok("hangport");
        QCOMPARE(hanging.size(), 1);
        Run run(TestHost::endpointOn(static_cast<uint16_t>(hanging[0].toUInt())));
        QVERIFY(run.waitFor(QStringLiteral("DISCONNECT|start")));
        QTest::qWait(50);  // let the worker get into its connect
        // Senders do nothing on a connection that does not stand yet; a send
        // there would block this thread until the connect ends.
        run.worker->requestTargetList();
        run.worker->connectTarget(0);
        run.abandon(quiet);
        // Cut short at once: the connect's own bound is twice this wait.
        QVERIFY(run.waitFinished());
        QCOMPARE(run.recorder.lines, QStringList{"DISCONNECT|start|0"} + ending);
        QCOMPARE(run.recorder.ends, 1);
    }

    // requestStop while connected or while still connecting, loud or quiet. The expected records
    // differ only by the closing "FINISH|finish".
    void stopCall_data()
    {
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<bool>("quietly");
        QTest::addColumn<QStringList>("lines");
        const QStringList started{"DISCONNECT|start|0"};
        const QStringList playing{"DISCONNECT|start|0", "INFO|Host Connect|0", "READY||0", "PLAY||0"};
        QTest::newRow("connected") << false << false << (playing + QStringList{"FINISH|finish|0"});
        QTest::newRow("connected, quietly") << false << true << playing;
        QTest::newRow("connecting") << true << false << (started + QStringList{"FINISH|finish|0"});
        QTest::newRow("connecting, quietly") << true << true << started;
    }

    // The stop is called from a second thread while this thread keeps sending seeks, and then
    // called again. The worker must end exactly once, and no request may follow the stop.
    void stopCall()
    {
        QFETCH(bool, connecting);
        QFETCH(bool, quietly);
        QFETCH(QStringList, lines);
        TestHost host({"--status", "Play"});
        const QStringList hanging = host.ok("hangport");
        QCOMPARE(hanging.size(), 1);
        Run run(connecting ? TestHost::endpointOn(static_cast<uint16_t>(hanging[0].toUInt()))
                           : host.endpoint());
        if (connecting) {
            QVERIFY(run.waitFor(QStringLiteral("DISCONNECT|start")));
            QTest::qWait(50);  // into the connect, whose own bound is 20 s
        } else {
            QVERIFY(connected(host, run));
            QVERIFY(run.waitFor(QStringLiteral("PLAY")));
        }
        // From a thread of its own, while this one keeps sending.
        std::thread stopper([&] { run.worker->requestStop(quietly); });
        // 100 seekFront calls race the stop. Each one either reaches the host whole, before the
        // stop, or is not sent at all.
        for (int i = 0; i < 100; ++i)
            run.worker->seekFront();
        stopper.join();
        run.worker->requestStop(quietly);  // again: harmless
        QVERIFY(run.waitFinished());
        QCOMPARE(run.recorder.lines, lines);
        QCOMPARE(run.recorder.ends, 1);
        if (connecting)
            return;
        QVERIFY(host.ok("control waitclosed").isEmpty());
        // Requests stop with the call: none behind the stop reached the host.
        run.worker->playPause();
        // After the status request, the host may have read only "Seek=Front" frames. The playPause
        // sent after the stop must not be among them.
        const QStringList requests = host.ok("control requests");
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.first(), statusRequest);
        for (const QString& frame : requests.mid(1))
            QCOMPARE(frame, requestHex("Seek=Front"));
    }

    // The host keeps sending LastTime and Tag lines while the worker is stopped.
    void stopWhileRepliesStreamIn()
    {
        TestHost host({"--status", "Pause"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        QVERIFY(host.ok("control stream 0 LastTime=1\\r\\nTag=1:2:x\\r\\n").isEmpty());
        // The 200 is a count, not a time: at least 200 Tag messages must have been handled before
        // the stop, within waitFor's default 10 s.
        QVERIFY(run.waitFor(QStringLiteral("TAG|x|2"), 200));
        run.worker->stop.exchange(true);
        QVERIFY(run.waitFinished());
        QCOMPARE(run.recorder.lines.last(), QStringLiteral("FINISH|finish|0"));
        QCOMPARE(run.recorder.ends, 1);
        QVERIFY(!run.recorder.misdirected);
        // Stopped: the senders leave the socket alone even though the host
        // reported a status.
        run.worker->playPause();
        run.worker->requestTargetList();
        host.ok("control streamstop");
        run.abandon(false);
        QVERIFY(host.ok("control waitclosed").isEmpty());
        QCOMPARE(host.ok("control requests"), QStringList{statusRequest});
    }

    // Two threads send at the same time while the reader is busy with a stream of unknown "Volume"
    // lines, which yield no messages. Every frame must reach the host whole, and each thread's
    // frames must stay in the order that thread sent them.
    void sendersOfTwoThreadsNeverTearFrames()
    {
        TestHost host({"--status", "Play"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        QVERIFY(run.waitFor(QStringLiteral("PLAY")));
        QVERIFY(host.ok("control stream 0 Volume=1\\r\\nVolume=2\\r\\n").isEmpty());

        constexpr int perThread = 400;
        ControlWorker& worker = *run.worker;
        std::thread other([&] {
            for (int i = 0; i < perThread; ++i)
                worker.seekTo(static_cast<uint64_t>(i));
        });
        for (int i = 0; i < perThread; ++i) {
            worker.seekRelative(-1 - i);
            if (i % 10 == 0)
                worker.requestTargetList();
        }
        other.join();
        host.ok("control streamstop");

        // 1 status request + 400 absolute seeks + 400 relative seeks + 40 target lists (i % 10 ==
        // 0 for i from 0 to 399) = 841 frames.
        const int total = 1 + 2 * perThread + perThread / 10;
        const QStringList frames = host.ok(QStringLiteral("control waitrequests %1").arg(total));
        QCOMPARE(frames.size(), total);
        QCOMPARE(host.ok("control faults"), QStringList{"0"});
        // Every frame whole, and each thread's frames in the order it sent them.
        int nextAbsolute = 0;
        // The relative seeks go out as -1 through -400, from seekRelative(-1 - i).
        int nextRelative = 1;
        int targetLists = 0;
        for (const QString& frame : frames.mid(1)) {
            // Cuts off the 15-byte frame header and the CR LF that ends the line. The 15 bytes
            // match the test's own header layout below: three length bytes, one type byte and
            // eleven zero bytes.
            const QByteArray line = QByteArray::fromHex(frame.toLatin1()).mid(15).chopped(2);
            if (line == "Request=TargetList") {
                ++targetLists;
            } else if (line.startsWith("Seek=-")) {
                QCOMPARE(line, "Seek=-" + QByteArray::number(nextRelative));
                ++nextRelative;
            } else {
                QCOMPARE(line, "Seek=" + QByteArray::number(nextAbsolute));
                ++nextAbsolute;
            }
        }
        QCOMPARE(nextAbsolute, perThread);
        QCOMPARE(nextRelative, perThread + 1);
        QCOMPARE(targetLists, perThread / 10);
    }

    // Each row sends bytes the worker must drop without a message while still serving afterwards:
    // an unknown type byte, garbage, a header that is too short, lines without '=', empty keys,
    // and frames of other types.
    void badInputIsDroppedAndServingGoesOn_data()
    {
        QTest::addColumn<QString>("bytes");  // raw bytes in hex
        auto text = [](const QByteArray& body) {
            // Builds a frame as hex: the body length plus 6, as six hex digits, then "01", then 22
            // zero digits, then the body. Example: "Status=Play\r\n" is 13 bytes, so the frame
            // starts "000013" "01".
            return QStringLiteral("%1").arg(6 + body.size(), 6, 16, QLatin1Char('0')) + "01"
                + QString(22, '0') + QString::fromLatin1(body.toHex());
        };
        const QString play = QString::fromLatin1(QByteArray("Status=Play\r\n").toHex());
        // The same length and body as a valid Status=Play frame, but with type "03".
        QTest::newRow("undefined type") << ("00001303" + QString(22, '0') + play);
        QTest::newRow("undefined type then valid frame")
            << ("00001303" + QString(22, '0') + play + text("Status=Play\r\n"));
        QTest::newRow("garbage") << QString::fromLatin1(QByteArray("\x00\x00\x02\xffgarbage!!", 13).toHex());
        // Only 9 bytes, fewer than a full 15-byte header.
        QTest::newRow("short text frame alone") << ("00000001" + QString(10, '0'));
        QTest::newRow("lines without equals") << text("Status\r\nPlay\r\nTag\r\n");
        QTest::newRow("empty keys") << text("=Play\r\n=\r\n\r\n");
        QTest::newRow("data and tag frames") << ("00000e00" + QString(12, '0') + play + "00000e02"
                                                 + QString(12, '0') + play);
        QTest::newRow("empty data frame") << ("00000000" + QString(10, '0'));
    }

    void badInputIsDroppedAndServingGoesOn()
    {
        QFETCH(QString, bytes);
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        QVERIFY(host.ok("control raw " + bytes).isEmpty());
        QCOMPARE(host.ok("control flush").size(), 1);
        // The dropped bytes may also swallow the first sync frames sent behind them, so the sync
        // is repeated until one comes through.
        QVERIFY(syncThroughDiscards(host, run));
        // Several syncs may have got through. Apart from them, nothing else may have been
        // reported.
        for (const QString& line : run.afterReady())
            QCOMPARE(line, syncMessage);
        // Still serving after the sync.
        QVERIFY(replyAndSync(host, run, "Status=Pause\\r\\n"));
        QVERIFY(run.afterReady().contains(QStringLiteral("PAUSE||0")));
    }

    void frameThatNeverCompletesKeepsTheWorkerStoppable()
    {
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        QVERIFY(host.ok("control raw ffffff01").isEmpty());
        // The header announces a length of 0xffffff, but only 1000 bytes of 'A' follow, so the
        // frame can never complete.
        QVERIFY(host.ok("control pad 1000 41").isEmpty());
        QCOMPARE(host.ok("control flush").size(), 1);
        // These sync frames are read as more bytes of the pending frame, so no LAST_TIME message
        // may appear. Setting the stop flag must still end the worker.
        for (int i = 0; i < 5; ++i)  // swallowed by the pending frame
            QVERIFY(host.ok("control reply " + syncReply).isEmpty());
        QTest::qWait(50);
        run.worker->stop.exchange(true);
        QVERIFY(run.waitFinished());
        QCOMPARE(run.afterReady(), QStringList{"FINISH|finish|0"});
    }

    void megabyteFrameIsReassembled()
    {
        TestHost host({"--status", "none"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        // L = 2^20 over 64 receives: the sub-header, then one long key.
        QVERIFY(host.ok("control raw 10000001" + QString(22, '0')).isEmpty());
        // 0x100000 - 6 = 1048570 bytes of 'A', so the frame's body fills exactly what its length
        // field announces.
        QVERIFY(host.ok("control pad 1048570 41").isEmpty());
        QCOMPARE(host.ok("control flush").size(), 1);
        QVERIFY(replyAndSync(host, run, "Status=Play\\r\\n"));
        QCOMPARE(run.afterReady(), (QStringList{"PLAY||0", syncMessage}));
    }

    void sendersStayPromptWhileAHugeFrameStreamsIn()
    {
        // A sender waits for one readiness wait or one receive at most, each
        // well below a millisecond. A receive that copied all that was
        // pending held the senders for close to a minute in the test build
        // (a quarter of a second in the release build). The bound is far
        // from both: on a machine busy with other work a thread that is
        // ready may still wait a good part of a second for its turn.
        constexpr std::chrono::milliseconds bound{2000};
        TestHost host({"--status", "Play"});
        Run run(host.endpoint());
        QVERIFY(connected(host, run));
        QVERIFY(run.waitFor(QStringLiteral("PLAY")));
        // The largest frame the length field allows, one long key, sent at
        // once and taken in by the worker 16 KiB a receive; the sync behind.
        QVERIFY(host.ok("control raw ffffff01" + QString(22, '0')).isEmpty());
        // 0xffffff - 6 = 16777209. The huge frame is 15 + 16777209 = 16777224 bytes and the sync
        // frame 15 + 12 = 27, which gives the 16777251 checked below.
        QVERIFY(host.ok("control pad 16777209 41").isEmpty());
        QVERIFY(host.ok("control frame " + syncReply).isEmpty());

        ControlWorker& worker = *run.worker;
        std::atomic<bool> streaming{true};
        std::chrono::steady_clock::duration longest{};
        QStringList sent;
        // Sends a cycle of five requests, one every millisecond, while the frame streams in. It
        // records the expected frame of each send and the longest time any single send took. Since
        // the host's status is Play, playPause sends "Pause=".
        std::thread senders([&] {
            for (uint64_t i = 0; streaming; ++i) {
                const auto before = std::chrono::steady_clock::now();
                switch (i % 5) {
                case 0: worker.playPause(); sent += requestHex("Pause="); break;
                case 1: worker.seekFront(); sent += requestHex("Seek=Front"); break;
                case 2: worker.seekRelative(60); sent += requestHex("Seek=+60"); break;
                case 3: worker.seekTo(i); sent += requestHex("Seek=" + QByteArray::number(i)); break;
                default: worker.requestTargetList(); sent += requestHex("Request=TargetList"); break;
                }
                // Measures only the call into the worker; the 1 ms sleep is left out.
                longest = std::max(longest, std::chrono::steady_clock::now() - before);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const QStringList flushed = host.ok("control flush");
        // A hang guard only: the test build parses and logs the frame's one
        // 16 MiB line, which on a machine busy with other work takes a while.
        const bool synced = run.waitFor(QStringLiteral("LAST_TIME|LST:  0:07"), 1, 120000);
        streaming = false;
        senders.join();
        // The host reports how many bytes the flush sent: both frames, 16777224 + 27 bytes.
        QCOMPARE(flushed, QStringList{QStringLiteral("16777251")});  // both frames
        QVERIFY(synced);
        // More than ten sends show that the senders actually ran while the frame was streaming,
        // not only before or after it.
        QVERIFY(sent.size() > 10);
        QVERIFY2(longest <= bound, qPrintable(QStringLiteral("a sender took %1 ms").arg(
                                       std::chrono::duration<double, std::milli>(longest).count())));
        // Every request reached the host whole, in the order it was sent.
        QCOMPARE(host.ok(QStringLiteral("control waitrequests %1").arg(1 + sent.size())),
                 QStringList{statusRequest} + sent);
        // The host has read no broken frame from any of the sends.
        QCOMPARE(host.ok("control faults"), QStringList{"0"});
    }
};

QTEST_GUILESS_MAIN(ControlWorkerTest)
#include "qtest_ControlWorker.moc"
