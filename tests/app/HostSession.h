// What the dialog tests ask of a test host beside its own commands: that it
// hears what is sent to its discovery address before the dialog asks, that a
// control connection of the dialog has reached it, and that it goes away.
#pragma once

#include "DialogProbe.h"
#include "RequestFrame.h"
#include "TestHost.h"
#include "loopback_peer.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTest>

#include <memory>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

// The datagrams the host's discovery has received.
inline int discoveryRecord(TestHost& host) { return host.ok("discovery count").value(0).toInt(); }

// Set-up before the discovery under test: the host's discovery socket, and
// the link to it, take what is sent to the address the dialog asks at
// (::1, or ff02::1 on the link's interface). A datagram that is no request,
// which the host records and leaves unanswered, goes there until the host's
// record shows it, a few at most; then the record is emptied. Only this
// probe is sent again, never the dialog's discovery: a discovery that
// reached the host and does not list it fails the test.
inline bool hearsDiscovery(TestHost& host, const char* address, const char* interfaceName = nullptr)
{
    constexpr int kProbes = 5;
    constexpr int kRecordWaitMs = 2000;   // far beyond the host's reading of a queued datagram
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(19642);
    if (::inet_pton(AF_INET6, address, &to.sin6_addr) != 1)
        return false;
    if (interfaceName != nullptr)
        to.sin6_scope_id = ::if_nametoindex(interfaceName);
    const loopback::Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const char probe[] = "probe";
    for (int sent = 0; sent < kProbes && discoveryRecord(host) == 0; ++sent) {
        (void)::sendto(fd.get(), probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        QElapsedTimer waited;
        waited.start();
        while (discoveryRecord(host) == 0 && waited.elapsed() < kRecordWaitMs)
            QTest::qWait(10);
    }
    return discoveryRecord(host) > 0 && host.ok("discovery clear").isEmpty();
}

// Starts a host with `start` and has it hear its discovery probe; a host
// that does not start or hear is ended and started again, a few times at
// most. Null when none did.
template <typename Start>
std::unique_ptr<TestHost> startedHearing(Start start, const char* address, const char* interfaceName = nullptr)
{
    constexpr int kStarts = 3;
    for (int attempt = 0; attempt < kStarts; ++attempt) {
        std::unique_ptr<TestHost> host = start();
        if (host->started() && hearsDiscovery(*host, address, interfaceName))
            return host;
    }
    return nullptr;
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
