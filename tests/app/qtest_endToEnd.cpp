// The whole road in one window, against the test host on ::1 in a network
// of the test's own: the dialog finds the host and its sink, uploads a
// folder and then a file chosen through the file dialog, connects the
// host's playback target and steers playback; every button's request
// reaches the host as the exact frame, and the window shows what the host
// answers. Then the roads that end early: a host that vanishes, answers
// wrongly or stops answering discovery, and input that cannot be uploaded.
#include "DialogProbe.h"
#include "HangGuard.h"
#include "HostSession.h"
#include "PrivateNetwork.h"
#include "QuillonControllerGUI.h"
#include "UploadTestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace uploadtest;

namespace {

const char kHostName[] = "Quillon Test Host";

QStringList demoHost(const QString& record, const QStringList& more = {})
{
    return joined({"--demo", "--discovery-port", "19642", "--name", kHostName},
                  hostSwitches(record, joined({"raw=1"}, more)));
}

QString demoTarget(const TestHost& host) { return QStringLiteral("::1,%1 1 Demo Speaker").arg(host.port); }
QByteArray connectLine(const TestHost& host) { return "Connect=::1," + QByteArray::number(host.port) + " 1"; }

// The audio of one uploaded file section as the host recorded it.
QByteArray receivedAudio(const QJsonObject& section)
{
    return section.contains("raw_path") ? readBytes(section["raw_path"].toString()) : QByteArray();
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    QString settings;
    // The folder's files in play order with their expected audio.
    struct Source {
        QString title;
        QByteArray audio;
    };
    QList<Source> album;
    Source single;

    // The test's host and the window on it, made by start() and gone after
    // every test; record is where the host writes what it receives.
    std::unique_ptr<QTemporaryDir> record;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuillonControllerGUI> dlg;
    std::unique_ptr<DialogProbe> probe;

    QString path(const QString& name) const { return tmp.filePath(name); }

    // The requests of the latest control connection, once there are n.
    static QStringList requests(TestHost& host, int n)
    {
        return host.ok(QStringLiteral("control waitrequests %1").arg(n));
    }

    // The upload connection has brought this many frames.
    static bool uploadReaches(TestHost& host, int frames)
    {
        return host.ok("upload wait").size() == 1 &&
               host.ok(QStringLiteral("upload waitframes %1").arg(frames)) == QStringList{QString::number(frames)};
    }

    // Compares what the host received of the latest upload with the files.
    static void checkUpload(TestHost& host, const QList<Source>& files)
    {
        const QJsonObject summary = hostSummary(host);
        QVERIFY2(!summary.isEmpty(), "no summary from the host");
        QCOMPARE(summary["faults"].toArray().size(), 0);
        QCOMPARE(summary["end"].toString(), QStringLiteral("client closed"));
        QJsonArray fileSections;
        for (const auto& section : summary["sections"].toArray())
            if (section.toObject()["kind"].toString() == QLatin1String("file"))
                fileSections.append(section);
        QCOMPARE(fileSections.size(), files.size());
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QJsonObject section = fileSections[i].toObject();
            QCOMPARE(section["title"].toString(), files[i].title);
            const QByteArray received = receivedAudio(section);
            QCOMPARE(received.size(), files[i].audio.size());
            QVERIFY2(received == files[i].audio, qPrintable("audio differs: " + files[i].title));
        }
    }

    // The upload just started ends with this text: the source choice,
    // locked at the start, comes back only with the worker's last message.
    static void uploadEnds(DialogProbe& probe, const QString& status)
    {
        QVERIFY(probe.sourceDisabled());
        QTRY_VERIFY_WITH_TIMEOUT(probe.sourceEnabled(), 30000);
        QCOMPARE(probe.status(), status);
    }

    // The dialog stands connected to the host's sink and lists its target;
    // session: the number of the host's control connection it uses.
    static void connectedTo(TestHost& host, DialogProbe& probe, int session = 0)
    {
        QCOMPARE(probe.hosts(), QStringList{QStringLiteral("%1 (current)").arg(kHostName)});
        QCOMPARE(probe.widget<QComboBox>("targetList")->currentIndex(), 0);
        servedBy(host, session);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(probe.targets(), QStringList{demoTarget(host)});
        QTRY_VERIFY(probe.playbackEnabled());
    }

