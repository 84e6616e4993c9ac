// The per-user settings file as the dialog reads it at start and writes it on
// close, and where the program looks for it ("setting.inf" and the path rule).
#include "QuillonControllerGUI.h"
#include "PrivateNetwork.h"
#include "SettingsLocation.h"
#include "TestFiles.h"
#include "UnprivilegedUser.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The settings file name the tests place in each temporary folder; several tests expect it to be
// the only entry left there, and the path rule expects it as the last path component.
const char kFileName[] = "quillonclientgui_setting.inf";

// Returns the variable's bytes, or nothing when it is unset, so restoreEnv can tell an unset
// variable from one that was set to an empty value.
std::optional<QByteArray> savedEnv(const char* name) {
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qgetenv(name);
}

// Puts the variable back as savedEnv found it: set again to the saved bytes, or removed when it
// was unset before.
void restoreEnv(const char* name, const std::optional<QByteArray>& value) {
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

}  // namespace

// Each test gets a fresh temporary folder from init and its original working directory back from
// cleanup, because a dialog built over a WorkDir key changes the current directory and
// emptyPathKeepsNoSettings changes it on purpose.
class SettingsTest : public QObject {
    Q_OBJECT

    QString startDir;
    // Recreated by init before every test and destroyed in cleanup, which removes the folder
    // together with whatever the dialog wrote into it.
    std::unique_ptr<QTemporaryDir> tmp;

    // Valid only between init and cleanup, while tmp holds a folder.
    QString settingsFile() const { return tmp->filePath(kFileName); }

    static QCheckBox* box(QuillonControllerGUI& dlg, const char* name) {
        return dlg.findChild<QCheckBox*>(QString::fromLatin1(name));
    }

private slots:
    void initTestCase() { enterPrivateNetwork(); }
    void init() {
        // Recorded before the test runs so that cleanup can return to it.
        startDir = QDir::currentPath();
        tmp = std::make_unique<QTemporaryDir>();
        // A temporary folder that could not be made fails the test before any path from
        // settingsFile is used.
        QVERIFY(tmp->isValid());
    }
    void cleanup() {
        // Returning to the starting directory before the folder is removed keeps the next test
        // from starting inside a deleted directory.
        QDir::setCurrent(startDir);
        tmp.reset();
    }

    // File content (null: no file) → the boxes, the source button and the
    // current directory after construction. "<work>" stands for an existing
    // folder.
    void readAtStart_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("pcm");
        QTest::addColumn<bool>("loop");
        QTest::addColumn<bool>("closeStop");
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<bool>("movesToWork");

