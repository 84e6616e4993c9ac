// An X server for a test to run the real program, or itself, on the platform
// plugin the program uses on a desktop (xcb) instead of offscreen.
#pragma once

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// Waits for a helper process; kills it when it hangs.
inline bool finishes(QProcess& p, int ms) {
    if (p.waitForFinished(ms))
        return true;
    p.kill();
    p.waitForFinished();
    return false;
}

// An X server of the test's own (Xvfb has no window manager, so windows
// have no frames) and xdotool to act on it.
class XServer {
public:
    ~XServer()
    {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();   // lets it remove its lock file and socket
            finishes(xvfb, 10000);
        }
    }

    // Empty when it is up; else why not.
    QString start()
    {
        const QString server = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (server.isEmpty() || xdotool.isEmpty())
            return QStringLiteral("needs Xvfb and xdotool (scripts/packages.txt)");
        xvfb.start(server, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("640x560x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        if (!xvfb.waitForStarted())
            return QStringLiteral("Xvfb did not start");
        while (!xvfb.canReadLine())
            if (!xvfb.waitForReadyRead(30000))
                return QStringLiteral("Xvfb gave no display number");
        display = QStringLiteral(":") + QString::fromLatin1(xvfb.readLine().trimmed());
        return {};
    }

    // True when xdotool ran to a good end; its output goes to out.
    bool xdo(const QStringList& args, QString* out = nullptr) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        p.setProcessEnvironment(env);
        p.start(xdotool, args);
        const bool done = finishes(p, 60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (out)
            *out = QString::fromLatin1(p.readAllStandardOutput().trimmed());
        return done;
    }

    // The first visible window of that exact name, waiting for it; "" when
    // none came.
    QString window(const QString& name) const
    {
        QString found;
        if (!xdo({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--name"), QStringLiteral("^") + name + QStringLiteral("$")},
                 &found))
            return {};
        return found.section(QLatin1Char('\n'), 0, 0);
    }

    // A click at x,y inside the window.
    bool click(const QString& window, int x, int y) const
    {
        return xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
                    QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
    }

    // The window's content as it is on the screen.
    QImage capture(const QString& window, const QString& file) const
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/import"),
                {QStringLiteral("-display"), display, QStringLiteral("-window"), window, file});
        if (!finishes(p, 60000) || p.exitCode() != 0)
            return {};
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    QProcessEnvironment environment(const QDir& root) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("cfg")));
        env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        return env;
    }

    QString display;

private:
    QProcess xvfb;
    QString xdotool;
};
