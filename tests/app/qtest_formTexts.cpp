// Every text of the form fits inside the rectangle the style draws it in,
// with the application font the program chooses: measured in the widget's
// own font against a push button's or a check box's contents rectangle, or a
// label's contents. Besides the texts the form is built with, the ones the
// dialog puts on its buttons later are shown and measured: "File" and
// "Folder" on the source button, "playing", "pause" and "disconnected" on the
// pause button. The combo boxes, the path and the title list hold the host's
// and the user's data, and the labels' later texts are the workers' messages
// and the host's time: none of them is a text of the form.
//
// ctest runs the measurements twice: here on offscreen, and through
// underXvfb on xcb, the plugin the program uses on a desktop, in a copy of
// this test started under an X server of its own.
#include "DialogFont.h"
#include "DialogProbe.h"
#include "PrivateNetwork.h"
#include "XServer.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>

#include <iterator>
#include <limits>
#include <optional>

namespace {

// The buttons fill their style options in a protected member; a member
// pointer named through a subclass reaches it on any button of that class.
template <typename Button>
struct StyleOption : Button {
    static QStyleOptionButton of(const Button& button)
    {
        QStyleOptionButton option;
        (button.*&StyleOption::initStyleOption)(&option);
        return option;
    }
};

struct Fit {
    QString text;
    int width = 0;   // in the widget's font
    int room = 0;    // the width the style gives the text
};

// A widget that shows a text of the form, measured; nothing for the others.
std::optional<Fit> measure(QWidget* widget)
{
    Fit fit;
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        const QStyleOptionButton option = StyleOption<QPushButton>::of(*button);
        fit.text = button->text();
        fit.room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
        const QStyleOptionButton option = StyleOption<QCheckBox>::of(*box);
        fit.text = box->text();
        fit.room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).width();
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        fit.text = label->text();
        fit.room = label->contentsRect().width();
    } else {
        return std::nullopt;
    }
    fit.width = widget->fontMetrics().horizontalAdvance(fit.text);
    return fit;
}

// The states in which the dialog's buttons show their other texts.
struct State {
    const char* name;
    void (*reach)(const DialogProbe&);
    const char* widget;   // shows `text` in that state
    const char* text;
};

void deliverControl(const DialogProbe& probe, WORKER_MSG kind) { probe.deliver(WORKER_CONTROL, kind, QString(), 0); }

const State kStates[] = {
    {"as built", [](const DialogProbe&) {}, "pauseButton", "disconnected"},
    {"file chosen", [](const DialogProbe& p) { p.click("filderBox"); }, "selectButton", "File"},
    {"folder chosen again",
     [](const DialogProbe& p) {
         p.click("filderBox");
         p.click("filderBox");
     },
     "selectButton", "Folder"},
    {"playing", [](const DialogProbe& p) { deliverControl(p, MSG_PLAY); }, "pauseButton", "playing"},
    {"paused", [](const DialogProbe& p) { deliverControl(p, MSG_PAUSE); }, "pauseButton", "pause"},
    {"disconnected after playing",
     [](const DialogProbe& p) {
         deliverControl(p, MSG_PLAY);
         deliverControl(p, MSG_DISCONNECT);
     },
     "pauseButton", "disconnected"},
};

}  // namespace

class FormTextsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        enterPrivateNetwork();
        QVERIFY2(useDialogFont(), qPrintable(QStringLiteral("%1 is not installed: package %2 (scripts/packages.txt)")
                                                 .arg(QString::fromLatin1(kDialogFontFamily),
                                                      QString::fromLatin1(kDialogFontPackage))));
    }

    void textsFit_data()
    {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(kStates)); ++i)
            QTest::newRow(kStates[i].name) << i;
    }
    // The dialog as the program builds and shows it.
    void textsFit()
    {
        QFETCH(int, row);
        const State& state = kStates[row];
        QuillonControllerGUI dialog{std::string()};
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const DialogProbe probe(dialog);
        state.reach(probe);
        QCOMPARE(probe.widget<QAbstractButton>(state.widget)->text(), QString::fromLatin1(state.text));

        QStringList tooWide;
        QString tightest;
        int leastSpare = std::numeric_limits<int>::max();
        for (QWidget* widget : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            const std::optional<Fit> fit = measure(widget);
            if (!fit)
                continue;
            const QString line = QStringLiteral("%1 \"%2\": %3 of %4 pixels")
                                     .arg(widget->objectName(), fit->text)
                                     .arg(fit->width)
                                     .arg(fit->room);
            if (fit->width > fit->room)
                tooWide << line;
            if (fit->room - fit->width < leastSpare) {
                leastSpare = fit->room - fit->width;
                tightest = line;
            }
        }
        qInfo().noquote() << QGuiApplication::platformName() << QFontInfo(QApplication::font()).family()
                          << "tightest:" << tightest;
        QVERIFY2(tooWide.isEmpty(), qPrintable(tooWide.join(QStringLiteral("; "))));
    }

    // A family that is not installed is not taken for the one fontconfig puts
    // in its place.
    void installedFamilies_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<bool>("installed");
        QTest::newRow("the dialog font") << QString::fromLatin1(kDialogFontFamily) << true;
        QTest::newRow("a family no package brings") << QStringLiteral("Quillon No Such Sans") << false;
    }
    void installedFamilies()
    {
        QFETCH(QString, family);
        QFETCH(bool, installed);
        const std::optional<QFont> font = installedFont(family, kDialogFontPoints);
        QCOMPARE(font.has_value(), installed);
        if (font) {
            QCOMPARE(QFontInfo(*font).family(), family);
            QCOMPARE(QFontInfo(*font).pointSize(), kDialogFontPoints);
        }
    }

    // This test's measurements once more, in a copy of it on xcb.
    void underXvfb()
    {
        XServer x;
        const QString why = x.start();
        if (!why.isEmpty())
            QFAIL(qPrintable(why));
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QProcess copy;
        copy.setProcessEnvironment(x.environment(QDir(tmp.path())));
        copy.setProcessChannelMode(QProcess::MergedChannels);
        copy.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("textsFit"),
                    QStringLiteral("installedFamilies")});
        QVERIFY(copy.waitForStarted());
        const bool ended = finishes(copy, 120000);
        const QByteArray output = copy.readAll();
        qInfo().noquote() << "the copy on xcb:\n" << output;
        QVERIFY2(ended, "the copy on xcb did not end");
        QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
        QCOMPARE(copy.exitCode(), 0);
    }
};

QTEST_MAIN(FormTextsTest)
#include "qtest_formTexts.moc"
