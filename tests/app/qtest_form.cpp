// The dialog's form: every widget as the form builds it, the title bar, the
// fixed size and the wiring of the slots by object name.
#include "QuillonControllerGUI.h"
#include "PrivateNetwork.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaMethod>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// The widgets in creation order (which is also the Tab order).
struct WidgetRow {
    // Looked up among the dialog's direct children only, and also used as the data row's tag, so a
    // failure names the widget.
    const char* name;
    // Compared as exact text with the widget's own meta-object class name, so a subclass of the
    // expected class fails even though it is found.
    const char* className;
    // Position and size relative to the dialog, in QRect's order: x, y, width, height.
    QRect geometry;
    // The state on a fresh dialog; the rows with false are the controls that the code under test
    // enables later.
    bool enabled;
    const char* text;   // nullptr: a widget without text
};

// Holds 22 rows. widgetTable indexes this table by row number, and creationAndFocusOrder compares
// its order with the dialog's children and focus chain, so a new widget needs a row in its exact
// creation position.
const WidgetRow kWidgets[] = {
    {"closeButton", "QPushButton", {460, 40, 81, 23}, true, "close"},
    {"targetList", "QComboBox", {100, 40, 351, 20}, true, nullptr},
    {"findButton", "QPushButton", {10, 40, 81, 23}, true, "Host"},
    {"selectButton", "QPushButton", {460, 100, 81, 23}, true, "folder"},
    {"selectPathEdit", "QLineEdit", {100, 100, 351, 20}, true, nullptr},
    {"statusLabel", "QLabel", {160, 470, 381, 20}, true, "Status"},
    {"connectButton", "QPushButton", {10, 70, 81, 23}, false, "target"},
    {"targetSinkList", "QComboBox", {100, 70, 351, 20}, false, nullptr},
    {"playButton", "QPushButton", {460, 70, 81, 23}, false, "connect"},
    {"pauseButton", "QPushButton", {460, 130, 81, 23}, false, "disconnected"},
    {"frontButton", "QPushButton", {100, 130, 81, 23}, false, "front"},
    {"quitButton", "QPushButton", {190, 130, 81, 21}, false, "stop"},
    {"seekPlusButton", "QPushButton", {280, 130, 81, 21}, false, " +60sec"},
    {"seekMinusButton", "QPushButton", {370, 130, 81, 21}, false, "-60sec"},
    {"timeLabel", "QLabel", {10, 130, 81, 20}, true, "Time"},
    {"Label", "QLabel", {20, 10, 381, 20}, true, "Quillon : wav flac and dsf dff and aiff only"},
    {"titlelistWidget", "QListWidget", {10, 160, 441, 291}, true, nullptr},
    {"seekButton", "QPushButton", {460, 160, 81, 23}, false, "seek"},
    {"pcm2ch32bitBox", "QCheckBox", {460, 190, 77, 22}, true, "PCM 2/32"},
    {"filderBox", "QCheckBox", {10, 100, 77, 22}, true, "folder"},
    {"loopBox", "QCheckBox", {460, 220, 77, 22}, true, "loop"},
    {"closeBox", "QCheckBox", {460, 250, 77, 22}, true, "close stop"},
};

// Reduces each kind of widget to one comparable string. Buttons (check boxes included, through
// QAbstractButton), labels and line edits give their text. Combo boxes and lists give an empty
// string when they have no items and "<items>" otherwise, so a nullptr row expects them empty. Any
// other class gives a marker that matches no row.
QString widgetText(QWidget* w) {
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    if (auto* combo = qobject_cast<QComboBox*>(w))
        return combo->count() == 0 ? QString() : QStringLiteral("<items>");
    if (auto* list = qobject_cast<QListWidget*>(w))
        return list->count() == 0 ? QString() : QStringLiteral("<items>");
    return QStringLiteral("<unknown widget>");
}

}  // namespace

class FormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QuillonControllerGUI> dlg;

    // qobject_cast inside findChild also yields nullptr when the name exists with another type;
    // the warning then names the requested type, and the caller's QVERIFY reports the failure.
    template <typename T>
    T* widget(const char* name) {
        T* w = dlg->findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
        if (!w)
            qWarning("no %s named %s", T::staticMetaObject.className(), name);
        return w;
    }

