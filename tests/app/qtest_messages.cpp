// The dialog's message slot for both workers, driven directly: the title
// list and its durations, the status and time labels, the playback controls
// and the source choice; messages of a control worker that is no longer the
// current one change nothing.
#include "ControlWorker.h"
#include "DialogProbe.h"
#include "DropDebugLines.h"
#include "MessageKinds.h"
#include "PrivateNetwork.h"
#include "QuillonControllerGUI.h"

#include <QMap>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// The playback controls but the seek button, which the table shows on its
// own.
const char* const kPlaybackGroup[] = {"connectButton",  "targetSinkList", "playButton",     "frontButton",
                                      "quitButton",     "seekPlusButton", "seekMinusButton"};

}  // namespace

// Every row gets a fresh dialog, probe and stranger from init, so no title, label or enabled state
// carries over from one row to the next.
class MessagesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QuillonControllerGUI> dlg;
    // Holds a reference to *dlg, so cleanup resets it before the dialog it probes.
    std::unique_ptr<DialogProbe> probe;
    // A control worker the dialog never started: whatever it sends comes from
    // a worker that is not the current one.
    std::unique_ptr<ControlWorker> stranger;

    // Counts the enabled widgets among the names: "off" when none is, "on" when all are, "mixed"
    // otherwise. For example, 3 of the 7 playback controls enabled gives "mixed". With a count of
    // 0 the first test already answers "off".
    QString onOff(const char* const* names, size_t count)
    {
        int on = 0;
        for (size_t i = 0; i < count; ++i)
            on += probe->widget<QWidget>(names[i])->isEnabled() ? 1 : 0;
        return on == 0 ? "off" : on == int(count) ? "on" : "mixed";
    }

    // What the window shows, key by key.
    QMap<QString, QString> shown()
    {
        // Builds a snapshot of every key, but table compares only the keys a row lists, so a row
        // pins just what it names.
        return {
            {"status", probe->status()},
            {"time", probe->time()},
            {"pause", probe->pause()},
            {"group", onOff(kPlaybackGroup, std::size(kPlaybackGroup))},
            {"seek", probe->widget<QPushButton>("seekButton")->isEnabled() ? "on" : "off"},
            {"source", onOff(DialogProbe::kSource, std::size(DialogProbe::kSource))},
            {"titles", probe->titles().join(" | ")},
            {"targets", probe->targets().join(" | ")},
        };
    }

    // "who|KIND|value|text": who is u (upload), c (control), s (control, from
    // a worker that is not current) or x (an unknown worker id).
    void send(const QString& line)
    {
        // The text is the fourth field, so a message text cannot hold '|' without making more than
        // four fields and failing the count check.
        const QStringList f = line.split('|');
        QCOMPARE(f.size(), 4);
        const WORKER_MSG kind = kindOf(f[1]);
        // A value that is not a number reads as 0, which every row but the TAG rows uses.
        const uint64_t value = f[2].toULongLong();
        // The stranger's signal reaches the dialog's slot through the connection made in init, so
        // the dialog sees it sent by a worker that is not its current one.
        if (f[0] == "s") {
            emit stranger->message(WORKER_CONTROL, kind, f[3], value);
            return;
        }
        // Any first field other than u, c or s becomes the id 7, which the x rows use as an
        // unknown worker.
        const WORKER_ID id = f[0] == "u" ? WORKER_UPLOAD : f[0] == "c" ? WORKER_CONTROL : static_cast<WORKER_ID>(7);
        // A failure here ends only send; table checks currentTestFailed after each call.
        QVERIFY(probe->deliver(id, kind, f[3], value));
    }

