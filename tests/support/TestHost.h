// Runs the test host (tests/host/quillon_host.py) for one test and talks to
// it over its command channel: one command line in, one reply line out.
//
// The host answers discovery on UDP port 19642 only when the switches ask
// for it with --discovery-port: tests start several hosts side by side on
// ::1, which would collide on that port, and a discovery test belongs in a
// private network namespace anyway.
#pragma once

#include "Network/Endpoint.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>

class TestHost {
public:
    // netns: the name of an ip netns namespace to run the host in.
    explicit TestHost(const QStringList& switches = {}, const QString& netns = {})
    {
        QStringList arguments{QStringLiteral(TEST_HOST_DIR "/quillon_host.py")};
        arguments += switches;
        if (!mentionsDiscoveryPort(switches))
            arguments += {QStringLiteral("--discovery-port"), QStringLiteral("0")};
        QString program = QStringLiteral(TEST_PYTHON);
        if (!netns.isEmpty()) {
            arguments.prepend(program);
            arguments = QStringList{QStringLiteral("netns"), QStringLiteral("exec"), netns} + arguments;
            program = QStringLiteral("ip");
        }
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        const QString first = readLine();
        if (first.startsWith(QLatin1String("PORT ")))
            port = static_cast<uint16_t>(first.mid(5).toUInt());
    }

    ~TestHost()
    {
        if (process.state() == QProcess::Running) {
            process.write("quit\n");
            if (!process.waitForFinished(5000))
                process.kill();
        }
        process.waitForFinished(5000);
    }

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool started() const { return port != 0; }

    // For a guard thread that must end the host without the command channel.
    qint64 processId() const { return process.processId(); }

    // The reply line, or "" when the host said nothing within the wait.
    QString command(const QString& line)
    {
        process.write(line.toUtf8() + '\n');
        process.waitForBytesWritten(5000);
        return readLine();
    }

    // The words behind "OK", or a list holding only the error reply.
    QStringList ok(const QString& line)
    {
        const QString reply = command(line);
        if (reply == QLatin1String("OK"))
            return {};
        if (reply.startsWith(QLatin1String("OK ")))
            return reply.mid(3).split(' ');
        return {QStringLiteral("failed: ") + line + QStringLiteral(" -> ") + reply};
    }

    // The host's endpoint on loopback (::1).
    KALDO::Endpoint endpoint() const { return endpointOn(port); }

    static KALDO::Endpoint endpointOn(uint16_t port)
    {
        KALDO::Endpoint endpoint;
        endpoint.addr[15] = 1;
        endpoint.setPort(port);
        return endpoint;
    }

    uint16_t port = 0;

private:
    static bool mentionsDiscoveryPort(const QStringList& switches)
    {
        for (const QString& item : switches) {
            if (item.startsWith(QLatin1String("--discovery-port")))
                return true;
        }
        return false;
    }

    QString readLine()
    {
        // A hang guard only: every command the tests use answers at once
        // or after a wait of its own that is shorter.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(30000))
                return {};
        }
        return QString::fromUtf8(process.readLine()).trimmed();
    }

    QProcess process;
};
