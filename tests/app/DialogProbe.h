// What the dialog shows and what the host must read, for the tests that run
// the dialog against the test host.
#pragma once

#include "FileDialogAnswer.h"
#include "QuillonControllerGUI.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <cstdint>

// Reads and drives a QuillonControllerGUI by looking up its child widgets by object name; the
// tests compare what it returns with the expected dialog state.
class DialogProbe {
public:
    explicit DialogProbe(QuillonControllerGUI& dialog) : dialog(dialog) {}

    // A missing name aborts the test through qFatal instead of returning null, so a renamed widget
    // fails at once.
    template <typename T>
    T* widget(const char* name) const
    {
        T* found = dialog.findChild<T*>(QString::fromLatin1(name));
        if (!found)
            qFatal("the dialog has no %s", name);
        return found;
    }

    void click(const char* name) const { widget<QAbstractButton>(name)->click(); }

    // Opens the file dialog through the source button and answers it.
    bool choose(const QString& path, bool folder) const
    {
        auto* box = widget<QCheckBox>("filderBox");
        // The box is clicked only when its state differs, so it ends in the requested state.
        if (box->isChecked() != folder)
            box->click();
        // The answer exists before the click that opens the file dialog; seen is read once click
        // returns.
        FileDialogAnswer answer{path};
        click("selectButton");
        return answer.seen;
    }

    QStringList items(const char* comboName) const
    {
        auto* combo = widget<QComboBox>(comboName);
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
        return texts;
    }
    QStringList hosts() const { return items("targetList"); }
    QStringList targets() const { return items("targetSinkList"); }

    QStringList titles() const
    {
        auto* list = widget<QListWidget>("titlelistWidget");
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts << list->item(i)->text();
        return texts;
    }

    QString status() const { return widget<QLabel>("statusLabel")->text(); }
    QString time() const { return widget<QLabel>("timeLabel")->text(); }
    // Text and state: "playing on".
    QString pause() const
    {
        auto* button = widget<QPushButton>("pauseButton");
        // A button reading "pause" that is enabled gives "pause on".
        return button->text() + (button->isEnabled() ? " on" : " off");
    }
    // Hands the dialog one worker message, as a worker's signal would.
    bool deliver(WORKER_ID id, WORKER_MSG kind, const QString& text, uint64_t value) const
    {
        // Invokes the dialog's "message" by name with these argument types; false when no
        // invokable method matches them.
        return QMetaObject::invokeMethod(&dialog, "message", Q_ARG(WORKER_ID, id), Q_ARG(WORKER_MSG, kind),
                                         Q_ARG(QString, text), Q_ARG(uint64_t, value));
    }

    // These are not each other's negations: with some controls enabled and some disabled, both
    // Enabled and Disabled are false.
    bool playbackEnabled() const { return allEnabled(kPlayback, std::size(kPlayback), true); }
    bool playbackDisabled() const { return allEnabled(kPlayback, std::size(kPlayback), false); }
    bool sourceEnabled() const { return allEnabled(kSource, std::size(kSource), true); }
    bool sourceDisabled() const { return allEnabled(kSource, std::size(kSource), false); }

    // By object name: the playback controls, seek last, and the source choice.
    static constexpr const char* kPlayback[] = {"connectButton", "targetSinkList",  "playButton", "frontButton",
                                                "quitButton",    "seekPlusButton", "seekMinusButton", "seekButton"};
    static constexpr const char* kSource[] = {"selectButton", "targetList", "findButton"};

private:
    // True only if every named widget's enabled state equals on; a missing name aborts through
    // widget.
    bool allEnabled(const char* const* names, size_t count, bool on) const
    {
        for (size_t i = 0; i < count; ++i)
            if (widget<QWidget>(names[i])->isEnabled() != on)
                return false;
        return true;
    }

    QuillonControllerGUI& dialog;
};