    // Starts the host with these upload switches and a window on it, and
    // waits until the window stands connected; false, with the failure
    // reported, when it does not.
    bool start(const QStringList& uploadSwitches = {})
    {
        [&] {
            record = std::make_unique<QTemporaryDir>();
            QVERIFY(record->isValid());
            host = startedHearing(
                [&] { return std::make_unique<TestHost>(demoHost(record->path(), uploadSwitches)); }, "::1");
            QVERIFY(host);
            dlg = std::make_unique<QuillonControllerGUI>(settings.toStdString());
            probe = std::make_unique<DialogProbe>(*dlg);
            connectedTo(*host, *probe);
        }();
        return !QTest::currentTestFailed();
    }

private slots:
    void initTestCase()
    {
        enterPrivateNetwork();
        qInstallMessageHandler(dropQtDebugLines);
        QVERIFY(tmp.isValid());
        qputenv("XDG_CONFIG_HOME", path("qt").toUtf8());
        settings = path("settings.inf");
        QDir dir(tmp.path());
        QVERIFY(dir.mkpath("Album") && dir.mkpath("Single") && dir.mkpath("Empty") && dir.mkpath("Broken"));

        // One format for the folder (44.1 kHz, 16-bit, stereo) in three
        // containers, each a whole number of seconds long.
        QVERIFY(synth(path("Album/Alpha.wav"), 44100, 16, 2, "2"));
        QVERIFY(synth(path("beta-source.wav"), 44100, 16, 2, "3"));
        QVERIFY(tool("flac", {"-s", "-f", "--tag=TITLE=Beta Song", "-o", path("Album/Beta.flac"), path("beta-source.wav")}));
        QVERIFY(synth(path("Album/Gamma.aiff"), 44100, 16, 2, "1"));
        QVERIFY(writeBytes(path("Album/readme.txt"), QByteArray("not uploaded")));
        // "PCM 2/32" is ticked: every sample arrives widened to 32 bits.
        album = {{"Alpha", soxDecoding(path("Album/Alpha.wav"), true, 2)},
                 {"Beta Song", soxDecoding(path("beta-source.wav"), true, 2)},
                 {"Gamma", soxDecoding(path("Album/Gamma.aiff"), true, 2)}};
        for (const Source& s : album)
            QVERIFY(!s.audio.isEmpty());
        QVERIFY(synth(path("Single/Delta.wav"), 44100, 16, 1, "2"));
        single = {"Delta", soxDecoding(path("Single/Delta.wav"), true, 1)};
        QVERIFY(!single.audio.isEmpty());

        QVERIFY(writeBytes(path("Empty/notes.txt"), QByteArray("nothing to play")));
        QVERIFY(writeBytes(path("Broken/bad.wav"), QByteArray("RIFF this is no audio")));
    }

    void init() { QFile::remove(settings); }

    // The window goes before the host it talks to.
    void cleanup()
    {
        probe.reset();
        dlg.reset();
        host.reset();
        record.reset();
    }

