// The program's start and end: the dialog under the event loop closes with
// result 0 and leaves no thread behind; the real executable, started from
// another folder under an X server, finds its "setting.inf", shows the dialog
// and ends with status 0 on Escape and on its close button.
#include "QuillonControllerGUI.h"
#include "PrivateNetwork.h"
#include "TestFiles.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

namespace {

int threadCount() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// Waits for a helper process; kills it when it hangs.
bool finishes(QProcess& p, int ms) {
    if (p.waitForFinished(ms))
        return true;
    p.kill();
    p.waitForFinished();
    return false;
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
    void initTestCase() { enterPrivateNetwork(); }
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
        const QString xvfbPath = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xvfbPath.isEmpty() || xdotool.isEmpty())
            QSKIP("needs Xvfb and xdotool");

        QProcess xvfb;
        xvfb.start(xvfbPath, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                              QStringLiteral("0"), QStringLiteral("640x560x24"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp")});
        QVERIFY(xvfb.waitForStarted());
        auto stopXvfb = qScopeGuard([&] {
            xvfb.terminate();   // lets it remove its lock file and socket
            finishes(xvfb, 10000);
        });
        while (!xvfb.canReadLine())
            QVERIFY2(xvfb.waitForReadyRead(30000), "Xvfb gave no display number");
        const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.readLine().trimmed());

        const QDir root(tmp->path());
        QVERIFY(root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("cfg/Studio")) &&
                root.mkpath(QStringLiteral("home")) && root.mkpath(QStringLiteral("elsewhere")));
        const QString exe = root.filePath(QStringLiteral("bin/QuillonController"));
        QVERIFY(QFile::copy(QStringLiteral(QUILLON_CONTROLLER), exe));
        writeBytes(root.filePath(QStringLiteral("bin/setting.inf")), "Name=Studio\n");
        const QString settings = root.filePath(QStringLiteral("cfg/Studio/quillonclientgui_setting.inf"));
        writeBytes(settings, "Folder=disable\n");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("cfg")));
        env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));

        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(root.filePath(QStringLiteral("elsewhere")));
        program.start(exe, {});
        QVERIFY(program.waitForStarted());
        auto stopProgram = qScopeGuard([&] { if (program.state() != QProcess::NotRunning) finishes(program, 0); });

        auto xdo = [&](const QStringList& args) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(xdotool, args);
            const bool done = finishes(p, 60000);
            return done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
                       ? QString::fromLatin1(p.readAllStandardOutput().trimmed())
                       : QString();
        };
        const QString window = xdo({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                    QStringLiteral("--name"), QStringLiteral("^QuillonControllerGUI$")})
                                   .section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(!window.isEmpty(), "the dialog's window did not appear");

        if (how == QLatin1String("escape")) {
            xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window, QStringLiteral("key"),
                 QStringLiteral("Escape")});
        } else {
            // Tick "close stop" (its box at 460,250, 77 x 22), then press "close" (460,40, 81 x 23).
            xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("468"),
                 QStringLiteral("261"), QStringLiteral("click"), QStringLiteral("1"), QStringLiteral("sleep"),
                 QStringLiteral("0.2"), QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                 QStringLiteral("500"), QStringLiteral("51"), QStringLiteral("click"), QStringLiteral("1")});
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
};

QTEST_MAIN(ProgramTest)
#include "qtest_program.moc"
