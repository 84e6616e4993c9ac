// The source choice and the start of an upload from the dialog: the file
// dialog's mode, cancelling, the shown path, the source choice locked until
// the upload ends, the title list cleared and the settings written at the
// start. No host is selected here, so every upload ends in an error of its
// own; uploads that reach a host are in the end-to-end test.
#include "DialogProbe.h"
#include "FileDialogAnswer.h"
#include "PrivateNetwork.h"
#include "QuillonControllerGUI.h"
#include "UploadTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

const char kSettings[] = "quillonclientgui_setting.inf";

}  // namespace

class UploadStartTest : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    QString startDir;
    std::unique_ptr<QuillonControllerGUI> dlg;
    std::unique_ptr<DialogProbe> probe;

    QString settingsFile() const { return tmp.filePath(kSettings); }

    // The dialog on the test's settings file, and the probe on it.
    void open()
    {
        dlg = std::make_unique<QuillonControllerGUI>(settingsFile().toStdString());
        probe = std::make_unique<DialogProbe>(*dlg);
    }

    void fillLists()
    {
        QVERIFY(probe->deliver(WORKER_CONTROL, MSG_TARGET, "::1,80 1 Room", 0));
        QVERIFY(probe->deliver(WORKER_CONTROL, MSG_TAG_RESET, "reset", 0));
        QVERIFY(probe->deliver(WORKER_CONTROL, MSG_TAG, "Old title", 63));
    }

private slots:
    void initTestCase()
    {
        enterPrivateNetwork();
        qInstallMessageHandler(dropQtDebugLines);
        QVERIFY(tmp.isValid());
        // The file dialog keeps its history in Qt's own settings file there.
        qputenv("XDG_CONFIG_HOME", tmp.filePath("qt").toUtf8());
        startDir = QDir::currentPath();
        QVERIFY(QDir(tmp.path()).mkpath("Album") && QDir(tmp.path()).mkpath("AC\\DC"));
        QVERIFY(uploadtest::synth(tmp.filePath("Album/01.wav"), 44100, 16, 2, "1"));
        QVERIFY(uploadtest::synth(tmp.filePath("AC\\DC/01.wav"), 44100, 16, 2, "1"));
        QVERIFY(uploadtest::writeBytes(tmp.filePath("notes.wav"), QByteArray("not audio at all, only text")));
    }

    void init()
    {
        QFile::remove(settingsFile());
    }

    void cleanup()
    {
        probe.reset();
        dlg.reset();
        QDir::setCurrent(startDir);
    }

    void cancelChangesNothing_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("folder") << true;
        QTest::newRow("file") << false;
    }

    void cancelChangesNothing()
    {
        QFETCH(bool, folder);
        open();
        probe->widget<QCheckBox>("filderBox")->setChecked(folder);
        fillLists();
        probe->widget<QLineEdit>("selectPathEdit")->setText("/shown/before");
        FileDialogAnswer answer{QString()};
        probe->widget<QPushButton>("selectButton")->click();
        QVERIFY(answer.seen);
        QCOMPARE(probe->widget<QLineEdit>("selectPathEdit")->text(), QStringLiteral("/shown/before"));
        QVERIFY(dlg->findChildren<QThread*>().isEmpty());
        QVERIFY(!QFileInfo::exists(settingsFile()));
        QVERIFY(probe->sourceEnabled());
        QCOMPARE(probe->widget<QListWidget>("titlelistWidget")->count(), 1);
    }

    // path: relative to the temporary folder ("" is the folder itself);
    // workDir likewise, "/" standing for the root.
    void startsAnUpload_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("pcm");
        QTest::addColumn<bool>("loop");
        QTest::addColumn<QByteArray>("before");   // settings file before; null: none
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("workDir");
        QTest::addColumn<QString>("status");      // once the upload has ended

        // No sink is selected, so a readable file set fails at the connection.
        const QString noHost = "upload : Host Connect Error";
        QTest::newRow("a folder") << true << true << false << QByteArray() << "Album" << "" << noHost;
        QTest::newRow("a folder with a backslash in its name")
            << true << false << true << QByteArray() << "AC\\DC" << "" << noHost;
        QTest::newRow("a file in that folder")
            << false << true << true << QByteArray() << "AC\\DC/01.wav" << "AC\\DC/" << noHost;
        QTest::newRow("a file that does not exist")
            << false << true << false << QByteArray() << "missing.wav" << "" << "upload : wav read error";
        QTest::newRow("a file that is not audio")
            << false << false << false << QByteArray() << "notes.wav" << "" << "upload : wav read error";
        QTest::newRow("the settings keep their other keys")
            << true << true << false << QByteArray("CloseStop=enable\n[other]\nx=1\n") << "Album" << "" << noHost;
        QTest::newRow("a settings file that does not load is replaced")
            << true << true << false << QByteArray("Folder=disable\tbad\n") << "Album" << "" << noHost;
        QTest::newRow("the root folder") << true << true << false << QByteArray() << "/" << "/" << noHost;
    }

    void startsAnUpload()
    {
        QFETCH(bool, folder);
        QFETCH(bool, pcm);
        QFETCH(bool, loop);
        QFETCH(QByteArray, before);
        QFETCH(QString, path);
        QFETCH(QString, workDir);
        QFETCH(QString, status);
        if (!before.isNull())
            QVERIFY(uploadtest::writeBytes(settingsFile(), before));
        const QString chosen = path == "/" ? path : tmp.filePath(path);
        const QString expectedWorkDir = workDir == "/" ? workDir : tmp.path() + "/" + workDir;

        open();
        probe->widget<QCheckBox>("filderBox")->setChecked(folder);
        probe->widget<QCheckBox>("pcm2ch32bitBox")->setChecked(pcm);
        probe->widget<QCheckBox>("loopBox")->setChecked(loop);
        fillLists();
        FileDialogAnswer answer{chosen};
        probe->widget<QPushButton>("selectButton")->click();
        QVERIFY(answer.seen);
        QCOMPARE(answer.mode, folder ? QFileDialog::Directory : QFileDialog::AnyFile);
        QCOMPARE(answer.dirsOnly, folder);

        QCOMPARE(probe->widget<QLineEdit>("selectPathEdit")->text(), chosen);
        QCOMPARE(dlg->findChildren<QThread*>().size(), 1);
        QCOMPARE(probe->widget<QListWidget>("titlelistWidget")->count(), 0);
        QCOMPARE(probe->widget<QComboBox>("targetSinkList")->count(), 1);   // the control side's own
        const auto enable = [](bool on) { return QByteArray(on ? "enable" : "disable"); };
        QByteArray expected = "[global]\r\n";
        if (before.startsWith("CloseStop"))
            expected += "CloseStop=enable\r\n";
        expected += "Folder=" + enable(folder) + "\r\nLoop=" + enable(loop) + "\r\nPcm2ch32b=" + enable(pcm) +
                    "\r\nWorkDir=" + expectedWorkDir.toUtf8() + "\r\n\r\n";
        if (before.startsWith("CloseStop"))
            expected += "[other]\r\nx=1\r\n\r\n";
        QCOMPARE(uploadtest::readBytes(settingsFile()), expected);

        // Locked until the worker's last message, which comes from its
        // thread: the click above returned before it could arrive.
        QVERIFY(probe->sourceDisabled());
        QTRY_VERIFY_WITH_TIMEOUT(probe->sourceEnabled(), 20000);
        QCOMPARE(probe->status(), status);
        QTRY_VERIFY(dlg->findChildren<QThread*>().isEmpty());
    }
};

QTEST_MAIN(UploadStartTest)
#include "qtest_uploadStart.moc"