    void wholeRoad()
    {
        QVERIFY(start());
        QCOMPARE(probe->pause(), QStringLiteral("disconnected off"));   // no target connected yet

        // A folder: three files, each shown as its title once the host
        // reports the stream; at the end the host is asked to play.
        QVERIFY(probe->choose(path("Album"), true));
        uploadEnds(*probe, QStringLiteral("upload : finish"));
        checkUpload(*host, album);
        QCOMPARE(requests(*host, 3).value(2), requestHex(connectLine(*host)));
        QTRY_COMPARE(probe->titles(), (QStringList{"Alpha 00:02", "Beta Song 00:03", "Gamma 00:01"}));
        QTRY_COMPARE(probe->pause(), QStringLiteral("playing on"));
        QTRY_COMPARE_WITH_TIMEOUT(probe->time(), QStringLiteral("LST:  0:01"), 5000);   // the host's clock runs

        // Then a single file, mono, widened to two channels.
        QVERIFY(probe->choose(path("Single/Delta.wav"), false));
        QCOMPARE(probe->titles(), QStringList{});   // an upload start empties the list
        uploadEnds(*probe, QStringLiteral("upload : finish"));
        checkUpload(*host, {single});
        QCOMPARE(requests(*host, 4).value(3), requestHex(connectLine(*host)));
        QTRY_COMPARE(probe->titles(), QStringList{"Delta 00:02"});
        QTRY_COMPARE(probe->pause(), QStringLiteral("playing on"));

        // Every control: the request the host reads, then what it answers.
        // The stream: 3 s lead-in, Delta up to 5 s, the quit marker at 5 s,
        // 3 s of silence: 8 s in all, and the clock holds once paused.
        struct Step {
            const char* button;
            int titleRow;          // -1: leave the title list's current row
            QByteArray request;    // empty: nothing may go out
            const char* pause;     // the pause button afterwards
            const char* time;      // the time label afterwards, nullptr: not checked
            bool listsTargets;     // the host's answer refills the playback targets
        };
        const Step steps[] = {
            {"pauseButton", -1, "Pause=", "pause on", nullptr, false},
            {"frontButton", -1, "Seek=Front", "pause on", "LST:  0:00", false},
            {"seekPlusButton", -1, "Seek=+60", "pause on", "LST:  0:08", false},
            {"seekMinusButton", -1, "Seek=-60", "pause on", "LST:  0:00", false},
            {"seekButton", -1, "", "pause on", "LST:  0:00", false},   // no title row chosen
            {"seekButton", 0, "Seek=3", "pause on", "LST:  0:03", false},
            {"quitButton", -1, "Seek=5", "pause on", "LST:  0:05", false},   // the host's quit marker
            {"pauseButton", -1, "Play=", "playing on", nullptr, false},
            {"connectButton", -1, "Request=TargetList", "playing on", nullptr, true},
            {"playButton", -1, connectLine(*host), "playing on", nullptr, false},
        };
        int sent = 4;
        for (const Step& step : steps) {
            if (step.titleRow >= 0)
                probe->widget<QListWidget>("titlelistWidget")->setCurrentRow(step.titleRow);
            probe->click(step.button);
            if (!step.request.isEmpty()) {
                const QStringList got = requests(*host, ++sent);
                QVERIFY2(got.size() == sent, step.button);
                QCOMPARE(got.last(), requestHex(step.request));
            }
            QTRY_COMPARE(probe->pause(), QString::fromLatin1(step.pause));
            if (step.time)
                QTRY_COMPARE(probe->time(), QString::fromLatin1(step.time));
            if (step.listsTargets)
                QTRY_COMPARE(probe->targets(), QStringList{demoTarget(*host)});
        }

        // Close with "close stop": the stop goes to the quit marker, the
        // connection ends, the choice is saved.
        probe->click("closeBox");
        probe->click("closeButton");
        QVERIFY(!dlg->isVisible());
        dlg.reset();
        const QStringList all = requests(*host, sent + 1);
        QCOMPARE(all.size(), sent + 1);
        QCOMPARE(all.last(), requestHex("Seek=5"));
        QVERIFY(host->ok("control waitclosed").isEmpty());
        QVERIFY(readBytes(settings).contains("CloseStop=enable\r\n"));
        QVERIFY(readBytes(settings).contains("WorkDir=" + path("Single/").toUtf8() + "\r\n"));
    }

    // The seek button goes to the start of the title row the user has
    // selected. A row clicked and ctrl-clicked off again, or a list that has
    // only taken the focus, still has a current row, but no row is chosen:
    // nothing goes out.
    void seekTakesTheSelectedRow_data()
    {
        QTest::addColumn<QStringList>("choice");   // "click ROW", "ctrl ROW" (ctrl-click) or "focus"
        QTest::addColumn<QByteArray>("request");   // empty: nothing may go out
        QTest::newRow("a clicked row") << QStringList{"click 0"} << QByteArray("Seek=3");
        QTest::newRow("the last row") << QStringList{"click 1"} << QByteArray("Seek=63");
        QTest::newRow("another row clicked after the first") << QStringList{"click 0", "click 1"}
                                                             << QByteArray("Seek=63");
        QTest::newRow("a row clicked off again") << QStringList{"click 1", "ctrl 1"} << QByteArray();
        QTest::newRow("the list focused, no row clicked") << QStringList{"focus"} << QByteArray();
    }

