// What the dialog tests ask of a test host beside its own commands: that the
// dialog's discovery has listed it, that a control connection of the dialog
// has reached it, and that it goes away.
#pragma once

#include "DialogProbe.h"
#include "RequestFrame.h"
#include "TestHost.h"

#include <QStringList>
#include <QTest>

#include <signal.h>
#include <sys/types.h>

// The datagrams the host's discovery has received.
inline int discoveryRecord(TestHost& host) { return host.ok("discovery count").value(0).toInt(); }

// A discovery lists a host only when its answers come within the listening
// windows, 30 ms each; a test host that a busy machine keeps from answering
// in time is missed, as any late host would be. After a discovery that
// reached the host and listed nothing, Host is pressed again, as a user
// would, a few times at most; a dialog whose discovery asks nothing, or that
// lists nothing of a host that answers, still fails.
inline void listedDespiteLateAnswers(TestHost& host, DialogProbe& probe)
{
    constexpr int kPresses = 5;
    for (int press = 0; press < kPresses && probe.hosts().isEmpty(); ++press) {
        QTRY_VERIFY2(discoveryRecord(host) > 0, "the dialog's discovery never reached the host");
        probe.click("findButton");
    }
}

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