private slots:
    void initTestCase()
    {
        enterPrivateNetwork();
        qInstallMessageHandler(dropQtDebugLines);
    }

    void init()
    {
        // An empty settings path for every row.
        dlg = std::make_unique<QuillonControllerGUI>(std::string());
        probe = std::make_unique<DialogProbe>(*dlg);
        stranger = std::make_unique<ControlWorker>(KALDO::Endpoint{}, true);
        // The string form of connect is checked only at run time and returns false on a signature
        // mismatch, which this QVERIFY turns into a failure.
        QVERIFY(QObject::connect(stranger.get(), SIGNAL(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)),
                                 dlg.get(), SLOT(message(WORKER_ID,WORKER_MSG,const QString&,uint64_t))));
    }

    void cleanup()
    {
        // Reverse order of creation: the stranger's connection and the probe's reference both
        // point into the dialog.
        stranger.reset();
        probe.reset();
        dlg.reset();
    }

    void table_data()
    {
        QTest::addColumn<bool>("uploadRunning");   // the source choice starts disabled
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("expected"); // "key=value" of what the window shows

        auto row = [](const char* name, bool upload, QStringList messages, QStringList expected) {
            QTest::newRow(name) << upload << messages << expected;
        };
        // The reset makes the titles after it start again from the lead-in; row 328 shows that
        // titles before any reset are measured the same way.
        const QString reset = "c|TAG_RESET|0|reset";

        // Measured from a lead-in of 3 seconds: 183 - 3 = 180 s is 03:00, then 243 - 183 = 60 s is
        // 01:00.
        row("titles are measured from the lead-in and from each other", false,
            {reset, "c|TAG|183|First", "c|TAG|243|Second"}, {"titles=First 03:00 | Second 01:00"});
        row("the quit marker lists no row", false, {reset, "c|TAG|500|@@Sorvane-TAG-QUIT@@"}, {"titles="});
        row("the loop marker changes nothing", false, {reset, "c|TAG|183|First", "c|TAG|200|@@Sorvane-TAG-LOOP@@"},
            {"titles=First 03:00"});
        // "@@Sorvane-" with anything after it is dropped, while the 9 bytes "@@Sorvane" alone
        // (next row) are a title: this pins where the marker test cuts off.
        row("any text behind the marker prefix is no title", false, {reset, "c|TAG|9|@@Sorvane-X"}, {"titles="});
        row("nine bytes of the prefix are a title", false, {reset, "c|TAG|63|@@Sorvane"}, {"titles=@@Sorvane 01:00"});
        row("a title at the lead-in lasts 00:00", false, {reset, "c|TAG|3|Intro"}, {"titles=Intro 00:00"});
        // 100 - 183 wraps in 64 bits to 2^64 - 83 = 18446744073709551533 s, which is
        // 307445734561825858 minutes and 53 seconds.
        row("a title ending before the one before wraps", false, {reset, "c|TAG|183|a", "c|TAG|100|b"},
            {"titles=a 03:00 | b 307445734561825858:53"});
        // 6003 - 3 = 6000 s, so the minutes are printed past two digits.
        row("100 minutes and more print in full", false, {reset, "c|TAG|6003|Long"}, {"titles=Long 100:00"});
        row("a title before any reset is measured from the lead-in", false, {"c|TAG|63|Early", "c|TAG|123|Next"},
            {"titles=Early 01:00 | Next 01:00"});
        row("a reset starts the list again", false, {reset, "c|TAG|63|a", reset, "c|TAG|123|b"}, {"titles=b 02:00"});
        row("titles keep their UTF-8 text", false, {reset, QString::fromUtf8("c|TAG|65|Caf\xc3\xa9 \xe2\x99\xab")},
            {QString::fromUtf8("titles=Caf\xc3\xa9 \xe2\x99\xab 01:02")});

        row("ready enables the group and seek, not pause", false, {"c|READY|0|"},
            {"group=on", "seek=on", "pause=disconnected off", "status=Status"});
        row("play", false, {"c|READY|0|", "c|PLAY|0|"}, {"pause=playing on"});
        row("pause", false, {"c|PAUSE|0|"}, {"pause=pause on", "group=off"});
        row("disconnect after play", false, {"c|PLAY|0|", "c|DISCONNECT|0|"}, {"pause=disconnected off"});
        row("a control error shows and disables everything", false,
            {"c|READY|0|", "c|PLAY|0|", "c|ERROR|0|Socket Error"},
            {"status=control : Socket Error", "group=off", "seek=off", "pause=disconnected off", "source=on"});
        // "Status" is the label's text as built; an empty error text leaves it untouched.
        row("a control error without text keeps the status", false, {"c|READY|0|", "c|ERROR|0|"},
            {"status=Status", "group=off"});
        row("a control finish shows nothing and disables everything", false,
            {"c|INFO|0|Host Connect", "c|READY|0|", "c|PAUSE|0|", "c|FINISH|0|finish"},
            {"status=control : Host Connect", "group=off", "seek=off", "pause=disconnected off"});
        row("control info with text", false, {"c|INFO|0|Host Connect"}, {"status=control : Host Connect"});
        row("control info without text", false, {"c|INFO|0|"}, {"status=Status"});
        row("an unknown control code shows its text", false, {"c|BOGUS|0|odd"}, {"status=control : odd", "group=off"});
        row("the time label", false, {"c|LAST_TIME|0|LST:  1:01"}, {"time=LST:  1:01"});
        row("targets are listed in order", false, {"c|TARGET|0|fe80::1,19642 7 Living", "c|TARGET|0|::1,80 2 Desk"},
            {"targets=fe80::1,19642 7 Living | ::1,80 2 Desk"});

        // These rows start with the source choice disabled, as an upload leaves it, so "source=on"
        // in row 358 proves the error re-enabled it.
        row("upload info without text", true, {"u|INFO|0|"}, {"status=upload : ", "source=off"});
        row("upload progress keeps the source choice off", true, {"u|INFO|0|Host Connect", "u|INFO|0|upload 1/2"},
            {"status=upload : upload 1/2", "source=off"});
        row("upload ready keeps the source choice off", true, {"u|READY|0|"}, {"status=upload : ", "source=off"});
        row("an upload error gives the source choice back", true, {"u|INFO|0|Host Connect", "u|ERROR|0|rev_check Error"},
            {"status=upload : rev_check Error", "source=on", "group=off"});
        // deliver still succeeds for the unknown id; the row checks that nothing on the window
        // changed.
        row("an unknown worker is ignored", true, {"x|ERROR|0|boom", "x|TARGET|0|t"},
            {"status=Status", "source=off", "targets="});

        row("targets of a worker that is not current are not listed", false,
            {"c|TARGET|0|::1,80 1 Mine", "s|TARGET|0|::1,81 1 Old"}, {"targets=::1,80 1 Mine"});
        row("titles of a worker that is not current are not listed", false,
            {reset, "c|TAG|63|Mine", "s|TAG_RESET|0|reset", "s|TAG|183|Old"}, {"titles=Mine 01:00"});
        // Without the check on the sender, this DISCONNECT would set the pause button back to
        // "disconnected".
        row("a late start of a worker that is not current leaves the play state", false,
            {"c|READY|0|", "c|PLAY|0|", "s|DISCONNECT|0|start"}, {"pause=playing on", "group=on"});
        row("the ready of a worker that is not current enables nothing", false, {"s|READY|0|"},
            {"group=off", "seek=off"});
        row("the end of a worker that is not current ends nothing", false,
            {"c|INFO|0|Host Connect", "c|READY|0|", "c|PAUSE|0|", "s|ERROR|0|Host Connect Error"},
            {"status=control : Host Connect", "group=on", "seek=on", "pause=pause on"});
        row("the play state and time of a worker that is not current do not show", false,
            {"s|PLAY|0|", "s|LAST_TIME|0|LST:  9:59"}, {"pause=disconnected off", "time=Time"});
    }

    void table()
    {
        QFETCH(bool, uploadRunning);
        QFETCH(QStringList, messages);
        QFETCH(QStringList, expected);
        // Sets up the state an upload in progress leaves before any message arrives.
        if (uploadRunning)
            for (const char* name : DialogProbe::kSource)
                probe->widget<QWidget>(name)->setEnabled(false);
        for (const QString& line : messages) {
            send(line);
            // A failed check inside send returns only from send, so the row stops here instead of
            // sending more messages.
            if (QTest::currentTestFailed())
                return;
        }
        // Taken once, after the last message, so the expectations describe the final window.
        const QMap<QString, QString> now = shown();
        for (const QString& item : expected) {
            // The key ends at the first '='; the value is everything after it, so a value may
            // itself hold '='.
            const QString key = item.section('=', 0, 0);
            // Checked first because QMap's operator[] would otherwise insert an empty value for a
            // misspelt key and compare against that.
            QVERIFY2(now.contains(key), qPrintable(key));
            QCOMPARE(now[key], item.section('=', 1));
        }
    }

    // The end of an upload with no control worker: a fresh control thread
    // for the selection instead of a connect request. With no host selected
    // it connects to the unspecified address and fails at once.
    void uploadFinishWithoutWorkerRestartsControl_data()
    {
        QTest::addColumn<bool>("withTargets");
        QTest::newRow("no playback targets") << false;
        QTest::newRow("playback targets but no worker") << true;
    }

    void uploadFinishWithoutWorkerRestartsControl()
    {
        QFETCH(bool, withTargets);
        for (const char* name : DialogProbe::kSource)
            probe->widget<QWidget>(name)->setEnabled(false);
        // A listed target checks that the new control thread starts with an empty target list.
        if (withTargets)
            send("c|TARGET|0|::1,80 1 Room");
        // Makes the group enabled before the upload ends, so the "off" at the end shows the failed
        // connect disabled it again.
        send("c|READY|0|");
        send("u|FINISH|0|finish");
        QCOMPARE(shown()["source"], QStringLiteral("on"));
        QCOMPARE(shown()["targets"], QString());   // a new control thread starts with an empty list
        // Polled, because the new control thread fails on its own thread after the slot has
        // returned.
        QTRY_COMPARE(shown()["status"], QStringLiteral("control : Host Connect Error"));
        QCOMPARE(shown()["group"], QStringLiteral("off"));
    }
};

QTEST_MAIN(MessagesTest)
#include "qtest_messages.moc"
