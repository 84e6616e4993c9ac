// The program's start and end: the dialog under the event loop closes with
// result 0 and leaves no thread behind; the real executable, started from
// another folder under an X server, finds its "setting.inf", shows the dialog
// and ends with status 0 on Escape and on its close button; and the start
// script of run.sh brings up the test host and the program together, which
// find each other, upload, and end together; started under the usual soft
// limit of 1,024 open files, the program uploads a folder of 2,000 files.
#include "DialogFont.h"
#include "PrivateNetwork.h"
#include "QuillonControllerGUI.h"
#include "TestFiles.h"
#include "UploadTestSupport.h"
#include "XServer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include <signal.h>
#include <unistd.h>

namespace {

int threadCount() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// The processes of a process group (a start script run under setsid).
QStringList processesOfGroup(qint64 group)
{
    QStringList found;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid pgrp ...: comm may hold blanks and brackets.
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (close > 0 && fields.size() > 2 && fields[2].toLongLong() == group)
            found << QString::fromLatin1(line.left(close + 1));
    }
    return found;
}

// The count of pixels in which two images of one size differ.
qint64 pixelDistance(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return std::numeric_limits<qint64>::max();
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            differing += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    return differing;
}

// A widget of the form alone at its place, as the dialog draws it.
template <typename Widget, typename Setup>
QImage drawnOnForm(const QRect& geometry, Setup setup)
{
    QWidget parent;
    parent.resize(550, 500);
    Widget widget(&parent);
    widget.setGeometry(geometry);
    setup(widget);
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The host list with one item of this text.
QImage hostListDrawn(const QString& text)
{
    return drawnOnForm<QComboBox>({100, 40, 351, 20}, [&](QComboBox& combo) { combo.addItem(text); });
}

// The unticked "close stop" box in this font.
QImage closeBoxDrawn(const QFont& font)
{
    return drawnOnForm<QCheckBox>({460, 250, 77, 22}, [&](QCheckBox& box) {
        box.setFont(font);
        box.setText(QStringLiteral("close stop"));
    });
}

// The start script of run.sh as a terminal runs a command: in a process
// group of its own, so Ctrl-C reaches the whole group and what is left of it
// can be found. `launcher` goes in front of it (prlimit, to run it under
// other limits). The whole group goes when the test ends, also when the
// script itself has already ended or been killed alone: a host or program
// it left behind would keep [::1]:19642 taken in this test's network for
// the next test.
class StartScript {
public:
    StartScript(QProcessEnvironment env, const QString& workingDirectory, QStringList launcher = {})
    {
        env.insert(QStringLiteral("QUILLON_CONTROLLER"), QStringLiteral(QUILLON_CONTROLLER));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(workingDirectory);
        process.setChildProcessModifier([] { ::setsid(); });
        launcher << QStringLiteral(QUILLON_SOURCE_DIR "/scripts/start-controller.sh");
        process.start(launcher.takeFirst(), launcher);
        if (process.waitForStarted())
            group = process.processId();
    }
    ~StartScript()
    {
        if (group != 0)
            ::kill(-static_cast<pid_t>(group), SIGKILL);
        if (process.state() != QProcess::NotRunning)
            finishes(process, 10000);
    }

    bool started() const { return group != 0; }

    // Everything the script and the program wrote to standard error so far.
    const QByteArray& log()
    {
        written += process.readAllStandardError();
        return written;
    }

    QProcess process;
    qint64 group = 0;

private:
    QByteArray written;
};

// The start script starts the program only once the test host listens (it
// has read the host's port line), so the program's one discovery at its
// start must list the host, which starts the control connection. Nothing
// is asked again: a host that listened and is not listed fails the test.
void listedAtStart(StartScript& run)
{
    QTRY_VERIFY2_WITH_TIMEOUT(run.log().contains("start: test host on "), run.log().right(3000).constData(), 30000);
    const qsizetype listening = run.log().indexOf("start: test host on ");
    QTRY_VERIFY2_WITH_TIMEOUT(run.log().indexOf("Run Connectin Thred", listening) > listening,
                              run.log().right(3000).constData(), 30000);
}

// Presses the source button ("folder" or "File", at 460,100) and types the
// path into the file dialog that opens, under its title.
bool chooseSource(const XServer& x, const QString& window, const QString& dialogTitle, const QString& path)
{
    if (!x.click(window, 500, 111))
        return false;
    const QString dialog = x.window(dialogTitle);
    return !dialog.isEmpty()
        && x.xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog, QStringLiteral("type"),
                  QStringLiteral("--delay"), QStringLiteral("5"), path})
        && x.xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog, QStringLiteral("key"),
                  QStringLiteral("Return")});
}

