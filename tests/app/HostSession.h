// What the dialog tests ask of a test host beside its own commands: that a
// control connection of the dialog has reached it, and that it goes away.
#pragma once

#include "RequestFrame.h"
#include "TestHost.h"

#include <QStringList>
#include <QTest>

#include <signal.h>
#include <sys/types.h>

// The host's control connection number `session` has opened and asked for
// status and targets.
inline void servedBy(TestHost& host, int session)
{
    QTRY_COMPARE(host.ok("control wait"), QStringList{QString::number(session)});
    QCOMPARE(host.ok("control waitrequests 2"), (QStringList{statusRequest, targetListRequest}));
}

// Kills the host as a machine that goes away would: no goodbye on any
// connection.
inline void vanish(TestHost& host) { ::kill(static_cast<pid_t>(host.processId()), SIGKILL); }