    void seekTakesTheSelectedRow()
    {
        QFETCH(QStringList, choice);
        QFETCH(QByteArray, request);
        QVERIFY(start());
        // A paused host with two titles, from 3 to 63 s and from 63 to 123 s.
        QVERIFY(host->ok("control reply Status=Pause\\r\\nTag=0:0:\\r\\nTag=1:63:One\\r\\nTag=2:123:Two\\r\\n")
                    .isEmpty());
        QTRY_COMPARE(probe->titles(), (QStringList{"One 01:00", "Two 01:00"}));
        QTRY_COMPARE(probe->pause(), QStringLiteral("pause on"));
        dlg->show();
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));

        auto* list = probe->widget<QListWidget>("titlelistWidget");
        for (const QString& step : choice) {
            if (step == QLatin1String("focus")) {
                list->setFocus(Qt::TabFocusReason);
                continue;
            }
            const QListWidgetItem* item = list->item(step.section(' ', 1).toInt());
            QVERIFY(item);
            const Qt::KeyboardModifiers keys = step.startsWith("ctrl") ? Qt::ControlModifier : Qt::NoModifier;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, keys, list->visualItemRect(item).center());
        }
        if (request.isEmpty())
            QVERIFY2(list->currentRow() >= 0 && list->selectedItems().isEmpty(), "a current row and no selection");

        const int before = requests(*host, 2).size();
        probe->click("seekButton");
        // The front button always sends, so whatever the host reads before
        // its request is all the seek button sent.
        probe->click("frontButton");
        QStringList expected{requestHex("Seek=Front")};
        if (!request.isEmpty())
            expected.prepend(requestHex(request));
        QCOMPARE(requests(*host, before + int(expected.size())).mid(before), expected);
    }

    // A Host press that no host answers empties the host list only: the
    // control connection and the playback targets stay, and a later press
    // that finds the host again starts a fresh connection.
    void hostButtonWithNoAnswer()
    {
        QVERIFY(start());

        QVERIFY(host->ok("discovery on discover=silent").isEmpty());
        probe->click("findButton");
        QCOMPARE(probe->hosts(), QStringList{});
        QCOMPARE(probe->targets(), QStringList{demoTarget(*host)});
        QCOMPARE(host->command("control waitclosed 0.5"), QStringLiteral("ERR timeout"));
        QCOMPARE(host->ok("accepted"), QStringList{"1"});

        QVERIFY(host->ok("discovery off").isEmpty());
        probe->click("findButton");
        connectedTo(*host, *probe, 1);
    }

    // The host goes away in the middle; the window says so, hands the
    // source choice back and finds a host that has come back.
    void hostVanishes_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("during an upload") << "upload";
        QTest::newRow("during playback") << "playback";
    }

    void hostVanishes()
    {
        QFETCH(QString, when);
        QVERIFY(start({"late=5:30"}));
        if (when == QLatin1String("upload")) {
            QVERIFY(probe->choose(path("Album"), true));
            QVERIFY(uploadReaches(*host, 6));
            vanish(*host);
            // Both connections break at once; the last word on the label is
            // either worker's.
            QTRY_VERIFY_WITH_TIMEOUT(probe->sourceEnabled() && probe->playbackDisabled(), 10000);
            QVERIFY2(probe->status() == QLatin1String("upload : rev_check Error") ||
                         probe->status() == QLatin1String("control : Socket Error"),
                     qPrintable(probe->status()));
        } else {
            QVERIFY(host->ok("upload reset").isEmpty());
            host->ok("upload set record=" + record->path());
            QVERIFY(probe->choose(path("Single/Delta.wav"), false));
            uploadEnds(*probe, QStringLiteral("upload : finish"));
            QTRY_COMPARE(probe->pause(), QStringLiteral("playing on"));
            vanish(*host);
            QTRY_COMPARE_WITH_TIMEOUT(probe->status(), QStringLiteral("control : Socket Error"), 10000);
            QVERIFY(probe->playbackDisabled());
            QCOMPARE(probe->pause(), QStringLiteral("disconnected off"));
        }
        // No worker is left: the controls send nothing and harm nothing.
        for (const char* button : {"pauseButton", "frontButton", "quitButton", "seekPlusButton", "seekButton",
                                   "connectButton", "playButton"})
            probe->click(button);
        host.reset();

        host = startedHearing([&] { return std::make_unique<TestHost>(demoHost(record->path())); }, "::1");
        QVERIFY(host);
        probe->click("findButton");
        connectedTo(*host, *probe);
        QVERIFY(probe->sourceEnabled());
    }

    // A host that answers wrongly or hangs up on one connection: the
    // window shows that worker's text, the other connection goes on.
    void hostMisbehaves_data()
    {
        QTest::addColumn<QStringList>("uploadSwitches");
        QTest::addColumn<QString>("command");     // sent once the upload runs
        QTest::addColumn<QString>("status");
        QTest::newRow("upload connection closed") << QStringList{"late=5:30"} << "upload close"
                                                   << "upload : rev_check Error";
        QTest::newRow("acknowledgement with a wrong number") << QStringList{"wrong=5"} << QString()
                                                             << "upload : rev_check Error";
        QTest::newRow("control connection closed") << QStringList{"late=5:30"} << "control close"
                                                   << "control : Socket Error";
    }

    void hostMisbehaves()
    {
        QFETCH(QStringList, uploadSwitches);
        QFETCH(QString, command);
        QFETCH(QString, status);
        QVERIFY(start(uploadSwitches));
        QVERIFY(probe->choose(path("Album"), true));
        if (!command.isEmpty()) {
            QVERIFY(uploadReaches(*host, 6));
            QVERIFY(host->ok(command).isEmpty());
        }
        QTRY_COMPARE_WITH_TIMEOUT(probe->status(), status, 15000);
        if (status.startsWith("upload")) {
            QVERIFY(probe->sourceEnabled());
            QVERIFY(probe->playbackEnabled());   // the control connection is untouched
            QCOMPARE(host->command("control waitclosed 0.2"), QStringLiteral("ERR timeout"));
        } else {
            QVERIFY(probe->playbackDisabled());
            QVERIFY(probe->sourceDisabled());   // the upload goes on alone
            QVERIFY(host->ok("upload close").isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(probe->sourceEnabled(), 15000);
        }
    }

    // Closing the window while an upload waits on a host that keeps talking
    // but never acknowledges: the upload is cut short, nothing waits for it.
    void closeDuringUpload()
    {
        QVERIFY(start({"noack=5", "chatter=0.3"}));
        QVERIFY(probe->choose(path("Album"), true));
        QVERIFY(uploadReaches(*host, 6));
        // Left alone, this upload would wait as long as the host chatters.
        HangGuard guard(host->processId());
        dlg.reset();
        QVERIFY2(!guard.end(), "the window waited for the upload");
        QVERIFY(host->ok("upload waitend").size() == 1);
    }

    // Garbage on the control connection is dropped; the connection lives.
    void garbageOnTheControlConnection()
    {
        QVERIFY(start());
        // A frame of an unknown type, a text frame too short for its head,
        // then a good reply.
        QVERIFY(host->ok("control raw 0000000907000000000000000000000000").isEmpty());
        QVERIFY(host->command("control flush whole").startsWith("OK"));
        QVERIFY(host->ok("control raw 00000003010000000000ffffff").isEmpty());
        QVERIFY(host->command("control flush whole").startsWith("OK"));
        for (int attempt = 0; attempt < 50 && probe->time() != QLatin1String("LST:  1:15"); ++attempt) {
            QVERIFY(host->ok("control reply LastTime=75\\r\\n").isEmpty());
            QTest::qWait(100);
        }
        QCOMPARE(probe->time(), QStringLiteral("LST:  1:15"));
        QVERIFY(probe->playbackEnabled());
        QCOMPARE(host->command("control waitclosed 0.2"), QStringLiteral("ERR timeout"));
    }

    // What cannot be uploaded ends in the worker's text; the settings of
    // the start are written and nothing else in the file is lost.
    void badInput_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("status");
        QTest::newRow("a file that does not open") << "Broken/bad.wav" << false << "upload : wav read error";
        QTest::newRow("a folder with nothing to upload") << "Empty" << true << "upload : wavfiles Empty";
        QTest::newRow("a path that does not exist") << "Album/gone.wav" << false << "upload : wav read error";
    }

    void badInput()
    {
        QFETCH(QString, chosen);
        QFETCH(bool, folder);
        QFETCH(QString, status);
        QVERIFY(writeBytes(settings, QByteArray("CloseStop=enable\r\n[mine]\r\nkeep=1\r\n")));
        QVERIFY(start());
        QVERIFY(probe->choose(path(chosen), folder));
        uploadEnds(*probe, status);
        QVERIFY(probe->playbackEnabled());
        const QByteArray saved = readBytes(settings);
        QVERIFY2(saved.contains("CloseStop=enable\r\n") && saved.contains("[mine]\r\nkeep=1\r\n") &&
                     saved.contains("Loop=disable\r\n"),
                 saved.constData());
        // The dialog is still there for the next try.
        QVERIFY(probe->choose(path("Single/Delta.wav"), false));
        uploadEnds(*probe, QStringLiteral("upload : finish"));
    }
};

QTEST_MAIN(EndToEndTest)
#include "qtest_endToEnd.moc"
