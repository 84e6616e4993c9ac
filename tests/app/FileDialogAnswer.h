// Answers the modal file dialog that the dialog's source button opens: the
// path is typed into its name field and accepted, or the dialog is
// cancelled. Selecting a file and accepting at once races with the dialog's
// own navigation, so the name field is used.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QObject>
#include <QString>
#include <QTimer>

class FileDialogAnswer : public QObject {
public:
    // A null path cancels.
    explicit FileDialogAnswer(const QString& path) : path(path)
    {
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, &FileDialogAnswer::answer);
        timer.start();
    }

    bool seen = false;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    bool dirsOnly = false;

private:
    void answer()
    {
        auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!fd || !fd->isVisible())
            return;
        timer.stop();
        seen = true;
        mode = fd->fileMode();
        dirsOnly = fd->testOption(QFileDialog::ShowDirsOnly);
        if (path.isNull()) {
            QMetaObject::invokeMethod(fd, "reject", Qt::QueuedConnection);
            return;
        }
        fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
        QMetaObject::invokeMethod(fd, "accept", Qt::QueuedConnection);
    }

    QString path;
    QTimer timer;
};