private slots:
    // Runs once, before any dialog exists, so every dialog built here, the Host button's search
    // included, works inside that network.
    void initTestCase() { enterPrivateNetwork(); }
    // An empty settings path; each test gets its own fresh dialog, which cleanup destroys.
    void init() { dlg = std::make_unique<QuillonControllerGUI>(std::string()); }
    void cleanup() { dlg.reset(); }

    // The data column is only the index into kWidgets; the row name carries the widget name.
    void widgetTable_data() {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(kWidgets)); ++i)
            QTest::newRow(kWidgets[i].name) << i;
    }
    void widgetTable() {
        QFETCH(int, row);
        const WidgetRow& r = kWidgets[row];
        QWidget* w = widget<QWidget>(r.name);
        QVERIFY(w);
        QCOMPARE(QByteArray(w->metaObject()->className()), QByteArray(r.className));
        QCOMPARE(w->parentWidget(), dlg.get());
        QCOMPARE(w->geometry(), r.geometry);
        QCOMPARE(w->isEnabled(), r.enabled);
        // A nullptr text becomes an empty QString, which widgetText returns for an empty combo box
        // or list.
        QCOMPARE(widgetText(w), r.text ? QString::fromUtf8(r.text) : QString());
    }

    // Exactly the 22 widgets, created in the table's order; that order is the Tab order.
    void creationAndFocusOrder() {
        QStringList expected;
        for (const WidgetRow& r : kWidgets)
            expected << QString::fromLatin1(r.name);

        QStringList created;
        // children() keeps insertion order; filtering by isWidgetType leaves out non-widget
        // children such as layouts or timers.
        for (QObject* child : dlg->children())
            if (child->isWidgetType())
                created << child->objectName();
        QCOMPARE(created, expected);

        QStringList chain;
        // Walks the focus ring from the dialog until it wraps back to it. Only direct children are
        // kept, so inner widgets such as a list's viewport do not break the comparison.
        for (QWidget* w = dlg->nextInFocusChain(); w != dlg.get(); w = w->nextInFocusChain())
            if (w->parentWidget() == dlg.get())
                chain << w->objectName();
        QCOMPARE(chain, expected);
    }

    void initialStates() {
        QVERIFY(widget<QLineEdit>("selectPathEdit")->isReadOnly());
        QCOMPARE(widget<QListWidget>("titlelistWidget")->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(widget<QListWidget>("titlelistWidget")->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        QFont labelFont = widget<QLabel>("Label")->font();
        QCOMPARE(labelFont.pointSize(), 12);
        // Only the point size of the heading label is changed; its family must stay the
        // application default.
        QCOMPARE(labelFont.family(), QFont().family());
        QCOMPARE(widget<QLabel>("statusLabel")->font().pointSize(), QFont().pointSize());
        QVERIFY(widget<QCheckBox>("pcm2ch32bitBox")->isChecked());
        QVERIFY(widget<QCheckBox>("filderBox")->isChecked());
        QVERIFY(!widget<QCheckBox>("loopBox")->isChecked());
        QVERIFY(!widget<QCheckBox>("closeBox")->isChecked());
        QVERIFY(!widget<QCheckBox>("filderBox")->isTristate());
    }

    void windowAndTitleBar() {
        QCOMPARE(dlg->objectName(), QStringLiteral("QuillonControllerGUI"));
        QCOMPARE(dlg->windowTitle(), QStringLiteral("QuillonControllerGUI"));
        QCOMPARE(dlg->windowType(), Qt::Dialog);
        // The title bar shows neither a close button nor a help button, so the dialog is closed
        // through its own close button.
        QVERIFY(!(dlg->windowFlags() & Qt::WindowCloseButtonHint));
        QVERIFY(!(dlg->windowFlags() & Qt::WindowContextHelpButtonHint));
        QVERIFY(dlg->windowFlags() & Qt::WindowTitleHint);
        QVERIFY(dlg->parentWidget() == nullptr);
    }

    void fixedSize() {
        QCOMPARE(dlg->size(), QSize(550, 500));
        QCOMPARE(dlg->minimumSize(), QSize(550, 500));
        QCOMPARE(dlg->maximumSize(), QSize(550, 500));
        // Minimum and maximum size are both 550 by 500, so resizing has no effect, both before the
        // window is shown and after it is exposed.
        dlg->resize(800, 800);
        QCOMPARE(dlg->size(), QSize(550, 500));
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        dlg->resize(300, 200);
        QCOMPARE(dlg->size(), QSize(550, 500));
    }

    // The slots in their declared order, and each on_ slot wired to its
    // widget's signal. A widget whose object name does not match its slot
    // leaves the slot unconnected, which the disconnect would report.
    void slotsConnectedByName() {
        struct SlotRow {
            const char* slot;
            const char* widget;   // nullptr: not connected by name
            const char* signal;
        };
        // Rows must follow the slots' declaration order, because each row is matched with the
        // method at methodOffset plus its index.
        const SlotRow rows[] = {
            {"on_closeButton_clicked()", "closeButton", "clicked()"},
            {"on_findButton_clicked()", "findButton", "clicked()"},
            {"on_targetList_currentIndexChanged(int)", "targetList", "currentIndexChanged(int)"},
            {"on_selectButton_clicked()", "selectButton", "clicked()"},
            {"message(WORKER_ID,WORKER_MSG,QString,uint64_t)", nullptr, nullptr},
            {"on_connectButton_clicked()", "connectButton", "clicked()"},
            {"on_playButton_clicked()", "playButton", "clicked()"},
            {"on_pauseButton_clicked()", "pauseButton", "clicked()"},
            {"on_frontButton_clicked()", "frontButton", "clicked()"},
            {"on_quitButton_clicked()", "quitButton", "clicked()"},
            {"on_seekPlusButton_clicked()", "seekPlusButton", "clicked()"},
            {"on_seekMinusButton_clicked()", "seekMinusButton", "clicked()"},
            {"on_seekButton_clicked()", "seekButton", "clicked()"},
            {"on_filderBox_stateChanged(int)", "filderBox", "stateChanged(int)"},
        };
        const QMetaObject* meta = dlg->metaObject();
        QCOMPARE(QByteArray(meta->className()), QByteArray("QuillonControllerGUI"));
        // Extra methods declared after these rows are allowed and are not checked.
        QVERIFY(meta->methodCount() - meta->methodOffset() >= int(std::size(rows)));
        for (int i = 0; i < int(std::size(rows)); ++i) {
            const QMetaMethod method = meta->method(meta->methodOffset() + i);
            QCOMPARE(method.methodSignature(), QByteArray(rows[i].slot));
            QCOMPARE(method.methodType(), QMetaMethod::Slot);
            QCOMPARE(method.access(), QMetaMethod::Private);
            if (!rows[i].widget)
                continue;
            QObject* sender = widget<QWidget>(rows[i].widget);
            QVERIFY(sender);
            // The prefixes "2" and "1" are what the SIGNAL() and SLOT() macros add. The
            // string-based disconnect therefore matches the connection that connectSlotsByName
            // made, and returns true only if that connection existed.
            const QByteArray signal = QByteArray("2") + rows[i].signal;
            const QByteArray slot = QByteArray("1") + rows[i].slot;
            QVERIFY2(QObject::disconnect(sender, signal.constData(), dlg.get(), slot.constData()),
                     rows[i].slot);
        }
    }

    // connectSlotsByName warns about a slot whose widget it cannot find.
    void noSlotWithoutWidget() {
        // Static because the handler must be a lambda with no captures, which converts to the
        // plain function pointer that qInstallMessageHandler takes.
        static QStringList warnings;
        warnings.clear();
        auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            warnings << text;
        });
        QuillonControllerGUI other{std::string()};
        // The previous handler is restored before any check, so failure messages are printed as
        // usual.
        qInstallMessageHandler(previous);
        for (const QString& w : warnings)
            QVERIFY2(!w.contains(QStringLiteral("connectSlotsByName")), qPrintable(w));
    }

    // The form's own ticks reach no slot; a later change of the folder box does.
    void folderBoxSwitchesTheSourceButton() {
        auto* box = widget<QCheckBox>("filderBox");
        auto* button = widget<QPushButton>("selectButton");
        auto* path = widget<QLineEdit>("selectPathEdit");
        QCOMPARE(button->text(), QStringLiteral("folder"));

        // The path is filled in first, so the checks below show that the slot clears it.
        path->setText(QStringLiteral("/music/album"));
        box->click();
        QVERIFY(!box->isChecked());
        QCOMPARE(button->text(), QStringLiteral("File"));
        QVERIFY(path->text().isEmpty());

        path->setText(QStringLiteral("/music/album/01.wav"));
        box->click();
        // "Folder" is capitalised here, unlike the form's initial "folder", which shows that the
        // initial text comes from the form and not from the slot.
        QCOMPARE(button->text(), QStringLiteral("Folder"));
        QVERIFY(path->text().isEmpty());
    }

    // With no host found the Host button leaves the host list empty.
    void hostButtonRebuildsTheList() {
        auto* list = widget<QComboBox>("targetList");
        // The stale entry shows that the button clears the list rather than appending to it; with
        // no host found, the list is left with no current index.
        list->addItem(QStringLiteral("stale host"));
        widget<QPushButton>("findButton")->click();
        QCOMPARE(list->count(), 0);
        QCOMPARE(list->currentIndex(), -1);
    }
};

// Builds the application object and runs every private slot. The moc include is needed because
// FormTest, a Q_OBJECT class, is defined in this .cpp file.
QTEST_MAIN(FormTest)
#include "qtest_form.moc"