// The folders of a fresh account under the test's folder: configuration,
// home, and the music folder named.
bool freshAccount(const QDir& root, const QString& music)
{
    return root.mkpath(QStringLiteral("cfg")) && root.mkpath(QStringLiteral("home")) && root.mkpath(music);
}

// The texts of the log lines that begin with `head`, in their order.
QStringList linesAfter(const QByteArray& log, const QByteArray& head)
{
    QStringList found;
    for (const QByteArray& line : log.split('\n')) {
        if (line.startsWith(head))
            found << QString::fromUtf8(line.mid(head.size()));
    }
    return found;
}

}  // namespace

class ProgramTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;

    // The dialog as main runs it: shown, the event loop until it closes,
    // then destroyed. `act` runs once the loop is running.
    int runDialog(const std::function<void(QuillonControllerGUI&)>& act) {
        auto dlg = std::make_unique<QuillonControllerGUI>(tmp->filePath(QStringLiteral("s.inf")).toStdString());
        dlg->show();
        QTimer::singleShot(0, dlg.get(), [&] { act(*dlg); });
        const int result = QCoreApplication::exec();
        dlg.reset();
        return result;
    }

private slots:
    void initTestCase()
    {
        enterPrivateNetwork();
        // As main does, for the pictures drawn here to compare with the program's.
        QVERIFY(useDialogFont());
    }
    void init() {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
    }
    void cleanup() { tmp.reset(); }

    void closeButtonEndsTheLoop() {
        const int threads = threadCount();
        const int result = runDialog([](QuillonControllerGUI& dlg) {
            dlg.findChild<QPushButton*>("closeButton")->click();
        });
        QCOMPARE(result, 0);
        QTRY_COMPARE(threadCount(), threads);   // a thread leaves the task list just after wait()
        QCOMPARE(readBytes(tmp->filePath(QStringLiteral("s.inf"))), QByteArray("[global]\r\nCloseStop=disable\r\n\r\n"));
    }

    void escapeEndsTheLoop() {
        const int threads = threadCount();
        const int result = runDialog([](QuillonControllerGUI& dlg) { QTest::keyClick(&dlg, Qt::Key_Escape); });
        QCOMPARE(result, 0);
        QTRY_COMPARE(threadCount(), threads);   // a thread leaves the task list just after wait()
        QVERIFY(!QFileInfo::exists(tmp->filePath(QStringLiteral("s.inf"))));
    }

    // A worker thread of the dialog still running its event loop when the
    // dialog goes: the destructor must end it before the thread object is
    // destroyed (Qt aborts on a running QThread's destruction).
    void destructorEndsRunningThreads() {
        const int threads = threadCount();
        auto dlg = std::make_unique<QuillonControllerGUI>(std::string());
        auto* idle = new QThread(dlg.get());
        auto* busy = new QThread(dlg.get());
        // Like a worker's process(): runs on the thread before its event loop,
        // so the quit arrives while it still runs.
        std::atomic<bool> inProcess{false};
        QObject::connect(busy, &QThread::started, busy, [&] {
            inProcess = true;
            QThread::msleep(50);
        }, Qt::DirectConnection);
        idle->start();
        busy->start();
        QTRY_VERIFY(idle->isRunning() && inProcess);
        dlg.reset();
        QTRY_COMPARE(threadCount(), threads);   // a thread leaves the task list just after wait()
    }

    // The real executable, copied beside a "setting.inf" naming the folder
    // Studio, started from another folder with its own configuration folder.
    void realProcessUnderX_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("settingsAfter");
        QTest::newRow("Escape") << "escape" << QByteArray("Folder=disable\n");
        QTest::newRow("close button with close stop ticked")
            << "close" << QByteArray("[global]\r\nCloseStop=enable\r\nFolder=disable\r\n\r\n");
    }
    void realProcessUnderX() {
        QFETCH(QString, how);
        QFETCH(QByteArray, settingsAfter);
        XServer x;
        const QString why = x.start();
        if (!why.isEmpty())
            QFAIL(qPrintable(why));

        const QDir root(tmp->path());
        QVERIFY(root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("cfg/Studio")) &&
                root.mkpath(QStringLiteral("home")) && root.mkpath(QStringLiteral("elsewhere")));
        const QString exe = root.filePath(QStringLiteral("bin/QuillonController"));
        QVERIFY(QFile::copy(QStringLiteral(QUILLON_CONTROLLER), exe));
        writeBytes(root.filePath(QStringLiteral("bin/setting.inf")), "Name=Studio\n");
        const QString settings = root.filePath(QStringLiteral("cfg/Studio/quillonclientgui_setting.inf"));
        writeBytes(settings, "Folder=disable\n");

        const QProcessEnvironment env = x.environment(root);

        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(root.filePath(QStringLiteral("elsewhere")));
        program.start(exe, {});
        QVERIFY(program.waitForStarted());
        auto stopProgram = qScopeGuard([&] { if (program.state() != QProcess::NotRunning) finishes(program, 0); });

        const QString window = x.window(QStringLiteral("QuillonControllerGUI"));
        QVERIFY2(!window.isEmpty(), "the dialog's window did not appear");

        if (how == QLatin1String("escape")) {
            QVERIFY(x.xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window,
                           QStringLiteral("key"), QStringLiteral("Escape")}));
        } else {
            // Tick "close stop" (its box at 460,250, 77 x 22), then press "close" (460,40, 81 x 23).
            QVERIFY(x.click(window, 468, 261));
            QTest::qWait(200);
            QVERIFY(x.click(window, 500, 51));
        }
        QVERIFY2(finishes(program, 60000), "the program did not end");
        const QByteArray log = program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, log.constData());
        QVERIFY2(log.contains("Load setting : " + settings.toUtf8()), log.constData());
        QCOMPARE(readBytes(settings), settingsAfter);
        QCOMPARE(QDir(root.filePath(QStringLiteral("cfg/Studio"))).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("quillonclientgui_setting.inf")});
    }
    // The start script of run.sh as the user runs it, on a fresh account:
    // it makes the settings folder, starts the test host on ::1 and the
    // program, which finds the host and lists it as this machine's; a file
    // chosen through the file dialog reaches the host, which reports its
    // title back; the close button, or Ctrl-C, ends everything.
    void startScriptUnderX_data()
    {
        QTest::addColumn<bool>("ctrlC");
        QTest::newRow("close button") << false;
        QTest::newRow("Ctrl-C") << true;
    }
    void startScriptUnderX()
    {
        QFETCH(bool, ctrlC);
        XServer x;
        const QString why = x.start();
        if (!why.isEmpty())
            QFAIL(qPrintable(why));
        const QDir root(tmp->path());
        QVERIFY(freshAccount(root, QStringLiteral("music")));
        const QString song = root.filePath(QStringLiteral("music/Delta.wav"));
        QVERIFY(uploadtest::tool(QStringLiteral("sox"), {"-n", "-r", "44100", "-b", "16", "-c", "2", song, "synth", "2",
                                                         "sine", "440"}));

        StartScript run(x.environment(root), root.filePath(QStringLiteral("home")));
        QVERIFY(run.started());
        QProcess& script = run.process;
        const qint64 group = run.group;

        const QString window = x.window(QStringLiteral("QuillonControllerGUI"));
        QVERIFY2(!window.isEmpty(), "the dialog's window did not appear");
        QVERIFY(QFileInfo(root.filePath(QStringLiteral("cfg/Sorvane Quillon"))).isDir());

        QTest::qWait(1000);   // the first paint
        QImage shot = x.capture(window, root.filePath(QStringLiteral("shot.png")));
        QVERIFY(!shot.isNull());
        listedAtStart(run);
        if (QTest::currentTestFailed())
            return;
        // The program draws its texts in the font it chose, not in the
        // platform's; the pictures below are drawn in the same.
        const QImage closeBox = shot.copy(460, 250, 77, 22);
        const qint64 chosen = pixelDistance(closeBox, closeBoxDrawn(QApplication::font()));
        const qint64 platform = pixelDistance(closeBox, closeBoxDrawn(QFontDatabase::systemFont(QFontDatabase::GeneralFont)));
        QVERIFY2(chosen < platform, qPrintable(QStringLiteral("%1 pixels off (chosen font), %2 off the platform's")
                                                   .arg(chosen).arg(platform)));

        // The host list shows this machine's host: drawn as the one item
        // "... (current)", not as the bare name.
        const QImage hostList = shot.copy(100, 40, 351, 20);
        const qint64 current = pixelDistance(hostList, hostListDrawn(QStringLiteral("Quillon Test Host (current)")));
        const qint64 bare = pixelDistance(hostList, hostListDrawn(QStringLiteral("Quillon Test Host")));
        QVERIFY2(current < bare, qPrintable(QStringLiteral("%1 pixels off (current), %2 off the bare name")
                                                .arg(current).arg(bare)));

        // A file: untick "folder" (10,100), press "File" (460,100), type the
        // path into the file dialog.
        QVERIFY(x.click(window, 18, 111));
        QTest::qWait(200);
        QVERIFY2(chooseSource(x, window, QStringLiteral("Open"), song), "no file dialog");
        // The host tells its control connections the titles of an upload
        // once it has received all of it: Delta ends at 5 s of the stream.
        QTRY_VERIFY2_WITH_TIMEOUT(run.log().contains("1:5:Delta"), run.log().right(3000).constData(), 30000);
        // Then the dialog asks the host to play. The window is driven only
        // once it plays: under heavy load the dialog's thread can still be
        // busy right after the file dialog, and a click landing then was
        // seen to go unanswered.
        QTRY_VERIFY2_WITH_TIMEOUT(run.log().contains("HostStatus :  Play"), run.log().right(3000).constData(), 30000);

        if (ctrlC) {
            QVERIFY(::kill(-static_cast<pid_t>(group), SIGINT) == 0);
            QVERIFY2(finishes(script, 30000), "the start script did not end");
            QCOMPARE(script.exitCode(), 130);
        } else {
            QVERIFY(x.click(window, 500, 51));
            QVERIFY2(finishes(script, 30000), "the start script did not end");
            QCOMPARE(script.exitStatus(), QProcess::NormalExit);
            QVERIFY2(script.exitCode() == 0, run.log().right(3000).constData());
            const QByteArray saved =
                readBytes(root.filePath(QStringLiteral("cfg/Sorvane Quillon/quillonclientgui_setting.inf")));
            QVERIFY2(saved.contains("CloseStop=disable\r\n") && saved.contains("Folder=disable\r\n") &&
                         saved.contains("WorkDir=" + root.filePath(QStringLiteral("music/")).toUtf8() + "\r\n"),
                     saved.constData());
        }
        QTRY_COMPARE(processesOfGroup(group), QStringList{});
    }

    // The start script run from a shell whose soft limit of open files is
    // the usual 1,024 (hard 4,096): a folder of 2,000 short files chosen in
    // the folder dialog uploads to its end, in play order. Every file of an
    // upload stays open until it ends, so this takes the program's raise of
    // its soft limit.
    void thousandsOfFilesUnderTheUsualLimit()
    {
        XServer x;
        const QString why = x.start();
        if (!why.isEmpty())
            QFAIL(qPrintable(why));
        const QDir root(tmp->path());
        QVERIFY(freshAccount(root, QStringLiteral("music/many")));
        // Stems without leading digits are all track 0: name order.
        QStringList order;
        const QByteArray wav = uploadtest::silentWav(1764);  // 0.01 s
        for (int i = 0; i < 2000; ++i) {
            order << QStringLiteral("t%1").arg(i, 4, 10, QLatin1Char('0'));
            writeBytes(root.filePath(QStringLiteral("music/many/") + order.last() + QStringLiteral(".wav")), wav);
        }

        StartScript run(x.environment(root), root.filePath(QStringLiteral("home")),
                        {QStringLiteral("prlimit"), QStringLiteral("--nofile=1024:4096"), QStringLiteral("--")});
        QVERIFY(run.started());
        const QString window = x.window(QStringLiteral("QuillonControllerGUI"));
        QVERIFY2(!window.isEmpty(), "the dialog's window did not appear");
        listedAtStart(run);
        if (QTest::currentTestFailed())
            return;
        QTest::qWait(1000);   // the first paint
        QVERIFY2(chooseSource(x, window, QStringLiteral("Find Directory"), root.filePath(QStringLiteral("music/many"))),
                 "no folder dialog");

        // The upload's last message: its end, whichever it is.
        const auto last = [&run] {
            const QStringList messages = linesAfter(run.log(), "message upload :  ");
            return messages.isEmpty() ? QString() : messages.last();
        };
        const auto progress = [](const QString& text) {
            return text.isEmpty() || text == QLatin1String("\"Host Connect\"") || text.startsWith("\"upload ");
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!progress(last()) || run.process.state() == QProcess::NotRunning,
                                  run.log().right(3000).constData(), 120000);
        QVERIFY2(last() == QLatin1String("\"finish\""), run.log().right(3000).constData());
        QCOMPARE(linesAfter(run.log(), "Title: "), order);
        // The host reports the titles by their number in what it received
        // ("n:seconds:title", 0 the reset), the quit marker last. It sends
        // them once it has closed the upload, and the dialog asks it to play
        // once the upload has ended: on a busy machine the play state can
        // come first, with the titles still streaming in behind it.
        QTRY_VERIFY2_WITH_TIMEOUT(run.log().contains("HostStatus :  Play"), run.log().right(3000).constData(), 60000);
        const auto quitReported = [&run] {
            const QStringList tags = linesAfter(run.log(), "TAG  ");
            return !tags.isEmpty() && tags.last().endsWith(QLatin1String(":@@Sorvane-TAG-QUIT@@"));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(quitReported(), run.log().right(3000).constData(), 60000);
        std::map<int, QString> tags;
        for (const QString& tag : linesAfter(run.log(), "TAG  ")) {
            if (const int number = tag.section(QLatin1Char(':'), 0, 0).toInt(); number > 0)
                tags[number] = tag.section(QLatin1Char(':'), 2);
        }
        QStringList reported;
        for (const auto& [number, title] : tags)
            reported << title;
        QCOMPARE(reported, order + QStringList{QStringLiteral("@@Sorvane-TAG-QUIT@@")});

        QVERIFY(x.click(window, 500, 51));
        QVERIFY2(finishes(run.process, 30000), "the start script did not end");
        QCOMPARE(run.process.exitCode(), 0);
    }
};

QTEST_MAIN(ProgramTest)
#include "qtest_program.moc"