        const QString f = QStringLiteral("folder");
        // Both the missing file and the empty file give the defaults: folder and 32-bit PCM
        // ticked, loop and close-stop unticked, and the source button reading "folder".
        QTest::newRow("no file") << QByteArray() << true << true << false << false << f << false;
        QTest::newRow("empty file") << QByteArray("") << true << true << false << false << f << false;
        // Unticking the folder box also switches the source button's text to "File".
        QTest::newRow("Folder=disable") << QByteArray("Folder=disable\n") << false << true << false << false
                                        << QStringLiteral("File") << false;
        // Values match case-sensitively, so "DISABLE" leaves the box at its default, as "no", "1"
        // and "true" do in the rows below.
        QTest::newRow("Folder=DISABLE") << QByteArray("Folder=DISABLE\n") << true << true << false << false << f << false;
        QTest::newRow("Folder=enable") << QByteArray("Folder=enable\n") << true << true << false << false << f << false;
        QTest::newRow("Pcm2ch32b=disable") << QByteArray("Pcm2ch32b=disable\n") << true << false << false << false << f << false;
        QTest::newRow("Pcm2ch32b=no") << QByteArray("Pcm2ch32b=no\n") << true << true << false << false << f << false;
        QTest::newRow("Loop=enable") << QByteArray("Loop=enable\n") << true << true << true << false << f << false;
        QTest::newRow("Loop=1") << QByteArray("Loop=1\n") << true << true << false << false << f << false;
        QTest::newRow("CloseStop=enable") << QByteArray("CloseStop=enable\n") << true << true << false << true << f << false;
        QTest::newRow("CloseStop=true") << QByteArray("CloseStop=true\n") << true << true << false << false << f << false;
        // Blanks around keys and values and CRLF line ends are trimmed, so all four keys take
        // effect.
        QTest::newRow("all flipped, blanks trimmed")
            << QByteArray("  Folder = disable  \r\nPcm2ch32b=disable\r\nLoop= enable\r\nCloseStop =enable\r\n")
            << false << false << true << true << QStringLiteral("File") << false;
        // Keys count only outside any section or under [global]; the same keys under [other] leave
        // every default in place.
        QTest::newRow("keys under another section")
            << QByteArray("[other]\nFolder=disable\nPcm2ch32b=disable\nLoop=enable\nCloseStop=enable\n")
            << true << true << false << false << f << false;
        // A [global] section after another section is still read, and the Loop=disable under
        // [other] has no effect.
        QTest::newRow("global after another section")
            << QByteArray("[other]\nLoop=disable\n[global]\nLoop=enable\n")
            << true << true << true << false << f << false;
        // A UTF-8 byte order mark before the first section header is skipped, and the keys under
        // it apply.
        QTest::newRow("BOM and [global]")
            << QByteArray("\xEF\xBB\xBF[global]\r\nFolder=disable\r\nCloseStop=enable\r\n")
            << false << true << false << true << QStringLiteral("File") << false;
        // A tab anywhere, here inside a value, fails the whole load, so Folder and Loop on the
        // earlier lines keep their defaults too.
        QTest::newRow("a TAB fails the whole load")
            << QByteArray("Folder=disable\nLoop=enable\nCloseStop=\tenable\n")
            << true << true << false << false << f << false;
        // "<work>" becomes the canonical path of a folder made by the test, with a trailing slash,
        // and the dialog makes that folder the current directory.
        QTest::newRow("WorkDir that exists")
            << QByteArray("WorkDir=<work>\n") << true << true << false << false << f << true;
        // A WorkDir that does not exist leaves the current directory unchanged but does not stop
        // the other keys: Loop still takes effect.
        QTest::newRow("WorkDir that does not exist")
            << QByteArray("WorkDir=/nonexistent-quillon-folder/\nLoop=enable\n")
            << true << true << true << false << f << false;
    }
    void readAtStart() {
        QFETCH(QByteArray, content);
        QFETCH(bool, folder);
        QFETCH(bool, pcm);
        QFETCH(bool, loop);
        QFETCH(bool, closeStop);
        QFETCH(QString, buttonText);
        QFETCH(bool, movesToWork);

        // The folder name holds a space, so a WorkDir with a blank inside must survive the
        // trimming of values.
        QVERIFY(QDir(tmp->path()).mkpath(QStringLiteral("work dir")));
        // canonicalPath resolves links in the temporary path, which matches what QDir::currentPath
        // reports after the dialog changes into the folder.
        const QString work = QDir(tmp->filePath(QStringLiteral("work dir"))).canonicalPath() + "/";
        // A null content means no file at all, while an empty non-null array writes a zero-length
        // file.
        if (!content.isNull())
            writeBytes(settingsFile(), content.replace("<work>", work.toUtf8()));
        // Taken just before construction, so the last comparison shows whether the constructor
        // changed directory.
        const QString before = QDir::currentPath();

        QuillonControllerGUI dlg(settingsFile().toStdString());
        QCOMPARE(box(dlg, "filderBox")->isChecked(), folder);
        QCOMPARE(box(dlg, "pcm2ch32bitBox")->isChecked(), pcm);
        QCOMPARE(box(dlg, "loopBox")->isChecked(), loop);
        QCOMPARE(box(dlg, "closeBox")->isChecked(), closeStop);
        QCOMPARE(dlg.findChild<QPushButton*>("selectButton")->text(), buttonText);
        // Both sides carry a trailing slash to match the WorkDir form built above.
        QCOMPARE(QDir::currentPath() + "/", movesToWork ? work : before + "/");
    }

    // File content before (null: no file), whether the user toggles the
    // close-stop box, and the exact bytes the close button leaves.
    void writtenByClose_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("toggle");
        QTest::addColumn<QByteArray>("after");

        // The close writes sections with CRLF line ends and a blank line after each; with no file
        // to start from, only CloseStop is stored.
        QTest::newRow("no file, unticked") << QByteArray() << false
                                           << QByteArray("[global]\r\nCloseStop=disable\r\n\r\n");
        QTest::newRow("no file, ticked") << QByteArray() << true
                                         << QByteArray("[global]\r\nCloseStop=enable\r\n\r\n");
        // The value stored is the box state at close, so a user toggling a box ticked from the
        // file writes disable.
        QTest::newRow("ticked from the file, unticked by the user")
            << QByteArray("CloseStop=enable\n") << true << QByteArray("[global]\r\nCloseStop=disable\r\n\r\n");
        // The comment is dropped, keys the dialog does not show are kept as read, and both
        // sections and keys come out sorted, so a=1 now precedes b=2.
        QTest::newRow("other keys and sections kept, in the store's order")
            << QByteArray("; comment\n[zeta]\nb=2\na=1\n[global]\nWorkDir=/music/\nFolder=disable\nLoop=enable\n"
                          "Pcm2ch32b=disable\n")
            << false
            << QByteArray("[global]\r\nCloseStop=disable\r\nFolder=disable\r\nLoop=enable\r\nPcm2ch32b=disable\r\n"
                          "WorkDir=/music/\r\n\r\n[zeta]\r\na=1\r\nb=2\r\n\r\n");
        // The tab inside WorkDir fails the load, so the file contributes no keys and
        // Folder=disable is lost from the rewritten file.
        QTest::newRow("a file that does not load is replaced")
            << QByteArray("Folder=disable\nWorkDir=/a\tb/\n") << false
            << QByteArray("[global]\r\nCloseStop=disable\r\n\r\n");
    }
    void writtenByClose() {
        QFETCH(QByteArray, before);
        QFETCH(bool, toggle);
        QFETCH(QByteArray, after);

        if (!before.isNull())
            writeBytes(settingsFile(), before);
        QuillonControllerGUI dlg(settingsFile().toStdString());
        // Shown first, so that the check below proves the close button hid it.
        dlg.show();
        if (toggle)
            box(dlg, "closeBox")->click();
        dlg.findChild<QPushButton*>("closeButton")->click();
        QVERIFY(!dlg.isVisible());
        QCOMPARE(readBytes(settingsFile()), after);
        // Nothing else is left in the folder (no temporary file of the save).
        QCOMPARE(QDir(tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{kFileName});
    }

    // A settings folder that takes no new file from the user, such as a
    // shared one (root's, of mode 555), holding the user's own file: the
    // close still stores the choice, beside the keys the file held, and
    // nothing else appears in the folder.
    void closeKeepsTheChoiceInASharedFolder() {
        std::string why;
        // Needs root to chown the file and chmod the folders; otherwise the test fails with the
        // reason held in why.
        QVERIFY2(unprivileged::runsAsRoot(why), why.c_str());
        const QString folder = tmp->filePath(QStringLiteral("Sorvane Quillon"));
        QVERIFY(QDir(tmp->path()).mkdir(QStringLiteral("Sorvane Quillon")));
        const std::string file = (folder + "/" + kFileName).toStdString();
        writeBytes(QString::fromStdString(file), "Loop=enable\nCloseStop=disable\n");
        // The file belongs to the unprivileged user, who may therefore rewrite it in place even
        // though the folder refuses new entries.
        QCOMPARE(::chown(file.c_str(), unprivileged::USER, unprivileged::GROUP), 0);
        QCOMPARE(::chmod(tmp->path().toUtf8().constData(), 0755), 0);   // the user may reach it
        // Mode 555 takes away write permission on the folder, so no entry can be created or
        // renamed in it and the save has to rewrite the existing file.
        QCOMPARE(::chmod(folder.toUtf8().constData(), 0555), 0);
        {
            // The dialog reads and writes only while user is alive; the block's end destroys the
            // dialog before the file is read back below.
            const unprivileged::AsUser user;
            QVERIFY2(user.ok(), user.why().c_str());
            // Confirms that this user really cannot create files in the folder, so a pass below
            // does not come from loose permissions.
            QVERIFY2(unprivileged::refusesNewFiles(folder.toStdString(), why), why.c_str());
            QuillonControllerGUI dlg(file);
            // The user can read the file, so Loop=enable from it applies.
            QVERIFY(box(dlg, "loopBox")->isChecked());
            dlg.show();
            box(dlg, "closeBox")->click();
            dlg.findChild<QPushButton*>("closeButton")->click();
            QVERIFY(!dlg.isVisible());
        }
        // The rewritten file keeps Loop, takes the toggled CloseStop, and the folder gains no
        // temporary or backup entry.
        QCOMPARE(readBytes(QString::fromStdString(file)),
                 QByteArray("[global]\r\nCloseStop=enable\r\nLoop=enable\r\n\r\n"));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{kFileName});
    }

    void escapeLeavesTheFileAlone() {
        const QByteArray content("CloseStop=enable\nFolder=disable\n");
        writeBytes(settingsFile(), content);
        {
            // The file must be open for setFileTime to work; leaving the block closes it before
            // its time is read.
            QFile file(settingsFile());
            QVERIFY(file.open(QIODevice::ReadWrite));
            // A fixed modification time set beforehand makes any rewrite visible, even one that
            // leaves the bytes unchanged.
            QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileModificationTime));
        }
        // Read back from the file system, so the later comparison uses the precision it keeps.
        const QDateTime mtime = QFileInfo(settingsFile()).lastModified();

        QuillonControllerGUI dlg(settingsFile().toStdString());
        dlg.show();
        box(dlg, "closeBox")->click();   // a change that the close button would store
        // Escape rejects the dialog, and despite the toggle above the file's bytes and time stay
        // as they were.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QCOMPARE(readBytes(settingsFile()), content);
        QCOMPARE(QFileInfo(settingsFile()).lastModified(), mtime);
    }

    // An empty path reads nothing and writes nothing, not even into the
    // current directory.
    void emptyPathKeepsNoSettings() {
        // The current directory holds a file of the settings name, to show that an empty path is
        // never resolved against it.
        QVERIFY(QDir::setCurrent(tmp->path()));
        writeBytes(QString::fromLatin1(kFileName), "Folder=disable\nLoop=enable\n");
        QuillonControllerGUI dlg{std::string()};
        // The defaults stand, so the file in the current directory was not read.
        QVERIFY(box(dlg, "filderBox")->isChecked());
        QVERIFY(!box(dlg, "loopBox")->isChecked());
        dlg.show();
        box(dlg, "closeBox")->click();
        dlg.findChild<QPushButton*>("closeButton")->click();
        QVERIFY(!dlg.isVisible());
        QCOMPARE(QDir(tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{kFileName});
        // Same bytes as before: the close wrote nothing.
        QCOMPARE(readBytes(QString::fromLatin1(kFileName)), QByteArray("Folder=disable\nLoop=enable\n"));
    }

    // The folder of the settings path does not exist, and the close creates neither it nor any
    // other entry in the temporary folder.
    void missingFolderIsNotCreated() {
        const QString path = tmp->filePath(QStringLiteral("Sorvane Quillon/") + kFileName);
        QuillonControllerGUI dlg(path.toStdString());
        dlg.show();
        dlg.findChild<QPushButton*>("closeButton")->click();
        QVERIFY(!dlg.isVisible());
        QVERIFY(!QFileInfo::exists(tmp->filePath(QStringLiteral("Sorvane Quillon"))));
        QVERIFY(QDir(tmp->path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    // "setting.inf" content (null: no file) → the folder name it gives.
    void settingInf_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << QByteArray() << QStringLiteral("Sorvane Quillon");
        QTest::newRow("Name=Studio") << QByteArray("Name=Studio\r\n") << QStringLiteral("Studio");
        QTest::newRow("blanks around") << QByteArray("Name =  Studio \n") << QStringLiteral("Studio");
        // A file that loads but gives no usable Name yields an empty name rather than the default;
        // so do the empty file, the empty value and a Name under another section.
        QTest::newRow("only [global]") << QByteArray("[global]\n") << QString();
        QTest::newRow("empty file") << QByteArray("") << QString();
        QTest::newRow("empty value") << QByteArray("Name=\n") << QString();
        // A value of blanks only is kept as it is, unlike the "  Studio " above, which is trimmed.
        QTest::newRow("spaces only stay") << QByteArray("Name=   \n") << QStringLiteral("   ");
        QTest::newRow("Name in another section") << QByteArray("[other]\nName=X\n") << QString();
        QTest::newRow("BOM") << QByteArray("\xEF\xBB\xBF[global]\nName=Kitchen\n") << QStringLiteral("Kitchen");
        // A tab, even one inside a comment line, fails the load, and the result is the default
        // name, as for a missing file.
        QTest::newRow("a TAB anywhere") << QByteArray("Name=Studio\n;\tcomment\n") << QStringLiteral("Sorvane Quillon");
        // A backslash is no escape and stays in the name.
        QTest::newRow("backslash kept") << QByteArray("Name=A\\B\n") << QStringLiteral("A\\B");
        // The file is read as UTF-8.
        QTest::newRow("UTF-8 name") << QByteArray("Name=H\xC3\xB6rraum\n") << QStringLiteral("H\u00F6rraum");
    }
    void settingInf() {
        QFETCH(QByteArray, content);
        QFETCH(QString, name);
        // The file lives in the per-test folder, so in the "missing" row no such file exists.
        const QString path = tmp->filePath(QStringLiteral("setting.inf"));
        if (!content.isNull())
            writeBytes(path, content);
        QCOMPARE(QString::fromStdString(settingsFolderName(path.toStdString())), name);
    }

    void settingsPathRule_data() {
        QTest::addColumn<QString>("configFolder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        // The path is the configuration folder, a slash, the name, a slash and the settings file
        // name; for example "/c" and "A/B" give "/c/A/B/quillonclientgui_setting.inf".
        QTest::newRow("default name") << "/home/u/.config" << "Sorvane Quillon"
                                      << "/home/u/.config/Sorvane Quillon/quillonclientgui_setting.inf";
        QTest::newRow("backslash is one folder") << "/c" << "A\\B" << "/c/A\\B/quillonclientgui_setting.inf";
        QTest::newRow("slash is two folders") << "/c" << "A/B" << "/c/A/B/quillonclientgui_setting.inf";
        // An empty configuration folder still gets its slash, which yields a path from the root.
        QTest::newRow("no config folder") << "" << "Studio" << "/Studio/quillonclientgui_setting.inf";
        // An empty name yields an empty path, which the dialog treats as keeping no settings at
        // all.
        QTest::newRow("empty name: no settings") << "/c" << "" << "";
    }
    void settingsPathRule() {
        QFETCH(QString, configFolder);
        QFETCH(QString, name);
        QFETCH(QString, path);
        QCOMPARE(QString::fromStdString(settingsPathFor(configFolder.toStdString(), name.toStdString())), path);
    }

    // The rule as the program applies it: "setting.inf" beside this
    // executable (there is none) and the configuration folder of the environment.
    void programPath() {
        // settingInfPath is the executable's folder followed by "/setting.inf".
        QCOMPARE(QString::fromStdString(settingInfPath()),
                 QCoreApplication::applicationDirPath() + QStringLiteral("/setting.inf"));
        QVERIFY(!QFileInfo::exists(QString::fromStdString(settingInfPath())));

        // Saved so both variables can be restored before any comparison runs, because a failing
        // QCOMPARE returns at once.
        const std::optional<QByteArray> oldXdg = savedEnv("XDG_CONFIG_HOME");
        const std::optional<QByteArray> oldHome = savedEnv("HOME");
        const QByteArray cfg = tmp->filePath(QStringLiteral("cfg")).toUtf8();
        // When XDG_CONFIG_HOME is set, its value is the configuration folder.
        qputenv("XDG_CONFIG_HOME", cfg);
        const std::string withXdg = programSettingsPath();
        // With it unset, HOME followed by "/.config" is used instead.
        qunsetenv("XDG_CONFIG_HOME");
        qputenv("HOME", "/home/someone");
        const std::string withHome = programSettingsPath();
        restoreEnv("XDG_CONFIG_HOME", oldXdg);
        restoreEnv("HOME", oldHome);

        QCOMPARE(QString::fromStdString(withXdg),
                 QString::fromUtf8(cfg) + QStringLiteral("/Sorvane Quillon/quillonclientgui_setting.inf"));
        QCOMPARE(QString::fromStdString(withHome),
                 QStringLiteral("/home/someone/.config/Sorvane Quillon/quillonclientgui_setting.inf"));
        // Working out the path creates nothing: the cfg folder still does not exist.
        QVERIFY(!QFileInfo::exists(QString::fromUtf8(cfg)));
    }
};

QTEST_MAIN(SettingsTest)
#include "qtest_settings.moc"
